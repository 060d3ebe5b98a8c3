// TextConv.cpp — conversions through the platform's code-page functions, and XmlEscape.
#include "common/TextConv.h"

#include <windows.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

// Above this, 2 × (characters + 1) no longer fits the platform's int size.
constexpr int kMaxAnsiCharacters = 1073741822;

}  // namespace

std::unique_ptr<char[]> AnsiFromWide(const CString& text) {
    return AnsiFromWide(static_cast<LPCTSTR>(text), text.GetLength());
}

std::unique_ptr<char[]> AnsiFromWide(LPCTSTR text, int characters) {
    if (characters < 0 || characters > kMaxAnsiCharacters) return nullptr;
    const int size = 2 * (characters + 1);
    // Left uninitialised: the conversion writes what is used, the rest is never touched.
    std::unique_ptr<char[]> narrow(new (std::nothrow) char[size]);
    if (!narrow) AfxThrowMemoryException();
    if (WideCharToMultiByte(CP_THREAD_ACP, 0, text, characters + 1, narrow.get(), size, nullptr,
                            nullptr) == 0)
        return nullptr;
    return narrow;
}

bool AnsiTextFromWide(const CString& text, std::string* narrow) {
    narrow->clear();
    const LPCTSTR wide = text;
    int characters = 0;
    while (characters < text.GetLength() && wide[characters] != 0) ++characters;
    if (characters == 0) return true;
    const int size =
        WideCharToMultiByte(CP_THREAD_ACP, 0, wide, characters, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return false;
    narrow->resize(static_cast<size_t>(size));
    if (WideCharToMultiByte(CP_THREAD_ACP, 0, wide, characters, narrow->data(), size, nullptr,
                            nullptr) != size) {
        narrow->clear();
        return false;
    }
    return true;
}

CString WideFromAnsi(const char* text) {
    CString wide;
    if (text == nullptr) return wide;
    const size_t length = std::strlen(text);
    if (length >= static_cast<size_t>(INT_MAX)) return wide;
    // No code page the platform knows gives more UTF-16 units than bytes, so one call into a
    // buffer of length + 1 units (the terminator included) always suffices.
    const int size = static_cast<int>(length) + 1;
    const int written = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, wide.GetBuffer(size), size);
    wide.ReleaseBuffer(written > 0 ? written - 1 : 0);
    return wide;
}

CString WideFromUtf8(const BYTE* data, int count) {
    CString wide;
    if (data == nullptr || count <= 0) return wide;
    if (const void* zero = std::memchr(data, 0, static_cast<size_t>(count)))
        count = static_cast<int>(static_cast<const BYTE*>(zero) - data);
    if (count == 0) return wide;
    // UTF-8 never takes fewer bytes than UTF-16 units.
    const int written = MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<LPCSTR>(data), count,
                                            wide.GetBuffer(count), count);
    wide.ReleaseBuffer(written > 0 ? written : 0);
    return wide;
}

CString XmlEscape(const CString& text) {
    // The four replacements, "&" first, amount to one left-to-right pass: no later entity holds
    // a character that an earlier step would replace again.
    const int n = text.GetLength();
    const WCHAR* s = text;
    int64_t length = n;
    for (int i = 0; i < n; ++i) {
        switch (s[i]) {
            case u'&':
                length += 4;
                break;
            case u'"':
                length += 5;
                break;
            case u'<':
            case u'>':
                length += 3;
                break;
            default:
                break;
        }
    }
    if (length == n) return text;
    if (length > INT_MAX) AfxThrowMemoryException();

    CString escaped;
    WCHAR* o = escaped.GetBuffer(static_cast<int>(length));
    auto put = [&o](const char16_t* entity, int size) {
        std::memcpy(o, entity, size * sizeof(WCHAR));
        o += size;
    };
    for (int i = 0; i < n; ++i) {
        switch (s[i]) {
            case u'&':
                put(u"&amp;", 5);
                break;
            case u'"':
                put(u"&quot;", 6);
                break;
            case u'<':
                put(u"&lt;", 4);
                break;
            case u'>':
                put(u"&gt;", 4);
                break;
            default:
                *o++ = s[i];
                break;
        }
    }
    escaped.ReleaseBuffer(static_cast<int>(length));
    return escaped;
}
