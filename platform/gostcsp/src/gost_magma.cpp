// gost_magma.cpp — Magma as GOST 28147-89 under TC26 Z: the 2015 standard prints a block's
// halves and the key's words most significant byte first, where 28147 read them
// little-endian, so a block goes through gost_fast reversed and the key words are read
// big-endian.
#include "gost_magma.h"

#include <algorithm>

#include "gost_fast.h"

namespace gostcsp {

namespace {

void Reversed(const uint8_t* in, uint8_t out[8]) { std::reverse_copy(in, in + 8, out); }

}  // namespace

Magma::~Magma() { fast::Wipe(k_, sizeof k_); }

void Magma::SetKey(const uint8_t key[kKeySize]) {
    for (int i = 0; i < 8; ++i)
        k_[i] = uint32_t(key[4 * i]) << 24 | uint32_t(key[4 * i + 1]) << 16 |
                uint32_t(key[4 * i + 2]) << 8 | key[4 * i + 3];
}

void Magma::EncryptBlock(const uint8_t* in, uint8_t* out) const {
    uint8_t b[8];
    Reversed(in, b);
    fast::EncryptBlock(fast::Tc26Z(), k_, b, b);
    Reversed(b, out);
    fast::Wipe(b, sizeof b);
}

void Magma::DecryptBlock(const uint8_t* in, uint8_t* out) const {
    uint8_t b[8];
    Reversed(in, b);
    fast::DecryptBlock(fast::Tc26Z(), k_, b, b);
    Reversed(b, out);
    fast::Wipe(b, sizeof b);
}

std::unique_ptr<BlockCipher> Magma::Clone() const { return std::make_unique<Magma>(*this); }

}  // namespace gostcsp
