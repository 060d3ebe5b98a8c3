// VKO agreement keys and the key wraps through the API: the RFC 4490 examples decrypted and
// re-wrapped byte for byte, sender to recipient on every parameter set, tampered and malformed
// blobs, the rules of agreement and ephemeral keys, private key import, and key lifetime.
#include "gost_keys.h"

namespace provider_test {
namespace {

const std::string kSampleText = "sample text\n";

std::string Text(const std::vector<BYTE>& v) { return std::string(v.begin(), v.end()); }

using Agreement = RfcRecipient;

TEST_F(Agreement, Rfc4490KeyTransportDecryptsAndRewrapsExactly) {
    // The imported private key is the RFC's: its public half is the certificate's.
    std::vector<BYTE> pub = Export(exchange_, 0, PUBLICKEYBLOB);
    EXPECT_EQ(pub, PublicKeyBlob(CALG_DH_EL_SF, Hex(kParamsXchA), Hex(kRfcPublic)));

    HCRYPTKEY agree = Agree(kKtriEphemeral);
    ASSERT_NE(agree, 0u) << std::hex << GetLastError();
    const std::vector<BYTE> blob = SimpleBlob(CALG_PRO_EXPORT, kKtriUkm, kKtriEnc, kKtriMac);
    HCRYPTKEY cek = ImportBlob(blob, agree, CRYPT_EXPORTABLE);
    ASSERT_NE(cek, 0u) << std::hex << GetLastError();
    ASSERT_TRUE(CryptSetKeyParam(cek, KP_IV, Hex(kKtriIv).data(), 0));
    EXPECT_EQ(Text(Decrypt(cek, Hex(kKtriContent))), kSampleText);

    // Wrapped again under the same KEK and UKM, it is the RFC's blob to the byte.
    ASSERT_TRUE(CryptSetKeyParam(agree, KP_UKM, Hex(kKtriUkm).data(), 0));
    EXPECT_EQ(ToHex(Export(cek, agree, SIMPLEBLOB)), ToHex(blob));
    EXPECT_EQ(KeyParam(agree, KP_UKM), Hex(kKtriUkm));

    // The known CEK really is 7b55d0df…: the key the test brings in by value decrypts alike.
    HCRYPTKEY same = KnownKey(Hex(kKtriCek));
    ASSERT_NE(same, 0u);
    ASSERT_TRUE(CryptSetKeyParam(same, KP_IV, Hex(kKtriIv).data(), 0));
    EXPECT_EQ(Text(Decrypt(same, Hex(kKtriContent))), kSampleText);

    // Imported without CRYPT_EXPORTABLE, the key stays in.
    HCRYPTKEY kept = ImportBlob(blob, agree);
    ASSERT_NE(kept, 0u);
    DWORD size = 0;
    EXPECT_FALSE(CryptExportKey(kept, agree, SIMPLEBLOB, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEY_STATE));
    for (HCRYPTKEY k : {agree, cek, same, kept}) CryptDestroyKey(k);
}

TEST_F(Agreement, Rfc4490KeyAgreementUnwrapsWithTheNoneWrap) {
    HCRYPTKEY agree = Agree(kKariOriginator);
    ASSERT_NE(agree, 0u);
    const std::vector<BYTE> blob = SimpleBlob(CALG_SIMPLE_EXPORT, kKariUkm, kKariEnc, kKariMac);
    HCRYPTKEY cek = ImportBlob(blob, agree, CRYPT_EXPORTABLE);
    ASSERT_NE(cek, 0u) << std::hex << GetLastError();
    ASSERT_TRUE(CryptSetKeyParam(cek, KP_IV, Hex(kKariIv).data(), 0));
    EXPECT_EQ(Text(Decrypt(cek, Hex(kKariContent))), kSampleText);

    // The same bytes read as a CryptoPro wrap give no key.
    DWORD error = 0;
    EXPECT_EQ(
        ImportBlob(SimpleBlob(CALG_PRO_EXPORT, kKariUkm, kKariEnc, kKariMac), agree, 0, &error),
        0u);
    EXPECT_EQ(error, DWORD(NTE_BAD_SIGNATURE));

    const DWORD none = CALG_SIMPLE_EXPORT;
    ASSERT_TRUE(CryptSetKeyParam(agree, KP_ALGID, reinterpret_cast<const BYTE*>(&none), 0));
    ASSERT_TRUE(CryptSetKeyParam(agree, KP_UKM, Hex(kKariUkm).data(), 0));
    EXPECT_EQ(Export(cek, agree, SIMPLEBLOB), blob);
    CryptDestroyKey(cek);
    CryptDestroyKey(agree);
}

TEST_F(Agreement, SenderToRecipientOnEveryParameterSet) {
    HCRYPTPROV sender = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(sender, 0u);
    std::vector<BYTE> message(3001);
    ASSERT_TRUE(CryptGenRandom(sender, DWORD(message.size()), message.data()));

    // send: what a KTRI sender does for a recipient's PUBLICKEYBLOB; the wrapped key, the
    // ephemeral PUBLICKEYBLOB, the IV and the ciphertext.
    struct Sent {
        std::vector<BYTE> blob, ephemeral, iv, content;
    };
    auto send = [&](const std::vector<BYTE>& recipient, const char* paramset) {
        Sent out;
        HCRYPTKEY cek = 0, eph = 0, agree = 0;
        EXPECT_TRUE(CryptGenKey(sender, CALG_G28147, CRYPT_EXPORTABLE, &cek));
        EXPECT_TRUE(CryptGenKey(sender, CALG_DH_EL_EPHEM, 0, &eph));
        EXPECT_TRUE(SetText(eph, KP_DHOID, paramset));
        EXPECT_TRUE(
            CryptImportKey(sender, recipient.data(), DWORD(recipient.size()), eph, 0, &agree))
            << std::hex << GetLastError();
        out.blob = Export(cek, agree, SIMPLEBLOB);
        out.ephemeral = Export(eph, 0, PUBLICKEYBLOB);
        out.iv = KeyParam(cek, KP_IV);
        out.content = Encrypt(cek, message);
        for (HCRYPTKEY k : {cek, eph, agree}) CryptDestroyKey(k);
        return out;
    };
    // receive: the recipient's side with its private key `mine`.
    auto receive = [&](HCRYPTPROV prov, HCRYPTKEY mine, const Sent& in) {
        HCRYPTKEY agree = 0, cek = 0;
        EXPECT_TRUE(
            CryptImportKey(prov, in.ephemeral.data(), DWORD(in.ephemeral.size()), mine, 0, &agree))
            << std::hex << GetLastError();
        EXPECT_TRUE(CryptImportKey(prov, in.blob.data(), DWORD(in.blob.size()), agree, 0, &cek))
            << std::hex << GetLastError();
        EXPECT_TRUE(CryptSetKeyParam(cek, KP_IV, in.iv.data(), 0));
        std::vector<BYTE> plain = Decrypt(cek, in.content);
        CryptDestroyKey(cek);
        CryptDestroyKey(agree);
        return plain;
    };

    // To the container's exchange key.
    Sent to_container = send(Export(exchange_, 0, PUBLICKEYBLOB), "1.2.643.2.2.36.0");
    EXPECT_EQ(to_container.ephemeral.size(), 100u);
    EXPECT_EQ(ToHex(std::vector<BYTE>(to_container.ephemeral.begin() + 16,
                                      to_container.ephemeral.begin() + 36)),
              kParamsXchA);
    EXPECT_EQ(receive(prov_, exchange_, to_container), message);

    // To an ephemeral key of another context, on each curve.
    HCRYPTPROV recipient = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(recipient, 0u);
    for (const char* set : {"1.2.643.2.2.35.0", "1.2.643.2.2.35.1", "1.2.643.2.2.35.2",
                            "1.2.643.2.2.35.3", "1.2.643.2.2.36.0", "1.2.643.2.2.36.1"}) {
        SCOPED_TRACE(set);
        HCRYPTKEY mine = 0;
        ASSERT_TRUE(CryptGenKey(recipient, CALG_DH_EL_EPHEM, CRYPT_PREGEN, &mine));
        ASSERT_TRUE(SetText(mine, KP_DHOID, set));
        std::vector<BYTE> oid = KeyParam(mine, KP_DHOID);
        EXPECT_EQ(Text(oid), std::string(set) + '\0');
        Sent sent = send(Export(mine, 0, PUBLICKEYBLOB), set);
        EXPECT_EQ(KeyParam(mine, KP_DHOID), oid);
        EXPECT_EQ(receive(recipient, mine, sent), message);
        // Two sends never share a UKM, a KEK or a key.
        Sent again = send(Export(mine, 0, PUBLICKEYBLOB), set);
        EXPECT_NE(ToHex(&again.blob[16], 8), ToHex(&sent.blob[16], 8));
        EXPECT_NE(again.content, sent.content);
        CryptDestroyKey(mine);
    }
    CryptReleaseContext(recipient, 0);
    CryptReleaseContext(sender, 0);
}

TEST_F(Agreement, TamperedOrMalformedBlobsGiveNoKey) {
    HCRYPTKEY agree = Agree(kKtriEphemeral);
    HCRYPTKEY wrong = Agree(kKariOriginator);  // another KEK
    ASSERT_NE(agree, 0u);
    ASSERT_NE(wrong, 0u);
    const std::vector<BYTE> good = SimpleBlob(CALG_PRO_EXPORT, kKtriUkm, kKtriEnc, kKtriMac);
    ASSERT_EQ(good.size(), 78u);
    auto flipped = [&](size_t at, BYTE mask = 0x01) {
        std::vector<BYTE> b = good;
        b[at] ^= mask;
        return b;
    };
    auto with = [&](size_t at, std::vector<BYTE> bytes) {
        std::vector<BYTE> b = good;
        std::copy(bytes.begin(), bytes.end(), b.begin() + at);
        return b;
    };
    std::vector<BYTE> trailing = good, one_oid(good.begin(), good.end() - 9);
    trailing.push_back(0);
    struct Case {
        const char* what;
        std::vector<BYTE> blob;
        HCRYPTKEY agree;
        DWORD error;
    } cases[] = {
        {"first key byte", flipped(24), agree, DWORD(NTE_BAD_SIGNATURE)},
        {"last key byte", flipped(55, 0x80), agree, DWORD(NTE_BAD_SIGNATURE)},
        {"first MAC byte", flipped(56), agree, DWORD(NTE_BAD_SIGNATURE)},
        {"last MAC byte", flipped(59, 0x80), agree, DWORD(NTE_BAD_SIGNATURE)},
        {"UKM", flipped(16), agree, DWORD(NTE_BAD_SIGNATURE)},
        {"wrap S-box 31.2", with(68, {0x02}), agree, DWORD(NTE_BAD_SIGNATURE)},
        {"the None wrap", with(12, {0x20}), agree, DWORD(NTE_BAD_SIGNATURE)},
        {"another KEK", good, wrong, DWORD(NTE_BAD_SIGNATURE)},
        {"blob version", with(1, {3}), agree, DWORD(NTE_BAD_DATA)},
        {"key algorithm", with(4, {0x1f}), agree, DWORD(NTE_BAD_DATA)},
        {"magic", with(8, {'G', 'K', 'W', '2'}), agree, DWORD(NTE_BAD_DATA)},
        {"wrap algorithm", with(12, {0x1e}), agree, DWORD(NTE_BAD_DATA)},
        {"zero UKM", with(16, std::vector<BYTE>(8, 0)), agree, DWORD(NTE_BAD_DATA)},
        {"unknown set 31.5", with(68, {0x05}), agree, DWORD(NTE_BAD_DATA)},
        {"hash set 30.1", with(67, {0x1e}), agree, DWORD(NTE_BAD_DATA)},
        {"OID length", with(61, {0x08}), agree, DWORD(NTE_BAD_DATA)},
        {"not an OID", with(69, {0x04}), agree, DWORD(NTE_BAD_DATA)},
        {"trailing byte", trailing, agree, DWORD(NTE_BAD_DATA)},
        {"content set missing", one_oid, agree, DWORD(NTE_BAD_DATA)},
        {"no agreement key", good, 0, DWORD(NTE_BAD_KEY)},
        {"a key pair as the KEK", good, exchange_, DWORD(NTE_BAD_KEY)},
    };
    for (const Case& c : cases) {
        DWORD error = 0;
        EXPECT_EQ(ImportBlob(c.blob, c.agree, 0, &error), 0u) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
    DWORD error = 0;
    EXPECT_EQ(ImportBlob(good, agree, CRYPT_USER_PROTECTED, &error), 0u);
    EXPECT_EQ(error, DWORD(NTE_BAD_FLAGS));
    for (size_t n = 0; n < good.size(); ++n) {
        std::vector<BYTE> cut(good.begin(), good.begin() + n);
        cut.reserve(1);
        EXPECT_EQ(ImportBlob(cut, agree), 0u) << n;
    }
    // After all that the good blob still imports.
    HCRYPTKEY cek = ImportBlob(good, agree);
    EXPECT_NE(cek, 0u);
    for (HCRYPTKEY k : {agree, wrong, cek}) CryptDestroyKey(k);
}

TEST_F(Agreement, RulesOfAgreementAndEphemeralKeys) {
    HCRYPTKEY sig = 0, cek = 0, eph = 0, pub = 0, agree = 0, made = 0;
    ASSERT_TRUE(CryptGenKey(prov_, AT_SIGNATURE, 0, &sig));
    ASSERT_TRUE(CryptGenKey(prov_, CALG_G28147, 0, &cek));
    ASSERT_TRUE(CryptGenKey(prov_, CALG_DH_EL_EPHEM, 0, &eph));
    const std::vector<BYTE> peer =
        PublicKeyBlob(CALG_DH_EL_SF, Hex(kParamsXchA), Hex(kKtriEphemeral));
    ASSERT_TRUE(CryptImportKey(prov_, peer.data(), DWORD(peer.size()), 0, 0, &pub));
    std::vector<BYTE> off_curve = peer;
    off_curve.back() ^= 1;
    // A point of the test curve: the exchange key (XchA) cannot agree with it.
    HCRYPTKEY test_curve = 0;
    ASSERT_TRUE(CryptGenKey(prov_, CALG_DH_EL_EPHEM, 0, &test_curve));
    ASSERT_TRUE(SetText(test_curve, KP_DHOID, "1.2.643.2.2.35.0"));
    const std::vector<BYTE> foreign = Export(test_curve, 0, PUBLICKEYBLOB);
    ASSERT_EQ(foreign.size(), 100u);

    auto import = [&](const std::vector<BYTE>& blob, HCRYPTKEY with) {
        return CryptImportKey(prov_, blob.data(), DWORD(blob.size()), with, 0, &made);
    };
    const DWORD zero = 0, rc4 = 0x6801;
    const BYTE zero_ukm[8] = {};
    ASSERT_TRUE(import(peer, exchange_));
    agree = made;
    made = 0;
    BYTE buffer[128];
    DWORD n = 0;
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"a signature key agrees with nothing", [&] { return import(peer, sig); },
         DWORD(NTE_BAD_KEY)},
        {"a public key has no private half", [&] { return import(peer, pub); }, DWORD(NTE_BAD_KEY)},
        {"a session key is no key pair", [&] { return import(peer, cek); }, DWORD(NTE_BAD_KEY)},
        {"another curve", [&] { return import(foreign, exchange_); }, DWORD(NTE_BAD_PUBLIC_KEY)},
        {"off the curve", [&] { return import(off_curve, exchange_); }, DWORD(NTE_BAD_PUBLIC_KEY)},
        {"flags",
         [&] {
             return CryptImportKey(prov_, peer.data(), DWORD(peer.size()), exchange_, 1, &made);
         },
         DWORD(NTE_BAD_FLAGS)},
        {"zero UKM", [&] { return CryptSetKeyParam(agree, KP_UKM, zero_ukm, 0); },
         DWORD(NTE_BAD_DATA)},
        {"wrap algorithm 0",
         [&] { return CryptSetKeyParam(agree, KP_ALGID, reinterpret_cast<const BYTE*>(&zero), 0); },
         DWORD(NTE_BAD_DATA)},
        {"wrap algorithm RC4",
         [&] { return CryptSetKeyParam(agree, KP_ALGID, reinterpret_cast<const BYTE*>(&rc4), 0); },
         DWORD(NTE_BAD_DATA)},
        {"wrap S-box 30.1", [&] { return SetText(agree, KP_CIPHEROID, "1.2.643.2.2.30.1"); },
         DWORD(NTE_BAD_DATA)},
        {"IV of an agreement key", [&] { return CryptSetKeyParam(agree, KP_IV, buffer, 0); },
         DWORD(NTE_BAD_TYPE)},
        {"agreement keys encrypt nothing",
         [&] {
             n = 8;
             return CryptEncrypt(agree, 0, TRUE, 0, buffer, &n, 8);
         },
         DWORD(NTE_BAD_KEY)},
        {"agreement keys have no public blob",
         [&] {
             n = 128;
             return CryptExportKey(agree, 0, PUBLICKEYBLOB, 0, buffer, &n);
         },
         DWORD(NTE_BAD_TYPE)},
        {"unknown curve", [&] { return SetText(eph, KP_DHOID, "1.2.643.2.2.36.2"); },
         DWORD(NTE_BAD_DATA)},
        {"the curve once the key is out",
         [&] { return SetText(test_curve, KP_DHOID, "1.2.643.2.2.36.0"); },
         DWORD(NTE_BAD_KEY_STATE)},
        {"ephemeral key length",
         [&] { return CryptGenKey(prov_, CALG_DH_EL_EPHEM, 256u << 16, &made); },
         DWORD(NTE_BAD_FLAGS)},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(made, 0u);

    // Defaults: the CryptoPro wrap on 31.1; a random non-zero UKM, fixed once read.
    auto dword = [](HCRYPTKEY k, DWORD p) {
        std::vector<BYTE> v = KeyParam(k, p);
        return v.size() == 4 ? DWORD(v[0] | v[1] << 8 | v[2] << 16 | v[3] << 24) : 0xffffffffu;
    };
    EXPECT_EQ(dword(agree, KP_ALGID), DWORD(CALG_PRO_EXPORT));
    EXPECT_EQ(Text(KeyParam(agree, KP_CIPHEROID)), std::string("1.2.643.2.2.31.1") + '\0');
    std::vector<BYTE> ukm = KeyParam(agree, KP_UKM);
    ASSERT_EQ(ukm.size(), 8u);
    EXPECT_NE(ukm, std::vector<BYTE>(8, 0));
    EXPECT_EQ(KeyParam(agree, KP_UKM), ukm);
    EXPECT_EQ(dword(eph, KP_ALGID), DWORD(CALG_DH_EL_EPHEM));
    EXPECT_EQ(Text(KeyParam(eph, KP_DHOID)), std::string("1.2.643.2.2.36.0") + '\0');
    // The wrap follows the agreement key's S-box, and the blob says which it was.
    ASSERT_TRUE(CryptGenKey(prov_, CALG_G28147, CRYPT_EXPORTABLE, &made));
    ASSERT_TRUE(SetText(agree, KP_CIPHEROID, "1.2.643.7.1.2.5.1.1"));
    std::vector<BYTE> blob = Export(made, agree, SIMPLEBLOB);
    EXPECT_EQ(ToHex(std::vector<BYTE>(blob.begin() + 60, blob.end())),
              std::string(kOidZ) + kOid311);
    EXPECT_EQ(ToHex(std::vector<BYTE>(blob.begin() + 16, blob.begin() + 24)), ToHex(ukm));
    HCRYPTKEY back = ImportBlob(blob, agree);
    ASSERT_NE(back, 0u);
    ASSERT_TRUE(CryptSetKeyParam(back, KP_IV, KeyParam(made, KP_IV).data(), 0));
    EXPECT_EQ(Encrypt(back, std::vector<BYTE>(40, 7)), Encrypt(made, std::vector<BYTE>(40, 7)));

    for (HCRYPTKEY k : {sig, cek, eph, pub, agree, test_curve, made, back}) CryptDestroyKey(k);
}

TEST_F(Agreement, PrivateKeyImportRules) {
    HCRYPTPROV verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(verify, 0u);
    const std::vector<BYTE> good = PrivateKeyBlob(CALG_DH_EL_SF, kParamsXchA, kRfcD);
    ASSERT_EQ(good.size(), 68u);
    HCRYPTKEY made = 0;
    auto import = [&](HCRYPTPROV prov, const std::vector<BYTE>& blob, DWORD flags = 0) {
        return CryptImportKey(prov, blob.data(), DWORD(blob.size()), 0, flags, &made);
    };
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"into a verify context", [&] { return import(verify, good); }, DWORD(NTE_BAD_KEYSET)},
        {"twice", [&] { return import(prov_, good); }, DWORD(NTE_EXISTS)},
        {"d = 0",
         [&] {
             return import(prov_, PrivateKeyBlob(CALG_GR3410EL, kParamsA, std::string(64, '0')));
         },
         DWORD(NTE_BAD_DATA)},
        {"d = q",
         [&] {
             return import(prov_,
                           PrivateKeyBlob(
                               CALG_GR3410EL, kParamsA,
                               "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893"));
         },
         DWORD(NTE_BAD_DATA)},
        {"curve B",
         [&] {
             return import(
                 prov_,
                 PrivateKeyBlob(CALG_GR3410EL, "301206072a85030202230206072a850302021e01", kRfcD));
         },
         DWORD(NTE_BAD_DATA)},
        {"magic",
         [&] {
             std::vector<BYTE> b = good;
             b[11] = '1';
             return import(prov_, b);
         },
         DWORD(NTE_BAD_DATA)},
        {"trailing byte",
         [&] {
             std::vector<BYTE> b = good;
             b.push_back(0);
             return import(prov_, b);
         },
         DWORD(NTE_BAD_DATA)},
        {"flags", [&] { return import(prov_, good, 0x100); }, DWORD(NTE_BAD_FLAGS)},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    for (size_t n = 1; n < good.size(); ++n)
        EXPECT_FALSE(import(prov_, std::vector<BYTE>(good.begin(), good.begin() + n))) << n;
    EXPECT_EQ(made, 0u);

