// The GOST provider module (type 75): its entry points, the provider table, the signature
// resource and self-registration. The objects behind the handles and the parts the entry
// points call are in provider.h.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "provider.h"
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

// ---- Entry points ----------------------------------------------------------------------------

BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCWSTR pszContainer, DWORD dwFlags) {
    InitCrypto();
    *phProv = 0;
    if (dwFlags & CRYPT_MACHINE_KEYSET) return Fail(NTE_BAD_FLAGS);  // keys are per profile only
    const DWORD action = dwFlags & (CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET);
    auto context = std::make_shared<Context>();
    context->silent = (dwFlags & CRYPT_SILENT) != 0;
    if (action == CRYPT_VERIFYCONTEXT) {
        context->verify = true;
    } else {
        std::u16string name = pszContainer ? std::u16string(pszContainer) : std::u16string();
        // The enumerated form names the same container.
        const std::u16string prefix = kReaderPrefix;
        if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
        if (name.empty() || name.find(u'\\') != std::u16string::npos)
            return Fail(NTE_BAD_KEYSET_PARAM);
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
        context->store->Hold(context->container_id);
        context->held = true;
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
    if (!CopyOut(narrow.data(), DWORD(narrow.size()), pbData, pdwDataLen)) return FALSE;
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
            return CopyOut(name.data(), DWORD(name.size()), pbData, pdwDataLen);
        }
        case PP_CONTAINER:
        case PP_UNIQUE_CONTAINER: {
            if (c->verify) return Fail(NTE_BAD_KEYSET);
            std::u16string wide = platform::WideFromUtf8(c->container);
            if (dwParam == PP_UNIQUE_CONTAINER) wide = kReaderPrefix + wide;
            std::string name = Narrow(wide);
            return CopyOut(name.data(), DWORD(name.size()), pbData, pdwDataLen);
        }
        case PP_KEYSPEC:
            return OutputDword(AT_KEYEXCHANGE | AT_SIGNATURE, pbData, pdwDataLen);
        case PP_IMPTYPE:
            return OutputDword(CRYPT_IMPL_SOFTWARE, pbData, pdwDataLen);
        case PP_VERSION:
            return OutputDword(kProviderVersion, pbData, pdwDataLen);
        case PP_PROVTYPE:
            return OutputDword(kProviderType, pbData, pdwDataLen);
        case PP_CONTAINER_PIN_STATE: {
            if (c->verify) return Fail(NTE_BAD_KEYSET);
            Protection protection;
            DWORD err = c->store->GetProtection(c->container_id, &protection);
            if (err != ERROR_SUCCESS) return Fail(err);
            CONTAINER_PIN_STATE state{CONTAINER_PIN_NONE, DWORD(kPinTries)};
            if (protection.pinned) {
                const int64_t left = kPinTries - protection.pin.failures;
                state.dwState = left > 0 ? CONTAINER_PIN_SET : CONTAINER_PIN_LOCKED;
                state.dwTriesLeft = left > 0 ? DWORD(left) : 0;
            }
            return CopyOut(&state, sizeof(state), pbData, pdwDataLen);
        }
        default:
            return Fail(NTE_BAD_TYPE);
    }
}

BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    auto c = FindContext(hProv);
    if (!c) return FALSE;
    if (dwParam != PP_KEYEXCHANGE_PIN && dwParam != PP_SIGNATURE_PIN &&
        dwParam != PP_CONTAINER_CHANGE_PIN && dwParam != PP_CONTAINER_UNLOCK &&
        dwParam != PP_KEY_PARAMSET)
        return Fail(NTE_BAD_TYPE);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    if (pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (c->verify) return Fail(NTE_BAD_KEYSET);
    DWORD err;
    if (dwParam == PP_KEY_PARAMSET) {
        std::string oid;
        const Curve* curve = OidText(pbData, &oid) ? CurveByOidText(oid) : nullptr;
        if (!curve) return Fail(NTE_BAD_DATA);
        c->paramset = curve;  // whether it fits is the key generation's to say
        return TRUE;
    }
    if (dwParam == PP_CONTAINER_CHANGE_PIN) {
        err = ChangePin(*c, *reinterpret_cast<const CONTAINER_PIN_CHANGE*>(pbData));
    } else if (dwParam == PP_CONTAINER_UNLOCK) {
        err = UnlockContainer(*c, reinterpret_cast<const char*>(pbData));
    } else {
        // Given in advance: the next operation that needs the PIN takes this one, checked then.
        Pin pin;
        err = CopyPin(reinterpret_cast<const char*>(pbData), &pin);
        if (err == ERROR_SUCCESS) {
            std::lock_guard<std::mutex> lock(c->pin_mutex);
            c->given_pin = std::move(pin.buf);
            c->given_len = pin.len;
            c->has_given = true;
            c->kek.Allocate(0);  // what counts from now on is this PIN
        }
    }
    return err == ERROR_SUCCESS ? TRUE : Fail(err);
}

