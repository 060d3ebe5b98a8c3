// fault_vfs.cpp — the wrapping VFS: every call goes to the real VFS and its files unless the
// armed plan says this call fails.
#include "fault_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace morvell::test::faults {

namespace {

constexpr int kKinds = static_cast<int>(Kind::kCount);

std::atomic<uint64_t> g_calls[kKinds];
std::atomic<uint64_t> g_injected{0};
std::atomic<bool> g_armed{false};
Plan g_plan;  // written only while disarmed

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

// Hit: counts a call of `kind`; true when the plan says it fails.
bool Hit(Kind kind) {
    uint64_t n = ++g_calls[static_cast<int>(kind)];
    if (!g_armed.load() || g_plan.kind != kind) return false;
    bool fail = g_plan.mode == Mode::kTransient ? n == g_plan.nth : n >= g_plan.nth;
    if (fail) ++g_injected;
    return fail;
}

int Code(int fallback) { return g_plan.code != 0 ? g_plan.code : fallback; }

// A file of ours: the real file's structure follows it in the same allocation.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }

int Read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
    // Never SQLITE_IOERR_SHORT_READ: SQLite takes that for a zero-filled page, not an error.
    if (Hit(Kind::kRead)) return Code(SQLITE_IOERR_READ);
    return Real(f)->pMethods->xRead(Real(f), buf, amount, offset);
}

int Write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
    if (Hit(Kind::kWrite)) return Code(SQLITE_IOERR_WRITE);
    return Real(f)->pMethods->xWrite(Real(f), buf, amount, offset);
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (Hit(Kind::kTruncate)) return Code(SQLITE_IOERR_TRUNCATE);
    return Real(f)->pMethods->xTruncate(Real(f), size);
}

int Sync(sqlite3_file* f, int flags) {
    if (Hit(Kind::kSync)) return Code(SQLITE_IOERR_FSYNC);
    return Real(f)->pMethods->xSync(Real(f), flags);
}

int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Real(f)->pMethods->xFileSize(Real(f), size);
}

int Lock(sqlite3_file* f, int level) {
    // SQLITE_BUSY would only be waited on; an I/O error is what a broken lock gives.
    if (Hit(Kind::kLock)) return Code(SQLITE_IOERR_LOCK);
    return Real(f)->pMethods->xLock(Real(f), level);
}

int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }

int CheckReservedLock(sqlite3_file* f, int* out) {
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}

int FileControl(sqlite3_file* f, int op, void* arg) {
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}

int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }

int DeviceCharacteristics(sqlite3_file* f) {
    return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}

int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}

int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}

void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }

int ShmUnmap(sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); }

int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    // A mapped read is a read too (certstore.db is mapped): failing it must fail the read.
    *out = nullptr;
    if (Hit(Kind::kRead)) return Code(SQLITE_IOERR_MMAP);
    return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
}

int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
    return Real(f)->pMethods->xUnfetch(Real(f), offset, p);
}

// The methods of our files, in the version of the real file's methods (1, or 3 with shared
// memory and mapping).
sqlite3_io_methods MakeMethods(int version) {
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = Close;
    m.xRead = Read;
    m.xWrite = Write;
    m.xTruncate = Truncate;
    m.xSync = Sync;
    m.xFileSize = FileSize;
    m.xLock = Lock;
    m.xUnlock = Unlock;
    m.xCheckReservedLock = CheckReservedLock;
    m.xFileControl = FileControl;
    m.xSectorSize = SectorSize;
    m.xDeviceCharacteristics = DeviceCharacteristics;
    if (version >= 3) {
        m.xShmMap = ShmMap;
        m.xShmLock = ShmLock;
        m.xShmBarrier = ShmBarrier;
        m.xShmUnmap = ShmUnmap;
        m.xFetch = Fetch;
        m.xUnfetch = Unfetch;
    }
    return m;
}
const sqlite3_io_methods kMethods3 = MakeMethods(3);
const sqlite3_io_methods kMethods1 = MakeMethods(1);

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    File* mine = reinterpret_cast<File*>(f);
    mine->base.pMethods = nullptr;
    mine->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
    if (Hit(Kind::kOpen)) return Code(SQLITE_CANTOPEN);
    int rc = g_real->xOpen(g_real, name, mine->real, flags, out_flags);
    // SQLite closes a file whose open failed only when it has methods: mirror the real one.
    if (mine->real->pMethods != nullptr)
        mine->base.pMethods = mine->real->pMethods->iVersion >= 3 ? &kMethods3 : &kMethods1;
    return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
    return g_real->xDelete(g_real, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_real->xAccess(g_real, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_real->xFullPathname(g_real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void DlError(sqlite3_vfs*, int n, char* msg) { g_real->xDlError(g_real, n, msg); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) {
    return g_real->xDlSym(g_real, h, sym);
}
void DlClose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) {
    return g_real->xGetLastError ? g_real->xGetLastError(g_real, n, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
    return g_real->xCurrentTimeInt64(g_real, out);
}
int SetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
    return g_real->xSetSystemCall(g_real, name, p);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs*, const char* name) {
    return g_real->xGetSystemCall(g_real, name);
}
const char* NextSystemCall(sqlite3_vfs*, const char* name) {
    return g_real->xNextSystemCall(g_real, name);
}

}  // namespace

bool Install() {
    static const bool installed = [] {
        g_real = sqlite3_vfs_find(nullptr);
        if (g_real == nullptr || g_real->iVersion < 2) return false;
        std::memset(&g_vfs, 0, sizeof g_vfs);
        g_vfs.iVersion = g_real->iVersion >= 3 ? 3 : 2;
        g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
        g_vfs.mxPathname = g_real->mxPathname;
        g_vfs.zName = "morvell-fault";
        g_vfs.xOpen = Open;
        g_vfs.xDelete = Delete;
        g_vfs.xAccess = Access;
        g_vfs.xFullPathname = FullPathname;
        g_vfs.xDlOpen = DlOpen;
        g_vfs.xDlError = DlError;
        g_vfs.xDlSym = DlSym;
        g_vfs.xDlClose = DlClose;
        g_vfs.xRandomness = Randomness;
        g_vfs.xSleep = Sleep;
        g_vfs.xCurrentTime = CurrentTime;
        g_vfs.xGetLastError = GetLastError;
        g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
        if (g_vfs.iVersion >= 3) {
            g_vfs.xSetSystemCall = SetSystemCall;
            g_vfs.xGetSystemCall = GetSystemCall;
            g_vfs.xNextSystemCall = NextSystemCall;
        }
        return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
    }();
    return installed;
}

bool Installed() { return sqlite3_vfs_find(nullptr) == &g_vfs; }

const char* RealVfsName() { return g_real ? g_real->zName : nullptr; }

void Arm(const Plan& plan) {
    g_armed = false;
    g_plan = plan;
    ResetCounters();
    g_armed = true;
}

void Disarm() { g_armed = false; }

void ResetCounters() {
    for (auto& c : g_calls) c = 0;
    g_injected = 0;
}

uint64_t Calls(Kind kind) { return g_calls[static_cast<int>(kind)].load(); }

uint64_t Injected() { return g_injected.load(); }

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kOpen:
            return "open";
        case Kind::kRead:
            return "read";
        case Kind::kWrite:
            return "write";
        case Kind::kSync:
            return "sync";
        case Kind::kTruncate:
            return "truncate";
        case Kind::kLock:
            return "lock";
        default:
            return "?";
    }
}

}  // namespace morvell::test::faults
