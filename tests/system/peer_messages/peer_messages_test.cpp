// Messages as OpenSSL writes them with -stream (BER: indefinite lengths, the content in
// constructed OCTET STRINGs) through IDispatch on the control from Morvell.ocx, in throw-away
// profiles with the test CA: CheckSignature verifies them, DecryptMessage opens them, SignFile
// co-signs them and writes DER; a detached signature is not co-signed.
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <algorithm>
#include <filesystem>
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
const char16_t kBadSignature[] = u"Подпись отсутствует или искажена.";

std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }
std::string Utf8(const std::u16string& s) { return platform::Utf8FromWide(s); }

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 151 + seed * 13 + (i >> 7)) & 0xff);
    return s;
}

struct Decoded {
    bool ok = false;
    DWORD signers = 0;
    std::vector<std::string> certs;  // in the order of the encoding
    std::string content;
};

// Decoded: what the platform's decoder reads from a message.
Decoded Decode(const std::string& der) {
    Decoded d;
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (!msg) return d;
    d.ok = CryptMsgUpdate(msg, (const BYTE*)der.data(), (DWORD)der.size(), TRUE) != FALSE;
    auto param = [&](DWORD type, DWORD index) {
        DWORD n = 0;
        if (!CryptMsgGetParam(msg, type, index, nullptr, &n)) return std::string();
        std::string s(n, '\0');
        if (!CryptMsgGetParam(msg, type, index, s.data(), &n)) return std::string();
        s.resize(n);
        return s;
    };
    DWORD size = sizeof d.signers, certs = 0;
    CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &d.signers, &size);
    size = sizeof certs;
    CryptMsgGetParam(msg, CMSG_CERT_COUNT_PARAM, 0, &certs, &size);
    for (DWORD i = 0; i < certs; ++i) d.certs.push_back(param(CMSG_CERT_PARAM, i));
    d.content = param(CMSG_CONTENT_PARAM, 0);
    CryptMsgClose(msg);
    return d;
}

