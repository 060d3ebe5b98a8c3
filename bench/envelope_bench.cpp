// EncryptMessage then DecryptMessage through IDispatch on the control from Morvell.ocx, beside
// OpenSSL's CMS with the GOST engine doing the same (CMS_encrypt with CMS_PARTIAL,
// CMS_add1_recipient_cert and CMS_final, then CMS_decrypt), for one recipient whose key and
// certificate both sides share: OpenSSL makes them and the key is imported into our container.
//
//   ControlEncryptDecrypt/N    EncryptMessage + DecryptMessage of N bytes, a 2001 key (XchA)
//   ControlEncryptOnly/N       EncryptMessage alone; ControlDecryptOnly/N DecryptMessage alone
//   ProviderEphemeralKey       one 2001 ephemeral key made and exported
//   OpensslEncryptDecrypt/N    CMS_encrypt + CMS_decrypt of the same (gost89, 2001 key)
//   ControlEncryptDecrypt2012/N/BITS  the round trip to a 2012 recipient of BITS (256 on
//                              CryptoPro-A, 512 on TC26-512-A): VKO 2012, the TC26-Z key wrap
//                              and content
//   OpensslEncryptDecrypt2012/N/BITS  the engine's -gost89 form to the same recipient
//   ControlLargeRoundTrip/N    EncryptMessage + DecryptMessage of 1 KiB to 50 MB, with the
//                              peak resident memory the calls add ÷ the Base64 input's length
//   OpensslLargeRoundTrip/N    the OpenSSL round trip of the same sizes, its peak likewise
//   ControlLargeDirect/N       the same round trip invoked straight through IDispatch with the
//                              strings held by the caller: the control's own memory and time
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <objbase.h>
#include <platform_host.h>

#include "base64_text.h"
#include "direct_call.h"
#include "gost2012_pair.h"
#include "peak_rss.h"
#include "script_host.h"
#include "setup.h"
#include "temp_dir.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using bench::Base64;

struct World {
    std::string dir;
    std::unique_ptr<morvell::ScriptHost> host;
    std::u16string cert_text;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    const EVP_CIPHER* cipher = nullptr;
};

World* Get() {
    static World* w = nullptr;
    if (w) return w;
    w = new World;
    std::string tmpl_path = morvell::test::TempPattern("morvell-bench-env");
    char* tmpl = tmpl_path.data();
    w->dir = mkdtemp(tmpl);
    setenv("MORVELL_HOME", w->dir.c_str(), 1);
    std::ofstream(w->dir + "/gost.cnf")
        << "openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\nengine_id = gost\n"
           "default_algorithms = ALL\nCRYPT_PARAMS = id-Gost28147-89-CryptoPro-A-ParamSet\n";
    setenv("OPENSSL_CONF", (w->dir + "/gost.cnf").c_str(), 1);
    const std::string d = w->dir;
    std::string cmd = "openssl genpkey -algorithm gost2001 -pkeyopt paramset:XA -out " + d +
                      "/k.pem 2>/dev/null && openssl req -new -x509 -key " + d +
                      "/k.pem -subj /CN=Bench/O=Morvell/C=RU -days 30 -out " + d +
                      "/c.pem 2>/dev/null && openssl x509 -in " + d + "/c.pem -outform DER -out " +
                      d + "/c.der && openssl pkey -in " + d + "/k.pem -outform DER -out " + d +
                      "/k.p8";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "bench: OpenSSL with the GOST engine is needed\n");
        std::exit(1);
    }
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    FILE* kf = std::fopen((d + "/k.pem").c_str(), "r");
    FILE* cf = std::fopen((d + "/c.pem").c_str(), "r");
    w->key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
    w->cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
    std::fclose(kf);
    std::fclose(cf);
    w->cipher = EVP_get_cipherbyname("gost89");

    std::vector<morvell::SetupStep> steps;
    std::string error;
    morvell::Setup(&steps, &error);
    // The same key in our container, the certificate in MY bound to it.
    std::string der = ReadAll(d + "/c.der"), p8 = ReadAll(d + "/k.p8");
    std::filesystem::remove(d + "/k.p8");
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                    (const BYTE*)der.data(), DWORD(der.size()));
    const CRYPT_OBJID_BLOB& params = c->pCertInfo->SubjectPublicKeyInfo.Algorithm.Parameters;
    std::vector<BYTE> blob = {
        PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0, 0x24, 0xaa, 0, 0, 'M', 'A', 'G', '2', 0, 2, 0, 0};
    blob.insert(blob.end(), params.pbData, params.pbData + params.cbData);
    blob.insert(blob.end(), p8.end() - 32, p8.end());
    HCRYPTPROV prov = 0;
    HCRYPTKEY k = 0;
    if (!CryptAcquireContextW(&prov, u"bench-recipient", nullptr, PROV_GOST_2001_DH,
                              CRYPT_NEWKEYSET) ||
        !CryptImportKey(prov, blob.data(), DWORD(blob.size()), 0, 0, &k)) {
        std::fprintf(stderr, "bench: key import failed\n");
        std::exit(1);
    }
    SecureZeroMemory(blob.data(), blob.size());
    CryptDestroyKey(k);
    CryptReleaseContext(prov, 0);
    std::u16string container = u"bench-recipient";
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container.data();
    info.dwProvType = PROV_GOST_2001_DH;
    info.dwKeySpec = AT_KEYEXCHANGE;
    CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    HCERTSTORE my =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(my, 0);
    CertFreeCertificateContext(c);
    w->cert_text = platform::WideFromUtf8(Base64(der));
    CoInitialize(nullptr);
    HRESULT hr;
    w->host = morvell::ScriptHost::Create(&hr);
    if (!w->host) {
        std::fprintf(stderr, "bench: the control cannot be created\n");
        std::exit(1);
    }
    return w;
}

