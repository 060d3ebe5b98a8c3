// cert.cpp — X.509 parsing into CERT_INFO, certificate contexts, their properties and the
// comparison functions.
#include "cert.h"

#include <nettle/md5.h>
#include <nettle/sha1.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace platform::crypt32 {

std::mutex& Lock() {
    static std::mutex m;
    return m;
}

namespace {

// Every context handed out, so that a pointer that is not one is refused, never followed.
std::unordered_map<const CERT_CONTEXT*, CertObject*>& LiveCerts() {
    static std::unordered_map<const CERT_CONTEXT*, CertObject*> map;
    return map;
}

}  // namespace

void RegisterCert(CertObject* obj) { LiveCerts().emplace(&obj->ctx, obj); }

void UnregisterCert(CertObject* obj) { LiveCerts().erase(&obj->ctx); }

CertObject* FindCert(PCCERT_CONTEXT ctx) {
    if (ctx == nullptr) return nullptr;
    auto it = LiveCerts().find(ctx);
    return it == LiveCerts().end() ? nullptr : it->second;
}

void Sha1(der::Bytes data, BYTE out[20]) {
    sha1_ctx c;
    sha1_init(&c);
    sha1_update(&c, data.size(), data.data());
    sha1_digest(&c, SHA1_DIGEST_SIZE, out);
}

void Md5(der::Bytes data, BYTE out[16]) {
    md5_ctx c;
    md5_init(&c);
    md5_update(&c, data.size(), data.data());
    md5_digest(&c, MD5_DIGEST_SIZE, out);
}

const Property* FindProp(const PropertyList& props, DWORD id) {
    auto it = std::lower_bound(props.begin(), props.end(), id,
                               [](const Property& p, DWORD v) { return p.id < v; });
    return it != props.end() && it->id == id ? &*it : nullptr;
}

void SetProp(PropertyList* props, DWORD id, std::vector<BYTE> value) {
    auto it = std::lower_bound(props->begin(), props->end(), id,
                               [](const Property& p, DWORD v) { return p.id < v; });
    if (it != props->end() && it->id == id)
        it->value = std::move(value);
    else
        props->insert(it, Property{id, std::move(value)});
}

void EraseProp(PropertyList* props, DWORD id) {
    auto it = std::lower_bound(props->begin(), props->end(), id,
                               [](const Property& p, DWORD v) { return p.id < v; });
    if (it != props->end() && it->id == id) props->erase(it);
}

bool IsPersistedProp(DWORD id) {
    return id != CERT_KEY_CONTEXT_PROP_ID && id != CERT_KEY_PROV_HANDLE_PROP_ID;
}

// ---- Parsing -------------------------------------------------------------------------------

namespace {

using der::Bytes;
using der::Reader;

BYTE* Ptr(Bytes b) { return b.empty() ? nullptr : const_cast<BYTE*>(b.data()); }

CRYPTOAPI_BLOB Blob(Bytes b) { return CRYPTOAPI_BLOB{static_cast<DWORD>(b.size()), Ptr(b)}; }

struct CertParser {
    std::vector<std::string> oids;  // in the order the pszObjId fields are filled at the end

    // AlgorithmIdentifier ::= SEQUENCE {
    //     algorithm   OBJECT IDENTIFIER,
    //     parameters  ANY DEFINED BY algorithm OPTIONAL }
    bool Algorithm(Reader& r, CRYPT_ALGORITHM_IDENTIFIER* alg) {
        Reader seq;
        Bytes oid;
        if (!r.ReadElement(der::kSequence, &seq) || !seq.ReadOid(&oid)) return false;
        std::string text;
        if (!der::OidToText(oid, &text)) return false;
        oids.push_back(std::move(text));
        alg->Parameters = CRYPTOAPI_BLOB{0, nullptr};
        if (!seq.empty()) {
            Bytes params;
            if (!seq.ReadAnyElement(nullptr, nullptr, &params)) return false;
            alg->Parameters = Blob(params);
        }
        return seq.empty();
    }

