// cert.cpp — X.509 parsing into CERT_INFO, certificate contexts, their properties and the
// comparison functions.
#include "cert.h"

#include <nettle/md5.h>
#include <nettle/sha1.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "cert_parse.h"
#include "decode.h"

namespace platform::crypt32 {

std::mutex& Lock() {
    static std::mutex m;
    return m;
}

namespace {

// Every context handed out, so that a pointer that is not one is refused, never followed: an
// open-addressing table of objects keyed by their context's address (stores load thousands
// of contexts at once; a node per entry would cost an allocation each).
class LiveTable {
public:
    void Insert(CertObject* obj) {
        Reserve(1);
        size_t i = Slot(&obj->ctx);
        while (slots_[i] != nullptr && slots_[i] != Tombstone()) i = (i + 1) & (slots_.size() - 1);
        if (slots_[i] == nullptr) ++used_;
        slots_[i] = obj;
        ++live_;
    }
    void Erase(CertObject* obj) {
        size_t i = Find(&obj->ctx);
        if (i == kNone) return;
        slots_[i] = Tombstone();
        --live_;
    }
    // Reserve: room for `more` inserts, had before any of them (they then cannot throw).
    void Reserve(size_t more) {
        if ((used_ + more) * 4 > slots_.size() * 3) Grow(live_ + more);
    }
    CertObject* Lookup(const CERT_CONTEXT* ctx) const {
        size_t i = Find(ctx);
        return i == kNone ? nullptr : slots_[i];
    }

private:
    static constexpr size_t kNone = ~size_t{0};
    static CertObject* Tombstone() { return reinterpret_cast<CertObject*>(uintptr_t{1}); }
    size_t Slot(const CERT_CONTEXT* ctx) const {
        uint64_t h = reinterpret_cast<uintptr_t>(ctx) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h >> 20) & (slots_.size() - 1);
    }
    size_t Find(const CERT_CONTEXT* ctx) const {
        if (slots_.empty()) return kNone;
        for (size_t i = Slot(ctx);; i = (i + 1) & (slots_.size() - 1)) {
            CertObject* o = slots_[i];
            if (o == nullptr) return kNone;
            if (o != Tombstone() && &o->ctx == ctx) return i;
        }
    }
    void Grow(size_t wanted) {
        size_t n = 64;
        while (n * 3 < wanted * 8) n *= 2;  // at most three eighths full after growing
        // The new slots are had before the old go: without the memory the table stays whole.
        std::vector<CertObject*> old(n, nullptr);
        old.swap(slots_);
        used_ = live_ = 0;
        for (CertObject* o : old)
            if (o != nullptr && o != Tombstone()) Insert(o);
    }
    std::vector<CertObject*> slots_;
    size_t used_ = 0;  // live entries and tombstones
    size_t live_ = 0;
};

LiveTable& LiveCerts() {
    static LiveTable* table = new LiveTable;  // never destroyed: contexts may outlive exit
    return *table;
}

}  // namespace

void RegisterCert(CertObject* obj) { LiveCerts().Insert(obj); }

void ReserveCerts(size_t more) { LiveCerts().Reserve(more); }

void UnregisterCert(CertObject* obj) { LiveCerts().Erase(obj); }

