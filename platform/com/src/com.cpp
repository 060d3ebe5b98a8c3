// com.cpp — COM initialisation bookkeeping, class objects through the registry, GUID text.
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "objbase.h"
#include "oleauto.h"
#include "platform_com.h"
#include "windows.h"

namespace {

thread_local int t_initCount = 0;
thread_local DWORD t_initModel = 0;
thread_local void* t_frameworkState = nullptr;

// The in-process server modules loaded for class objects; each holds one reference taken by
// LoadLibraryW until CoFreeUnusedLibraries finds it unloadable.
struct ServerModule {
    HMODULE module;
    LPFNCANUNLOADNOW canUnloadNow;
};
std::mutex g_modulesLock;
std::vector<ServerModule>& Modules() {
    static auto* modules = new std::vector<ServerModule>();  // outlives static destruction
    return *modules;
}

std::u16string GuidText(REFGUID g) {
    OLECHAR buf[40];
    StringFromGUID2(g, buf, 40);
    return buf;
}

// ReadDefaultText: the default value (REG_SZ / REG_EXPAND_SZ) of HKCR\<subkey>; false when
// the key or value is missing or not text.
bool ReadDefaultText(const std::u16string& subkey, std::u16string* out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    bool ok = false;
    if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::u16string value(size / sizeof(WCHAR) + 1, u'\0');
        DWORD cb = static_cast<DWORD>(value.size() * sizeof(WCHAR));
        if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                             &cb) == ERROR_SUCCESS) {
            value.resize(cb / sizeof(WCHAR));
            while (!value.empty() && value.back() == u'\0') value.pop_back();
            *out = std::move(value);
            ok = true;
        }
    }
    RegCloseKey(key);
    return ok;
}

// ProcAs: an exported entry point as its real type (through void*, as dlsym hands it out).
template <class F>
F ProcAs(FARPROC p) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