    // Name ::= CHOICE { rdnSequence RDNSequence }
    // RDNSequence ::= SEQUENCE OF RelativeDistinguishedName
    // RelativeDistinguishedName ::= SET SIZE (1..MAX) OF AttributeTypeAndValue
    // AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }
    // The Name is kept encoded; its shape is checked here, its values when rendered.
    static bool Name(Reader& r, CERT_NAME_BLOB* name) {
        Reader rdns;
        Bytes whole;
        if (!r.ReadElement(der::kSequence, &rdns, &whole)) return false;
        while (!rdns.empty()) {
            Reader set;
            if (!rdns.ReadElement(der::kSet, &set) || set.empty()) return false;
            while (!set.empty()) {
                Reader atv;
                Bytes type;
                if (!set.ReadElement(der::kSequence, &atv) || !atv.ReadOid(&type) ||
                    !atv.SkipElement() || !atv.empty())
                    return false;
            }
        }
        *name = Blob(whole);
        return true;
    }

    // Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime }
    // X.509 writes 1950–2049 as UTCTime, other years as GeneralizedTime without a fraction.
    static bool ValidityTime(Reader& r, FILETIME* time) {
        der::Tag tag;
        Reader probe = r;
        Reader contents;
        if (!probe.ReadAnyElement(&tag, &contents) || !r.ReadTime(time)) return false;
        if (tag == der::kUtcTime) return true;
        int year = (contents.data()[0] - '0') * 1000 + (contents.data()[1] - '0') * 100 +
                   (contents.data()[2] - '0') * 10 + (contents.data()[3] - '0');
        return contents.size() == 15 && (year < 1950 || year > 2049);
    }

    static bool BitBlob(Bytes contents, CRYPT_BIT_BLOB* out) {
        Bytes bits;
        unsigned unused;
        if (!der::BitStringContents(contents, &bits, &unused)) return false;
        *out = CRYPT_BIT_BLOB{static_cast<DWORD>(bits.size()), Ptr(bits), unused};
        return true;
    }
};

}  // namespace

