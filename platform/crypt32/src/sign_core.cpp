// sign_core.cpp — the GOST algorithm table, provider hashing and signing, and the signed
// form of to-be-signed structures.
#include "sign_core.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <mutex>
#include <utility>

namespace platform::crypt32 {

namespace {

bool OneOf(std::string_view oid, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), oid) != set.end();
}

// 2001 keeps what it always wrote: {1.2.643.2.2.3, NULL} in X.509 and 1.2.643.2.2.19 in CMS.
// 2012 writes what OpenSSL's engine writes: .3.2 / .3.3 without parameters (RFC 9215) in X.509
// and the key OID in SignerInfo; GnuTLS's .3.2 / .3.3 there are read too.
const GostAlgorithm kAlgorithms[] = {
    {.kind = GostKind::k2001,
     .name = "GOST R 34.10-2001",
     .key_oids = {"1.2.643.2.2.19", "1.2.643.2.2.98"},
     .digest_oids = {"1.2.643.2.2.9", "1.2.643.2.2.3", "1.2.643.2.2.4"},
     .hash_alg = CALG_GR3411,
     .signature_oids = {"1.2.643.2.2.3", "1.2.643.2.2.4", "1.2.643.2.2.19"},
     .x509_signature_oid = "1.2.643.2.2.3",
     .x509_signature_null = true,
     .cms_signature_oid = "1.2.643.2.2.19",
     .signature_size = 64,
     .digest_size = 32,
     .key_size = 64,
     .blob_bitlen = 512,
     .signature_key_alg = CALG_GR3410EL,
     .exchange_key_alg = CALG_DH_EL_SF,
     .ephemeral_key_alg = CALG_DH_EL_EPHEM},
    {.kind = GostKind::k2012_256,
     .name = "GOST R 34.10-2012 256 bit",
     .key_oids = {"1.2.643.7.1.1.1.1", nullptr},
     .digest_oids = {"1.2.643.7.1.1.2.2", nullptr, nullptr},
     .hash_alg = CALG_GR3411_2012_256,
     .signature_oids = {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.3.2", nullptr},
     .x509_signature_oid = "1.2.643.7.1.1.3.2",
     .x509_signature_null = false,
     .cms_signature_oid = "1.2.643.7.1.1.1.1",
     .signature_size = 64,
     .digest_size = 32,
     .key_size = 64,
     .blob_bitlen = 512,
     .signature_key_alg = CALG_GR3410_12_256,
     .exchange_key_alg = CALG_DH_GR3410_12_256_SF,
     .ephemeral_key_alg = CALG_DH_GR3410_12_256_EPHEM},
    {.kind = GostKind::k2012_512,
     .name = "GOST R 34.10-2012 512 bit",
     .key_oids = {"1.2.643.7.1.1.1.2", nullptr},
     .digest_oids = {"1.2.643.7.1.1.2.3", nullptr, nullptr},
     .hash_alg = CALG_GR3411_2012_512,
     .signature_oids = {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.3.3", nullptr},
     .x509_signature_oid = "1.2.643.7.1.1.3.3",
     .x509_signature_null = false,
     .cms_signature_oid = "1.2.643.7.1.1.1.2",
     .signature_size = 128,
     .digest_size = 64,
     .key_size = 128,
     .blob_bitlen = 1024,
     .signature_key_alg = CALG_GR3410_12_512,
     .exchange_key_alg = CALG_DH_GR3410_12_512_SF,
     .ephemeral_key_alg = CALG_DH_GR3410_12_512_EPHEM},
};

// TC26-256-B, -C and -D are the CryptoPro-A, -B and -C curves under other names.
const GostParamSet kParamSets[] = {
    {"1.2.643.2.2.35.1", "CryptoPro-A", "1.2.643.2.2.35.1", true, 64},
    {"1.2.643.2.2.35.2", "CryptoPro-B", "1.2.643.2.2.35.2", true, 64},
    {"1.2.643.2.2.35.3", "CryptoPro-C", "1.2.643.2.2.35.3", true, 64},
    {"1.2.643.2.2.36.0", "CryptoPro-XchA", "1.2.643.2.2.35.1", true, 64},
    {"1.2.643.2.2.36.1", "CryptoPro-XchB", "1.2.643.2.2.35.3", true, 64},
    {"1.2.643.7.1.2.1.1.1", "TC26-256-A", "1.2.643.7.1.2.1.1.1", false, 64},
    {"1.2.643.7.1.2.1.1.2", "TC26-256-B", "1.2.643.2.2.35.1", false, 64},
    {"1.2.643.7.1.2.1.1.3", "TC26-256-C", "1.2.643.2.2.35.2", false, 64},
    {"1.2.643.7.1.2.1.1.4", "TC26-256-D", "1.2.643.2.2.35.3", false, 64},
    {"1.2.643.7.1.2.1.2.1", "TC26-512-A", "1.2.643.7.1.2.1.2.1", false, 128},
    {"1.2.643.7.1.2.1.2.2", "TC26-512-B", "1.2.643.7.1.2.1.2.2", false, 128},
    {"1.2.643.7.1.2.1.2.3", "TC26-512-C", "1.2.643.7.1.2.1.2.3", false, 128},
};

template <size_t N>
bool Names(const char* const (&list)[N], std::string_view oid) {
    if (oid.empty()) return false;
    for (const char* o : list)
        if (o != nullptr && oid == o) return true;
    return false;
}

}  // namespace

const GostAlgorithm* GostAlgorithms(size_t* count) {
    *count = std::size(kAlgorithms);
    return kAlgorithms;
}

const GostAlgorithm* GostAlgorithmOf(GostKind kind) {
    for (const GostAlgorithm& a : kAlgorithms)
        if (a.kind == kind) return &a;
    return nullptr;
}

const GostAlgorithm* GostAlgorithmByKeyOid(std::string_view oid) {
    for (const GostAlgorithm& a : kAlgorithms)
        if (Names(a.key_oids, oid)) return &a;
    return nullptr;
}

const GostAlgorithm* GostAlgorithmBySignatureOid(std::string_view oid) {
    for (const GostAlgorithm& a : kAlgorithms)
        if (Names(a.signature_oids, oid)) return &a;
    return nullptr;
}

const GostAlgorithm* GostAlgorithmByDigestOid(std::string_view oid) {
    for (const GostAlgorithm& a : kAlgorithms)
        if (Names(a.digest_oids, oid)) return &a;
    return nullptr;
}

const GostAlgorithm* GostAlgorithmByKeyAlg(ALG_ID alg) {
    for (const GostAlgorithm& a : kAlgorithms)
        if (alg != 0 &&
            (alg == a.signature_key_alg || alg == a.exchange_key_alg || alg == a.ephemeral_key_alg))
            return &a;
    return nullptr;
}

const GostAlgorithm* GostAlgorithmByHashAlg(ALG_ID alg) {
    for (const GostAlgorithm& a : kAlgorithms)
        if (alg == a.hash_alg) return &a;
    return nullptr;
}

const GostParamSet* GostParamSetByOid(std::string_view oid) {
    for (const GostParamSet& p : kParamSets)
        if (oid == p.oid) return &p;
    return nullptr;
}

DWORD KeyAlgorithmOf(HCRYPTPROV prov, DWORD key_spec, const GostAlgorithm** alg) {
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(prov, key_spec, &key)) return GetLastError();
    ALG_ID id = 0;
    DWORD size = sizeof id;
    DWORD err = ERROR_SUCCESS;
    if (!CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&id), &size, 0))
        err = GetLastError();
    CryptDestroyKey(key);
    if (err != ERROR_SUCCESS) return err;
    *alg = size == sizeof id ? GostAlgorithmByKeyAlg(id) : nullptr;
    return *alg ? ERROR_SUCCESS : static_cast<DWORD>(NTE_BAD_ALGID);
}

