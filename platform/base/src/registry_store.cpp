// The registry's SQL layer: registry.db's schema, statements and transactions, and the snapshot
// a connection keeps of what its reads found.
#include "registry_store.h"

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

#include "internal.h"
#include "platform_host.h"
#include "winbase.h"
#include "winerror.h"

namespace platform::registry {

namespace {

using sqlite::Database;
using sqlite::Statement;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS reg_keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER REFERENCES reg_keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL, fold TEXT NOT NULL, class TEXT,"
    "  written INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX IF NOT EXISTS reg_keys_child ON reg_keys(parent, fold);"
    "CREATE TABLE IF NOT EXISTS reg_values("
    "  key INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL, fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
    "  PRIMARY KEY(key, fold)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO reg_keys(id, parent, name, fold) VALUES"
    "  (1, NULL, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),"
    "  (2, NULL, 'HKEY_CURRENT_USER', 'HKEY_CURRENT_USER'),"
    "  (3, NULL, 'HKEY_USERS', 'HKEY_USERS');";

constexpr DWORD kSnapshotMiss = 0xE0000001;  // not in the snapshot: read the file
constexpr size_t kMaxSnapshotEntries = 4096;

// Registry changes this process made, on any connection (under the registry's lock): a
// snapshot taken at another count may miss one, which the file's data version does not show.
uint64_t g_writes = 0;

DWORD RegistryError(DWORD err) { return err == ERROR_FILE_CORRUPT ? ERROR_REGISTRY_CORRUPT : err; }

DWORD SqlError(int rc) { return RegistryError(sqlite::ErrorFromSqlite(rc)); }

int64_t NowFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime);
}

}  // namespace

// A call reads the same few keys dozens of times (every provider lookup walks them), and each
// read of the file is a transaction of its own: what was read is kept while the file and this
// process's writes stay as they were.
struct Snapshot {
    int64_t version = -1;  // the file's data version the rows are of
    uint64_t writes = 0;   // g_writes when they were read
    // The scripted call (and its thread) in which the rows were last checked against the file:
    // within it they are trusted without asking again. 0: none.
    uint64_t confirmed_scope = 0;
    std::thread::id confirmed_thread;
    size_t entries = 0;
    std::map<int64_t, bool> exists;
    std::map<std::pair<int64_t, std::string>, int64_t> child;
    std::map<std::pair<int64_t, std::string>, ValueRow> value;
    std::map<std::pair<int64_t, int64_t>, KeyRow> enum_key;
    std::map<std::pair<int64_t, int64_t>, ValueRow> enum_value;
    std::map<int64_t, InfoRow> info;

    void Clear() {
        exists.clear(), child.clear(), value.clear(), enum_key.clear(), enum_value.clear(),
            info.clear();
        entries = 0;
        confirmed_scope = 0;
    }
    // TrustedIn: the rows hold for the read of `scope` on this thread without the file.
    bool TrustedIn(uint64_t scope) const {
        return scope != 0 && confirmed_scope == scope &&
               confirmed_thread == std::this_thread::get_id() && writes == g_writes;
    }
    // Renew: the rows for data version `v` (dropped when they are of another state).
    void Renew(int64_t v) {
        if (v == version && writes == g_writes) return;
        Clear();
        version = v;
        writes = g_writes;
    }
    void ConfirmIn(uint64_t scope) {
        confirmed_scope = scope;
        confirmed_thread = std::this_thread::get_id();
    }
};

namespace {

// Memoized: the row for `key` from the snapshot, else (unless only the snapshot may answer)
// from `query`, which reads the file and is recorded.
template <typename Map, typename Key, typename Row, typename Query>
DWORD Memoized(Snapshot* snap, bool snapshot_only, Map Snapshot::*map, const Key& key, Row* out,
               Query query) {
    if (snap != nullptr) {
        auto it = (snap->*map).find(key);
        if (it != (snap->*map).end()) {
            *out = it->second;
            return ERROR_SUCCESS;
        }
        if (snapshot_only) return kSnapshotMiss;
    }
    DWORD err = query(out);
    if (err != ERROR_SUCCESS || snap == nullptr) return err;
    if (snap->entries >= kMaxSnapshotEntries) {
        const int64_t version = snap->version;
        const uint64_t writes = snap->writes;
        snap->Clear();
        snap->version = version, snap->writes = writes;
    }
    if ((snap->*map).emplace(key, *out).second) ++snap->entries;
    return ERROR_SUCCESS;
}

}  // namespace

