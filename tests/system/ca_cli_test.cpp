// `morvell ca` on each key algorithm: what the test CA's certificates and CRLs carry, checked
// by OpenSSL with the GOST engine, and the requests it takes from OpenSSL and from the control.
#include <gtest/gtest.h>

#include <wincrypt.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace morvell::test {
namespace {

const char kKey2001[] = "1.2.643.2.2.19";
const char kKey256[] = "1.2.643.7.1.1.1.1";
const char kKey512[] = "1.2.643.7.1.1.1.2";
const char kSig2001[] = "1.2.643.2.2.3";
const char kSig256[] = "1.2.643.7.1.1.3.2";
const char kSig512[] = "1.2.643.7.1.1.3.3";

// OidDer: the DER of a dotted OID, to find it among a key's parameters.
std::string OidDer(const std::string& dotted) {
    std::vector<unsigned long> arcs;
    size_t pos = 0;
    while (pos <= dotted.size()) {
        size_t dot = dotted.find('.', pos);
        if (dot == std::string::npos) dot = dotted.size();
        arcs.push_back(std::stoul(dotted.substr(pos, dot - pos)));
        pos = dot + 1;
    }
    std::string body;
    auto arc = [&](unsigned long v) {
        std::string b(1, char(v & 0x7f));
        while (v >>= 7) b.insert(b.begin(), char(0x80 | (v & 0x7f)));
        body += b;
    };
    arc(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) arc(arcs[i]);
    return std::string(1, '\x06') + char(body.size()) + body;
}

// Certificate: what a test reads of one.
struct Certificate {
    std::string der;
    std::string signature_oid, key_oid, key_params;
};

Certificate Read(const std::string& der) {
    Certificate c{der, "", "", ""};
    PCCERT_CONTEXT ctx =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                     reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()));
    EXPECT_NE(ctx, nullptr) << "not a certificate";
    if (ctx == nullptr) return c;
    const CERT_INFO* info = ctx->pCertInfo;
    c.signature_oid = info->SignatureAlgorithm.pszObjId ? info->SignatureAlgorithm.pszObjId : "";
    const CRYPT_ALGORITHM_IDENTIFIER& key = info->SubjectPublicKeyInfo.Algorithm;
    c.key_oid = key.pszObjId ? key.pszObjId : "";
    c.key_params.assign(reinterpret_cast<const char*>(key.Parameters.pbData),
                        key.Parameters.cbData);
    CertFreeCertificateContext(ctx);
    return c;
}

class CaCliTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer_.available()); }

    CommandResult Morvell(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), MorvellBinary());
        return test::Run(args, {{"MORVELL_HOME", profile_->dir()}}, input);
    }
    // Fresh: a new profile, for the next case of a table.
    void Fresh() {
        profile_.reset();
        profile_ = std::make_unique<TestProfile>();
    }
    // Exported: a certificate of `store` by the thumbprint a command printed.
    Certificate Exported(const std::string& store, const std::string& printed) {
        CommandResult r = Morvell({"store", "export", store, printed.substr(0, 40)});
        EXPECT_EQ(r.status, 0) << r.err;
        return Read(ReferenceBase64Decode(r.out));
    }
    // Pem: `der` (a certificate, or a CRL with kind "crl") as a PEM file of the peer's.
    std::string Pem(const std::string& name, const std::string& der, const char* kind = "x509") {
        const std::string d = peer_.dir() + "/" + name + ".der",
                          p = peer_.dir() + "/" + name + ".pem";
        WriteFile(d, der);
        CommandResult r = peer_.Openssl({kind, "-inform", "DER", "-in", d, "-out", p});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        return p;
    }
    // ChainVerifies: OpenSSL checks `cert` against the CA.
    void ExpectChainVerifies(const std::string& ca_pem, const Certificate& cert,
                             const std::string& name) {
        CommandResult v = peer_.Openssl({"verify", "-CAfile", ca_pem, Pem(name, cert.der)});
        EXPECT_NE(v.out.find(": OK"), std::string::npos) << name << ": " << v.out << v.err;
    }
    // Issued: `ca issue` of the request file; the certificate, or an empty one.
    Certificate Issued(const std::string& request_file) {
        CommandResult r = Morvell({"ca", "issue", request_file});
        EXPECT_EQ(r.status, 0) << r.err;
        if (r.status != 0) return {};
        return Read(ReferenceBase64Decode(r.out));
    }

    std::unique_ptr<TestProfile> profile_ = std::make_unique<TestProfile>();
    GostPeer peer_;
};

