// The registry API on the profile's registry.db: handles, key paths, value types and the
// Win32 error codes. What is read and written, and how, is registry_store's.
//
// HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes. A handle names a key by id: a key
// deleted under an open handle gives ERROR_KEY_DELETED.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "platform_host.h"
#include "registry_store.h"
#include "winbase.h"
#include "winreg.h"

namespace {

using platform::registry::Fold;
using platform::registry::InfoRow;
using platform::registry::KeyRow;
using platform::registry::kHkcu;
using platform::registry::kHklm;
using platform::registry::kHku;
using platform::registry::ReadScope;
using platform::registry::Store;
using platform::registry::ValueRow;
using platform::registry::WriteScope;

constexpr REGSAM kDelete = 0x00010000;  // the standard DELETE right
constexpr REGSAM kAllRights = 0xFFFFFFFF;
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxDepth = 512;

// What a handle designates: a key id, or (classes) the HKCR view resolved on each use.
struct Target {
    std::shared_ptr<Store> db;
    int64_t id = 0;
    bool classes = false;
    REGSAM access = 0;
};

struct State {
    std::mutex lock;  // held around every call into the store
    std::shared_ptr<Store> current;
    std::string current_env;  // the environment that named the profile of `current`
    std::unordered_map<uintptr_t, Target> handles;
    uintptr_t next = 0x10000;
};

State& S() {
    static State* s = new State;  // handles may be closed from static destructors of others
    return *s;
}

// The database of the current profile, opened once per process and profile path. While the
// environment that names the profile stays the same, so does the file, and the registry, read
// many times a call, skips finding the profile again.
DWORD CurrentDb(std::shared_ptr<Store>* out) {
    State& s = S();
    if (s.current && s.current->pid() != platform::internal::CurrentPid())
        s.current.reset();  // a forked child
    std::string env = platform::internal::ProfileEnvironment();
    if (s.current && !env.empty() && env == s.current_env) {
        *out = s.current;
        return ERROR_SUCCESS;
    }
    std::string path = platform::ProfilePath("registry.db");
    if (path.empty()) {
        DWORD err = GetLastError();
        return err != ERROR_SUCCESS ? err : ERROR_PATH_NOT_FOUND;
    }
    if (!s.current || s.current->path() != path) {
        DWORD err = ERROR_SUCCESS;
        auto db = Store::Open(path, &err);
        if (!db) return err;
        s.current = std::move(db);
    }
    s.current_env = env;
    *out = s.current;
    return ERROR_SUCCESS;
}

REGSAM MapAccess(REGSAM sam) {
    if (sam & 0x02000000) return kAllRights;  // MAXIMUM_ALLOWED
    REGSAM r = sam & 0x00FFFFFF;
    if (sam & 0x80000000) r |= KEY_READ;
    if (sam & 0x40000000) r |= KEY_WRITE;
    if (sam & 0x20000000) r |= KEY_EXECUTE;
    if (sam & 0x10000000) r |= KEY_ALL_ACCESS;
    return r;
}

DWORD GetTarget(HKEY h, Target* t) {
    const auto v = reinterpret_cast<uintptr_t>(h);
    if (h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER || h == HKEY_USERS ||
        h == HKEY_CLASSES_ROOT) {
        DWORD err = CurrentDb(&t->db);
        if (err != ERROR_SUCCESS) return err;
        t->access = kAllRights;
        t->classes = h == HKEY_CLASSES_ROOT;
        t->id = h == HKEY_LOCAL_MACHINE  ? kHklm
                : h == HKEY_CURRENT_USER ? kHkcu
                : h == HKEY_USERS        ? kHku
                                         : 0;
        return ERROR_SUCCESS;
    }
    State& s = S();
    auto it = s.handles.find(v);
    if (it == s.handles.end()) return ERROR_INVALID_HANDLE;
    *t = it->second;
    if (t->db->pid() != platform::internal::CurrentPid()) {
        // A handle inherited over fork names the same key of the same file: use this
        // process's own connection to it.
        std::shared_ptr<Store> mine;
        DWORD err = CurrentDb(&mine);
        if (err != ERROR_SUCCESS) return err;
        if (mine->path() != t->db->path()) return ERROR_INVALID_HANDLE;
        it->second.db = mine;
        t->db = mine;
    }
    return ERROR_SUCCESS;
}

// GetTargetFor: GetTarget, then ERROR_ACCESS_DENIED unless the handle was opened with one of
// the rights in `any_of`.
DWORD GetTargetFor(HKEY h, REGSAM any_of, Target* t) {
    DWORD err = GetTarget(h, t);
    if (err != ERROR_SUCCESS) return err;
    return (t->access & any_of) == 0 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

HKEY NewHandle(const Target& t) {
    State& s = S();
    uintptr_t v;
    do {
        v = s.next;
        s.next += 4;
        if (s.next >= 0x7FFFFFF0) s.next = 0x10000;
    } while (s.handles.count(v) != 0);
    s.handles.emplace(v, t);
    return reinterpret_cast<HKEY>(v);
}

std::string NameUtf8(LPCWSTR name) {
    if (name == nullptr) return std::string();
    return platform::Utf8FromWide(name, platform::internal::WideLength(name));
}

// Splits a subkey path; false (ERROR_BAD_PATHNAME / ERROR_INVALID_PARAMETER) when malformed.
DWORD SplitPath(LPCWSTR sub, std::vector<std::string>* parts) {
    parts->clear();
    if (sub == nullptr) return ERROR_SUCCESS;
    const size_t len = platform::internal::WideLength(sub);
    if (len == 0) return ERROR_SUCCESS;
    if (sub[0] == u'\\') return ERROR_BAD_PATHNAME;
    parts->reserve(8);  // a provider's or a class's path, without growing on the way
    size_t start = 0;
    while (start < len) {
        size_t end = start;
        while (end < len && sub[end] != u'\\') ++end;
        if (end == start) return ERROR_BAD_PATHNAME;  // "a\\\\b"
        if (end - start > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
        parts->push_back(platform::Utf8FromWide(sub + start, end - start));
        if (parts->size() > kMaxDepth) return ERROR_INVALID_PARAMETER;
        start = end + 1;  // a single trailing "\" is allowed
    }
    return ERROR_SUCCESS;
}

// ---- key paths (the caller holds the state lock, inside the store's Read or Write) ----------

const std::vector<std::string>& ClassesPath() {
    static const std::vector<std::string> p{"SOFTWARE", "Classes"};
    return p;
}

// Walks `parts` below `from`; *id = 0 when some part is missing.
DWORD Walk(ReadScope& r, int64_t from, const std::vector<std::string>& parts, int64_t* id) {
    int64_t cur = from;
    for (const std::string& p : parts) {
        DWORD err = r.FindChild(cur, p, &cur);
        if (err != ERROR_SUCCESS) return err;
        if (cur == 0) break;
    }
    *id = cur;
    return ERROR_SUCCESS;
}

// Creates what is missing of `parts` below `from`. *created tells whether the last part was new.
DWORD CreatePath(WriteScope& w, int64_t from, const std::vector<std::string>& parts,
                 const std::string* cls, int64_t* id, bool* created) {
    int64_t cur = from;
    *created = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        int64_t next = 0;
        DWORD err = w.FindChild(cur, parts[i], &next);
        if (err != ERROR_SUCCESS) return err;
        if (next == 0) {
            err = w.InsertChild(cur, parts[i], i + 1 == parts.size() ? cls : nullptr, &next);
            if (err != ERROR_SUCCESS) return err;
            *created = i + 1 == parts.size();
        } else {
            *created = false;
        }
        cur = next;
    }
    *id = cur;
    return ERROR_SUCCESS;
}

// The key a target designates now: ERROR_KEY_DELETED for a vanished key; for the HKCR view,
// 0 when the classes key does not exist yet.
DWORD ResolveKey(ReadScope& r, const Target& t, int64_t* id) {
    if (t.classes) return Walk(r, kHklm, ClassesPath(), id);
    bool exists = false;
    DWORD err = r.KeyExists(t.id, &exists);
    if (err != ERROR_SUCCESS) return err;
    if (!exists) return ERROR_KEY_DELETED;
    *id = t.id;
    return ERROR_SUCCESS;
}

// ResolveOrCreate: ResolveKey, with the classes key made when the HKCR view has none yet.
DWORD ResolveOrCreate(WriteScope& w, const Target& t, int64_t* id) {
    if (!t.classes) return ResolveKey(w, t, id);
    bool created;
    return CreatePath(w, kHklm, ClassesPath(), nullptr, id, &created);
}

bool IsRootId(int64_t id) { return id == kHklm || id == kHkcu || id == kHku; }

// Copies a name into a caller's buffer of *cch characters (terminator included).
bool CopyName(const std::u16string& name, LPWSTR buf, DWORD cch) {
    if (buf == nullptr || name.size() >= cch) return false;
    std::memcpy(buf, name.data(), name.size() * sizeof(WCHAR));
    buf[name.size()] = 0;
    return true;
}

}  // namespace

extern "C" {

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                               DWORD dwOptions, REGSAM samDesired,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTarget(hKey, &t);
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::string> parts;
    if ((err = SplitPath(lpSubKey, &parts)) != ERROR_SUCCESS) return err;
    std::string cls;
    const bool has_class = lpClass != nullptr && *lpClass != 0;
    if (has_class) cls = NameUtf8(lpClass);

    int64_t id = 0;
    bool created = false;
    err = t.db->Write([&](WriteScope& w) -> DWORD {
        int64_t base = 0;
        DWORD e = ResolveKey(w, t, &base);
        if (e != ERROR_SUCCESS) return e;
        int64_t found = 0;
        if (base != 0 && (e = Walk(w, base, parts, &found)) != ERROR_SUCCESS) return e;
        if (found != 0) {
            id = found;
            return ERROR_SUCCESS;
        }
        if ((t.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
        if (base == 0 && (e = ResolveOrCreate(w, t, &base)) != ERROR_SUCCESS) return e;
        return CreatePath(w, base, parts, has_class ? &cls : nullptr, &id, &created);
    });
    if (err != ERROR_SUCCESS) return err;
    Target nt{t.db, id, false, MapAccess(samDesired)};
    *phkResult = NewHandle(nt);
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, phkResult,
                           nullptr);
}

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTarget(hKey, &t);
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::string> parts;
    if ((err = SplitPath(lpSubKey, &parts)) != ERROR_SUCCESS) return err;
    if (t.classes && parts.empty()) {
        // The view itself, even before anything is registered in it.
        Target nt{t.db, 0, true, MapAccess(samDesired)};
        *phkResult = NewHandle(nt);
        return ERROR_SUCCESS;
    }
    int64_t id = 0;
    err = t.db->Read([&](ReadScope& r) -> DWORD {
        int64_t base = 0;
        DWORD e = ResolveKey(r, t, &base);
        if (e != ERROR_SUCCESS) return e;
        if (base == 0) return ERROR_FILE_NOT_FOUND;
        if ((e = Walk(r, base, parts, &id)) != ERROR_SUCCESS) return e;
        return id == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
    });
    if (err != ERROR_SUCCESS) return err;
    Target nt{t.db, id, false, MapAccess(samDesired)};
    *phkResult = NewHandle(nt);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_USERS ||
        hKey == HKEY_CLASSES_ROOT)
        return ERROR_SUCCESS;
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.handles.erase(reinterpret_cast<uintptr_t>(hKey)) != 0 ? ERROR_SUCCESS
                                                                   : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
    if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_SET_VALUE, &t);
    if (err != ERROR_SUCCESS) return err;
    const std::string name = NameUtf8(lpValueName);
    return t.db->Write([&](WriteScope& w) -> DWORD {
        int64_t id = 0;
        DWORD e = ResolveOrCreate(w, t, &id);
        if (e != ERROR_SUCCESS) return e;
        return w.SetValue(id, name, dwType, lpData, cbData);
    });
}

