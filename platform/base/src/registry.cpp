// The registry on the profile's registry.db.
//
// Keys are rows of reg_keys (parent, name as written, fold = ASCII upper case for lookups and
// order); values are rows of reg_values. Three hives are rows with fixed ids; HKEY_CLASSES_ROOT
// is HKEY_LOCAL_MACHINE\SOFTWARE\Classes. A handle names a key by id: a key deleted under an
// open handle gives ERROR_KEY_DELETED, and ids are never reused (AUTOINCREMENT).
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "platform_host.h"
#include "platform_sqlite.h"
#include "winbase.h"
#include "winreg.h"

namespace {

using platform::sqlite::Database;
using platform::sqlite::Statement;

constexpr int64_t kHklm = 1;
constexpr int64_t kHkcu = 2;
constexpr int64_t kHku = 3;
constexpr REGSAM kDelete = 0x00010000;  // the standard DELETE right
constexpr REGSAM kAllRights = 0xFFFFFFFF;
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxDepth = 512;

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

// What the registry answered, kept in memory while the file is unchanged: a call reads the same
// few keys dozens of times (every provider lookup walks them), and each read of the file is a
// transaction of its own. Valid for one data_version of the connection and one count of this
// process's own writes; within one scripted call it is trusted without asking the file again.
struct ValueRow {
    bool found = false;
    DWORD type = 0;
    std::string name;  // for enumeration
    std::string data;
};
struct KeyRow {
    bool found = false;
    std::string name, cls;
    int64_t written = 0;
};
struct InfoRow {
    bool found = false;
    std::string cls;
    uint64_t written = 0;
    DWORD subkeys = 0, max_sub = 0, max_class = 0, values = 0, max_vname = 0, max_vdata = 0;
};
struct Memo {
    int64_t version = -1;
    uint64_t writes = 0;
    uint64_t scope = 0;  // the call it was last confirmed in (0: none)
    std::thread::id scope_thread;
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
        scope = 0;
    }
};

struct RegDb {
    std::unique_ptr<Database> db;
    std::string path;
    pid_t pid;
    Memo memo;
    RegDb(std::unique_ptr<Database> d, std::string p, pid_t owner)
        : db(std::move(d)), path(std::move(p)), pid(owner) {}
    ~RegDb() {
        // A forked child must not close its parent's connection: SQLite would take the
        // parent's WAL for its own (the parent's locks are not inherited).
        if (pid != platform::internal::CurrentPid()) (void)db.release();
    }
};

// What a handle designates: a key id, or (classes) the HKCR view resolved on each use.
struct Target {
    std::shared_ptr<RegDb> db;
    int64_t id = 0;
    bool classes = false;
    REGSAM access = 0;
};

struct State {
    std::mutex lock;
    uint64_t writes = 0;  // registry changes made by this process
    Memo* memo = nullptr; // the memo a read in progress uses (under `lock`)
    bool memo_only = false;  // answer from memory or report kMemoMiss
    std::shared_ptr<RegDb> current;
    std::string current_env;  // the environment that named the profile of `current`
    std::unordered_map<uintptr_t, Target> handles;
    uintptr_t next = 0x10000;
};

State& S() {
    static State* s = new State;  // handles may be closed from static destructors of others
    return *s;
}

DWORD RegistryError(DWORD err) { return err == ERROR_FILE_CORRUPT ? ERROR_REGISTRY_CORRUPT : err; }

DWORD SqlError(int rc) { return RegistryError(platform::sqlite::ErrorFromSqlite(rc)); }

// The database of the current profile, opened once per process and profile path. While the
// environment that names the profile stays the same, so does the file, and the registry, read
// many times a call, skips finding the profile again.
DWORD CurrentDb(std::shared_ptr<RegDb>* out) {
    State& s = S();
    if (s.current && s.current->pid != platform::internal::CurrentPid()) s.current.reset();  // a forked child
    std::string env = platform::internal::ProfileEnvironment();
    if (s.current && !env.empty() && env == s.current_env) {
        *out = s.current;
        return ERROR_SUCCESS;
    }
    std::string path = platform::ProfilePath("registry.db");
    if (path.empty()) {
        DWORD err = GetLastError();
        return err != ERROR_SUCCESS ? err : ERROR_PATH_NOT_FOUND;
    }
    if (!s.current || s.current->path != path) {
        auto db = Database::OpenPath(path, 0600, kSchema);
        if (!db) return RegistryError(GetLastError());
        s.current = std::make_shared<RegDb>(std::move(db), path, platform::internal::CurrentPid());
    }
    s.current_env = env;
    *out = s.current;
    return ERROR_SUCCESS;
}

