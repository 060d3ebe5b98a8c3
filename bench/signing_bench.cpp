// Signing and verification as a page scripts them, beside OpenSSL's CMS API with the GOST
// engine on the same machine, in one run:
//
//   ControlSignCheck/1024   SignUTF8TextMsg + CheckSignature of 1 KiB, one round trip each
//   OpensslSignVerify/1024  CMS_sign + CMS_verify of the same
//   ControlSignFile/500000  SignFile of a 500,000-byte file
//   OpensslSign/500000      CMS_sign of the same bytes
//   ControlCheck/500000     CheckSignature of a message carrying 500,000 bytes
//   OpensslVerify/500000    CMS_verify of OpenSSL's message over the same bytes
//
// The same round trip with GOST R 34.10-2012 keys, one key pair both sides use (OpenSSL makes
// it and its self-signed certificate, the key is imported into our container); the last
// argument is the key's size, 256 on CryptoPro-A (TC26-256-B), 512 on TC26-512-A:
//
//   ControlSignCheck2012/1024/256   SignUTF8TextMsg + CheckSignature of 1 KiB, Streebog-256
//   OpensslSignVerify2012/1024/256  CMS_sign + CMS_verify of the same with md_gost12_256
//   ControlSignCheck2012/1024/512   the same with a 512-bit key and Streebog-512
//   OpensslSignVerify2012/1024/512  and OpenSSL's with md_gost12_512
//
//   ControlLargeSignCheck/N   SignUTF8TextMsg + CheckSignature of 1 KiB to 50 MB, with the peak
//                             resident memory the calls add ÷ the Base64 input's length
//   OpensslLargeSignVerify/N  CMS_sign + CMS_verify of the same sizes, its peak likewise
//   ControlLargeDirect/N      the same round trip invoked straight through IDispatch with the
//                             strings held by the caller: the control's own memory and time
//
// Ours is the whole scripted call through IDispatch: Base64 both ways, the store lookup by
// thumbprint, key loading, the report. OpenSSL's key and certificate are loaded once; it signs
// with CMS_BINARY | CMS_NOATTR and verifies with CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY.
// The platform remembers the outcome of the last message verified on the thread (the control
// verifies each message twice), so ControlCheck alternates two messages.
// The engine API is deprecated in OpenSSL 3 but is how the GOST engine is reached.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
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

using morvell::CallArg;
using Bytes = std::string;

Bytes Data(size_t n) {
    Bytes d(n, '\0');
    for (size_t i = 0; i < n; ++i) d[i] = char(i * 31 + 7 + (i >> 9));
    return d;
}

std::string Shell(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

using bench::Base64;

// Ours: a profile with the test CA and one enrolled signer, and the control from Morvell.ocx.
struct Ours {
    std::string files;  // what the control signs: beside the profile, which it never opens
    std::string home;
    std::u16string thumb;
    std::unique_ptr<morvell::ScriptHost> host;

    // The profile holds the signer's key: it goes with the run, once the control is let go.
    ~Ours() {
        host.reset();
        std::error_code ec;
        if (!files.empty()) std::filesystem::remove_all(files, ec);
    }

    bool Setup() {
        std::string dir_path = morvell::test::TempPattern("morvell-bench-signing");
        char* dir = dir_path.data();
        if (!mkdtemp(dir)) return false;
        files = dir;
        home = files + "/profile";
        setenv("MORVELL_HOME", home.c_str(), 1);
        std::vector<morvell::SetupStep> steps;
        std::string error;
        if (!morvell::Setup(&steps, &error)) return false;
        std::string bin = MORVELL_BINARY;
        Shell(bin + " ca init 2>/dev/null");
        std::string t =
            Shell(bin + " ca enrol --container bench --subject 'CN=Bench Signer,C=RU' 2>/dev/null");
        t = t.substr(0, t.find_first_of("\r\n"));
        if (t.size() != 40) return false;
        thumb = platform::WideFromUtf8(t);
        CoInitialize(nullptr);
        HRESULT hr;
        host = morvell::ScriptHost::Create(&hr);
        return host != nullptr;
    }

    std::u16string Call(const char16_t* method, std::vector<CallArg> args) {
        morvell::CallOutcome out = host->Call(method, args);
        return out.hr == S_OK ? out.text : std::u16string();
    }
    std::u16string SignText(const std::u16string& b64) {
        return Call(u"SignUTF8TextMsg",
                    {CallArg::String(b64), CallArg::String(thumb), CallArg::Bool(false)});
    }
    std::u16string SignFile(const std::string& path) {
        return Call(u"SignFile",
                    {CallArg::String(platform::WideFromUtf8(path)), CallArg::String(thumb)});
    }
    std::u16string Check(const std::u16string& message) {
        return Call(u"CheckSignature", {CallArg::String(message)});
    }
    static bool Good(const std::u16string& report) {
        return report.find(u"<Valid>true</Valid>") != std::u16string::npos;
    }
};

// Theirs: OpenSSL with the GOST engine, a key on paramset A and its certificate, loaded once.
struct Theirs {
    std::string dir;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;

    ~Theirs() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    bool Setup() {
        std::string d_path = morvell::test::TempPattern("morvell-bench-signing-ossl");
        char* d = d_path.data();
        if (!mkdtemp(d)) return false;
        dir = d;
        std::string cnf = dir + "/gost.cnf";
        std::ofstream(cnf)
            << "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
               "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
               "default_algorithms = ALL\n";
        setenv("OPENSSL_CONF", cnf.c_str(), 1);
        std::string cmd = "openssl genpkey -algorithm gost2001 -pkeyopt paramset:A -out " + dir +
                          "/k.pem 2>/dev/null && openssl req -new -x509 -key " + dir +
                          "/k.pem -subj /CN=bench -days 30 -out " + dir + "/c.pem 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) return false;
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        ENGINE* e = ENGINE_by_id("gost");
        if (!e) return false;
        ENGINE_free(e);
        FILE* kf = std::fopen((dir + "/k.pem").c_str(), "r");
        FILE* cf = std::fopen((dir + "/c.pem").c_str(), "r");
        if (kf) key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
        if (cf) cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
        if (kf) std::fclose(kf);
        if (cf) std::fclose(cf);
        return key && cert;
    }

    Bytes Sign(const Bytes& data) {
        BIO* in = BIO_new_mem_buf(data.data(), int(data.size()));
        CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, CMS_BINARY | CMS_NOATTR);
        Bytes out;
        if (cms) {
            unsigned char* der = nullptr;
            int n = i2d_CMS_ContentInfo(cms, &der);
            if (n > 0) out.assign((const char*)der, size_t(n));
            OPENSSL_free(der);
            CMS_ContentInfo_free(cms);
        }
        BIO_free(in);
        return out;
    }

    static bool Verify(const Bytes& message, Bytes* content) {
        const unsigned char* p = (const unsigned char*)message.data();
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(message.size()));
        if (!cms) return false;
        BIO* out = BIO_new(BIO_s_mem());
        bool ok = CMS_verify(cms, nullptr, nullptr, nullptr, out,
                             CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
        BUF_MEM* mem = nullptr;
        BIO_get_mem_ptr(out, &mem);
        if (ok && mem) content->assign(mem->data, mem->length);
        BIO_free(out);
        CMS_ContentInfo_free(cms);
        return ok;
    }
};

