// cert.h — crypt32's certificate objects, their properties and the lock and registry that
// make every handle and context checkable. Internal to crypt32.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "der.h"
#include "wincrypt.h"

namespace platform::crypt32 {

struct StoreObject;

struct Property {
    DWORD id;
    std::vector<BYTE> value;
};
// Properties of one certificate, sorted by id.
using PropertyList = std::vector<Property>;

// CertObject: one certificate context. `ctx` is what callers hold (PCCERT_CONTEXT points at
// it); everything CERT_INFO points to lives in `encoded` and `pool`.
struct CertObject {
    CERT_CONTEXT ctx{};
    CERT_INFO info{};
    std::vector<BYTE> encoded;
    // The serial number (least significant byte first), then the OID texts, NUL-terminated.
    std::string pool;
    std::vector<CERT_EXTENSION> extensions;
    PropertyList props;
    // References held by callers. A context in a store is also held by the store.
    int refs = 0;
    // The store this context belongs to, or null.
    StoreObject* store = nullptr;
    // Where it stood in the store's list; after a delete, where the enumeration goes on.
    size_t index = 0;
    const StoreObject* deleted_from = nullptr;
    // Its row in certstore.db (system stores).
    int64_t row = 0;
};

// Lock: the one lock over contexts, stores and their lists.
std::mutex& Lock();

// ParseCertificate: parses obj->encoded (already filled) into obj->info, obj->pool and
// obj->extensions, pointing into obj->encoded. Returns 0 or the last-error code for a
// malformed certificate (CRYPT_E_ASN1_EOD, CRYPT_E_ASN1_BADTAG, CRYPT_E_ASN1_CORRUPT).
DWORD ParseCertificate(CertObject* obj);

// NewCert: a new object holding a copy of `encoded`, parsed, with no references, not yet
// registered; null and *error on a malformed certificate.
CertObject* NewCert(der::Bytes encoded, DWORD* error);
// RegisterCert / UnregisterCert / FindCert: the set of live contexts (under Lock()).
void RegisterCert(CertObject* obj);
void UnregisterCert(CertObject* obj);
CertObject* FindCert(PCCERT_CONTEXT ctx);
// ReleaseCertLocked: drops one caller reference (under Lock()); frees a context that belongs
// to no store, or lets a closed store that waited for it go. (store.cpp)
void ReleaseCertLocked(CertObject* obj);
// AddRefLocked: one more caller reference (under Lock()). (store.cpp)
void AddRefLocked(CertObject* obj);

// Sha1 / Md5 of bytes.
void Sha1(der::Bytes data, BYTE out[20]);
void Md5(der::Bytes data, BYTE out[16]);

// FindProp / SetProp / EraseProp on a sorted list.
const Property* FindProp(const PropertyList& props, DWORD id);
void SetProp(PropertyList* props, DWORD id, std::vector<BYTE> value);
void EraseProp(PropertyList* props, DWORD id);
// IsPersistedProp: whether a property is written to certstore.db (handles are not).
bool IsPersistedProp(DWORD id);

// SerializeKeyProvInfo: CRYPT_KEY_PROV_INFO to the pointer-free form kept as the property
// value; false (E_INVALIDARG) for a malformed structure.
bool SerializeKeyProvInfo(const CRYPT_KEY_PROV_INFO* info, std::vector<BYTE>* out);

// Store hooks used by the property code (store.cpp), called under Lock().
// PersistPropLocked: writes (value non-null) or deletes property `id` of a store context
// in one transaction; ERROR_SUCCESS for contexts whose store keeps nothing on disk.
DWORD PersistPropLocked(CertObject* obj, DWORD id, const std::vector<BYTE>* value);
// StoreIsReadOnly: whether the context's store refuses changes.
bool StoreIsReadOnly(const CertObject* obj);

}  // namespace platform::crypt32