BOOL CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    if (!FindContext(hProv)) return FALSE;
    RandomBytes(pbBuffer, dwLen);
    return TRUE;
}

BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    auto c = FindContext(hProv);
    if (!c) return FALSE;
    const DWORD bits = dwFlags >> 16;
    if (Algid == CALG_G28147) {
        if ((bits != 0 && bits != 256) || (dwFlags & 0xffff & ~(CRYPT_EXPORTABLE | CRYPT_NO_SALT)))
            return Fail(NTE_BAD_FLAGS);
        auto key = NewSessionKey(c, DefaultCipher(), (dwFlags & CRYPT_EXPORTABLE) != 0);
        if (!key) return Fail(NTE_NO_MEMORY);
        RandomBytes(key->secret.data(), 32);
        return AddKeyHandle(std::move(key), phKey);
    }
    KeyAlg kind;
    if (Algid == AT_KEYEXCHANGE || Algid == AT_SIGNATURE)
        kind = {false, 32, Algid};
    else if (!ClassifyKeyAlg(Algid, &kind))
        return Fail(NTE_BAD_ALGID);
    // The length: as before for 2001; a 2012 algorithm takes its own size or 512.
    if (kind.gost2012) {
        if (bits == 512)
            kind.size = 64;
        else if (bits != 0 && bits != 8 * kind.size)
            return Fail(NTE_BAD_FLAGS);
    } else if (bits != 0 && bits != 512) {
        return Fail(NTE_BAD_FLAGS);
    }
    if (kind.spec == 0) {
        if (dwFlags & 0xffff & ~(CRYPT_EXPORTABLE | CRYPT_PREGEN)) return Fail(NTE_BAD_FLAGS);
        auto key = std::make_shared<Key>();
        key->context = c;
        key->kind = KeyKind::kEphemeral;
        key->gost2012 = kind.gost2012;
        key->alg = AlgOf(0, kind.gost2012, kind.size);
        // until KP_DHOID says otherwise
        key->curve = kind.size == 64 ? &Curve512A() : &ExchangeCurve();
        return AddKeyHandle(std::move(key), phKey);
    }
    if (dwFlags & 0xffff & ~(CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED)) return Fail(NTE_BAD_FLAGS);
    if (c->verify) return Fail(NTE_BAD_KEYSET);

    const Curve* curve = c->paramset;
    if (!curve)
        curve = kind.size == 64               ? &Curve512A()
                : kind.spec == AT_KEYEXCHANGE ? &ExchangeCurve()
                                              : &SignatureCurve();
    if (!CurveFits(*curve, kind.gost2012, kind.size)) return Fail(NTE_BAD_ALGID);
    StoredKey stored;
    stored.spec = kind.spec;
    stored.gost2012 = kind.gost2012;
    stored.paramset = curve->oid;
    stored.flags = dwFlags & 0xffff;
    stored.pub_size = 2 * curve->size;
    if (!GenerateKeyPair(*curve, &stored.priv, stored.pub)) return Fail(NTE_NO_MEMORY);
    DWORD err = AddContainerKey(*c, &stored);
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

// SetSessionParam / SetEphemeralParam / SetAgreementParam: CryptSetKeyParam by kind; the
// caller holds the key's mutex.
BOOL Set2015Param(Key& k, DWORD dwParam, const BYTE* pbData) {
    switch (dwParam) {
        case KP_IV:
            std::memcpy(k.iv2015, pbData, k.Iv2015Size());
            break;
        case KP_MODE: {
            DWORD mode;
            std::memcpy(&mode, pbData, sizeof(mode));
            if (mode != CRYPT_MODE_CTR_ACPKM && mode != CRYPT_MODE_CTR_ACPKM_OMAC)
                return Fail(NTE_BAD_DATA);
            k.mode = mode;
            break;
        }
        default:
            return Fail(NTE_BAD_TYPE);
    }
    k.ctr.Final();  // a new parameter starts a new stream
    k.omac.Reset();
    k.has_cms_mac = false;
    return TRUE;
}

