// sign_core.cpp — the GOST algorithm table, provider hashing and signing, and the signed
// form of to-be-signed structures.
#include "sign_core.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace platform::crypt32 {

namespace {

bool OneOf(std::string_view oid, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), oid) != set.end();
}

}  // namespace

bool IsGostDigestOid(std::string_view oid) {
    return OneOf(oid, {"1.2.643.2.2.9", "1.2.643.2.2.3", "1.2.643.2.2.4"});
}

bool IsGostSignatureOid(std::string_view oid) {
    return OneOf(oid, {"1.2.643.2.2.3", "1.2.643.2.2.4", "1.2.643.2.2.19"});
}

bool IsGostPublicKeyOid(std::string_view oid) {
    return OneOf(oid, {"1.2.643.2.2.19", "1.2.643.2.2.98"});
}

DWORD ResolveSignatureAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER* alg) {
    if (alg == nullptr || alg->pszObjId == nullptr || alg->pszObjId[0] == 0)
        return static_cast<DWORD>(NTE_BAD_ALGID);
    return IsGostSignatureOid(alg->pszObjId) ? ERROR_SUCCESS
                                             : static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
}

void AddAlgorithmIdentifier(der::Writer* w, std::string_view oid, der::Bytes params,
                            bool null_when_empty) {
    w->Begin(der::kSequence);
    w->AddOid(oid);
    if (!params.empty())
        w->AddRaw(params);
    else if (null_when_empty)
        w->AddNull();
    w->End();
}

// The provider writes the 64 bytes as one little-endian number pair r, s; the wire form is
// s‖r with each half big-endian — which is exactly the whole array reversed.
Signature WireFromProviderSignature(const uint8_t provider[64]) {
    Signature wire;
    std::reverse_copy(provider, provider + 64, wire.begin());
    return wire;
}

Signature ProviderFromWireSignature(const uint8_t wire[64]) {
    Signature provider;
    std::reverse_copy(wire, wire + 64, provider.begin());
    return provider;
}

// ---- Provider hashing ------------------------------------------------------------------------

ProviderHash::~ProviderHash() {
    if (hash_) CryptDestroyHash(hash_);
}

