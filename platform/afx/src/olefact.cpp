// olefact.cpp — class factories and the module's class-object entry points.
#include <afxdisp.h>

#include "afximpl.h"

IMPLEMENT_DYNAMIC(COleObjectFactory, CCmdTarget)

COleObjectFactory::COleObjectFactory(REFCLSID clsid, CRuntimeClass* pRuntimeClass,
                                     BOOL bMultiInstance, LPCTSTR lpszProgID)
    : m_pNextFactory(nullptr),
      m_clsid(clsid),
      m_pRuntimeClass(pRuntimeClass),
      m_bMultiInstance(bMultiInstance),
      m_lpszProgID(lpszProgID) {
    m_xClassFactory.m_pOwner = this;
    // Listed in the order made, which is the order of registration.
    AFX_MODULE_STATE* s = afx_impl::ThisModuleState();
    COleObjectFactory** link = &s->m_pFactoryFirst;
    while (*link) link = &(*link)->m_pNextFactory;
    *link = this;
}

COleObjectFactory::~COleObjectFactory() {
    AFX_MODULE_STATE* s = afx_impl::ThisModuleState();
    for (COleObjectFactory** link = &s->m_pFactoryFirst; *link; link = &(*link)->m_pNextFactory)
        if (*link == this) {
            *link = m_pNextFactory;
            break;
        }
}

BOOL COleObjectFactory::UpdateRegistry(BOOL) { return TRUE; }

BOOL PASCAL COleObjectFactory::UpdateRegistryAll(BOOL bRegister) {
    for (COleObjectFactory* f = AfxGetModuleState()->m_pFactoryFirst; f; f = f->m_pNextFactory) {
        BOOL ok = FALSE;
        try {
            ok = f->UpdateRegistry(bRegister);
        } catch (CException* e) {
            e->Delete();
        } catch (...) {
        }
        if (!ok) return FALSE;
    }
    return TRUE;
}

CCmdTarget* COleObjectFactory::OnCreateObject() {
    if (!m_pRuntimeClass) return nullptr;
    CObject* obj = m_pRuntimeClass->CreateObject();
    auto* target = dynamic_cast<CCmdTarget*>(obj);
    if (!target) delete obj;
    return target;
}

HRESULT COleObjectFactory::XClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        AddRef();
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// A reference on a class object keeps its module loaded, like an object does.
ULONG COleObjectFactory::XClassFactory::AddRef() {
    AFX_MANAGE_STATE(Owner()->m_pModuleState);
    AfxOleLockApp();
    return Owner()->InternalAddRef();
}

ULONG COleObjectFactory::XClassFactory::Release() {
    AFX_MANAGE_STATE(Owner()->m_pModuleState);
    AfxOleUnlockApp();
    return Owner()->InternalRelease();
}

HRESULT COleObjectFactory::XClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                         void** ppvObject) {
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    COleObjectFactory* self = Owner();
    AFX_MANAGE_STATE(self->m_pModuleState);
    CCmdTarget* obj = nullptr;
    try {
        obj = self->OnCreateObject();
    } catch (CException* e) {
        SCODE sc = COleException::Process(e);
        e->Delete();
        return sc;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    if (!obj) return E_OUTOFMEMORY;
    HRESULT hr = obj->InternalQueryInterface(&riid, ppvObject);
    obj->InternalRelease();  // the creation reference; the caller's one remains on success
    return hr;
}

HRESULT COleObjectFactory::XClassFactory::LockServer(BOOL fLock) {
    AFX_MANAGE_STATE(Owner()->m_pModuleState);
    AFX_MODULE_STATE* s = AfxGetModuleState();
    if (fLock)
        ++s->m_nLockCount;
    else if (s->m_nLockCount > 0)
        --s->m_nLockCount;
    return S_OK;
}

HRESULT AFXAPI AfxDllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (COleObjectFactory* f = AfxGetModuleState()->m_pFactoryFirst; f; f = f->m_pNextFactory)
        if (f->GetClassID() == rclsid) return f->GetClassFactory()->QueryInterface(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT AFXAPI AfxDllCanUnloadNow() { return AfxOleCanExitApp() ? S_OK : S_FALSE; }
