// The profile's test time-stamping service: `morvell ca init` and `morvell ca tsa` in a
// throw-away profile, AnswerTimeStampRequest behind a loopback HTTP route; its tokens are taken
// by CryptRetrieveTimeStamp and by `openssl ts -verify`, and what it does not grant is a
// rejection that both read.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "post_server.h"
#include "test_support.h"
#include "tsa_responder.h"
#include "windows.h"
#include "wincrypt.h"

namespace {

using morvell::test::CommandResult;
using morvell::test::GostPeer;
using morvell::test::ReadFile;
using morvell::test::TestProfile;
using morvell::test::WriteFile;

const std::string kData = "A document for the profile's time-stamping service.\n";

std::string Hex(DWORD v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(v));
    return b;
}

std::string Answer(const std::string& request) {
    std::vector<uint8_t> req(request.begin(), request.end()), resp;
    std::string error;
    if (!morvell::AnswerTimeStampRequest(req, &resp, &error)) return "";
    return std::string(resp.begin(), resp.end());
}

struct KeyCase {
    const char* key;      // morvell ca tsa --key
    const char* key_oid;  // the service certificate's key
    const char* md;       // the digest of a request for openssl ts -query
};
const KeyCase kKeys[] = {
    {"gost2012-256", "1.2.643.7.1.1.1.1", "-md_gost12_256"},
    {"gost2012-512", "1.2.643.7.1.1.1.2", "-md_gost12_512"},
    {"gost2001", "1.2.643.2.2.19", "-md_gost94"},
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.key; }

class TsaResponderTest : public ::testing::TestWithParam<KeyCase> {
protected:
    void SetUp() override {
        profile_ = std::make_unique<TestProfile>();
        CommandResult ca = morvell::test::Run({morvell::test::MorvellBinary(), "ca", "init"});
        ASSERT_EQ(ca.status, 0) << ca.err;
        ca_thumbprint_ = ca.out.substr(0, ca.out.find('\n'));
        CommandResult tsa = morvell::test::Run(
            {morvell::test::MorvellBinary(), "ca", "tsa", "--key", GetParam().key});
        ASSERT_EQ(tsa.status, 0) << tsa.err;
        tsa_thumbprint_ = tsa.out;
    }
    void TearDown() override { profile_.reset(); }

    // CaPem: the test CA's certificate as PEM in the peer's directory.
    std::string CaPem(GostPeer& peer) {
        CommandResult e = morvell::test::Run(
            {morvell::test::MorvellBinary(), "store", "export", "ROOT", ca_thumbprint_});
        EXPECT_EQ(e.status, 0) << e.err;
        WriteFile(peer.dir() + "/ca.der", morvell::test::ReferenceBase64Decode(e.out));
        peer.Openssl({"x509", "-inform", "DER", "-in", peer.dir() + "/ca.der", "-out",
                      peer.dir() + "/ca.pem"});
        return peer.dir() + "/ca.pem";
    }

    std::unique_ptr<TestProfile> profile_;
    std::string ca_thumbprint_, tsa_thumbprint_;
};

