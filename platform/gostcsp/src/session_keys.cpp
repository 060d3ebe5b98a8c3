// session_keys.cpp — session, ephemeral and agreement keys: content keys in CFB and the 2015
// modes, VKO agreement, the key wraps of SIMPLEBLOB and KEXP15 blobs, private key import.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "provider.h"

namespace gostcsp {

// OidText: a NUL-terminated narrow OID from a caller's buffer, read no further than its
// terminator (and never past 64 bytes); false when it is longer.
bool OidText(const BYTE* p, std::string* out) {
    for (size_t i = 0; i < 64; ++i) {
        if (p[i] == 0) {
            out->assign(reinterpret_cast<const char*>(p), i);
            return true;
        }
    }
    return false;
}

BOOL OutputText(const char* text, BYTE* out, DWORD* pcb) {
    return CopyOut(text, DWORD(std::strlen(text) + 1), out, pcb);
}

bool IsZero(const uint8_t* p, size_t n) {
    uint8_t any = 0;
    for (size_t i = 0; i < n; ++i) any |= p[i];
    return any == 0;
}

// RandomUkm: a fresh non-zero UKM.
void RandomUkm(uint8_t ukm[8]) {
    do RandomBytes(ukm, 8);
    while (IsZero(ukm, 8));
}

std::shared_ptr<Key> NewSessionKey(const std::shared_ptr<Context>& context,
                                   const CipherParamSet& set, bool exportable) {
    auto key = std::make_shared<Key>();
    key->context = context;
    key->kind = KeyKind::kSession;
    key->alg = CALG_G28147;
    key->cipher = &set;
    key->exportable = exportable;
    if (!key->secret.Allocate(32)) return nullptr;
    RandomBytes(key->iv, sizeof(key->iv));
    return key;
}

// EnsureGenerated: makes an ephemeral key's pair on its parameter set if not yet done. Caller
// holds the key's mutex.
BOOL EnsureGenerated(Key& k) {
    if (k.kind != KeyKind::kEphemeral || k.generated) return TRUE;
    if (!GenerateEphemeral(*k.curve, &k.priv, k.pub)) return Fail(NTE_NO_MEMORY);
    k.params = EncodeParams(*k.curve, k.gost2012);
    k.generated = true;
    return TRUE;
}
namespace {

// AgreementKek: the KEK of `agree` for `ukm` (VKO once per UKM, then kept), or null + last
// error. Caller holds the agreement key's mutex; the bytes stay in the key.
const uint8_t* AgreementKek(Key& agree, const uint8_t ukm[8]) {
    if (agree.kek.size() == 32 && std::memcmp(agree.kek_ukm, ukm, 8) == 0) return agree.kek.data();
    if (IsZero(ukm, 8)) {
        SetLastError(DWORD(NTE_BAD_DATA));
        return nullptr;
    }
    // 2001: GOST R 34.11-94 of the agreed point; 2012: Streebog-256 of it (RFC 7836).
    const bool ok =
        agree.kek.Allocate(32) &&
        (agree.gost2012 ? Vko2012_256(*agree.curve, agree.priv, agree.pub, ukm, agree.kek.data())
                        : Vko(*agree.curve, agree.priv, agree.pub, ukm, agree.kek.data()));
    if (!ok) {
        agree.kek.Allocate(0);
        SetLastError(DWORD(NTE_FAIL));
        return nullptr;
    }
    std::memcpy(agree.kek_ukm, ukm, 8);
    return agree.kek.data();
}

// The SIMPLEBLOB of wincrypt_provider.h: fixed part, then two DER OIDs.
const size_t kSimpleBlobFixed = 60;

// ReadCipherOid: one DER OID at p[*pos..size) naming a parameter set; advances on success.
const CipherParamSet* ReadCipherOid(const uint8_t* p, size_t size, size_t* pos) {
    if (size - *pos < 2 || p[*pos] != 0x06 || p[*pos + 1] >= 0x80) return nullptr;
    size_t n = 2 + size_t(p[*pos + 1]);
    if (size - *pos < n) return nullptr;
    const CipherParamSet* set = CipherByDer(p + *pos, n);
    if (set) *pos += n;
    return set;
}

}  // namespace
BOOL ExportSimpleBlob(Key& session, Key& agree, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    std::scoped_lock lock(session.mutex, agree.mutex);
    // 2015 content keys come only in; KEG agreement keys only unwrap.
    if (!session.exportable || session.alg != CALG_G28147) return Fail(NTE_BAD_KEY_STATE);
    if (agree.Keg()) return Fail(NTE_BAD_KEY);
    const CipherParamSet& wrap = *agree.cipher;
    const CipherParamSet& content = *session.cipher;
    const DWORD size = DWORD(kSimpleBlobFixed + wrap.der_size + content.der_size);
    if (pbData == nullptr || *pdwDataLen < size) {
        BOOL query = pbData == nullptr;
        *pdwDataLen = size;
        return query ? TRUE : Fail(ERROR_MORE_DATA);
    }
    if (!agree.has_ukm) {
        RandomUkm(agree.ukm);
        agree.has_ukm = true;
    }
    const uint8_t* kek = AgreementKek(agree, agree.ukm);
    if (!kek) return FALSE;
    std::vector<uint8_t> blob(size);
    blob[0] = SIMPLEBLOB;
    blob[1] = CUR_BLOB_VERSION;
    PutLe32(&blob[4], CALG_G28147);
    PutLe32(&blob[8], G28147_SIMPLEBLOB_MAGIC);
    PutLe32(&blob[12], agree.alg);
    std::memcpy(&blob[16], agree.ukm, 8);
    if (!WrapKey(agree.alg != CALG_SIMPLE_EXPORT, kek, agree.ukm, wrap, session.secret.data(),
                 &blob[24], &blob[56]))
        return Fail(NTE_FAIL);
    std::memcpy(&blob[60], wrap.der, wrap.der_size);
    std::memcpy(&blob[60 + wrap.der_size], content.der, content.der_size);
    return CopyOut(blob.data(), size, pbData, pdwDataLen);
}

namespace {

// The KEXP15 SIMPLEBLOB of wincrypt_provider.h: header, magic, wrap, h, KExp15 output.
const size_t kKexpBlobFixed = 48;

// ImportKexpBlob: KImp15 under K_Exp_MAC ‖ K_Exp_ENC = KEG(d, Q, h).
BOOL ImportKexpBlob(const std::shared_ptr<Context>& c, const BYTE* p, DWORD size, Key& agree,
                    HCRYPTKEY* phKey) {
    const ALG_ID content = GetLe32(p + 4), wrap = GetLe32(p + 12);
    const bool kuznyechik = content == CALG_GR3412_2015_K;
    if ((!kuznyechik && content != CALG_GR3412_2015_M) ||
        wrap != (kuznyechik ? CALG_KEXP_2015_K : CALG_KEXP_2015_M))
        return Fail(NTE_BAD_DATA);
    const size_t block = kuznyechik ? 16 : 8;
    if (size != kKexpBlobFixed + BlockCipher::kKeySize + block) return Fail(NTE_BAD_DATA);
    if (!agree.gost2012) return Fail(NTE_BAD_KEY);  // KEG is of 2012 keys
    auto key = std::make_shared<Key>();
    key->context = c;
    key->kind = KeyKind::kSession;
    key->alg = content;
    key->mode = CRYPT_MODE_CTR_ACPKM;
    if (!key->secret.Allocate(BlockCipher::kKeySize)) return Fail(NTE_NO_MEMORY);
    SecretBuffer keys;
    if (!keys.Allocate(64)) return Fail(NTE_NO_MEMORY);
    const uint8_t* h = p + 16;
    {
        std::lock_guard<std::mutex> lock(agree.mutex);
        if (!Keg(*agree.curve, agree.priv, agree.pub, h, keys.data())) return Fail(NTE_FAIL);
    }
    const CipherKind kind = kuznyechik ? CipherKind::kKuznyechik : CipherKind::kMagma;
    if (!KImp15(kind, p + kKexpBlobFixed, size - kKexpBlobFixed, keys.data(), keys.data() + 32,
                h + 24, block / 2, key->secret.data(), BlockCipher::kKeySize))
        return Fail(NTE_BAD_SIGNATURE);
    return AddKeyHandle(std::move(key), phKey);
}

}  // namespace
BOOL ImportSimpleBlob(const std::shared_ptr<Context>& c, const BYTE* p, DWORD size, Key& agree,
                      DWORD dwFlags, HCRYPTKEY* phKey) {
    if (agree.kind != KeyKind::kAgreement) return Fail(NTE_BAD_KEY);
    if (dwFlags & ~DWORD(CRYPT_EXPORTABLE)) return Fail(NTE_BAD_FLAGS);
    if (size >= kKexpBlobFixed && p[1] == CUR_BLOB_VERSION &&
        GetLe32(p + 8) == GR3412_KEXP15_MAGIC) {
        if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);  // such keys stay in
        return ImportKexpBlob(c, p, size, agree, phKey);
    }
    if (size < kSimpleBlobFixed || p[1] != CUR_BLOB_VERSION || GetLe32(p + 4) != CALG_G28147 ||
        GetLe32(p + 8) != G28147_SIMPLEBLOB_MAGIC)
        return Fail(NTE_BAD_DATA);
    const ALG_ID wrap_alg = GetLe32(p + 12);
    if (wrap_alg != CALG_PRO_EXPORT && wrap_alg != CALG_PRO12_EXPORT &&
        wrap_alg != CALG_SIMPLE_EXPORT)
        return Fail(NTE_BAD_DATA);
    const uint8_t* ukm = p + 16;
    size_t pos = kSimpleBlobFixed;
    const CipherParamSet* wrap = ReadCipherOid(p, size, &pos);
    const CipherParamSet* content = wrap ? ReadCipherOid(p, size, &pos) : nullptr;
    if (!content || pos != size || IsZero(ukm, 8)) return Fail(NTE_BAD_DATA);

