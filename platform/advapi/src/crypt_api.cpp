// The provider functions: advapi's validated handles around the provider's own, forwarding
// each call to the provider module that made the context.
#include <atomic>

#include "api_result.h"
#include "handle_table.h"
#include "providers.h"

using platform::HandleTable;
using platform::advapi::LoadedProvider;

namespace {

// Objects behind the handles. Each keeps what it was made from alive, so a key or hash outlives
// the release of its context and the module stays loaded while anything of it lives.
// Destructors keep the caller's last error: they run on the way out of failing calls.
struct ProvContext {
    std::shared_ptr<LoadedProvider> provider;
    HCRYPTPROV inner = 0;
    std::atomic<long> references{1};
    const CRYPT_PROVIDER_TABLE& t() const { return provider->table; }
    ~ProvContext() {
        DWORD saved = GetLastError();
        provider->table.CPReleaseContext(inner, 0);
        SetLastError(saved);
    }
};

struct KeyObject {
    std::shared_ptr<ProvContext> context;
    HCRYPTKEY inner = 0;
    ~KeyObject() {
        DWORD saved = GetLastError();
        context->t().CPDestroyKey(context->inner, inner);
        SetLastError(saved);
    }
};

struct HashObject {
    std::shared_ptr<ProvContext> context;
    HCRYPTHASH inner = 0;
    ~HashObject() {
        DWORD saved = GetLastError();
        context->t().CPDestroyHash(context->inner, inner);
        SetLastError(saved);
    }
};

// Leaked on purpose: handles may be used from static destructors of other modules.
HandleTable<ProvContext>& Contexts() {
    static auto* table = new HandleTable<ProvContext>(0x5043);
    return *table;
}
HandleTable<KeyObject>& Keys() {
    static auto* table = new HandleTable<KeyObject>(0x4b45);
    return *table;
}
HandleTable<HashObject>& Hashes() {
    static auto* table = new HandleTable<HashObject>(0x4853);
    return *table;
}

using platform::Fail;

// Find: the live object behind an advapi handle; ERROR_INVALID_HANDLE for 0, `stale` (the
// kind's own code) for a handle that names nothing live.
template <typename T>
std::shared_ptr<T> Find(HandleTable<T>& table, ULONG_PTR h, HRESULT stale) {
    if (h == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto object = table.Get(h);
    if (!object) SetLastError(DWORD(stale));
    return object;
}

std::shared_ptr<ProvContext> FindContext(HCRYPTPROV h) { return Find(Contexts(), h, NTE_BAD_UID); }

std::shared_ptr<KeyObject> FindKey(HCRYPTKEY h) { return Find(Keys(), h, NTE_BAD_KEY); }

std::shared_ptr<HashObject> FindHash(HCRYPTHASH h) { return Find(Hashes(), h, NTE_BAD_HASH); }

// WrapKey / WrapHash: hand out an advapi handle for a provider object just made; on failure the
// provider object is destroyed again.
BOOL WrapKey(const std::shared_ptr<ProvContext>& context, HCRYPTKEY inner, HCRYPTKEY* out) {
    auto key = std::make_shared<KeyObject>();
    key->context = context;
    key->inner = inner;
    ULONG_PTR h = Keys().Add(std::move(key));
    if (h == 0) return Fail(DWORD(NTE_NO_MEMORY));
    *out = h;
    return TRUE;
}

BOOL WrapHash(const std::shared_ptr<ProvContext>& context, HCRYPTHASH inner, HCRYPTHASH* out) {
    auto hash = std::make_shared<HashObject>();
    hash->context = context;
    hash->inner = inner;
    ULONG_PTR h = Hashes().Add(std::move(hash));
    if (h == 0) return Fail(DWORD(NTE_NO_MEMORY));
    *out = h;
    return TRUE;
}

}  // namespace

extern "C" {

BOOL WINAPI CryptComputeProviderSignature(LPCWSTR pszName, DWORD dwProvType, DWORD dwVersion,
                                          BYTE pbSignature[CRYPT_PROVIDER_SIGNATURE_SIZE]) {
    if (pszName == nullptr || pbSignature == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return platform::advapi::ComputeSignature(pszName, dwProvType, dwVersion, pbSignature);
}

BOOL WINAPI CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags,
                                DWORD* pdwProvType, LPWSTR pszProvName, DWORD* pcbProvName) {
    if (pdwReserved != nullptr || pcbProvName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0) return Fail(DWORD(NTE_BAD_FLAGS));
    return platform::advapi::EnumProvider(dwIndex, pdwProvType, pszProvName, pcbProvName);
}

BOOL WINAPI CryptGetDefaultProviderW(DWORD dwProvType, DWORD* pdwReserved, DWORD dwFlags,
                                     LPWSTR pszProvName, DWORD* pcbProvName) {
    if (pdwReserved != nullptr || pcbProvName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != CRYPT_MACHINE_DEFAULT && dwFlags != CRYPT_USER_DEFAULT)
        return Fail(DWORD(NTE_BAD_FLAGS));
    return platform::advapi::CopyDefaultProviderName(dwProvType, pszProvName, pcbProvName);
}

BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR pszContainer, LPCWSTR pszProvider,
                                 DWORD dwProvType, DWORD dwFlags) {
    if (phProv == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *phProv = 0;
    const DWORD known = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET |
                        CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
    const DWORD action = dwFlags & (CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET);
    if ((dwFlags & ~known) != 0 || (action != 0 && action != CRYPT_VERIFYCONTEXT &&
                                    action != CRYPT_NEWKEYSET && action != CRYPT_DELETEKEYSET))
        return Fail(DWORD(NTE_BAD_FLAGS));
    if (dwProvType == 0) return Fail(DWORD(NTE_BAD_PROV_TYPE));

    std::u16string name = pszProvider ? std::u16string(pszProvider) : std::u16string();
    if (name.empty() && !platform::advapi::DefaultProviderName(dwProvType, &name)) return FALSE;

    std::shared_ptr<ProvContext> context;
    {
        auto provider = platform::advapi::OpenProvider(name, dwProvType);
        if (!provider) return FALSE;
        HCRYPTPROV inner = 0;
        if (!provider->table.CPAcquireContext(&inner, pszContainer, dwFlags)) return FALSE;
        if (action == CRYPT_DELETEKEYSET) return TRUE;
        context = std::make_shared<ProvContext>();
        context->provider = std::move(provider);
        context->inner = inner;
    }
    ULONG_PTR h = Contexts().Add(std::move(context));
    if (h == 0) return Fail(DWORD(NTE_NO_MEMORY));
    *phProv = h;
    return TRUE;
}

BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    auto context = FindContext(hProv);
    if (!context) return FALSE;
    if (dwFlags != 0) return Fail(DWORD(NTE_BAD_FLAGS));
    if (--context->references == 0) Contexts().Remove(hProv);
    return TRUE;
}

BOOL WINAPI CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags) {
    auto context = FindContext(hProv);
    if (!context) return FALSE;
    if (pdwReserved != nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0) return Fail(DWORD(NTE_BAD_FLAGS));
    ++context->references;
    return TRUE;
}

