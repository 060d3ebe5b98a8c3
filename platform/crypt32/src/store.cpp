// store.cpp — memory stores and the current user's system stores on certstore.db.
//
// A system store's certificate list is read in one go the first time it is needed and kept
// for the handle's life; the handle's own changes go to the database first (one transaction
// each) and are then applied to the list. The SHA-1 hash is a column of the certificate row,
// so a loaded certificate never has it recomputed.
//
// The control opens MY for every call and walks it whole, so a closed handle's list is kept
// in the process (see Pool) and taken over by the next handle of the same store, as long as
// the store's change count in the database is still the one the list was read at. Triggers
// count every change of the store's rows, whoever makes it (another process, or sqlite3 on
// the file), and a rolled-back change rolls its count back with it. The file is named by its
// path, device and inode: a file put in its place (a copy put back) starts over.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>

#include "api_result.h"
#include "cert.h"
#include "crl.h"
#include "key_id.h"
#include "platform_host.h"
#include "platform_sqlite.h"
#include "store_hooks.h"

namespace platform::crypt32 {

namespace sql = platform::sqlite;

struct StoreObject {
    bool system = false;
    bool readonly = false;
    int64_t id = 0;
    std::unique_ptr<sql::Database> db;
    // Whether `certs` holds the store's list (always, for a memory store).
    bool loaded = false;
    std::vector<CertObject*> certs;
    // A system store's database file (device, inode), the change count the list was read at,
    // and whether the list is still that state as read (no change made through this handle):
    // only then may it go to the pool. `read_props` holds how many properties each certificate
    // was read with, in list order.
    uint64_t dev = 0, ino = 0;
    int64_t changes = 0;
    bool poolable = false;
    std::vector<uint32_t> read_props;
    // Open handles (CertOpenStore, CertDuplicateStore) and caller references to contexts of
    // this store; the store goes when both are zero.
    int handles = 0;
    int outstanding = 0;
    // A memory store's CRLs in insertion order (a system store's are rows of store_crls).
    std::vector<MemoryCrl> crls;
    int64_t next_crl = 1;
};

namespace {

// A store's certificates have ids (store << 40) | sequence: one store is one contiguous
// range of row ids, read in order by a single range scan, and a sequence number is never
// handed out twice (next_seq), so a handle's list never points at a row that was deleted and
// refilled elsewhere. Ids in order are the insertion order. Properties are kept in the row
// (see EncodeProps): a list loads with one query.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS cert_stores("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  name TEXT NOT NULL UNIQUE,"
    "  next_seq INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE IF NOT EXISTS store_certificates("
    "  id INTEGER PRIMARY KEY,"
    "  store INTEGER NOT NULL REFERENCES cert_stores(id) ON DELETE CASCADE,"
    "  sha1 BLOB NOT NULL,"
    "  encoded BLOB NOT NULL,"
    "  props BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS store_certificates_by_hash ON store_certificates(store, sha1);"
    // CRLs: ids in order are the insertion order (AUTOINCREMENT never hands one out twice).
    "CREATE TABLE IF NOT EXISTS store_crls("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  store INTEGER NOT NULL REFERENCES cert_stores(id) ON DELETE CASCADE,"
    "  encoded BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS store_crls_by_store ON store_crls(store, id);"
    // Changes of each store's certificates, counted: a list read at a count is the store's
    // state for as long as the count stays.
    "CREATE TABLE IF NOT EXISTS cert_store_changes("
    "  store INTEGER PRIMARY KEY,"
    "  changes INTEGER NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS store_certificates_inserted AFTER INSERT ON store_certificates "
    "BEGIN INSERT INTO cert_store_changes(store, changes) VALUES (NEW.store, 1)"
    "  ON CONFLICT(store) DO UPDATE SET changes = changes + 1; END;"
    "CREATE TRIGGER IF NOT EXISTS store_certificates_updated AFTER UPDATE ON store_certificates "
    "BEGIN INSERT INTO cert_store_changes(store, changes) VALUES (NEW.store, 1)"
    "  ON CONFLICT(store) DO UPDATE SET changes = changes + 1;"
    "  INSERT INTO cert_store_changes(store, changes) VALUES (OLD.store, 1)"
    "  ON CONFLICT(store) DO UPDATE SET changes = changes + 1; END;"
    "CREATE TRIGGER IF NOT EXISTS store_certificates_deleted AFTER DELETE ON store_certificates "
    "BEGIN INSERT INTO cert_store_changes(store, changes) VALUES (OLD.store, 1)"
    "  ON CONFLICT(store) DO UPDATE SET changes = changes + 1; END;";

constexpr int kSeqBits = 40;

std::unordered_set<StoreObject*>& OpenStores() {
    static std::unordered_set<StoreObject*> set;
    return set;
}

StoreObject* FindStore(HCERTSTORE h) {
    auto* s = static_cast<StoreObject*>(h);
    return h != nullptr && OpenStores().count(s) ? s : nullptr;
}

// ReserveOneMore: room for one more element, had before the element is made so that adding it
// cannot throw; doubling, since growing by one would copy the whole list at every add.
template <class Vector>
void ReserveOneMore(Vector& v) {
    if (v.size() == v.capacity()) v.reserve(v.capacity() < 16 ? 16 : 2 * v.capacity());
}

// ---- Pool of closed lists -------------------------------------------------------------------

// Pool: lists of closed system-store handles by database file and store, each with the change
// count it was read at. Their certificates are contexts of no store and not registered (a context
// pointer kept past its store's close is refused, as before). Bounded: a list beyond
// kPoolCertificates is not kept, nor more than kPoolLists lists (the least recently used
// goes).
constexpr size_t kPoolLists = 4;
constexpr size_t kPoolCertificates = 250000;

struct PooledList {
    std::string path;
    uint64_t dev = 0, ino = 0;
    int64_t store = 0;
    int64_t changes = 0;
    std::vector<CertObject*> certs;
    std::vector<uint32_t> read_props;
};

std::vector<PooledList>& Pool() {
    static auto* pool = new std::vector<PooledList>;  // never destroyed: see LiveCerts
    return *pool;
}

void FreePooled(PooledList* l) {
    for (CertObject* c : l->certs) delete c;
    l->certs.clear();
}

// PoolListLocked: keeps a closing handle's list when it is the store's state as read: not
// when a property of one of its certificates was set in memory only (with the inhibit-persist
// flag, a key context: every set asks StoreIsReadOnly first), nor when one has a hash
// computed on request (one property more than read); the next handle must not see those.
bool PoolListLocked(StoreObject* s) {
    if (!s->system || !s->loaded || !s->poolable || s->certs.size() > kPoolCertificates ||
        s->read_props.size() != s->certs.size())
        return false;
    for (size_t i = 0; i < s->certs.size(); ++i)
        if (s->certs[i]->refs != 0 || s->certs[i]->props.size() != s->read_props[i]) return false;
    std::vector<PooledList>& pool = Pool();
    const std::string& path = s->db->path();
    // What keeping it takes is had before anything changes: called as a store closes, where
    // nothing may throw, so without the memory the list is simply not kept.
    PooledList l;
    try {
        l.path = path;
        ReserveOneMore(pool);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (auto it = pool.begin(); it != pool.end(); ++it)
        if (it->store == s->id && it->path == path) {  // an older list of the store
            FreePooled(&*it);
            pool.erase(it);
            break;
        }
    if (pool.size() >= kPoolLists) {
        FreePooled(&pool.front());
        pool.erase(pool.begin());
    }
    l.dev = s->dev;
    l.ino = s->ino;
    l.store = s->id;
    l.changes = s->changes;
    for (size_t i = 0; i < s->certs.size(); ++i) {
        CertObject* c = s->certs[i];
        UnregisterCert(c);
        c->store = nullptr;
        c->ctx.hCertStore = nullptr;
    }
    l.certs = std::move(s->certs);
    l.read_props = std::move(s->read_props);
    s->certs.clear();
    pool.push_back(std::move(l));  // most recently used last
    return true;
}

// AdoptPooledLocked: gives `s` the pooled list of its store read at `changes`, if there is
// one.
bool AdoptPooledLocked(StoreObject* s, int64_t changes) {
    std::vector<PooledList>& pool = Pool();
    const std::string& path = s->db->path();
    for (auto it = pool.begin(); it != pool.end(); ++it) {
        if (it->store != s->id || it->path != path) continue;
        if (it->changes != changes || it->dev != s->dev || it->ino != s->ino) {
            // The store has changed since, or this is another file: the list will not be the
            // state again.
            FreePooled(&*it);
            pool.erase(it);
            return false;
        }
        ReserveCerts(it->certs.size());  // may throw: the list stays pooled
        s->certs = std::move(it->certs);
        s->read_props = std::move(it->read_props);
        pool.erase(it);
        for (size_t i = 0; i < s->certs.size(); ++i) {
            CertObject* c = s->certs[i];
            c->store = s;
            c->ctx.hCertStore = s;
            c->index = i;
            c->refs = 0;
            RegisterCert(c);
        }
        return true;
    }
    return false;
}

void DestroyStoreLocked(StoreObject* s) {
    ForgetStoreLocked(s);
    if (!PoolListLocked(s)) {
        for (CertObject* c : s->certs) {
            UnregisterCert(c);
            delete c;
        }
    }
    delete s;
}

void MaybeDestroyStoreLocked(StoreObject* s) {
    if (s->handles == 0 && s->outstanding <= 0) DestroyStoreLocked(s);
}

// AppendMember: `obj` becomes the store's; when that throws, it stays the caller's.
void AppendMember(StoreObject* s, CertObject* obj) {
    ReserveOneMore(s->certs);
    RegisterCert(obj);
    obj->store = s;
    obj->ctx.hCertStore = s;
    obj->index = s->certs.size();
    obj->refs = 0;
    s->certs.push_back(obj);
}

// DetachMember: takes `obj` out of its store's list; references callers still hold keep it
// alive as a context of no store.
void DetachMember(StoreObject* s, CertObject* obj) {
    s->certs.erase(s->certs.begin() + static_cast<std::ptrdiff_t>(obj->index));
    for (size_t i = obj->index; i < s->certs.size(); ++i) s->certs[i]->index = i;
    obj->store = nullptr;
    obj->ctx.hCertStore = nullptr;
    obj->deleted_from = s;
    s->outstanding -= obj->refs;
    if (obj->refs <= 0) {
        UnregisterCert(obj);
        delete obj;
    }
}

bool EqualBytes(const void* a, size_t na, const void* b, size_t nb) {
    return na == nb && (na == 0 || std::memcmp(a, b, na) == 0);
}

// Copy: a new store context for `src`'s certificate (sharing its parsed data).
CertObject* Copy(const CertObject* src) {
    CertObject* obj = NewCert(src->data);
    obj->ctx.dwCertEncodingType = src->ctx.dwCertEncodingType;
    return obj;
}

bool SameEncoding(const CertObject* a, const CertObject* b) {
    der::Bytes x = a->encoded(), y = b->encoded();
    return EqualBytes(x.data(), x.size(), y.data(), y.size());
}

// ---- Dispositions --------------------------------------------------------------------------

bool ValidDisposition(DWORD d) {
    return d >= CERT_STORE_ADD_NEW && d <= CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES;
}

// FinalProps: the properties a store copy ends with when the disposition meets an equal
// certificate that has `old`.
PropertyList FinalProps(DWORD disp, const PropertyList& old, const PropertyList& incoming) {
    if (disp == CERT_STORE_ADD_REPLACE_EXISTING || disp == CERT_STORE_ADD_NEWER) return incoming;
    PropertyList merged = old;  // _USE_EXISTING and the inheriting dispositions
    for (const Property& p : incoming) SetProp(&merged, p.id, p.value);
    return merged;
}

// ExistingFails: whether the disposition refuses an equal certificate already there. Equal
// encodings have equal NotBefore times, so _NEWER never finds the new one newer.
bool ExistingFails(DWORD disp) {
    return disp == CERT_STORE_ADD_NEW || disp == CERT_STORE_ADD_NEWER ||
           disp == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES;
}

// ---- Database ------------------------------------------------------------------------------

DWORD StepDone(sql::Statement& st) {
    int rc = st.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : sql::ErrorFromSqlite(rc);
}

// EncodeProps / DecodeProps: the persisted properties of a row, as u32 id, u32 length and
// the value (little-endian), in increasing id order. A SHA-1 equal to the row's column is not
// stored twice.
std::vector<BYTE> EncodeProps(const PropertyList& props, const BYTE sha1[20]) {
    std::vector<BYTE> out;
    auto put = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
    };
    for (const Property& p : props) {
        if (!IsPersistedProp(p.id)) continue;
        if (p.id == CERT_SHA1_HASH_PROP_ID && EqualBytes(p.value.data(), p.value.size(), sha1, 20))
            continue;
        put(p.id);
        put(static_cast<uint32_t>(p.value.size()));
        out.insert(out.end(), p.value.begin(), p.value.end());
    }
    return out;
}

bool DecodeProps(der::Bytes blob, PropertyList* out) {
    der::Reader r(blob);
    auto get = [&r](uint32_t* v) {
        der::Bytes b;
        if (!r.Take(4, &b)) return false;
        *v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
        return true;
    };
    while (!r.empty()) {
        uint32_t id, len;
        der::Bytes value;
        if (!get(&id) || !get(&len) || !r.Take(len, &value) || id == 0) return false;
        SetProp(out, id, std::vector<BYTE>(value.begin(), value.end()));
    }
    return true;
}

DWORD ReadProps(sql::Database& db, int64_t row, PropertyList* out) {
    sql::Statement st(db, "SELECT props FROM store_certificates WHERE id = ?1");
    st.Bind(1, row);
    int rc = st.Step();
    if (rc == SQLITE_DONE) return static_cast<DWORD>(CRYPT_E_NOT_FOUND);  // deleted elsewhere
    if (rc != SQLITE_ROW) return sql::ErrorFromSqlite(rc);
    out->clear();
    if (!DecodeProps(der::Bytes(static_cast<const BYTE*>(st.Blob(0)), st.Size(0)), out))
        return ERROR_FILE_CORRUPT;
    return ERROR_SUCCESS;
}

DWORD WriteProps(sql::Database& db, int64_t row, const PropertyList& props, const BYTE sha1[20]) {
    std::vector<BYTE> blob = EncodeProps(props, sha1);
    sql::Statement up(db, "UPDATE store_certificates SET props = ?2 WHERE id = ?1");
    up.Bind(1, row).BindBlob(2, blob.data(), blob.size());
    return StepDone(up);
}

// LoadLocked: reads the store's list (certificates in insertion order, their properties)
// when it is not yet loaded.
DWORD LoadLocked(StoreObject* s) {
    if (s->loaded) return ERROR_SUCCESS;
    {
        sql::Statement count(*s->db, "SELECT changes FROM cert_store_changes WHERE store = ?1");
        count.Bind(1, s->id);
        if (count.Step() == SQLITE_ROW && AdoptPooledLocked(s, count.Int(0))) {
            s->changes = count.Int(0);
            s->poolable = true;
            s->loaded = true;
            return ERROR_SUCCESS;
        }
    }
    std::vector<CertObject*> list;
    // What was read is freed unless it is kept, an out-of-memory exception part way included.
    struct Unkept {
        std::vector<CertObject*>& list;
        ~Unkept() {
            for (CertObject* c : list) delete c;
        }
    } unkept{list};
    std::vector<uint32_t> read_props;
    bool counted = false;
    int64_t changes = 0;
    // One statement: it reads one consistent state of the database, the change count with it.
    DWORD err = [&]() -> DWORD {
        sql::Statement certs(*s->db,
                             "SELECT id, sha1, encoded, props, "
                             "(SELECT changes FROM cert_store_changes WHERE store = ?3) "
                             "FROM store_certificates "
                             "WHERE id >= ?1 AND id < ?2 ORDER BY id");
        certs.Bind(1, s->id << kSeqBits).Bind(2, (s->id + 1) << kSeqBits).Bind(3, s->id);
        int rc;
        while ((rc = certs.Step()) == SQLITE_ROW) {
            if (list.empty() && !certs.IsNull(4)) {
                counted = true;
                changes = certs.Int(4);
            }
            if (certs.Size(1) != 20) return ERROR_FILE_CORRUPT;
            const BYTE* h = static_cast<const BYTE*>(certs.Blob(1));
            DWORD perr = 0;
            auto data = ParseStoredCertificate(
                der::Bytes(static_cast<const BYTE*>(certs.Blob(2)), certs.Size(2)), h, &perr);
            if (!data) return ERROR_FILE_CORRUPT;
            ReserveOneMore(list);
            CertObject* obj = NewCert(std::move(data));
            list.push_back(obj);
            obj->row = certs.Int(0);
            obj->props.reserve(2);
            obj->props.push_back(Property{CERT_SHA1_HASH_PROP_ID, std::vector<BYTE>(h, h + 20)});
            if (!DecodeProps(der::Bytes(static_cast<const BYTE*>(certs.Blob(3)), certs.Size(3)),
                             &obj->props))
                return ERROR_FILE_CORRUPT;
            if (s->system) read_props.push_back(static_cast<uint32_t>(obj->props.size()));
        }
        return rc == SQLITE_DONE ? ERROR_SUCCESS : sql::ErrorFromSqlite(rc);
    }();
    if (err != ERROR_SUCCESS) return err;
    // What the appends take is had first: none of them throws, so none is left half made.
    s->certs.reserve(list.size());
    ReserveCerts(list.size());
    std::vector<CertObject*> kept;
    kept.swap(list);  // the store's from here on
    for (CertObject* c : kept) AppendMember(s, c);
    s->loaded = true;
    s->changes = changes;
    s->poolable = counted && s->ino != 0;
    s->read_props = std::move(read_props);
    return ERROR_SUCCESS;
}

// AddLocked: the add of CertAddCertificateContextToStore; *member receives the store's copy
// when asked for.
DWORD AddLocked(StoreObject* s, const CertObject* src, DWORD disp, CertObject** member) {
    PropertyList incoming = src->props;
    if (!s->system) {
        CertObject* existing = nullptr;
        if (disp != CERT_STORE_ADD_ALWAYS)
            for (CertObject* c : s->certs)
                if (SameEncoding(c, src)) {
                    existing = c;
                    break;
                }
        if (existing) {
            if (ExistingFails(disp)) return static_cast<DWORD>(CRYPT_E_EXISTS);
            existing->props = FinalProps(disp, existing->props, incoming);
            if (member) *member = existing;
            return ERROR_SUCCESS;
        }
        std::unique_ptr<CertObject> obj(Copy(src));
        obj->props = std::move(incoming);
        AppendMember(s, obj.get());
        if (member) *member = obj.get();
        obj.release();  // the store's
        return ERROR_SUCCESS;
    }

    // When the caller wants the store's copy, read the list first: after the commit nothing
    // may fail any more.
    if (member != nullptr) {
        DWORD lerr = LoadLocked(s);
        if (lerr != ERROR_SUCCESS) return lerr;
    }
    BYTE sha1[20];
    Sha1(src->encoded(), sha1);
    int64_t row = 0;
    bool inserted = false;
    PropertyList final_props;
    DWORD err = s->db->Transaction([&]() -> DWORD {
        int64_t existing = 0;
        if (disp != CERT_STORE_ADD_ALWAYS) {
            sql::Statement find(*s->db,
                                "SELECT id, encoded FROM store_certificates WHERE store = ?1 AND "
                                "sha1 = ?2 ORDER BY id");
            find.Bind(1, s->id).BindBlob(2, sha1, 20);
            int rc;
            while ((rc = find.Step()) == SQLITE_ROW) {
                if (EqualBytes(find.Blob(1), find.Size(1), src->encoded().data(),
                               src->encoded().size())) {
                    existing = find.Int(0);
                    break;
                }
            }
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sql::ErrorFromSqlite(rc);
        }
        if (existing != 0) {
            if (ExistingFails(disp)) return static_cast<DWORD>(CRYPT_E_EXISTS);
            PropertyList old;
            DWORD e = ReadProps(*s->db, existing, &old);
            if (e != ERROR_SUCCESS) return e;
            final_props = FinalProps(disp, old, incoming);
            row = existing;
        } else {
            sql::Statement seq(*s->db,
                               "UPDATE cert_stores SET next_seq = next_seq + 1 WHERE id = ?1 "
                               "RETURNING next_seq - 1");
            seq.Bind(1, s->id);
            int rc = seq.Step();
            if (rc != SQLITE_ROW)
                return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : sql::ErrorFromSqlite(rc);
            int64_t n = seq.Int(0);
            if (n <= 0 || n >= (int64_t{1} << kSeqBits)) return ERROR_FILE_CORRUPT;
            (void)seq.Step();
            row = (s->id << kSeqBits) | n;
            std::vector<BYTE> props = EncodeProps(incoming, sha1);
            sql::Statement ins(*s->db,
                               "INSERT INTO store_certificates(id, store, sha1, encoded, props) "
                               "VALUES (?1, ?2, ?3, ?4, ?5)");
            ins.Bind(1, row).Bind(2, s->id).BindBlob(3, sha1, 20);
            ins.BindBlob(4, src->encoded().data(), src->encoded().size());
            ins.BindBlob(5, props.data(), props.size());
            DWORD e = StepDone(ins);
            if (e != ERROR_SUCCESS) return e;
            final_props = incoming;
            inserted = true;
            return ERROR_SUCCESS;
        }
        return WriteProps(*s->db, row, final_props, sha1);
    });
    if (err != ERROR_SUCCESS) return err;
    s->poolable = false;  // the list is no longer a state read at a change count

    // The database has the change; bring the list along.
    SetProp(&final_props, CERT_SHA1_HASH_PROP_ID,
            FindProp(final_props, CERT_SHA1_HASH_PROP_ID)
                ? FindProp(final_props, CERT_SHA1_HASH_PROP_ID)->value
                : std::vector<BYTE>(sha1, sha1 + 20));
    if (!s->loaded) return ERROR_SUCCESS;  // read with the change when first needed
    CertObject* target = nullptr;
    if (!inserted)
        for (CertObject* c : s->certs)
            if (c->row == row) {
                target = c;
                break;
            }
    if (target == nullptr) {
        // New, or added by another handle since this list was read: it goes last.
        std::unique_ptr<CertObject> copy(Copy(src));
        copy->row = row;
        AppendMember(s, copy.get());
        target = copy.release();  // the store's
    }
    // Keep in-memory-only properties (a key context) of the caller's context too.
    for (const Property& p : incoming)
        if (!IsPersistedProp(p.id)) SetProp(&final_props, p.id, p.value);
    target->props = std::move(final_props);
    if (member) *member = target;
    return ERROR_SUCCESS;
}

// ---- Names of system stores ----------------------------------------------------------------

// FoldName: the store name as kept in the database: upper case (ASCII and Cyrillic).
std::string FoldName(LPCWSTR name, bool* ok) {
    std::u16string folded;
    for (size_t i = 0; name[i] != 0; ++i) {
        if (i >= 256) {
            *ok = false;
            return {};
        }
        char16_t c = name[i];
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - 0x20);
        else if (c >= 0x430 && c <= 0x44F)
            c = static_cast<char16_t>(c - 0x20);
        else if (c >= 0x450 && c <= 0x45F)
            c = static_cast<char16_t>(c - 0x50);
        folded.push_back(c);
    }
    *ok = !folded.empty();
    return Utf8FromWide(folded);
}

bool IsPredefined(const std::string& folded) {
    return folded == "MY" || folded == "CA" || folded == "ROOT";
}

HCERTSTORE OpenSystemStore(DWORD dwFlags, const void* pvPara) {
    if ((dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK) != CERT_SYSTEM_STORE_CURRENT_USER ||
        pvPara == nullptr)
        return Fail<HCERTSTORE>(E_INVALIDARG);
    bool ok;
    std::string name = FoldName(static_cast<LPCWSTR>(pvPara), &ok);
    if (!ok) return Fail<HCERTSTORE>(E_INVALIDARG);

    // Two processes creating the file at once: the switch to WAL can report busy without
    // waiting, so a busy open is tried again for a bounded time.
    std::unique_ptr<sql::Database> db;
    for (int attempt = 0;; ++attempt) {
        db = sql::Database::Open("certstore.db", 0600, kSchema);
        if (db || GetLastError() != ERROR_BUSY || attempt == 100) break;
        ::usleep(20000);
    }
    if (!db) return nullptr;  // last error set: ERROR_FILE_CORRUPT, ERROR_BUSY, …
    // The file the connection was opened on, as Open found it (a pooled list is of one file).
    struct stat file {};
    bool file_known = ::stat(db->path().c_str(), &file) == 0;
    // Lists are read whole: map the file rather than copy it page by page.
    (void)db->Exec("PRAGMA mmap_size = 1073741824");

    int64_t id = 0;
    const DWORD kChanging = CERT_STORE_DELETE_FLAG | CERT_STORE_CREATE_NEW_FLAG;
    if (!(dwFlags & kChanging)) {
        // The common case, an existing store, needs no write lock.
        sql::Statement find(*db, "SELECT id FROM cert_stores WHERE name = ?1");
        find.Bind(1, name);
        int rc = find.Step();
        if (rc == SQLITE_ROW)
            id = find.Int(0);
        else if (rc != SQLITE_DONE)
            return Fail<HCERTSTORE>(sql::ErrorFromSqlite(rc));
    }
    DWORD err = id != 0 ? ERROR_SUCCESS : db->Transaction([&]() -> DWORD {
        sql::Statement find(*db, "SELECT id FROM cert_stores WHERE name = ?1");
        find.Bind(1, name);
        int rc = find.Step();
        if (rc == SQLITE_ROW)
            id = find.Int(0);
        else if (rc != SQLITE_DONE)
            return sql::ErrorFromSqlite(rc);
        if (dwFlags & CERT_STORE_DELETE_FLAG) {
            if (id == 0) return ERROR_FILE_NOT_FOUND;
            sql::Statement del(*db, "DELETE FROM cert_stores WHERE id = ?1");
            del.Bind(1, id);
            return StepDone(del);
        }
        if (id != 0)
            return (dwFlags & CERT_STORE_CREATE_NEW_FLAG) ? ERROR_FILE_EXISTS : ERROR_SUCCESS;
        if ((dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) && !IsPredefined(name))
            return ERROR_FILE_NOT_FOUND;
        sql::Statement ins(*db, "INSERT INTO cert_stores(name) VALUES (?1)");
        ins.Bind(1, name);
        DWORD e = StepDone(ins);
        id = sqlite3_last_insert_rowid(db->handle());
        return e;
    });
    if (err != ERROR_SUCCESS) return Fail<HCERTSTORE>(err);
    if (dwFlags & CERT_STORE_DELETE_FLAG) return Fail<HCERTSTORE>(ERROR_SUCCESS);
    if (id <= 0 || id >= (int64_t{1} << (62 - kSeqBits)))
        return Fail<HCERTSTORE>(ERROR_FILE_CORRUPT);

    auto s = std::make_unique<StoreObject>();
    s->system = true;
    s->readonly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
    s->id = id;
    s->db = std::move(db);
    s->dev = file_known ? static_cast<uint64_t>(file.st_dev) : 0;
    s->ino = file_known ? static_cast<uint64_t>(file.st_ino) : 0;
    s->handles = 1;
    std::lock_guard<std::mutex> lock(Lock());
    OpenStores().insert(s.get());  // may throw: the store then goes with its holder
    return s.release();
}

// Matches: the find predicates of CertFindCertificateInStore.
bool Matches(CertObject* c, DWORD type, const void* para) {
    switch (type) {
        case CERT_FIND_ANY:
            return true;
        case CERT_FIND_SHA1_HASH:
        case CERT_FIND_MD5_HASH: {
            DWORD id = type == CERT_FIND_SHA1_HASH ? CERT_SHA1_HASH_PROP_ID : CERT_MD5_HASH_PROP_ID;
            const Property* p = FindProp(c->props, id);
            if (p == nullptr) {
                std::vector<BYTE> h(id == CERT_SHA1_HASH_PROP_ID ? 20 : 16);
                if (id == CERT_SHA1_HASH_PROP_ID)
                    Sha1(c->encoded(), h.data());
                else
                    Md5(c->encoded(), h.data());
                SetProp(&c->props, id, std::move(h));
                p = FindProp(c->props, id);
            }
            const auto* blob = static_cast<const CRYPT_HASH_BLOB*>(para);
            return EqualBytes(p->value.data(), p->value.size(), blob->pbData, blob->cbData);
        }
        case CERT_FIND_SUBJECT_NAME:
            return CertCompareCertificateName(
                X509_ASN_ENCODING, &c->ctx.pCertInfo->Subject,
                const_cast<PCERT_NAME_BLOB>(static_cast<const CERT_NAME_BLOB*>(para)));
        case CERT_FIND_ISSUER_NAME:
            return CertCompareCertificateName(
                X509_ASN_ENCODING, &c->ctx.pCertInfo->Issuer,
                const_cast<PCERT_NAME_BLOB>(static_cast<const CERT_NAME_BLOB*>(para)));
        case CERT_FIND_PROPERTY:
            return FindProp(c->props, *static_cast<const DWORD*>(para)) != nullptr;
        case CERT_FIND_PUBLIC_KEY: {
            // The algorithm and the key bits; parameters may be encoded differently.
            const auto* k = static_cast<const CERT_PUBLIC_KEY_INFO*>(para);
            const CERT_PUBLIC_KEY_INFO& mine = c->ctx.pCertInfo->SubjectPublicKeyInfo;
            return k->Algorithm.pszObjId != nullptr &&
                   std::strcmp(k->Algorithm.pszObjId, mine.Algorithm.pszObjId) == 0 &&
                   k->PublicKey.cUnusedBits == mine.PublicKey.cUnusedBits &&
                   EqualBytes(k->PublicKey.pbData, k->PublicKey.cbData, mine.PublicKey.pbData,
                              mine.PublicKey.cbData);
        }
        case CERT_FIND_SUBJECT_CERT:
            return MatchesCertId(c->ctx.pCertInfo, static_cast<const CERT_INFO*>(para));
        case CERT_FIND_EXISTING: {
            const auto* other = static_cast<const CERT_CONTEXT*>(para);
            return EqualBytes(c->encoded().data(), c->encoded().size(), other->pbCertEncoded,
                              other->cbCertEncoded);
        }
        default:
            return false;
    }
}

bool KnownFindType(DWORD type) {
    switch (type) {
        case CERT_FIND_ANY:
        case CERT_FIND_SHA1_HASH:
        case CERT_FIND_MD5_HASH:
        case CERT_FIND_SUBJECT_NAME:
        case CERT_FIND_ISSUER_NAME:
        case CERT_FIND_PROPERTY:
        case CERT_FIND_PUBLIC_KEY:
        case CERT_FIND_SUBJECT_CERT:
        case CERT_FIND_EXISTING:
            return true;
        default:
            return false;
    }
}

// NextMatchLocked: the walk shared by enumeration and find. Frees `prev` (when it is a
// context), returns the next matching context with a reference for the caller, or null with
// the last error set.
PCCERT_CONTEXT NextMatchLocked(StoreObject* s, PCCERT_CONTEXT prev, DWORD type, const void* para) {
    CertObject* p = nullptr;
    size_t start = 0;
    if (prev != nullptr) {
        p = FindCert(prev);
        if (p == nullptr) {
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return nullptr;
        }
        if (p->store == s) {
            start = p->index + 1;
        } else if (p->store == nullptr && p->deleted_from == s) {
            start = p->index;  // deleted during the walk: its successor moved into its place
        } else {
            ReleaseCertLocked(p);
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return nullptr;
        }
    }
    DWORD err = LoadLocked(s);
    CertObject* found = nullptr;
    if (err == ERROR_SUCCESS) {
        for (size_t i = start; i < s->certs.size(); ++i)
            if (Matches(s->certs[i], type, para)) {
                found = s->certs[i];
                break;
            }
        err = static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    }
    // Take the new reference before dropping the old one: the old one may be what keeps a
    // closed store alive.
    if (found) AddRefLocked(found);
    if (p) ReleaseCertLocked(p);
    if (found) return &found->ctx;
    SetLastError(err);
    return nullptr;
}

}  // namespace

