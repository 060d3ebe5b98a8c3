// GOST R 34.11-94 (CryptoPro parameters) and SHA-1 through the provider: known answers and the
// hash object's states.
#include "provider_sandbox.h"

namespace provider_test {
namespace {

class Hashing : public Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        prov_ = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
        ASSERT_NE(prov_, 0u);
    }
    void TearDown() override {
        if (prov_) CryptReleaseContext(prov_, 0);
        Sandbox::TearDown();
    }
    // Value: HP_HASHVAL with the two-call pattern.
    static std::vector<BYTE> Value(HCRYPTHASH h) {
        DWORD size = 0;
        EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, &size, 0));
        std::vector<BYTE> value(size);
        EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value.data(), &size, 0));
        return value;
    }
    std::string Digest(ALG_ID alg, const std::string& data, size_t chunk) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(prov_, alg, 0, 0, &h));
        for (size_t i = 0; i < data.size(); i += chunk)
            EXPECT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()) + i,
                                      DWORD(std::min(chunk, data.size() - i)), 0));
        std::string hex = ToHex(Value(h));
        CryptDestroyHash(h);
        return hex;
    }
    HCRYPTPROV prov_ = 0;
};

TEST_F(Hashing, KnownAnswers) {
    // The digest bytes as `openssl dgst -md_gost94` prints them (RFC 5831 prints them reversed).
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"This is message, length=32 bytes",
         "2cefc2f7b7bdc514e18ea57fa74ff357e7fa17d652c75f69cb1be7893ede48eb"},
        {"Suppose the original message has length = 50 bytes",
         "c3730c5cbccacf915ac292676f21e8bd4ef75331d9405e5f1a61dc3130a65011"},
        {"a", "e74c52dd282183bf37af0079c9f78055715a103f17e3133ceff1aacf2f403011"},
        {"abc", "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
        {"message digest", "bc6041dd2aa401ebfa6e9886734174febdb4729aa972d60f549ac39b29721ba0"},
        {"The quick brown fox jumps over the lazy dog",
         "9004294a361a508c586fe53d1f1b02746765e71b765472786e4770d565830a76"},
        {std::string(128, 'U'), "1c4ac7614691bbf427fa2316216be8f10d92edfd37cd1027514c1008f649c4e8"},
        {std::string(1000000, 'a'),
         "8693287aa62f9478f7cb312ec0866b6c4e4a0f11160441e8f4ffcd2715dd554f"},
        // Empty input: libgcrypt's value (the OpenSSL engine hashes a zero block instead).
        {"", "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0"},
    };
    for (const Case& c : cases) {
        // Whole, and in odd pieces that straddle the 32-byte blocks.
        EXPECT_EQ(Digest(CALG_GR3411, c.message, c.message.size() + 1), c.digest)
            << c.message.size();
        EXPECT_EQ(Digest(CALG_GR3411, c.message, 7), c.digest) << c.message.size();
    }
    EXPECT_EQ(Digest(CALG_SHA1, "abc", 1), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(Hashing, ParametersAndStates) {
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_GR3411, 0, 0, &h));
    DWORD value = 0, size = sizeof(value);
    ASSERT_TRUE(CryptGetHashParam(h, HP_ALGID, reinterpret_cast<BYTE*>(&value), &size, 0));
    EXPECT_EQ(value, DWORD(CALG_GR3411));
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&value), &size, 0));
    EXPECT_EQ(value, 32u);
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("ab"), 2, 0));

    // A copy taken mid-way goes on independently.
    HCRYPTHASH copy = 0;
    ASSERT_TRUE(CryptDuplicateHash(h, nullptr, 0, &copy));
    ASSERT_TRUE(CryptHashData(copy, reinterpret_cast<const BYTE*>("c"), 1, 0));
    EXPECT_EQ(ToHex(Value(copy)),
              "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c");

    // A too-small buffer does not finish the hash; taking the value does.
    BYTE small[16];
    size = sizeof(small);
    EXPECT_FALSE(CryptGetHashParam(h, HP_HASHVAL, small, &size, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(size, 32u);
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("c"), 1, 0));
    EXPECT_EQ(ToHex(Value(h)), "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c");
    EXPECT_FALSE(CryptHashData(h, reinterpret_cast<const BYTE*>("d"), 1, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_HASH_STATE));

    // HP_HASHVAL can be set (a digest made elsewhere), after which no data is taken.
    HCRYPTHASH set = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_GR3411, 0, 0, &set));
    std::vector<BYTE> given =
        Hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    ASSERT_TRUE(CryptSetHashParam(set, HP_HASHVAL, given.data(), 0));
    EXPECT_EQ(Value(set), given);
    EXPECT_FALSE(CryptHashData(set, given.data(), 1, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_HASH_STATE));

    EXPECT_FALSE(CryptSetHashParam(set, HP_ALGID, given.data(), 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_TYPE));
    HCRYPTHASH bad = 0;
    EXPECT_FALSE(CryptCreateHash(prov_, CALG_MD5, 0, 0, &bad));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_ALGID));
    EXPECT_FALSE(CryptCreateHash(prov_, CALG_GR3411, 0, 1, &bad));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_FLAGS));

    CryptDestroyHash(set);
    CryptDestroyHash(copy);
    CryptDestroyHash(h);
}

}  // namespace
}  // namespace provider_test
