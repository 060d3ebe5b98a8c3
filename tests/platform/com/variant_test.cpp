// VariantChangeType between the scalar types, VT_BOOL and VT_BSTR; VariantCopy/Clear.
#include <gtest/gtest.h>
#include <oleauto.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

VARIANT Make(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}
VARIANT I4(LONG x) {
    VARIANT v = Make(VT_I4);
    v.lVal = x;
    return v;
}
VARIANT R8(double x) {
    VARIANT v = Make(VT_R8);
    v.dblVal = x;
    return v;
}
VARIANT R4(float x) {
    VARIANT v = Make(VT_R4);
    v.fltVal = x;
    return v;
}
VARIANT Bool(VARIANT_BOOL x) {
    VARIANT v = Make(VT_BOOL);
    v.boolVal = x;
    return v;
}
VARIANT Str(const char16_t* s) {
    VARIANT v = Make(VT_BSTR);
    v.bstrVal = SysAllocString(s);
    return v;
}

std::u16string Text(const VARIANT& v) { return std::u16string(v.bstrVal, SysStringLen(v.bstrVal)); }

struct ToText {
    const char* what;
    VARIANT in;
    const char16_t* out;
};

TEST(VariantChangeType, NumbersAndBooleansToText) {
    VARIANT ui1 = Make(VT_UI1);
    ui1.bVal = 255;
    VARIANT i8 = Make(VT_I8);
    i8.llVal = std::numeric_limits<LONGLONG>::max();
    VARIANT ui4 = Make(VT_UI4);
    ui4.ulVal = 4000000000u;
    const ToText cases[] = {
        {"integer", I4(5), u"5"},
        {"negative", I4(-17), u"-17"},
        {"byte", ui1, u"255"},
        {"64-bit", i8, u"9223372036854775807"},
        {"unsigned", ui4, u"4000000000"},
        {"half", R8(2.5), u"2.5"},
        {"tenth", R8(0.1), u"0.1"},
        {"whole double", R8(3.0), u"3"},
        {"large double", R8(1e20), u"1E+20"},
        {"small double", R8(1e-5), u"1E-05"},
        {"single", R4(1.5f), u"1.5"},
        {"single keeps 7 digits", R4(0.1f), u"0.1"},
        {"true", Bool(VARIANT_TRUE), u"True"},
        {"false", Bool(VARIANT_FALSE), u"False"},
        {"any non-zero is true", Bool(5), u"True"},
        {"empty", Make(VT_EMPTY), u""},
    };
    for (const ToText& c : cases) {
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(VariantChangeType(&out, &c.in, 0, VT_BSTR), S_OK) << c.what;
        EXPECT_EQ(out.vt, VT_BSTR) << c.what;
        EXPECT_NE(out.bstrVal, nullptr) << c.what;
        EXPECT_EQ(Text(out), c.out) << c.what;
        VariantClear(&out);
    }
}

struct FromText {
    const char16_t* in;
    VARTYPE vt;
    HRESULT hr;
    LONGLONG value;  // when it converts
};

TEST(VariantChangeType, TextToNumbers) {
    const FromText cases[] = {
        {u"42", VT_I4, S_OK, 42},
        {u"  42 ", VT_I4, S_OK, 42},
        {u"-7", VT_I2, S_OK, -7},
        {u"2.5", VT_I4, S_OK, 2},  // ties round to even
        {u"3.5", VT_I4, S_OK, 4},
        {u"1e3", VT_I4, S_OK, 1000},
        {u"&HFF", VT_I4, S_OK, 255},
        {u"255", VT_UI1, S_OK, 255},
        {u"9223372036854775807", VT_I8, S_OK, std::numeric_limits<LONGLONG>::max()},
        {u"abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {u"12abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {u"", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {u"1e", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {u"&H", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {u"256", VT_UI1, DISP_E_OVERFLOW, 0},
        {u"-1", VT_UI4, DISP_E_OVERFLOW, 0},
        {u"2147483648", VT_I4, DISP_E_OVERFLOW, 0},
        {u"40000", VT_I2, DISP_E_OVERFLOW, 0},
        {u"99999999999999999999", VT_I8, DISP_E_OVERFLOW, 0},
    };
    for (const FromText& c : cases) {
        VARIANT in = Str(c.in), out;
        VariantInit(&out);
        HRESULT hr = VariantChangeType(&out, &in, 0, c.vt);
        EXPECT_EQ(hr, c.hr) << std::string(c.in, c.in + std::char_traits<char16_t>::length(c.in));
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(out.vt, c.vt);
            LONGLONG got = c.vt == VT_I2    ? out.iVal
                           : c.vt == VT_UI1 ? out.bVal
                           : c.vt == VT_I8  ? out.llVal
                                            : out.lVal;
            EXPECT_EQ(got, c.value);
        } else {
            EXPECT_EQ(out.vt, VT_EMPTY);  // a failed conversion leaves the destination alone
        }
        VariantClear(&in);
        VariantClear(&out);
    }
}

TEST(VariantChangeType, BooleansFromTextAndNumbers) {
    struct Case {
        VARIANT in;
        HRESULT hr;
        VARIANT_BOOL value;
    } cases[] = {
        {Str(u"True"), S_OK, VARIANT_TRUE},    {Str(u"false"), S_OK, VARIANT_FALSE},
        {Str(u"1"), S_OK, VARIANT_TRUE},       {Str(u"0"), S_OK, VARIANT_FALSE},
        {Str(u"yes"), DISP_E_TYPEMISMATCH, 0}, {I4(7), S_OK, VARIANT_TRUE},
        {I4(0), S_OK, VARIANT_FALSE},          {R8(0.5), S_OK, VARIANT_TRUE},
        {Make(VT_EMPTY), S_OK, VARIANT_FALSE}, {Make(VT_NULL), DISP_E_TYPEMISMATCH, 0},
    };
    for (Case& c : cases) {
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(VariantChangeType(&out, &c.in, 0, VT_BOOL), c.hr);
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(out.boolVal, c.value);
        }
        VariantClear(&c.in);
        VariantClear(&out);
    }
    VARIANT t = Bool(VARIANT_TRUE), out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &t, 0, VT_I4), S_OK);
    EXPECT_EQ(out.lVal, -1);
}

