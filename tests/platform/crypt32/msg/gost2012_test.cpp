// GOST R 34.10-2012 keys through crypt32: key infos, requests, certificates, CRLs and CMS
// signed messages, against OpenSSL's GOST engine (and GnuTLS certtool) both ways, on every
// parameter set, in a throw-away profile with the provider registered for real.
#include <cstring>
#include <string>

#include "msg_sandbox.h"
#include "test_support.h"

namespace msg_test {
namespace {

using morvell::test::CommandResult;
using morvell::test::GostPeer;
using morvell::test::ReadFile;
using morvell::test::WriteFile;

struct SetCase {
    const char* what;
    ALG_ID alg;
    const char* paramset;
    const char* openssl_set;  // -pkeyopt paramset:…
    bool gnutls;              // a set certtool knows
    bool digest_param;        // RFC 9215 writes digestParamSet
};
const SetCase kSets[] = {
    {"256 CryptoPro-A", CALG_GR3410_12_256, "1.2.643.2.2.35.1", "A", true, true},
    {"256 CryptoPro-B", CALG_GR3410_12_256, "1.2.643.2.2.35.2", "B", false, true},
    {"256 CryptoPro-C", CALG_GR3410_12_256, "1.2.643.2.2.35.3", "C", false, true},
    {"256 CryptoPro-XchA", CALG_GR3410_12_256, "1.2.643.2.2.36.0", "XA", true, true},
    {"256 CryptoPro-XchB", CALG_GR3410_12_256, "1.2.643.2.2.36.1", "XB", false, true},
    {"256 TC26-A", CALG_GR3410_12_256, "1.2.643.7.1.2.1.1.1", "TCA", false, false},
    {"256 TC26-B", CALG_GR3410_12_256, "1.2.643.7.1.2.1.1.2", "TCB", true, false},
    {"256 TC26-C", CALG_GR3410_12_256, "1.2.643.7.1.2.1.1.3", "TCC", false, false},
    {"256 TC26-D", CALG_GR3410_12_256, "1.2.643.7.1.2.1.1.4", "TCD", false, false},
    {"512 TC26-A", CALG_GR3410_12_512, "1.2.643.7.1.2.1.2.1", "A", true, true},
    {"512 TC26-B", CALG_GR3410_12_512, "1.2.643.7.1.2.1.2.2", "B", false, true},
    {"512 TC26-C", CALG_GR3410_12_512, "1.2.643.7.1.2.1.2.3", "C", false, false},
};

bool Is512(ALG_ID alg) { return alg == CALG_GR3410_12_512; }
const char* SignatureOid(ALG_ID alg) {
    return alg == CALG_GR3410EL ? "1.2.643.2.2.3"
           : Is512(alg)         ? "1.2.643.7.1.1.3.3"
                                : "1.2.643.7.1.1.3.2";
}
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes BlobOf(const CRYPTOAPI_BLOB& b) { return Bytes(b.pbData, b.pbData + b.cbData); }
Bytes BlobOf(const CRYPT_BIT_BLOB& b) { return Bytes(b.pbData, b.pbData + b.cbData); }

// DER OIDs as they appear in the encodings.
const Bytes kKey256 = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};
const Bytes kKey512 = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x02};
const Bytes kDigest256 = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes kDigest512 = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
const Bytes kSig256 = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x03, 0x02};
const Bytes kSig512 = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x03, 0x03};
const Bytes kDigest94 = {0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x09};
const Bytes kKey2001 = {0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x13};

// Node: a DER element as a tree, so a test can change one element and write the whole again
// with every enclosing length right.
struct Node {
    BYTE tag = 0;
    Bytes content;  // primitive elements
    std::vector<Node> kids;
};

bool Parse(const Bytes& d, size_t* pos, Node* n) {
    if (*pos + 2 > d.size()) return false;
    n->tag = d[(*pos)++];
    size_t len = d[(*pos)++];
    if (len & 0x80) {
        size_t k = len & 0x7f;
        if (k == 0 || k > 3 || *pos + k > d.size()) return false;
        len = 0;
        while (k--) len = len << 8 | d[(*pos)++];
    }
    if (len > d.size() - *pos) return false;
    if (n->tag & 0x20) {
        Bytes inner(d.begin() + *pos, d.begin() + *pos + len);
        size_t at = 0;
        while (at < inner.size()) {
            n->kids.emplace_back();
            if (!Parse(inner, &at, &n->kids.back())) return false;
        }
    } else {
        n->content.assign(d.begin() + *pos, d.begin() + *pos + len);
    }
    *pos += len;
    return true;
}

Node Tree(const Bytes& d) {
    Node n;
    size_t pos = 0;
    EXPECT_TRUE(Parse(d, &pos, &n) && pos == d.size());
    return n;
}

