// provider.h — what the provider's files share: the objects behind its handles, their tables,
// and the functions one part of the provider offers the others. Internal to gostcsp.
//
// The parts: key_params.cpp (public key parameters, key algorithms, public key blobs),
// container_pins.cpp (PINs and the wrapped keys they open), session_keys.cpp (session,
// ephemeral and agreement keys, key wraps), provider_objects.cpp (handle tables) and
// gostcsp.cpp (the entry points, the provider table, registration).
#pragma once

#include <nettle/gosthash94.h>
#include <nettle/sha1.h>
#include <nettle/streebog.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api_result.h"
#include "cryptprov.h"
#include "gost_block.h"
#include "gost_cipher.h"
#include "gost_keg.h"
#include "gost_math.h"
#include "gost_modes.h"
#include "gostblob.h"
#include "handle_table.h"
#include "key_store.h"
#include "key_wrap.h"
#include "platform_host.h"

namespace gostcsp {

// Fail (FALSE with a Win32 code or an NTE_ HRESULT as the last error) and CopyOut (the
// two-call protocol on a byte buffer) are base's.
using platform::CopyOut;
using platform::Fail;

inline BOOL OutputDword(DWORD value, BYTE* out, DWORD* pcb) {
    return CopyOut(&value, sizeof(value), out, pcb);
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
    bool held = false;                // container_id is held in the store while this context lives
    bool silent = false;              // CRYPT_SILENT: nobody is asked for a PIN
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
    bool gost2012 = false;  // a GOST R 34.10-2012 key (its size is the curve's)
    const Curve* curve = nullptr;
    std::vector<uint8_t> params;       // DER GostR3410-2001/2012-PublicKeyParameters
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
    CipherKind Kind2015() const {
        return alg == CALG_GR3412_2015_K ? CipherKind::kKuznyechik : CipherKind::kMagma;
    }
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
            case CALG_SHA1:
                return SHA1_DIGEST_SIZE;
            case CALG_GR3411_2012_256:
                return STREEBOG256_DIGEST_SIZE;
            case CALG_GR3411_2012_512:
                return STREEBOG512_DIGEST_SIZE;
            default:
                return GOSTHASH94CP_DIGEST_SIZE;
        }
    }
    void Update(const uint8_t* data, size_t n) {
        switch (alg) {
            case CALG_SHA1:
                sha1_update(&sha1, n, data);
                break;
            case CALG_GR3411_2012_256:
                streebog256_update(&streebog, n, data);
                break;
            case CALG_GR3411_2012_512:
                streebog512_update(&streebog, n, data);
                break;
            default:
                gost.Update(data, n);
        }
    }
    void Finish() {
        if (finished) return;
        switch (alg) {
            case CALG_SHA1:
                sha1_digest(&sha1, SHA1_DIGEST_SIZE, value);
                break;
            case CALG_GR3411_2012_256:
                streebog256_digest(&streebog, STREEBOG256_DIGEST_SIZE, value);
                break;
            case CALG_GR3411_2012_512:
                streebog512_digest(&streebog, STREEBOG512_DIGEST_SIZE, value);
                break;
            default:
                gost.Digest(value);
        }
        finished = true;
    }
};

platform::HandleTable<Context>& Contexts();
platform::HandleTable<Key>& Keys();
platform::HandleTable<Hash>& Hashes();
// FindContext / FindKey / FindHash: the object of a handle, or null with NTE_BAD_UID /
// NTE_BAD_KEY / NTE_BAD_HASH as the last error.
std::shared_ptr<Context> FindContext(HCRYPTPROV h);
std::shared_ptr<Key> FindKey(HCRYPTKEY h);
std::shared_ptr<Hash> FindHash(HCRYPTHASH h);

// ---- Key parameters and key blobs (key_params.cpp) -----------------------------------------

inline constexpr char kTc26ZOid[] = "1.2.643.7.1.2.5.1.1";     // the S-box of 2012 key wraps
inline constexpr size_t kBlobHeader = sizeof(BLOBHEADER) + 8;  // header, magic, bit length

// The blobs' little-endian words; the PUBLICKEYBLOB itself is gostblob's.
namespace gostblob = platform::gostblob;
using gostblob::GetLe32;
using gostblob::PutLe32;

