// Signing, co-signing, verification and saving through IDispatch on the control from
// Morvell.ocx, in throw-away profiles with the test CA; OpenSSL with the GOST engine signs and
// verifies on the other side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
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
#include "temp_dir.h"

namespace morvell::test {
namespace {

// Both encoding types are given, as the message decoder and the certificate search below take them
// as one flag word.
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The box text that goes with every false verdict below. It follows any more specific box, so it
// stands last in the expected lists.
const char16_t kBadSignature[] = u"Подпись отсутствует или искажена.";

std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }
std::string Utf8(const std::u16string& s) { return platform::Utf8FromWide(s); }

// Plain Base64 decoding of the standard alphabet, skipping everything else: the test's own,
// so that what the control wrote is read by something other than the control.
std::string FromBase64(const std::string& text) { return ReferenceBase64Decode(text); }

// Base64 in the control's layout, made by OpenSSL from a file: the shared helper feeds its
// input through a pipe and stalls on inputs larger than the pipe buffers.
std::string B64(const std::string& bytes) {
    if (bytes.size() < 4096) return OpensslBase64Lines(bytes);
    std::string dir_path = morvell::test::TempPattern("morvell-b64");
    char* dir = dir_path.data();
    if (!mkdtemp(dir)) return "";
    std::string in = std::string(dir) + "/in";
    WriteFile(in, bytes);
    CommandResult r = Run({"openssl", "base64", "-e", "-A", "-in", in});
    std::filesystem::remove_all(dir);
    std::string one = r.out;
    while (!one.empty() && (one.back() == '\n' || one.back() == '\r')) one.pop_back();
    std::string out;
    for (size_t i = 0; i < one.size(); i += 76) {
        if (i) out += "\r\n";
        out += one.substr(i, 76);
    }
    if (bytes.size() % 57 == 0) out += "\r\n";
    return out;
}

// Repeatable binary data. Within a block of 256 bytes every value occurs once, because 131 is odd,
// and i >> 8 shifts the next block so that the blocks differ. With seed 1, byte 0 is 7, byte 1 is
// 138 and byte 256 is 8.
std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return s;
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

// The report for a valid signature, which takes the raw signed bytes and the signers' certificates
// in signer order.
std::string GoodReport(const std::string& data, const std::vector<std::string>& certs) {
    return Report("true", B64(data), certs);
}

// Moves on by one byte after each hit, so overlapping occurrences count as well: "aaa" holds "aa"
// twice.
size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// What the platform's own decoder sees in a message: signer count, certificates, signatures.
struct Decoded {
    DWORD signers = 0;
    // DER bytes, in the order in which the decoder numbers the certificates.
    std::vector<std::string> certs;
    // Raw signature values, indexed by signer. The co-signing test looks these bytes up again in
    // the message to damage one chosen signature.
    std::vector<std::string> signatures;
};

// Feeds the message to the decoder in one piece, reads the two counts and then fetches that many
// certificates and signatures. Problems are recorded as non-fatal failures, since a function that
// returns a value cannot use ASSERT.
Decoded Decode(const std::string& der) {
    Decoded d;
    // Message type 0 leaves it to the decoder to find the type from the message's own header.
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    EXPECT_NE(msg, nullptr);
    if (!msg) return d;
    // TRUE marks this as the last piece; the parameters below can be read only after the message
    // is complete.
    EXPECT_TRUE(CryptMsgUpdate(msg, (const BYTE*)der.data(), (DWORD)der.size(), TRUE));
    DWORD size = sizeof d.signers, certs = 0;
    CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &d.signers, &size);
    // The size argument is both input and output, so it is set again before the second query.
    size = sizeof certs;
    CryptMsgGetParam(msg, CMSG_CERT_COUNT_PARAM, 0, &certs, &size);
    // Asks twice: a null buffer gives the needed size, then the second call fills the string. A
    // failure gives an empty string, so the entry keeps its index and shows up as a mismatch in
    // the caller's comparison.
    auto param = [&](DWORD type, DWORD index) {
        DWORD n = 0;
        if (!CryptMsgGetParam(msg, type, index, nullptr, &n)) return std::string();
        std::string s(n, '\0');
        if (!CryptMsgGetParam(msg, type, index, s.data(), &n)) return std::string();
        // The second call may report fewer bytes than the first one asked for, so the string is
        // cut to the real length.
        s.resize(n);
        return s;
    };
    for (DWORD i = 0; i < certs; ++i) d.certs.push_back(param(CMSG_CERT_PARAM, i));
    for (DWORD i = 0; i < d.signers; ++i) d.signatures.push_back(param(CMSG_ENCRYPTED_DIGEST, i));
    CryptMsgClose(msg);
    return d;
}

// One test signer: the thumbprint that the control's methods take to choose a certificate, and the
// certificate's DER as the reports must show it.
struct Enrolled {
    std::string thumb;
    std::string der;
};

