// GOST R 34.10-2012 key pairs through the provider functions: which algorithm, length and
// parameter set make which pair, the hash each signature takes, keys under a PIN, strict blob
// import, and VKO 2012 agreement from sender to recipient.
#include "gost_keys.h"

namespace provider_test {
namespace {

const char kTcA[] = "1.2.643.7.1.2.1.1.1";
const char k512A[] = "1.2.643.7.1.2.1.2.1";
const char k512C[] = "1.2.643.7.1.2.1.2.3";

DWORD Dword(HCRYPTKEY key, DWORD param) {
    std::vector<BYTE> v = KeyParam(key, param);
    DWORD out = 0;
    if (v.size() == 4) std::memcpy(&out, v.data(), 4);
    return out;
}

std::string Text(HCRYPTKEY key, DWORD param) {
    std::vector<BYTE> v = KeyParam(key, param);
    return v.empty() ? std::string() : std::string(v.begin(), v.end() - 1);
}

ALG_ID HashFor(ALG_ID key_alg) {
    switch (key_alg) {
        case CALG_GR3410_12_256:
        case CALG_DH_GR3410_12_256_SF:
            return CALG_GR3411_2012_256;
        case CALG_GR3410_12_512:
        case CALG_DH_GR3410_12_512_SF:
            return CALG_GR3411_2012_512;
        default:
            return CALG_GR3411;
    }
}

class Gost2012Keys : public Sandbox {
protected:
    void TearDown() override {
        for (HCRYPTPROV p : open_) CryptReleaseContext(p, 0);
        Sandbox::TearDown();
    }
    HCRYPTPROV NewContainer() {
        std::u16string name = u"c" + std::u16string(1, char16_t(u'A' + open_.size()));
        HCRYPTPROV p = Acquire(name.c_str(), CRYPT_NEWKEYSET);
        EXPECT_NE(p, 0u);
        open_.push_back(p);
        return p;
    }
    // Sign: a signature by `spec` of a hash `alg` of "data"; the last error on failure.
    DWORD Sign(HCRYPTPROV prov, DWORD spec, ALG_ID alg, std::vector<BYTE>* sig) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, &h));
        EXPECT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("data"), 4, 0));
        DWORD size = 0;
        BOOL ok = CryptSignHashW(h, spec, nullptr, 0, nullptr, &size);
        if (ok) {
            sig->resize(size);
            ok = CryptSignHashW(h, spec, nullptr, 0, sig->data(), &size);
        }
        DWORD error = ok ? 0 : GetLastError();
        CryptDestroyHash(h);
        return error;
    }
    DWORD Verify(HCRYPTPROV prov, HCRYPTKEY key, ALG_ID alg, const std::vector<BYTE>& sig) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, &h));
        EXPECT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("data"), 4, 0));
        BOOL ok = CryptVerifySignatureW(h, sig.data(), DWORD(sig.size()), key, nullptr, 0);
        DWORD error = ok ? 0 : GetLastError();
        CryptDestroyHash(h);
        return error;
    }
    std::vector<HCRYPTPROV> open_;
};

