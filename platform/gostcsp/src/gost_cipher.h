// gost_cipher.h — GOST 28147-89 for the provider: the parameter sets (S-boxes) by OID, 64-bit
// CFB with CryptoPro key meshing as a stream, IMIT, the CryptoPro KEK diversification K(UKM)
// and the two key wraps (RFC 4357 6.1 "None", 6.3 CryptoPro). CryptoPro-A and TC26 Z, the sets
// Morvell writes, run on gost_fast.h's hand-written tables; libgcrypt's GOST 28147-89 runs the
// other sets and stays the reference those tables are tested against.
//
// Byte order: keys and blocks are used exactly as they travel (k[0..31], b[0..7]); libgcrypt
// reads the LE32 words itself, as OpenSSL does.
#pragma once

#include <gcrypt.h>

#include <cstddef>
#include <cstdint>

#include "gost_fast.h"
#include "secure_buffer.h"

namespace gostcsp {

struct CipherParamSet {
    const char* oid;  // dotted text, what KP_CIPHEROID reads and takes
    uint8_t der[11];  // the DER OBJECT IDENTIFIER, tag and length included
    size_t der_size;
    bool meshing;  // CryptoPro key meshing every 1024 bytes in CFB
};

// CipherByOid / CipherByDer: a parameter set libgcrypt has (31.0–31.4, TC26 Z), or null.
const CipherParamSet* CipherByOid(const char* oid, size_t length);
const CipherParamSet* CipherByDer(const uint8_t* der, size_t size);
const CipherParamSet& DefaultCipher();  // CryptoPro-A, 1.2.643.2.2.31.1

// CfbStream: one CFB stream with the set's meshing; the register, the partial block and the
// meshing counter carry over between calls until Close (which wipes libgcrypt's state).
class CfbStream {
public:
    CfbStream() = default;
    ~CfbStream() { Close(); }
    CfbStream(const CfbStream&) = delete;
    CfbStream& operator=(const CfbStream&) = delete;

    // Start: a new stream under key (32 bytes) and iv (8 bytes); false when libgcrypt fails.
    [[nodiscard]] bool Start(const uint8_t* key, const uint8_t iv[8], const CipherParamSet& set);
    // Encrypt / Decrypt: n bytes in place; false (data unchanged) when not started.
    [[nodiscard]] bool Encrypt(uint8_t* data, size_t n);
    [[nodiscard]] bool Decrypt(uint8_t* data, size_t n);
    void Close();
    bool active() const { return h_ != nullptr || fast_ != nullptr; }

private:
    gcry_cipher_hd_t h_ = nullptr;  // the sets without tables of our own
    fast::Cfb* fast_ = nullptr;     // CryptoPro-A and TC26 Z, in secure memory when there is room
};

// Imit: the 4-byte GOST 28147-89 MAC of data under key, the state starting at iv.
[[nodiscard]] bool Imit(const uint8_t* key, const CipherParamSet& set, const uint8_t iv[8],
                        const uint8_t* data, size_t n, uint8_t mac[4]);

// Diversify: K(UKM) of RFC 4357 6.5 — eight CFB passes of the key over itself.
[[nodiscard]] bool Diversify(const uint8_t* kek, const uint8_t ukm[8], const CipherParamSet& set,
                             uint8_t* out);

// WrapKey: enc = ECB(K, cek), mac = IMIT(K, iv = ukm, cek), with K = K(UKM) of the KEK for the
// CryptoPro wrap and the KEK itself for the None wrap.
[[nodiscard]] bool WrapKey(bool cryptopro, const uint8_t* kek, const uint8_t ukm[8],
                           const CipherParamSet& set, const uint8_t* cek, uint8_t enc[32],
                           uint8_t mac[4]);

enum class Unwrapped { kOk, kBadMac, kFailed };
// UnwrapKey: the reverse; `cek` (32 bytes) holds the key only on kOk, and is wiped otherwise.
[[nodiscard]] Unwrapped UnwrapKey(bool cryptopro, const uint8_t* kek, const uint8_t ukm[8],
                                  const CipherParamSet& set, const uint8_t enc[32],
                                  const uint8_t mac[4], uint8_t* cek);

}  // namespace gostcsp
