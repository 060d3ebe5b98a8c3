// cli_ui.cpp — message boxes of a command-line call.
#include "cli_ui.h"

#include <cstdio>

#include <winuser.h>

namespace morvell {

namespace {

FILE* g_messages = nullptr;

int ShowMessageBox(void*, LPCWSTR caption, LPCWSTR text, UINT type) {
    std::string c = caption ? platform::Utf8FromWide(caption, std::char_traits<char16_t>::length(caption)) : "";
    std::string t = text ? platform::Utf8FromWide(text, std::char_traits<char16_t>::length(text)) : "";
    std::fprintf(stderr, "[message box] %s (%s): %s\n", c.c_str(), IconName(type), t.c_str());
    if (g_messages != nullptr) {
        std::fprintf(g_messages, "{\"caption\":%s,\"icon\":\"%s\",\"text\":%s}\n",
                     JsonString(c).c_str(), IconName(type), JsonString(t).c_str());
        std::fflush(g_messages);
    }
    return IDOK;
}

}  // namespace

const char* IconName(UINT type) {
    switch (type & MB_ICONMASK) {
        case MB_ICONHAND:
            return "error";
        case MB_ICONQUESTION:
            return "question";
        case MB_ICONEXCLAMATION:
            return "exclamation";
        case MB_ICONASTERISK:
            return "information";
        default:
            return "none";
    }
}

std::string JsonString(const std::string& utf8) {
    std::string out = "\"";
    for (unsigned char ch : utf8) {
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (ch < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", ch);
                    out += buf;
                } else {
                    out += (char)ch;
                }
        }
    }
    return out + "\"";
}

bool InstallCliUi(const std::string& messages_file) {
    if (!messages_file.empty()) {
        g_messages = std::fopen(messages_file.c_str(), "w");
        if (g_messages == nullptr) return false;
    }
    PLATFORM_UI_BACKEND backend{};
    backend.ShowMessageBox = ShowMessageBox;
    PlatformSetUiBackend(&backend);
    return true;
}

}  // namespace morvell
