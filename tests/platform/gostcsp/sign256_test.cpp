// The constant-time CryptoPro-A signature held against Nettle's gostdsa_sign given the same
// nonce (the signatures must be equal byte for byte), its signatures verified by Nettle and by
// the provider's verification, and the nonces, keys and digests at the edges of their ranges.
#include <gmp.h>
#include <gtest/gtest.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/gostdsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "curve_test_util.h"
#include "gost_math.h"
#include "gost_sign256.h"

namespace gostcsp {
namespace {

using Bytes = std::vector<uint8_t>;

using curve_test::kQ;

Bytes Le(const char* hex, long add = 0) { return curve_test::LeOf(hex, 32, add); }

Bytes Random(size_t n) {
    Bytes b(n);
    RandomBytes(b.data(), n);
    return b;
}

// A random value in [1, q-1].
Bytes RandomScalar() {
    for (;;) {
        Bytes b = Random(32);
        mpz_t v, q;
        mpz_init(v);
        mpz_init_set_str(q, kQ, 16);
        mpz_import(v, 32, -1, 1, 0, 0, b.data());
        const bool ok = mpz_sgn(v) > 0 && mpz_cmp(v, q) < 0;
        mpz_clears(v, q, nullptr);
        if (ok) return b;
    }
}

// Nettle's random function handing out the nonce: it reads the bytes as a big-endian number.
struct Nonce {
    Bytes be;
};
void GiveNonce(void* ctx, size_t n, uint8_t* out) {
    const Bytes& be = static_cast<Nonce*>(ctx)->be;
    std::memset(out, 0, n);
    std::memcpy(out + (n - be.size()), be.data(), be.size());
}

// Nettle's signature with nonce k (e = 1 where LE(digest) is a multiple of q, as GOST says).
Bytes NettleSign(const Bytes& d, const Bytes& k, const Bytes& digest) {
    const Bytes dg = curve_test::GostDigest(digest, kQ);
    curve_test::Mpz x;
    ecc_scalar key;
    ecc_scalar_init(&key, nettle_get_gost_gc256b());
    mpz_import(x.v, 32, -1, 1, 0, 0, d.data());
    Bytes out;
    if (ecc_scalar_set(&key, x.v) == 1) {
        Nonce nonce{Bytes(k.rbegin(), k.rend())};
        dsa_signature s;
        dsa_signature_init(&s);
        gostdsa_sign(&key, &nonce, GiveNonce, 32, dg.data(), &s);
        out.assign(64, 0);
        mpz_export(out.data(), nullptr, -1, 1, 0, 0, s.r);
        mpz_export(out.data() + 32, nullptr, -1, 1, 0, 0, s.s);
        dsa_signature_clear(&s);
    }
    ecc_scalar_clear(&key);
    return out;
}

Bytes Public(const Bytes& d) {
    SecretBuffer secret(32);
    std::memcpy(secret.data(), d.data(), 32);
    Bytes pub(64);
    EXPECT_TRUE(PublicFromPrivate(SignatureCurve(), secret, pub.data()));
    return pub;
}

bool NettleVerify(const Bytes& pub, const Bytes& digest, const Bytes& sig) {
    return curve_test::NettleVerify(nettle_get_gost_gc256b(), kQ, pub, digest, sig);
}

Bytes Ours(const Bytes& d, const Bytes& k, const Bytes& digest) {
    Bytes sig(64, 0);
    if (!SignCryptoProA(d.data(), k.data(), digest.data(), sig.data())) sig.clear();
    return sig;
}

class Sign256 : public ::testing::Test {
protected:
    void SetUp() override { InitCrypto(); }
};

TEST_F(Sign256, EqualsNettlesSignatureForTheSameNonce) {
    Bytes top_nibbles(32, 0);
    top_nibbles[31] = 0xF0;  // only the last window set: the sum is empty until row 63
    Bytes fifteens(32, 0xFF);
    fifteens[31] = 0x0F;  // every window 15 below the top one
    Bytes alternate(32, 0);
    for (size_t i = 0; i < 32; i += 2) alternate[i] = 0x0F;  // windows 0, 15, 0, 15 …
    struct {
        const char* what;
        Bytes d, k, digest;
    } cases[] = {
        {"k = 1", RandomScalar(), Le("1"), Random(32)},
        {"k = q - 1", RandomScalar(), Le(kQ, -1), Random(32)},
        {"k only in the top window", RandomScalar(), top_nibbles, Random(32)},
        {"k of fifteens", RandomScalar(), fifteens, Random(32)},
        {"k with every other window 0", RandomScalar(), alternate, Random(32)},
        {"d = 1", Le("1"), RandomScalar(), Random(32)},
        {"d = q - 1", Le(kQ, -1), RandomScalar(), Random(32)},
        {"digest 0", RandomScalar(), RandomScalar(), Bytes(32, 0)},
        {"digest q", RandomScalar(), RandomScalar(), Le(kQ)},
        {"digest all ones, above q", RandomScalar(), RandomScalar(), Bytes(32, 0xFF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes ours = Ours(c.d, c.k, c.digest);
        ASSERT_EQ(ours.size(), 64u);
        EXPECT_EQ(ours, NettleSign(c.d, c.k, c.digest));
        const Bytes pub = Public(c.d);
        EXPECT_TRUE(NettleVerify(pub, c.digest, ours));
        EXPECT_TRUE(Verify(SignatureCurve(), pub.data(), c.digest.data(), ours.data()));
    }
    for (int round = 0; round < 200; ++round) {
        const Bytes d = RandomScalar(), k = RandomScalar(), digest = Random(32);
        const Bytes ours = Ours(d, k, digest);
        ASSERT_EQ(ours, NettleSign(d, k, digest)) << round;
    }
}

TEST_F(Sign256, SignaturesVerifyAndAnotherDigestDoesNot) {
    for (int round = 0; round < 20; ++round) {
        const Bytes d = RandomScalar(), pub = Public(d), digest = Random(32);
        const Bytes sig = Ours(d, RandomScalar(), digest);
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_TRUE(NettleVerify(pub, digest, sig));
        Bytes other = digest;
        other[round % 32] ^= 0x10;
        EXPECT_FALSE(NettleVerify(pub, other, sig));
        // Two nonces, two signatures.
        EXPECT_NE(Ours(d, RandomScalar(), digest), sig);
    }
}

TEST_F(Sign256, KeysAndNoncesOutOfRangeAreRefused) {
    const Bytes good = RandomScalar(), digest = Random(32);
    for (const Bytes& bad : {Bytes(32, 0), Le(kQ), Le(kQ, 1), Bytes(32, 0xFF)}) {
        EXPECT_TRUE(Ours(bad, good, digest).empty());
        EXPECT_TRUE(Ours(good, bad, digest).empty());
    }
    uint8_t sig[64];
    EXPECT_FALSE(SignCryptoProA(nullptr, good.data(), digest.data(), sig));
    EXPECT_FALSE(SignCryptoProA(good.data(), good.data(), digest.data(), nullptr));
}

}  // namespace
}  // namespace gostcsp
