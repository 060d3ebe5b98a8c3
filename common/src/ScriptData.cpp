// ScriptData.cpp
#include "common/ScriptData.h"

#include <memory>

#include "common/Base64.h"
#include "common/TextConv.h"

bool DecodeBase64Text(LPCTSTR text, std::vector<BYTE>* bytes) {
    CString wide(text ? text : _T(""));
    auto narrow = AnsiFromWide(wide);
    if (!narrow) return false;
    int capacity = 2 * wide.GetLength();
    bytes->assign((size_t)capacity, 0);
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
    buffer[capacity] = 0;
    *text = WideFromAnsi(buffer.get());
    return true;
}