class PeerMessagesTest : public ControlFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.available()) << "OpenSSL with the GOST engine is needed";
        unsetenv("MORVELL_CODEPAGE");
        CommandResult init = test::Run({MorvellBinary(), "ca", "init", "--key", "gost2001"});
        ASSERT_EQ(init.status, 0) << init.err;
        alice_thumb_ = Enrol("alice", "CN=Alice Signer,O=Morvell Test,C=RU", &alice_);
        ASSERT_EQ(alice_thumb_.size(), 40u);
        alice_pem_ = Pem("alice", alice_);
        // OpenSSL's own signer: a key and a self-signed certificate.
        peer_der_ = peer_.MakeSelfSigned("peer", "XA", "/CN=OpenSSL Peer/C=RU");
        ASSERT_FALSE(peer_der_.empty());
        peer_pem_ = Pem("peer", peer_der_);
        ControlFixture::SetUp();
    }
    void TearDown() override {
        ControlFixture::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(files_, ignored);  // the files handed to SignFile
    }

    std::string Enrol(const std::string& container, const std::string& subject, std::string* der) {
        CommandResult r = test::Run({MorvellBinary(), "ca", "enrol", "--key", "gost2001",
                                     "--container", container, "--subject", subject});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string thumb = r.out.substr(0, r.out.find_first_of("\r\n"));
        if (thumb.size() != 40) return "";
        *der =
            ReferenceBase64Decode(test::Run({MorvellBinary(), "store", "export", "MY", thumb}).out);
        return thumb;
    }
    std::string Pem(const std::string& name, const std::string& der) {
        std::string d = peer_.dir() + "/" + name + "-cert.der",
                    p = peer_.dir() + "/" + name + "-cert.pem";
        WriteFile(d, der);
        EXPECT_EQ(peer_.Openssl({"x509", "-inform", "DER", "-in", d, "-out", p}).status, 0);
        return p;
    }

    // Base64 in the control's layout (76-character lines, CR LF), made by OpenSSL from a file.
    std::string B64(const std::string& bytes) {
        std::string in = peer_.dir() + "/b64.in";
        WriteFile(in, bytes);
        CommandResult r = test::Run({"openssl", "base64", "-e", "-A", "-in", in});
        std::string one = r.out;
        while (!one.empty() && (one.back() == '\n' || one.back() == '\r')) one.pop_back();
        std::string out;
        for (size_t i = 0; i < one.size(); i += 76) {
            if (i) out += "\r\n";
            out += one.substr(i, 76);
        }
        if (!bytes.empty() && bytes.size() % 57 == 0) out += "\r\n";
        return out;
    }
    std::string GoodReport(const std::string& data, const std::vector<std::string>& certs) {
        return Report("true", B64(data), certs);
    }
    std::string Report(const std::string& verdict, const std::string& content_b64,
                       const std::vector<std::string>& certs) {
        std::string r =
            "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n"
            "\t<SignRes>\r\n\t\t<Valid>" +
            verdict +
            "</Valid>\r\n"
            "\t\t<Content>" +
            content_b64 +
            "</Content>\r\n"
            "\t\t<SignersCerts>\r\n";
        for (const std::string& c : certs) r += "\t\t\t<SignerCert>" + B64(c) + "</SignerCert>\r\n";
        r += "\t\t</SignersCerts>\r\n\t</SignRes>\r\n</root>";
        return r;
    }

    std::string Text(const char16_t* method, std::vector<CallArg> args) {
        CallOutcome out = host_->Call(method, args);
        EXPECT_EQ(out.hr, S_OK) << HResultName(out.hr) << " " << Utf8(out.exception);
        EXPECT_EQ(out.type, VT_BSTR);
        return Utf8(out.text);
    }
    std::string Check(const std::string& base64) {
        return Text(u"CheckSignature", {CallArg::String(Wide(base64))});
    }
    std::string SignFile(const std::string& path) {
        return Text(u"SignFile",
                    {CallArg::String(Wide(path)), CallArg::String(Wide(alice_thumb_))});
    }
    std::vector<std::u16string> Boxes() {
        std::vector<std::u16string> seen;
        for (const RecordedBox& b : ui_.boxes) seen.push_back(b.text);
        ui_.boxes.clear();
        return seen;
    }

    // PeerSigns: `openssl cms -sign` of `data` by the peer; the message's DER.
    std::string PeerSigns(const std::string& data, std::vector<std::string> options) {
        std::string in = peer_.dir() + "/data.bin", out = peer_.dir() + "/signed.der";
        WriteFile(in, data);
        std::vector<std::string> args = {"cms",     "-sign",     "-binary",
                                         "-md",     "md_gost94", "-signer",
                                         peer_pem_, "-inkey",    peer_.dir() + "/peer.key",
                                         "-in",     in,          "-outform",
                                         "DER",     "-out",      out};
        args.insert(args.end(), options.begin(), options.end());
        CommandResult r = peer_.Openssl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return ReadFile(out);
    }
    // OpensslVerify: `openssl cms -verify` of every signer; the content it recovers.
    bool OpensslVerify(const std::string& der, std::string* data) {
        std::string in = peer_.dir() + "/verify.der", out = peer_.dir() + "/verify.out";
        WriteFile(in, der);
        std::filesystem::remove(out);
        CommandResult r = peer_.Openssl(
            {"cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in", in, "-out", out});
        *data = ReadFile(out);
        if (r.status != 0) ADD_FAILURE() << r.err;
        return r.status == 0;
    }
    // IsDer: OpenSSL's own parse of the message shows no indefinite length and no constructed
    // string.
    bool IsDer(const std::string& der) {
        std::string in = peer_.dir() + "/parse.der";
        WriteFile(in, der);
        CommandResult r = peer_.Openssl({"asn1parse", "-inform", "DER", "-in", in});
        return r.status == 0 && r.out.find("l=inf") == std::string::npos &&
               r.out.find("cons: OCTET STRING") == std::string::npos;
    }

    std::string files_ = MakeTempDir("morvell-peer-messages");
    GostPeer peer_;
    std::string alice_, alice_thumb_, alice_pem_, peer_der_, peer_pem_;
};

// 1 MB is far past any one chunk OpenSSL writes: the content comes in many chunks.
const size_t kLarge = 1 << 20;

