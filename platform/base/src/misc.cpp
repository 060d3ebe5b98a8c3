// Last error, memory blocks, the environment, the hardening of a host process.
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "internal.h"
#include "platform_host.h"
#include "winbase.h"

namespace {

thread_local DWORD t_last_error = ERROR_SUCCESS;

// Blocks handed out by LocalAlloc/GlobalAlloc: freeing anything else is refused instead of
// corrupting the heap.
struct BlockTable {
    std::mutex lock;
    std::unordered_set<void*> live;
};

BlockTable& Blocks() {
    static BlockTable* table =
        new BlockTable;  // lives until exit; freed blocks may outlive statics
    return *table;
}

HANDLE AllocBlock(UINT flags, SIZE_T bytes) {
    const bool zero = (flags & LMEM_ZEROINIT) != 0;
    void* p = zero ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    try {
        BlockTable& t = Blocks();
        std::lock_guard<std::mutex> g(t.lock);
        t.live.insert(p);
    } catch (...) {
        std::free(p);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return p;
}

HANDLE FreeBlock(HANDLE h) {
    if (h == nullptr) return nullptr;
    BlockTable& t = Blocks();
    {
        std::lock_guard<std::mutex> g(t.lock);
        if (t.live.erase(h) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return h;
        }
    }
    std::free(h);
    return nullptr;
}

}  // namespace

extern "C" {

DWORD WINAPI GetLastError() { return t_last_error; }

void WINAPI SetLastError(DWORD dwErrCode) { t_last_error = dwErrCode; }

HANDLE WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) { return AllocBlock(uFlags, uBytes); }
HANDLE WINAPI LocalFree(HANDLE hMem) { return FreeBlock(hMem); }
HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) { return AllocBlock(uFlags, dwBytes); }
HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) { return FreeBlock(hMem); }

void WINAPI SecureZeroMemory(void* ptr, SIZE_T cnt) {
    if (ptr != nullptr && cnt != 0) explicit_bzero(ptr, cnt);
}

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
    if (lpName == nullptr || *lpName == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string name = platform::Utf8FromWide(lpName, platform::internal::WideLength(lpName));
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::u16string wide = platform::WideFromUtf8(value, std::strlen(value));
    if (lpBuffer == nullptr || nSize <= wide.size()) return (DWORD)wide.size() + 1;
    std::memcpy(lpBuffer, wide.data(), wide.size() * sizeof(WCHAR));
    lpBuffer[wide.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return (DWORD)wide.size();
}

}  // extern "C"

// LeakSanitizer checks for leaks at exit by tracing the process, which an undumpable one
// forbids: such a build keeps the process dumpable.
#if defined(__SANITIZE_ADDRESS__)
#define MORVELL_TRACED_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define MORVELL_TRACED_AT_EXIT 1
#endif
#endif

extern "C" BOOL PlatformHardenProcess() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) return FALSE;
#ifndef MORVELL_TRACED_AT_EXIT
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return FALSE;
#endif
    return TRUE;
}

namespace {
std::atomic<uint64_t> g_call_serial{0};
thread_local unsigned t_call_depth = 0;
thread_local uint64_t t_call_scope = 0;
}  // namespace

extern "C" void PlatformEnterCall() {
    if (t_call_depth++ == 0)
        t_call_scope = g_call_serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

extern "C" void PlatformLeaveCall() {
    if (t_call_depth == 0) return;
    if (--t_call_depth == 0) t_call_scope = 0;
}

namespace platform {
uint64_t CurrentCallScope() { return t_call_scope; }
}  // namespace platform

namespace platform::internal {

namespace {
std::atomic<pid_t> g_pid{0};
void ForgetPid() { g_pid.store(0, std::memory_order_relaxed); }
}  // namespace

pid_t CurrentPid() {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, ForgetPid); });
    pid = ::getpid();
    g_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

size_t WideLength(LPCWSTR s, size_t limit) {
    if (s == nullptr) return 0;
    size_t n = 0;
    while (n < limit && s[n] != 0) ++n;
    return n;
}

}  // namespace platform::internal