REGSAM MapAccess(REGSAM sam) {
    if (sam & 0x02000000) return kAllRights;  // MAXIMUM_ALLOWED
    REGSAM r = sam & 0x00FFFFFF;
    if (sam & 0x80000000) r |= KEY_READ;
    if (sam & 0x40000000) r |= KEY_WRITE;
    if (sam & 0x20000000) r |= KEY_EXECUTE;
    if (sam & 0x10000000) r |= KEY_ALL_ACCESS;
    return r;
}

DWORD GetTarget(HKEY h, Target* t) {
    const auto v = reinterpret_cast<uintptr_t>(h);
    if (h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER || h == HKEY_USERS ||
        h == HKEY_CLASSES_ROOT) {
        DWORD err = CurrentDb(&t->db);
        if (err != ERROR_SUCCESS) return err;
        t->access = kAllRights;
        t->classes = h == HKEY_CLASSES_ROOT;
        t->id = h == HKEY_LOCAL_MACHINE ? kHklm : h == HKEY_CURRENT_USER ? kHkcu : h == HKEY_USERS ? kHku : 0;
        return ERROR_SUCCESS;
    }
    State& s = S();
    auto it = s.handles.find(v);
    if (it == s.handles.end()) return ERROR_INVALID_HANDLE;
    *t = it->second;
    if (t->db->pid != platform::internal::CurrentPid()) {
        // A handle inherited over fork names the same key of the same file: use this
        // process's own connection to it.
        std::shared_ptr<RegDb> mine;
        DWORD err = CurrentDb(&mine);
        if (err != ERROR_SUCCESS) return err;
        if (mine->path != t->db->path) return ERROR_INVALID_HANDLE;
        it->second.db = mine;
        t->db = mine;
    }
    return ERROR_SUCCESS;
}

