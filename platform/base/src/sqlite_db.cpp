// The profile databases: opening with the right file mode, bounded busy waits, one
// transaction per change, corruption reported rather than repaired.
#include "platform_sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "platform_host.h"
#include "winbase.h"

namespace platform::sqlite {

namespace {

// SQLite's memory holds pages of the databases, keys.db's among them: every block it frees is
// wiped first. Installed when the platform library loads, before anything uses SQLite.
int WipedSize(void* p) { return p ? static_cast<int>(::malloc_usable_size(p)) : 0; }
void* WipedMalloc(int n) { return std::malloc(static_cast<size_t>(n)); }
void WipedFree(void* p) {
    if (p == nullptr) return;
    ::explicit_bzero(p, ::malloc_usable_size(p));
    std::free(p);
}
void* WipedRealloc(void* p, int n) {
    if (p == nullptr) return WipedMalloc(n);
    const size_t old = ::malloc_usable_size(p);
    if (static_cast<size_t>(n) <= old) return p;
    void* q = std::malloc(static_cast<size_t>(n));
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, old);
    WipedFree(p);
    return q;
}
int WipedRoundup(int n) { return (n + 7) & ~7; }
int WipedInit(void*) { return SQLITE_OK; }
void WipedShutdown(void*) {}

__attribute__((constructor)) void InstallWipingAllocator() {
    static const sqlite3_mem_methods methods = {WipedMalloc,  WipedFree, WipedRealloc,  WipedSize,
                                                WipedRoundup, WipedInit, WipedShutdown, nullptr};
    (void)sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);  // refused once SQLite is in use
    // No bulk page-cache block per connection: pages are allocated one by one, so a page
    // given back is freed, and wiped, at once rather than kept in the block.
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
}

// How long a statement waits for another process's lock before failing with ERROR_BUSY.
int BusyTimeoutMs() {
    if (const char* v = std::getenv("MORVELL_DB_BUSY_MS")) {
        int ms = std::atoi(v);
        if (ms >= 0) return ms;
    }
    return 10000;
}

// Prepared statements kept per connection, so that a reused connection does not parse its
// queries again. Never destroyed, like the idle connections below.
struct CachedStatement {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use;
};
constexpr size_t kMaxCachedStatements = 64;
std::mutex g_stmt_lock;
auto* g_statements = new std::unordered_map<sqlite3*, std::vector<CachedStatement>>;

// CloseConnection: finalizes the connection's kept statements, then closes it.
void CloseConnection(sqlite3* db) {
    {
        std::lock_guard<std::mutex> g(g_stmt_lock);
        auto it = g_statements->find(db);
        if (it != g_statements->end()) {
            for (CachedStatement& c : it->second) sqlite3_finalize(c.stmt);
            g_statements->erase(it);
        }
    }
    sqlite3_close_v2(db);
}

// AtRest: no statement of the connection is running or held, and no transaction is open.
bool AtRest(sqlite3* db) {
    if (!sqlite3_get_autocommit(db)) return false;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
        if (sqlite3_stmt_busy(st)) return false;
    std::lock_guard<std::mutex> g(g_stmt_lock);
    auto it = g_statements->find(db);
    if (it != g_statements->end())
        for (const CachedStatement& c : it->second)
            if (c.in_use) return false;
    return true;
}

// Idle connections of this process, newest last. The pool is never destroyed, so a Database
// closed during exit still finds it; connections left in it at exit are closed by the system,
// which a WAL database recovers from like any ended process.
struct IdleConnection {
    std::string path;
    uint64_t dev;
    uint64_t ino;
    pid_t pid;
    sqlite3* db;
};
constexpr size_t kMaxIdle = 16;
std::mutex g_idle_lock;
std::vector<IdleConnection>* g_idle = new std::vector<IdleConnection>;

