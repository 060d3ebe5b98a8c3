// alloc_fault.h — failing the Nth allocation of a call: this binary's replacement of the global
// operator new (every form, so all of the process's C++ code meets it) and a wrapper around
// SQLite's allocator, both on one countdown.
#pragma once

#include <cstdint>

namespace morvell::test::oom {

// InstallSqlite: wraps SQLite's allocator (the platform's wiping one) with the countdown and
// initializes SQLite; false when SQLite was already in use, so that its allocations could not
// be wrapped. Called from main before anything opens a database.
bool InstallSqlite();
bool SqliteWrapped();

// Arm: counting starts; the `fail_at`th allocation from now fails (once). Disarm: counting
// stops; the allocations counted since Arm.
void Arm(uint64_t fail_at);
uint64_t Disarm();
// Failed: the armed allocation was reached (and failed) since Arm.
bool Failed();

// Pause: this thread's allocations are not counted while one lives (the test's own code
// called from inside the product, such as the recording UI backend).
class Pause {
public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;
};

}  // namespace morvell::test::oom
