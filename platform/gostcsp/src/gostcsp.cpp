// The GOST provider module (type 75): contexts on key containers, key pairs, hashing, signing,
// public key blobs; its entry-point table, signature resource and self-registration.
#include <nettle/gosthash94.h>
#include <nettle/sha1.h>

#include <mutex>
#include <string>
#include <vector>

#include "cryptprov.h"
#include "gost_math.h"
#include "handle_table.h"
#include "key_store.h"
#include "platform_host.h"
#include "platform_resources.h"

namespace gostcsp {
namespace {

const char16_t kProviderName[] = u"Morvell GOST R 34.10-2001 Cryptographic Service Provider";
const DWORD kProviderType = PROV_GOST_2001_DH;
const char16_t kTypeName[] = u"GOST R 34.10-2001 Signature with Diffie-Hellman Key Exchange";
const DWORD kProviderVersion = 0x0100;  // 1.0, as PP_VERSION reports it
// The reader part of enumerated container names: "\\.\PROFILE\<name>".
const char16_t kReaderPrefix[] = u"\\\\.\\PROFILE\\";
const size_t kMaxContainerName = 1024;  // bytes of UTF-8

// Fail: FALSE with `error` (a Win32 code or an NTE_ HRESULT) as the last error.
template <class Code>
BOOL Fail(Code error) {
    SetLastError(DWORD(error));
    return FALSE;
}

// Output: the two-call protocol on a byte buffer.
BOOL Output(const void* data, DWORD size, BYTE* out, DWORD* pcb) {
    if (out == nullptr) {
        *pcb = size;
        return TRUE;
    }
    if (*pcb < size) {
        *pcb = size;
        return Fail(ERROR_MORE_DATA);
    }
    std::memcpy(out, data, size);
    *pcb = size;
    return TRUE;
}

BOOL OutputDword(DWORD value, BYTE* out, DWORD* pcb) { return Output(&value, sizeof(value), out, pcb); }

// Narrow: text in the thread's ANSI code page with its terminator.
std::string Narrow(const std::u16string& wide) {
    int n = WideCharToMultiByte(CP_THREAD_ACP, 0, wide.c_str(), int(wide.size()) + 1, nullptr, 0,
                                nullptr, nullptr);
    if (n <= 0) return std::string(1, '\0');
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_THREAD_ACP, 0, wide.c_str(), int(wide.size()) + 1, out.data(), n,
                        nullptr, nullptr);
    return out;
}

// ---- Objects behind the provider's handles -------------------------------------------------

struct Context {
    bool verify = false;
    std::string container;  // UTF-8
    int64_t container_id = 0;
    std::shared_ptr<KeyStore> store;  // opened on first use in a verify context
    std::mutex mutex;                 // enumeration state and the lazy store
    std::vector<std::string> enumerated;
    size_t next = 0;
    bool enumerating = false;

    // Store: the key store, opening it for a verify context; null + last error.
    std::shared_ptr<KeyStore> Store() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!store) store = KeyStore::Open();
        return store;
    }
};

struct Key {
    std::shared_ptr<Context> context;
    DWORD spec = 0;  // AT_KEYEXCHANGE / AT_SIGNATURE for a container's key, 0 for an imported one
    ALG_ID alg = 0;
    const Curve* curve = nullptr;
    std::vector<uint8_t> params;  // DER GostR3410-2001-PublicKeyParameters
    uint8_t pub[64] = {};
};

struct Hash {
    std::mutex mutex;
    ALG_ID alg = 0;
    gosthash94cp_ctx gost{};
    sha1_ctx sha1{};
    bool finished = false;
    uint8_t value[32] = {};
    DWORD size() const { return alg == CALG_SHA1 ? SHA1_DIGEST_SIZE : GOSTHASH94CP_DIGEST_SIZE; }
    void Finish() {
        if (finished) return;
        if (alg == CALG_SHA1)
            sha1_digest(&sha1, SHA1_DIGEST_SIZE, value);
        else
            gosthash94cp_digest(&gost, GOSTHASH94CP_DIGEST_SIZE, value);
        finished = true;
    }
};

platform::HandleTable<Context>& Contexts() {
    static auto* t = new platform::HandleTable<Context>(0x6743);
    return *t;
}
platform::HandleTable<Key>& Keys() {
    static auto* t = new platform::HandleTable<Key>(0x674b);
    return *t;
}
platform::HandleTable<Hash>& Hashes() {
    static auto* t = new platform::HandleTable<Hash>(0x6748);
    return *t;
}