BOOL WINAPI CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                              DWORD dwFlags) {
    auto c = FindContext(hProv);
    if (!c) return FALSE;
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return c->t().CPGetProvParam(c->inner, dwParam, pbData, pdwDataLen, dwFlags);
}

BOOL WINAPI CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    auto c = FindContext(hProv);
    if (!c) return FALSE;
    if (!c->t().CPSetProvParam) return Fail(DWORD(NTE_BAD_TYPE));  // a provider with nothing to set
    return c->t().CPSetProvParam(c->inner, dwParam, pbData, dwFlags);
}

BOOL WINAPI CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    auto c = FindContext(hProv);
    if (!c) return FALSE;
    if (pbBuffer == nullptr && dwLen != 0) return Fail(ERROR_INVALID_PARAMETER);
    return c->t().CPGenRandom(c->inner, dwLen, pbBuffer);
}

BOOL WINAPI CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    auto c = FindContext(hProv);
    if (!c) return FALSE;
    if (phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY inner = 0;
    if (!c->t().CPGenKey(c->inner, Algid, dwFlags, &inner)) return FALSE;
    return WrapKey(c, inner, phKey);
}

BOOL WINAPI CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    auto c = FindContext(hProv);
    if (!c) return FALSE;
    if (phUserKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY inner = 0;
    if (!c->t().CPGetUserKey(c->inner, dwKeySpec, &inner)) return FALSE;
    return WrapKey(c, inner, phUserKey);
}

BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey) {
    if (hKey == 0) return Fail(ERROR_INVALID_HANDLE);
    if (!Keys().Remove(hKey)) return Fail(DWORD(NTE_BAD_KEY));
    return TRUE;
}

BOOL WINAPI CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    auto k = FindKey(hKey);
    if (!k) return FALSE;
    return k->context->t().CPSetKeyParam(k->context->inner, k->inner, dwParam, pbData, dwFlags);
}

BOOL WINAPI CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                             DWORD dwFlags) {
    auto k = FindKey(hKey);
    if (!k) return FALSE;
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return k->context->t().CPGetKeyParam(k->context->inner, k->inner, dwParam, pbData, pdwDataLen,
                                         dwFlags);
}

BOOL WINAPI CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                           BYTE* pbData, DWORD* pdwDataLen) {
    auto k = FindKey(hKey);
    if (!k) return FALSE;
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY inner_exp = 0;
    std::shared_ptr<KeyObject> exp;
    if (hExpKey != 0) {
        exp = FindKey(hExpKey);
        if (!exp) return FALSE;
        if (exp->context != k->context) return Fail(DWORD(NTE_BAD_KEY));
        inner_exp = exp->inner;
    }
    return k->context->t().CPExportKey(k->context->inner, k->inner, inner_exp, dwBlobType, dwFlags,
                                       pbData, pdwDataLen);
}