// The CA signs with the algorithm of its own key, whatever the key it certifies; each key sits
// on the set asked for, or the provider's default for its pair; OpenSSL verifies the chain and
// the CRL.
TEST_F(CaCliTest, EachKeySignsWithItsOwnAlgorithmOnTheSetAskedFor) {
    struct Case {
        std::vector<std::string> ca_args;  // after `ca init`
        const char* ca_key;
        const char* ca_set;  // publicKeyParamSet
        const char* signature;
        std::vector<std::string> ee_args;  // after `ca enrol`
        const char* ee_key;
        const char* ee_set;
    };
    // clang-format off
    const Case cases[] = {
        // The default: 2012, 256 bits, on the provider's sets for a signature and an exchange pair.
        {{}, kKey256, "1.2.643.2.2.35.1", kSig256,
         {}, kKey256, "1.2.643.2.2.36.0"},
        {{"--key", "gost2001"}, kKey2001, "1.2.643.2.2.35.1", kSig2001,
         {"--key", "gost2001"}, kKey2001, "1.2.643.2.2.36.0"},
        {{"--key", "gost2001", "--paramset", "B"}, kKey2001, "1.2.643.2.2.35.2", kSig2001,
         {"--key", "gost2012-256", "--paramset", "tca"}, kKey256, "1.2.643.7.1.2.1.1.1"},
        {{"--key", "gost2012-256", "--paramset", "TCD"}, kKey256, "1.2.643.7.1.2.1.1.4", kSig256,
         {"--key", "gost2001", "--paramset", "XB"}, kKey2001, "1.2.643.2.2.36.1"},
        {{"--key", "gost2012-512"}, kKey512, "1.2.643.7.1.2.1.2.1", kSig512,
         {"--key", "gost2012-512", "--paramset", "1.2.643.7.1.2.1.2.3"}, kKey512, "1.2.643.7.1.2.1.2.3"},
        {{"--key", "gost2012-512", "--paramset", "B"}, kKey512, "1.2.643.7.1.2.1.2.2", kSig512,
         {"--key", "gost2012-256", "--paramset", "XA"}, kKey256, "1.2.643.2.2.36.0"},
        {{"--key", "gost2012-512", "--paramset", "a"}, kKey512, "1.2.643.7.1.2.1.2.1", kSig512,
         {"--key", "gost2012-512"}, kKey512, "1.2.643.7.1.2.1.2.1"},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::vector<std::string> init = {"ca", "init"};
        init.insert(init.end(), c.ca_args.begin(), c.ca_args.end());
        std::vector<std::string> enrol = {"ca",   "enrol",     "--container",
                                          "user", "--subject", "CN=Пользователь,C=RU"};
        enrol.insert(enrol.end(), c.ee_args.begin(), c.ee_args.end());
        const std::string name = testing::PrintToString(init) + " " + testing::PrintToString(enrol);
        SCOPED_TRACE(name);
        Fresh();

        CommandResult made = Morvell(init);
        ASSERT_EQ(made.status, 0) << made.err;
        Certificate ca = Exported("ROOT", made.out);
        EXPECT_EQ(ca.key_oid, c.ca_key);
        EXPECT_EQ(ca.signature_oid, c.signature);
        EXPECT_EQ(ca.key_params.find(OidDer(c.ca_set)), size_t(2))
            << "the CA's key is not on " << c.ca_set;

        CommandResult enrolled = Morvell(enrol);
        ASSERT_EQ(enrolled.status, 0) << enrolled.err;
        Certificate ee = Exported("MY", enrolled.out);
        EXPECT_EQ(ee.key_oid, c.ee_key);
        EXPECT_EQ(ee.signature_oid, c.signature);
        EXPECT_EQ(ee.key_params.find(OidDer(c.ee_set)), size_t(2))
            << "the user's key is not on " << c.ee_set;

        const std::string ca_pem = Pem("ca", ca.der);
        ExpectChainVerifies(ca_pem, ca, "ca-self");
        ExpectChainVerifies(ca_pem, ee, "ee");
        // GnuTLS, the second peer, on the sets it knows (CryptoPro-A and XchA, TC26-512-A); it
        // holds GOST R 34.10-2001 signatures insecure.
        const std::set<std::string> gnutls_sets = {"1.2.643.2.2.35.1", "1.2.643.2.2.36.0",
                                                   "1.2.643.7.1.2.1.2.1"};
        if (gnutls_sets.count(c.ca_set) && gnutls_sets.count(c.ee_set) && c.signature != kSig2001) {
            CommandResult g = test::Run({"certtool", "--verify", "--load-ca-certificate", ca_pem,
                                         "--infile", peer_.dir() + "/ee.pem"});
            EXPECT_EQ(g.status, 0) << g.out << g.err;
            EXPECT_NE(g.out.find("Chain verification output: Verified."), std::string::npos)
                << g.out << g.err;
        }

        // Revoked, the CA's next CRL says so to OpenSSL.
        ASSERT_EQ(Morvell({"ca", "revoke", enrolled.out.substr(0, 40)}).status, 0);
        CommandResult crl = Morvell({"ca", "crl"});
        ASSERT_EQ(crl.status, 0) << crl.err;
        const std::string crl_pem = Pem("crl", ReferenceBase64Decode(crl.out), "crl");
        CommandResult checked = peer_.Openssl({"crl", "-in", crl_pem, "-CAfile", ca_pem, "-noout"});
        EXPECT_NE(checked.err.find("verify OK"), std::string::npos) << checked.out << checked.err;
        EXPECT_NE(ReferenceBase64Decode(crl.out).find(OidDer(c.signature)), std::string::npos);
        CommandResult revoked = peer_.Openssl({"verify", "-crl_check", "-CAfile", ca_pem,
                                               "-CRLfile", crl_pem, peer_.dir() + "/ee.pem"});
        EXPECT_NE(revoked.status, 0);
        EXPECT_NE((revoked.out + revoked.err).find("certificate revoked"), std::string::npos)
            << revoked.out << revoked.err;
    }
}

