// The provider's GOST arithmetic below its API, where the intermediate values of the RFC 4490
// examples can be seen: the VKO point, KEK, K(UKM), the wraps, IMIT; and Nettle's VKO held
// against libgcrypt's on random keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "curve_test_util.h"
#include "gost_cipher.h"
#include "gost_math.h"

using curve_test::FromHex;
using curve_test::ToHex;

namespace gostcsp {
namespace {

SecretBuffer Secret(std::vector<uint8_t> bytes) {
    SecretBuffer b(bytes.size());
    std::memcpy(b.data(), bytes.data(), bytes.size());
    return b;
}
// LeSecret: a big-endian scalar as the LE(d) the provider keeps.
SecretBuffer LeSecret(const std::string& be) {
    std::vector<uint8_t> v = FromHex(be);
    return Secret(std::vector<uint8_t>(v.rbegin(), v.rend()));
}

class Core : public ::testing::Test {
protected:
    void SetUp() override { InitCrypto(); }
};

const char kRfcD[] = "0B293BE050D0082BDAE785631A6BAB68F35B42786D6DDA56AFAF169891040F77";
const char kRfcPublic[] =
    "8495687560021a407508cd138c31892cfde505037a435cf46d2b0fe74f327e57"
    "8febcc16b9958803d09a7c85ae0fe48deaa6bb7e56c7cbb0df0f66bccaea1a60";

TEST_F(Core, Rfc4490KeyTransportStepByStep) {
    const Curve& xcha = ExchangeCurve();
    SecretBuffer d = LeSecret(kRfcD);
    std::vector<uint8_t> eph = FromHex(
        "4d2b2f3390e6dca3dd552acddfe0effb31f7737e4effbf78898a2bc3cd319404"
        "4b0e6048961fdbc75d126fdab2408a77b5bdeaf2ec34cb239f9b8bdd9e12c0f6");
    std::vector<uint8_t> ukm = FromHex("9795e32c2bad2b0c");
    const char point[] =
        "2497c27a784cff23935102b5f5f86e3e88dfea71620ca80c9c68b4063bc7b28e"
        "028a07a1408754f9f381a8f4a00fd9bf63424056231d6aea0239e90c6da2c87b";

    uint8_t pub[64];
    ASSERT_TRUE(PublicFromPrivate(xcha, d, pub));
    EXPECT_EQ(ToHex(pub, 64), kRfcPublic);
    ASSERT_TRUE(PointIsValid(xcha, eph.data()));

    uint8_t agreed[64], by_gcrypt[64], kek[32], kek_ukm[32];
    ASSERT_TRUE(AgreedPoint(xcha, d, eph.data(), ukm.data(), agreed));
    EXPECT_EQ(ToHex(agreed, 64), point);
    ASSERT_TRUE(AgreedPointGcrypt(xcha, d, eph.data(), ukm.data(), by_gcrypt));
    EXPECT_EQ(ToHex(by_gcrypt, 64), point);
    ASSERT_TRUE(Vko(xcha, d, eph.data(), ukm.data(), kek));
    EXPECT_EQ(ToHex(kek, 32), "f93c14da5cef67bedd6ae3a00ee78e96ff458d4cce885b745450e754630d6f57");
    ASSERT_TRUE(Diversify(kek, ukm.data(), DefaultCipher(), kek_ukm));
    EXPECT_EQ(ToHex(kek_ukm, 32),
              "2cfaabe86b70c42cabf5108931e3f81fe58110fd43d1e2843262ef7cb1ca9a02");

    std::vector<uint8_t> enc =
        FromHex("6a2fa8210695689f9fe447aa9ecb61152b7e4160bc5d8dfbf53d281b189af975");
    std::vector<uint8_t> mac = FromHex("366d98b7");
    uint8_t cek[32];
    ASSERT_EQ(UnwrapKey(true, kek, ukm.data(), DefaultCipher(), enc.data(), mac.data(), cek),
              Unwrapped::kOk);
    EXPECT_EQ(ToHex(cek, 32), "7b55d0df8e709b26acb15807a6379ad866139e232c37a6eb67be5aff120a0827");
    uint8_t enc2[32], mac2[4];
    ASSERT_TRUE(WrapKey(true, kek, ukm.data(), DefaultCipher(), cek, enc2, mac2));
    EXPECT_EQ(ToHex(enc2, 32), ToHex(enc.data(), 32));
    EXPECT_EQ(ToHex(mac2, 4), "366d98b7");
    // The None wrap of the same key under the same KEK is another blob: the diversification is
    // really applied.
    ASSERT_TRUE(WrapKey(false, kek, ukm.data(), DefaultCipher(), cek, enc2, mac2));
    EXPECT_NE(ToHex(enc2, 32), ToHex(enc.data(), 32));

    // A flipped MAC bit gives kBadMac and no key bytes.
    mac[2] ^= 0x40;
    ASSERT_EQ(UnwrapKey(true, kek, ukm.data(), DefaultCipher(), enc.data(), mac.data(), cek),
              Unwrapped::kBadMac);
    EXPECT_EQ(ToHex(cek, 32), std::string(64, '0'));
}

TEST_F(Core, Rfc4490KeyAgreementWithTheNoneWrap) {
    SecretBuffer d = LeSecret(kRfcD);
    std::vector<uint8_t> originator = FromHex(
        "b35539f46781972ba5c4d9841f27fb81ed0832e69ad4f20078b8ff8364ead21d"
        "b0783c7dfe03c1f406e43bcc16b9c5f6f619371c17b8a0aac7d1a194b3a53620");
    std::vector<uint8_t> ukm = FromHex("2ff0f6d1864b328a");
    uint8_t kek[32], cek[32];
    ASSERT_TRUE(Vko(ExchangeCurve(), d, originator.data(), ukm.data(), kek));
    EXPECT_EQ(ToHex(kek, 32), "97934e03e1a593d2ae572870e76866d3d8622a6ef809eb0cfe485dfc278fb9da");
    std::vector<uint8_t> enc =
        FromHex("16a31ce7ce4ee90df1ec746904681ec79f3aedb83b1f1d4a7ef9a5d9cb19d5e8");
    std::vector<uint8_t> mac = FromHex("93fd867e");
    ASSERT_EQ(UnwrapKey(false, kek, ukm.data(), DefaultCipher(), enc.data(), mac.data(), cek),
              Unwrapped::kOk);
    EXPECT_EQ(ToHex(cek, 32), "a579fb2bfc669d41a3cbe26ccdbe749c8fd15de31f74f28c453d683ab8f06e35");
    // Read as a CryptoPro wrap, the same bytes do not pass.
    EXPECT_EQ(UnwrapKey(true, kek, ukm.data(), DefaultCipher(), enc.data(), mac.data(), cek),
              Unwrapped::kBadMac);
}

TEST_F(Core, ImitVectors) {
    // CryptoPro CSP values (31.1), including the one-block rule and a zero-padded last block.
    std::vector<uint8_t> key =
        FromHex("9d05b79e90cad00a2cdad22ef4e86f5cf5dc37681985b3bfaa18c1c3050a91a2");
    const uint8_t zero_iv[8] = {};
    struct {
        const char* message;
        const char* mac;
    } cases[] = {{"b5a1f0e3ce2f021d676194345c41e36e", "f81f08a3"},
                 {"b5a1f0e3ce2f021d", "4287fcf7"},
                 {"b5a1f0e3ce2f02", "2ffe1936"}};
    for (const auto& c : cases) {
        std::vector<uint8_t> m = FromHex(c.message);
        uint8_t mac[4];
        ASSERT_TRUE(Imit(key.data(), DefaultCipher(), zero_iv, m.data(), m.size(), mac));
        EXPECT_EQ(ToHex(mac, 4), c.mac) << c.message;
    }
}

TEST_F(Core, BothSidesAgreeOnEveryCurveAndNettleMatchesLibgcrypt) {
    const char* curves[] = {"1.2.643.2.2.35.0", "1.2.643.2.2.35.1", "1.2.643.2.2.35.2",
                            "1.2.643.2.2.35.3", "1.2.643.2.2.36.0", "1.2.643.2.2.36.1"};
    for (const char* oid : curves) {
        SCOPED_TRACE(oid);
        const Curve* curve = CurveByOidText(oid);
        ASSERT_NE(curve, nullptr);
        for (int round = 0; round < 3; ++round) {
            SecretBuffer a, b;
            uint8_t qa[64], qb[64], ukm[8], ka[32], kb[32];
            ASSERT_TRUE(GenerateEphemeral(*curve, &a, qa));
            ASSERT_TRUE(GenerateEphemeral(*curve, &b, qb));
            ASSERT_TRUE(PointIsValid(*curve, qa));
            RandomBytes(ukm, sizeof(ukm));
            ukm[round] |= 1;
            ASSERT_TRUE(Vko(*curve, a, qb, ukm, ka));
            ASSERT_TRUE(Vko(*curve, b, qa, ukm, kb));
            EXPECT_EQ(ToHex(ka, 32), ToHex(kb, 32));
            if (curve->nettle) {
                uint8_t n[64], g[64];
                ASSERT_TRUE(AgreedPoint(*curve, a, qb, ukm, n));
                ASSERT_TRUE(AgreedPointGcrypt(*curve, a, qb, ukm, g));
                EXPECT_EQ(ToHex(n, 64), ToHex(g, 64));
            }
        }
    }
}

TEST_F(Core, OutOfRangeInputsAreRefused) {
    const Curve& xcha = ExchangeCurve();
    SecretBuffer d = LeSecret(kRfcD);
    std::vector<uint8_t> pub = FromHex(kRfcPublic);
    const uint8_t zero_ukm[8] = {};
    uint8_t out[64];
    EXPECT_FALSE(AgreedPoint(xcha, d, pub.data(), zero_ukm, out));  // Nettle alone would take 1
    EXPECT_FALSE(AgreedPointGcrypt(xcha, d, pub.data(), zero_ukm, out));
    // d = 0 and d = q are no private keys.
    SecretBuffer zero = Secret(std::vector<uint8_t>(32, 0));
    SecretBuffer q = LeSecret("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893");
    for (const SecretBuffer* bad : {&zero, &q}) {
        EXPECT_FALSE(PublicFromPrivate(xcha, *bad, out));
        EXPECT_FALSE(AgreedPoint(xcha, *bad, pub.data(), FromHex("0100000000000000").data(), out));
        EXPECT_FALSE(AgreedPoint(*CurveByOidText("1.2.643.2.2.35.2"), *bad, pub.data(),
                                 FromHex("0100000000000000").data(), out));
    }
}

}  // namespace
}  // namespace gostcsp
