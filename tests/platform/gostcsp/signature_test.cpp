// GOST R 34.10-2001 signatures through the provider: the RFC vectors on imported public keys,
// round trips with container keys, the e = 0 rule, and strict PUBLICKEYBLOB import.
#include "provider_sandbox.h"

namespace provider_test {
namespace {

// The RFC 4491 sample key (CryptoPro-XchA), LE(x) ‖ LE(y) as in its certificate.
const char kRfc4491Key[] =
    "8495687560021a407508cd138c31892cfde505037a435cf46d2b0fe74f327e57"
    "8febcc16b9958803d09a7c85ae0fe48deaa6bb7e56c7cbb0df0f66bccaea1a60";

// The provider's signature blob for the wire integers s and r (big-endian hex).
std::vector<BYTE> SignatureBlob(const std::string& s, const std::string& r) {
    return Reversed(Hex(s + r));
}

class Signatures : public Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        verify_ = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
        ASSERT_NE(verify_, 0u);
    }
    void TearDown() override {
        if (verify_) CryptReleaseContext(verify_, 0);
        Sandbox::TearDown();
    }
    HCRYPTKEY Import(HCRYPTPROV prov, const std::vector<BYTE>& blob, DWORD* error = nullptr) {
        HCRYPTKEY key = 0;
        BOOL ok = CryptImportKey(prov, blob.data(), DWORD(blob.size()), 0, 0, &key);
        if (error) *error = ok ? 0 : GetLastError();
        return ok ? key : 0;
    }
    HCRYPTHASH HashOfValue(HCRYPTPROV prov, const std::vector<BYTE>& value) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(prov, CALG_GR3411, 0, 0, &h));
        EXPECT_TRUE(CryptSetHashParam(h, HP_HASHVAL, value.data(), 0));
        return h;
    }
    // VerifyError: 0 when `sig` verifies over the digest `value` with `key`, else the error.
    DWORD VerifyError(HCRYPTPROV prov, const std::vector<BYTE>& value, const std::vector<BYTE>& sig,
                      HCRYPTKEY key) {
        HCRYPTHASH h = HashOfValue(prov, value);
        BOOL ok = CryptVerifySignatureW(h, sig.data(), DWORD(sig.size()), key, nullptr, 0);
        DWORD error = ok ? 0 : GetLastError();
        CryptDestroyHash(h);
        return error;
    }
    std::vector<BYTE> SignValue(HCRYPTPROV prov, DWORD spec, const std::vector<BYTE>& value) {
        HCRYPTHASH h = HashOfValue(prov, value);
        DWORD size = 0;
        EXPECT_TRUE(CryptSignHashW(h, spec, nullptr, 0, nullptr, &size));
        EXPECT_EQ(size, 64u);
        std::vector<BYTE> sig(size);
        EXPECT_TRUE(CryptSignHashW(h, spec, nullptr, 0, sig.data(), &size))
            << std::hex << GetLastError();
        CryptDestroyHash(h);
        return sig;
    }
    HCRYPTPROV verify_ = 0;
};