    // The same key as a signature key signs, and its signatures verify under the RFC key.
    ASSERT_TRUE(import(prov_, PrivateKeyBlob(CALG_GR3410EL, kParamsXchA, kRfcD)));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_GR3411, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("sample text\n"), 12, 0));
    BYTE sig[64];
    DWORD size = sizeof(sig);
    ASSERT_TRUE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, sig, &size));
    HCRYPTKEY pub = 0;
    std::vector<BYTE> pub_blob = PublicKeyBlob(CALG_DH_EL_SF, Hex(kParamsXchA), Hex(kRfcPublic));
    ASSERT_TRUE(CryptImportKey(prov_, pub_blob.data(), DWORD(pub_blob.size()), 0, 0, &pub));
    EXPECT_TRUE(CryptVerifySignatureW(hash, sig, 64, pub, nullptr, 0));
    CryptDestroyHash(hash);
    CryptDestroyKey(pub);
    CryptDestroyKey(made);
    CryptReleaseContext(verify, 0);
}

TEST_F(Agreement, KeysOutliveTheirContext) {
    HCRYPTPROV sender = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(sender, 0u);
    HCRYPTKEY cek = 0, eph = 0, agree = 0;
    ASSERT_TRUE(CryptGenKey(sender, CALG_G28147, CRYPT_EXPORTABLE, &cek));
    ASSERT_TRUE(CryptGenKey(sender, CALG_DH_EL_EPHEM, 0, &eph));
    std::vector<BYTE> recipient = Export(exchange_, 0, PUBLICKEYBLOB);
    ASSERT_TRUE(CryptImportKey(sender, recipient.data(), DWORD(recipient.size()), eph, 0, &agree));
    // A key of one context is no KEK for a key of another.
    HCRYPTKEY elsewhere = Agree(kKtriEphemeral);
    DWORD size = 0;
    EXPECT_FALSE(CryptExportKey(cek, elsewhere, SIMPLEBLOB, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEY));
    CryptDestroyKey(elsewhere);

    ASSERT_TRUE(CryptReleaseContext(sender, 0));
    std::vector<BYTE> head = Encrypt(cek, std::vector<BYTE>(1500, 1), FALSE);
    std::vector<BYTE> blob = Export(cek, agree, SIMPLEBLOB);
    std::vector<BYTE> ephemeral = Export(eph, 0, PUBLICKEYBLOB);
    std::vector<BYTE> iv = KeyParam(cek, KP_IV);
    ASSERT_EQ(blob.size(), 78u);
    for (HCRYPTKEY k : {cek, eph, agree}) ASSERT_TRUE(CryptDestroyKey(k));
    DWORD n = 4;
    BYTE data[4] = {};
    EXPECT_FALSE(CryptEncrypt(cek, 0, TRUE, 0, data, &n, 4));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEY));

    // What the released context made still opens at the recipient.
    HCRYPTKEY back = 0, key = 0;
    ASSERT_TRUE(
        CryptImportKey(prov_, ephemeral.data(), DWORD(ephemeral.size()), exchange_, 0, &back));
    key = ImportBlob(blob, back);
    ASSERT_NE(key, 0u);
    ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));
    EXPECT_EQ(Decrypt(key, head), std::vector<BYTE>(1500, 1));
    CryptDestroyKey(key);
    CryptDestroyKey(back);
}

}  // namespace
}  // namespace provider_test
