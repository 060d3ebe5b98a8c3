// The table-driven GOST 28147-89 and GOST R 34.11-94 against libgcrypt's cipher and Nettle's
// hash, which the provider used before: every S-box set carried, meshing boundaries, streams cut
// at every kind of place.
#include <gcrypt.h>
#include <nettle/gosthash94.h>

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "gost_fast.h"

namespace {

using gostcsp::fast::Cfb;

std::vector<uint8_t> Random(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

struct Set {
    const char* oid;
    const gostcsp::fast::Tables& (*tables)();
};
const Set kSets[] = {{"1.2.643.2.2.31.1", gostcsp::fast::CryptoProA},
                     {"1.2.643.7.1.2.5.1.1", gostcsp::fast::Tc26Z}};

gcry_cipher_hd_t Reference(const Set& set, bool meshing, int mode, const uint8_t* key,
                           const uint8_t* iv) {
    gcry_cipher_hd_t h = nullptr;
    EXPECT_EQ(
        gcry_cipher_open(&h, meshing ? GCRY_CIPHER_GOST28147_MESH : GCRY_CIPHER_GOST28147, mode, 0),
        0);
    EXPECT_EQ(
        gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(set.oid), std::strlen(set.oid)), 0);
    EXPECT_EQ(gcry_cipher_setkey(h, key, 32), 0);
    if (iv) {
        EXPECT_EQ(gcry_cipher_setiv(h, iv, 8), 0);
    }
    return h;
}

TEST(FastGost, BlocksMatchLibgcryptForEverySet) {
    std::mt19937 rng(1);
    for (const Set& set : kSets) {
        for (int trial = 0; trial < 20; ++trial) {
            auto key = Random(rng, 32), block = Random(rng, 8);
            gcry_cipher_hd_t h = Reference(set, false, GCRY_CIPHER_MODE_ECB, key.data(), nullptr);
            uint8_t want[8], got[8], back[8];
            ASSERT_EQ(gcry_cipher_encrypt(h, want, 8, block.data(), 8), 0);
            gcry_cipher_close(h);
            uint32_t k[8];
            gostcsp::fast::LoadKey(key.data(), k);
            gostcsp::fast::EncryptBlock(set.tables(), k, block.data(), got);
            EXPECT_EQ(0, std::memcmp(want, got, 8)) << set.oid;
            gostcsp::fast::DecryptBlock(set.tables(), k, got, back);
            EXPECT_EQ(0, std::memcmp(back, block.data(), 8)) << set.oid;
        }
    }
}

// Streams of lengths around the 1024-byte meshing points, fed in random pieces, both ways.
TEST(FastGost, CfbStreamsMatchLibgcryptAcrossMeshingAndPieces) {
    std::mt19937 rng(2);
    const size_t lengths[] = {0, 1, 7, 8, 9, 31, 32, 33, 1023, 1024, 1025, 1031, 2048, 3000, 10007};
    for (const Set& set : kSets) {
        for (bool meshing : {false, true}) {
            for (size_t n : lengths) {
                auto key = Random(rng, 32), iv = Random(rng, 8), plain = Random(rng, n);
                std::vector<uint8_t> want = plain;
                gcry_cipher_hd_t h =
                    Reference(set, meshing, GCRY_CIPHER_MODE_CFB, key.data(), iv.data());
                if (n) {
                    ASSERT_EQ(gcry_cipher_encrypt(h, want.data(), n, nullptr, 0), 0);
                }
                gcry_cipher_close(h);

                for (int decrypt = 0; decrypt < 2; ++decrypt) {
                    std::vector<uint8_t> data = decrypt ? want : plain;
                    Cfb cfb;
                    cfb.Start(set.tables(), key.data(), iv.data(), meshing);
                    size_t at = 0;
                    while (at < n) {
                        size_t piece =
                            std::min<size_t>(n - at, rng() % 3 == 0 ? rng() % 9 : rng() % 700);
                        if (decrypt) {
                            cfb.Decrypt(data.data() + at, piece);
                        } else {
                            cfb.Encrypt(data.data() + at, piece);
                        }
                        at += piece;
                    }
                    EXPECT_EQ(data, decrypt ? plain : want) << set.oid << " meshing " << meshing
                                                            << " n " << n << " decrypt " << decrypt;
                }
            }
        }
    }
}

TEST(FastGost, HashMatchesNettleForEveryLengthAndSplit) {
    std::mt19937 rng(3);
    std::vector<size_t> lengths = {0, 1, 31, 32, 33, 63, 64, 65, 1000, 4096, 100003};
    for (size_t n : lengths) {
        auto data = Random(rng, n);
        uint8_t want[32], got[32];
        gosthash94cp_ctx ctx;
        gosthash94cp_init(&ctx);
        gosthash94cp_update(&ctx, n, data.data());
        gosthash94cp_digest(&ctx, 32, want);
        gostcsp::fast::Gr3411 h;
        size_t at = 0;
        while (at < n) {
            size_t piece = std::min<size_t>(n - at, rng() % 100);
            h.Update(data.data() + at, piece);
            at += piece;
        }
        h.Digest(got);
        EXPECT_EQ(0, std::memcmp(want, got, 32)) << "length " << n;
        // Digest starts over: the same again gives the same value.
        h.Update(data.data(), n);
        h.Digest(got);
        EXPECT_EQ(0, std::memcmp(want, got, 32)) << "again, length " << n;
    }
}

}  // namespace
