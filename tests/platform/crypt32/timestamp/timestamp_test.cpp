// The RFC 3161 time-stamp client: CryptRetrieveTimeStamp against the loopback service over
// `openssl ts -reply` (tests/support/tsa), CryptVerifyTimeStampSignature on what it gave and on
// OpenSSL's own tokens, every misbehaviour of the service, addresses refused before any
// connection, and `openssl ts -verify` on the tokens received.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "listener.h"
#include "test_support.h"
#include "tsa_server.h"
#include "windows.h"
#include "wincrypt.h"

namespace {

using morvell::test::CommandResult;
using morvell::test::ReadFile;
using morvell::test::TestProfile;
using morvell::test::TsaServer;
using morvell::test::WriteFile;
using Bytes = std::vector<BYTE>;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kGost94[] = "1.2.643.2.2.9";
constexpr char kStreebog256[] = "1.2.643.7.1.1.2.2";
constexpr char kStreebog512[] = "1.2.643.7.1.1.2.3";

const std::string kData = "The document the time stamp is over.\n";

std::string Hex(DWORD v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(v));
    return b;
}

// Got: the outputs of one call, released with the object.
struct Got {
    BOOL ok = FALSE;
    DWORD error = 0;
    PCRYPT_TIMESTAMP_CONTEXT ctx = nullptr;
    PCCERT_CONTEXT signer = nullptr;
    HCERTSTORE store = nullptr;
    Got() = default;
    Got(const Got&) = delete;
    Got& operator=(const Got&) = delete;
    ~Got() {
        CryptMemFree(ctx);
        if (signer) CertFreeCertificateContext(signer);
        if (store) CertCloseStore(store, 0);
    }
    std::string Token() const {
        return ctx ? std::string(reinterpret_cast<const char*>(ctx->pbEncoded), ctx->cbEncoded)
                   : "";
    }
    bool NoOutputs() const { return ctx == nullptr && signer == nullptr && store == nullptr; }
};

class TimeStampTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        profile_ = new TestProfile();
        tsa_ = new TsaServer();
    }
    static void TearDownTestSuite() {
        delete tsa_;
        delete profile_;
        tsa_ = nullptr;
        profile_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(tsa_->ok()) << tsa_->error(); }

    static void Retrieve(Got* g, const std::u16string& url, LPCSTR hash, const std::string& data,
                         DWORD flags = 0, const CRYPT_TIMESTAMP_PARA* para = nullptr,
                         DWORD timeout = 0) {
        CRYPT_TIMESTAMP_PARA certs{};
        certs.fRequestCerts = TRUE;
        SetLastError(0);
        g->ok =
            CryptRetrieveTimeStamp(url.c_str(), flags, timeout, hash, para ? para : &certs,
                                   reinterpret_cast<const BYTE*>(data.data()),
                                   static_cast<DWORD>(data.size()), &g->ctx, &g->signer, &g->store);
        g->error = g->ok ? 0 : GetLastError();
    }
    static void Retrieve(Got* g, const std::string& path, LPCSTR hash = kStreebog256) {
        Retrieve(g, tsa_->WideUrl(path), hash, kData);
    }
    static void Verify(Got* g, const std::string& token, const std::string& data,
                       HCERTSTORE extra = nullptr) {
        SetLastError(0);
        g->ok = CryptVerifyTimeStampSignature(
            reinterpret_cast<const BYTE*>(token.data()), static_cast<DWORD>(token.size()),
            reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), extra,
            &g->ctx, &g->signer, &g->store);
        g->error = g->ok ? 0 : GetLastError();
    }
    static CommandResult Openssl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return morvell::test::Run(argv, {{"OPENSSL_CONF", tsa_->OpensslConf()}});
    }
    // CertDer: a certificate of the service's directory as DER.
    static std::string CertDer(const std::string& pem) {
        return Openssl({"x509", "-in", tsa_->Path(pem), "-outform", "DER"}).out;
    }
    static std::string OpensslDigest(const char* md, const std::string& data) {
        const std::string f = tsa_->Path("digest-input.bin");
        WriteFile(f, data);
        return Openssl({"dgst", md, "-binary", f}).out;
    }

    static TestProfile* profile_;
    static TsaServer* tsa_;
};
TestProfile* TimeStampTest::profile_ = nullptr;
TsaServer* TimeStampTest::tsa_ = nullptr;

