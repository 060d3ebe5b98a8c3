// Signatures and digests of the GOST provider checked by OpenSSL with the GOST engine, and
// OpenSSL's signatures on every CryptoPro parameter set verified by the provider.
#include "openssl_peer.h"

namespace provider_test {
namespace {

// SubjectPublicKeyInfo of a GOST R 34.10-2001 key: AlgorithmIdentifier {1.2.643.2.2.19,
// parameters}, then BIT STRING { OCTET STRING (64) }.
const std::vector<BYTE> kSpkiHead = Hex("3063301c06062a8503020213");
const std::vector<BYTE> kKeyHead = Hex("0343000440");

TEST_F(OpenSslPeer, OpenSslSignaturesVerifyOnEveryParameterSet) {
    for (const char* paramset : {"A", "B", "C", "XA", "XB"}) {
        SCOPED_TRACE(paramset);
        ASSERT_EQ(OpenSsl(std::string("genpkey -algorithm gost2001 -pkeyopt paramset:") + paramset +
                          " -out key.pem"),
                  0);
        ASSERT_EQ(OpenSsl("pkey -in key.pem -pubout -outform DER -out pub.der"), 0);
        std::vector<BYTE> spki = ReadFile("pub.der");
        ASSERT_EQ(spki.size(), 101u);
        ASSERT_TRUE(std::equal(kSpkiHead.begin(), kSpkiHead.end(), spki.begin()));
        std::vector<BYTE> params(spki.begin() + 12, spki.begin() + 32);
        ASSERT_TRUE(std::equal(kKeyHead.begin(), kKeyHead.end(), spki.begin() + 32));
        std::vector<BYTE> key_bytes(spki.begin() + 37, spki.end());

        std::vector<BYTE> blob = PublicKeyBlob(CALG_GR3410EL, params, key_bytes);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptImportKey(verify_, blob.data(), DWORD(blob.size()), 0, 0, &key))
            << std::hex << GetLastError();
        for (int round = 0; round < 3; ++round) {
            std::vector<BYTE> digest = Random(32);
            WriteFile("digest.bin", digest);
            ASSERT_EQ(OpenSsl("pkeyutl -sign -inkey key.pem -in digest.bin -out sig.bin"), 0);
            std::vector<BYTE> wire = ReadFile("sig.bin");  // s ‖ r
            ASSERT_EQ(wire.size(), 64u);
            std::vector<BYTE> ours = Reversed(wire);
            EXPECT_EQ(Verify(verify_, digest, ours, key), 0u);
            ours[7] ^= 0x10;
            EXPECT_EQ(Verify(verify_, digest, ours, key), DWORD(NTE_BAD_SIGNATURE));
        }
        CryptDestroyKey(key);
    }
}

TEST_F(OpenSslPeer, OurSignaturesVerifyInOpenSsl) {
    HCRYPTPROV prov = Acquire(u"interop", CRYPT_NEWKEYSET);
    ASSERT_NE(prov, 0u);
    for (DWORD spec : {DWORD(AT_SIGNATURE), DWORD(AT_KEYEXCHANGE)}) {
        SCOPED_TRACE(spec);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGenKey(prov, spec, 0, &key));
        DWORD size = 0;
        ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size));
        std::vector<BYTE> blob(size);
        ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size));
        CryptDestroyKey(key);
        // The SPKI is the blob's parameters and key bytes, without reordering.
        std::vector<BYTE> spki = kSpkiHead;
        spki.insert(spki.end(), blob.begin() + 16, blob.begin() + 36);
        spki.insert(spki.end(), kKeyHead.begin(), kKeyHead.end());
        spki.insert(spki.end(), blob.begin() + 36, blob.end());
        WriteFile("ours.der", spki);
        ASSERT_EQ(OpenSsl("pkey -pubin -inform DER -in ours.der -out ours.pem"), 0);

        for (int round = 0; round < 3; ++round) {
            std::vector<BYTE> digest = Random(32);
            HCRYPTHASH h = 0;
            ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411, 0, 0, &h));
            ASSERT_TRUE(CryptSetHashParam(h, HP_HASHVAL, digest.data(), 0));
            std::vector<BYTE> sig(64);
            size = 64;
            ASSERT_TRUE(CryptSignHashW(h, spec, nullptr, 0, sig.data(), &size));
            CryptDestroyHash(h);
            WriteFile("digest.bin", digest);
            WriteFile("sig.bin", Reversed(sig));  // the wire form s ‖ r
            EXPECT_EQ(
                OpenSsl("pkeyutl -verify -pubin -inkey ours.pem -in digest.bin -sigfile sig.bin"),
                0);
            std::vector<BYTE> out = ReadFile("out.txt");
            EXPECT_NE(std::string(out.begin(), out.end()).find("Signature Verified Successfully"),
                      std::string::npos);
            digest[31] ^= 1;
            WriteFile("digest.bin", digest);
            EXPECT_NE(
                OpenSsl("pkeyutl -verify -pubin -inkey ours.pem -in digest.bin -sigfile sig.bin"),
                0);
        }
    }
    CryptReleaseContext(prov, 0);
}

TEST_F(OpenSslPeer, DigestsAgreeWithTheEngine) {
    for (DWORD length : {1u, 31u, 32u, 33u, 5000u}) {
        std::vector<BYTE> data = Random(length);
        WriteFile("data.bin", data);
        ASSERT_EQ(OpenSsl("dgst -md_gost94 -binary -out digest.bin data.bin"), 0);
        HCRYPTHASH h = 0;
        ASSERT_TRUE(CryptCreateHash(verify_, CALG_GR3411, 0, 0, &h));
        ASSERT_TRUE(CryptHashData(h, data.data(), length, 0));
        BYTE value[32];
        DWORD size = sizeof(value);
        ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value, &size, 0));
        CryptDestroyHash(h);
        EXPECT_EQ(std::vector<BYTE>(value, value + 32), ReadFile("digest.bin")) << length;
    }
}

}  // namespace
}  // namespace provider_test