Bytes Write(const Node& n) {
    Bytes body = n.content;
    if (n.tag & 0x20) {
        body.clear();
        for (const Node& k : n.kids) {
            Bytes b = Write(k);
            body.insert(body.end(), b.begin(), b.end());
        }
    }
    Bytes out = {n.tag};
    if (body.size() < 0x80) {
        out.push_back(BYTE(body.size()));
    } else if (body.size() < 0x100) {
        out.insert(out.end(), {0x81, BYTE(body.size())});
    } else {
        out.insert(out.end(), {0x82, BYTE(body.size() >> 8), BYTE(body.size())});
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The SignerInfo at `index` of a ContentInfo { signedData, [0] SignedData } tree.
Node& SignedDataOf(Node& ci) { return ci.kids.at(1).kids.at(0); }
Node& SignerOf(Node& ci, size_t index) { return SignedDataOf(ci).kids.back().kids.at(index); }
// A SignerInfo's parts: digestAlgorithm [2], signatureAlgorithm and signature after the
// optional signed attributes.
Node& SignerDigestAlg(Node& si) { return si.kids.at(2); }
size_t SignerSigAt(const Node& si) { return si.kids.at(3).tag == 0xA0 ? 4 : 3; }
Node& SignerSigAlg(Node& si) { return si.kids.at(SignerSigAt(si)); }
Node& SignerSignature(Node& si) { return si.kids.at(SignerSigAt(si) + 1); }
Bytes OidOf(const Node& alg) { return Write(alg.kids.at(0)); }

class Gost2012 : public Sandbox {
protected:
    // MakeKey: a new container with a signature key of `alg` on `paramset` (empty: the default).
    HCRYPTPROV MakeKey(const std::string& name, ALG_ID alg, const std::string& paramset) {
        std::u16string container(name.begin(), name.end());
        HCRYPTPROV prov = 0;
        EXPECT_TRUE(CryptAcquireContextW(&prov, container.c_str(), nullptr, PROV_GOST_2001_DH,
                                         CRYPT_NEWKEYSET))
            << std::hex << GetLastError();
        if (!prov) return 0;
        provs_.push_back(prov);
        if (!paramset.empty()) {
            EXPECT_TRUE(CryptSetProvParam(prov, PP_KEY_PARAMSET,
                                          reinterpret_cast<const BYTE*>(paramset.c_str()), 0))
                << std::hex << GetLastError();
        }
        HCRYPTKEY key = 0;
        EXPECT_TRUE(CryptGenKey(prov, alg == CALG_GR3410EL ? AT_SIGNATURE : alg, 0, &key))
            << std::hex << GetLastError();
        if (key) CryptDestroyKey(key);
        return prov;
    }

    // SignStructure: CryptSignAndEncodeCertificate with the two calls; 0 or the error.
    static DWORD SignStructure(HCRYPTPROV prov, LPCSTR type, const void* info, const char* oid,
                               Bytes* out) {
        CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(oid), {0, nullptr}};
        DWORD size = 0;
        if (!CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kEncoding, type, info, &alg, nullptr,
                                           nullptr, &size))
            return GetLastError();
        out->resize(size);
        if (!CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kEncoding, type, info, &alg, nullptr,
                                           out->data(), &size))
            return GetLastError();
        out->resize(size);
        return 0;
    }

    // Certificate: a certificate of `subject_prov`'s key, signed by `issuer_prov` with `alg`'s
    // identifier; v1 when self-signed (OpenSSL takes a v1 self-signed certificate as a CA).
    Bytes Certificate(HCRYPTPROV subject_prov, const std::string& cn, HCRYPTPROV issuer_prov,
                      ALG_ID issuer_alg, const Bytes& issuer_name, BYTE serial) {
        Bytes spki = ExportSpki(subject_prov, AT_SIGNATURE);
        Bytes subject = NameCn(cn);
        Bytes issuer = issuer_name.empty() ? subject : issuer_name;
        BYTE serial_le[] = {serial};
        CERT_INFO info{};
        info.dwVersion = issuer_name.empty() ? CERT_V1 : CERT_V3;
        info.SerialNumber = {1, serial_le};
        info.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(SignatureOid(issuer_alg));
        info.Issuer = {DWORD(issuer.size()), issuer.data()};
        info.NotBefore = FileTimeOfYear(2024);
        info.NotAfter = FileTimeOfYear(2040);
        info.Subject = {DWORD(subject.size()), subject.data()};
        info.SubjectPublicKeyInfo = *Spki(spki);
        Bytes cert;
        EXPECT_EQ(SignStructure(issuer_prov, X509_CERT_TO_BE_SIGNED, &info,
                                SignatureOid(issuer_alg), &cert),
                  0u);
        return cert;
    }

    void Install(const std::u16string& container, const Bytes& cert) {
        Signer s{container, AT_SIGNATURE, cert};
        Sandbox::Install(s);
    }

    std::string Path(const std::string& name) { return peer_.dir() + "/" + name; }
    void Save(const std::string& name, const Bytes& der) { WriteFile(Path(name), Str(der)); }
    // Pem: a certificate's PEM file beside its DER, for OpenSSL's -CAfile and -certfile.
    std::string Pem(const std::string& name, const Bytes& cert) {
        Save(name + ".der", cert);
        CommandResult r = peer_.Openssl(
            {"x509", "-inform", "DER", "-in", Path(name + ".der"), "-out", Path(name + ".pem")});
        EXPECT_EQ(r.status, 0) << r.err;
        return Path(name + ".pem");
    }

    GostPeer peer_;
};

// ---- Key infos ----------------------------------------------------------------------------------