TEST_F(Signatures, RfcVectorsVerify) {
    struct Case {
        const char* what;
        const char* params;
        std::string key;
        std::string digest;  // as the hash outputs it
        const char* s;
        const char* r;
    } cases[] = {
        {"RFC 4490 9.1 SignedData over \"sample text\\n\"", kParamsXchA, kRfc4491Key,
         "7957ca7be4cc2abffda61c1a94988bda561f9c94f028448e008011801b14e61c",
         "C0C342D93F8FFE2511118877BF89C3DB834204D620F9682A99F6FE303BE4F4C8",
         "F8D5B4DAFBE1C69167341FBCA67A0D127BFD1025C651DB8DB2F48C717EED72A9"},
        {"RFC 4491 4.2 certificate", kParamsXchA, kRfc4491Key,
         "ce0e67ea2974e99694ea58426c23dbc52614c31939ab2aa299f24639bb4f87f0",
         "3c2fc90944b727a9eca7d5e9fb536dd2c3aa647c442edeed3116454fbc543fdd",
         "c1de176e8d1bec71b593f3dd36935577688989176220f4dab131d5b51c33dee2"},
        // RFC 5832 on the test curve (libgcrypt's side): the digest is LE(e).
        {"RFC 5832 example", kParamsTest,
         ToHex(Reversed(Hex("7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B"))) +
             ToHex(
                 Reversed(Hex("26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA"))),
         ToHex(Reversed(Hex("2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5"))),
         "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40",
         "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HCRYPTKEY key = Import(verify_, PublicKeyBlob(CALG_DH_EL_SF, Hex(c.params), Hex(c.key)));
        ASSERT_NE(key, 0u) << std::hex << GetLastError();
        std::vector<BYTE> sig = SignatureBlob(c.s, c.r);
        EXPECT_EQ(VerifyError(verify_, Hex(c.digest), sig, key), 0u);
        // Any flipped bit, in r or in s, and the wire order instead of ours, all fail.
        for (size_t bit : {0u, 255u, 256u, 511u}) {
            std::vector<BYTE> bad = sig;
            bad[bit / 8] ^= BYTE(1u << (bit % 8));
            EXPECT_EQ(VerifyError(verify_, Hex(c.digest), bad, key), DWORD(NTE_BAD_SIGNATURE))
                << bit;
        }
        EXPECT_EQ(VerifyError(verify_, Hex(c.digest), Hex(std::string(c.s) + c.r), key),
                  DWORD(NTE_BAD_SIGNATURE));
        EXPECT_EQ(
            VerifyError(verify_, Hex(c.digest), std::vector<BYTE>(sig.begin(), sig.end() - 1), key),
            DWORD(NTE_BAD_SIGNATURE));
        CryptDestroyKey(key);
    }

    // The 9.1 digest really is that of its content.
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(verify_, CALG_GR3411, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("sample text\n"), 12, 0));
    BYTE value[32];
    DWORD size = sizeof(value);
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value, &size, 0));
    EXPECT_EQ(ToHex(value, 32), "7957ca7be4cc2abffda61c1a94988bda561f9c94f028448e008011801b14e61c");
    CryptDestroyHash(h);
}

TEST_F(Signatures, ContainerKeysSignAndVerify) {
    HCRYPTPROV prov = Acquire(u"signer", CRYPT_NEWKEYSET);
    ASSERT_NE(prov, 0u);
    HCRYPTKEY sig_key = 0, xch_key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &sig_key));
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 512u << 16 | CRYPT_EXPORTABLE, &xch_key));
    std::vector<BYTE> digest =
        Hex("4e6f7420612072616e646f6d206469676573742c206a75737420627974657321");

    for (auto [spec, key, params] : {std::tuple{DWORD(AT_SIGNATURE), sig_key, kParamsA},
                                     std::tuple{DWORD(AT_KEYEXCHANGE), xch_key, kParamsXchA}}) {
        SCOPED_TRACE(spec);
        std::vector<BYTE> sig = SignValue(prov, spec, digest);
        std::vector<BYTE> again = SignValue(prov, spec, digest);
        EXPECT_NE(sig, again);  // a fresh nonce every time
        EXPECT_EQ(VerifyError(prov, digest, sig, key), 0u);
        EXPECT_EQ(VerifyError(prov, digest, again, key), 0u);

        // The exported public key, imported into another context, verifies too.
        DWORD size = 0;
        ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size));
        std::vector<BYTE> blob(size);
        ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size));
        ASSERT_EQ(size, 100u);
        EXPECT_EQ(ToHex(std::vector<BYTE>(blob.begin() + 16, blob.begin() + 36)), params);
        EXPECT_EQ(blob[4] | blob[5] << 8, spec == AT_SIGNATURE ? CALG_GR3410EL : CALG_DH_EL_SF);
        HCRYPTKEY imported = Import(verify_, blob);
        ASSERT_NE(imported, 0u);
        EXPECT_EQ(VerifyError(verify_, digest, sig, imported), 0u);
        std::vector<BYTE> other = digest;
        other[0] ^= 1;
        EXPECT_EQ(VerifyError(verify_, other, sig, imported), DWORD(NTE_BAD_SIGNATURE));
        CryptDestroyKey(imported);
    }
    // A signature of one key does not verify under the other.
    EXPECT_EQ(VerifyError(prov, digest, SignValue(prov, AT_SIGNATURE, digest), xch_key),
              DWORD(NTE_BAD_SIGNATURE));

    // Hashing data and signing it is the same as signing its value.
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("sample text\n"), 12, 0));
    BYTE sig[64];
    DWORD size = sizeof(sig);
    ASSERT_TRUE(CryptSignHashW(h, AT_SIGNATURE, nullptr, 0, sig, &size));
    CryptDestroyHash(h);
    EXPECT_EQ(
        VerifyError(prov, Hex("7957ca7be4cc2abffda61c1a94988bda561f9c94f028448e008011801b14e61c"),
                    std::vector<BYTE>(sig, sig + 64), sig_key),
        0u);

    CryptDestroyKey(sig_key);
    CryptDestroyKey(xch_key);
    CryptReleaseContext(prov, 0);
}

