// CAdES-BES against OpenSSL with the GOST engine (`cms -sign -cades`, `cms -verify -cades`) and
// GnuTLS certtool, with keys of the three kinds. Empty content is left out: the engine hashes
// empty input differently.
#include <test_support.h>

#include "cades_fixture.h"
#include "tsa_server.h"

namespace cades_test {
namespace {

using morvell::test::CommandResult;
using morvell::test::GostPeer;
using morvell::test::ReadFile;
using morvell::test::WriteFile;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Vec(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Bytes kData = Vec("CAdES interop \x01\x02\xff\r\n content");

class CadesInterop : public CadesFixture {
protected:
    void SetUp() override {
        CadesFixture::SetUp();
        if (!peer_.available()) GTEST_SKIP() << "OpenSSL with the GOST engine is not available";
        WriteFile(Path("data"), Str(kData));
    }
    std::string Path(const std::string& name) { return peer_.dir() + "/" + name; }
    std::string Pem(const std::string& name, const Bytes& cert) {
        WriteFile(Path(name + ".der"), Str(cert));
        CommandResult r = peer_.Openssl(
            {"x509", "-inform", "DER", "-in", Path(name + ".der"), "-out", Path(name + ".pem")});
        EXPECT_EQ(r.status, 0) << r.err;
        return Path(name + ".pem");
    }
    // OpensslVerifies: `cms -verify` of every signer, against `content_file` for a detached
    // message; the content comes back. With `trusted` (the signers' certificates) the chain and,
    // by -cades, each signing certificate attribute are checked too; without, neither.
    ::testing::AssertionResult OpensslVerifies(const Bytes& message,
                                               const std::string& content_file,
                                               const std::vector<Bytes>& trusted) {
        WriteFile(Path("v.p7s"), Str(message));
        std::remove(Path("v.out").c_str());
        std::vector<std::string> args = {"cms", "-verify",     "-binary", "-inform",    "DER",
                                         "-in", Path("v.p7s"), "-out",    Path("v.out")};
        if (trusted.empty()) {
            args.push_back("-noverify");
        } else {
            std::string pems;
            for (const Bytes& c : trusted) pems += ReadFile(Pem("trusted", c));
            WriteFile(Path("trusted-all.pem"), pems);
            args.insert(args.end(),
                        {"-cades", "-CAfile", Path("trusted-all.pem"), "-purpose", "any"});
        }
        if (!content_file.empty()) args.insert(args.end(), {"-content", content_file});
        CommandResult r = peer_.Openssl(args);
        if (r.status != 0) return ::testing::AssertionFailure() << r.err;
        if (ReadFile(Path("v.out")) != Str(kData))
            return ::testing::AssertionFailure() << "other content";
        return ::testing::AssertionSuccess();
    }
    bool CerttoolVerifies(const Bytes& message, const std::string& pem, bool detached) {
        WriteFile(Path("g.p7s"), Str(message));
        std::vector<std::string> args = {"certtool",    "--p7-verify",        "--inder", "--infile",
                                         Path("g.p7s"), "--load-certificate", pem};
        if (detached) args.push_back("--load-data=" + Path("data"));
        CommandResult r = morvell::test::Run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.status == 0;
    }
    // OpensslKey: an OpenSSL key of `kind` and a self-signed certificate for it.
    Bytes OpensslKey(const std::string& name, const KeyKind& kind) {
        if (kind.alg == CALG_GR3410EL) {
            Bytes cert = Vec(peer_.MakeSelfSigned(name, "A", "/CN=" + name));
            if (!cert.empty()) Pem(name, cert);
            return cert;
        }
        return Vec(peer_.MakeSelfSigned2012(name, kind.alg == CALG_GR3410_12_512 ? 512 : 256, "A",
                                            "/CN=" + name));
    }
    Bytes OpensslSign(const std::string& name, const KeyKind& kind,
                      std::vector<std::string> extra) {
        const char* md = kind.alg == CALG_GR3410EL        ? "md_gost94"
                         : kind.alg == CALG_GR3410_12_512 ? "md_gost12_512"
                                                          : "md_gost12_256";
        std::vector<std::string> args = {"cms",      "-sign",
                                         "-binary",  "-cades",
                                         "-md",      md,
                                         "-signer",  Path(name + ".pem"),
                                         "-inkey",   Path(name + ".key"),
                                         "-in",      Path("data"),
                                         "-outform", "DER",
                                         "-out",     Path(name + ".p7s")};
        args.insert(args.end(), extra.begin(), extra.end());
        CommandResult r = peer_.Openssl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? Vec(ReadFile(Path(name + ".p7s"))) : Bytes();
    }

    GostPeer peer_;
};

TEST_F(CadesInterop, OursVerifyInOpensslWithTheSigningCertificateCheckedAndInGnutls) {
    std::vector<const Key*> signers;
    for (const KeyKind& kind : kKinds) {
        SCOPED_TRACE(kind.what);
        const Key& k = MakeKey(std::string("o") + kind.what, kind);
        signers.push_back(&k);
        const std::string pem = Pem(k.name, k.cert);
        Bytes attached, detached, by_hash;
        ASSERT_EQ(SignMessage(Para(k), kData, false, &attached), 0u);
        ASSERT_EQ(SignMessage(Para(k), kData, true, &detached), 0u);
        ASSERT_EQ(SignHash(Para(k), kind.digest_oid, Digest(k, kData), &by_hash), 0u);
        EXPECT_TRUE(OpensslVerifies(attached, "", {k.cert}));
        EXPECT_TRUE(OpensslVerifies(detached, Path("data"), {k.cert}));
        // Signed by its digest, it verifies against the whole document.
        EXPECT_TRUE(OpensslVerifies(by_hash, Path("data"), {k.cert}));
        if (kind.alg != CALG_GR3410EL) {  // GnuTLS has no GOST R 34.11-94
            EXPECT_TRUE(CerttoolVerifies(attached, pem, false));
            EXPECT_TRUE(CerttoolVerifies(by_hash, pem, true));
        }
    }
    // Co-signed by all three, every signer verifies in OpenSSL.
    Bytes message, next;
    ASSERT_EQ(SignMessage(Para(*signers[0]), kData, false, &message), 0u);
    for (size_t i = 1; i < signers.size(); ++i) {
        ASSERT_EQ(AddSigner(Para(*signers[i]), message, nullptr, &next), 0u);
        message.swap(next);
    }
    const std::vector<Bytes> all = {signers[0]->cert, signers[1]->cert, signers[2]->cert};
    EXPECT_TRUE(OpensslVerifies(message, "", all));
    Bytes detached;
    const CADES_CONTENT whole = Content(kData);
    ASSERT_EQ(SignMessage(Para(*signers[2]), kData, true, &detached), 0u);
    ASSERT_EQ(AddSigner(Para(*signers[1]), detached, &whole, &next), 0u);
    EXPECT_TRUE(OpensslVerifies(next, Path("data"), all));
}

TEST_F(CadesInterop, ACertificateSwappedForItsTwinFailsOpensslsCheckAsItsBindingDoesHere) {
    const Key& k = MakeKey("twin", kKinds[1], 9);
    Bytes message;
    ASSERT_EQ(SignMessage(Para(k), kData, false, &message), 0u);
    Node ci = Tree(message);
    const Bytes twin = Certificate(k.prov, kKinds[1], k.name, 9, 2041);
    SignedDataOf(ci).kids.at(3).kids.at(0) = Tree(twin);
    const Bytes swapped = WriteNode(ci);
    EXPECT_TRUE(OpensslVerifies(message, "", {k.cert}));
    EXPECT_TRUE(OpensslVerifies(swapped, "", {}));
    const ::testing::AssertionResult with_twin = OpensslVerifies(swapped, "", {twin});
    EXPECT_FALSE(with_twin);
    EXPECT_NE(std::string(with_twin.message()).find("ESS"), std::string::npos)
        << with_twin.message();
    Info info = Verify(swapped);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->rgSigners[0].hrSignature, S_OK);
    EXPECT_EQ(info->rgSigners[0].dwSigningCertBinding, DWORD(CADES_BINDING_INVALID));
}

TEST_F(CadesInterop, OpensslsCadesSignaturesVerifyHereWithTheirBinding) {
    for (const KeyKind& kind : kKinds) {
        SCOPED_TRACE(kind.what);
        const std::string name = std::string("p") + kind.what;
        const Bytes cert = OpensslKey(name, kind);
        ASSERT_FALSE(cert.empty());
        struct Form {
            const char* what;
            std::vector<std::string> args;
            bool detached;
        } forms[] = {{"attached", {"-nodetach"}, false},
                     {"attached, streamed (BER)", {"-nodetach", "-stream"}, false},
                     {"detached without SMIMECapabilities", {"-nosmimecap"}, true}};
        for (const Form& f : forms) {
            SCOPED_TRACE(f.what);
            const Bytes message = OpensslSign(name, kind, f.args);
            ASSERT_FALSE(message.empty());
            const CADES_CONTENT whole = Content(kData);
            Info info = Verify(message, f.detached ? &whole : nullptr);
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->fDetached, f.detached);
            EXPECT_EQ(Bytes(info->Content.pbData, info->Content.pbData + info->Content.cbData),
                      f.detached ? Bytes() : kData);
            ASSERT_EQ(info->cSigners, 1u);
            const CADES_SIGNER_STATUS& s = info->rgSigners[0];
            EXPECT_EQ(s.hrSignature, S_OK);
            EXPECT_EQ(s.dwSigningCertBinding, DWORD(CADES_BINDING_VALID));
            EXPECT_EQ(s.dwCadesType, DWORD(CADES_BES));
            EXPECT_TRUE(s.fHasSigningTime);
            ASSERT_NE(s.pSignerCert, nullptr);
            EXPECT_EQ(Bytes(s.pSignerCert->pbCertEncoded,
                            s.pSignerCert->pbCertEncoded + s.pSignerCert->cbCertEncoded),
                      cert);
        }
    }
}

TEST_F(CadesInterop, TheAttributesAreOpensslsForTheSameKeyAndCertificate) {
    for (const KeyKind& kind : {kKinds[1], kKinds[2]}) {
        SCOPED_TRACE(kind.what);
        const std::string name = std::string("s") + kind.what;
        const Bytes cert = OpensslKey(name, kind);
        ASSERT_FALSE(cert.empty());
        std::string pkcs8 = peer_.PrivateKeyDer(name);
        const bool imported = morvell::test::ImportKeyPair2012(
            std::u16string(name.begin(), name.end()), pkcs8, AT_SIGNATURE);
        std::fill(pkcs8.begin(), pkcs8.end(), '\0');
        ASSERT_TRUE(imported);
        HCRYPTPROV prov = Open(std::u16string(name.begin(), name.end()));
        PCCERT_CONTEXT ctx =
            CertCreateCertificateContext(kEncoding, cert.data(), DWORD(cert.size()));
        ASSERT_NE(ctx, nullptr);
        Key k{&kind, name, prov, cert, ctx};
        Bytes ours;
        const DWORD signed_here = SignMessage(Para(k), kData, false, &ours);
        CertFreeCertificateContext(ctx);
        ASSERT_EQ(signed_here, 0u);
        const Bytes theirs = OpensslSign(name, kind, {"-nodetach", "-nosmimecap"});
        ASSERT_FALSE(theirs.empty());

        Node a = Tree(ours), b = Tree(theirs);
        Node &sa = SignerOf(a, 0), &sb = SignerOf(b, 0);
        // The SignedData around: version, digests, certificates; the signer's identifiers.
        EXPECT_EQ(SignedDataOf(a).kids.at(0).raw, SignedDataOf(b).kids.at(0).raw);
        EXPECT_EQ(SignedDataOf(a).kids.at(1).raw, SignedDataOf(b).kids.at(1).raw);
        EXPECT_EQ(SignedDataOf(a).kids.at(3).raw, SignedDataOf(b).kids.at(3).raw);
        for (size_t i : {0, 1, 2, 4}) EXPECT_EQ(sa.kids.at(i).raw, sb.kids.at(i).raw) << i;
        // The same attributes in the same order; messageDigest equal.
        EXPECT_EQ(AttrOids(SignedAttrs(sa)), kBesAttrs);
        EXPECT_EQ(AttrOids(SignedAttrs(sa)), AttrOids(SignedAttrs(sb)));
        for (const char* oid : {"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4"})
            EXPECT_EQ(AttrValue(SignedAttrs(sa), oid)->raw, AttrValue(SignedAttrs(sb), oid)->raw);
        EXPECT_EQ(AttrValue(SignedAttrs(sa), "1.2.840.113549.1.9.5")->tag,
                  AttrValue(SignedAttrs(sb), "1.2.840.113549.1.9.5")->tag);
        Node* ess_a = AttrValue(SignedAttrs(sa), "1.2.840.113549.1.9.16.2.47");
        Node* ess_b = AttrValue(SignedAttrs(sb), "1.2.840.113549.1.9.16.2.47");
        ASSERT_TRUE(ess_a && ess_b);
        if (kind.alg == CALG_GR3410_12_256) {
            EXPECT_EQ(ess_a->raw, ess_b->raw);
        } else {
            // For a 512-bit key OpenSSL hashes the certificate with the signer's Streebog-512;
            // here it is Streebog-256 for every 2012 key. The rest of ESSCertIDv2 is the same.
            Node &ida = ess_a->kids.at(0).kids.at(0), &idb = ess_b->kids.at(0).kids.at(0);
            EXPECT_EQ(OidText(ida.kids.at(0).kids.at(0)), kOid256);
            EXPECT_EQ(OidText(idb.kids.at(0).kids.at(0)), kOid512);
            EXPECT_EQ(ida.kids.at(0).kids.at(1).raw, idb.kids.at(0).kids.at(1).raw);  // NULL
            EXPECT_EQ(ida.kids.at(2).raw, idb.kids.at(2).raw);  // issuerSerial
        }
        EXPECT_TRUE(OpensslVerifies(ours, "", {cert}));
    }
}

TEST_F(CadesInterop, OurSignatureTimeStampsVerifyInOpensslTsOverTheSignatureValue) {
    morvell::test::TsaServer tsa;
    if (!tsa.ok()) GTEST_SKIP() << "no time-stamping service: " << tsa.error();
    const std::u16string url = tsa.WideUrl("/ok");
    for (const KeyKind& kind : kKinds) {
        SCOPED_TRACE(kind.what);
        const Key& k = MakeKey(std::string("ts") + kind.what, kind);
        CADES_SIGN_PARA para = Para(k);
        para.dwCadesType = CADES_T;
        para.wszTspAddress = url.c_str();
        Bytes message;
        ASSERT_EQ(SignMessage(para, kData, false, &message), 0u);
        // The unsigned token leaves the signature as OpenSSL checks it.
        EXPECT_TRUE(OpensslVerifies(message, "", {k.cert}));
        Node ci = Tree(message);
        Node& si = SignerOf(ci, 0);
        Node* token = AttrValue(UnsignedAttrs(si), "1.2.840.113549.1.9.16.2.14");
        ASSERT_NE(token, nullptr);
        WriteFile(Path("sig.bin"), Str(si.kids.at(5).content));
        WriteFile(Path("token.der"), Str(token->raw));
        CommandResult r = peer_.Openssl({"ts", "-verify", "-data", Path("sig.bin"), "-in",
                                         Path("token.der"), "-token_in", "-CAfile", tsa.CaPem()});
        EXPECT_NE(r.out.find("Verification: OK"), std::string::npos) << r.out << r.err;
        // Over anything else it does not.
        WriteFile(Path("other.bin"), Str(kData));
        r = peer_.Openssl({"ts", "-verify", "-data", Path("other.bin"), "-in", Path("token.der"),
                           "-token_in", "-CAfile", tsa.CaPem()});
        EXPECT_EQ(r.out.find("Verification: OK"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace cades_test
