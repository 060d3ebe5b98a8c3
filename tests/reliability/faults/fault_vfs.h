// fault_vfs.h — an SQLite VFS that wraps the real default one and fails chosen I/O calls.
//
// Installed as the default VFS before any database is opened, it sees every file of every
// connection in the process: the test's own and those of the platform libraries and of the
// modules loaded with LoadLibraryW, which all use the one libsqlite3. It counts the calls of
// each kind and, while a plan is armed, fails the Nth call of one kind once (a transient
// fault) or the Nth and every later one (a persistent fault, as a full disk is).
//
//   faults::Install();
//   faults::Arm({faults::Kind::kWrite, 3, faults::Mode::kPersistent, SQLITE_FULL});
//   ... the operation ...
//   faults::Disarm();
//   if (faults::Injected() == 0) { /* the operation ran with no fault hit */ }
#pragma once

#include <cstdint>

namespace morvell::test::faults {

// Kind: the file calls counted and failed. kRead includes xFetch, the memory-mapped read.
enum class Kind { kOpen, kRead, kWrite, kSync, kTruncate, kLock, kCount };

enum class Mode {
    kTransient,   // only the Nth call fails
    kPersistent,  // the Nth call and every later one fail
};

struct Plan {
    Kind kind = Kind::kWrite;
    uint64_t nth = 1;  // 1-based, counted from Arm
    Mode mode = Mode::kTransient;
    // What a failed call returns; 0 picks the kind's SQLITE_IOERR_* code. SQLITE_FULL for a
    // write is a full disk.
    int code = 0;
};

// Install: registers the wrapping VFS as the default (once; later calls do nothing). False
// when SQLite refused it.
bool Install();
// Installed: whether the default VFS is this one.
bool Installed();
// RealVfsName: the VFS this one wraps (for connections that must meet no fault).
const char* RealVfsName();

// Arm: zeroes the counters and starts the plan. Disarm: stops failing; counters stay.
void Arm(const Plan& plan);
void Disarm();
// ResetCounters: zeroes the counters without a plan (to count a clean run).
void ResetCounters();

// Calls: calls of `kind` since the last Arm or ResetCounters, failed ones included.
uint64_t Calls(Kind kind);
// Injected: calls failed since the last Arm.
uint64_t Injected();

const char* KindName(Kind kind);

}  // namespace morvell::test::faults
