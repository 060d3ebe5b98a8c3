// crl_store.cpp — CRLs in stores: add (with the dispositions of certificates), enumerate in
// insertion order, delete. A system store's CRLs are rows of store_crls, read when
// enumerated, each change one transaction; a memory store keeps them in its object.
#include <cstring>
#include <optional>

#include "api_result.h"
#include "cert.h"
#include "crl.h"
#include "platform_sqlite.h"

namespace platform::crypt32 {
namespace {

namespace sql = platform::sqlite;

using platform::Fail;

bool SameBytes(der::Bytes a, der::Bytes b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool SameIssuer(const CRL_INFO* a, const CRL_INFO* b) {
    return SameBytes(der::Bytes(a->Issuer.pbData, a->Issuer.cbData),
                     der::Bytes(b->Issuer.pbData, b->Issuer.cbData));
}

uint64_t Ticks(const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// What an add does once the store's CRLs are known.
struct Plan {
    enum Kind { kInsert, kUseExisting, kReplace } kind = kInsert;
    int64_t key = 0;  // the existing CRL (kUseExisting, kReplace)
};

struct Existing {
    int64_t key;
    std::shared_ptr<const CrlData> data;
};

// Decide: the disposition applied to the store's CRLs (in order). 0 or CRYPT_E_EXISTS.
DWORD Decide(DWORD disp, const std::vector<Existing>& list, const CrlData& incoming, Plan* plan) {
    *plan = Plan{};
    if (disp == CERT_STORE_ADD_ALWAYS) return 0;
    if (disp == CERT_STORE_ADD_NEWER || disp == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
        for (const Existing& e : list)
            if (SameIssuer(e.data->info, incoming.info)) {
                if (Ticks(incoming.info->ThisUpdate) <= Ticks(e.data->info->ThisUpdate))
                    return static_cast<DWORD>(CRYPT_E_EXISTS);
                *plan = Plan{Plan::kReplace, e.key};
                return 0;
            }
        return 0;
    }
    for (const Existing& e : list)
        if (SameBytes(e.data->bytes(), incoming.bytes())) {
            if (disp == CERT_STORE_ADD_NEW) return static_cast<DWORD>(CRYPT_E_EXISTS);
            *plan = Plan{disp == CERT_STORE_ADD_USE_EXISTING ? Plan::kUseExisting : Plan::kReplace,
                         e.key};
            return 0;
        }
    return 0;
}

DWORD StepDone(sql::Statement& st) {
    int rc = st.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : sql::ErrorFromSqlite(rc);
}

// ReadRows: the system store's CRLs, parsed, in order.
DWORD ReadRows(const CrlStoreView& v, std::vector<Existing>* out) {
    sql::Statement st(*v.db, "SELECT id, encoded FROM store_crls WHERE store = ?1 ORDER BY id");
    st.Bind(1, v.id);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        DWORD perr = 0;
        auto data = ParseCrl(der::Bytes(static_cast<const BYTE*>(st.Blob(1)), st.Size(1)), &perr);
        if (!data) return ERROR_FILE_CORRUPT;
        out->push_back(Existing{st.Int(0), std::move(data)});
    }
    return rc == SQLITE_DONE ? ERROR_SUCCESS : sql::ErrorFromSqlite(rc);
}

// AddLocked: adds `data` to the store; *member gets the store's CRL (data and key).
DWORD AddLocked(const CrlStoreView& v, std::shared_ptr<const CrlData> data, DWORD disp,
                Existing* member) {
    if (!v.system) {
        std::vector<Existing> list;
        for (const MemoryCrl& m : *v.memory) list.push_back(Existing{m.key, m.data});
        Plan plan;
        if (DWORD err = Decide(disp, list, *data, &plan)) return err;
        if (plan.kind == Plan::kInsert) {
            int64_t key = (*v.next_key)++;
            v.memory->push_back(MemoryCrl{key, data});
            *member = Existing{key, data};
            return 0;
        }
        for (MemoryCrl& m : *v.memory)
            if (m.key == plan.key) {
                if (plan.kind == Plan::kReplace) m.data = data;
                *member = Existing{m.key, m.data};
                return 0;
            }
        return static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    }
    return v.db->Transaction([&]() -> DWORD {
        std::vector<Existing> list;
        if (disp != CERT_STORE_ADD_ALWAYS)
            if (DWORD err = ReadRows(v, &list)) return err;
        Plan plan;
        if (DWORD err = Decide(disp, list, *data, &plan)) return err;
        der::Bytes bytes = data->bytes();
        if (plan.kind == Plan::kUseExisting) {
            for (const Existing& e : list)
                if (e.key == plan.key) *member = e;
            return 0;
        }
        if (plan.kind == Plan::kReplace) {
            // In its place: the row keeps its id, so the order does not change.
            sql::Statement up(*v.db, "UPDATE store_crls SET encoded = ?2 WHERE id = ?1");
            up.Bind(1, plan.key).BindBlob(2, bytes.data(), bytes.size());
            if (DWORD err = StepDone(up)) return err;
            *member = Existing{plan.key, data};
            return 0;
        }
        sql::Statement ins(*v.db, "INSERT INTO store_crls(store, encoded) VALUES (?1, ?2)");
        ins.Bind(1, v.id).BindBlob(2, bytes.data(), bytes.size());
        if (DWORD err = StepDone(ins)) return err;
        *member = Existing{sqlite3_last_insert_rowid(v.db->handle()), data};
        return 0;
    });
}

// NextLocked: the store's first CRL after key `after` (0: the first), or nothing; 0 or the
// error.
DWORD NextLocked(const CrlStoreView& v, int64_t after, std::optional<Existing>* next) {
    next->reset();
    if (!v.system) {
        for (const MemoryCrl& m : *v.memory)
            if (m.key > after) {
                *next = Existing{m.key, m.data};
                break;
            }
        return 0;
    }
    sql::Statement st(*v.db,
                      "SELECT id, encoded FROM store_crls WHERE store = ?1 AND id > ?2 "
                      "ORDER BY id LIMIT 1");
    st.Bind(1, v.id).Bind(2, after);
    int rc = st.Step();
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return sql::ErrorFromSqlite(rc);
    DWORD perr = 0;
    auto data = ParseCrl(der::Bytes(static_cast<const BYTE*>(st.Blob(1)), st.Size(1)), &perr);
    if (!data) return ERROR_FILE_CORRUPT;
    *next = Existing{st.Int(0), std::move(data)};
    return 0;
}

BOOL AddToStore(HCERTSTORE hCertStore, std::shared_ptr<const CrlData> data, DWORD disp,
                PCCRL_CONTEXT* out) {
    StoreObject* s = FindOpenStoreLocked(hCertStore);
    if (s == nullptr || disp < CERT_STORE_ADD_NEW || disp > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES)
        return Fail(E_INVALIDARG);
    CrlStoreView v = ViewStoreLocked(s);
    if (v.readonly) return Fail(ERROR_ACCESS_DENIED);
    Existing member{};
    if (DWORD err = AddLocked(v, std::move(data), disp, &member)) return Fail(err);
    if (out) *out = &NewCrlLocked(member.data, s, member.key)->ctx;
    return TRUE;
}

}  // namespace
}  // namespace platform::crypt32

using namespace platform::crypt32;

extern "C" {

DECLSPEC_EXPORT BOOL WINAPI CertAddEncodedCRLToStore(HCERTSTORE hCertStore,
                                                     DWORD dwCertEncodingType,
                                                     const BYTE* pbCrlEncoded, DWORD cbCrlEncoded,
                                                     DWORD dwAddDisposition,
                                                     PCCRL_CONTEXT* ppCrlContext) {
    if (ppCrlContext) *ppCrlContext = nullptr;
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 ||
        (pbCrlEncoded == nullptr && cbCrlEncoded != 0))
        return Fail(E_INVALIDARG);
    DWORD err = 0;
    auto data = ParseCrl(platform::der::Bytes(pbCrlEncoded, cbCrlEncoded), &err);
    if (!data) return Fail(err);
    std::lock_guard<std::mutex> lock(Lock());
    return AddToStore(hCertStore, std::move(data), dwAddDisposition, ppCrlContext);
}

DECLSPEC_EXPORT BOOL WINAPI CertAddCRLContextToStore(HCERTSTORE hCertStore,
                                                     PCCRL_CONTEXT pCrlContext,
                                                     DWORD dwAddDisposition,
                                                     PCCRL_CONTEXT* ppStoreContext) {
    if (ppStoreContext) *ppStoreContext = nullptr;
    std::lock_guard<std::mutex> lock(Lock());
    CrlObject* src = FindCrlLocked(pCrlContext);
    if (src == nullptr) return Fail(E_INVALIDARG);
    return AddToStore(hCertStore, src->data, dwAddDisposition, ppStoreContext);
}

DECLSPEC_EXPORT PCCRL_CONTEXT WINAPI CertEnumCRLsInStore(HCERTSTORE hCertStore,
                                                         PCCRL_CONTEXT pPrevCrlContext) {
    std::lock_guard<std::mutex> lock(Lock());
    StoreObject* s = FindOpenStoreLocked(hCertStore);
    CrlObject* prev = nullptr;
    if (pPrevCrlContext != nullptr) {
        prev = FindCrlLocked(pPrevCrlContext);
        if (prev == nullptr) {
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return nullptr;
        }
    }
    if (s == nullptr || (prev && prev->store != s)) {
        if (prev) ReleaseCrlLocked(prev);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    std::optional<Existing> next;
    DWORD err = NextLocked(ViewStoreLocked(s), prev ? prev->key : 0, &next);
    // The new context is made before the old one goes: the old one may keep the store alive.
    CrlObject* found = next ? NewCrlLocked(next->data, s, next->key) : nullptr;
    if (prev) ReleaseCrlLocked(prev);
    if (found) return &found->ctx;
    SetLastError(err ? err : static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return nullptr;
}

DECLSPEC_EXPORT BOOL WINAPI CertDeleteCRLFromStore(PCCRL_CONTEXT pCrlContext) {
    std::lock_guard<std::mutex> lock(Lock());
    CrlObject* obj = FindCrlLocked(pCrlContext);
    if (obj == nullptr) return Fail(E_INVALIDARG);
    DWORD err = 0;
    if (StoreObject* s = obj->store) {
        CrlStoreView v = ViewStoreLocked(s);
        if (v.readonly) {
            err = ERROR_ACCESS_DENIED;
        } else if (v.system) {
            err = v.db->Transaction([&]() -> DWORD {
                sql::Statement del(*v.db, "DELETE FROM store_crls WHERE id = ?1");
                del.Bind(1, obj->key);
                return StepDone(del);
            });
        } else {
            for (auto it = v.memory->begin(); it != v.memory->end(); ++it)
                if (it->key == obj->key) {
                    v.memory->erase(it);
                    break;
                }
        }
    }
    ReleaseCrlLocked(obj);  // freed on failure too
    return err ? Fail(err) : TRUE;
}

}  // extern "C"