BOOL WINAPI CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                           DWORD dwFlags, HCRYPTKEY* phKey) {
    auto c = FindContext(hProv);
    if (!c) return FALSE;
    if (pbData == nullptr || phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY inner_pub = 0;
    std::shared_ptr<KeyObject> pub;
    if (hPubKey != 0) {
        pub = FindKey(hPubKey);
        if (!pub) return FALSE;
        if (pub->context != c) return Fail(DWORD(NTE_BAD_KEY));
        inner_pub = pub->inner;
    }
    HCRYPTKEY inner = 0;
    if (!c->t().CPImportKey(c->inner, pbData, dwDataLen, inner_pub, dwFlags, &inner)) return FALSE;
    return WrapKey(c, inner, phKey);
}

BOOL WINAPI CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                         DWORD* pdwDataLen, DWORD dwBufLen) {
    auto k = FindKey(hKey);
    if (!k) return FALSE;
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<HashObject> h;
    if (hHash != 0 && !(h = FindHash(hHash))) return FALSE;
    if (h && h->context != k->context) return Fail(DWORD(NTE_BAD_HASH));
    if (!k->context->t().CPEncrypt) return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    return k->context->t().CPEncrypt(k->context->inner, k->inner, h ? h->inner : 0, Final, dwFlags,
                                     pbData, pdwDataLen, dwBufLen);
}

BOOL WINAPI CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                         DWORD* pdwDataLen) {
    auto k = FindKey(hKey);
    if (!k) return FALSE;
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<HashObject> h;
    if (hHash != 0 && !(h = FindHash(hHash))) return FALSE;
    if (h && h->context != k->context) return Fail(DWORD(NTE_BAD_HASH));
    if (!k->context->t().CPDecrypt) return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    return k->context->t().CPDecrypt(k->context->inner, k->inner, h ? h->inner : 0, Final, dwFlags,
                                     pbData, pdwDataLen);
}

BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                            HCRYPTHASH* phHash) {
    auto c = FindContext(hProv);
    if (!c) return FALSE;
    if (phHash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY inner_key = 0;
    std::shared_ptr<KeyObject> key;
    if (hKey != 0) {
        key = FindKey(hKey);
        if (!key) return FALSE;
        if (key->context != c) return Fail(DWORD(NTE_BAD_KEY));
        inner_key = key->inner;
    }
    HCRYPTHASH inner = 0;
    if (!c->t().CPCreateHash(c->inner, Algid, inner_key, dwFlags, &inner)) return FALSE;
    return WrapHash(c, inner, phHash);
}

BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    auto h = FindHash(hHash);
    if (!h) return FALSE;
    if (pbData == nullptr && dwDataLen != 0) return Fail(ERROR_INVALID_PARAMETER);
    return h->context->t().CPHashData(h->context->inner, h->inner, pbData, dwDataLen, dwFlags);
}

BOOL WINAPI CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                              DWORD dwFlags) {
    auto h = FindHash(hHash);
    if (!h) return FALSE;
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return h->context->t().CPGetHashParam(h->context->inner, h->inner, dwParam, pbData, pdwDataLen,
                                          dwFlags);
}

BOOL WINAPI CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    auto h = FindHash(hHash);
    if (!h) return FALSE;
    if (pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return h->context->t().CPSetHashParam(h->context->inner, h->inner, dwParam, pbData, dwFlags);
}

BOOL WINAPI CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags,
                               HCRYPTHASH* phHash) {
    auto h = FindHash(hHash);
    if (!h) return FALSE;
    if (pdwReserved != nullptr || phHash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    HCRYPTHASH inner = 0;
    if (!h->context->t().CPDuplicateHash(h->context->inner, h->inner, dwFlags, &inner))
        return FALSE;
    return WrapHash(h->context, inner, phHash);
}

BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash) {
    if (hHash == 0) return Fail(ERROR_INVALID_HANDLE);
    if (!Hashes().Remove(hHash)) return Fail(DWORD(NTE_BAD_HASH));
    return TRUE;
}

BOOL WINAPI CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                           BYTE* pbSignature, DWORD* pdwSigLen) {
    auto h = FindHash(hHash);
    if (!h) return FALSE;
    if (pdwSigLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return h->context->t().CPSignHash(h->context->inner, h->inner, dwKeySpec, dwFlags, pbSignature,
                                      pdwSigLen);
}

BOOL WINAPI CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                  HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
    auto h = FindHash(hHash);
    if (!h) return FALSE;
    auto k = FindKey(hPubKey);
    if (!k) return FALSE;
    if (k->context != h->context) return Fail(DWORD(NTE_BAD_KEY));
    if (pbSignature == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return h->context->t().CPVerifySignature(h->context->inner, h->inner, pbSignature, dwSigLen,
                                             k->inner, dwFlags);
}

}  // extern "C"