std::string Str(const BYTE* p, DWORD n) { return std::string(reinterpret_cast<const char*>(p), n); }

// NonceOfRequest: the nonce INTEGER contents of a DER TimeStampReq (the element after the
// imprint and an optional policy), by a walk of its own.
std::string NonceOfRequest(const std::string& q) {
    size_t i = 2;  // inside the outer SEQUENCE (short lengths: the requests are small)
    if (q.size() < 2 || static_cast<unsigned char>(q[1]) & 0x80) return "";
    while (i + 2 <= q.size()) {
        const unsigned char tag = q[i];
        const size_t len = static_cast<unsigned char>(q[i + 1]);
        if (tag == 0x02 && i > 5) return q.substr(i + 2, len);
        i += 2 + len;
    }
    return "";
}

// SystemTimeOfTstInfo: "Time stamp: Jan  2 18:07:51.849 2027 GMT" from `openssl ts -reply
// -token_in -text` as fields.
bool ParseOpensslTime(const std::string& text, SYSTEMTIME* st) {
    const size_t at = text.find("Time stamp: ");
    if (at == std::string::npos) return false;
    char month[4] = {};
    int day = 0, h = 0, m = 0, year = 0;
    double s = 0;
    if (std::sscanf(text.c_str() + at + 12, "%3s %d %d:%d:%lf %d", month, &day, &h, &m, &s,
                    &year) != 6)
        return false;
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    WORD mon = 0;
    for (WORD i = 0; i < 12; ++i)
        if (std::strcmp(month, kMonths[i]) == 0) mon = i + 1;
    *st = {};
    st->wYear = WORD(year);
    st->wMonth = mon;
    st->wDay = WORD(day);
    st->wHour = WORD(h);
    st->wMinute = WORD(m);
    st->wSecond = WORD(int(s));
    st->wMilliseconds = WORD(int((s - int(s)) * 1000 + 0.5));
    return mon != 0;
}

// ---- Tokens received and verified ----------------------------------------------------------

struct GoodCase {
    const char* path;
    const char* hash;
    const char* md;          // the same digest for openssl dgst
    const char* signer_pem;  // the certificate that must sign
    const char* ess;         // the binding attribute's OID, as it must be in the token
    bool millis;             // the service writes genTime with milliseconds
};
const GoodCase kGood[] = {
    {"/ok", kStreebog256, "-md_gost12_256", "tsa.pem", "1.2.840.113549.1.9.16.2.47", true},
    {"/ok", kStreebog512, "-md_gost12_512", "tsa.pem", "1.2.840.113549.1.9.16.2.47", true},
    {"/ok", kGost94, "-md_gost94", "tsa.pem", "1.2.840.113549.1.9.16.2.47", true},
    {"/tsa512", kStreebog512, "-md_gost12_512", "tsa512.pem", "1.2.840.113549.1.9.16.2.47", false},
    {"/tsa2001", kGost94, "-md_gost94", "tsa2001.pem", "1.2.840.113549.1.9.16.2.12", false},
    {"/resigned", kStreebog256, "-md_gost12_256", "tsa.pem", "1.2.840.113549.1.9.16.2.47", true},
};

