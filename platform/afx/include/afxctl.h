// afxctl.h — ActiveX controls: COleControlModule, COleControl, COlePropertyPage, property
// exchange, event maps, property-page lists, type-library and control-type declarations, and
// the registration helpers.
#pragma once

#include <afxdisp.h>

#include <map>
#include <string>

// ---- Module --------------------------------------------------------------------------------
class COleControlModule : public CWinApp {
    DECLARE_DYNAMIC(COleControlModule)
public:
    BOOL InitInstance() override;
    int ExitInstance() override;
};

// ---- Property exchange ---------------------------------------------------------------------
// CPropExchange: a set of named properties being saved or loaded. Saving records each value;
// loading reads it back or, when absent, takes the default.
class CPropExchange {
public:
    explicit CPropExchange(BOOL bLoading = FALSE) : m_bLoading(bLoading) {}
    virtual ~CPropExchange();
    BOOL IsLoading() const { return m_bLoading; }
    void SetLoading(BOOL bLoading) { m_bLoading = bLoading; }
    DWORD GetVersion() const { return m_dwVersion; }
    // ExchangeVersion: the persistence version; loading reads it (default dwVersionDefault),
    // saving writes dwVersionDefault. FALSE when a loaded version differs and !bConvert.
    virtual BOOL ExchangeVersion(DWORD& dwVersionLoaded, DWORD dwVersionDefault, BOOL bConvert);
    // ExchangeProp: one property of type vtProp (VT_BOOL → BOOL, VT_I2 → short, VT_I4 → long,
    // VT_BSTR → CString) at pvProp, with its default at pvDefault (may be NULL).
    virtual BOOL ExchangeProp(LPCTSTR pszPropName, VARTYPE vtProp, void* pvProp,
                              const void* pvDefault = nullptr);
    // HasProp: whether the set holds the property (saved, or given to load).
    BOOL HasProp(LPCTSTR pszPropName) const;

protected:
    BOOL m_bLoading;
    DWORD m_dwVersion = 0;
    std::map<std::u16string, std::u16string> m_props;  // values as text
};

BOOL AFXAPI PX_Bool(CPropExchange* pPX, LPCTSTR pszPropName, BOOL& bValue);
BOOL AFXAPI PX_Bool(CPropExchange* pPX, LPCTSTR pszPropName, BOOL& bValue, BOOL bDefault);
BOOL AFXAPI PX_Short(CPropExchange* pPX, LPCTSTR pszPropName, short& sValue);
BOOL AFXAPI PX_Short(CPropExchange* pPX, LPCTSTR pszPropName, short& sValue, short sDefault);
BOOL AFXAPI PX_Long(CPropExchange* pPX, LPCTSTR pszPropName, long& lValue);
BOOL AFXAPI PX_Long(CPropExchange* pPX, LPCTSTR pszPropName, long& lValue, long lDefault);
BOOL AFXAPI PX_String(CPropExchange* pPX, LPCTSTR pszPropName, CString& strValue);
BOOL AFXAPI PX_String(CPropExchange* pPX, LPCTSTR pszPropName, CString& strValue,
                      LPCTSTR lpszDefault);

// ---- Event maps ----------------------------------------------------------------------------
struct AFX_EVENTMAP_ENTRY {
    LPCTSTR pszName;  // NULL ends the map
    DISPID dispid;
    const char* pvtsParams;
};
struct AFX_EVENTMAP {
    const AFX_EVENTMAP* (*pfnGetBaseMap)();
    const AFX_EVENTMAP_ENTRY* lpEntries;
};

#define DECLARE_EVENT_MAP()                              \
protected:                                               \
    static const AFX_EVENTMAP* PASCAL GetThisEventMap(); \
    const AFX_EVENTMAP* GetEventMap() const override;

