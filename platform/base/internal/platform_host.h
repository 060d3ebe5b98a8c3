// platform_host.h — what a host (the CLI, the browser host, a test) sets up for the platform,
// and where the platform keeps its state. Not part of the emulated API.
#pragma once

#include <cstdint>
#include <string>

#include "windef.h"

// PLATFORM_UI_BACKEND: where message boxes and certificate views go. The host installs one;
// without one, message boxes are written to stderr and certificate views are refused.
// clang-format 14 breaks a "BOOL (*Name)(…)" member after its name: this block is as written.
// clang-format off
struct PLATFORM_UI_BACKEND {
    void* context;
    // ShowMessageBox: shows one box and returns when the user closed it (IDOK for MB_OK).
    int (*ShowMessageBox)(void* context, LPCWSTR caption, LPCWSTR text, UINT type);
    // ViewCertificate: shows a certificate (its DER bytes) and returns when the user closed the
    // view; FALSE when it cannot be shown. May be NULL.
    BOOL (*ViewCertificate)(void* context, const BYTE* encoded, DWORD cbEncoded);
    // AskPin: asks the user for the PIN of key container `container` (its name as the caller
    // gave it). `purpose` is PLATFORM_PIN_NEW when a key pair is being made (an empty answer
    // means the key gets no PIN) or PLATFORM_PIN_UNLOCK to use a protected key, with
    // `triesLeft` wrong answers left before the container locks. Writes the PIN as UTF-8 with a
    // terminating NUL into `pin` (at most `cbPin` bytes) and returns TRUE; FALSE when the user
    // cancelled. May be NULL: new keys get no PIN and protected keys cannot be used. The
    // platform wipes the buffer after use; the backend must not keep a copy.
    BOOL (*AskPin)(void* context, UINT purpose, LPCWSTR container, int triesLeft, char* pin,
                   DWORD cbPin);
};
// clang-format on

#define PLATFORM_PIN_NEW 1
#define PLATFORM_PIN_UNLOCK 2
// The longest PIN the platform takes, in bytes of UTF-8 (the buffer holds one more, the NUL).
#define PLATFORM_PIN_MAX 256

// PLATFORM_FILE_GRANT: the one file the user chose for a call made on a page's behalf.
struct PLATFORM_FILE_GRANT {
    const char* path;  // absolute, UTF-8; NULL: no file at all (a call that names none)
    BOOL write;        // FALSE: it may only be read; TRUE: it may be created and written
    BOOL replace;      // with write: the user chose to replace the existing file of that name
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
// PlatformSetFileGrant: installs (copied) or, with NULL, removes this thread's file grant.
// While one is installed, CreateFileW opens only the granted path, in the granted mode, never
// through a symbolic link, and for writing creates it exclusively unless `replace` is set;
// every other path fails with ERROR_ACCESS_DENIED (read-only opens inside ModuleDirectory(),
// the platform's own modules and type libraries, excepted), as do CreateDirectoryW,
// RemoveDirectoryW and DeleteFileW. Without a grant the file functions still refuse, for
// every caller, the profile directory and what lies in it, and the process filesystems'
// descriptor and memory files (/proc/<pid>/fd/…, /proc/<pid>/mem, /dev/fd/…, …).
void PlatformSetFileGrant(const PLATFORM_FILE_GRANT* grant);
// PlatformHardenProcess: for a host that holds keys: no core dumps (RLIMIT_CORE 0) and, except
// under the sanitizers (whose leak checker must trace the process), not dumpable or traceable
// (PR_SET_DUMPABLE 0). Returns FALSE when a step failed (errno set).
BOOL PlatformHardenProcess();
}

namespace platform {

// ProfileDirectory: the user's profile directory: MORVELL_HOME, else $XDG_DATA_HOME/morvell,
// else ~/.local/share/morvell; created with mode 0700 when missing. Returns "" and sets the
// last error when it cannot be created (ERROR_PATH_NOT_FOUND…) or when it exists but is open
// to group or others or is not the effective user's (ERROR_ACCESS_DENIED: the keys live there).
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