std::shared_ptr<Context> FindContext(HCRYPTPROV h) {
    auto c = Contexts().Get(h);
    if (!c) SetLastError(DWORD(NTE_BAD_UID));
    return c;
}
std::shared_ptr<Key> FindKey(HCRYPTKEY h) {
    auto k = Keys().Get(h);
    if (!k) SetLastError(DWORD(NTE_BAD_KEY));
    return k;
}
std::shared_ptr<Hash> FindHash(HCRYPTHASH h) {
    auto o = Hashes().Get(h);
    if (!o) SetLastError(DWORD(NTE_BAD_HASH));
    return o;
}

// ---- Public key parameters (DER) -----------------------------------------------------------
//   GostR3410-2001-PublicKeyParameters ::= SEQUENCE {
//       publicKeyParamSet  OBJECT IDENTIFIER,
//       digestParamSet     OBJECT IDENTIFIER,
//       encryptionParamSet OBJECT IDENTIFIER OPTIONAL }

const uint8_t kDigestParamSet[] = {0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};      // 30.1
const uint8_t kDigestParamSetTest[] = {0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x00};  // 30.0
const uint8_t kEncryptionParamPrefix[] = {0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f};      // 31.x

std::vector<uint8_t> EncodeParams(const Curve& curve) {
    std::vector<uint8_t> der = {0x30, 0x12, 0x06, 0x07};
    der.insert(der.end(), curve.oid_der, curve.oid_der + 7);
    der.push_back(0x06);
    der.push_back(0x07);
    der.insert(der.end(), kDigestParamSet, kDigestParamSet + 7);
    return der;
}

// ReadOid: one OBJECT IDENTIFIER at p[*pos..end); advances past it on success.
bool ReadOid(const uint8_t* p, size_t end, size_t* pos, const uint8_t** content, size_t* length) {
    if (end - *pos < 2 || p[*pos] != 0x06) return false;
    size_t n = p[*pos + 1];
    if (n == 0 || n >= 0x80 || end - *pos - 2 < n) return false;
    *content = p + *pos + 2;
    *length = n;
    *pos += 2 + n;
    return true;
}

// DecodeParams: the parameters at the start of p[0..size); sets the curve and the length used.
bool DecodeParams(const uint8_t* p, size_t size, const Curve** curve, size_t* used) {
    if (size < 2 || p[0] != 0x30 || p[1] >= 0x80 || size_t(p[1]) + 2 > size) return false;
    size_t end = 2 + size_t(p[1]), pos = 2;
    const uint8_t* oid;
    size_t n;
    //   publicKeyParamSet
    if (!ReadOid(p, end, &pos, &oid, &n) || !(*curve = CurveByOid(oid, n))) return false;
    //   digestParamSet
    if (!ReadOid(p, end, &pos, &oid, &n) || n != 7 ||
        (std::memcmp(oid, kDigestParamSet, 7) != 0 && std::memcmp(oid, kDigestParamSetTest, 7) != 0))
        return false;
    //   encryptionParamSet OPTIONAL
    if (pos < end) {
        if (!ReadOid(p, end, &pos, &oid, &n) || n != 7 ||
            std::memcmp(oid, kEncryptionParamPrefix, 6) != 0 || oid[6] > 4)
            return false;
    }
    if (pos != end) return false;
    *used = end;
    return true;
}

const size_t kBlobHeader = sizeof(BLOBHEADER) + 8;  // header, magic, bit length