CertObject* FindCert(PCCERT_CONTEXT ctx) {
    if (ctx == nullptr) return nullptr;
    return LiveCerts().Lookup(ctx);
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

// OidTexts: the dotted texts of a certificate's OIDs in the order CERT_INFO names them (the
// signature's, the key's, each extension's), resolved once before the layout runs twice.
// Texts the intern table could not take are copied into the block by Lay.
struct OidTexts {
    std::vector<const char*> text;  // null where `own` holds it, until Lay fills the block
    std::vector<std::string> own;

    explicit OidTexts(const CertView& v) {
        text.reserve(2 + v.extensions.size());
        Add(v.signature.oid);
        Add(v.key_algorithm.oid);
        for (const ExtensionView& e : v.extensions) Add(e.oid);
    }
    void Add(der::Bytes oid) {
        text.push_back(InternOid(oid));
        if (text.back() == nullptr) {
            own.emplace_back();
            (void)der::OidToText(oid, &own.back());
        }
    }
    // Lay: the own texts in order; the measuring pass leaves them null.
    void Lay(Arena& arena) {
        size_t next = 0;
        for (const char*& t : text)
            if (t == nullptr) t = arena.CopyString(own[next++]);
    }
};

// CertLayout: the result block of one certificate, laid out on an Arena (measured, then
// filled): the encoded bytes, the extension array, the serial number (reversed), then the
// OID texts the intern table could not take. A part of the encoding reaches CERT_INFO only
// through In(), which maps it into the block's copy, so no pointer can be left aimed at the
// caller's bytes.
class CertLayout {
public:
    CertLayout(der::Bytes encoded, Arena& arena)
        : encoded_(encoded), arena_(arena), copy_(arena.CopyBytes(encoded, 0, 1)) {}

    // In: where `part` of the encoding lies in the block; null for an empty part (as
    // CryptoAPI leaves empty blobs) and in the measuring pass.
    BYTE* In(der::Bytes part) const {
        if (copy_ == nullptr || part.empty()) return nullptr;
        assert(part.data() >= encoded_.data() &&
               part.data() + part.size() <= encoded_.data() + encoded_.size());
        return copy_ + (part.data() - encoded_.data());
    }
    CRYPTOAPI_BLOB Blob(der::Bytes part) const {
        return CRYPTOAPI_BLOB{static_cast<DWORD>(part.size()), In(part)};
    }
    CRYPT_BIT_BLOB Bits(const BitsView& b) const {
        return CRYPT_BIT_BLOB{static_cast<DWORD>(b.bits.size()), In(b.bits), b.unused};
    }
    CRYPT_ALGORITHM_IDENTIFIER Algorithm(const AlgorithmView& a, const char* oid_text) const {
        return CRYPT_ALGORITHM_IDENTIFIER{const_cast<LPSTR>(oid_text), Blob(a.params)};
    }

    // Lay: the block for `v` (read from this layout's encoding) and, when filling, *info.
    void Lay(const CertView& v, OidTexts& oids, CERT_INFO* info) {
        auto* exts = arena_.AllocArray<CERT_EXTENSION>(v.extensions.size());
        BYTE* serial = static_cast<BYTE*>(arena_.Alloc(v.serial.size(), 1));
        oids.Lay(arena_);
        if (!arena_.writing()) return;
        const std::vector<const char*>& texts = oids.text;

        std::reverse_copy(v.serial.begin(), v.serial.end(), serial);
        *info = CERT_INFO{};
        info->dwVersion = v.version;
        info->SerialNumber = CRYPTOAPI_BLOB{static_cast<DWORD>(v.serial.size()), serial};
        info->SignatureAlgorithm = Algorithm(v.signature, texts[0]);
        info->Issuer = Blob(v.issuer);
        info->NotBefore = v.not_before;
        info->NotAfter = v.not_after;
        info->Subject = Blob(v.subject);
        info->SubjectPublicKeyInfo =
            CERT_PUBLIC_KEY_INFO{Algorithm(v.key_algorithm, texts[1]), Bits(v.public_key)};
        info->IssuerUniqueId = Bits(v.issuer_uid);
        info->SubjectUniqueId = Bits(v.subject_uid);
        for (size_t i = 0; i < v.extensions.size(); ++i) {
            const ExtensionView& e = v.extensions[i];
            exts[i] = CERT_EXTENSION{const_cast<LPSTR>(texts[2 + i]), e.critical ? TRUE : FALSE,
                                     Blob(e.value)};
        }
        info->cExtension = static_cast<DWORD>(v.extensions.size());
        info->rgExtension = v.extensions.empty() ? nullptr : exts;
        assert(!AimsAtInput(info, sizeof *info) &&
               !AimsAtInput(exts, v.extensions.size() * sizeof *exts));
    }

private:
    // AimsAtInput: whether any pointer-sized word of [p, p+n) points into the caller's bytes
    // (debug check for a field set without In(), whatever its name).
    bool AimsAtInput(const void* p, size_t n) const {
        const auto* bytes = static_cast<const BYTE*>(p);
        for (size_t at = 0; at + sizeof(uintptr_t) <= n; at += alignof(void*)) {
            uintptr_t word;
            std::memcpy(&word, bytes + at, sizeof word);
            auto lo = reinterpret_cast<uintptr_t>(encoded_.data());
            if (word >= lo && word < lo + encoded_.size()) return true;
        }
        return false;
    }

    der::Bytes encoded_;
    Arena& arena_;
    BYTE* copy_;
};

// Parse: checks `encoded` as one certificate and fills obj->info, obj->block and
// obj->encoded_size; CERT_INFO then points into the block's copy of the bytes. Returns 0 or
// the last-error code; on failure obj is left as it was.
DWORD Parse(der::Bytes encoded, CertData* obj) {
    CertView view;
    if (CertReject rule = ReadCertView(encoded, &view); rule != CertReject::kNone)
        return CertRejectError(rule);
    OidTexts oids(view);

    Arena measure(nullptr);
    CertLayout(encoded, measure).Lay(view, oids, nullptr);
    std::unique_ptr<BYTE[]> block(new BYTE[measure.size()]);
    Arena fill(block.get());
    CERT_INFO info;
    CertLayout(encoded, fill).Lay(view, oids, &info);
    assert(fill.size() == measure.size());

    obj->block = std::move(block);
    obj->encoded_size = encoded.size();
    obj->block_size = measure.size();
    obj->info = info;
    return 0;
}

// The parse cache of ParseStoredCertificate, keyed by SHA-1 (whose first bytes are as good
// a hash as any).
using HashKey = std::array<BYTE, 20>;
struct HashKeyHash {
    size_t operator()(const HashKey& k) const {
        size_t h;
        std::memcpy(&h, k.data(), sizeof h);
        return h;
    }
};
struct ParseCache {
    std::mutex m;
    std::unordered_map<HashKey, std::shared_ptr<const CertData>, HashKeyHash> by_hash;
    std::deque<HashKey> order;  // oldest first
    size_t bytes = 0;
};

ParseCache& Cache() {
    static ParseCache* cache = new ParseCache;  // never destroyed: contexts may outlive exit
    return *cache;
}

}  // namespace

