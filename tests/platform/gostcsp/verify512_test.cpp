// The variable-time TC26-512-A verification held against Nettle's gostdsa_verify (called
// directly, so the check stays independent whichever code the provider's Verify runs): our own
// signatures and every kind of damage to them, values out of range, and the digest rule (LE
// mod q, 0 taken as 1).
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
#include "gost_verify512.h"

namespace gostcsp {
namespace {

using Bytes = std::vector<uint8_t>;

const char kQ[] =
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "27E69532F48D89116FF22B8D4E0560609B4B38ABFAD2B85DCACDB1411F10B275";
const char kP[] =
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7";

Bytes Le(const char* hex, long add = 0) { return curve_test::LeOf(hex, 64, add); }

Bytes Random(size_t n) {
    Bytes b(n);
    RandomBytes(b.data(), n);
    return b;
}

Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Nettle's verification of the same bytes, e = 1 where LE(digest) is a multiple of q.
bool NettleVerify(const Bytes& pub, const Bytes& digest, const Bytes& sig) {
    return curve_test::NettleVerify(nettle_get_gost_gc512a(), kQ, pub, digest, sig);
}

bool Ours(const Bytes& pub, const Bytes& digest, const Bytes& sig) {
    return VerifyTc26_512A(pub.data(), digest.data(), sig.data());
}

struct Signed {
    Bytes pub, digest, sig;
};

Signed SignWithNewKey(const Bytes& digest) {
    Signed out;
    SecretBuffer d;
    out.pub.resize(128);
    out.sig.resize(128);
    out.digest = digest;
    EXPECT_TRUE(GenerateKeyPair(Curve512A(), &d, out.pub.data()));
    EXPECT_TRUE(Sign(Curve512A(), d, digest.data(), out.sig.data()));
    return out;
}

class Verify512 : public ::testing::Test {
protected:
    void SetUp() override { InitCrypto(); }
};

TEST_F(Verify512, AgreesWithNettleOnSignaturesAndOnEveryKindOfDamage) {
    // Which bytes a damage touches: r, s, the digest, x, y of the key.
    struct Damage {
        const char* what;
        int part;  // 0 sig, 1 digest, 2 pub
        size_t from, to;
    } damages[] = {
        {"r", 0, 0, 64}, {"s", 0, 64, 128}, {"digest", 1, 0, 64},
        {"x", 2, 0, 64}, {"y", 2, 64, 128},
    };
    for (int round = 0; round < 24; ++round) {
        Signed s = SignWithNewKey(Random(64));
        ASSERT_TRUE(NettleVerify(s.pub, s.digest, s.sig));
        ASSERT_TRUE(Ours(s.pub, s.digest, s.sig)) << round;
        for (const Damage& dmg : damages) {
            Signed bad = s;
            Bytes& target = dmg.part == 0 ? bad.sig : dmg.part == 1 ? bad.digest : bad.pub;
            const uint8_t pick = Random(2)[0];
            const size_t at = dmg.from + Random(1)[0] % (dmg.to - dmg.from);
            target[at] ^= uint8_t(1u << (pick & 7));
            SCOPED_TRACE(std::string(dmg.what) + " byte " + std::to_string(at));
            EXPECT_EQ(Ours(bad.pub, bad.digest, bad.sig),
                      NettleVerify(bad.pub, bad.digest, bad.sig));
            EXPECT_FALSE(Ours(bad.pub, bad.digest, bad.sig));
        }
        // Another key's signature over the same digest, and r and s swapped.
        Signed other = SignWithNewKey(s.digest);
        EXPECT_FALSE(Ours(s.pub, s.digest, other.sig));
        Bytes swapped(s.sig.begin() + 64, s.sig.end());
        swapped.insert(swapped.end(), s.sig.begin(), s.sig.begin() + 64);
        EXPECT_EQ(Ours(s.pub, s.digest, swapped), NettleVerify(s.pub, s.digest, swapped));
    }
}

TEST_F(Verify512, DigestsAreTakenModQWithZeroAsOne) {
    const Bytes one = [] {
        Bytes b(64, 0);
        b[0] = 1;
        return b;
    }();
    struct {
        const char* what;
        Bytes signed_digest, checked_digest;
        bool valid;
    } cases[] = {
        {"q is 0 mod q, taken as 1", one, Le(kQ), true},
        {"0 taken as 1", one, Bytes(64, 0), true},
        {"q + 1 is 1", one, Le(kQ, 1), true},
        {"all ones, above q", Bytes(64, 0xFF), Bytes(64, 0xFF), true},
        {"1 is not 2", one, Le("2"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Signed s = SignWithNewKey(c.signed_digest);
        EXPECT_EQ(Ours(s.pub, c.checked_digest, s.sig), c.valid);
        EXPECT_EQ(NettleVerify(s.pub, c.checked_digest, s.sig), c.valid);
    }
}

TEST_F(Verify512, ValuesOutOfRangeAreRefused) {
    Signed s = SignWithNewKey(Random(64));
    ASSERT_TRUE(Ours(s.pub, s.digest, s.sig));
    const Bytes r(s.sig.begin(), s.sig.begin() + 64), sv(s.sig.begin() + 64, s.sig.end());
    const Bytes x(s.pub.begin(), s.pub.begin() + 64), y(s.pub.begin() + 64, s.pub.end());
    struct {
        const char* what;
        Bytes pub, sig;
    } cases[] = {
        {"r = 0", s.pub, Cat(Bytes(64, 0), sv)},
        {"s = 0", s.pub, Cat(r, Bytes(64, 0))},
        {"r = q", s.pub, Cat(Le(kQ), sv)},
        {"s = q", s.pub, Cat(r, Le(kQ))},
        {"s all ones", s.pub, Cat(r, Bytes(64, 0xFF))},
        {"the key is (0, 0)", Bytes(128, 0), s.sig},
        {"x = p", Cat(Le(kP), y), s.sig},
        {"x = p + 1", Cat(Le(kP, 1), y), s.sig},
        {"y + p wraps", Cat(x, Bytes(64, 0xFF)), s.sig},
        {"the base point's x with the key's y", Cat(Le("3"), y), s.sig},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Ours(c.pub, s.digest, c.sig));
        EXPECT_FALSE(NettleVerify(c.pub, s.digest, c.sig));
    }
    // The negated key (x, p - y) is on the curve, and does not verify.
    mpz_t ny, p;
    mpz_inits(ny, p, nullptr);
    mpz_import(ny, 64, -1, 1, 0, 0, y.data());
    mpz_set_str(p, kP, 16);
    mpz_sub(ny, p, ny);
    Bytes neg(64, 0);
    mpz_export(neg.data(), nullptr, -1, 1, 0, 0, ny);
    mpz_clears(ny, p, nullptr);
    EXPECT_FALSE(Ours(Cat(x, neg), s.digest, s.sig));
    EXPECT_FALSE(NettleVerify(Cat(x, neg), s.digest, s.sig));
    EXPECT_FALSE(VerifyTc26_512A(nullptr, s.digest.data(), s.sig.data()));
}

TEST_F(Verify512, TheKeyMustBeReducedModP) {
    // d = 1: the key is the base point (3, y), whose x + p still fits 64 bytes.
    SecretBuffer d(64);
    std::memset(d.data(), 0, 64);
    d.data()[0] = 1;
    Bytes pub(128), sig(128);
    const Bytes digest = Random(64);
    ASSERT_TRUE(PublicFromPrivate(Curve512A(), d, pub.data()));
    ASSERT_EQ(Bytes(pub.begin(), pub.begin() + 64), Le("3"));
    ASSERT_TRUE(Sign(Curve512A(), d, digest.data(), sig.data()));
    EXPECT_TRUE(Ours(pub, digest, sig));
    const Bytes unreduced = Cat(Le(kP, 3), Bytes(pub.begin() + 64, pub.end()));
    EXPECT_FALSE(Ours(unreduced, digest, sig));
    EXPECT_FALSE(NettleVerify(unreduced, digest, sig));
}

}  // namespace
}  // namespace gostcsp