DWORD ParseCertificate(CertObject* obj) {
    const DWORD kBad = static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
    const DWORD kCorrupt = static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
    CertParser p;
    CERT_INFO info{};
    std::vector<CERT_EXTENSION> exts;

    Reader input(obj->encoded);
    // Certificate ::= SEQUENCE {
    Reader cert;
    if (!input.ReadElement(der::kSequence, &cert)) {
        der::Tag tag;
        // A good header with too few bytes behind it is a truncated certificate.
        return input.PeekTag(&tag) && tag == der::kSequence
                   ? static_cast<DWORD>(CRYPT_E_ASN1_EOD)
                   : kBad;
    }
    if (!input.empty()) return kCorrupt;  // nothing may follow a signed structure

    //     tbsCertificate       TBSCertificate,
    // TBSCertificate ::= SEQUENCE {
    Reader tbs;
    if (!cert.ReadElement(der::kSequence, &tbs)) return kBad;

    //     version         [0]  EXPLICIT Version DEFAULT v1,
    Reader version;
    bool present;
    if (!tbs.ReadOptionalElement(der::ContextTag(0, true), &version, &present)) return kBad;
    info.dwVersion = CERT_V1;
    if (present) {
        uint64_t v;
        if (!version.ReadUint64(&v) || !version.empty()) return kBad;
        // DER leaves a DEFAULT value out: an explicit v1 is not DER.
        if (v == CERT_V1 || v > CERT_V3) return kCorrupt;
        info.dwVersion = static_cast<DWORD>(v);
    }

    //     serialNumber         CertificateSerialNumber,
    Bytes serial;
    if (!tbs.ReadInteger(&serial)) return kBad;

    //     signature            AlgorithmIdentifier,
    if (!p.Algorithm(tbs, &info.SignatureAlgorithm)) return kBad;

    //     issuer               Name,
    if (!CertParser::Name(tbs, &info.Issuer)) return kBad;

    //     validity             Validity,
    // Validity ::= SEQUENCE { notBefore Time, notAfter Time }
    Reader validity;
    if (!tbs.ReadElement(der::kSequence, &validity)) return kBad;
    if (!CertParser::ValidityTime(validity, &info.NotBefore) ||
        !CertParser::ValidityTime(validity, &info.NotAfter) || !validity.empty())
        return kCorrupt;

    //     subject              Name,
    if (!CertParser::Name(tbs, &info.Subject)) return kBad;

    //     subjectPublicKeyInfo SubjectPublicKeyInfo,
    // SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
    //                                     subjectPublicKey BIT STRING }
    Reader spki;
    if (!tbs.ReadElement(der::kSequence, &spki)) return kBad;
    if (!p.Algorithm(spki, &info.SubjectPublicKeyInfo.Algorithm)) return kBad;
    Bytes key_bits;
    unsigned key_unused;
    if (!spki.ReadBitString(&key_bits, &key_unused) || !spki.empty()) return kBad;
    info.SubjectPublicKeyInfo.PublicKey =
        CRYPT_BIT_BLOB{static_cast<DWORD>(key_bits.size()), Ptr(key_bits), key_unused};

    //     issuerUniqueID  [1]  IMPLICIT UniqueIdentifier OPTIONAL,
    //     subjectUniqueID [2]  IMPLICIT UniqueIdentifier OPTIONAL,
    Reader uid;
    if (!tbs.ReadOptionalElement(der::ContextTag(1, false), &uid, &present)) return kBad;
    if (present && !CertParser::BitBlob(uid.bytes(), &info.IssuerUniqueId)) return kBad;
    if (!tbs.ReadOptionalElement(der::ContextTag(2, false), &uid, &present)) return kBad;
    if (present && !CertParser::BitBlob(uid.bytes(), &info.SubjectUniqueId)) return kBad;

    //     extensions      [3]  EXPLICIT Extensions OPTIONAL }
    // Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension
    Reader explicit3;
    if (!tbs.ReadOptionalElement(der::ContextTag(3, true), &explicit3, &present)) return kBad;
    if (present) {
        Reader list;
        if (!explicit3.ReadElement(der::kSequence, &list) || !explicit3.empty() || list.empty())
            return kBad;
        while (!list.empty()) {
            // Extension ::= SEQUENCE {
            //     extnID      OBJECT IDENTIFIER,
            //     critical    BOOLEAN DEFAULT FALSE,
            //     extnValue   OCTET STRING }
            Reader ext;
            Bytes oid;
            if (!list.ReadElement(der::kSequence, &ext) || !ext.ReadOid(&oid)) return kBad;
            CERT_EXTENSION e{};
            der::Tag tag;
            if (ext.PeekTag(&tag) && tag == der::kBoolean) {
                bool critical;
                if (!ext.ReadBoolean(&critical)) return kBad;
                if (!critical) return kCorrupt;  // DEFAULT FALSE is left out in DER
                e.fCritical = TRUE;
            }
            Bytes value;
            if (!ext.ReadOctetString(&value) || !ext.empty()) return kBad;
            e.Value = Blob(value);
            std::string text;
            if (!der::OidToText(oid, &text)) return kBad;
            p.oids.push_back(std::move(text));
            exts.push_back(e);
        }
    }
    if (!tbs.empty()) return kBad;

    //     signatureAlgorithm   AlgorithmIdentifier,
    //     signatureValue       BIT STRING }
    // The outer algorithm is checked for shape only; CERT_INFO carries the inner one.
    CertParser outer;
    CRYPT_ALGORITHM_IDENTIFIER outer_alg;
    Bytes sig;
    unsigned sig_unused;
    if (!outer.Algorithm(cert, &outer_alg) || !cert.ReadBitString(&sig, &sig_unused) ||
        !cert.empty())
        return kBad;

    // Everything parsed: lay out the pool (serial reversed, then the OID texts).
    size_t total = serial.size();
    for (const auto& o : p.oids) total += o.size() + 1;
    obj->pool.clear();
    obj->pool.reserve(total);
    obj->pool.append(serial.rbegin(), serial.rend());
    std::vector<size_t> offsets;
    for (const auto& o : p.oids) {
        offsets.push_back(obj->pool.size());
        obj->pool.append(o);
        obj->pool.push_back('\0');
    }
    char* base = obj->pool.data();
    info.SerialNumber = CRYPTOAPI_BLOB{static_cast<DWORD>(serial.size()),
                                       reinterpret_cast<BYTE*>(base)};
    info.SignatureAlgorithm.pszObjId = base + offsets[0];
    info.SubjectPublicKeyInfo.Algorithm.pszObjId = base + offsets[1];
    obj->extensions = std::move(exts);
    for (size_t i = 0; i < obj->extensions.size(); ++i)
        obj->extensions[i].pszObjId = base + offsets[2 + i];
    info.cExtension = static_cast<DWORD>(obj->extensions.size());
    info.rgExtension = obj->extensions.empty() ? nullptr : obj->extensions.data();
    obj->info = info;
    obj->ctx.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    obj->ctx.pbCertEncoded = obj->encoded.data();
    obj->ctx.cbCertEncoded = static_cast<DWORD>(obj->encoded.size());
    obj->ctx.pCertInfo = &obj->info;
    obj->ctx.hCertStore = nullptr;
    return 0;
}

