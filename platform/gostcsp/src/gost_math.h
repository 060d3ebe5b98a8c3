// gost_math.h — GOST R 34.10-2001 on the CryptoPro parameter sets, for the provider.
//
// Byte orders here are the provider's blob conventions, converted in exactly one place each:
//   private key   32 bytes LE(d), as PKCS#8 files carry it
//   public key    64 bytes LE(x) ‖ LE(y), the SubjectPublicKeyInfo's OCTET STRING content
//   digest        32 bytes as the hash outputs them; e = LE(digest) mod q (0 → 1)
//   signature     64 bytes LE(r) ‖ LE(s) = the byte reversal of the wire form s ‖ r
// Nettle does the CryptoPro-A / XchA curve (our own keys); libgcrypt verifies on the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "secure_buffer.h"

namespace gostcsp {

struct Curve {
    const char* oid;            // dotted text, as stored in keys.db
    uint8_t oid_der[7];         // the OID's content bytes (all these OIDs have 7)
    const char* gcrypt_name;    // libgcrypt's curve name
    const char* p;              // field prime, hex
    const char* a;              // hex
    const char* b;              // hex
    const char* q;              // group order, hex
    bool nettle;                // Nettle's gost_gc256b curve
};

// CurveByOid / CurveByOidText: a known publicKeyParamSet, or null.
const Curve* CurveByOid(const uint8_t* content, size_t length);
const Curve* CurveByOidText(const std::string& oid);
const Curve& SignatureCurve();  // CryptoPro-A, 1.2.643.2.2.35.1
const Curve& ExchangeCurve();   // CryptoPro-XchA, 1.2.643.2.2.36.0

// InitCrypto: libgcrypt (with secure memory) and a wiping GMP allocator, once per process.
void InitCrypto();

// PointIsValid: both coordinates below p, and the point on the curve.
[[nodiscard]] bool PointIsValid(const Curve& curve, const uint8_t pub[64]);

// GenerateKeyPair: a long-term key on a Nettle curve from libgcrypt's very strong random.
// Sets `d_le` (32 bytes) and `pub`; false only when the curve is not a Nettle curve or memory
// fails.
[[nodiscard]] bool GenerateKeyPair(const Curve& curve, SecretBuffer* d_le, uint8_t pub[64]);

// Sign: signs `digest` with d on a Nettle curve, a fresh random nonce each time.
[[nodiscard]] bool Sign(const Curve& curve, const SecretBuffer& d_le, const uint8_t digest[32],
                        uint8_t sig_le[64]);

// Verify: true when `sig_le` is a valid signature of `digest` under `pub`; false for a
// signature that does not verify, including out-of-range r or s.
[[nodiscard]] bool Verify(const Curve& curve, const uint8_t pub[64], const uint8_t digest[32],
                          const uint8_t sig_le[64]);

// RandomBytes: strong random bytes (session material, nonces).
void RandomBytes(uint8_t* out, size_t length);

// SameCurve: the two parameter sets name one curve (A and XchA, C and XchB).
bool SameCurve(const Curve& a, const Curve& b);

// PublicFromPrivate: pub = d·G on any curve; false when d is 0 or not below q.
[[nodiscard]] bool PublicFromPrivate(const Curve& curve, const SecretBuffer& d_le, uint8_t pub[64]);

// GenerateEphemeral: a fresh key pair on any curve (Nettle on its curve, libgcrypt on the
// others). Sets `d_le` (32 bytes) and `pub`; false only when memory or the library fails.
[[nodiscard]] bool GenerateEphemeral(const Curve& curve, SecretBuffer* d_le, uint8_t pub[64]);

// AgreedPoint: LE(x) ‖ LE(y) of (u·d mod q)·Q with u = LE(ukm), the VKO point of RFC 4357 5.2.
// `peer` must be a valid point of `curve` (PointIsValid) and ukm non-zero. Its own constant-time
// code on the CryptoPro-A curve, libgcrypt on the others; false when d is out of range or the
// library fails. `out` is secret.
[[nodiscard]] bool AgreedPoint(const Curve& curve, const SecretBuffer& d_le, const uint8_t peer[64],
                               const uint8_t ukm[8], uint8_t out[64]);
// AgreedPointGcrypt: the libgcrypt way on any curve, Nettle's included (tests hold the two
// against each other).
[[nodiscard]] bool AgreedPointGcrypt(const Curve& curve, const SecretBuffer& d_le,
                                     const uint8_t peer[64], const uint8_t ukm[8], uint8_t out[64]);

// Vko: the KEK, GOST R 34.11-94 (CryptoPro parameters) of the agreed point; 32 secret bytes.
[[nodiscard]] bool Vko(const Curve& curve, const SecretBuffer& d_le, const uint8_t peer[64],
                       const uint8_t ukm[8], uint8_t* kek);

}  // namespace gostcsp