// GetTargetFor: GetTarget, then ERROR_ACCESS_DENIED unless the handle was opened with one of
// the rights in `any_of`.
DWORD GetTargetFor(HKEY h, REGSAM any_of, Target* t) {
    DWORD err = GetTarget(h, t);
    if (err != ERROR_SUCCESS) return err;
    return (t->access & any_of) == 0 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

HKEY NewHandle(const Target& t) {
    State& s = S();
    uintptr_t v;
    do {
        v = s.next;
        s.next += 4;
        if (s.next >= 0x7FFFFFF0) s.next = 0x10000;
    } while (s.handles.count(v) != 0);
    s.handles.emplace(v, t);
    return reinterpret_cast<HKEY>(v);
}

std::string Fold(const std::string& s) {
    std::string f = s;
    for (char& c : f)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return f;
}

int64_t NowFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

std::string NameUtf8(LPCWSTR name) {
    if (name == nullptr) return std::string();
    return platform::Utf8FromWide(name, platform::internal::WideLength(name));
}

// Splits a subkey path; false (ERROR_BAD_PATHNAME / ERROR_INVALID_PARAMETER) when malformed.
DWORD SplitPath(LPCWSTR sub, std::vector<std::string>* parts) {
    parts->clear();
    if (sub == nullptr) return ERROR_SUCCESS;
    const size_t len = platform::internal::WideLength(sub);
    if (len == 0) return ERROR_SUCCESS;
    if (sub[0] == u'\\') return ERROR_BAD_PATHNAME;
    size_t start = 0;
    while (start < len) {
        size_t end = start;
        while (end < len && sub[end] != u'\\') ++end;
        if (end == start) return ERROR_BAD_PATHNAME;  // "a\\\\b"
        if (end - start > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
        parts->push_back(platform::Utf8FromWide(sub + start, end - start));
        if (parts->size() > kMaxDepth) return ERROR_INVALID_PARAMETER;
        start = end + 1;  // a single trailing "\" is allowed
    }
    return ERROR_SUCCESS;
}

// ---- SQL steps (the caller holds the state lock and, where needed, a transaction) ------------

constexpr DWORD kMemoMiss = 0xE0000001;  // internal: not in memory, read the file
constexpr size_t kMaxMemoEntries = 4096;

// Looks `k` up in the memo of the read in progress: true with *out set when found; false
// with *miss set when only memory may be used.
template <typename Map, typename Key, typename Out>
bool Recall(Map Memo::*map, const Key& k, Out* out, DWORD* miss) {
    Memo* m = S().memo;
    *miss = ERROR_SUCCESS;
    if (m == nullptr) return false;
    auto it = (m->*map).find(k);
    if (it != (m->*map).end()) {
        *out = it->second;
        return true;
    }
    if (S().memo_only) *miss = kMemoMiss;
    return false;
}

template <typename Map, typename Key, typename Val>
void Remember(Map Memo::*map, const Key& k, const Val& v) {
    Memo* m = S().memo;
    if (m == nullptr) return;
    if (m->entries >= kMaxMemoEntries) {
        const int64_t version = m->version;
        const uint64_t writes = m->writes;
        m->Clear();
        m->version = version, m->writes = writes;
    }
    if ((m->*map).emplace(k, v).second) ++m->entries;
}

DWORD KeyExists(Database& db, int64_t id, bool* exists) {
    DWORD miss;
    if (Recall(&Memo::exists, id, exists, &miss) || miss) return miss;
    Statement st(db, "SELECT 1 FROM reg_keys WHERE id = ?1");
    st.Bind(1, id);
    int rc = st.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(rc);
    *exists = rc == SQLITE_ROW;
    Remember(&Memo::exists, id, *exists);
    return ERROR_SUCCESS;
}

DWORD FindChild(Database& db, int64_t parent, const std::string& name, int64_t* child) {
    const auto k = std::make_pair(parent, Fold(name));
    DWORD miss;
    if (Recall(&Memo::child, k, child, &miss) || miss) return miss;
    Statement st(db, "SELECT id FROM reg_keys WHERE parent = ?1 AND fold = ?2");
    st.Bind(1, parent).Bind(2, k.second);
    int rc = st.Step();
    if (rc == SQLITE_ROW) {
        *child = st.Int(0);
    } else if (rc == SQLITE_DONE) {
        *child = 0;
    } else {
        return SqlError(rc);
    }
    Remember(&Memo::child, k, *child);
    return ERROR_SUCCESS;
}

DWORD LookupValue(Database& db, int64_t key, const std::string& fold, ValueRow* row) {
    const auto k = std::make_pair(key, fold);
    DWORD miss;
    if (Recall(&Memo::value, k, row, &miss) || miss) return miss;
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
    Remember(&Memo::value, k, *row);
    return ERROR_SUCCESS;
}

DWORD EnumKeyRow(Database& db, int64_t parent, int64_t index, KeyRow* row) {
    const auto k = std::make_pair(parent, index);
    DWORD miss;
    if (Recall(&Memo::enum_key, k, row, &miss) || miss) return miss;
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
    Remember(&Memo::enum_key, k, *row);
    return ERROR_SUCCESS;
}

DWORD EnumValueRow(Database& db, int64_t key, int64_t index, ValueRow* row) {
    const auto k = std::make_pair(key, index);
    DWORD miss;
    if (Recall(&Memo::enum_value, k, row, &miss) || miss) return miss;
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
    Remember(&Memo::enum_value, k, *row);
    return ERROR_SUCCESS;
}

DWORD KeyInfo(Database& db, int64_t id, InfoRow* row) {
    DWORD miss;
    if (Recall(&Memo::info, id, row, &miss) || miss) return miss;
    *row = InfoRow{};
    Statement k(db, "SELECT class, written FROM reg_keys WHERE id = ?1");
    k.Bind(1, id);
    int rc = k.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(rc);
    if (rc == SQLITE_ROW) {
        row->found = true;
        row->cls = k.Text(0);
        row->written = static_cast<uint64_t>(k.Int(1));
        Statement c(db, "SELECT name, class FROM reg_keys WHERE parent = ?1");
        c.Bind(1, id);
        while ((rc = c.Step()) == SQLITE_ROW) {
            ++row->subkeys;
            row->max_sub = std::max<DWORD>(row->max_sub, (DWORD)platform::WideFromUtf8(c.Text(0)).size());
            row->max_class = std::max<DWORD>(row->max_class, (DWORD)platform::WideFromUtf8(c.Text(1)).size());
        }
        if (rc != SQLITE_DONE) return SqlError(rc);
        Statement v(db, "SELECT name, length(data) FROM reg_values WHERE key = ?1");
        v.Bind(1, id);
        while ((rc = v.Step()) == SQLITE_ROW) {
            ++row->values;
            row->max_vname = std::max<DWORD>(row->max_vname, (DWORD)platform::WideFromUtf8(v.Text(0)).size());
            row->max_vdata = std::max<DWORD>(row->max_vdata, (DWORD)v.Int(1));
        }
        if (rc != SQLITE_DONE) return SqlError(rc);
    }
    Remember(&Memo::info, id, *row);
    return ERROR_SUCCESS;
}

DWORD Touch(Database& db, int64_t id) {
    Statement st(db, "UPDATE reg_keys SET written = ?2 WHERE id = ?1");
    st.Bind(1, id).Bind(2, NowFileTime());
    int rc = st.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : SqlError(rc);
}

DWORD InsertChild(Database& db, int64_t parent, const std::string& name, const std::string* cls,
                  int64_t* child) {
    Statement st(db, "INSERT INTO reg_keys(parent, name, fold, class, written) VALUES(?1, ?2, ?3, ?4, ?5)");
    st.Bind(1, parent).Bind(2, name).Bind(3, Fold(name)).Bind(5, NowFileTime());
    if (cls != nullptr) st.Bind(4, *cls);
    else st.BindNull(4);
    int rc = st.Step();
    if (rc != SQLITE_DONE) return SqlError(rc);
    *child = sqlite3_last_insert_rowid(db.handle());
    return Touch(db, parent);
}

const std::vector<std::string>& ClassesPath() {
    static const std::vector<std::string> p{"SOFTWARE", "Classes"};
    return p;
}

// Walks `parts` below `from`; *id = 0 when some part is missing.
DWORD Walk(Database& db, int64_t from, const std::vector<std::string>& parts, int64_t* id) {
    int64_t cur = from;
    for (const std::string& p : parts) {
        DWORD err = FindChild(db, cur, p, &cur);
        if (err != ERROR_SUCCESS) return err;
        if (cur == 0) break;
    }
    *id = cur;
    return ERROR_SUCCESS;
}

// Creates what is missing of `parts` below `from`. *created tells whether the last part was new.
DWORD CreatePath(Database& db, int64_t from, const std::vector<std::string>& parts,
                 const std::string* cls, int64_t* id, bool* created) {
    int64_t cur = from;
    *created = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        int64_t next = 0;
        DWORD err = FindChild(db, cur, parts[i], &next);
        if (err != ERROR_SUCCESS) return err;
        if (next == 0) {
            err = InsertChild(db, cur, parts[i], i + 1 == parts.size() ? cls : nullptr, &next);
            if (err != ERROR_SUCCESS) return err;
            *created = i + 1 == parts.size();
        } else {
            *created = false;
        }
        cur = next;
    }
    *id = cur;
    return ERROR_SUCCESS;
}

// The key a target designates now: ERROR_KEY_DELETED for a vanished key; for the HKCR view,
// 0 when the classes key does not exist yet and `create` is false.
DWORD ResolveKey(Database& db, const Target& t, bool create, int64_t* id) {
    if (t.classes) {
        if (!create) return Walk(db, kHklm, ClassesPath(), id);
        bool created;
        return CreatePath(db, kHklm, ClassesPath(), nullptr, id, &created);
    }
    bool exists = false;
    DWORD err = KeyExists(db, t.id, &exists);
    if (err != ERROR_SUCCESS) return err;
    if (!exists) return ERROR_KEY_DELETED;
    *id = t.id;
    return ERROR_SUCCESS;
}

// A deferred read transaction, so a multi-statement read sees one state.
// Within a scripted call the memo, once confirmed, answers alone; a miss, or any read outside a
// call, reads the file in one transaction, first checking that the memo is still the file's.
DWORD ReadTransaction(RegDb& r, const std::function<DWORD()>& body) {
    State& s = S();
    Memo& m = r.memo;
    const uint64_t scope = platform::CurrentCallScope();
    if (scope != 0 && m.scope == scope && m.scope_thread == std::this_thread::get_id() &&
        m.writes == s.writes) {
        s.memo = &m;
        s.memo_only = true;
        DWORD e = body();
        s.memo = nullptr;
        s.memo_only = false;
        if (e != kMemoMiss) return e;
    }
    Database& db = *r.db;
    DWORD err = db.Exec("BEGIN");
    if (err != ERROR_SUCCESS) return RegistryError(err);
    int64_t version = -1;
    {
        Statement v(db, "PRAGMA data_version");
        if (v.Step() == SQLITE_ROW) version = v.Int(0);
    }
    const bool use_memo = version >= 0;
    if (use_memo && (version != m.version || m.writes != s.writes)) {
        m.Clear();
        m.version = version;
        m.writes = s.writes;
    }
    s.memo = use_memo ? &m : nullptr;
    s.memo_only = false;
    err = body();
    s.memo = nullptr;
    if (!sqlite3_get_autocommit(db.handle())) {
        DWORD c = db.Exec("COMMIT");
        if (c != ERROR_SUCCESS) (void)db.Exec("ROLLBACK");
    }
    if (use_memo && err != kMemoMiss) {
        m.scope = scope;
        m.scope_thread = std::this_thread::get_id();
    }
    return err == kMemoMiss ? ERROR_REGISTRY_IO_FAILED : err;
}

DWORD WriteTransaction(Database& db, const std::function<DWORD()>& body) {
    DWORD err = RegistryError(db.Transaction(body));
    ++S().writes;  // whatever came of it, what was remembered may be stale
    return err;
}

bool IsRootId(int64_t id) { return id == kHklm || id == kHkcu || id == kHku; }

// Deletes key `id` and everything below it.
DWORD DeleteSubtree(Database& db, int64_t id, bool keep_self) {
    static const char kSubtree[] =
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL "
        "SELECT k.id FROM reg_keys k JOIN sub ON k.parent = sub.id) ";
    // The key's own values go in both cases.
    std::string vals = std::string(kSubtree) + "DELETE FROM reg_values WHERE key IN sub";
    {
        Statement st(db, vals.c_str());
        st.Bind(1, id);
        int rc = st.Step();
        if (rc != SQLITE_DONE) return SqlError(rc);
    }
    std::string keys = std::string(kSubtree) + "DELETE FROM reg_keys WHERE id IN sub" +
                       (keep_self ? " AND id <> ?1" : "");
    Statement st(db, keys.c_str());
    st.Bind(1, id);
    int rc = st.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : SqlError(rc);
}

DWORD HasChildren(Database& db, int64_t id, bool* has) {
    Statement st(db, "SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1");
    st.Bind(1, id);
    int rc = st.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(rc);
    *has = rc == SQLITE_ROW;
    return ERROR_SUCCESS;
}

DWORD SetValue(Database& db, int64_t key, const std::string& name, DWORD type, const BYTE* data,
               DWORD size) {
    Statement st(db,
                 "INSERT INTO reg_values(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                 "ON CONFLICT(key, fold) DO UPDATE SET name = excluded.name, "
                 "type = excluded.type, data = excluded.data");
    st.Bind(1, key).Bind(2, name).Bind(3, Fold(name)).Bind(4, (int64_t)type).BindBlob(5, data, size);
    int rc = st.Step();
    if (rc != SQLITE_DONE) return SqlError(rc);
    return Touch(db, key);
}

// Copies a name into a caller's buffer of *cch characters (terminator included).
bool CopyName(const std::u16string& name, LPWSTR buf, DWORD cch) {
    if (buf == nullptr || name.size() >= cch) return false;
    std::memcpy(buf, name.data(), name.size() * sizeof(WCHAR));
    buf[name.size()] = 0;
    return true;
}

}  // namespace

