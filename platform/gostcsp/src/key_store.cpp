// Key containers on SQLite: bound parameters only, one transaction per change.
#include "key_store.h"

#include "wincrypt_provider.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace gostcsp {

using platform::sqlite::Database;
using platform::sqlite::ErrorFromSqlite;
using platform::sqlite::Statement;

namespace {

// Run once on each new connection (a reused one keeps its settings). Deleted keys are
// overwritten in the file, not left in free pages.
const char kSchema[] =
    "PRAGMA secure_delete=ON;"
    "CREATE TABLE IF NOT EXISTS containers("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS container_keys("
    "  container INTEGER NOT NULL REFERENCES containers(id) ON DELETE CASCADE,"
    "  spec INTEGER NOT NULL CHECK(spec IN (1, 2)),"
    "  paramset TEXT NOT NULL,"
    "  public_key BLOB NOT NULL CHECK(length(public_key) = 64),"
    "  private_key BLOB NOT NULL CHECK(length(private_key) = 32),"
    "  flags INTEGER NOT NULL,"
    "  certificate BLOB,"
    "  PRIMARY KEY(container, spec));"
    // A container made and not yet given a key, with the process that made it: a process
    // killed between the two leaves it, and the name can then be made again.
    "CREATE TABLE IF NOT EXISTS pending_containers("
    "  container INTEGER PRIMARY KEY REFERENCES containers(id) ON DELETE CASCADE,"
    "  pid INTEGER NOT NULL, started TEXT NOT NULL);";

// This process as the system will still name it later: its pid, and its start (boot and
// start time), so that a reused pid is not taken for it.
std::string ProcessStart(pid_t pid) {
    std::string boot;
    if (FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f)) boot = buf;
        std::fclose(f);
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    std::string stat;
    if (FILE* f = std::fopen(path, "r")) {
        char buf[1024] = {};
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        stat.assign(buf, n);
        std::fclose(f);
    }
    // Field 22 (starttime) counts from after the command name's closing parenthesis.
    size_t at = stat.rfind(')');
    if (boot.empty() || at == std::string::npos) return std::string();
    int field = 2;
    size_t i = at + 1;
    while (i < stat.size() && field < 22) {
        if (stat[i] == ' ') ++field;
        ++i;
    }
    size_t end = stat.find(' ', i);
    if (field != 22 || end == std::string::npos) return std::string();
    return boot.substr(0, boot.find('\n')) + "/" + stat.substr(i, end - i);
}

// The containers contexts of this process hold, by file and id. An object of the module, so
// that it goes with the module when it is unloaded.
std::mutex g_held_lock;
std::map<std::pair<std::string, int64_t>, int>& Held() {
    static std::map<std::pair<std::string, int64_t>, int> held;
    return held;
}

bool HeldHere(const std::string& path, int64_t container) {
    std::lock_guard<std::mutex> g(g_held_lock);
    auto it = Held().find({path, container});
    return it != Held().end() && it->second > 0;
}

// Abandoned: its maker has ended (another process now, or none, under its pid) — or, when a
// new container of its name is being made, is this process with no context on it any more (a
// long-lived host retrying an enrolment whose key generation failed). Unknown means alive: a
// container is never taken from a process that may still be filling it.
bool Abandoned(int64_t pid, const std::string& started, const std::string& path, int64_t container,
               bool making) {
    if (pid <= 0 || started.empty()) return false;
    if (pid == ::getpid())
        return making && started == ProcessStart(::getpid()) && !HeldHere(path, container);
    const std::string now = ProcessStart(pid_t(pid));
    if (now.empty()) return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
    return now != started;
}

DWORD StepDone(Statement& st) {
    int rc = st.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : ErrorFromSqlite(rc);
}

}  // namespace

std::shared_ptr<KeyStore> KeyStore::Open() {
    auto db = Database::Open("keys.db", 0600, kSchema);
    if (!db) return nullptr;
    db->ForgetPagesWhenClosed();
    return std::shared_ptr<KeyStore>(new KeyStore(std::move(db)));
}

