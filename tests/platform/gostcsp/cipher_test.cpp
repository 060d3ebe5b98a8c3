// GOST 28147-89 session keys through CryptEncrypt / CryptDecrypt: the known-answer vectors of
// every parameter set, CryptoPro key meshing at 1024 bytes, streams across calls, parameters
// and their errors. Known keys come in wrapped, as a recipient gets them (gost_keys.h).
#include "gost_keys.h"

namespace provider_test {
namespace {

using SessionKeys = RfcRecipient;

TEST_F(SessionKeys, OneBlockOnEveryParameterSet) {
    // C = E_K(IV) for a zero block: the ECB vector of each S-box, seen through CFB.
    const std::vector<BYTE> key =
        Hex("8182838485868788898a8b8c8d8e8f80d1d2d3d4d5d6d7d8d9dadbdcdddedfd0");
    struct {
        const char* oid;
        const char* block;
    } cases[] = {
        {"1.2.643.2.2.31.0", "9856cf8bfcc282f4"}, {"1.2.643.2.2.31.1", "668184aedc48c917"},
        {"1.2.643.2.2.31.2", "dbee81147b74b0f2"}, {"1.2.643.2.2.31.3", "31a3859d0aeeb80e"},
        {"1.2.643.2.2.31.4", "b1323e0b2173cbd1"}, {"1.2.643.7.1.2.5.1.1", "ce5a5ed7e0577a5f"}};
    HCRYPTKEY h = KnownKey(key);
    ASSERT_NE(h, 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oid);
        ASSERT_TRUE(SetText(h, KP_CIPHEROID, c.oid));
        std::vector<BYTE> oid = KeyParam(h, KP_CIPHEROID);
        EXPECT_EQ(std::string(oid.begin(), oid.end()), std::string(c.oid) + '\0');
        ASSERT_TRUE(CryptSetKeyParam(h, KP_IV, Hex("0102030405060708").data(), 0));
        EXPECT_EQ(ToHex(Encrypt(h, std::vector<BYTE>(8, 0))), c.block);
    }
    CryptDestroyKey(h);
}

TEST_F(SessionKeys, CryptoProCfbVectorBothWays) {
    HCRYPTKEY h = KnownKey(Hex("8d5a2c83a7c70a61d61b34b51fdf42686671a35d874cfd84993663b61ed60dad"));
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(CryptSetKeyParam(h, KP_IV, Hex("46606f0d8834235a").data(), 0));
    EXPECT_EQ(ToHex(Encrypt(h, Hex("d2fdf83ac1b439232eaacc980a02da33"))),
              "88b7751674a5ee2d14fe9167d05ccc40");
    EXPECT_EQ(ToHex(Decrypt(h, Hex("88b7751674a5ee2d14fe9167d05ccc40"))),
              "d2fdf83ac1b439232eaacc980a02da33");
    CryptDestroyKey(h);
}

TEST_F(SessionKeys, KeyMeshingStartsAtByte1024) {
    std::vector<BYTE> key(32);
    for (int i = 0; i < 32; ++i) key[i] = BYTE(i);
    const std::vector<BYTE> iv = Hex("0001020304050607");
    HCRYPTKEY h = KnownKey(key);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(CryptSetKeyParam(h, KP_IV, iv.data(), 0));
    std::vector<BYTE> c = Encrypt(h, std::vector<BYTE>(2048, 0));
    auto at = [&](size_t from) { return ToHex(&c[from], 16); };
    EXPECT_EQ(at(0), "ca208afd71eb39d46e5f160d3d86569e");
    EXPECT_EQ(at(1016), "8397b13f5c6c9032faf2c19d7c756f0b");
    EXPECT_EQ(at(1024), "faf2c19d7c756f0bc3b5b02803616f0d");
    EXPECT_EQ(at(2032), "6dcb5cb1800d703dbf2eb425465ed5d6");
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_GR3411, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, c.data(), DWORD(c.size()), 0));
    BYTE digest[32];
    DWORD size = sizeof(digest);
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0));
    EXPECT_EQ(ToHex(digest, 32),
              "a0e11d1937893a96c8a1ae8205abe7ac33f4477efb0c83e64bd4d4d122323ad5");
    CryptDestroyHash(hash);

    // Against plain CFB on the same S-box: equal up to byte 1024, different from there on.
    std::vector<BYTE> plain = Gost28147(GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_CFB, key,
                                        kParamSet311, iv, std::vector<BYTE>(2048, 0));
    EXPECT_TRUE(std::equal(c.begin(), c.begin() + 1024, plain.begin()));
    EXPECT_EQ(ToHex(&plain[1024], 8), "5757b1a60fbc689b");
    EXPECT_NE(ToHex(&c[1024], 8), ToHex(&plain[1024], 8));

    // 31.0 does not mesh: its stream is plain CFB all the way.
    ASSERT_TRUE(SetText(h, KP_CIPHEROID, "1.2.643.2.2.31.0"));
    EXPECT_EQ(Encrypt(h, std::vector<BYTE>(2048, 0)),
              Gost28147(GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_CFB, key, "1.2.643.2.2.31.0", iv,
                        std::vector<BYTE>(2048, 0)));
    CryptDestroyKey(h);
}