TEST_F(PeerMessagesTest, StreamedSignaturesVerify) {
    struct Case {
        const char* form;
        size_t size;
        std::vector<std::string> options;
    } cases[] = {
        {"streamed, signed attributes", 1000, {"-nodetach", "-stream"}},
        {"streamed, no signed attributes", 1000, {"-nodetach", "-stream", "-noattr"}},
        {"streamed 1 MB, signed attributes", kLarge, {"-nodetach", "-stream"}},
        {"streamed 1 MB, no signed attributes", kLarge, {"-nodetach", "-stream", "-noattr"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        const std::string data = Pattern(c.size, 1);
        const std::string message = PeerSigns(data, c.options);
        ASSERT_FALSE(message.empty());
        ASSERT_FALSE(IsDer(message));  // the fixture really is BER
        std::string got;
        ASSERT_TRUE(OpensslVerify(message, &got));
        EXPECT_EQ(Check(B64(message)), GoodReport(data, {peer_der_}));
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{});

        // One content byte changed: the peer's signature no longer holds.
        std::string altered = message;
        size_t at = altered.find(data.substr(100, 64));
        ASSERT_NE(at, std::string::npos);
        altered[at + 10] ^= 0x01;
        EXPECT_EQ(Check(B64(altered)), Report("false", "", {peer_der_}));
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{kBadSignature});
    }
}

TEST_F(PeerMessagesTest, StreamedEnvelopesDecrypt) {
    for (size_t size : {size_t(1000), kLarge}) {
        SCOPED_TRACE(size);
        const std::string data = Pattern(size, 2);
        std::string in = peer_.dir() + "/plain.bin", out = peer_.dir() + "/env.der";
        WriteFile(in, data);
        CommandResult r = peer_.Openssl({"cms", "-encrypt", "-stream", "-binary", "-gost89", "-in",
                                         in, "-outform", "DER", "-out", out, alice_pem_});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string envelope = ReadFile(out);
        ASSERT_FALSE(IsDer(envelope));
        EXPECT_EQ(Text(u"DecryptMessage", {CallArg::String(Wide(B64(envelope)))}), B64(data));
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
    }
}

// Tlv / Children: DER elements built and split by the test itself (single-byte tags, definite
// lengths), apart from the platform's reader and writer.
std::string Tlv(uint8_t tag, const std::string& contents) {
    std::string out(1, char(tag));
    size_t n = contents.size();
    if (n < 0x80) {
        out += char(n);
    } else {
        std::string len;
        for (; n; n >>= 8) len.insert(len.begin(), char(n & 0xff));
        out += char(0x80 | len.size());
        out += len;
    }
    return out + contents;
}

std::vector<std::string> Children(const std::string& element) {
    auto header = [&](size_t at, size_t* len) {
        size_t n = uint8_t(element[at + 1]), h = 2;
        if (n & 0x80) {
            size_t k = n & 0x7f;
            n = 0;
            for (size_t i = 0; i < k; ++i) n = (n << 8) | uint8_t(element[at + 2 + i]);
            h += k;
        }
        *len = n;
        return h;
    };
    std::vector<std::string> out;
    size_t len, at = header(0, &len);
    while (at < element.size()) {
        size_t h = header(at, &len);
        out.push_back(element.substr(at, h + len));
        at += h + len;
    }
    return out;
}

TEST_F(PeerMessagesTest, AnEnvelopeWithItsContentInChunksDecrypts) {
    // Definite lengths throughout, but the encrypted content ([0] IMPLICIT OCTET STRING) is
    // constructed: two chunks and an empty one, as other producers write it.
    const std::string data = Pattern(5000, 6);
    std::string in = peer_.dir() + "/plain.bin", out = peer_.dir() + "/env.der";
    WriteFile(in, data);
    CommandResult r = peer_.Openssl({"cms", "-encrypt", "-binary", "-gost89", "-in", in, "-outform",
                                     "DER", "-out", out, alice_pem_});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string envelope = ReadFile(out);
    ASSERT_TRUE(IsDer(envelope));
    // ContentInfo { oid, [0] { EnvelopedData { version, recipients, { type, alg, [0] ct } } } }
    std::vector<std::string> ci = Children(envelope);
    ASSERT_EQ(ci.size(), 2u);
    std::vector<std::string> ed = Children(Children(ci[1])[0]);
    ASSERT_EQ(ed.size(), 3u);
    std::vector<std::string> eci = Children(ed[2]);
    ASSERT_EQ(eci.size(), 3u);
    ASSERT_EQ(uint8_t(eci[2][0]), 0x80);
    const std::string ciphertext = eci[2].substr(eci[2].size() - data.size());
    const std::string chunked = Tlv(0xA0, Tlv(0x04, ciphertext.substr(0, 1000)) + Tlv(0x04, "") +
                                              Tlv(0x04, ciphertext.substr(1000)));
    const std::string rebuilt = Tlv(
        0x30, ci[0] + Tlv(0xA0, Tlv(0x30, ed[0] + ed[1] + Tlv(0x30, eci[0] + eci[1] + chunked))));
    EXPECT_EQ(Text(u"DecryptMessage", {CallArg::String(Wide(B64(rebuilt)))}), B64(data));
    // The test's own rebuilding is sound: with the content primitive again it is the original.
    EXPECT_EQ(Tlv(0x30, ci[0] + Tlv(0xA0, Tlv(0x30, ed[0] + ed[1] +
                                                        Tlv(0x30, eci[0] + eci[1] + eci[2])))),
              envelope);
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
}

