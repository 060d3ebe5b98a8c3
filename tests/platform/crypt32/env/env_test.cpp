// crypt32 EnvelopedData through CryptMsgOpenToEncode / OpenToDecode / Update / GetParam /
// Control, with real containers of the GOST provider, the RFC 4490 example, and OpenSSL with
// the GOST engine opening our envelopes and making envelopes for us.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "envelope_calls.h"
#include "msg_sandbox.h"
#include "test_support.h"

namespace {

using msg_test::Bytes;
using msg_test::kEncoding;
using msg_test::Signer;

Bytes FromBase64(const std::string& text) {
    static const std::string abc =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        size_t v = abc.find(c);
        if (v == std::string::npos) continue;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(BYTE(acc >> bits));
        }
    }
    return out;
}

Bytes ReadData(const char* name) {
    return FromBase64(morvell::test::ReadFile(std::string(ENV_TEST_DATA) + "/" + name));
}

using env_test::Envelope;
using env_test::Opened;
using env_test::OpenEnvelope;
using env_test::Pattern;

class EnvelopedTest : public msg_test::Sandbox {};

TEST_F(EnvelopedTest, RoundTripAcrossMeshingPointsAndTheDecodedParts) {
    Signer alice = MakeSigner("alice", AT_KEYEXCHANGE, nullptr, 0x31);
    HCRYPTPROV key = Sandbox::Open(alice.container);
    for (size_t size : {size_t(0), size_t(1), size_t(1024), size_t(1025), size_t(500000)}) {
        const Bytes data = Pattern(size);
        const Bytes env = Envelope(data, {&alice.cert});
        ASSERT_FALSE(env.empty()) << size;
        Opened o = OpenEnvelope(env, key);
        ASSERT_TRUE(o.ok) << size << " " << std::hex << o.error;
        EXPECT_EQ(o.data, data) << size;
    }

    // What a decoder sees: the type, one recipient named by issuer and serial, the standard
    // cipher identifier with CryptoPro-A parameters, nothing readable before decryption.
    const Bytes env = Envelope(Pattern(10), {&alice.cert});
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(msg, env.data(), DWORD(env.size()), TRUE));
    DWORD v = 0, n = sizeof v;
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_TYPE_PARAM, 0, &v, &n));
    EXPECT_EQ(v, DWORD(CMSG_ENVELOPED));
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_RECIPIENT_COUNT_PARAM, 0, &v, &n));
    EXPECT_EQ(v, 1u);
    n = 0;
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, 0, nullptr, &n));
    Bytes id(n);
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, 0, id.data(), &n));
    PCCERT_CONTEXT c =
        CertCreateCertificateContext(kEncoding, alice.cert.data(), DWORD(alice.cert.size()));
    EXPECT_TRUE(
        CertCompareCertificate(kEncoding, reinterpret_cast<PCERT_INFO>(id.data()), c->pCertInfo));
    CertFreeCertificateContext(c);
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, 1, nullptr, &n));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_INVALID_INDEX));
    n = 0;
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &n));
    Bytes alg(n);
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, alg.data(), &n));
    auto* a = reinterpret_cast<CRYPT_ALGORITHM_IDENTIFIER*>(alg.data());
    EXPECT_STREQ(a->pszObjId, "1.2.643.2.2.21");
    const BYTE crypto_pro_a[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x01};
    ASSERT_EQ(a->Parameters.cbData, 2u + 10u + sizeof crypto_pro_a);
    EXPECT_EQ(std::memcmp(a->Parameters.pbData + 12, crypto_pro_a, sizeof crypto_pro_a), 0);
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &n));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NOT_DECRYPTED));
    CryptMsgClose(msg);
}

// Sizes where the content's length field, or one of the four around it, takes another byte.
TEST_F(EnvelopedTest, SizeQueryIsExactAcrossLengthFieldSizes) {
    Signer alice = MakeSigner("alice", AT_KEYEXCHANGE, nullptr, 0x31);
    HCRYPTPROV key = Sandbox::Open(alice.container);
    for (size_t size :
         {0, 1, 60, 80, 127, 128, 129, 230, 255, 256, 257, 65300, 65535, 65536, 65537}) {
        const Bytes data = Pattern(size);
        const Bytes env = Envelope(data, {&alice.cert, &alice.cert});
        ASSERT_FALSE(env.empty()) << size;
        EXPECT_EQ(OpenEnvelope(env, key).data, data) << size;
    }
}