TEST_F(SessionKeys, StreamsAcrossCallsEqualOneShot) {
    HCRYPTPROV verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(verify, 0u);
    std::vector<BYTE> data(5000);
    ASSERT_TRUE(CryptGenRandom(verify, DWORD(data.size()), data.data()));
    // Chunkings that split blocks, the 1024-byte meshing points and the partial last block.
    const std::vector<std::vector<DWORD>> chunkings = {
        {1, 7, 8, 9, 1000, 15, 1, 1023, 2, 1024, 1910},
        {1024, 1024, 1024, 1024, 904},
        {3, 1021, 1, 1027, 2948},
        {4999, 1},
    };
    for (const char* oid : {"1.2.643.2.2.31.1", "1.2.643.2.2.31.0", "1.2.643.7.1.2.5.1.1"}) {
        SCOPED_TRACE(oid);
        HCRYPTKEY h = 0;
        ASSERT_TRUE(CryptGenKey(verify, CALG_G28147, 0, &h));
        ASSERT_TRUE(SetText(h, KP_CIPHEROID, oid));
        const std::vector<BYTE> once = Encrypt(h, data);
        EXPECT_EQ(Encrypt(h, data), once);  // Final started the next stream afresh
        EXPECT_NE(once, data);
        for (const auto& chunks : chunkings) {
            std::vector<BYTE> enc = data, dec;
            size_t pos = 0;
            for (size_t i = 0; i < chunks.size(); ++i) {
                DWORD n = chunks[i];
                ASSERT_TRUE(CryptEncrypt(h, 0, i + 1 == chunks.size(), 0, &enc[pos], &n, n));
                ASSERT_EQ(n, chunks[i]);
                pos += n;
            }
            ASSERT_EQ(pos, data.size());
            EXPECT_EQ(enc, once);
            dec = enc;
            pos = 0;
            for (size_t i = 0; i < chunks.size(); ++i) {
                DWORD n = chunks[i];
                ASSERT_TRUE(CryptDecrypt(h, 0, i + 1 == chunks.size(), 0, &dec[pos], &n));
                pos += n;
            }
            EXPECT_EQ(dec, data);
        }
        // Setting the IV in mid-stream starts again from it.
        std::vector<BYTE> iv = KeyParam(h, KP_IV);
        ASSERT_EQ(iv.size(), 8u);
        std::vector<BYTE> head =
            Encrypt(h, std::vector<BYTE>(data.begin(), data.begin() + 1500), FALSE);
        ASSERT_TRUE(CryptSetKeyParam(h, KP_IV, iv.data(), 0));
        EXPECT_EQ(Encrypt(h, std::vector<BYTE>(data.begin(), data.begin() + 1500), FALSE), head);
        // Decrypting in the middle of an encryption stream is refused; Final ends it.
        BYTE byte = 0;
        DWORD one = 1;
        EXPECT_FALSE(CryptDecrypt(h, 0, TRUE, 0, &byte, &one));
        EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEY_STATE));
        DWORD zero = 0;
        EXPECT_TRUE(CryptEncrypt(h, 0, TRUE, 0, &byte, &zero, 0));
        EXPECT_EQ(Decrypt(h, once), data);
        CryptDestroyKey(h);
    }
    CryptReleaseContext(verify, 0);
}

