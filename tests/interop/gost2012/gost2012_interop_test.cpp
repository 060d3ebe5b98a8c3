// The control with GOST R 34.10-2012 keys, through IDispatch on the control from Morvell.ocx in
// throw-away profiles, against OpenSSL with the GOST engine and (on the curves it knows) GnuTLS
// certtool: requests OpenSSL verifies and issues, keys of every parameter set signing and
// decrypting from containers, OpenSSL's messages verifying and opening, mixed 2001 and 2012
// signers and recipients, and bad 2012 input taking each method's own failure path.
// Empty content is left out: the engine hashes empty input differently.
#include <gtest/gtest.h>
#include <wincrypt.h>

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

const char16_t kBadSignature[] = u"Подпись отсутствует или искажена.";
const char16_t kInstalled[] = u"Сертификат установлен в контейнер.";
const char16_t kNoKey[] = u"Не найден закрытый ключ";
const std::string kKey256 = "1.2.643.7.1.1.1.1", kKey512 = "1.2.643.7.1.1.1.2";
const std::string kSign256 = "1.2.643.7.1.1.3.2", kSign512 = "1.2.643.7.1.1.3.3";

std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }
std::string Utf8(const std::u16string& s) { return platform::Utf8FromWide(s); }

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 151 + seed * 13 + (i >> 7)) & 0xff);
    return s;
}

std::string Hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += kHex[(unsigned char)bytes[i] >> 4];
        out += kHex[(unsigned char)bytes[i] & 15];
    }
    return out;
}

// ---- A DER reader of the test's own (one-byte tags, definite lengths) -----------------------

struct Der {
    uint8_t tag = 0;
    std::string contents, element;
};

bool NextDer(const std::string& in, size_t* pos, Der* out) {
    return DerElement(in, pos, &out->tag, &out->contents, &out->element);
}

std::vector<Der> Kids(const std::string& contents) {
    std::vector<Der> out;
    size_t pos = 0;
    Der d;
    while (NextDer(contents, &pos, &d)) out.push_back(d);
    return out;
}

// Top: the one element `der` holds.
Der Top(const std::string& der) {
    Der d;
    size_t pos = 0;
    if (!NextDer(der, &pos, &d) || pos != der.size()) return {};
    return d;
}

std::string OidText(const std::string& c) {
    if (c.empty()) return "";
    std::string s = std::to_string(uint8_t(c[0]) / 40) + "." + std::to_string(uint8_t(c[0]) % 40);
    uint64_t arc = 0;
    for (size_t i = 1; i < c.size(); ++i) {
        arc = (arc << 7) | (uint8_t(c[i]) & 0x7f);
        if (!(uint8_t(c[i]) & 0x80)) {
            s += "." + std::to_string(arc);
            arc = 0;
        }
    }
    return s;
}

// Spki: the key OID, the parameters' DER and the key bits of a SubjectPublicKeyInfo element.
struct Spki {
    std::string key_oid, params, bits;
};

Spki ReadSpki(const Der& spki) {
    Spki out;
    std::vector<Der> parts = Kids(spki.contents);
    if (parts.size() != 2 || parts[1].tag != 0x03 || parts[1].contents.empty()) return out;
    std::vector<Der> alg = Kids(parts[0].contents);
    if (alg.empty()) return out;
    out.key_oid = OidText(alg[0].contents);
    if (alg.size() > 1) out.params = alg[1].element;
    out.bits = parts[1].contents.substr(1);
    return out;
}

// ParamSetOid: the publicKeyParamSet of GOST key parameters.
std::string ParamSetOid(const Spki& spki) {
    std::vector<Der> params = Kids(Top(spki.params).contents);
    return params.empty() ? "" : OidText(params[0].contents);
}

// CertSpki: the SubjectPublicKeyInfo of a certificate.
Spki CertSpki(const std::string& cert) {
    std::vector<Der> tbs = Kids(Kids(Top(cert).contents).at(0).contents);
    size_t at = tbs.size() > 0 && tbs[0].tag == 0xA0 ? 6 : 5;
    return at < tbs.size() ? ReadSpki(tbs[at]) : Spki{};
}

// ReplaceOutside: every `from` in `in` outside [skip_at, skip_at + skip_len) made `to` (of the
// same length); the count replaced.
int ReplaceOutside(std::string* in, const std::string& from, const std::string& to, size_t skip_at,
                   size_t skip_len) {
    int n = 0;
    for (size_t at = in->find(from); at != std::string::npos; at = in->find(from, at + 1)) {
        if (at + from.size() > skip_at && at < skip_at + skip_len) continue;
        in->replace(at, from.size(), to);
        ++n;
    }
    return n;
}

// ---- The parameter sets ------------------------------------------------------------------

struct ParamSet {
    const char* tag;      // for names: "256A"
    int bits;             // the private key's
    const char* openssl;  // the engine's paramset name
    const char* oid;      // publicKeyParamSet
    bool certtool;        // GnuTLS knows the curve
};