    auto key = NewSessionKey(c, *content, (dwFlags & CRYPT_EXPORTABLE) != 0);
    if (!key) return Fail(NTE_NO_MEMORY);
    {
        std::lock_guard<std::mutex> lock(agree.mutex);
        const uint8_t* kek = AgreementKek(agree, ukm);
        if (!kek) return FALSE;
        switch (UnwrapKey(wrap_alg != CALG_SIMPLE_EXPORT, kek, ukm, *wrap, p + 24, p + 56,
                          key->secret.data())) {
            case Unwrapped::kOk:
                break;
            case Unwrapped::kBadMac:
                return Fail(NTE_BAD_SIGNATURE);
            case Unwrapped::kFailed:
                return Fail(NTE_FAIL);
        }
    }
    return AddKeyHandle(std::move(key), phKey);
}

// ParsePublicKeyBlob: the PUBLICKEYBLOB layout; sets the algorithm, curve, parameters and key.
BOOL ParsePublicKeyBlob(const BYTE* pbData, DWORD dwDataLen, Key* key) {
    gostblob::PublicKey blob;
    KeyAlg kind;
    if (!gostblob::Split(gostblob::Bytes(pbData, dwDataLen), &blob) ||
        !ClassifyKeyAlg(blob.alg, &kind) || blob.key.size() != 2 * kind.size)
        return Fail(NTE_BAD_DATA);
    const Curve* curve = nullptr;
    size_t used = 0;
    if (!DecodeParams(blob.params.data(), blob.params.size(), kind.gost2012, kind.size, &curve,
                      &used))
        return Fail(NTE_BAD_DATA);
    key->alg = blob.alg;
    key->gost2012 = kind.gost2012;
    key->curve = curve;
    key->params.assign(blob.params.begin(), blob.params.end());
    std::memcpy(key->pub, blob.key.data(), blob.key.size());
    if (!PointIsValid(*curve, key->pub)) return Fail(NTE_BAD_PUBLIC_KEY);
    return TRUE;
}

