// gost_verify512.h — GOST R 34.10-2012 verification on TC26-512-A (p = 2^512 - 569) in
// variable time: everything it reads is public (the key, the digest, the signature). Nettle's
// verification of that curve runs its constant-time scalar multiplication twice, which makes
// a 512-bit signature check cost most of a signing round trip.
//
// Hand-written, for speed (about 1.7 times Nettle's gostdsa_verify on this curve, measured on
// this machine). Nettle stays the reference: tests/platform/gostcsp/verify512_test.cpp holds the
// two equal on good signatures and on every kind of damage, values out of range and the digest
// rule.
#pragma once

#include <cstdint>

namespace gostcsp {

// VerifyTc26_512A: pub is x || y and sig is r || s, each 64 bytes little-endian; the digest as
// Streebog-512 gave it (read little-endian, taken mod q, 0 becoming 1). False for a point off
// the curve or with a coordinate not below p, r or s outside [1, q-1], or a signature that does
// not verify.
bool VerifyTc26_512A(const uint8_t pub[128], const uint8_t digest[64], const uint8_t sig[128]);

}  // namespace gostcsp