void PutLe32(uint8_t* p, DWORD v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
DWORD GetLe32(const uint8_t* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }

std::vector<uint8_t> PublicKeyBlob(const Key& key) {
    std::vector<uint8_t> blob(kBlobHeader);
    blob[0] = PUBLICKEYBLOB;
    blob[1] = CUR_BLOB_VERSION;
    PutLe32(&blob[4], key.alg);
    PutLe32(&blob[8], GR3410_2001_PUBLICKEY_MAGIC);
    PutLe32(&blob[12], 512);
    blob.insert(blob.end(), key.params.begin(), key.params.end());
    blob.insert(blob.end(), key.pub, key.pub + 64);
    return blob;
}

ALG_ID AlgOfSpec(DWORD spec) { return spec == AT_KEYEXCHANGE ? CALG_DH_EL_SF : CALG_GR3410EL; }

std::shared_ptr<Key> KeyFromStore(const std::shared_ptr<Context>& context, const StoredKey& stored) {
    const Curve* curve = CurveByOidText(stored.paramset);
    if (!curve) {
        SetLastError(DWORD(NTE_BAD_KEYSET));
        return nullptr;
    }
    auto key = std::make_shared<Key>();
    key->context = context;
    key->spec = stored.spec;
    key->alg = AlgOfSpec(stored.spec);
    key->curve = curve;
    key->params = EncodeParams(*curve);
    std::memcpy(key->pub, stored.pub, 64);
    return key;
}

BOOL AddKeyHandle(std::shared_ptr<Key> key, HCRYPTKEY* out) {
    ULONG_PTR h = Keys().Add(std::move(key));
    if (h == 0) return Fail(NTE_NO_MEMORY);
    *out = h;
    return TRUE;
}

// DerLength: the length of the DER element at p (a certificate) from its own header, or 0 when
// the header is not a definite-length SEQUENCE of a sane size.
size_t DerLength(const uint8_t* p) {
    if (p[0] != 0x30) return 0;
    size_t n = p[1];
    if (n < 0x80) return 2 + n;
    size_t count = n & 0x7f;
    if (count == 0 || count > 3) return 0;
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | p[2 + i];
    if (length < 0x80) return 0;  // not minimal: not DER
    return 2 + count + length;
}

// ---- Entry points ----------------------------------------------------------------------------

BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCWSTR pszContainer, DWORD dwFlags) {
    InitCrypto();
    *phProv = 0;
    if (dwFlags & CRYPT_MACHINE_KEYSET) return Fail(NTE_BAD_FLAGS);  // keys are per profile only
    const DWORD action = dwFlags & (CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET);
    auto context = std::make_shared<Context>();
    if (action == CRYPT_VERIFYCONTEXT) {
        context->verify = true;
    } else {
        std::u16string name = pszContainer ? std::u16string(pszContainer) : std::u16string();
        // The enumerated form names the same container.
        const std::u16string prefix = kReaderPrefix;
        if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
        if (name.empty() || name.find(u'\\') != std::u16string::npos) return Fail(NTE_BAD_KEYSET_PARAM);
        context->container = platform::Utf8FromWide(name);
        if (context->container.size() > kMaxContainerName) return Fail(NTE_BAD_KEYSET_PARAM);
        context->store = KeyStore::Open();
        if (!context->store) return FALSE;
        DWORD err;
        if (action == CRYPT_NEWKEYSET)
            err = context->store->CreateContainer(context->container, &context->container_id);
        else if (action == CRYPT_DELETEKEYSET)
            err = context->store->DeleteContainer(context->container);
        else
            err = context->store->FindContainer(context->container, &context->container_id);
        if (err != ERROR_SUCCESS) return Fail(err);
        if (action == CRYPT_DELETEKEYSET) return TRUE;
    }
    ULONG_PTR h = Contexts().Add(std::move(context));
    if (h == 0) return Fail(NTE_NO_MEMORY);
    *phProv = h;
    return TRUE;
}

BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD) {
    if (!Contexts().Remove(hProv)) return Fail(NTE_BAD_UID);
    return TRUE;
}

BOOL EnumContainers(Context& c, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    if (dwFlags != 0 && dwFlags != CRYPT_FIRST && dwFlags != CRYPT_NEXT) return Fail(NTE_BAD_FLAGS);
    auto store = c.Store();
    if (!store) return FALSE;
    std::lock_guard<std::mutex> lock(c.mutex);
    if (dwFlags == CRYPT_FIRST || !c.enumerating) {
        std::vector<std::string> names;
        DWORD err = store->ListContainers(&names);
        if (err != ERROR_SUCCESS) return Fail(err);
        c.enumerated = std::move(names);
        c.next = 0;
        c.enumerating = true;
    }
    if (c.next >= c.enumerated.size()) return Fail(ERROR_NO_MORE_ITEMS);
    std::string narrow = Narrow(kReaderPrefix + platform::WideFromUtf8(c.enumerated[c.next]));
    if (!Output(narrow.data(), DWORD(narrow.size()), pbData, pdwDataLen)) return FALSE;
    if (pbData != nullptr) ++c.next;  // a size query does not move on
    return TRUE;
}

BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                    DWORD dwFlags) {
    auto c = FindContext(hProv);
    if (!c) return FALSE;
    if (dwParam == PP_ENUMCONTAINERS) return EnumContainers(*c, pbData, pdwDataLen, dwFlags);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    switch (dwParam) {
        case PP_NAME: {
            std::string name = Narrow(kProviderName);
            return Output(name.data(), DWORD(name.size()), pbData, pdwDataLen);
        }
        case PP_CONTAINER:
        case PP_UNIQUE_CONTAINER: {
            if (c->verify) return Fail(NTE_BAD_KEYSET);
            std::u16string wide = platform::WideFromUtf8(c->container);
            if (dwParam == PP_UNIQUE_CONTAINER) wide = kReaderPrefix + wide;
            std::string name = Narrow(wide);
            return Output(name.data(), DWORD(name.size()), pbData, pdwDataLen);
        }
        case PP_KEYSPEC:
            return OutputDword(AT_KEYEXCHANGE | AT_SIGNATURE, pbData, pdwDataLen);
        case PP_IMPTYPE:
            return OutputDword(CRYPT_IMPL_SOFTWARE, pbData, pdwDataLen);
        case PP_VERSION:
            return OutputDword(kProviderVersion, pbData, pdwDataLen);
        case PP_PROVTYPE:
            return OutputDword(kProviderType, pbData, pdwDataLen);
        default:
            return Fail(NTE_BAD_TYPE);
    }
}

BOOL CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    if (!FindContext(hProv)) return FALSE;
    RandomBytes(pbBuffer, dwLen);
    return TRUE;
}

BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    auto c = FindContext(hProv);
    if (!c) return FALSE;
    DWORD spec;
    if (Algid == AT_KEYEXCHANGE || Algid == CALG_DH_EL_SF)
        spec = AT_KEYEXCHANGE;
    else if (Algid == AT_SIGNATURE || Algid == CALG_GR3410EL)
        spec = AT_SIGNATURE;
    else
        return Fail(NTE_BAD_ALGID);
    const DWORD bits = dwFlags >> 16;
    if ((bits != 0 && bits != 512) || (dwFlags & 0xffff & ~(CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED)))
        return Fail(NTE_BAD_FLAGS);
    if (c->verify) return Fail(NTE_BAD_KEYSET);

    const Curve& curve = spec == AT_KEYEXCHANGE ? ExchangeCurve() : SignatureCurve();
    StoredKey stored;
    stored.spec = spec;
    stored.paramset = curve.oid;
    stored.flags = dwFlags & 0xffff;
    if (!GenerateKeyPair(curve, &stored.priv, stored.pub)) return Fail(NTE_NO_MEMORY);
    DWORD err = c->store->AddKey(c->container_id, stored);
    if (err != ERROR_SUCCESS) return Fail(err);
    auto key = KeyFromStore(c, stored);
    if (!key) return FALSE;
    return AddKeyHandle(std::move(key), phKey);
}

BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    auto c = FindContext(hProv);
    if (!c) return FALSE;
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return Fail(NTE_BAD_KEY);
    if (c->verify) return Fail(NTE_BAD_KEYSET);
    StoredKey stored;
    DWORD err = c->store->LoadKey(c->container_id, dwKeySpec, false, &stored);
    if (err != ERROR_SUCCESS) return Fail(err);
    auto key = KeyFromStore(c, stored);
    if (!key) return FALSE;
    return AddKeyHandle(std::move(key), phUserKey);
}

BOOL CPDestroyKey(HCRYPTPROV, HCRYPTKEY hKey) {
    if (!Keys().Remove(hKey)) return Fail(NTE_BAD_KEY);
    return TRUE;
}

