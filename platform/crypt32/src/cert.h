// cert.h — crypt32's certificate objects, their properties and the lock and registry that
// make every handle and context checkable. Internal to crypt32.
#pragma once

#include <cstdint>
#include <memory>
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

// CertData: a parsed certificate, immutable once made and shared by every context of the
// same certificate. One block holds the encoded bytes, the extension array and the serial
// number, and everything `info` points to lies in it (OID texts are interned, see InternOid).
struct CertData {
    CERT_INFO info{};
    std::unique_ptr<BYTE[]> block;
    size_t encoded_size = 0;
    size_t block_size = 0;

    der::Bytes encoded() const { return der::Bytes(block.get(), encoded_size); }
};

// CertObject: one certificate context. `ctx` is what callers hold (PCCERT_CONTEXT points at
// it); its pointers lead into `data`.
struct CertObject {
    CERT_CONTEXT ctx{};
    std::shared_ptr<const CertData> data;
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

    const CERT_INFO& info() const { return data->info; }
    der::Bytes encoded() const { return data->encoded(); }
};

// Lock: the one lock over contexts, stores and their lists.
std::mutex& Lock();

// ParseCertificate: a parsed copy of `encoded`; null and *error (CRYPT_E_ASN1_EOD,
// CRYPT_E_ASN1_BADTAG, CRYPT_E_ASN1_CORRUPT) when the bytes are not one well-formed
// certificate.
std::shared_ptr<const CertData> ParseCertificate(der::Bytes encoded, DWORD* error);
// ParseStoredCertificate: ParseCertificate for a certificate read from a store, whose SHA-1
// is known. Parses are kept in a bounded cache of the process (kCacheCertificates
// certificates, kCacheBytes bytes, oldest dropped first), so a store opened again is not
// parsed again; a hit is used only when its encoding equals `encoded`.
inline constexpr size_t kCacheCertificates = 20000;
inline constexpr size_t kCacheBytes = 64u << 20;
std::shared_ptr<const CertData> ParseStoredCertificate(der::Bytes encoded, const BYTE sha1[20],
                                                       DWORD* error);
// NewCert: a new context for parsed data, with no references, not yet registered.
CertObject* NewCert(std::shared_ptr<const CertData> data);
// RegisterCert / UnregisterCert / FindCert: the set of live contexts (under Lock()).
void RegisterCert(CertObject* obj);
void UnregisterCert(CertObject* obj);
CertObject* FindCert(PCCERT_CONTEXT ctx);
// ReserveCerts: room for `more` registrations, which then cannot throw (under Lock()).
void ReserveCerts(size_t more);
// ReleaseCertLocked: drops one caller reference (under Lock()); frees a context that belongs
// to no store, or lets a closed store that waited for it go. (store.cpp)
void ReleaseCertLocked(CertObject* obj);
// AddRefLocked: one more caller reference (under Lock()). (store.cpp)
void AddRefLocked(CertObject* obj);

// InternOid: the dotted text of OID contents (already checked well-formed), kept for the
// life of the process: certificates repeat a small set of identifiers. Null once the table
// holds kMaxInternedOids texts; the caller then keeps its own copy.
inline constexpr size_t kMaxInternedOids = 4096;
const char* InternOid(der::Bytes contents);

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
