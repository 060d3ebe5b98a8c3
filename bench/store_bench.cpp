// The personal store as the control uses it, at 1,000, 10,000 and 100,000 certificates, each
// with a key-provider property as installation leaves it:
//   ThumbprintLookup — open MY, enumerate, read CERT_HASH_PROP_ID (size, then value) of each
//     certificate, render it as thumbprint text into one reused buffer and compare, close; the
//     wanted certificate is the last one (the whole store is walked).
//   ThumbprintLookupAfterChange — the same, after another handle changed a property of one
//     certificate (untimed), so the store is read again from the database as in a process
//     that has not read it yet (the parses are still cached).
//   ListWithKeyProvInfo — open MY, enumerate, read CERT_KEY_PROV_INFO_PROP_ID (size, then
//     value) of each certificate, close.
// Goals: ThumbprintLookup at 10,000 within 2 ms, at 100,000 within 5 ms; ListWithKeyProvInfo
// well under 200 ms.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypt32_test_util.h"

namespace {

const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

HCERTSTORE OpenMy() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
}

std::string Thumbprint(const BYTE* hash, DWORD size) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (DWORD i = 0; i < size; ++i) {
        s += kHex[hash[i] >> 4];
        s += kHex[hash[i] & 15];
    }
    return s;
}

// Profile: a throw-away profile whose MY store holds `count` certificates.
struct Profile {
    crypt32_test::TempProfile dir;
    std::string last_thumbprint;

    explicit Profile(int count) {
        HCERTSTORE my = OpenMy();
        for (int i = 0; i < count; ++i) {
            crypt32_test::Bytes der = crypt32_test::MakeCertificate(
                100000 + i,
                u"Пользователь " + std::u16string(1, static_cast<char16_t>(u'А' + i % 32)));
            PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
            std::u16string container =
                u"container-" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
            CRYPT_KEY_PROV_INFO kpi{
                container.data(), const_cast<LPWSTR>(u"Morvell GOST CSP"), 75, 0, 0, nullptr,
                AT_KEYEXCHANGE};
            CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &kpi);
            CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_NEW, nullptr);
            if (i == count - 1) {
                BYTE hash[20];
                DWORD cb = sizeof hash;
                CertGetCertificateContextProperty(c, CERT_HASH_PROP_ID, hash, &cb);
                last_thumbprint = Thumbprint(hash, cb);
            }
            CertFreeCertificateContext(c);
        }
        CertCloseStore(my, 0);
    }
};

// One profile per size for the whole run: filling 10,000 certificates takes a while.
Profile& ProfileOf(int count) {
    static std::map<int, std::unique_ptr<Profile>> profiles;
    auto& p = profiles[count];
    if (!p) p = std::make_unique<Profile>(count);
    ::setenv("MORVELL_HOME", p->dir.dir().c_str(), 1);
    return *p;
}

// FindLast: the lookup as the control makes it; false when the thumbprint is not found.
bool FindLast(const std::string& wanted) {
    static const char kHex[] = "0123456789abcdef";
    HCERTSTORE my = OpenMy();
    PCCERT_CONTEXT c = nullptr, found = nullptr;
    std::vector<BYTE> hash;
    std::string text;
    while ((c = CertEnumCertificatesInStore(my, c)) != nullptr) {
        DWORD cb = 0;
        if (!CertGetCertificateContextProperty(c, CERT_HASH_PROP_ID, nullptr, &cb)) continue;
        hash.resize(cb);
        if (!CertGetCertificateContextProperty(c, CERT_HASH_PROP_ID, hash.data(), &cb)) continue;
        text.resize(2 * (size_t)cb);
        for (DWORD i = 0; i < cb; ++i) {
            text[2 * i] = kHex[hash[i] >> 4];
            text[2 * i + 1] = kHex[hash[i] & 15];
        }
        if (text == wanted) {
            found = CertCreateCertificateContext(kEnc, c->pbCertEncoded, c->cbCertEncoded);
            CertFreeCertificateContext(c);
            break;
        }
    }
    CertCloseStore(my, CERT_CLOSE_STORE_CHECK_FLAG);
    CertFreeCertificateContext(found);
    return found != nullptr;
}

void ThumbprintLookup(benchmark::State& state) {
    Profile& profile = ProfileOf(static_cast<int>(state.range(0)));
    for (auto _ : state)
        if (!FindLast(profile.last_thumbprint)) state.SkipWithError("thumbprint not found");
}

void ThumbprintLookupAfterChange(benchmark::State& state) {
    Profile& profile = ProfileOf(static_cast<int>(state.range(0)));
    DWORD round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        HCERTSTORE other = OpenMy();
        PCCERT_CONTEXT first = CertEnumCertificatesInStore(other, nullptr);
        ++round;
        CRYPT_DATA_BLOB blob{sizeof round, reinterpret_cast<BYTE*>(&round)};
        CertSetCertificateContextProperty(first, CERT_FIRST_USER_PROP_ID, 0, &blob);
        CertFreeCertificateContext(first);
        CertCloseStore(other, 0);
        state.ResumeTiming();
        if (!FindLast(profile.last_thumbprint)) state.SkipWithError("thumbprint not found");
    }
}

void ListWithKeyProvInfo(benchmark::State& state) {
    ProfileOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        HCERTSTORE my = OpenMy();
        PCCERT_CONTEXT c = nullptr;
        int listed = 0;
        while ((c = CertEnumCertificatesInStore(my, c)) != nullptr) {
            DWORD cb = 0;
            if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb))
                continue;
            std::unique_ptr<BYTE[]> buf(new BYTE[cb]);
            if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.get(), &cb))
                continue;
            auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.get());
            if (info->pwszContainerName && info->pwszContainerName[0]) ++listed;
        }
        CertCloseStore(my, CERT_CLOSE_STORE_CHECK_FLAG);
        if (listed != state.range(0)) state.SkipWithError("not every certificate listed");
    }
}

// The fixed cost of one call: open and close an empty store.
void OpenCloseEmpty(benchmark::State& state) {
    crypt32_test::TempProfile dir;
    HCERTSTORE warm = OpenMy();
    CertCloseStore(warm, 0);
    for (auto _ : state) {
        HCERTSTORE my = OpenMy();
        benchmark::DoNotOptimize(CertEnumCertificatesInStore(my, nullptr));
        CertCloseStore(my, 0);
    }
}

void ParseCertificate(benchmark::State& state) {
    crypt32_test::Bytes der = crypt32_test::MakeCertificate(42);
    for (auto _ : state) {
        PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
        benchmark::DoNotOptimize(c->pCertInfo);
        CertFreeCertificateContext(c);
    }
}

}  // namespace

BENCHMARK(ThumbprintLookup)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(ThumbprintLookupAfterChange)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(ListWithKeyProvInfo)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenCloseEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(ParseCertificate)->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();