BOOL CPSetKeyParam(HCRYPTPROV, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    auto k = FindKey(hKey);
    if (!k) return FALSE;
    if (dwParam != KP_CERTIFICATE) return Fail(NTE_BAD_TYPE);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    if (pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (k->spec == 0) return Fail(NTE_BAD_KEY);  // only a container's key keeps a certificate
    size_t length = DerLength(pbData);
    if (length == 0) return Fail(NTE_BAD_DATA);
    DWORD err = k->context->store->SetCertificate(k->context->container_id, k->spec, pbData, length);
    return err == ERROR_SUCCESS ? TRUE : Fail(err);
}

BOOL CPGetKeyParam(HCRYPTPROV, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                   DWORD dwFlags) {
    auto k = FindKey(hKey);
    if (!k) return FALSE;
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    switch (dwParam) {
        case KP_ALGID:
            return OutputDword(k->alg, pbData, pdwDataLen);
        case KP_KEYLEN:
            return OutputDword(512, pbData, pdwDataLen);
        case KP_CERTIFICATE: {
            if (k->spec == 0) return Fail(NTE_NOT_FOUND);
            std::vector<uint8_t> der;
            DWORD err = k->context->store->GetCertificate(k->context->container_id, k->spec, &der);
            if (err != ERROR_SUCCESS) return Fail(err);
            return Output(der.data(), DWORD(der.size()), pbData, pdwDataLen);
        }
        default:
            return Fail(NTE_BAD_TYPE);
    }
}

BOOL CPExportKey(HCRYPTPROV, HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                 BYTE* pbData, DWORD* pdwDataLen) {
    auto k = FindKey(hKey);
    if (!k) return FALSE;
    if (dwBlobType == PRIVATEKEYBLOB) return Fail(NTE_BAD_KEY_STATE);  // private keys never leave
    if (dwBlobType != PUBLICKEYBLOB) return Fail(NTE_BAD_TYPE);
    if (hExpKey != 0) return Fail(NTE_BAD_KEY);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    std::vector<uint8_t> blob = PublicKeyBlob(*k);
    return Output(blob.data(), DWORD(blob.size()), pbData, pdwDataLen);
}

BOOL CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                 DWORD dwFlags, HCRYPTKEY* phKey) {
    auto c = FindContext(hProv);
    if (!c) return FALSE;
    if (dwDataLen < sizeof(BLOBHEADER)) return Fail(NTE_BAD_DATA);
    if (pbData[0] != PUBLICKEYBLOB) return Fail(NTE_BAD_TYPE);
    if (hPubKey != 0) return Fail(NTE_BAD_KEY);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    const ALG_ID alg = GetLe32(pbData + 4);
    if (pbData[1] != CUR_BLOB_VERSION || dwDataLen < kBlobHeader ||
        (alg != CALG_GR3410EL && alg != CALG_DH_EL_SF) ||
        GetLe32(pbData + 8) != GR3410_2001_PUBLICKEY_MAGIC || GetLe32(pbData + 12) != 512)
        return Fail(NTE_BAD_DATA);
    const Curve* curve = nullptr;
    size_t used = 0;
    if (!DecodeParams(pbData + kBlobHeader, dwDataLen - kBlobHeader, &curve, &used) ||
        dwDataLen - kBlobHeader - used != 64)
        return Fail(NTE_BAD_DATA);
    auto key = std::make_shared<Key>();
    key->context = c;
    key->alg = alg;
    key->curve = curve;
    key->params.assign(pbData + kBlobHeader, pbData + kBlobHeader + used);
    std::memcpy(key->pub, pbData + kBlobHeader + used, 64);
    if (!PointIsValid(*curve, key->pub)) return Fail(NTE_BAD_PUBLIC_KEY);
    return AddKeyHandle(std::move(key), phKey);
}

BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
    if (!FindContext(hProv)) return FALSE;
    if (Algid != CALG_GR3411 && Algid != CALG_SHA1) return Fail(NTE_BAD_ALGID);
    if (hKey != 0) return Fail(NTE_BAD_KEY);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    auto hash = std::make_shared<Hash>();
    hash->alg = Algid;
    if (Algid == CALG_SHA1)
        sha1_init(&hash->sha1);
    else
        gosthash94cp_init(&hash->gost);
    ULONG_PTR h = Hashes().Add(std::move(hash));
    if (h == 0) return Fail(NTE_NO_MEMORY);
    *phHash = h;
    return TRUE;
}

BOOL CPHashData(HCRYPTPROV, HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    auto h = FindHash(hHash);
    if (!h) return FALSE;
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    std::lock_guard<std::mutex> lock(h->mutex);
    if (h->finished) return Fail(NTE_BAD_HASH_STATE);
    if (dwDataLen == 0) return TRUE;
    if (h->alg == CALG_SHA1)
        sha1_update(&h->sha1, dwDataLen, pbData);
    else
        gosthash94cp_update(&h->gost, dwDataLen, pbData);
    return TRUE;
}

