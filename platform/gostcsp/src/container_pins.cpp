// container_pins.cpp — PINs of key containers: asking through the host, unlocking with the
// wrapped keys' KEK, counting wrong tries, changing and removing a PIN.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "provider.h"

namespace gostcsp {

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

namespace {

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

}  // namespace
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

namespace {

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

}  // namespace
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

}  // namespace gostcsp
