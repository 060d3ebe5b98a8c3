// Base64 throughput on 500,000 bytes, ours against OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock.
// Ours writes and reads the full layout (76-character lines, CR LF) and skips per character;
// OpenSSL's block functions make and take one unbroken line. Bytes processed are the binary
// bytes in every case, so the figures compare directly.
#include "common/Base64.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

namespace {

constexpr int kBytes = 500000;

const std::vector<BYTE>& Data() {
    static const std::vector<BYTE> data = [] {
        std::vector<BYTE> v(kBytes);
        std::mt19937 rng(1);
        for (auto& b : v) b = static_cast<BYTE>(rng());
        return v;
    }();
    return data;
}

std::vector<char> OurText() {
    std::vector<char> text(Base64RequiredLength(kBytes));
    int n = static_cast<int>(text.size());
    if (!Base64Encode(Data().data(), kBytes, text.data(), &n)) std::abort();
    text.resize(n);
    return text;
}

void BM_Encode_Morvell(benchmark::State& state) {
    std::vector<char> out(Base64RequiredLength(kBytes));
    for (auto _ : state) {
        int n = static_cast<int>(out.size());
        if (!Base64Encode(Data().data(), kBytes, out.data(), &n)) state.SkipWithError("encode");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_Encode_OpenSSL(benchmark::State& state) {
    std::vector<unsigned char> out(4 * ((kBytes + 2) / 3) + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), Data().data(), kBytes));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_Decode_Morvell(benchmark::State& state) {
    const std::vector<char> text = OurText();
    std::vector<BYTE> out(2 * text.size());
    for (auto _ : state) {
        int n = static_cast<int>(out.size());
        if (!Base64Decode(text.data(), static_cast<int>(text.size()), out.data(), &n) ||
            n != kBytes)
            state.SkipWithError("decode");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

// The same unbroken text OpenSSL decodes below, for a like-for-like figure.
void BM_Decode_Morvell_OneLine(benchmark::State& state) {
    std::vector<char> text(4 * ((kBytes + 2) / 3) + 1);
    const int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), Data().data(), kBytes);
    std::vector<BYTE> out(kBytes);
    for (auto _ : state) {
        int n = static_cast<int>(out.size());
        if (!Base64Decode(text.data(), len, out.data(), &n) || n != kBytes)
            state.SkipWithError("decode");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_Decode_OpenSSL(benchmark::State& state) {
    std::vector<unsigned char> text(4 * ((kBytes + 2) / 3) + 1);
    const int len = EVP_EncodeBlock(text.data(), Data().data(), kBytes);
    std::vector<unsigned char> out(len);
    for (auto _ : state) {
        if (EVP_DecodeBlock(out.data(), text.data(), len) < kBytes) state.SkipWithError("decode");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

BENCHMARK(BM_Encode_Morvell);
BENCHMARK(BM_Encode_OpenSSL);
BENCHMARK(BM_Decode_Morvell);
BENCHMARK(BM_Decode_Morvell_OneLine);
BENCHMARK(BM_Decode_OpenSSL);

}  // namespace

BENCHMARK_MAIN();
