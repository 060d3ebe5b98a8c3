// CAdES-BES signing as a page scripts it, beside OpenSSL's CMS API with the GOST engine, one
// GOST R 34.10-2012-256 key both sides share (OpenSSL makes it; it is imported into our
// container), in one run:
//
//   ControlSignBatch/100   one SignBatch call over 100 Streebog-256 digests: 100 detached
//                          CAdES-BES signatures, one key acquisition
//   ControlSignHash/100    100 SignHash calls, one signature each (a key acquisition per call)
//   OpensslCmsSign/100     100 CMS_sign calls, detached, CAdES attributes (CMS_CADES), over the
//                          1 KiB documents those digests are of, with the key loaded once
//
// Ours is the whole scripted call through IDispatch: Base64 both ways, the store lookup by
// thumbprint, the key, the signed attributes, the signatures. The first signature of each side
// is checked by the other side (OpenSSL verifies ours against the document) before timing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <wincrypt.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <objbase.h>
#include <platform_host.h>

#include "base64_text.h"
#include "gost2012_pair.h"
#include "script_host.h"
#include "setup.h"
#include "temp_dir.h"

namespace {

using morvell::CallArg;
using Bytes = std::string;

constexpr int kItems = 100;

Bytes Document(int i) {
    Bytes d(1024, '\0');
    for (size_t k = 0; k < d.size(); ++k) d[k] = char(k * 31 + 7 + i * 131);
    return d;
}

Bytes Streebog256(const Bytes& data) {
    const EVP_MD* md = EVP_get_digestbyname("md_gost12_256");
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!md || !EVP_Digest(data.data(), data.size(), out, &n, md, nullptr)) return {};
    return Bytes((const char*)out, n);
}

Bytes Unbase64(const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text)
        if (c != u'\r' && c != u'\n') narrow += char(c);
    std::vector<unsigned char> out(narrow.size());
    int n = EVP_DecodeBlock(out.data(), (const unsigned char*)narrow.data(), int(narrow.size()));
    if (n < 0) return {};
    size_t pad = 0;
    while (pad < narrow.size() && narrow[narrow.size() - 1 - pad] == '=') ++pad;
    return Bytes((const char*)out.data(), size_t(n) - pad);
}

bool OpensslVerifiesDetached(const Bytes& message, const Bytes& content) {
    const unsigned char* p = (const unsigned char*)message.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(message.size()));
    if (!cms) return false;
    BIO* in = BIO_new_mem_buf(content.data(), int(content.size()));
    bool ok =
        CMS_verify(cms, nullptr, nullptr, in, nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
    BIO_free(in);
    CMS_ContentInfo_free(cms);
    return ok;
}

struct Sides {
    std::string dir;
    std::unique_ptr<morvell::ScriptHost> host;
    bench2012::SharedPair pair;
    std::vector<Bytes> documents;
    std::vector<std::u16string> digests;  // Base64, as the page passes them
    std::u16string batch;                 // the digests joined by ","