std::string Data(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 131);
    return s;
}

void ControlRoundTrips(benchmark::State& state, const std::u16string& cert_text) {
    World* w = Get();
    const std::string data = Data(size_t(state.range(0)));
    const std::u16string text = platform::WideFromUtf8(Base64(data));
    for (auto _ : state) {
        morvell::CallOutcome env =
            w->host->Call(u"EncryptMessage",
                          {morvell::CallArg::String(text), morvell::CallArg::String(cert_text)});
        morvell::CallOutcome plain =
            w->host->Call(u"DecryptMessage", {morvell::CallArg::String(env.text)});
        if (plain.text.empty()) state.SkipWithError("no round trip");
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_ControlEncryptDecrypt(benchmark::State& state) {
    ControlRoundTrips(state, Get()->cert_text);
}

// The two halves apart, to show where the time of the round trip goes.
void BM_ControlEncryptOnly(benchmark::State& state) {
    World* w = Get();
    const std::u16string text = platform::WideFromUtf8(Base64(Data(size_t(state.range(0)))));
    for (auto _ : state) {
        morvell::CallOutcome env =
            w->host->Call(u"EncryptMessage",
                          {morvell::CallArg::String(text), morvell::CallArg::String(w->cert_text)});
        if (env.text.empty()) state.SkipWithError("no envelope");
        benchmark::DoNotOptimize(env);
    }
}

void BM_ControlDecryptOnly(benchmark::State& state) {
    World* w = Get();
    const std::u16string text = platform::WideFromUtf8(Base64(Data(size_t(state.range(0)))));
    morvell::CallOutcome env =
        w->host->Call(u"EncryptMessage",
                      {morvell::CallArg::String(text), morvell::CallArg::String(w->cert_text)});
    for (auto _ : state) {
        morvell::CallOutcome plain =
            w->host->Call(u"DecryptMessage", {morvell::CallArg::String(env.text)});
        if (plain.text.empty()) state.SkipWithError("no plaintext");
        benchmark::DoNotOptimize(plain);
    }
}

// One ephemeral key made and exported, as every recipient of an envelope needs: the part of
// EncryptMessage that the provider's key generation decides.
void BM_ProviderEphemeralKey(benchmark::State& state) {
    Get();
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT)) {
        state.SkipWithError("no provider");
        return;
    }
    BYTE blob[256];
    for (auto _ : state) {
        HCRYPTKEY k = 0;
        DWORD n = sizeof blob;
        if (!CryptGenKey(prov, CALG_DH_EL_EPHEM, 0, &k) ||
            !CryptExportKey(k, 0, PUBLICKEYBLOB, 0, blob, &n))
            state.SkipWithError("no ephemeral key");
        CryptDestroyKey(k);
    }
    CryptReleaseContext(prov, 0);
}

