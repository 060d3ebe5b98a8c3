// CertChecker through IDispatch: the Check element as CRLs of the test CA and of another
// issuer come into MY, CA and ROOT through the morvell command; the whole report of a
// certificate with fixed dates in two time zones; the reduced report of bad input.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <objbase.h>
#include <platform_host.h>
#include <wincrypt.h>
#include <wincrypt_format.h>

#include "control_fixture.h"
#include "script_host.h"
#include "test_support.h"

namespace morvell::test {
namespace {

// Both flags are set because the calls below handle X.509 structures as well as PKCS #7 messages;
// CaSigned and the certificate contexts share this value.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
using Bytes = std::vector<BYTE>;

// The script host speaks UTF-16 while the expected texts here are UTF-8 literals, so this and Utf8
// convert at that border.
std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }
std::string Utf8(const std::u16string& s) { return platform::Utf8FromWide(s); }

// Strips trailing CR and LF only, so "ab12\r\n" gives "ab12" and spaces stay. The empty check ends
// the loop for a text made of newlines alone. SetUp needs it because the printed thumbprint is
// passed on as an argument and must be exactly 40 characters.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// CheckPart cuts off exactly this many bytes, so the line ends and indents must match the report
// to the byte. The encoding named in the declaration plays no part in the comparison, since Check
// converts the returned BSTR to UTF-8.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n  <Certificate>\r\n";
// The Check element when no store has a CRL of the certificate's issuer: the address is empty,
// where CheckLine puts the name of the store that decided.
const std::string kNoCrl =
    "    <Check>\r\n      <CRL address=\"\" type=\"LocalStore\">CRL не найден в локальных "
    "хранилищах</CRL>\r\n    </Check>\r\n";

// Both arguments go in without escaping, so callers pass text that needs none. The store name
// lands in the address attribute and the verdict becomes the element's text.
std::string CheckLine(const std::string& store, const std::string& text) {
    return "    <Check>\r\n      <CRL address=\"" + store + "\" type=\"LocalStore\">" + text +
           "</CRL>\r\n    </Check>\r\n";
}

// Tlv: `tag`, a short-form length and the contents `a` then `b`. Sized once and copied into:
// GCC 12 at -O2 takes an insert after a two-byte initializer list for an overrun.
Bytes Tlv(BYTE tag, const Bytes& a, const Bytes& b = {}) {
    Bytes out(2 + a.size() + b.size());
    out[0] = tag;
    out[1] = BYTE(a.size() + b.size());
    std::copy(a.begin(), a.end(), out.begin() + 2);
    std::copy(b.begin(), b.end(), out.begin() + 2 + std::ptrdiff_t(a.size()));
    return out;
}

// NameCn: the DER Name { CN = text } (a short string of type `tag`, UTF8String by default).
Bytes NameCn(const std::string& cn, BYTE tag = 0x0c) {
    const Bytes cnOid = {0x06, 0x03, 0x55, 0x04, 0x03};
    return Tlv(0x30, Tlv(0x31, Tlv(0x30, cnOid, Tlv(tag, Bytes(cn.begin(), cn.end())))));
}

// Seconds and milliseconds stay zero from the initialiser, which is why the expected report times
// end in ":00". A date that does not exist fails the expectation here rather than showing up later
// as a strange report.
FILETIME Utc(int y, int mo, int d, int h, int mi) {
    SYSTEMTIME st{};
    st.wYear = WORD(y);
    st.wMonth = WORD(mo);
    st.wDay = WORD(d);
    st.wHour = WORD(h);
    st.wMinute = WORD(mi);
    FILETIME t{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &t));
    return t;
}

