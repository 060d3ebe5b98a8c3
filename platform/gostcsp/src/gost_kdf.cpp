// gost_kdf.cpp — KDF_TREE_GOSTR3411_2012_256 with a one-byte counter.
#include "gost_kdf.h"

#include <nettle/hmac.h>

#include <algorithm>
#include <cstring>

namespace gostcsp {

namespace {

void WipeBytes(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

}  // namespace

bool KdfTree256(const uint8_t* key, size_t key_len, const uint8_t* label, size_t label_len,
                const uint8_t* seed, size_t seed_len, uint8_t* out, size_t out_len) {
    constexpr size_t kBlock = 32, kMaxBlocks = 255;
    if (out == nullptr) return false;
    if (out_len == 0 || out_len > kMaxBlocks * kBlock || (key == nullptr && key_len != 0) ||
        (label == nullptr && label_len != 0) || (seed == nullptr && seed_len != 0)) {
        if (out_len <= kMaxBlocks * kBlock) std::memset(out, 0, out_len);
        return false;
    }
    // [L]: the bit length big-endian, its leading zero bytes dropped.
    const uint64_t bits = uint64_t(out_len) * 8;
    uint8_t length[8];
    size_t length_len = 0;
    for (int shift = 56; shift >= 0; shift -= 8)
        if (length_len != 0 || (bits >> shift) != 0) length[length_len++] = uint8_t(bits >> shift);

    hmac_streebog256_ctx ctx;
    hmac_streebog256_set_key(&ctx, key_len, key);  // digest leaves ctx keyed for the next block
    const uint8_t zero = 0;
    uint8_t block[kBlock];
    for (size_t i = 1, done = 0; done < out_len; ++i) {
        const uint8_t counter = uint8_t(i);
        hmac_streebog256_update(&ctx, 1, &counter);
        hmac_streebog256_update(&ctx, label_len, label);
        hmac_streebog256_update(&ctx, 1, &zero);
        hmac_streebog256_update(&ctx, seed_len, seed);
        hmac_streebog256_update(&ctx, length_len, length);
        hmac_streebog256_digest(&ctx, kBlock, block);
        const size_t take = std::min(kBlock, out_len - done);
        std::memcpy(out + done, block, take);
        done += take;
    }
    WipeBytes(block, sizeof block);
    WipeBytes(&ctx, sizeof ctx);
    return true;
}

}  // namespace gostcsp