TEST_F(Gost2012, KeyInfoIsRfc9215sImportsAndComparesByKindCurveAndKey) {
    HCRYPTPROV verify = 0;
    ASSERT_TRUE(
        CryptAcquireContextW(&verify, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
    provs_.push_back(verify);
    std::vector<Bytes> blocks;
    for (const SetCase& c : kSets) {
        SCOPED_TRACE(c.what);
        HCRYPTPROV prov = MakeKey(std::string("k") + c.openssl_set + (Is512(c.alg) ? "512" : "256"),
                                  c.alg, c.paramset);
        ASSERT_NE(prov, 0u);
        Bytes block = ExportSpki(prov, AT_SIGNATURE);
        PCERT_PUBLIC_KEY_INFO spki = Spki(block);
        EXPECT_STREQ(spki->Algorithm.pszObjId,
                     Is512(c.alg) ? "1.2.643.7.1.1.1.2" : "1.2.643.7.1.1.1.1");
        // The parameters and key bytes are the PUBLICKEYBLOB's, the key in 04 40 / 04 81 80.
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
        DWORD size = 0;
        ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size));
        Bytes blob(size);
        ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size));
        CryptDestroyKey(key);
        Bytes params = BlobOf(spki->Algorithm.Parameters);
        const size_t key_size = Is512(c.alg) ? 128 : 64;
        ASSERT_EQ(blob.size(), 16 + params.size() + key_size);
        EXPECT_EQ(Bytes(blob.begin() + 16, blob.end() - key_size), params);
        Bytes bits = BlobOf(spki->PublicKey);
        Bytes octets = Is512(c.alg) ? Bytes{0x04, 0x81, 0x80} : Bytes{0x04, 0x40};
        octets.insert(octets.end(), blob.end() - key_size, blob.end());
        EXPECT_EQ(bits, octets);
        // RFC 9215: digestParamSet for the CryptoPro sets and 512 A/B, none for the others.
        Node p = Tree(params);
        ASSERT_FALSE(p.kids.empty());
        EXPECT_EQ(p.kids.size(), c.digest_param ? 2u : 1u);
        if (c.digest_param) {
            EXPECT_EQ(Write(p.kids[1]), Is512(c.alg) ? kDigest512 : kDigest256);
        }

        // It imports for verification as the signature key of its kind, or as the exchange key.
        HCRYPTKEY pub = 0;
        ASSERT_TRUE(CryptImportPublicKeyInfo(verify, kEncoding, spki, &pub))
            << std::hex << GetLastError();
        ALG_ID alg = 0;
        DWORD alg_size = sizeof alg;
        EXPECT_TRUE(CryptGetKeyParam(pub, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &alg_size, 0));
        EXPECT_EQ(alg, c.alg);
        CryptDestroyKey(pub);
        const ALG_ID exchange = Is512(c.alg) ? CALG_DH_GR3410_12_512_SF : CALG_DH_GR3410_12_256_SF;
        EXPECT_TRUE(CryptImportPublicKeyInfoEx(verify, kEncoding, spki, exchange, 0, nullptr, &pub))
            << std::hex << GetLastError();
        CryptDestroyKey(pub);
        const ALG_ID other_kind = Is512(c.alg) ? CALG_GR3410_12_256 : CALG_GR3410EL;
        EXPECT_FALSE(
            CryptImportPublicKeyInfoEx(verify, kEncoding, spki, other_kind, 0, nullptr, &pub));
        EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_ALGID));
        blocks.push_back(std::move(block));
    }

    // Comparison: TC26-256-B is CryptoPro-A's curve under another name; TC26-256-A is not; a
    // 2001 key info with the same bytes is another key; so is a 256-bit one of a 512-bit key.
    PCERT_PUBLIC_KEY_INFO a = Spki(blocks[0]);  // 256 CryptoPro-A
    Bytes tc26b = {0x30, 0x0b, 0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x02};
    Bytes tc26a = tc26b;
    tc26a.back() = 0x01;
    struct Compare {
        const char* what;
        const char* oid;
        Bytes params;
        bool equal;
    } compares[] = {
        {"the same", "1.2.643.7.1.1.1.1", BlobOf(a->Algorithm.Parameters), true},
        {"named TC26-256-B", "1.2.643.7.1.1.1.1", tc26b, true},
        {"on TC26-256-A", "1.2.643.7.1.1.1.1", tc26a, false},
        {"as a 2001 key", "1.2.643.2.2.19", BlobOf(a->Algorithm.Parameters), false},
        {"as a 512-bit key", "1.2.643.7.1.1.1.2", BlobOf(a->Algorithm.Parameters), false},
    };
    for (const Compare& c : compares) {
        SCOPED_TRACE(c.what);
        CERT_PUBLIC_KEY_INFO other = *a;
        Bytes params = c.params;
        other.Algorithm.pszObjId = const_cast<LPSTR>(c.oid);
        other.Algorithm.Parameters = {DWORD(params.size()), params.data()};
        EXPECT_EQ(CertComparePublicKeyInfo(kEncoding, a, &other) != FALSE, c.equal);
    }

    // Bad key infos fail with the platform's errors.
    PCERT_PUBLIC_KEY_INFO big = Spki(blocks[9]);  // 512 TC26-A
    Bytes unknown_set = {0x30, 0x0b, 0x06, 0x09, 0x2a, 0x85, 0x03,
                         0x07, 0x01, 0x02, 0x01, 0x02, 0x09};
    Bytes off_curve = BlobOf(big->PublicKey);
    off_curve[70] ^= 1;
    struct Bad {
        const char* what;
        PCERT_PUBLIC_KEY_INFO base;
        const char* oid;
        Bytes params;
        Bytes bits;
        DWORD error;
    } bads[] = {
        {"an unknown parameter set", big, "1.2.643.7.1.1.1.2", unknown_set, BlobOf(big->PublicKey),
         DWORD(NTE_BAD_DATA)},
        {"a point off the curve", big, "1.2.643.7.1.1.1.2", BlobOf(big->Algorithm.Parameters),
         off_curve, DWORD(NTE_BAD_PUBLIC_KEY)},
        {"a 512-bit key under the 256-bit OID", big, "1.2.643.7.1.1.1.1",
         BlobOf(big->Algorithm.Parameters), BlobOf(big->PublicKey), DWORD(CRYPT_E_ASN1_CORRUPT)},
        {"a 256-bit key under the 512-bit OID", a, "1.2.643.7.1.1.1.2",
         BlobOf(a->Algorithm.Parameters), BlobOf(a->PublicKey), DWORD(CRYPT_E_ASN1_CORRUPT)},
    };
    for (const Bad& b : bads) {
        SCOPED_TRACE(b.what);
        CERT_PUBLIC_KEY_INFO info = *b.base;
        Bytes params = b.params, bits = b.bits;
        info.Algorithm.pszObjId = const_cast<LPSTR>(b.oid);
        info.Algorithm.Parameters = {DWORD(params.size()), params.data()};
        info.PublicKey.pbData = bits.data();
        info.PublicKey.cbData = DWORD(bits.size());
        HCRYPTKEY pub = 0;
        EXPECT_FALSE(CryptImportPublicKeyInfo(verify, kEncoding, &info, &pub));
        EXPECT_EQ(GetLastError(), b.error);
    }
}