class CheckerTest : public ControlFixture {
protected:
    void SetUp() override {
        ControlFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Morvell({"ca", "init", "--key", "gost2001"}).status, 0);
        thumbprint_ = Trim(Morvell({"ca", "enrol", "--key", "gost2001", "--container", "user-1",
                                    "--subject", "CN=User One,C=RU"})
                               .out);
        ASSERT_EQ(thumbprint_.size(), 40u);
        cert_b64_ = Morvell({"store", "export", "MY", thumbprint_}).out;
        ASSERT_FALSE(cert_b64_.empty());
    }
    void TearDown() override {
        ControlFixture::TearDown();
        unsetenv("TZ");
        tzset();
    }

    // A nonzero exit is recorded as a failure here, so callers can use the output without checking
    // the status. That makes it unfit for commands meant to be refused; the refusal test has its
    // own runner. args must not be empty, as the failure text reads args[0].
    CommandResult Morvell(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv = {MorvellBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        CommandResult r = morvell::test::Run(argv, {{"MORVELL_HOME", profile_.dir()}}, input);
        EXPECT_EQ(r.status, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": "
                               << r.err;
        return r;
    }

    // S_OK and a BSTR are expected for bad input too: a refusal shows in the report's text and in
    // the message box, not in the HRESULT.
    std::string Check(const CallArg& arg) {
        CallOutcome out = host_->Call(u"CertChecker", {arg});
        EXPECT_EQ(out.hr, S_OK) << HResultName(out.hr);
        EXPECT_EQ(out.type, VT_BSTR);
        return Utf8(out.text);
    }
    std::string Check(const std::string& b64) { return Check(CallArg::String(Wide(b64))); }

    // CheckPart: the Check element of the report, which comes right after the head.
    std::string CheckPart(const std::string& report) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that does not scan the whole report.
        EXPECT_EQ(report.rfind(kHead, 0), 0u) << report;
        size_t end = report.find("    </Check>\r\n");
        // Without a Check element the whole report is returned, so the caller's comparison fails
        // and prints it.
        if (end == std::string::npos) return report;
        // 14 is the length of the closing line: 4 spaces, 8 characters of tag, CR and LF.
        // Including it lets the result equal kNoCrl or CheckLine in full.
        return report.substr(kHead.size(), end + 14 - kHead.size());
    }

    // CaSigned: a structure signed with the test CA's key (the container of `ca init`).
    Bytes CaSigned(LPCSTR type, const void* info) {
        // type and info must agree, since info is untyped: a CRL_INFO goes with
        // X509_CERT_CRL_TO_BE_SIGNED and a CERT_INFO with X509_CERT_TO_BE_SIGNED. The result is
        // the signed DER, or empty after a recorded failure. The issuer name comes from info
        // alone, so the CA's key can sign a structure that names somebody else.
        HCRYPTPROV prov = 0;
        EXPECT_TRUE(CryptAcquireContextW(&prov, u"morvell-test-ca", nullptr, PROV_GOST_2001_DH, 0))
            << std::hex << GetLastError();
        // A writable array, because the pszObjId member is a non-const pointer. It has to outlive
        // both signing calls.
        char oid[] = "1.2.643.2.2.3";
        CRYPT_ALGORITHM_IDENTIFIER alg{oid, {0, nullptr}};
        DWORD size = 0;
        Bytes out;
        // The first call has no buffer and only asks for the size; the second signs into the
        // buffer.
        if (CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kEncoding, type, info, &alg, nullptr,
                                          nullptr, &size)) {
            out.resize(size);
            EXPECT_TRUE(CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kEncoding, type, info,
                                                      &alg, nullptr, out.data(), &size));
            // The size asked for beforehand may be an upper bound, so the buffer is cut to the
            // length really written.
            out.resize(size);
        }
        // Tested before the container is released, because CryptReleaseContext may overwrite the
        // last error that this message prints.
        EXPECT_FALSE(out.empty()) << std::hex << GetLastError();
        CryptReleaseContext(prov, 0);
        return out;
    }

    // CaCert: the CA's certificate, from ROOT.
    Bytes CaCert() {
        HCERTSTORE root =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"ROOT");
        PCCERT_CONTEXT c = CertEnumCertificatesInStore(root, nullptr);
        Bytes der;
        if (c) der.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        CertFreeCertificateContext(c);
        CertCloseStore(root, 0);
        EXPECT_FALSE(der.empty());
        return der;
    }

    std::string Base64(const Bytes& der) {
        return OpensslBase64Lines(std::string(der.begin(), der.end()));
    }

    GostPeer peer_;
    // The enrolled certificate's SHA-1 as 40 hex digits, and the certificate as the Base64 text
    // that Check passes to the control.
    std::string thumbprint_, cert_b64_;
};