TEST_F(EnvelopedTest, EachOfTwoRecipientsOpensItsOwnEntryOnly) {
    Signer alice = MakeSigner("alice", AT_KEYEXCHANGE, nullptr, 0x41);
    Signer bob = MakeSigner("bob", AT_KEYEXCHANGE, nullptr, 0x42);
    const Bytes data = Pattern(3000);
    const Bytes env = Envelope(data, {&alice.cert, &bob.cert});
    ASSERT_FALSE(env.empty());
    HCRYPTPROV a = Sandbox::Open(alice.container), b = Sandbox::Open(bob.container);
    EXPECT_EQ(OpenEnvelope(env, a, 0).data, data);
    EXPECT_EQ(OpenEnvelope(env, b, 1).data, data);
    // The other's entry: the agreed key differs, the wrap's MAC does not verify.
    Opened wrong = OpenEnvelope(env, a, 1);
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.error, DWORD(NTE_BAD_SIGNATURE));
    EXPECT_EQ(OpenEnvelope(env, b, 2).error, DWORD(CRYPT_E_INVALID_INDEX));
}

TEST_F(EnvelopedTest, RefusedDescriptionsAndInputs) {
    Signer alice = MakeSigner("alice");
    DWORD err = 0;
    EXPECT_TRUE(Envelope(Pattern(8), {&alice.cert}, "1.2.840.113549.3.7", &err).empty());
    EXPECT_EQ(err, DWORD(CRYPT_E_UNKNOWN_ALGO));
    // The other identifier of the cipher is as good.
    EXPECT_FALSE(Envelope(Pattern(8), {&alice.cert}, "1.2.643.2.2.21").empty());

    // A signed message is not an envelope; truncated envelopes are not messages.
    HCRYPTPROV key = Sandbox::Open(alice.container);
    Bytes signed_msg = msg_test::Sign(key, alice, Pattern(20));
    EXPECT_FALSE(OpenEnvelope(signed_msg, key).ok);
    const Bytes env = Envelope(Pattern(40), {&alice.cert});
    for (size_t cut = 0; cut < env.size(); cut += 7) {
        Bytes part(env.begin(), env.begin() + long(cut));
        EXPECT_FALSE(OpenEnvelope(part, key).ok) << cut;
    }
    // An envelope cannot be decrypted twice, and a key is needed.
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, CMSG_ENVELOPED, 0, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(msg, env.data(), DWORD(env.size()), TRUE));
    CMSG_CTRL_DECRYPT_PARA para{sizeof para, 0, AT_KEYEXCHANGE, 0};
    EXPECT_FALSE(CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &para));
    para.hCryptProv = key;
    EXPECT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &para));
    EXPECT_FALSE(CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &para));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_ALREADY_DECRYPTED));
    CryptMsgClose(msg);
}

// CMSG_CRYPT_RELEASE_CONTEXT_FLAG hands the context over: released at close, and also when
// the open itself fails.
TEST_F(EnvelopedTest, ReleaseFlagReleasesTheContextOnEveryPath) {
    Signer alice = MakeSigner("alice");
    PCCERT_CONTEXT c =
        CertCreateCertificateContext(kEncoding, alice.cert.data(), DWORD(alice.cert.size()));
    ASSERT_NE(c, nullptr);
    PCERT_INFO recipients[] = {c->pCertInfo};
    for (const char* alg : {"1.2.643.2.2.20", "1.2.840.113549.3.7"}) {
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(
            CryptAcquireContextW(&prov, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
        CMSG_ENVELOPED_ENCODE_INFO info{};
        info.cbSize = sizeof info;
        info.hCryptProv = prov;
        info.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(alg);
        info.cRecipients = 1;
        info.rgpRecipients = recipients;
        HCRYPTMSG msg = CryptMsgOpenToEncode(kEncoding, CMSG_CRYPT_RELEASE_CONTEXT_FLAG,
                                             CMSG_ENVELOPED, &info, nullptr, nullptr);
        EXPECT_EQ(msg != nullptr, std::string(alg) == "1.2.643.2.2.20") << alg;
        if (msg) {
            const BYTE data[] = {1, 2, 3};
            EXPECT_TRUE(CryptMsgUpdate(msg, data, sizeof data, TRUE));
            EXPECT_TRUE(CryptContextAddRef(prov, nullptr, 0));  // still alive until the close
            EXPECT_TRUE(CryptReleaseContext(prov, 0));
            CryptMsgClose(msg);
        }
        EXPECT_FALSE(CryptReleaseContext(prov, 0)) << alg;  // already released
        EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_UID));
    }
    CertFreeCertificateContext(c);
}