TEST_F(Gost2012Keys, TheAlgorithmLengthAndSetChooseThePair) {
    struct Case {
        ALG_ID alg;
        DWORD bits;
        const char* paramset;  // PP_KEY_PARAMSET, or null
        DWORD error;           // of CryptGenKey
        ALG_ID key_alg;        // KP_ALGID
        DWORD key_bits;        // KP_KEYLEN
        const char* oid;       // KP_DHOID
    };
    const Case cases[] = {
        {AT_SIGNATURE, 0, nullptr, 0, CALG_GR3410EL, 512, "1.2.643.2.2.35.1"},
        {AT_KEYEXCHANGE, 512, nullptr, 0, CALG_DH_EL_SF, 512, "1.2.643.2.2.36.0"},
        {CALG_GR3410_12_256, 0, nullptr, 0, CALG_GR3410_12_256, 512, "1.2.643.2.2.35.1"},
        {CALG_GR3410_12_256, 256, kTcA, 0, CALG_GR3410_12_256, 512, kTcA},
        {CALG_DH_GR3410_12_256_SF, 0, nullptr, 0, CALG_DH_GR3410_12_256_SF, 512,
         "1.2.643.2.2.36.0"},
        {CALG_GR3410_12_256, 512, nullptr, 0, CALG_GR3410_12_512, 1024, k512A},
        {CALG_GR3410_12_512, 0, k512C, 0, CALG_GR3410_12_512, 1024, k512C},
        {CALG_DH_GR3410_12_512_SF, 512, nullptr, 0, CALG_DH_GR3410_12_512_SF, 1024, k512A},
        // Lengths that are not the algorithm's, sets that do not fit the pair.
        {CALG_GR3410_12_256, 384, nullptr, DWORD(NTE_BAD_FLAGS), 0, 0, nullptr},
        {CALG_GR3410_12_512, 256, nullptr, DWORD(NTE_BAD_FLAGS), 0, 0, nullptr},
        {AT_SIGNATURE, 256, nullptr, DWORD(NTE_BAD_FLAGS), 0, 0, nullptr},
        {CALG_GR3410_12_256, 0, k512A, DWORD(NTE_BAD_ALGID), 0, 0, nullptr},
        {CALG_GR3410_12_512, 0, kTcA, DWORD(NTE_BAD_ALGID), 0, 0, nullptr},
        {AT_SIGNATURE, 0, kTcA, DWORD(NTE_BAD_ALGID), 0, 0, nullptr},
        {CALG_GR3410_12_256, 0, "1.2.643.2.2.35.0", DWORD(NTE_BAD_ALGID), 0, 0, nullptr},
        {CALG_DH_GR3410_12_256_EPHEM + 0x100, 0, nullptr, DWORD(NTE_BAD_ALGID), 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.alg << " " << std::dec << c.bits << " "
                                        << (c.paramset ? c.paramset : "-"));
        HCRYPTPROV prov = NewContainer();
        if (c.paramset) {
            ASSERT_TRUE(CryptSetProvParam(prov, PP_KEY_PARAMSET,
                                          reinterpret_cast<const BYTE*>(c.paramset), 0));
        }
        HCRYPTKEY key = 0;
        BOOL ok = CryptGenKey(prov, c.alg, c.bits << 16, &key);
        ASSERT_EQ(ok ? 0u : GetLastError(), c.error);
        if (!ok) continue;
        EXPECT_EQ(Dword(key, KP_ALGID), c.key_alg);
        EXPECT_EQ(Dword(key, KP_KEYLEN), c.key_bits);
        EXPECT_EQ(Text(key, KP_DHOID), c.oid);
        const DWORD spec = c.key_alg == CALG_DH_EL_SF || c.key_alg == CALG_DH_GR3410_12_256_SF ||
                                   c.key_alg == CALG_DH_GR3410_12_512_SF
                               ? AT_KEYEXCHANGE
                               : AT_SIGNATURE;
        // The signature takes the hash that fits the key, and no other.
        std::vector<BYTE> sig;
        ASSERT_EQ(Sign(prov, spec, HashFor(c.key_alg), &sig), 0u);
        EXPECT_EQ(sig.size(), c.key_bits / 8);
        EXPECT_EQ(Verify(prov, key, HashFor(c.key_alg), sig), 0u);
        for (ALG_ID other :
             {ALG_ID(CALG_GR3411), ALG_ID(CALG_GR3411_2012_256), ALG_ID(CALG_GR3411_2012_512)}) {
            if (other == HashFor(c.key_alg)) continue;
            std::vector<BYTE> none;
            EXPECT_EQ(Sign(prov, spec, other, &none), DWORD(NTE_BAD_ALGID));
            EXPECT_EQ(Verify(prov, key, other, sig), DWORD(NTE_BAD_ALGID));
        }
        sig.back() ^= 1;
        EXPECT_EQ(Verify(prov, key, HashFor(c.key_alg), sig), DWORD(NTE_BAD_SIGNATURE));
        sig.pop_back();
        EXPECT_EQ(Verify(prov, key, HashFor(c.key_alg), sig), DWORD(NTE_BAD_SIGNATURE));
        CryptDestroyKey(key);
    }
    HCRYPTPROV prov = NewContainer();
    EXPECT_FALSE(CryptSetProvParam(prov, PP_KEY_PARAMSET,
                                   reinterpret_cast<const BYTE*>("1.2.643.7.1.2.1.1.9"), 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_DATA));
}

