// Certificate contexts, CERT_INFO against OpenSSL's reading of the same certificates,
// properties, CertNameToStrW and name decoding.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "cert_parse.h"
#include "crypt32_test_util.h"
#include "platform_host.h"
#include "temp_dir.h"

using namespace crypt32_test;
namespace der = platform::der;

namespace {

const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char* const kFixtures[] = {"ca",          "ee_a",  "ee_xa",  "ee_gentime",
                                 "ee_serial00", "ee_57", "rfc4491"};

struct ContextDeleter {
    void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using Context = std::unique_ptr<const CERT_CONTEXT, ContextDeleter>;

Context Create(const Bytes& der) {
    return Context(CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size())));
}

// OpenSSL with the GOST engine, configured in a temporary directory.
class OpensslPeer {
public:
    OpensslPeer() {
        std::string tmpl_path = morvell::test::TempPattern("crypt32-openssl");
        char* tmpl = tmpl_path.data();
        dir_ = ::mkdtemp(tmpl);
        std::FILE* f = std::fopen((dir_ + "/gost.cnf").c_str(), "w");
        std::fputs(
            "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
            "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
            "default_algorithms = ALL\n",
            f);
        std::fclose(f);
    }
    ~OpensslPeer() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // X509Fields: `openssl x509 -noout <options>` on a fixture, as key=value lines.
    std::map<std::string, std::string> X509Fields(const std::string& fixture) {
        std::string cmd = "OPENSSL_CONF='" + dir_ + "/gost.cnf' openssl x509 -inform DER -in '" +
                          FixturePath(fixture + ".der") +
                          "' -noout -serial -startdate -enddate -dateopt iso_8601 -fingerprint "
                          "-sha1 -subject -issuer -nameopt sep_comma_plus_space,sname,utf8 "
                          "2>/dev/null";
        std::map<std::string, std::string> out;
        std::FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return out;
        char line[4096];
        while (std::fgets(line, sizeof line, p)) {
            std::string l(line);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            size_t eq = l.find('=');
            if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
        }
        ::pclose(p);
        return out;
    }

private:
    std::string dir_;
};

std::string HexUpper(const BYTE* p, size_t n, bool reversed, const char* sep = "") {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        BYTE b = reversed ? p[n - 1 - i] : p[i];
        if (i && *sep) s += sep;
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

std::string IsoTime(const FILETIME& t) {
    int y, mo, d, h, mi, s;
    uint32_t ticks;
    EXPECT_TRUE(der::FieldsFromFileTime(t, &y, &mo, &d, &h, &mi, &s, &ticks));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02dZ", y, mo, d, h, mi, s);
    return buf;
}

std::u16string NameToStr(const CERT_NAME_BLOB& name, DWORD type) {
    DWORD n =
        CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name), type, nullptr, 0);
    std::u16string s(n, u'\0');
    DWORD written =
        CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name), type, s.data(), n);
    EXPECT_EQ(written, n);
    EXPECT_EQ(s.back(), u'\0');
    s.pop_back();
    return s;
}

}  // namespace

