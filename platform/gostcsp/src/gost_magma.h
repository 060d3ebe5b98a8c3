// gost_magma.h — Magma, the 64-bit block cipher of GOST R 34.12-2015 (RFC 8891): GOST 28147-89
// with the id-tc26-gost-28147-param-Z substitution and the 2015 byte order (a block and each
// key word big-endian, as printed), on gost_fast's round tables.
#pragma once

#include "gost_block.h"

namespace gostcsp {

class Magma final : public BlockCipher {
public:
    static constexpr size_t kBlockSize = 8;

    Magma() = default;
    explicit Magma(const uint8_t key[kKeySize]) { SetKey(key); }
    Magma(const Magma& other) = default;
    Magma& operator=(const Magma& other) = default;
    ~Magma() override;

    size_t BlockSize() const override { return kBlockSize; }
    void SetKey(const uint8_t key[kKeySize]) override;
    void EncryptBlock(const uint8_t* in, uint8_t* out) const override;
    void DecryptBlock(const uint8_t* in, uint8_t* out) const override;
    std::unique_ptr<BlockCipher> Clone() const override;

private:
    uint32_t k_[8] = {};  // K1..K8
};

}  // namespace gostcsp