TEST_F(CheckerTest, CheckFollowsTheCrlsOfTheIssuerInMyCaRootOrder) {
    // No CRL anywhere.
    EXPECT_EQ(CheckPart(Check(cert_b64_)), kNoCrl);

    // A CRL of the CA listing nothing, in ROOT.
    const std::string empty_crl = Morvell({"ca", "crl"}).out;
    WriteFile(profile_.Path("empty.crl"), empty_crl);
    Morvell({"store", "import-crl", "ROOT", profile_.Path("empty.crl")});
    EXPECT_EQ(CheckPart(Check(cert_b64_)), CheckLine("ROOT", "Сертификат не найден в CRL"));

    // Revoked, and the new CRL in CA: CA comes before ROOT.
    EXPECT_NE(Morvell({"ca", "revoke", thumbprint_}).out.find("revoked"), std::string::npos);
    const std::string revoking = Morvell({"ca", "crl"}).out;
    WriteFile(profile_.Path("revoking.crl"), revoking);
    Morvell({"store", "import-crl", "CA", profile_.Path("revoking.crl")});
    EXPECT_EQ(CheckPart(Check(cert_b64_)), CheckLine("CA", "СЕРТИФИКАТ ОТОЗВАН"));

    // A CRL of another issuer listing the same serial number, in MY: not this issuer's.
    HCERTSTORE my =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(my, nullptr);
    CertCloseStore(my, 0);
    ASSERT_NE(cert, nullptr);
    Bytes other = NameCn("Another CA");
    CRL_ENTRY entry{};
    entry.SerialNumber = cert->pCertInfo->SerialNumber;
    entry.RevocationDate = Utc(2024, 1, 1, 0, 0);
    char oid[] = "1.2.643.2.2.3";
    CRL_INFO info{};
    info.dwVersion = CRL_V2;
    info.SignatureAlgorithm.pszObjId = oid;
    info.Issuer = {DWORD(other.size()), other.data()};
    info.ThisUpdate = Utc(2024, 1, 2, 0, 0);
    info.cCRLEntry = 1;
    info.rgCRLEntry = &entry;
    Bytes foreign = CaSigned(X509_CERT_CRL_TO_BE_SIGNED, &info);
    CertFreeCertificateContext(cert);
    WriteFile(profile_.Path("foreign.crl"), std::string(foreign.begin(), foreign.end()));
    Morvell({"store", "import-crl", "MY", profile_.Path("foreign.crl")});  // DER
    EXPECT_EQ(CheckPart(Check(cert_b64_)), CheckLine("CA", "СЕРТИФИКАТ ОТОЗВАН"));

    // The CA's older CRL in MY as PEM: MY is searched first and its CRL does not list it.
    std::string pem = "-----BEGIN X509 CRL-----\n" + empty_crl + "-----END X509 CRL-----\n";
    WriteFile(profile_.Path("empty.pem"), pem);
    Morvell({"store", "import-crl", "MY", profile_.Path("empty.pem")});
    EXPECT_EQ(CheckPart(Check(cert_b64_)), CheckLine("MY", "Сертификат не найден в CRL"));
    EXPECT_TRUE(ui_.boxes.empty());

    // The revoking CRL verifies in OpenSSL against the CA and lists the serial with
    // authorityKeyIdentifier the CA's key identifier.
    ASSERT_TRUE(peer_.available()) << "OpenSSL with the GOST engine is needed";
    {
        Bytes ca = CaCert();
        WriteFile(peer_.dir() + "/ca.der", std::string(ca.begin(), ca.end()));
        WriteFile(peer_.dir() + "/revoking.b64", revoking);
        ASSERT_EQ(peer_
                      .Openssl({"x509", "-inform", "DER", "-in", peer_.dir() + "/ca.der", "-out",
                                peer_.dir() + "/ca.pem"})
                      .status,
                  0);
        ASSERT_EQ(peer_
                      .Openssl({"base64", "-d", "-in", peer_.dir() + "/revoking.b64", "-out",
                                peer_.dir() + "/revoking.der"})
                      .status,
                  0);
        CommandResult r =
            peer_.Openssl({"crl", "-inform", "DER", "-in", peer_.dir() + "/revoking.der", "-CAfile",
                           peer_.dir() + "/ca.pem", "-noout", "-text"});
        EXPECT_NE((r.out + r.err).find("verify OK"), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find("Serial Number: 02"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Authority Key Identifier"), std::string::npos) << r.out;
        CommandResult ski = peer_.Openssl(
            {"x509", "-in", peer_.dir() + "/ca.pem", "-noout", "-ext", "subjectKeyIdentifier"});
        std::string id = Trim(ski.out.substr(ski.out.rfind('\n', ski.out.size() - 2) + 1));
        id.erase(0, id.find_first_not_of(' '));
        EXPECT_FALSE(id.empty());
        EXPECT_NE(r.out.find(id), std::string::npos) << id << "\n" << r.out;
    }
}

// Two revocations, each followed at once by a CRL and its import: the second CRL is newer than
// the first even within one second (its number one more, its thisUpdate later), so the check
// sees the second revocation; importing the older CRL again is refused with exit 1, the same
// CRL again is no error.
TEST_F(CheckerTest, EachNewCrlOfTheCaReplacesTheLastOneEvenWithinASecond) {
    const std::string thumb2 = Trim(Morvell({"ca", "enrol", "--key", "gost2001", "--container",
                                             "user-2", "--subject", "CN=User Two,C=RU"})
                                        .out);
    ASSERT_EQ(thumb2.size(), 40u);
    const std::string cert2_b64 = Morvell({"store", "export", "MY", thumb2}).out;
    auto revoke_and_publish = [&](const std::string& thumb, const std::string& file) {
        Morvell({"ca", "revoke", thumb});
        const std::string crl = Morvell({"ca", "crl"}).out;
        WriteFile(profile_.Path(file), crl);
        Morvell({"store", "import-crl", "CA", profile_.Path(file)});
        return crl;
    };
    const std::string first = revoke_and_publish(thumbprint_, "first.crl");
    const std::string second = revoke_and_publish(thumb2, "second.crl");
    EXPECT_EQ(CheckPart(Check(cert_b64_)), CheckLine("CA", "СЕРТИФИКАТ ОТОЗВАН"));
    EXPECT_EQ(CheckPart(Check(cert2_b64)), CheckLine("CA", "СЕРТИФИКАТ ОТОЗВАН"));

    // The two CRLs: numbers 1 and 2 (CRLNumber, a DER INTEGER), thisUpdate strictly later.
    auto parse = [](const std::string& b64) {
        std::string der = ReferenceBase64Decode(b64);
        return CertCreateCRLContext(kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                    DWORD(der.size()));
    };
    auto number = [](PCCRL_CONTEXT crl) {
        for (DWORD i = 0; crl && i < crl->pCrlInfo->cExtension; ++i)
            if (std::string(crl->pCrlInfo->rgExtension[i].pszObjId) == "2.5.29.20") {
                const CRYPT_OBJID_BLOB& v = crl->pCrlInfo->rgExtension[i].Value;
                return Bytes(v.pbData, v.pbData + v.cbData);
            }
        return Bytes();
    };
    PCCRL_CONTEXT a = parse(first), b = parse(second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(number(a), (Bytes{0x02, 0x01, 0x01}));
    EXPECT_EQ(number(b), (Bytes{0x02, 0x01, 0x02}));
    EXPECT_EQ(CompareFileTime(&a->pCrlInfo->ThisUpdate, &b->pCrlInfo->ThisUpdate), -1);
    CertFreeCRLContext(a);
    CertFreeCRLContext(b);

    auto import = [&](const std::string& file) {
        return morvell::test::Run(
            {MorvellBinary(), "store", "import-crl", "CA", profile_.Path(file)},
            {{"MORVELL_HOME", profile_.dir()}});
    };
    CommandResult older = import("first.crl");
    EXPECT_EQ(older.status, 1);
    EXPECT_NE(older.err.find("CA has a CRL of this issuer as new or newer; " +
                             profile_.Path("first.crl") + " was not imported"),
              std::string::npos)
        << older.err;
    EXPECT_EQ(CheckPart(Check(cert2_b64)), CheckLine("CA", "СЕРТИФИКАТ ОТОЗВАН"));
    CommandResult same = import("second.crl");
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_NE(same.err.find("kept it"), std::string::npos) << same.err;
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(CheckerTest, IssuerIsMatchedByItsNameText) {
    HCERTSTORE my =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(my, nullptr);
    CertCloseStore(my, 0);
    ASSERT_NE(cert, nullptr);
    CRL_ENTRY entry{};
    entry.SerialNumber = cert->pCertInfo->SerialNumber;
    entry.RevocationDate = Utc(2024, 1, 1, 0, 0);
    char oid[] = "1.2.643.2.2.3";
    auto crl_of = [&](const Bytes& issuer) {
        CRL_INFO info{};
        info.dwVersion = CRL_V2;
        info.SignatureAlgorithm.pszObjId = oid;
        info.Issuer = {DWORD(issuer.size()), const_cast<BYTE*>(issuer.data())};
        info.ThisUpdate = Utc(2024, 1, 2, 0, 0);
        info.cCRLEntry = 1;
        info.rgCRLEntry = &entry;
        return CaSigned(X509_CERT_CRL_TO_BE_SIGNED, &info);
    };
    // The CA's name in another case differs as text: not the issuer's CRL.
    Bytes other_case = crl_of(NameCn("morvell test CA"));
    // The same name as PrintableString renders identically: the issuer's CRL, and its entry
    // for the serial revokes, though the encoded issuer differs.
    Bytes printable = crl_of(NameCn("Morvell Test CA", 0x13));
    CertFreeCertificateContext(cert);
    WriteFile(profile_.Path("case.crl"), std::string(other_case.begin(), other_case.end()));
    WriteFile(profile_.Path("printable.crl"), std::string(printable.begin(), printable.end()));
    Morvell({"store", "import-crl", "MY", profile_.Path("case.crl")});
    EXPECT_EQ(CheckPart(Check(cert_b64_)), kNoCrl);
    Morvell({"store", "import-crl", "CA", profile_.Path("printable.crl")});
    EXPECT_EQ(CheckPart(Check(cert_b64_)), CheckLine("CA", "СЕРТИФИКАТ ОТОЗВАН"));
}

TEST_F(CheckerTest, ReportOfADatedCertificateInTwoTimeZones) {
    Bytes ca = CaCert();
    PCCERT_CONTEXT issuer = CertCreateCertificateContext(kEncoding, ca.data(), DWORD(ca.size()));
    ASSERT_NE(issuer, nullptr);
    // Version 1, no extensions, NotBefore 4 March 2012 21:30 UTC.
    Bytes subject = NameCn("Dated & <Co>");
    BYTE serial[] = {0x77};
    char oid[] = "1.2.643.2.2.3";
    CERT_INFO info{};
    info.dwVersion = CERT_V1;
    info.SerialNumber = {1, serial};
    info.SignatureAlgorithm.pszObjId = oid;
    info.Issuer = issuer->pCertInfo->Subject;
    info.NotBefore = Utc(2012, 3, 4, 21, 30);
    info.NotAfter = Utc(2013, 12, 31, 22, 5);
    info.Subject = {DWORD(subject.size()), subject.data()};
    info.SubjectPublicKeyInfo = issuer->pCertInfo->SubjectPublicKeyInfo;
    Bytes der = CaSigned(X509_CERT_TO_BE_SIGNED, &info);
    CertFreeCertificateContext(issuer);
    ASSERT_FALSE(der.empty());

    PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, der.data(), DWORD(der.size()));
    ASSERT_NE(cert, nullptr);
    BYTE sha1[20];
    DWORD n = sizeof sha1;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, sha1, &n));
    CertFreeCertificateContext(cert);
    std::string thumb;
    for (BYTE b : sha1) {
        static const char kHex[] = "0123456789abcdef";
        thumb += kHex[b >> 4];
        thumb += kHex[b & 15];
    }

    auto expected = [&](const std::string& not_before, const std::string& not_after) {
        return kHead + kNoCrl + "    <Version>1</Version>\r\n" +
               "    <DateTime>\r\n      <NotBefore>" + not_before +
               "</NotBefore>\r\n      <NotAfter>" + not_after +
               "</NotAfter>\r\n    </DateTime>\r\n" +
               "    <DN>\r\n      <Value>2.5.4.3=Dated &amp; &lt;Co&gt;</Value>\r\n"
               "      <RDN name=\"CommonName\" oid=\"2.5.4.3\">Dated &amp; &lt;Co&gt;</RDN>\r\n"
               "    </DN>\r\n" +
               "    <CertExtensions>\r\n  </CertExtensions>\r\n" + "    <CertThumbPrint>" + thumb +
               "</CertThumbPrint>\r\n" + "  </Certificate>\r\n" + "  <Issuer>\r\n" +
               "    <DN>\r\n      <Value>2.5.4.3=Morvell Test CA</Value>\r\n"
               "      <RDN name=\"CommonName\" oid=\"2.5.4.3\">Morvell Test CA</RDN>\r\n"
               "    </DN>\r\n" +
               "    <CertThumbPrint></CertThumbPrint>\r\n" + "  </Issuer>\r\n" + "</root>";
    };
    setenv("TZ", "MSK-3", 1);
    tzset();
    EXPECT_EQ(Check(Base64(der)), expected("05.03.2012 00:30:00", "01.01.2014 01:05:00"));
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(Check(Base64(der)), expected("04.03.2012 21:30:00", "31.12.2013 22:05:00"));
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(CheckerTest, EnrolledCertificateShowsItsExtensionsThumbprintAndIssuerKeyId) {
    std::string report = Check(cert_b64_);
    EXPECT_NE(report.find("    <Version>3</Version>\r\n"), std::string::npos);
    EXPECT_NE(report.find("    <CertThumbPrint>" + thumbprint_ +
                          "</CertThumbPrint>\r\n"
                          "  </Certificate>\r\n"),
              std::string::npos)
        << report;
    // Key usage, then enhanced key usage, in the certificate's order; the key identifiers are
    // not shown among the extensions.
    size_t ku = report.find("<KeyUsage"), eku = report.find("<EnhKeyUsage");
    size_t end = report.find("  </CertExtensions>\r\n");
    EXPECT_LT(ku, eku);
    EXPECT_LT(eku, end);
    EXPECT_EQ(report.find("SubjectKeyIdentifier"), std::string::npos);
    // The issuer's key identifier: the CA's subject key identifier, digits only.
    Bytes ca = CaCert();
    PCCERT_CONTEXT c = CertCreateCertificateContext(kEncoding, ca.data(), DWORD(ca.size()));
    ASSERT_NE(c, nullptr);
    std::string ski;
    for (DWORD i = 0; i < c->pCertInfo->cExtension; ++i)
        if (std::string(c->pCertInfo->rgExtension[i].pszObjId) == "2.5.29.14") {
            const CRYPT_OBJID_BLOB& v = c->pCertInfo->rgExtension[i].Value;
            for (DWORD k = 2; k < v.cbData; ++k) {  // after the OCTET STRING header
                static const char kHex[] = "0123456789abcdef";
                ski += kHex[v.pbData[k] >> 4];
                ski += kHex[v.pbData[k] & 15];
            }
        }
    CertFreeCertificateContext(c);
    ASSERT_EQ(ski.size(), 40u);
    size_t issuer = report.find("  <Issuer>\r\n");
    ASSERT_NE(issuer, std::string::npos);
    std::string tail = report.substr(issuer);
    std::string lower = tail;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_NE(
        lower.find("    <certthumbprint>" + ski + "</certthumbprint>\r\n  </issuer>\r\n</root>"),
        std::string::npos)
        << tail;
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(CheckerTest, RevokeAndImportRefuseWhatTheyCannotUse) {
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {MorvellBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return morvell::test::Run(argv, {{"MORVELL_HOME", profile_.dir()}});
    };
    // A certificate in MY that another CA issued cannot be revoked by the test CA.
    ASSERT_TRUE(peer_.available()) << "OpenSSL with the GOST engine is needed";
    std::string foreign = peer_.MakeSelfSigned("f", "A", "/CN=Foreign");
    ASSERT_FALSE(foreign.empty());
    WriteFile(profile_.Path("foreign.der"), foreign);
    ASSERT_EQ(run({"store", "import", "MY", profile_.Path("foreign.der")}).status, 0);
    PCCERT_CONTEXT c = CertCreateCertificateContext(
        kEncoding, reinterpret_cast<const BYTE*>(foreign.data()), DWORD(foreign.size()));
    ASSERT_NE(c, nullptr);
    BYTE sha1[20];
    DWORD n = sizeof sha1;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_HASH_PROP_ID, sha1, &n));
    CertFreeCertificateContext(c);
    std::string hex;
    for (BYTE b : sha1) {
        static const char kHex[] = "0123456789abcdef";
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    EXPECT_EQ(run({"ca", "revoke", hex}).status, 1);
    EXPECT_EQ(run({"ca", "revoke", std::string(40, '0')}).status, 1);
    EXPECT_EQ(run({"ca", "revoke", "xyz"}).status, 2);
    // Nothing was recorded: the CA's CRL lists no one.
    std::string crl = run({"ca", "crl"}).out;
    WriteFile(peer_.dir() + "/c.b64", crl);
    ASSERT_EQ(peer_
                  .Openssl({"base64", "-d", "-in", peer_.dir() + "/c.b64", "-out",
                            peer_.dir() + "/c.der"})
                  .status,
              0);
    CommandResult text =
        peer_.Openssl({"crl", "-inform", "DER", "-in", peer_.dir() + "/c.der", "-noout", "-text"});
    EXPECT_NE(text.out.find("No Revoked Certificates"), std::string::npos) << text.out;

    // Files that hold no CRL, and a missing store name, add nothing.
    WriteFile(profile_.Path("cert.der"), foreign);
    WriteFile(profile_.Path("garbage"), "not a CRL at all");
    EXPECT_EQ(run({"store", "import-crl", "CA", profile_.Path("cert.der")}).status, 1);
    EXPECT_EQ(run({"store", "import-crl", "CA", profile_.Path("garbage")}).status, 1);
    EXPECT_EQ(run({"store", "import-crl", "CA", profile_.Path("missing")}).status, 1);
    HCERTSTORE ca =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"CA");
    EXPECT_EQ(CertEnumCRLsInStore(ca, nullptr), nullptr);
    CertCloseStore(ca, 0);
}

TEST_F(CheckerTest, BadArgumentsGiveTheirMessageAndTheReducedReport) {
    const std::string reduced = kHead + "  </Certificate>\r\n</root>";
    // Empty, null, Base64 of something that is not a certificate (a CRL).
    const std::string crl = Morvell({"ca", "crl"}).out;
    for (const CallArg& arg : {CallArg::String(u""), CallArg::Null(), CallArg::String(u"MIIB"),
                               CallArg::String(Wide(crl))}) {
        ui_.boxes.clear();
        EXPECT_EQ(Check(arg), reduced);
        ASSERT_EQ(ui_.boxes.size(), 1u);
        EXPECT_EQ(Utf8(ui_.boxes[0].text), "Ошибка получения контекста сертификата");
    }
}

}  // namespace
}  // namespace morvell::test
