// cmdtarg.cpp — command targets: reference counting, the IDispatch made from a dispatch map,
// and type information for it.
#include <afxdisp.h>

#include <cstring>
#include <new>
#include <vector>

#include <platform_host.h>

#include "afximpl.h"

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

namespace {

WCHAR FoldAscii(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 32) : c; }

bool SameName(LPCTSTR a, LPCTSTR b) {
    for (;; ++a, ++b) {
        if (FoldAscii(*a) != FoldAscii(*b)) return false;
        if (!*a) return true;
    }
}

// EntryDispID: the entry's dispatch id (an entry without one takes its position, from 1).
DISPID EntryDispID(const AFX_DISPMAP_ENTRY* entries, const AFX_DISPMAP_ENTRY* e) {
    return e->lDispID != DISPID_UNKNOWN ? e->lDispID : static_cast<DISPID>(e - entries + 1);
}

template <class F>
const AFX_DISPMAP_ENTRY* FindEntry(const AFX_DISPMAP* map, F match) {
    for (; map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_DISPMAP_ENTRY* e = map->lpEntries; e && e->lpszName; ++e)
            if (match(map->lpEntries, e)) return e;
        if (!map->pfnGetBaseMap) break;
    }
    return nullptr;
}

// ExceptionInfo: fills EXCEPINFO from a framework exception (scode, description, source).
void FillExceptionInfo(EXCEPINFO* info, SCODE scode, const CString& description) {
    if (!info) return;
    std::memset(info, 0, sizeof *info);
    info->scode = scode;
    info->bstrDescription = SysAllocStringLen(description.GetString(), description.GetLength());
    LPCTSTR source = AfxGetAppName();
    info->bstrSource = SysAllocString(source);
}

CString MessageOf(const CException* e) {
    WCHAR text[1024];
    if (e->GetErrorMessage(text, 1024)) return CString(text);
    return CString();
}

}  // namespace

const AFX_DISPMAP* PASCAL CCmdTarget::GetThisDispatchMap() {
    static const AFX_DISPMAP_ENTRY entries[] = {{nullptr, 0, nullptr, VT_EMPTY, 0, nullptr}};
    static const AFX_DISPMAP map = {nullptr, entries};
    return &map;
}

const AFX_DISPMAP* CCmdTarget::GetDispatchMap() const { return GetThisDispatchMap(); }

const AFX_MSGMAP* PASCAL CCmdTarget::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

AFX_PVERB CCmdTarget::FindOleVerb(UINT nIDVerbName) const {
    for (const AFX_MSGMAP* map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e && e->nMessage; ++e)
            if (e->nMessage == AFX_MSG_OLEVERB && e->nID == nIDVerbName) return e->pfnVerb;
        if (!map->pfnGetBaseMap) break;
    }
    return nullptr;
}

// Static command targets are made while their module loads: no resolving here.
CCmdTarget::CCmdTarget() : m_pModuleState(afx_impl::ThisModuleState()), m_dwRef(1) {
    m_xDispatch.m_pOwner = this;
}

CCmdTarget::~CCmdTarget() = default;

DWORD CCmdTarget::InternalAddRef() {
    return static_cast<DWORD>(__atomic_add_fetch(&m_dwRef, 1, __ATOMIC_ACQ_REL));
}

DWORD CCmdTarget::InternalRelease() {
    long n = __atomic_sub_fetch(&m_dwRef, 1, __ATOMIC_ACQ_REL);
    if (n == 0) {
        AFX_MANAGE_STATE(m_pModuleState);
        OnFinalRelease();
        return 0;
    }
    return static_cast<DWORD>(n);
}

void CCmdTarget::OnFinalRelease() { delete this; }

LPUNKNOWN CCmdTarget::GetInterfaceHook(const void*) { return nullptr; }

HRESULT CCmdTarget::InternalQueryInterface(const void* iid, LPVOID* ppvObj) {
    if (!ppvObj) return E_POINTER;
    *ppvObj = nullptr;
    if (!iid) return E_INVALIDARG;
    const IID& riid = *static_cast<const IID*>(iid);
    LPUNKNOWN found = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch)
        found = &m_xDispatch;
    else
        found = GetInterfaceHook(iid);
    if (!found) return E_NOINTERFACE;
    found->AddRef();
    *ppvObj = found;
    return S_OK;
}