TEST_F(SessionKeys, EncryptionHashesThePlaintext) {
    HCRYPTKEY h = 0;
    ASSERT_TRUE(CryptGenKey(prov_, CALG_G28147, CRYPT_EXPORTABLE, &h));
    const std::string text = "The quick brown fox jumps over the lazy dog";
    std::vector<BYTE> data(text.begin(), text.end());
    for (bool encrypt : {true, false}) {
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(prov_, CALG_GR3411, 0, 0, &hash));
        std::vector<BYTE> buffer = encrypt ? data : Encrypt(h, data);
        DWORD n = DWORD(buffer.size());
        ASSERT_TRUE(encrypt ? CryptEncrypt(h, hash, TRUE, 0, buffer.data(), &n, n)
                            : CryptDecrypt(h, hash, TRUE, 0, buffer.data(), &n));
        BYTE digest[32];
        DWORD size = sizeof(digest);
        ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0));
        EXPECT_EQ(ToHex(digest, 32),
                  "9004294a361a508c586fe53d1f1b02746765e71b765472786e4770d565830a76")
            << encrypt;
        // A finished hash takes no more, and the data is left as it was.
        std::vector<BYTE> before = buffer;
        EXPECT_FALSE(CryptEncrypt(h, hash, TRUE, 0, buffer.data(), &n, n));
        EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_HASH_STATE));
        EXPECT_EQ(buffer, before);
        CryptDestroyHash(hash);
    }
    CryptDestroyKey(h);
}