BOOL SetSessionParam(Key& k, DWORD dwParam, const BYTE* pbData) {
    if (k.Is2015()) return Set2015Param(k, dwParam, pbData);
    switch (dwParam) {
        case KP_IV:
            std::memcpy(k.iv, pbData, sizeof(k.iv));
            break;
        case KP_CIPHEROID: {
            std::string oid;
            const CipherParamSet* set =
                OidText(pbData, &oid) ? CipherByOid(oid.data(), oid.size()) : nullptr;
            if (!set) return Fail(NTE_BAD_DATA);
            k.cipher = set;
            break;
        }
        case KP_MODE: {
            DWORD mode;
            std::memcpy(&mode, pbData, sizeof(mode));
            if (mode != CRYPT_MODE_CFB) return Fail(NTE_BAD_DATA);
            k.mode = mode;
            break;
        }
        default:
            return Fail(NTE_BAD_TYPE);
    }
    k.stream.Close();  // a new parameter starts a new stream
    return TRUE;
}

BOOL SetEphemeralParam(Key& k, DWORD dwParam, const BYTE* pbData) {
    if (dwParam != KP_DHOID) return Fail(NTE_BAD_TYPE);
    std::string oid;
    const Curve* curve = OidText(pbData, &oid) ? CurveByOidText(oid) : nullptr;
    if (!curve || !CurveFits(*curve, k.gost2012, k.size())) return Fail(NTE_BAD_DATA);
    if (k.generated) return Fail(NTE_BAD_KEY_STATE);  // its public key may be out already
    k.curve = curve;
    return TRUE;
}

BOOL SetAgreementParam(Key& k, DWORD dwParam, const BYTE* pbData) {
    switch (dwParam) {
        case KP_UKM:
            if (k.Keg()) {  // KEG's h: any 32 bytes
                std::memcpy(k.h, pbData, sizeof(k.h));
                return TRUE;
            }
            if (IsZero(pbData, 8)) return Fail(NTE_BAD_DATA);
            std::memcpy(k.ukm, pbData, 8);
            k.has_ukm = true;
            return TRUE;
        case KP_ALGID: {
            ALG_ID alg;
            std::memcpy(&alg, pbData, sizeof(alg));
            const bool keg = alg == CALG_KEXP_2015_K || alg == CALG_KEXP_2015_M;
            if (alg != CALG_PRO_EXPORT && alg != CALG_PRO12_EXPORT && alg != CALG_SIMPLE_EXPORT &&
                !keg)
                return Fail(NTE_BAD_DATA);
            if (keg && !k.gost2012) return Fail(NTE_BAD_DATA);  // KEG is of 2012 keys
            k.alg = alg;
            return TRUE;
        }
        case KP_CIPHEROID: {
            std::string oid;
            const CipherParamSet* set =
                OidText(pbData, &oid) ? CipherByOid(oid.data(), oid.size()) : nullptr;
            if (!set) return Fail(NTE_BAD_DATA);
            k.cipher = set;
            return TRUE;
        }
        default:
            return Fail(NTE_BAD_TYPE);
    }
}

