// Morvell.cpp — the module object, class objects and self-registration of Morvell.ocx.
#include "Morvell.h"

#include <comcat.h>

#include <algorithm>

CMorvellApp theApp;

BOOL CMorvellApp::InitInstance() { return COleControlModule::InitInstance(); }

int CMorvellApp::ExitInstance() { return COleControlModule::ExitInstance(); }

namespace {

// Registers one component category with its description, cut to 127 characters.
HRESULT CreateComponentCategory(REFCATID catid, const WCHAR* catDescription) {
    ICatRegister* pcr = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ICatRegister, (void**)&pcr);
    if (FAILED(hr)) return hr;

    CATEGORYINFO catinfo{};
    catinfo.catid = catid;
    catinfo.lcid = 0x0409;
    size_t len = std::char_traits<WCHAR>::length(catDescription);
    len = std::min<size_t>(len, 127);
    std::copy(catDescription, catDescription + len, catinfo.szDescription);
    catinfo.szDescription[len] = 0;

    hr = pcr->RegisterCategories(1, &catinfo);
    pcr->Release();
    return hr;
}

// Registers a class as implementing one category.
HRESULT RegisterCLSIDInCategory(REFCLSID clsid, CATID catid) {
    ICatRegister* pcr = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ICatRegister, (void**)&pcr);
    if (SUCCEEDED(hr)) {
        CATID rgcatid[1];
        rgcatid[0] = catid;
        hr = pcr->RegisterClassImplCategories(clsid, 1, rgcatid);
    }
    if (pcr != nullptr) pcr->Release();
    return hr;
}

}  // namespace

STDAPI DECLSPEC_EXPORT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    return AfxDllGetClassObject(rclsid, riid, ppv);
}

STDAPI DECLSPEC_EXPORT DllCanUnloadNow() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    return AfxDllCanUnloadNow();
}

STDAPI DECLSPEC_EXPORT DllRegisterServer() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    if (!AfxOleRegisterTypeLib(AfxGetInstanceHandle(), LIBID_MorvellLib)) return SELFREG_E_TYPELIB;
    if (!COleObjectFactoryEx::UpdateRegistryAll(TRUE)) return SELFREG_E_CLASS;

    HRESULT hr1 =
        CreateComponentCategory(CATID_MorvellCategoryA, u"Controls that are safely scriptable");
    HRESULT hr2 = CreateComponentCategory(CATID_MorvellCategoryB,
                                          u"Controls safely initializable from persistent data");
    HRESULT hr3 = RegisterCLSIDInCategory(CLSID_MorvellCategoryMember, CATID_MorvellCategoryA);
    HRESULT hr4 = RegisterCLSIDInCategory(CLSID_MorvellCategoryMember, CATID_MorvellCategoryB);
    if (FAILED(hr1) || FAILED(hr2) || FAILED(hr3) || FAILED(hr4)) return SELFREG_E_CLASS;
    return S_OK;
}

STDAPI DECLSPEC_EXPORT DllUnregisterServer() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    if (!AfxOleUnregisterTypeLib(LIBID_MorvellLib, _wVerMajor, _wVerMinor, 0))
        return SELFREG_E_TYPELIB;
    if (!COleObjectFactoryEx::UpdateRegistryAll(FALSE)) return SELFREG_E_CLASS;
    return S_OK;
}