CertObject* NewCert(der::Bytes encoded, DWORD* error) {
    auto* obj = new CertObject;
    obj->encoded.assign(encoded.begin(), encoded.end());
    DWORD err = ParseCertificate(obj);
    if (err != 0) {
        delete obj;
        *error = err;
        return nullptr;
    }
    return obj;
}

// ---- Key provider information --------------------------------------------------------------
// Kept as: u32 version 1, dwProvType, dwFlags, dwKeySpec, cProvParam, the container name and
// the provider name (u32 count of UTF-16 units or 0xFFFFFFFF for NULL, then the units, LE),
// then per parameter dwParam, dwFlags, cbData and the bytes.

namespace {

constexpr uint32_t kNoString = 0xFFFFFFFFu;
constexpr size_t kMaxStringUnits = 1u << 16;

void PutU32(std::vector<BYTE>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<BYTE>(v >> (8 * i)));
}

bool PutString(std::vector<BYTE>* out, LPCWSTR s) {
    if (s == nullptr) {
        PutU32(out, kNoString);
        return true;
    }
    size_t n = 0;
    while (s[n] != 0) {
        if (++n > kMaxStringUnits) return false;
    }
    PutU32(out, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
        out->push_back(static_cast<BYTE>(s[i]));
        out->push_back(static_cast<BYTE>(s[i] >> 8));
    }
    return true;
}

struct KeyProvView {
    uint32_t prov_type, flags, key_spec;
    bool has_container, has_prov;
    std::u16string container, prov;
    struct Param {
        uint32_t param, flags;
        der::Bytes data;
    };
    std::vector<Param> params;
};

bool GetU32(der::Reader& r, uint32_t* v) {
    der::Bytes b;
    if (!r.Take(4, &b)) return false;
    *v = static_cast<uint32_t>(b[0]) | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return true;
}