Ours& OurSide() {
    static Ours o;
    static bool ready = o.Setup();
    if (!ready) {
        std::fprintf(stderr, "bench: the control cannot be set up (morvell ca, Morvell.ocx)\n");
        std::exit(1);
    }
    return o;
}

Theirs& TheirSide() {
    static Theirs t;
    static bool ready = t.Setup();
    if (!ready) {
        std::fprintf(stderr, "bench: OpenSSL with the GOST engine cannot be set up\n");
        std::exit(1);
    }
    return t;
}

// A 2012 key pair of `bits` that both sides sign with: OpenSSL's key and certificate, the same
// key in our container as its exchange key, the certificate in MY bound to it.
struct Pair2012 {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::u16string thumb;

    bool Setup(int bits) {
        OurSide();
        bench2012::SharedPair pair;
        const bool ok =
            bench2012::Make(TheirSide().dir, "k" + std::to_string(bits), bits, "/CN=bench2012",
                            u"bench-2012-" + platform::WideFromUtf8(std::to_string(bits)), &pair);
        key = pair.key;
        cert = pair.cert;
        thumb = pair.thumb;
        return ok;
    }
};

Pair2012& KeyPair2012(int bits) {
    static Pair2012 pairs[2];
    static bool ready[2] = {pairs[0].Setup(256), pairs[1].Setup(512)};
    const int i = bits == 512 ? 1 : 0;
    if (!ready[i]) {
        std::fprintf(stderr, "bench: the %d-bit 2012 key pair cannot be set up\n", bits);
        std::exit(1);
    }
    return pairs[i];
}

