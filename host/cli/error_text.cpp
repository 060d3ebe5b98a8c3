// error_text.cpp
#include "error_text.h"

#include <winerror.h>
#include <platform_host.h>

#include <cstdio>

namespace morvell {

std::string ErrorText(DWORD err) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", (unsigned)err);
    std::string text = buf;
    switch (err) {
        case DWORD(SCARD_W_WRONG_CHV):
            return text + ": wrong PIN";
        case DWORD(SCARD_W_CHV_BLOCKED):
            return text +
                   ": the key container is locked after too many wrong PINs (morvell container "
                   "unlock NAME)";
        case DWORD(SCARD_W_CANCELLED_BY_USER):
            return text + ": no PIN was given";
        default:
            break;
    }
    if (err == ERROR_ACCESS_DENIED) {
        // The keys live in the profile: the platform refuses a profile or database others can
        // read, and the user should hear that rather than a bare code.
        std::string dir = platform::ProfileDirectory();
        if (dir.empty()) dir = "the profile directory";
        text += ": the profile or one of its databases (keys.db, certstore.db, registry.db) is "
                "open to other users; make them private (chmod 700 " + dir + "; chmod 600 " + dir +
                "/*.db)";
    }
    return text;
}

}  // namespace morvell
