// gost_verify.h — GOST R 34.10-2001 verification on the CryptoPro-A curve (also XchA's), in
// variable time: everything it touches is public (the key, the digest, the signature), so it
// can skip the constant-time table scans a signature or an agreement needs, and uses the
// curve's prime 2^256 - 617 for its reduction. About four times Nettle's verification.
//
// Hand-written, for speed (about four times Nettle's gostdsa_verify on this machine). Nettle
// stays the reference: tests/platform/gostcsp/verify_test.cpp holds the two equal on Nettle's
// signatures altered in every part, on keys off the curve and on the digest's edge values.
#pragma once

#include <cstdint>

namespace gostcsp {

// VerifyCryptoProA: pub is x || y and sig is r || s, each 32 bytes little-endian, the digest as
// it came from GOST R 34.11-94 (read little-endian, taken mod q, 0 becoming 1). False for a
// point off the curve, r or s outside [1, q-1], or a signature that does not verify.
bool VerifyCryptoProA(const uint8_t pub[64], const uint8_t digest[32], const uint8_t sig[64]);

}  // namespace gostcsp
