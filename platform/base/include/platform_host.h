// platform_host.h — what a host (the CLI, the browser host, a test) sets up for the platform,
// and where the platform keeps its state. Not part of the emulated API.
#pragma once

#include <cstdint>
#include <string>

#include "windef.h"

// PLATFORM_UI_BACKEND: where message boxes and certificate views go. The host installs one;
// without one, message boxes are written to stderr and certificate views are refused.
struct PLATFORM_UI_BACKEND {
    void* context;
    // ShowMessageBox: shows one box and returns when the user closed it (IDOK for MB_OK).
    int (*ShowMessageBox)(void* context, LPCWSTR caption, LPCWSTR text, UINT type);
    // ViewCertificate: shows a certificate (its DER bytes) and returns when the user closed the
    // view; FALSE when it cannot be shown. May be NULL.
    BOOL (*ViewCertificate)(void* context, const BYTE* encoded, DWORD cbEncoded);
};

extern "C" {
// PlatformSetUiBackend: installs the backend (copied) or, with NULL, the stderr default.
void PlatformSetUiBackend(const PLATFORM_UI_BACKEND* backend);
// PlatformGetUiBackend: the installed backend, or NULL when none is installed.
const PLATFORM_UI_BACKEND* PlatformGetUiBackend();
// PlatformModuleFromAddress: the module (as LoadLibraryW returns it) that contains `address`,
// or the running program's module; no reference is taken. Lets a module find its own
// instance handle for its resources.
HMODULE PlatformModuleFromAddress(const void* address);
// PlatformEnterCall / PlatformLeaveCall: a scripted call runs on this thread (the frame's
// Invoke brackets every method). Within the outermost one the platform may answer repeated
// reads of its settings (the registry) from what it read earlier in the same call; a change
// this process makes is always seen at once. Nested pairs are allowed.
void PlatformEnterCall();
void PlatformLeaveCall();
}

namespace platform {

// ProfileDirectory: the user's profile directory: MORVELL_HOME, else $XDG_DATA_HOME/morvell,
// else ~/.local/share/morvell; created with mode 0700 when missing. Returns "" and sets the
// last error when it cannot be created (ERROR_PATH_NOT_FOUND…) or when it exists but is open
// to group or others (ERROR_ACCESS_DENIED: the keys live there).
std::string ProfileDirectory();

// ProfilePath: ProfileDirectory() + "/" + name, or "" when the directory is unavailable.
std::string ProfilePath(const char* name);

// ModuleDirectory: where LoadLibraryW looks for a bare module name: MORVELL_MODULE_DIR, else
// the directory holding the platform's own base library (the build's or install's lib/).
std::string ModuleDirectory();

// Utf8FromWide / WideFromUtf8: exact UTF-16 <-> UTF-8 for the platform's own use (paths,
// database text); unpaired surrogates and invalid bytes become U+FFFD.
std::string Utf8FromWide(const char16_t* text, size_t length);
std::string Utf8FromWide(const std::u16string& text);
std::u16string WideFromUtf8(const char* text, size_t length);
std::u16string WideFromUtf8(const std::string& text);

// CurrentCallScope: a number naming the outermost scripted call running on this thread, or 0
// outside any.
uint64_t CurrentCallScope();

}  // namespace platform
