// afxdisp.h — automation: dispatch maps, OLE exceptions, class factories, type-library cache.
//
// A dispatch map binds dispatch ids to member functions:
//
//   BEGIN_DISPATCH_MAP(CMyCtrl, COleControl)
//       DISP_FUNCTION_ID(CMyCtrl, "Sign", 1, Sign, VT_BSTR, VTS_BSTR VTS_BOOL)
//   END_DISPATCH_MAP()
//
// with `BSTR CMyCtrl::Sign(LPCTSTR text, BOOL detached)`. The member's signature is checked
// against the codes at compile time (BOOL and LONG are one C++ type, so those two cannot be
// told apart there; the codes decide how the argument is read): VTS_BSTR → LPCTSTR, VTS_BOOL → BOOL
// (0 or 1), VTS_I4 → LONG (or long), VTS_I2 → short; result VT_BSTR → BSTR (the caller's), VT_BOOL
// → VARIANT_BOOL (stored as -1 or 0), VT_I4 → LONG (or long), VT_I2 → short, VT_EMPTY → void.
#pragma once

#include <afxwin.h>
#include <olectl.h>

#include <tuple>
#include <utility>

// ---- OLE exceptions --------------------------------------------------------------------------
class COleException : public CException {
    DECLARE_DYNAMIC(COleException)
public:
    explicit COleException(SCODE sc = E_FAIL) : m_sc(sc) {}
    // Process: the SCODE for any framework exception (E_OUTOFMEMORY for memory, m_sc for OLE,
    // a CTL_E_ code for files, E_NOTIMPL, E_INVALIDARG, else E_UNEXPECTED).
    static SCODE PASCAL Process(const CException* pAnyException);
    BOOL GetErrorMessage(LPTSTR lpszError, UINT nMaxError,
                         PUINT pnHelpContext = nullptr) const override;
    SCODE m_sc;
};

// COleDispatchException: an error a handler reports to the script with its own text.
class COleDispatchException : public CException {
    DECLARE_DYNAMIC(COleDispatchException)
public:
    COleDispatchException(LPCTSTR lpszDescription, UINT nHelpID, WORD wCode)
        : m_wCode(wCode), m_strDescription(lpszDescription), m_dwHelpContext(nHelpID) {}
    BOOL GetErrorMessage(LPTSTR lpszError, UINT nMaxError,
                         PUINT pnHelpContext = nullptr) const override;
    WORD m_wCode;
    CString m_strDescription;
    DWORD m_dwHelpContext;
    CString m_strHelpFile;
    CString m_strSource;
    SCODE m_scError = 0;
};

[[noreturn]] void AFXAPI AfxThrowOleException(SCODE sc);
[[noreturn]] void AFXAPI AfxThrowOleDispatchException(WORD wCode, LPCTSTR lpszDescription,
                                                      UINT nHelpID = 0);

// ---- Dispatch maps ---------------------------------------------------------------------------
#define VTS_NONE ""
#define VTS_I2 "\x02"
#define VTS_I4 "\x03"
#define VTS_BSTR "\x08"
#define VTS_BOOL "\x0B"

typedef HRESULT (*AFX_PDISPINVOKE)(CCmdTarget* pTarget, VARIANT* pArgs, VARIANT* pResult);

struct AFX_DISPMAP_ENTRY {
    LPCTSTR lpszName;        // NULL ends the map
    DISPID lDispID;          // DISPID_UNKNOWN: the entry's position in its map, from 1
    const char* lpszParams;  // VTS_ codes, one byte per parameter, in declaration order
    VARTYPE vt;              // the result type
    UINT nParams;
    AFX_PDISPINVOKE pfnInvoke;  // arguments already of the declared types, in order
};

struct AFX_DISPMAP {
    const AFX_DISPMAP* (*pfnGetBaseMap)();
    const AFX_DISPMAP_ENTRY* lpEntries;
};