void KeyStore::Hold(int64_t container) {
    std::lock_guard<std::mutex> g(g_held_lock);
    ++Held()[{db_->path(), container}];
}

void KeyStore::Unhold(int64_t container) {
    std::lock_guard<std::mutex> g(g_held_lock);
    auto it = Held().find({db_->path(), container});
    if (it != Held().end() && --it->second <= 0) Held().erase(it);
}

DWORD KeyStore::CreateContainer(const std::string& name, int64_t* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return db_->Transaction([&]() -> DWORD {
        Statement find(*db_,
                       "SELECT c.id, p.pid, p.started, "
                       "  EXISTS(SELECT 1 FROM container_keys k WHERE k.container = c.id) "
                       "FROM containers c LEFT JOIN pending_containers p ON p.container = c.id "
                       "WHERE c.name = ?1");
        find.Bind(1, name);
        int rc = find.Step();
        if (rc == SQLITE_ROW) {
            // Taken, unless it is an empty one whose maker was killed before giving it a key.
            const bool keyless = find.Int(3) == 0, pending = !find.IsNull(1);
            if (!keyless || !pending || !Abandoned(find.Int(1), find.Text(2), db_->path(), find.Int(0), true))
                return DWORD(NTE_EXISTS);
            Statement drop(*db_, "DELETE FROM containers WHERE id = ?1");
            drop.Bind(1, find.Int(0));
            find.Reset();
            DWORD err = StepDone(drop);
            if (err != ERROR_SUCCESS) return err;
        } else if (rc != SQLITE_DONE) {
            return ErrorFromSqlite(rc);
        }
        Statement insert(*db_, "INSERT INTO containers(name) VALUES(?1)");
        insert.Bind(1, name);
        DWORD err = StepDone(insert);
        if (err != ERROR_SUCCESS) return err;
        *id = sqlite3_last_insert_rowid(db_->handle());
        const pid_t me = ::getpid();
        Statement mark(*db_, "INSERT INTO pending_containers(container, pid, started) VALUES(?1, ?2, ?3)");
        mark.Bind(1, *id).Bind(2, int64_t(me)).Bind(3, ProcessStart(me));
        return StepDone(mark);
    });
}