// NewAgreementKey: our private key `mine` (the container's exchange key or an ephemeral key)
// with the peer's public key, which must be of the same algorithm and lie on the same curve.
BOOL NewAgreementKey(const std::shared_ptr<Context>& c, Key& mine, const Key& peer,
                     HCRYPTKEY* phKey) {
    auto agree = std::make_shared<Key>();
    agree->context = c;
    agree->kind = KeyKind::kAgreement;
    agree->gost2012 = peer.gost2012;
    agree->alg = peer.gost2012 ? CALG_PRO12_EXPORT : CALG_PRO_EXPORT;
    // 2012 keys wrap with TC26-Z, as the 2012 profiles ask.
    agree->cipher =
        peer.gost2012 ? CipherByOid(kTc26ZOid, sizeof(kTc26ZOid) - 1) : &DefaultCipher();
    if (!agree->cipher) return Fail(NTE_FAIL);
    agree->params = peer.params;
    std::memcpy(agree->pub, peer.pub, 2 * peer.size());
    if (mine.kind == KeyKind::kContainer && mine.spec == AT_KEYEXCHANGE) {
        StoredKey stored;
        DWORD err = LoadPrivateKey(*mine.context, AT_KEYEXCHANGE, &stored);
        if (err != ERROR_SUCCESS) return Fail(err);
        if (stored.gost2012 != peer.gost2012) return Fail(NTE_BAD_PUBLIC_KEY);
        agree->curve = CurveByOidText(stored.paramset);
        agree->priv = std::move(stored.priv);
    } else if (mine.kind == KeyKind::kEphemeral) {
        std::lock_guard<std::mutex> lock(mine.mutex);
        if (mine.gost2012 != peer.gost2012) return Fail(NTE_BAD_PUBLIC_KEY);
        if (!EnsureGenerated(mine)) return FALSE;
        agree->curve = mine.curve;
        if (!agree->priv.Allocate(mine.priv.size())) return Fail(NTE_NO_MEMORY);
        std::memcpy(agree->priv.data(), mine.priv.data(), mine.priv.size());
    } else {
        return Fail(NTE_BAD_KEY);  // a signature key, a public key, a session key
    }
    if (!agree->curve || agree->priv.size() != agree->curve->size) return Fail(NTE_BAD_KEYSET);
    if (agree->curve->size != peer.size() || !SameCurve(*agree->curve, *peer.curve))
        return Fail(NTE_BAD_PUBLIC_KEY);
    return AddKeyHandle(std::move(agree), phKey);
}

