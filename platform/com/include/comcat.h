// comcat.h — component categories: the manager class and its ICatRegister interface.
//
// The manager is the in-process server module comcat.dll. It writes
// HKCR\Component Categories\{CATID} (value "409", the locale in hex, = the description) and
// HKCR\CLSID\{clsid}\Implemented Categories\{CATID} (or Required Categories).
#pragma once

#include "unknwn.h"

#define CATDESC_MAX 128

struct CATEGORYINFO {
    CATID catid;
    LCID lcid;
    OLECHAR szDescription[CATDESC_MAX];
};
typedef CATEGORYINFO* LPCATEGORYINFO;

DEFINE_GUID(IID_ICatRegister, 0x0002E012, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
DEFINE_GUID(CLSID_StdComponentCategoriesMgr, 0x0002E005, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x00, 0x46);

// ICatRegister: each call is one registry transaction per entry; E_INVALIDARG for a NULL
// array with a non-zero count, REGDB_E_WRITEREGDB when the registry cannot be written.
// Unregistering what is absent succeeds.
struct ICatRegister : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterCategories(ULONG cCategories,
                                                         CATEGORYINFO rgCategoryInfo[]) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnRegisterCategories(ULONG cCategories, CATID rgcatid[]) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterClassImplCategories(REFCLSID rclsid,
                                                                  ULONG cCategories,
                                                                  CATID rgcatid[]) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnRegisterClassImplCategories(REFCLSID rclsid,
                                                                    ULONG cCategories,
                                                                    CATID rgcatid[]) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories,
                                                                 CATID rgcatid[]) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnRegisterClassReqCategories(REFCLSID rclsid,
                                                                   ULONG cCategories,
                                                                   CATID rgcatid[]) = 0;

protected:
    ~ICatRegister() = default;
};
typedef ICatRegister* LPCATREGISTER;