void AddRefLocked(CertObject* obj) {
    ++obj->refs;
    if (obj->store) ++obj->store->outstanding;
}

void ReleaseCertLocked(CertObject* obj) {
    --obj->refs;
    if (StoreObject* s = obj->store) {
        --s->outstanding;
        MaybeDestroyStoreLocked(s);
    } else if (obj->refs <= 0) {
        UnregisterCert(obj);
        delete obj;
    }
}

// Every property set asks this first: the list then no longer is the state as read (see
// PoolListLocked), whether or not the change reaches the database.
bool StoreIsReadOnly(const CertObject* obj) {
    if (obj->store == nullptr) return false;
    obj->store->poolable = false;
    return obj->store->readonly;
}

DWORD PersistPropLocked(CertObject* obj, DWORD id, const std::vector<BYTE>* value) {
    StoreObject* s = obj->store;
    if (s == nullptr || !s->system) return ERROR_SUCCESS;
    s->poolable = false;
    BYTE sha1[20];
    Sha1(obj->encoded(), sha1);
    return s->db->Transaction([&]() -> DWORD {
        PropertyList props;
        DWORD err = ReadProps(*s->db, obj->row, &props);
        if (err != ERROR_SUCCESS) return err;
        if (value)
            SetProp(&props, id, *value);
        else
            EraseProp(&props, id);
        return WriteProps(*s->db, obj->row, props, sha1);
    });
}