extern "C" {

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                               DWORD dwOptions, REGSAM samDesired,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTarget(hKey, &t);
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::string> parts;
    if ((err = SplitPath(lpSubKey, &parts)) != ERROR_SUCCESS) return err;
    std::string cls;
    const bool has_class = lpClass != nullptr && *lpClass != 0;
    if (has_class) cls = NameUtf8(lpClass);
    Database& db = *t.db->db;

    int64_t id = 0;
    bool created = false;
    err = WriteTransaction(db, [&]() -> DWORD {
        int64_t base = 0;
        DWORD e = ResolveKey(db, t, false, &base);
        if (e != ERROR_SUCCESS) return e;
        int64_t found = 0;
        if (base != 0 && (e = Walk(db, base, parts, &found)) != ERROR_SUCCESS) return e;
        if (found != 0) {
            id = found;
            return ERROR_SUCCESS;
        }
        if ((t.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
        if (base == 0 && (e = ResolveKey(db, t, true, &base)) != ERROR_SUCCESS) return e;
        return CreatePath(db, base, parts, has_class ? &cls : nullptr, &id, &created);
    });
    if (err != ERROR_SUCCESS) return err;
    Target nt{t.db, id, false, MapAccess(samDesired)};
    *phkResult = NewHandle(nt);
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, phkResult, nullptr);
}

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTarget(hKey, &t);
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::string> parts;
    if ((err = SplitPath(lpSubKey, &parts)) != ERROR_SUCCESS) return err;
    if (t.classes && parts.empty()) {
        // The view itself, even before anything is registered in it.
        Target nt{t.db, 0, true, MapAccess(samDesired)};
        *phkResult = NewHandle(nt);
        return ERROR_SUCCESS;
    }
    Database& db = *t.db->db;
    int64_t id = 0;
    err = ReadTransaction(*t.db, [&]() -> DWORD {
        int64_t base = 0;
        DWORD e = ResolveKey(db, t, false, &base);
        if (e != ERROR_SUCCESS) return e;
        if (base == 0) return ERROR_FILE_NOT_FOUND;
        if ((e = Walk(db, base, parts, &id)) != ERROR_SUCCESS) return e;
        return id == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
    });
    if (err != ERROR_SUCCESS) return err;
    Target nt{t.db, id, false, MapAccess(samDesired)};
    *phkResult = NewHandle(nt);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_USERS ||
        hKey == HKEY_CLASSES_ROOT)
        return ERROR_SUCCESS;
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.handles.erase(reinterpret_cast<uintptr_t>(hKey)) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
    if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_SET_VALUE, &t);
    if (err != ERROR_SUCCESS) return err;
    const std::string name = NameUtf8(lpValueName);
    Database& db = *t.db->db;
    return WriteTransaction(db, [&]() -> DWORD {
        int64_t id = 0;
        DWORD e = ResolveKey(db, t, true, &id);
        if (e != ERROR_SUCCESS) return e;
        return SetValue(db, id, name, dwType, lpData, cbData);
    });
}

