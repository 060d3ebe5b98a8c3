// crypt32_test_util.h — fixtures, a throw-away profile and a certificate maker for
// crypt32's tests and benchmarks.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "der.h"
#include "wincrypt.h"
#include "temp_dir.h"

namespace crypt32_test {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

#ifdef CRYPT32_FIXTURES
// Fixture: a file of tests/fixtures/certs.
inline Bytes Fixture(const std::string& name) {
    return ReadBytes(std::string(CRYPT32_FIXTURES) + "/" + name);
}
inline std::string FixturePath(const std::string& name) {
    return std::string(CRYPT32_FIXTURES) + "/" + name;
}
#endif

// TempProfile: a fresh MORVELL_HOME (mode 0700) for the object's life; removed afterwards.
class TempProfile {
public:
    TempProfile() {
        std::string tmpl_path = morvell::test::TempPattern("crypt32-test");
        char* tmpl = tmpl_path.data();
        dir_ = ::mkdtemp(tmpl);
        ::chmod(dir_.c_str(), 0700);
        if (const char* old = std::getenv("MORVELL_HOME")) saved_ = old, had_ = true;
        ::setenv("MORVELL_HOME", dir_.c_str(), 1);
    }
    ~TempProfile() {
        if (had_)
            ::setenv("MORVELL_HOME", saved_.c_str(), 1);
        else
            ::unsetenv("MORVELL_HOME");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempProfile(const TempProfile&) = delete;
    TempProfile& operator=(const TempProfile&) = delete;
    const std::string& dir() const { return dir_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    std::string saved_;
    bool had_ = false;
};

// Deviations from DER / X.509 that MakeCertificate can put in, for the parser's tests.
struct CertQuirks {
    bool explicit_v1 = false;            // version [0] INTEGER 0 written out
    bool explicit_not_critical = false;  // critical BOOLEAN FALSE written out
    bool generalized_2024 = false;       // notBefore 2024 as GeneralizedTime
};

// MakeCertificate: a structurally valid GOST certificate (its signature is filler) with the
// given serial and subject CN, made with the DER writer. Distinct serials give distinct
// certificates, which is all the store tests and benchmarks need.
inline Bytes MakeCertificate(uint64_t serial, const std::u16string& cn = u"Synthetic",
                             uint8_t key_fill = 0x42, CertQuirks quirks = {}) {
    using namespace platform::der;
    auto name = [](Writer& w, const std::u16string& common_name) {
        w.Begin(kSequence);
        w.Begin(kSet);
        w.Begin(kSequence);
        w.AddOid("2.5.4.3");
        w.AddString(kUtf8String, common_name);
        w.End();
        w.End();
        w.Begin(kSet);
        w.Begin(kSequence);
        w.AddOid("2.5.4.6");
        w.AddString(kPrintableString, u"RU");
        w.End();
        w.End();
        w.End();
    };
    auto sig_alg = [](Writer& w) {
        w.Begin(kSequence);
        w.AddOid("1.2.643.2.2.3");
        w.AddNull();
        w.End();
    };
    FILETIME nb, na;
    (void)FileTimeFromFields(2024, 1, 1, 0, 0, 0, 0, &nb);
    (void)FileTimeFromFields(2030, 1, 1, 0, 0, 0, 0, &na);
    std::vector<uint8_t> key(64, key_fill), sig(64, 0x5A);
    Writer w;
    w.Begin(kSequence);
    w.Begin(kSequence);  // tbsCertificate
    w.Begin(ContextTag(0, true));
    w.AddUint64(quirks.explicit_v1 ? 0 : 2);
    w.End();
    w.AddUint64(serial);
    sig_alg(w);
    name(w, u"Synthetic CA");
    w.Begin(kSequence);
    if (quirks.generalized_2024)
        w.AddGeneralizedTime(nb);
    else
        w.AddTime(nb);
    w.AddTime(na);
    w.End();
    name(w, cn);
    w.Begin(kSequence);  // subjectPublicKeyInfo
    w.Begin(kSequence);
    w.AddOid("1.2.643.2.2.19");
    w.Begin(kSequence);
    w.AddOid("1.2.643.2.2.35.1");
    w.AddOid("1.2.643.2.2.30.1");
    w.End();
    w.End();
    std::vector<uint8_t> key_octets;
    {
        Writer k;
        k.AddOctetString(key);
        (void)k.Finish(&key_octets);
    }
    w.AddBitString(key_octets);
    w.End();
    w.Begin(ContextTag(3, true));
    w.Begin(kSequence);
    w.Begin(kSequence);  // keyUsage, critical
    w.AddOid("2.5.29.15");
    w.AddBoolean(!quirks.explicit_not_critical);
    const uint8_t ku[] = {0x03, 0x02, 0x05, 0xA0};
    w.AddOctetString(ku);
    w.End();
    w.End();
    w.End();
    w.End();  // tbsCertificate
    sig_alg(w);
    w.AddBitString(sig);
    w.End();
    Bytes out;
    (void)w.Finish(&out);
    return out;
}

// ReencodeCertificate: the certificate written again from its CERT_INFO with the DER writer
// (the outer signatureAlgorithm and signature copied from the context's bytes). Equal to the
// context's encoding exactly when CERT_INFO holds everything and the input was canonical.
inline Bytes ReencodeCertificate(const CERT_CONTEXT* ctx) {
    using namespace platform::der;
    const CERT_INFO* info = ctx->pCertInfo;
    auto blob = [](const CRYPTOAPI_BLOB& b) { return platform::der::Bytes(b.pbData, b.cbData); };
    auto alg = [&](Writer& w, const CRYPT_ALGORITHM_IDENTIFIER& a) {
        w.Begin(kSequence);
        w.AddOid(a.pszObjId);
        w.AddRaw(blob(a.Parameters));
        w.End();
    };
    auto unique_id = [](Writer& w, uint32_t n, const CRYPT_BIT_BLOB& b) {
        if (b.pbData == nullptr && b.cbData == 0 && b.cUnusedBits == 0) return;
        std::vector<uint8_t> c(1, static_cast<uint8_t>(b.cUnusedBits));
        c.insert(c.end(), b.pbData, b.pbData + b.cbData);
        w.AddElement(ContextTag(n, false), c);
    };
    Writer w;
    w.Begin(kSequence);
    w.Begin(kSequence);
    if (info->dwVersion != CERT_V1) {
        w.Begin(ContextTag(0, true));
        w.AddUint64(info->dwVersion);
        w.End();
    }
    Bytes serial(info->SerialNumber.pbData, info->SerialNumber.pbData + info->SerialNumber.cbData);
    std::reverse(serial.begin(), serial.end());
    w.AddIntegerBytes(serial);
    alg(w, info->SignatureAlgorithm);
    w.AddRaw(blob(info->Issuer));
    w.Begin(kSequence);
    w.AddTime(info->NotBefore);
    w.AddTime(info->NotAfter);
    w.End();
    w.AddRaw(blob(info->Subject));
    w.Begin(kSequence);
    alg(w, info->SubjectPublicKeyInfo.Algorithm);
    const CRYPT_BIT_BLOB& key = info->SubjectPublicKeyInfo.PublicKey;
    w.AddBitString(platform::der::Bytes(key.pbData, key.cbData), key.cUnusedBits);
    w.End();
    unique_id(w, 1, info->IssuerUniqueId);
    unique_id(w, 2, info->SubjectUniqueId);
    if (info->cExtension) {
        w.Begin(ContextTag(3, true));
        w.Begin(kSequence);
        for (DWORD i = 0; i < info->cExtension; ++i) {
            const CERT_EXTENSION& e = info->rgExtension[i];
            w.Begin(kSequence);
            w.AddOid(e.pszObjId);
            if (e.fCritical) w.AddBoolean(true);
            w.AddOctetString(blob(e.Value));
            w.End();
        }
        w.End();
        w.End();
    }
    w.End();
    Reader in(ctx->pbCertEncoded, ctx->cbCertEncoded), cert;
    if (!in.ReadElement(kSequence, &cert) || !cert.SkipElement()) return {};
    w.AddRaw(cert.bytes());
    w.End();
    Bytes out;
    if (!w.Finish(&out)) return {};
    return out;
}

}  // namespace crypt32_test
