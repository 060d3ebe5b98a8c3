// CMS SignedData and the test CA against OpenSSL with the GOST engine, an independent peer.
// Empty content is left out of the cross-checks: the engine hashes empty input differently.
#include <test_support.h>

#include "../../platform/crypt32/msg/msg_sandbox.h"

namespace msg_test {
namespace {

using morvell::test::GostPeer;
using morvell::test::ReadFile;
using morvell::test::WriteFile;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Vec(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Data(size_t n) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = BYTE((i * 131) ^ (i >> 8));
    return d;
}

class Cms : public Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        if (!peer_.available()) GTEST_SKIP() << "OpenSSL with the GOST engine is not available";
    }
    GostPeer peer_;
};

TEST_F(Cms, OpensslVerifiesOurMessages) {
    Signer s = MakeSigner("alice");
    HCRYPTPROV prov = Open(s.container);
    for (size_t n : {1, 57, 1000, 500000}) {
        SCOPED_TRACE(n);
        Bytes data = Data(n);
        for (DWORD attrs : {0u, 1u}) {
            WriteFile(peer_.dir() + "/ours.der", Str(Sign(prov, s, data, {.auth_attrs = attrs})));
            auto r =
                peer_.Openssl({"cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in",
                               peer_.dir() + "/ours.der", "-out", peer_.dir() + "/out.bin"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(ReadFile(peer_.dir() + "/out.bin"), Str(data));
        }
    }
}

TEST_F(Cms, OpensslMessagesVerifyOnEveryParameterSet) {
    Bytes data = Data(2000);
    WriteFile(peer_.dir() + "/msg.bin", Str(data));
    for (std::string paramset : {"A", "XA", "B", "C"}) {
        SCOPED_TRACE(paramset);
        Bytes cert = Vec(peer_.MakeSelfSigned("p" + paramset, paramset, "/CN=Peer " + paramset));
        ASSERT_FALSE(cert.empty());
        WriteFile(peer_.dir() + "/p.der", Str(cert));
        ASSERT_EQ(peer_
                      .Openssl({"x509", "-inform", "DER", "-in", peer_.dir() + "/p.der", "-out",
                                peer_.dir() + "/p.pem"})
                      .status,
                  0);
        for (bool noattr : {true, false}) {
            SCOPED_TRACE(noattr ? "without signed attributes" : "with signed attributes");
            std::vector<std::string> args = {"cms",      "-sign",
                                             "-binary",  "-nodetach",
                                             "-md",      "md_gost94",
                                             "-signer",  peer_.dir() + "/p.pem",
                                             "-inkey",   peer_.dir() + "/p" + paramset + ".key",
                                             "-in",      peer_.dir() + "/msg.bin",
                                             "-outform", "DER",
                                             "-out",     peer_.dir() + "/theirs.der"};
            if (noattr) args.push_back("-noattr");
            auto r = peer_.Openssl(args);
            ASSERT_EQ(r.status, 0) << r.err;
            Bytes message = Vec(ReadFile(peer_.dir() + "/theirs.der"));
            Bytes content, signer;
            ASSERT_EQ(Verify(message, &content, 0, &signer), 0u);
            EXPECT_EQ(content, data);
            EXPECT_EQ(signer, cert);

            // The digest identifier edited to 1.2.643.2.2.4, as older signers write it.
            Bytes edited = message;
            const Bytes digest9 = {0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x09};
            // The first two are the set and the SignerInfo's; a third, inside the signed
            // SMIMECapabilities attribute, is covered by the signature and stays.
            for (int edit = 0; edit < 2; ++edit) {
                size_t at = Find(edited, digest9);
                ASSERT_NE(at, std::string::npos);
                edited[at + 7] = 0x04;
            }
            ASSERT_EQ(Verify(edited, &content), 0u);
            EXPECT_EQ(content, data);

            // A changed content byte never verifies.
            Bytes altered = message;
            altered[Find(altered, data) + 1000] ^= 4;
            EXPECT_NE(Verify(altered, &content), 0u);
        }
    }
}

// A 1 MB message OpenSSL streams (indefinite lengths, the content in chunks) co-signed as the
// control co-signs (above the control's own file limit): the result is DER and OpenSSL holds
// both signatures good.
TEST_F(Cms, StreamedMessageCosignsIntoDerOpensslVerifies) {
    Bytes data = Data(1 << 20);
    WriteFile(peer_.dir() + "/big.bin", Str(data));
    Bytes cert = Vec(peer_.MakeSelfSigned("streamer", "XA", "/CN=Streamer"));
    ASSERT_FALSE(cert.empty());
    WriteFile(peer_.dir() + "/streamer.der", Str(cert));
    ASSERT_EQ(peer_
                  .Openssl({"x509", "-inform", "DER", "-in", peer_.dir() + "/streamer.der", "-out",
                            peer_.dir() + "/streamer.pem"})
                  .status,
              0);
    auto asn1 = [&](const std::string& file) {
        return peer_.Openssl({"asn1parse", "-inform", "DER", "-in", file}).out;
    };
    for (bool attributes : {true, false}) {
        SCOPED_TRACE(attributes ? "with signed attributes" : "without");
        std::vector<std::string> args = {"cms",
                                         "-sign",
                                         "-stream",
                                         "-binary",
                                         "-nodetach",
                                         "-md",
                                         "md_gost94",
                                         "-signer",
                                         peer_.dir() + "/streamer.pem",
                                         "-inkey",
                                         peer_.dir() + "/streamer.key",
                                         "-in",
                                         peer_.dir() + "/big.bin",
                                         "-outform",
                                         "DER",
                                         "-out",
                                         peer_.dir() + "/streamed.der"};
        if (!attributes) args.push_back("-noattr");
        auto r = peer_.Openssl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_NE(asn1(peer_.dir() + "/streamed.der").find("l=inf"), std::string::npos);
        Bytes streamed = Vec(ReadFile(peer_.dir() + "/streamed.der"));

        Signer s = MakeSigner(attributes ? "cosigner-a" : "cosigner-b");
        HCRYPTMSG msg = Decode(streamed);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(Param(msg, CMSG_CONTENT_PARAM), data);
        PCCERT_CONTEXT sc =
            CertCreateCertificateContext(kEncoding, s.cert.data(), DWORD(s.cert.size()));
        ASSERT_NE(sc, nullptr);
        CMSG_SIGNER_ENCODE_INFO signer{};
        signer.cbSize = sizeof signer;
        signer.pCertInfo = sc->pCertInfo;
        signer.hCryptProv = Open(s.container);
        signer.dwKeySpec = s.spec;
        char oid[] = "1.2.643.2.2.4";
        signer.HashAlgorithm.pszObjId = oid;
        ASSERT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER, &signer))
            << std::hex << GetLastError();
        CERT_BLOB blob{sc->cbCertEncoded, sc->pbCertEncoded};
        ASSERT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_ADD_CERT, &blob));
        Bytes cosigned = Param(msg, CMSG_ENCODED_MESSAGE);
        CryptMsgClose(msg);
        CertFreeCertificateContext(sc);

        WriteFile(peer_.dir() + "/cosigned.der", Str(cosigned));
        std::string parsed = asn1(peer_.dir() + "/cosigned.der");
        ASSERT_FALSE(parsed.empty());
        EXPECT_EQ(parsed.find("l=inf"), std::string::npos);
        EXPECT_EQ(parsed.find("cons: OCTET STRING"), std::string::npos);
        r = peer_.Openssl({"cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in",
                           peer_.dir() + "/cosigned.der", "-out", peer_.dir() + "/out.bin"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(peer_.dir() + "/out.bin"), Str(data));
        Bytes content;
        EXPECT_EQ(Verify(cosigned, &content, 0), 0u);
        EXPECT_EQ(Verify(cosigned, &content, 1), 0u);
        EXPECT_EQ(content, data);
    }
}