// ImportPrivateKeyBlob: a key pair into the context's container (layout in wincrypt_provider.h).
BOOL ImportPrivateKeyBlob(Context& c, const BYTE* p, DWORD size, DWORD dwFlags,
                          const std::shared_ptr<Context>& owner, HCRYPTKEY* phKey) {
    if (dwFlags & ~DWORD(CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED)) return Fail(NTE_BAD_FLAGS);
    if (c.verify) return Fail(NTE_BAD_KEYSET);
    if (size < kBlobHeader) return Fail(NTE_BAD_DATA);
    KeyAlg kind;
    if (p[1] != CUR_BLOB_VERSION || !ClassifyKeyAlg(GetLe32(p + 4), &kind) || kind.spec == 0 ||
        GetLe32(p + 8) != GR3410_2001_PRIVATEKEY_MAGIC || GetLe32(p + 12) != 16 * kind.size)
        return Fail(NTE_BAD_DATA);
    const Curve* curve = nullptr;
    size_t used = 0;
    // A container's 2001 keys are signed with on Nettle's curve: CryptoPro-A / XchA only.
    if (!DecodeParams(p + kBlobHeader, size - kBlobHeader, kind.gost2012, kind.size, &curve,
                      &used) ||
        (!kind.gost2012 && !curve->nettle) || size - kBlobHeader - used != kind.size)
        return Fail(NTE_BAD_DATA);
    StoredKey stored;
    stored.spec = kind.spec;
    stored.gost2012 = kind.gost2012;
    stored.paramset = curve->oid;
    stored.flags = dwFlags;
    stored.pub_size = 2 * kind.size;
    if (!stored.priv.Allocate(kind.size)) return Fail(NTE_NO_MEMORY);
    std::memcpy(stored.priv.data(), p + kBlobHeader + used, kind.size);
    if (!PublicFromPrivate(*curve, stored.priv, stored.pub)) return Fail(NTE_BAD_DATA);
    DWORD err = AddContainerKey(c, &stored);
    if (err != ERROR_SUCCESS) return Fail(err);
    auto key = KeyFromStore(owner, stored);
    if (!key) return FALSE;
    return AddKeyHandle(std::move(key), phKey);
}