LPDISPATCH CCmdTarget::GetIDispatch(BOOL bAddRef) {
    if (bAddRef) InternalAddRef();
    return &m_xDispatch;
}

CCmdTarget* PASCAL CCmdTarget::FromIDispatch(LPDISPATCH lpDispatch) {
    if (!lpDispatch) return nullptr;
    // Only dispatch interfaces made by this module's framework map back: their vtable is ours.
    static XDispatch sample;
    if (*reinterpret_cast<void* const*>(lpDispatch) != *reinterpret_cast<void* const*>(&sample))
        return nullptr;
    return static_cast<XDispatch*>(lpDispatch)->Owner();
}

BOOL CCmdTarget::GetDispatchIID(IID*) { return FALSE; }

UINT CCmdTarget::GetTypeInfoCount() {
    const AFX_DISPMAP* map = GetDispatchMap();
    return (map && map->lpEntries && map->lpEntries->lpszName) ? 1 : 0;
}

HRESULT CCmdTarget::GetTypeLib(LCID, LPTYPELIB* ppTypeLib) {
    if (ppTypeLib) *ppTypeLib = nullptr;
    return TYPE_E_CANTLOADLIBRARY;
}

CTypeLibCache* CCmdTarget::GetTypeLibCache() { return nullptr; }

HRESULT CCmdTarget::GetClassID(LPCLSID pclsid) {
    if (pclsid) *pclsid = CLSID_NULL;
    return E_NOTIMPL;
}

HRESULT CCmdTarget::GetTypeInfoOfGuid(LCID lcid, REFGUID guid, LPTYPEINFO* ppTypeInfo) {
    if (!ppTypeInfo) return E_POINTER;
    *ppTypeInfo = nullptr;
    // The registered library, when there is one.
    if (CTypeLibCache* cache = GetTypeLibCache()) {
        LPTYPELIB lib = nullptr;
        if (SUCCEEDED(cache->Lookup(lcid, &lib, this)) && lib) {
            HRESULT hr = lib->GetTypeInfoOfGuid(guid, ppTypeInfo);
            lib->Release();
            if (SUCCEEDED(hr)) return hr;
        }
    }
    // Otherwise type information made from the dispatch map.
    std::vector<METHODDATA> methods;
    std::vector<std::vector<PARAMDATA>> params;
    std::vector<DISPID> seen;
    for (const AFX_DISPMAP* map = GetDispatchMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_DISPMAP_ENTRY* e = map->lpEntries; e && e->lpszName; ++e) {
            DISPID id = EntryDispID(map->lpEntries, e);
            bool hidden = false;  // a derived class's entry hides the base's of the same id
            for (DISPID s : seen) hidden = hidden || s == id;
            if (hidden) continue;
            seen.push_back(id);
            std::vector<PARAMDATA> p;
            for (UINT i = 0; i < e->nParams; ++i)
                p.push_back(
                    {nullptr, static_cast<VARTYPE>(static_cast<unsigned char>(e->lpszParams[i]))});
            params.push_back(std::move(p));
            METHODDATA m{};
            m.szName = const_cast<OLECHAR*>(e->lpszName);
            m.dispid = id;
            m.iMeth = static_cast<UINT>(methods.size());
            m.cc = CC_STDCALL;
            m.cArgs = e->nParams;
            m.wFlags = DISPATCH_METHOD;
            m.vtReturn = e->vt;
            methods.push_back(m);
        }
        if (!map->pfnGetBaseMap) break;
    }
    for (size_t i = 0; i < methods.size(); ++i) methods[i].ppdata = params[i].data();
    INTERFACEDATA data{methods.data(), static_cast<UINT>(methods.size())};
    return CreateDispTypeInfo(&data, lcid, ppTypeInfo);
}

// ---- The dispatch frame ----------------------------------------------------------------------

HRESULT CCmdTarget::DispatchGetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID,
                                          DISPID* rgDispId) {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (cNames == 0) return E_INVALIDARG;
    if (!rgszNames || !rgDispId) return E_POINTER;
    for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
    if (!rgszNames[0]) return DISP_E_UNKNOWNNAME;
    LPCTSTR name = rgszNames[0];
    DISPID found = DISPID_UNKNOWN;
    FindEntry(GetDispatchMap(), [&](const AFX_DISPMAP_ENTRY* entries, const AFX_DISPMAP_ENTRY* e) {
        if (!SameName(e->lpszName, name)) return false;
        found = EntryDispID(entries, e);
        return true;
    });
    if (found == DISPID_UNKNOWN) return DISP_E_UNKNOWNNAME;
    rgDispId[0] = found;
    // Parameters have no names in a dispatch map.
    return cNames > 1 ? DISP_E_UNKNOWNNAME : S_OK;
}

