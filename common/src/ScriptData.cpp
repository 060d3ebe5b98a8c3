// ScriptData.cpp
#include "common/ScriptData.h"

#include <oleauto.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/Base64.h"
#include "common/TextConv.h"

namespace {

// The length of a NUL-terminated UTF-16 text, four units a step: aligned 8-byte reads, which
// never cross into a page the text does not reach. (char_traits<char16_t>::length is a loop of
// one unit at a time, and scripts hand over texts of a megabyte.) A read may take in bytes
// past the terminator within its aligned word, which the address sanitizer would report.
__attribute__((no_sanitize("address"))) size_t TextLength(const char16_t* text) {
    const char16_t* p = text;
    while ((reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        if (*p == 0) return size_t(p - text);
        ++p;
    }
    const uint64_t* w = reinterpret_cast<const uint64_t*>(p);
    for (;;) {
        const uint64_t v = *w;
        if (((v - 0x0001000100010001ull) & ~v & 0x8000800080008000ull) != 0) break;
        ++w;
    }
    for (p = reinterpret_cast<const char16_t*>(w); *p != 0; ++p) {
    }
    return size_t(p - text);
}

}  // namespace

bool DecodeBase64Text(LPCTSTR text, std::vector<BYTE>* bytes) {
    static const TCHAR kEmpty[] = _T("");
    if (text == nullptr) text = kEmpty;
    const size_t characters = TextLength(text);
    if (characters > static_cast<size_t>(INT_MAX)) return false;
    // Only alphabet characters (ASCII, one byte each) give bytes, three for every four: this
    // capacity is never short, so the result is the same as with any larger one.
    int capacity = static_cast<int>(characters / 4 * 3 + 3);
    // ASCII text is the same in every code page: decoded as it stands, without the conversion
    // into a second buffer of its size.
    // (The capacity always suffices, so the wide decoder refuses only text that is not ASCII.)
    bytes->resize(static_cast<size_t>(capacity));
    if (Base64DecodeAsciiWide(text, static_cast<int>(characters), bytes->data(), &capacity)) {
        bytes->resize((size_t)capacity);
        return true;
    }
    capacity = static_cast<int>(bytes->size());  // the wide decoder may have changed it
    auto narrow = AnsiFromWide(text, static_cast<int>(characters));
    if (!narrow) return false;
    if (!Base64Decode(narrow.get(), (int)std::char_traits<char>::length(narrow.get()),
                      bytes->data(), &capacity)) {
        bytes->clear();
        return false;
    }
    bytes->resize((size_t)capacity);
    return true;
}

bool EncodeBase64Text(const BYTE* data, DWORD size, CString* text) {
    int capacity = Base64RequiredLength((int)size);
    static const BYTE kEmpty = 0;
    // The codec's text is ASCII, which every code page keeps as it is: written as UTF-16 into
    // the string at once, it is what MultiByteToWideChar would make of the narrow text.
    CString wide;
    LPTSTR out = wide.GetBuffer(capacity);
    if (!Base64EncodeWide(size ? data : &kEmpty, (int)size, out, &capacity)) return false;
    wide.ReleaseBuffer(capacity);
    *text = std::move(wide);
    return true;
}

BSTR EncodeBase64Bstr(const BYTE* data, DWORD size) {
    if (size > static_cast<DWORD>(INT_MAX)) return nullptr;
    static const BYTE kEmpty = 0;
    int length = Base64EncodedLength(static_cast<int>(size));
    BSTR text = SysAllocStringLen(nullptr, static_cast<UINT>(length));
    if (text == nullptr) AfxThrowMemoryException();
    if (!Base64EncodeWideExact(size ? data : &kEmpty, static_cast<int>(size), text, &length)) {
        SysFreeString(text);
        return nullptr;
    }
    return text;
}
