// VKO and CFB against OpenSSL with the GOST engine as the independent peer: `pkeyutl -derive`
// gives the KEK our agreement keys use, on every CryptoPro parameter set, and `enc -gost89`
// matches our streams with meshing on CryptoPro-A and TC26 Z.
#include <cstdio>

#include "gost_keys.h"
#include "openssl_beside.h"

namespace provider_test {
namespace {

class OpenSslCipherPeer : public OpenSslBeside<RfcRecipient> {
protected:
    std::vector<BYTE> Random(DWORD n) {
        std::vector<BYTE> out(n);
        EXPECT_TRUE(CryptGenRandom(prov_, n, out.data()));
        return out;
    }
};

// SubjectPublicKeyInfo of a GOST R 34.10-2001 key around a PUBLICKEYBLOB's parameters and key.
const char kSpkiHead[] = "3063301c06062a8503020213";
const char kKeyHead[] = "0343000440";

TEST_F(OpenSslCipherPeer, VkoGivesTheKekOfPkeyutlDeriveOnEveryParameterSet) {
    struct {
        const char* name;  // OpenSSL's paramset
        const char* oid;   // ours
    } sets[] = {{"A", "1.2.643.2.2.35.1"},
                {"XA", "1.2.643.2.2.36.0"},
                {"B", "1.2.643.2.2.35.2"},
                {"C", "1.2.643.2.2.35.3"},
                {"XB", "1.2.643.2.2.36.1"}};
    for (const auto& set : sets) {
        SCOPED_TRACE(set.name);
        ASSERT_EQ(OpenSsl(std::string("genpkey -algorithm gost2001 -pkeyopt paramset:") + set.name +
                          " -out peer.pem"),
                  0);
        ASSERT_EQ(OpenSsl("pkey -in peer.pem -pubout -outform DER -out peer.der"), 0);
        std::vector<BYTE> spki = ReadFile("peer.der");
        ASSERT_EQ(spki.size(), 101u);
        std::vector<BYTE> peer =
            PublicKeyBlob(CALG_DH_EL_SF, std::vector<BYTE>(spki.begin() + 12, spki.begin() + 32),
                          std::vector<BYTE>(spki.begin() + 37, spki.end()));

        // Our side: an ephemeral key on the peer's set, and on XchA the container's key too.
        HCRYPTKEY eph = 0;
        ASSERT_TRUE(CryptGenKey(prov_, CALG_DH_EL_EPHEM, 0, &eph));
        ASSERT_TRUE(SetText(eph, KP_DHOID, set.oid));
        std::vector<HCRYPTKEY> ours = {eph};
        if (std::string(set.name) == "XA") ours.push_back(exchange_);
        for (HCRYPTKEY mine : ours) {
            std::vector<BYTE> blob = Export(mine, 0, PUBLICKEYBLOB);
            ASSERT_EQ(blob.size(), 100u);
            WriteFile("ours.der",
                      Cat({Hex(kSpkiHead), std::vector<BYTE>(blob.begin() + 16, blob.begin() + 36),
                           Hex(kKeyHead), std::vector<BYTE>(blob.begin() + 36, blob.end())}));
            ASSERT_EQ(OpenSsl("pkey -pubin -inform DER -in ours.der -out ours.pem"), 0);
            std::vector<BYTE> ukm = Random(8);
            ukm[0] |= 1;
            ASSERT_EQ(OpenSsl("pkeyutl -derive -inkey peer.pem -peerkey ours.pem -pkeyopt ukmhex:" +
                              ToHex(ukm) + " -out kek.bin"),
                      0);
            std::vector<BYTE> kek = ReadFile("kek.bin");
            ASSERT_EQ(kek.size(), 32u);

            // A key wrapped under OpenSSL's KEK opens only if our agreement key has the same.
            HCRYPTKEY agree = 0;
            ASSERT_TRUE(CryptImportKey(prov_, peer.data(), DWORD(peer.size()), mine, 0, &agree))
                << std::hex << GetLastError();
            std::vector<BYTE> cek = Random(32);
            HCRYPTKEY key = ImportBlob(NoneWrapBlob(kek, ToHex(ukm), cek), agree);
            EXPECT_NE(key, 0u) << "KEKs differ";
            // Under another UKM the KEK is another.
            std::vector<BYTE> other = ukm;
            other[7] ^= 0x80;
            DWORD error = 0;
            EXPECT_EQ(ImportBlob(NoneWrapBlob(kek, ToHex(other), cek), agree, 0, &error), 0u);
            EXPECT_EQ(error, DWORD(NTE_BAD_SIGNATURE));
            CryptDestroyKey(key);
            CryptDestroyKey(agree);
        }
        CryptDestroyKey(eph);
    }
}

TEST_F(OpenSslCipherPeer, CfbStreamsMatchOpensslEnc) {
    const std::vector<BYTE> cek = Random(32), iv = Random(8), data = Random(5000);
    HCRYPTKEY key = KnownKey(cek);
    ASSERT_NE(key, 0u);
    WriteFile("plain.bin", data);
    struct {
        const char* oid;
        const char* env;  // the engine's S-box: the config's 31.1 unless the environment says
    } sets[] = {{"1.2.643.2.2.31.1", ""},
                {"1.2.643.7.1.2.5.1.1", "CRYPT_PARAMS=id-tc26-gost-28147-param-Z"}};
    for (const auto& set : sets) {
        SCOPED_TRACE(set.oid);
        ASSERT_TRUE(SetText(key, KP_CIPHEROID, set.oid));
        ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));
        std::vector<BYTE> ours = data;
        for (size_t pos = 0; pos < ours.size(); pos += 777) {
            DWORD n = DWORD(std::min<size_t>(777, ours.size() - pos));
            ASSERT_TRUE(CryptEncrypt(key, 0, pos + n == ours.size(), 0, &ours[pos], &n, n));
        }
        const std::string k = " -K " + ToHex(cek) + " -iv " + ToHex(iv);
        ASSERT_EQ(OpenSsl("enc -gost89" + k + " -in plain.bin -out theirs.bin", set.env), 0);
        EXPECT_EQ(ReadFile("theirs.bin"), ours);
        WriteFile("ours.bin", ours);
        ASSERT_EQ(OpenSsl("enc -d -gost89" + k + " -in ours.bin -out back.bin", set.env), 0);
        EXPECT_EQ(ReadFile("back.bin"), data);
    }
    CryptDestroyKey(key);
}

}  // namespace
}  // namespace provider_test