namespace afx_detail {

struct VtsList {
    char v[32] = {};
    unsigned n = 0;
    constexpr VtsList(const char* s) {
        while (s[n]) {
            v[n] = s[n];
            ++n;
        }
    }
};

template <class F>
struct MemberTraits;
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...)> {
    using Class = C;
    using Result = R;
    using Args = std::tuple<A...>;
    static constexpr unsigned kArity = sizeof...(A);
};

template <class T>
constexpr bool ParamMatches(char code) {
    switch (code) {
        case VT_BSTR:
            return std::is_same_v<T, LPCTSTR>;
        case VT_BOOL:
            return std::is_same_v<T, BOOL>;
        case VT_I4:
            return std::is_same_v<T, LONG> || std::is_same_v<T, long>;
        case VT_I2:
            return std::is_same_v<T, short>;
        default:
            return false;
    }
}

template <class R>
constexpr bool ResultMatches(VARTYPE vt) {
    switch (vt) {
        case VT_BSTR:
            return std::is_same_v<R, BSTR>;
        case VT_BOOL:
            return std::is_same_v<R, VARIANT_BOOL>;
        case VT_I4:
            return std::is_same_v<R, LONG> || std::is_same_v<R, long>;
        case VT_I2:
            return std::is_same_v<R, short>;
        case VT_EMPTY:
            return std::is_void_v<R>;
        default:
            return false;
    }
}

template <class Tuple, size_t... I>
constexpr bool AllParamsMatch(const VtsList& codes, std::index_sequence<I...>) {
    return (ParamMatches<std::tuple_element_t<I, Tuple>>(codes.v[I]) && ...);
}

// ArgAs: the converted argument for parameter code `Code`. Keyed on the code, not the C++
// type: BOOL and LONG are the same type here.
template <class T, char Code>
T ArgAs(VARIANT& v) {
    if constexpr (Code == VT_BSTR)
        return v.bstrVal;
    else if constexpr (Code == VT_BOOL)
        return v.boolVal != 0 ? 1 : 0;
    else if constexpr (Code == VT_I2)
        return v.iVal;
    else
        return static_cast<T>(v.lVal);
}

template <class R>
void StoreResult(VARTYPE vt, R r, VARIANT* out) {
    if constexpr (std::is_same_v<R, BSTR>) {
        out->vt = VT_BSTR;
        out->bstrVal = r;
    } else if constexpr (std::is_same_v<R, VARIANT_BOOL> || std::is_same_v<R, short>) {
        if (vt == VT_BOOL) {
            out->vt = VT_BOOL;
            out->boolVal = r != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        } else {
            out->vt = VT_I2;
            out->iVal = r;
        }
    } else {
        out->vt = VT_I4;
        out->lVal = static_cast<LONG>(r);
    }
}

template <class Target, auto Pmf, VARTYPE Ret, VtsList Params, size_t... I>
HRESULT InvokeMember(CCmdTarget* pTarget, VARIANT* pArgs, VARIANT* pResult,
                     std::index_sequence<I...>) {
    using Traits = MemberTraits<decltype(Pmf)>;
    Target* self = static_cast<Target*>(pTarget);
    if constexpr (std::is_void_v<typename Traits::Result>) {
        (self->*Pmf)(
            ArgAs<std::tuple_element_t<I, typename Traits::Args>, Params.v[I]>(pArgs[I])...);
    } else {
        StoreResult<typename Traits::Result>(
            Ret,
            (self->*Pmf)(
                ArgAs<std::tuple_element_t<I, typename Traits::Args>, Params.v[I]>(pArgs[I])...),
            pResult);
    }
    return S_OK;
}

template <class Target, auto Pmf, VARTYPE Ret, VtsList Params>
HRESULT Invoke(CCmdTarget* pTarget, VARIANT* pArgs, VARIANT* pResult) {
    using Traits = MemberTraits<decltype(Pmf)>;
    return InvokeMember<Target, Pmf, Ret, Params>(pTarget, pArgs, pResult,
                                                  std::make_index_sequence<Traits::kArity>());
}

