// control_host.h — the control from Morvell.ocx in a throw-away profile, for the targets that
// call it through IDispatch as a page does; every message box is recorded.
#pragma once

#include <libxml/parser.h>
#include <objbase.h>
#include <platform_host.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "script_host.h"
#include "setup.h"
#include "temp_dir.h"

namespace fuzz {

inline void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

inline std::vector<std::u16string> g_boxes;
inline std::string g_home;

inline int RecordBox(void*, LPCWSTR, LPCWSTR text, UINT) {
    g_boxes.push_back(text ? text : u"");
    return IDOK;
}

inline void RemoveHome() {
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
}

// Host: the control, made once per process in a profile that `prepare` may fill first.
template <typename Prepare>
morvell::ScriptHost* Host(Prepare prepare) {
    static morvell::ScriptHost* host = [&] {
        g_home = morvell::test::TempPattern("morvell-fuzz-control");
        Check(mkdtemp(g_home.data()) != nullptr, "a profile directory");
        atexit(RemoveHome);
        setenv("MORVELL_HOME", g_home.c_str(), 1);
        static const PLATFORM_UI_BACKEND recording{nullptr, RecordBox, nullptr, nullptr};
        PlatformSetUiBackend(&recording);
        CoInitialize(nullptr);
        // Every module stays loaded for the run: coverage counters of an unloaded one would
        // be read after they are gone.
        for (const char* const* m = morvell::kSetupModules; *m; ++m) {
            const std::string name = *m;
            LoadLibraryW(std::u16string(name.begin(), name.end()).c_str());
        }
        std::vector<morvell::SetupStep> steps;
        std::string error;
        Check(morvell::Setup(&steps, &error), "the profile is set up");
        prepare();
        HRESULT hr = S_OK;
        auto made = morvell::ScriptHost::Create(&hr);
        Check(made != nullptr, "the control is created");
        xmlInitParser();
        return made.release();
    }();
    return host;
}

// Base64Lines: the bytes as a page sends them, 64 characters a line.
inline std::u16string Base64Lines(const BYTE* p, size_t n) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::u16string out;
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t v =
            p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < n ? kAlphabet[v >> 6 & 63] : '=';
        out += i + 2 < n ? kAlphabet[v & 63] : '=';
        if ((i / 3 + 1) % 16 == 0) out += u"\r\n";
    }
    return out;
}

}  // namespace fuzz