TEST_F(Gost2012Keys, A512BitKeyUnderAPinSignsAfterEveryPinChange) {
    HCRYPTPROV prov = NewContainer();
    ASSERT_TRUE(
        CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("first"), 0));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, CALG_GR3410_12_512, 0, &key)) << std::hex << GetLastError();
    HCRYPTKEY exchange = 0;
    ASSERT_TRUE(CryptGenKey(prov, CALG_DH_GR3410_12_256_SF, 0, &exchange))
        << std::hex << GetLastError();
    const std::vector<BYTE> pub = Export(key, 0, PUBLICKEYBLOB);
    CryptDestroyKey(exchange);

    // A new context of the container asks again: a wrong PIN, then the right one.
    HCRYPTPROV again = Acquire(u"cA", CRYPT_SILENT);
    ASSERT_NE(again, 0u);
    open_.push_back(again);
    std::vector<BYTE> sig;
    ASSERT_TRUE(
        CryptSetProvParam(again, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("wrong"), 0));
    EXPECT_EQ(Sign(again, AT_SIGNATURE, CALG_GR3411_2012_512, &sig), DWORD(SCARD_W_WRONG_CHV));
    ASSERT_TRUE(
        CryptSetProvParam(again, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("first"), 0));
    ASSERT_EQ(Sign(again, AT_SIGNATURE, CALG_GR3411_2012_512, &sig), 0u);
    EXPECT_EQ(Verify(prov, key, CALG_GR3411_2012_512, sig), 0u);

    // Both keys, 512- and 256-bit, rewrapped under a new PIN, then taken out from under it.
    CONTAINER_PIN_CHANGE change{"first", "second"};
    ASSERT_TRUE(CryptSetProvParam(again, PP_CONTAINER_CHANGE_PIN,
                                  reinterpret_cast<const BYTE*>(&change), 0))
        << std::hex << GetLastError();
    for (const char* pin : {"second", ""}) {
        HCRYPTPROV next = Acquire(u"cA", CRYPT_SILENT);
        ASSERT_NE(next, 0u);
        open_.push_back(next);
        if (*pin) {
            ASSERT_TRUE(
                CryptSetProvParam(next, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin), 0));
        }
        ASSERT_EQ(Sign(next, AT_SIGNATURE, CALG_GR3411_2012_512, &sig), 0u) << pin;
        EXPECT_EQ(Verify(prov, key, CALG_GR3411_2012_512, sig), 0u);
        ASSERT_EQ(Sign(next, AT_KEYEXCHANGE, CALG_GR3411_2012_256, &sig), 0u) << pin;
        HCRYPTKEY user = 0;
        ASSERT_TRUE(CryptGetUserKey(next, AT_SIGNATURE, &user));
        EXPECT_EQ(Export(user, 0, PUBLICKEYBLOB), pub);
        CryptDestroyKey(user);
        if (*pin) {
            CONTAINER_PIN_CHANGE off{"second", nullptr};
            ASSERT_TRUE(CryptSetProvParam(next, PP_CONTAINER_CHANGE_PIN,
                                          reinterpret_cast<const BYTE*>(&off), 0));
        }
    }
    CryptDestroyKey(key);
}