const ParamSet kSets[] = {
    {"256A", 256, "A", "1.2.643.2.2.35.1", true},    // CryptoPro-A
    {"256XA", 256, "XA", "1.2.643.2.2.36.0", true},  // CryptoPro-XchA
    {"256TCA", 256, "TCA", "1.2.643.7.1.2.1.1.1", false},
    {"256TCB", 256, "TCB", "1.2.643.7.1.2.1.1.2", true},
    {"256TCC", 256, "TCC", "1.2.643.7.1.2.1.1.3", false},
    {"256TCD", 256, "TCD", "1.2.643.7.1.2.1.1.4", false},
    {"512A", 512, "A", "1.2.643.7.1.2.1.2.1", true},
    {"512B", 512, "B", "1.2.643.7.1.2.1.2.2", false},
    {"512C", 512, "C", "1.2.643.7.1.2.1.2.3", false},
};

// Party: a certificate and, with OpenSSL, its key: <dir>/<name>.der, .pem, .key.
struct Party {
    std::string name, der, pem, key, thumb;
    int bits = 256;
};

class Gost2012Test : public ControlFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.available()) << "OpenSSL with the GOST engine is needed";
        unsetenv("MORVELL_CODEPAGE");
        ControlFixture::SetUp();
    }
    void TearDown() override {
        ControlFixture::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(files_, ignored);
    }

    std::string Path(const std::string& name) const { return peer_.dir() + "/" + name; }
    // Old2001: an XA key and a self-signed 2001 certificate for `subject` as old.{key,der,pem};
    // the DER, empty on a failure.
    std::string Old2001(const std::string& subject) {
        const std::string der = peer_.MakeSelfSigned("old", "XA", subject);
        if (der.empty() || peer_.Openssl({"x509", "-inform", "DER", "-in", Path("old.der"), "-out",
                                          Path("old.pem")})
                                   .status != 0)
            return "";
        return der;
    }
    static std::string B64(const std::string& bytes) { return OpensslBase64Lines(bytes); }

    std::string Text(const char16_t* method, const std::vector<CallArg>& args) {
        CallOutcome out = host_->Call(method, args);
        EXPECT_EQ(out.hr, S_OK) << Utf8(method) << ": " << HResultName(out.hr) << " "
                                << Utf8(out.exception);
        EXPECT_EQ(out.type, VT_BSTR);
        return Utf8(out.text);
    }
    std::string Text(const char16_t* method, const std::string& a) {
        return Text(method, {CallArg::String(Wide(a))});
    }
    std::string Text(const char16_t* method, const std::string& a, const std::string& b) {
        return Text(method, {CallArg::String(Wide(a)), CallArg::String(Wide(b))});
    }
    std::string MyCertificates() { return Text(u"GetMyCertificates", std::vector<CallArg>{}); }
    bool Install(const std::string& cert) {
        CallOutcome out = host_->Call(u"InstallCertToStore", {CallArg::String(Wide(B64(cert)))});
        EXPECT_EQ(out.hr, S_OK);
        EXPECT_EQ(out.type, VT_BOOL);
        return out.flag == VARIANT_TRUE;
    }
    std::string Sign(const std::string& thumb, const std::string& data) {
        return ReferenceBase64Decode(
            Text(u"SignUTF8TextMsg", {CallArg::String(Wide(B64(data))),
                                      CallArg::String(Wide(thumb)), CallArg::Bool(false)}));
    }
    std::string Check(const std::string& der) { return Text(u"CheckSignature", B64(der)); }
    std::string Encrypt(const std::string& data, const std::string& cert) {
        return ReferenceBase64Decode(Text(u"EncryptMessage", B64(data), B64(cert)));
    }
    std::string Decrypt(const std::string& envelope) {
        return ReferenceBase64Decode(Text(u"DecryptMessage", B64(envelope)));
    }
    std::vector<std::u16string> Boxes() {
        std::vector<std::u16string> seen;
        for (const RecordedBox& b : ui_.boxes) seen.push_back(b.text);
        ui_.boxes.clear();
        return seen;
    }

    // Report: CheckSignature's report as the control writes it.
    std::string Report(const std::string& verdict, const std::string& content,
                       const std::vector<std::string>& certs) {
        std::string r =
            "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n"
            "\t<SignRes>\r\n\t\t<Valid>" +
            verdict + "</Valid>\r\n\t\t<Content>" + (content.empty() ? "" : B64(content)) +
            "</Content>\r\n\t\t<SignersCerts>\r\n";
        for (const std::string& c : certs) r += "\t\t\t<SignerCert>" + B64(c) + "</SignerCert>\r\n";
        return r + "\t\t</SignersCerts>\r\n\t</SignRes>\r\n</root>";
    }

    std::string Thumbprint(const std::string& der) {
        PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                        (const BYTE*)der.data(), DWORD(der.size()));
        if (!c) return "";
        BYTE sha1[20];
        DWORD n = sizeof sha1;
        std::string thumb;
        if (CertGetCertificateContextProperty(c, CERT_HASH_PROP_ID, sha1, &n))
            for (BYTE b : sha1) {
                thumb += "0123456789abcdef"[b >> 4];
                thumb += "0123456789abcdef"[b & 15];
            }
        CertFreeCertificateContext(c);
        return thumb;
    }
    // MakeParty: OpenSSL's key on `set` and a self-signed certificate for it.
    Party MakeParty(const std::string& name, const ParamSet& set) {
        Party p;
        p.name = name;
        p.bits = set.bits;
        p.der = peer_.MakeSelfSigned2012(name, set.bits, set.openssl,
                                         "/CN=Peer " + name + "/O=Morvell Test/C=RU");
        p.pem = Path(name + ".pem");
        p.key = Path(name + ".key");
        p.thumb = Thumbprint(p.der);
        return p;
    }
    // Adopt: the party's key into a container of its name, its certificate installed in MY.
    bool Adopt(const Party& p) {
        std::string pkcs8 = peer_.PrivateKeyDer(p.name);
        bool imported = ImportKeyPair2012(Wide(p.name), pkcs8);
        SecureZeroMemory(pkcs8.data(), pkcs8.size());
        EXPECT_TRUE(imported) << p.name << ": the key did not go into a container";
        bool installed = imported && Install(p.der);
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{kInstalled});
        return installed;
    }

    std::string OpensslSign(const std::string& data, const Party& p, bool noattr) {
        WriteFile(Path("sign.in"), data);
        std::vector<std::string> args = {
            "cms",           "-sign", "-binary",
            "-nodetach",     "-md",   p.bits == 512 ? "md_gost12_512" : "md_gost12_256",
            "-signer",       p.pem,   "-inkey",
            p.key,           "-in",   Path("sign.in"),
            "-outform",      "DER",   "-out",
            Path("sign.der")};
        if (noattr) args.push_back("-noattr");
        CommandResult r = peer_.Openssl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? ReadFile(Path("sign.der")) : "";
    }
    // OpensslVerifies: `openssl cms -verify` of every signer gives back `data`.
    bool OpensslVerifies(const std::string& der, const std::string& data,
                         const std::vector<std::string>& trust = {"-noverify"}) {
        WriteFile(Path("verify.der"), der);
        std::filesystem::remove(Path("verify.out"));
        std::vector<std::string> args = {
            "cms", "-verify",          "-binary", "-inform",         "DER",
            "-in", Path("verify.der"), "-out",    Path("verify.out")};
        args.insert(args.end(), trust.begin(), trust.end());
        CommandResult r = peer_.Openssl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 && ReadFile(Path("verify.out")) == data;
    }
    // CerttoolVerifies: GnuTLS checks the signature against `signer_pem` (a CA of it, or the
    // signer's own certificate).
    bool CerttoolVerifies(const std::string& der, const std::string& trusted_pem) {
        WriteFile(Path("p7.der"), der);
        CommandResult r = test::Run({"certtool", "--p7-verify", "--inder", "--infile",
                                     Path("p7.der"), "--load-ca-certificate", trusted_pem});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.status == 0 && (r.out + r.err).find("Signature status: ok") != std::string::npos;
    }
    std::string OpensslEncrypt(const std::string& data, const std::vector<std::string>& pems) {
        WriteFile(Path("plain.in"), data);
        std::vector<std::string> args = {"cms",  "-encrypt",       "-binary",  "-gost89",
                                         "-in",  Path("plain.in"), "-outform", "DER",
                                         "-out", Path("env.der")};
        args.insert(args.end(), pems.begin(), pems.end());
        CommandResult r = peer_.Openssl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? ReadFile(Path("env.der")) : "";
    }
    // OpensslDecrypt: what OpenSSL opens of the envelope with the party's key ("" when it fails).
    std::string OpensslDecrypt(const std::string& envelope, const Party& p) {
        WriteFile(Path("dec.in"), envelope);
        std::filesystem::remove(Path("dec.out"));
        CommandResult r = peer_.Openssl({"cms", "-decrypt", "-binary", "-debug_decrypt", "-inform",
                                         "DER", "-in", Path("dec.in"), "-recip", p.pem, "-inkey",
                                         p.key, "-out", Path("dec.out")});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? ReadFile(Path("dec.out")) : "";
    }
    // OpensslParams: the SubjectPublicKeyInfo parameters OpenSSL writes for a key on the set.
    std::string OpensslParams(int bits, const std::string& paramset) {
        std::string key = Path("ref" + std::to_string(bits) + paramset + ".key");
        EXPECT_EQ(peer_
                      .Openssl({"genpkey", "-algorithm", "gost2012_" + std::to_string(bits),
                                "-pkeyopt", "paramset:" + paramset, "-out", key})
                      .status,
                  0);
        CommandResult r = peer_.Openssl({"pkey", "-in", key, "-pubout", "-outform", "DER"});
        return ReadSpki(Top(r.out)).params;
    }

    std::string files_ = MakeTempDir("morvell-gost2012");
    GostPeer peer_;
};

