// ScriptData.cpp
#include "common/ScriptData.h"

#include <climits>
#include <memory>
#include <string>
#include <utility>

#include "common/Base64.h"
#include "common/TextConv.h"

bool DecodeBase64Text(LPCTSTR text, std::vector<BYTE>* bytes) {
    static const TCHAR kEmpty[] = _T("");
    if (text == nullptr) text = kEmpty;
    const size_t characters = std::char_traits<TCHAR>::length(text);
    if (characters > static_cast<size_t>(INT_MAX)) return false;
    // Only alphabet characters (ASCII, one byte each) give bytes, three for every four: this
    // capacity is never short, so the result is the same as with any larger one.
    int capacity = static_cast<int>(characters / 4 * 3 + 3);
    // ASCII text is the same in every code page: decoded as it stands, without the conversion
    // into a second buffer of its size.
    bool ascii = true;
    for (size_t i = 0; i < characters; ++i) ascii &= text[i] < 0x80;
    if (ascii) {
        bytes->resize(static_cast<size_t>(capacity));
        if (!Base64DecodeAsciiWide(text, static_cast<int>(characters), bytes->data(), &capacity)) {
            bytes->clear();
            return false;
        }
        bytes->resize((size_t)capacity);
        return true;
    }
    auto narrow = AnsiFromWide(text, static_cast<int>(characters));
    if (!narrow) return false;
    bytes->resize(static_cast<size_t>(capacity));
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