TEST(CertInfo, AgreesWithOpenssl) {
    OpensslPeer peer;
    for (const char* name : kFixtures) {
        SCOPED_TRACE(name);
        Bytes der_bytes = Fixture(std::string(name) + ".der");
        ASSERT_FALSE(der_bytes.empty());
        Context ctx = Create(der_bytes);
        ASSERT_TRUE(ctx) << std::hex << GetLastError();
        auto ossl = peer.X509Fields(name);
        if (ossl.empty()) GTEST_SKIP() << "openssl is not available";
        const CERT_INFO* info = ctx->pCertInfo;

        // The context owns a copy of the bytes.
        ASSERT_EQ(ctx->cbCertEncoded, der_bytes.size());
        EXPECT_NE(ctx->pbCertEncoded, der_bytes.data());
        EXPECT_EQ(std::memcmp(ctx->pbCertEncoded, der_bytes.data(), der_bytes.size()), 0);

        // Serial: kept least significant byte first, a DER sign byte included; OpenSSL prints
        // the number without it.
        std::string serial = HexUpper(info->SerialNumber.pbData, info->SerialNumber.cbData, true);
        std::string ossl_serial = ossl["serial"];
        if (serial.size() == ossl_serial.size() + 2 && serial.rfind("00", 0) == 0)
            serial.erase(0, 2);
        EXPECT_EQ(serial, ossl_serial);

        EXPECT_EQ(IsoTime(info->NotBefore), ossl["notBefore"]);
        EXPECT_EQ(IsoTime(info->NotAfter), ossl["notAfter"]);

        // Subject and issuer, rendered the way OpenSSL's options above render them.
        for (auto [blob, key] :
             {std::pair{&info->Subject, "subject"}, std::pair{&info->Issuer, "issuer"}}) {
            std::string ours = platform::Utf8FromWide(
                NameToStr(*blob, CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG));
            std::string theirs = ossl[key];
            for (size_t at; (at = theirs.find("emailAddress=")) != std::string::npos;)
                theirs.replace(at, 13, "E=");
            EXPECT_EQ(ours, theirs) << key;
        }

        BYTE hash[20];
        DWORD cb = sizeof hash;
        ASSERT_TRUE(CertGetCertificateContextProperty(ctx.get(), CERT_HASH_PROP_ID, hash, &cb));
        EXPECT_EQ(HexUpper(hash, cb, false, ":"), ossl["sha1 Fingerprint"]);

        EXPECT_EQ(info->dwVersion,
                  static_cast<DWORD>(CERT_V3) - (std::string(name) == "rfc4491" ? 2 : 0));
        EXPECT_STREQ(info->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.643.2.2.19");
    }
}

TEST(CertInfo, Rfc4491Fields) {
    Context ctx = Create(Fixture("rfc4491.der"));
    ASSERT_TRUE(ctx);
    const CERT_INFO* info = ctx->pCertInfo;
    // Its signature algorithm has no parameters; its key parameters are XchA and 30.1.
    EXPECT_STREQ(info->SignatureAlgorithm.pszObjId, "1.2.643.2.2.3");
    EXPECT_EQ(info->SignatureAlgorithm.Parameters.cbData, 0u);
    const CRYPT_OBJID_BLOB& params = info->SubjectPublicKeyInfo.Algorithm.Parameters;
    Bytes expect_params = {0x30, 0x12, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x24,
                           0x00, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};
    EXPECT_EQ(Bytes(params.pbData, params.pbData + params.cbData), expect_params);
    // The key bit string holds OCTET STRING(64) = LE(x) || LE(y).
    const CRYPT_BIT_BLOB& key = info->SubjectPublicKeyInfo.PublicKey;
    ASSERT_EQ(key.cbData, 66u);
    EXPECT_EQ(key.cUnusedBits, 0u);
    EXPECT_EQ(key.pbData[0], 0x04);
    EXPECT_EQ(key.pbData[1], 0x40);
    EXPECT_EQ(HexUpper(key.pbData + 2, 4, false), "84956875");
    EXPECT_EQ(info->cExtension, 0u);
    // Pointers lie inside the context's own copy of the encoding.
    EXPECT_GE(key.pbData, ctx->pbCertEncoded);
    EXPECT_LE(key.pbData + key.cbData, ctx->pbCertEncoded + ctx->cbCertEncoded);

    Context ee = Create(Fixture("ee_serial00.der"));
    ASSERT_TRUE(ee);
    const CRYPT_INTEGER_BLOB& serial = ee->pCertInfo->SerialNumber;
    ASSERT_EQ(serial.cbData, 10u);
    EXPECT_EQ(serial.pbData[0], 0x08);
    EXPECT_EQ(serial.pbData[9], 0x00);  // the sign byte stays, last

    Context xa = Create(Fixture("ee_xa.der"));
    ASSERT_TRUE(xa);
    ASSERT_GE(xa->pCertInfo->cExtension, 4u);
    std::map<std::string, BOOL> critical;
    for (DWORD i = 0; i < xa->pCertInfo->cExtension; ++i)
        critical[xa->pCertInfo->rgExtension[i].pszObjId] = xa->pCertInfo->rgExtension[i].fCritical;
    EXPECT_TRUE(critical.count(szOID_KEY_USAGE) && critical[szOID_KEY_USAGE]);
    EXPECT_TRUE(critical.count(szOID_ENHANCED_KEY_USAGE) && !critical[szOID_ENHANCED_KEY_USAGE]);
    EXPECT_TRUE(critical.count(szOID_AUTHORITY_KEY_IDENTIFIER2));
}

// Writing CERT_INFO back with the DER writer must reproduce every fixture byte for byte.
TEST(CertInfo, ReencodesByteForByte) {
    for (const char* name : kFixtures) {
        SCOPED_TRACE(name);
        Bytes original = Fixture(std::string(name) + ".der");
        Context ctx = Create(original);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ReencodeCertificate(ctx.get()), original);
    }
}