class SigningTest : public ControlFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.available()) << "OpenSSL with the GOST engine is needed";
        unsetenv("MORVELL_CODEPAGE");
        CommandResult init = test::Run({MorvellBinary(), "ca", "init", "--key", "gost2001"});
        ASSERT_EQ(init.status, 0) << init.err;
        alice_ = Enrol("alice", "CN=Alice Signer,O=Morvell Test,C=RU");
        ASSERT_EQ(alice_.thumb.size(), 40u);
        ControlFixture::SetUp();
    }
    void TearDown() override {
        ControlFixture::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(files_, ec);
    }

    Enrolled Enrol(const std::string& container, const std::string& subject) {
        Enrolled e;
        CommandResult r = test::Run({MorvellBinary(), "ca", "enrol", "--key", "gost2001",
                                     "--container", container, "--subject", subject});
        EXPECT_EQ(r.status, 0) << r.err;
        e.thumb = r.out.substr(0, r.out.find_first_of("\r\n"));
        e.der = StoreCertificate(u"MY", e.thumb);
        EXPECT_FALSE(e.der.empty()) << e.thumb;
        return e;
    }

    // The DER of the certificate with this thumbprint in a current-user store, or the first
    // one when the thumbprint is empty.
    static std::string StoreCertificate(const char16_t* name, const std::string& thumb) {
        HCERTSTORE store =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
        if (!store) return "";
        PCCERT_CONTEXT cert = nullptr;
        if (thumb.empty()) {
            cert = CertEnumCertificatesInStore(store, nullptr);
        } else {
            std::string hash;
            for (size_t i = 0; i + 1 < thumb.size(); i += 2)
                hash += char(std::stoi(thumb.substr(i, 2), nullptr, 16));
            CRYPT_HASH_BLOB blob{(DWORD)hash.size(), (BYTE*)hash.data()};
            cert = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &blob,
                                              nullptr);
        }
        std::string der;
        if (cert) der.assign((const char*)cert->pbCertEncoded, cert->cbCertEncoded);
        CertFreeCertificateContext(cert);
        CertCloseStore(store, 0);
        return der;
    }

    CallOutcome Call(const char16_t* method, std::vector<CallArg> args) {
        return host_->Call(method, args);
    }
    std::string Text(const char16_t* method, std::vector<CallArg> args) {
        CallOutcome out = Call(method, std::move(args));
        EXPECT_EQ(out.hr, S_OK) << HResultName(out.hr) << " " << Utf8(out.exception);
        EXPECT_EQ(out.type, VT_BSTR);
        return Utf8(out.text);
    }
    std::string SignText(const std::string& base64, const std::string& thumb,
                         bool detached = false) {
        return Text(u"SignUTF8TextMsg", {CallArg::String(Wide(base64)),
                                         CallArg::String(Wide(thumb)), CallArg::Bool(detached)});
    }
    std::string SignFile(const std::string& path, const std::string& thumb) {
        return Text(u"SignFile", {CallArg::String(Wide(path)), CallArg::String(Wide(thumb))});
    }
    std::string Check(const std::string& base64) {
        return Text(u"CheckSignature", {CallArg::String(Wide(base64))});
    }

    // Every box so far had the module's caption, the default exclamation icon and these
    // texts in this order; the record is cleared.
    void ExpectBoxes(const std::vector<std::u16string>& texts) {
        // The texts are gathered first and compared as one list, so a missing, extra or misplaced
        // box fails. An empty list demands that the control stayed silent.
        std::vector<std::u16string> seen;
        for (const RecordedBox& b : ui_.boxes) {
            seen.push_back(b.text);
            EXPECT_EQ(b.caption, u"Morvell");
            EXPECT_EQ(b.type & MB_ICONMASK, MB_ICONEXCLAMATION);
            EXPECT_EQ(b.type & 0x0f, MB_OK);
        }
        EXPECT_EQ(seen, texts);
        // Clearing lets each case of a loop answer for its own boxes only.
        ui_.boxes.clear();
    }

    // openssl cms -verify of a DER message; the recovered data, or nullopt-like "" with ok false.
    bool OpensslVerify(const std::string& der, std::string* data,
                       std::vector<std::string> extra = {"-noverify"}) {
        std::string in = peer_.dir() + "/verify.der", out = peer_.dir() + "/verify.out";
        WriteFile(in, der);
        std::filesystem::remove(out);
        std::vector<std::string> args = {"cms", "-verify", "-binary", "-inform", "DER",
                                         "-in", in,        "-out",    out};
        args.insert(args.end(), extra.begin(), extra.end());
        CommandResult r = peer_.Openssl(args);
        *data = ReadFile(out);
        if (r.status != 0) ADD_FAILURE() << r.err;
        return r.status == 0;
    }

    // The files a test signs and writes: beside the profile, never in it.
    std::string Path(const std::string& name) { return files_ + "/" + name; }

    std::string files_ = MakeTempDir("morvell-signing-files");
    GostPeer peer_;
    Enrolled alice_;
};

// ---- SignUTF8TextMsg and CheckSignature -------------------------------------------------------

TEST_F(SigningTest, SignedTextVerifiesIntoTheExactReport) {
    // Empty data, a partial line, exactly one full line of Base64, two lines and a bit.
    for (size_t size : {0u, 1u, 57u, 114u, 200u, 1000u}) {
        SCOPED_TRACE(size);
        std::string data = Pattern(size, 1);
        std::string signed_text = SignText(B64(data), alice_.thumb);
        ASSERT_FALSE(signed_text.empty());
        std::string der = FromBase64(signed_text);
        // The control's layout: 76-character lines joined by CR LF.
        EXPECT_EQ(signed_text, B64(der));
        // ContentInfo of type signedData (1.2.840.113549.1.7.2) with one signer and one
        // certificate, the signer's.
        EXPECT_EQ(der.substr(0, 1), "\x30");
        EXPECT_NE(der.find("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 0, 11),
                  std::string::npos);
        Decoded d = Decode(der);
        EXPECT_EQ(d.signers, 1u);
        EXPECT_EQ(d.certs, std::vector<std::string>{alice_.der});

        std::string report = Check(signed_text);
        EXPECT_EQ(report, GoodReport(data, {alice_.der}));
        if (size == 0) {
            EXPECT_NE(report.find("\t\t<Content></Content>\r\n"), std::string::npos);
        }
        if (size == 57) {
            EXPECT_NE(report.find("\r\n</Content>\r\n"), std::string::npos);
        }
        ExpectBoxes({});
    }
}

TEST_F(SigningTest, DetachedFlagAndBase64LayoutDoNotChangeWhatIsSigned) {
    std::string data = Pattern(100, 2);
    std::string clean = B64(data);  // 136 characters, "==" at the end
    ASSERT_EQ(clean.substr(clean.size() - 2), "==");
    std::string spaced, unpadded = clean.substr(0, clean.size() - 2), broken;
    for (char c : clean) {
        spaced += c;
        if (c != '\r' && c != '\n') spaced += ' ';
    }
    for (size_t i = 0; i < clean.size(); ++i)
        broken += std::string(1, clean[i]) + (i % 10 == 9 ? "\r\n" : "");
    struct Case {
        const char* name;
        std::string text;
        bool detached;
    } cases[] = {
        {"clean", clean, false},
        {"detached", clean, true},
        {"spaces", spaced, false},
        {"short lines", broken, true},
        {"no pads", unpadded, false},
        // Characters outside the alphabet are skipped, whatever the code page makes of them.
        {"other characters",
         "\xd0\xb6\t" + clean.substr(0, 40) + "\xe4\xb8\xad-" + clean.substr(40), false},
    };
    size_t length = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string signed_text = SignText(c.text, alice_.thumb, c.detached);
        ASSERT_FALSE(signed_text.empty());
        std::string der = FromBase64(signed_text);
        if (length) {
            EXPECT_EQ(der.size(), length);
        }  // same form; only the signature differs
        length = der.size();
        EXPECT_NE(der.find(data), std::string::npos);  // the data is carried, never detached
        EXPECT_EQ(Check(signed_text), GoodReport(data, {alice_.der}));
    }
    ExpectBoxes({});
}