BOOL CPSetKeyParam(HCRYPTPROV, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    auto k = FindKey(hKey);
    if (!k) return FALSE;
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    if (pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    switch (k->kind) {
        case KeyKind::kSession: {
            std::lock_guard<std::mutex> lock(k->mutex);
            return SetSessionParam(*k, dwParam, pbData);
        }
        case KeyKind::kEphemeral: {
            std::lock_guard<std::mutex> lock(k->mutex);
            return SetEphemeralParam(*k, dwParam, pbData);
        }
        case KeyKind::kAgreement: {
            std::lock_guard<std::mutex> lock(k->mutex);
            return SetAgreementParam(*k, dwParam, pbData);
        }
        default:
            break;
    }
    if (dwParam != KP_CERTIFICATE) return Fail(NTE_BAD_TYPE);
    if (k->kind != KeyKind::kContainer)
        return Fail(NTE_BAD_KEY);  // only a container's key keeps one
    size_t length = DerLength(pbData);
    if (length == 0) return Fail(NTE_BAD_DATA);
    DWORD err =
        k->context->store->SetCertificate(k->context->container_id, k->spec, pbData, length);
    return err == ERROR_SUCCESS ? TRUE : Fail(err);
}

BOOL CPGetKeyParam(HCRYPTPROV, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                   DWORD dwFlags) {
    auto k = FindKey(hKey);
    if (!k) return FALSE;
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    std::lock_guard<std::mutex> lock(k->mutex);
    const bool symmetric = k->kind == KeyKind::kSession || k->kind == KeyKind::kAgreement;
    switch (dwParam) {
        case KP_ALGID:
            return OutputDword(k->alg, pbData, pdwDataLen);
        case KP_KEYLEN:
            return OutputDword(symmetric ? 256 : DWORD(16 * k->size()), pbData, pdwDataLen);
        case KP_DHOID:
            if (k->kind == KeyKind::kSession) return Fail(NTE_BAD_TYPE);
            return OutputText(k->curve->oid, pbData, pdwDataLen);
        case KP_CIPHEROID:
            if (!symmetric || !k->cipher) return Fail(NTE_BAD_TYPE);
            return OutputText(k->cipher->oid, pbData, pdwDataLen);
        case KP_BLOCKLEN:
            if (k->kind != KeyKind::kSession) return Fail(NTE_BAD_TYPE);
            return OutputDword(k->Is2015() ? DWORD(8 * k->Block2015()) : 64, pbData, pdwDataLen);
        case KP_IV:
            if (k->kind != KeyKind::kSession) return Fail(NTE_BAD_TYPE);
            if (k->Is2015()) return CopyOut(k->iv2015, DWORD(k->Iv2015Size()), pbData, pdwDataLen);
            return CopyOut(k->iv, sizeof(k->iv), pbData, pdwDataLen);
        case KP_CMS_MAC:
            if (!k->Is2015() || !k->has_cms_mac) return Fail(NTE_BAD_KEY_STATE);
            return CopyOut(k->cms_mac, DWORD(k->Block2015()), pbData, pdwDataLen);
        case KP_MODE:
            if (k->kind != KeyKind::kSession) return Fail(NTE_BAD_TYPE);
            return OutputDword(k->mode, pbData, pdwDataLen);
        case KP_UKM:
            if (k->kind != KeyKind::kAgreement) return Fail(NTE_BAD_TYPE);
            if (k->Keg()) return CopyOut(k->h, sizeof(k->h), pbData, pdwDataLen);
            if (!k->has_ukm && pbData != nullptr && *pdwDataLen >= 8) {
                RandomUkm(k->ukm);
                k->has_ukm = true;
            }
            return CopyOut(k->ukm, sizeof(k->ukm), pbData, pdwDataLen);
        case KP_CERTIFICATE: {
            if (k->kind != KeyKind::kContainer) return Fail(NTE_NOT_FOUND);
            std::vector<uint8_t> der;
            DWORD err = k->context->store->GetCertificate(k->context->container_id, k->spec, &der);
            if (err != ERROR_SUCCESS) return Fail(err);
            return CopyOut(der.data(), DWORD(der.size()), pbData, pdwDataLen);
        }
        default:
            return Fail(NTE_BAD_TYPE);
    }
}

BOOL CPExportKey(HCRYPTPROV, HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                 BYTE* pbData, DWORD* pdwDataLen) {
    auto k = FindKey(hKey);
    if (!k) return FALSE;
    // Private keys never leave; session keys leave only wrapped.
    if (dwBlobType == PRIVATEKEYBLOB || dwBlobType == PLAINTEXTKEYBLOB)
        return Fail(NTE_BAD_KEY_STATE);
    if (dwBlobType == SIMPLEBLOB) {
        if (k->kind != KeyKind::kSession) return Fail(NTE_BAD_TYPE);  // a blob this key has not
        auto exp = hExpKey ? FindKey(hExpKey) : nullptr;
        if (!exp || exp->kind != KeyKind::kAgreement) return Fail(NTE_BAD_KEY);
        return ExportSimpleBlob(*k, *exp, dwFlags, pbData, pdwDataLen);
    }
    if (dwBlobType != PUBLICKEYBLOB) return Fail(NTE_BAD_TYPE);
    if (hExpKey != 0) return Fail(NTE_BAD_KEY);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    if (k->kind == KeyKind::kSession || k->kind == KeyKind::kAgreement) return Fail(NTE_BAD_TYPE);
    std::lock_guard<std::mutex> lock(k->mutex);
    if (!EnsureGenerated(*k)) return FALSE;
    std::vector<uint8_t> blob = PublicKeyBlob(*k);
    return CopyOut(blob.data(), DWORD(blob.size()), pbData, pdwDataLen);
}

BOOL CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                 DWORD dwFlags, HCRYPTKEY* phKey) {
    auto c = FindContext(hProv);
    if (!c) return FALSE;
    // BLOBHEADER.reserved is 0 in every blob: what is imported exports back byte for byte.
    if (dwDataLen < sizeof(BLOBHEADER) || pbData[2] != 0 || pbData[3] != 0)
        return Fail(NTE_BAD_DATA);
    std::shared_ptr<Key> with;
    if (hPubKey != 0 && !(with = FindKey(hPubKey))) return FALSE;
    switch (pbData[0]) {
        case SIMPLEBLOB:
            if (!with) return Fail(NTE_BAD_KEY);
            return ImportSimpleBlob(c, pbData, dwDataLen, *with, dwFlags, phKey);
        case PRIVATEKEYBLOB:
            if (with) return Fail(NTE_BAD_KEY);
            return ImportPrivateKeyBlob(*c, pbData, dwDataLen, dwFlags, c, phKey);
        case PUBLICKEYBLOB:
            break;
        default:
            return Fail(NTE_BAD_TYPE);
    }
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    auto key = std::make_shared<Key>();
    key->context = c;
    key->kind = KeyKind::kPublic;
    if (!ParsePublicKeyBlob(pbData, dwDataLen, key.get())) return FALSE;
    if (with) return NewAgreementKey(c, *with, *key, phKey);
    return AddKeyHandle(std::move(key), phKey);
}