// ContainerSpki: the SubjectPublicKeyInfo the provider exports for a container's key pair
// `spec` (empty without one).
Spki ContainerSpki(const std::u16string& container, DWORD spec) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, container.c_str(), nullptr, PROV_GOST_2001_DH, 0)) return {};
    Spki out;
    DWORD size = 0;
    const DWORD enc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    if (CryptExportPublicKeyInfo(prov, spec, enc, nullptr, &size)) {
        std::vector<BYTE> buf(size);
        auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
        if (CryptExportPublicKeyInfo(prov, spec, enc, info, &size)) {
            out.key_oid = info->Algorithm.pszObjId ? info->Algorithm.pszObjId : "";
            out.params.assign((const char*)info->Algorithm.Parameters.pbData,
                              info->Algorithm.Parameters.cbData);
            out.bits.assign((const char*)info->PublicKey.pbData, info->PublicKey.cbData);
        }
    }
    CryptReleaseContext(prov, 0);
    return out;
}

std::string Description(const std::string& container, int alg, const std::string& flags,
                        const std::string& sign_oid, int spec) {
    return "<Request><ContainerName>" + container + "</ContainerName><OpenKey><ALG_ID>" +
           std::to_string(alg) + "</ALG_ID><Flags>" + flags +
           "</Flags></OpenKey><DN><RDN oid=\"2.5.4.3\">Заявитель " + container +
           "</RDN><RDN oid=\"2.5.4.6\">RU</RDN></DN><CertExtensions></CertExtensions>"
           "<SignAlgorithm><OID>" +
           sign_oid + "</OID><KeySpec>" + std::to_string(spec) +
           "</KeySpec></SignAlgorithm></Request>";
}