std::string Fold(const std::string& name) {
    std::string f = name;
    for (char& c : f)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return f;
}

// ---- reads ----------------------------------------------------------------------------------

namespace {

// The statements behind each kind of read, on the file as the open transaction sees it.

DWORD QueryKeyExists(Database& db, int64_t id, bool* exists) {
    Statement st(db, "SELECT 1 FROM reg_keys WHERE id = ?1");
    st.Bind(1, id);
    int rc = st.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(rc);
    *exists = rc == SQLITE_ROW;
    return ERROR_SUCCESS;
}

DWORD QueryChild(Database& db, int64_t parent, const std::string& fold, int64_t* child) {
    Statement st(db, "SELECT id FROM reg_keys WHERE parent = ?1 AND fold = ?2");
    st.Bind(1, parent).Bind(2, fold);
    int rc = st.Step();
    if (rc == SQLITE_ROW) {
        *child = st.Int(0);
    } else if (rc == SQLITE_DONE) {
        *child = 0;
    } else {
        return SqlError(rc);
    }
    return ERROR_SUCCESS;
}

DWORD QueryValue(Database& db, int64_t key, const std::string& fold, ValueRow* row) {
    Statement st(db, "SELECT type, data FROM reg_values WHERE key = ?1 AND fold = ?2");
    st.Bind(1, key).Bind(2, fold);
    int rc = st.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(rc);
    *row = ValueRow{};
    if (rc == SQLITE_ROW) {
        row->found = true;
        row->type = static_cast<DWORD>(st.Int(0));
        row->data.assign(static_cast<const char*>(st.Blob(1)), st.Size(1));
    }
    return ERROR_SUCCESS;
}

DWORD QueryEnumKey(Database& db, int64_t parent, int64_t index, KeyRow* row) {
    Statement st(db,
                 "SELECT name, class, written FROM reg_keys WHERE parent = ?1 "
                 "ORDER BY fold LIMIT 1 OFFSET ?2");
    st.Bind(1, parent).Bind(2, index);
    int rc = st.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(rc);
    *row = KeyRow{};
    if (rc == SQLITE_ROW) {
        row->found = true;
        row->name = st.Text(0);
        row->cls = st.Text(1);
        row->written = st.Int(2);
    }
    return ERROR_SUCCESS;
}

DWORD QueryEnumValue(Database& db, int64_t key, int64_t index, ValueRow* row) {
    Statement st(db,
                 "SELECT name, type, data FROM reg_values WHERE key = ?1 "
                 "ORDER BY fold LIMIT 1 OFFSET ?2");
    st.Bind(1, key).Bind(2, index);
    int rc = st.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(rc);
    *row = ValueRow{};
    if (rc == SQLITE_ROW) {
        row->found = true;
        row->name = st.Text(0);
        row->type = static_cast<DWORD>(st.Int(1));
        row->data.assign(static_cast<const char*>(st.Blob(2)), st.Size(2));
    }
    return ERROR_SUCCESS;
}

DWORD WideSize(const std::string& utf8) {
    return static_cast<DWORD>(platform::WideFromUtf8(utf8).size());
}

DWORD QueryInfo(Database& db, int64_t id, InfoRow* row) {
    *row = InfoRow{};
    Statement k(db, "SELECT class, written FROM reg_keys WHERE id = ?1");
    k.Bind(1, id);
    int rc = k.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(rc);
    if (rc == SQLITE_DONE) return ERROR_SUCCESS;
    row->found = true;
    row->cls = k.Text(0);
    row->written = static_cast<uint64_t>(k.Int(1));
    Statement c(db, "SELECT name, class FROM reg_keys WHERE parent = ?1");
    c.Bind(1, id);
    while ((rc = c.Step()) == SQLITE_ROW) {
        ++row->subkeys;
        row->max_sub = std::max(row->max_sub, WideSize(c.Text(0)));
        row->max_class = std::max(row->max_class, WideSize(c.Text(1)));
    }
    if (rc != SQLITE_DONE) return SqlError(rc);
    Statement v(db, "SELECT name, length(data) FROM reg_values WHERE key = ?1");
    v.Bind(1, id);
    while ((rc = v.Step()) == SQLITE_ROW) {
        ++row->values;
        row->max_vname = std::max(row->max_vname, WideSize(v.Text(0)));
        row->max_vdata = std::max<DWORD>(row->max_vdata, (DWORD)v.Int(1));
    }
    return rc == SQLITE_DONE ? ERROR_SUCCESS : SqlError(rc);
}

}  // namespace

