// gost_kdf.h — KDF_TREE_GOSTR3411_2012_256 (R 50.1.113-2016, RFC 7836 4.5) on Nettle's
// HMAC-Streebog-256, as the 2012 key agreement and the 2015 envelope modes derive their keys.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gostcsp {

// KdfTree256: out = K(1) || K(2) || ... cut to out_len bytes, where
//   K(i) = HMAC-Streebog-256(key, [i]_1 || label || 0x00 || seed || [L]),
// the counter one byte (R = 1), L = out_len * 8 in big-endian with no leading zero bytes.
// Returns false, with out zeroed, when out_len is 0 or more than one counter byte can number
// (255 blocks of 32 bytes); out may not overlap the inputs.
bool KdfTree256(const uint8_t* key, size_t key_len, const uint8_t* label, size_t label_len,
                const uint8_t* seed, size_t seed_len, uint8_t* out, size_t out_len);

}  // namespace gostcsp