// ---- Requests ------------------------------------------------------------------------------

TEST_F(Gost2012Test, RequestsOf2012KeysVerifyInOpensslWithItsKeyParameters) {
    struct Case {
        const char* container;
        int alg;
        const char* flags;  // the key length in the high 16 bits
        int spec;
        std::string sign_oid, key_oid;
        int bits;
        const char* paramset;  // the set the key is made on, in OpenSSL's names
    } cases[] = {
        {"req-sig256", 0x2e49, "0", 2, kSign256, kKey256, 256, "A"},
        {"req-sig512", 0x2e3d, "0", 2, kSign512, kKey512, 512, "A"},
        {"req-sig256-as-512", 0x2e49, "33554432", 2, kSign512, kKey512, 512, "A"},
        {"req-dh256", 0xaa46, "0", 1, kSign256, kKey256, 256, "XA"},
        {"req-dh512", 0xaa42, "0", 1, kSign512, kKey512, 512, "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.container);
        std::string text =
            Text(u"GenerateRequest", Description(c.container, c.alg, c.flags, c.sign_oid, c.spec));
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
        std::string der = ReferenceBase64Decode(text);
        std::vector<Der> top = Kids(Top(der).contents);
        ASSERT_EQ(top.size(), 3u);
        std::vector<Der> info = Kids(top[0].contents);
        ASSERT_EQ(info.size(), 4u);
        Spki spki = ReadSpki(info[2]);
        EXPECT_EQ(spki.key_oid, c.key_oid);
        // RFC 9215's parameters, byte for byte as OpenSSL writes them for a key on that set.
        EXPECT_EQ(Hex(spki.params), Hex(OpensslParams(c.bits, c.paramset)));
        const std::string octets =
            c.bits == 256 ? std::string("\x04\x40", 2) : std::string("\x04\x81\x80", 3);
        EXPECT_EQ(spki.bits.size(), octets.size() + size_t(c.bits / 4));
        EXPECT_EQ(spki.bits.substr(0, octets.size()), octets);
        EXPECT_EQ(OidText(Kids(top[1].contents).at(0).contents), c.sign_oid);
        EXPECT_EQ(ContainerSpki(Wide(c.container), DWORD(c.spec)).bits, spki.bits);

        WriteFile(Path("req.der"), der);
        CommandResult v =
            peer_.Openssl({"req", "-inform", "DER", "-in", Path("req.der"), "-verify", "-noout"});
        EXPECT_NE((v.out + v.err).find("verify OK"), std::string::npos) << v.err;
        // GnuTLS knows the default curves (CryptoPro-A, XchA, TC26-512-A) too.
        CommandResult gnutls =
            test::Run({"certtool", "--crq-info", "--inder", "--infile", Path("req.der")});
        EXPECT_NE((gnutls.out + gnutls.err).find("Self signature: verified"), std::string::npos)
            << gnutls.out << gnutls.err;

        // Its report: the subject and the signature algorithm.
        std::string report = Text(u"RequestParser", text);
        EXPECT_NE(report.find("<RDN name=\"CommonName\" oid=\"2.5.4.3\">Заявитель " +
                              std::string(c.container) + "</RDN>"),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find("    <SignAlgorithm>\r\n      <OID>" + c.sign_oid + "</OID>\r\n"),
                  std::string::npos)
            << report;
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
    }
}

TEST_F(Gost2012Test, ASignatureAlgorithmThatDoesNotFitTheKeyGivesNoRequest) {
    struct Case {
        const char* container;
        int alg, spec;
        std::string sign_oid;
    } cases[] = {
        {"fit-256-with-512", 0x2e49, 2, kSign512},
        {"fit-512-with-256", 0x2e3d, 2, kSign256},
        {"fit-256-with-2001", 0x2e49, 2, "1.2.643.2.2.3"},
        {"fit-2001-with-256", 1, 1, kSign256},
        {"fit-dh512-with-256", 0xaa42, 1, kSign256},
        {"fit-unknown", 0x2e49, 2, "1.2.643.7.1.1.3.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.container);
        EXPECT_EQ(
            Text(u"GenerateRequest", Description(c.container, c.alg, "0", c.sign_oid, c.spec)), "");
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
        // The key pair was made: only the signature was refused.
        EXPECT_FALSE(ContainerSpki(Wide(c.container), DWORD(c.spec)).bits.empty());
    }
}

// ---- The enrolment road with OpenSSL as the CA --------------------------------------------

TEST_F(Gost2012Test, OpensslIssuesForTheRequestAndTheInstalledKeySignsAndDecrypts) {
    const std::string ca = peer_.MakeSelfSigned2012("ca", 512, "A", "/CN=Interop 2012 CA/C=RU");
    ASSERT_FALSE(ca.empty());
    struct Case {
        const char* container;
        int alg;
        std::string sign_oid;
        ParamSet peer;  // OpenSSL's own recipient, of the same size
    } cases[] = {
        {"road-256", 0xaa46, kSign256, kSets[3]},
        {"road-512", 0xaa42, kSign512, kSets[7]},
    };
    int serial = 0x2012;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.container);
        const int bits = c.sign_oid == kSign256 ? 256 : 512;
        std::string text =
            Text(u"GenerateRequest", Description(c.container, c.alg, "0", c.sign_oid, 1));
        ASSERT_FALSE(text.empty());
        WriteFile(Path("road.req"), ReferenceBase64Decode(text));
        CommandResult issued = peer_.Openssl(
            {"x509", "-req", "-inform", "DER", "-in", Path("road.req"), "-CA", Path("ca.pem"),
             "-CAkey", Path("ca.key"), "-set_serial", std::to_string(serial++), "-days", "30",
             "-outform", "DER", "-out", Path("road.der")});
        ASSERT_EQ(issued.status, 0) << issued.err;
        Party user;
        user.der = ReadFile(Path("road.der"));
        user.bits = bits;
        user.thumb = Thumbprint(user.der);
        ASSERT_EQ(user.thumb.size(), 40u);
        user.pem = Path(std::string(c.container) + ".pem");
        ASSERT_EQ(
            peer_.Openssl({"x509", "-inform", "DER", "-in", Path("road.der"), "-out", user.pem})
                .status,
            0);

        ASSERT_TRUE(Install(user.der));
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{kInstalled});
        EXPECT_NE(MyCertificates().find("<Certificate>" + B64(user.der)), std::string::npos);

        // Signed by the control: OpenSSL and GnuTLS verify up to OpenSSL's CA.
        const std::string data = Pattern(3000, unsigned(bits));
        std::string ours = Sign(user.thumb, data);
        ASSERT_FALSE(ours.empty());
        EXPECT_TRUE(OpensslVerifies(ours, data, {"-CAfile", Path("ca.pem"), "-purpose", "any"}));
        EXPECT_TRUE(CerttoolVerifies(ours, Path("ca.pem")));
        EXPECT_EQ(Check(ours), Report("true", data, {user.der}));
        WriteFile(files_ + "/doc.bin", data);
        std::string filed =
            ReferenceBase64Decode(Text(u"SignFile", files_ + "/doc.bin", user.thumb));
        ASSERT_FALSE(filed.empty());
        EXPECT_TRUE(OpensslVerifies(filed, data, {"-CAfile", Path("ca.pem"), "-purpose", "any"}));
        EXPECT_TRUE(CerttoolVerifies(filed, Path("ca.pem")));

        // Envelopes both ways: the control to OpenSSL's 2012 certificate, OpenSSL to the
        // control's.
        Party theirs = MakeParty(std::string("peer-") + c.peer.tag, c.peer);
        ASSERT_FALSE(theirs.der.empty());
        std::string sealed = Encrypt(data, theirs.der);
        ASSERT_FALSE(sealed.empty());
        EXPECT_EQ(OpensslDecrypt(sealed, theirs), data);
        std::string envelope = OpensslEncrypt(data, {user.pem});
        ASSERT_FALSE(envelope.empty());
        EXPECT_EQ(Decrypt(envelope), data);

        // Reports of the issued certificate.
        std::string print = Text(u"CertPrint", B64(user.der));
        const std::string key = CertSpki(user.der).bits.substr(bits == 256 ? 2 : 3);
        EXPECT_NE(
            print.find("    <OpenKey OID=\"" + (bits == 256 ? kKey256 : kKey512) + "\" Name=\""),
            std::string::npos)
            << print;
        EXPECT_EQ(print.find("Name=\"\">"), std::string::npos) << print;
        EXPECT_NE(print.find("\">" + Hex(key) + "</OpenKey>"), std::string::npos) << print;
        EXPECT_NE(print.find("    <SignAlgorithm OID=\"" + kSign512 + "\" Name=\""),
                  std::string::npos)
            << print;
        EXPECT_NE(print.find(Hex(user.der.substr(user.der.size() - 128)) + "</SignAlgorithm>"),
                  std::string::npos)
            << print;
        EXPECT_NE(print.find("<CertThumbPrint>" + user.thumb + "</CertThumbPrint>"),
                  std::string::npos);
        std::string checked = Text(u"CertChecker", B64(user.der));
        EXPECT_NE(checked.find("<CertThumbPrint>" + user.thumb + "</CertThumbPrint>"),
                  std::string::npos)
            << checked;
        EXPECT_NE(checked.find("<RDN name=\"CommonName\" oid=\"2.5.4.3\">Interop 2012 CA</RDN>"),
                  std::string::npos)
            << checked;
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
    }
}