void BM_ControlSignCheck2012(benchmark::State& state) {
    Ours& o = OurSide();
    const Pair2012& p = KeyPair2012(int(state.range(1)));
    std::u16string b64 = platform::WideFromUtf8(Base64(Data(size_t(state.range(0)))));
    for (auto _ : state) {
        std::u16string message =
            o.Call(u"SignUTF8TextMsg",
                   {CallArg::String(b64), CallArg::String(p.thumb), CallArg::Bool(false)});
        if (!Ours::Good(o.Check(message))) state.SkipWithError("does not verify");
    }
    state.counters["round_trips/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OpensslSignVerify2012(benchmark::State& state) {
    const Pair2012& p = KeyPair2012(int(state.range(1)));
    Bytes data = Data(size_t(state.range(0))), content;
    for (auto _ : state) {
        BIO* in = BIO_new_mem_buf(data.data(), int(data.size()));
        // With no digest named CMS_sign takes the key's own: md_gost12_256 or md_gost12_512.
        CMS_ContentInfo* cms = CMS_sign(p.cert, p.key, nullptr, in, CMS_BINARY | CMS_NOATTR);
        Bytes message;
        unsigned char* der = nullptr;
        int n = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
        if (n > 0) message.assign((const char*)der, size_t(n));
        OPENSSL_free(der);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
        if (!Theirs::Verify(message, &content) || content != data)
            state.SkipWithError("does not verify");
    }
    state.counters["round_trips/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ControlSignCheck(benchmark::State& state) {
    Ours& o = OurSide();
    std::u16string b64 = platform::WideFromUtf8(Base64(Data(size_t(state.range(0)))));
    for (auto _ : state) {
        std::u16string report = o.Check(o.SignText(b64));
        if (!Ours::Good(report)) state.SkipWithError("does not verify");
    }
    state.counters["round_trips/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OpensslSignVerify(benchmark::State& state) {
    Theirs& t = TheirSide();
    Bytes data = Data(size_t(state.range(0))), content;
    for (auto _ : state)
        if (!Theirs::Verify(t.Sign(data), &content)) state.SkipWithError("does not verify");
    state.counters["round_trips/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ControlSignFile(benchmark::State& state) {
    Ours& o = OurSide();
    std::string path = o.files + "/input.bin";
    std::ofstream(path, std::ios::binary) << Data(size_t(state.range(0)));
    for (auto _ : state)
        if (o.SignFile(path).empty()) state.SkipWithError("not signed");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_OpensslSign(benchmark::State& state) {
    Theirs& t = TheirSide();
    Bytes data = Data(size_t(state.range(0)));
    for (auto _ : state)
        if (t.Sign(data).empty()) state.SkipWithError("not signed");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_ControlCheck(benchmark::State& state) {
    Ours& o = OurSide();
    std::u16string b64 = platform::WideFromUtf8(Base64(Data(size_t(state.range(0)))));
    std::u16string messages[2] = {o.SignText(b64), o.SignText(b64)};
    size_t i = 0;
    for (auto _ : state)
        if (!Ours::Good(o.Check(messages[i++ & 1]))) state.SkipWithError("does not verify");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_OpensslVerify(benchmark::State& state) {
    Theirs& t = TheirSide();
    Bytes message = t.Sign(Data(size_t(state.range(0)))), content;
    for (auto _ : state)
        if (!Theirs::Verify(message, &content)) state.SkipWithError("does not verify");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Large messages: the per-byte cost from 1 KiB to 50 MB and the memory a call needs above what
// was resident with the input made.
void BM_ControlLargeSignCheck(benchmark::State& state) {
    Ours& o = OurSide();
    const std::u16string b64 = platform::WideFromUtf8(Base64(Data(size_t(state.range(0)))));
    bench::PeakRss peak;
    for (auto _ : state)
        if (!Ours::Good(o.Check(o.SignText(b64)))) state.SkipWithError("does not verify");
    peak.Report(state, double(b64.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_ControlLargeDirect(benchmark::State& state) {
    Ours& o = OurSide();
    const std::u16string b64 = platform::WideFromUtf8(Base64(Data(size_t(state.range(0)))));
    BSTR message = SysAllocStringLen(b64.data(), UINT(b64.size()));
    BSTR thumb = SysAllocStringLen(o.thumb.data(), UINT(o.thumb.size()));
    const bool detached = false;
    bench::PeakRss peak;
    for (auto _ : state) {
        BSTR sig =
            bench::InvokeText(o.host->dispatch(), u"SignUTF8TextMsg", {message, thumb}, &detached);
        BSTR report =
            sig ? bench::InvokeText(o.host->dispatch(), u"CheckSignature", {sig}) : nullptr;
        if (!report ||
            !Ours::Good(std::u16string(report, std::min<UINT>(SysStringLen(report), 200))))
            state.SkipWithError("does not verify");
        SysFreeString(sig);
        SysFreeString(report);
    }
    peak.Report(state, double(b64.size()));
    SysFreeString(message);
    SysFreeString(thumb);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// OpenSSL is given the bytes; its peak is over the same Base64 length as ours.
void BM_OpensslLargeSignVerify(benchmark::State& state) {
    Theirs& t = TheirSide();
    const Bytes data = Data(size_t(state.range(0)));
    Bytes content;
    bench::PeakRss peak;
    for (auto _ : state)
        if (!Theirs::Verify(t.Sign(data), &content)) state.SkipWithError("does not verify");
    peak.Report(state, double((data.size() + 2) / 3 * 4));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_ControlSignCheck)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslSignVerify)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControlSignCheck2012)
    ->Args({1024, 256})
    ->Args({1024, 512})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslSignVerify2012)
    ->Args({1024, 256})
    ->Args({1024, 512})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControlSignFile)->Arg(500000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslSign)->Arg(500000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControlCheck)->Arg(500000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslVerify)->Arg(500000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControlLargeSignCheck)
    ->Arg(1024)
    ->Arg(5000000)
    ->Arg(50000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControlLargeDirect)
    ->Arg(1024)
    ->Arg(5000000)
    ->Arg(50000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslLargeSignVerify)
    ->Arg(1024)
    ->Arg(5000000)
    ->Arg(50000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
