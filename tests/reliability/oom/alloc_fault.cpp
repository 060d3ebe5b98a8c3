// The countdown, the replaceable global operator new and delete, and SQLite's wrapped
// allocator. The replacements allocate with malloc and free with free, so that under
// AddressSanitizer every block is still watched (ASan's own operator new is the one replaced).
#include "alloc_fault.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <new>

extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace morvell::test::oom {

namespace {

// MORVELL_OOM_TRACE: the stack of every allocation made to fail, for finding the code behind a
// failed point (under a sanitizer).
const bool g_trace = std::getenv("MORVELL_OOM_TRACE") != nullptr;

std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_fail_at{0};
std::atomic<bool> g_failed{false};
thread_local int t_paused = 0;

sqlite3_mem_methods g_sqlite{};
bool g_sqlite_wrapped = false;

}  // namespace

// ShouldFail: counts one allocation; true for the armed one.
bool ShouldFail() {
    if (!g_armed.load(std::memory_order_relaxed) || t_paused) return false;
    const uint64_t n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != g_fail_at.load(std::memory_order_relaxed)) return false;
    g_failed.store(true, std::memory_order_relaxed);
    if (g_trace && __sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
    return true;
}

namespace {

void* SqliteMalloc(int n) { return ShouldFail() ? nullptr : g_sqlite.xMalloc(n); }
void* SqliteRealloc(void* p, int n) { return ShouldFail() ? nullptr : g_sqlite.xRealloc(p, n); }

}  // namespace

bool InstallSqlite() {
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_sqlite) != SQLITE_OK) return false;
    static sqlite3_mem_methods wrapped;
    wrapped = g_sqlite;
    wrapped.xMalloc = SqliteMalloc;
    wrapped.xRealloc = SqliteRealloc;
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &wrapped) != SQLITE_OK) return false;
    // No lookaside slots: every small allocation of a connection reaches the allocator.
    (void)sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
    g_sqlite_wrapped = sqlite3_initialize() == SQLITE_OK;
    return g_sqlite_wrapped;
}

bool SqliteWrapped() { return g_sqlite_wrapped; }

void Arm(uint64_t fail_at) {
    g_count.store(0);
    g_failed.store(false);
    g_fail_at.store(fail_at);
    g_armed.store(true);
}

uint64_t Disarm() {
    g_armed.store(false);
    return g_count.load();
}

bool Failed() { return g_failed.load(); }

Pause::Pause() { ++t_paused; }
Pause::~Pause() { --t_paused; }

}  // namespace morvell::test::oom

using morvell::test::oom::ShouldFail;

namespace {

void* Allocate(std::size_t n) {
    if (ShouldFail()) throw std::bad_alloc();
    void* p = std::malloc(n ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* AllocateNoThrow(std::size_t n) noexcept {
    if (ShouldFail()) return nullptr;
    return std::malloc(n ? n : 1);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return AllocateNoThrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return AllocateNoThrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