bool GetString(der::Reader& r, bool* has, std::u16string* s) {
    uint32_t n;
    if (!GetU32(r, &n)) return false;
    *has = n != kNoString;
    s->clear();
    if (!*has) return true;
    der::Bytes b;
    if (n > kMaxStringUnits || !r.Take(static_cast<size_t>(n) * 2, &b)) return false;
    s->resize(n);
    for (uint32_t i = 0; i < n; ++i) (*s)[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return true;
}

bool ReadKeyProv(der::Bytes stored, KeyProvView* v) {
    der::Reader r(stored);
    uint32_t version, count;
    if (!GetU32(r, &version) || version != 1 || !GetU32(r, &v->prov_type) ||
        !GetU32(r, &v->flags) || !GetU32(r, &v->key_spec) || !GetU32(r, &count) ||
        !GetString(r, &v->has_container, &v->container) || !GetString(r, &v->has_prov, &v->prov))
        return false;
    if (count > r.size() / 12) return false;  // each parameter takes 12 bytes at least
    for (uint32_t i = 0; i < count; ++i) {
        KeyProvView::Param p;
        uint32_t cb;
        if (!GetU32(r, &p.param) || !GetU32(r, &p.flags) || !GetU32(r, &cb) ||
            !r.Take(cb, &p.data))
            return false;
        v->params.push_back(p);
    }
    return r.empty();
}

size_t AlignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

// KeyProvBlock: the self-contained CRYPT_KEY_PROV_INFO for the stored form. With out NULL only
// the size is computed.
bool KeyProvBlock(der::Bytes stored, BYTE* out, size_t* size) {
    KeyProvView v;
    if (!ReadKeyProv(stored, &v)) return false;
    size_t at = AlignUp(sizeof(CRYPT_KEY_PROV_INFO), alignof(CRYPT_KEY_PROV_PARAM));
    size_t params_at = at;
    at += v.params.size() * sizeof(CRYPT_KEY_PROV_PARAM);
    size_t container_at = at;
    if (v.has_container) at += (v.container.size() + 1) * sizeof(WCHAR);
    size_t prov_at = at;
    if (v.has_prov) at += (v.prov.size() + 1) * sizeof(WCHAR);
    size_t data_at = at;
    for (const auto& p : v.params) at += p.data.size();
    *size = at;
    if (out == nullptr) return true;

    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = v.has_container ? reinterpret_cast<LPWSTR>(out + container_at) : nullptr;
    info.pwszProvName = v.has_prov ? reinterpret_cast<LPWSTR>(out + prov_at) : nullptr;
    info.dwProvType = v.prov_type;
    info.dwFlags = v.flags;
    info.cProvParam = static_cast<DWORD>(v.params.size());
    info.rgProvParam =
        v.params.empty() ? nullptr : reinterpret_cast<PCRYPT_KEY_PROV_PARAM>(out + params_at);
    info.dwKeySpec = v.key_spec;
    std::memcpy(out, &info, sizeof info);
    const WCHAR zero = 0;
    if (v.has_container) {
        std::memcpy(out + container_at, v.container.data(), v.container.size() * sizeof(WCHAR));
        std::memcpy(out + container_at + v.container.size() * sizeof(WCHAR), &zero, sizeof zero);
    }
    if (v.has_prov) {
        std::memcpy(out + prov_at, v.prov.data(), v.prov.size() * sizeof(WCHAR));
        std::memcpy(out + prov_at + v.prov.size() * sizeof(WCHAR), &zero, sizeof zero);
    }
    for (size_t i = 0; i < v.params.size(); ++i) {
        CRYPT_KEY_PROV_PARAM p{};
        p.dwParam = v.params[i].param;
        p.dwFlags = v.params[i].flags;
        p.cbData = static_cast<DWORD>(v.params[i].data.size());
        p.pbData = p.cbData ? out + data_at : nullptr;
        if (p.cbData) std::memcpy(out + data_at, v.params[i].data.data(), p.cbData);
        data_at += p.cbData;
        std::memcpy(out + params_at + i * sizeof p, &p, sizeof p);
    }
    return true;
}

}  // namespace

bool SerializeKeyProvInfo(const CRYPT_KEY_PROV_INFO* info, std::vector<BYTE>* out) {
    std::vector<BYTE> r;
    PutU32(&r, 1);
    PutU32(&r, info->dwProvType);
    PutU32(&r, info->dwFlags);
    PutU32(&r, info->dwKeySpec);
    PutU32(&r, info->cProvParam);
    if (!PutString(&r, info->pwszContainerName) || !PutString(&r, info->pwszProvName))
        return false;
    if (info->cProvParam > 0 && info->rgProvParam == nullptr) return false;
    if (info->cProvParam > 1024) return false;
    for (DWORD i = 0; i < info->cProvParam; ++i) {
        const CRYPT_KEY_PROV_PARAM& p = info->rgProvParam[i];
        if (p.cbData > 0 && p.pbData == nullptr) return false;
        PutU32(&r, p.dwParam);
        PutU32(&r, p.dwFlags);
        PutU32(&r, p.cbData);
        r.insert(r.end(), p.pbData, p.pbData + p.cbData);
    }
    *out = std::move(r);
    return true;
}

}  // namespace platform::crypt32

// ---- The API -------------------------------------------------------------------------------

using namespace platform::crypt32;

