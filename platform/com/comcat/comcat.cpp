// comcat.cpp — comcat.dll, the component categories manager (CLSID_StdComponentCategoriesMgr)
// as an in-process server: ICatRegister over HKCR\Component Categories and the classes'
// Implemented / Required Categories keys.
#include <atomic>
#include <new>
#include <string>

#include "comcat.h"
#include "objbase.h"
#include "oleauto.h"
#include "platform_com_object.h"
#include "platform_host.h"
#include "windows.h"

namespace {

std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

std::u16string GuidText(REFGUID g) {
    OLECHAR buf[40];
    StringFromGUID2(g, buf, 40);
    return buf;
}

std::u16string LcidName(LCID lcid) {
    static const char16_t kHex[] = u"0123456789abcdef";
    std::u16string s;
    do {
        s.insert(s.begin(), kHex[lcid & 15]);
        lcid >>= 4;
    } while (lcid);
    return s;
}

HRESULT CreateKey(const std::u16string& path) {
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS) return REGDB_E_WRITEREGDB;
    RegCloseKey(key);
    return S_OK;
}

HRESULT DeleteKey(const std::u16string& path) {
    LSTATUS st = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    return (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) ? S_OK : REGDB_E_WRITEREGDB;
}

class CatRegister final : public platform::com::ComObject<ICatRegister, &g_objects> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return Query<IID_ICatRegister>(riid, ppv);
    }

    HRESULT STDMETHODCALLTYPE RegisterCategories(ULONG c, CATEGORYINFO rg[]) override {
        if (c && !rg) return E_INVALIDARG;
        for (ULONG i = 0; i < c; ++i) {
            // The description is bounded by its array even when not terminated.
            size_t n = 0;
            while (n < CATDESC_MAX && rg[i].szDescription[n]) ++n;
            std::u16string desc(rg[i].szDescription, n);
            std::u16string path = u"Component Categories\\" + GuidText(rg[i].catid);
            HKEY key = nullptr;
            if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr) != ERROR_SUCCESS)
                return REGDB_E_WRITEREGDB;
            std::u16string name = LcidName(rg[i].lcid);
            LSTATUS st = RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                                        reinterpret_cast<const BYTE*>(desc.c_str()),
                                        static_cast<DWORD>((desc.size() + 1) * sizeof(WCHAR)));
            RegCloseKey(key);
            if (st != ERROR_SUCCESS) return REGDB_E_WRITEREGDB;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnRegisterCategories(ULONG c, CATID rg[]) override {
        if (c && !rg) return E_INVALIDARG;
        for (ULONG i = 0; i < c; ++i) {
            HRESULT hr = DeleteKey(u"Component Categories\\" + GuidText(rg[i]));
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterClassImplCategories(REFCLSID clsid, ULONG c,
                                                          CATID rg[]) override {
        return ClassCategories(clsid, u"Implemented Categories", c, rg, true);
    }
    HRESULT STDMETHODCALLTYPE UnRegisterClassImplCategories(REFCLSID clsid, ULONG c,
                                                            CATID rg[]) override {
        return ClassCategories(clsid, u"Implemented Categories", c, rg, false);
    }
    HRESULT STDMETHODCALLTYPE RegisterClassReqCategories(REFCLSID clsid, ULONG c,
                                                         CATID rg[]) override {
        return ClassCategories(clsid, u"Required Categories", c, rg, true);
    }
    HRESULT STDMETHODCALLTYPE UnRegisterClassReqCategories(REFCLSID clsid, ULONG c,
                                                           CATID rg[]) override {
        return ClassCategories(clsid, u"Required Categories", c, rg, false);
    }

private:
    static HRESULT ClassCategories(REFCLSID clsid, const char16_t* kind, ULONG c, CATID rg[],
                                   bool add) {
        if (c && !rg) return E_INVALIDARG;
        std::u16string base = u"CLSID\\" + GuidText(clsid) + u"\\" + kind;
        for (ULONG i = 0; i < c; ++i) {
            std::u16string path = base + u"\\" + GuidText(rg[i]);
            HRESULT hr = add ? CreateKey(path) : DeleteKey(path);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
};

class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            AddRef();
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is a static object: references only keep the module loaded.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++g_locks); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--g_locks); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* obj = new (std::nothrow) CatRegister();
        if (!obj) return E_OUTOFMEMORY;
        HRESULT hr = obj->QueryInterface(riid, ppv);
        obj->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            ++g_locks;
        else
            --g_locks;
        return S_OK;
    }
};

Factory g_factory;

}  // namespace

STDAPI DECLSPEC_EXPORT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_StdComponentCategoriesMgr) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

STDAPI DECLSPEC_EXPORT DllCanUnloadNow() {
    return (g_objects == 0 && g_locks == 0) ? S_OK : S_FALSE;
}

// DllRegisterServer: registers the manager's class with this module as its server.
STDAPI DECLSPEC_EXPORT DllRegisterServer() {
    WCHAR path[1024];
    HMODULE self = PlatformModuleFromAddress(reinterpret_cast<const void*>(&DllRegisterServer));
    DWORD n = GetModuleFileNameW(self, path, 1024);
    if (n == 0 || n >= 1024) return SELFREG_E_CLASS;
    std::u16string key = u"CLSID\\" + GuidText(CLSID_StdComponentCategoriesMgr);
    std::u16string name = u"Component Categories Manager";
    std::u16string model = u"Both";
    if (RegSetValueW(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, name.c_str(),
                     static_cast<DWORD>(name.size() * sizeof(WCHAR))) != ERROR_SUCCESS)
        return SELFREG_E_CLASS;
    HKEY server = nullptr;
    std::u16string serverKey = key + u"\\InprocServer32";
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, serverKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &server, nullptr) != ERROR_SUCCESS)
        return SELFREG_E_CLASS;
    LSTATUS st = RegSetValueExW(server, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                                (n + 1) * sizeof(WCHAR));
    if (st == ERROR_SUCCESS)
        st = RegSetValueExW(server, u"ThreadingModel", 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(model.c_str()),
                            static_cast<DWORD>((model.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(server);
    return st == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

STDAPI DECLSPEC_EXPORT DllUnregisterServer() {
    std::u16string key = u"CLSID\\" + GuidText(CLSID_StdComponentCategoriesMgr);
    LSTATUS st = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    return (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) ? S_OK : SELFREG_E_CLASS;
}