// ---- Requests, certificates and CRLs ----------------------------------------------------------

TEST_F(Gost2012, RequestsCertificatesAndCrlsSignedHereVerifyInOpensslAndHere) {
    if (!peer_.available()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    HCRYPTPROV ca = MakeKey("ca512", CALG_GR3410_12_512, "");
    Bytes ca_cert = Certificate(ca, "CA 512", ca, CALG_GR3410_12_512, {}, 1);
    const std::string ca_pem = Pem("ca", ca_cert);
    BYTE serial = 2;
    for (const SetCase& c : kSets) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("u") + c.openssl_set + (Is512(c.alg) ? "512" : "256");
        HCRYPTPROV prov = MakeKey(name, c.alg, c.paramset);
        ASSERT_NE(prov, 0u);
        const Bytes& sig_oid = Is512(c.alg) ? kSig512 : kSig256;

        // A request: signed with Streebog, its algorithm {.3.2 / .3.3} without parameters.
        Bytes spki = ExportSpki(prov, AT_SIGNATURE);
        Bytes subject = NameCn(name);
        CERT_REQUEST_INFO req{};
        req.Subject = {DWORD(subject.size()), subject.data()};
        req.SubjectPublicKeyInfo = *Spki(spki);
        Bytes request;
        ASSERT_EQ(SignStructure(prov, X509_CERT_REQUEST_TO_BE_SIGNED, &req, SignatureOid(c.alg),
                                &request),
                  0u);
        Node tree = Tree(request);
        ASSERT_EQ(tree.kids.size(), 3u);
        EXPECT_EQ(tree.kids[1].kids.size(), 1u);
        EXPECT_EQ(OidOf(tree.kids[1]), sig_oid);
        EXPECT_EQ(tree.kids[2].content.size(), 1u + (Is512(c.alg) ? 128 : 64));
        Save(name + ".req", request);
        CommandResult r = peer_.Openssl(
            {"req", "-inform", "DER", "-in", Path(name + ".req"), "-verify", "-noout"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE((r.out + r.err).find("verify OK"), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(CryptVerifyCertificateSignature(0, kEncoding, request.data(),
                                                    DWORD(request.size()), Spki(spki)))
            << std::hex << GetLastError();

        // A self-signed certificate, and one the 512-bit CA issues: both verify in OpenSSL.
        Bytes self = Certificate(prov, name, prov, c.alg, {}, 1);
        Node cert = Tree(self);
        EXPECT_EQ(Write(cert.kids[0].kids[1]), Write(cert.kids[1]));  // inner and outer agree
        EXPECT_EQ(OidOf(cert.kids[1]), sig_oid);
        const std::string self_pem = Pem(name + "-self", self);
        r = peer_.Openssl({"verify", "-CAfile", self_pem, self_pem});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        Bytes issued = Certificate(prov, name, ca, CALG_GR3410_12_512, NameCn("CA 512"), serial++);
        r = peer_.Openssl({"verify", "-CAfile", ca_pem, Pem(name + "-issued", issued)});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(CryptVerifyCertificateSignature(
                        0, kEncoding, issued.data(), DWORD(issued.size()),
                        Spki(spki) /* the subject's: not the signer */) == FALSE);
        EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_SIGNATURE));

        // A CRL signed with the key verifies against the self-signed certificate.
        CRL_INFO crl{};
        crl.dwVersion = CRL_V2;
        crl.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(SignatureOid(c.alg));
        crl.Issuer = {DWORD(subject.size()), subject.data()};
        crl.ThisUpdate = FileTimeOfYear(2025);
        crl.NextUpdate = FileTimeOfYear(2030);
        Bytes crl_der;
        ASSERT_EQ(
            SignStructure(prov, X509_CERT_CRL_TO_BE_SIGNED, &crl, SignatureOid(c.alg), &crl_der),
            0u);
        Save(name + ".crl", crl_der);
        r = peer_.Openssl(
            {"crl", "-inform", "DER", "-in", Path(name + ".crl"), "-CAfile", self_pem, "-noout"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("verify OK"), std::string::npos) << r.err;
        EXPECT_TRUE(CryptVerifyCertificateSignature(0, kEncoding, crl_der.data(),
                                                    DWORD(crl_der.size()), Spki(spki)));
    }

    // An identifier of another kind than the key's is refused; nothing is signed.
    HCRYPTPROV k256 = MakeKey("k256", CALG_GR3410_12_256, "");
    HCRYPTPROV k2001 = MakeKey("k2001", CALG_GR3410EL, "");
    Bytes spki = ExportSpki(k256, AT_SIGNATURE);
    Bytes subject = NameCn("x");
    CERT_REQUEST_INFO req{};
    req.Subject = {DWORD(subject.size()), subject.data()};
    req.SubjectPublicKeyInfo = *Spki(spki);
    struct Wrong {
        const char* what;
        HCRYPTPROV prov;
        const char* oid;
    } wrongs[] = {
        {"2001 identifier, 2012 key", k256, "1.2.643.2.2.3"},
        {"512-bit identifier, 256-bit key", k256, "1.2.643.7.1.1.3.3"},
        {"256-bit identifier, 512-bit key", ca, "1.2.643.7.1.1.3.2"},
        {"2012 identifier, 2001 key", k2001, "1.2.643.7.1.1.3.2"},
    };
    for (const Wrong& w : wrongs) {
        SCOPED_TRACE(w.what);
        Bytes out;
        EXPECT_EQ(SignStructure(w.prov, X509_CERT_REQUEST_TO_BE_SIGNED, &req, w.oid, &out),
                  DWORD(NTE_BAD_ALGID));
    }
}

TEST_F(Gost2012, OpensslCertificatesVerifyHereAndDamagedOnesDoNot) {
    if (!peer_.available()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    for (const char* bits : {"256", "512"}) {
        SCOPED_TRACE(bits);
        const std::string key = Path(std::string("o") + bits + ".key");
        const std::string der = Path(std::string("o") + bits + ".der");
        ASSERT_EQ(peer_
                      .Openssl({"genpkey", "-algorithm", std::string("gost2012_") + bits,
                                "-pkeyopt", "paramset:A", "-out", key})
                      .status,
                  0);
        ASSERT_EQ(peer_
                      .Openssl({"req", "-new", "-x509", "-key", key, "-subj", "/CN=o", "-days",
                                "30", "-outform", "DER", "-out", der})
                      .status,
                  0);
        Bytes cert = Of(ReadFile(der));
        PCCERT_CONTEXT ctx =
            CertCreateCertificateContext(kEncoding, cert.data(), DWORD(cert.size()));
        ASSERT_NE(ctx, nullptr);
        PCERT_PUBLIC_KEY_INFO spki = &ctx->pCertInfo->SubjectPublicKeyInfo;
        EXPECT_TRUE(
            CryptVerifyCertificateSignature(0, kEncoding, cert.data(), DWORD(cert.size()), spki))
            << std::hex << GetLastError();

        Node tree = Tree(cert);
        Node flipped = tree;
        flipped.kids[2].content[5] ^= 1;
        Node truncated = tree;
        truncated.kids[2].content.resize(truncated.kids[2].content.size() - 1);
        Node as2001 = tree;  // the 2001 signature identifier over a 2012 key
        as2001.kids[2] = tree.kids[2];
        as2001.kids[1].kids = {Tree({0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x03}),
                               Tree({0x05, 0x00})};
        Node other_size = tree;  // 256 ↔ 512 identifier
        other_size.kids[1].kids[0] = Tree(std::string(bits) == "256" ? kSig512 : kSig256);
        struct Case {
            const char* what;
            Bytes der;
            DWORD error;
        } cases[] = {
            {"a flipped signature bit", Write(flipped), DWORD(NTE_BAD_SIGNATURE)},
            {"a truncated signature", Write(truncated), DWORD(NTE_BAD_SIGNATURE)},
            {"the 2001 identifier", Write(as2001), DWORD(NTE_BAD_SIGNATURE)},
            {"the other size's identifier", Write(other_size), DWORD(NTE_BAD_SIGNATURE)},
            {"not a signed structure", Bytes{0x30, 0x03, 0x02, 0x01, 0x01},
             DWORD(CRYPT_E_ASN1_BADTAG)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_FALSE(CryptVerifyCertificateSignature(0, kEncoding, c.der.data(),
                                                         DWORD(c.der.size()), spki));
            EXPECT_EQ(GetLastError(), c.error);
        }
        CertFreeCertificateContext(ctx);
    }
}

// ---- CMS signed messages -----------------------------------------------------------------------

struct MessageShape {
    Bytes digest_oid;
    Bytes signature_oid;
    size_t signature_size = 0;
    size_t message_digest_size = 0;  // 0: no signed attributes
};

// ShapeOf: what signer `index` of a message carries.
MessageShape ShapeOf(const Bytes& message, size_t index) {
    Node ci = Tree(message);
    Node& si = SignerOf(ci, index);
    MessageShape s;
    s.digest_oid = OidOf(SignerDigestAlg(si));
    s.signature_oid = OidOf(SignerSigAlg(si));
    s.signature_size = SignerSignature(si).content.size();
    if (si.kids.at(3).tag == 0xA0) {
        const Bytes md = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04};
        for (const Node& attr : si.kids[3].kids)
            if (Write(attr.kids.at(0)) == md)
                s.message_digest_size = attr.kids.at(1).kids.at(0).content.size();
    }
    return s;
}

std::vector<Bytes> DigestAlgorithmsOf(const Bytes& message) {
    Node ci = Tree(message);
    std::vector<Bytes> out;
    for (const Node& alg : SignedDataOf(ci).kids.at(1).kids) out.push_back(OidOf(alg));
    return out;
}

TEST_F(Gost2012, MessagesSignedHereVerifyInOpensslAndHere) {
    if (!peer_.available()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    const Bytes data = Of("2012 message \x01\x02 with bytes");
    Save("data", data);
    for (const SetCase& c : kSets) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("s") + c.openssl_set + (Is512(c.alg) ? "512" : "256");
        HCRYPTPROV prov = MakeKey(name, c.alg, c.paramset);
        ASSERT_NE(prov, 0u);
        Signer s{std::u16string(name.begin(), name.end()), AT_SIGNATURE,
                 Certificate(prov, name, prov, c.alg, {}, 1)};
        const std::string pem = Pem(name, s.cert);
        for (DWORD attrs : {0u, 1u}) {
            SCOPED_TRACE(attrs ? "with signed attributes" : "without signed attributes");
            // The control asks for GOST R 34.11-94 by 1.2.643.2.2.4; the key decides.
            DWORD length = 0;
            Bytes message = Sign(prov, s, data, SignOptions{true, attrs, "1.2.643.2.2.4"}, &length);
            ASSERT_FALSE(message.empty());
            EXPECT_EQ(length, message.size());
            MessageShape shape = ShapeOf(message, 0);
            EXPECT_EQ(shape.digest_oid, Is512(c.alg) ? kDigest512 : kDigest256);
            EXPECT_EQ(shape.signature_oid, Is512(c.alg) ? kKey512 : kKey256);
            EXPECT_EQ(shape.signature_size, Is512(c.alg) ? 128u : 64u);
            EXPECT_EQ(shape.message_digest_size, attrs ? (Is512(c.alg) ? 64u : 32u) : 0u);
            EXPECT_EQ(DigestAlgorithmsOf(message),
                      std::vector<Bytes>{Is512(c.alg) ? kDigest512 : kDigest256});

            Bytes content;
            EXPECT_EQ(Verify(message, &content), 0u);
            EXPECT_EQ(content, data);
            Save(name + ".p7s", message);
            CommandResult r =
                peer_.Openssl({"cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in",
                               Path(name + ".p7s"), "-out", Path(name + ".out")});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(ReadFile(Path(name + ".out")), Str(data));
            if (c.gnutls) {
                CommandResult g =
                    morvell::test::Run({"certtool", "--p7-verify", "--inder", "--infile",
                                        Path(name + ".p7s"), "--load-certificate", pem});
                EXPECT_EQ(g.status, 0) << g.out << g.err;
            }
        }
        // A Streebog asked for is honoured when it fits the key and refused when it does not.
        Bytes fits =
            Sign(prov, s, data,
                 SignOptions{true, 0, Is512(c.alg) ? "1.2.643.7.1.1.2.3" : "1.2.643.7.1.1.2.2"});
        EXPECT_EQ(ShapeOf(fits, 0).digest_oid, Is512(c.alg) ? kDigest512 : kDigest256);
        PCCERT_CONTEXT ctx =
            CertCreateCertificateContext(kEncoding, s.cert.data(), DWORD(s.cert.size()));
        ASSERT_NE(ctx, nullptr);
        for (const char* wrong : {Is512(c.alg) ? "1.2.643.7.1.1.2.2" : "1.2.643.7.1.1.2.3"}) {
            CMSG_SIGNER_ENCODE_INFO signer{};
            signer.cbSize = sizeof signer;
            signer.pCertInfo = ctx->pCertInfo;
            signer.hCryptProv = prov;
            signer.dwKeySpec = AT_SIGNATURE;
            signer.HashAlgorithm.pszObjId = const_cast<LPSTR>(wrong);
            CMSG_SIGNED_ENCODE_INFO info{};
            info.cbSize = sizeof info;
            info.cSigners = 1;
            info.rgSigners = &signer;
            EXPECT_EQ(CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &info, nullptr, nullptr),
                      nullptr);
            EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_ALGID));
        }
        CertFreeCertificateContext(ctx);
    }
}

