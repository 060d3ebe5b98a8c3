// string.cpp — CString.
#include <afxwin.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace {

size_t Length(LPCTSTR p) { return p ? std::char_traits<WCHAR>::length(p) : 0; }

WCHAR Upper(WCHAR c) {
    if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 32);
    if (c >= 0x0430 && c <= 0x044F) return static_cast<WCHAR>(c - 0x20);  // а..я
    if (c >= 0x0450 && c <= 0x045F) return static_cast<WCHAR>(c - 0x50);  // ѐ..џ
    return c;
}

WCHAR Lower(WCHAR c) {
    if (c >= u'A' && c <= u'Z') return static_cast<WCHAR>(c + 32);
    if (c >= 0x0410 && c <= 0x042F) return static_cast<WCHAR>(c + 0x20);
    if (c >= 0x0400 && c <= 0x040F) return static_cast<WCHAR>(c + 0x50);
    return c;
}

bool IsSpace(WCHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

std::u16string Widen(const char* s) {
    std::u16string out;
    for (; *s; ++s) out.push_back(static_cast<unsigned char>(*s));
    return out;
}

}  // namespace

CString::CString(LPCTSTR psz) {
    if (psz && IS_INTRESOURCE(psz)) {
        LoadString(static_cast<UINT>(reinterpret_cast<ULONG_PTR>(psz)));
        return;
    }
    if (psz) s_.assign(psz);
}

CString::CString(LPCTSTR pch, int nLength) {
    if (pch && nLength > 0) s_.assign(pch, static_cast<size_t>(nLength));
}

CString::CString(const char* psz) {
    if (!psz || !*psz) return;
    int n = MultiByteToWideChar(CP_THREAD_ACP, 0, psz, -1, nullptr, 0);
    if (n <= 0) {
        s_ = Widen(psz);
        return;
    }
    s_.resize(static_cast<size_t>(n));
    n = MultiByteToWideChar(CP_THREAD_ACP, 0, psz, -1, s_.data(), n);
    s_.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
}

CString::CString(WCHAR ch, int nRepeat) {
    if (nRepeat > 0) s_.assign(static_cast<size_t>(nRepeat), ch);
}

CString& CString::operator=(LPCTSTR psz) {
    SetString(psz);
    return *this;
}

CString& CString::operator=(WCHAR ch) {
    s_.assign(1, ch);
    return *this;
}

LPTSTR CString::GetBuffer(int nMinBufLength) {
    if (nMinBufLength > GetLength()) s_.resize(static_cast<size_t>(nMinBufLength));
    return s_.data();
}

void CString::AssignAscii(const char* p, int n) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    s_.assign(b, b + (n > 0 ? n : 0));
}

void CString::Preallocate(int nLength) {
    if (nLength > 0) s_.reserve(static_cast<size_t>(nLength));
}

LPTSTR CString::GetBufferSetLength(int nNewLength) {
    s_.resize(nNewLength > 0 ? static_cast<size_t>(nNewLength) : 0);
    return s_.data();
}

void CString::ReleaseBuffer(int nNewLength) {
    if (nNewLength < 0) {
        size_t n = std::u16string_view(s_.data(), s_.size()).find(u'\0');
        if (n != std::u16string::npos) s_.resize(n);
    } else if (static_cast<size_t>(nNewLength) <= s_.size()) {
        s_.resize(static_cast<size_t>(nNewLength));
    }
}

void CString::SetString(LPCTSTR psz) {
    if (!psz) {
        s_.clear();
        return;
    }
    // psz may point into this string.
    std::u16string copy(psz);
    s_.swap(copy);
}

void CString::SetString(LPCTSTR psz, int nLength) {
    if (!psz || nLength <= 0) {
        s_.clear();
        return;
    }
    std::u16string copy(psz, static_cast<size_t>(nLength));
    s_.swap(copy);
}

void CString::Append(LPCTSTR psz, int nLength) {
    if (psz && nLength > 0) s_.append(std::u16string(psz, static_cast<size_t>(nLength)));
}

CString& CString::operator+=(LPCTSTR psz) {
    if (psz) s_.append(std::u16string(psz));
    return *this;
}

