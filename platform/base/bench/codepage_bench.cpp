// WideCharToMultiByte / MultiByteToWideChar on 1 MiB of text: Base64 (the control's most
// common input, all ASCII) and Russian prose, in windows-1251 and UTF-8, against glibc's iconv
// doing the same conversion. Bytes processed are the UTF-16 input or the narrow input.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdlib>
#include <string>

#include "windows.h"

namespace {

constexpr size_t kChars = 1 << 20;

std::u16string Repeat(const std::u16string& unit) {
    std::u16string s;
    while (s.size() < kChars) s += unit;
    s.resize(kChars);
    return s;
}

const std::u16string& Base64Text() {
    static const std::u16string s =
        Repeat(u"MIIBkzCCAT+gAwIBAgIQRmQxXvAzsU2bH0r6o2PaIzAKBgYqhQMCAgMFADBVMQsw\r\n");
    return s;
}

const std::u16string& Russian() {
    static const std::u16string s =
        Repeat(u"Сертификат открытого ключа подписи, выданный удостоверяющим центром. ");
    return s;
}

void ToNarrow(benchmark::State& state, UINT cp, const std::u16string& text) {
    std::string out(text.size() * 4, '\0');
    for (auto _ : state) {
        int n = WideCharToMultiByte(cp, 0, text.data(), (int)text.size(), out.data(),
                                    (int)out.size(), nullptr, nullptr);
        if (n <= 0) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * text.size() * 2);
}

void ToWide(benchmark::State& state, UINT cp, const std::u16string& text) {
    std::string narrow(text.size() * 4, '\0');
    narrow.resize(WideCharToMultiByte(cp, 0, text.data(), (int)text.size(), narrow.data(),
                                      (int)narrow.size(), nullptr, nullptr));
    std::u16string out(narrow.size(), u'\0');
    for (auto _ : state) {
        int n = MultiByteToWideChar(cp, 0, narrow.data(), (int)narrow.size(), out.data(),
                                    (int)out.size());
        if (n <= 0) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * narrow.size());
}

void Iconv(benchmark::State& state, const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) std::abort();
    std::string out(in.size() * 4, '\0');
    for (auto _ : state) {
        char* ip = const_cast<char*>(in.data());
        char* op = out.data();
        size_t il = in.size(), ol = out.size();
        if (iconv(cd, &ip, &il, &op, &ol) == (size_t)-1) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(state.iterations() * in.size());
}

std::string Bytes(const std::u16string& s) {
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

std::string Narrow(UINT cp, const std::u16string& s) {
    std::string out(s.size() * 4, '\0');
    out.resize(WideCharToMultiByte(cp, 0, s.data(), (int)s.size(), out.data(), (int)out.size(),
                                   nullptr, nullptr));
    return out;
}

void BM_Base64_ToAnsi1251(benchmark::State& s) { ToNarrow(s, 1251, Base64Text()); }
void BM_Base64_FromAnsi1251(benchmark::State& s) { ToWide(s, 1251, Base64Text()); }
void BM_Russian_To1251(benchmark::State& s) { ToNarrow(s, 1251, Russian()); }
void BM_Russian_From1251(benchmark::State& s) { ToWide(s, 1251, Russian()); }
void BM_Russian_ToUtf8(benchmark::State& s) { ToNarrow(s, CP_UTF8, Russian()); }
void BM_Russian_FromUtf8(benchmark::State& s) { ToWide(s, CP_UTF8, Russian()); }
void BM_Base64_ToUtf8(benchmark::State& s) { ToNarrow(s, CP_UTF8, Base64Text()); }
void BM_Base64_FromUtf8(benchmark::State& s) { ToWide(s, CP_UTF8, Base64Text()); }
void BM_Iconv_Base64_To1251(benchmark::State& s) {
    Iconv(s, "CP1251", "UTF-16LE", Bytes(Base64Text()));
}
void BM_Iconv_Russian_To1251(benchmark::State& s) {
    Iconv(s, "CP1251", "UTF-16LE", Bytes(Russian()));
}
void BM_Iconv_Russian_From1251(benchmark::State& s) {
    Iconv(s, "UTF-16LE", "CP1251", Narrow(1251, Russian()));
}
void BM_Iconv_Russian_FromUtf8(benchmark::State& s) {
    Iconv(s, "UTF-16LE", "UTF-8", Narrow(CP_UTF8, Russian()));
}

BENCHMARK(BM_Base64_ToAnsi1251);
BENCHMARK(BM_Base64_FromAnsi1251);
BENCHMARK(BM_Russian_To1251);
BENCHMARK(BM_Russian_From1251);
BENCHMARK(BM_Russian_ToUtf8);
BENCHMARK(BM_Russian_FromUtf8);
BENCHMARK(BM_Base64_ToUtf8);
BENCHMARK(BM_Base64_FromUtf8);
BENCHMARK(BM_Iconv_Base64_To1251);
BENCHMARK(BM_Iconv_Russian_To1251);
BENCHMARK(BM_Iconv_Russian_From1251);
BENCHMARK(BM_Iconv_Russian_FromUtf8);

}  // namespace

BENCHMARK_MAIN();
