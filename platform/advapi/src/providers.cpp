// Provider registrations: enumeration, defaults, and loading a provider module after checking
// its entry-point table and signature resource.
#include "providers.h"

#include <nettle/gosthash94.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "api_result.h"
#include "platform_host.h"

namespace platform::advapi {

namespace {

const char16_t kProvidersKey[] = u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
const char16_t kTypesKey[] = u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types";

class RegKey {
public:
    RegKey() = default;
    ~RegKey() {
        if (h_) RegCloseKey(h_);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    bool Open(HKEY parent, const std::u16string& path) {
        return RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &h_) == ERROR_SUCCESS;
    }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

bool ReadDword(HKEY key, const char16_t* name, DWORD* out) {
    DWORD type = 0, value = 0, size = sizeof(value);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
        ERROR_SUCCESS)
        return false;
    if (type != REG_DWORD || size != sizeof(value)) return false;
    *out = value;
    return true;
}

// ReadText: a REG_SZ / REG_EXPAND_SZ value up to its first NUL; false when absent or of
// another type.
bool ReadText(HKEY key, const char16_t* name, std::u16string* out) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    std::vector<char16_t> buffer(size / sizeof(char16_t) + 1, u'\0');
    DWORD got = size;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got) !=
        ERROR_SUCCESS)
        return false;
    buffer[std::min<size_t>(got / sizeof(char16_t), buffer.size() - 1)] = u'\0';
    out->assign(buffer.data());
    return true;
}

// A provider name becomes one registry key name: a separator in it would reach other keys.
bool IsPlainKeyName(const std::u16string& name) {
    return !name.empty() && name.find(u'\\') == std::u16string::npos;
}

std::u16string TypeKeyPath(DWORD type) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "\\Type %03u", unsigned(type));
    std::u16string path = kTypesKey;
    for (const char* p = buffer; *p; ++p) path.push_back(char16_t(*p));
    return path;
}

using platform::Fail;

// CopyName: the two-call size/fill protocol for a name in bytes with its terminator.
BOOL CopyName(const std::u16string& name, LPWSTR out, DWORD* pcb) {
    return CopyOut(name.c_str(), DWORD((name.size() + 1) * sizeof(char16_t)), out, pcb);
}

}  // namespace

BOOL EnumProvider(DWORD index, DWORD* type, LPWSTR name, DWORD* pcbName) {
    RegKey providers;
    if (!providers.Open(HKEY_LOCAL_MACHINE, kProvidersKey)) return Fail(ERROR_NO_MORE_ITEMS);
    std::vector<char16_t> buffer(256);
    for (;;) {
        DWORD cch = DWORD(buffer.size());
        LSTATUS rc = RegEnumKeyExW(providers.get(), index, buffer.data(), &cch, nullptr, nullptr,
                                   nullptr, nullptr);
        if (rc == ERROR_MORE_DATA && buffer.size() < 65536) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (rc == ERROR_NO_MORE_ITEMS) return Fail(ERROR_NO_MORE_ITEMS);
        if (rc != ERROR_SUCCESS) return Fail(DWORD(rc));
        std::u16string subkey(buffer.data(), cch);
        if (name == nullptr) return CopyName(subkey, nullptr, pcbName);
        RegKey entry;
        DWORD registered = 0;
        if (!entry.Open(providers.get(), subkey) || !ReadDword(entry.get(), u"Type", &registered))
            return Fail(DWORD(NTE_PROV_TYPE_ENTRY_BAD));
        if (!CopyName(subkey, name, pcbName)) return FALSE;
        if (type) *type = registered;
        return TRUE;
    }
}

BOOL DefaultProviderName(DWORD type, std::u16string* name) {
    RegKey key;
    if (!key.Open(HKEY_LOCAL_MACHINE, TypeKeyPath(type)) || !ReadText(key.get(), u"Name", name) ||
        name->empty())
        return Fail(DWORD(NTE_PROV_TYPE_NOT_DEF));
    return TRUE;
}

BOOL CopyDefaultProviderName(DWORD type, LPWSTR out, DWORD* pcb) {
    std::u16string name;
    if (!DefaultProviderName(type, &name)) return FALSE;
    return CopyName(name, out, pcb);
}

BOOL ComputeSignature(const char16_t* name, DWORD type, DWORD version,
                      BYTE out[CRYPT_PROVIDER_SIGNATURE_SIZE]) {
    size_t length = 0;
    while (name[length] != u'\0') {
        if (++length > 4096) return Fail(ERROR_INVALID_PARAMETER);
    }
    std::string utf8 = platform::Utf8FromWide(name, length);
    BYTE tail[9] = {0,
                    BYTE(type),
                    BYTE(type >> 8),
                    BYTE(type >> 16),
                    BYTE(type >> 24),
                    BYTE(version),
                    BYTE(version >> 8),
                    BYTE(version >> 16),
                    BYTE(version >> 24)};
    gosthash94cp_ctx ctx;
    gosthash94cp_init(&ctx);
    gosthash94cp_update(&ctx, utf8.size(), reinterpret_cast<const uint8_t*>(utf8.data()));
    gosthash94cp_update(&ctx, sizeof(tail), tail);
    std::memcpy(out, CRYPT_PROVIDER_SIGNATURE_MAGIC, 4);
    std::memcpy(out + 4, tail + 5, 4);
    gosthash94cp_digest(&ctx, GOSTHASH94CP_DIGEST_SIZE, out + 8);
    return TRUE;
}