// Every byte flipped in turn. The key transport is authenticated by the wrap's MAC, so a
// change there must fail; only the content part (IV, parameters, ciphertext — CFB carries no
// MAC in this format) may decrypt to other bytes.
TEST_F(EnvelopedTest, FlippedBytesFailOrTouchOnlyTheUnauthenticatedContent) {
    Signer alice = MakeSigner("alice", AT_KEYEXCHANGE, nullptr, 0x51);
    HCRYPTPROV key = Sandbox::Open(alice.container);
    const Bytes data = Pattern(16);
    const Bytes env = Envelope(data, {&alice.cert});
    ASSERT_FALSE(env.empty());
    // EncryptedContentInfo is the tail: content type, {21, {iv, 31.1}}, [0] ciphertext.
    const size_t content_part = 2 + 11 + 2 + 8 + 2 + 10 + 9 + 2 + data.size();
    for (size_t at = 0; at < env.size(); ++at) {
        Bytes bad = env;
        bad[at] ^= 0x04;
        Opened o = OpenEnvelope(bad, key);
        if (!o.ok || o.data == data) continue;
        EXPECT_GE(at, env.size() - content_part) << "altered data presented from byte " << at;
    }
}

// PRIVATEKEYBLOB of an exchange key: header, magic, bit length, parameters, LE(d).
void ImportExchangeKey(const std::u16string& container, const Bytes& params, const Bytes& d_le) {
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, container.c_str(), nullptr, PROV_GOST_2001_DH,
                                     CRYPT_NEWKEYSET));
    Bytes blob = {
        PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0, 0x24, 0xaa, 0, 0, 'M', 'A', 'G', '2', 0, 2, 0, 0};
    blob.insert(blob.end(), params.begin(), params.end());
    blob.insert(blob.end(), d_le.begin(), d_le.end());
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptImportKey(prov, blob.data(), DWORD(blob.size()), 0, 0, &k))
        << std::hex << GetLastError();
    CryptDestroyKey(k);
    CryptReleaseContext(prov, 0);
}

TEST_F(EnvelopedTest, TheRfc4490KeyTransportExampleOpensWithTheRfc4491Key) {
    const Bytes xcha = {0x30, 0x12, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x24,
                        0x00, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};
    const char* d_hex = "0B293BE050D0082BDAE785631A6BAB68F35B42786D6DDA56AFAF169891040F77";
    Bytes d;
    for (int i = 62; i >= 0; i -= 2)
        d.push_back(BYTE(std::stoi(std::string(d_hex + i, 2), nullptr, 16)));
    ImportExchangeKey(u"rfc4491", xcha, d);
    const Bytes env = ReadData("rfc4490_ktri.b64");
    Opened o = OpenEnvelope(env, Sandbox::Open(u"rfc4491"));
    ASSERT_TRUE(o.ok) << std::hex << o.error;
    EXPECT_EQ(std::string(o.data.begin(), o.data.end()), "sample text\n");

    // The recipient's name, as CertGetNameStringW gives it (a context over the issuer named
    // in the envelope: the example certificate is self-issued).
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(msg, env.data(), DWORD(env.size()), TRUE));
    DWORD n = 0;
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, 0, nullptr, &n));
    Bytes id(n);
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, 0, id.data(), &n));
    CERT_INFO info{};
    info.Subject = reinterpret_cast<PCERT_INFO>(id.data())->Issuer;
    CERT_CONTEXT c{};
    c.dwCertEncodingType = kEncoding;
    c.pCertInfo = &info;
    WCHAR name[256];
    EXPECT_EQ(CertGetNameStringW(&c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256), 23u);
    EXPECT_EQ(std::u16string(name), u"GostR3410-2001 example");
    EXPECT_EQ(CertGetNameStringW(&c, CERT_NAME_EMAIL_TYPE, 0, nullptr, name, 256), 27u);
    EXPECT_EQ(std::u16string(name), u"GostR3410-2001@example.com");
    char org[] = "2.5.4.10";
    EXPECT_EQ(CertGetNameStringW(&c, CERT_NAME_ATTR_TYPE, 0, org, name, 256), 10u);
    EXPECT_EQ(std::u16string(name), u"CryptoPro");
    EXPECT_EQ(CertGetNameStringW(&c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 23u);
    EXPECT_EQ(CertGetNameStringW(&c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 5), 5u);
    EXPECT_EQ(std::u16string(name), u"Gost");
    // A name with nothing to show gives the empty string, length 1.
    const BYTE empty_name[] = {0x30, 0x00};
    info.Subject = {sizeof empty_name, const_cast<BYTE*>(empty_name)};
    EXPECT_EQ(CertGetNameStringW(&c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256), 1u);
    EXPECT_EQ(name[0], 0);
    CryptMsgClose(msg);
}