int CString::Compare(LPCTSTR psz) const {
    int c = s_.compare(psz ? psz : u"");
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int CString::CompareNoCase(LPCTSTR psz) const {
    if (!psz) psz = u"";
    size_t i = 0;
    for (;; ++i) {
        WCHAR a = i < s_.size() ? Lower(s_[i]) : 0;
        WCHAR b = Lower(psz[i]);
        if (a != b) return a < b ? -1 : 1;
        if (i >= s_.size()) return 0;
    }
}

CString CString::Left(int nCount) const {
    if (nCount <= 0) return CString();
    return CString(s_.data(), std::min(nCount, GetLength()));
}

CString CString::Mid(int iFirst) const { return Mid(iFirst, GetLength()); }

CString CString::Mid(int iFirst, int nCount) const {
    if (iFirst < 0) iFirst = 0;
    if (nCount <= 0 || iFirst >= GetLength()) return CString();
    nCount = std::min(nCount, GetLength() - iFirst);
    return CString(s_.data() + iFirst, nCount);
}

CString CString::Right(int nCount) const {
    if (nCount <= 0) return CString();
    nCount = std::min(nCount, GetLength());
    return CString(s_.data() + (GetLength() - nCount), nCount);
}

int CString::Find(WCHAR ch, int iStart) const {
    if (iStart < 0 || iStart >= GetLength()) return -1;
    size_t p = s_.find(ch, static_cast<size_t>(iStart));
    return p == std::u16string::npos ? -1 : static_cast<int>(p);
}

int CString::Find(LPCTSTR pszSub, int iStart) const {
    if (!pszSub || iStart < 0 || iStart > GetLength()) return -1;
    size_t p = s_.find(pszSub, static_cast<size_t>(iStart));
    return p == std::u16string::npos ? -1 : static_cast<int>(p);
}

int CString::ReverseFind(WCHAR ch) const {
    size_t p = s_.rfind(ch);
    return p == std::u16string::npos ? -1 : static_cast<int>(p);
}

int CString::FindOneOf(LPCTSTR pszCharSet) const {
    if (!pszCharSet) return -1;
    size_t p = s_.find_first_of(pszCharSet);
    return p == std::u16string::npos ? -1 : static_cast<int>(p);
}

int CString::Replace(WCHAR chOld, WCHAR chNew) {
    int n = 0;
    for (WCHAR& c : s_)
        if (c == chOld) {
            c = chNew;
            ++n;
        }
    return n;
}

int CString::Replace(LPCTSTR pszOld, LPCTSTR pszNew) {
    size_t oldLen = Length(pszOld);
    if (oldLen == 0) return 0;
    std::u16string from(pszOld), to(pszNew ? pszNew : u"");
    std::u16string out;
    int n = 0;
    size_t pos = 0;
    for (;;) {
        size_t hit = s_.find(from, pos);
        if (hit == std::u16string::npos) break;
        out.append(s_, pos, hit - pos);
        out.append(to);
        pos = hit + oldLen;
        ++n;
    }
    if (n) {
        out.append(s_, pos, std::u16string::npos);
        s_.swap(out);
    }
    return n;
}

int CString::Remove(WCHAR ch) {
    size_t before = s_.size();
    std::erase(s_, ch);
    return static_cast<int>(before - s_.size());
}

int CString::Insert(int iIndex, LPCTSTR psz) {
    if (iIndex < 0) iIndex = 0;
    if (iIndex > GetLength()) iIndex = GetLength();
    if (psz) s_.insert(static_cast<size_t>(iIndex), std::u16string(psz));
    return GetLength();
}

int CString::Delete(int iIndex, int nCount) {
    if (iIndex < 0) iIndex = 0;
    if (nCount > 0 && iIndex < GetLength())
        s_.erase(static_cast<size_t>(iIndex), static_cast<size_t>(nCount));
    return GetLength();
}

CString& CString::MakeUpper() {
    for (WCHAR& c : s_) c = Upper(c);
    return *this;
}

CString& CString::MakeLower() {
    for (WCHAR& c : s_) c = Lower(c);
    return *this;
}

CString& CString::MakeReverse() {
    std::reverse(s_.begin(), s_.end());
    return *this;
}

CString& CString::TrimLeft() {
    size_t i = 0;
    while (i < s_.size() && IsSpace(s_[i])) ++i;
    s_.erase(0, i);
    return *this;
}

CString& CString::TrimRight() {
    while (!s_.empty() && IsSpace(s_.back())) s_.pop_back();
    return *this;
}

CString& CString::Trim() { return TrimRight().TrimLeft(); }

BOOL CString::LoadString(UINT nID) { return LoadString(AfxGetResourceHandle(), nID); }

BOOL CString::LoadString(HINSTANCE hInstance, UINT nID) {
    LPCWSTR text = nullptr;
    // cchBufferMax 0: a read-only pointer to the resource's characters.
    int n = LoadStringW(hInstance, nID, reinterpret_cast<LPWSTR>(&text), 0);
    if (n <= 0 || !text) {
        s_.clear();
        return FALSE;
    }
    s_.assign(text, static_cast<size_t>(n));
    return TRUE;
}

BSTR CString::AllocSysString() const {
    BSTR b = SysAllocStringLen(s_.data(), static_cast<UINT>(s_.size()));
    if (!b) AfxThrowMemoryException();
    return b;
}

BSTR CString::SetSysString(BSTR* pbstr) const {
    if (!pbstr) AfxThrowInvalidArgException();
    if (!SysReAllocStringLen(pbstr, s_.data(), static_cast<UINT>(s_.size())))
        AfxThrowMemoryException();
    return *pbstr;
}

// ---- Format ----------------------------------------------------------------------------------

void CString::FormatV(LPCTSTR fmt, const afx_detail::FormatArg* args, size_t count) {
    using afx_detail::FormatArg;
    std::u16string out;
    size_t next = 0;
    auto take = [&]() -> const FormatArg* { return next < count ? &args[next++] : nullptr; };
    auto takeInt = [&](int* v) {
        const FormatArg* a = take();
        *v = a && (a->kind == FormatArg::Int || a->kind == FormatArg::UInt) ? static_cast<int>(a->i)
                                                                            : 0;
    };
    for (size_t i = 0; fmt && fmt[i];) {
        if (fmt[i] != u'%') {
            out.push_back(fmt[i++]);
            continue;
        }
        ++i;
        if (fmt[i] == u'%') {
            out.push_back(u'%');
            ++i;
            continue;
        }
        // %[flags][width][.precision][size]type
        std::string flags;
        while (fmt[i] == u'-' || fmt[i] == u'+' || fmt[i] == u'0' || fmt[i] == u' ' ||
               fmt[i] == u'#')
            flags.push_back(static_cast<char>(fmt[i++]));
        int width = -1, precision = -1;
        if (fmt[i] == u'*') {
            takeInt(&width);
            if (width < 0) {
                flags.push_back('-');
                width = -width;
            }
            ++i;
        } else {
            while (fmt[i] >= u'0' && fmt[i] <= u'9') {
                width = (width < 0 ? 0 : width) * 10 + (fmt[i++] - u'0');
                if (width > 4096) width = 4096;
            }
        }
        if (fmt[i] == u'.') {
            ++i;
            precision = 0;
            if (fmt[i] == u'*') {
                takeInt(&precision);
                ++i;
            } else {
                while (fmt[i] >= u'0' && fmt[i] <= u'9') {
                    precision = precision * 10 + (fmt[i++] - u'0');
                    if (precision > 4096) precision = 4096;
                }
            }
        }
        // Sizes only matter for numbers: text arguments carry their own width (wide/narrow).
        int size = 0;  // 'h' -1, 'l' 1, 'll'/'I64'/'z' 2
        if (fmt[i] == u'h') {
            size = -1;
            ++i;
        } else if (fmt[i] == u'l') {
            size = 1;
            ++i;
            if (fmt[i] == u'l') {
                size = 2;
                ++i;
            }
        } else if (fmt[i] == u'I' && fmt[i + 1] == u'6' && fmt[i + 2] == u'4') {
            size = 2;
            i += 3;
        } else if (fmt[i] == u'z') {
            size = 2;
            ++i;
        }
        WCHAR type = fmt[i];
        if (!type) break;
        ++i;
        const FormatArg* a = take();
        std::u16string piece;
        bool leftAlign = flags.find('-') != std::string::npos;
        auto numberSpec = [&](char conv, const char* length) {
            std::string spec = "%" + flags;
            if (width >= 0) spec += std::to_string(width);
            if (precision >= 0) spec += "." + std::to_string(precision);
            spec += length;
            spec.push_back(conv);
            return spec;
        };
        char buf[4200];
        switch (type) {
            case u's':
            case u'S': {
                std::u16string text;
                if (!a) {
                } else if (a->kind == FormatArg::Wide) {
                    text = a->w ? a->w : u"(null)";
                } else if (a->kind == FormatArg::Narrow) {
                    text = a->n ? CString(a->n).str() : u"(null)";
                } else if (a->kind == FormatArg::Int) {
                    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(a->i));
                    text = Widen(buf);
                } else {
                    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(a->u));
                    text = Widen(buf);
                }
                if (precision >= 0 && text.size() > static_cast<size_t>(precision))
                    text.resize(precision);
                piece = text;
                break;
            }
            case u'c':
            case u'C': {
                WCHAR ch = a && (a->kind == FormatArg::Int || a->kind == FormatArg::UInt)
                               ? static_cast<WCHAR>(a->u)
                               : WCHAR(0);
                if (ch) piece.assign(1, ch);
                break;
            }
            case u'd':
            case u'i': {
                long long v = 0;
                if (a && (a->kind == FormatArg::Int || a->kind == FormatArg::UInt)) {
                    v = a->i;
                    if (size == 0 || size == 1)
                        v = static_cast<int32_t>(v);  // an int (long is 32-bit here)
                    if (size == -1) v = static_cast<short>(v);
                } else if (a && a->kind == FormatArg::Real) {
                    v = static_cast<long long>(a->d);
                }
                std::snprintf(buf, sizeof buf, numberSpec('d', "ll").c_str(), v);
                piece = Widen(buf);
                break;
            }
            case u'u':
            case u'x':
            case u'X':
            case u'o': {
                unsigned long long v = 0;
                if (a && (a->kind == FormatArg::Int || a->kind == FormatArg::UInt)) {
                    v = a->u;
                    if (size == 0 || size == 1) v = static_cast<uint32_t>(v);
                    if (size == -1) v = static_cast<uint16_t>(v);
                } else if (a && a->kind == FormatArg::Pointer) {
                    v = reinterpret_cast<uintptr_t>(a->p);
                }
                std::snprintf(buf, sizeof buf, numberSpec(static_cast<char>(type), "ll").c_str(),
                              v);
                piece = Widen(buf);
                break;
            }
            case u'f':
            case u'F':
            case u'e':
            case u'E':
            case u'g':
            case u'G': {
                double v = 0;
                if (a && a->kind == FormatArg::Real)
                    v = a->d;
                else if (a && a->kind == FormatArg::Int)
                    v = static_cast<double>(a->i);
                else if (a && a->kind == FormatArg::UInt)
                    v = static_cast<double>(a->u);
                std::snprintf(buf, sizeof buf, numberSpec(static_cast<char>(type), "").c_str(), v);
                piece = Widen(buf);
                break;
            }
            case u'p': {
                const void* p = a && a->kind == FormatArg::Pointer ? a->p : nullptr;
                std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
                piece = Widen(buf);
                break;
            }
            default:
                // An unknown conversion is written as it stands; it takes no argument.
                if (a) --next;
                piece.push_back(u'%');
                piece.push_back(type);
                break;
        }
        // Strings and characters are padded here; numbers were padded by snprintf.
        if ((type == u's' || type == u'S' || type == u'c' || type == u'C') && width > 0 &&
            piece.size() < static_cast<size_t>(width)) {
            std::u16string pad(static_cast<size_t>(width) - piece.size(), u' ');
            piece = leftAlign ? piece + pad : pad + piece;
        }
        out += piece;
    }
    s_.swap(out);
}

// ---- Operators -------------------------------------------------------------------------------

CString operator+(const CString& a, const CString& b) {
    CString r(a);
    r += b;
    return r;
}
CString operator+(const CString& a, LPCTSTR b) {
    CString r(a);
    r += b;
    return r;
}
CString operator+(LPCTSTR a, const CString& b) {
    CString r(a);
    r += b;
    return r;
}
CString operator+(const CString& a, WCHAR b) {
    CString r(a);
    r += b;
    return r;
}
CString operator+(WCHAR a, const CString& b) {
    CString r(a);
    r += b;
    return r;
}

bool operator==(const CString& a, const CString& b) { return a.str() == b.str(); }
bool operator==(const CString& a, LPCTSTR b) { return a.Compare(b) == 0; }
bool operator==(LPCTSTR a, const CString& b) { return b.Compare(a) == 0; }
bool operator!=(const CString& a, const CString& b) { return !(a == b); }
bool operator!=(const CString& a, LPCTSTR b) { return !(a == b); }
bool operator!=(LPCTSTR a, const CString& b) { return !(a == b); }
bool operator<(const CString& a, const CString& b) { return a.str() < b.str(); }