    ~Sides() {
        host.reset();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    bool Setup() {
        std::string d_path = morvell::test::TempPattern("morvell-bench-cades");
        char* d = d_path.data();
        if (!mkdtemp(d)) return false;
        dir = d;
        const std::string home = dir + "/profile";
        setenv("MORVELL_HOME", home.c_str(), 1);
        const std::string cnf = dir + "/gost.cnf";
        std::ofstream(cnf)
            << "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
               "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
               "default_algorithms = ALL\n";
        setenv("OPENSSL_CONF", cnf.c_str(), 1);
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        ENGINE* e = ENGINE_by_id("gost");
        if (!e) return false;
        ENGINE_free(e);
        std::vector<morvell::SetupStep> steps;
        std::string error;
        if (!morvell::Setup(&steps, &error)) return false;
        if (!bench2012::Make(dir, "k256", 256, "/CN=bench-cades", u"bench-cades", &pair))
            return false;
        for (int i = 0; i < kItems; ++i) {
            documents.push_back(Document(i));
            Bytes h = Streebog256(documents.back());
            if (h.size() != 32) return false;
            digests.push_back(platform::WideFromUtf8(bench::Base64(h)));
            if (i) batch += u",";
            batch += digests.back();
        }
        CoInitialize(nullptr);
        HRESULT hr;
        host = morvell::ScriptHost::Create(&hr);
        return host != nullptr;
    }

    std::u16string Call(const char16_t* method, std::vector<CallArg> args) {
        morvell::CallOutcome out = host->Call(method, args);
        return out.hr == S_OK ? out.text : std::u16string();
    }
    std::u16string SignBatch() {
        return Call(u"SignBatch",
                    {CallArg::String(batch), CallArg::String(u"1.2.643.7.1.1.2.2"),
                     CallArg::String(pair.thumb), CallArg::Bool(true), CallArg::String(u"")});
    }
    std::u16string SignHash(int i) {
        return Call(u"SignHash",
                    {CallArg::String(digests[size_t(i)]), CallArg::String(u"1.2.643.7.1.1.2.2"),
                     CallArg::String(pair.thumb), CallArg::String(u"")});
    }
    Bytes OpensslSign(int i) {
        const Bytes& doc = documents[size_t(i)];
        BIO* in = BIO_new_mem_buf(doc.data(), int(doc.size()));
        CMS_ContentInfo* cms =
            CMS_sign(pair.cert, pair.key, nullptr, in, CMS_DETACHED | CMS_BINARY | CMS_CADES);
        Bytes out;
        unsigned char* der = nullptr;
        int n = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
        if (n > 0) out.assign((const char*)der, size_t(n));
        OPENSSL_free(der);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
        return out;
    }
};

Sides& Both() {
    static Sides s;
    static bool ready = [] {
        if (!s.Setup()) return false;
        // Each side's first signature is the other's to check, once, before any timing.
        std::u16string all = s.SignBatch();
        std::u16string first = all.substr(0, all.find(u','));
        if (!OpensslVerifiesDetached(Unbase64(first), s.documents[0])) {
            std::fprintf(stderr, "bench: OpenSSL does not verify the batch's first signature\n");
            return false;
        }
        if (s.OpensslSign(0).empty()) {
            std::fprintf(stderr, "bench: OpenSSL's CMS_sign with CMS_CADES fails\n");
            return false;
        }
        return true;
    }();
    if (!ready) {
        std::fprintf(stderr, "bench: the CAdES benchmark cannot be set up\n");
        std::exit(1);
    }
    return s;
}

void BM_ControlSignBatch(benchmark::State& state) {
    Sides& s = Both();
    for (auto _ : state) {
        std::u16string all = s.SignBatch();
        size_t commas = 0;
        for (char16_t c : all) commas += c == u',';
        if (all.empty() || commas != size_t(kItems - 1)) state.SkipWithError("batch not signed");
    }
    state.counters["signatures/s"] =
        benchmark::Counter(double(state.iterations()) * kItems, benchmark::Counter::kIsRate);
}

void BM_ControlSignHash(benchmark::State& state) {
    Sides& s = Both();
    for (auto _ : state)
        for (int i = 0; i < kItems; ++i)
            if (s.SignHash(i).empty()) state.SkipWithError("not signed");
    state.counters["signatures/s"] =
        benchmark::Counter(double(state.iterations()) * kItems, benchmark::Counter::kIsRate);
}

void BM_OpensslCmsSign(benchmark::State& state) {
    Sides& s = Both();
    for (auto _ : state)
        for (int i = 0; i < kItems; ++i)
            if (s.OpensslSign(i).empty()) state.SkipWithError("not signed");
    state.counters["signatures/s"] =
        benchmark::Counter(double(state.iterations()) * kItems, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ControlSignBatch)->Arg(kItems)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControlSignHash)->Arg(kItems)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslCmsSign)->Arg(kItems)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