// KeyAlg: what a key algorithm of a blob or of CryptGenKey names.
struct KeyAlg {
    bool gost2012 = false;
    size_t size = 32;  // bytes of d (and of each coordinate)
    DWORD spec = 0;    // AT_KEYEXCHANGE / AT_SIGNATURE, 0 for an ephemeral key
};

// CurveFits: a key of that algorithm and size may be on `c`.
bool CurveFits(const Curve& c, bool gost2012, size_t size);
// EncodeParams: the DER GostR3410-2001/2012-PublicKeyParameters of a key on `curve`.
std::vector<uint8_t> EncodeParams(const Curve& curve, bool gost2012);
// DecodeParams: the parameters of a key of that algorithm and size at the start of
// p[0..size); sets the curve and the length used.
bool DecodeParams(const uint8_t* p, size_t size, bool gost2012, size_t key_size,
                  const Curve** curve, size_t* used);
bool ClassifyKeyAlg(ALG_ID alg, KeyAlg* out);
// AlgOf: the algorithm of a key of that kind (spec 0: an ephemeral key).
ALG_ID AlgOf(DWORD spec, bool gost2012, size_t size);
// HashAlgOf: the hash a signature by a key of that kind takes.
ALG_ID HashAlgOf(bool gost2012, size_t size);
std::vector<uint8_t> PublicKeyBlob(const Key& key);
// KeyFromStore: a container key's object from its row (public half only); null + NTE_BAD_KEYSET.
std::shared_ptr<Key> KeyFromStore(const std::shared_ptr<Context>& context, const StoredKey& stored);
BOOL AddKeyHandle(std::shared_ptr<Key> key, HCRYPTKEY* out);
// DerLength: the length of the DER element at p (a certificate) from its own header, or 0 when
// the header is not a definite-length SEQUENCE of a sane size.
size_t DerLength(const uint8_t* p);

// ---- PINs (container_pins.cpp) -------------------------------------------------------------

// Pin: a PIN in wiped memory, `len` bytes of UTF-8 before its NUL.
struct Pin {
    SecretBuffer buf;
    size_t len = 0;
};

// CopyPin: a caller's NUL-terminated PIN; NTE_BAD_DATA when longer than PLATFORM_PIN_MAX.
DWORD CopyPin(const char* text, Pin* pin);
// LoadPrivateKey: a container key with its private half, unlocking the container when the
// key is under its PIN.
DWORD LoadPrivateKey(Context& c, DWORD spec, StoredKey* key);
// AddContainerKey: stores a new key pair of the context's container under the container's PIN.
DWORD AddContainerKey(Context& c, StoredKey* key);
DWORD ChangePin(Context& c, const CONTAINER_PIN_CHANGE& change);
DWORD UnlockContainer(Context& c, const char* text);

// ---- Session, ephemeral and agreement keys (session_keys.cpp) ------------------------------

bool OidText(const BYTE* p, std::string* out);
BOOL OutputText(const char* text, BYTE* out, DWORD* pcb);
bool IsZero(const uint8_t* p, size_t n);
void RandomUkm(uint8_t ukm[8]);
std::shared_ptr<Key> NewSessionKey(const std::shared_ptr<Context>& context,
                                   const CipherParamSet& set, bool exportable);
BOOL EnsureGenerated(Key& k);
BOOL ExportSimpleBlob(Key& session, Key& agree, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);
BOOL ImportSimpleBlob(const std::shared_ptr<Context>& c, const BYTE* p, DWORD size, Key& agree,
                      DWORD dwFlags, HCRYPTKEY* phKey);
BOOL ParsePublicKeyBlob(const BYTE* pbData, DWORD dwDataLen, Key* key);
BOOL NewAgreementKey(const std::shared_ptr<Context>& c, Key& mine, const Key& peer,
                     HCRYPTKEY* phKey);
BOOL ImportPrivateKeyBlob(Context& c, const BYTE* p, DWORD size, DWORD dwFlags,
                          const std::shared_ptr<Context>& owner, HCRYPTKEY* phKey);
BOOL Crypt(Key& k, Hash* h, bool encrypt, BOOL final, BYTE* data, DWORD n);

}  // namespace gostcsp
