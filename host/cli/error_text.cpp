// error_text.cpp
#include "error_text.h"

#include <winerror.h>
#include <platform_host.h>

#include <cstdio>

namespace morvell {

namespace {

struct Known {
    DWORD code;
    const char* words;
};

// What the administration commands meet, said as what failed and what to do next.
const Known kKnown[] = {
    {DWORD(NTE_EXISTS), "a container of that name already exists; choose another name"},
    {DWORD(NTE_BAD_KEYSET),
     "there is no key container of that name; morvell container list shows them"},
    {DWORD(NTE_KEYSET_NOT_DEF), "the GOST provider is not registered; run morvell setup"},
    {DWORD(NTE_PROV_TYPE_NOT_DEF), "the GOST provider is not registered; run morvell setup"},
    {DWORD(NTE_BAD_KEYSET_PARAM), "the container name or provider is not valid"},
    {DWORD(NTE_NO_KEY), "the key container holds no key of that kind"},
    {DWORD(NTE_PERM), "the key container refuses that use of its key"},
    {DWORD(NTE_BAD_DATA), "the data is not valid for that operation"},
    {DWORD(NTE_BAD_SIGNATURE), "the signature does not verify"},
    {DWORD(CRYPT_E_NOT_FOUND), "no such object was found"},
    {DWORD(CRYPT_E_EXISTS), "the object is already there"},
    {DWORD(CRYPT_E_ASN1_BADTAG),
     "the data is not in the expected encoding; give DER, PEM or Base64 of the right object"},
    {DWORD(CRYPT_E_ASN1_EOD), "the data ends too early; it is cut short"},
    {DWORD(CRYPT_E_ASN1_CORRUPT), "the data is damaged; its encoding is not valid"},
    {DWORD(CRYPT_E_ASN1_LARGE), "the data is too large"},
    {DWORD(CRYPT_E_BAD_ENCODE), "the value cannot be encoded"},
    {DWORD(SCARD_W_WRONG_CHV), "wrong PIN"},
    {DWORD(SCARD_W_CHV_BLOCKED),
     "the key container is locked after too many wrong PINs; morvell container unlock NAME "
     "opens it again"},
    {DWORD(SCARD_W_CANCELLED_BY_USER), "no PIN was given"},
    {ERROR_FILE_NOT_FOUND, "it does not exist"},
    {ERROR_FILE_EXISTS, "it already exists"},
    {ERROR_FILE_CORRUPT,
     "a database of the profile is damaged; it is left as it is: move it aside to start afresh"},
    {ERROR_BUSY, "the profile is busy in another process; try again"},
    {DWORD(E_ACCESSDENIED), "access is refused"},
};

std::string Hex(DWORD err) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", (unsigned)err);
    return buf;
}

}  // namespace

std::string ErrorText(DWORD err, ErrorCause cause) {
    if (err == ERROR_ACCESS_DENIED) {
        if (cause != ErrorCause::kProfile) return "access is refused (" + Hex(err) + ")";
        // The keys live in the profile: the platform refuses a profile or database others can
        // read, and the user should hear that rather than a bare code.
        std::string dir = platform::ProfileDirectory();
        if (dir.empty()) dir = "the profile directory";
        return "the profile or one of its databases (keys.db, certstore.db, registry.db) is "
               "open to other users; make them private: chmod 700 " +
               dir + "; chmod 600 " + dir + "/*.db (" + Hex(err) + ")";
    }
    for (const Known& k : kKnown)
        if (k.code == err) return std::string(k.words) + " (" + Hex(err) + ")";
    return "error " + Hex(err);
}

}  // namespace morvell