TEST_P(TsaResponderTest, CryptRetrieveTimeStampTakesItsTokens) {
    PostServer server(&Answer);
    ASSERT_GT(server.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/tsa";
    const std::u16string wide(url.begin(), url.end());
    for (const char* hash : {"1.2.643.7.1.1.2.2", "1.2.643.7.1.1.2.3", "1.2.643.2.2.9"}) {
        SCOPED_TRACE(hash);
        CRYPT_TIMESTAMP_PARA para{};
        para.fRequestCerts = TRUE;
        PCRYPT_TIMESTAMP_CONTEXT ctx = nullptr;
        PCCERT_CONTEXT signer = nullptr;
        HCERTSTORE store = nullptr;
        ASSERT_TRUE(CryptRetrieveTimeStamp(wide.c_str(), 0, 10000, hash, &para,
                                           reinterpret_cast<const BYTE*>(kData.data()),
                                           DWORD(kData.size()), &ctx, &signer, &store))
            << Hex(GetLastError());
        EXPECT_STREQ(ctx->pTimeStamp->pszTSAPolicyId, morvell::kTestTsaPolicy);
        EXPECT_STREQ(ctx->pTimeStamp->HashAlgorithm.pszObjId, hash);
        EXPECT_STREQ(signer->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId,
                     GetParam().key_oid);
        int certs = 0;
        for (PCCERT_CONTEXT p = nullptr; (p = CertEnumCertificatesInStore(store, p)) != nullptr;)
            ++certs;
        EXPECT_EQ(certs, 2);  // the service's and the CA's
        EXPECT_TRUE(CryptVerifyTimeStampSignature(
            ctx->pbEncoded, ctx->cbEncoded, reinterpret_cast<const BYTE*>(kData.data()),
            DWORD(kData.size()), nullptr, nullptr, nullptr, nullptr))
            << Hex(GetLastError());
        CryptMemFree(ctx);
        CertFreeCertificateContext(signer);
        CertCloseStore(store, 0);
    }
    // A policy other than the service's is not granted.
    CRYPT_TIMESTAMP_PARA other{};
    other.fRequestCerts = TRUE;
    other.pszTSAPolicyId = "1.2.3.4";
    PCRYPT_TIMESTAMP_CONTEXT ctx = nullptr;
    EXPECT_FALSE(CryptRetrieveTimeStamp(wide.c_str(), 0, 10000, "1.2.643.7.1.1.2.2", &other,
                                        reinterpret_cast<const BYTE*>(kData.data()),
                                        DWORD(kData.size()), &ctx, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_TSP_NOT_GRANTED)) << Hex(GetLastError());
    EXPECT_EQ(ctx, nullptr);
}

TEST_P(TsaResponderTest, OpensslVerifiesItsAnswers) {
    GostPeer peer;
    ASSERT_TRUE(peer.available());
    const std::string d = peer.dir();
    WriteFile(d + "/data.bin", kData);
    const std::string ca = CaPem(peer);
    ASSERT_EQ(peer.Openssl({"ts", "-query", "-data", d + "/data.bin", GetParam().md, "-cert",
                            "-out", d + "/q.tsq"})
                  .status,
              0);
    const std::string answer = Answer(ReadFile(d + "/q.tsq"));
    ASSERT_FALSE(answer.empty());
    WriteFile(d + "/r.tsr", answer);
    CommandResult text = peer.Openssl({"ts", "-reply", "-in", d + "/r.tsr", "-text"});
    EXPECT_NE(text.out.find("Status: Granted."), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(std::string("Policy OID: ") + morvell::kTestTsaPolicy),
              std::string::npos)
        << text.out;
    CommandResult v = peer.Openssl(
        {"ts", "-verify", "-queryfile", d + "/q.tsq", "-in", d + "/r.tsr", "-CAfile", ca});
    EXPECT_NE(v.out.find("Verification: OK"), std::string::npos) << v.out << v.err;
    // The request's data changed: OpenSSL refuses the token.
    WriteFile(d + "/other.bin", kData + "!");
    CommandResult bad = peer.Openssl(
        {"ts", "-verify", "-data", d + "/other.bin", "-in", d + "/r.tsr", "-CAfile", ca});
    EXPECT_EQ(bad.out.find("Verification: OK"), std::string::npos) << bad.out;
}

INSTANTIATE_TEST_SUITE_P(Keys, TsaResponderTest, ::testing::ValuesIn(kKeys),
                         [](const ::testing::TestParamInfo<KeyCase>& i) {
                             std::string n = i.param.key;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

// What the service does not grant: a rejection with the failure's bit, as OpenSSL reads it.
TEST(TsaResponderRejects, RequestsItDoesNotGrant) {
    TestProfile profile;
    ASSERT_EQ(morvell::test::Run({morvell::test::MorvellBinary(), "ca", "init"}).status, 0);
    // No service in the profile yet: nothing to answer with.
    std::vector<uint8_t> resp;
    std::string error;
    EXPECT_FALSE(morvell::AnswerTimeStampRequest({0x30, 0x00}, &resp, &error));
    EXPECT_NE(error.find("morvell ca tsa"), std::string::npos) << error;
    CommandResult first = morvell::test::Run({morvell::test::MorvellBinary(), "ca", "tsa"});
    ASSERT_EQ(first.status, 0) << first.err;
    CommandResult again = morvell::test::Run({morvell::test::MorvellBinary(), "ca", "tsa"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, first.out);  // the service is kept

    GostPeer peer;
    ASSERT_TRUE(peer.available());
    const std::string d = peer.dir();
    WriteFile(d + "/data.bin", kData);
    struct Case {
        const char* what;
        std::vector<std::string> query;  // openssl ts -query arguments; empty: `raw`
        std::string raw;
        const char* failure;  // the failure bit as openssl ts -reply -text words it
    };
    const std::vector<Case> cases = {
        {"not DER", {}, "not a request", "the data submitted has the wrong format"},
        {"a SEQUENCE of nothing",
         {},
         std::string("\x30\x00", 2),
         "the data submitted has the wrong format"},
        {"SHA-256", {"-sha256"}, "", "unrecognized or unsupported algorithm identifier"},
        {"another policy",
         {"-md_gost12_256", "-tspolicy", "1.2.3.4"},
         "",
         "the requested TSA policy is not supported by the TSA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string request = c.raw;
        if (!c.query.empty()) {
            std::vector<std::string> args = {"ts",   "-query",    "-data", d + "/data.bin",
                                             "-out", d + "/q.tsq"};
            args.insert(args.end(), c.query.begin(), c.query.end());
            ASSERT_EQ(peer.Openssl(args).status, 0);
            request = ReadFile(d + "/q.tsq");
        }
        const std::string answer = Answer(request);
        ASSERT_FALSE(answer.empty());
        WriteFile(d + "/r.tsr", answer);
        CommandResult text = peer.Openssl({"ts", "-reply", "-in", d + "/r.tsr", "-text"});
        EXPECT_NE(text.out.find("Status: Rejected."), std::string::npos) << text.out;
        EXPECT_NE(text.out.find(c.failure), std::string::npos) << text.out;
        EXPECT_EQ(text.out.find("TST info:\n"), text.out.find("TST info:\nNot included."));
    }
}

}  // namespace
