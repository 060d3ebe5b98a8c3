// key_wrap.h — private keys at rest under a PIN: Argon2id (libgcrypt) turns the PIN and the
// container's salt into a key-encryption key and a PIN check; AES-256-GCM (libgcrypt) wraps
// each private key, bound to its container, key spec and public key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "secure_buffer.h"

namespace gostcsp {

struct KdfParams {
    uint32_t t = 0;      // passes
    uint32_t m_kib = 0;  // memory, KiB
    uint32_t p = 0;      // lanes
};

// What new PINs get: about 0.26 s here (Release), 64 MiB.
constexpr KdfParams kPinKdf{8, 65536, 1};
// What a stored row may ask for at most, so that a damaged or hostile keys.db cannot make an
// unlock take forever or exhaust memory.
constexpr uint32_t kMaxKdfPasses = 64;
constexpr uint32_t kMaxKdfMemoryKiB = 1u << 20;  // 1 GiB
constexpr uint32_t kMaxKdfLanes = 16;

constexpr size_t kSaltSize = 16;
constexpr size_t kKekSize = 32;
constexpr size_t kCheckSize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kPrivateSize = 32;     // a 2001 or 2012-256 key
constexpr size_t kMaxPrivateSize = 64;  // a 2012-512 key
// nonce ‖ ciphertext ‖ tag
constexpr size_t WrappedSize(size_t private_size) { return kNonceSize + private_size + kTagSize; }
constexpr size_t kWrappedSize = WrappedSize(kPrivateSize);
constexpr size_t kMaxWrappedSize = WrappedSize(kMaxPrivateSize);

// Argon2id: `out_len` bytes of Argon2id (RFC 9106) of the password with the salt, the optional
// secret and associated data; false when libgcrypt refuses the parameters or fails.
[[nodiscard]] bool Argon2id(const KdfParams& params, const void* password, size_t password_len,
                            const void* salt, size_t salt_len, const void* secret,
                            size_t secret_len, const void* ad, size_t ad_len, uint8_t* out,
                            size_t out_len);

// KdfParamsAllowed: parameters within what this provider computes.
bool KdfParamsAllowed(const KdfParams& params);

// PinKeys: Argon2id(PIN, salt) as 64 bytes — the key-encryption key (first 32) and the PIN
// check kept in keys.db (last 32). Empty buffer on failure.
[[nodiscard]] bool DerivePinKeys(const KdfParams& params, const SecretBuffer& pin, size_t pin_len,
                                 const uint8_t salt[kSaltSize], SecretBuffer* keys);

// WrapAssociatedData: what a wrapped key is bound to — a 2001 key's 64-byte public key; the
// second form also a 2012 key's algorithm and its 64- or 128-byte public key (a 2001 key gives
// the first form's bytes).
std::vector<uint8_t> WrapAssociatedData(const std::string& container, uint32_t spec,
                                        const std::string& paramset, const uint8_t pub[64]);
std::vector<uint8_t> WrapAssociatedData(const std::string& container, uint32_t spec,
                                        const std::string& paramset, const uint8_t* pub,
                                        size_t pub_size, bool gost2012);

// WrapPrivateKey: nonce ‖ AES-256-GCM(kek, nonce, ad; d) ‖ tag, with a fresh random nonce:
// WrappedSize(d.size()) bytes, d being 32 or 64 bytes.
[[nodiscard]] bool WrapPrivateKey(const uint8_t kek[kKekSize], const std::vector<uint8_t>& ad,
                                  const SecretBuffer& d, uint8_t* wrapped);

enum class Unwrap { kOk, kMismatch, kFailed };
// UnwrapPrivateKey: d when the tag matches the key and the associated data; `wrapped_size` is
// WrappedSize(32) or WrappedSize(64) (kWrappedSize in the first form).
[[nodiscard]] Unwrap UnwrapPrivateKey(const uint8_t kek[kKekSize], const std::vector<uint8_t>& ad,
                                      const uint8_t* wrapped, size_t wrapped_size, SecretBuffer* d);
[[nodiscard]] inline Unwrap UnwrapPrivateKey(const uint8_t kek[kKekSize],
                                             const std::vector<uint8_t>& ad,
                                             const uint8_t wrapped[kWrappedSize], SecretBuffer* d) {
    return UnwrapPrivateKey(kek, ad, wrapped, kWrappedSize, d);
}

// SameBytes: equality in time independent of where the bytes differ.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace gostcsp