// TakeIdle: an idle connection of this process to that very file, or NULL.
sqlite3* TakeIdle(const std::string& path, uint64_t dev, uint64_t ino) {
    std::lock_guard<std::mutex> g(g_idle_lock);
    pid_t me = platform::internal::CurrentPid();
    for (size_t i = g_idle->size(); i-- > 0;) {
        IdleConnection& c = (*g_idle)[i];
        if (c.pid == me && c.dev == dev && c.ino == ino && c.path == path) {
            sqlite3* db = c.db;
            g_idle->erase(g_idle->begin() + (ptrdiff_t)i);
            return db;
        }
    }
    return nullptr;
}

// PutIdle: keeps a connection that is at rest (no statement, no transaction) for reuse;
// closes it otherwise, and closes the oldest when too many are kept.
void PutIdle(sqlite3* db, const std::string& path, uint64_t dev, uint64_t ino) {
    if (!AtRest(db)) {
        CloseConnection(db);
        return;
    }
    sqlite3* evicted = nullptr;
    {
        std::lock_guard<std::mutex> g(g_idle_lock);
        pid_t me = platform::internal::CurrentPid();
        // A connection inherited from a parent process is never touched here.
        for (size_t i = 0; i < g_idle->size(); ++i)
            if ((*g_idle)[i].pid != me) {
                g_idle->erase(g_idle->begin() + (ptrdiff_t)i);
                --i;
            }
        if (g_idle->size() >= kMaxIdle) {
            evicted = g_idle->front().db;
            g_idle->erase(g_idle->begin());
        }
        // Called from a destructor: with no memory to keep it, the connection is closed.
        try {
            g_idle->push_back({path, dev, ino, me, db});
            db = nullptr;
        } catch (const std::bad_alloc&) {
        }
    }
    if (evicted) CloseConnection(evicted);
    if (db) CloseConnection(db);
}

}  // namespace

DWORD ErrorFromSqlite(int rc) {
    switch (rc & 0xff) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return ERROR_SUCCESS;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_CANTOPEN:
            return ERROR_OPEN_FAILED;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ERROR_FILE_CORRUPT;
        case SQLITE_IOERR:
            switch (rc) {
                case SQLITE_IOERR_READ:
                case SQLITE_IOERR_SHORT_READ:
                case SQLITE_IOERR_MMAP:
                    return ERROR_READ_FAULT;
                case SQLITE_IOERR_SHMSIZE:  // the log's index could not grow: no room left
                    return ERROR_DISK_FULL;
                default:
                    return ERROR_WRITE_FAULT;
            }
        case SQLITE_CONSTRAINT:
            return ERROR_ALREADY_EXISTS;
        case SQLITE_TOOBIG:
            return ERROR_BUFFER_OVERFLOW;
        default:
            return ERROR_DATABASE_FAILURE;
    }
}

namespace {

// SetUpConnection: a new connection's settings or schema script. When several processes make
// a database at once, a step can meet SQLITE_BUSY that the busy handler does not wait out — a
// statement whose read snapshot went stale when another's CREATE committed, or the switch to
// WAL — so such a step is run again, within the busy timeout. Running a step again is harmless:
// the PRAGMAs are settings and each CREATE … IF NOT EXISTS is atomic.
int SetUpConnection(sqlite3* db, const char* sql) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(BusyTimeoutMs());
    useconds_t pause = 500;
    for (;;) {
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) return rc;
        if (std::chrono::steady_clock::now() >= deadline) return rc;
        ::usleep(pause);
        pause = std::min<useconds_t>(pause * 2, 20000);
    }
}

// SchemaTag: a nonzero tag of the schema text, kept in the file's user_version once that
// schema (and WAL) has been set up on it; a changed schema has another tag and runs again.
int32_t SchemaTag(const char* schema) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (const char* p = schema ? schema : ""; *p; ++p) h = (h ^ uint8_t(*p)) * 16777619u;
    return int32_t((h & 0x7FFFFFFFu) | 1u);
}

// ReadUserVersion: the file's user_version, 0 with *err set when it cannot be read (a file
// still being made by another process can answer busy: the full setup then waits it out).
int32_t ReadUserVersion(sqlite3* db, DWORD* err) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    int32_t v = 0;
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        v = int32_t(sqlite3_column_int(st, 0));
        rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    const int primary = rc & 0xff;
    *err = primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? ERROR_SUCCESS : ErrorFromSqlite(rc);
    return primary == SQLITE_OK ? v : 0;
}

}  // namespace

