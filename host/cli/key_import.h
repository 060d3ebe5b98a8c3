// key_import.h — reading a GOST private key made elsewhere (OpenSSL's GOST engine and its
// peers): PKCS#8 (PEM or DER, plain or password-protected) and PKCS#12, into the provider's
// PRIVATEKEYBLOB. Nothing here touches a container.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

namespace morvell {

// SecretBytes: a byte buffer that is wiped when it goes (key material, passwords, plaintexts).
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t n) : v_(n) {}
    SecretBytes(const uint8_t* p, size_t n) : v_(p, p + n) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : v_(std::move(other.v_)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { Wipe(); }

    void Wipe();
    void Assign(const uint8_t* p, size_t n);
    // Resize: shrinking wipes the bytes cut off first.
    void Resize(size_t n);
    uint8_t* data() { return v_.data(); }
    const uint8_t* data() const { return v_.data(); }
    size_t size() const { return v_.size(); }
    bool empty() const { return v_.empty(); }

private:
    std::vector<uint8_t> v_;
};

// GostPrivateKey: one key as a PKCS#8 PrivateKeyInfo holds it.
struct GostPrivateKey {
    std::string key_oid;              // 1.2.643.2.2.19 / .98, 1.2.643.7.1.1.1.1 / .1.2
    std::string paramset_oid;         // publicKeyParamSet
    std::vector<uint8_t> params_der;  // the algorithm's parameters, the full SEQUENCE
    SecretBytes d;                    // LE(d): 32 bytes (2001, 2012-256) or 64 (2012-512)
};

enum class KeyFileKind {
    kNone,            // none of the forms below
    kPkcs8,           // PrivateKeyInfo: no password
    kEncryptedPkcs8,  // EncryptedPrivateKeyInfo: needs the password
    kPkcs12,          // PFX: needs the password
};

// DetectKeyFile: which form `contents` is (PEM "PRIVATE KEY" / "ENCRYPTED PRIVATE KEY", or
// DER), with its DER in *der.
KeyFileKind DetectKeyFile(const std::string& contents, std::vector<uint8_t>* der);

enum class KeyReadError {
    kOk,
    kMalformed,      // not DER of the form, or trailing bytes
    kUnsupported,    // a well-formed file using something this reader does not do
    kWrongPassword,  // the MAC does not hold, or decryption gives no valid key
    kNotGost,        // a private key, but not a GOST one the provider takes
    kNoKey,          // a PKCS#12 without a private key
    kManyKeys,       // a PKCS#12 with more than one
};

// ReadKeyFile: the key of a file of `kind` (its DER from DetectKeyFile); `password` (UTF-8,
// may be empty) is used for the protected kinds. *detail says in words what was wrong.
KeyReadError ReadKeyFile(KeyFileKind kind, const std::vector<uint8_t>& der,
                         const SecretBytes& password, GostPrivateKey* key, std::string* detail);

// PrivateKeyBlob: the PRIVATEKEYBLOB for CryptImportKey, as an AT_KEYEXCHANGE (exchange
// true) or an AT_SIGNATURE key of its algorithm. False for a key of no known algorithm.
bool PrivateKeyBlob(const GostPrivateKey& key, bool exchange, SecretBytes* blob);

}  // namespace morvell
