// The registry as the provider lookups read it: a key six levels down and one of its values,
// within one scripted call (answered from what the call already read), one call per two reads
// (the first checks the file), and outside any call (each read asks the file); enumerating a
// key's twenty subkeys and its counts within a call; a write and a read within a call.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform_host.h"
#include "temp_dir.h"
#include "windows.h"

namespace {

const char16_t kKey[] = u"SOFTWARE\\Bench\\Cryptography\\Defaults\\Provider\\Bench Provider";

void Check(LSTATUS rc, const char* what) {
    if (rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "bench: %s: %ld\n", what, static_cast<long>(rc));
        std::exit(1);
    }
}

// The throw-away profile, made once and removed at exit.
void Profile() {
    static std::string dir;
    if (!dir.empty()) return;
    std::string tmpl = morvell::test::TempPattern("morvell-bench-registry");
    if (mkdtemp(tmpl.data()) == nullptr) Check(ERROR_PATH_NOT_FOUND, "mkdtemp");
    dir = tmpl;
    chmod(dir.c_str(), 0700);
    std::atexit([] { std::filesystem::remove_all(dir); });
    setenv("MORVELL_HOME", dir.c_str(), 1);
    HKEY k;
    Check(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                          nullptr),
          "create");
    const std::u16string image = u"gostcsp.dll";
    Check(RegSetValueExW(k, u"Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                         static_cast<DWORD>((image.size() + 1) * sizeof(WCHAR))),
          "set");
    for (int i = 0; i < 20; ++i) {
        const std::u16string name = std::u16string(u"Sub") + static_cast<char16_t>(u'A' + i);
        HKEY sub;
        Check(
            RegCreateKeyExW(k, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            "create subkey");
        RegCloseKey(sub);
    }
    RegCloseKey(k);
}

void ReadValue() {
    HKEY k;
    Check(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k), "open");
    WCHAR buf[64];
    DWORD size = sizeof buf, type = 0;
    Check(RegQueryValueExW(k, u"Image Path", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
          "query");
    RegCloseKey(k);
}

void BM_ReadWithinOneCall(benchmark::State& state) {
    Profile();
    PlatformEnterCall();
    for (auto _ : state) ReadValue();
    PlatformLeaveCall();
}
BENCHMARK(BM_ReadWithinOneCall);

void BM_ReadTwicePerCall(benchmark::State& state) {
    Profile();
    for (auto _ : state) {
        PlatformEnterCall();
        ReadValue();
        ReadValue();
        PlatformLeaveCall();
    }
}
BENCHMARK(BM_ReadTwicePerCall);

void BM_ReadOutsideCalls(benchmark::State& state) {
    Profile();
    for (auto _ : state) ReadValue();
}
BENCHMARK(BM_ReadOutsideCalls);

void BM_EnumerateWithinOneCall(benchmark::State& state) {
    Profile();
    HKEY k;
    Check(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k), "open");
    PlatformEnterCall();
    for (auto _ : state) {
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            DWORD cch = 256;
            if (RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
        }
        DWORD subkeys = 0;
        Check(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              "info");
        if (subkeys != 20) Check(ERROR_INVALID_DATA, "subkey count");
    }
    PlatformLeaveCall();
    RegCloseKey(k);
}
BENCHMARK(BM_EnumerateWithinOneCall);

void BM_WriteThenReadWithinOneCall(benchmark::State& state) {
    Profile();
    HKEY k;
    Check(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &k), "open");
    PlatformEnterCall();
    DWORD n = 0;
    for (auto _ : state) {
        ++n;
        Check(RegSetValueExW(k, u"Counter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n),
                             sizeof n),
              "set");
        ReadValue();
    }
    PlatformLeaveCall();
    RegCloseKey(k);
}
BENCHMARK(BM_WriteThenReadWithinOneCall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