// Children: the elements inside a DER element (single-byte tags, definite lengths), each
// whole; the test's own reading, apart from the platform's.
std::vector<Bytes> Children(const Bytes& element) {
    auto header = [&](size_t at, size_t* len) {
        size_t n = element[at + 1], h = 2;
        if (n & 0x80) {
            size_t k = n & 0x7f;
            n = 0;
            for (size_t i = 0; i < k; ++i) n = (n << 8) | element[at + 2 + i];
            h += k;
        }
        *len = n;
        return h;
    };
    std::vector<Bytes> out;
    size_t len, at = header(0, &len);
    while (at < element.size()) {
        size_t h = header(at, &len);
        out.emplace_back(element.begin() + at, element.begin() + at + h + len);
        at += h + len;
    }
    return out;
}

// Signed attributes in BER (an indefinite [0]) are checked over their DER: definite lengths,
// in the order written, as OpenSSL checks them. The same attributes reordered fail for both.
TEST_F(Cms, BerSignedAttributesVerifyOverTheirDer) {
    Bytes data = Data(3000);
    WriteFile(peer_.dir() + "/m.bin", Str(data));
    Bytes cert = Vec(peer_.MakeSelfSigned("attrs", "XA", "/CN=Attributes"));
    ASSERT_FALSE(cert.empty());
    WriteFile(peer_.dir() + "/attrs.der", Str(cert));
    ASSERT_EQ(peer_
                  .Openssl({"x509", "-inform", "DER", "-in", peer_.dir() + "/attrs.der", "-out",
                            peer_.dir() + "/attrs.pem"})
                  .status,
              0);
    auto r =
        peer_.Openssl({"cms", "-sign", "-binary", "-nodetach", "-md", "md_gost94", "-signer",
                       peer_.dir() + "/attrs.pem", "-inkey", peer_.dir() + "/attrs.key", "-in",
                       peer_.dir() + "/m.bin", "-outform", "DER", "-out", peer_.dir() + "/s.der"});
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes message = Vec(ReadFile(peer_.dir() + "/s.der"));

    // ContentInfo { oid, [0] { SignedData { …, signerInfos { SignerInfo { …, [0] attrs, … } } } } }
    std::vector<Bytes> ci = Children(message);
    ASSERT_EQ(ci.size(), 2u);
    std::vector<Bytes> sd = Children(Children(ci[1])[0]);
    std::vector<Bytes> signers = Children(sd.back());
    ASSERT_EQ(signers.size(), 1u);
    std::vector<Bytes> si = Children(signers[0]);
    ASSERT_GE(si.size(), 6u);
    ASSERT_EQ(si[3][0], 0xA0);
    std::vector<Bytes> attrs = Children(si[3]);
    ASSERT_GE(attrs.size(), 2u);

    for (bool reordered : {false, true}) {
        SCOPED_TRACE(reordered ? "attributes reordered" : "attributes as signed");
        std::vector<Bytes> written = attrs;
        if (reordered) std::reverse(written.begin(), written.end());
        // The same message in BER: indefinite lengths around everything.
        const Bytes eoc = {0, 0};
        Bytes ber = {0x30, 0x80};
        auto add = [&](const Bytes& b) { ber.insert(ber.end(), b.begin(), b.end()); };
        add(ci[0]);
        add({0xA0, 0x80, 0x30, 0x80});
        for (size_t i = 0; i + 1 < sd.size(); ++i) add(sd[i]);
        add({0x31, 0x80, 0x30, 0x80});
        for (size_t i = 0; i < 3; ++i) add(si[i]);
        add({0xA0, 0x80});
        for (const Bytes& a : written) add(a);
        add(eoc);
        for (size_t i = 4; i < si.size(); ++i) add(si[i]);
        for (int i = 0; i < 5; ++i) add(eoc);

        WriteFile(peer_.dir() + "/ber.der", Str(ber));
        r = peer_.Openssl({"cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in",
                           peer_.dir() + "/ber.der", "-out", peer_.dir() + "/out.bin"});
        EXPECT_EQ(r.status == 0, !reordered) << r.err;
        Bytes content, signer;
        DWORD err = Verify(ber, &content, 0, &signer);
        if (reordered) {
            EXPECT_EQ(err, DWORD(NTE_BAD_SIGNATURE));
            continue;
        }
        ASSERT_EQ(err, 0u);
        EXPECT_EQ(content, data);
        EXPECT_EQ(signer, cert);
        // Read as its DER: the signer is the peer's original bytes.
        HCRYPTMSG msg = Decode(ber);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(Param(msg, CMSG_ENCODED_SIGNER, 0), signers[0]);
        CryptMsgClose(msg);
    }
}