// ---- Keys of every parameter set -----------------------------------------------------------

TEST_F(Gost2012Test, KeysOfEveryParameterSetSignAndDecryptFromContainers) {
    unsigned seed = 0;
    for (const ParamSet& set : kSets) {
        SCOPED_TRACE(set.tag);
        Party p = MakeParty(std::string("key-") + set.tag, set);
        ASSERT_FALSE(p.der.empty());
        ASSERT_EQ(ParamSetOid(CertSpki(p.der)), set.oid);  // the fixture is on its set
        ASSERT_TRUE(Adopt(p));
        // The key as the provider exports it is OpenSSL's, parameters and all (RFC 9215 writes
        // no digest parameter for TC26-256 A–D and TC26-512-C).
        const Spki cert_key = CertSpki(p.der), held = ContainerSpki(Wide(p.name), AT_KEYEXCHANGE);
        EXPECT_EQ(held.key_oid, cert_key.key_oid);
        EXPECT_EQ(Hex(held.params), Hex(cert_key.params));
        EXPECT_EQ(held.bits, cert_key.bits);
        const std::string data = Pattern(2500, ++seed);

        std::string ours = Sign(p.thumb, data);
        ASSERT_FALSE(ours.empty());
        EXPECT_TRUE(OpensslVerifies(ours, data));
        if (set.certtool) {
            EXPECT_TRUE(CerttoolVerifies(ours, p.pem));
        }
        EXPECT_EQ(Check(ours), Report("true", data, {p.der}));

        std::string envelope = OpensslEncrypt(data, {p.pem});
        ASSERT_FALSE(envelope.empty());
        EXPECT_EQ(Decrypt(envelope), data);
        std::string sealed = Encrypt(data, p.der);
        ASSERT_FALSE(sealed.empty());
        EXPECT_EQ(OpensslDecrypt(sealed, p), data);

        std::string print = Text(u"CertPrint", B64(p.der));
        const std::string key = CertSpki(p.der).bits.substr(set.bits == 256 ? 2 : 3);
        EXPECT_NE(print.find("    <OpenKey OID=\"" + (set.bits == 256 ? kKey256 : kKey512) +
                             "\" Name=\""),
                  std::string::npos)
            << print;
        EXPECT_NE(print.find("\">" + Hex(key) + "</OpenKey>"), std::string::npos) << print;
        EXPECT_NE(MyCertificates().find("<Certificate>" + B64(p.der)), std::string::npos);
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
    }
}