std::unique_ptr<Database> Database::Open(const char* name, int file_mode, const char* schema) {
    std::string path = ProfilePath(name);
    if (path.empty()) return nullptr;  // last error set by ProfilePath
    return OpenPath(path, file_mode, schema);
}

std::unique_ptr<Database> Database::OpenPath(const std::string& path, int file_mode,
                                             const char* schema) {
    // An existing file is looked at without opening it (a call opens its databases several
    // times and mostly finds an idle connection); a missing one is created here, so it never
    // exists, even briefly, with a wider mode.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, file_mode);
        if (fd < 0) {
            SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_OPEN_FAILED);
            return nullptr;
        }
        const bool ok = ::fstat(fd, &st) == 0;
        ::close(fd);
        if (!ok) {
            SetLastError(ERROR_OPEN_FAILED);
            return nullptr;
        }
    }
    if (!S_ISREG(st.st_mode)) {  // a link, a directory, a device: not ours to open
        SetLastError(ERROR_OPEN_FAILED);
        return nullptr;
    }
    // A file meant to be private that others can read, or someone else's file (planted where
    // ours would be), is refused, not used.
    if ((st.st_mode & 077 & ~file_mode) != 0 || st.st_uid != ::geteuid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }

    const uint64_t dev = (uint64_t)st.st_dev, ino = (uint64_t)st.st_ino;
    // The connection is closed, not lost, when there is no memory for its object.
    auto Adopt = [&](sqlite3* db) {
        try {
            return std::unique_ptr<Database>(new Database(db, path, dev, ino));
        } catch (...) {
            CloseConnection(db);
            throw;
        }
    };
    if (sqlite3* idle = TakeIdle(path, dev, ino)) return Adopt(idle);

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) {
        DWORD err = ErrorFromSqlite(rc);
        sqlite3_close(db);
        SetLastError(err);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, BusyTimeoutMs());
    std::unique_ptr<Database> result = Adopt(db);
    // NORMAL sync in WAL mode survives a killed process without loss (only a power cut can drop
    // the last commits). The log is folded into the file every 64 pages and cut back to 64 KiB
    // after: connections stay open (idle for reuse), so the fold at the last close would rarely
    // come, and a profile on a small disk should not spend megabytes on logs. These settings
    // belong to the connection and touch no file.
    static const char* kConnectionPragmas =
        "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"
        "PRAGMA wal_autocheckpoint=64; PRAGMA journal_size_limit=65536;";
    DWORD err = ErrorFromSqlite(SetUpConnection(db, kConnectionPragmas));
    // A file this schema was made ready on carries its tag: the switch to WAL (kept in the
    // file) and the CREATE script are then skipped, one read instead of a script per open.
    const int32_t tag = SchemaTag(schema);
    if (err == ERROR_SUCCESS && ReadUserVersion(db, &err) != tag && err == ERROR_SUCCESS) {
        // WAL keeps readers and a writer apart across processes.
        err = ErrorFromSqlite(SetUpConnection(db, "PRAGMA journal_mode=WAL;"));
        // Each CREATE … IF NOT EXISTS is atomic on its own and a no-op once the table exists, so
        // opening an existing database takes no write lock and never waits for a writer.
        if (err == ERROR_SUCCESS && schema != nullptr && *schema != '\0')
            err = ErrorFromSqlite(SetUpConnection(db, schema));
        // Written last, so a process killed before it leaves the setup to run again. A file
        // that cannot take it (read-only, busy) is simply set up again on the next open.
        if (err == ERROR_SUCCESS) {
            const std::string mark = "PRAGMA user_version=" + std::to_string(tag) + ";";
            (void)sqlite3_exec(db, mark.c_str(), nullptr, nullptr, nullptr);
        }
    }
    if (err != ERROR_SUCCESS) {
        // A connection that could not be made ready is closed, never kept for reuse.
        CloseConnection(result->db_);
        result->db_ = nullptr;
        SetLastError(err);
        return nullptr;
    }
    return result;
}