// A --key or --paramset the CA does not know is a usage error that names it, and makes nothing;
// an existing CA keeps its key.
TEST_F(CaCliTest, UnknownKeysAndSetsAreRefusedAndAnExistingCaKeepsItsKey) {
    struct Case {
        std::vector<std::string> args;
        const char* named;  // what the error must name
    };
    const Case refused[] = {
        {{"ca", "init", "--key", "gost2012"}, "gost2012"},
        {{"ca", "init", "--key", "GOST2001"}, "GOST2001"},
        {{"ca", "init", "--key", "gost2012-256", "--paramset", "Z"}, "Z"},
        {{"ca", "init", "--key", "gost2001", "--paramset", "TCB"}, "TCB"},  // a 2012 set for 2001
        {{"ca", "init", "--paramset", "1.2.643.7.1.2.1.2.1"},
         "1.2.643.7.1.2.1.2.1"},  // 512 bits, default key
        {{"ca", "init", "--key", "gost2012-512", "--paramset", "XA"}, "XA"},  // 256 bits for 512
        {{"ca", "init", "--key", "gost2012-256", "--paramset", "1.2.643.2.2.35.9"},
         "1.2.643.2.2.35.9"},
        {{"ca", "init", "--key"}, "--key needs a value"},
        {{"ca", "enrol", "--key", "rsa", "--container", "u", "--subject", "CN=U"}, "rsa"},
        {{"ca", "enrol", "--key", "gost2012-512", "--paramset", "TCA", "--container", "u",
          "--subject", "CN=U"},
         "TCA"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        CommandResult r = Morvell(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: morvell ca"), std::string::npos) << r.err;
    }
    // Nothing was made.
    CommandResult none = Morvell({"ca", "crl"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("there is no test CA"), std::string::npos) << none.err;
    EXPECT_EQ(Morvell({"container", "list"}).out, "");

    CommandResult made = Morvell({"ca", "init", "--key", "gost2001"});
    ASSERT_EQ(made.status, 0) << made.err;
    CommandResult other = Morvell({"ca", "init", "--key", "gost2012-512"});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("exists already with a gost2001 key"), std::string::npos) << other.err;
    CommandResult again = Morvell({"ca", "init"});  // no --key: the CA as it is
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, made.out);
    EXPECT_EQ(Exported("ROOT", made.out).key_oid, kKey2001);
}

// Requests OpenSSL signs with 2012 keys of both sizes are issued for, under a 2012 and a 2001
// CA; a changed signature, or a signature algorithm that is not the key's, is refused.
// Every command that reads a certificate, a CRL or a request file takes the same forms — DER,
// PEM of its own label, Base64 in one line or in lines — and refuses the same others: PEM of
// another object, DER with bytes after it, an empty file, text that is no Base64 of one.
TEST_F(CaCliTest, FileArgumentsTakeDerPemOrBase64AlikeAndNothingElse) {
    ASSERT_EQ(Morvell({"ca", "init"}).status, 0);
    const std::string cert = peer_.MakeSelfSigned("form", "A", "/CN=Form/C=RU");
    ASSERT_FALSE(cert.empty());
    CommandResult crl_text = Morvell({"ca", "crl"});
    ASSERT_EQ(crl_text.status, 0) << crl_text.err;
    const std::string crl = ReferenceBase64Decode(crl_text.out);
    const std::string key = peer_.dir() + "/form-req.key", csr = peer_.dir() + "/form.csr";
    ASSERT_EQ(peer_
                  .Openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A",
                            "-out", key})
                  .status,
              0);
    ASSERT_EQ(peer_
                  .Openssl({"req", "-new", "-key", key, "-subj", "/CN=Form/C=RU", "-outform", "DER",
                            "-out", csr})
                  .status,
              0);
    const std::string request = ReadFile(csr);

    struct Object {
        const char* name;
        std::string der;
        const char* label;
        std::vector<std::string> command;  // the file's path goes last
    };
    const Object objects[] = {
        {"certificate", cert, "CERTIFICATE", {"store", "import", "CA"}},
        {"CRL", crl, "X509 CRL", {"store", "import-crl", "CA"}},
        {"request", request, "CERTIFICATE REQUEST", {"ca", "issue"}},
    };
    auto pem = [](const std::string& label, const std::string& der) {
        return "-----BEGIN " + label + "-----\n" + OpensslBase64Lines(der) + "\n-----END " + label +
               "-----\n";
    };
    for (const Object& o : objects) {
        struct Form {
            const char* name;
            std::string contents;
            bool taken;
        };
        const Form forms[] = {
            {"DER", o.der, true},
            {"PEM", "a comment first\n" + pem(o.label, o.der), true},
            {"Base64 in lines", OpensslBase64Lines(o.der), true},
            {"Base64 in one line", ReferenceBase64Encode(o.der), true},
            {"PEM of another object", pem("PRIVATE KEY", o.der), false},
            {"DER and a byte more", o.der + std::string(1, '\0'), false},
            {"an empty file", "", false},
            {"text", "not a certificate at all", false},
        };
        for (const Form& f : forms) {
            SCOPED_TRACE(std::string(o.name) + " as " + f.name);
            const std::string path = peer_.dir() + "/form.in";
            WriteFile(path, f.contents);
            std::vector<std::string> args = o.command;
            args.push_back(path);
            CommandResult r = Morvell(args);
            if (f.taken) {
                EXPECT_EQ(r.status, 0) << r.err;
            } else {
                EXPECT_NE(r.status, 0);
                EXPECT_NE(r.err.find("(DER, PEM or Base64)"), std::string::npos) << r.err;
            }
        }
    }
}