DWORD ProviderHash::Create(HCRYPTPROV prov) {
    if (!CryptCreateHash(prov, CALG_GR3411, 0, 0, &hash_)) {
        hash_ = 0;
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

DWORD ProviderHash::Add(der::Bytes data) {
    const uint8_t* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        DWORD n = static_cast<DWORD>(std::min<size_t>(left, 0x40000000));
        if (!CryptHashData(hash_, p, n, 0)) return GetLastError();
        p += n;
        left -= n;
    }
    return ERROR_SUCCESS;
}

DWORD ProviderHash::Value(uint8_t out[32]) {
    DWORD size = 32;
    if (!CryptGetHashParam(hash_, HP_HASHVAL, out, &size, 0)) return GetLastError();
    return size == 32 ? ERROR_SUCCESS : static_cast<DWORD>(NTE_BAD_HASH);
}

DWORD DigestParts(HCRYPTPROV prov, std::initializer_list<der::Bytes> parts, uint8_t out[32]) {
    ProviderHash h;
    DWORD err = h.Create(prov);
    for (der::Bytes p : parts)
        if (err == ERROR_SUCCESS) err = h.Add(p);
    if (err == ERROR_SUCCESS) err = h.Value(out);
    return err;
}

DWORD SignParts(HCRYPTPROV prov, DWORD key_spec, std::initializer_list<der::Bytes> parts,
                Signature* wire) {
    ProviderHash h;
    DWORD err = h.Create(prov);
    for (der::Bytes p : parts)
        if (err == ERROR_SUCCESS) err = h.Add(p);
    if (err != ERROR_SUCCESS) return err;
    uint8_t sig[64];
    DWORD size = sizeof sig;
    if (!CryptSignHashW(h.handle(), key_spec, nullptr, 0, sig, &size)) return GetLastError();
    if (size != 64) return static_cast<DWORD>(NTE_BAD_SIGNATURE);
    *wire = WireFromProviderSignature(sig);
    return ERROR_SUCCESS;
}

DWORD VerifyParts(HCRYPTPROV prov, const CERT_PUBLIC_KEY_INFO* spki,
                  std::initializer_list<der::Bytes> parts, const uint8_t wire[64]) {
    HCRYPTKEY key = 0;
    if (!CryptImportPublicKeyInfoEx(prov, X509_ASN_ENCODING,
                                    const_cast<PCERT_PUBLIC_KEY_INFO>(spki), 0, 0, nullptr, &key))
        return GetLastError();
    ProviderHash h;
    DWORD err = h.Create(prov);
    for (der::Bytes p : parts)
        if (err == ERROR_SUCCESS) err = h.Add(p);
    if (err == ERROR_SUCCESS) {
        Signature sig = ProviderFromWireSignature(wire);
        if (!CryptVerifySignatureW(h.handle(), sig.data(), 64, key, nullptr, 0))
            err = GetLastError();
    }
    CryptDestroyKey(key);
    return err;
}

VerifyContext::~VerifyContext() {
    if (owned_ && prov_) CryptReleaseContext(prov_, 0);
}

HCRYPTPROV VerifyContext::Get(HCRYPTPROV given, DWORD* error) {
    if (given) return given;
    if (prov_) return prov_;
    if (!CryptAcquireContextW(&prov_, nullptr, nullptr, PROV_GOST_2001_DH,
                              CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
        prov_ = 0;
        *error = GetLastError();
        return 0;
    }
    owned_ = true;
    return prov_;
}

// ---- Signed structures -----------------------------------------------------------------------

//   SEQUENCE {
//     tbs                 (certificate, CRL or request info)
//     signatureAlgorithm  AlgorithmIdentifier
//     signature           BIT STRING }
DWORD SignToBeSigned(HCRYPTPROV prov, DWORD key_spec, const CRYPT_ALGORITHM_IDENTIFIER* alg,
                     der::Bytes tbs, bool sign, std::vector<uint8_t>* out) {
    DWORD err = ResolveSignatureAlgorithm(alg);
    if (err != ERROR_SUCCESS) return err;
    Signature wire{};
    if (sign) {
        err = SignParts(prov, key_spec, {tbs}, &wire);
        if (err != ERROR_SUCCESS) return err;
    }
    der::Writer w;
    w.Begin(der::kSequence);
    w.AddRaw(tbs);
    AddAlgorithmIdentifier(&w, kOidGostR3411R3410El, {}, true);
    w.AddBitString(wire);
    w.End();
    return w.Finish(out) ? ERROR_SUCCESS : static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
}

namespace {

struct EncoderTable {
    std::mutex lock;
    std::vector<std::pair<uintptr_t, ToBeSignedEncoder>> entries;
};

EncoderTable& Encoders() {
    static EncoderTable table;
    return table;
}

}  // namespace

void RegisterToBeSignedEncoder(LPCSTR type, ToBeSignedEncoder encoder) {
    EncoderTable& t = Encoders();
    std::lock_guard<std::mutex> lock(t.lock);
    t.entries.emplace_back(reinterpret_cast<uintptr_t>(type), encoder);
}

ToBeSignedEncoder FindToBeSignedEncoder(LPCSTR type) {
    EncoderTable& t = Encoders();
    std::lock_guard<std::mutex> lock(t.lock);
    for (const auto& [id, encoder] : t.entries)
        if (id == reinterpret_cast<uintptr_t>(type)) return encoder;
    return nullptr;
}

BOOL OutputBytes(const void* data, size_t size, void* out, DWORD* pcb) {
    if (size > 0xFFFFFFFFu) return FailWith(CRYPT_E_BAD_LEN);
    if (out == nullptr) {
        *pcb = static_cast<DWORD>(size);
        return TRUE;
    }
    if (*pcb < size) {
        *pcb = static_cast<DWORD>(size);
        return FailWith(ERROR_MORE_DATA);
    }
    if (size) std::memcpy(out, data, size);
    *pcb = static_cast<DWORD>(size);
    return TRUE;
}

BOOL FailWith(long long err) {
    SetLastError(static_cast<DWORD>(err));
    return FALSE;
}

}  // namespace platform::crypt32
