// CAdES-T through crypt32's Cades… functions with the loopback time-stamping service: the
// token over the signature value, enhancement that keeps everything else, and tokens that do
// not fit.
#include <cstring>

#include "cades_fixture.h"
#include "test_support.h"
#include "tsa_server.h"

namespace cades_test {
namespace {

using morvell::test::ReadFile;
using morvell::test::TsaServer;

const Bytes kData = {'t', 'i', 'm', 'e', '-', 's', 't', 'a', 'm', 'p', 'e', 'd', 0x00, 0x7f};
const char kTokenOid[] = "1.2.840.113549.1.9.16.2.14";

Bytes Der(const std::string& s) { return Bytes(s.begin(), s.end()); }

// PemDer: the DER of a PEM certificate file.
Bytes PemDer(const std::string& path) {
    std::string text = ReadFile(path), b64;
    size_t begin = text.find("-----BEGIN CERTIFICATE-----"), end = text.find("-----END");
    if (begin == std::string::npos || end == std::string::npos) return {};
    for (size_t i = begin + 27; i < end; ++i)
        if (text[i] != '\n' && text[i] != '\r') b64 += text[i];
    return Der(morvell::test::ReferenceBase64Decode(b64));
}

uint64_t Ticks(const FILETIME& t) { return uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime; }

class CadesT : public CadesFixture {
protected:
    void SetUp() override {
        CadesFixture::SetUp();
        if (!tsa_.ok()) GTEST_SKIP() << "no time-stamping service: " << tsa_.error();
        url_ = tsa_.WideUrl("/ok");
    }
    CADES_SIGN_PARA ParaT(const Key& k, const std::u16string& url) {
        CADES_SIGN_PARA p = Para(k);
        p.dwCadesType = CADES_T;
        p.wszTspAddress = url.c_str();
        p.dwTspTimeout = 20000;
        return p;
    }
    DWORD Enhance(const Bytes& message, const std::u16string& url, Bytes* out) {
        CRYPT_DATA_BLOB blob{};
        if (!CadesEnhanceSignature(url.c_str(), 20000, message.data(), DWORD(message.size()),
                                   &blob)) {
            DWORD err = GetLastError();
            EXPECT_EQ(blob.pbData, nullptr);
            return err;
        }
        *out = Take(&blob);
        return 0;
    }
    TsaServer tsa_;
    std::u16string url_;
};

TEST_F(CadesT, EachKeyKindGetsATokenOverItsSignatureValueThatVerifies) {
    const Bytes tsa_cert = PemDer(tsa_.TsaPem());
    ASSERT_FALSE(tsa_cert.empty());
    for (const KeyKind& kind : kKinds) {
        SCOPED_TRACE(kind.what);
        const Key& k = MakeKey(std::string("t") + kind.what, kind);
        FILETIME before;
        GetSystemTimeAsFileTime(&before);
        Bytes message;
        ASSERT_EQ(SignMessage(ParaT(k, url_), kData, false, &message), 0u);

        // The request: the signer's digest of the signature value, certificates asked for.
        Node ci = Tree(message);
        Node& si = SignerOf(ci, 0);
        const Bytes signature = si.kids.at(5).content;
        Node req = Tree(Der(tsa_.LastRequest()));
        Node& imprint = req.kids.at(1);
        EXPECT_EQ(OidText(imprint.kids.at(0).kids.at(0)), kind.digest_oid);
        EXPECT_EQ(imprint.kids.at(1).content, Digest(k, signature));
        EXPECT_EQ(req.kids.back().raw, Bytes({0x01, 0x01, 0xff}));  // certReq TRUE

        // One unsigned attribute, its value a ContentInfo of signedData.
        EXPECT_EQ(AttrOids(SignedAttrs(si)), kBesAttrs);
        ASSERT_NE(UnsignedAttrs(si), nullptr);
        EXPECT_EQ(AttrOids(UnsignedAttrs(si)), std::vector<std::string>{kTokenOid});
        Node* token = AttrValue(UnsignedAttrs(si), kTokenOid);
        ASSERT_NE(token, nullptr);
        EXPECT_EQ(OidText(token->kids.at(0)), "1.2.840.113549.1.7.2");

        Info info = Verify(message);
        ASSERT_NE(info, nullptr);
        const CADES_SIGNER_STATUS& s = info->rgSigners[0];
        EXPECT_EQ(s.hrSignature, S_OK);
        EXPECT_EQ(s.dwSigningCertBinding, DWORD(CADES_BINDING_VALID));
        EXPECT_EQ(s.dwCadesType, DWORD(CADES_T));
        EXPECT_TRUE(s.fHasTimeStamp);
        EXPECT_EQ(s.hrTimeStamp, S_OK);
        EXPECT_GE(Ticks(s.ftTimeStamp) + 20000000, Ticks(before));  // the service rounds
        EXPECT_LE(Ticks(s.ftTimeStamp), Ticks(before) + 600000000ull);
        ASSERT_NE(s.pTsaCert, nullptr);
        EXPECT_EQ(
            Bytes(s.pTsaCert->pbCertEncoded, s.pTsaCert->pbCertEncoded + s.pTsaCert->cbCertEncoded),
            tsa_cert);
    }
}

TEST_F(CadesT, EnhancementAddsOnlyTheMissingTokensAndKeepsTheRest) {
    const Key& k256 = MakeKey("e256", kKinds[1]);
    const Key& k2001 = MakeKey("e2001", kKinds[0]);
    Bytes bes, cosigned, enhanced, again;
    ASSERT_EQ(SignMessage(Para(k256), kData, true, &bes), 0u);
    const CADES_CONTENT whole = Content(kData);
    ASSERT_EQ(AddSigner(ParaT(k2001, url_), bes, &whole, &cosigned), 0u);
    ASSERT_EQ(Enhance(cosigned, url_, &enhanced), 0u);

    Node before = Tree(cosigned), after = Tree(enhanced);
    // The second signer had its token already: byte for byte as it was.
    EXPECT_EQ(SignerOf(after, 1).raw, SignerOf(before, 1).raw);
    // The first has every part as before, and one unsigned attribute more.
    Node& was = SignerOf(before, 0);
    Node& now = SignerOf(after, 0);
    ASSERT_EQ(now.kids.size(), was.kids.size() + 1);
    for (size_t i = 0; i < was.kids.size(); ++i) EXPECT_EQ(now.kids[i].raw, was.kids[i].raw) << i;
    EXPECT_EQ(AttrOids(UnsignedAttrs(now)), std::vector<std::string>{kTokenOid});
    // Everything around the signers is as it was.
    for (size_t i = 0; i + 1 < SignedDataOf(after).kids.size(); ++i)
        EXPECT_EQ(SignedDataOf(after).kids[i].raw, SignedDataOf(before).kids[i].raw) << i;
    // Nothing is left to add.
    ASSERT_EQ(Enhance(enhanced, url_, &again), 0u);
    EXPECT_EQ(again, enhanced);

    Info info = Verify(enhanced, &whole);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->cSigners, 2u);
    for (DWORD i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(info->rgSigners[i].hrSignature, S_OK);
        EXPECT_EQ(info->rgSigners[i].dwCadesType, DWORD(CADES_T));
        EXPECT_EQ(info->rgSigners[i].hrTimeStamp, S_OK);
    }
}

TEST_F(CadesT, ServiceFailuresGiveNothingAndTokensThatDoNotFitAreReported) {
    const Key& k = MakeKey("f256", kKinds[1]);
    Bytes bes, out;
    ASSERT_EQ(SignMessage(Para(k), kData, false, &bes), 0u);
    struct Case {
        const char* path;
        DWORD error;
    } cases[] = {{"/reject", DWORD(CRYPT_E_TSP_NOT_GRANTED)},
                 {"/wrong-imprint", DWORD(CRYPT_E_HASH_VALUE)},
                 {"/bad-signature", DWORD(TRUST_E_TIME_STAMP)},
                 {"/http500", DWORD(ERROR_WINHTTP_INVALID_SERVER_RESPONSE)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::u16string url = tsa_.WideUrl(c.path);
        EXPECT_EQ(SignMessage(ParaT(k, url), kData, false, &out), c.error);
        EXPECT_EQ(Enhance(bes, url, &out), c.error);
    }

    // A token of another signature, and a damaged one: the signature stands, the token not.
    Bytes t1, t2;
    ASSERT_EQ(SignMessage(ParaT(k, url_), kData, false, &t1), 0u);
    ASSERT_EQ(SignMessage(ParaT(k, url_), kData, false, &t2), 0u);
    Node a = Tree(t1), b = Tree(t2);
    *UnsignedAttrs(SignerOf(a, 0)) = *UnsignedAttrs(SignerOf(b, 0));
    const Bytes swapped = WriteNode(a);
    Node c = Tree(t1);
    Node* token = AttrValue(UnsignedAttrs(SignerOf(c, 0)), kTokenOid);
    // The token's SignerInfo signature: its last byte changed.
    Node& token_si = token->kids.at(1).kids.at(0).kids.back().kids.at(0);
    token_si.kids
        .at(token_si.kids.back().tag == 0x04 ? token_si.kids.size() - 1 : token_si.kids.size() - 2)
        .content.back() ^= 1;
    const Bytes damaged = WriteNode(c);
    for (const Bytes* m : {&swapped, &damaged}) {
        Info info = Verify(*m);
        ASSERT_NE(info, nullptr);
        const CADES_SIGNER_STATUS& s = info->rgSigners[0];
        EXPECT_EQ(s.hrSignature, S_OK);
        EXPECT_EQ(s.dwCadesType, DWORD(CADES_T));
        EXPECT_TRUE(s.fHasTimeStamp);
        EXPECT_NE(s.hrTimeStamp, S_OK);
    }
    Info info = Verify(swapped);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->rgSigners[0].hrTimeStamp, CRYPT_E_HASH_VALUE);
}

}  // namespace
}  // namespace cades_test
