// afxwin.h — module state, command targets, the application object, windows, the drawing
// context and message boxes.
#pragma once

#include <afx.h>
#include <afxres.h>
#include <wingdi.h>

#include <vector>

class CWinApp;
class CCmdTarget;
class COleObjectFactory;
class CTypeLibCache;
struct AFX_DISPMAP;
struct AFX_MSGMAP;

// ---- Module state ----------------------------------------------------------------------------
// AFX_MODULE_STATE: one per module that links the framework (its application object, its
// instance and resource handles, its class factories, its object and lock counts). It is
// constant-initialised, so the module's static objects may register in it in any order.
struct AFX_MODULE_STATE {
    CWinApp* m_pCurrentWinApp;
    HINSTANCE m_hCurrentInstanceHandle;
    HINSTANCE m_hCurrentResourceHandle;
    LPCTSTR m_lpszCurrentAppName;
    BOOL m_bDLL;
    COleObjectFactory* m_pFactoryFirst;
    long m_nObjectCount;
    long m_nLockCount;
    CTypeLibCache* m_pTypeLibCacheFirst;
    BOOL m_bStarted;
    WCHAR m_szAppName[MAX_PATH];
};

// AfxGetModuleState: the calling thread's current module state (set by AFX_MANAGE_STATE);
// this module's own when none is set.
AFX_MODULE_STATE* AFXAPI AfxGetModuleState();
// AfxGetStaticModuleState: this module's own state.
AFX_MODULE_STATE* AFXAPI AfxGetStaticModuleState();

// AFX_MAINTAIN_STATE2: makes a module state current for its lifetime and restores the previous
// one on every way out of the scope, exceptions included.
class AFX_MAINTAIN_STATE2 {
public:
    explicit AFX_MAINTAIN_STATE2(AFX_MODULE_STATE* pModuleState);
    ~AFX_MAINTAIN_STATE2();
    AFX_MAINTAIN_STATE2(const AFX_MAINTAIN_STATE2&) = delete;
    AFX_MAINTAIN_STATE2& operator=(const AFX_MAINTAIN_STATE2&) = delete;

private:
    void* m_pPrevModuleState;
};
#define AFX_MANAGE_STATE(p) AFX_MAINTAIN_STATE2 _ctlState(p);

CWinApp* AFXAPI AfxGetApp();
HINSTANCE AFXAPI AfxGetInstanceHandle();
HINSTANCE AFXAPI AfxGetResourceHandle();
void AFXAPI AfxSetResourceHandle(HINSTANCE hInstResource);
// AfxGetAppName: the current module's application name ("" before its module is known).
LPCTSTR AFXAPI AfxGetAppName();

// AfxOleLockApp / AfxOleUnlockApp: the current module's object count, which keeps the module
// loaded (AfxDllCanUnloadNow).
void AFXAPI AfxOleLockApp();
void AFXAPI AfxOleUnlockApp();
BOOL AFXAPI AfxOleCanExitApp();