// OpenSSL's keys imported into our containers: the engine opens our envelopes, and we open
// the engine's, with its CryptoPro-A and its default TC26 Z S-box.
class EnvelopedPeerTest : public EnvelopedTest {
protected:
    void SetUp() override {
        EnvelopedTest::SetUp();
        ASSERT_TRUE(peer_.available()) << "OpenSSL with the GOST engine is needed";
    }
    // Peer: a certificate and key made by OpenSSL, its key imported as container `name`.
    Bytes Peer(const std::string& name, const std::string& paramset) {
        std::string der =
            peer_.MakeSelfSigned(name, paramset, "/CN=" + name + "/O=Morvell Test/C=RU");
        EXPECT_FALSE(der.empty());
        EXPECT_EQ(peer_
                      .Openssl({"pkey", "-in", peer_.dir() + "/" + name + ".key", "-outform", "DER",
                                "-out", peer_.dir() + "/" + name + ".p8"})
                      .status,
                  0);
        EXPECT_EQ(peer_
                      .Openssl({"x509", "-inform", "DER", "-in", peer_.dir() + "/" + name + ".der",
                                "-out", peer_.dir() + "/" + name + ".pem"})
                      .status,
                  0);
        std::string p8 = morvell::test::ReadFile(peer_.dir() + "/" + name + ".p8");
        Bytes cert(der.begin(), der.end());
        PCCERT_CONTEXT c = CertCreateCertificateContext(kEncoding, cert.data(), DWORD(cert.size()));
        EXPECT_NE(c, nullptr);
        if (!c || p8.size() < 34) return {};
        const auto& params = c->pCertInfo->SubjectPublicKeyInfo.Algorithm.Parameters;
        Bytes p(params.pbData, params.pbData + params.cbData);
        CertFreeCertificateContext(c);
        // The engine's PKCS#8 privateKey: OCTET STRING of the 32-byte LE scalar, last.
        EXPECT_EQ(BYTE(p8[p8.size() - 34]), 0x04);
        EXPECT_EQ(BYTE(p8[p8.size() - 33]), 0x20);
        Bytes d(p8.end() - 32, p8.end());
        ImportExchangeKey(std::u16string(name.begin(), name.end()), p, d);
        SecureZeroMemory(d.data(), d.size());
        return cert;
    }
    morvell::test::GostPeer peer_;
};

TEST_F(EnvelopedPeerTest, OpensslDecryptsOurEnvelopes) {
    Bytes carol = Peer("carol", "XA");
    Bytes dave = Peer("dave", "A");
    ASSERT_FALSE(carol.empty() || dave.empty());
    const Bytes data = Pattern(5000);
    const Bytes env = Envelope(data, {&carol, &dave});
    ASSERT_FALSE(env.empty());
    morvell::test::WriteFile(peer_.dir() + "/ours.der", std::string(env.begin(), env.end()));
    for (const char* who : {"carol", "dave"}) {
        std::string out = peer_.dir() + "/" + who + ".out";
        auto r =
            peer_.Openssl({"cms", "-decrypt", "-binary", "-debug_decrypt", "-inform", "DER", "-in",
                           peer_.dir() + "/ours.der", "-recip", peer_.dir() + "/" + who + ".pem",
                           "-inkey", peer_.dir() + "/" + who + ".key", "-out", out});
        ASSERT_EQ(r.status, 0) << who << ": " << r.err;
        EXPECT_EQ(morvell::test::ReadFile(out), std::string(data.begin(), data.end())) << who;
    }
}