DWORD ReadScope::KeyExists(int64_t id, bool* exists) {
    return Memoized(snapshot_, source_ == Source::kSnapshotOnly, &Snapshot::exists, id, exists,
                    [&](bool* out) { return QueryKeyExists(db_, id, out); });
}

DWORD ReadScope::FindChild(int64_t parent, const std::string& name, int64_t* child) {
    const auto k = std::make_pair(parent, Fold(name));
    return Memoized(snapshot_, source_ == Source::kSnapshotOnly, &Snapshot::child, k, child,
                    [&](int64_t* out) { return QueryChild(db_, parent, k.second, out); });
}

DWORD ReadScope::Value(int64_t key, const std::string& fold, ValueRow* row) {
    return Memoized(snapshot_, source_ == Source::kSnapshotOnly, &Snapshot::value,
                    std::make_pair(key, fold), row,
                    [&](ValueRow* out) { return QueryValue(db_, key, fold, out); });
}

DWORD ReadScope::EnumKey(int64_t parent, int64_t index, KeyRow* row) {
    return Memoized(snapshot_, source_ == Source::kSnapshotOnly, &Snapshot::enum_key,
                    std::make_pair(parent, index), row,
                    [&](KeyRow* out) { return QueryEnumKey(db_, parent, index, out); });
}

DWORD ReadScope::EnumValue(int64_t key, int64_t index, ValueRow* row) {
    return Memoized(snapshot_, source_ == Source::kSnapshotOnly, &Snapshot::enum_value,
                    std::make_pair(key, index), row,
                    [&](ValueRow* out) { return QueryEnumValue(db_, key, index, out); });
}

DWORD ReadScope::Info(int64_t id, InfoRow* row) {
    return Memoized(snapshot_, source_ == Source::kSnapshotOnly, &Snapshot::info, id, row,
                    [&](InfoRow* out) { return QueryInfo(db_, id, out); });
}

// ---- writes ---------------------------------------------------------------------------------

DWORD WriteScope::HasChildren(int64_t id, bool* has) {
    Statement st(db_, "SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1");
    st.Bind(1, id);
    int rc = st.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(rc);
    *has = rc == SQLITE_ROW;
    return ERROR_SUCCESS;
}

DWORD WriteScope::Parent(int64_t id, int64_t* parent) {
    Statement st(db_, "SELECT parent FROM reg_keys WHERE id = ?1");
    st.Bind(1, id);
    *parent = st.Step() == SQLITE_ROW ? st.Int(0) : 0;
    return ERROR_SUCCESS;
}

DWORD WriteScope::Touch(int64_t id) {
    Statement st(db_, "UPDATE reg_keys SET written = ?2 WHERE id = ?1");
    st.Bind(1, id).Bind(2, NowFileTime());
    int rc = st.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : SqlError(rc);
}

DWORD WriteScope::InsertChild(int64_t parent, const std::string& name, const std::string* cls,
                              int64_t* child) {
    Statement st(
        db_, "INSERT INTO reg_keys(parent, name, fold, class, written) VALUES(?1, ?2, ?3, ?4, ?5)");
    st.Bind(1, parent).Bind(2, name).Bind(3, Fold(name)).Bind(5, NowFileTime());
    if (cls != nullptr)
        st.Bind(4, *cls);
    else
        st.BindNull(4);
    int rc = st.Step();
    if (rc != SQLITE_DONE) return SqlError(rc);
    *child = sqlite3_last_insert_rowid(db_.handle());
    return Touch(parent);
}