// ---- Message boxes ---------------------------------------------------------------------------
// AfxMessageBox: a box captioned with AfxGetAppName(), owned by GetActiveWindow(); with no icon
// in nType, MB_ICONEXCLAMATION is added. The (UINT) form shows string resource nIDPrompt.
int AFXAPI AfxMessageBox(LPCTSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
int AFXAPI AfxMessageBox(UINT nIDPrompt, UINT nType = MB_OK, UINT nIDHelp = (UINT)-1);

// ---- Geometry --------------------------------------------------------------------------------
class CPoint : public POINT {
public:
    CPoint() : POINT{0, 0} {}
    CPoint(int x_, int y_) : POINT{x_, y_} {}
};

class CSize : public SIZE {
public:
    CSize() : SIZE{0, 0} {}
    CSize(int cx_, int cy_) : SIZE{cx_, cy_} {}
};

class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
    CRect(const RECT& r) : RECT(r) {}
    CRect(LPCRECT r) : RECT(r ? *r : RECT{0, 0, 0, 0}) {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    CSize Size() const { return CSize(Width(), Height()); }
    CPoint TopLeft() const { return CPoint(left, top); }
    CPoint BottomRight() const { return CPoint(right, bottom); }
    CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
    BOOL IsRectEmpty() const { return right <= left || bottom <= top; }
    BOOL IsRectNull() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
    void SetRect(int l, int t, int r, int b) { left = l, top = t, right = r, bottom = b; }
    void SetRectEmpty() { SetRect(0, 0, 0, 0); }
    void OffsetRect(int dx, int dy) { left += dx, right += dx, top += dy, bottom += dy; }
    void InflateRect(int dx, int dy) { left -= dx, right += dx, top -= dy, bottom += dy; }
    void DeflateRect(int dx, int dy) { InflateRect(-dx, -dy); }
    BOOL PtInRect(POINT p) const {
        return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
    }
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
    bool operator==(const RECT& r) const {
        return left == r.left && top == r.top && right == r.right && bottom == r.bottom;
    }
    bool operator!=(const RECT& r) const { return !(*this == r); }
};

// ---- Drawing ---------------------------------------------------------------------------------
class CGdiObject : public CObject {
    DECLARE_DYNAMIC(CGdiObject)
public:
    CGdiObject() : m_hObject(nullptr) {}
    ~CGdiObject() override;
    HGDIOBJ GetSafeHandle() const { return m_hObject; }
    BOOL DeleteObject();
    BOOL Attach(HGDIOBJ h);
    HGDIOBJ Detach();
    HGDIOBJ m_hObject;

protected:
    BOOL m_bOwned = FALSE;
};

class CBrush : public CGdiObject {
    DECLARE_DYNAMIC(CBrush)
public:
    CBrush() = default;
    explicit CBrush(COLORREF crColor);
    BOOL CreateSolidBrush(COLORREF crColor);
    // FromHandle: a brush object for the handle, owned by the framework (never deleted by the
    // caller, and not deleting the handle). NULL for a NULL handle.
    static CBrush* PASCAL FromHandle(HBRUSH hBrush);
    operator HBRUSH() const { return reinterpret_cast<HBRUSH>(m_hObject); }
};

class CPen : public CGdiObject {
    DECLARE_DYNAMIC(CPen)
public:
    CPen() = default;
    CPen(int nPenStyle, int nWidth, COLORREF crColor);
    BOOL CreatePen(int nPenStyle, int nWidth, COLORREF crColor);
    static CPen* PASCAL FromHandle(HPEN hPen);
    operator HPEN() const { return reinterpret_cast<HPEN>(m_hObject); }
};

// CDC: a drawing context that records what is drawn, in order, with the brush and pen that
// were selected at the time (the host renders the record; tests read it).
class CDC : public CObject {
    DECLARE_DYNAMIC(CDC)
public:
    struct Operation {
        enum Kind { FillRect, Ellipse, Rectangle, SelectBrush, SelectPen } kind;
        CRect rect;
        HGDIOBJ object;  // FillRect: the brush used; Ellipse/Rectangle: the current brush
        HGDIOBJ pen;     // Ellipse/Rectangle: the current pen
    };

    CDC();
    HDC m_hDC = nullptr;

    void FillRect(LPCRECT lpRect, CBrush* pBrush);
    BOOL Ellipse(int x1, int y1, int x2, int y2);
    BOOL Ellipse(LPCRECT lpRect);
    BOOL Rectangle(int x1, int y1, int x2, int y2);
    BOOL Rectangle(LPCRECT lpRect);
    CBrush* SelectObject(CBrush* pBrush);
    CPen* SelectObject(CPen* pPen);
    CGdiObject* SelectStockObject(int nIndex);
    HGDIOBJ GetCurrentBrush() const { return m_hBrush; }
    HGDIOBJ GetCurrentPen() const { return m_hPen; }

    const std::vector<Operation>& GetOperations() const { return m_ops; }

private:
    std::vector<Operation> m_ops;
    HGDIOBJ m_hBrush;
    HGDIOBJ m_hPen;
};

// ---- Command targets -------------------------------------------------------------------------
struct tagMSG;
typedef tagMSG* LPMSG;

class CCmdTarget;
typedef BOOL (CCmdTarget::*AFX_PVERB)(LPMSG, HWND, LPCRECT);

// AFX_MSGMAP_ENTRY: one entry of a message map; the framework records OLE verbs (nMessage
// AFX_MSG_OLEVERB, nID = the verb's name string id) with their handlers.
#define AFX_MSG_OLEVERB 0xC001u
struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nID;
    AFX_PVERB pfnVerb;
};
struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                            \
protected:                                               \
    static const AFX_MSGMAP* PASCAL GetThisMessageMap(); \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                        \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* PASCAL theClass::GetThisMessageMap() {                          \
        using ThisClass [[maybe_unused]] = theClass;                                  \
        using TheBaseClass = baseClass;                                               \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {
#define ON_OLEVERB(idsVerbName, memberFxn) \
    {AFX_MSG_OLEVERB, (UINT)(idsVerbName), static_cast<AFX_PVERB>(&ThisClass::memberFxn)},

#define END_MESSAGE_MAP()                                                                         \
    { 0, 0, nullptr }                                                                             \
    }                                                                                             \
    ;                                                                                             \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
    return &messageMap;                                                                           \
    }

// CCmdTarget: a reference-counted object with an IDispatch made from its dispatch map
// (afxdisp.h). The count starts at 1; the last release calls OnFinalRelease (delete this).
class CCmdTarget : public CObject {
    DECLARE_DYNAMIC(CCmdTarget)
public:
    CCmdTarget();
    ~CCmdTarget() override;