StoreObject* FindOpenStoreLocked(HCERTSTORE h) { return FindStore(h); }

CrlStoreView ViewStoreLocked(StoreObject* s) {
    CrlStoreView v;
    v.system = s->system;
    v.readonly = s->readonly;
    v.id = s->id;
    v.db = s->db.get();
    if (!s->system) {
        v.memory = &s->crls;
        v.next_key = &s->next_crl;
    }
    return v;
}

void HoldStoreLocked(StoreObject* s) { ++s->outstanding; }

void UnholdStoreLocked(StoreObject* s) {
    --s->outstanding;
    MaybeDestroyStoreLocked(s);
}

__attribute__((weak)) HCERTSTORE OpenMessageStore(DWORD, HCRYPTPROV_LEGACY, DWORD, const void*) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}

}  // namespace platform::crypt32

using namespace platform::crypt32;

namespace {

using platform::Fail;

// ProviderId: the numeric provider of lpszStoreProvider (a small integer or a name).
uintptr_t ProviderId(LPCSTR p) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    if ((v >> 16) == 0) return v;
    auto eq = [p](const char* name) {
        for (size_t i = 0;; ++i) {
            char a = p[i], b = name[i];
            if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 0x20);
            if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 0x20);
            if (a != b) return false;
            if (a == 0) return true;
        }
    };
    if (eq(sz_CERT_STORE_PROV_MEMORY)) return reinterpret_cast<uintptr_t>(CERT_STORE_PROV_MEMORY);
    if (eq(sz_CERT_STORE_PROV_SYSTEM_W))
        return reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_W);
    return 0xFFFF;
}

}  // namespace

