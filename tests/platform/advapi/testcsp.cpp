// A second, small provider (type 2, verify contexts only, SHA-1 hashing, random bytes), built in
// variants that break one thing each: no entry-point table, a wrong signature, no signature.
#include <nettle/sha1.h>
#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "cryptprov.h"
#include "platform_resources.h"

namespace {

const char16_t kName[] = u"Morvell Test Provider";

BOOL Fail(long error) {
    SetLastError(DWORD(error));
    return FALSE;
}

std::mutex mutex;
std::set<HCRYPTPROV> contexts;
std::set<sha1_ctx*> hashes;
HCRYPTPROV next_context = 100;

BOOL Acquire(HCRYPTPROV* out, LPCWSTR, DWORD flags) {
    if ((flags & CRYPT_VERIFYCONTEXT) != CRYPT_VERIFYCONTEXT) return Fail(NTE_BAD_FLAGS);
    std::lock_guard<std::mutex> lock(mutex);
    *out = next_context++;
    contexts.insert(*out);
    return TRUE;
}
BOOL Release(HCRYPTPROV h, DWORD) {
    std::lock_guard<std::mutex> lock(mutex);
    return contexts.erase(h) ? TRUE : Fail(NTE_BAD_UID);
}
BOOL GetProvParam(HCRYPTPROV, DWORD param, BYTE* data, DWORD* size, DWORD) {
    if (param != PP_PROVTYPE) return Fail(NTE_BAD_TYPE);
    DWORD type = PROV_RSA_SIG;
    if (data && *size < 4) return Fail(ERROR_MORE_DATA);
    if (data) std::memcpy(data, &type, 4);
    *size = 4;
    return TRUE;
}
BOOL GenRandom(HCRYPTPROV, DWORD length, BYTE* out) {
    for (DWORD done = 0; done < length;) {
        ssize_t n = getrandom(out + done, length - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail(NTE_FAIL);
        done += DWORD(n);
    }
    return TRUE;
}
BOOL NoKeys() { return Fail(NTE_BAD_ALGID); }
BOOL GenKey(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*) { return NoKeys(); }
BOOL GetUserKey(HCRYPTPROV, DWORD, HCRYPTKEY*) { return Fail(NTE_NO_KEY); }
BOOL DestroyKey(HCRYPTPROV, HCRYPTKEY) { return Fail(NTE_BAD_KEY); }
BOOL SetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD) { return Fail(NTE_BAD_KEY); }
BOOL GetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD) { return Fail(NTE_BAD_KEY); }
BOOL ExportKey(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*) {
    return Fail(NTE_BAD_KEY);
}
BOOL ImportKey(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) {
    return Fail(NTE_BAD_TYPE);
}
BOOL CreateHash(HCRYPTPROV, ALG_ID alg, HCRYPTKEY, DWORD, HCRYPTHASH* out) {
    if (alg != CALG_SHA1) return Fail(NTE_BAD_ALGID);
    auto* ctx = new sha1_ctx;
    sha1_init(ctx);
    std::lock_guard<std::mutex> lock(mutex);
    hashes.insert(ctx);
    *out = reinterpret_cast<HCRYPTHASH>(ctx);
    return TRUE;
}
sha1_ctx* FindHash(HCRYPTHASH h) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = hashes.find(reinterpret_cast<sha1_ctx*>(h));
    return it == hashes.end() ? nullptr : *it;
}
BOOL HashData(HCRYPTPROV, HCRYPTHASH h, const BYTE* data, DWORD length, DWORD) {
    sha1_ctx* ctx = FindHash(h);
    if (!ctx) return Fail(NTE_BAD_HASH);
    sha1_update(ctx, length, data);
    return TRUE;
}
BOOL GetHashParam(HCRYPTPROV, HCRYPTHASH h, DWORD param, BYTE* data, DWORD* size, DWORD) {
    sha1_ctx* ctx = FindHash(h);
    if (!ctx) return Fail(NTE_BAD_HASH);
    if (param != HP_HASHVAL) return Fail(NTE_BAD_TYPE);
    if (data && *size < SHA1_DIGEST_SIZE) return Fail(ERROR_MORE_DATA);
    if (data) sha1_digest(ctx, SHA1_DIGEST_SIZE, data);
    *size = SHA1_DIGEST_SIZE;
    return TRUE;
}
BOOL SetHashParam(HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD) { return Fail(NTE_BAD_TYPE); }
BOOL DuplicateHash(HCRYPTPROV, HCRYPTHASH, DWORD, HCRYPTHASH*) { return Fail(NTE_BAD_HASH); }
BOOL DestroyHash(HCRYPTPROV, HCRYPTHASH h) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = hashes.find(reinterpret_cast<sha1_ctx*>(h));
    if (it == hashes.end()) return Fail(NTE_BAD_HASH);
    delete *it;
    hashes.erase(it);
    return TRUE;
}
BOOL SignHash(HCRYPTPROV, HCRYPTHASH, DWORD, DWORD, BYTE*, DWORD*) { return Fail(NTE_NO_KEY); }
BOOL VerifySignature(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, DWORD) {
    return Fail(NTE_BAD_KEY);
}

const CRYPT_PROVIDER_TABLE kTable = {CRYPT_PROVIDER_TABLE_VERSION,
                                     sizeof(CRYPT_PROVIDER_TABLE),
                                     kName,
                                     PROV_RSA_SIG,
                                     Acquire,
                                     Release,
                                     GetProvParam,
                                     GenRandom,
                                     GenKey,
                                     GetUserKey,
                                     DestroyKey,
                                     SetKeyParam,
                                     GetKeyParam,
                                     ExportKey,
                                     ImportKey,
                                     CreateHash,
                                     HashData,
                                     GetHashParam,
                                     SetHashParam,
                                     DuplicateHash,
                                     DestroyHash,
                                     SignHash,
                                     VerifySignature,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};

// GOST R 34.11-94 of "Morvell Test Provider" 00 02000000 01000000, computed with
// `openssl dgst -md_gost94` (gost engine).
const BYTE kSignature[CRYPT_PROVIDER_SIGNATURE_SIZE] = {
    'M',
    'V',
    'P',
    'S',
    0x01,
    0x00,
    0x00,
    0x00,
    0xcb,
    0x18,
    0xa1,
    0x51,
    0x4d,
    0x36,
    0x20,
    0x2c,
    0xad,
    0xf4,
    0x98,
    0x7a,
    0x43,
    0x3e,
    0xe9,
    0x0d,
    0xc9,
    0xc8,
    0x97,
    0xe3,
    0x42,
    0xa8,
    0x47,
    0x54,
    0x8b,
    0x20,
    0xeb,
    0xc9,
    0xe0,
    0xfa,
    0x17,
    0x18
#ifdef TESTCSP_BAD_SIGNATURE
        ^ 0x01  // one bit off
#endif
};

}  // namespace

extern "C" {
#ifndef TESTCSP_NO_TABLE
DECLSPEC_EXPORT const CRYPT_PROVIDER_TABLE* CPGetProviderTable(void) { return &kTable; }
#endif

PLATFORM_RESOURCE_TABLE = {
#ifndef TESTCSP_NO_SIGNATURE
    PLATFORM_DATA_RESOURCE(RT_RCDATA, CRYPT_PROVIDER_SIGNATURE_RESOURCE, kSignature,
                           sizeof(kSignature)),
#endif
    PLATFORM_RESOURCE_END,
};
}