DWORD WriteScope::SetValue(int64_t key, const std::string& name, DWORD type, const BYTE* data,
                           DWORD size) {
    Statement st(db_,
                 "INSERT INTO reg_values(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                 "ON CONFLICT(key, fold) DO UPDATE SET name = excluded.name, "
                 "type = excluded.type, data = excluded.data");
    st.Bind(1, key)
        .Bind(2, name)
        .Bind(3, Fold(name))
        .Bind(4, (int64_t)type)
        .BindBlob(5, data, size);
    int rc = st.Step();
    if (rc != SQLITE_DONE) return SqlError(rc);
    return Touch(key);
}

DWORD WriteScope::DeleteValue(int64_t key, const std::string& fold, bool* deleted) {
    Statement st(db_, "DELETE FROM reg_values WHERE key = ?1 AND fold = ?2");
    st.Bind(1, key).Bind(2, fold);
    int rc = st.Step();
    if (rc != SQLITE_DONE) return SqlError(rc);
    *deleted = sqlite3_changes(db_.handle()) != 0;
    return ERROR_SUCCESS;
}

DWORD WriteScope::DeleteSubtree(int64_t id, bool keep_self) {
    static const char kSubtree[] =
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL "
        "SELECT k.id FROM reg_keys k JOIN sub ON k.parent = sub.id) ";
    // The key's own values go in both cases.
    std::string vals = std::string(kSubtree) + "DELETE FROM reg_values WHERE key IN sub";
    {
        Statement st(db_, vals.c_str());
        st.Bind(1, id);
        int rc = st.Step();
        if (rc != SQLITE_DONE) return SqlError(rc);
    }
    std::string keys = std::string(kSubtree) + "DELETE FROM reg_keys WHERE id IN sub" +
                       (keep_self ? " AND id <> ?1" : "");
    Statement st(db_, keys.c_str());
    st.Bind(1, id);
    int rc = st.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : SqlError(rc);
}

// ---- the connection -------------------------------------------------------------------------

Store::Store(std::unique_ptr<Database> db, std::string path, pid_t pid)
    : db_(std::move(db)), path_(std::move(path)), pid_(pid), snapshot_(new Snapshot) {}

Store::~Store() {
    // A forked child must not close its parent's connection: SQLite would take the parent's
    // WAL for its own (the parent's locks are not inherited).
    if (pid_ != internal::CurrentPid()) (void)db_.release();
}

std::shared_ptr<Store> Store::Open(const std::string& path, DWORD* error) {
    auto db = Database::OpenPath(path, 0600, kSchema);
    if (!db) {
        *error = RegistryError(GetLastError());
        return nullptr;
    }
    return std::make_shared<Store>(std::move(db), path, internal::CurrentPid());
}

// Within a scripted call the snapshot, once confirmed, answers alone; a miss, or any read
// outside a call, reads the file in one deferred transaction (one state for all its
// statements), first checking that the snapshot is still the file's.
DWORD Store::Read(Body<ReadScope> body) {
    Snapshot& snap = *snapshot_;
    const uint64_t scope = platform::CurrentCallScope();
    if (snap.TrustedIn(scope)) {
        ReadScope r(*db_, &snap, ReadScope::Source::kSnapshotOnly, snap.version);
        DWORD e = body(r);
        if (e != kSnapshotMiss) return e;
    }
    Database& db = *db_;
    DWORD err = db.Exec("BEGIN");
    if (err != ERROR_SUCCESS) return RegistryError(err);
    int64_t version = -1;
    {
        Statement v(db, "PRAGMA data_version");
        if (v.Step() == SQLITE_ROW) version = v.Int(0);
    }
    const bool use_snapshot = version >= 0;
    if (use_snapshot) snap.Renew(version);
    {
        ReadScope r(db, use_snapshot ? &snap : nullptr, ReadScope::Source::kFile, version);
        err = body(r);
    }
    if (!sqlite3_get_autocommit(db.handle())) {
        DWORD c = db.Exec("COMMIT");
        if (c != ERROR_SUCCESS) (void)db.Exec("ROLLBACK");
    }
    if (use_snapshot && err != kSnapshotMiss) snap.ConfirmIn(scope);
    return err == kSnapshotMiss ? ERROR_REGISTRY_IO_FAILED : err;
}

DWORD Store::Write(Body<WriteScope> body) {
    WriteScope w(*db_);
    DWORD err = RegistryError(db_->Transaction([&]() -> DWORD { return body(w); }));
    ++g_writes;  // whatever came of it, what was read before may be stale
    return err;
}

}  // namespace platform::registry