TEST_F(TimeStampTest, RetrievesVerifiesAndOpensslAgrees) {
    for (const GoodCase& c : kGood) {
        SCOPED_TRACE(std::string(c.path) + " " + c.hash);
        Got g;
        const time_t before = time(nullptr);
        Retrieve(&g, tsa_->WideUrl(c.path), c.hash, kData);
        ASSERT_TRUE(g.ok) << Hex(g.error);
        ASSERT_NE(g.ctx, nullptr);
        ASSERT_NE(g.signer, nullptr);
        ASSERT_NE(g.store, nullptr);
        const CRYPT_TIMESTAMP_INFO& info = *g.ctx->pTimeStamp;
        EXPECT_EQ(info.dwVersion, 1u);
        EXPECT_STREQ(info.pszTSAPolicyId, "1.2.3.4.1");
        EXPECT_STREQ(info.HashAlgorithm.pszObjId, c.hash);
        EXPECT_EQ(Str(info.HashedMessage.pbData, info.HashedMessage.cbData),
                  OpensslDigest(c.md, kData));
        // The nonce is the one the request carried (little-endian here).
        std::string nonce = Str(info.Nonce.pbData, info.Nonce.cbData);
        std::reverse(nonce.begin(), nonce.end());
        EXPECT_EQ(nonce, NonceOfRequest(tsa_->LastRequest()));
        EXPECT_GE(nonce.size(), 8u);
        ASSERT_NE(info.pvAccuracy, nullptr);
        EXPECT_EQ(info.pvAccuracy->dwSeconds, 1u);
        EXPECT_EQ(info.pvAccuracy->dwMillis, 500u);
        EXPECT_EQ(info.pvAccuracy->dwMicros, 100u);
        EXPECT_TRUE(info.fOrdering);
        ASSERT_GT(info.Tsa.cbData, 0u);
        EXPECT_EQ(info.Tsa.pbData[0], 0xA4);  // directoryName
        EXPECT_GT(info.SerialNumber.cbData, 0u);
        EXPECT_EQ(Str(g.signer->pbCertEncoded, g.signer->cbCertEncoded), CertDer(c.signer_pem));
        int certs = 0;
        for (PCCERT_CONTEXT p = nullptr; (p = CertEnumCertificatesInStore(g.store, p)) != nullptr;)
            ++certs;
        EXPECT_EQ(certs, 2);  // the TSA's and the CA's
        const std::string token = g.Token();

        // genTime as OpenSSL reads it, milliseconds included.
        const std::string tok = tsa_->Path("token.der");
        WriteFile(tok, token);
        CommandResult text = Openssl({"ts", "-reply", "-token_in", "-in", tok, "-text"});
        SYSTEMTIME want, have;
        ASSERT_TRUE(ParseOpensslTime(text.out, &want)) << text.out;
        ASSERT_TRUE(FileTimeToSystemTime(&info.ftTime, &have));
        EXPECT_EQ(have.wYear, want.wYear);
        EXPECT_EQ(have.wMonth, want.wMonth);
        EXPECT_EQ(have.wDay, want.wDay);
        EXPECT_EQ(have.wHour, want.wHour);
        EXPECT_EQ(have.wMinute, want.wMinute);
        EXPECT_EQ(have.wSecond, want.wSecond);
        EXPECT_EQ(have.wMilliseconds, want.wMilliseconds);
        if (!c.millis) {
            EXPECT_EQ(have.wMilliseconds, 0);
        }
        const uint64_t ft =
            (uint64_t(info.ftTime.dwHighDateTime) << 32) | info.ftTime.dwLowDateTime;
        const int64_t unix_time = int64_t(ft / 10000000ull) - 11644473600ll;
        EXPECT_GE(unix_time, before - 5);
        EXPECT_LE(unix_time, time(nullptr) + 5);

        // OpenSSL verifies the token we received, over the data and its chain.
        const std::string data = tsa_->Path("data.bin");
        WriteFile(data, kData);
        CommandResult v = Openssl(
            {"ts", "-verify", "-token_in", "-in", tok, "-data", data, "-CAfile", tsa_->CaPem()});
        EXPECT_NE(v.out.find("Verification: OK"), std::string::npos) << v.out << v.err;

        // The token verifies again here over the data, and not over other data.
        Got again;
        Verify(&again, token, kData);
        ASSERT_TRUE(again.ok) << Hex(again.error);
        EXPECT_EQ(Str(again.signer->pbCertEncoded, again.signer->cbCertEncoded),
                  CertDer(c.signer_pem));
        EXPECT_EQ(again.ctx->cbEncoded, token.size());
        EXPECT_EQ(std::memcmp(&again.ctx->pTimeStamp->ftTime, &info.ftTime, sizeof(FILETIME)), 0);
        std::string changed = kData;
        changed[3] ^= 1;
        Got other;
        Verify(&other, token, changed);
        EXPECT_FALSE(other.ok);
        EXPECT_EQ(other.error, DWORD(CRYPT_E_HASH_VALUE)) << Hex(other.error);
        EXPECT_TRUE(other.NoOutputs());
    }
}

