// crl.h — crypt32's CRL objects and what the CRL code sees of a store. Internal to crypt32.
//
// A CRL context is a handle on shared, immutable parsed data (CrlData). A store keeps only
// the data and a key that orders it (memory stores, in the store object) or the rows of
// store_crls (system stores, read when enumerated); every context handed out is owned by its
// callers alone and keeps its store alive while it lives, as certificate contexts do.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decode.h"
#include "wincrypt_format.h"

namespace platform::sqlite {
class Database;
}

namespace platform::crypt32 {

struct StoreObject;

// CrlData: one parsed CRL. `info` and everything it points to lie in `block`, and its byte
// values point into `encoded`.
struct CrlData {
    std::unique_ptr<BYTE[]> encoded;
    size_t size = 0;
    std::unique_ptr<BYTE[]> block;
    CRL_INFO* info = nullptr;
    der::Bytes bytes() const { return der::Bytes(encoded.get(), size); }
};

// ParseCrl: a parsed copy of `encoded`, which must be exactly one CertificateList; null and
// *error (CRYPT_E_ASN1_BADTAG, _CORRUPT, _EOD) otherwise.
std::shared_ptr<const CrlData> ParseCrl(der::Bytes encoded, DWORD* error);

// DecodeCrlInfo: the X509_CERT_CRL_TO_BE_SIGNED decoder (crl_decode.cpp).
DWORD DecodeCrlInfo(der::Bytes encoded, DWORD flags, Arena& arena);

// MemoryCrl: a CRL held by a memory store; `key` grows with each add.
struct MemoryCrl {
    int64_t key;
    std::shared_ptr<const CrlData> data;
};

// CrlStoreView: a store as the CRL code uses it (under Lock()).
struct CrlStoreView {
    bool system = false;
    bool readonly = false;
    int64_t id = 0;                            // cert_stores row (system stores)
    sqlite::Database* db = nullptr;            // system stores
    std::vector<MemoryCrl>* memory = nullptr;  // memory stores
    int64_t* next_key = nullptr;               // memory stores
};

// Store hooks for the CRL code (store.cpp), all under Lock().
// FindOpenStoreLocked: the store behind an open handle, or null.
StoreObject* FindOpenStoreLocked(HCERTSTORE h);
CrlStoreView ViewStoreLocked(StoreObject* s);
// HoldStoreLocked / UnholdStoreLocked: a CRL context of the store was handed out / freed;
// the last unhold of a closed store destroys it.
void HoldStoreLocked(StoreObject* s);
void UnholdStoreLocked(StoreObject* s);
// ForgetStoreLocked: the store is being destroyed while CRL contexts of it may live (a forced
// close); they become contexts of no store. (crl_context.cpp)
void ForgetStoreLocked(StoreObject* s);

// CrlObject: one CRL context as callers hold it. `key` is its row id (system store) or its
// MemoryCrl key.
struct CrlObject {
    CRL_CONTEXT ctx{};
    std::shared_ptr<const CrlData> data;
    int refs = 1;
    StoreObject* store = nullptr;
    int64_t key = 0;
};

// NewCrlLocked: a registered context with one reference, of `store` (held) or of none.
CrlObject* NewCrlLocked(std::shared_ptr<const CrlData> data, StoreObject* store, int64_t key);
// FindCrlLocked: the live context behind `ctx`, or null.
CrlObject* FindCrlLocked(PCCRL_CONTEXT ctx);
// ReleaseCrlLocked: drops one reference; the last frees the context and unholds its store.
void ReleaseCrlLocked(CrlObject* obj);

}  // namespace platform::crypt32