LSTATUS WINAPI RegSetValueW(HKEY hKey, LPCWSTR lpSubKey, DWORD dwType, LPCWSTR lpData,
                            DWORD cbData) {
    if (dwType != REG_SZ || lpData == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &t);
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::string> parts;
    if ((err = SplitPath(lpSubKey, &parts)) != ERROR_SUCCESS) return err;
    // The text with its terminator, whatever cbData says (as the platform does).
    const size_t chars = platform::internal::WideLength(lpData) + 1;
    const size_t bytes = chars * sizeof(WCHAR);
    if (bytes > 0xFFFFFFF0u) return ERROR_INVALID_PARAMETER;
    Database& db = *t.db->db;
    return WriteTransaction(db, [&]() -> DWORD {
        int64_t base = 0;
        DWORD e = ResolveKey(db, t, false, &base);
        if (e != ERROR_SUCCESS) return e;
        int64_t id = 0;
        if (base != 0 && (e = Walk(db, base, parts, &id)) != ERROR_SUCCESS) return e;
        if (id == 0) {
            if (!parts.empty() && (t.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
            if (base == 0 && (e = ResolveKey(db, t, true, &base)) != ERROR_SUCCESS) return e;
            bool created;
            if ((e = CreatePath(db, base, parts, nullptr, &id, &created)) != ERROR_SUCCESS) return e;
        }
        return SetValue(db, id, std::string(), REG_SZ, reinterpret_cast<const BYTE*>(lpData),
                        static_cast<DWORD>(bytes));
    });
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_QUERY_VALUE, &t);
    if (err != ERROR_SUCCESS) return err;
    const std::string fold = Fold(NameUtf8(lpValueName));
    Database& db = *t.db->db;
    return ReadTransaction(*t.db, [&]() -> DWORD {
        int64_t id = 0;
        DWORD e = ResolveKey(db, t, false, &id);
        if (e != ERROR_SUCCESS) return e;
        if (id == 0) return ERROR_FILE_NOT_FOUND;
        ValueRow row;
        if ((e = LookupValue(db, id, fold, &row)) != ERROR_SUCCESS) return e;
        if (!row.found) return ERROR_FILE_NOT_FOUND;
        const DWORD type = row.type;
        const size_t size = row.data.size();
        if (size > 0xFFFFFFFFu) return ERROR_INVALID_DATA;
        if (lpType != nullptr) *lpType = type;
        if (lpData != nullptr) {
            if (*lpcbData < size) {
                *lpcbData = static_cast<DWORD>(size);
                return ERROR_MORE_DATA;
            }
            if (size != 0) std::memcpy(lpData, row.data.data(), size);
        }
        if (lpcbData != nullptr) *lpcbData = static_cast<DWORD>(size);
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_SET_VALUE | KEY_CREATE_SUB_KEY | kDelete, &t);
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::string> parts;
    if ((err = SplitPath(lpSubKey, &parts)) != ERROR_SUCCESS) return err;
    Database& db = *t.db->db;
    return WriteTransaction(db, [&]() -> DWORD {
        int64_t base = 0, id = 0;
        DWORD e = ResolveKey(db, t, false, &base);
        if (e != ERROR_SUCCESS) return e;
        if (base == 0) return ERROR_FILE_NOT_FOUND;
        if (parts.empty() && t.classes) return ERROR_ACCESS_DENIED;
        if ((e = Walk(db, base, parts, &id)) != ERROR_SUCCESS) return e;
        if (id == 0) return ERROR_FILE_NOT_FOUND;
        if (IsRootId(id)) return ERROR_ACCESS_DENIED;
        bool has = false;
        if ((e = HasChildren(db, id, &has)) != ERROR_SUCCESS) return e;
        if (has) return ERROR_ACCESS_DENIED;
        int64_t parent = 0;
        {
            Statement st(db, "SELECT parent FROM reg_keys WHERE id = ?1");
            st.Bind(1, id);
            if (st.Step() == SQLITE_ROW) parent = st.Int(0);
        }
        if ((e = DeleteSubtree(db, id, false)) != ERROR_SUCCESS) return e;
        return parent != 0 ? Touch(db, parent) : ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_SET_VALUE | KEY_CREATE_SUB_KEY | kDelete, &t);
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::string> parts;
    if ((err = SplitPath(lpSubKey, &parts)) != ERROR_SUCCESS) return err;
    const bool contents_only = lpSubKey == nullptr;
    Database& db = *t.db->db;
    return WriteTransaction(db, [&]() -> DWORD {
        int64_t base = 0, id = 0;
        DWORD e = ResolveKey(db, t, false, &base);
        if (e != ERROR_SUCCESS) return e;
        if (base == 0) return contents_only ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        if ((e = Walk(db, base, parts, &id)) != ERROR_SUCCESS) return e;
        if (id == 0) return ERROR_FILE_NOT_FOUND;
        const bool keep = contents_only || IsRootId(id) || (t.classes && parts.empty());
        if (!contents_only && keep) return ERROR_ACCESS_DENIED;
        if ((e = DeleteSubtree(db, id, keep)) != ERROR_SUCCESS) return e;
        return Touch(db, keep ? id : base);
    });
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_SET_VALUE, &t);
    if (err != ERROR_SUCCESS) return err;
    const std::string fold = Fold(NameUtf8(lpValueName));
    Database& db = *t.db->db;
    return WriteTransaction(db, [&]() -> DWORD {
        int64_t id = 0;
        DWORD e = ResolveKey(db, t, false, &id);
        if (e != ERROR_SUCCESS) return e;
        if (id == 0) return ERROR_FILE_NOT_FOUND;
        Statement st(db, "DELETE FROM reg_values WHERE key = ?1 AND fold = ?2");
        st.Bind(1, id).Bind(2, fold);
        int rc = st.Step();
        if (rc != SQLITE_DONE) return SqlError(rc);
        if (sqlite3_changes(db.handle()) == 0) return ERROR_FILE_NOT_FOUND;
        return Touch(db, id);
    });
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                             LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                             PFILETIME lpftLastWriteTime) {
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr ||
        (lpClass != nullptr && lpcchClass == nullptr))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_ENUMERATE_SUB_KEYS, &t);
    if (err != ERROR_SUCCESS) return err;
    Database& db = *t.db->db;
    return ReadTransaction(*t.db, [&]() -> DWORD {
        int64_t id = 0;
        DWORD e = ResolveKey(db, t, false, &id);
        if (e != ERROR_SUCCESS) return e;
        if (id == 0) return ERROR_NO_MORE_ITEMS;
        KeyRow row;
        if ((e = EnumKeyRow(db, id, (int64_t)dwIndex, &row)) != ERROR_SUCCESS) return e;
        if (!row.found) return ERROR_NO_MORE_ITEMS;
        const std::u16string name = platform::WideFromUtf8(row.name);
        if (!CopyName(name, lpName, *lpcchName)) return ERROR_MORE_DATA;
        if (lpClass != nullptr) {
            const std::u16string cls = platform::WideFromUtf8(row.cls);
            if (!CopyName(cls, lpClass, *lpcchClass)) return ERROR_MORE_DATA;
            *lpcchClass = static_cast<DWORD>(cls.size());
        }
        *lpcchName = static_cast<DWORD>(name.size());
        if (lpftLastWriteTime != nullptr) {
            const auto w = static_cast<uint64_t>(row.written);
            lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(w);
            lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(w >> 32);
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_QUERY_VALUE, &t);
    if (err != ERROR_SUCCESS) return err;
    Database& db = *t.db->db;
    return ReadTransaction(*t.db, [&]() -> DWORD {
        int64_t id = 0;
        DWORD e = ResolveKey(db, t, false, &id);
        if (e != ERROR_SUCCESS) return e;
        if (id == 0) return ERROR_NO_MORE_ITEMS;
        ValueRow row;
        if ((e = EnumValueRow(db, id, (int64_t)dwIndex, &row)) != ERROR_SUCCESS) return e;
        if (!row.found) return ERROR_NO_MORE_ITEMS;
        const std::u16string name = platform::WideFromUtf8(row.name);
        if (!CopyName(name, lpValueName, *lpcchValueName)) return ERROR_MORE_DATA;
        *lpcchValueName = static_cast<DWORD>(name.size());
        if (lpType != nullptr) *lpType = row.type;
        const size_t size = row.data.size();
        if (lpData != nullptr) {
            if (*lpcbData < size) {
                *lpcbData = static_cast<DWORD>(size);
                return ERROR_MORE_DATA;
            }
            if (size != 0) std::memcpy(lpData, row.data.data(), size);
        }
        if (lpcbData != nullptr) *lpcbData = static_cast<DWORD>(size);
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen,
                                LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    if (lpReserved != nullptr || (lpClass != nullptr && lpcchClass == nullptr))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_QUERY_VALUE, &t);
    if (err != ERROR_SUCCESS) return err;
    Database& db = *t.db->db;
    return ReadTransaction(*t.db, [&]() -> DWORD {
        int64_t id = 0;
        DWORD e = ResolveKey(db, t, false, &id);
        if (e != ERROR_SUCCESS) return e;
        DWORD subkeys = 0, max_sub = 0, max_class = 0, values = 0, max_vname = 0, max_vdata = 0;
        uint64_t written = 0;
        std::u16string cls;
        if (id != 0) {
            InfoRow row;
            if ((e = KeyInfo(db, id, &row)) != ERROR_SUCCESS) return e;
            if (!row.found) return ERROR_KEY_DELETED;
            cls = platform::WideFromUtf8(row.cls);
            written = row.written;
            subkeys = row.subkeys, max_sub = row.max_sub, max_class = row.max_class;
            values = row.values, max_vname = row.max_vname, max_vdata = row.max_vdata;
        }
        if (lpClass != nullptr) {
            if (!CopyName(cls, lpClass, *lpcchClass)) {
                *lpcchClass = static_cast<DWORD>(cls.size());
                return ERROR_MORE_DATA;
            }
        }
        if (lpcchClass != nullptr) *lpcchClass = static_cast<DWORD>(cls.size());
        if (lpcSubKeys) *lpcSubKeys = subkeys;
        if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = max_sub;
        if (lpcbMaxClassLen) *lpcbMaxClassLen = max_class;
        if (lpcValues) *lpcValues = values;
        if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = max_vname;
        if (lpcbMaxValueLen) *lpcbMaxValueLen = max_vdata;
        if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
        if (lpftLastWriteTime) {
            lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(written);
            lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(written >> 32);
        }
        return ERROR_SUCCESS;
    });
}

}  // extern "C"