TEST_F(SigningTest, ThumbprintMustMatchExactly) {
    std::string upper = alice_.thumb, spaced;
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    for (size_t i = 0; i < alice_.thumb.size(); i += 2)
        spaced += (i ? " " : "") + alice_.thumb.substr(i, 2);
    std::string unknown = alice_.thumb;
    unknown[0] = unknown[0] == '0' ? '1' : '0';
    for (const std::string& thumb : {upper, spaced, unknown, std::string()}) {
        EXPECT_EQ(SignText("AAECAwQF", thumb), "") << thumb;
    }
    ExpectBoxes({});
}

TEST_F(SigningTest, OpensslVerifiesOurMessagesAndTheChain) {
    std::string ca = StoreCertificate(u"ROOT", "");
    ASSERT_FALSE(ca.empty());
    std::string ca_pem = peer_.dir() + "/ca.pem";
    WriteFile(peer_.dir() + "/ca.der", ca);
    ASSERT_EQ(
        peer_.Openssl({"x509", "-inform", "DER", "-in", peer_.dir() + "/ca.der", "-out", ca_pem})
            .status,
        0);
    for (size_t size : {1u, 57u, 3000u}) {
        SCOPED_TRACE(size);
        std::string data = Pattern(size, 3);
        std::string der = FromBase64(SignText(B64(data), alice_.thumb));
        std::string got;
        EXPECT_TRUE(OpensslVerify(der, &got));
        EXPECT_EQ(got, data);
        got.clear();
        EXPECT_TRUE(OpensslVerify(der, &got, {"-CAfile", ca_pem, "-purpose", "any"}));
        EXPECT_EQ(got, data);
    }
}

TEST_F(SigningTest, MessagesSignedByOpensslVerify) {
    std::string data = Pattern(777, 4);
    std::string in = peer_.dir() + "/data.bin";
    WriteFile(in, data);
    struct Case {
        const char* paramset;
        bool attributes;
    } cases[] = {{"A", false}, {"A", true}, {"XA", false}, {"XA", true}, {"B", false}, {"B", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.paramset) + (c.attributes ? " with attributes" : " without"));
        std::string name = std::string("peer") + c.paramset;
        std::string cert =
            peer_.MakeSelfSigned(name, c.paramset, "/CN=Peer " + std::string(c.paramset) + "/C=RU");
        ASSERT_FALSE(cert.empty());
        std::string pem = peer_.dir() + "/" + name + ".pem", out = peer_.dir() + "/signed.der";
        ASSERT_EQ(peer_
                      .Openssl({"x509", "-inform", "DER", "-in", peer_.dir() + "/" + name + ".der",
                                "-out", pem})
                      .status,
                  0);
        std::vector<std::string> args = {
            "cms",       "-sign",   "-binary",  "-nodetach", "-md",
            "md_gost94", "-signer", pem,        "-inkey",    peer_.dir() + "/" + name + ".key",
            "-in",       in,        "-outform", "DER",       "-out",
            out};
        if (!c.attributes) args.push_back("-noattr");
        CommandResult r = peer_.Openssl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string der = ReadFile(out);
        EXPECT_EQ(Check(B64(der)), GoodReport(data, {cert}));

        if (!c.attributes) {
            // The old identifier the control itself asks for, in the digest set and the
            // SignerInfo: read as GOST R 34.11-94 all the same.
            const std::string digest("\x06\x06\x2a\x85\x03\x02\x02\x09", 8);
            ASSERT_EQ(Count(der, digest), 2u);
            std::string edited = der;
            for (size_t at = edited.find(digest); at != std::string::npos;
                 at = edited.find(digest, at + 1))
                edited[at + 7] = '\x04';
            EXPECT_EQ(Check(B64(edited)), GoodReport(data, {cert}));
        }
    }
    ExpectBoxes({});
}

TEST_F(SigningTest, AlteredOrMissingMessagesGiveFalse) {
    std::string data = Pattern(300, 5);
    std::string der = FromBase64(SignText(B64(data), alice_.thumb));
    size_t at = der.find(data);
    ASSERT_NE(at, std::string::npos);
    std::string altered = der;
    altered[at + 150] ^= 0x01;
    std::string signature_flipped = der;
    signature_flipped[der.size() - 10] ^=
        char(0x80);  // the SignerInfo's signature ends the message

    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> certs;
    } cases[] = {
        {"content byte", B64(altered), {alice_.der}},
        {"signature byte", B64(signature_flipped), {alice_.der}},
        {"empty", "", {}},
        {"no message", B64("not a signed message at all"), {}},
        {"data only", B64(data), {}},
        {"truncated", B64(der.substr(0, der.size() / 2)), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Check(c.text), Report("false", "", c.certs));
        ExpectBoxes({kBadSignature});
    }
}