TEST_F(CaCliTest, IssuesForOpensslRequestsSignedWith2012Keys) {
    struct Case {
        const char* ca_key;
        const char* algorithm;  // OpenSSL's
        const char* paramset;
        const char* key_oid;
        const char* ca_signature;
    };
    const Case cases[] = {
        {"gost2012-256", "gost2012_256", "TCB", kKey256, kSig256},
        {"gost2012-256", "gost2012_512", "A", kKey512, kSig256},
        {"gost2001", "gost2012_256", "A", kKey256, kSig2001},
        {"gost2012-512", "gost2012_512", "C", kKey512, kSig512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ca_key) + " CA, " + c.algorithm + " " + c.paramset);
        Fresh();
        CommandResult made = Morvell({"ca", "init", "--key", c.ca_key});
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string ca_pem = Pem("ca", Exported("ROOT", made.out).der);

        const std::string key = peer_.dir() + "/peer.key", csr = peer_.dir() + "/peer.csr";
        ASSERT_EQ(peer_
                      .Openssl({"genpkey", "-algorithm", c.algorithm, "-pkeyopt",
                                std::string("paramset:") + c.paramset, "-out", key})
                      .status,
                  0);
        CommandResult req =
            peer_.Openssl({"req", "-new", "-key", key, "-subj", "/CN=Peer 2012/O=Interop/C=RU",
                           "-outform", "DER", "-out", csr});
        ASSERT_EQ(req.status, 0) << req.err;

        Certificate cert = Issued(csr);
        EXPECT_EQ(cert.key_oid, c.key_oid);
        EXPECT_EQ(cert.signature_oid, c.ca_signature);
        ExpectChainVerifies(ca_pem, cert, "peer");
        const std::string cert_pem = peer_.dir() + "/peer.pem";
        EXPECT_EQ(peer_.Openssl({"x509", "-in", cert_pem, "-noout", "-pubkey"}).out,
                  peer_.Openssl({"pkey", "-in", key, "-pubout"}).out);

        // One bit of the signature changed.
        std::string der = ReadFile(csr);
        std::string tampered = der;
        tampered[tampered.size() - 5] ^= 0x01;
        WriteFile(peer_.dir() + "/tampered.csr", tampered);
        CommandResult bad = Morvell({"ca", "issue", peer_.dir() + "/tampered.csr"});
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.out, "");
        EXPECT_NE(bad.err.find("does not verify"), std::string::npos) << bad.err;

        // The outer signature algorithm made the other size's: not the key's.
        const std::string sig_oid = OidDer(c.key_oid == std::string(kKey256) ? kSig256 : kSig512);
        size_t at = der.rfind(sig_oid);
        ASSERT_NE(at, std::string::npos);
        std::string swapped = der;
        swapped[at + sig_oid.size() - 1] ^= 0x01;  // .3.2 <-> .3.3
        WriteFile(peer_.dir() + "/swapped.csr", swapped);
        CommandResult mismatched = Morvell({"ca", "issue", peer_.dir() + "/swapped.csr"});
        EXPECT_EQ(mismatched.status, 1);
        EXPECT_NE(mismatched.err.find(std::string("the request's key (") + c.key_oid +
                                      ") does not sign with"),
                  std::string::npos)
            << mismatched.err;
    }
}