// The binding attribute the service wrote is the one of the case (ESSCertIDv2 with Streebog;
// ESSCertID with SHA-1 for the 2001 service), so each kind of binding was checked above.
TEST_F(TimeStampTest, BindingAttributeKinds) {
    for (const GoodCase& c : kGood) {
        SCOPED_TRACE(c.path);
        Got g;
        Retrieve(&g, tsa_->WideUrl(c.path), c.hash, kData);
        ASSERT_TRUE(g.ok) << Hex(g.error);
        const std::string tok = tsa_->Path("token.der");
        WriteFile(tok, g.Token());
        CommandResult p = Openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", tok});
        const bool v2 = std::string(c.ess).back() == '7';
        EXPECT_NE(p.out.find("(" + std::string(c.ess) + ")"), std::string::npos) << p.out;
        if (!v2) {
            EXPECT_EQ(p.out.find("(1.2.840.113549.1.9.16.2.47)"), std::string::npos);
        }
    }
}

// ---- The request -----------------------------------------------------------------------------

TEST_F(TimeStampTest, RequestCarriesWhatWasAsked) {
    BYTE nonce_le[] = {0x03, 0x02, 0x81};  // 0x810203: a top bit set, so a 0x00 is put in front
    CRYPT_TIMESTAMP_PARA para{};
    para.pszTSAPolicyId = "1.2.3.4.5";
    para.fRequestCerts = TRUE;
    para.Nonce = {sizeof nonce_le, nonce_le};
    Got g;
    Retrieve(&g, tsa_->WideUrl("/ok"), kStreebog256, kData, 0, &para);
    ASSERT_TRUE(g.ok) << Hex(g.error);
    EXPECT_STREQ(g.ctx->pTimeStamp->pszTSAPolicyId, "1.2.3.4.5");
    EXPECT_EQ(Str(g.ctx->pTimeStamp->Nonce.pbData, g.ctx->pTimeStamp->Nonce.cbData),
              std::string("\x03\x02\x81\x00", 4));

    const std::string q = tsa_->LastRequest();
    WriteFile(tsa_->Path("q.tsq"), q);
    CommandResult t = Openssl({"ts", "-query", "-in", tsa_->Path("q.tsq"), "-text"});
    EXPECT_NE(t.out.find("Version: 1"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("Policy OID: 1.2.3.4.5"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("Nonce: 0x810203"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("Certificate required: yes"), std::string::npos) << t.out;
    // The imprint's algorithm with NULL parameters, as openssl ts -query writes it.
    const std::string alg("\x30\x0c\x06\x08\x2a\x85\x03\x07\x01\x01\x02\x02\x05\x00", 14);
    EXPECT_NE(q.find(alg), std::string::npos);

    // Without certReq the token carries no certificate, so its signer cannot be found.
    para.fRequestCerts = FALSE;
    para.pszTSAPolicyId = nullptr;
    para.Nonce = {};
    Got bare;
    Retrieve(&bare, tsa_->WideUrl("/ok"), kStreebog256, kData, 0, &para);
    EXPECT_FALSE(bare.ok);
    EXPECT_EQ(bare.error, DWORD(CRYPT_E_SIGNER_NOT_FOUND)) << Hex(bare.error);
    WriteFile(tsa_->Path("q.tsq"), tsa_->LastRequest());
    t = Openssl({"ts", "-query", "-in", tsa_->Path("q.tsq"), "-text"});
    EXPECT_NE(t.out.find("Certificate required: no"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("Policy OID: unspecified"), std::string::npos) << t.out;
}

TEST_F(TimeStampTest, RandomNonceEachTime) {
    std::string first;
    for (int i = 0; i < 2; ++i) {
        Got g;
        Retrieve(&g, "/ok");
        ASSERT_TRUE(g.ok) << Hex(g.error);
        const std::string nonce = NonceOfRequest(tsa_->LastRequest());
        EXPECT_GE(nonce.size(), 7u);  // 8 random bytes, minimal INTEGER
        EXPECT_LE(nonce.size(), 9u);
        if (i == 0) {
            first = nonce;
        } else {
            EXPECT_NE(nonce, first);
        }
    }
}

TEST_F(TimeStampTest, DigestGivenInsteadOfData) {
    const std::string digest = OpensslDigest("-md_gost12_512", kData);
    Got g;
    Retrieve(&g, tsa_->WideUrl("/ok"), kStreebog512, digest, TIMESTAMP_DONT_HASH_DATA);
    ASSERT_TRUE(g.ok) << Hex(g.error);
    Got v;
    Verify(&v, g.Token(), kData);  // the token is over the data whose digest it was
    EXPECT_TRUE(v.ok) << Hex(v.error);
}

// ---- The service misbehaves ------------------------------------------------------------------

struct BadCase {
    const char* path;
    HRESULT error;
};
const BadCase kBad[] = {
    {"/reject", CRYPT_E_TSP_NOT_GRANTED},
    {"/wrong-imprint", CRYPT_E_HASH_VALUE},
    {"/wrong-nonce", CRYPT_E_HASH_VALUE},
    {"/bad-signature", TRUST_E_TIME_STAMP},
    {"/no-eku", CERT_E_WRONG_USAGE},
    {"/eku-noncritical", CERT_E_WRONG_USAGE},
    {"/eku-extra", CERT_E_WRONG_USAGE},
    {"/no-ess", TRUST_E_TIME_STAMP},
    {"/wrong-ess", TRUST_E_TIME_STAMP},
    {"/huge", ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
    {"/huge-chunked", ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
    {"/garbage", CRYPT_E_ASN1_BADTAG},
    {"/wrong-type", ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
    {"/redirect", ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
    {"/http500", ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
};

TEST_F(TimeStampTest, MisbehavingServiceGivesItsError) {
    for (const BadCase& c : kBad) {
        SCOPED_TRACE(c.path);
        Got g;
        Retrieve(&g, c.path);
        EXPECT_FALSE(g.ok);
        EXPECT_EQ(g.error, DWORD(c.error)) << Hex(g.error);
        EXPECT_TRUE(g.NoOutputs());
    }
}

// A proxy named in the environment is not taken: the loopback service is asked directly.
TEST_F(TimeStampTest, ProxyFromTheEnvironmentIsNotTaken) {
    Listener proxy;
    ASSERT_GT(proxy.port(), 0);
    const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        setenv(name, address.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    Got g;
    Retrieve(&g, "/ok");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        unsetenv(name);
    EXPECT_TRUE(g.ok) << Hex(g.error);
    EXPECT_FALSE(proxy.Connected());
}

TEST_F(TimeStampTest, TimeoutHolds) {
    Got g;
    Retrieve(&g, tsa_->WideUrl("/slow?s=5"), kStreebog256, kData, 0, nullptr, 700);
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.error, DWORD(ERROR_WINHTTP_TIMEOUT)) << Hex(g.error);
    EXPECT_TRUE(g.NoOutputs());
}

TEST_F(TimeStampTest, AddressesRefusedWithoutConnecting) {
    Listener l;
    ASSERT_GT(l.port(), 0);
    const std::string port = std::to_string(l.port());
    struct UrlCase {
        std::string url;
        DWORD error;
    };
    const UrlCase cases[] = {
        {"ftp://127.0.0.1:" + port + "/tsa", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {"file:///etc/passwd", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {"gopher://127.0.0.1:" + port + "/", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {"127.0.0.1:" + port, ERROR_WINHTTP_INVALID_URL},
        {"", ERROR_WINHTTP_INVALID_URL},
        {"http://", ERROR_WINHTTP_INVALID_URL},
        {"http://127.0.0.1:" + port + "/a b", ERROR_WINHTTP_INVALID_URL},
        {"http://127.0.0.1:" + port + "/\r\nX: y", ERROR_WINHTTP_INVALID_URL},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        Got g;
        Retrieve(&g, std::u16string(c.url.begin(), c.url.end()), kStreebog256, kData);
        EXPECT_FALSE(g.ok);
        EXPECT_EQ(g.error, c.error) << Hex(g.error);
    }
    std::u16string wide =
        u"http://127.0.0.1:" + std::u16string(port.begin(), port.end()) + u"/\u0436";
    Got g;
    Retrieve(&g, wide, kStreebog256, kData);
    EXPECT_EQ(g.error, DWORD(ERROR_WINHTTP_INVALID_URL)) << Hex(g.error);
    EXPECT_FALSE(l.Connected());

    // A port where nothing listens.
    l.Close();
    Got closed;
    Retrieve(&closed,
             std::u16string(u"http://127.0.0.1:") + std::u16string(port.begin(), port.end()) + u"/",
             kStreebog256, kData);
    EXPECT_EQ(closed.error, DWORD(ERROR_WINHTTP_CANNOT_CONNECT)) << Hex(closed.error);
}

TEST_F(TimeStampTest, BadArguments) {
    const std::u16string url = tsa_->WideUrl("/ok");
    const BYTE data[32] = {1};
    const int before =
        std::atoi(morvell::test::Run({"curl", "-s", tsa_->Url("/count")}).out.c_str());
    struct ArgCase {
        const char* what;
        LPCWSTR url;
        DWORD flags;
        LPCSTR hash;
        DWORD size;
    };
    const ArgCase cases[] = {
        {"no address", nullptr, 0, kStreebog256, 32},
        {"no hash", url.c_str(), 0, nullptr, 32},
        {"not a GOST digest (SHA-256)", url.c_str(), 0, "2.16.840.1.101.3.4.2.1", 32},
        {"a signature OID", url.c_str(), 0, "1.2.643.7.1.1.3.2", 32},
        {"digest of the wrong size", url.c_str(), TIMESTAMP_DONT_HASH_DATA, kStreebog512, 32},
        {"unknown flag", url.c_str(), 0x100, kStreebog256, 32},
    };
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(c.what);
        PCRYPT_TIMESTAMP_CONTEXT ctx = reinterpret_cast<PCRYPT_TIMESTAMP_CONTEXT>(1);
        EXPECT_FALSE(CryptRetrieveTimeStamp(c.url, c.flags, 0, c.hash, nullptr, data, c.size, &ctx,
                                            nullptr, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
        EXPECT_EQ(ctx, nullptr);
    }
    EXPECT_FALSE(
        CryptVerifyTimeStampSignature(nullptr, 0, data, 1, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
    CryptMemFree(nullptr);
    const int after =
        std::atoi(morvell::test::Run({"curl", "-s", tsa_->Url("/count")}).out.c_str());
    EXPECT_EQ(after, before);  // none of them asked the service
}

// ---- Tokens verified ---------------------------------------------------------------------------

TEST_F(TimeStampTest, AlteredTokensFail) {
    Got g;
    Retrieve(&g, "/ok");
    ASSERT_TRUE(g.ok) << Hex(g.error);
    const std::string token = g.Token();
    const std::string tst_serial(
        g.ctx->pTimeStamp->SerialNumber.pbData,
        g.ctx->pTimeStamp->SerialNumber.pbData + g.ctx->pTimeStamp->SerialNumber.cbData);
    struct Alteration {
        const char* what;
        std::string token;
        HRESULT error;
    };
    std::string signature = token;
    signature.back() ^= 0x01;  // the last byte of the signature value (no unsigned attributes)
    // A byte of the TSTInfo's genTime: the imprint still matches, messageDigest does not.
    std::string content = token;
    const size_t z = content.find("Z\x30");  // the end of genTime, before the accuracy
    ASSERT_NE(z, std::string::npos);
    content[z - 1] = content[z - 1] == '1' ? '2' : '1';
    const std::vector<Alteration> cases = {
        {"signature", signature, TRUST_E_TIME_STAMP},
        {"TSTInfo", content, TRUST_E_TIME_STAMP},
        {"cut short", token.substr(0, token.size() - 10), CRYPT_E_ASN1_EOD},
        {"not DER", "not a token", CRYPT_E_ASN1_BADTAG},
    };
    for (const Alteration& c : cases) {
        SCOPED_TRACE(c.what);
        Got v;
        Verify(&v, c.token, kData);
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.error, DWORD(c.error)) << Hex(v.error);
        EXPECT_TRUE(v.NoOutputs());
    }
}

// A signed message that is not a token (its content is data) is refused.
TEST_F(TimeStampTest, SignedDataThatIsNoToken) {
    const std::string in = tsa_->Path("m.bin"), out = tsa_->Path("m.der");
    WriteFile(in, kData);
    ASSERT_EQ(Openssl({"cms", "-sign", "-binary", "-nodetach", "-cades", "-md", "md_gost12_256",
                       "-signer", tsa_->TsaPem(), "-inkey", tsa_->Path("tsa.key"), "-in", in,
                       "-outform", "DER", "-out", out})
                  .status,
              0);
    Got v;
    Verify(&v, ReadFile(out), kData);
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.error, DWORD(TRUST_E_TIME_STAMP)) << Hex(v.error);
}

// OpenSSL's own token without certificates (no certReq, no nonce): its signer is found in the
// additional store, and only there.
TEST_F(TimeStampTest, SignerFromAdditionalStore) {
    const std::string data = tsa_->Path("d.bin"), q = tsa_->Path("nc.tsq"),
                      tok = tsa_->Path("nc.der");
    WriteFile(data, kData);
    ASSERT_EQ(
        Openssl({"ts", "-query", "-data", data, "-md_gost12_256", "-no_nonce", "-out", q}).status,
        0);
    CommandResult r = Openssl({"ts", "-reply", "-config", tsa_->Path("tsa.cnf"), "-section",
                               "tsa_ok", "-queryfile", q, "-token_out", "-out", tok});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string token = ReadFile(tok);

    Got none;
    Verify(&none, token, kData);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, DWORD(CRYPT_E_SIGNER_NOT_FOUND)) << Hex(none.error);

    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(extra, nullptr);
    for (const char* pem : {"other.pem", "tsa.pem"}) {
        const std::string der = CertDer(pem);
        ASSERT_TRUE(CertAddEncodedCertificateToStore(
            extra, kEncoding, reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()),
            CERT_STORE_ADD_ALWAYS, nullptr));
    }
    Got v;
    Verify(&v, token, kData, extra);
    EXPECT_TRUE(v.ok) << Hex(v.error);
    if (v.ok) {
        EXPECT_EQ(Str(v.signer->pbCertEncoded, v.signer->cbCertEncoded), CertDer("tsa.pem"));
        EXPECT_EQ(v.ctx->pTimeStamp->Nonce.cbData, 0u);
        EXPECT_EQ(CertEnumCertificatesInStore(v.store, nullptr), nullptr);  // the token's: none
    }
    CertCloseStore(extra, 0);
}

}  // namespace