#define BEGIN_EVENT_MAP(theClass, baseClass)                                        \
    const AFX_EVENTMAP* theClass::GetEventMap() const { return GetThisEventMap(); } \
    const AFX_EVENTMAP* PASCAL theClass::GetThisEventMap() {                        \
        using TheBaseClass = baseClass;                                             \
        static const AFX_EVENTMAP_ENTRY _eventEntries[] = {
#define EVENT_CUSTOM_ID(pszName, dispid, pfnFire, vtsParams) \
    {u##pszName, (DISPID)(dispid), vtsParams},

#define END_EVENT_MAP()                                                                       \
    { nullptr, 0, nullptr }                                                                   \
    }                                                                                         \
    ;                                                                                         \
    static const AFX_EVENTMAP eventMap = {&TheBaseClass::GetThisEventMap, &_eventEntries[0]}; \
    return &eventMap;                                                                         \
    }

// ---- Property-page lists -------------------------------------------------------------------
#define DECLARE_PROPPAGEIDS(class_name) \
protected:                              \
    LPCLSID GetPropPageIDs(ULONG& cPropPages) override;

#define BEGIN_PROPPAGEIDS(class_name, count)                \
    LPCLSID class_name::GetPropPageIDs(ULONG& cPropPages) { \
        static CLSID _rgPropPageIDs[(count) + 1];           \
        static ULONG _cPropPages = 0;                       \
        static bool _filled = false;                        \
        if (!_filled) {                                     \
            ULONG iPageMax = (count);                       \
            ULONG iPage = 0;

#define PROPPAGEID(clsid) \
    if (iPage < iPageMax) _rgPropPageIDs[iPage++] = clsid;

#define END_PROPPAGEIDS(class_name) \
    (void)iPageMax;                 \
    _cPropPages = iPage;            \
    _filled = true;                 \
    }                               \
    cPropPages = _cPropPages;       \
    return _rgPropPageIDs;          \
    }

// ---- Type library and control type ---------------------------------------------------------
#define DECLARE_OLETYPELIB(class_name)                            \
protected:                                                        \
    UINT GetTypeInfoCount() override;                             \
    HRESULT GetTypeLib(LCID lcid, LPTYPELIB* ppTypeLib) override; \
    CTypeLibCache* GetTypeLibCache() override;

#define IMPLEMENT_OLETYPELIB(class_name, tlid, wVerMajor, wVerMinor)          \
    UINT class_name::GetTypeInfoCount() { return 1; }                         \
    HRESULT class_name::GetTypeLib(LCID lcid, LPTYPELIB* ppTypeLib) {         \
        return ::LoadRegTypeLib(tlid, wVerMajor, wVerMinor, lcid, ppTypeLib); \
    }                                                                         \
    CTypeLibCache* class_name::GetTypeLibCache() {                            \
        AFX_MANAGE_STATE(m_pModuleState);                                     \
        return AfxGetTypeLibCache(&(tlid));                                   \
    }

#define DECLARE_OLECTLTYPE(class_name) \
protected:                             \
    UINT GetUserTypeNameID() override; \
    DWORD GetMiscStatus() override;

#define IMPLEMENT_OLECTLTYPE(class_name, idsUserTypeName, dwOleMisc) \
    UINT class_name::GetUserTypeNameID() { return idsUserTypeName; } \
    DWORD class_name::GetMiscStatus() { return dwOleMisc; }

// ---- The control ---------------------------------------------------------------------------
// COleControl: an ActiveX control. Its IUnknown answers IUnknown, IDispatch and the primary
// dispatch IID given to InitializeIIDs (the same IDispatch). Each object counts as one of its
// module's objects for its lifetime.
class COleControl : public CWnd {
    DECLARE_DYNAMIC(COleControl)
public:
    enum ControlFlags {
        fastBeginPaint = 0x0001,
        clipPaintDC = 0x0002,
        pointerInactive = 0x0004,
        noFlickerActivate = 0x0008,
        windowlessActivate = 0x0010,
        canOptimizeDraw = 0x0020,
    };

    COleControl();
    ~COleControl() override;

    void InitializeIIDs(const IID* piidPrimary, const IID* piidEvents);
    const IID* GetPrimaryIID() const { return m_piidPrimary; }
    const IID* GetEventsIID() const { return m_piidEvents; }

    virtual void OnDraw(CDC* pDC, const CRect& rcBounds, const CRect& rcInvalid);
    virtual void DoPropExchange(CPropExchange* pPX);
    virtual void OnResetState();
    virtual DWORD GetControlFlags();
    virtual DWORD GetMiscStatus();
    virtual UINT GetUserTypeNameID();
    virtual LPCLSID GetPropPageIDs(ULONG& cPropPages);
    virtual const AFX_EVENTMAP* GetEventMap() const;
    static const AFX_EVENTMAP* PASCAL GetThisEventMap();

    // ExchangeVersion: the persistence version through pPX; the loaded one is kept.
    BOOL ExchangeVersion(CPropExchange* pPX, DWORD dwVersionDefault, BOOL bConvert = TRUE);
    DWORD GetLoadedVersion() const { return m_dwVersionLoaded; }

    // The standard verbs a message map binds with ON_OLEVERB.
    BOOL OnEdit(LPMSG lpMsg, HWND hWndParent, LPCRECT lpRect);
    BOOL OnProperties(LPMSG lpMsg, HWND hWndParent, LPCRECT lpRect);

    BOOL GetDispatchIID(IID* pIID) override;
    LPUNKNOWN GetInterfaceHook(const void* piid) override;
    HRESULT GetTypeInfoOfGuid(LCID lcid, REFGUID guid, LPTYPEINFO* ppTypeInfo) override;

protected:
    const IID* m_piidPrimary = nullptr;
    const IID* m_piidEvents = nullptr;
    DWORD m_dwVersionLoaded = 0;
};

// ---- Property page -------------------------------------------------------------------------
class COlePropertyPage : public CDialog {
    DECLARE_DYNAMIC(COlePropertyPage)
public:
    COlePropertyPage(UINT idDlg, UINT idCaption);
    ~COlePropertyPage() override;
    UINT GetDialogID() const { return m_idDlg; }
    UINT GetCaptionID() const { return m_idCaption; }

protected:
    UINT m_idDlg;
    UINT m_idCaption;
};

// DDP_PostProcessing: ends a property page's data exchange (nothing is pending here).
void AFXAPI DDP_PostProcessing(CDataExchange* pDX);

// ---- Registration --------------------------------------------------------------------------
enum AFX_REG_FLAGS {
    afxRegDefault = 0x0000,
    afxRegInsertable = 0x0001,
    afxRegApartmentThreading = 0x0002,
    afxRegFreeThreading = 0x0004,
};

// AfxOleRegisterControlClass: writes HKCR\CLSID\{clsid} (default: the type name string;
// InprocServer32 = the module path, ThreadingModel "Apartment" with afxRegApartmentThreading;
// ProgID; Control; Insertable with afxRegInsertable; ToolboxBitmap32 "<path>, <id>";
// MiscStatus\1 = the status bits in decimal; TypeLib; Version "<major>.<minor>") and
// HKCR\<ProgID> (default: the type name, CLSID). FALSE when any write fails or the type
// name string is missing.
BOOL AFXAPI AfxOleRegisterControlClass(HINSTANCE hInstance, REFCLSID clsid, LPCTSTR pszProgID,
                                       UINT idTypeName, UINT idBitmap, int nRegFlags,
                                       DWORD dwMiscStatus, REFGUID tlid, WORD wVerMajor,
                                       WORD wVerMinor);
// AfxOleRegisterPropertyPageClass: HKCR\CLSID\{clsid} with its type name and InprocServer32.
BOOL AFXAPI AfxOleRegisterPropertyPageClass(HINSTANCE hInstance, REFCLSID clsid, UINT idTypeName,
                                            int nRegFlags = 0);
// AfxOleUnregisterClass: removes HKCR\CLSID\{clsid} and HKCR\<ProgID> (when given); what is
// already absent is not an error.
BOOL AFXAPI AfxOleUnregisterClass(REFCLSID clsid, LPCTSTR pszProgID);
// AfxOleRegisterTypeLib: registers the library in the module's "TYPELIB" resource (or in
// pszFileName) after checking it is tlid.
BOOL AFXAPI AfxOleRegisterTypeLib(HINSTANCE hInstance, REFGUID tlid, LPCTSTR pszFileName = nullptr,
                                  LPCTSTR pszHelpDir = nullptr);
// AfxOleUnregisterTypeLib: wVerMajor 0 unregisters the registered version, whichever it is.
BOOL AFXAPI AfxOleUnregisterTypeLib(REFGUID tlid, WORD wVerMajor = 0, WORD wVerMinor = 0,
                                    LCID lcid = 0);