int HexDigit(OLECHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// ParseBracedGuid: exactly "{8-4-4-4-12}" in hex digits of either case.
bool ParseBracedGuid(LPCOLESTR s, GUID* out) {
    static const char kShape[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    BYTE bytes[16];
    int n = 0;
    for (int i = 0; kShape[i]; ++i) {
        if (!s[i]) return false;
        if (kShape[i] == 'X') {
            int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
            if (hi < 0 || lo < 0 || kShape[i + 1] != 'X') return false;
            bytes[n++] = static_cast<BYTE>(hi << 4 | lo);
            ++i;
        } else if (s[i] != static_cast<OLECHAR>(kShape[i])) {
            return false;
        }
    }
    if (s[sizeof kShape - 1] != 0) return false;
    out->Data1 = DWORD(bytes[0]) << 24 | DWORD(bytes[1]) << 16 | DWORD(bytes[2]) << 8 | bytes[3];
    out->Data2 = static_cast<WORD>(bytes[4] << 8 | bytes[5]);
    out->Data3 = static_cast<WORD>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) out->Data4[i] = bytes[8 + i];
    return true;
}

// ClassFactoryOf: the class object of an in-process server registered for `rclsid`.
HRESULT ClassObjectFromRegistry(REFCLSID rclsid, DWORD ctx, REFIID riid, void** ppv) {
    if (!(ctx & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
    std::u16string path;
    if (!ReadDefaultText(u"CLSID\\" + GuidText(rclsid) + u"\\InprocServer32", &path) ||
        path.empty())
        return REGDB_E_CLASSNOTREG;
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) return CO_E_DLLNOTFOUND;
    auto getClassObject = ProcAs<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    if (!getClassObject) {
        FreeLibrary(module);
        return CO_E_ERRORINDLL;
    }
    {
        // Keep one reference per module; LoadLibraryW hands back the same handle each time.
        std::lock_guard<std::mutex> lock(g_modulesLock);
        bool known = false;
        for (const ServerModule& m : Modules())
            if (m.module == module) known = true;
        if (known) {
            FreeLibrary(module);
        } else {
            Modules().push_back(
                {module, ProcAs<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"))});
        }
    }
    HRESULT hr = getClassObject(rclsid, riid, ppv);
    if (FAILED(hr) && ppv) *ppv = nullptr;
    return hr;
}

}  // namespace

extern "C" {

void** PlatformFrameworkStateSlot() { return &t_frameworkState; }

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    if (t_initCount > 0) {
        if (model != t_initModel) return RPC_E_CHANGED_MODE;
        ++t_initCount;
        return S_FALSE;
    }
    t_initModel = model;
    t_initCount = 1;
    return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void WINAPI CoUninitialize() {
    if (t_initCount > 0) --t_initCount;
}

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid,
                                LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return ClassObjectFromRegistry(rclsid, dwClsContext, riid, ppv);
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = ClassObjectFromRegistry(rclsid, dwClsContext, IID_IClassFactory,
                                         reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    if (!factory) return E_NOINTERFACE;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

void WINAPI CoFreeUnusedLibraries() {
    std::vector<HMODULE> unload;
    {
        std::lock_guard<std::mutex> lock(g_modulesLock);
        auto& modules = Modules();
        for (size_t i = 0; i < modules.size();) {
            if (modules[i].canUnloadNow && modules[i].canUnloadNow() == S_OK) {
                unload.push_back(modules[i].module);
                modules.erase(modules.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    for (HMODULE m : unload) FreeLibrary(m);
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }

void WINAPI CoTaskMemFree(LPVOID pv) { std::free(pv); }

int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    if (!lpsz || cchMax < 39) return 0;
    static const char kHex[] = "0123456789ABCDEF";
    BYTE bytes[16] = {BYTE(rguid.Data1 >> 24), BYTE(rguid.Data1 >> 16), BYTE(rguid.Data1 >> 8),
                      BYTE(rguid.Data1),       BYTE(rguid.Data2 >> 8),  BYTE(rguid.Data2),
                      BYTE(rguid.Data3 >> 8),  BYTE(rguid.Data3)};
    for (int i = 0; i < 8; ++i) bytes[8 + i] = rguid.Data4[i];
    int o = 0, b = 0;
    lpsz[o++] = u'{';
    for (int group : {4, 2, 2, 2, 6}) {
        if (b) lpsz[o++] = u'-';
        for (int i = 0; i < group; ++i, ++b) {
            lpsz[o++] = static_cast<OLECHAR>(kHex[bytes[b] >> 4]);
            lpsz[o++] = static_cast<OLECHAR>(kHex[bytes[b] & 15]);
        }
    }
    lpsz[o++] = u'}';
    lpsz[o++] = 0;
    return o;
}

HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    if (!lpiid) return E_INVALIDARG;
    if (!lpsz || !lpsz[0]) {
        *lpiid = GUID_NULL;
        return S_OK;
    }
    return ParseBracedGuid(lpsz, lpiid) ? S_OK : E_INVALIDARG;
}

HRESULT WINAPI CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
    if (!lpszProgID || !lpclsid) return E_INVALIDARG;
    std::u16string progid = lpszProgID;
    // A ProgID is one key name: a separator would reach elsewhere in the hive.
    if (progid.empty() || progid.find(u'\\') != std::u16string::npos) return CO_E_CLASSSTRING;
    std::u16string text;
    if (!ReadDefaultText(progid + u"\\CLSID", &text)) return CO_E_CLASSSTRING;
    return ParseBracedGuid(text.c_str(), lpclsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (!pclsid) return E_INVALIDARG;
    if (!lpsz || !lpsz[0]) {
        *pclsid = CLSID_NULL;
        return S_OK;
    }
    if (lpsz[0] == u'{') return ParseBracedGuid(lpsz, pclsid) ? S_OK : CO_E_CLASSSTRING;
    return CLSIDFromProgID(lpsz, pclsid);
}

}  // extern "C"