TEST_F(SigningTest, SignerCertificateMissingFromTheMessage) {
    std::string cert = peer_.MakeSelfSigned("nocert", "A", "/CN=Peer Without Certs/C=RU");
    ASSERT_FALSE(cert.empty());
    std::string pem = peer_.dir() + "/nocert.pem", in = peer_.dir() + "/data.bin",
                out = peer_.dir() + "/nc.der";
    ASSERT_EQ(
        peer_.Openssl({"x509", "-inform", "DER", "-in", peer_.dir() + "/nocert.der", "-out", pem})
            .status,
        0);
    WriteFile(in, Pattern(64, 11));
    CommandResult r =
        peer_.Openssl({"cms", "-sign", "-binary", "-nodetach", "-noattr", "-nocerts", "-md",
                       "md_gost94", "-signer", pem, "-inkey", peer_.dir() + "/nocert.key", "-in",
                       in, "-outform", "DER", "-out", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Check(B64(ReadFile(out))), Report("false", "", {}));
    ExpectBoxes({u"Не удалось получить сертификат", kBadSignature});
}

// Certificates for one peer key, made by OpenSSL: `name`.key exists (MakeSelfSigned); the DER
// of a self-signed certificate for it with the extra `-addext` arguments, in `file`.der/.pem.
std::string Reissue(GostPeer& peer, const std::string& name, const std::string& file,
                    const std::string& subject, const std::vector<std::string>& addext) {
    std::vector<std::string> args = {
        "req",   "-new",  "-x509", "-utf8", "-key", peer.dir() + "/" + name + ".key",
        "-subj", subject, "-days", "365",   "-out", peer.dir() + "/" + file + ".pem"};
    for (const std::string& e : addext) {
        args.push_back("-addext");
        args.push_back(e);
    }
    if (peer.Openssl(args).status != 0) return "";
    if (peer.Openssl({"x509", "-in", peer.dir() + "/" + file + ".pem", "-outform", "DER", "-out",
                      peer.dir() + "/" + file + ".der"})
            .status != 0)
        return "";
    return ReadFile(peer.dir() + "/" + file + ".der");
}

// The platform's key-id issuer: a Name of one RDN holding szOID_KEYID_RDN with the key id.
std::string KeyIdName(const std::string& id) {
    const std::string oid("\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x0a\x07\x01", 12);
    std::string attr = oid + "\x04" + char(id.size()) + id;
    std::string seq = "\x30" + std::string(1, char(attr.size())) + attr;
    std::string set = "\x31" + std::string(1, char(seq.size())) + seq;
    return "\x30" + std::string(1, char(set.size())) + set;
}

// Signers named by subject key identifier (`cms -sign -keyid`: SignerInfo version 3, sid [0]):
// the certificate is the one whose subjectKeyIdentifier is the sid, or, for a certificate
// without the extension, whose SHA-1 of the subjectPublicKey bits is.
TEST_F(SigningTest, SignersNamedByKeyIdentifierVerify) {
    std::string data = Pattern(900, 13), in = peer_.dir() + "/data.bin";
    WriteFile(in, data);
    ASSERT_FALSE(peer_.MakeSelfSigned("kid", "XA", "/CN=Key Id Peer/C=RU").empty());
    ASSERT_FALSE(peer_.MakeSelfSigned("other", "A", "/CN=Other Peer/C=RU").empty());
    const std::string own_id = "\x5a\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b";
    std::string own = Reissue(peer_, "kid", "own", "/CN=Own Key Id/C=RU",
                              {"subjectKeyIdentifier=5a0102030405060708090a0b"});
    std::string hashed =
        Reissue(peer_, "kid", "hashed", "/CN=Hashed Key Id/C=RU", {"subjectKeyIdentifier=hash"});
    std::string bare =
        Reissue(peer_, "kid", "bare", "/CN=No Key Id/C=RU", {"subjectKeyIdentifier=none"});
    std::string other =
        Reissue(peer_, "other", "otherski", "/CN=Other Peer/C=RU", {"subjectKeyIdentifier=hash"});
    for (const std::string* c : {&own, &hashed, &bare, &other}) ASSERT_FALSE(c->empty());

    struct Case {
        const char* name;
        const char* signer;   // the certificate OpenSSL names the signer by
        const char* carried;  // the certificate the message carries instead, or none
        bool attributes;
        std::string expected;  // the report
        std::vector<std::u16string> boxes;
    } cases[] = {
        {"own key id", "own", nullptr, false, GoodReport(data, {own}), {}},
        {"own key id, attributes", "own", nullptr, true, GoodReport(data, {own}), {}},
        {"hashed key id", "hashed", nullptr, true, GoodReport(data, {hashed}), {}},
        // No extension: the SHA-1 of the key bits names it.
        {"certificate without the extension",
         "hashed",
         "bare",
         false,
         GoodReport(data, {bare}),
         {}},
        // An extension that says otherwise wins over the key's hash.
        {"extension of another value",
         "hashed",
         "own",
         false,
         Report("false", "", {}),
         {u"Не удалось получить сертификат", kBadSignature}},
        {"another key's certificate",
         "own",
         "otherski",
         true,
         Report("false", "", {}),
         {u"Не удалось получить сертификат", kBadSignature}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = peer_.dir() + "/kid.der";
        std::vector<std::string> args = {"cms",
                                         "-sign",
                                         "-binary",
                                         "-nodetach",
                                         "-keyid",
                                         "-md",
                                         "md_gost94",
                                         "-signer",
                                         peer_.dir() + "/" + c.signer + ".pem",
                                         "-inkey",
                                         peer_.dir() + "/kid.key",
                                         "-in",
                                         in,
                                         "-outform",
                                         "DER",
                                         "-out",
                                         out};
        if (!c.attributes) args.push_back("-noattr");
        if (c.carried) {
            args.insert(args.end(),
                        {"-nocerts", "-certfile", peer_.dir() + "/" + c.carried + ".pem"});
        }
        CommandResult r = peer_.Openssl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string der = ReadFile(out);
        EXPECT_EQ(Check(B64(der)), c.expected);
        ExpectBoxes(c.boxes);
    }

    // The signer's identification as the platform gives it: a key-id issuer, no serial number,
    // which the store's find functions match.
    std::string out = peer_.dir() + "/own.p7s";
    ASSERT_EQ(peer_
                  .Openssl({"cms", "-sign", "-binary", "-nodetach", "-keyid", "-md", "md_gost94",
                            "-signer", peer_.dir() + "/own.pem", "-inkey", peer_.dir() + "/kid.key",
                            "-in", in, "-outform", "DER", "-out", out})
                  .status,
              0);
    std::string der = ReadFile(out);
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    ASSERT_NE(msg, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(msg, (const BYTE*)der.data(), (DWORD)der.size(), TRUE));
    DWORD size = 0;
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size));
    std::vector<BYTE> block(size);
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, block.data(), &size));
    auto* id = reinterpret_cast<PCERT_INFO>(block.data());
    EXPECT_EQ(std::string((const char*)id->Issuer.pbData, id->Issuer.cbData), KeyIdName(own_id));
    EXPECT_EQ(id->SerialNumber.cbData, 0u);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (const std::string* c : {&other, &bare, &own}) {
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store, kEncoding, (const BYTE*)c->data(),
                                                     (DWORD)c->size(), CERT_STORE_ADD_ALWAYS,
                                                     nullptr));
    }
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, id, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string((const char*)found->pbCertEncoded, found->cbCertEncoded), own);
    // `bare` has the same key but its key hash is not this identifier: one match only.
    EXPECT_EQ(CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, id, found),
              nullptr);
    CertCloseStore(store, 0);
    CryptMsgClose(msg);

    // Co-signed by the control, the message has a signer of each kind; OpenSSL checks both.
    WriteFile(Path("kid.p7s"), der);
    std::string cosigned = SignFile(Path("kid.p7s"), alice_.thumb);
    ASSERT_FALSE(cosigned.empty());
    EXPECT_EQ(Check(cosigned), GoodReport(data, {own, alice_.der}));
    std::string got;
    EXPECT_TRUE(OpensslVerify(FromBase64(cosigned), &got));
    EXPECT_EQ(got, data);
    ExpectBoxes({});
}