TEST_F(Gost2012Test, OpensslMessagesOfEveryParameterSetVerify) {
    unsigned seed = 100;
    for (const ParamSet& set : kSets) {
        Party p = MakeParty(std::string("signer-") + set.tag, set);
        ASSERT_FALSE(p.der.empty());
        for (bool noattr : {false, true}) {
            SCOPED_TRACE(std::string(set.tag) + (noattr ? " without signed attributes" : ""));
            const std::string data = Pattern(1800, ++seed);
            std::string message = OpensslSign(data, p, noattr);
            ASSERT_FALSE(message.empty());
            EXPECT_EQ(Check(message), Report("true", data, {p.der}));
            const std::string file = files_ + "/" + p.name + (noattr ? "-plain" : "") + ".bin";
            EXPECT_EQ(Text(u"CheckSignatureToDisk", B64(message), file),
                      Report("true", data, {p.der}));
            EXPECT_EQ(ReadFile(file), data);
            EXPECT_EQ(Boxes(), std::vector<std::u16string>{});

            // One content byte changed: no verdict, no file.
            std::string altered = message;
            size_t at = altered.find(data.substr(200, 64));
            ASSERT_NE(at, std::string::npos);
            altered[at + 7] ^= 0x10;
            EXPECT_EQ(Check(altered), Report("false", "", {p.der}));
            EXPECT_EQ(Text(u"CheckSignatureToDisk", B64(altered), file + ".bad"),
                      Report("false", "", {p.der}));
            EXPECT_FALSE(std::filesystem::exists(file + ".bad"));
            EXPECT_EQ(Boxes(), (std::vector<std::u16string>{kBadSignature, kBadSignature}));
        }
    }
}

// ---- 2001 and 2012 together ----------------------------------------------------------------