// Recipients on the other parameter sets (libgcrypt's curves in the provider): the ephemeral
// key is made on the recipient's set and the engine opens the envelope.
TEST_F(EnvelopedPeerTest, OpensslDecryptsOurEnvelopesOnEveryParameterSet) {
    const Bytes data = Pattern(1500);
    for (const char* set : {"B", "C", "XB"}) {
        const std::string name = std::string("set-") + set;
        std::string der = peer_.MakeSelfSigned(name, set, "/CN=" + name + "/C=RU");
        ASSERT_FALSE(der.empty()) << set;
        ASSERT_EQ(peer_
                      .Openssl({"x509", "-inform", "DER", "-in", peer_.dir() + "/" + name + ".der",
                                "-out", peer_.dir() + "/" + name + ".pem"})
                      .status,
                  0);
        Bytes cert(der.begin(), der.end());
        const Bytes env = Envelope(data, {&cert});
        ASSERT_FALSE(env.empty()) << set;
        morvell::test::WriteFile(peer_.dir() + "/set.der", std::string(env.begin(), env.end()));
        const std::string out = peer_.dir() + "/set.out";
        auto r =
            peer_.Openssl({"cms", "-decrypt", "-binary", "-debug_decrypt", "-inform", "DER", "-in",
                           peer_.dir() + "/set.der", "-recip", peer_.dir() + "/" + name + ".pem",
                           "-inkey", peer_.dir() + "/" + name + ".key", "-out", out});
        ASSERT_EQ(r.status, 0) << set << ": " << r.err;
        EXPECT_EQ(morvell::test::ReadFile(out), std::string(data.begin(), data.end())) << set;
    }
}

TEST_F(EnvelopedPeerTest, WeDecryptOpensslEnvelopesWithEitherSbox) {
    Bytes erin = Peer("erin", "XA");
    ASSERT_FALSE(erin.empty());
    const Bytes data = Pattern(5000);
    morvell::test::WriteFile(peer_.dir() + "/plain.bin", std::string(data.begin(), data.end()));
    HCRYPTPROV key = Sandbox::Open(u"erin");
    // The configuration names CryptoPro-A; without it the engine uses TC26 Z.
    struct Case {
        const char* conf_line;
    } cases[] = {{"CRYPT_PARAMS = id-Gost28147-89-CryptoPro-A-ParamSet\n"}, {""}};
    for (const Case& c : cases) {
        std::string conf = peer_.dir() + "/case.cnf";
        morvell::test::WriteFile(conf, std::string("openssl_conf = openssl_def\n[openssl_def]\n"
                                                   "engines = engine_section\n[engine_section]\n"
                                                   "gost = gost_section\n[gost_section]\n"
                                                   "engine_id = gost\ndefault_algorithms = ALL\n") +
                                           c.conf_line);
        std::string out = peer_.dir() + "/theirs.der";
        auto r = morvell::test::Run(
            {"openssl", "cms", "-encrypt", "-binary", "-gost89", "-in", peer_.dir() + "/plain.bin",
             "-outform", "DER", "-out", out, peer_.dir() + "/erin.pem"},
            {{"OPENSSL_CONF", conf}});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string theirs = morvell::test::ReadFile(out);
        Bytes env(theirs.begin(), theirs.end());
        const BYTE z[] = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};
        const bool has_z =
            std::search(env.begin(), env.end(), std::begin(z), std::end(z)) != env.end();
        EXPECT_EQ(has_z, c.conf_line[0] == 0) << "the S-box the engine chose";
        Opened o = OpenEnvelope(env, key);
        ASSERT_TRUE(o.ok) << std::hex << o.error;
        EXPECT_EQ(o.data, data);
    }
}

}  // namespace