extern "C" {

DECLSPEC_EXPORT HCERTSTORE WINAPI CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                                                HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                                                const void* pvPara) {
    uintptr_t provider = ProviderId(lpszStoreProvider);
    if (provider == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_MEMORY)) {
        auto s = std::make_unique<StoreObject>();
        s->loaded = true;
        s->readonly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
        s->handles = 1;
        std::lock_guard<std::mutex> lock(Lock());
        OpenStores().insert(s.get());  // may throw: the store then goes with its holder
        return s.release();
    }
    if (provider == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_W))
        return OpenSystemStore(dwFlags, pvPara);
    if (provider == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_MSG))
        return OpenMessageStore(dwEncodingType, hCryptProv, dwFlags, pvPara);
    if (provider == 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}

DECLSPEC_EXPORT HCERTSTORE WINAPI CertDuplicateStore(HCERTSTORE hCertStore) {
    std::lock_guard<std::mutex> lock(Lock());
    StoreObject* s = FindStore(hCertStore);
    if (s == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    ++s->handles;
    return s;
}

DECLSPEC_EXPORT BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
    if (hCertStore == nullptr) return TRUE;
    std::lock_guard<std::mutex> lock(Lock());
    StoreObject* s = FindStore(hCertStore);
    if (s == nullptr) return Fail(E_INVALIDARG);
    if (--s->handles > 0) return TRUE;
    OpenStores().erase(s);
    if ((dwFlags & CERT_CLOSE_STORE_FORCE_FLAG) || s->outstanding <= 0) {
        DestroyStoreLocked(s);
        return TRUE;
    }
    // Contexts are still held: the store stays until the last one is freed.
    if (dwFlags & CERT_CLOSE_STORE_CHECK_FLAG) return Fail(CRYPT_E_PENDING_CLOSE);
    return TRUE;
}

