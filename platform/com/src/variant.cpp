// variant.cpp — VARIANT lifetime and the OLE Automation conversions between the scalar
// types, VT_BOOL and VT_BSTR.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "oleauto.h"

namespace {

bool IsKnownScalar(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I1:
        case VT_I2:
        case VT_I4:
        case VT_I8:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_R8:
        case VT_BOOL:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_UNKNOWN:
        case VT_ERROR:
        case VT_CY:
        case VT_DATE:
            return true;
        default:
            return false;
    }
}

// Value: a source variant's content after dereferencing, in one of a few shapes.
struct Value {
    enum Kind { Empty, Null, Signed, Unsigned, Real, Bool, Text, Object, Other } kind = Empty;
    LONGLONG i = 0;
    ULONGLONG u = 0;
    double d = 0;
    bool b = false;
    const OLECHAR* text = nullptr;
    UINT textLen = 0;
    IUnknown* unk = nullptr;
    VARTYPE vt = VT_EMPTY;  // the source type (for objects: VT_DISPATCH or VT_UNKNOWN)
};

// Read: the value of `src`, following one level of VT_BYREF. DISP_E_BADVARTYPE for types
// that are not variant types at all.
HRESULT Read(const VARIANT* src, Value* out) {
    VARTYPE vt = src->vt;
    const void* p = &src->llVal;
    if (vt & VT_BYREF) {
        vt &= static_cast<VARTYPE>(~VT_BYREF);
        if (vt == VT_VARIANT) {
            if (!src->pvarVal || (src->pvarVal->vt & VT_BYREF)) return DISP_E_BADVARTYPE;
            return Read(src->pvarVal, out);
        }
        if (!src->byref) return E_INVALIDARG;
        if (!IsKnownScalar(vt) || vt == VT_EMPTY || vt == VT_NULL) return DISP_E_BADVARTYPE;
        p = src->byref;
    }
    if (vt & VT_ARRAY) return DISP_E_TYPEMISMATCH;
    if (!IsKnownScalar(vt)) return DISP_E_BADVARTYPE;
    out->vt = vt;
    auto get = [p](auto sample) {
        decltype(sample) v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    switch (vt) {
        case VT_EMPTY:
            out->kind = Value::Empty;
            break;
        case VT_NULL:
            out->kind = Value::Null;
            break;
        case VT_I1:
            out->kind = Value::Signed;
            out->i = get(CHAR{});
            break;
        case VT_I2:
            out->kind = Value::Signed;
            out->i = get(SHORT{});
            break;
        case VT_I4:
            out->kind = Value::Signed;
            out->i = get(LONG{});
            break;
        case VT_INT:
            out->kind = Value::Signed;
            out->i = get(INT{});
            break;
        case VT_I8:
            out->kind = Value::Signed;
            out->i = get(LONGLONG{});
            break;
        case VT_UI1:
            out->kind = Value::Unsigned;
            out->u = get(BYTE{});
            break;
        case VT_UI2:
            out->kind = Value::Unsigned;
            out->u = get(USHORT{});
            break;
        case VT_UI4:
            out->kind = Value::Unsigned;
            out->u = get(ULONG{});
            break;
        case VT_UINT:
            out->kind = Value::Unsigned;
            out->u = get(UINT{});
            break;
        case VT_UI8:
            out->kind = Value::Unsigned;
            out->u = get(ULONGLONG{});
            break;
        case VT_R4:
            out->kind = Value::Real;
            out->d = get(FLOAT{});
            break;
        case VT_R8:
            out->kind = Value::Real;
            out->d = get(DOUBLE{});
            break;
        case VT_BOOL:
            out->kind = Value::Bool;
            out->b = get(VARIANT_BOOL{}) != 0;
            break;
        case VT_BSTR: {
            out->kind = Value::Text;
            BSTR b = get(BSTR{});
            out->text = b;
            out->textLen = SysStringLen(b);
            break;
        }
        case VT_DISPATCH:
        case VT_UNKNOWN:
            out->kind = Value::Object;
            out->unk = get(static_cast<IUnknown*>(nullptr));
            break;
        default:
            out->kind = Value::Other;
            break;
    }
    return S_OK;
}

bool IsSpace(OLECHAR c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

OLECHAR Lower(OLECHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<OLECHAR>(c + 32) : c; }

bool EqualsNoCase(const OLECHAR* s, UINT n, const char* word) {
    size_t w = std::strlen(word);
    if (n != w) return false;
    for (UINT i = 0; i < n; ++i)
        if (Lower(s[i]) != static_cast<OLECHAR>(word[i])) return false;
    return true;
}

// Number: text parsed as a number. Integers are kept exactly (up to 64 bits); anything with a
// fraction or exponent goes through double.
struct Number {
    bool isInteger = false;
    bool negative = false;
    ULONGLONG magnitude = 0;  // when isInteger
    double real = 0;          // always
};

// ParseNumber: optional blanks, sign, digits with an optional fraction and exponent, or
// "&H…" hex / "&O…" octal; optional trailing blanks. False when it is not a number.
bool ParseNumber(const OLECHAR* s, UINT n, Number* out) {
    UINT i = 0;
    while (i < n && IsSpace(s[i])) ++i;
    UINT end = n;
    while (end > i && IsSpace(s[end - 1])) --end;
    if (i == end) return false;
    if (end - i > 2 && s[i] == u'&' && (Lower(s[i + 1]) == u'h' || Lower(s[i + 1]) == u'o')) {
        unsigned base = Lower(s[i + 1]) == u'h' ? 16 : 8;
        ULONGLONG v = 0;
        for (UINT k = i + 2; k < end; ++k) {
            OLECHAR c = Lower(s[k]);
            unsigned digit;
            if (c >= u'0' && c <= u'9')
                digit = c - u'0';
            else if (base == 16 && c >= u'a' && c <= u'f')
                digit = c - u'a' + 10;
            else
                return false;
            if (digit >= base) return false;
            if (v > (std::numeric_limits<ULONGLONG>::max() - digit) / base) return false;
            v = v * base + digit;
        }
        out->isInteger = true;
        out->magnitude = v;
        out->real = static_cast<double>(v);
        return true;
    }
    std::string ascii;
    ascii.reserve(end - i);
    bool digits = false, fraction = false, exponent = false, overflow = false;
    ULONGLONG mag = 0;
    UINT k = i;
    if (s[k] == u'+' || s[k] == u'-') {
        out->negative = s[k] == u'-';
        ascii.push_back(static_cast<char>(s[k]));
        ++k;
    }
    for (; k < end && s[k] >= u'0' && s[k] <= u'9'; ++k) {
        digits = true;
        unsigned d = s[k] - u'0';
        if (mag > (std::numeric_limits<ULONGLONG>::max() - d) / 10)
            overflow = true;
        else
            mag = mag * 10 + d;
        ascii.push_back(static_cast<char>(s[k]));
    }
    if (k < end && s[k] == u'.') {
        fraction = true;
        ascii.push_back('.');
        ++k;
        for (; k < end && s[k] >= u'0' && s[k] <= u'9'; ++k) {
            digits = true;
            ascii.push_back(static_cast<char>(s[k]));
        }
    }
    if (!digits) return false;
    if (k < end && (s[k] == u'e' || s[k] == u'E')) {
        exponent = true;
        ascii.push_back('e');
        ++k;
        if (k < end && (s[k] == u'+' || s[k] == u'-')) ascii.push_back(static_cast<char>(s[k++]));
        bool expDigits = false;
        for (; k < end && s[k] >= u'0' && s[k] <= u'9'; ++k) {
            expDigits = true;
            ascii.push_back(static_cast<char>(s[k]));
        }
        if (!expDigits) return false;
    }
    if (k != end) return false;
    errno = 0;
    out->real = std::strtod(ascii.c_str(), nullptr);
    out->isInteger = !fraction && !exponent && !overflow;
    out->magnitude = mag;
    return true;
}

// RoundHalfEven: OLE Automation rounds to the nearest integer, ties to even.
double RoundHalfEven(double d) { return std::nearbyint(d); }

// ToSigned / ToUnsigned: the value as an integer within [lo, hi]; DISP_E_OVERFLOW outside,
// DISP_E_TYPEMISMATCH when there is no numeric reading.
HRESULT ToSigned(const Value& v, LONGLONG lo, LONGLONG hi, LONGLONG* out) {
    switch (v.kind) {
        case Value::Empty:
            *out = 0;
            return S_OK;
        case Value::Bool:
            *out = v.b ? -1 : 0;
            break;
        case Value::Signed:
            *out = v.i;
            break;
        case Value::Unsigned:
            if (v.u > static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max()))
                return DISP_E_OVERFLOW;
            *out = static_cast<LONGLONG>(v.u);
            break;
        case Value::Real: {
            double r = RoundHalfEven(v.d);
            // 2^63 is the first double past the signed 64-bit range.
            if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return DISP_E_OVERFLOW;
            *out = static_cast<LONGLONG>(r);
            break;
        }
        case Value::Text: {
            Number n;
            if (!ParseNumber(v.text, v.textLen, &n)) return DISP_E_TYPEMISMATCH;
            if (n.isInteger) {
                if (n.negative) {
                    if (n.magnitude > 9223372036854775808ull) return DISP_E_OVERFLOW;
                    *out = n.magnitude == 9223372036854775808ull
                               ? std::numeric_limits<LONGLONG>::min()
                               : -static_cast<LONGLONG>(n.magnitude);
                } else {
                    if (n.magnitude > static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max()))
                        return DISP_E_OVERFLOW;
                    *out = static_cast<LONGLONG>(n.magnitude);
                }
            } else {
                Value r;
                r.kind = Value::Real;
                r.d = n.real;
                return ToSigned(r, lo, hi, out);
            }
            break;
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
    if (*out < lo || *out > hi) return DISP_E_OVERFLOW;
    return S_OK;
}

HRESULT ToUnsigned(const Value& v, ULONGLONG hi, ULONGLONG* out) {
    switch (v.kind) {
        case Value::Empty:
            *out = 0;
            return S_OK;
        case Value::Bool:
            *out = v.b ? hi : 0;
            return S_OK;  // True is all bits set, as a cast gives
        case Value::Unsigned:
            *out = v.u;
            break;
        case Value::Signed:
            if (v.i < 0) return DISP_E_OVERFLOW;
            *out = static_cast<ULONGLONG>(v.i);
            break;
        case Value::Real: {
            double r = RoundHalfEven(v.d);
            if (!(r >= 0 && r < 18446744073709551616.0)) return DISP_E_OVERFLOW;
            *out = static_cast<ULONGLONG>(r);
            break;
        }
        case Value::Text: {
            Number n;
            if (!ParseNumber(v.text, v.textLen, &n)) return DISP_E_TYPEMISMATCH;
            if (n.isInteger) {
                if (n.negative && n.magnitude != 0) return DISP_E_OVERFLOW;
                *out = n.magnitude;
            } else {
                Value r;
                r.kind = Value::Real;
                r.d = n.real;
                return ToUnsigned(r, hi, out);
            }
            break;
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
    if (*out > hi) return DISP_E_OVERFLOW;
    return S_OK;
}

HRESULT ToReal(const Value& v, double* out) {
    switch (v.kind) {
        case Value::Empty:
            *out = 0;
            return S_OK;
        case Value::Bool:
            *out = v.b ? -1 : 0;
            return S_OK;
        case Value::Signed:
            *out = static_cast<double>(v.i);
            return S_OK;
        case Value::Unsigned:
            *out = static_cast<double>(v.u);
            return S_OK;
        case Value::Real:
            *out = v.d;
            return S_OK;
        case Value::Text: {
            Number n;
            if (!ParseNumber(v.text, v.textLen, &n)) return DISP_E_TYPEMISMATCH;
            if (!std::isfinite(n.real)) return DISP_E_OVERFLOW;
            *out = n.real;
            return S_OK;
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

HRESULT ToBool(const Value& v, bool* out) {
    switch (v.kind) {
        case Value::Empty:
            *out = false;
            return S_OK;
        case Value::Bool:
            *out = v.b;
            return S_OK;
        case Value::Signed:
            *out = v.i != 0;
            return S_OK;
        case Value::Unsigned:
            *out = v.u != 0;
            return S_OK;
        case Value::Real:
            *out = v.d != 0;
            return S_OK;
        case Value::Text: {
            UINT i = 0, end = v.textLen;
            while (i < end && IsSpace(v.text[i])) ++i;
            while (end > i && IsSpace(v.text[end - 1])) --end;
            if (EqualsNoCase(v.text + i, end - i, "true")) {
                *out = true;
                return S_OK;
            }
            if (EqualsNoCase(v.text + i, end - i, "false")) {
                *out = false;
                return S_OK;
            }
            Number n;
            if (!ParseNumber(v.text, v.textLen, &n)) return DISP_E_TYPEMISMATCH;
            *out = n.real != 0;
            return S_OK;
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

// RealText: a double as OLE Automation writes it: up to 15 significant digits (7 for R4),
// no trailing zeros, "E+nn" exponents outside the plain range.
std::string RealText(double d, bool single) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
    int digits = single ? 7 : 15;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*G", digits, d);
    std::string s = buf;
    // Split mantissa and exponent, trim the mantissa's trailing zeros.
    std::string mant = s, exp;
    size_t e = s.find('E');
    if (e != std::string::npos) {
        mant = s.substr(0, e);
        exp = s.substr(e);
    }
    if (mant.find('.') != std::string::npos) {
        while (!mant.empty() && mant.back() == '0') mant.pop_back();
        if (!mant.empty() && mant.back() == '.') mant.pop_back();
    }
    if (!exp.empty()) {
        // %G writes at least two exponent digits ("E+20", "E-05"), as OLE does.
        return mant + exp;
    }
    if (mant == "-0") mant = "0";
    return mant;
}

HRESULT ToText(const Value& v, BSTR* out) {
    std::string ascii;
    switch (v.kind) {
        case Value::Empty:
            ascii = "";
            break;
        case Value::Bool:
            ascii = v.b ? "True" : "False";
            break;
        case Value::Signed:
            ascii = std::to_string(v.i);
            break;
        case Value::Unsigned:
            ascii = std::to_string(v.u);
            break;
        case Value::Real:
            ascii = RealText(v.d, v.vt == VT_R4);
            break;
        case Value::Text: {
            *out = SysAllocStringLen(v.text, v.textLen);
            // A null BSTR stays null: it is the empty string.
            if (!*out && v.text) return E_OUTOFMEMORY;
            return S_OK;
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
    std::u16string wide(ascii.begin(), ascii.end());
    *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Convert: `v` as type `vt` into the fresh variant `out` (initialised, owned by the caller).
HRESULT Convert(const Value& v, VARTYPE vt, VARIANT* out) {
    if (v.kind == Value::Other) return DISP_E_TYPEMISMATCH;
    if (vt == VT_EMPTY) {
        out->vt = VT_EMPTY;
        return S_OK;
    }
    if (vt == VT_NULL) {
        if (v.kind != Value::Null && v.kind != Value::Empty) return DISP_E_TYPEMISMATCH;
        out->vt = VT_NULL;
        return S_OK;
    }
    if (v.kind == Value::Null) return DISP_E_TYPEMISMATCH;
    if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
        if (v.kind == Value::Empty) {
            out->vt = vt;
            out->punkVal = nullptr;
            return S_OK;
        }
        if (v.kind != Value::Object) return DISP_E_TYPEMISMATCH;
        if (!v.unk) {
            out->vt = vt;
            out->punkVal = nullptr;
            return S_OK;
        }
        void* p = nullptr;
        if (vt == VT_UNKNOWN && v.vt == VT_UNKNOWN) {
            v.unk->AddRef();
            p = v.unk;
        } else if (FAILED(v.unk->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown,
                                                &p)) ||
                   !p) {
            return DISP_E_TYPEMISMATCH;
        }
        out->vt = vt;
        out->punkVal = static_cast<IUnknown*>(p);
        return S_OK;
    }
    if (v.kind == Value::Object) return DISP_E_TYPEMISMATCH;

    HRESULT hr = S_OK;
    LONGLONG i = 0;
    ULONGLONG u = 0;
    double d = 0;
    bool b = false;
    switch (vt) {
        case VT_I1:
            if (SUCCEEDED(hr = ToSigned(v, -128, 127, &i))) out->cVal = static_cast<CHAR>(i);
            break;
        case VT_I2:
            if (SUCCEEDED(hr = ToSigned(v, -32768, 32767, &i))) out->iVal = static_cast<SHORT>(i);
            break;
        case VT_I4:
        case VT_INT:
            if (SUCCEEDED(hr = ToSigned(v, std::numeric_limits<LONG>::min(),
                                        std::numeric_limits<LONG>::max(), &i)))
                out->lVal = static_cast<LONG>(i);
            break;
        case VT_I8:
            if (SUCCEEDED(hr = ToSigned(v, std::numeric_limits<LONGLONG>::min(),
                                        std::numeric_limits<LONGLONG>::max(), &i)))
                out->llVal = i;
            break;
        case VT_UI1:
            if (SUCCEEDED(hr = ToUnsigned(v, 0xff, &u))) out->bVal = static_cast<BYTE>(u);
            break;
        case VT_UI2:
            if (SUCCEEDED(hr = ToUnsigned(v, 0xffff, &u))) out->uiVal = static_cast<USHORT>(u);
            break;
        case VT_UI4:
        case VT_UINT:
            if (SUCCEEDED(hr = ToUnsigned(v, 0xffffffffu, &u))) out->ulVal = static_cast<ULONG>(u);
            break;
        case VT_UI8:
            if (SUCCEEDED(hr = ToUnsigned(v, std::numeric_limits<ULONGLONG>::max(), &u)))
                out->ullVal = u;
            break;
        case VT_R4:
            if (SUCCEEDED(hr = ToReal(v, &d))) {
                if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
                    return DISP_E_OVERFLOW;
                out->fltVal = static_cast<float>(d);
            }
            break;
        case VT_R8:
            if (SUCCEEDED(hr = ToReal(v, &d))) out->dblVal = d;
            break;
        case VT_BOOL:
            if (SUCCEEDED(hr = ToBool(v, &b))) out->boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case VT_BSTR: {
            BSTR s = nullptr;
            if (SUCCEEDED(hr = ToText(v, &s))) out->bstrVal = s;
            break;
        }
        case VT_ERROR:
        case VT_CY:
        case VT_DATE:
            return DISP_E_TYPEMISMATCH;
        default:
            return DISP_E_BADVARTYPE;
    }
    if (SUCCEEDED(hr)) out->vt = vt;
    return hr;
}

}  // namespace

extern "C" {

void WINAPI VariantInit(VARIANTARG* pvarg) {
    if (!pvarg) return;
    std::memset(pvarg, 0, sizeof *pvarg);
    pvarg->vt = VT_EMPTY;
}

HRESULT WINAPI VariantClear(VARIANTARG* pvarg) {
    if (!pvarg) return E_INVALIDARG;
    VARTYPE vt = pvarg->vt;
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) return DISP_E_BADVARTYPE;  // no arrays are made here
        if (!IsKnownScalar(vt)) return DISP_E_BADVARTYPE;
        if (vt == VT_BSTR)
            SysFreeString(pvarg->bstrVal);
        else if ((vt == VT_DISPATCH || vt == VT_UNKNOWN) && pvarg->punkVal)
            pvarg->punkVal->Release();
    }
    VariantInit(pvarg);
    return S_OK;
}

HRESULT WINAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (!pvargDest || !pvargSrc) return E_INVALIDARG;
    if (pvargDest == pvargSrc) return S_OK;
    VARTYPE vt = pvargSrc->vt;
    if (!(vt & VT_BYREF) && ((vt & VT_ARRAY) || !IsKnownScalar(vt))) return DISP_E_BADVARTYPE;
    VARIANT copy = *pvargSrc;
    if (!(vt & VT_BYREF)) {
        if (vt == VT_BSTR && pvargSrc->bstrVal) {
            copy.bstrVal = SysAllocStringLen(pvargSrc->bstrVal, SysStringLen(pvargSrc->bstrVal));
            if (!copy.bstrVal) return E_OUTOFMEMORY;
        } else if ((vt == VT_DISPATCH || vt == VT_UNKNOWN) && pvargSrc->punkVal) {
            pvargSrc->punkVal->AddRef();
        }
    }
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&copy);
        return hr;
    }
    *pvargDest = copy;
    return S_OK;
}

HRESULT WINAPI VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid,
                                   USHORT wFlags, VARTYPE vt) {
    if (!pvargDest || !pvarSrc) return E_INVALIDARG;
    if (vt & (VT_BYREF | VT_ARRAY)) return DISP_E_BADVARTYPE;
    if (!IsKnownScalar(vt)) return DISP_E_BADVARTYPE;
    Value v;
    HRESULT hr = Read(pvarSrc, &v);
    if (FAILED(hr)) return hr;
    VARIANT result;
    VariantInit(&result);
    if (v.vt == vt && !(pvarSrc->vt & VT_BYREF)) {
        // Same type: a plain copy (a no-op when source and destination are one variant).
        if (pvargDest == pvarSrc) return S_OK;
        hr = VariantCopy(&result, pvarSrc);
    } else {
        hr = Convert(v, vt, &result);
    }
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;  // the destination is left as it was
    }
    // The source may be the destination: its content was read into `result` first.
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *pvargDest = result;
    return S_OK;
}

HRESULT WINAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                                 VARTYPE vt) {
    return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

}  // extern "C"
