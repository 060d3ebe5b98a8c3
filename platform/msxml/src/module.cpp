// module.cpp — msxml4.dll's entry points: the class object of DOMDocument40, unloading, and
// self-registration under HKEY_CLASSES_ROOT.
#include <windows.h>

#include <platform_host.h>

#include <string>

#include "dom_objects.h"

namespace {

const char16_t kClsidKey[] = u"CLSID\\{88D969C0-F192-11D4-A65F-0040963251E5}";
const char16_t kClsidText[] = u"{88D969C0-F192-11D4-A65F-0040963251E5}";
const char16_t kProgId[] = u"Msxml2.DOMDocument.4.0";
const char16_t kClassName[] = u"XML DOM Document 4.0";

// The one class object; it lives as long as the module, so its count only tracks locks.
class CDocumentFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        return msxml::CreateDocument(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) {
            ++msxml::g_serverLocks;
        } else if (msxml::g_serverLocks > 0) {
            --msxml::g_serverLocks;
        }
        return S_OK;
    }
};

CDocumentFactory g_factory;

LSTATUS SetString(HKEY key, const char16_t* name, const std::u16string& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// SetKey: creates HKCR\path and sets its default value and, when given, one named value.
LSTATUS SetKey(const std::u16string& path, const std::u16string& value,
               const char16_t* name = nullptr, const std::u16string& named = {}) {
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = SetString(key, nullptr, value);
    if (rc == ERROR_SUCCESS && name != nullptr) rc = SetString(key, name, named);
    RegCloseKey(key);
    return rc;
}

}  // namespace

STDAPI DECLSPEC_EXPORT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_DOMDocument40) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

STDAPI DECLSPEC_EXPORT DllCanUnloadNow() {
    return msxml::g_liveObjects == 0 && msxml::g_serverLocks == 0 ? S_OK : S_FALSE;
}

STDAPI DECLSPEC_EXPORT DllRegisterServer() {
    HMODULE self = PlatformModuleFromAddress(reinterpret_cast<const void*>(&DllRegisterServer));
    char16_t path[4096];
    DWORD n = GetModuleFileNameW(self, path, sizeof path / sizeof path[0]);
    if (n == 0 || n >= sizeof path / sizeof path[0]) return SELFREG_E_CLASS;

    const std::u16string clsidKey = kClsidKey;
    if (SetKey(clsidKey, kClassName) != ERROR_SUCCESS ||
        SetKey(clsidKey + u"\\InprocServer32", std::u16string(path, n), u"ThreadingModel",
               u"Both") != ERROR_SUCCESS ||
        SetKey(clsidKey + u"\\ProgID", kProgId) != ERROR_SUCCESS ||
        SetKey(kProgId, kClassName) != ERROR_SUCCESS ||
        SetKey(std::u16string(kProgId) + u"\\CLSID", kClsidText) != ERROR_SUCCESS)
        return SELFREG_E_CLASS;
    return S_OK;
}

STDAPI DECLSPEC_EXPORT DllUnregisterServer() {
    // Absent keys are not an error: unregistering twice is harmless.
    for (const char16_t* key : {kClsidKey, kProgId}) {
        LSTATUS rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return SELFREG_E_CLASS;
    }
    return S_OK;
}