BOOL CPGetHashParam(HCRYPTPROV, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                    DWORD dwFlags) {
    auto h = FindHash(hHash);
    if (!h) return FALSE;
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    std::lock_guard<std::mutex> lock(h->mutex);
    switch (dwParam) {
        case HP_ALGID:
            return OutputDword(h->alg, pbData, pdwDataLen);
        case HP_HASHSIZE:
            return OutputDword(h->size(), pbData, pdwDataLen);
        case HP_HASHVAL:
            if (pbData == nullptr || *pdwDataLen < h->size()) return Output(h->value, h->size(), pbData, pdwDataLen);
            h->Finish();
            return Output(h->value, h->size(), pbData, pdwDataLen);
        default:
            return Fail(NTE_BAD_TYPE);
    }
}

BOOL CPSetHashParam(HCRYPTPROV, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    auto h = FindHash(hHash);
    if (!h) return FALSE;
    if (dwParam != HP_HASHVAL) return Fail(NTE_BAD_TYPE);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    std::lock_guard<std::mutex> lock(h->mutex);
    std::memcpy(h->value, pbData, h->size());
    h->finished = true;
    return TRUE;
}

BOOL CPDuplicateHash(HCRYPTPROV, HCRYPTHASH hHash, DWORD dwFlags, HCRYPTHASH* phHash) {
    auto h = FindHash(hHash);
    if (!h) return FALSE;
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    auto copy = std::make_shared<Hash>();
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        copy->alg = h->alg;
        copy->gost = h->gost;
        copy->sha1 = h->sha1;
        copy->finished = h->finished;
        std::memcpy(copy->value, h->value, sizeof(copy->value));
    }
    ULONG_PTR nh = Hashes().Add(std::move(copy));
    if (nh == 0) return Fail(NTE_NO_MEMORY);
    *phHash = nh;
    return TRUE;
}

BOOL CPDestroyHash(HCRYPTPROV, HCRYPTHASH hHash) {
    if (!Hashes().Remove(hHash)) return Fail(NTE_BAD_HASH);
    return TRUE;
}

// HashValue: the finished GOST R 34.11-94 value of a hash, for signing and verification.
BOOL HashValue(Hash& h, uint8_t out[32]) {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.alg != CALG_GR3411) return Fail(NTE_BAD_ALGID);
    h.Finish();
    std::memcpy(out, h.value, 32);
    return TRUE;
}

BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, DWORD dwFlags,
                BYTE* pbSignature, DWORD* pdwSigLen) {
    auto c = FindContext(hProv);
    if (!c) return FALSE;
    auto h = FindHash(hHash);
    if (!h) return FALSE;
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return Fail(NTE_BAD_KEY);
    if (c->verify) return Fail(NTE_BAD_KEYSET);
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        if (h->alg != CALG_GR3411) return Fail(NTE_BAD_ALGID);
    }
    StoredKey stored;
    DWORD err = c->store->LoadKey(c->container_id, dwKeySpec, pbSignature != nullptr, &stored);
    if (err != ERROR_SUCCESS) return Fail(err);
    if (pbSignature == nullptr || *pdwSigLen < 64) {
        *pdwSigLen = 64;
        return pbSignature == nullptr ? TRUE : Fail(ERROR_MORE_DATA);
    }
    const Curve* curve = CurveByOidText(stored.paramset);
    uint8_t digest[32], sig[64];
    if (!curve || !HashValue(*h, digest)) return Fail(NTE_BAD_KEYSET);
    if (!Sign(*curve, stored.priv, digest, sig)) return Fail(NTE_FAIL);
    return Output(sig, 64, pbSignature, pdwSigLen);
}

BOOL CPVerifySignature(HCRYPTPROV, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                       HCRYPTKEY hPubKey, DWORD dwFlags) {
    auto h = FindHash(hHash);
    if (!h) return FALSE;
    auto k = FindKey(hPubKey);
    if (!k) return FALSE;
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    uint8_t digest[32];
    if (!HashValue(*h, digest)) return FALSE;
    if (dwSigLen != 64) return Fail(NTE_BAD_SIGNATURE);
    if (!Verify(*k->curve, k->pub, digest, pbSignature)) return Fail(NTE_BAD_SIGNATURE);
    return TRUE;
}