namespace {

// Start2015: a 2015 content key's stream — CTR-ACPKM under the key itself, or for the -omac
// form under K_enc with an OMAC under K_mac beside it. Caller holds the key's mutex.
bool Start2015(Key& k) {
    const size_t half = k.Block2015() / 2;
    const size_t section = k.alg == CALG_GR3412_2015_K ? kKuznyechikCmsSection : kMagmaCmsSection;
    k.has_cms_mac = false;
    if (k.mode != CRYPT_MODE_CTR_ACPKM_OMAC)
        return k.ctr.Start(*NewCipher(k.Kind2015(), k.secret.data()), k.iv2015, half, section);
    SecretBuffer keys;
    if (!keys.Allocate(64) ||
        !OmacContentKeys(k.secret.data(), k.iv2015 + half, keys.data(), keys.data() + 32))
        return false;
    k.omac.Start(*NewCipher(k.Kind2015(), keys.data() + 32));
    return k.ctr.Start(*NewCipher(k.Kind2015(), keys.data()), k.iv2015, half, section);
}

// Crypt2015: one step of a 2015 content key's stream; its Final ends the MAC too.
BOOL Crypt2015(Key& k, bool encrypt, BOOL final, BYTE* data, DWORD n) {
    if (!k.ctr.Started()) {
        if (!Start2015(k)) return Fail(NTE_FAIL);
        k.encrypting = encrypt;
    } else if (k.encrypting != encrypt) {
        return Fail(NTE_BAD_KEY_STATE);
    }
    const bool mac = k.mode == CRYPT_MODE_CTR_ACPKM_OMAC;
    if (encrypt && mac) k.omac.Update(data, n);
    k.ctr.Update(data, data, n);
    if (!encrypt && mac) k.omac.Update(data, n);
    if (final) {
        if (mac) {
            // The MAC goes out encrypted by the stream's next bytes.
            const size_t b = k.Block2015();
            if (!k.omac.Final(k.cms_mac, b) || !k.ctr.Update(k.cms_mac, k.cms_mac, b)) {
                k.ctr.Final();
                return Fail(NTE_FAIL);
            }
            k.has_cms_mac = true;
        }
        k.ctr.Final();
    }
    return TRUE;
}

}  // namespace
// Crypt: one CryptEncrypt / CryptDecrypt step on a session key, hashing the plaintext too.
BOOL Crypt(Key& k, Hash* h, bool encrypt, BOOL final, BYTE* data, DWORD n) {
    std::lock_guard<std::mutex> lock(k.mutex);
    if (k.Is2015()) {
        std::unique_lock<std::mutex> hash_lock;
        if (h) {
            hash_lock = std::unique_lock<std::mutex>(h->mutex);
            if (h->finished) return Fail(NTE_BAD_HASH_STATE);
            if (encrypt && n) h->Update(data, n);
        }
        BOOL ok = Crypt2015(k, encrypt, final, data, n);
        if (ok && h && !encrypt && n) h->Update(data, n);
        return ok;
    }
    if (k.stream.active() && k.encrypting != encrypt) return Fail(NTE_BAD_KEY_STATE);
    std::unique_lock<std::mutex> hash_lock;
    if (h) {
        hash_lock = std::unique_lock<std::mutex>(h->mutex);
        if (h->finished) return Fail(NTE_BAD_HASH_STATE);
    }
    if (!k.stream.active()) {
        if (!k.stream.Start(k.secret.data(), k.iv, *k.cipher)) return Fail(NTE_FAIL);
        k.encrypting = encrypt;
    }
    auto hash = [&] {
        if (h && n != 0) h->Update(data, n);
    };
    if (encrypt) hash();
    if (!(encrypt ? k.stream.Encrypt(data, n) : k.stream.Decrypt(data, n))) {
        k.stream.Close();
        return Fail(NTE_FAIL);
    }
    if (!encrypt) hash();
    if (final) k.stream.Close();
    return TRUE;
}

}  // namespace gostcsp