TEST_F(Gost2012Test, A2001AndA2012SignerVerifyTogether) {
    const std::string old_der = Old2001("/CN=Signer 2001/C=RU");
    ASSERT_FALSE(old_der.empty());
    Party young = MakeParty("young", kSets[2]);
    ASSERT_FALSE(young.der.empty());
    const std::string data = Pattern(4000, 7);

    // OpenSSL signs with both, each with its own digest.
    WriteFile(Path("both.in"), data);
    CommandResult r =
        peer_.Openssl({"cms", "-sign", "-binary", "-nodetach", "-signer", Path("old.pem"), "-inkey",
                       Path("old.key"), "-signer", young.pem, "-inkey", young.key, "-in",
                       Path("both.in"), "-outform", "DER", "-out", Path("both.der")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string both = ReadFile(Path("both.der"));
    // Each signer with the digest of its own key: GOST R 34.11-94 and Streebog-256.
    ASSERT_NE(both.find(std::string("\x06\x06\x2a\x85\x03\x02\x02\x09", 8)), std::string::npos);
    ASSERT_NE(both.find(std::string("\x06\x08\x2a\x85\x03\x07\x01\x01\x02\x02", 10)),
              std::string::npos);
    ASSERT_TRUE(OpensslVerifies(both, data));
    EXPECT_EQ(Check(both), Report("true", data, {old_der, young.der}));

    // The control co-signs OpenSSL's 2001 message with a 2012 key, and the other way round.
    ASSERT_TRUE(Adopt(young));
    Party old{"old", old_der, Path("old.pem"), Path("old.key"), Thumbprint(old_der), 256};
    std::string old_pkcs8 = peer_.PrivateKeyDer("old");
    ASSERT_TRUE(ImportExchangeKey(u"old", old_pkcs8));
    SecureZeroMemory(old_pkcs8.data(), old_pkcs8.size());
    ASSERT_TRUE(Install(old_der));
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{kInstalled});
    struct Case {
        const char* what;
        const Party* first;   // OpenSSL's signer
        const Party* second;  // the control's
    } cases[] = {{"2001 then 2012", &old, &young}, {"2012 then 2001", &young, &old}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(Path("sign.in"), data);
        r = peer_.Openssl({"cms", "-sign", "-binary", "-nodetach", "-signer", c.first->pem,
                           "-inkey", c.first->key, "-in", Path("sign.in"), "-outform", "DER",
                           "-out", Path("one.der")});
        ASSERT_EQ(r.status, 0) << r.err;
        WriteFile(files_ + "/one.p7s", ReadFile(Path("one.der")));
        std::string cosigned =
            ReferenceBase64Decode(Text(u"SignFile", files_ + "/one.p7s", c.second->thumb));
        ASSERT_FALSE(cosigned.empty());
        EXPECT_TRUE(OpensslVerifies(cosigned, data));
        EXPECT_EQ(Check(cosigned), Report("true", data, {c.first->der, c.second->der}));
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
    }
}

TEST_F(Gost2012Test, AnEnvelopeToA2001AndA2012CertificateOpensForEach) {
    const std::string old_der = Old2001("/CN=Recipient 2001/C=RU");
    ASSERT_FALSE(old_der.empty());
    Party old{"old", old_der, Path("old.pem"), Path("old.key"), Thumbprint(old_der), 256};
    Party young = MakeParty("young", kSets[8]);
    ASSERT_FALSE(young.der.empty());
    const std::string data = Pattern(3333, 8);
    std::vector<std::string> envelopes;
    for (bool old_first : {true, false}) {
        SCOPED_TRACE(old_first ? "2001 first" : "2012 first");
        const Party& a = old_first ? old : young;
        const Party& b = old_first ? young : old;
        std::string envelope = ReferenceBase64Decode(
            Text(u"EncryptMessageTwice",
                 {CallArg::String(Wide(B64(data))), CallArg::String(Wide(B64(a.der))),
                  CallArg::String(Wide(B64(b.der)))}));
        ASSERT_FALSE(envelope.empty());
        EXPECT_EQ(OpensslDecrypt(envelope, old), data);
        EXPECT_EQ(OpensslDecrypt(envelope, young), data);
        envelopes.push_back(envelope);
    }
    // The control opens each with the one key it holds: first the 2012 key alone, then, with
    // that certificate gone from MY, the 2001 key alone.
    ASSERT_TRUE(Adopt(young));
    for (const std::string& e : envelopes) EXPECT_EQ(Decrypt(e), data);
    CommandResult gone = test::Run({MorvellBinary(), "store", "delete", "MY", young.thumb});
    ASSERT_EQ(gone.status, 0) << gone.err;
    EXPECT_EQ(Decrypt(envelopes[0]), "");
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
    std::string old_pkcs8 = peer_.PrivateKeyDer("old");
    ASSERT_TRUE(ImportExchangeKey(u"old", old_pkcs8));
    SecureZeroMemory(old_pkcs8.data(), old_pkcs8.size());
    ASSERT_TRUE(Install(old_der));
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{kInstalled});
    for (const std::string& e : envelopes) EXPECT_EQ(Decrypt(e), data);
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
}

// ---- Bad 2012 input ------------------------------------------------------------------------

