// provider_sandbox.h — a throw-away profile with the GOST provider registered for real, and
// small helpers for the provider tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cryptprov.h"
#include "platform_host.h"
#include "windows.h"
#include "temp_dir.h"

namespace provider_test {

inline const char16_t kGostName[] = u"Morvell GOST R 34.10-2001 Cryptographic Service Provider";
inline const char16_t kProvidersKey[] = u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";

inline std::vector<BYTE> Hex(const std::string& hex) {
    std::vector<BYTE> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(BYTE(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const BYTE* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}
inline std::string ToHex(const std::vector<BYTE>& v) { return ToHex(v.data(), v.size()); }

inline std::vector<BYTE> Reversed(std::vector<BYTE> v) {
    std::reverse(v.begin(), v.end());
    return v;
}

// GostR3410-2001-PublicKeyParameters of the parameter sets the tests use.
inline const char kParamsA[] = "301206072a85030202230106072a850302021e01";
inline const char kParamsXchA[] = "301206072a85030202240006072a850302021e01";
inline const char kParamsTest[] = "301206072a85030202230006072a850302021e01";

// PublicKeyBlob: the PUBLICKEYBLOB of wincrypt_provider.h for DER parameters and LE(x)‖LE(y).
inline std::vector<BYTE> PublicKeyBlob(ALG_ID alg, const std::vector<BYTE>& params,
                                       const std::vector<BYTE>& key) {
    std::vector<BYTE> blob = {PUBLICKEYBLOB,
                              CUR_BLOB_VERSION,
                              0,
                              0,
                              BYTE(alg),
                              BYTE(alg >> 8),
                              0,
                              0,
                              'M',
                              'A',
                              'G',
                              '1',
                              0x00,
                              0x02,
                              0,
                              0};
    blob.insert(blob.end(), params.begin(), params.end());
    blob.insert(blob.end(), key.begin(), key.end());
    return blob;
}

// Registers a provider entry by hand: type < 0 leaves "Type" out, an empty image leaves
// "Image Path" out.
inline void RegisterEntry(const std::u16string& name, long type, const std::u16string& image) {
    HKEY key = nullptr;
    std::u16string path = std::u16string(kProvidersKey) + u"\\" + name;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_READ,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (type >= 0) {
        DWORD t = DWORD(type);
        ASSERT_EQ(RegSetValueExW(key, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&t), 4),
                  ERROR_SUCCESS);
    }
    if (!image.empty()) {
        ASSERT_EQ(RegSetValueExW(key, u"Image Path", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(image.c_str()),
                                 DWORD((image.size() + 1) * 2)),
                  ERROR_SUCCESS);
    }
    RegCloseKey(key);
}

// Sandbox: MORVELL_HOME in a fresh mkdtemp directory, code page 1251, gostcsp.dll loaded by
// bare name and registered through its DllRegisterServer.
class Sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern_path = morvell::test::TempPattern("morvell-csp");
        char* pattern = pattern_path.data();
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        setenv("MORVELL_HOME", home_.c_str(), 1);
        setenv("MORVELL_CODEPAGE", "1251", 1);
        module_ = LoadLibraryW(u"gostcsp.dll");
        ASSERT_NE(module_, nullptr) << "gostcsp.dll not found, error " << GetLastError();
        auto reg = reinterpret_cast<HRESULT (*)()>(
            reinterpret_cast<void*>(GetProcAddress(module_, "DllRegisterServer")));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
    }
    void TearDown() override {
        if (module_) FreeLibrary(module_);
        std::error_code ec;
        if (!home_.empty()) std::filesystem::remove_all(home_, ec);
    }

    // Acquire: a context of the default type-75 provider; 0 (with the error in `error`) on
    // failure.
    HCRYPTPROV Acquire(const char16_t* container, DWORD flags, DWORD* error = nullptr) {
        HCRYPTPROV h = 0;
        BOOL ok = CryptAcquireContextW(&h, container, nullptr, PROV_GOST_2001_DH, flags);
        if (error) *error = ok ? 0 : GetLastError();
        return ok ? h : 0;
    }

    std::string home_;
    HMODULE module_ = nullptr;
};

}  // namespace provider_test