    void EnableAutomation() {}
    // GetIDispatch: the object's IDispatch (a reference added when bAddRef).
    LPDISPATCH GetIDispatch(BOOL bAddRef);
    LPUNKNOWN GetControllingUnknown() { return GetIDispatch(FALSE); }
    static CCmdTarget* PASCAL FromIDispatch(LPDISPATCH lpDispatch);

    DWORD InternalAddRef();
    DWORD InternalRelease();
    HRESULT InternalQueryInterface(const void* iid, LPVOID* ppvObj);
    DWORD ExternalAddRef() { return InternalAddRef(); }
    DWORD ExternalRelease() { return InternalRelease(); }
    HRESULT ExternalQueryInterface(const void* iid, LPVOID* ppvObj) {
        return InternalQueryInterface(iid, ppvObj);
    }
    virtual void OnFinalRelease();

    // GetInterfaceHook: further interfaces of a derived class (NULL: none); no reference.
    virtual LPUNKNOWN GetInterfaceHook(const void* piid);

    virtual const AFX_DISPMAP* GetDispatchMap() const;
    static const AFX_DISPMAP* PASCAL GetThisDispatchMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
    static const AFX_MSGMAP* PASCAL GetThisMessageMap();
    // FindOleVerb: the handler recorded for a verb name id, or NULL.
    AFX_PVERB FindOleVerb(UINT nIDVerbName) const;

    // GetDispatchIID: the IID the dispatch interface answers to besides IID_IDispatch.
    virtual BOOL GetDispatchIID(IID* pIID);
    virtual UINT GetTypeInfoCount();
    virtual HRESULT GetTypeLib(LCID lcid, LPTYPELIB* ppTypeLib);
    virtual CTypeLibCache* GetTypeLibCache();
    // GetTypeInfoOfGuid: from the registered type library when there is one, otherwise made
    // from the dispatch map.
    virtual HRESULT GetTypeInfoOfGuid(LCID lcid, REFGUID guid, LPTYPEINFO* ppTypeInfo);
    // GetClassID: the class identifier of a creatable class (DECLARE_OLECREATE_EX).
    virtual HRESULT GetClassID(LPCLSID pclsid);

    // The dispatch implementation (what IDispatch calls, with this object's module state).
    HRESULT DispatchGetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                  DISPID* rgDispId);
    HRESULT DispatchInvoke(DISPID dispid, REFIID riid, LCID lcid, WORD wFlags,
                           DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                           UINT* puArgErr);
    HRESULT DispatchGetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo);

    AFX_MODULE_STATE* m_pModuleState;

protected:
    long m_dwRef;

private:
    struct XDispatch final : IDispatch {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
        ULONG STDMETHODCALLTYPE AddRef() override;
        ULONG STDMETHODCALLTYPE Release() override;
        HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
        HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
        HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                                                LCID lcid, DISPID* rgDispId) override;
        HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                         DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                         EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
        CCmdTarget* Owner() { return m_pOwner; }
        CCmdTarget* m_pOwner = nullptr;
    } m_xDispatch;
    friend struct XDispatch;
};

// ---- Application object ----------------------------------------------------------------------
// CWinApp: the module's one application object. Its InitInstance runs when the module has
// been loaded (after its static objects are made), ExitInstance when it is unloaded.
class CWinApp : public CCmdTarget {
    DECLARE_DYNAMIC(CWinApp)
public:
    explicit CWinApp(LPCTSTR lpszAppName = nullptr);
    ~CWinApp() override;
    virtual BOOL InitInstance();
    virtual int ExitInstance();

    // m_pszAppName: the name given to the constructor, else the module's file name without
    // its extension.
    LPCTSTR m_pszAppName;
    HINSTANCE m_hInstance;
    LPCTSTR m_pszExeName;
};

// ---- Windows ---------------------------------------------------------------------------------
class CWnd : public CCmdTarget {
    DECLARE_DYNAMIC(CWnd)
public:
    CWnd() = default;
    HWND GetSafeHwnd() const { return m_hWnd; }
    HWND m_hWnd = nullptr;
};

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
        : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

class CDialog : public CWnd {
    DECLARE_DYNAMIC(CDialog)
public:
    explicit CDialog(UINT nIDTemplate = 0)
        : m_nIDHelp(nIDTemplate), m_lpszTemplateName(MAKEINTRESOURCEW(nIDTemplate)) {}
    virtual void DoDataExchange(CDataExchange* pDX) {}
    // UpdateData: runs DoDataExchange; FALSE when it threw.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    UINT m_nIDHelp;
    LPCTSTR m_lpszTemplateName;
};