DECLSPEC_EXPORT PCCERT_CONTEXT WINAPI CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                                  PCCERT_CONTEXT pPrevCertContext) {
    std::lock_guard<std::mutex> lock(Lock());
    StoreObject* s = FindStore(hCertStore);
    if (s == nullptr) {
        if (CertObject* p = FindCert(pPrevCertContext)) ReleaseCertLocked(p);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    return NextMatchLocked(s, pPrevCertContext, CERT_FIND_ANY, nullptr);
}

DECLSPEC_EXPORT PCCERT_CONTEXT WINAPI CertFindCertificateInStore(
    HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags, DWORD dwFindType,
    const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
    std::lock_guard<std::mutex> lock(Lock());
    StoreObject* s = FindStore(hCertStore);
    if (s == nullptr || !KnownFindType(dwFindType) ||
        (dwFindType != CERT_FIND_ANY && pvFindPara == nullptr)) {
        if (CertObject* p = FindCert(pPrevCertContext)) ReleaseCertLocked(p);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    return NextMatchLocked(s, pPrevCertContext, dwFindType, pvFindPara);
}

DECLSPEC_EXPORT PCCERT_CONTEXT WINAPI CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore,
                                                                         DWORD dwCertEncodingType,
                                                                         PCERT_INFO pCertId) {
    std::lock_guard<std::mutex> lock(Lock());
    StoreObject* s = FindStore(hCertStore);
    if (s == nullptr || pCertId == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    return NextMatchLocked(s, nullptr, CERT_FIND_SUBJECT_CERT, pCertId);
}

DECLSPEC_EXPORT BOOL WINAPI CertAddCertificateContextToStore(HCERTSTORE hCertStore,
                                                             PCCERT_CONTEXT pCertContext,
                                                             DWORD dwAddDisposition,
                                                             PCCERT_CONTEXT* ppStoreContext) {
    if (ppStoreContext) *ppStoreContext = nullptr;
    std::lock_guard<std::mutex> lock(Lock());
    StoreObject* s = FindStore(hCertStore);
    CertObject* src = FindCert(pCertContext);
    if (s == nullptr || src == nullptr || !ValidDisposition(dwAddDisposition))
        return Fail(E_INVALIDARG);
    if (s->readonly) return Fail(ERROR_ACCESS_DENIED);
    CertObject* member = nullptr;
    DWORD err = AddLocked(s, src, dwAddDisposition, ppStoreContext ? &member : nullptr);
    if (err != ERROR_SUCCESS) return Fail(err);
    if (ppStoreContext) {
        AddRefLocked(member);
        *ppStoreContext = &member->ctx;
    }
    return TRUE;
}

DECLSPEC_EXPORT BOOL WINAPI CertAddEncodedCertificateToStore(
    HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded, DWORD cbCertEncoded,
    DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext) {
    if (ppCertContext) *ppCertContext = nullptr;
    PCCERT_CONTEXT ctx =
        CertCreateCertificateContext(dwCertEncodingType, pbCertEncoded, cbCertEncoded);
    if (ctx == nullptr) return FALSE;
    BOOL ok = CertAddCertificateContextToStore(hCertStore, ctx, dwAddDisposition, ppCertContext);
    DWORD err = GetLastError();
    CertFreeCertificateContext(ctx);
    SetLastError(err);
    return ok;
}

DECLSPEC_EXPORT BOOL WINAPI CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
    std::lock_guard<std::mutex> lock(Lock());
    CertObject* obj = FindCert(pCertContext);
    if (obj == nullptr) return Fail(E_INVALIDARG);
    StoreObject* s = obj->store;
    if (s == nullptr) {
        ReleaseCertLocked(obj);
        return TRUE;
    }
    DWORD err = ERROR_SUCCESS;
    if (s->readonly) {
        err = ERROR_ACCESS_DENIED;
    } else if (s->system) {
        s->poolable = false;
        err = s->db->Transaction([&]() -> DWORD {
            sql::Statement del(*s->db, "DELETE FROM store_certificates WHERE id = ?1");
            del.Bind(1, obj->row);
            return StepDone(del);
        });
    }
    if (err != ERROR_SUCCESS) {
        ReleaseCertLocked(obj);  // the context passed is freed on failure too
        return Fail(err);
    }
    // Drop the caller's reference while the object is still counted by its store, then take
    // it out of the list (which frees it when no other reference remains).
    --obj->refs;
    --s->outstanding;
    DetachMember(s, obj);
    MaybeDestroyStoreLocked(s);
    return TRUE;
}

}  // extern "C"
