// store_admin.h — the store commands of `morvell store …`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvell {

struct KeyProvider {
    std::string container;  // empty: no key-provider property is set
    std::string provider;
    uint32_t type = 75;
    uint32_t keyspec = 1;
    // With key_file, the key pair comes from that file (PKCS#8 or PKCS#12) into the new
    // container `container`, as an exchange (keyspec 1) or signature (2) key; the file's
    // password comes from password_file's first line or the terminal, the container's PIN from
    // pin_file's first line or the terminal.
    std::string key_file;
    std::string password_file;
    std::string pin_file;
};

// DecodeCertificateFile: DER, PEM or Base64 text to DER bytes; false when none fits.
bool DecodeCertificateFile(const std::string& contents, std::vector<uint8_t>* der);

// Each returns the process exit status (0 done, 1 failed, with the reason on stderr).
int StoreList(const std::string& store);
int StoreImport(const std::string& store, const std::string& file, const KeyProvider& key);
int StoreExport(const std::string& store, const std::string& thumbprint);
int StoreDelete(const std::string& store, const std::string& thumbprint);

// CheckStoreName: 0 when the store exists (MY, CA and ROOT always do), else 2 with the valid
// names on stderr (1 when the profile cannot be read); nothing is created.
int CheckStoreName(const std::string& store);

// ThumbprintText: 40 lowercase hex digits of a certificate's SHA-1, "" on failure.
std::string ThumbprintText(const void* cert_context);

}  // namespace morvell
