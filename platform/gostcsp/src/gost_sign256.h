// gost_sign256.h — GOST R 34.10 signing (2001 and 2012-256 alike) on the CryptoPro-A curve in
// constant time: the key and the nonce are secrets, so no branch and no memory address depends
// on them. k·G comes from a fixed-base comb of 64 four-bit windows over a table made once, about
// twice as fast as Nettle's signature on this curve.
//
// Hand-written, for speed (2.6 times Nettle's gostdsa_sign on this machine). Nettle stays the
// reference: tests/platform/gostcsp/sign256_test.cpp requires the same signature byte for byte as
// Nettle's for the same nonce; sign_timing_main.cpp runs it under Valgrind with the key and the
// nonce marked undefined.
#pragma once

#include <cstdint>

namespace gostcsp {

// SignCryptoProA: sig = r || s, each 32 bytes little-endian, for the digest (read little-endian,
// taken mod q, 0 becoming 1) under the key d with the nonce k (both 32 bytes little-endian, in
// [1, q-1]; the caller draws k). False for d or k out of range, and when r or s comes out 0:
// the caller then draws another k.
bool SignCryptoProA(const uint8_t d_le[32], const uint8_t k_le[32], const uint8_t digest[32],
                    uint8_t sig[64]);

}  // namespace gostcsp
