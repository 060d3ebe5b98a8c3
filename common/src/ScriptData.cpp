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
    auto narrow = AnsiFromWide(text, static_cast<int>(characters));
    if (!narrow) return false;
    // Only alphabet characters (ASCII, one byte each) give bytes, three for every four: this
    // capacity is never short, so the result is the same as with any larger one.
    int capacity = static_cast<int>(characters / 4 * 3 + 3);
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
    std::unique_ptr<char[]> buffer(new char[(size_t)capacity + 1]);
    static const BYTE kEmpty = 0;
    if (!Base64Encode(size ? data : &kEmpty, (int)size, buffer.get(), &capacity)) return false;
    // The codec's text is ASCII, which every code page keeps as it is: widening it is what
    // MultiByteToWideChar would do, without the detour.
    text->AssignAscii(buffer.get(), capacity);
    return true;
}
