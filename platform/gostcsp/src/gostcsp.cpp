// The GOST provider module (type 75): contexts on key containers, key pairs, hashing, signing,
// public key blobs, VKO agreement, GOST 28147-89 session keys in CFB and their key wrap; its
// entry-point table, signature resource and self-registration.
#include <nettle/gosthash94.h>
#include <nettle/sha1.h>
#include <nettle/streebog.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "cryptprov.h"
#include "gost_block.h"
#include "gost_cipher.h"
#include "gost_keg.h"
#include "gost_math.h"
#include "gost_modes.h"
#include "handle_table.h"
#include "key_store.h"
#include "key_wrap.h"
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
    bool held = false;  // container_id is held in the store while this context lives
    bool silent = false;  // CRYPT_SILENT: nobody is asked for a PIN
    const Curve* paramset = nullptr;  // PP_KEY_PARAMSET: the set of later key pairs

    // The container's PIN for this context: one given with PP_*_PIN for the next operation
    // that needs it, and the key-encryption key a right PIN opened, kept until release.
    std::mutex pin_mutex;  // one prompt at a time; the fields below
    SecretBuffer given_pin;
    size_t given_len = 0;
    bool has_given = false;
    SecretBuffer kek;  // kKekSize bytes, or empty
    uint8_t kek_salt[kSaltSize] = {};

    ~Context() {
        if (held && store) store->Unhold(container_id);
    }

    // Store: the key store, opening it for a verify context; null + last error.
    std::shared_ptr<KeyStore> Store() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!store) store = KeyStore::Open();
        return store;
    }
};

// What a key handle names. Container keys keep their private half in keys.db; the others keep
// what they need in secure memory for the life of the handle.
enum class KeyKind {
    kContainer,  // a container's key pair (spec says which)
    kPublic,     // an imported public key
    kEphemeral,  // CALG_DH_EL_EPHEM: a key pair of the handle only, made on first use
    kSession,    // a content key: CALG_G28147 (GOST 28147-89), CALG_GR3412_2015_K / _M
    kAgreement,  // CALG_PRO_EXPORT / CALG_SIMPLE_EXPORT: our private key with a peer's public
};

struct Key {
    std::shared_ptr<Context> context;
    KeyKind kind = KeyKind::kPublic;
    DWORD spec = 0;  // AT_KEYEXCHANGE / AT_SIGNATURE for a container's key, else 0
    ALG_ID alg = 0;
    bool gost2012 = false;        // a GOST R 34.10-2012 key (its size is the curve's)
    const Curve* curve = nullptr;
    std::vector<uint8_t> params;  // DER GostR3410-2001/2012-PublicKeyParameters
    uint8_t pub[kMaxPublicSize] = {};  // our public key; the peer's for an agreement key
    size_t size() const { return curve ? curve->size : 32; }  // of d, x, y and the digest

    std::mutex mutex;  // everything below
    // Ephemeral: d once made. Agreement: a copy of our d.
    bool generated = false;
    SecretBuffer priv;
    // Session: the key, and the stream in progress. Agreement: `cipher` is the wrap's S-box.
    SecretBuffer secret;
    bool exportable = false;
    uint8_t iv[8] = {};
    const CipherParamSet* cipher = nullptr;
    DWORD mode = CRYPT_MODE_CFB;
    CfbStream stream;
    bool encrypting = false;
    // Agreement: the UKM, and the KEK of the UKM it was last computed for; KEG's h.
    bool has_ukm = false;
    uint8_t ukm[8] = {};
    SecretBuffer kek;
    uint8_t kek_ukm[8] = {};
    uint8_t h[32] = {};
    // A 2015 content key (secret): IV ‖ seed, the stream, its MAC and what it came to.
    uint8_t iv2015[16] = {};
    Ctr ctr;
    Omac omac;
    uint8_t cms_mac[16] = {};
    bool has_cms_mac = false;

    bool Is2015() const { return alg == CALG_GR3412_2015_K || alg == CALG_GR3412_2015_M; }
    CipherKind Kind2015() const { return alg == CALG_GR3412_2015_K ? CipherKind::kKuznyechik : CipherKind::kMagma; }
    size_t Block2015() const { return alg == CALG_GR3412_2015_K ? 16 : 8; }
    size_t Iv2015Size() const { return Block2015() / 2 + 8; }  // IV (half a block) ‖ seed
    bool Keg() const { return alg == CALG_KEXP_2015_K || alg == CALG_KEXP_2015_M; }
};