const CRYPT_PROVIDER_TABLE kTable = {
    CRYPT_PROVIDER_TABLE_VERSION,
    sizeof(CRYPT_PROVIDER_TABLE),
    kProviderName,
    kProviderType,
    CPAcquireContext,
    CPReleaseContext,
    CPGetProvParam,
    CPGenRandom,
    CPGenKey,
    CPGetUserKey,
    CPDestroyKey,
    CPSetKeyParam,
    CPGetKeyParam,
    CPExportKey,
    CPImportKey,
    CPCreateHash,
    CPHashData,
    CPGetHashParam,
    CPSetHashParam,
    CPDuplicateHash,
    CPDestroyHash,
    CPSignHash,
    CPVerifySignature,
    nullptr,  // CPEncrypt: session keys come later
    nullptr,  // CPDecrypt
    nullptr,  // CPDeriveKey
    nullptr,  // CPSetProvParam
};

// The signature resource (cryptprov.h): "MVPS", version 1, and the GOST R 34.11-94 digest of
// the provider's name, 00, LE32(75), LE32(1).
const BYTE kSignature[CRYPT_PROVIDER_SIGNATURE_SIZE] = {
    'M',  'V',  'P',  'S',  0x01, 0x00, 0x00, 0x00, 0xf1, 0xb7, 0x49, 0x18, 0x24, 0xfd,
    0x2c, 0xcf, 0x8c, 0x46, 0x40, 0x75, 0x1c, 0x22, 0x2c, 0x4e, 0xf2, 0xe5, 0xdc, 0x8a,
    0xcb, 0x82, 0x34, 0x00, 0x46, 0x4a, 0x8d, 0x67, 0x70, 0xa7, 0x5f, 0x11};

const char16_t kProvidersKey[] = u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";
const char16_t kTypeKey[] = u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types\\Type 075";

LSTATUS SetText(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          DWORD((text.size() + 1) * sizeof(char16_t)));
}

}  // namespace
}  // namespace gostcsp

extern "C" {

DECLSPEC_EXPORT const CRYPT_PROVIDER_TABLE* CPGetProviderTable(void) { return &gostcsp::kTable; }

PLATFORM_RESOURCE_TABLE = {
    PLATFORM_DATA_RESOURCE(RT_RCDATA, CRYPT_PROVIDER_SIGNATURE_RESOURCE, gostcsp::kSignature,
                           sizeof(gostcsp::kSignature)),
    PLATFORM_RESOURCE_END,
};

// DllRegisterServer: registers this module as the provider and as the default of type 75.
DECLSPEC_EXPORT HRESULT DllRegisterServer(void) {
    using namespace gostcsp;
    char16_t path[4096];
    HMODULE self = PlatformModuleFromAddress(reinterpret_cast<const void*>(&DllRegisterServer));
    DWORD n = GetModuleFileNameW(self, path, DWORD(std::size(path)));
    if (n == 0 || n >= std::size(path)) return SELFREG_E_CLASS;
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kProvidersKey) + kProviderName).c_str(),
                                 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return SELFREG_E_CLASS;
    DWORD type = kProviderType;
    rc = RegSetValueExW(key, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof(type));
    if (rc == ERROR_SUCCESS) rc = SetText(key, u"Image Path", std::u16string(path, n));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return SELFREG_E_CLASS;
    rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTypeKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return SELFREG_E_CLASS;
    rc = SetText(key, u"Name", kProviderName);
    if (rc == ERROR_SUCCESS) rc = SetText(key, u"TypeName", kTypeName);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

// DllUnregisterServer: removes the provider's entry, and the type's default when it is us.
DECLSPEC_EXPORT HRESULT DllUnregisterServer(void) {
    using namespace gostcsp;
    LSTATUS rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::u16string(kProvidersKey) + kProviderName).c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return SELFREG_E_CLASS;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTypeKey, 0, KEY_READ | KEY_WRITE, &key) == ERROR_SUCCESS) {
        char16_t name[256] = {};
        DWORD size = sizeof(name) - sizeof(char16_t), type = 0;
        if (RegQueryValueExW(key, u"Name", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
                ERROR_SUCCESS &&
            type == REG_SZ && std::u16string(name) == kProviderName) {
            RegDeleteValueW(key, u"Name");
            RegDeleteValueW(key, u"TypeName");
        }
        RegCloseKey(key);
    }
    return S_OK;
}

}  // extern "C"