template <class Target, auto Pmf, VARTYPE Ret, VtsList Params>
constexpr AFX_DISPMAP_ENTRY DispFunction(LPCTSTR name, DISPID dispid, const char* codes) {
    using Traits = MemberTraits<decltype(Pmf)>;
    static_assert(std::is_base_of_v<CCmdTarget, Target>,
                  "dispatch maps belong to CCmdTarget classes");
    static_assert(std::is_base_of_v<typename Traits::Class, Target>, "member of another class");
    static_assert(Traits::kArity == Params.n, "parameter count differs from the VTS_ codes");
    static_assert(
        AllParamsMatch<typename Traits::Args>(Params, std::make_index_sequence<Traits::kArity>()),
        "parameter types differ from the VTS_ codes");
    static_assert(ResultMatches<typename Traits::Result>(Ret),
                  "result type differs from the VT_ code");
    return {name, dispid, codes, Ret, Params.n, &Invoke<Target, Pmf, Ret, Params>};
}

}  // namespace afx_detail

#define DECLARE_DISPATCH_MAP()                             \
protected:                                                 \
    static const AFX_DISPMAP* PASCAL GetThisDispatchMap(); \
    const AFX_DISPMAP* GetDispatchMap() const override;

#define BEGIN_DISPATCH_MAP(theClass, baseClass)                                          \
    const AFX_DISPMAP* theClass::GetDispatchMap() const { return GetThisDispatchMap(); } \
    const AFX_DISPMAP* PASCAL theClass::GetThisDispatchMap() {                           \
        using ThisClass [[maybe_unused]] = theClass;                                     \
        using TheBaseClass = baseClass;                                                  \
        static constexpr AFX_DISPMAP_ENTRY _dispatchEntries[] = {
#define DISP_FUNCTION_ID(theClass, szExternalName, dispid, pfnMember, vtRetVal, vtsParams) \
    ::afx_detail::DispFunction<theClass, &theClass::pfnMember, (VARTYPE)(vtRetVal),        \
                               ::afx_detail::VtsList(vtsParams)>(u##szExternalName,        \
                                                                 (DISPID)(dispid), vtsParams),

#define DISP_FUNCTION(theClass, szExternalName, pfnMember, vtRetVal, vtsParams) \
    DISP_FUNCTION_ID(theClass, szExternalName, DISPID_UNKNOWN, pfnMember, vtRetVal, vtsParams)

#define END_DISPATCH_MAP()                                                     \
    { nullptr, 0, nullptr, VT_EMPTY, 0, nullptr }                              \
    }                                                                          \
    ;                                                                          \
    static const AFX_DISPMAP dispatchMap = {&TheBaseClass::GetThisDispatchMap, \
                                            &_dispatchEntries[0]};             \
    return &dispatchMap;                                                       \
    }

// ---- Type-library cache ----------------------------------------------------------------------
// CTypeLibCache: one registered type library of a module, loaded once and kept while the
// module's objects use it.
class CTypeLibCache {
public:
    explicit CTypeLibCache(const GUID* pTypeLibID) : m_libid(*pTypeLibID) {}
    ~CTypeLibCache();
    // Lookup: the cached library (a reference added), loading it with pfnLoad on first use.
    HRESULT Lookup(LCID lcid, LPTYPELIB* ppTypeLib, CCmdTarget* pLoader);
    REFGUID GetLibID() const { return m_libid; }
    CTypeLibCache* m_pNext = nullptr;

private:
    GUID m_libid;
    LCID m_lcid = 0;
    LPTYPELIB m_ptl = nullptr;
};

// AfxGetTypeLibCache: this module's cache for the library, made on first use.
CTypeLibCache* AFXAPI AfxGetTypeLibCache(const GUID* pTypeLibID);