TEST_F(PeerMessagesTest, SignFileCosignsAStreamedMessageAsDer) {
    // SignFile takes files up to 500,000 bytes: the largest streamed message that fits.
    for (size_t size : {size_t(3000), size_t(490000)}) {
        for (bool attributes : {true, false}) {
            SCOPED_TRACE(std::to_string(size) + (attributes ? " with attributes" : " without"));
            const std::string data = Pattern(size, 3);
            std::vector<std::string> options = {"-nodetach", "-stream"};
            if (!attributes) options.push_back("-noattr");
            const std::string message = PeerSigns(data, options);
            ASSERT_FALSE(IsDer(message));
            WriteFile(files_ + "/streamed.p7s", message);

            std::string cosigned_text = SignFile(files_ + "/streamed.p7s");
            ASSERT_FALSE(cosigned_text.empty());
            EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
            const std::string cosigned = ReferenceBase64Decode(cosigned_text);
            EXPECT_TRUE(IsDer(cosigned));
            // Co-signed, not wrapped: the peer's content, two signers, both certificates.
            Decoded d = Decode(cosigned);
            ASSERT_TRUE(d.ok);
            EXPECT_EQ(d.signers, 2u);
            EXPECT_EQ(d.content, data);
            std::vector<std::string> certs = d.certs;
            std::sort(certs.begin(), certs.end());
            std::vector<std::string> expected = {peer_der_, alice_};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(certs, expected);
            EXPECT_EQ(Check(cosigned_text), GoodReport(data, {peer_der_, alice_}));
            std::string got;
            EXPECT_TRUE(OpensslVerify(cosigned, &got));  // both signers, the peer's included
            EXPECT_EQ(got, data);
            EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
        }
    }
}

TEST_F(PeerMessagesTest, CosignedCertificatesAreInDerOrder) {
    // Bob signs first, Alice co-signs: appended, Alice's certificate would follow Bob's,
    // though DER's SET OF order (by encoding) puts the lower serial number first.
    std::string bob;
    std::string bob_thumb = Enrol("bob", "CN=Alice Signer,O=Morvell Test,C=RU", &bob);
    ASSERT_EQ(bob_thumb.size(), 40u);
    ASSERT_TRUE(alice_ < bob);  // same subject and issuer, Alice's serial number is lower
    const std::string data = Pattern(2000, 4);
    std::string first = ReferenceBase64Decode(
        Text(u"SignUTF8TextMsg", {CallArg::String(Wide(B64(data))),
                                  CallArg::String(Wide(bob_thumb)), CallArg::Bool(false)}));
    ASSERT_FALSE(first.empty());
    WriteFile(files_ + "/bob.p7s", first);
    std::string cosigned_text = SignFile(files_ + "/bob.p7s");
    ASSERT_FALSE(cosigned_text.empty());
    Decoded d = Decode(ReferenceBase64Decode(cosigned_text));
    EXPECT_EQ(d.signers, 2u);
    EXPECT_EQ(d.certs, (std::vector<std::string>{alice_, bob}));
    // The report still names the signers in the order they signed.
    EXPECT_EQ(Check(cosigned_text), GoodReport(data, {bob, alice_}));
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
}

TEST_F(PeerMessagesTest, ADetachedSignatureIsNotCosigned) {
    const std::string data = Pattern(1500, 5);
    for (bool attributes : {true, false}) {
        SCOPED_TRACE(attributes ? "with attributes" : "without");
        std::vector<std::string> options;
        if (!attributes) options.push_back("-noattr");
        const std::string message = PeerSigns(data, options);
        ASSERT_FALSE(message.empty());
        ASSERT_EQ(message.find(data.substr(0, 200)), std::string::npos);  // no content in it
        WriteFile(files_ + "/detached.p7s", message);
        EXPECT_EQ(SignFile(files_ + "/detached.p7s"), "");
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{u"Error CryptMsgControl"});
    }
}

}  // namespace
}  // namespace morvell::test
