// Kuznyechik and Magma CTR-ACPKM on 1 MiB: ours (the provider's sources) against OpenSSL's GOST
// engine through EVP, both with the `enc` sections (4 KiB, 1 KiB) so that both change keys as
// often. The engine is loaded through a configuration file of our own; when it cannot be, its
// benchmarks report that they were skipped.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gost_modes.h"
#include "temp_dir.h"

namespace {

constexpr size_t kBytes = 1 << 20;
const uint8_t kKey[32] = {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22,
                          0x33, 0x44, 0x55, 0x66, 0x77, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54,
                          0x32, 0x10, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const uint8_t kIv[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xce, 0xf0};

const std::vector<uint8_t>& Data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> v(kBytes);
        for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 167 + (i >> 9));
        return v;
    }();
    return data;
}

// The engine's cipher by name, once; null when the engine does not load.
const EVP_CIPHER* EngineCipher(const char* name) {
    static const bool loaded = [] {
        std::string path_path = morvell::test::TempPattern("gost2015-bench");
        char* path = path_path.data();
        const int fd = mkstemp(path);
        if (fd < 0) return false;
        const std::string conf =
            "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
            "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
            "default_algorithms = ALL\n";
        const bool written = write(fd, conf.data(), conf.size()) == ssize_t(conf.size());
        close(fd);
        OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new();
        const bool ok = written && settings &&
                        OPENSSL_INIT_set_config_filename(settings, path) == 1 &&
                        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, settings) == 1;
        OPENSSL_INIT_free(settings);
        unlink(path);
        return ok;
    }();
    return loaded ? EVP_get_cipherbyname(name) : nullptr;
}

void Ours(benchmark::State& state, gostcsp::CipherKind kind, size_t section) {
    std::vector<uint8_t> out(kBytes);
    const size_t iv_len = kind == gostcsp::CipherKind::kKuznyechik ? 8 : 4;
    for (auto _ : state) {
        gostcsp::Ctr ctr;
        if (!ctr.Start(*gostcsp::NewCipher(kind, kKey), kIv, iv_len, section) ||
            !ctr.Update(Data().data(), out.data(), kBytes))
            state.SkipWithError("ctr");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void Engine(benchmark::State& state, const char* name) {
    const EVP_CIPHER* cipher = EngineCipher(name);
    if (cipher == nullptr) {
        std::fprintf(stderr, "OpenSSL's GOST engine (%s) could not be loaded: skipped\n", name);
        state.SkipWithError("OpenSSL's GOST engine could not be loaded: skipped");
        return;
    }
    std::vector<uint8_t> out(kBytes + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0, m = 0;
        if (EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, kIv) != 1 ||
            EVP_EncryptUpdate(ctx, out.data(), &n, Data().data(), int(kBytes)) != 1 ||
            EVP_EncryptFinal_ex(ctx, out.data() + n, &m) != 1)
            state.SkipWithError("EVP");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_KuznyechikCtrAcpkm_Morvell(benchmark::State& state) {
    Ours(state, gostcsp::CipherKind::kKuznyechik, gostcsp::kKuznyechikSection);
}
void BM_KuznyechikCtrAcpkm_OpenSSL(benchmark::State& state) {
    Engine(state, "kuznyechik-ctr-acpkm");
}
void BM_MagmaCtrAcpkm_Morvell(benchmark::State& state) {
    Ours(state, gostcsp::CipherKind::kMagma, gostcsp::kMagmaSection);
}
void BM_MagmaCtrAcpkm_OpenSSL(benchmark::State& state) { Engine(state, "magma-ctr-acpkm"); }

BENCHMARK(BM_KuznyechikCtrAcpkm_Morvell);
BENCHMARK(BM_KuznyechikCtrAcpkm_OpenSSL);
BENCHMARK(BM_MagmaCtrAcpkm_Morvell);
BENCHMARK(BM_MagmaCtrAcpkm_OpenSSL);

}  // namespace

BENCHMARK_MAIN();
