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

// A key's private half is either plain (private_key) or under the container's PIN
// (wrapped_key: nonce, AES-256-GCM ciphertext, tag), never both.
#define KEY_COLUMNS                                                                     \
    "  container INTEGER NOT NULL REFERENCES containers(id) ON DELETE CASCADE,"         \
    "  spec INTEGER NOT NULL CHECK(spec IN (1, 2)),"                                    \
    "  paramset TEXT NOT NULL,"                                                         \
    "  public_key BLOB NOT NULL CHECK(length(public_key) IN (64, 128)),"                \
    "  private_key BLOB CHECK(private_key IS NULL OR length(private_key) IN (32, 64))," \
    "  flags INTEGER NOT NULL,"                                                         \
    "  certificate BLOB,"                                                               \
    "  wrapped_key BLOB CHECK(wrapped_key IS NULL OR length(wrapped_key) IN (60, 92))," \
    "  algorithm INTEGER NOT NULL DEFAULT 2001 CHECK(algorithm IN (2001, 2012)),"       \
    "  PRIMARY KEY(container, spec),"                                                   \
    "  CHECK((private_key IS NULL) <> (wrapped_key IS NULL))"

static_assert(kWrappedSize == 60 && kMaxWrappedSize == 92 && kSaltSize == 16 && kCheckSize == 32,
              "the schema's sizes");

// Run once on each new connection (a reused one keeps its settings). Deleted keys are
// overwritten in the file, not left in free pages.
const char kSchema[] =
    "PRAGMA secure_delete=ON;"
    "CREATE TABLE IF NOT EXISTS containers("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS container_keys(" KEY_COLUMNS
    ");"
    // A container's PIN: the salt and cost of its Argon2id, the PIN check, and the wrong PINs
    // given in a row. No row: the container has no PIN.
    "CREATE TABLE IF NOT EXISTS container_pins("
    "  container INTEGER PRIMARY KEY REFERENCES containers(id) ON DELETE CASCADE,"
    "  salt BLOB NOT NULL CHECK(length(salt) = 16),"
    "  kdf_t INTEGER NOT NULL, kdf_m INTEGER NOT NULL, kdf_p INTEGER NOT NULL,"
    "  pin_check BLOB NOT NULL CHECK(length(pin_check) = 32),"
    "  failures INTEGER NOT NULL DEFAULT 0 CHECK(failures >= 0));"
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

// InsertPin: the container's PIN record (its salt, KDF parameters and check value).
DWORD InsertPin(Database& db, int64_t container, const PinRecord& pin) {
    Statement st(db,
                 "INSERT INTO container_pins(container, salt, kdf_t, kdf_m, kdf_p, pin_check) "
                 "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    st.Bind(1, container)
        .BindBlob(2, pin.salt, kSaltSize)
        .Bind(3, int64_t(pin.kdf.t))
        .Bind(4, int64_t(pin.kdf.m_kib))
        .Bind(5, int64_t(pin.kdf.p))
        .BindBlob(6, pin.check, kCheckSize);
    return StepDone(st);
}

}  // namespace

std::shared_ptr<KeyStore> KeyStore::Open() {
    auto db = Database::Open("keys.db", 0600, kSchema);
    if (!db) return nullptr;
    db->ForgetPagesWhenClosed();
    std::shared_ptr<KeyStore> store(new KeyStore(std::move(db)));
    DWORD err = store->Migrate();
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return nullptr;
    }
    return store;
}

namespace {

// HasColumn: whether container_keys has the column `name`.
DWORD HasColumn(Database& db, const char* name, bool* has) {
    Statement probe(db, "SELECT 1 FROM pragma_table_info('container_keys') WHERE name = ?1");
    probe.Bind(1, std::string(name));
    int rc = probe.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return ErrorFromSqlite(rc);
    *has = rc == SQLITE_ROW;
    return ERROR_SUCCESS;
}

}  // namespace

