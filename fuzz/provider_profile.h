// provider_profile.h — the throw-away profile of the fuzz targets that drive the GOST provider
// through advapi and crypt32: made under TMPDIR on first use, gostcsp.dll registered in it,
// removed when the process ends.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "temp_dir.h"
#include "windows.h"

namespace fuzz {

// ProviderProfile: the profile (later calls change nothing); the process aborts when it cannot
// be made.
inline void ProviderProfile(const char* prefix) {
    static std::string home;
    if (!home.empty()) return;
    home = morvell::test::TempPattern(prefix);
    if (mkdtemp(home.data()) == nullptr) abort();
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    });
    setenv("MORVELL_HOME", home.c_str(), 1);
    HMODULE m = LoadLibraryW(u"gostcsp.dll");
    auto reg = m ? reinterpret_cast<HRESULT (*)()>(
                       reinterpret_cast<void*>(GetProcAddress(m, "DllRegisterServer")))
                 : nullptr;
    if (reg == nullptr || reg() != S_OK) {
        std::fprintf(stderr, "gostcsp.dll cannot be registered\n");
        abort();
    }
}

}  // namespace fuzz
