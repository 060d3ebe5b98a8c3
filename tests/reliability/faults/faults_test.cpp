// I/O faults under every operation that changes the profile: the Nth read, write or sync of
// SQLite fails, once or from then on, for N = 1, 2, 3 … until the operation runs with no fault
// hit. Each time the call must report failure its own way (the control's failure value and
// message boxes; FALSE or an error code from the platform) unless the change was stored, and
// the databases, read afterwards on a connection of their own, must pass integrity_check and
// hold the state from before the call or — only after a reported success — the state a clean
// call leaves. A failed call is then made again without faults, in the same process and
// profile, and must succeed: a connection kept idle after an error must not stay broken.
//
// Every iteration runs in a new profile directory holding a copy of a prepared one: the
// platform keeps closed connections open and idle per file (and the registry one connection
// per profile), so only a new file makes the operation open its databases again.
//
// MORVELL_FAULT_POINTS bounds the iterations of one loop (default 12, spread over the
// operation's calls of that kind); 0 runs every N. MORVELL_FAULT_VERBOSE=1 prints each
// iteration's outcome and message boxes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "fault_vfs.h"
#include "faults_support.h"
#include "operations.h"

namespace morvell::test {
namespace {

using faults::Kind;
using faults::Mode;

// ---- The loops -------------------------------------------------------------------------

// Read, write and sync faults once and from then on; a full disk from the Nth write on.
const LoopPlan kPlans[] = {
    {Kind::kRead, Mode::kTransient, 0},
    {Kind::kRead, Mode::kPersistent, 0},
    {Kind::kWrite, Mode::kTransient, 0},
    {Kind::kWrite, Mode::kPersistent, 0},
    {Kind::kWrite, Mode::kPersistent, SQLITE_FULL},
    {Kind::kSync, Mode::kTransient, 0},
    {Kind::kSync, Mode::kPersistent, 0},
    {Kind::kOpen, Mode::kTransient, 0},
    {Kind::kLock, Mode::kTransient, 0},
};

class FaultLoops : public FaultFixture {};

TEST_F(FaultLoops, GenerateRequestCreatesAWholeContainerOrReportsFailure) {
    GenerateRequestOp op(false);
    RunLoops(op, kPlans);
}

TEST_F(FaultLoops, FirstGenerateRequestMakesKeysDbOrReportsFailure) {
    GenerateRequestOp op(true);
    RunLoops(op, kPlans);
}

TEST_F(FaultLoops, InstallCertToStoreBindsAndStoresOrReportsFailure) {
    InstallOp op(false);
    RunLoops(op, kPlans);
}

TEST_F(FaultLoops, FirstInstallCertToStoreMakesTheStoreOrReportsFailure) {
    InstallOp op(true);
    RunLoops(op, kPlans);
}

TEST_F(FaultLoops, StoreImportIsWholeOrRefused) {
    StoreImportOp op;
    RunLoops(op, kPlans);
}

TEST_F(FaultLoops, StoreDeleteIsWholeOrRefused) {
    StoreDeleteOp op;
    RunLoops(op, kPlans);
}

TEST_F(FaultLoops, RegistryValueIsOldOrNew) {
    RegistrySetOp op;
    RunLoops(op, kPlans);
}

TEST_F(FaultLoops, ControlRegistrationIsReportedAndCompletedByTheNextOne) {
    RegisterControlOp op;
    RunLoops(op, kPlans);
}

// Registry changes whose commit sets off SQLite's automatic checkpoint: the checkpoint's
// reads, writes into the file, syncs and the file's truncation fail.
const LoopPlan kCheckpointPlans[] = {
    {Kind::kRead, Mode::kTransient, 0},
    {Kind::kWrite, Mode::kTransient, 0},
    {Kind::kWrite, Mode::kPersistent, SQLITE_FULL},
    {Kind::kSync, Mode::kTransient, 0},
    {Kind::kSync, Mode::kPersistent, 0},
    {Kind::kTruncate, Mode::kTransient, 0},
};

TEST_F(FaultLoops, RegistryChangesSurviveAFailedCheckpoint) {
    keep_log_ = true;
    RegistrySetOp set_value;
    NearCheckpoint near_set(set_value);
    RunLoops(near_set, kCheckpointPlans);
    template_ = std::make_unique<TestProfile>(true);
    RegisterControlOp register_control;
    NearCheckpoint near_register(register_control);
    RunLoops(near_register, kCheckpointPlans);
}

// The same faults meeting connections the platform keeps idle and warm from earlier calls in
// the process, as in a long-running host.
const LoopPlan kWarmPlans[] = {
    {Kind::kRead, Mode::kTransient, 0},
    {Kind::kRead, Mode::kPersistent, 0},
    {Kind::kWrite, Mode::kTransient, 0},
    {Kind::kWrite, Mode::kPersistent, SQLITE_FULL},
};
// A warm registry answers a change's reads from memory: only its writes reach the file.
const LoopPlan* const kWarmWritePlans = kWarmPlans + 2;

TEST_F(FaultLoops, WarmConnectionsRecoverFromFaults) {
    warm_ = true;
    GenerateRequestOp generate(false);
    InstallOp install(false);
    StoreImportOp import;
    StoreDeleteOp remove;
    RegistrySetOp set_value;
    for (Operation* op : std::vector<Operation*>{&generate, &install, &import, &remove}) {
        SCOPED_TRACE(op->Name());
        template_ = std::make_unique<TestProfile>(true);
        RunLoops(*op, kWarmPlans);
    }
    SCOPED_TRACE(set_value.Name());
    template_ = std::make_unique<TestProfile>(true);
    RunLoops(set_value, kWarmWritePlans, std::end(kWarmPlans));
}

}  // namespace
}  // namespace morvell::test
