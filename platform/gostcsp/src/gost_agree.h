// gost_agree.h — the agreed point of VKO GOST R 34.10-2001 on the CryptoPro-A curve (also
// XchA's) in constant time: the private key is a secret, so no branch and no memory address
// depends on it. About 1.6 times as fast as Nettle's general-curve multiplication.
//
// Hand-written, for speed (1.6 times Nettle's gostdsa_vko on this machine). Nettle stays the
// reference: tests/platform/gostcsp/agree_test.cpp holds the two equal on random keys, points
// and UKMs and the scalar's edge values; agree_timing_main.cpp runs it under Valgrind with the
// key marked undefined, so a branch or address that depends on it fails the suite.
#pragma once

#include <cstdint>

namespace gostcsp {

// AgreeCryptoProA: out = x || y of ((ukm·d) mod q)·peer, each 32 bytes little-endian, as are d,
// the peer's x || y and the 8-byte UKM. False for a peer point off the curve or with a
// coordinate not below p, and for d outside [1, q-1] or a zero UKM.
bool AgreeCryptoProA(const uint8_t d_le[32], const uint8_t peer[64], const uint8_t ukm[8],
                     uint8_t out[64]);

}  // namespace gostcsp