TEST(CertContext, RejectsWhatIsNotOneCertificate) {
    Bytes good = Fixture("ee_a.der");
    ASSERT_FALSE(good.empty());
    struct Case {
        const char* defect;
        Bytes input;
        HRESULT error;
    };
    Bytes trailing = good;
    trailing.push_back(0x00);
    Bytes bad_tag = good;
    bad_tag[0] = 0x31;  // a SET, not a SEQUENCE
    Bytes inner_long = good;
    inner_long[4] = 0x31;  // tbsCertificate as a SET
    Case cases[] = {
        {"a byte after the certificate", trailing, CRYPT_E_ASN1_CORRUPT},
        {"cut one byte short", Bytes(good.begin(), good.end() - 1), CRYPT_E_ASN1_EOD},
        {"outer tag wrong", bad_tag, CRYPT_E_ASN1_BADTAG},
        {"tbsCertificate tag wrong", inner_long, CRYPT_E_ASN1_BADTAG},
        {"an empty SEQUENCE", {0x30, 0x00}, CRYPT_E_ASN1_BADTAG},
    };
    // DEFAULT values written out and times in the other form are not DER, but issuers write
    // them: such a certificate reads as its canonical twin does.
    CertQuirks v1, not_critical, gentime;
    v1.explicit_v1 = true;
    not_critical.explicit_not_critical = true;
    gentime.generalized_2024 = true;
    Bytes canonical = MakeCertificate(1, u"q", 0x42);
    PCCERT_CONTEXT twin =
        CertCreateCertificateContext(kEnc, canonical.data(), (DWORD)canonical.size());
    ASSERT_NE(twin, nullptr);
    struct Quirk {
        const char* what;
        CertQuirks quirks;
    } quirky[] = {{"critical FALSE written out", not_critical},
                  {"GeneralizedTime for 2024", gentime}};
    for (const Quirk& q : quirky) {
        Bytes input = MakeCertificate(1, u"q", 0x42, q.quirks);
        PCCERT_CONTEXT ctx = CertCreateCertificateContext(kEnc, input.data(), (DWORD)input.size());
        ASSERT_NE(ctx, nullptr) << q.what;
        EXPECT_EQ(ctx->pCertInfo->dwVersion, twin->pCertInfo->dwVersion) << q.what;
        EXPECT_EQ(CompareFileTime(&ctx->pCertInfo->NotBefore, &twin->pCertInfo->NotBefore), 0)
            << q.what;
        EXPECT_EQ(ctx->pCertInfo->cExtension, twin->pCertInfo->cExtension) << q.what;
        // The twin's key usage is critical; the quirk writes it out as FALSE instead.
        if (q.quirks.explicit_not_critical && ctx->pCertInfo->cExtension == 1) {
            EXPECT_FALSE(ctx->pCertInfo->rgExtension[0].fCritical) << q.what;
        }
        CertFreeCertificateContext(ctx);
    }
    Bytes explicit_v1 = MakeCertificate(1, u"q", 0x42, v1);
    PCCERT_CONTEXT ctx =
        CertCreateCertificateContext(kEnc, explicit_v1.data(), (DWORD)explicit_v1.size());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->pCertInfo->dwVersion, (DWORD)CERT_V1);
    CertFreeCertificateContext(ctx);
    CertFreeCertificateContext(twin);
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(
            CertCreateCertificateContext(kEnc, c.input.data(), static_cast<DWORD>(c.input.size())),
            nullptr)
            << c.defect;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << c.defect;
    }
    // Every truncation fails cleanly.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_EQ(CertCreateCertificateContext(kEnc, good.data(), static_cast<DWORD>(n)), nullptr)
            << n;

    EXPECT_EQ(CertCreateCertificateContext(PKCS_7_ASN_ENCODING, good.data(), (DWORD)good.size()),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    EXPECT_EQ(CertCreateCertificateContext(kEnc, nullptr, 10), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

// A certificate assembled from its elements, each already encoded, so that a case can break
// exactly one of them.
struct CertParts {
    Bytes version = {0xA0, 0x03, 0x02, 0x01, 0x02};
    Bytes serial = {0x02, 0x01, 0x05};
    Bytes signature = {0x30, 0x08, 0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x03};
    Bytes issuer = Name("CA");
    Bytes validity = Validity(2);
    Bytes subject = Name("EE");
    Bytes spki = Spki({0x03, 0x03, 0x00, 0x04, 0x01});
    Bytes uids;
    Bytes extensions = Extensions(
        {0x30, 0x0C, 0x06, 0x03, 0x55, 0x1D, 0x0F, 0x04, 0x05, 0x03, 0x03, 0x07, 0x06, 0x80});
    Bytes tbs_tail;
    Bytes outer_algorithm = signature;
    Bytes signature_value = {0x03, 0x03, 0x00, 0x5A, 0x5A};
    Bytes tail;
    uint8_t tbs_tag = 0x30;

    static Bytes Tlv(uint8_t tag, const Bytes& contents) {
        Bytes out = {tag};
        if (contents.size() >= 0x80) out.push_back(0x81);  // every part here is under 256 bytes
        out.push_back(static_cast<uint8_t>(contents.size()));
        out.insert(out.end(), contents.begin(), contents.end());
        return out;
    }
    static Bytes Cat(std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    // Name: one RDN, CN=text (PrintableString).
    static Bytes Name(const std::string& text) {
        Bytes cn = Tlv(0x13, Bytes(text.begin(), text.end()));
        return Tlv(0x30, Tlv(0x31, Tlv(0x30, Cat({{0x06, 0x03, 0x55, 0x04, 0x03}, cn}))));
    }
    // Validity: the first `times` of notBefore, notAfter.
    static Bytes Validity(int times) {
        const std::string t[] = {"240101000000Z", "300101000000Z"};
        Bytes contents;
        for (int i = 0; i < times; ++i) {
            Bytes one = Tlv(0x17, Bytes(t[i].begin(), t[i].end()));
            contents.insert(contents.end(), one.begin(), one.end());
        }
        return Tlv(0x30, contents);
    }
    static Bytes Spki(const Bytes& key) {
        return Tlv(0x30, Cat({{0x30, 0x08, 0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x13}, key}));
    }
    static Bytes Extensions(const Bytes& list) { return Tlv(0xA3, Tlv(0x30, list)); }

    Bytes Encode() const {
        Bytes tbs = Tlv(tbs_tag, Cat({version, serial, signature, issuer, validity, subject, spki,
                                      uids, extensions, tbs_tail}));
        return Cat({Tlv(0x30, Cat({tbs, outer_algorithm, signature_value})), tail});
    }
};

// Each rule a certificate can break is checked at its own site, and each site gives the
// last error it always gave.
TEST(CertContext, EachRejectNamesItsRule) {
    using platform::crypt32::CertReject;
    struct Case {
        const char* defect;
        void (*edit)(CertParts&);
        CertReject rule;
        HRESULT error;
    };
    const Case cases[] = {
        {"well formed", [](CertParts&) {}, CertReject::kNone, S_OK},
        {"no version, extensions or unique ids (v1)",
         [](CertParts& p) { p.version.clear(), p.extensions.clear(); }, CertReject::kNone, S_OK},
        {"a trailing byte", [](CertParts& p) { p.tail = {0x00}; }, CertReject::kTrailingData,
         CRYPT_E_ASN1_CORRUPT},
        {"tbsCertificate as a SET", [](CertParts& p) { p.tbs_tag = 0x31; },
         CertReject::kTbsNotSequence, CRYPT_E_ASN1_BADTAG},
        {"version a BOOLEAN",
         [](CertParts& p) {
             p.version = {0xA0, 0x03, 0x01, 0x01, 0xFF};
         },
         CertReject::kVersionMalformed, CRYPT_E_ASN1_BADTAG},
        {"version followed by more",
         [](CertParts& p) { p.version = {0xA0, 0x05, 0x02, 0x01, 0x02, 0x05, 0x00}; },
         CertReject::kVersionMalformed, CRYPT_E_ASN1_BADTAG},
        {"version 4",
         [](CertParts& p) {
             p.version = {0xA0, 0x03, 0x02, 0x01, 0x03};
         },
         CertReject::kVersionUnknown, CRYPT_E_ASN1_CORRUPT},
        {"serial an OCTET STRING",
         [](CertParts& p) {
             p.serial = {0x04, 0x01, 0x05};
         },
         CertReject::kSerialNumber, CRYPT_E_ASN1_BADTAG},
        {"signature algorithm with two parameters",
         [](CertParts& p) {
             p.signature = {0x30, 0x0C, 0x06, 0x06, 0x2A, 0x85, 0x03,
                            0x02, 0x02, 0x03, 0x05, 0x00, 0x05, 0x00};
         },
         CertReject::kSignatureAlgorithm, CRYPT_E_ASN1_BADTAG},
        {"issuer with an empty RDN",
         [](CertParts& p) {
             p.issuer = {0x30, 0x02, 0x31, 0x00};
         },
         CertReject::kIssuer, CRYPT_E_ASN1_BADTAG},
        {"validity as a SET", [](CertParts& p) { p.validity[0] = 0x31; },
         CertReject::kValidityNotSequence, CRYPT_E_ASN1_BADTAG},
        {"validity with one time", [](CertParts& p) { p.validity = CertParts::Validity(1); },
         CertReject::kValidityTime, CRYPT_E_ASN1_CORRUPT},
        {"subject attribute without a value",
         [](CertParts& p) {
             p.subject = {0x30, 0x09, 0x31, 0x07, 0x30, 0x05, 0x06, 0x03, 0x55, 0x04, 0x03};
         },
         CertReject::kSubject, CRYPT_E_ASN1_BADTAG},
        {"key info as an OCTET STRING", [](CertParts& p) { p.spki[0] = 0x04; },
         CertReject::kSpkiNotSequence, CRYPT_E_ASN1_BADTAG},
        {"key algorithm without its OID",
         [](CertParts& p) { p.spki = {0x30, 0x07, 0x30, 0x00, 0x03, 0x03, 0x00, 0x04, 0x01}; },
         CertReject::kSpkiAlgorithm, CRYPT_E_ASN1_BADTAG},
        {"public key an OCTET STRING",
         [](CertParts& p) {
             p.spki = CertParts::Spki({0x04, 0x02, 0x04, 0x01});
         },
         CertReject::kPublicKey, CRYPT_E_ASN1_BADTAG},
        {"issuer unique id with 8 unused bits",
         [](CertParts& p) {
             p.uids = {0x81, 0x02, 0x08, 0xFF};
         },
         CertReject::kIssuerUniqueId, CRYPT_E_ASN1_BADTAG},
        {"subject unique id with 8 unused bits",
         [](CertParts& p) { p.uids = {0x81, 0x02, 0x00, 0xFF, 0x82, 0x02, 0x08, 0xFF}; },
         CertReject::kSubjectUniqueId, CRYPT_E_ASN1_BADTAG},
        {"an empty extension list", [](CertParts& p) { p.extensions = CertParts::Extensions({}); },
         CertReject::kExtensions, CRYPT_E_ASN1_BADTAG},
        {"an extension without extnValue",
         [](CertParts& p) {
             p.extensions = CertParts::Extensions({0x30, 0x05, 0x06, 0x03, 0x55, 0x1D, 0x0F});
         },
         CertReject::kExtension, CRYPT_E_ASN1_BADTAG},
        {"an element after the extensions",
         [](CertParts& p) {
             p.tbs_tail = {0x05, 0x00};
         },
         CertReject::kTbsTrailing, CRYPT_E_ASN1_BADTAG},
        {"outer algorithm an OCTET STRING", [](CertParts& p) { p.outer_algorithm[0] = 0x04; },
         CertReject::kOuterAlgorithm, CRYPT_E_ASN1_BADTAG},
        {"signature an OCTET STRING", [](CertParts& p) { p.signature_value[0] = 0x04; },
         CertReject::kSignatureValue, CRYPT_E_ASN1_BADTAG},
        {"an element after the signature",
         [](CertParts& p) {
             p.signature_value.insert(p.signature_value.end(), {0x05, 0x00});
         },
         CertReject::kSignatureValue, CRYPT_E_ASN1_BADTAG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.defect);
        CertParts parts;
        c.edit(parts);
        Bytes input = parts.Encode();
        platform::crypt32::CertView view;
        CertReject rule =
            platform::crypt32::ReadCertView(der::Bytes(input.data(), input.size()), &view);
        EXPECT_STREQ(platform::crypt32::CertRejectName(rule),
                     platform::crypt32::CertRejectName(c.rule));
        SetLastError(0);
        PCCERT_CONTEXT ctx = CertCreateCertificateContext(kEnc, input.data(), (DWORD)input.size());
        if (c.rule == CertReject::kNone) {
            ASSERT_NE(ctx, nullptr);
            CertFreeCertificateContext(ctx);
            continue;
        }
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
    }
    // The two rules of the outermost header, on a real certificate.
    Bytes good = Fixture("ee_a.der");
    ASSERT_FALSE(good.empty());
    platform::crypt32::CertView view;
    EXPECT_EQ(platform::crypt32::ReadCertView(der::Bytes(good.data(), good.size() - 1), &view),
              CertReject::kTruncated);
    Bytes set = good;
    set[0] = 0x31;
    EXPECT_EQ(platform::crypt32::ReadCertView(der::Bytes(set.data(), set.size()), &view),
              CertReject::kNotSequence);
}

TEST(CertContext, DisagreeingSignatureAlgorithmsStillParse) {
    Bytes cert = Fixture("rfc4491.der");
    // The outer AlgorithmIdentifier is the second-last element: 30 08 06 06 2a 85 03 02 02 03.
    size_t outer = cert.size() - 67 - 10;
    ASSERT_EQ(cert[outer], 0x30);
    ASSERT_EQ(cert[outer + 9], 0x03);
    cert[outer + 9] = 0x04;
    Context ctx = Create(cert);
    ASSERT_TRUE(ctx);
    EXPECT_STREQ(ctx->pCertInfo->SignatureAlgorithm.pszObjId, "1.2.643.2.2.3");  // the inner one
}

TEST(CertContext, ReferenceCounting) {
    EXPECT_TRUE(CertFreeCertificateContext(nullptr));
    EXPECT_EQ(CertDuplicateCertificateContext(nullptr), nullptr);
    Bytes der_bytes = Fixture("ee_a.der");
    PCCERT_CONTEXT a =
        CertCreateCertificateContext(kEnc, der_bytes.data(), (DWORD)der_bytes.size());
    ASSERT_NE(a, nullptr);
    PCCERT_CONTEXT b = CertDuplicateCertificateContext(a);
    EXPECT_EQ(a, b);
    // A property set through one reference is seen through the other: they are one context.
    const BYTE name[] = {'x', 0};
    CRYPT_DATA_BLOB blob{sizeof name, const_cast<BYTE*>(name)};
    ASSERT_TRUE(CertSetCertificateContextProperty(a, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    EXPECT_TRUE(CertFreeCertificateContext(a));
    DWORD cb = 0;
    EXPECT_TRUE(CertGetCertificateContextProperty(b, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &cb));
    EXPECT_EQ(cb, sizeof name);
    EXPECT_TRUE(CertFreeCertificateContext(b));

    // A pointer that is no context is refused, never followed.
    CERT_CONTEXT fake{};
    EXPECT_FALSE(CertFreeCertificateContext(&fake));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    EXPECT_FALSE(CertGetCertificateContextProperty(&fake, CERT_HASH_PROP_ID, nullptr, &cb));
    EXPECT_EQ(CertEnumCertificateContextProperties(&fake, 0), 0u);
}

TEST(CertCompare, IssuerSerialAndIntegers) {
    Context a = Create(Fixture("ee_a.der")), a2 = Create(Fixture("ee_a.der")),
            xa = Create(Fixture("ee_xa.der"));
    ASSERT_TRUE(a && a2 && xa);
    EXPECT_TRUE(CertCompareCertificate(kEnc, a->pCertInfo, a2->pCertInfo));
    EXPECT_FALSE(
        CertCompareCertificate(kEnc, a->pCertInfo, xa->pCertInfo));  // same issuer, other serial
    EXPECT_TRUE(CertCompareCertificateName(kEnc, &a->pCertInfo->Issuer, &xa->pCertInfo->Issuer));
    EXPECT_FALSE(CertCompareCertificateName(kEnc, &a->pCertInfo->Subject, &xa->pCertInfo->Subject));

    struct Case {
        Bytes x, y;
        bool equal;
    } cases[] = {
        {{0x01}, {0x01, 0x00, 0x00}, true},  // high zero bytes do not count
        {{0xFF}, {0xFF, 0xFF}, true},        // nor do sign-extension 0xFF bytes
        {{0x9A, 0x00}, {0x9A}, true},        // an unsigned serial against its DER form
        {{0x01}, {0x02}, false},
        {{0x01, 0x01}, {0x01}, false},
        {{}, {0x00}, true},
    };
    for (const Case& c : cases) {
        CRYPT_INTEGER_BLOB x{(DWORD)c.x.size(), const_cast<BYTE*>(c.x.data())};
        CRYPT_INTEGER_BLOB y{(DWORD)c.y.size(), const_cast<BYTE*>(c.y.data())};
        EXPECT_EQ(!!CertCompareIntegerBlob(&x, &y), c.equal);
        EXPECT_EQ(!!CertCompareIntegerBlob(&y, &x), c.equal);
    }
}

TEST(CertProperties, HashSizeProtocolAndEnumeration) {
    Context ctx = Create(Fixture("ee_a.der"));
    ASSERT_TRUE(ctx);
    // Nothing yet: the hash appears once asked for.
    EXPECT_EQ(CertEnumCertificateContextProperties(ctx.get(), 0), 0u);
    DWORD cb = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(ctx.get(), CERT_HASH_PROP_ID, nullptr, &cb));
    EXPECT_EQ(cb, 20u);
    BYTE small[19];
    cb = sizeof small;
    EXPECT_FALSE(CertGetCertificateContextProperty(ctx.get(), CERT_HASH_PROP_ID, small, &cb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(cb, 20u);
    BYTE md5[16];
    cb = sizeof md5;
    ASSERT_TRUE(CertGetCertificateContextProperty(ctx.get(), CERT_MD5_HASH_PROP_ID, md5, &cb));
    EXPECT_EQ(CertEnumCertificateContextProperties(ctx.get(), 0), (DWORD)CERT_SHA1_HASH_PROP_ID);
    EXPECT_EQ(CertEnumCertificateContextProperties(ctx.get(), CERT_SHA1_HASH_PROP_ID),
              (DWORD)CERT_MD5_HASH_PROP_ID);
    EXPECT_EQ(CertEnumCertificateContextProperties(ctx.get(), CERT_MD5_HASH_PROP_ID), 0u);

    cb = 0;
    EXPECT_FALSE(
        CertGetCertificateContextProperty(ctx.get(), CERT_FRIENDLY_NAME_PROP_ID, nullptr, &cb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));

    // Set, read back, delete.
    const BYTE value[] = {1, 2, 3, 4, 5};
    CRYPT_DATA_BLOB blob{sizeof value, const_cast<BYTE*>(value)};
    ASSERT_TRUE(CertSetCertificateContextProperty(ctx.get(), CERT_FIRST_USER_PROP_ID, 0, &blob));
    BYTE back[8];
    cb = sizeof back;
    ASSERT_TRUE(CertGetCertificateContextProperty(ctx.get(), CERT_FIRST_USER_PROP_ID, back, &cb));
    EXPECT_EQ(Bytes(back, back + cb), Bytes(value, value + sizeof value));
    ASSERT_TRUE(CertSetCertificateContextProperty(ctx.get(), CERT_FIRST_USER_PROP_ID, 0, nullptr));
    EXPECT_FALSE(
        CertGetCertificateContextProperty(ctx.get(), CERT_FIRST_USER_PROP_ID, nullptr, &cb));

    // A hash set by the caller replaces the computed one.
    BYTE fake[20] = {0xEE};
    CRYPT_HASH_BLOB fh{sizeof fake, fake};
    ASSERT_TRUE(CertSetCertificateContextProperty(ctx.get(), CERT_HASH_PROP_ID, 0, &fh));
    BYTE got[20];
    cb = sizeof got;
    ASSERT_TRUE(CertGetCertificateContextProperty(ctx.get(), CERT_HASH_PROP_ID, got, &cb));
    EXPECT_EQ(got[0], 0xEE);

    EXPECT_FALSE(CertSetCertificateContextProperty(ctx.get(), 0, 0, &blob));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    CRYPT_DATA_BLOB broken{4, nullptr};
    EXPECT_FALSE(
        CertSetCertificateContextProperty(ctx.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &broken));
}

TEST(CertProperties, KeyProvInfoIsOneSelfContainedBlock) {
    Context ctx = Create(Fixture("ee_xa.der"));
    ASSERT_TRUE(ctx);
    BYTE pin[] = {'1', '2', '3', '4', 0};
    BYTE other[] = {0xAA};
    CRYPT_KEY_PROV_PARAM params[2] = {{32, pin, sizeof pin, 0}, {7, other, sizeof other, 3}};
    char16_t container[] = u"\\\\.\\REGISTRY\\контейнер";
    char16_t prov[] = u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
    CRYPT_KEY_PROV_INFO in{container, prov, 75, 0x20, 2, params, AT_KEYEXCHANGE};
    ASSERT_TRUE(CertSetCertificateContextProperty(ctx.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &in));
    // The caller's strings may go away: the property holds copies.
    container[0] = u'X';

    DWORD cb = 0;
    ASSERT_TRUE(
        CertGetCertificateContextProperty(ctx.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
    std::vector<uint64_t> storage((cb + 7) / 8 + 1);
    BYTE* buf = reinterpret_cast<BYTE*>(storage.data());
    DWORD too_small = cb - 1;
    EXPECT_FALSE(
        CertGetCertificateContextProperty(ctx.get(), CERT_KEY_PROV_INFO_PROP_ID, buf, &too_small));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(too_small, cb);
    DWORD got = cb;
    ASSERT_TRUE(
        CertGetCertificateContextProperty(ctx.get(), CERT_KEY_PROV_INFO_PROP_ID, buf, &got));
    EXPECT_EQ(got, cb);

    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf);
    auto inside = [&](const void* p, size_t n) {
        auto* b = static_cast<const BYTE*>(p);
        return b >= buf && b + n <= buf + cb;
    };
    EXPECT_EQ(std::u16string(info->pwszContainerName), u"\\\\.\\REGISTRY\\контейнер");
    EXPECT_EQ(std::u16string(info->pwszProvName), prov);
    EXPECT_TRUE(inside(info->pwszContainerName, 2));
    EXPECT_TRUE(inside(info->pwszProvName, 2));
    EXPECT_EQ(info->dwProvType, 75u);
    EXPECT_EQ(info->dwFlags, 0x20u);
    EXPECT_EQ(info->dwKeySpec, (DWORD)AT_KEYEXCHANGE);
    ASSERT_EQ(info->cProvParam, 2u);
    ASSERT_TRUE(inside(info->rgProvParam, 2 * sizeof(CRYPT_KEY_PROV_PARAM)));
    EXPECT_EQ(info->rgProvParam[0].dwParam, 32u);
    ASSERT_EQ(info->rgProvParam[0].cbData, sizeof pin);
    EXPECT_TRUE(inside(info->rgProvParam[0].pbData, sizeof pin));
    EXPECT_EQ(std::memcmp(info->rgProvParam[0].pbData, pin, sizeof pin), 0);
    EXPECT_EQ(info->rgProvParam[1].dwFlags, 3u);
    EXPECT_EQ(info->rgProvParam[1].pbData[0], 0xAA);

    // NULL names and no parameters come back as NULL and none.
    CRYPT_KEY_PROV_INFO bare{nullptr, nullptr, 75, 0, 0, nullptr, AT_SIGNATURE};
    ASSERT_TRUE(CertSetCertificateContextProperty(ctx.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &bare));
    cb = static_cast<DWORD>(storage.size() * 8);
    ASSERT_TRUE(CertGetCertificateContextProperty(ctx.get(), CERT_KEY_PROV_INFO_PROP_ID, buf, &cb));
    EXPECT_EQ(info->pwszContainerName, nullptr);
    EXPECT_EQ(info->pwszProvName, nullptr);
    EXPECT_EQ(info->cProvParam, 0u);
    EXPECT_EQ(info->rgProvParam, nullptr);
    EXPECT_EQ(info->dwKeySpec, (DWORD)AT_SIGNATURE);

    CRYPT_KEY_PROV_INFO missing_params{container, prov, 75, 0, 1, nullptr, 1};
    EXPECT_FALSE(CertSetCertificateContextProperty(ctx.get(), CERT_KEY_PROV_INFO_PROP_ID, 0,
                                                   &missing_params));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

TEST(CertNameToStr, TypesAndFlags) {
    Context xa = Create(Fixture("ee_xa.der")), rfc = Create(Fixture("rfc4491.der"));
    ASSERT_TRUE(xa && rfc);
    const CERT_NAME_BLOB& s = xa->pCertInfo->Subject;
    struct Case {
        DWORD type;
        const char16_t* text;
    } cases[] = {
        {CERT_X500_NAME_STR,
         u"SN=Иванов + CN=Иванов Иван, O=\"ООО \"\"Ромашка\"\", филиал\", L=Москва, C=RU"},
        {CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG,
         u"SN=Иванов + CN=Иванов Иван, O=ООО \"Ромашка\", филиал, L=Москва, C=RU"},
        {CERT_X500_NAME_STR | CERT_NAME_STR_NO_PLUS_FLAG | CERT_NAME_STR_SEMICOLON_FLAG,
         u"SN=Иванов CN=Иванов Иван; O=\"ООО \"\"Ромашка\"\", филиал\"; L=Москва; C=RU"},
        {CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_CRLF_FLAG,
         u"C=RU\r\nL=Москва\r\nO=\"ООО \"\"Ромашка\"\", филиал\"\r\nSN=Иванов + CN=Иванов Иван"},
        {CERT_OID_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG,
         u"2.5.4.4=Иванов + 2.5.4.3=Иванов Иван, 2.5.4.10=ООО \"Ромашка\", филиал, 2.5.4.7=Москва, "
         u"2.5.4.6=RU"},
        {CERT_SIMPLE_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG,
         u"Иванов + Иванов Иван, ООО \"Ромашка\", филиал, Москва, RU"},
    };
    for (const Case& c : cases) EXPECT_EQ(NameToStr(s, c.type), c.text) << std::hex << c.type;

    EXPECT_EQ(NameToStr(rfc->pCertInfo->Subject, CERT_X500_NAME_STR),
              u"CN=GostR3410-2001 example, O=CryptoPro, C=RU, E=GostR3410-2001@example.com");

    // A buffer too small gets a truncated, terminated text and its length.
    WCHAR buf[5];
    EXPECT_EQ(
        CertNameToStrW(X509_ASN_ENCODING, &rfc->pCertInfo->Subject, CERT_X500_NAME_STR, buf, 5),
        5u);
    EXPECT_EQ(std::u16string(buf), u"CN=G");
}

TEST(CertNameToStr, UnknownAttributesAndBadNames) {
    // CN "a,b"; an OGRN as NumericString; an attribute whose value is an OCTET STRING.
    der::Writer w;
    w.Begin(der::kSequence);
    for (auto [oid, tag, text] : {std::tuple{"2.5.4.3", der::kUtf8String, u"a,b"},
                                  std::tuple{"1.2.643.100.1", der::kNumericString, u"1027700"}}) {
        w.Begin(der::kSet);
        w.Begin(der::kSequence);
        w.AddOid(oid);
        w.AddString(tag, text);
        w.End();
        w.End();
    }
    w.Begin(der::kSet);
    w.Begin(der::kSequence);
    w.AddOid("1.2.3.4");
    const uint8_t raw[] = {1, 2, 3};
    w.AddOctetString(raw);
    w.End();
    w.End();
    w.End();
    Bytes name;
    ASSERT_TRUE(w.Finish(&name));
    CERT_NAME_BLOB blob{(DWORD)name.size(), name.data()};
    EXPECT_EQ(NameToStr(blob, CERT_X500_NAME_STR),
              u"CN=\"a,b\", OID.1.2.643.100.1=1027700, OID.1.2.3.4=#0403010203");
    EXPECT_EQ(NameToStr(blob, CERT_OID_NAME_STR),
              u"2.5.4.3=\"a,b\", 1.2.643.100.1=1027700, 1.2.3.4=#0403010203");

    // Not a Name: an empty text, length 1.
    for (Bytes bad :
         {Bytes{0x30, 0x03, 0x31, 0x01}, Bytes{0x31, 0x00}, Bytes{0x30, 0x02, 0x31, 0x00}}) {
        CERT_NAME_BLOB b{(DWORD)bad.size(), bad.data()};
        WCHAR out[8] = {u'?'};
        EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &b, CERT_X500_NAME_STR, out, 8), 1u);
        EXPECT_EQ(out[0], 0);
    }
    Bytes empty_name = {0x30, 0x00};
    CERT_NAME_BLOB e{2, empty_name.data()};
    EXPECT_EQ(NameToStr(e, CERT_X500_NAME_STR), u"");
}

TEST(CryptDecodeObject, NamesAsCertNameInfo) {
    Context xa = Create(Fixture("ee_xa.der"));
    ASSERT_TRUE(xa);
    const CERT_NAME_BLOB& s = xa->pCertInfo->Subject;
    DWORD cb = 0;
    ASSERT_TRUE(CryptDecodeObject(kEnc, X509_NAME, s.pbData, s.cbData, 0, nullptr, &cb));
    std::vector<uint64_t> storage(cb / 8 + 1);
    DWORD small = cb - 1;
    EXPECT_FALSE(CryptDecodeObject(kEnc, X509_NAME, s.pbData, s.cbData, 0, storage.data(), &small));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    ASSERT_TRUE(CryptDecodeObject(kEnc, X509_NAME, s.pbData, s.cbData, 0, storage.data(), &cb));
    auto* info = reinterpret_cast<CERT_NAME_INFO*>(storage.data());
    ASSERT_EQ(info->cRDN, 4u);
    ASSERT_EQ(info->rgRDN[0].cRDNAttr, 2u);
    const CERT_RDN_ATTR& sn = info->rgRDN[0].rgRDNAttr[0];
    EXPECT_STREQ(sn.pszObjId, szOID_SUR_NAME);
    EXPECT_EQ(sn.dwValueType, (DWORD)CERT_RDN_UTF8_STRING);
    // UTF8String values come as UTF-16 text.
    EXPECT_EQ(
        std::u16string(reinterpret_cast<const char16_t*>(sn.Value.pbData), sn.Value.cbData / 2),
        u"Иванов");
    const CERT_RDN_ATTR& c = info->rgRDN[3].rgRDNAttr[0];
    EXPECT_STREQ(c.pszObjId, szOID_COUNTRY_NAME);
    EXPECT_EQ(c.dwValueType, (DWORD)CERT_RDN_PRINTABLE_STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.Value.pbData), c.Value.cbData), "RU");

    // X509_UNICODE_NAME: every string as UTF-16; NOCOPY lets 8-bit values point at the input.
    DWORD ucb = 0;
    ASSERT_TRUE(CryptDecodeObject(kEnc, X509_UNICODE_NAME, s.pbData, s.cbData, 0, nullptr, &ucb));
    std::vector<uint64_t> ustorage(ucb / 8 + 1);
    ASSERT_TRUE(
        CryptDecodeObject(kEnc, X509_UNICODE_NAME, s.pbData, s.cbData, 0, ustorage.data(), &ucb));
    auto* uinfo = reinterpret_cast<CERT_NAME_INFO*>(ustorage.data());
    const CERT_RDN_ATTR& uc = uinfo->rgRDN[3].rgRDNAttr[0];
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(uc.Value.pbData)), u"RU");

    DWORD ncb = 0;
    ASSERT_TRUE(CryptDecodeObject(kEnc, X509_NAME, s.pbData, s.cbData, CRYPT_DECODE_NOCOPY_FLAG,
                                  nullptr, &ncb));
    EXPECT_LT(ncb, cb);
    std::vector<uint64_t> nstorage(ncb / 8 + 1);
    ASSERT_TRUE(CryptDecodeObject(kEnc, X509_NAME, s.pbData, s.cbData, CRYPT_DECODE_NOCOPY_FLAG,
                                  nstorage.data(), &ncb));
    auto* ninfo = reinterpret_cast<CERT_NAME_INFO*>(nstorage.data());
    const BYTE* ru = ninfo->rgRDN[3].rgRDNAttr[0].Value.pbData;
    EXPECT_TRUE(ru >= s.pbData && ru < s.pbData + s.cbData);

    Bytes bad = {0x30, 0x03, 0x31, 0x01, 0x30};
    EXPECT_FALSE(
        CryptDecodeObject(kEnc, X509_NAME, bad.data(), (DWORD)bad.size(), 0, nullptr, &cb));
    EXPECT_FALSE(CryptDecodeObject(kEnc, "1.2.3.4.5", s.pbData, s.cbData, 0, nullptr, &cb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}