TEST_F(Gost2012Keys, PublicKeyBlobsAreReadStrictly) {
    HCRYPTPROV prov = NewContainer();
    ASSERT_TRUE(CryptSetProvParam(prov, PP_KEY_PARAMSET, reinterpret_cast<const BYTE*>(kTcA), 0));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, CALG_GR3410_12_256, 0, &key));
    const std::vector<BYTE> good = Export(key, 0, PUBLICKEYBLOB);
    CryptDestroyKey(key);
    // 16 bytes of header, TC26-A's parameters without a digest (13 bytes), then x and y.
    ASSERT_EQ(good.size(), 16u + 13u + 64u);
    ASSERT_EQ(ToHex(std::vector<BYTE>(good.begin() + 16, good.begin() + 29)),
              "300b06092a8503070102010101");

    auto with = [&](auto change) {
        std::vector<BYTE> b = good;
        change(b);
        return b;
    };
    auto params = [&](const std::string& hex) {  // the same key with other parameters
        std::vector<BYTE> b(good.begin(), good.begin() + 16), p = Hex(hex);
        b.insert(b.end(), p.begin(), p.end());
        b.insert(b.end(), good.end() - 64, good.end());
        return b;
    };
    struct Case {
        const char* what;
        std::vector<BYTE> blob;
        DWORD error;
    };
    const Case cases[] = {
        {"as exported", good, 0},
        {"with the digest parameter", params("301506092a850307010201010106082a85030701010202"), 0},
        {"the 512-bit digest", params("301506092a850307010201010106082a85030701010203"),
         DWORD(NTE_BAD_DATA)},
        {"an unknown set", params("300b06092a8503070102010109"), DWORD(NTE_BAD_DATA)},
        {"a 512-bit set", params("300b06092a8503070102010201"), DWORD(NTE_BAD_DATA)},
        {"the 2001 digest", params("301406092a850307010201010106072a850302021e01"),
         DWORD(NTE_BAD_DATA)},
        {"a 2001 algorithm", with([](auto& b) { b[4] = 0x23; }), DWORD(NTE_BAD_DATA)},
        {"the 512-bit length", with([](auto& b) { b[13] = 0x04; }), DWORD(NTE_BAD_DATA)},
        {"a byte short", with([](auto& b) { b.pop_back(); }), DWORD(NTE_BAD_DATA)},
        {"a byte more", with([](auto& b) { b.push_back(0); }), DWORD(NTE_BAD_DATA)},
        {"off the curve", with([](auto& b) { b[40] ^= 1; }), DWORD(NTE_BAD_PUBLIC_KEY)},
        {"x not below p", with([](auto& b) { std::fill(b.end() - 64, b.end() - 32, 0xff); }),
         DWORD(NTE_BAD_PUBLIC_KEY)},
    };
    HCRYPTPROV verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(verify, 0u);
    open_.push_back(verify);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HCRYPTKEY k = 0;
        BOOL ok = CryptImportKey(verify, c.blob.data(), DWORD(c.blob.size()), 0, 0, &k);
        EXPECT_EQ(ok ? 0u : GetLastError(), c.error);
        if (ok) {
            EXPECT_EQ(Export(k, 0, PUBLICKEYBLOB), c.blob);  // re-exported byte for byte
            CryptDestroyKey(k);
        }
    }
}