// Migrate: a keys.db of an earlier form — made before keys could be wrapped (private_key NOT
// NULL, no wrapped_key) or before 2012 keys (no algorithm, 2001 sizes only) — gets the new table
// with every key as it was: all 2001 keys, plain or wrapped as they were. Checked on every open
// (the schema is in memory by then), done once, by whichever process comes first.
DWORD KeyStore::Migrate() {
    std::lock_guard<std::mutex> lock(mutex_);
    bool current = false;
    DWORD err = HasColumn(*db_, "algorithm", &current);
    if (err != ERROR_SUCCESS || current) return err;
    return db_->Transaction([&]() -> DWORD {
        bool wrapped = false;
        DWORD e = HasColumn(*db_, "algorithm", &current);
        if (e != ERROR_SUCCESS || current) return e;
        e = HasColumn(*db_, "wrapped_key", &wrapped);
        if (e == ERROR_SUCCESS) e = db_->Exec("CREATE TABLE container_keys_next(" KEY_COLUMNS ")");
        if (e == ERROR_SUCCESS)
            e = db_->Exec(wrapped
                              ? "INSERT INTO container_keys_next(container, spec, paramset, "
                                "public_key, private_key, flags, certificate, wrapped_key) SELECT "
                                "container, spec, paramset, public_key, private_key, flags, "
                                "certificate, wrapped_key FROM container_keys"
                              : "INSERT INTO container_keys_next(container, spec, paramset, "
                                "public_key, private_key, flags, certificate) SELECT container, "
                                "spec, paramset, public_key, private_key, flags, certificate "
                                "FROM container_keys");
        if (e == ERROR_SUCCESS) e = db_->Exec("DROP TABLE container_keys");
        if (e == ERROR_SUCCESS)
            e = db_->Exec("ALTER TABLE container_keys_next RENAME TO container_keys");
        return e;
    });
}

void KeyStore::Hold(int64_t container) {
    std::lock_guard<std::mutex> g(g_held_lock);
    ++Held()[{db_->path(), container}];
}

void KeyStore::Unhold(int64_t container) {
    // Called as a context goes: found without a copy of the path, which could fail for memory.
    std::lock_guard<std::mutex> g(g_held_lock);
    auto& held = Held();
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->first.second == container && it->first.first == db_->path()) {
            if (--it->second <= 0) held.erase(it);
            return;
        }
    }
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
            if (!keyless || !pending ||
                !Abandoned(find.Int(1), find.Text(2), db_->path(), find.Int(0), true))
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
        Statement mark(
            *db_, "INSERT INTO pending_containers(container, pid, started) VALUES(?1, ?2, ?3)");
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
    if (rc == SQLITE_ROW && !(!find.IsNull(1) && Abandoned(find.Int(1), find.Text(2), db_->path(),
                                                           find.Int(0), false))) {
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
        if (!list.IsNull(1) &&
            Abandoned(list.Int(1), list.Text(2), db_->path(), list.Int(3), false))
            continue;
        names->push_back(list.Text(0));
    }
}

DWORD KeyStore::ReadProtection(int64_t container, Protection* out) {
    *out = Protection();
    Statement owner(*db_,
                    "SELECT (SELECT count(*) FROM container_keys WHERE container = ?1) "
                    "FROM containers WHERE id = ?1");
    owner.Bind(1, container);
    int rc = owner.Step();
    if (rc == SQLITE_DONE) return DWORD(NTE_BAD_KEYSET);
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    out->keys = int(owner.Int(0));
    Statement pin(*db_,
                  "SELECT salt, kdf_t, kdf_m, kdf_p, pin_check, failures FROM container_pins "
                  "WHERE container = ?1");
    pin.Bind(1, container);
    rc = pin.Step();
    if (rc == SQLITE_DONE) return ERROR_SUCCESS;
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    if (pin.Size(0) != kSaltSize || pin.Size(4) != kCheckSize) return DWORD(NTE_BAD_KEYSET);
    const auto u32 = [](int64_t v) { return v < 0 || v > int64_t(UINT32_MAX) ? 0u : uint32_t(v); };
    out->pinned = true;
    std::memcpy(out->pin.salt, pin.Blob(0), kSaltSize);
    out->pin.kdf = KdfParams{u32(pin.Int(1)), u32(pin.Int(2)), u32(pin.Int(3))};
    std::memcpy(out->pin.check, pin.Blob(4), kCheckSize);
    out->pin.failures = pin.Int(5);
    return ERROR_SUCCESS;
}

