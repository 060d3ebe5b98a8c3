// EncryptMessage, EncryptMessageTwice and DecryptMessage through IDispatch on the control from
// Morvell.ocx, in throw-away profiles: users enrolled by the profile's test CA, and OpenSSL's
// GOST engine making and opening envelopes for keys it made (imported into our containers).
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <objbase.h>
#include <platform_host.h>

#include "control_fixture.h"
#include "script_host.h"
#include "test_support.h"

namespace morvell::test {
namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
using Bytes = std::vector<BYTE>;

std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }

// Repeatable data without long uniform stretches. Byte i is the low byte of i * 37 + i / 512, so
// it starts 0, 37, 74 and byte 7 is 259 - 256 = 3. The product repeats every 256 bytes; the second
// term shifts the sequence by one from byte 512 on, so blocks swapped or lost in a long message
// are noticed.
std::string Pattern(size_t n) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = char(i * 37 + (i >> 9));
    return b;
}

class EnvelopeTest : public ControlFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.available()) << "OpenSSL with the GOST engine is needed";
        ASSERT_EQ(Morvell({"ca", "init", "--key", "gost2001", "--subject",
                           "CN=Envelope CA,O=Morvell,C=RU"})
                      .status,
                  0);
        ControlFixture::SetUp();
    }
    CommandResult Morvell(std::vector<std::string> args) {
        args.insert(args.begin(), MorvellBinary());
        return morvell::test::Run(args, {{"MORVELL_HOME", profile_.dir()}});
    }
    // Enrol: a user of the test CA with key and certificate in MY; the certificate's Base64.
    std::string Enrol(const std::string& container, const std::string& subject,
                      std::string* thumb = nullptr) {
        auto e = Morvell(
            {"ca", "enrol", "--key", "gost2001", "--container", container, "--subject", subject});
        EXPECT_EQ(e.status, 0) << e.err;
        if (e.out.size() < 40) return "";
        if (thumb) *thumb = e.out.substr(0, 40);
        return Morvell({"store", "export", "MY", e.out.substr(0, 40)}).out;
    }
    std::u16string Call(const char16_t* method, std::vector<std::u16string> args) {
        std::vector<CallArg> a;
        for (auto& s : args) a.push_back(CallArg::String(s));
        CallOutcome out = host_->Call(method, a);
        EXPECT_EQ(out.hr, S_OK) << HResultName(out.hr);
        EXPECT_EQ(out.type, VT_BSTR);
        return out.text;
    }
    std::u16string Encrypt(const std::string& data, const std::string& cert) {
        return Call(u"EncryptMessage", {Wide(OpensslBase64Lines(data)), Wide(cert)});
    }
    std::u16string Decrypt(const std::u16string& envelope) {
        return Call(u"DecryptMessage", {envelope});
    }

    // PeerUser: an OpenSSL key and self-signed certificate; the key imported into container
    // `name`, the certificate put in MY with its key-provider property. The certificate's DER.
    std::string PeerUser(const std::string& name) {
        std::string der = peer_.MakeSelfSigned(name, "XA", "/CN=" + name + "/O=Morvell Test/C=RU");
        EXPECT_FALSE(der.empty());
        // PKCS #8 in DER puts the private key's bytes at the end of the file, where they can be
        // cut out below.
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
        std::string p8 = ReadFile(peer_.dir() + "/" + name + ".p8");
        PCCERT_CONTEXT c =
            CertCreateCertificateContext(kEncoding, (const BYTE*)der.data(), DWORD(der.size()));
        EXPECT_NE(c, nullptr);
        // Guards the pointer uses below and the step back of 32 bytes from the end of p8.
        if (!c || p8.size() < 32) return "";
        // The curve parameters are taken from the certificate itself, so the imported key is
        // described by the same parameters as its public half.
        const CRYPT_OBJID_BLOB& params = c->pCertInfo->SubjectPublicKeyInfo.Algorithm.Parameters;
        std::u16string container = Wide(name);
        HCRYPTPROV prov = 0;
        // CRYPT_NEWKEYSET creates the container and fails if it already exists, so a name can be
        // used once per profile.
        EXPECT_TRUE(CryptAcquireContextW(&prov, container.c_str(), nullptr, PROV_GOST_2001_DH,
                                         CRYPT_NEWKEYSET));
        // The private key blob is a 16-byte header, then the encoded key parameters, then the 32
        // bytes of the key.
        Bytes blob = {PRIVATEKEYBLOB,
                      CUR_BLOB_VERSION,
                      0,
                      0,
                      0x24,
                      0xaa,
                      0,
                      0,
                      'M',
                      'A',
                      'G',
                      '2',
                      0,
                      2,
                      0,
                      0};
        blob.insert(blob.end(), params.pbData, params.pbData + params.cbData);
        blob.insert(blob.end(), p8.end() - 32, p8.end());  // the engine's LE scalar
        HCRYPTKEY key = 0;
        // The blob is imported unencrypted, hence the zero for the wrapping key.
        EXPECT_TRUE(CryptImportKey(prov, blob.data(), DWORD(blob.size()), 0, 0, &key))
            << std::hex << GetLastError();
        SecureZeroMemory(blob.data(), blob.size());
        CryptDestroyKey(key);
        CryptReleaseContext(prov, 0);
        std::u16string provider = u"Morvell GOST R 34.10-2001 Cryptographic Service Provider";
        // Ties the certificate to the container that now holds its key; a certificate in MY
        // without this link cannot open an envelope. info points into container and provider,
        // which therefore have to live until the property is set.
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = container.data();
        info.pwszProvName = provider.data();
        info.dwProvType = PROV_GOST_2001_DH;
        info.dwKeySpec = AT_KEYEXCHANGE;
        EXPECT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        HCERTSTORE my =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
        // Comes after the property is set, because the store receives a copy of the context with
        // the properties it has at that moment.
        EXPECT_TRUE(
            CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        CertCloseStore(my, 0);
        CertFreeCertificateContext(c);
        return der;
    }
    // Recipients: the number of RecipientInfos of an envelope, or -1 when it is not one.
    static int Recipients(const std::u16string& envelope) {
        std::string der = ReferenceBase64Decode(envelope);
        // Counting recipients needs no key, as they stand outside the encrypted content. That lets
        // tests look at envelopes that nobody here can open.
        HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, CMSG_ENVELOPED, 0, nullptr, nullptr);
        DWORD n = 0, size = sizeof n;
        int result = -1;
        // TRUE marks the data as complete in this one call. If either call fails the result stays
        // -1, which differs from 0, a valid envelope without recipients.
        if (CryptMsgUpdate(msg, (const BYTE*)der.data(), DWORD(der.size()), TRUE) &&
            CryptMsgGetParam(msg, CMSG_RECIPIENT_COUNT_PARAM, 0, &n, &size))
            result = int(n);
        CryptMsgClose(msg);
        return result;
    }

    GostPeer peer_;
};