// Every signer must verify: a message whose co-signer's signature is forged is no good message,
// as OpenSSL also says, and that co-signer is not presented as a signer of a valid one.
TEST_F(SigningTest, AForgedCosignerMakesTheMessageBad) {
    std::string data = Pattern(1500, 14), in = peer_.dir() + "/data.bin";
    WriteFile(in, data);
    std::string first = peer_.MakeSelfSigned("one", "A", "/CN=First Signer/C=RU");
    std::string second = peer_.MakeSelfSigned("two", "XA", "/CN=Second Signer/C=RU");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    for (const char* n : {"one", "two"}) {
        ASSERT_EQ(peer_
                      .Openssl({"x509", "-inform", "DER", "-in", peer_.dir() + "/" + n + ".der",
                                "-out", peer_.dir() + "/" + n + ".pem"})
                      .status,
                  0);
    }
    for (bool attributes : {false, true}) {
        SCOPED_TRACE(attributes ? "with attributes" : "without");
        std::string out = peer_.dir() + "/two.p7s";
        std::vector<std::string> args = {"cms",      "-sign",
                                         "-binary",  "-nodetach",
                                         "-md",      "md_gost94",
                                         "-signer",  peer_.dir() + "/one.pem",
                                         "-inkey",   peer_.dir() + "/one.key",
                                         "-signer",  peer_.dir() + "/two.pem",
                                         "-inkey",   peer_.dir() + "/two.key",
                                         "-in",      in,
                                         "-outform", "DER",
                                         "-out",     out};
        if (!attributes) args.push_back("-noattr");
        CommandResult r = peer_.Openssl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string der = ReadFile(out);
        Decoded d = Decode(der);
        ASSERT_EQ(d.signers, 2u);
        EXPECT_EQ(Check(B64(der)), GoodReport(data, {first, second}));
        ExpectBoxes({});

        ASSERT_EQ(d.signatures[1].size(), 64u);
        size_t at = der.find(d.signatures[1]);
        ASSERT_NE(at, std::string::npos);
        std::string forged = der;
        forged[at + 17] ^= 0x01;
        std::string got;
        WriteFile(peer_.dir() + "/forged.der", forged);
        EXPECT_NE(peer_
                      .Openssl({"cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in",
                                peer_.dir() + "/forged.der", "-out", peer_.dir() + "/forged.out"})
                      .status,
                  0);
        EXPECT_EQ(Check(B64(forged)), Report("false", "", {first, second}));
        ExpectBoxes({kBadSignature});
        // To disk: nothing written either.
        CallOutcome disk =
            Call(u"CheckSignatureToDisk",
                 {CallArg::String(Wide(B64(forged))), CallArg::String(Wide(Path("forged.bin")))});
        ASSERT_EQ(disk.hr, S_OK);
        EXPECT_EQ(Utf8(disk.text), Report("false", "", {first, second}));
        EXPECT_FALSE(std::filesystem::exists(Path("forged.bin")));
        ExpectBoxes({kBadSignature});
    }
    // One certificate signing twice (the control co-signs its own message): a forged second
    // signature is caught too, not the first one checked again under its name.
    std::string once = FromBase64(SignText(B64(data), alice_.thumb));
    WriteFile(Path("once.p7s"), once);
    std::string twice = FromBase64(SignFile(Path("once.p7s"), alice_.thumb));
    ExpectBoxes({});
    Decoded d = Decode(twice);
    ASSERT_EQ(d.signers, 2u);
    EXPECT_EQ(Check(B64(twice)), GoodReport(data, {alice_.der, alice_.der}));
    ASSERT_EQ(d.signatures[1].size(), 64u);
    size_t at = twice.rfind(d.signatures[1]);
    ASSERT_NE(at, std::string::npos);
    twice[at + 17] ^= 0x01;
    EXPECT_EQ(Check(B64(twice)), Report("false", "", {alice_.der, alice_.der}));
    ExpectBoxes({kBadSignature});
}

// ---- SignFile --------------------------------------------------------------------------------

TEST_F(SigningTest, SignFileUpToTheSizeLimit) {
    // The limit is inclusive and counts 500 KB as 500000 bytes: that size is signed, and one byte
    // more is refused below.
    for (size_t size : {0u, 1u, 499999u, 500000u}) {
        SCOPED_TRACE(size);
        std::string data = Pattern(size, 6), path = Path("in.bin");
        WriteFile(path, data);
        std::string signed_text = SignFile(path, alice_.thumb);
        ASSERT_FALSE(signed_text.empty());
        std::string der = FromBase64(signed_text);
        EXPECT_EQ(signed_text, B64(der));
        Decoded d = Decode(der);
        EXPECT_EQ(d.signers, 1u);
        EXPECT_EQ(d.certs, std::vector<std::string>{alice_.der});
        EXPECT_EQ(Check(signed_text), GoodReport(data, {alice_.der}));
        if (size == 500000) {
            std::string got;
            EXPECT_TRUE(OpensslVerify(der, &got));
            // A plain comparison keeps half a megabyte of binary data out of the log if it fails.
            EXPECT_TRUE(got == data);
        }
        EXPECT_EQ(ReadFile(path), data);  // only read
        ExpectBoxes({});
    }
    WriteFile(Path("big.bin"), Pattern(500001, 6));
    // One byte over the limit gives an empty result with its own box, and no message is made from
    // a part of the file.
    EXPECT_EQ(SignFile(Path("big.bin"), alice_.thumb), "");
    ExpectBoxes({u"Превышен допустимый размер файла 500 КБ"});
}