DWORD KeyStore::GetProtection(int64_t container, Protection* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ReadProtection(container, out);
}

DWORD KeyStore::CheckSalt(int64_t container, const uint8_t* expected_salt) {
    Protection now;
    DWORD err = ReadProtection(container, &now);
    if (err != ERROR_SUCCESS) return err;
    if (now.pinned != (expected_salt != nullptr)) return DWORD(NTE_BAD_KEY_STATE);
    if (now.pinned && std::memcmp(now.pin.salt, expected_salt, kSaltSize) != 0)
        return DWORD(NTE_BAD_KEY_STATE);
    return ERROR_SUCCESS;
}

DWORD KeyStore::AddKey(int64_t container, const StoredKey& key, const uint8_t* expected_salt,
                       const PinRecord* new_pin) {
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
        // The protection the caller decided on must still be the container's.
        DWORD err = CheckSalt(container, expected_salt);
        if (err != ERROR_SUCCESS) return err;
        if (new_pin) {
            Protection now;
            err = ReadProtection(container, &now);
            if (err != ERROR_SUCCESS) return err;
            if (now.keys != 0)
                return DWORD(NTE_BAD_KEY_STATE);  // a PIN comes with the first key only
            err = InsertPin(*db_, container, *new_pin);
            if (err != ERROR_SUCCESS) return err;
        }
        if (key.wrapped != (expected_salt != nullptr || new_pin != nullptr))
            return DWORD(NTE_BAD_KEY_STATE);
        Statement insert(*db_,
                         "INSERT INTO container_keys(container, spec, paramset, public_key, "
                         "private_key, flags, wrapped_key, algorithm) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        insert.Bind(1, container)
            .Bind(2, int64_t(key.spec))
            .Bind(3, key.paramset)
            .BindBlob(4, key.pub, key.pub_size);
        if (key.wrapped)
            insert.BindNull(5).BindBlob(7, key.wrapped_key, key.wrapped_size);
        else
            insert.BindBlob(5, key.priv.data(), key.priv.size()).BindNull(7);
        insert.Bind(6, int64_t(key.flags)).Bind(8, int64_t(key.gost2012 ? 2012 : 2001));
        err = StepDone(insert);
        if (err != ERROR_SUCCESS) return err;
        // With its first key the container is whole: no longer anyone's to take back.
        Statement done(*db_, "DELETE FROM pending_containers WHERE container = ?1");
        done.Bind(1, container);
        return StepDone(done);
    });
}

DWORD KeyStore::LoadKey(int64_t container, DWORD spec, bool with_private, StoredKey* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement find(*db_, with_private
                             ? "SELECT paramset, public_key, flags, algorithm, private_key, "
                               "wrapped_key FROM container_keys WHERE container = ?1 AND spec = ?2"
                             : "SELECT paramset, public_key, flags, algorithm FROM container_keys "
                               "WHERE container = ?1 AND spec = ?2");
    find.Bind(1, container).Bind(2, int64_t(spec));
    int rc = find.Step();
    if (rc == SQLITE_DONE) return DWORD(NTE_NO_KEY);
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    const size_t pub_size = find.Size(1);
    if (pub_size != 64 && pub_size != kMaxPublicSize) return DWORD(NTE_BAD_KEYSET);
    key->spec = spec;
    key->paramset = find.Text(0);
    key->pub_size = pub_size;
    std::memcpy(key->pub, find.Blob(1), pub_size);
    key->flags = DWORD(find.Int(2));
    key->gost2012 = find.Int(3) == 2012;
    key->wrapped = false;
    key->wrapped_size = 0;
    key->priv.Allocate(0);
    // A private key is half the public key's size.
    const size_t priv_size = pub_size / 2;
    if (with_private) {
        if (!find.IsNull(4)) {
            if (find.Size(4) != priv_size || !key->priv.Allocate(priv_size))
                return DWORD(NTE_BAD_KEYSET);
            std::memcpy(key->priv.data(), find.Blob(4), priv_size);
        } else {
            if (find.Size(5) != WrappedSize(priv_size)) return DWORD(NTE_BAD_KEYSET);
            key->wrapped_size = WrappedSize(priv_size);
            std::memcpy(key->wrapped_key, find.Blob(5), key->wrapped_size);
            key->wrapped = true;
        }
    }
    return ERROR_SUCCESS;
}