TEST_F(Signatures, DigestEqualToTheOrderSignsAsOne) {
    // LE(digest) == q reduces to e = 0, which GOST (and every peer) takes as e = 1.
    HCRYPTPROV prov = Acquire(u"edge", CRYPT_NEWKEYSET);
    ASSERT_NE(prov, 0u);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &key));
    std::vector<BYTE> q = Hex("93b861b7091b844500d15a997010616cffffffffffffffffffffffffffffffff");
    std::vector<BYTE> one(32, 0);
    one[0] = 1;
    std::vector<BYTE> sig = SignValue(prov, AT_SIGNATURE, q);
    EXPECT_EQ(VerifyError(prov, q, sig, key), 0u);
    EXPECT_EQ(VerifyError(prov, one, sig, key), 0u);
    EXPECT_EQ(VerifyError(prov, std::vector<BYTE>(32, 0), sig, key), 0u);  // e = 0 → 1 as well
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
}

TEST_F(Signatures, SigningErrors) {
    HCRYPTPROV prov = Acquire(u"only exchange", CRYPT_NEWKEYSET);
    ASSERT_NE(prov, 0u);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 0, &key));
    BYTE sig[64];
    DWORD size = sizeof(sig);

    HCRYPTHASH gost = HashOfValue(prov, std::vector<BYTE>(32, 7));
    EXPECT_FALSE(CryptSignHashW(gost, AT_SIGNATURE, nullptr, 0, sig, &size));
    EXPECT_EQ(GetLastError(), DWORD(NTE_NO_KEY));
    size = 63;
    EXPECT_FALSE(CryptSignHashW(gost, AT_KEYEXCHANGE, nullptr, 0, sig, &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(size, 64u);
    EXPECT_FALSE(CryptSignHashW(gost, AT_KEYEXCHANGE, nullptr, 1, sig, &size));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_FLAGS));

    HCRYPTHASH sha = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &sha));
    EXPECT_FALSE(CryptSignHashW(sha, AT_KEYEXCHANGE, nullptr, 0, sig, &size));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_ALGID));

    // A verify context has no keys to sign with.
    HCRYPTHASH in_verify = HashOfValue(verify_, std::vector<BYTE>(32, 7));
    EXPECT_FALSE(CryptSignHashW(in_verify, AT_KEYEXCHANGE, nullptr, 0, sig, &size));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEYSET));
    // A key of another context does not verify this context's hash.
    EXPECT_FALSE(CryptVerifySignatureW(in_verify, sig, 64, key, nullptr, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEY));

    // Private keys are never exported; other blob types are not ours.
    EXPECT_FALSE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEY_STATE));
    EXPECT_FALSE(CryptExportKey(key, 0, SIMPLEBLOB, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_TYPE));

    for (HCRYPTHASH h : {gost, sha, in_verify}) CryptDestroyHash(h);
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
}