TEST_F(SessionKeys, ParametersAndErrors) {
    HCRYPTPROV verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(verify, 0u);
    HCRYPTKEY h = 0, other = 0, locked = 0;
    ASSERT_TRUE(CryptGenKey(verify, CALG_G28147, 256u << 16 | CRYPT_EXPORTABLE, &h));
    ASSERT_TRUE(CryptGenKey(verify, CALG_G28147, CRYPT_EXPORTABLE, &other));
    ASSERT_TRUE(CryptGenKey(verify, CALG_G28147, 0, &locked));
    auto dword = [](HCRYPTKEY k, DWORD p) {
        std::vector<BYTE> v = KeyParam(k, p);
        return v.size() == 4 ? DWORD(v[0] | v[1] << 8 | v[2] << 16 | v[3] << 24) : 0xffffffffu;
    };
    EXPECT_EQ(dword(h, KP_ALGID), DWORD(CALG_G28147));
    EXPECT_EQ(dword(h, KP_KEYLEN), 256u);
    EXPECT_EQ(dword(h, KP_BLOCKLEN), 64u);
    EXPECT_EQ(dword(h, KP_MODE), DWORD(CRYPT_MODE_CFB));
    std::vector<BYTE> oid = KeyParam(h, KP_CIPHEROID);
    EXPECT_EQ(std::string(oid.begin(), oid.end()), std::string("1.2.643.2.2.31.1") + '\0');
    // Random keys and IVs: two keys never encrypt alike.
    EXPECT_EQ(KeyParam(h, KP_IV).size(), 8u);
    EXPECT_NE(KeyParam(h, KP_IV), KeyParam(other, KP_IV));
    ASSERT_TRUE(CryptSetKeyParam(other, KP_IV, KeyParam(h, KP_IV).data(), 0));
    EXPECT_NE(Encrypt(h, std::vector<BYTE>(64, 0)), Encrypt(other, std::vector<BYTE>(64, 0)));

    BYTE buffer[16] = {};
    DWORD n = 16;
    // The size query gives the input size: no padding.
    EXPECT_TRUE(CryptEncrypt(h, 0, TRUE, 0, nullptr, &n, 0));
    EXPECT_EQ(n, 16u);
    std::string long_oid(80, '1');
    const DWORD cbc = CRYPT_MODE_CBC;
    HCRYPTKEY pub = 0;
    std::vector<BYTE> pub_blob = PublicKeyBlob(CALG_DH_EL_SF, Hex(kParamsXchA), Hex(kRfcPublic));
    ASSERT_TRUE(CryptImportKey(verify, pub_blob.data(), DWORD(pub_blob.size()), 0, 0, &pub));
    HCRYPTKEY made = 0;
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"buffer below the data",
         [&] {
             n = 16;
             return CryptEncrypt(h, 0, TRUE, 0, buffer, &n, 15);
         },
         DWORD(ERROR_MORE_DATA)},
        {"flags",
         [&] {
             n = 16;
             return CryptEncrypt(h, 0, TRUE, 1, buffer, &n, 16);
         },
         DWORD(NTE_BAD_FLAGS)},
        {"decrypt flags",
         [&] {
             n = 16;
             return CryptDecrypt(h, 0, TRUE, 1, buffer, &n);
         },
         DWORD(NTE_BAD_FLAGS)},
        {"decrypt without data",
         [&] {
             n = 16;
             return CryptDecrypt(h, 0, TRUE, 0, nullptr, &n);
         },
         DWORD(ERROR_INVALID_PARAMETER)},
        {"a public key encrypts nothing",
         [&] {
             n = 16;
             return CryptEncrypt(pub, 0, TRUE, 0, buffer, &n, 16);
         },
         DWORD(NTE_BAD_KEY)},
        {"hash S-box 30.1", [&] { return SetText(h, KP_CIPHEROID, "1.2.643.2.2.30.1"); },
         DWORD(NTE_BAD_DATA)},
        {"unknown set 31.5", [&] { return SetText(h, KP_CIPHEROID, "1.2.643.2.2.31.5"); },
         DWORD(NTE_BAD_DATA)},
        {"prefix of a set", [&] { return SetText(h, KP_CIPHEROID, "1.2.643.2.2.31."); },
         DWORD(NTE_BAD_DATA)},
        {"no terminator in 64 bytes", [&] { return SetText(h, KP_CIPHEROID, long_oid.c_str()); },
         DWORD(NTE_BAD_DATA)},
        {"CBC",
         [&] { return CryptSetKeyParam(h, KP_MODE, reinterpret_cast<const BYTE*>(&cbc), 0); },
         DWORD(NTE_BAD_DATA)},
        {"no value", [&] { return CryptSetKeyParam(h, KP_IV, nullptr, 0); },
         DWORD(ERROR_INVALID_PARAMETER)},
        {"curve of a session key", [&] { return SetText(h, KP_DHOID, "1.2.643.2.2.36.0"); },
         DWORD(NTE_BAD_TYPE)},
        {"UKM of a session key",
         [&] {
             n = 8;
             return CryptGetKeyParam(h, KP_UKM, buffer, &n, 0);
         },
         DWORD(NTE_BAD_TYPE)},
        {"plaintext export",
         [&] {
             n = 16;
             return CryptExportKey(h, 0, PLAINTEXTKEYBLOB, 0, nullptr, &n);
         },
         DWORD(NTE_BAD_KEY_STATE)},
        {"public export",
         [&] {
             n = 16;
             return CryptExportKey(h, 0, PUBLICKEYBLOB, 0, nullptr, &n);
         },
         DWORD(NTE_BAD_TYPE)},
        {"wrap without a KEK",
         [&] {
             n = 16;
             return CryptExportKey(h, 0, SIMPLEBLOB, 0, nullptr, &n);
         },
         DWORD(NTE_BAD_KEY)},
        {"wrap under a public key",
         [&] {
             n = 16;
             return CryptExportKey(h, pub, SIMPLEBLOB, 0, nullptr, &n);
         },
         DWORD(NTE_BAD_KEY)},
        {"wrap under a session key",
         [&] {
             n = 16;
             return CryptExportKey(h, other, SIMPLEBLOB, 0, nullptr, &n);
         },
         DWORD(NTE_BAD_KEY)},
        {"key length 128", [&] { return CryptGenKey(verify, CALG_G28147, 128u << 16, &made); },
         DWORD(NTE_BAD_FLAGS)},
        {"user protected",
         [&] { return CryptGenKey(verify, CALG_G28147, CRYPT_USER_PROTECTED, &made); },
         DWORD(NTE_BAD_FLAGS)},
        {"plaintext import",
         [&] {
             std::vector<BYTE> blob = Cat({{PLAINTEXTKEYBLOB, 2, 0, 0},
                                           Le32Bytes(CALG_G28147),
                                           Le32Bytes(32),
                                           std::vector<BYTE>(32, 1)});
             return CryptImportKey(verify, blob.data(), DWORD(blob.size()), 0, 0, &made);
         },
         DWORD(NTE_BAD_TYPE)},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(made, 0u);

    // A key made without CRYPT_EXPORTABLE is never wrapped, not even under a good KEK.
    HCRYPTKEY eph = 0, agree = 0;
    ASSERT_TRUE(CryptGenKey(verify, CALG_DH_EL_EPHEM, 0, &eph));
    ASSERT_TRUE(CryptImportKey(verify, pub_blob.data(), DWORD(pub_blob.size()), eph, 0, &agree));
    n = 0;
    EXPECT_FALSE(CryptExportKey(locked, agree, SIMPLEBLOB, 0, nullptr, &n));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEY_STATE));
    EXPECT_EQ(Export(h, agree, SIMPLEBLOB).size(), 78u);

    for (HCRYPTKEY k : {h, other, locked, pub, eph, agree}) CryptDestroyKey(k);
    CryptReleaseContext(verify, 0);
}

}  // namespace
}  // namespace provider_test