// The control's own 2012 request (sample-2012.xml) verifies with OpenSSL and is issued for; the
// certificate carries the request's key and installs into its container, whose key then signs
// a message OpenSSL verifies against the CA.
TEST_F(CaCliTest, IssuesForTheControlsRequestFromTheSample2012Description) {
    CommandResult made = Morvell({"ca", "init"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string ca_pem = Pem("ca", Exported("ROOT", made.out).der);

    CommandResult request = Morvell(
        {"call", "GenerateRequest", "@" + std::string(REQUEST_FIXTURES) + "/sample-2012.xml"});
    ASSERT_EQ(request.status, 0) << request.err;
    const std::string csr = peer_.dir() + "/control.csr";
    WriteFile(csr, ReferenceBase64Decode(request.out));
    CommandResult checked =
        peer_.Openssl({"req", "-inform", "DER", "-in", csr, "-verify", "-noout"});
    EXPECT_NE((checked.out + checked.err).find("verify OK"), std::string::npos)
        << checked.out << checked.err;
    EXPECT_NE(ReadFile(csr).find(OidDer(kSig256)), std::string::npos);

    WriteFile(peer_.dir() + "/request.b64", request.out);
    Certificate cert = Issued(peer_.dir() + "/request.b64");
    EXPECT_EQ(cert.key_oid, kKey256);
    EXPECT_EQ(cert.signature_oid, kSig256);
    EXPECT_EQ(cert.key_params.find(OidDer("1.2.643.2.2.36.0")),
              size_t(2));  // an exchange pair's set
    ExpectChainVerifies(ca_pem, cert, "control");
    EXPECT_EQ(peer_.Openssl({"x509", "-in", peer_.dir() + "/control.pem", "-noout", "-pubkey"}).out,
              peer_.Openssl({"req", "-inform", "DER", "-in", csr, "-noout", "-pubkey"}).out);

    WriteFile(peer_.dir() + "/cert.b64", OpensslBase64Lines(cert.der));
    CommandResult installed =
        Morvell({"call", "InstallCertToStore", "@" + peer_.dir() + "/cert.b64"});
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, "true") << installed.err;

    const std::string thumbprint = peer_.Openssl({"sha1", "-r"}, cert.der).out.substr(0, 40);
    CommandResult signed_text =
        Morvell({"call", "SignUTF8TextMsg", "0J/RgNC40LLQtdGC", thumbprint, "--bool", "0"});
    ASSERT_EQ(signed_text.status, 0) << signed_text.err;
    WriteFile(peer_.dir() + "/signed.der", ReferenceBase64Decode(signed_text.out));
    CommandResult verified = peer_.Openssl(
        {"cms", "-verify", "-binary", "-inform", "DER", "-in", peer_.dir() + "/signed.der",
         "-CAfile", ca_pem, "-purpose", "any", "-out", peer_.dir() + "/signed.out"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(ReadFile(peer_.dir() + "/signed.out"), "Привет");
}

}  // namespace
}  // namespace morvell::test