bool IsGostDigestOid(std::string_view oid) {
    return OneOf(oid, {"1.2.643.2.2.9", "1.2.643.2.2.3", "1.2.643.2.2.4"});
}

bool IsGostSignatureOid(std::string_view oid) {
    return OneOf(oid, {"1.2.643.2.2.3", "1.2.643.2.2.4", "1.2.643.2.2.19"});
}

bool IsGostPublicKeyOid(std::string_view oid) {
    return OneOf(oid, {"1.2.643.2.2.19", "1.2.643.2.2.98"});
}

DWORD ResolveSignatureAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER* alg, const GostAlgorithm** row) {
    if (alg == nullptr || alg->pszObjId == nullptr || alg->pszObjId[0] == 0)
        return static_cast<DWORD>(NTE_BAD_ALGID);
    const GostAlgorithm* found = GostAlgorithmBySignatureOid(alg->pszObjId);
    if (found == nullptr) return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    if (row) *row = found;
    return ERROR_SUCCESS;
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

bool AddX509SignatureAlgorithm(der::Writer* w, std::string_view oid) {
    const GostAlgorithm* row = GostAlgorithmBySignatureOid(oid);
    if (row == nullptr) return false;
    AddAlgorithmIdentifier(w, row->x509_signature_oid, {}, row->x509_signature_null);
    return true;
}

// The provider writes the bytes as one little-endian number pair r, s; the wire form is s‖r
// with each half big-endian — which is exactly the whole array reversed, at either size.
Signature WireFromProviderSignature(der::Bytes provider) {
    return Signature(provider.rbegin(), provider.rend());
}

Signature ProviderFromWireSignature(der::Bytes wire) {
    return Signature(wire.rbegin(), wire.rend());
}

// ---- Provider hashing ------------------------------------------------------------------------

ProviderHash::~ProviderHash() {
    if (hash_) CryptDestroyHash(hash_);
}

DWORD ProviderHash::Create(HCRYPTPROV prov, ALG_ID alg) {
    const GostAlgorithm* row = GostAlgorithmByHashAlg(alg);
    if (row == nullptr) return static_cast<DWORD>(NTE_BAD_ALGID);
    if (!CryptCreateHash(prov, alg, 0, 0, &hash_)) {
        hash_ = 0;
        return GetLastError();
    }
    size_ = row->digest_size;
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

DWORD ProviderHash::Value(std::vector<uint8_t>* out) {
    out->assign(size_, 0);
    DWORD size = static_cast<DWORD>(size_);
    if (!CryptGetHashParam(hash_, HP_HASHVAL, out->data(), &size, 0)) return GetLastError();
    return size == size_ ? ERROR_SUCCESS : static_cast<DWORD>(NTE_BAD_HASH);
}

DWORD DigestParts(HCRYPTPROV prov, ALG_ID hash_alg, std::initializer_list<der::Bytes> parts,
                  std::vector<uint8_t>* out) {
    ProviderHash h;
    DWORD err = h.Create(prov, hash_alg);
    for (der::Bytes p : parts)
        if (err == ERROR_SUCCESS) err = h.Add(p);
    if (err == ERROR_SUCCESS) err = h.Value(out);
    return err;
}

DWORD SignParts(HCRYPTPROV prov, DWORD key_spec, const GostAlgorithm& alg,
                std::initializer_list<der::Bytes> parts, Signature* wire) {
    ProviderHash h;
    DWORD err = h.Create(prov, alg.hash_alg);
    for (der::Bytes p : parts)
        if (err == ERROR_SUCCESS) err = h.Add(p);
    if (err != ERROR_SUCCESS) return err;
    uint8_t sig[128];
    DWORD size = static_cast<DWORD>(alg.signature_size);
    if (!CryptSignHashW(h.handle(), key_spec, nullptr, 0, sig, &size)) return GetLastError();
    if (size != alg.signature_size) return static_cast<DWORD>(NTE_BAD_SIGNATURE);
    *wire = WireFromProviderSignature(der::Bytes(sig, size));
    return ERROR_SUCCESS;
}

DWORD VerifyParts(HCRYPTPROV prov, const CERT_PUBLIC_KEY_INFO* spki, ALG_ID hash_alg,
                  std::initializer_list<der::Bytes> parts, der::Bytes wire) {
    const GostAlgorithm* key_row = spki && spki->Algorithm.pszObjId
                                       ? GostAlgorithmByKeyOid(spki->Algorithm.pszObjId)
                                       : nullptr;
    if (key_row == nullptr) return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    // A digest of another kind than the key, or a signature of another size, cannot be the
    // key's signature: it does not verify.
    if (key_row->hash_alg != hash_alg || wire.size() != key_row->signature_size)
        return static_cast<DWORD>(NTE_BAD_SIGNATURE);
    HCRYPTKEY key = 0;
    if (!CryptImportPublicKeyInfoEx(prov, X509_ASN_ENCODING,
                                    const_cast<PCERT_PUBLIC_KEY_INFO>(spki), 0, 0, nullptr, &key))
        return GetLastError();
    ProviderHash h;
    DWORD err = h.Create(prov, hash_alg);
    for (der::Bytes p : parts)
        if (err == ERROR_SUCCESS) err = h.Add(p);
    if (err == ERROR_SUCCESS) {
        Signature sig = ProviderFromWireSignature(wire);
        if (!CryptVerifySignatureW(h.handle(), sig.data(), static_cast<DWORD>(sig.size()), key,
                                   nullptr, 0))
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
    const GostAlgorithm* asked = nullptr;
    DWORD err = ResolveSignatureAlgorithm(alg, &asked);
    if (err != ERROR_SUCCESS) return err;
    // The key says which hash and size; a key that cannot be asked (no such pair) fails at
    // signing as before, so the size of a 2001 structure is still known without one.
    const GostAlgorithm* key_row = nullptr;
    err = KeyAlgorithmOf(prov, key_spec, &key_row);
    if (err != ERROR_SUCCESS) {
        if (sign) return err;
        key_row = asked;
    }
    if (key_row->kind != asked->kind) return static_cast<DWORD>(NTE_BAD_ALGID);
    Signature wire(key_row->signature_size, 0);
    if (sign) {
        err = SignParts(prov, key_spec, *key_row, {tbs}, &wire);
        if (err != ERROR_SUCCESS) return err;
    }
    der::Writer w;
    w.Begin(der::kSequence);
    w.AddRaw(tbs);
    AddAlgorithmIdentifier(&w, key_row->x509_signature_oid, {}, key_row->x509_signature_null);
    w.AddBitString(wire);
    w.End();
    return w.Finish(out) ? ERROR_SUCCESS : static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
}

//   SEQUENCE { tbs, signatureAlgorithm, signature BIT STRING }
DWORD VerifySignedStructure(HCRYPTPROV prov, der::Bytes encoded, const CERT_PUBLIC_KEY_INFO* spki) {
    der::Reader outer(encoded), r, tbs_contents, alg;
    der::Bytes tbs, oid_bytes, bits;
    unsigned unused = 0;
    std::string oid;
    if (!outer.ReadElement(der::kSequence, &r) || !outer.empty() ||
        !r.ReadElement(der::kSequence, &tbs_contents, &tbs) ||
        !r.ReadElement(der::kSequence, &alg) || !alg.ReadOid(&oid_bytes) ||
        !der::OidToText(oid_bytes, &oid) || !r.ReadBitString(&bits, &unused) || !r.empty())
        return static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
    const GostAlgorithm* sig_row = GostAlgorithmBySignatureOid(oid);
    if (sig_row == nullptr) return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    const GostAlgorithm* key_row = spki && spki->Algorithm.pszObjId
                                       ? GostAlgorithmByKeyOid(spki->Algorithm.pszObjId)
                                       : nullptr;
    if (key_row == nullptr) return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    if (unused != 0 || sig_row->kind != key_row->kind) return static_cast<DWORD>(NTE_BAD_SIGNATURE);
    return VerifyParts(prov, spki, sig_row->hash_alg, {tbs}, bits);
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
    if (size > 0xFFFFFFFFu) return Fail(CRYPT_E_BAD_LEN);
    return CopyOut(data, static_cast<DWORD>(size), out, pcb);
}

}  // namespace platform::crypt32