namespace {

// Fail: sets a Win32 code or an HRESULT as the last error and returns FALSE.
BOOL Fail(long long err) {
    SetLastError(static_cast<DWORD>(err));
    return FALSE;
}

// CopyOut: the size protocol of every variable-size result.
BOOL CopyOut(const BYTE* data, size_t size, void* pvData, DWORD* pcbData) {
    if (pvData == nullptr) {
        *pcbData = static_cast<DWORD>(size);
        return TRUE;
    }
    if (*pcbData < size) {
        *pcbData = static_cast<DWORD>(size);
        return Fail(static_cast<DWORD>(ERROR_MORE_DATA));
    }
    if (size) std::memcpy(pvData, data, size);
    *pcbData = static_cast<DWORD>(size);
    return TRUE;
}

}  // namespace

extern "C" {

DECLSPEC_EXPORT PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD dwCertEncodingType,
                                                                   const BYTE* pbCertEncoded,
                                                                   DWORD cbCertEncoded) {
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 ||
        (pbCertEncoded == nullptr && cbCertEncoded != 0)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    if (cbCertEncoded == 0) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_EOD));
        return nullptr;
    }
    DWORD err = 0;
    CertObject* obj = NewCert(platform::der::Bytes(pbCertEncoded, cbCertEncoded), &err);
    if (obj == nullptr) {
        SetLastError(err);
        return nullptr;
    }
    obj->ctx.dwCertEncodingType = dwCertEncodingType;
    std::lock_guard<std::mutex> lock(Lock());
    obj->refs = 1;
    RegisterCert(obj);
    return &obj->ctx;
}

DECLSPEC_EXPORT BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (pCertContext == nullptr) return TRUE;
    std::lock_guard<std::mutex> lock(Lock());
    CertObject* obj = FindCert(pCertContext);
    if (obj == nullptr) return Fail(E_INVALIDARG);
    ReleaseCertLocked(obj);
    return TRUE;
}

DECLSPEC_EXPORT PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (pCertContext == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(Lock());
    CertObject* obj = FindCert(pCertContext);
    if (obj == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    AddRefLocked(obj);
    return pCertContext;
}

DECLSPEC_EXPORT BOOL WINAPI CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1,
                                                   PCRYPT_INTEGER_BLOB pInt2) {
    if (pInt1 == nullptr || pInt2 == nullptr) return FALSE;
    // Significant length: drop most significant (last) sign-extension bytes.
    auto significant = [](const CRYPT_INTEGER_BLOB* b) {
        DWORD n = b->cbData;
        if (n == 0 || b->pbData == nullptr) return DWORD{0};
        while (n > 1 && b->pbData[n - 1] == 0x00) --n;
        while (n > 1 && b->pbData[n - 1] == 0xFF && (b->pbData[n - 2] & 0x80)) --n;
        if (n == 1 && b->pbData[0] == 0x00) return DWORD{0};
        return n;
    };
    DWORD n1 = significant(pInt1), n2 = significant(pInt2);
    return n1 == n2 && (n1 == 0 || std::memcmp(pInt1->pbData, pInt2->pbData, n1) == 0);
}

DECLSPEC_EXPORT BOOL WINAPI CertCompareCertificateName(DWORD dwCertEncodingType,
                                                       PCERT_NAME_BLOB pCertName1,
                                                       PCERT_NAME_BLOB pCertName2) {
    if (pCertName1 == nullptr || pCertName2 == nullptr) return FALSE;
    if (pCertName1->cbData != pCertName2->cbData) return FALSE;
    if (pCertName1->cbData == 0) return TRUE;
    if (pCertName1->pbData == nullptr || pCertName2->pbData == nullptr) return FALSE;
    return std::memcmp(pCertName1->pbData, pCertName2->pbData, pCertName1->cbData) == 0;
}

DECLSPEC_EXPORT BOOL WINAPI CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1,
                                                   PCERT_INFO pCertId2) {
    if (pCertId1 == nullptr || pCertId2 == nullptr) return FALSE;
    return CertCompareCertificateName(dwCertEncodingType, &pCertId1->Issuer, &pCertId2->Issuer) &&
           CertCompareIntegerBlob(&pCertId1->SerialNumber, &pCertId2->SerialNumber);
}