void OpensslRoundTrips(benchmark::State& state, X509* cert, EVP_PKEY* key) {
    World* w = Get();
    const std::string data = Data(size_t(state.range(0)));
    for (auto _ : state) {
        BIO* in = BIO_new_mem_buf(data.data(), int(data.size()));
        CMS_ContentInfo* cms = CMS_encrypt(nullptr, nullptr, w->cipher, CMS_BINARY | CMS_PARTIAL);
        // CMS_KEY_PARAM: the recipient's key context is set up here rather than through the
        // engine's ASN.1 control, which engine 3.0.1 refuses ("ctrl failure").
        bool ok = cms && CMS_add1_recipient_cert(cms, cert, CMS_KEY_PARAM) &&
                  CMS_final(cms, in, nullptr, CMS_BINARY) == 1;
        unsigned char* der = nullptr;
        int n = ok ? i2d_CMS_ContentInfo(cms, &der) : 0;
        CMS_ContentInfo_free(cms);
        BIO_free(in);
        const unsigned char* p = der;
        CMS_ContentInfo* back = n > 0 ? d2i_CMS_ContentInfo(nullptr, &p, n) : nullptr;
        BIO* out = BIO_new(BIO_s_mem());
        ok = back && CMS_decrypt(back, key, cert, nullptr, out, CMS_BINARY) == 1 &&
             BIO_ctrl_pending(out) == data.size();
        CMS_ContentInfo_free(back);
        BIO_free(out);
        OPENSSL_free(der);
        if (!ok) {
            ERR_print_errors_fp(stderr);
            state.SkipWithError("OpenSSL round trip failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_OpensslEncryptDecrypt(benchmark::State& state) {
    World* w = Get();
    OpensslRoundTrips(state, w->cert, w->key);
}

// A 2012 recipient of `bits` both sides share, made and bound as the 2001 one is.
struct Recipient2012 {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::u16string cert_text;

    bool Setup(int bits) {
        bench2012::SharedPair pair;
        const bool ok = bench2012::Make(
            Get()->dir, "r" + std::to_string(bits), bits, "/CN=Bench2012/O=Morvell/C=RU",
            u"bench-recipient-" + platform::WideFromUtf8(std::to_string(bits)), &pair);
        key = pair.key;
        cert = pair.cert;
        cert_text = platform::WideFromUtf8(Base64(pair.der));
        return ok;
    }
};

Recipient2012& Recipient(int bits) {
    static Recipient2012 r[2];
    static bool ready[2] = {r[0].Setup(256), r[1].Setup(512)};
    const int i = bits == 512 ? 1 : 0;
    if (!ready[i]) {
        std::fprintf(stderr, "bench: the %d-bit 2012 recipient cannot be set up\n", bits);
        std::exit(1);
    }
    return r[i];
}

void BM_ControlEncryptDecrypt2012(benchmark::State& state) {
    ControlRoundTrips(state, Recipient(int(state.range(1))).cert_text);
}

void BM_OpensslEncryptDecrypt2012(benchmark::State& state) {
    Recipient2012& r = Recipient(int(state.range(1)));
    OpensslRoundTrips(state, r.cert, r.key);
}

// Large messages: the per-byte cost from 1 KiB to 50 MB and the memory a call needs. The
// peak counts everything the calls add above what was resident with the input made.
void BM_ControlLargeRoundTrip(benchmark::State& state) {
    World* w = Get();
    const std::u16string text = platform::WideFromUtf8(Base64(Data(size_t(state.range(0)))));
    auto round_trip = [&] {
        morvell::CallOutcome env =
            w->host->Call(u"EncryptMessage",
                          {morvell::CallArg::String(text), morvell::CallArg::String(w->cert_text)});
        return w->host->Call(u"DecryptMessage", {morvell::CallArg::String(env.text)}).text;
    };
    {
        // The control's text is in lines of 76: the same characters once CR LF are taken out.
        std::u16string back = round_trip();
        back.erase(std::remove(back.begin(), back.end(), u'\r'), back.end());
        back.erase(std::remove(back.begin(), back.end(), u'\n'), back.end());
        if (back != text) {
            state.SkipWithError("the round trip changed the message");
            return;
        }
    }
    bench::PeakRss peak;
    for (auto _ : state)
        if (round_trip().empty()) state.SkipWithError("no round trip");
    peak.Report(state, double(text.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_ControlLargeDirect(benchmark::State& state) {
    World* w = Get();
    const std::u16string text = platform::WideFromUtf8(Base64(Data(size_t(state.range(0)))));
    BSTR message = SysAllocStringLen(text.data(), UINT(text.size()));
    BSTR cert = SysAllocStringLen(w->cert_text.data(), UINT(w->cert_text.size()));
    bench::PeakRss peak;
    for (auto _ : state) {
        BSTR env = bench::InvokeText(w->host->dispatch(), u"EncryptMessage", {message, cert});
        BSTR plain =
            env ? bench::InvokeText(w->host->dispatch(), u"DecryptMessage", {env}) : nullptr;
        if (SysStringLen(plain) < text.size()) state.SkipWithError("no round trip");
        SysFreeString(env);
        SysFreeString(plain);
    }
    peak.Report(state, double(text.size()));
    SysFreeString(message);
    SysFreeString(cert);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// One OpenSSL round trip of data as OpensslRoundTrips makes it; false when it fails.
bool OpensslRoundTrip(const std::string& data, const World& w) {
    BIO* in = BIO_new_mem_buf(data.data(), int(data.size()));
    CMS_ContentInfo* cms = CMS_encrypt(nullptr, nullptr, w.cipher, CMS_BINARY | CMS_PARTIAL);
    bool ok = cms && CMS_add1_recipient_cert(cms, w.cert, CMS_KEY_PARAM) &&
              CMS_final(cms, in, nullptr, CMS_BINARY) == 1;
    unsigned char* der = nullptr;
    int n = ok ? i2d_CMS_ContentInfo(cms, &der) : 0;
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    const unsigned char* p = der;
    CMS_ContentInfo* back = n > 0 ? d2i_CMS_ContentInfo(nullptr, &p, n) : nullptr;
    BIO* out = BIO_new(BIO_s_mem());
    ok = back && CMS_decrypt(back, w.key, w.cert, nullptr, out, CMS_BINARY) == 1 &&
         BIO_ctrl_pending(out) == data.size();
    CMS_ContentInfo_free(back);
    BIO_free(out);
    OPENSSL_free(der);
    return ok;
}

// OpenSSL is given the bytes (no Base64 is part of its work); its peak is measured over the
// same Base64 length as ours for a like-for-like ratio.
void BM_OpensslLargeRoundTrip(benchmark::State& state) {
    World* w = Get();
    const std::string data = Data(size_t(state.range(0)));
    const double text_size = double((data.size() + 2) / 3 * 4);
    bench::PeakRss peak;
    for (auto _ : state) {
        if (!OpensslRoundTrip(data, *w)) {
            ERR_print_errors_fp(stderr);
            state.SkipWithError("OpenSSL round trip failed");
            break;
        }
    }
    peak.Report(state, text_size);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_ControlEncryptDecrypt)->Arg(1024)->Arg(500000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControlEncryptOnly)->Arg(1024)->Arg(500000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControlDecryptOnly)->Arg(1024)->Arg(500000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProviderEphemeralKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslEncryptDecrypt)->Arg(1024)->Arg(500000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControlEncryptDecrypt2012)
    ->Args({500000, 256})
    ->Args({500000, 512})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControlLargeRoundTrip)
    ->Arg(1024)
    ->Arg(5000000)
    ->Arg(50000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControlLargeDirect)
    ->Arg(1024)
    ->Arg(5000000)
    ->Arg(50000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslLargeRoundTrip)
    ->Arg(1024)
    ->Arg(5000000)
    ->Arg(50000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslEncryptDecrypt2012)
    ->Args({500000, 256})
    ->Args({500000, 512})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (World* w = Get()) {
        w->host.reset();
        std::error_code ec;
        std::filesystem::remove_all(w->dir, ec);
    }
    return 0;
}