// CoSign: CMSG_CTRL_ADD_SIGNER of `s` on a decoded message, re-encoded.
Bytes CoSign(const Bytes& message, HCRYPTPROV prov, const Signer& s) {
    HCRYPTMSG msg = Decode(message);
    EXPECT_NE(msg, nullptr);
    if (!msg) return {};
    PCCERT_CONTEXT c = CertCreateCertificateContext(kEncoding, s.cert.data(), DWORD(s.cert.size()));
    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = c->pCertInfo;
    signer.hCryptProv = prov;
    signer.dwKeySpec = s.spec;
    signer.HashAlgorithm.pszObjId = const_cast<LPSTR>("1.2.643.2.2.4");
    EXPECT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER, &signer))
        << std::hex << GetLastError();
    CERT_BLOB blob{c->cbCertEncoded, c->pbCertEncoded};
    EXPECT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_ADD_CERT, &blob));
    Bytes out = Param(msg, CMSG_ENCODED_MESSAGE);
    CertFreeCertificateContext(c);
    CryptMsgClose(msg);
    return out;
}

TEST_F(Gost2012, MixedSignersCoSignHereAndVerifyEachInOpensslAndHere) {
    if (!peer_.available()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    const Bytes data = Of("signed by three kinds");
    Signer old = MakeSigner("old2001", AT_SIGNATURE);
    HCRYPTPROV p512 = MakeKey("m512", CALG_GR3410_12_512, "1.2.643.7.1.2.1.2.2");
    HCRYPTPROV p256 = MakeKey("m256", CALG_GR3410_12_256, "1.2.643.7.1.2.1.1.1");
    Signer s512{u"m512", AT_SIGNATURE, Certificate(p512, "m512", p512, CALG_GR3410_12_512, {}, 1)};
    Signer s256{u"m256", AT_SIGNATURE, Certificate(p256, "m256", p256, CALG_GR3410_12_256, {}, 1)};
    Bytes first = Sign(Open(old.container), old, data, SignOptions{true, 1, "1.2.643.2.2.4"});
    Bytes mixed = CoSign(CoSign(first, p512, s512), p256, s256);
    ASSERT_FALSE(mixed.empty());
    // The 2001 signer is as before; the digest algorithms name all three hashes.
    EXPECT_EQ(ShapeOf(mixed, 0).digest_oid, kDigest94);
    EXPECT_EQ(ShapeOf(mixed, 0).signature_oid, kKey2001);
    EXPECT_EQ(ShapeOf(mixed, 1).signature_size, 128u);
    EXPECT_EQ(ShapeOf(mixed, 2).signature_size, 64u);
    std::vector<Bytes> algs = DigestAlgorithmsOf(mixed);
    std::sort(algs.begin(), algs.end());
    std::vector<Bytes> want = {kDigest94, kDigest256, kDigest512};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(algs, want);
    for (DWORD i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Bytes content;
        EXPECT_EQ(Verify(mixed, &content, i), 0u);
        EXPECT_EQ(content, data);
    }
    Save("mixed.p7s", mixed);
    CommandResult r = peer_.Openssl({"cms", "-verify", "-binary", "-noverify", "-inform", "DER",
                                     "-in", Path("mixed.p7s"), "-out", Path("mixed.out")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(Path("mixed.out")), Str(data));
}

TEST_F(Gost2012, OpensslMessagesVerifyHereOnEverySetWithAndWithoutAttributesAndCoSigned) {
    if (!peer_.available()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    const std::string data = "OpenSSL signed this";
    WriteFile(Path("in"), data);
    Signer old = MakeSigner("old2001", AT_SIGNATURE);
    for (const SetCase& c : kSets) {
        SCOPED_TRACE(c.what);
        const std::string bits = Is512(c.alg) ? "512" : "256";
        const std::string name = std::string("p") + c.openssl_set + bits;
        ASSERT_EQ(
            peer_
                .Openssl({"genpkey", "-algorithm", "gost2012_" + bits, "-pkeyopt",
                          std::string("paramset:") + c.openssl_set, "-out", Path(name + ".key")})
                .status,
            0);
        ASSERT_EQ(peer_
                      .Openssl({"req", "-new", "-x509", "-key", Path(name + ".key"), "-subj",
                                "/CN=" + name, "-days", "30", "-out", Path(name + ".pem")})
                      .status,
                  0);
        for (bool noattr : {false, true}) {
            SCOPED_TRACE(noattr ? "-noattr" : "signed attributes");
            auto sign = [&](const std::string& out, bool stream) {
                std::vector<std::string> args = {"cms",      "-sign",
                                                 "-binary",  "-nodetach",
                                                 "-md",      "md_gost12_" + bits,
                                                 "-signer",  Path(name + ".pem"),
                                                 "-inkey",   Path(name + ".key"),
                                                 "-in",      Path("in"),
                                                 "-outform", "DER",
                                                 "-out",     Path(out)};
                if (noattr) args.push_back("-noattr");
                if (stream) args.push_back("-stream");
                return peer_.Openssl(args);
            };
            CommandResult r = sign(name + ".p7s", false);
            ASSERT_EQ(r.status, 0) << r.err;
            Bytes message = Of(ReadFile(Path(name + ".p7s")));
            Bytes content;
            EXPECT_EQ(Verify(message, &content), 0u);
            EXPECT_EQ(Str(content), data);
            // GnuTLS writes .3.2 / .3.3 where OpenSSL writes the key OID: read as well.
            Node ci = Tree(message);
            SignerSigAlg(SignerOf(ci, 0)).kids[0] = Tree(Is512(c.alg) ? kSig512 : kSig256);
            EXPECT_EQ(Verify(Write(ci), &content), 0u);
            if (c.gnutls) {
                // Streamed (BER, indefinite lengths) as OpenSSL's -stream writes it.
                r = sign(name + "-ber.p7s", true);
                ASSERT_EQ(r.status, 0) << r.err;
                Bytes ber = Of(ReadFile(Path(name + "-ber.p7s")));
                ASSERT_GT(ber.size(), 2u);
                EXPECT_EQ(ber[1], 0x80);  // indefinite length
                EXPECT_EQ(Verify(ber, &content), 0u);
                EXPECT_EQ(Str(content), data);
            }
            if (c.gnutls && !noattr) {
                CommandResult g = morvell::test::Run(
                    {"certtool", "--p7-sign", "--p7-include-cert", "--outder", "--load-privkey",
                     Path(name + ".key"), "--load-certificate", Path(name + ".pem"), "--infile",
                     Path("in"), "--outfile", Path(name + "-gnutls.p7s")});
                ASSERT_EQ(g.status, 0) << g.err;
                Bytes gnutls = Of(ReadFile(Path(name + "-gnutls.p7s")));
                EXPECT_EQ(ShapeOf(gnutls, 0).signature_oid, Is512(c.alg) ? kSig512 : kSig256);
                EXPECT_EQ(Verify(gnutls, &content), 0u);
                EXPECT_EQ(Str(content), data);
            }
            // Co-signed here by a 2001 signer (OpenSSL's -resign with another digest makes a
            // signature its own -verify refuses): both verify here and in OpenSSL.
            Bytes mixed = CoSign(message, Open(old.container), old);
            ASSERT_FALSE(mixed.empty());
            Save(name + "-mixed.p7s", mixed);
            r = peer_.Openssl({"cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in",
                               Path(name + "-mixed.p7s"), "-out", Path(name + ".out")});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(ReadFile(Path(name + ".out")), data);
            for (DWORD i = 0; i < 2; ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(Verify(mixed, &content, i), 0u);
                EXPECT_EQ(Str(content), data);
            }
        }
    }
}

TEST_F(Gost2012, DamagedSignersDoNotVerify) {
    const Bytes data = Of("to be damaged");
    HCRYPTPROV prov = MakeKey("d512", CALG_GR3410_12_512, "");
    Signer s{u"d512", AT_SIGNATURE, Certificate(prov, "d512", prov, CALG_GR3410_12_512, {}, 1)};
    for (DWORD attrs : {0u, 1u}) {
        SCOPED_TRACE(attrs ? "with signed attributes" : "without signed attributes");
        Bytes message = Sign(prov, s, data, SignOptions{true, attrs, "1.2.643.2.2.4"});
        Bytes content;
        ASSERT_EQ(Verify(message, &content), 0u);
        auto damaged = [&](auto change) {
            Node ci = Tree(message);
            change(SignerOf(ci, 0));
            return Write(ci);
        };
        struct Case {
            const char* what;
            Bytes message;
            DWORD error;
        } cases[] = {
            {"a 256-bit digest for a 512-bit key",
             damaged([](Node& si) { SignerDigestAlg(si).kids[0] = Tree(kDigest256); }),
             DWORD(NTE_BAD_SIGNATURE)},
            {"the GOST R 34.11-94 digest",
             damaged([](Node& si) { SignerDigestAlg(si).kids[0] = Tree(kDigest94); }),
             DWORD(NTE_BAD_SIGNATURE)},
            {"the 2001 signature identifier",
             damaged([](Node& si) { SignerSigAlg(si).kids[0] = Tree(kKey2001); }),
             DWORD(NTE_BAD_SIGNATURE)},
            {"the 256-bit signature identifier",
             damaged([](Node& si) { SignerSigAlg(si).kids[0] = Tree(kSig256); }),
             DWORD(NTE_BAD_SIGNATURE)},
            {"a truncated signature",
             damaged([](Node& si) { SignerSignature(si).content.resize(64); }),
             DWORD(NTE_BAD_SIGNATURE)},
            {"a signature one byte long",
             damaged([](Node& si) { SignerSignature(si).content.resize(1); }),
             DWORD(NTE_BAD_SIGNATURE)},
            {"a flipped signature bit",
             damaged([](Node& si) { SignerSignature(si).content[100] ^= 0x10; }),
             DWORD(NTE_BAD_SIGNATURE)},
            {"an unknown digest",
             damaged([](Node& si) { SignerDigestAlg(si).kids[0].content.back() = 0x7f; }),
             DWORD(CRYPT_E_UNKNOWN_ALGO)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(Verify(c.message, &content), c.error);
            // The decoded message's own check says the same, by index with the certificate.
            HCRYPTMSG msg = Decode(c.message);
            ASSERT_NE(msg, nullptr);
            PCCERT_CONTEXT cert =
                CertCreateCertificateContext(kEncoding, s.cert.data(), DWORD(s.cert.size()));
            CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{sizeof para, 0, 0, CMSG_VERIFY_SIGNER_CERT,
                                                    const_cast<CERT_CONTEXT*>(cert)};
            EXPECT_FALSE(CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &para));
            EXPECT_EQ(GetLastError(), c.error);
            CertFreeCertificateContext(cert);
            CryptMsgClose(msg);
        }
    }
}

}  // namespace
}  // namespace msg_test