std::shared_ptr<const CertData> ParseCertificate(der::Bytes encoded, DWORD* error) {
    auto data = std::make_shared<CertData>();
    DWORD err = Parse(encoded, data.get());
    if (err != 0) {
        *error = err;
        return nullptr;
    }
    return data;
}

std::shared_ptr<const CertData> ParseStoredCertificate(der::Bytes encoded, const BYTE sha1[20],
                                                       DWORD* error) {
    ParseCache& cache = Cache();
    HashKey key;
    std::memcpy(key.data(), sha1, key.size());
    {
        std::lock_guard<std::mutex> lock(cache.m);
        auto it = cache.by_hash.find(key);
        if (it != cache.by_hash.end()) {
            der::Bytes cached = it->second->encoded();
            if (cached.size() == encoded.size() &&
                std::memcmp(cached.data(), encoded.data(), encoded.size()) == 0)
                return it->second;
        }
    }
    std::shared_ptr<const CertData> data = ParseCertificate(encoded, error);
    if (!data) return nullptr;
    std::lock_guard<std::mutex> lock(cache.m);
    auto [it, inserted] = cache.by_hash.emplace(key, data);
    if (!inserted) {
        // Another parse of this hash, or a stored hash that does not match its bytes.
        cache.bytes -= it->second->block_size;
        it->second = data;
    } else {
        cache.order.push_back(key);
    }
    cache.bytes += data->block_size;
    while (cache.order.size() > kCacheCertificates || cache.bytes > kCacheBytes) {
        auto old = cache.by_hash.find(cache.order.front());
        if (old != cache.by_hash.end()) {
            cache.bytes -= old->second->block_size;
            cache.by_hash.erase(old);
        }
        cache.order.pop_front();
    }
    return data;
}

CertObject* NewCert(std::shared_ptr<const CertData> data) {
    auto* obj = new CertObject;
    obj->data = std::move(data);
    obj->ctx.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    obj->ctx.pbCertEncoded = obj->data->block.get();
    obj->ctx.cbCertEncoded = static_cast<DWORD>(obj->data->encoded_size);
    obj->ctx.pCertInfo = const_cast<CERT_INFO*>(&obj->data->info);
    obj->ctx.hCertStore = nullptr;
    return obj;
}

namespace {}  // namespace