LSTATUS WINAPI RegSetValueW(HKEY hKey, LPCWSTR lpSubKey, DWORD dwType, LPCWSTR lpData,
                            DWORD cbData) {
    if (dwType != REG_SZ || lpData == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &t);
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::string> parts;
    if ((err = SplitPath(lpSubKey, &parts)) != ERROR_SUCCESS) return err;
    // The text with its terminator, whatever cbData says (as the platform does).
    const size_t chars = platform::internal::WideLength(lpData) + 1;
    const size_t bytes = chars * sizeof(WCHAR);
    if (bytes > 0xFFFFFFF0u) return ERROR_INVALID_PARAMETER;
    return t.db->Write([&](WriteScope& w) -> DWORD {
        int64_t base = 0;
        DWORD e = ResolveKey(w, t, &base);
        if (e != ERROR_SUCCESS) return e;
        int64_t id = 0;
        if (base != 0 && (e = Walk(w, base, parts, &id)) != ERROR_SUCCESS) return e;
        if (id == 0) {
            if (!parts.empty() && (t.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
            if (base == 0 && (e = ResolveOrCreate(w, t, &base)) != ERROR_SUCCESS) return e;
            bool created;
            if ((e = CreatePath(w, base, parts, nullptr, &id, &created)) != ERROR_SUCCESS) return e;
        }
        return w.SetValue(id, std::string(), REG_SZ, reinterpret_cast<const BYTE*>(lpData),
                          static_cast<DWORD>(bytes));
    });
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_QUERY_VALUE, &t);
    if (err != ERROR_SUCCESS) return err;
    const std::string fold = Fold(NameUtf8(lpValueName));
    return t.db->Read([&](ReadScope& r) -> DWORD {
        int64_t id = 0;
        DWORD e = ResolveKey(r, t, &id);
        if (e != ERROR_SUCCESS) return e;
        if (id == 0) return ERROR_FILE_NOT_FOUND;
        ValueRow row;
        if ((e = r.Value(id, fold, &row)) != ERROR_SUCCESS) return e;
        if (!row.found) return ERROR_FILE_NOT_FOUND;
        const DWORD type = row.type;
        const size_t size = row.data.size();
        if (size > 0xFFFFFFFFu) return ERROR_INVALID_DATA;
        if (lpType != nullptr) *lpType = type;
        if (lpData != nullptr) {
            if (*lpcbData < size) {
                *lpcbData = static_cast<DWORD>(size);
                return ERROR_MORE_DATA;
            }
            if (size != 0) std::memcpy(lpData, row.data.data(), size);
        }
        if (lpcbData != nullptr) *lpcbData = static_cast<DWORD>(size);
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_SET_VALUE | KEY_CREATE_SUB_KEY | kDelete, &t);
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::string> parts;
    if ((err = SplitPath(lpSubKey, &parts)) != ERROR_SUCCESS) return err;
    return t.db->Write([&](WriteScope& w) -> DWORD {
        int64_t base = 0, id = 0;
        DWORD e = ResolveKey(w, t, &base);
        if (e != ERROR_SUCCESS) return e;
        if (base == 0) return ERROR_FILE_NOT_FOUND;
        if (parts.empty() && t.classes) return ERROR_ACCESS_DENIED;
        if ((e = Walk(w, base, parts, &id)) != ERROR_SUCCESS) return e;
        if (id == 0) return ERROR_FILE_NOT_FOUND;
        if (IsRootId(id)) return ERROR_ACCESS_DENIED;
        bool has = false;
        if ((e = w.HasChildren(id, &has)) != ERROR_SUCCESS) return e;
        if (has) return ERROR_ACCESS_DENIED;
        int64_t parent = 0;
        if ((e = w.Parent(id, &parent)) != ERROR_SUCCESS) return e;
        if ((e = w.DeleteSubtree(id, false)) != ERROR_SUCCESS) return e;
        return parent != 0 ? w.Touch(parent) : ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_SET_VALUE | KEY_CREATE_SUB_KEY | kDelete, &t);
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::string> parts;
    if ((err = SplitPath(lpSubKey, &parts)) != ERROR_SUCCESS) return err;
    const bool contents_only = lpSubKey == nullptr;
    return t.db->Write([&](WriteScope& w) -> DWORD {
        int64_t base = 0, id = 0;
        DWORD e = ResolveKey(w, t, &base);
        if (e != ERROR_SUCCESS) return e;
        if (base == 0) return contents_only ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        if ((e = Walk(w, base, parts, &id)) != ERROR_SUCCESS) return e;
        if (id == 0) return ERROR_FILE_NOT_FOUND;
        const bool keep = contents_only || IsRootId(id) || (t.classes && parts.empty());
        if (!contents_only && keep) return ERROR_ACCESS_DENIED;
        if ((e = w.DeleteSubtree(id, keep)) != ERROR_SUCCESS) return e;
        return w.Touch(keep ? id : base);
    });
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_SET_VALUE, &t);
    if (err != ERROR_SUCCESS) return err;
    const std::string fold = Fold(NameUtf8(lpValueName));
    return t.db->Write([&](WriteScope& w) -> DWORD {
        int64_t id = 0;
        DWORD e = ResolveKey(w, t, &id);
        if (e != ERROR_SUCCESS) return e;
        if (id == 0) return ERROR_FILE_NOT_FOUND;
        bool deleted = false;
        if ((e = w.DeleteValue(id, fold, &deleted)) != ERROR_SUCCESS) return e;
        if (!deleted) return ERROR_FILE_NOT_FOUND;
        return w.Touch(id);
    });
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                             LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                             PFILETIME lpftLastWriteTime) {
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr ||
        (lpClass != nullptr && lpcchClass == nullptr))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_ENUMERATE_SUB_KEYS, &t);
    if (err != ERROR_SUCCESS) return err;
    return t.db->Read([&](ReadScope& r) -> DWORD {
        int64_t id = 0;
        DWORD e = ResolveKey(r, t, &id);
        if (e != ERROR_SUCCESS) return e;
        if (id == 0) return ERROR_NO_MORE_ITEMS;
        KeyRow row;
        if ((e = r.EnumKey(id, (int64_t)dwIndex, &row)) != ERROR_SUCCESS) return e;
        if (!row.found) return ERROR_NO_MORE_ITEMS;
        const std::u16string name = platform::WideFromUtf8(row.name);
        if (!CopyName(name, lpName, *lpcchName)) return ERROR_MORE_DATA;
        if (lpClass != nullptr) {
            const std::u16string cls = platform::WideFromUtf8(row.cls);
            if (!CopyName(cls, lpClass, *lpcchClass)) return ERROR_MORE_DATA;
            *lpcchClass = static_cast<DWORD>(cls.size());
        }
        *lpcchName = static_cast<DWORD>(name.size());
        if (lpftLastWriteTime != nullptr) {
            const auto w = static_cast<uint64_t>(row.written);
            lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(w);
            lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(w >> 32);
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_QUERY_VALUE, &t);
    if (err != ERROR_SUCCESS) return err;
    return t.db->Read([&](ReadScope& r) -> DWORD {
        int64_t id = 0;
        DWORD e = ResolveKey(r, t, &id);
        if (e != ERROR_SUCCESS) return e;
        if (id == 0) return ERROR_NO_MORE_ITEMS;
        ValueRow row;
        if ((e = r.EnumValue(id, (int64_t)dwIndex, &row)) != ERROR_SUCCESS) return e;
        if (!row.found) return ERROR_NO_MORE_ITEMS;
        const std::u16string name = platform::WideFromUtf8(row.name);
        if (!CopyName(name, lpValueName, *lpcchValueName)) return ERROR_MORE_DATA;
        *lpcchValueName = static_cast<DWORD>(name.size());
        if (lpType != nullptr) *lpType = row.type;
        const size_t size = row.data.size();
        if (lpData != nullptr) {
            if (*lpcbData < size) {
                *lpcbData = static_cast<DWORD>(size);
                return ERROR_MORE_DATA;
            }
            if (size != 0) std::memcpy(lpData, row.data.data(), size);
        }
        if (lpcbData != nullptr) *lpcbData = static_cast<DWORD>(size);
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen,
                                LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    if (lpReserved != nullptr || (lpClass != nullptr && lpcchClass == nullptr))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(S().lock);
    Target t;
    DWORD err = GetTargetFor(hKey, KEY_QUERY_VALUE, &t);
    if (err != ERROR_SUCCESS) return err;
    return t.db->Read([&](ReadScope& r) -> DWORD {
        int64_t id = 0;
        DWORD e = ResolveKey(r, t, &id);
        if (e != ERROR_SUCCESS) return e;
        DWORD subkeys = 0, max_sub = 0, max_class = 0, values = 0, max_vname = 0, max_vdata = 0;
        uint64_t written = 0;
        std::u16string cls;
        if (id != 0) {
            InfoRow row;
            if ((e = r.Info(id, &row)) != ERROR_SUCCESS) return e;
            if (!row.found) return ERROR_KEY_DELETED;
            cls = platform::WideFromUtf8(row.cls);
            written = row.written;
            subkeys = row.subkeys, max_sub = row.max_sub, max_class = row.max_class;
            values = row.values, max_vname = row.max_vname, max_vdata = row.max_vdata;
        }
        if (lpClass != nullptr) {
            if (!CopyName(cls, lpClass, *lpcchClass)) {
                *lpcchClass = static_cast<DWORD>(cls.size());
                return ERROR_MORE_DATA;
            }
        }
        if (lpcchClass != nullptr) *lpcchClass = static_cast<DWORD>(cls.size());
        if (lpcSubKeys) *lpcSubKeys = subkeys;
        if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = max_sub;
        if (lpcbMaxClassLen) *lpcbMaxClassLen = max_class;
        if (lpcValues) *lpcValues = values;
        if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = max_vname;
        if (lpcbMaxValueLen) *lpcbMaxValueLen = max_vdata;
        if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
        if (lpftLastWriteTime) {
            lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(written);
            lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(written >> 32);
        }
        return ERROR_SUCCESS;
    });
}

}  // extern "C"