TEST_F(EnvelopeTest, OwnCertificateRoundTripsInTheCodecsLayout) {
    const std::string cert = Enrol("user-1", "CN=Ivan Petrov,O=Romashka,C=RU");
    ASSERT_FALSE(cert.empty());
    // Empty data, a small message and one of half a million bytes go through the same path.
    for (size_t size : {size_t(0), size_t(1024), size_t(500000)}) {
        const std::string data = Pattern(size);
        std::u16string env = Encrypt(data, cert);
        ASSERT_FALSE(env.empty()) << size;
        // Decoding and encoding again must give the identical text, which pins the line length and
        // line ends without spelling them out.
        EXPECT_EQ(env, Wide(OpensslBase64Lines(ReferenceBase64Decode(env))));  // 76-character lines
        EXPECT_EQ(Recipients(env), 1);
        EXPECT_EQ(Decrypt(env), Wide(OpensslBase64Lines(data))) << size;
    }
    EXPECT_TRUE(ui_.boxes.empty());
}

// A certificate text that cannot be used is dropped without a message, and the envelope is made
// for the rest. Deleting the users' certificates one at a time then shows that each recipient
// entry is enough by itself.
TEST_F(EnvelopeTest, TwoRecipientsEachOpenItAloneAndUnusableTextsAreLeftOut) {
    std::string thumb1, thumb2;
    const std::string cert1 = Enrol("user-1", "CN=First", &thumb1);
    const std::string cert2 = Enrol("user-2", "CN=Second", &thumb2);
    const std::string data = Pattern(3000), expected = OpensslBase64Lines(data);
    std::u16string both =
        Call(u"EncryptMessageTwice", {Wide(OpensslBase64Lines(data)), Wide(cert1), Wide(cert2)});
    EXPECT_EQ(Recipients(both), 2);
    // One good and one unusable certificate text: an envelope for the good one only.
    std::u16string one = Call(u"EncryptMessageTwice",
                              {Wide(OpensslBase64Lines(data)), u"not a certificate", Wide(cert2)});
    // One entry, not two: the unusable text leaves no place in the envelope.
    EXPECT_EQ(Recipients(one), 1);
    // The same certificate twice: two entries, the envelope opens.
    std::u16string same =
        Call(u"EncryptMessageTwice", {Wide(OpensslBase64Lines(data)), Wide(cert1), Wide(cert1)});
    // The two entries show that equal certificates are not merged.
    EXPECT_EQ(Recipients(same), 2);
    EXPECT_EQ(Decrypt(same), Wide(expected));
    EXPECT_TRUE(ui_.boxes.empty());

    EXPECT_EQ(Decrypt(both), Wide(expected));
    // Without the first user's certificate the second entry is used; without both, nothing.
    ASSERT_EQ(Morvell({"store", "delete", "MY", thumb1}).status, 0);
    // cert1 is gone from MY, so the control has to pass over the first entry and open the envelope
    // through the second.
    EXPECT_EQ(Decrypt(both), Wide(expected));
    EXPECT_EQ(Decrypt(one), Wide(expected));
    ASSERT_EQ(Morvell({"store", "delete", "MY", thumb2}).status, 0);
    // With no matching certificate left the answer is an empty text, and the check below shows
    // that no box appears.
    EXPECT_EQ(Decrypt(both), u"");
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(EnvelopeTest, OpensslOpensOursAndWeOpenOpensslsWithEitherSbox) {
    // The same key now exists as an OpenSSL file and in a container of the profile, which makes
    // both directions possible.
    const std::string der = PeerUser("peer-1");
    ASSERT_FALSE(der.empty());
    const std::string data = Pattern(5000);
    const std::string cert = OpensslBase64Lines(der);

    std::u16string ours = Encrypt(data, cert);
    ASSERT_FALSE(ours.empty());
    WriteFile(peer_.dir() + "/ours.der", ReferenceBase64Decode(ours));
    auto r =
        peer_.Openssl({"cms", "-decrypt", "-binary", "-debug_decrypt", "-inform", "DER", "-in",
                       peer_.dir() + "/ours.der", "-recip", peer_.dir() + "/peer-1.pem", "-inkey",
                       peer_.dir() + "/peer-1.key", "-out", peer_.dir() + "/ours.out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(peer_.dir() + "/ours.out"), data);

    WriteFile(peer_.dir() + "/plain.bin", data);
    // The first line makes the engine encrypt with the CryptoPro-A set; with the empty one the
    // engine keeps its default, labelled TC26 Z in the failure message.
    for (std::string sbox_line : {"CRYPT_PARAMS = id-Gost28147-89-CryptoPro-A-ParamSet\n", ""}) {
        const std::string conf = peer_.dir() + "/envelope.cnf";
        WriteFile(conf,
                  "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
                  "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
                  "default_algorithms = ALL\n" +
                      sbox_line);
        // Started through Run and not through peer_, because this call needs its own OPENSSL_CONF.
        auto e = morvell::test::Run(
            {"openssl", "cms", "-encrypt", "-binary", "-gost89", "-in", peer_.dir() + "/plain.bin",
             "-outform", "DER", "-out", peer_.dir() + "/theirs.der", peer_.dir() + "/peer-1.pem"},
            {{"OPENSSL_CONF", conf}});
        ASSERT_EQ(e.status, 0) << e.err;
        // The control is not told which set was used, so it must take it from the envelope.
        EXPECT_EQ(Decrypt(Wide(OpensslBase64Lines(ReadFile(peer_.dir() + "/theirs.der")))),
                  Wide(OpensslBase64Lines(data)))
            << (sbox_line.empty() ? "TC26 Z" : "CryptoPro-A");
    }
    EXPECT_TRUE(ui_.boxes.empty());
}

// Envelopes naming their recipient by subject key identifier (`cms -encrypt -keyid`: KTRI
// version 2, rid [0]): the certificate of MY whose subjectKeyIdentifier is the rid, or for one
// without the extension the SHA-1 of its subjectPublicKey bits, opens it with its key.
TEST_F(EnvelopeTest, RecipientsNamedByKeyIdentifierOpen) {
    ASSERT_FALSE(PeerUser("kid").empty());  // in MY with its key, no key identifier extension
    ASSERT_FALSE(peer_.MakeSelfSigned("stranger", "XA", "/CN=Stranger/C=RU").empty());
    auto reissue = [&](const std::string& key, const std::string& file, const std::string& ski) {
        EXPECT_EQ(
            peer_
                .Openssl({"req", "-new", "-x509", "-utf8", "-key", peer_.dir() + "/" + key + ".key",
                          "-subj", "/CN=" + file + "/C=RU", "-days", "365", "-addext",
                          "subjectKeyIdentifier=" + ski, "-out", peer_.dir() + "/" + file + ".pem"})
                .status,
            0);
        auto r =
            peer_.Openssl({"x509", "-in", peer_.dir() + "/" + file + ".pem", "-outform", "DER"});
        return r.out;
    };
    const std::string own = reissue("kid", "own", "6b0102030405060708090a0b0c");
    reissue("kid", "hashed", "hash");
    const std::string strange = reissue("stranger", "strange", "hash");
    // Its subjectKeyIdentifier extension: 2.5.29.14, OCTET STRING { OCTET STRING (20) }.
    const std::string ski_ext("\x06\x03\x55\x1d\x0e\x04\x16\x04\x14", 9);
    ASSERT_NE(strange.find(ski_ext), std::string::npos);
    const std::string strange_id = strange.substr(strange.find(ski_ext) + ski_ext.size(), 20);
    // `own` beside the first certificate in MY, with the same key.
    {
        PCCERT_CONTEXT c =
            CertCreateCertificateContext(kEncoding, (const BYTE*)own.data(), DWORD(own.size()));
        ASSERT_NE(c, nullptr);
        std::u16string container = u"kid";
        std::u16string provider = u"Morvell GOST R 34.10-2001 Cryptographic Service Provider";
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = container.data();
        info.pwszProvName = provider.data();
        info.dwProvType = PROV_GOST_2001_DH;
        info.dwKeySpec = AT_KEYEXCHANGE;
        EXPECT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        HCERTSTORE my =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
        EXPECT_TRUE(CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_NEW, nullptr));
        CertCloseStore(my, 0);
        CertFreeCertificateContext(c);
    }
    // A user of the test CA, whose certificate carries the key's hash as its identifier.
    const std::string enrolled = Enrol("kid-ca", "CN=Key Id User,O=Morvell,C=RU");
    ASSERT_FALSE(enrolled.empty());
    WriteFile(peer_.dir() + "/enrolled.der", ReferenceBase64Decode(enrolled));
    ASSERT_EQ(peer_
                  .Openssl({"x509", "-inform", "DER", "-in", peer_.dir() + "/enrolled.der", "-out",
                            peer_.dir() + "/enrolled.pem"})
                  .status,
              0);

    const std::string data = Pattern(1500), expected = OpensslBase64Lines(data);
    WriteFile(peer_.dir() + "/plain.bin", data);
    struct Case {
        const char* recipient;
        bool opens;
    } cases[] = {
        {"own", true},       // by its extension
        {"hashed", true},    // the certificate in MY has no extension: by the key's hash
        {"enrolled", true},  // our CA's certificate
        {"strange", false},  // nobody in MY
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recipient);
        auto e =
            peer_.Openssl({"cms", "-encrypt", "-binary", "-gost89", "-keyid", "-in",
                           peer_.dir() + "/plain.bin", "-outform", "DER", "-out",
                           peer_.dir() + "/kid.der", peer_.dir() + "/" + c.recipient + ".pem"});
        ASSERT_EQ(e.status, 0) << e.err;
        const std::string der = ReadFile(peer_.dir() + "/kid.der");
        EXPECT_EQ(Decrypt(Wide(OpensslBase64Lines(der))), c.opens ? Wide(expected) : u"");

        if (c.opens) continue;
        // The recipient as the platform names it: a key-id issuer and no serial number.
        HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
        ASSERT_TRUE(CryptMsgUpdate(msg, (const BYTE*)der.data(), DWORD(der.size()), TRUE));
        DWORD size = 0;
        ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, 0, nullptr, &size));
        Bytes block(size);
        ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, 0, block.data(), &size));
        const auto* id = reinterpret_cast<const CERT_INFO*>(block.data());
        EXPECT_EQ(id->SerialNumber.cbData, 0u);
        // SEQUENCE { SET { SEQUENCE { 1.3.6.1.4.1.311.10.7.1, OCTET STRING key id } } }
        const std::string keyid_name =
            std::string(
                "\x30\x26\x31\x24\x30\x22\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x0a\x07\x01\x04\x14",
                20) +
            strange_id;
        EXPECT_EQ(std::string((const char*)id->Issuer.pbData, id->Issuer.cbData), keyid_name);
        CryptMsgClose(msg);
    }
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(EnvelopeTest, WhatIsNotAnEnvelopeForUsGivesNothingAndNoMessage) {
    const std::string der = PeerUser("peer-2");
    ASSERT_FALSE(der.empty());
    // A signed message.
    WriteFile(peer_.dir() + "/m.bin", "signed, not enveloped");
    ASSERT_EQ(
        peer_
            .Openssl({"cms", "-sign", "-binary", "-nodetach", "-md", "md_gost94", "-signer",
                      peer_.dir() + "/peer-2.pem", "-inkey", peer_.dir() + "/peer-2.key", "-in",
                      peer_.dir() + "/m.bin", "-outform", "DER", "-out", peer_.dir() + "/s.der"})
            .status,
        0);
    EXPECT_EQ(Decrypt(Wide(OpensslBase64Lines(ReadFile(peer_.dir() + "/s.der")))), u"");
    EXPECT_EQ(Decrypt(u""), u"");
    // An envelope for a certificate of MY that has no private key with it.
    std::string keyless = peer_.MakeSelfSigned("keyless", "XA", "/CN=Keyless/C=RU");
    WriteFile(peer_.dir() + "/keyless.der", keyless);
    ASSERT_EQ(Morvell({"store", "import", "MY", peer_.dir() + "/keyless.der"}).status, 0);
    std::u16string env = Encrypt("secret", OpensslBase64Lines(keyless));
    ASSERT_FALSE(env.empty());
    EXPECT_EQ(Decrypt(env), u"");
    EXPECT_TRUE(ui_.boxes.empty());
}

