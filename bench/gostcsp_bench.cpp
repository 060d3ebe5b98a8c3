// The GOST provider as the control uses it, through advapi and the real module in a throw-away
// profile: GOST R 34.11-94 hashing (MB/s), signing with a container key (each signature reads
// the key from keys.db, as the provider does), verification, GOST 28147-89 CFB with key meshing
// (MB/s), and VKO: a key transport's wrap and unwrap, each one agreement on the curve named.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform_host.h"
#include "wincrypt_provider.h"
#include "temp_dir.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "setup failed: %s (error %08x)\n", what, unsigned(GetLastError()));
        abort();
    }
}

struct Profile {
    std::string home;
    HCRYPTPROV container = 0;
    HCRYPTPROV verify = 0;
    HCRYPTKEY signature = 0;

    Profile() {
        std::string pattern_path = morvell::test::TempPattern("morvell-bench-csp");
        char* pattern = pattern_path.data();
        Check(mkdtemp(pattern) != nullptr, "mkdtemp");
        home = pattern;
        setenv("MORVELL_HOME", home.c_str(), 1);
        HMODULE module = LoadLibraryW(u"gostcsp.dll");
        Check(module != nullptr, "LoadLibraryW");
        auto reg = reinterpret_cast<HRESULT (*)()>(
            reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
        Check(reg && reg() == S_OK, "DllRegisterServer");
        Check(
            CryptAcquireContextW(&container, u"bench", nullptr, PROV_GOST_2001_DH, CRYPT_NEWKEYSET),
            "container");
        Check(
            CryptAcquireContextW(&verify, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT),
            "verify");
        Check(CryptGenKey(container, AT_SIGNATURE, 0, &signature), "signature key");
    }
    ~Profile() {
        CryptDestroyKey(signature);
        CryptReleaseContext(verify, 0);
        CryptReleaseContext(container, 0);
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
};

Profile& P() {
    static Profile profile;
    return profile;
}

std::vector<BYTE> Bytes(size_t n) {
    std::vector<BYTE> v(n);
    Check(CryptGenRandom(P().verify, DWORD(n), v.data()), "random");
    return v;
}

HCRYPTHASH HashOf(const std::vector<BYTE>& value) {
    HCRYPTHASH h = 0;
    Check(CryptCreateHash(P().container, CALG_GR3411, 0, 0, &h), "hash");
    Check(CryptSetHashParam(h, HP_HASHVAL, value.data(), 0), "hash value");
    return h;
}

std::vector<BYTE> PublicBlob(HCRYPTKEY key) {
    DWORD n = 0;
    Check(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &n), "export size");
    std::vector<BYTE> blob(n);
    Check(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &n), "export");
    return blob;
}