TEST(VariantChangeType, RangeAndMismatchBetweenScalars) {
    VARIANT out;
    VariantInit(&out);
    VARIANT big = I4(70000);
    EXPECT_EQ(VariantChangeType(&out, &big, 0, VT_I2), DISP_E_OVERFLOW);
    VARIANT huge = R8(1e300);
    EXPECT_EQ(VariantChangeType(&out, &huge, 0, VT_R4), DISP_E_OVERFLOW);
    VARIANT nan = R8(std::nan(""));
    EXPECT_EQ(VariantChangeType(&out, &nan, 0, VT_I4), DISP_E_OVERFLOW);
    VARIANT null = Make(VT_NULL);
    EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_I4), DISP_E_TYPEMISMATCH);
    VARIANT unk = Make(VT_UNKNOWN);
    EXPECT_EQ(VariantChangeType(&out, &unk, 0, VT_I4), DISP_E_TYPEMISMATCH);
    VARIANT disp = Make(VT_DISPATCH);
    EXPECT_EQ(VariantChangeType(&out, &disp, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    VARIANT bad = Make(static_cast<VARTYPE>(0x7f));
    EXPECT_EQ(VariantChangeType(&out, &bad, 0, VT_I4), DISP_E_BADVARTYPE);
    VARIANT five = I4(5);
    EXPECT_EQ(VariantChangeType(&out, &five, 0, static_cast<VARTYPE>(VT_I4 | VT_BYREF)),
              DISP_E_BADVARTYPE);
    EXPECT_EQ(out.vt, VT_EMPTY);
    VARIANT empty = Make(VT_EMPTY);
    ASSERT_EQ(VariantChangeType(&out, &empty, 0, VT_I4), S_OK);
    EXPECT_EQ(out.lVal, 0);
}

TEST(VariantChangeType, ByRefSourcesAreDereferenced) {
    LONG seven = 7;
    VARIANT ref = Make(VT_I4 | VT_BYREF);
    ref.plVal = &seven;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Text(out), u"7");
    VariantClear(&out);
    BSTR s = SysAllocString(u"12");
    VARIANT sref = Make(VT_BSTR | VT_BYREF);
    sref.pbstrVal = &s;
    ASSERT_EQ(VariantChangeType(&out, &sref, 0, VT_BSTR), S_OK);
    EXPECT_NE(out.bstrVal, s);  // a copy: the caller keeps its string
    EXPECT_EQ(Text(out), u"12");
    VariantClear(&out);
    SysFreeString(s);
    VARIANT nullRef = Make(VT_I4 | VT_BYREF);
    EXPECT_EQ(VariantChangeType(&out, &nullRef, 0, VT_BSTR), E_INVALIDARG);
}

TEST(VariantChangeType, InPlaceConversionFreesTheOldValue) {
    VARIANT v = Str(u"123");
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the sanitizer sees any leak
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 123);
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Text(v), u"123");
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Text(v), u"123");
    EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_NULL), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(Text(v), u"123");
    VariantClear(&v);
}

TEST(Variant, CopyMakesItsOwnStringAndClearFreesIt) {
    VARIANT a = Str(u"abc"), b;
    VariantInit(&b);
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_NE(b.bstrVal, a.bstrVal);
    EXPECT_EQ(Text(b), u"abc");
    VariantClear(&a);
    EXPECT_EQ(a.vt, VT_EMPTY);
    EXPECT_EQ(Text(b), u"abc");
    ASSERT_EQ(VariantCopy(&b, &b), S_OK);
    EXPECT_EQ(Text(b), u"abc");
    VariantClear(&b);
    VARIANT bad = Make(static_cast<VARTYPE>(0x7f));
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

}  // namespace