LoadedProvider::~LoadedProvider() {
    DWORD saved = GetLastError();
    FreeLibrary(module);
    SetLastError(saved);
}

namespace {

// CheckTable: the module's table is usable: our version, large enough, every required entry.
bool CheckTable(const CRYPT_PROVIDER_TABLE* t) {
    if (t == nullptr || t->dwVersion != CRYPT_PROVIDER_TABLE_VERSION || t->pszName == nullptr ||
        t->cbSize < offsetof(CRYPT_PROVIDER_TABLE, CPEncrypt))
        return false;
    return t->CPAcquireContext && t->CPReleaseContext && t->CPGetProvParam && t->CPGenRandom &&
           t->CPGenKey && t->CPGetUserKey && t->CPDestroyKey && t->CPSetKeyParam &&
           t->CPGetKeyParam && t->CPExportKey && t->CPImportKey && t->CPCreateHash &&
           t->CPHashData && t->CPGetHashParam && t->CPSetHashParam && t->CPDuplicateHash &&
           t->CPDestroyHash && t->CPSignHash && t->CPVerifySignature;
}

bool CheckSignature(HMODULE module, const CRYPT_PROVIDER_TABLE& t) {
    HRSRC res =
        FindResourceW(module, MAKEINTRESOURCEW(CRYPT_PROVIDER_SIGNATURE_RESOURCE), RT_RCDATA);
    if (res == nullptr) return false;
    HGLOBAL data = LoadResource(module, res);
    const void* bytes = data ? LockResource(data) : nullptr;
    if (bytes == nullptr || SizeofResource(module, res) != CRYPT_PROVIDER_SIGNATURE_SIZE)
        return false;
    BYTE expected[CRYPT_PROVIDER_SIGNATURE_SIZE];
    if (!ComputeSignature(t.pszName, t.dwProvType, t.dwVersion, expected)) return false;
    return std::memcmp(expected, bytes, sizeof(expected)) == 0;
}

}  // namespace

namespace {

// A provider module once loaded and checked stays loaded for the process, as the home platform
// keeps its providers: a context is acquired several times a call, and loading and checking the
// module again each time costs more than the call's own signature. Keyed by the registered
// image path; a registration naming another file loads and checks that file.
std::mutex g_loaded_lock;
std::map<std::u16string, std::shared_ptr<LoadedProvider>>* g_loaded =
    new std::map<std::u16string, std::shared_ptr<LoadedProvider>>;

std::shared_ptr<LoadedProvider> LoadChecked(const std::u16string& image) {
    std::lock_guard<std::mutex> g(g_loaded_lock);
    if (auto it = g_loaded->find(image); it != g_loaded->end()) return it->second;
    HMODULE module = LoadLibraryW(image.c_str());
    if (module == nullptr) {
        SetLastError(DWORD(NTE_PROV_DLL_NOT_FOUND));
        return nullptr;
    }
    auto provider = std::make_shared<LoadedProvider>();
    provider->module = module;
    auto get_table = reinterpret_cast<PFN_CP_GET_PROVIDER_TABLE>(
        reinterpret_cast<void*>(GetProcAddress(module, CRYPT_PROVIDER_TABLE_SYMBOL)));
    const CRYPT_PROVIDER_TABLE* t = get_table ? get_table() : nullptr;
    if (!CheckTable(t)) {
        SetLastError(DWORD(NTE_PROVIDER_DLL_FAIL));
        return nullptr;
    }
    // Entries past what the module was built with stay NULL.
    std::memset(&provider->table, 0, sizeof(provider->table));
    std::memcpy(&provider->table, t, std::min<size_t>(t->cbSize, sizeof(provider->table)));
    provider->table.cbSize = sizeof(provider->table);
    if (!CheckSignature(module, provider->table)) {
        SetLastError(DWORD(NTE_SIGNATURE_FILE_BAD));
        return nullptr;
    }
    g_loaded->emplace(image, provider);
    return provider;
}

}  // namespace

std::shared_ptr<LoadedProvider> OpenProvider(const std::u16string& name, DWORD type) {
    if (!IsPlainKeyName(name)) {
        SetLastError(DWORD(NTE_KEYSET_NOT_DEF));
        return nullptr;
    }
    RegKey entry;
    if (!entry.Open(HKEY_LOCAL_MACHINE, std::u16string(kProvidersKey) + u"\\" + name)) {
        SetLastError(DWORD(NTE_KEYSET_NOT_DEF));
        return nullptr;
    }
    DWORD registered = 0;
    std::u16string image;
    if (!ReadDword(entry.get(), u"Type", &registered) ||
        !ReadText(entry.get(), u"Image Path", &image) || image.empty()) {
        SetLastError(DWORD(NTE_PROV_TYPE_ENTRY_BAD));
        return nullptr;
    }
    if (registered != type) {
        SetLastError(DWORD(NTE_PROV_TYPE_NO_MATCH));
        return nullptr;
    }
    return LoadChecked(image);
}

}  // namespace platform::advapi
