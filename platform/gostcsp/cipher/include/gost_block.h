// gost_block.h — the block cipher the GOST R 34.13-2015 modes run on: Kuznyechik (16-byte
// blocks) or Magma (8-byte blocks), both with 32-byte keys, bytes in the order the 2015
// standards print them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace gostcsp {

class BlockCipher {
public:
    static constexpr size_t kKeySize = 32;
    static constexpr size_t kMaxBlockSize = 16;

    virtual ~BlockCipher() = default;
    virtual size_t BlockSize() const = 0;
    virtual void SetKey(const uint8_t key[kKeySize]) = 0;
    virtual void EncryptBlock(const uint8_t* in, uint8_t* out) const = 0;
    virtual void DecryptBlock(const uint8_t* in, uint8_t* out) const = 0;
    // EncryptBlocks: n independent blocks (a keystream's counters), which an implementation may
    // run side by side; in and out may be the same buffer.
    virtual void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t n) const {
        const size_t b = BlockSize();
        for (size_t i = 0; i < n; ++i) EncryptBlock(in + i * b, out + i * b);
    }
    // Clone: a cipher of the same kind under the same key, for a mode that changes its key.
    virtual std::unique_ptr<BlockCipher> Clone() const = 0;
};

enum class CipherKind { kKuznyechik, kMagma };

// NewCipher: a cipher of the kind under key (never null).
std::unique_ptr<BlockCipher> NewCipher(CipherKind kind, const uint8_t key[BlockCipher::kKeySize]);

}  // namespace gostcsp