TEST_F(Gost2012Keys, SenderAndRecipientAgreeOnEverySize) {
    for (const char* set : {"1.2.643.2.2.36.0", kTcA, k512A, k512C}) {
        SCOPED_TRACE(set);
        const bool wide = std::strncmp(set, "1.2.643.7.1.2.1.2.", 18) == 0;
        HCRYPTPROV recipient = NewContainer();
        ASSERT_TRUE(
            CryptSetProvParam(recipient, PP_KEY_PARAMSET, reinterpret_cast<const BYTE*>(set), 0));
        HCRYPTKEY mine = 0;
        ASSERT_TRUE(CryptGenKey(
            recipient, wide ? CALG_DH_GR3410_12_512_SF : CALG_DH_GR3410_12_256_SF, 0, &mine));
        const std::vector<BYTE> recipient_pub = Export(mine, 0, PUBLICKEYBLOB);

        // The sender: an ephemeral key on the recipient's set, a content key wrapped under VKO.
        HCRYPTPROV sender = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
        ASSERT_NE(sender, 0u);
        open_.push_back(sender);
        HCRYPTKEY eph = 0;
        ASSERT_TRUE(CryptGenKey(
            sender, wide ? CALG_DH_GR3410_12_512_EPHEM : CALG_DH_GR3410_12_256_EPHEM, 0, &eph));
        ASSERT_TRUE(SetText(eph, KP_DHOID, set));
        HCRYPTKEY to = 0;
        ASSERT_TRUE(
            CryptImportKey(sender, recipient_pub.data(), DWORD(recipient_pub.size()), eph, 0, &to))
            << std::hex << GetLastError();
        EXPECT_EQ(Dword(to, KP_ALGID), ALG_ID(CALG_PRO12_EXPORT));
        EXPECT_EQ(Text(to, KP_CIPHEROID), "1.2.643.7.1.2.5.1.1");
        HCRYPTKEY cek = 0;
        ASSERT_TRUE(CryptGenKey(sender, CALG_G28147, CRYPT_EXPORTABLE, &cek));
        ASSERT_TRUE(SetText(cek, KP_CIPHEROID, "1.2.643.7.1.2.5.1.1"));
        const std::vector<BYTE> blob = Export(cek, to, SIMPLEBLOB);
        ASSERT_FALSE(blob.empty());
        EXPECT_EQ(ToHex(std::vector<BYTE>(blob.begin() + 12, blob.begin() + 16)),
                  "21660000");  // CALG_PRO12_EXPORT
        const std::vector<BYTE> iv = KeyParam(cek, KP_IV);
        const std::vector<BYTE> secret = Encrypt(cek, std::vector<BYTE>(3000, 0x5a));
        const std::vector<BYTE> eph_pub = Export(eph, 0, PUBLICKEYBLOB);
        EXPECT_EQ(Dword(eph, KP_ALGID),
                  ALG_ID(wide ? CALG_DH_GR3410_12_512_EPHEM : CALG_DH_GR3410_12_256_EPHEM));

        // The recipient: its exchange key with the ephemeral public key unwraps the same key.
        HCRYPTKEY from = 0;
        ASSERT_TRUE(
            CryptImportKey(recipient, eph_pub.data(), DWORD(eph_pub.size()), mine, 0, &from))
            << std::hex << GetLastError();
        HCRYPTKEY got = 0;
        ASSERT_TRUE(CryptImportKey(recipient, blob.data(), DWORD(blob.size()), from, 0, &got))
            << std::hex << GetLastError();
        ASSERT_TRUE(CryptSetKeyParam(got, KP_IV, iv.data(), 0));
        EXPECT_EQ(Decrypt(got, secret), std::vector<BYTE>(3000, 0x5a));

        // A 2001 ephemeral key meets no 2012 key, whatever its curve.
        HCRYPTKEY old = 0, none = 0;
        ASSERT_TRUE(CryptGenKey(sender, CALG_DH_EL_EPHEM, 0, &old));
        if (!wide && std::strcmp(set, kTcA) != 0) {
            EXPECT_FALSE(CryptImportKey(sender, recipient_pub.data(), DWORD(recipient_pub.size()),
                                        old, 0, &none));
            EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_PUBLIC_KEY));
        }
        // An ephemeral key takes only a set of its own size.
        EXPECT_FALSE(SetText(eph, KP_DHOID, wide ? kTcA : k512A));
        for (HCRYPTKEY k : {mine, eph, to, cek, from, got, old}) CryptDestroyKey(k);
    }
}

}  // namespace
}  // namespace provider_test
