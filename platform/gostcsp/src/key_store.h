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

#include "platform_sqlite.h"
#include "secure_buffer.h"

namespace gostcsp {

struct StoredKey {
    DWORD spec = 0;
    std::string paramset;  // publicKeyParamSet, dotted
    uint8_t pub[64] = {};  // LE(x) ‖ LE(y)
    DWORD flags = 0;       // the CryptGenKey flags it was made with
    SecretBuffer priv;     // LE(d); empty unless asked for
};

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
    // NTE_BAD_KEYSET when the container is gone.
    DWORD AddKey(int64_t container, const StoredKey& key);
    // LoadKey: NTE_NO_KEY when absent; the private key only with `with_private`.
    DWORD LoadKey(int64_t container, DWORD spec, bool with_private, StoredKey* key);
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
    std::mutex mutex_;  // the connection is not shared between threads by SQLite itself
    std::unique_ptr<platform::sqlite::Database> db_;
};

}  // namespace gostcsp
