// gostblob.h — the PUBLICKEYBLOB of a GOST R 34.10-2001/2012 key (layout in
// wincrypt_provider.h): BLOBHEADER, magic, bit length (512 for a 256-bit key, 1024 for a
// 512-bit one), the DER GostR3410-…-PublicKeyParameters, then LE(x)‖LE(y).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wincrypt_provider.h"

namespace platform::gostblob {

using Bytes = std::span<const uint8_t>;

inline constexpr size_t kHeaderBytes = 16;  // BLOBHEADER, magic, bit length

inline void PutLe32(uint8_t* p, DWORD v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline DWORD GetLe32(const uint8_t* p) {
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}

// Build: the blob of a key of algorithm `alg`; `params` is the parameters element, `key` the
// 64 or 128 bytes LE(x)‖LE(y), whose length gives the bit length.
std::vector<uint8_t> Build(ALG_ID alg, Bytes params, Bytes key);

struct PublicKey {
    ALG_ID alg = 0;  // aiKeyAlg as written; the caller says which it takes
    Bytes params;    // the parameters element, one DER SEQUENCE (its contents unchecked)
    Bytes key;       // 64 bytes (bit length 512) or 128 (1024)
};

// Split: the parts of a blob, which must be exactly that layout: type PUBLICKEYBLOB, version
// CUR_BLOB_VERSION, the magic, bit length 512 or 1024, one SEQUENCE and then exactly the key
// bytes the bit length says. The parts point into `blob`. BLOBHEADER.reserved is the caller's.
bool Split(Bytes blob, PublicKey* out);

}  // namespace platform::gostblob
