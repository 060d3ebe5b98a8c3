// The variable-time CryptoPro-A verification against Nettle's gostdsa_verify: signatures made by
// Nettle, each then altered in every part, keys off the curve, and the digest's edge values.
#include <gmp.h>
#include <nettle/bignum.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/gostdsa.h>

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "curve_test_util.h"
#include "gost_verify.h"

namespace {

using namespace curve_test;

std::mt19937_64 g_rng(7);
void Random(void*, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(g_rng());
}

struct KeyPair {
    uint8_t pub[64];
    ecc_scalar d;
    ecc_point q;
    KeyPair() {
        const ecc_curve* c = nettle_get_gost_gc256b();
        ecc_scalar_init(&d, c);
        ecc_point_init(&q, c);
        ecc_scalar_random(&d, nullptr, Random);
        ecc_point_mul_g(&q, &d);
        Mpz x, y;
        ecc_point_get(&q, x.v, y.v);
        ToLe(x.v, pub);
        ToLe(y.v, pub + 32);
    }
    ~KeyPair() {
        ecc_scalar_clear(&d);
        ecc_point_clear(&q);
    }
};

// Nettle's answer for the same inputs (its digest rule: e = LE(digest), 0 mod q taken as 1).
bool NettleVerifies(const uint8_t pub[64], const uint8_t digest[32], const uint8_t sig[64]) {
    Mpz x, y;
    FromLe(x.v, pub);
    FromLe(y.v, pub + 32);
    ecc_point p;
    ecc_point_init(&p, nettle_get_gost_gc256b());
    bool ok = ecc_point_set(&p, x.v, y.v) == 1;
    if (ok) {
        dsa_signature s;
        dsa_signature_init(&s);
        FromLe(s.r, sig);
        FromLe(s.s, sig + 32);
        uint8_t e[32];
        std::memcpy(e, digest, 32);
        Mpz ev, q;
        FromLe(ev.v, digest);
        mpz_set_str(q.v, kQ, 16);
        if (mpz_cmp(ev.v, q.v) == 0) {  // Nettle would keep q itself as e
            std::memset(e, 0, 32);
            e[0] = 1;
        }
        ok = gostdsa_verify(&p, 32, e, &s) == 1;
        dsa_signature_clear(&s);
    }
    ecc_point_clear(&p);
    return ok;
}

void Sign(KeyPair& k, const uint8_t digest[32], uint8_t sig[64]) {
    dsa_signature s;
    dsa_signature_init(&s);
    gostdsa_sign(&k.d, nullptr, Random, 32, digest, &s);
    ToLe(s.r, sig);
    ToLe(s.s, sig + 32);
    dsa_signature_clear(&s);
}

TEST(VerifyCryptoProA, AgreesWithNettleOnGoodAndAlteredSignatures) {
    int good = 0;
    for (int key = 0; key < 8; ++key) {
        KeyPair k;
        for (int trial = 0; trial < 12; ++trial) {
            uint8_t digest[32], sig[64];
            Random(nullptr, 32, digest);
            Sign(k, digest, sig);
            ASSERT_TRUE(NettleVerifies(k.pub, digest, sig));
            EXPECT_TRUE(gostcsp::VerifyCryptoProA(k.pub, digest, sig));
            ++good;
            // One bit changed in the digest, r, s or the key: both say the same.
            for (int part = 0; part < 4; ++part) {
                uint8_t d2[32], s2[64], p2[64];
                std::memcpy(d2, digest, 32);
                std::memcpy(s2, sig, 64);
                std::memcpy(p2, k.pub, 64);
                const int bit = int(g_rng() % 256);
                uint8_t* target = part == 0   ? d2
                                  : part == 1 ? s2
                                  : part == 2 ? s2 + 32
                                              : p2 + 32 * (g_rng() & 1);
                target[bit / 8] ^= uint8_t(1 << (bit % 8));
                EXPECT_EQ(gostcsp::VerifyCryptoProA(p2, d2, s2), NettleVerifies(p2, d2, s2))
                    << "part " << part << " bit " << bit;
                EXPECT_FALSE(gostcsp::VerifyCryptoProA(p2, d2, s2));
            }
        }
    }
    EXPECT_EQ(good, 96);
}

TEST(VerifyCryptoProA, RangesAndTheDigestsEdges) {
    KeyPair k;
    Mpz q, v;
    mpz_set_str(q.v, kQ, 16);
    uint8_t q_le[32], digest[32] = {}, sig[64];
    ToLe(q.v, q_le);
    // Digest 0 and digest q both count as e = 1: a signature made for e = 1 verifies for each.
    uint8_t one[32] = {1};
    Sign(k, one, sig);
    EXPECT_TRUE(gostcsp::VerifyCryptoProA(k.pub, one, sig));
    EXPECT_TRUE(gostcsp::VerifyCryptoProA(k.pub, digest, sig));
    EXPECT_EQ(gostcsp::VerifyCryptoProA(k.pub, q_le, sig), NettleVerifies(k.pub, q_le, sig));
    EXPECT_TRUE(gostcsp::VerifyCryptoProA(k.pub, q_le, sig));
    // r or s of 0, q or above is refused.
    Random(nullptr, 32, digest);
    Sign(k, digest, sig);
    for (int part = 0; part < 2; ++part) {
        for (const char* value :
             {"0", kQ, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}) {
            uint8_t s2[64];
            std::memcpy(s2, sig, 64);
            mpz_set_str(v.v, value, 16);
            ToLe(v.v, s2 + 32 * part);
            EXPECT_FALSE(gostcsp::VerifyCryptoProA(k.pub, digest, s2)) << part << " " << value;
        }
    }
    // A key off the curve, and one with a coordinate of p or more.
    uint8_t bad[64];
    std::memcpy(bad, k.pub, 64);
    bad[32] ^= 1;
    EXPECT_FALSE(gostcsp::VerifyCryptoProA(bad, digest, sig));
    std::memset(bad, 0xFF, 32);
    EXPECT_FALSE(gostcsp::VerifyCryptoProA(bad, digest, sig));
    EXPECT_TRUE(gostcsp::VerifyCryptoProA(k.pub, digest, sig));
}

}  // namespace