TEST_F(SigningTest, SignFileReportsWhyTheFileCannotBeOpened) {
    std::filesystem::create_directory(Path("folder"));
    WriteFile(Path("held.bin"), "held by a writer");
    WriteFile(Path("ok.bin"), "plain");
    // A writer that shares nothing, for the life of the case.
    HANDLE writer = CreateFileW(Wide(Path("held.bin")).c_str(), GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The sharing case below means something only while this handle is open, so a failed open ends
    // the test.
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    std::string unknown = alice_.thumb;
    // Changes only the last digit, so a comparison that stopped early would still find Alice's
    // certificate.
    unknown[39] = unknown[39] == 'a' ? 'b' : 'a';
    struct Case {
        std::string path;
        std::string thumb;
        std::u16string message;
    } cases[] = {
        {Path("missing.bin"), alice_.thumb, u"Ошибка открытия файла\nФайл не найден"},
        {Path("folder"), alice_.thumb, u"Ошибка открытия файла\nДоступ запрещён"},
        {Path("held.bin"), alice_.thumb, u"Ошибка открытия файла\nОтсутствует общий доступ"},
        // The certificate is looked for first: nothing is said about the file.
        {Path("missing.bin"), unknown, u"Не найден сертификат подписчика"},
        {Path("ok.bin"), alice_.thumb.substr(1), u"Не найден сертификат подписчика"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.thumb);
        EXPECT_EQ(SignFile(c.path, c.thumb), "");
        ExpectBoxes({c.message});
    }
    // Once the writer is gone the same path is signed without a box, which shows that the open
    // handle alone caused the refusal.
    CloseHandle(writer);
    EXPECT_EQ(ReadFile(Path("held.bin")), "held by a writer");
    EXPECT_FALSE(SignFile(Path("held.bin"), alice_.thumb).empty());
    ExpectBoxes({});
}

TEST_F(SigningTest, SignFileAddsASignerToASignedMessage) {
    Enrolled bob = Enrol("bob", "CN=Bob Cosigner,O=Morvell Test,C=RU");
    ASSERT_EQ(bob.thumb.size(), 40u);
    std::string data = Pattern(4000, 7);
    std::string first = FromBase64(SignText(B64(data), bob.thumb));
    ASSERT_FALSE(first.empty());
    WriteFile(Path("signed.p7s"), first);

    std::string cosigned_text = SignFile(Path("signed.p7s"), alice_.thumb);
    ASSERT_FALSE(cosigned_text.empty());
    ExpectBoxes({});
    std::string cosigned = FromBase64(cosigned_text);
    EXPECT_EQ(cosigned_text, B64(cosigned));
    Decoded d = Decode(cosigned), before = Decode(first);
    ASSERT_EQ(d.signers, 2u);
    EXPECT_EQ(d.signatures[0], before.signatures[0]);  // the first signature is kept as it was
    // The certificates in DER's SET OF order (by encoding), whoever signed first.
    std::vector<std::string> both = {bob.der, alice_.der};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(d.certs, both);
    EXPECT_EQ(Check(cosigned_text), GoodReport(data, {bob.der, alice_.der}));

    // OpenSSL checks every signer, so the added signature is good too.
    std::string got;
    EXPECT_TRUE(OpensslVerify(cosigned, &got));
    EXPECT_EQ(got, data);

    // Every signer decides the verdict.
    ASSERT_EQ(d.signatures[1].size(), 64u);
    size_t at1 = cosigned.find(d.signatures[1]), at0 = cosigned.find(d.signatures[0]);
    ASSERT_NE(at0, std::string::npos);
    ASSERT_NE(at1, std::string::npos);
    std::string second_bad = cosigned, first_bad = cosigned;
    second_bad[at1 + 5] ^= 0x10;
    first_bad[at0 + 5] ^= 0x10;
    EXPECT_EQ(Check(B64(second_bad)), Report("false", "", {bob.der, alice_.der}));
    EXPECT_EQ(Check(B64(first_bad)), Report("false", "", {bob.der, alice_.der}));
    ExpectBoxes({kBadSignature, kBadSignature});

    // A third signer on top: three certificates in signer order.
    WriteFile(Path("twice.p7s"), cosigned);
    std::string third = SignFile(Path("twice.p7s"), bob.thumb);
    EXPECT_EQ(Check(third), GoodReport(data, {bob.der, alice_.der, bob.der}));
    ExpectBoxes({});
}

TEST_F(SigningTest, SignFileCosignsMessagesSignedByOpenssl) {
    std::string data = Pattern(2500, 12), in = peer_.dir() + "/data.bin";
    WriteFile(in, data);
    std::string cert = peer_.MakeSelfSigned("first", "XA", "/CN=OpenSSL First/C=RU");
    ASSERT_FALSE(cert.empty());
    std::string pem = peer_.dir() + "/first.pem";
    ASSERT_EQ(
        peer_.Openssl({"x509", "-inform", "DER", "-in", peer_.dir() + "/first.der", "-out", pem})
            .status,
        0);
    for (bool attributes : {false, true}) {
        SCOPED_TRACE(attributes ? "with attributes" : "without");
        std::string out = peer_.dir() + "/first.p7s";
        std::vector<std::string> args = {
            "cms",       "-sign",   "-binary",  "-nodetach", "-md",
            "md_gost94", "-signer", pem,        "-inkey",    peer_.dir() + "/first.key",
            "-in",       in,        "-outform", "DER",       "-out",
            out};
        if (!attributes) args.push_back("-noattr");
        CommandResult r = peer_.Openssl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string cosigned_text = SignFile(out, alice_.thumb);
        ASSERT_FALSE(cosigned_text.empty());
        ExpectBoxes({});
        std::string cosigned = FromBase64(cosigned_text);
        EXPECT_EQ(Decode(cosigned).signers, 2u);
        EXPECT_EQ(Check(cosigned_text), GoodReport(data, {cert, alice_.der}));
        std::string got;
        EXPECT_TRUE(OpensslVerify(cosigned, &got));  // every signer, ours included
        EXPECT_EQ(got, data);
    }
    ExpectBoxes({});
}

TEST_F(SigningTest, SignFileWrapsWhatIsNoSignedMessageAsData) {
    std::string text = SignText(B64(Pattern(50, 8)), alice_.thumb);
    ASSERT_FALSE(text.empty());
    // An envelope for Alice, made by OpenSSL: a CMS message, but not a signed one.
    std::string cert_der = peer_.dir() + "/alice.der", cert_pem = peer_.dir() + "/alice.pem";
    WriteFile(cert_der, alice_.der);
    ASSERT_EQ(peer_.Openssl({"x509", "-inform", "DER", "-in", cert_der, "-out", cert_pem}).status,
              0);
    WriteFile(peer_.dir() + "/plain.bin", Pattern(90, 8));
    CommandResult r =
        peer_.Openssl({"cms", "-encrypt", "-binary", "-gost89", "-in", peer_.dir() + "/plain.bin",
                       "-outform", "DER", "-out", peer_.dir() + "/env.der", cert_pem});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string envelope = ReadFile(peer_.dir() + "/env.der");
    ASSERT_FALSE(envelope.empty());
    for (const std::string& contents : {text, envelope}) {
        WriteFile(Path("input"), contents);
        std::string wrapped = SignFile(Path("input"), alice_.thumb);
        ASSERT_FALSE(wrapped.empty());
        EXPECT_EQ(Decode(FromBase64(wrapped)).signers, 1u);
        EXPECT_EQ(Check(wrapped), GoodReport(contents, {alice_.der}));
    }
    ExpectBoxes({});
}

// ---- CheckSignatureToDisk and SaveTextToFile ------------------------------------------------

TEST_F(SigningTest, CheckSignatureToDiskWritesTheSignedBytes) {
    std::string data = Pattern(1234, 9);
    std::string signed_text = SignText(B64(data), alice_.thumb);
    ASSERT_FALSE(signed_text.empty());
    // Backslashes separate directories; the missing last one is made.
    std::string name = files_ + "\\made\\out.bin";
    CallOutcome out = Call(u"CheckSignatureToDisk",
                           {CallArg::String(Wide(signed_text)), CallArg::String(Wide(name))});
    ASSERT_EQ(out.hr, S_OK);
    EXPECT_EQ(Utf8(out.text), GoodReport(data, {alice_.der}));
    EXPECT_EQ(ReadFile(Path("made/out.bin")), data);

    // An existing file is replaced, not appended to.
    WriteFile(Path("made/out.bin"), std::string(5000, 'x'));
    out = Call(u"CheckSignatureToDisk",
               {CallArg::String(Wide(signed_text)), CallArg::String(Wide(name))});
    ASSERT_EQ(out.hr, S_OK);
    EXPECT_EQ(ReadFile(Path("made/out.bin")), data);
    ExpectBoxes({});

    // Two missing levels: the call fails at the dispatch layer after a good verification.
    out = Call(u"CheckSignatureToDisk", {CallArg::String(Wide(signed_text)),
                                         CallArg::String(Wide(files_ + "\\a\\b\\out.bin"))});
    EXPECT_EQ(out.hr, DISP_E_EXCEPTION) << HResultName(out.hr);
    EXPECT_FALSE(std::filesystem::exists(Path("a")));
    ExpectBoxes({});
}

TEST_F(SigningTest, CheckSignatureToDiskWritesNothingForABadSignature) {
    std::string data = Pattern(600, 10);
    std::string der = FromBase64(SignText(B64(data), alice_.thumb));
    der[der.find(data) + 3] ^= 0x40;
    WriteFile(Path("keep.bin"), "previous contents");
    for (const std::string& file : {Path("keep.bin"), files_ + "\\new\\x.bin"}) {
        CallOutcome out = Call(u"CheckSignatureToDisk",
                               {CallArg::String(Wide(B64(der))), CallArg::String(Wide(file))});
        ASSERT_EQ(out.hr, S_OK);
        EXPECT_EQ(Utf8(out.text), Report("false", "", {alice_.der}));
        ExpectBoxes({kBadSignature});
    }
    EXPECT_EQ(ReadFile(Path("keep.bin")), "previous contents");
    EXPECT_FALSE(std::filesystem::exists(Path("new")));
}

TEST_F(SigningTest, SaveTextToFileWritesTheAnsiCodePage) {
    WriteFile(Path("old.txt"), std::string(100, 'z'));
    struct Case {
        const char* name;
        std::u16string text;
        std::string file;
        std::string bytes;
    } cases[] = {
        {"cyrillic", u"Привет, мир! Ёё №", Path("ru.txt"),
         "\xcf\xf0\xe8\xe2\xe5\xf2\x2c\x20\xec\xe8\xf0\x21\x20\xa8\xb8\x20\xb9"},
        {"outside the code page", u"a\u4e2db", Path("cjk.txt"), "a?b"},
        {"empty", u"", Path("empty.txt"), ""},
        {"truncates", u"short\r\nline", Path("old.txt"), "short\r\nline"},
        {"missing last directory", u"x", files_ + "\\dir\\in.txt", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallOutcome out =
            Call(u"SaveTextToFile", {CallArg::String(c.text), CallArg::String(Wide(c.file))});
        ASSERT_EQ(out.hr, S_OK);
        EXPECT_EQ(out.type, VT_BOOL);
        EXPECT_EQ(out.flag, VARIANT_TRUE);
        std::string path = c.file;
        for (char& ch : path)
            if (ch == '\\') ch = '/';
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(ReadFile(path), c.bytes);
    }
    for (const std::string& file : {files_ + "\\ends\\", files_ + "\\p\\q\\r.txt"}) {
        CallOutcome out =
            Call(u"SaveTextToFile", {CallArg::String(u"text"), CallArg::String(Wide(file))});
        ASSERT_EQ(out.hr, S_OK);
        EXPECT_EQ(out.flag, VARIANT_FALSE) << file;
    }
    EXPECT_FALSE(std::filesystem::exists(Path("p")));
    ExpectBoxes({});
}

// UTF-8 as the code page: three bytes a character outgrow a buffer of two a character, and
// the file still holds all of the text.
TEST_F(SigningTest, SaveTextToFileWritesAllOfAUtf8Text) {
    setenv("MORVELL_CODEPAGE", "65001", 1);
    struct Case {
        const char* name;
        std::u16string text;
    } cases[] = {
        {"three-byte characters", u"\u4e2d\u6587\u672c"},
        {"one three-byte character", u"\u20ac"},
        {"mixed", u"\u0410\u0431 \u4e2d\u6587 a\U0001F600 \u2116\u20ac"},
        {"long", std::u16string(5000, u'\u9375')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path("utf8.txt"), "previous");
        CallOutcome out = Call(u"SaveTextToFile",
                               {CallArg::String(c.text), CallArg::String(Wide(Path("utf8.txt")))});
        ASSERT_EQ(out.hr, S_OK);
        EXPECT_EQ(out.flag, VARIANT_TRUE);
        const std::string got = ReadFile(Path("utf8.txt")), want = Utf8(c.text);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
    unsetenv("MORVELL_CODEPAGE");
    ExpectBoxes({});
}

// Names Linux takes are files like any other, through each file method; a drive letter the
// profile does not map stays a bad path.
TEST_F(SigningTest, FileNamesAsLinuxTakesThem) {
    const std::string data = Pattern(200, 12);
    const std::string signed_text = SignText(B64(data), alice_.thumb);
    ASSERT_FALSE(signed_text.empty());
    for (const std::string name : {"scan 10:00.txt", "a*b?.txt", "<in>|\"out\".txt", "tab\there"}) {
        SCOPED_TRACE(name);
        CallOutcome saved =
            Call(u"SaveTextToFile", {CallArg::String(u"text"), CallArg::String(Wide(Path(name)))});
        ASSERT_EQ(saved.hr, S_OK);
        EXPECT_EQ(saved.flag, VARIANT_TRUE);
        EXPECT_EQ(ReadFile(Path(name)), "text");

        // Through a backslash-separated name too.
        const std::string out = files_ + "\\out " + name;
        CallOutcome checked = Call(u"CheckSignatureToDisk", {CallArg::String(Wide(signed_text)),
                                                             CallArg::String(Wide(out))});
        ASSERT_EQ(checked.hr, S_OK) << HResultName(checked.hr);
        EXPECT_EQ(Utf8(checked.text), GoodReport(data, {alice_.der}));
        EXPECT_EQ(ReadFile(Path("out " + name)), data);

        const std::string wrapped = SignFile(Path(name), alice_.thumb);
        EXPECT_EQ(Check(wrapped), GoodReport("text", {alice_.der}));
        ExpectBoxes({});
    }
    for (const std::string& name : {std::string("C:\\scan.txt"), std::string("c:scan.txt")}) {
        SCOPED_TRACE(name);
        CallOutcome saved =
            Call(u"SaveTextToFile", {CallArg::String(u"text"), CallArg::String(Wide(name))});
        ASSERT_EQ(saved.hr, S_OK);
        EXPECT_EQ(saved.flag, VARIANT_FALSE);
        EXPECT_EQ(SignFile(name, alice_.thumb), "");
        ExpectBoxes({u"Ошибка открытия файла\nНеправильный путь"});
        CallOutcome checked = Call(u"CheckSignatureToDisk", {CallArg::String(Wide(signed_text)),
                                                             CallArg::String(Wide(name))});
        EXPECT_EQ(checked.hr, DISP_E_EXCEPTION) << HResultName(checked.hr);
        ExpectBoxes({});
    }
}

// ---- What no file method reaches ----------------------------------------------------------------

// The names in the profile and the size and time of its key file: what a refused call leaves.
std::vector<std::string> ProfileState(const std::string& dir) {
    std::vector<std::string> state;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        state.push_back(e.path().string());
    std::sort(state.begin(), state.end());
    struct stat st {};
    if (::stat((dir + "/keys.db").c_str(), &st) == 0)
        state.push_back(std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec));
    return state;
}

TEST_F(SigningTest, SignFileNeverReadsTheProfileOrADescriptorFile) {
    const int keys = ::open(profile_.Path("keys.db").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(keys, 0);
    WriteFile(Path("plain.bin"), "plain");
    const int plain = ::open(Path("plain.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plain, 0);
    ASSERT_EQ(::symlink(profile_.dir().c_str(), Path("profile-link").c_str()), 0);
    const std::string fd = std::to_string(keys);
    for (const std::string& path :
         {profile_.Path("keys.db"), profile_.dir() + "\\keys.db", Path("profile-link/keys.db"),
          Path("../" + profile_.dir().substr(profile_.dir().find_last_of('/') + 1) +
               "/certstore.db"),
          "/proc/self/fd/" + fd, "/dev/fd/" + fd, "/proc/self/fd/" + std::to_string(plain),
          std::string("/proc/self/mem"), std::string("/dev/stdin")}) {
        SCOPED_TRACE(path);
        // Not EXPECT_EQ: were it signed, the message would carry the key file.
        EXPECT_TRUE(SignFile(path, alice_.thumb).empty());
        ExpectBoxes({u"Ошибка открытия файла\nДоступ запрещён"});
    }
    ::close(keys);
    ::close(plain);
    EXPECT_FALSE(SignFile(Path("plain.bin"), alice_.thumb).empty());  // the file itself is fine
    ExpectBoxes({});
}

TEST_F(SigningTest, NothingIsWrittenIntoTheProfile) {
    std::string data = Pattern(300, 11);
    std::string signed_text = SignText(B64(data), alice_.thumb);
    ASSERT_FALSE(signed_text.empty());
    ASSERT_EQ(::symlink(profile_.dir().c_str(), Path("profile-link").c_str()), 0);
    const std::vector<std::string> before = ProfileState(profile_.dir());
    for (const std::string& file :
         {profile_.Path("saved.txt"), profile_.Path("keys.db"), profile_.dir() + "\\made\\out.bin",
          Path("profile-link/saved.txt"), std::string("/proc/self/fd/2")}) {
        SCOPED_TRACE(file);
        CallOutcome saved =
            Call(u"SaveTextToFile", {CallArg::String(u"text"), CallArg::String(Wide(file))});
        ASSERT_EQ(saved.hr, S_OK);
        EXPECT_EQ(saved.type, VT_BOOL);
        EXPECT_EQ(saved.flag, VARIANT_FALSE);
        CallOutcome checked = Call(u"CheckSignatureToDisk", {CallArg::String(Wide(signed_text)),
                                                             CallArg::String(Wide(file))});
        EXPECT_EQ(checked.hr, DISP_E_EXCEPTION) << HResultName(checked.hr);
        ExpectBoxes({});
    }
    EXPECT_EQ(ProfileState(profile_.dir()), before);
    // The same calls write where the profile is not.
    CallOutcome checked = Call(u"CheckSignatureToDisk", {CallArg::String(Wide(signed_text)),
                                                         CallArg::String(Wide(Path("out.bin")))});
    ASSERT_EQ(checked.hr, S_OK);
    EXPECT_EQ(ReadFile(Path("out.bin")), data);
}

}  // namespace
}  // namespace morvell::test
