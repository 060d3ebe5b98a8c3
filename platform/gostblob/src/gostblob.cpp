// gostblob.cpp — the GOST PUBLICKEYBLOB, both ways.
#include "gostblob.h"

#include <cstring>

#include "der.h"

namespace platform::gostblob {

std::vector<uint8_t> Build(ALG_ID alg, Bytes params, Bytes key) {
    // Sized once: growing from the header alone makes GCC 12's -O2 see a copy past it.
    std::vector<uint8_t> blob(kHeaderBytes + params.size() + key.size());
    blob[0] = PUBLICKEYBLOB;
    blob[1] = CUR_BLOB_VERSION;
    PutLe32(&blob[4], alg);
    PutLe32(&blob[8], GR3410_2001_PUBLICKEY_MAGIC);
    PutLe32(&blob[12], DWORD(8 * key.size()));
    if (!params.empty()) std::memcpy(&blob[kHeaderBytes], params.data(), params.size());
    if (!key.empty()) std::memcpy(&blob[kHeaderBytes + params.size()], key.data(), key.size());
    return blob;
}

bool Split(Bytes blob, PublicKey* out) {
    if (blob.size() < kHeaderBytes || blob[0] != PUBLICKEYBLOB || blob[1] != CUR_BLOB_VERSION ||
        GetLe32(&blob[8]) != GR3410_2001_PUBLICKEY_MAGIC)
        return false;
    const DWORD bits = GetLe32(&blob[12]);
    if (bits != 512 && bits != 1024) return false;
    der::Reader r(blob.subspan(kHeaderBytes)), inner;
    der::Bytes params;
    if (!r.ReadElement(der::kSequence, &inner, &params) || r.size() != bits / 8) return false;
    out->alg = GetLe32(&blob[4]);
    out->params = params;
    out->key = r.bytes();
    return true;
}

}  // namespace platform::gostblob
