// Modules (shared objects) and the resource tables they export.
//
// An HMODULE is the load address of the object, as on the home platform, so the handle that
// LoadLibraryW returns and the one PlatformModuleFromAddress finds are the same value. Every
// handle is looked up in the table of known modules before use; an unknown one is refused.
#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "platform_host.h"
#include "platform_resources.h"
#include "winbase.h"

namespace {

constexpr size_t kMaxResources = 1 << 16;

struct Module {
    void* dl = nullptr;   // dlopen handle
    std::string path;     // absolute path of the file
    int refs = 0;         // LoadLibraryW references
    bool pinned = false;  // found, not loaded, by us: never unloaded here
    bool program = false;
    bool table_read = false;
    const PLATFORM_RESOURCE* table = nullptr;
    size_t count = 0;
    std::vector<std::string> requested;  // the paths it was loaded by, as asked for
};

struct State {
    std::recursive_mutex lock;  // module constructors may call back into the loader
    std::map<uintptr_t, Module> modules;
};

State& S() {
    static State* s = new State;  // modules are freed from destructors that run late
    return *s;
}

std::string BaseName(const std::string& p) {
    size_t s = p.find_last_of('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

uintptr_t BaseOfAddress(const void* address, std::string* file) {
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0) return 0;
    if (file != nullptr) *file = info.dli_fname != nullptr ? info.dli_fname : "";
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

std::string ProgramPath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

// The running program's module, recorded on first use.
uintptr_t ProgramBase() {
    State& s = S();
    static uintptr_t base = 0;
    if (base != 0) return base;
    const void* phdr = reinterpret_cast<const void*>(::getauxval(AT_PHDR));
    uintptr_t b = BaseOfAddress(phdr, nullptr);
    if (b == 0) b = 1;  // no usable address: still a distinct, valid key
    Module m;
    m.dl = ::dlopen(nullptr, RTLD_LAZY);
    m.path = ProgramPath();
    m.pinned = true;
    m.program = true;
    s.modules.emplace(b, std::move(m));
    base = b;
    return base;
}

uintptr_t BaseOfHandle(void* dl) {
    link_map* lm = nullptr;
    if (::dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr) return 0;
    return BaseOfAddress(lm->l_ld, nullptr);
}

// The module for a handle (NULL = the program), or nullptr.
Module* Find(HMODULE h, uintptr_t* key = nullptr) {
    State& s = S();
    uintptr_t k = h == nullptr ? ProgramBase() : reinterpret_cast<uintptr_t>(h);
    if (h != nullptr) (void)ProgramBase();
    auto it = s.modules.find(k);
    if (it == s.modules.end()) return nullptr;
    if (key != nullptr) *key = k;
    return &it->second;
}

// Records an object that is already loaded (not by LoadLibraryW) without taking a reference
// we would ever drop.
uintptr_t Pin(const std::string& file) {
    void* dl = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (dl == nullptr) return 0;
    uintptr_t base = BaseOfHandle(dl);
    if (base == 0) {
        ::dlclose(dl);
        return 0;
    }
    State& s = S();
    auto it = s.modules.find(base);
    if (it != s.modules.end()) {
        ::dlclose(dl);
        return base;
    }
    Module m;
    m.dl = dl;
    char resolved[PATH_MAX];
    m.path = ::realpath(file.c_str(), resolved) != nullptr ? resolved : file;
    m.pinned = true;
    s.modules.emplace(base, std::move(m));
    return base;
}

// A symbol defined by the module itself, not by something it links.
void* OwnSymbol(Module& m, uintptr_t base, const char* name) {
    if (m.dl == nullptr) return nullptr;
    void* sym = ::dlsym(m.dl, name);
    if (sym == nullptr) return nullptr;
    return BaseOfAddress(sym, nullptr) == base ? sym : nullptr;
}

void ReadTable(Module& m, uintptr_t base) {
    if (m.table_read) return;
    m.table_read = true;
    auto* t =
        static_cast<const PLATFORM_RESOURCE*>(OwnSymbol(m, base, PLATFORM_RESOURCE_TABLE_SYMBOL));
    if (t == nullptr) return;
    size_t n = 0;
    while (n < kMaxResources && t[n].type != nullptr) ++n;
    m.table = t;
    m.count = n;
}

// Names and types: an id, a "#123" string meaning an id, or a string compared without case.
bool ResourceIdOf(LPCWSTR s, WORD* id) {
    if (IS_INTRESOURCE(s)) {
        *id = LOWORD(reinterpret_cast<ULONG_PTR>(s));
        return true;
    }
    if (s[0] != u'#') return false;
    uint32_t v = 0;
    size_t i = 1;
    for (; s[i] >= u'0' && s[i] <= u'9' && i < 7; ++i) v = v * 10 + (s[i] - u'0');
    if (i == 1 || s[i] != 0 || v > 0xFFFF) return false;
    *id = static_cast<WORD>(v);
    return true;
}

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool ResourceNameMatches(LPCWSTR want, LPCWSTR have) {
    WORD a, b;
    const bool want_id = ResourceIdOf(want, &a);
    const bool have_id = IS_INTRESOURCE(have);
    if (want_id || have_id) {
        if (!want_id || !have_id) return false;
        b = LOWORD(reinterpret_cast<ULONG_PTR>(have));
        return a == b;
    }
    size_t i = 0;
    for (; want[i] != 0 && have[i] != 0; ++i)
        if (Upper(want[i]) != Upper(have[i])) return false;
    return want[i] == have[i];
}

// Finds the module whose table holds `entry`; `key` is the module asked for (0 = any).
const PLATFORM_RESOURCE* CheckEntry(HMODULE h, HRSRC r) {
    State& s = S();
    auto* e = reinterpret_cast<const PLATFORM_RESOURCE*>(r);
    auto inside = [e](Module& m, uintptr_t base) {
        ReadTable(m, base);
        if (m.table == nullptr || e < m.table || e >= m.table + m.count) return false;
        return (reinterpret_cast<uintptr_t>(e) - reinterpret_cast<uintptr_t>(m.table)) %
                   sizeof(PLATFORM_RESOURCE) ==
               0;
    };
    if (r == nullptr) return nullptr;
    uintptr_t key = 0;
    Module* m = Find(h, &key);
    if (m != nullptr && inside(*m, key)) return e;
    if (h == nullptr) {
        for (auto& [base, mod] : s.modules)
            if (inside(mod, base)) return e;
    }
    return nullptr;
}

std::string LoadErrorText() {
    const char* e = ::dlerror();
    return e != nullptr ? e : "";
}

}  // namespace

extern "C" {

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    if (lpLibFileName == nullptr || *lpLibFileName == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const size_t len = platform::internal::WideLength(lpLibFileName);
    std::string name = platform::Utf8FromWide(lpLibFileName, len);
    std::string file;
    const bool is_path =
        name.find_first_of("\\/") != std::string::npos || (name.size() >= 2 && name[1] == ':');
    struct stat st {};
    if (is_path) {
        DWORD err = ERROR_SUCCESS;
        if (!platform::internal::UnixPath(lpLibFileName, &file, &err)) {
            SetLastError(err == ERROR_INVALID_DRIVE ? ERROR_MOD_NOT_FOUND : err);
            return nullptr;
        }
        // A module already loaded by this very path is that module, as on the home platform:
        // COM loads a server by its registered path for every object it creates, and the
        // type library loader its module for every library it reads.
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            for (auto& [base, m] : S().modules) {
                if (m.program || m.refs == 0) continue;
                if (std::find(m.requested.begin(), m.requested.end(), file) == m.requested.end())
                    continue;
                void* again = ::dlopen(m.path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
                if (again == nullptr) break;
                ++m.refs;
                return reinterpret_cast<HMODULE>(base);
            }
        }
        if (::stat(file.c_str(), &st) != 0) file.clear();
    } else {
        std::vector<std::string> names{name};
        if (name.find('.') == std::string::npos) names.push_back(name + ".dll");
        std::string dirs[2] = {platform::ModuleDirectory(), "."};
        for (const std::string& d : dirs) {
            for (const std::string& n : names) {
                if (d.empty()) continue;
                std::string candidate = d + "/" + n;
                if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    file = candidate;
                    break;
                }
            }
            if (!file.empty()) break;
        }
    }
    if (file.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        SetLastError(ERROR_BAD_FORMAT);
        return nullptr;
    }
    const std::string asked = is_path ? file : std::string();
    char resolved[PATH_MAX];
    if (::realpath(file.c_str(), resolved) != nullptr) file = resolved;

    std::lock_guard<std::recursive_mutex> g(S().lock);
    (void)ProgramBase();
    ::dlerror();
    void* dl = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        const std::string why = LoadErrorText();
        // A module whose own dependencies are missing is "not found", as on the home platform.
        if (why.find("cannot open shared object") != std::string::npos)
            SetLastError(ERROR_MOD_NOT_FOUND);
        else if (why.find("undefined symbol") != std::string::npos)
            SetLastError(ERROR_PROC_NOT_FOUND);
        else
            SetLastError(ERROR_BAD_FORMAT);
        return nullptr;
    }
    uintptr_t base = BaseOfHandle(dl);
    if (base == 0) {
        ::dlclose(dl);
        SetLastError(ERROR_BAD_FORMAT);
        return nullptr;
    }
    State& s = S();
    auto it = s.modules.find(base);
    if (it == s.modules.end()) {
        Module m;
        m.dl = dl;
        m.path = file;
        it = s.modules.emplace(base, std::move(m)).first;
    } else if (it->second.program) {
        ::dlclose(dl);  // loading the program itself takes no reference
        return reinterpret_cast<HMODULE>(base);
    }
    ++it->second.refs;
    auto& asked_by = it->second.requested;
    if (!asked.empty() && std::find(asked_by.begin(), asked_by.end(), asked) == asked_by.end())
        asked_by.push_back(asked);
    return reinterpret_cast<HMODULE>(base);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    uintptr_t key = 0;
    Module* m = hLibModule != nullptr ? Find(hLibModule, &key) : nullptr;
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (m->program || m->refs == 0) return TRUE;
    void* dl = m->dl;
    if (--m->refs == 0 && !m->pinned) S().modules.erase(key);
    ::dlclose(dl);
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    uintptr_t key = 0;
    Module* m = Find(hModule, &key);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (lpProcName == nullptr || IS_INTRESOURCE(lpProcName)) {
        SetLastError(ERROR_PROC_NOT_FOUND);  // no export ordinals here
        return nullptr;
    }
    void* sym = OwnSymbol(*m, key, lpProcName);
    if (sym == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        Module* m = Find(hModule);
        if (m == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path = m->program ? ProgramPath() : m->path;
    }
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::u16string wide = platform::WideFromUtf8(path);
    if (wide.size() >= nSize) {
        std::memcpy(lpFilename, wide.data(), (nSize - 1) * sizeof(WCHAR));
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, wide.data(), wide.size() * sizeof(WCHAR));
    lpFilename[wide.size()] = 0;
    return static_cast<DWORD>(wide.size());
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    if (lpModuleName == nullptr) return reinterpret_cast<HMODULE>(ProgramBase());
    (void)ProgramBase();
    std::string name =
        platform::Utf8FromWide(lpModuleName, platform::internal::WideLength(lpModuleName));
    const bool is_path = name.find_first_of("\\/") != std::string::npos;
    std::string want = name;
    if (is_path) {
        DWORD err;
        if (!platform::internal::UnixPath(lpModuleName, &want, &err)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        char resolved[PATH_MAX];
        if (::realpath(want.c_str(), resolved) != nullptr) want = resolved;
    }
    for (auto& [base, m] : S().modules) {
        if (m.program) continue;
        if (is_path ? m.path == want : EqualNoCase(BaseName(m.path), want))
            return reinterpret_cast<HMODULE>(base);
    }
    // Loaded by the dynamic linker rather than by LoadLibraryW (a library the program links).
    std::string candidates[2] = {is_path ? want : platform::ModuleDirectory() + "/" + name,
                                 is_path ? std::string() : name};
    for (const std::string& c : candidates) {
        if (c.empty()) continue;
        if (uintptr_t base = Pin(c)) return reinterpret_cast<HMODULE>(base);
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

HMODULE PlatformModuleFromAddress(const void* address) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    const uintptr_t program = ProgramBase();
    std::string file;
    uintptr_t base = BaseOfAddress(address, &file);
    if (base == 0) return reinterpret_cast<HMODULE>(program);
    if (S().modules.count(base) != 0) return reinterpret_cast<HMODULE>(base);
    if (!file.empty()) {
        if (uintptr_t b = Pin(file); b == base) return reinterpret_cast<HMODULE>(b);
    }
    return reinterpret_cast<HMODULE>(program);
}

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    uintptr_t key = 0;
    Module* m = Find(hModule, &key);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (lpType == nullptr) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    if (lpName == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    ReadTable(*m, key);
    if (m->table == nullptr) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    bool type_seen = false;
    for (size_t i = 0; i < m->count; ++i) {
        const PLATFORM_RESOURCE& r = m->table[i];
        if (r.name == nullptr || !ResourceNameMatches(lpType, r.type)) continue;
        type_seen = true;
        if (ResourceNameMatches(lpName, r.name))
            return reinterpret_cast<HRSRC>(const_cast<PLATFORM_RESOURCE*>(&r));
    }
    SetLastError(type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo) {
    static const BYTE kEmpty[1] = {0};
    std::lock_guard<std::recursive_mutex> g(S().lock);
    const PLATFORM_RESOURCE* e = CheckEntry(hModule, hResInfo);
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const void* data = e->data != nullptr && e->size != 0 ? e->data : kEmpty;
    return const_cast<void*>(data);
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    const PLATFORM_RESOURCE* e = CheckEntry(hModule, hResInfo);
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return e->data != nullptr ? e->size : 0;
}

int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    if (lpBuffer == nullptr || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cchBufferMax > 0) lpBuffer[0] = 0;
    const PLATFORM_RESOURCE* e = nullptr;
    {
        HRSRC r =
            uID <= 0xFFFF ? FindResourceW(hInstance, MAKEINTRESOURCEW(uID), RT_STRING) : nullptr;
        if (r == nullptr) {
            if (uID > 0xFFFF) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return 0;
        }
        e = reinterpret_cast<const PLATFORM_RESOURCE*>(r);
    }
    const auto* text = static_cast<const WCHAR*>(e->data);
    const int len =
        text != nullptr ? static_cast<int>(std::min<DWORD>(e->size / sizeof(WCHAR), INT32_MAX)) : 0;
    if (cchBufferMax == 0) {
        // The caller asked for a read-only pointer to the resource itself.
        static const WCHAR kNone[1] = {0};
        *reinterpret_cast<const WCHAR**>(lpBuffer) = text != nullptr ? text : kNone;
        return len;
    }
    const int n = std::min(len, cchBufferMax - 1);
    if (n > 0) std::memcpy(lpBuffer, text, static_cast<size_t>(n) * sizeof(WCHAR));
    lpBuffer[n] = 0;
    return n;
}

}  // extern "C"
