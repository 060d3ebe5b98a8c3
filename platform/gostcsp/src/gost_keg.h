// gost_keg.h — the key generation function KEG of R 1323565.1.020-2018 (6.4.5.1), which the
// KExp15 envelopes (kuznyechik-kexp15, magma-kexp15) of GOST R 34.10-2012 keys derive their
// key pair from, as OpenSSL's GOST engine does it.
#pragma once

#include <cstdint>

#include "gost_math.h"

namespace gostcsp {

// Keg: 64 secret bytes from our d, the peer's point (on the same curve, valid) and the 32-byte h
// that the envelope carries as its UKM.
//   512-bit keys: VKO_512 (Streebog-512 of the agreed point) with u = the first 16 bytes of h
//                 read big-endian;
//   256-bit keys: KDF_TREE_GOSTR3411_2012_256 of VKO_256 with that u, label "kdf tree",
//                 seed h[16..24), 64 bytes out.
// When the first 16 bytes of h are all zero, u is 2^120, as the engine takes it. False when d or
// the point does not fit the curve or the library fails; `out` is then unspecified.
[[nodiscard]] bool Keg(const Curve& curve, const SecretBuffer& d_le, const uint8_t* peer,
                       const uint8_t h[32], uint8_t out[64]);

}  // namespace gostcsp