struct Hash {
    std::mutex mutex;
    ALG_ID alg = 0;
    gostcsp::fast::Gr3411 gost;
    sha1_ctx sha1{};
    streebog512_ctx streebog{};  // both Streebog lengths use this state
    bool finished = false;
    uint8_t value[64] = {};
    DWORD size() const {
        switch (alg) {
            case CALG_SHA1: return SHA1_DIGEST_SIZE;
            case CALG_GR3411_2012_256: return STREEBOG256_DIGEST_SIZE;
            case CALG_GR3411_2012_512: return STREEBOG512_DIGEST_SIZE;
            default: return GOSTHASH94CP_DIGEST_SIZE;
        }
    }
    void Update(const uint8_t* data, size_t n) {
        switch (alg) {
            case CALG_SHA1: sha1_update(&sha1, n, data); break;
            case CALG_GR3411_2012_256: streebog256_update(&streebog, n, data); break;
            case CALG_GR3411_2012_512: streebog512_update(&streebog, n, data); break;
            default: gost.Update(data, n);
        }
    }
    void Finish() {
        if (finished) return;
        switch (alg) {
            case CALG_SHA1: sha1_digest(&sha1, SHA1_DIGEST_SIZE, value); break;
            case CALG_GR3411_2012_256: streebog256_digest(&streebog, STREEBOG256_DIGEST_SIZE, value); break;
            case CALG_GR3411_2012_512: streebog512_digest(&streebog, STREEBOG512_DIGEST_SIZE, value); break;
            default: gost.Digest(value);
        }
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

// ---- 2001 and 2012 keys ---------------------------------------------------------------------
//   GostR3410-2012-PublicKeyParameters ::= SEQUENCE {
//       publicKeyParamSet OBJECT IDENTIFIER,
//       digestParamSet    OBJECT IDENTIFIER OPTIONAL }
const char kTc26ZOid[] = "1.2.643.7.1.2.5.1.1";  // the S-box of 2012 key wraps
const uint8_t kStreebog256[] = {0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};  // 1.2.643.7.1.1.2.2
const uint8_t kStreebog512[] = {0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};  // .2.3

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}
bool IsCryptoProSet(const Curve& c) { return StartsWith(c.oid, "1.2.643.2.2."); }
bool IsTc26Set(const Curve& c) { return StartsWith(c.oid, "1.2.643.7.1.2.1."); }

// CurveFits: a key of that algorithm and size may be on `c` — a 2001 key on the CryptoPro
// sets, a 256-bit 2012 key on those (but the test set) and TC26-256 A–D, a 512-bit one on
// TC26-512 A–C.
bool CurveFits(const Curve& c, bool gost2012, size_t size) {
    if (!gost2012) return IsCryptoProSet(c) && c.size == 32;
    if (c.size != size) return false;
    return IsTc26Set(c) || (IsCryptoProSet(c) && std::strcmp(c.oid, "1.2.643.2.2.35.0") != 0);
}

// The digest parameter RFC 9215 writes for a 2012 key on `c`, or null where it writes none.
const uint8_t* DigestParamOf(const Curve& c) {
    if (IsCryptoProSet(c)) return kStreebog256;
    if (std::strcmp(c.oid, "1.2.643.7.1.2.1.2.1") == 0 || std::strcmp(c.oid, "1.2.643.7.1.2.1.2.2") == 0)
        return kStreebog512;
    return nullptr;
}

std::vector<uint8_t> EncodeParams(const Curve& curve, bool gost2012) {
    const size_t oid_len = std::min<size_t>(curve.oid_der_len, sizeof curve.oid_der);
    std::vector<uint8_t> der;
    der.reserve(2 + 2 + sizeof curve.oid_der + 2 + 8);
    auto add = [&der](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) der.push_back(p[i]);
    };
    const uint8_t head[] = {0x30, 0, 0x06, uint8_t(oid_len)};
    add(head, sizeof head);
    add(curve.oid_der, oid_len);
    if (!gost2012) {
        const uint8_t tag[] = {0x06, 0x07};
        add(tag, sizeof tag);
        add(kDigestParamSet, 7);
    } else if (const uint8_t* digest = DigestParamOf(curve)) {
        const uint8_t tag[] = {0x06, 0x08};
        add(tag, sizeof tag);
        add(digest, 8);
    }
    der[1] = uint8_t(der.size() - 2);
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

// DecodeParams: the parameters of a key of that algorithm and size at the start of
// p[0..size); sets the curve and the length used.
bool DecodeParams(const uint8_t* p, size_t size, bool gost2012, size_t key_size, const Curve** curve,
                  size_t* used) {
    if (size < 2 || p[0] != 0x30 || p[1] >= 0x80 || size_t(p[1]) + 2 > size) return false;
    size_t end = 2 + size_t(p[1]), pos = 2;
    const uint8_t* oid;
    size_t n;
    //   publicKeyParamSet
    if (!ReadOid(p, end, &pos, &oid, &n) || !(*curve = CurveByOid(oid, n)) ||
        !CurveFits(**curve, gost2012, key_size))
        return false;
    if (gost2012) {
        //   digestParamSet OPTIONAL: the Streebog of the key's size
        if (pos < end) {
            const uint8_t* want = key_size == 64 ? kStreebog512 : kStreebog256;
            if (!ReadOid(p, end, &pos, &oid, &n) || n != 8 || std::memcmp(oid, want, 8) != 0) return false;
        }
    } else {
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
    }
    if (pos != end) return false;
    *used = end;
    return true;
}

// KeyAlg: what a key algorithm of a blob or of CryptGenKey names.
struct KeyAlg {
    bool gost2012 = false;
    size_t size = 32;  // bytes of d (and of each coordinate)
    DWORD spec = 0;    // AT_KEYEXCHANGE / AT_SIGNATURE, 0 for an ephemeral key
};

bool ClassifyKeyAlg(ALG_ID alg, KeyAlg* out) {
    switch (alg) {
        case CALG_GR3410EL: *out = {false, 32, AT_SIGNATURE}; return true;
        case CALG_DH_EL_SF: *out = {false, 32, AT_KEYEXCHANGE}; return true;
        case CALG_DH_EL_EPHEM: *out = {false, 32, 0}; return true;
        case CALG_GR3410_12_256: *out = {true, 32, AT_SIGNATURE}; return true;
        case CALG_DH_GR3410_12_256_SF: *out = {true, 32, AT_KEYEXCHANGE}; return true;
        case CALG_DH_GR3410_12_256_EPHEM: *out = {true, 32, 0}; return true;
        case CALG_GR3410_12_512: *out = {true, 64, AT_SIGNATURE}; return true;
        case CALG_DH_GR3410_12_512_SF: *out = {true, 64, AT_KEYEXCHANGE}; return true;
        case CALG_DH_GR3410_12_512_EPHEM: *out = {true, 64, 0}; return true;
        default: return false;
    }
}

// AlgOf: the algorithm of a key of that kind (spec 0: an ephemeral key).
ALG_ID AlgOf(DWORD spec, bool gost2012, size_t size) {
    if (!gost2012)
        return spec == AT_KEYEXCHANGE ? CALG_DH_EL_SF : spec == AT_SIGNATURE ? CALG_GR3410EL : CALG_DH_EL_EPHEM;
    if (size == 64)
        return spec == AT_KEYEXCHANGE ? CALG_DH_GR3410_12_512_SF
               : spec == AT_SIGNATURE ? CALG_GR3410_12_512
                                      : CALG_DH_GR3410_12_512_EPHEM;
    return spec == AT_KEYEXCHANGE ? CALG_DH_GR3410_12_256_SF
           : spec == AT_SIGNATURE ? CALG_GR3410_12_256
                                  : CALG_DH_GR3410_12_256_EPHEM;
}

// HashAlgOf: the hash a signature by a key of that kind takes.
ALG_ID HashAlgOf(bool gost2012, size_t size) {
    if (!gost2012) return CALG_GR3411;
    return size == 64 ? CALG_GR3411_2012_512 : CALG_GR3411_2012_256;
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
    PutLe32(&blob[12], DWORD(16 * key.size()));
    blob.insert(blob.end(), key.params.begin(), key.params.end());
    blob.insert(blob.end(), key.pub, key.pub + 2 * key.size());
    return blob;
}

std::shared_ptr<Key> KeyFromStore(const std::shared_ptr<Context>& context, const StoredKey& stored) {
    const Curve* curve = CurveByOidText(stored.paramset);
    if (!curve || stored.pub_size != 2 * curve->size ||
        !CurveFits(*curve, stored.gost2012, curve->size)) {
        SetLastError(DWORD(NTE_BAD_KEYSET));
        return nullptr;
    }
    auto key = std::make_shared<Key>();
    key->context = context;
    key->kind = KeyKind::kContainer;
    key->spec = stored.spec;
    key->gost2012 = stored.gost2012;
    key->alg = AlgOf(stored.spec, stored.gost2012, curve->size);
    key->curve = curve;
    key->params = EncodeParams(*curve, stored.gost2012);
    std::memcpy(key->pub, stored.pub, stored.pub_size);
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

// ---- PINs ----------------------------------------------------------------------------------

// Pin: a PIN in wiped memory, `len` bytes of UTF-8 before its NUL.
struct Pin {
    SecretBuffer buf;
    size_t len = 0;
};

// CopyPin: a caller's NUL-terminated PIN; NTE_BAD_DATA when longer than PLATFORM_PIN_MAX.
DWORD CopyPin(const char* text, Pin* pin) {
    pin->len = 0;
    if (text == nullptr) return ERROR_SUCCESS;
    const size_t n = strnlen(text, PLATFORM_PIN_MAX + 1);
    if (n > PLATFORM_PIN_MAX) return DWORD(NTE_BAD_DATA);
    if (!pin->buf.Allocate(PLATFORM_PIN_MAX + 1)) return DWORD(NTE_NO_MEMORY);
    std::memcpy(pin->buf.data(), text, n);
    pin->len = n;
    return ERROR_SUCCESS;
}

// AskPin: the user's answer through the host's backend. Nobody to ask (no backend, no AskPin,
// a silent context) means no PIN for a new key and a cancel for an unlock.
DWORD AskPin(const Context& c, UINT purpose, int tries_left, Pin* pin) {
    pin->len = 0;
    PLATFORM_UI_BACKEND backend{};
    if (const PLATFORM_UI_BACKEND* installed = PlatformGetUiBackend()) backend = *installed;
    if (backend.AskPin == nullptr || c.silent)
        return purpose == PLATFORM_PIN_NEW ? ERROR_SUCCESS : DWORD(SCARD_W_CANCELLED_BY_USER);
    if (!pin->buf.Allocate(PLATFORM_PIN_MAX + 1)) return DWORD(NTE_NO_MEMORY);
    const std::u16string name = platform::WideFromUtf8(c.container);
    char* text = reinterpret_cast<char*>(pin->buf.data());
    if (!backend.AskPin(backend.context, purpose, name.c_str(), tries_left, text,
                        DWORD(pin->buf.size()))) {
        pin->buf.Allocate(0);
        return DWORD(SCARD_W_CANCELLED_BY_USER);
    }
    const size_t n = strnlen(text, pin->buf.size());
    if (n > PLATFORM_PIN_MAX) {  // no terminator: not an answer
        pin->buf.Allocate(0);
        return DWORD(NTE_BAD_DATA);
    }
    pin->len = n;
    return ERROR_SUCCESS;
}

// TakePin: the PIN given in advance (used up by this operation), else the user's answer.
// Caller holds c.pin_mutex.
DWORD TakePin(Context& c, UINT purpose, int tries_left, Pin* pin) {
    if (c.has_given) {
        pin->buf = std::move(c.given_pin);
        pin->len = c.given_len;
        c.has_given = false;
        c.given_len = 0;
        return ERROR_SUCCESS;
    }
    return AskPin(c, purpose, tries_left, pin);
}

void KeepKek(Context& c, const uint8_t* kek, const uint8_t salt[kSaltSize]) {
    if (!c.kek.Allocate(kKekSize)) return;  // not kept: the next use asks again
    std::memcpy(c.kek.data(), kek, kKekSize);
    std::memcpy(c.kek_salt, salt, kSaltSize);
}

// TryPin: one try of `pin` against the container's PIN, counted in keys.db before it is tried
// so that a process killed meanwhile has used it up; a right one resets the count and its key
// is kept in the context. `past_lock`: tried even on a locked container (to unlock it).
DWORD TryPin(Context& c, const PinRecord& record, const Pin& pin, bool past_lock) {
    if (!KdfParamsAllowed(record.kdf)) return DWORD(NTE_BAD_KEYSET);
    DWORD err = c.store->CountAttempt(c.container_id, record.salt, past_lock);
    if (err != ERROR_SUCCESS) return err;
    if (pin.len == 0)
        return DWORD(SCARD_W_WRONG_CHV);  // a container with a PIN has a non-empty one
    SecretBuffer keys;
    if (!DerivePinKeys(record.kdf, pin.buf, pin.len, record.salt, &keys)) return DWORD(NTE_FAIL);
    if (!SameBytes(keys.data() + kKekSize, record.check, kCheckSize))
        return DWORD(SCARD_W_WRONG_CHV);
    err = c.store->ResetFailures(c.container_id, record.salt);
    if (err != ERROR_SUCCESS) return err;
    KeepKek(c, keys.data(), record.salt);
    return ERROR_SUCCESS;
}

// Unlock: the container's key-encryption key in c.kek — kept from before, or opened by the
// PIN given in advance or asked for (one try). Caller holds c.pin_mutex.
DWORD Unlock(Context& c, const PinRecord& record) {
    if (c.kek.size() == kKekSize && std::memcmp(c.kek_salt, record.salt, kSaltSize) == 0)
        return ERROR_SUCCESS;
    c.kek.Allocate(0);  // of a PIN the container no longer has
    if (record.failures >= kPinTries) return DWORD(SCARD_W_CHV_BLOCKED);
    if (!KdfParamsAllowed(record.kdf)) return DWORD(NTE_BAD_KEYSET);
    Pin pin;
    DWORD err = TakePin(c, PLATFORM_PIN_UNLOCK, int(kPinTries - record.failures), &pin);
    if (err != ERROR_SUCCESS) return err;
    return TryPin(c, record, pin, false);
}

// OpenWrapped: the private key of a wrapped `key` under the context's key-encryption key.
DWORD OpenWrapped(const Context& c, StoredKey* key) {
    const std::vector<uint8_t> ad = WrapAssociatedData(c.container, key->spec, key->paramset,
                                                       key->pub, key->pub_size, key->gost2012);
    switch (UnwrapPrivateKey(c.kek.data(), ad, key->wrapped_key, key->wrapped_size, &key->priv)) {
        case Unwrap::kOk:
            key->wrapped = false;
            return ERROR_SUCCESS;
        case Unwrap::kMismatch:  // the right PIN, and yet: not this row's key
            return DWORD(NTE_BAD_KEYSET);
        default:
            return DWORD(NTE_FAIL);
    }
}

// LoadPrivateKey: a container key with its private half, unlocking the container when the key
// is under its PIN.
DWORD LoadPrivateKey(Context& c, DWORD spec, StoredKey* key) {
    DWORD err = c.store->LoadKey(c.container_id, spec, true, key);
    if (err != ERROR_SUCCESS || !key->wrapped) return err;
    std::lock_guard<std::mutex> lock(c.pin_mutex);
    Protection protection;
    err = c.store->GetProtection(c.container_id, &protection);
    if (err != ERROR_SUCCESS) return err;
    if (!protection.pinned) return DWORD(NTE_BAD_KEYSET);  // a wrapped key and no PIN: damaged
    err = Unlock(c, protection.pin);
    if (err != ERROR_SUCCESS) return err;
    return OpenWrapped(c, key);
}

// NewPinRecord: a fresh salt for `pin` and the keys it gives (KEK ‖ check).
DWORD NewPinRecord(const Pin& pin, PinRecord* record, SecretBuffer* keys) {
    RandomBytes(record->salt, kSaltSize);
    record->kdf = kPinKdf;
    record->failures = 0;
    if (!DerivePinKeys(record->kdf, pin.buf, pin.len, record->salt, keys)) return DWORD(NTE_FAIL);
    std::memcpy(record->check, keys->data() + kKekSize, kCheckSize);
    return ERROR_SUCCESS;
}

DWORD WrapInto(const uint8_t* kek, const Context& c, StoredKey* key) {
    const std::vector<uint8_t> ad = WrapAssociatedData(c.container, key->spec, key->paramset,
                                                       key->pub, key->pub_size, key->gost2012);
    if (!WrapPrivateKey(kek, ad, key->priv, key->wrapped_key)) return DWORD(NTE_FAIL);
    key->wrapped = true;
    key->wrapped_size = WrappedSize(key->priv.size());
    return ERROR_SUCCESS;
}

// AddContainerKey: stores a new key pair of the context's container under the container's PIN:
// the one it has (asked to unlock), or for its first key the one the user chooses now (none
// when the answer is empty). A container whose keys are plain gets a plain one.
DWORD AddContainerKey(Context& c, StoredKey* key) {
    StoredKey existing;
    if (c.store->LoadKey(c.container_id, key->spec, false, &existing) == ERROR_SUCCESS)
        return DWORD(NTE_EXISTS);  // before anyone is asked for anything
    std::lock_guard<std::mutex> lock(c.pin_mutex);
    Protection protection;
    DWORD err = c.store->GetProtection(c.container_id, &protection);
    if (err != ERROR_SUCCESS) return err;
    if (protection.pinned) {
        err = Unlock(c, protection.pin);
        if (err == ERROR_SUCCESS) err = WrapInto(c.kek.data(), c, key);
        if (err != ERROR_SUCCESS) return err;
        return c.store->AddKey(c.container_id, *key, protection.pin.salt, nullptr);
    }
    if (protection.keys > 0) return c.store->AddKey(c.container_id, *key);
    Pin pin;
    err = TakePin(c, PLATFORM_PIN_NEW, int(kPinTries), &pin);
    if (err != ERROR_SUCCESS) return err;
    if (pin.len == 0) return c.store->AddKey(c.container_id, *key);
    PinRecord record;
    SecretBuffer keys;
    err = NewPinRecord(pin, &record, &keys);
    if (err == ERROR_SUCCESS) err = WrapInto(keys.data(), c, key);
    if (err == ERROR_SUCCESS) err = c.store->AddKey(c.container_id, *key, nullptr, &record);
    if (err == ERROR_SUCCESS) KeepKek(c, keys.data(), record.salt);  // the user just gave it
    return err;
}

// ChangePin: PP_CONTAINER_CHANGE_PIN — both keys opened with the current PIN and stored again
// under the new one (or plain), in one transaction.
DWORD ChangePin(Context& c, const CONTAINER_PIN_CHANGE& change) {
    Pin current, fresh;
    DWORD err = CopyPin(change.pszCurrentPin, &current);
    if (err == ERROR_SUCCESS) err = CopyPin(change.pszNewPin, &fresh);
    if (err != ERROR_SUCCESS) return err;
    std::lock_guard<std::mutex> lock(c.pin_mutex);
    Protection protection;
    err = c.store->GetProtection(c.container_id, &protection);
    if (err != ERROR_SUCCESS) return err;
    if (!protection.pinned && fresh.len == 0) return ERROR_SUCCESS;  // no PIN, and none wanted
    if (protection.pinned) {
        if (protection.pin.failures >= kPinTries) return DWORD(SCARD_W_CHV_BLOCKED);
        err = change.pszCurrentPin ? TryPin(c, protection.pin, current, false)
                                   : Unlock(c, protection.pin);
        if (err != ERROR_SUCCESS) return err;
    }
    StoredKey keys[2];
    std::vector<RewrappedKey> rewrapped;
    PinRecord record;
    SecretBuffer new_keys;
    if (fresh.len > 0 && (err = NewPinRecord(fresh, &record, &new_keys)) != ERROR_SUCCESS)
        return err;
    for (DWORD spec : {DWORD(AT_KEYEXCHANGE), DWORD(AT_SIGNATURE)}) {
        StoredKey& key = keys[spec - 1];
        err = c.store->LoadKey(c.container_id, spec, true, &key);
        if (err == DWORD(NTE_NO_KEY)) continue;
        if (err == ERROR_SUCCESS && key.wrapped)
            err = protection.pinned ? OpenWrapped(c, &key) : DWORD(NTE_BAD_KEYSET);
        if (err == ERROR_SUCCESS && fresh.len > 0) err = WrapInto(new_keys.data(), c, &key);
        if (err != ERROR_SUCCESS) return err;
        RewrappedKey r;
        r.spec = spec;
        if (key.wrapped) {
            r.wrapped = key.wrapped_key;
            r.wrapped_size = key.wrapped_size;
        } else
            r.priv = &key.priv;
        rewrapped.push_back(r);
    }
    err = c.store->ReplacePin(c.container_id, protection.pinned ? protection.pin.salt : nullptr,
                              fresh.len > 0 ? &record : nullptr, rewrapped);
    if (err != ERROR_SUCCESS) return err;
    c.kek.Allocate(0);
    if (fresh.len > 0) KeepKek(c, new_keys.data(), record.salt);
    return ERROR_SUCCESS;
}

// UnlockContainer: PP_CONTAINER_UNLOCK — a right PIN clears the count, and so the lock.
DWORD UnlockContainer(Context& c, const char* text) {
    Pin pin;
    DWORD err = CopyPin(text, &pin);
    if (err != ERROR_SUCCESS) return err;
    std::lock_guard<std::mutex> lock(c.pin_mutex);
    Protection protection;
    err = c.store->GetProtection(c.container_id, &protection);
    if (err != ERROR_SUCCESS || !protection.pinned) return err;
    return TryPin(c, protection.pin, pin, true);
}

// ---- Session, ephemeral and agreement keys -----------------------------------------------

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
    return Output(text, DWORD(std::strlen(text) + 1), out, pcb);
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

std::shared_ptr<Key> NewSessionKey(const std::shared_ptr<Context>& context, const CipherParamSet& set,
                                   bool exportable) {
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

// AgreementKek: the KEK of `agree` for `ukm` (VKO once per UKM, then kept), or null + last
// error. Caller holds the agreement key's mutex; the bytes stay in the key.
const uint8_t* AgreementKek(Key& agree, const uint8_t ukm[8]) {
    if (agree.kek.size() == 32 && std::memcmp(agree.kek_ukm, ukm, 8) == 0) return agree.kek.data();
    if (IsZero(ukm, 8)) {
        SetLastError(DWORD(NTE_BAD_DATA));
        return nullptr;
    }
    // 2001: GOST R 34.11-94 of the agreed point; 2012: Streebog-256 of it (RFC 7836).
    const bool ok = agree.kek.Allocate(32) &&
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
    if (!WrapKey(agree.alg != CALG_SIMPLE_EXPORT, kek, agree.ukm, wrap, session.secret.data(), &blob[24],
                 &blob[56]))
        return Fail(NTE_FAIL);
    std::memcpy(&blob[60], wrap.der, wrap.der_size);
    std::memcpy(&blob[60 + wrap.der_size], content.der, content.der_size);
    return Output(blob.data(), size, pbData, pdwDataLen);
}

// The KEXP15 SIMPLEBLOB of wincrypt_provider.h: header, magic, wrap, h, KExp15 output.
const size_t kKexpBlobFixed = 48;

// ImportKexpBlob: KImp15 under K_Exp_MAC ‖ K_Exp_ENC = KEG(d, Q, h).
BOOL ImportKexpBlob(const std::shared_ptr<Context>& c, const BYTE* p, DWORD size, Key& agree, HCRYPTKEY* phKey) {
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
    if (!KImp15(kind, p + kKexpBlobFixed, size - kKexpBlobFixed, keys.data(), keys.data() + 32, h + 24,
                block / 2, key->secret.data(), BlockCipher::kKeySize))
        return Fail(NTE_BAD_SIGNATURE);
    return AddKeyHandle(std::move(key), phKey);
}

BOOL ImportSimpleBlob(const std::shared_ptr<Context>& c, const BYTE* p, DWORD size, Key& agree,
                      DWORD dwFlags, HCRYPTKEY* phKey) {
    if (agree.kind != KeyKind::kAgreement) return Fail(NTE_BAD_KEY);
    if (dwFlags & ~DWORD(CRYPT_EXPORTABLE)) return Fail(NTE_BAD_FLAGS);
    if (size >= kKexpBlobFixed && p[1] == CUR_BLOB_VERSION && GetLe32(p + 8) == GR3412_KEXP15_MAGIC) {
        if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);  // such keys stay in
        return ImportKexpBlob(c, p, size, agree, phKey);
    }
    if (size < kSimpleBlobFixed || p[1] != CUR_BLOB_VERSION || GetLe32(p + 4) != CALG_G28147 ||
        GetLe32(p + 8) != G28147_SIMPLEBLOB_MAGIC)
        return Fail(NTE_BAD_DATA);
    const ALG_ID wrap_alg = GetLe32(p + 12);
    if (wrap_alg != CALG_PRO_EXPORT && wrap_alg != CALG_PRO12_EXPORT && wrap_alg != CALG_SIMPLE_EXPORT)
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
        switch (UnwrapKey(wrap_alg != CALG_SIMPLE_EXPORT, kek, ukm, *wrap, p + 24, p + 56, key->secret.data())) {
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
    if (dwDataLen < kBlobHeader) return Fail(NTE_BAD_DATA);
    const ALG_ID alg = GetLe32(pbData + 4);
    KeyAlg kind;
    if (pbData[1] != CUR_BLOB_VERSION || !ClassifyKeyAlg(alg, &kind) ||
        GetLe32(pbData + 8) != GR3410_2001_PUBLICKEY_MAGIC || GetLe32(pbData + 12) != 16 * kind.size)
        return Fail(NTE_BAD_DATA);
    const Curve* curve = nullptr;
    size_t used = 0;
    if (!DecodeParams(pbData + kBlobHeader, dwDataLen - kBlobHeader, kind.gost2012, kind.size, &curve,
                      &used) ||
        dwDataLen - kBlobHeader - used != 2 * kind.size)
        return Fail(NTE_BAD_DATA);
    key->alg = alg;
    key->gost2012 = kind.gost2012;
    key->curve = curve;
    key->params.assign(pbData + kBlobHeader, pbData + kBlobHeader + used);
    std::memcpy(key->pub, pbData + kBlobHeader + used, 2 * kind.size);
    if (!PointIsValid(*curve, key->pub)) return Fail(NTE_BAD_PUBLIC_KEY);
    return TRUE;
}

// NewAgreementKey: our private key `mine` (the container's exchange key or an ephemeral key)
// with the peer's public key, which must be of the same algorithm and lie on the same curve.
BOOL NewAgreementKey(const std::shared_ptr<Context>& c, Key& mine, const Key& peer, HCRYPTKEY* phKey) {
    auto agree = std::make_shared<Key>();
    agree->context = c;
    agree->kind = KeyKind::kAgreement;
    agree->gost2012 = peer.gost2012;
    agree->alg = peer.gost2012 ? CALG_PRO12_EXPORT : CALG_PRO_EXPORT;
    // 2012 keys wrap with TC26-Z, as the 2012 profiles ask.
    agree->cipher = peer.gost2012 ? CipherByOid(kTc26ZOid, sizeof(kTc26ZOid) - 1) : &DefaultCipher();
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
    if (!DecodeParams(p + kBlobHeader, size - kBlobHeader, kind.gost2012, kind.size, &curve, &used) ||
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

// Start2015: a 2015 content key's stream — CTR-ACPKM under the key itself, or for the -omac
// form under K_enc with an OMAC under K_mac beside it. Caller holds the key's mutex.
bool Start2015(Key& k) {
    const size_t half = k.Block2015() / 2;
    const size_t section = k.alg == CALG_GR3412_2015_K ? kKuznyechikCmsSection : kMagmaCmsSection;
    k.has_cms_mac = false;
    if (k.mode != CRYPT_MODE_CTR_ACPKM_OMAC)
        return k.ctr.Start(*NewCipher(k.Kind2015(), k.secret.data()), k.iv2015, half, section);
    SecretBuffer keys;
    if (!keys.Allocate(64) || !OmacContentKeys(k.secret.data(), k.iv2015 + half, keys.data(), keys.data() + 32))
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
            return Output(&state, sizeof(state), pbData, pdwDataLen);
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
    if (!curve) curve = kind.size == 64 ? &Curve512A() : kind.spec == AT_KEYEXCHANGE ? &ExchangeCurve() : &SignatureCurve();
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
            if (mode != CRYPT_MODE_CTR_ACPKM && mode != CRYPT_MODE_CTR_ACPKM_OMAC) return Fail(NTE_BAD_DATA);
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
            const CipherParamSet* set = OidText(pbData, &oid) ? CipherByOid(oid.data(), oid.size()) : nullptr;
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
            if (alg != CALG_PRO_EXPORT && alg != CALG_PRO12_EXPORT && alg != CALG_SIMPLE_EXPORT && !keg)
                return Fail(NTE_BAD_DATA);
            if (keg && !k.gost2012) return Fail(NTE_BAD_DATA);  // KEG is of 2012 keys
            k.alg = alg;
            return TRUE;
        }
        case KP_CIPHEROID: {
            std::string oid;
            const CipherParamSet* set = OidText(pbData, &oid) ? CipherByOid(oid.data(), oid.size()) : nullptr;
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
    if (k->kind != KeyKind::kContainer) return Fail(NTE_BAD_KEY);  // only a container's key keeps one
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
            if (k->Is2015()) return Output(k->iv2015, DWORD(k->Iv2015Size()), pbData, pdwDataLen);
            return Output(k->iv, sizeof(k->iv), pbData, pdwDataLen);
        case KP_CMS_MAC:
            if (!k->Is2015() || !k->has_cms_mac) return Fail(NTE_BAD_KEY_STATE);
            return Output(k->cms_mac, DWORD(k->Block2015()), pbData, pdwDataLen);
        case KP_MODE:
            if (k->kind != KeyKind::kSession) return Fail(NTE_BAD_TYPE);
            return OutputDword(k->mode, pbData, pdwDataLen);
        case KP_UKM:
            if (k->kind != KeyKind::kAgreement) return Fail(NTE_BAD_TYPE);
            if (k->Keg()) return Output(k->h, sizeof(k->h), pbData, pdwDataLen);
            if (!k->has_ukm && pbData != nullptr && *pdwDataLen >= 8) {
                RandomUkm(k->ukm);
                k->has_ukm = true;
            }
            return Output(k->ukm, sizeof(k->ukm), pbData, pdwDataLen);
        case KP_CERTIFICATE: {
            if (k->kind != KeyKind::kContainer) return Fail(NTE_NOT_FOUND);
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
    // Private keys never leave; session keys leave only wrapped.
    if (dwBlobType == PRIVATEKEYBLOB || dwBlobType == PLAINTEXTKEYBLOB) return Fail(NTE_BAD_KEY_STATE);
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
    return Output(blob.data(), DWORD(blob.size()), pbData, pdwDataLen);
}

BOOL CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                 DWORD dwFlags, HCRYPTKEY* phKey) {
    auto c = FindContext(hProv);
    if (!c) return FALSE;
    // BLOBHEADER.reserved is 0 in every blob: what is imported exports back byte for byte.
    if (dwDataLen < sizeof(BLOBHEADER) || pbData[2] != 0 || pbData[3] != 0) return Fail(NTE_BAD_DATA);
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

BOOL CPEncrypt(HCRYPTPROV, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
               DWORD* pdwDataLen, DWORD dwBufLen) {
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

BOOL CPDecrypt(HCRYPTPROV, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
               DWORD* pdwDataLen) {
    auto k = FindKey(hKey);
    if (!k) return FALSE;
    if (k->kind != KeyKind::kSession) return Fail(NTE_BAD_KEY);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    std::shared_ptr<Hash> h;
    if (hHash != 0 && !(h = FindHash(hHash))) return FALSE;
    if (pbData == nullptr && *pdwDataLen != 0) return Fail(ERROR_INVALID_PARAMETER);
    return Crypt(*k, h.get(), false, Final, pbData, *pdwDataLen);
}

BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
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
        if (h->alg != CALG_GR3411 && h->alg != CALG_GR3411_2012_256 && h->alg != CALG_GR3411_2012_512)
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
    return Output(sig, sig_size, pbSignature, pdwSigLen);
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