HRESULT CCmdTarget::DispatchInvoke(DISPID dispid, REFIID riid, LCID lcid, WORD wFlags,
                                   DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                   EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (!pDispParams) return E_INVALIDARG;
    if (pDispParams->cArgs && !pDispParams->rgvarg) return E_INVALIDARG;
    // 1. The member.
    const AFX_DISPMAP_ENTRY* entry = FindEntry(
        GetDispatchMap(), [&](const AFX_DISPMAP_ENTRY* entries, const AFX_DISPMAP_ENTRY* e) {
            return EntryDispID(entries, e) == dispid;
        });
    if (!entry || !entry->pfnInvoke) return DISP_E_MEMBERNOTFOUND;
    // A method is called, or read as a property by scripts that take its value.
    if (!(wFlags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
    // 2. No named arguments; exactly the declared count.
    if (pDispParams->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    if (pDispParams->cArgs != entry->nParams) return DISP_E_BADPARAMCOUNT;

    // 3. Each argument as its declared type. rgvarg holds them last-first.
    UINT n = entry->nParams;
    std::vector<VARIANT> args(n);
    for (VARIANT& v : args) VariantInit(&v);
    auto clearArgs = [&]() {
        for (VARIANT& v : args) VariantClear(&v);
    };
    for (UINT i = 0; i < n; ++i) {
        UINT slot = n - 1 - i;
        VARTYPE want = static_cast<VARTYPE>(static_cast<unsigned char>(entry->lpszParams[i]));
        const VARIANT& given = pDispParams->rgvarg[slot];
        HRESULT hr;
        if (given.vt == want && want == VT_BSTR) {
            // The caller's string is handed on as it is, null included; no copy.
            args[i].vt = VT_BSTR | VT_BYREF;  // marks "borrowed": not freed below
            args[i].bstrVal = given.bstrVal;
            hr = S_OK;
        } else {
            hr = VariantChangeType(&args[i], &given, 0, want);
        }
        if (FAILED(hr)) {
            for (UINT k = 0; k < i; ++k)
                if (args[k].vt == (VT_BSTR | VT_BYREF)) args[k].vt = VT_EMPTY;
            clearArgs();
            if (puArgErr) *puArgErr = slot;
            return hr;
        }
    }
    // The handler sees plain values; borrowed strings are unmarked and never freed here.
    std::vector<bool> borrowed(n, false);
    for (UINT i = 0; i < n; ++i)
        if (args[i].vt == (VT_BSTR | VT_BYREF)) {
            args[i].vt = VT_BSTR;
            borrowed[i] = true;
        }
    auto releaseArgs = [&]() {
        for (UINT i = 0; i < n; ++i) {
            if (borrowed[i])
                VariantInit(&args[i]);
            else
                VariantClear(&args[i]);
        }
    };

    // 4. The handler, in this object's module state.
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = S_OK;
    {
        // One scripted call: the platform may answer its repeated settings reads from memory.
        struct CallScope {
            CallScope() { PlatformEnterCall(); }
            ~CallScope() { PlatformLeaveCall(); }
        } call_scope;
        AFX_MANAGE_STATE(m_pModuleState);
        try {
            hr = entry->pfnInvoke(this, args.data(), &result);
        } catch (CException* e) {
            FillExceptionInfo(pExcepInfo, COleException::Process(e), MessageOf(e));
            if (auto* disp = dynamic_cast<COleDispatchException*>(e); disp && pExcepInfo) {
                pExcepInfo->wCode = disp->m_wCode;
                pExcepInfo->dwHelpContext = disp->m_dwHelpContext;
                if (disp->m_wCode) pExcepInfo->scode = 0;
            }
            e->Delete();
            hr = DISP_E_EXCEPTION;
        } catch (std::bad_alloc&) {
            FillExceptionInfo(pExcepInfo, E_OUTOFMEMORY, CString(u"Out of memory."));
            hr = DISP_E_EXCEPTION;
        } catch (...) {
            FillExceptionInfo(pExcepInfo, E_UNEXPECTED, CString(u"Catastrophic failure."));
            hr = DISP_E_EXCEPTION;
        }
    }
    releaseArgs();
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    // 5. The result to the caller, or freed when the caller wants none.
    if (pVarResult)
        *pVarResult = result;
    else
        VariantClear(&result);
    return S_OK;
}

HRESULT CCmdTarget::DispatchGetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    if (iTInfo != 0 || GetTypeInfoCount() == 0) return DISP_E_BADINDEX;
    IID iid = IID_NULL;
    GetDispatchIID(&iid);
    return GetTypeInfoOfGuid(lcid, iid, ppTInfo);
}

// ---- IDispatch -------------------------------------------------------------------------------

HRESULT CCmdTarget::XDispatch::QueryInterface(REFIID riid, void** ppv) {
    return Owner()->InternalQueryInterface(&riid, ppv);
}

ULONG CCmdTarget::XDispatch::AddRef() { return Owner()->InternalAddRef(); }

ULONG CCmdTarget::XDispatch::Release() { return Owner()->InternalRelease(); }

HRESULT CCmdTarget::XDispatch::GetTypeInfoCount(UINT* pctinfo) {
    if (!pctinfo) return E_POINTER;
    CCmdTarget* self = Owner();
    AFX_MANAGE_STATE(self->m_pModuleState);
    *pctinfo = self->GetTypeInfoCount();
    return S_OK;
}

HRESULT CCmdTarget::XDispatch::GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) {
    CCmdTarget* self = Owner();
    AFX_MANAGE_STATE(self->m_pModuleState);
    try {
        return self->DispatchGetTypeInfo(iTInfo, lcid, ppTInfo);
    } catch (CException* e) {
        SCODE sc = COleException::Process(e);
        e->Delete();
        return sc;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CCmdTarget::XDispatch::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                                             LCID lcid, DISPID* rgDispId) {
    CCmdTarget* self = Owner();
    AFX_MANAGE_STATE(self->m_pModuleState);
    return self->DispatchGetIDsOfNames(riid, rgszNames, cNames, lcid, rgDispId);
}

HRESULT CCmdTarget::XDispatch::Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                      DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                      EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    CCmdTarget* self = Owner();
    AFX_MANAGE_STATE(self->m_pModuleState);
    try {
        return self->DispatchInvoke(dispIdMember, riid, lcid, wFlags, pDispParams, pVarResult,
                                    pExcepInfo, puArgErr);
    } catch (...) {
        // Only the argument copies can throw out here (no memory).
        return E_OUTOFMEMORY;
    }
}

// ---- Type-library cache ----------------------------------------------------------------------

CTypeLibCache::~CTypeLibCache() {
    if (m_ptl) m_ptl->Release();
}

HRESULT CTypeLibCache::Lookup(LCID lcid, LPTYPELIB* ppTypeLib, CCmdTarget* pLoader) {
    if (!ppTypeLib) return E_POINTER;
    *ppTypeLib = nullptr;
    if (!m_ptl || m_lcid != lcid) {
        if (!pLoader) return TYPE_E_CANTLOADLIBRARY;
        LPTYPELIB lib = nullptr;
        HRESULT hr = pLoader->GetTypeLib(lcid, &lib);
        if (FAILED(hr) || !lib) return FAILED(hr) ? hr : TYPE_E_CANTLOADLIBRARY;
        if (m_ptl) m_ptl->Release();
        m_ptl = lib;
        m_lcid = lcid;
    }
    m_ptl->AddRef();
    *ppTypeLib = m_ptl;
    return S_OK;
}

CTypeLibCache* AFXAPI AfxGetTypeLibCache(const GUID* pTypeLibID) {
    if (!pTypeLibID) return nullptr;
    AFX_MODULE_STATE* s = AfxGetModuleState();
    for (CTypeLibCache* c = s->m_pTypeLibCacheFirst; c; c = c->m_pNext)
        if (c->GetLibID() == *pTypeLibID) return c;
    auto* c = new (std::nothrow) CTypeLibCache(pTypeLibID);
    if (!c) return nullptr;
    c->m_pNext = s->m_pTypeLibCacheFirst;
    s->m_pTypeLibCacheFirst = c;
    return c;
}