TEST_F(Cms, CaInitAndEnrolMakeCertificatesOpensslAccepts) {
    morvell::test::TestProfile profile;  // a fresh profile, with `morvell setup` run
    auto morvell = [&](std::vector<std::string> args) {
        args.insert(args.begin(), morvell::test::MorvellBinary());
        return morvell::test::Run(args, {{"MORVELL_HOME", profile.dir()}});
    };
    auto init =
        morvell({"ca", "init", "--key", "gost2001", "--subject", "CN=Тестовый УЦ,O=Morvell,C=RU"});
    ASSERT_EQ(init.status, 0) << init.err;
    ASSERT_EQ(init.out.size(), 41u) << init.out;
    auto again = morvell({"ca", "init"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, init.out);  // the existing CA, reported

    auto enrol = morvell({"ca", "enrol", "--key", "gost2001", "--container", "user-1", "--subject",
                          "CN=Иван Петров,O=ООО Ромашка,C=RU"});
    ASSERT_EQ(enrol.status, 0) << enrol.err;
    ASSERT_EQ(enrol.out.size(), 41u);
    auto second = morvell(
        {"ca", "enrol", "--key", "gost2001", "--container", "user-2", "--subject", "CN=Second"});
    ASSERT_EQ(second.status, 0) << second.err;
    auto taken = morvell({"ca", "enrol", "--container", "user-1", "--subject", "CN=Again"});
    EXPECT_EQ(taken.status, 1);

    std::string ca_b64 = morvell({"store", "export", "ROOT", init.out.substr(0, 40)}).out;
    std::string user_b64 = morvell({"store", "export", "MY", enrol.out.substr(0, 40)}).out;
    std::string second_b64 = morvell({"store", "export", "MY", second.out.substr(0, 40)}).out;
    ASSERT_FALSE(ca_b64.empty());
    ASSERT_FALSE(user_b64.empty());
    auto pem = [](const std::string& b64) {
        std::string body;
        for (char c : b64)
            if (c != '\r' && c != '\n') body += c;
        std::string out = "-----BEGIN CERTIFICATE-----\n";
        for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
        return out + "-----END CERTIFICATE-----\n";
    };
    WriteFile(peer_.dir() + "/ca.pem", pem(ca_b64));
    WriteFile(peer_.dir() + "/user.pem", pem(user_b64));
    WriteFile(peer_.dir() + "/second.pem", pem(second_b64));
    auto v = peer_.Openssl({"verify", "-CAfile", peer_.dir() + "/ca.pem", peer_.dir() + "/user.pem",
                            peer_.dir() + "/second.pem"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("user.pem: OK"), std::string::npos) << v.out;

    auto text = peer_.Openssl(
        {"x509", "-in", peer_.dir() + "/user.pem", "-noout", "-text", "-nameopt", "utf8"});
    EXPECT_NE(text.out.find("Иван Петров"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Digital Signature, Key Encipherment, Data Encipherment"),
              std::string::npos);
    EXPECT_NE(text.out.find("E-mail Protection, TLS Web Client Authentication"), std::string::npos);
    EXPECT_NE(text.out.find("X509v3 Authority Key Identifier"), std::string::npos);
    // Serial numbers increase: the CA's own, then each issued one.
    auto serial = [&](const std::string& file) {
        return peer_.Openssl({"x509", "-in", peer_.dir() + "/" + file, "-noout", "-serial"}).out;
    };
    EXPECT_EQ(serial("ca.pem"), "serial=01\n");
    EXPECT_EQ(serial("user.pem"), "serial=02\n");
    EXPECT_EQ(serial("second.pem"), "serial=03\n");
}

}  // namespace
}  // namespace msg_test