DWORD KeyStore::FindContainer(const std::string& name, int64_t* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement find(*db_,
                   "SELECT c.id, p.pid, p.started FROM containers c "
                   "LEFT JOIN pending_containers p ON p.container = c.id WHERE c.name = ?1");
    find.Bind(1, name);
    int rc = find.Step();
    // A container left empty by a killed maker is not there: it is made anew under its name.
    if (rc == SQLITE_ROW && !(!find.IsNull(1) && Abandoned(find.Int(1), find.Text(2), db_->path(), find.Int(0), false))) {
        *id = find.Int(0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? DWORD(NTE_KEYSET_NOT_DEF) : ErrorFromSqlite(rc);
}

DWORD KeyStore::DeleteContainer(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return db_->Transaction([&]() -> DWORD {
        Statement del(*db_, "DELETE FROM containers WHERE name = ?1");
        del.Bind(1, name);
        DWORD err = StepDone(del);
        if (err != ERROR_SUCCESS) return err;
        return sqlite3_changes(db_->handle()) == 0 ? DWORD(NTE_KEYSET_NOT_DEF) : ERROR_SUCCESS;
    });
}

DWORD KeyStore::ListContainers(std::vector<std::string>* names) {
    std::lock_guard<std::mutex> lock(mutex_);
    names->clear();
    Statement list(*db_,
                   "SELECT c.name, p.pid, p.started, c.id FROM containers c "
                   "LEFT JOIN pending_containers p ON p.container = c.id ORDER BY c.id");
    for (;;) {
        int rc = list.Step();
        if (rc == SQLITE_DONE) return ERROR_SUCCESS;
        if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
        if (!list.IsNull(1) && Abandoned(list.Int(1), list.Text(2), db_->path(), list.Int(3), false)) continue;
        names->push_back(list.Text(0));
    }
}

DWORD KeyStore::AddKey(int64_t container, const StoredKey& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return db_->Transaction([&]() -> DWORD {
        Statement owner(*db_, "SELECT 1 FROM containers WHERE id = ?1");
        owner.Bind(1, container);
        int rc = owner.Step();
        if (rc == SQLITE_DONE) return DWORD(NTE_BAD_KEYSET);
        if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
        Statement find(*db_, "SELECT 1 FROM container_keys WHERE container = ?1 AND spec = ?2");
        find.Bind(1, container).Bind(2, int64_t(key.spec));
        rc = find.Step();
        if (rc == SQLITE_ROW) return DWORD(NTE_EXISTS);
        if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
        Statement insert(*db_,
                         "INSERT INTO container_keys(container, spec, paramset, public_key, "
                         "private_key, flags) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        insert.Bind(1, container)
            .Bind(2, int64_t(key.spec))
            .Bind(3, key.paramset)
            .BindBlob(4, key.pub, sizeof(key.pub))
            .BindBlob(5, key.priv.data(), key.priv.size())
            .Bind(6, int64_t(key.flags));
        DWORD err = StepDone(insert);
        if (err != ERROR_SUCCESS) return err;
        // With its first key the container is whole: no longer anyone's to take back.
        Statement done(*db_, "DELETE FROM pending_containers WHERE container = ?1");
        done.Bind(1, container);
        return StepDone(done);
    });
}

DWORD KeyStore::LoadKey(int64_t container, DWORD spec, bool with_private, StoredKey* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement find(*db_,
                   with_private ? "SELECT paramset, public_key, flags, private_key FROM "
                                  "container_keys WHERE container = ?1 AND spec = ?2"
                                : "SELECT paramset, public_key, flags FROM container_keys "
                                  "WHERE container = ?1 AND spec = ?2");
    find.Bind(1, container).Bind(2, int64_t(spec));
    int rc = find.Step();
    if (rc == SQLITE_DONE) return DWORD(NTE_NO_KEY);
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    if (find.Size(1) != sizeof(key->pub)) return DWORD(NTE_BAD_KEYSET);
    key->spec = spec;
    key->paramset = find.Text(0);
    std::memcpy(key->pub, find.Blob(1), sizeof(key->pub));
    key->flags = DWORD(find.Int(2));
    if (with_private) {
        if (find.Size(3) != 32 || !key->priv.Allocate(32)) return DWORD(NTE_BAD_KEYSET);
        std::memcpy(key->priv.data(), find.Blob(3), 32);
    }
    return ERROR_SUCCESS;
}

DWORD KeyStore::SetCertificate(int64_t container, DWORD spec, const uint8_t* der, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    return db_->Transaction([&]() -> DWORD {
        Statement update(*db_,
                         "UPDATE container_keys SET certificate = ?3 WHERE container = ?1 AND "
                         "spec = ?2");
        update.Bind(1, container).Bind(2, int64_t(spec)).BindBlob(3, der, size);
        DWORD err = StepDone(update);
        if (err != ERROR_SUCCESS) return err;
        return sqlite3_changes(db_->handle()) == 0 ? DWORD(NTE_NO_KEY) : ERROR_SUCCESS;
    });
}

DWORD KeyStore::GetCertificate(int64_t container, DWORD spec, std::vector<uint8_t>* der) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement find(*db_,
                   "SELECT certificate FROM container_keys WHERE container = ?1 AND spec = ?2");
    find.Bind(1, container).Bind(2, int64_t(spec));
    int rc = find.Step();
    if (rc == SQLITE_DONE) return DWORD(NTE_NO_KEY);
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    if (find.IsNull(0)) return DWORD(NTE_NOT_FOUND);
    const uint8_t* p = static_cast<const uint8_t*>(find.Blob(0));
    der->assign(p, p + find.Size(0));
    return ERROR_SUCCESS;
}

}  // namespace gostcsp