void BM_Gr3411(benchmark::State& state) {
    std::vector<BYTE> data = Bytes(size_t(state.range(0)));
    BYTE digest[32];
    for (auto _ : state) {
        HCRYPTHASH h = 0;
        CryptCreateHash(P().verify, CALG_GR3411, 0, 0, &h);
        CryptHashData(h, data.data(), DWORD(data.size()), 0);
        DWORD n = sizeof(digest);
        CryptGetHashParam(h, HP_HASHVAL, digest, &n, 0);
        CryptDestroyHash(h);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Gr3411)->Arg(1 << 20);

void BM_Sign(benchmark::State& state) {
    HCRYPTHASH h = HashOf(Bytes(32));
    BYTE sig[64];
    for (auto _ : state) {
        DWORD n = sizeof(sig);
        if (!CryptSignHashW(h, AT_SIGNATURE, nullptr, 0, sig, &n))
            state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig);
    }
    CryptDestroyHash(h);
    state.counters["sign/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& state) {
    HCRYPTHASH h = HashOf(Bytes(32));
    BYTE sig[64];
    DWORD n = sizeof(sig);
    Check(CryptSignHashW(h, AT_SIGNATURE, nullptr, 0, sig, &n), "sign");
    for (auto _ : state) {
        if (!CryptVerifySignatureW(h, sig, 64, P().signature, nullptr, 0))
            state.SkipWithError("verify failed");
    }
    CryptDestroyHash(h);
    state.counters["verify/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Verify);

// CFB on CryptoPro-A, meshing every 1024 bytes; one stream of range(0) bytes per call.
void BM_CfbEncrypt(benchmark::State& state) {
    HCRYPTKEY key = 0;
    Check(CryptGenKey(P().verify, CALG_G28147, 0, &key), "session key");
    std::vector<BYTE> data = Bytes(size_t(state.range(0)));
    for (auto _ : state) {
        DWORD n = DWORD(data.size());
        CryptEncrypt(key, 0, TRUE, 0, data.data(), &n, n);
        benchmark::DoNotOptimize(data.data());
    }
    CryptDestroyKey(key);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CfbEncrypt)->Arg(4096)->Arg(1 << 20);

const char* const kCurves[] = {"1.2.643.2.2.36.0", "1.2.643.2.2.35.2", "1.2.643.2.2.35.3"};

// VKO and wrap: a sender's agreement with a recipient's key, then the SIMPLEBLOB (one VKO,
// K(UKM), IMIT, ECB). range(0) picks the curve: XchA (Nettle), B, C (libgcrypt).
void BM_VkoWrap(benchmark::State& state) {
    const char* curve = kCurves[state.range(0)];
    state.SetLabel(curve);
    HCRYPTKEY recipient = 0, eph = 0, cek = 0;
    Check(CryptGenKey(P().verify, CALG_DH_EL_EPHEM, 0, &recipient), "recipient");
    Check(CryptSetKeyParam(recipient, KP_DHOID, reinterpret_cast<const BYTE*>(curve), 0), "curve");
    Check(CryptGenKey(P().verify, CALG_DH_EL_EPHEM, 0, &eph), "ephemeral");
    Check(CryptSetKeyParam(eph, KP_DHOID, reinterpret_cast<const BYTE*>(curve), 0), "curve");
    Check(CryptGenKey(P().verify, CALG_G28147, CRYPT_EXPORTABLE, &cek), "session key");
    std::vector<BYTE> peer = PublicBlob(recipient);
    BYTE blob[128];
    for (auto _ : state) {
        HCRYPTKEY agree = 0;
        CryptImportKey(P().verify, peer.data(), DWORD(peer.size()), eph, 0, &agree);
        DWORD n = sizeof(blob);
        if (!CryptExportKey(cek, agree, SIMPLEBLOB, 0, blob, &n))
            state.SkipWithError("wrap failed");
        CryptDestroyKey(agree);
    }
    for (HCRYPTKEY k : {recipient, eph, cek}) CryptDestroyKey(k);
    state.counters["vko/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VkoWrap)->DenseRange(0, 2);

// The recipient's side: agreement with the sender's ephemeral key and the unwrap (MAC checked).
void BM_VkoUnwrap(benchmark::State& state) {
    HCRYPTKEY recipient = 0, eph = 0, cek = 0, agree = 0;
    Check(CryptGenKey(P().verify, CALG_DH_EL_EPHEM, 0, &recipient), "recipient");
    Check(CryptGenKey(P().verify, CALG_DH_EL_EPHEM, 0, &eph), "ephemeral");
    Check(CryptGenKey(P().verify, CALG_G28147, CRYPT_EXPORTABLE, &cek), "session key");
    std::vector<BYTE> to = PublicBlob(recipient), from = PublicBlob(eph);
    Check(CryptImportKey(P().verify, to.data(), DWORD(to.size()), eph, 0, &agree), "agree");
    BYTE blob[128];
    DWORD size = sizeof(blob);
    Check(CryptExportKey(cek, agree, SIMPLEBLOB, 0, blob, &size), "wrap");
    for (auto _ : state) {
        HCRYPTKEY back = 0, key = 0;
        CryptImportKey(P().verify, from.data(), DWORD(from.size()), recipient, 0, &back);
        if (!CryptImportKey(P().verify, blob, size, back, 0, &key))
            state.SkipWithError("unwrap failed");
        CryptDestroyKey(key);
        CryptDestroyKey(back);
    }
    for (HCRYPTKEY k : {recipient, eph, cek, agree}) CryptDestroyKey(k);
    state.counters["vko/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VkoUnwrap);

}  // namespace

BENCHMARK_MAIN();