Database::~Database() {
    if (!db_) return;
    // A database of secrets keeps none of its pages in memory while idle (they are wiped).
    if (forget_pages_) {
        // A connection that wrote keeps a page-sized scratch buffer of what it inserted until
        // it is closed: such a one is closed (its memory wiped as freed), not kept.
        if (wrote_) {
            CloseConnection(db_);
            return;
        }
        (void)sqlite3_db_release_memory(db_);
    }
    PutIdle(db_, path_, dev_, ino_);
}

DWORD Database::Exec(const char* sql) {
    // One statement (BEGIN, COMMIT, a PRAGMA — run many times a call) is kept prepared like any
    // other; a script of several is parsed each time.
    const char* semi = std::strchr(sql, ';');
    if (semi == nullptr || semi[1 + std::strspn(semi + 1, " \t\r\n")] == '\0') {
        Statement st(*this, sql);
        if (!st.ok()) return ErrorFromSqlite(st.prepare_rc());
        int rc;
        while ((rc = st.Step()) == SQLITE_ROW) {
        }
        return ErrorFromSqlite(rc);
    }
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return ErrorFromSqlite(rc);
}

DWORD Database::Transaction(const std::function<DWORD()>& body) {
    wrote_ = true;
    DWORD err = Exec("BEGIN IMMEDIATE");
    if (err != ERROR_SUCCESS) return err;
    err = body();
    if (err == ERROR_SUCCESS) {
        err = Exec("COMMIT");
        if (err == ERROR_SUCCESS) return ERROR_SUCCESS;
    }
    if (!sqlite3_get_autocommit(db_)) (void)Exec("ROLLBACK");
    return err;
}

Statement::Statement(Database& db, const char* sql) : db_(db.handle()) {
    {
        std::lock_guard<std::mutex> g(g_stmt_lock);
        std::vector<CachedStatement>& kept = (*g_statements)[db_];
        for (CachedStatement& c : kept) {
            if (!c.in_use && c.sql == sql) {
                c.in_use = true;
                stmt_ = c.stmt;
                cached_ = true;
                return;
            }
        }
    }
    prepare_rc_ = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (prepare_rc_ != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        return;
    }
    // Without memory to keep it, the statement is simply not kept (finalized when done).
    try {
        std::lock_guard<std::mutex> g(g_stmt_lock);
        std::vector<CachedStatement>& kept = (*g_statements)[db_];
        if (kept.size() < kMaxCachedStatements) {
            kept.push_back({sql, stmt_, true});
            cached_ = true;
        }
    } catch (const std::bad_alloc&) {
    }
}

Statement::~Statement() {
    if (!cached_) {
        sqlite3_finalize(stmt_);
        return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    std::lock_guard<std::mutex> g(g_stmt_lock);
    for (CachedStatement& c : (*g_statements)[db_])
        if (c.stmt == stmt_) c.in_use = false;
}

Statement& Statement::Bind(int index, int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::Bind(int index, const std::string& text) {
    if (stmt_) sqlite3_bind_text(stmt_, index, text.data(), (int)text.size(), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::BindBlob(int index, const void* data, size_t size) {
    if (stmt_) sqlite3_bind_blob64(stmt_, index, size ? data : "", size, SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::BindNull(int index) {
    if (stmt_) sqlite3_bind_null(stmt_, index);
    return *this;
}

int Statement::Step() { return stmt_ ? sqlite3_step(stmt_) : prepare_rc_; }

void Statement::Reset() {
    if (stmt_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::Text(int column) const {
    const unsigned char* t = sqlite3_column_text(stmt_, column);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt_, column))
             : std::string();
}

const void* Statement::Blob(int column) const { return sqlite3_column_blob(stmt_, column); }

size_t Statement::Size(int column) const { return (size_t)sqlite3_column_bytes(stmt_, column); }

bool Statement::IsNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

}  // namespace platform::sqlite