const char* InternOid(der::Bytes contents) {
    static std::mutex m;
    static std::unordered_map<std::string, std::unique_ptr<char[]>> table;
    std::string key(contents.begin(), contents.end());
    std::lock_guard<std::mutex> lock(m);
    auto it = table.find(key);
    if (it != table.end()) return it->second.get();
    if (table.size() >= kMaxInternedOids) return nullptr;
    std::string text;
    if (!der::OidToText(contents, &text)) return nullptr;
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    const char* result = copy.get();
    table.emplace(std::move(key), std::move(copy));
    return result;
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

// KeyProvView: the stored form split into views of its parts (nothing copied).
struct KeyProvView {
    uint32_t prov_type, flags, key_spec, count;
    bool has_container, has_prov;
    der::Bytes container, prov;  // UTF-16LE units
    der::Bytes params;           // the parameter records
};

bool GetU32(der::Reader& r, uint32_t* v) {
    der::Bytes b;
    if (!r.Take(4, &b)) return false;
    *v = static_cast<uint32_t>(b[0]) | (b[1] << 8) | (b[2] << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
    return true;
}

bool GetString(der::Reader& r, bool* has, der::Bytes* units) {
    uint32_t n;
    if (!GetU32(r, &n)) return false;
    *has = n != kNoString;
    *units = der::Bytes();
    return !*has || (n <= kMaxStringUnits && r.Take(static_cast<size_t>(n) * 2, units));
}

// ReadKeyProv: splits the stored form; false when it is malformed (a damaged store).
bool ReadKeyProv(der::Bytes stored, KeyProvView* v, size_t* param_bytes) {
    der::Reader r(stored);
    uint32_t version;
    if (!GetU32(r, &version) || version != 1 || !GetU32(r, &v->prov_type) ||
        !GetU32(r, &v->flags) || !GetU32(r, &v->key_spec) || !GetU32(r, &v->count) ||
        !GetString(r, &v->has_container, &v->container) || !GetString(r, &v->has_prov, &v->prov))
        return false;
    if (v->count > r.size() / 12) return false;  // each parameter takes 12 bytes at least
    v->params = r.bytes();
    *param_bytes = 0;
    for (uint32_t i = 0; i < v->count; ++i) {
        uint32_t param, flags, cb;
        if (!GetU32(r, &param) || !GetU32(r, &flags) || !GetU32(r, &cb) || !r.Skip(cb))
            return false;
        *param_bytes += cb;
    }
    return r.empty();
}

size_t AlignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

// KeyProvBlock: the self-contained CRYPT_KEY_PROV_INFO for the stored form. With out NULL only
// the size is computed.
bool KeyProvBlock(der::Bytes stored, BYTE* out, size_t* size) {
    KeyProvView v;
    size_t param_bytes;
    if (!ReadKeyProv(stored, &v, &param_bytes)) return false;
    const size_t params_at = AlignUp(sizeof(CRYPT_KEY_PROV_INFO), alignof(CRYPT_KEY_PROV_PARAM));
    const size_t container_at = params_at + v.count * sizeof(CRYPT_KEY_PROV_PARAM);
    const size_t prov_at =
        container_at + (v.has_container ? v.container.size() + sizeof(WCHAR) : 0);
    size_t data_at = prov_at + (v.has_prov ? v.prov.size() + sizeof(WCHAR) : 0);
    *size = data_at + param_bytes;
    if (out == nullptr) return true;

    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName =
        v.has_container ? reinterpret_cast<LPWSTR>(out + container_at) : nullptr;
    info.pwszProvName = v.has_prov ? reinterpret_cast<LPWSTR>(out + prov_at) : nullptr;
    info.dwProvType = v.prov_type;
    info.dwFlags = v.flags;
    info.cProvParam = v.count;
    info.rgProvParam = v.count ? reinterpret_cast<PCRYPT_KEY_PROV_PARAM>(out + params_at) : nullptr;
    info.dwKeySpec = v.key_spec;
    std::memcpy(out, &info, sizeof info);
    // The stored units are little-endian, as WCHAR is here.
    auto put_string = [out](size_t at, der::Bytes units) {
        if (!units.empty()) std::memcpy(out + at, units.data(), units.size());
        std::memset(out + at + units.size(), 0, sizeof(WCHAR));
    };
    if (v.has_container) put_string(container_at, v.container);
    if (v.has_prov) put_string(prov_at, v.prov);
    der::Reader r(v.params);
    for (uint32_t i = 0; i < v.count; ++i) {
        CRYPT_KEY_PROV_PARAM p{};
        der::Bytes data;
        (void)(GetU32(r, &p.dwParam) && GetU32(r, &p.dwFlags) && GetU32(r, &p.cbData) &&
               r.Take(p.cbData, &data));
        p.pbData = p.cbData ? out + data_at : nullptr;
        if (p.cbData) std::memcpy(out + data_at, data.data(), p.cbData);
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
    if (!PutString(&r, info->pwszContainerName) || !PutString(&r, info->pwszProvName)) return false;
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
    auto data = ParseCertificate(platform::der::Bytes(pbCertEncoded, cbCertEncoded), &err);
    if (!data) {
        SetLastError(err);
        return nullptr;
    }
    std::unique_ptr<CertObject> obj(NewCert(std::move(data)));
    obj->ctx.dwCertEncodingType = dwCertEncodingType;
    std::lock_guard<std::mutex> lock(Lock());
    obj->refs = 1;
    RegisterCert(obj.get());
    return &obj.release()->ctx;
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
    if (prop == nullptr &&
        (dwPropId == CERT_SHA1_HASH_PROP_ID || dwPropId == CERT_MD5_HASH_PROP_ID)) {
        // Computed on first request and kept with the context.
        std::vector<BYTE> hash(dwPropId == CERT_SHA1_HASH_PROP_ID ? 20 : 16);
        if (dwPropId == CERT_SHA1_HASH_PROP_ID)
            Sha1(obj->encoded(), hash.data());
        else
            Md5(obj->encoded(), hash.data());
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