// No certificate text that decodes to a certificate: no envelope (nobody could open one) and no
// message, for one recipient or two. The PEM text is OpenSSL's own.
TEST_F(EnvelopeTest, NoEnvelopeForNoOne) {
    const std::string der = peer_.MakeSelfSigned("pem-user", "XA", "/CN=Pem User/C=RU");
    ASSERT_FALSE(der.empty());
    WriteFile(peer_.dir() + "/pem-user.der", der);
    CommandResult pem =
        peer_.Openssl({"x509", "-inform", "DER", "-in", peer_.dir() + "/pem-user.der"});
    ASSERT_EQ(pem.status, 0);
    ASSERT_NE(pem.out.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    const CallArg data = CallArg::String(Wide(OpensslBase64Lines("secret")));
    struct Case {
        const char* what;
        std::vector<CallArg> certs;
    } cases[] = {
        {"empty", {CallArg::String(u"")}},
        {"null", {CallArg::Null()}},
        {"junk", {CallArg::String(u"not a certificate")}},
        {"Base64 of junk", {CallArg::String(Wide(OpensslBase64Lines("not a certificate")))}},
        {"PEM", {CallArg::String(Wide(pem.out))}},
        {"two empty", {CallArg::String(u""), CallArg::String(u"")}},
        {"null and PEM", {CallArg::Null(), CallArg::String(Wide(pem.out))}},
        {"junk and null", {CallArg::String(u"junk"), CallArg::Null()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CallArg> args = {data};
        args.insert(args.end(), c.certs.begin(), c.certs.end());
        CallOutcome out =
            host_->Call(c.certs.size() == 1 ? u"EncryptMessage" : u"EncryptMessageTwice", args);
        EXPECT_EQ(out.hr, S_OK) << HResultName(out.hr);
        EXPECT_EQ(out.type, VT_BSTR);
        EXPECT_EQ(out.text, u"");
        EXPECT_TRUE(ui_.boxes.empty());
    }
    // The same certificate as Base64 (the control's form) is a recipient, alone or beside junk.
    const std::u16string base64 = Wide(OpensslBase64Lines(der));
    EXPECT_EQ(Recipients(host_->Call(u"EncryptMessage", {data, CallArg::String(base64)}).text), 1);
    EXPECT_EQ(Recipients(host_
                             ->Call(u"EncryptMessageTwice",
                                    {data, CallArg::String(Wide(pem.out)), CallArg::String(base64)})
                             .text),
              1);
    EXPECT_TRUE(ui_.boxes.empty());
}

// Every byte of an envelope flipped in turn: a change in a recipient's key transport fails;
// only the content part (no MAC in this format) may decrypt to other bytes.
TEST_F(EnvelopeTest, FlippedBytesNeverPresentAlteredDataAsTheKeyTransports) {
    const std::string cert = Enrol("user-1", "CN=Flip");
    const std::string data = Pattern(24);
    // Decoded first, so that the flips below hit bytes of the envelope and not characters of its
    // Base64 text.
    const std::string env = ReferenceBase64Decode(Encrypt(data, cert));
    ASSERT_FALSE(env.empty());
    const std::u16string expected = Wide(OpensslBase64Lines(data));
    // The length of the tail holding the content part: 46 fixed bytes plus the 24 of data make 70.
    // The fixed part assumes that the DER lengths fit in one byte, so much longer data would need
    // a new count.
    const size_t content_part = 2 + 11 + 2 + 8 + 2 + 10 + 9 + 2 + data.size();
    for (size_t at = 0; at < env.size(); ++at) {
        std::string bad = env;
        // 0x10 changes a single bit, and bad is copied afresh from env each time, so one byte
        // differs per round.
        bad[at] ^= 0x10;
        std::u16string out = Decrypt(Wide(OpensslBase64Lines(bad)));
        // An empty answer or the original data is acceptable at any position; only different data
        // goes on to the position check, which allows it in the last 70 bytes alone.
        if (out.empty() || out == expected) continue;
        EXPECT_GE(at, env.size() - content_part) << "altered data presented from byte " << at;
    }
    // Not one of the damaged envelopes raised a message box.
    EXPECT_TRUE(ui_.boxes.empty());
}

}  // namespace
}  // namespace morvell::test
