// key_store.h — the provider's key containers in the profile's keys.db.
//
// A container has a name (UTF-8 of the name the caller gave) and at most one key of each
// spec (AT_KEYEXCHANGE, AT_SIGNATURE), each with an optional certificate. Creation
// order is kept. Every change is one transaction. Methods return ERROR_SUCCESS or the code the
// API reports.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "key_wrap.h"
#include "platform_sqlite.h"
#include "secure_buffer.h"

namespace gostcsp {

constexpr size_t kMaxPublicSize = 128;  // a 2012-512 key's LE(x) ‖ LE(y)

struct StoredKey {
    DWORD spec = 0;
    std::string paramset;              // publicKeyParamSet, dotted
    bool gost2012 = false;             // GOST R 34.10-2012 (256- or 512-bit as its set), else 2001
    uint8_t pub[kMaxPublicSize] = {};  // LE(x) ‖ LE(y)
    size_t pub_size = 64;              // 64, or 128 for a 512-bit key
    DWORD flags = 0;                   // the CryptGenKey flags it was made with
    SecretBuffer priv;     // LE(d), 32 or 64 bytes; empty unless asked for, and for a wrapped key
    bool wrapped = false;  // the private key is under the container's PIN (asked for only)
    uint8_t wrapped_key[kMaxWrappedSize] = {};
    size_t wrapped_size = 0;  // WrappedSize of the private key's size, when wrapped
};

// PinRecord: a container's PIN as keys.db keeps it.
struct PinRecord {
    uint8_t salt[kSaltSize] = {};
    KdfParams kdf;
    uint8_t check[kCheckSize] = {};  // the second half of Argon2id(PIN, salt)
    int64_t failures = 0;            // wrong PINs in a row
};

// Protection: what a container's keys are under.
struct Protection {
    bool pinned = false;
    PinRecord pin;  // when pinned
    int keys = 0;   // key pairs it holds
};

// A key's private half in its new form, for ReplacePin: plain (priv) or wrapped.
struct RewrappedKey {
    DWORD spec = 0;
    const SecretBuffer* priv = nullptr;  // set for a plain key
    const uint8_t* wrapped = nullptr;    // wrapped_size bytes for a wrapped one
    size_t wrapped_size = 0;
};

// The number of wrong PINs in a row that locks a container.
constexpr int64_t kPinTries = 10;

class KeyStore {
public:
    // Open: keys.db of the current profile (mode 0600). Null + last error.
    static std::shared_ptr<KeyStore> Open();

    // CreateContainer: NTE_EXISTS when the name is taken.
    DWORD CreateContainer(const std::string& name, int64_t* id);
    // FindContainer: NTE_KEYSET_NOT_DEF when absent.
    DWORD FindContainer(const std::string& name, int64_t* id);
    // DeleteContainer: the container with its keys and certificates; NTE_KEYSET_NOT_DEF.
    DWORD DeleteContainer(const std::string& name);
    // ListContainers: names in creation order.
    DWORD ListContainers(std::vector<std::string>* names);
    // AddKey: NTE_EXISTS when the container already has a key of that spec,
    // NTE_BAD_KEYSET when the container is gone. `key` is stored wrapped when key.wrapped.
    // `expected_salt` is the PIN the caller found (null: none) and `new_pin` the PIN the
    // container's first key brings; NTE_BAD_KEY_STATE when the container changed meanwhile.
    DWORD AddKey(int64_t container, const StoredKey& key, const uint8_t* expected_salt = nullptr,
                 const PinRecord* new_pin = nullptr);
    // LoadKey: NTE_NO_KEY when absent; the private key (plain, or wrapped) only with
    // `with_private`.
    DWORD LoadKey(int64_t container, DWORD spec, bool with_private, StoredKey* key);
    // GetProtection: the container's PIN (if any) and key count; NTE_BAD_KEYSET when gone.
    DWORD GetProtection(int64_t container, Protection* out);
    // CountAttempt: one more wrong PIN in a row, committed before the PIN is tried, unless
    // the container is locked (SCARD_W_CHV_BLOCKED; `past_lock` counts even then) or its PIN
    // is no longer the one of `salt` (NTE_BAD_KEY_STATE).
    DWORD CountAttempt(int64_t container, const uint8_t salt[kSaltSize], bool past_lock);
    // ResetFailures: a right PIN of `salt` clears the count.
    DWORD ResetFailures(int64_t container, const uint8_t salt[kSaltSize]);
    // ReplacePin: in one transaction, the container's PIN becomes `new_pin` (null: none) and
    // its keys take their new forms; `expected_salt` as for AddKey, and every key the
    // container holds must be among `keys` (else NTE_BAD_KEY_STATE).
    DWORD ReplacePin(int64_t container, const uint8_t* expected_salt, const PinRecord* new_pin,
                     const std::vector<RewrappedKey>& keys);
    // SetCertificate / GetCertificate: NTE_NO_KEY when the key is gone; GetCertificate gives
    // NTE_NOT_FOUND when none was set.
    DWORD SetCertificate(int64_t container, DWORD spec, const uint8_t* der, size_t size);
    DWORD GetCertificate(int64_t container, DWORD spec, std::vector<uint8_t>* der);
    // Hold / Unhold: a context of this process has the container open. A container this
    // process made and left without a key is taken back by the next CreateContainer of its
    // name only when no context holds it any more.
    void Hold(int64_t container);
    void Unhold(int64_t container);

private:
    explicit KeyStore(std::unique_ptr<platform::sqlite::Database> db) : db_(std::move(db)) {}
    DWORD Migrate();
    DWORD ReadProtection(int64_t container, Protection* out);          // caller holds mutex_
    DWORD CheckSalt(int64_t container, const uint8_t* expected_salt);  // likewise
    std::mutex mutex_;  // the connection is not shared between threads by SQLite itself
    std::unique_ptr<platform::sqlite::Database> db_;
};

}  // namespace gostcsp
