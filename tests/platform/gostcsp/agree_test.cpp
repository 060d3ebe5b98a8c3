// The constant-time CryptoPro-A agreement against Nettle's gostdsa_vko: random keys, points and
// UKMs, the scalar's edge values, and the inputs it must refuse.
#include <gmp.h>
#include <nettle/bignum.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/gostdsa.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "curve_test_util.h"
#include "gost_agree.h"

namespace {

using Bytes32 = std::array<uint8_t, 32>;

using namespace curve_test;

std::mt19937_64 g_rng(11);
void Random(void*, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(g_rng());
}

// A point of the curve, k·G by Nettle, as x || y little-endian.
std::array<uint8_t, 64> PointOf(const mpz_t k) {
    const ecc_curve* c = nettle_get_gost_gc256b();
    ecc_scalar s;
    ecc_point p;
    ecc_scalar_init(&s, c);
    ecc_point_init(&p, c);
    EXPECT_EQ(ecc_scalar_set(&s, k), 1);
    ecc_point_mul_g(&p, &s);
    Mpz x, y;
    ecc_point_get(&p, x.v, y.v);
    std::array<uint8_t, 64> out;
    ToLe(x.v, out.data(), 32);
    ToLe(y.v, out.data() + 32, 32);
    ecc_point_clear(&p);
    ecc_scalar_clear(&s);
    return out;
}

std::array<uint8_t, 64> NettleAgreement(const mpz_t d, const uint8_t peer[64],
                                        const uint8_t ukm[8]) {
    const ecc_curve* c = nettle_get_gost_gc256b();
    ecc_scalar s;
    ecc_point p;
    ecc_scalar_init(&s, c);
    ecc_point_init(&p, c);
    EXPECT_EQ(ecc_scalar_set(&s, d), 1);
    Mpz x, y;
    FromLe(x.v, peer);
    FromLe(y.v, peer + 32);
    EXPECT_EQ(ecc_point_set(&p, x.v, y.v), 1);
    std::array<uint8_t, 64> out{};
    gostdsa_vko(&s, &p, 8, ukm, out.data());
    ecc_point_clear(&p);
    ecc_scalar_clear(&s);
    return out;
}

void ExpectSameAsNettle(const mpz_t d, const uint8_t peer[64], const uint8_t ukm[8]) {
    Bytes32 d_le;
    ToLe(d, d_le.data(), 32);
    uint8_t ours[64];
    ASSERT_TRUE(gostcsp::AgreeCryptoProA(d_le.data(), peer, ukm, ours)) << ToHex(d_le.data(), 32);
    const std::array<uint8_t, 64> theirs = NettleAgreement(d, peer, ukm);
    EXPECT_EQ(ToHex(ours, 64), ToHex(theirs.data(), 64))
        << "d " << ToHex(d_le.data(), 32) << " ukm " << ToHex(ukm, 8);
}

TEST(AgreeCryptoProA, AgreesWithNettleOnRandomKeysPointsAndUkms) {
    Mpz q(kQ), d, e;
    gmp_randstate_t state;
    gmp_randinit_mt(state);
    gmp_randseed_ui(state, 5);
    for (int i = 0; i < 150; ++i) {
        mpz_urandomm(d.v, state, q.v);
        mpz_urandomm(e.v, state, q.v);
        if (mpz_sgn(d.v) == 0 || mpz_sgn(e.v) == 0) continue;
        const std::array<uint8_t, 64> peer = PointOf(e.v);
        uint8_t ukm[8];
        Random(nullptr, 8, ukm);
        if (i % 10 == 0) std::memset(ukm + 1, 0, 7);  // small UKMs too
        ukm[0] |= 1;
        ExpectSameAsNettle(d.v, peer.data(), ukm);
    }
    gmp_randclear(state);
}

// Scalars whose windows are all zero at the top (the ladder starts from the point at
// infinity), all ones, or whose products with the UKM wrap mod q.
TEST(AgreeCryptoProA, EdgeScalarsAndUkms) {
    Mpz q(kQ);
    const char* scalars[] = {"1",
                             "2",
                             "F",
                             "10",
                             "11",
                             "FFFF",
                             "10000000000000000",
                             "8000000000000000000000000000000000000000000000000000000000000000"};
    const uint8_t ukms[][8] = {{1, 0, 0, 0, 0, 0, 0, 0},
                               {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                               {0, 0, 0, 0, 0, 0, 0, 0x80}};
    const std::array<uint8_t, 64> g = PointOf(Mpz("1").v);
    const std::array<uint8_t, 64> other = PointOf(Mpz("123456789ABCDEF").v);
    auto check = [&](const mpz_t d) {
        for (const auto& ukm : ukms) {
            ExpectSameAsNettle(d, g.data(), ukm);
            ExpectSameAsNettle(d, other.data(), ukm);
        }
    };
    for (const char* hex : scalars) check(Mpz(hex).v);
    for (const char* minus : {"1", "2", "10"}) {  // q - 1, q - 2, q - 16
        Mpz d;
        mpz_sub(d.v, q.v, Mpz(minus).v);
        check(d.v);
    }
}

TEST(AgreeCryptoProA, RefusesBadKeysPointsAndUkms) {
    const std::array<uint8_t, 64> peer = PointOf(Mpz("77").v);
    const uint8_t ukm[8] = {9, 8, 7, 6, 5, 4, 3, 2}, zero_ukm[8] = {};
    uint8_t out[64];
    Bytes32 d{};
    d[0] = 5;
    ASSERT_TRUE(gostcsp::AgreeCryptoProA(d.data(), peer.data(), ukm, out));
    EXPECT_FALSE(gostcsp::AgreeCryptoProA(d.data(), peer.data(), zero_ukm, out));

    Mpz q(kQ), p(kP), v;
    Bytes32 bad;
    for (const char* delta : {"0", "1"}) {  // q and q + 1
        mpz_add(v.v, q.v, Mpz(delta).v);
        ToLe(v.v, bad.data(), 32);
        EXPECT_FALSE(gostcsp::AgreeCryptoProA(bad.data(), peer.data(), ukm, out)) << delta;
    }
    bad.fill(0);
    EXPECT_FALSE(gostcsp::AgreeCryptoProA(bad.data(), peer.data(), ukm, out));
    bad.fill(0xFF);
    EXPECT_FALSE(gostcsp::AgreeCryptoProA(bad.data(), peer.data(), ukm, out));

    std::array<uint8_t, 64> off = peer;
    off[40] ^= 1;  // y changed: off the curve
    EXPECT_FALSE(gostcsp::AgreeCryptoProA(d.data(), off.data(), ukm, out));
    // G's x is 1; x = p + 1 is the same residue, not reduced: refused.
    std::array<uint8_t, 64> g = PointOf(Mpz("1").v);
    mpz_add_ui(v.v, p.v, 1);
    ToLe(v.v, g.data(), 32);
    EXPECT_FALSE(gostcsp::AgreeCryptoProA(d.data(), g.data(), ukm, out));
    std::array<uint8_t, 64> origin{};
    EXPECT_FALSE(gostcsp::AgreeCryptoProA(d.data(), origin.data(), ukm, out));
}

}  // namespace
