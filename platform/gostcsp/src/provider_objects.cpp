// provider_objects.cpp — the handle tables of contexts, keys and hashes.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "provider.h"

namespace gostcsp {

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

}  // namespace gostcsp
