// faults_support.h — the fault loops' driver: profiles copied from a prepared one, the
// databases read on connections of their own, and the loop over N for each fault plan.
#pragma once

#include <gtest/gtest.h>
#include <wincrypt.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fault_vfs.h"
#include "test_support.h"

namespace morvell::test {

using Rows = std::vector<std::vector<std::string>>;

// DbState: one database file as a separate connection on the real VFS reads it.
struct DbState {
    bool exists = false;
    std::string integrity;          // PRAGMA integrity_check, rows joined
    std::vector<std::string> rows;  // every row of every table, one string each, sorted
};

// Snapshot: the three profile databases of one profile directory.
struct Snapshot {
    std::string dir;
    DbState registry, certstore, keys;
};

// Snap: reads the profile's databases. The registry's write times are left out (a rewritten
// key gets a new one).
Snapshot Snap(const std::string& dir);

// ExpectIntact: integrity_check is ok on each database of the snapshot that exists.
void ExpectIntact(const Snapshot& s);

// Query: the rows of `sql` on its own connection to `path` (values as text, NULL as "NULL");
// empty when the file is not there.
Rows Query(const std::string& path, const std::string& sql);

std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);
std::string Join(const Rows& rows);
std::string Messages(const std::vector<std::u16string>& boxes);
// SameOrEmpty: `after` is the state `before`: the same rows, or — when the file was not there
// before — a file with no certificates, containers or values of its own yet.
bool SameOrEmpty(const DbState& before, const DbState& after);
// WithoutSequence: the rows without those of sqlite_sequence.
std::vector<std::string> WithoutSequence(const std::vector<std::string>& rows);
// PemBody: the bytes of a PEM file's Base64 body.
std::string PemBody(const std::string& pem);

// Platform reads, for what a caller sees afterwards.
std::vector<std::string> EnumeratedContainers();
std::vector<std::string> MyHashes();  // SHA-1 of MY's certificates (hex, upper case), in order
void AddToMy(const std::string& der);
// KeyPairWorks: the container's exchange key signs a hash that its public key verifies.
bool KeyPairWorks(const std::u16string& container);

// LogFrames: the frames in a database's log that readers see (0 when there is none).
uint64_t LogFrames(const std::string& db_path);
// AutoCheckpointFrames: the log size at which the platform's connections fold the log into the
// file (PRAGMA wal_autocheckpoint as the platform sets it).
uint64_t AutoCheckpointFrames();
// FillRegistryLog: small registry changes until the log of registry.db holds `short_by` frames
// fewer than the automatic checkpoint, so that it falls into the next few changes.
void FillRegistryLog(uint64_t short_by);

// WarmUp: reads MY, the containers and the registry through the platform.
void WarmUp();

// Outcome: what one call reported.
struct Outcome {
    bool success = false;
    HRESULT hr = S_OK;
    DWORD error = 0;  // platform calls: GetLastError or the returned code on failure
    std::u16string text;
    std::vector<std::u16string> boxes;  // message box texts, in order
    int listed = -1;  // store calls: certificates the same store handle lists afterwards
};

// CountInStore: the certificates an open store handle lists.
int CountInStore(HCERTSTORE store);

// Operation: one kind of change to the profile, made and judged.
class Operation {
public:
    virtual ~Operation() = default;
    virtual const char* Name() const = 0;
    // Retriable: a failed call, made again without faults, must succeed and leave the clean
    // state.
    virtual bool Retriable() const { return true; }
    // PrepareTemplate: once, in the prepared profile every iteration copies.
    virtual void PrepareTemplate() {}
    // Begin / End: around each call, faults off (creating and releasing the control).
    virtual void Begin() {}
    virtual void End() {}
    // Call: the operation itself, under the fault plan.
    virtual Outcome Call() = 0;
    // Check: the outcome and the state after the call, against the state before it and the
    // state a clean call leaves.
    virtual void Check(const Outcome& out, const Snapshot& before, const Snapshot& after,
                       const Snapshot& clean) = 0;

    // The plan of the call being judged (null for a call without faults).
    const faults::Plan* plan = nullptr;

protected:
    // CheckPlatformCall: a platform call's change to one database: the old state and an error
    // code on failure (ERROR_DISK_FULL when the disk was full), the clean state on success.
    void CheckPlatformCall(const Outcome& out, const DbState& before, const DbState& after,
                           const DbState& clean) const;
};

struct LoopPlan {
    faults::Kind kind;
    faults::Mode mode;
    int code;
};

// FaultFixture: the prepared profile, the recording UI, COM, and the loops.
class FaultFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // RunLoops: prepares the template, makes one clean call (the reference state and the
    // number of calls of each kind), then for each plan loops N until no fault is hit.
    void RunLoops(Operation& op, const LoopPlan* begin, const LoopPlan* end);
    template <size_t K>
    void RunLoops(Operation& op, const LoopPlan (&plans)[K]) {
        RunLoops(op, plans, plans + K);
    }

    // Seal: keeps the template's databases as they are now for Fresh to copy.
    void Seal();
    // Fresh: a new profile directory (`into` when given, else made with mkdtemp) holding a
    // copy of the sealed template's databases, made the current profile.
    std::string Fresh(const std::string& into = "");
    // PrepareTemplate / CleanCall: the first steps of RunLoops, for other drivers: the
    // template made, and the state a clean call leaves (ASSERTs that it succeeds).
    void PrepareTemplate(Operation& op);
    Snapshot CleanCall(Operation& op);
    // Call: one call in the profile `dir` under `plan` (none: no faults); the outcome with
    // the message boxes shown, and the state after it.
    Outcome Call(Operation& op, const std::string& dir, const faults::Plan* plan, Snapshot* after);
    void Drop(const std::string& dir);
    // Restarted: the profile's databases as a new process finds them (read from a copy of the
    // files and their logs, without this process's shared memory).
    Snapshot Restarted(const std::string& dir);

    // warm_: before each call, read every database through the platform, so that the call
    // meets connections kept idle and warm rather than opening its own.
    bool warm_ = false;
    // keep_log_: profiles are copied with the template's logs as they are, not folded into
    // the files first (a new process then rebuilds the log's index itself).
    bool keep_log_ = false;
    std::unique_ptr<TestProfile> template_;
    std::string seed_;  // the sealed copy
    std::unique_ptr<RecordingUi> ui_;
};

}  // namespace morvell::test
