// gost_math.h — GOST R 34.10-2001 and GOST R 34.10-2012 on the CryptoPro and TC26 parameter
// sets, for the provider.
//
// Byte orders here are the provider's blob conventions, converted in exactly one place each.
// `size` is the curve's coordinate length (32 or 64 bytes):
//   private key   size bytes LE(d), as PKCS#8 files carry it
//   public key    2*size bytes LE(x) ‖ LE(y), the SubjectPublicKeyInfo's OCTET STRING content
//   digest        size bytes as the hash outputs them; e = LE(digest) mod q (0 → 1)
//   signature     2*size bytes LE(r) ‖ LE(s) = the byte reversal of the wire form s ‖ r
// Nettle does the curves it has (CryptoPro-A / XchA / TC26-256-B and TC26-512-A); libgcrypt
// the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "secure_buffer.h"

namespace gostcsp {

struct Curve {
    const char* oid;          // dotted text, as stored in keys.db
    uint8_t oid_der[9];       // the OID's content bytes
    uint8_t oid_der_len;      // 7 for the CryptoPro OIDs, 9 for the TC26 ones
    const char* gcrypt_name;  // libgcrypt's curve name (TC26-256-A cannot be found by OID)
    const char* p;            // field prime, hex
    const char* a;            // hex
    const char* b;            // hex
    const char* q;            // order of the base point's subgroup, hex
    const char* gx;           // base point, hex
    const char* gy;
    size_t size;        // bytes of a coordinate, of d, of the digest signed: 32 or 64
    unsigned cofactor;  // 1; 4 for TC26-256-A and TC26-512-C
    bool nettle;        // Nettle has the curve: gost_gc256b (size 32), gost_gc512a (64)
};

// CurveByOid / CurveByOidText: a known publicKeyParamSet (2001 or 2012), or null.
const Curve* CurveByOid(const uint8_t* content, size_t length);
const Curve* CurveByOidText(const std::string& oid);
const Curve& SignatureCurve();  // CryptoPro-A, 1.2.643.2.2.35.1
const Curve& ExchangeCurve();   // CryptoPro-XchA, 1.2.643.2.2.36.0
const Curve& Curve512A();       // TC26-512-A, 1.2.643.7.1.2.1.2.1

// InitCrypto: libgcrypt (with secure memory) and a wiping GMP allocator, once per process.
void InitCrypto();

// PointIsValid: both coordinates below p, the point on the curve, and (on the cofactor-4
// curves) in the subgroup of order q, so not of small order.
[[nodiscard]] bool PointIsValid(const Curve& curve, const uint8_t* pub);

// GenerateKeyPair: a long-term key on any curve from libgcrypt's very strong random. Sets `d_le`
// (size bytes, d in [1, q-1]) and `pub`; false only when memory or the library fails.
[[nodiscard]] bool GenerateKeyPair(const Curve& curve, SecretBuffer* d_le, uint8_t* pub);

// Sign: signs `digest` (size bytes) with d on any curve, a fresh random nonce each time.
[[nodiscard]] bool Sign(const Curve& curve, const SecretBuffer& d_le, const uint8_t* digest,
                        uint8_t* sig_le);

// Verify: true when `sig_le` is a valid signature of `digest` under `pub`; false for a
// signature that does not verify, including out-of-range r or s.
[[nodiscard]] bool Verify(const Curve& curve, const uint8_t* pub, const uint8_t* digest,
                          const uint8_t* sig_le);

// RandomBytes: strong random bytes (session material, nonces).
void RandomBytes(uint8_t* out, size_t length);

// SameCurve: the two parameter sets name one curve (A, XchA and TC26-256-B; B and TC26-256-C;
// C, XchB and TC26-256-D).
bool SameCurve(const Curve& a, const Curve& b);

// PublicFromPrivate: pub = d·G on any curve; false when d is 0 or not below q.
[[nodiscard]] bool PublicFromPrivate(const Curve& curve, const SecretBuffer& d_le, uint8_t* pub);

// GenerateEphemeral: a fresh key pair on any curve from the strong level. Sets `d_le` (size
// bytes) and `pub`; false only when memory or the library fails.
[[nodiscard]] bool GenerateEphemeral(const Curve& curve, SecretBuffer* d_le, uint8_t* pub);

// AgreedPoint: LE(x) ‖ LE(y) of (cofactor·u·d mod q)·Q with u = LE(ukm), the VKO point of
// RFC 4357 5.2 and RFC 7836 4.3. ukm_len is 8 for VKO, 16 for KEG on 512-bit keys. `peer` must
// be a valid point of `curve` (PointIsValid) and u non-zero. Its own constant-time code on the
// CryptoPro-A curve, Nettle or libgcrypt on the others; false when d is out of range, u is 0
// or the library fails. `out` (2*size bytes) is secret.
[[nodiscard]] bool AgreedPoint(const Curve& curve, const SecretBuffer& d_le, const uint8_t* peer,
                               const uint8_t* ukm, size_t ukm_len, uint8_t* out);
[[nodiscard]] inline bool AgreedPoint(const Curve& curve, const SecretBuffer& d_le,
                                      const uint8_t* peer, const uint8_t ukm[8], uint8_t* out) {
    return AgreedPoint(curve, d_le, peer, ukm, 8, out);
}
// AgreedPointGcrypt: the libgcrypt way on any curve, Nettle's included (tests hold the two
// against each other).
[[nodiscard]] bool AgreedPointGcrypt(const Curve& curve, const SecretBuffer& d_le,
                                     const uint8_t* peer, const uint8_t* ukm, size_t ukm_len,
                                     uint8_t* out);
[[nodiscard]] inline bool AgreedPointGcrypt(const Curve& curve, const SecretBuffer& d_le,
                                            const uint8_t* peer, const uint8_t ukm[8],
                                            uint8_t* out) {
    return AgreedPointGcrypt(curve, d_le, peer, ukm, 8, out);
}

// Vko: the 2001 KEK, GOST R 34.11-94 (CryptoPro parameters) of the agreed point; 32 secret bytes.
[[nodiscard]] bool Vko(const Curve& curve, const SecretBuffer& d_le, const uint8_t* peer,
                       const uint8_t ukm[8], uint8_t* kek);

// Vko2012_256 / Vko2012_512: the KEK of VKO GOST R 34.10-2012 (RFC 7836 4.3.1 / 4.3.2),
// Streebog-256 / -512 of the agreed point's 2*size bytes; 32 / 64 secret bytes.
[[nodiscard]] bool Vko2012_256(const Curve& curve, const SecretBuffer& d_le, const uint8_t* peer,
                               const uint8_t ukm[8], uint8_t kek[32]);
[[nodiscard]] bool Vko2012_512(const Curve& curve, const SecretBuffer& d_le, const uint8_t* peer,
                               const uint8_t* ukm, size_t ukm_len, uint8_t kek[64]);

}  // namespace gostcsp