DECLSPEC_EXPORT BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext,
                                                              DWORD dwPropId, void* pvData,
                                                              DWORD* pcbData) {
    std::lock_guard<std::mutex> lock(Lock());
    CertObject* obj = FindCert(pCertContext);
    if (obj == nullptr || pcbData == nullptr) return Fail(E_INVALIDARG);
    const Property* prop = FindProp(obj->props, dwPropId);
    if (prop == nullptr && (dwPropId == CERT_SHA1_HASH_PROP_ID || dwPropId == CERT_MD5_HASH_PROP_ID)) {
        // Computed on first request and kept with the context.
        std::vector<BYTE> hash(dwPropId == CERT_SHA1_HASH_PROP_ID ? 20 : 16);
        if (dwPropId == CERT_SHA1_HASH_PROP_ID)
            Sha1(obj->encoded, hash.data());
        else
            Md5(obj->encoded, hash.data());
        SetProp(&obj->props, dwPropId, std::move(hash));
        prop = FindProp(obj->props, dwPropId);
    }
    if (prop == nullptr) return Fail(CRYPT_E_NOT_FOUND);
    if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
        size_t size;
        if (!KeyProvBlock(prop->value, nullptr, &size)) return Fail(ERROR_INVALID_DATA);
        if (pvData == nullptr) {
            *pcbData = static_cast<DWORD>(size);
            return TRUE;
        }
        if (*pcbData < size) {
            *pcbData = static_cast<DWORD>(size);
            return Fail(ERROR_MORE_DATA);
        }
        (void)KeyProvBlock(prop->value, static_cast<BYTE*>(pvData), &size);
        *pcbData = static_cast<DWORD>(size);
        return TRUE;
    }
    return CopyOut(prop->value.data(), prop->value.size(), pvData, pcbData);
}

DECLSPEC_EXPORT BOOL WINAPI CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext,
                                                              DWORD dwPropId, DWORD dwFlags,
                                                              const void* pvData) {
    std::lock_guard<std::mutex> lock(Lock());
    CertObject* obj = FindCert(pCertContext);
    if (obj == nullptr || dwPropId == 0 || dwPropId > CERT_LAST_USER_PROP_ID)
        return Fail(E_INVALIDARG);
    if (StoreIsReadOnly(obj)) return Fail(ERROR_ACCESS_DENIED);

    std::vector<BYTE> value;
    if (pvData != nullptr) {
        if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
            if (!SerializeKeyProvInfo(static_cast<const CRYPT_KEY_PROV_INFO*>(pvData), &value))
                return Fail(E_INVALIDARG);
        } else if (dwPropId == CERT_KEY_CONTEXT_PROP_ID) {
            const auto* kc = static_cast<const CERT_KEY_CONTEXT*>(pvData);
            if (kc->cbSize != sizeof(CERT_KEY_CONTEXT)) return Fail(E_INVALIDARG);
            const BYTE* p = static_cast<const BYTE*>(pvData);
            value.assign(p, p + sizeof(CERT_KEY_CONTEXT));
        } else if (dwPropId == CERT_KEY_PROV_HANDLE_PROP_ID) {
            const BYTE* p = static_cast<const BYTE*>(pvData);
            value.assign(p, p + sizeof(HCRYPTPROV));
        } else {
            const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
            if (blob->cbData > 0 && blob->pbData == nullptr) return Fail(E_INVALIDARG);
            if (blob->cbData > 0) value.assign(blob->pbData, blob->pbData + blob->cbData);
        }
    }
    if (IsPersistedProp(dwPropId) && !(dwFlags & CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG)) {
        DWORD err = PersistPropLocked(obj, dwPropId, pvData ? &value : nullptr);
        if (err != ERROR_SUCCESS) return Fail(err);
    }
    if (pvData == nullptr)
        EraseProp(&obj->props, dwPropId);
    else
        SetProp(&obj->props, dwPropId, std::move(value));
    return TRUE;
}

DECLSPEC_EXPORT DWORD WINAPI CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext,
                                                                  DWORD dwPropId) {
    std::lock_guard<std::mutex> lock(Lock());
    CertObject* obj = FindCert(pCertContext);
    if (obj == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return 0;
    }
    for (const Property& p : obj->props)
        if (p.id > dwPropId) return p.id;
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return 0;
}

}  // extern "C"
