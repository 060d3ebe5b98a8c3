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
