// gost_kuznyechik.h — Kuznyechik, the 128-bit block cipher of GOST R 34.12-2015 (RFC 7801).
// Byte i of a block or key is the i-th byte as the standard prints the number (most
// significant first), as OpenSSL's GOST engine takes them.
#pragma once

#include "gost_block.h"

namespace gostcsp {

class Kuznyechik final : public BlockCipher {
public:
    static constexpr size_t kBlockSize = 16;

    Kuznyechik() = default;
    explicit Kuznyechik(const uint8_t key[kKeySize]) { SetKey(key); }
    Kuznyechik(const Kuznyechik& other) = default;
    Kuznyechik& operator=(const Kuznyechik& other) = default;
    ~Kuznyechik() override;

    size_t BlockSize() const override { return kBlockSize; }
    void SetKey(const uint8_t key[kKeySize]) override;
    void EncryptBlock(const uint8_t* in, uint8_t* out) const override;
    void DecryptBlock(const uint8_t* in, uint8_t* out) const override;
    void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t n) const override;
    std::unique_ptr<BlockCipher> Clone() const override;

    // Word: a block as two 64-bit words in memory order (bytes 0..7, 8..15).
    struct Word {
        uint64_t lo, hi;
    };

private:
    Word enc_[10] = {};  // K1..K10
    Word dec_[10] = {};  // K1, L^-1(K2..K9), K10: the rounds of decryption after L^-1
};

}  // namespace gostcsp