TEST_F(Signatures, PublicKeyBlobImportIsStrict) {
    const std::vector<BYTE> good = PublicKeyBlob(CALG_DH_EL_SF, Hex(kParamsXchA), Hex(kRfc4491Key));
    ASSERT_EQ(good.size(), 100u);
    auto with = [&](size_t offset, std::vector<BYTE> bytes) {
        std::vector<BYTE> b = good;
        std::copy(bytes.begin(), bytes.end(), b.begin() + offset);
        return b;
    };
    auto appended = good;
    appended.push_back(0);
    // x = p of the A curve, as LE bytes.
    std::vector<BYTE> x_is_p =
        Reversed(Hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97"));
    std::vector<BYTE> big_endian = Reversed(Hex(std::string(kRfc4491Key).substr(0, 64)));
    std::vector<BYTE> be_y = Reversed(Hex(std::string(kRfc4491Key).substr(64)));
    big_endian.insert(big_endian.end(), be_y.begin(), be_y.end());

    struct Case {
        const char* what;
        std::vector<BYTE> blob;
        DWORD error;
    } cases[] = {
        // A private key blob is imported only into a container, never into a verify context.
        {"private key blob type", with(0, {PRIVATEKEYBLOB}), DWORD(NTE_BAD_KEYSET)},
        {"plaintext key blob type", with(0, {PLAINTEXTKEYBLOB}), DWORD(NTE_BAD_TYPE)},
        {"blob version", with(1, {3}), DWORD(NTE_BAD_DATA)},
        {"reserved word", with(3, {0x80}), DWORD(NTE_BAD_DATA)},
        {"key algorithm", with(4, {0x1e, 0x66}), DWORD(NTE_BAD_DATA)},
        {"magic", with(8, {'M', 'A', 'G', '2'}), DWORD(NTE_BAD_DATA)},
        {"bit length", with(12, {0x00, 0x01}), DWORD(NTE_BAD_DATA)},
        {"trailing byte", appended, DWORD(NTE_BAD_DATA)},
        {"sequence length", with(17, {0x13}), DWORD(NTE_BAD_DATA)},
        {"unknown parameter set 36.9", with(26, {0x09}), DWORD(NTE_BAD_DATA)},
        {"digest parameter set 31.1", with(34, {0x1f, 0x01}), DWORD(NTE_BAD_DATA)},
        {"x equal to p", with(36, x_is_p), DWORD(NTE_BAD_PUBLIC_KEY)},
        {"point off the curve", with(99, {BYTE(good[99] ^ 1)}), DWORD(NTE_BAD_PUBLIC_KEY)},
        {"coordinates big-endian", with(36, big_endian), DWORD(NTE_BAD_PUBLIC_KEY)},
    };
    for (const Case& c : cases) {
        DWORD error = 0;
        EXPECT_EQ(Import(verify_, c.blob, &error), 0u) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
    // Every truncation fails cleanly, whatever byte it cuts at.
    for (size_t n = 0; n < good.size(); ++n) {
        HCRYPTKEY key = 0;
        std::vector<BYTE> cut(good.begin(), good.begin() + n);
        EXPECT_FALSE(
            CryptImportKey(verify_, cut.empty() ? good.data() : cut.data(), DWORD(n), 0, 0, &key))
            << n;
    }

    // An explicit encryptionParamSet is accepted, and export gives back exactly what came in.
    std::vector<BYTE> params = Hex("301b06072a85030202240006072a850302021e0106072a850302021f01");
    std::vector<BYTE> blob = PublicKeyBlob(CALG_DH_EL_SF, params, Hex(kRfc4491Key));
    HCRYPTKEY key = Import(verify_, blob);
    ASSERT_NE(key, 0u);
    DWORD size = 0;
    ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size));
    std::vector<BYTE> exported(size);
    ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, exported.data(), &size));
    EXPECT_EQ(exported, blob);
    DWORD alg = 0;
    size = sizeof(alg);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &size, 0));
    EXPECT_EQ(alg, DWORD(CALG_DH_EL_SF));
    CryptDestroyKey(key);
}

}  // namespace
}  // namespace provider_test