BOOL CPEncrypt(HCRYPTPROV, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
               BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen) {
    auto k = FindKey(hKey);
    if (!k) return FALSE;
    if (k->kind != KeyKind::kSession) return Fail(NTE_BAD_KEY);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    std::shared_ptr<Hash> h;
    if (hHash != 0 && !(h = FindHash(hHash))) return FALSE;
    if (pbData == nullptr) return TRUE;  // no padding: the output is as long as the input
    if (dwBufLen < *pdwDataLen) return Fail(ERROR_MORE_DATA);
    return Crypt(*k, h.get(), true, Final, pbData, *pdwDataLen);
}

BOOL CPDecrypt(HCRYPTPROV, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
               BYTE* pbData, DWORD* pdwDataLen) {
    auto k = FindKey(hKey);
    if (!k) return FALSE;
    if (k->kind != KeyKind::kSession) return Fail(NTE_BAD_KEY);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    std::shared_ptr<Hash> h;
    if (hHash != 0 && !(h = FindHash(hHash))) return FALSE;
    if (pbData == nullptr && *pdwDataLen != 0) return Fail(ERROR_INVALID_PARAMETER);
    return Crypt(*k, h.get(), false, Final, pbData, *pdwDataLen);
}

BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                  HCRYPTHASH* phHash) {
    if (!FindContext(hProv)) return FALSE;
    if (Algid != CALG_GR3411 && Algid != CALG_SHA1 && Algid != CALG_GR3411_2012_256 &&
        Algid != CALG_GR3411_2012_512)
        return Fail(NTE_BAD_ALGID);
    if (hKey != 0) return Fail(NTE_BAD_KEY);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    auto hash = std::make_shared<Hash>();
    hash->alg = Algid;
    if (Algid == CALG_SHA1)
        sha1_init(&hash->sha1);
    else if (Algid == CALG_GR3411_2012_256)
        streebog256_init(&hash->streebog);
    else if (Algid == CALG_GR3411_2012_512)
        streebog512_init(&hash->streebog);
    else
        hash->gost.Init();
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
    h->Update(pbData, dwDataLen);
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
            if (pbData == nullptr || *pdwDataLen < h->size())
                return CopyOut(h->value, h->size(), pbData, pdwDataLen);
            h->Finish();
            return CopyOut(h->value, h->size(), pbData, pdwDataLen);
        default:
            return Fail(NTE_BAD_TYPE);
    }
}