DWORD KeyStore::CountAttempt(int64_t container, const uint8_t salt[kSaltSize], bool past_lock) {
    std::lock_guard<std::mutex> lock(mutex_);
    return db_->Transaction([&]() -> DWORD {
        Protection now;
        DWORD err = ReadProtection(container, &now);
        if (err != ERROR_SUCCESS) return err;
        if (!now.pinned || std::memcmp(now.pin.salt, salt, kSaltSize) != 0)
            return DWORD(NTE_BAD_KEY_STATE);
        if (now.pin.failures >= kPinTries && !past_lock) return DWORD(SCARD_W_CHV_BLOCKED);
        Statement count(*db_,
                        "UPDATE container_pins SET failures = failures + 1 WHERE container = ?1");
        count.Bind(1, container);
        return StepDone(count);
    });
}

DWORD KeyStore::ResetFailures(int64_t container, const uint8_t salt[kSaltSize]) {
    std::lock_guard<std::mutex> lock(mutex_);
    return db_->Transaction([&]() -> DWORD {
        Statement reset(
            *db_, "UPDATE container_pins SET failures = 0 WHERE container = ?1 AND salt = ?2");
        reset.Bind(1, container).BindBlob(2, salt, kSaltSize);
        return StepDone(reset);
    });
}

DWORD KeyStore::ReplacePin(int64_t container, const uint8_t* expected_salt,
                           const PinRecord* new_pin, const std::vector<RewrappedKey>& keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    DWORD result = db_->Transaction([&]() -> DWORD {
        DWORD err = CheckSalt(container, expected_salt);
        if (err != ERROR_SUCCESS) return err;
        Protection now;
        err = ReadProtection(container, &now);
        if (err != ERROR_SUCCESS) return err;
        if (size_t(now.keys) != keys.size()) return DWORD(NTE_BAD_KEY_STATE);  // one made meanwhile
        Statement drop(*db_, "DELETE FROM container_pins WHERE container = ?1");
        drop.Bind(1, container);
        err = StepDone(drop);
        if (err != ERROR_SUCCESS) return err;
        if (new_pin) {
            err = InsertPin(*db_, container, *new_pin);
            if (err != ERROR_SUCCESS) return err;
        }
        for (const RewrappedKey& k : keys) {
            if ((k.wrapped != nullptr) != (new_pin != nullptr)) return DWORD(NTE_BAD_KEY_STATE);
            Statement update(*db_,
                             "UPDATE container_keys SET private_key = ?3, wrapped_key = ?4 "
                             "WHERE container = ?1 AND spec = ?2");
            update.Bind(1, container).Bind(2, int64_t(k.spec));
            if (k.wrapped)
                update.BindNull(3).BindBlob(4, k.wrapped, k.wrapped_size);
            else
                update.BindBlob(3, k.priv->data(), k.priv->size()).BindNull(4);
            err = StepDone(update);
            if (err != ERROR_SUCCESS) return err;
            if (sqlite3_changes(db_->handle()) != 1) return DWORD(NTE_BAD_KEY_STATE);
        }
        return ERROR_SUCCESS;
    });
    // The keys' old forms (plain, or under the old PIN) still lie in the log's older frames:
    // fold the log into the file (whose freed cells secure_delete has zeroed) and cut it to
    // nothing. Best effort: a reader of another process may hold it for now.
    if (result == ERROR_SUCCESS)
        (void)sqlite3_wal_checkpoint_v2(db_->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                        nullptr);
    return result;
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