TEST_F(Gost2012Test, BadKeysAndMessagesTakeEachMethodsFailurePath) {
    Party p = MakeParty("victim", kSets[2]);  // TC26-256-A
    ASSERT_FALSE(p.der.empty());
    ASSERT_TRUE(Adopt(p));
    const std::string data = Pattern(2222, 9);
    ASSERT_FALSE(Encrypt(data, p.der).empty());  // the certificate as it is works
    const std::string listed = MyCertificates();

    // The key's parameter set made one no one defines; the key's point moved off the curve.
    const std::string tca("\x06\x09\x2a\x85\x03\x07\x01\x02\x01\x01\x01", 11);
    const std::string point("\x03\x43\x00\x04\x40", 5);
    std::string unknown_set = p.der, off_curve = p.der;
    size_t at = unknown_set.find(tca);
    ASSERT_NE(at, std::string::npos);
    unknown_set[at + tca.size() - 1] = 0x09;
    at = off_curve.find(point);
    ASSERT_NE(at, std::string::npos);
    off_curve[at + point.size()] ^= 0x01;
    ASSERT_EQ(CertSpki(off_curve).bits.size(), 66u);

    const std::string message = OpensslSign(data, p, false);
    ASSERT_FALSE(message.empty());
    struct Case {
        const char* what;
        std::string cert;
    } cases[] = {{"unknown parameter set", unknown_set}, {"point off the curve", off_curve}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Text(u"EncryptMessage", B64(data), B64(c.cert)), "");
        // The reports still describe the certificate.
        for (const char16_t* report : {u"CertPrint", u"CertChecker"}) {
            std::string text = Text(report, B64(c.cert));
            EXPECT_NE(text.find("<CertThumbPrint>" + Thumbprint(c.cert) + "</CertThumbPrint>"),
                      std::string::npos)
                << text;
            EXPECT_EQ(text.substr(text.size() - std::min<size_t>(text.size(), 7)), "</root>");
        }
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
        EXPECT_FALSE(Install(c.cert));
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{kNoKey});
        EXPECT_EQ(MyCertificates(), listed);
        // OpenSSL's message with the bad certificate in place of the signer's.
        std::string carried = message;
        at = carried.find(p.der);
        ASSERT_NE(at, std::string::npos);
        carried.replace(at, p.der.size(), c.cert);
        std::string report = Check(carried);
        EXPECT_NE(report.find("<Valid>false</Valid>\r\n\t\t<Content></Content>"), std::string::npos)
            << report;
        Text(u"CheckSignatureToDisk", B64(carried), files_ + "/bad-cert.bin");
        EXPECT_FALSE(std::filesystem::exists(files_ + "/bad-cert.bin"));
        EXPECT_EQ(Boxes(), (std::vector<std::u16string>{kBadSignature, kBadSignature}));
    }

    // A 512-bit key's signature over a Streebog-256 digest, made by hand: the engine signs the
    // 32-byte digest, and the message names that digest.
    Party wide = MakeParty("wide", kSets[6]);
    ASSERT_FALSE(wide.der.empty());
    std::string narrow = OpensslSign(data, wide, true);
    ASSERT_FALSE(narrow.empty());
    ASSERT_EQ(Check(narrow), Report("true", data, {wide.der}));
    WriteFile(Path("wide.in"), data);
    // ByHand: the engine's signature of the content's digest `md`, checked by the engine.
    auto by_hand = [&](const std::string& md) {
        CommandResult d = peer_.Openssl(
            {"dgst", "-" + md, "-binary", "-out", Path("wide.dgst"), Path("wide.in")});
        EXPECT_EQ(d.status, 0) << d.err;
        CommandResult s = peer_.Openssl({"pkeyutl", "-sign", "-inkey", wide.key, "-in",
                                         Path("wide.dgst"), "-out", Path("wide.sig")});
        EXPECT_EQ(s.status, 0) << s.err;
        CommandResult v = peer_.Openssl({"pkeyutl", "-verify", "-inkey", wide.key, "-in",
                                         Path("wide.dgst"), "-sigfile", Path("wide.sig")});
        EXPECT_NE(v.out.find("Signature Verified Successfully"), std::string::npos) << v.err;
        return ReadFile(Path("wide.sig"));
    };
    ASSERT_EQ(narrow.substr(narrow.size() - 131, 3), std::string("\x04\x81\x80", 3));
    // The handwork is sound: with the digest that fits, the new signature verifies.
    std::string fitting = narrow;
    fitting.replace(fitting.size() - 128, 128, by_hand("md_gost12_512"));
    ASSERT_NE(fitting, narrow);
    ASSERT_EQ(Check(fitting), Report("true", data, {wide.der}));
    const std::string signature = by_hand("md_gost12_256");
    ASSERT_EQ(signature.size(), 128u);
    narrow.replace(narrow.size() - 128, 128, signature);
    const std::string d512("\x06\x08\x2a\x85\x03\x07\x01\x01\x02\x03", 10);
    const std::string d256("\x06\x08\x2a\x85\x03\x07\x01\x01\x02\x02", 10);
    // The digest identifiers of the message, not the one in the certificate's key parameters.
    ASSERT_EQ(ReplaceOutside(&narrow, d512, d256, narrow.find(wide.der), wide.der.size()), 2);
    EXPECT_EQ(Check(narrow), Report("false", "", {wide.der}));
    EXPECT_EQ(Text(u"CheckSignatureToDisk", B64(narrow), files_ + "/narrow.bin"),
              Report("false", "", {wide.der}));
    EXPECT_FALSE(std::filesystem::exists(files_ + "/narrow.bin"));
    EXPECT_EQ(Boxes(), (std::vector<std::u16string>{kBadSignature, kBadSignature}));

    // OpenSSL's envelope to the installed 2012 key, cut short anywhere.
    std::string envelope = OpensslEncrypt(data, {p.pem});
    ASSERT_FALSE(envelope.empty());
    ASSERT_EQ(Decrypt(envelope), data);
    for (size_t cut : {envelope.size() - 1, envelope.size() - data.size(), envelope.size() / 3,
                       size_t(60), size_t(2)}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(Text(u"DecryptMessage", B64(envelope.substr(0, cut))), "");
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
    }
    EXPECT_EQ(MyCertificates(), listed);
}

}  // namespace
}  // namespace morvell::test