BOOL CPSetHashParam(HCRYPTPROV, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                    DWORD dwFlags) {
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
        copy->streebog = h->streebog;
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

// HashValue: the finished value of a hash for a signature by a key of that kind: its own hash
// (GOST R 34.11-94, Streebog-256 or -512 as the key is), else NTE_BAD_ALGID.
BOOL HashValue(Hash& h, bool gost2012, size_t size, uint8_t out[64]) {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.alg != HashAlgOf(gost2012, size)) return Fail(NTE_BAD_ALGID);
    h.Finish();
    std::memcpy(out, h.value, h.size());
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
        if (h->alg != CALG_GR3411 && h->alg != CALG_GR3411_2012_256 &&
            h->alg != CALG_GR3411_2012_512)
            return Fail(NTE_BAD_ALGID);
    }
    StoredKey stored;
    DWORD err = c->store->LoadKey(c->container_id, dwKeySpec, false, &stored);
    if (err != ERROR_SUCCESS) return Fail(err);
    const Curve* curve = CurveByOidText(stored.paramset);
    if (!curve || stored.pub_size != 2 * curve->size) return Fail(NTE_BAD_KEYSET);
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        if (h->alg != HashAlgOf(stored.gost2012, curve->size)) return Fail(NTE_BAD_ALGID);
    }
    const DWORD sig_size = DWORD(2 * curve->size);
    if (pbSignature == nullptr || *pdwSigLen < sig_size) {
        *pdwSigLen = sig_size;
        return pbSignature == nullptr ? TRUE : Fail(ERROR_MORE_DATA);
    }
    // Only a signature about to be made opens the private key (and may ask for the PIN).
    err = LoadPrivateKey(*c, dwKeySpec, &stored);
    if (err != ERROR_SUCCESS) return Fail(err);
    uint8_t digest[64], sig[128];
    if (stored.priv.size() != curve->size || !HashValue(*h, stored.gost2012, curve->size, digest))
        return Fail(NTE_BAD_KEYSET);
    if (!Sign(*curve, stored.priv, digest, sig)) return Fail(NTE_FAIL);
    return CopyOut(sig, sig_size, pbSignature, pdwSigLen);
}

BOOL CPVerifySignature(HCRYPTPROV, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                       HCRYPTKEY hPubKey, DWORD dwFlags) {
    auto h = FindHash(hHash);
    if (!h) return FALSE;
    auto k = FindKey(hPubKey);
    if (!k) return FALSE;
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    if (k->kind == KeyKind::kSession || k->kind == KeyKind::kAgreement || !k->curve)
        return Fail(NTE_BAD_KEY);
    uint8_t digest[64];
    if (!HashValue(*h, k->gost2012, k->size(), digest)) return FALSE;
    if (dwSigLen != 2 * k->size()) return Fail(NTE_BAD_SIGNATURE);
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
    CPEncrypt,
    CPDecrypt,
    nullptr,  // CPDeriveKey
    CPSetProvParam,
};

// The signature resource (cryptprov.h): "MVPS", version 1, and the GOST R 34.11-94 digest of
// the provider's name, 00, LE32(75), LE32(1).
const BYTE kSignature[CRYPT_PROVIDER_SIGNATURE_SIZE] = {
    'M',  'V',  'P',  'S',  0x01, 0x00, 0x00, 0x00, 0xf1, 0xb7, 0x49, 0x18, 0x24, 0xfd,
    0x2c, 0xcf, 0x8c, 0x46, 0x40, 0x75, 0x1c, 0x22, 0x2c, 0x4e, 0xf2, 0xe5, 0xdc, 0x8a,
    0xcb, 0x82, 0x34, 0x00, 0x46, 0x4a, 0x8d, 0x67, 0x70, 0xa7, 0x5f, 0x11};

const char16_t kProvidersKey[] = u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";
const char16_t kTypeKey[] =
    u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types\\Type 075";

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
    LSTATUS rc =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kProvidersKey) + kProviderName).c_str(),
                        0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return SELFREG_E_CLASS;
    DWORD type = kProviderType;
    rc = RegSetValueExW(key, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type),
                        sizeof(type));
    if (rc == ERROR_SUCCESS) rc = SetText(key, u"Image Path", std::u16string(path, n));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return SELFREG_E_CLASS;
    rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTypeKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                         nullptr);
    if (rc != ERROR_SUCCESS) return SELFREG_E_CLASS;
    rc = SetText(key, u"Name", kProviderName);
    if (rc == ERROR_SUCCESS) rc = SetText(key, u"TypeName", kTypeName);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

// DllUnregisterServer: removes the provider's entry, and the type's default when it is us.
DECLSPEC_EXPORT HRESULT DllUnregisterServer(void) {
    using namespace gostcsp;
    LSTATUS rc =
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::u16string(kProvidersKey) + kProviderName).c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return SELFREG_E_CLASS;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTypeKey, 0, KEY_READ | KEY_WRITE, &key) ==
        ERROR_SUCCESS) {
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