// ---- Class factories -------------------------------------------------------------------------
// COleObjectFactory: a static class object of this module; every one is listed in the
// module state and found by AfxDllGetClassObject.
class COleObjectFactory : public CCmdTarget {
    DECLARE_DYNAMIC(COleObjectFactory)
public:
    COleObjectFactory(REFCLSID clsid, CRuntimeClass* pRuntimeClass, BOOL bMultiInstance,
                      LPCTSTR lpszProgID);
    ~COleObjectFactory() override;

    using CCmdTarget::GetClassID;  // the command target's virtual form stays reachable
    REFCLSID GetClassID() const { return m_clsid; }
    LPCTSTR GetProgID() const { return m_lpszProgID; }
    // UpdateRegistry: the class's registry entries (register or unregister); TRUE on success.
    virtual BOOL UpdateRegistry(BOOL bRegister);
    // UpdateRegistryAll: every factory of the current module, in the order they were made;
    // stops at the first FALSE.
    static BOOL PASCAL UpdateRegistryAll(BOOL bRegister = TRUE);
    // OnCreateObject: a new object of the class (reference count 1), or NULL.
    virtual CCmdTarget* OnCreateObject();
    IClassFactory* GetClassFactory() { return &m_xClassFactory; }

    COleObjectFactory* m_pNextFactory;

protected:
    CLSID m_clsid;
    CRuntimeClass* m_pRuntimeClass;
    BOOL m_bMultiInstance;
    LPCTSTR m_lpszProgID;

private:
    struct XClassFactory final : IClassFactory {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
        ULONG STDMETHODCALLTYPE AddRef() override;
        ULONG STDMETHODCALLTYPE Release() override;
        HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                 void** ppvObject) override;
        HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;
        COleObjectFactory* Owner() { return m_pOwner; }
        COleObjectFactory* m_pOwner = nullptr;
    } m_xClassFactory;
    friend struct XClassFactory;
};
using COleObjectFactoryEx = COleObjectFactory;

// AfxDllGetClassObject: the class object of one of the current module's factories;
// CLASS_E_CLASSNOTAVAILABLE when none has that class.
HRESULT AFXAPI AfxDllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
// AfxDllCanUnloadNow: S_OK when the current module has no objects and no locks outstanding.
HRESULT AFXAPI AfxDllCanUnloadNow();

#define BEGIN_OLEFACTORY(class_name)                                                           \
protected:                                                                                     \
    class class_name##Factory : public COleObjectFactoryEx {                                   \
    public:                                                                                    \
        class_name##Factory(REFCLSID clsid, CRuntimeClass* pRuntimeClass, BOOL bMultiInstance, \
                            LPCTSTR lpszProgID)                                                \
            : COleObjectFactoryEx(clsid, pRuntimeClass, bMultiInstance, lpszProgID) {}         \
        BOOL UpdateRegistry(BOOL bRegister) override;

#define END_OLEFACTORY(class_name)      \
    }                                   \
    ;                                   \
    friend class class_name##Factory;   \
    static class_name##Factory factory; \
                                        \
public:                                 \
    static const GUID guid;             \
    HRESULT GetClassID(LPCLSID pclsid) override;

#define DECLARE_OLECREATE_EX(class_name) \
    BEGIN_OLEFACTORY(class_name)         \
    END_OLEFACTORY(class_name)

#define IMPLEMENT_OLECREATE_EX(class_name, external_name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, \
                               b8)                                                               \
    const GUID class_name::guid = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}};                 \
    class_name::class_name##Factory class_name::factory(                                         \
        class_name::guid, RUNTIME_CLASS(class_name), FALSE, u##external_name);                   \
    HRESULT class_name::GetClassID(LPCLSID pclsid) {                                             \
        if (!pclsid) return E_POINTER;                                                           \
        *pclsid = guid;                                                                          \
        return S_OK;                                                                             \
    }
