// test_ctl.cpp — afxtestctl.ocx: a small control module written as framework code (module
// object, control with a dispatch map, property page, class factories, self-registration).
#include <afxctl.h>
#include <platform_resources.h>
#include <platform_typelib.h>

#include <new>

#include "test_ctl_ids.h"

class CTestApp : public COleControlModule {
public:
    BOOL InitInstance() override {
        ++m_nInit;
        return COleControlModule::InitInstance();
    }
    int ExitInstance() override { return COleControlModule::ExitInstance(); }
    int m_nInit = 0;
};

CTestApp theApp;

class CTestCtrl : public COleControl {
    DECLARE_DYNCREATE(CTestCtrl)
public:
    CTestCtrl() { InitializeIIDs(&DIID_DAfxTest, &DIID_DAfxTestEvents); }
    void OnDraw(CDC* pdc, const CRect& rcBounds, const CRect&) override {
        if (!pdc) return;
        pdc->FillRect(rcBounds, CBrush::FromHandle((HBRUSH)GetStockObject(WHITE_BRUSH)));
        pdc->Ellipse(rcBounds);
    }

protected:
    ~CTestCtrl() override = default;
    DECLARE_OLECREATE_EX(CTestCtrl)
    DECLARE_OLETYPELIB(CTestCtrl)
    DECLARE_PROPPAGEIDS(CTestCtrl)
    DECLARE_OLECTLTYPE(CTestCtrl)
    DECLARE_MESSAGE_MAP()
    DECLARE_DISPATCH_MAP()
    DECLARE_EVENT_MAP()

    // The handlers count their runs, so the caller can see that a refused call ran none.
    static int s_calls;

    BSTR Echo(LPCTSTR text) {
        AFX_MANAGE_STATE(AfxGetStaticModuleState());
        ++s_calls;
        CString r = text ? CString(text) : CString(u"(null)");
        return r.AllocSysString();
    }
    BSTR Join(LPCTSTR first, LPCTSTR second) {
        AFX_MANAGE_STATE(AfxGetStaticModuleState());
        ++s_calls;
        CString r = CString(first) + u"|" + second;
        return r.AllocSysString();
    }
    // Returns a raw 16-bit value: the framework must store it as -1.
    VARIANT_BOOL IsLong(LPCTSTR text) {
        ++s_calls;
        return CString(text).GetLength() > 3 ? 5 : 0;
    }
    LONG Flag(BOOL detached) {
        ++s_calls;
        return detached;
    }
    void ThrowMemory() {
        ++s_calls;
        AfxThrowMemoryException();
    }
    void ThrowFile(LPCTSTR path) {
        AFX_MANAGE_STATE(AfxGetStaticModuleState());
        ++s_calls;
        CFile f(path, CFile::modeRead | CFile::shareDenyWrite);
    }
    void Say(LPCTSTR text) {
        AFX_MANAGE_STATE(AfxGetStaticModuleState());
        ++s_calls;
        AfxMessageBox(text, MB_OK, 0);
    }
    void SayResource() {
        AFX_MANAGE_STATE(AfxGetStaticModuleState());
        ++s_calls;
        AfxMessageBox(IDS_SAY, MB_OK | MB_ICONINFORMATION);
    }
    LONG Calls() { return s_calls; }
    VARIANT_BOOL StateIsOwn() {
        return AfxGetModuleState() == AfxGetStaticModuleState() &&
                       CString(AfxGetAppName()) == u"afxtestctl"
                   ? VARIANT_TRUE
                   : VARIANT_FALSE;
    }
    void ThrowBadAlloc() {
        ++s_calls;
        throw std::bad_alloc();
    }
    LONG Sum(LONG a, short b) {
        ++s_calls;
        return a + b;
    }
};

int CTestCtrl::s_calls = 0;

IMPLEMENT_DYNCREATE(CTestCtrl, COleControl)

BEGIN_MESSAGE_MAP(CTestCtrl, COleControl)
ON_OLEVERB(AFX_IDS_VERB_EDIT, OnEdit)
ON_OLEVERB(AFX_IDS_VERB_PROPERTIES, OnProperties)
END_MESSAGE_MAP()

BEGIN_DISPATCH_MAP(CTestCtrl, COleControl)
DISP_FUNCTION_ID(CTestCtrl, "Echo", dispidEcho, Echo, VT_BSTR, VTS_BSTR)
DISP_FUNCTION_ID(CTestCtrl, "Join", dispidJoin, Join, VT_BSTR, VTS_BSTR VTS_BSTR)
DISP_FUNCTION_ID(CTestCtrl, "IsLong", dispidIsLong, IsLong, VT_BOOL, VTS_BSTR)
DISP_FUNCTION_ID(CTestCtrl, "Flag", dispidFlag, Flag, VT_I4, VTS_BOOL)
DISP_FUNCTION_ID(CTestCtrl, "ThrowMemory", dispidThrowMemory, ThrowMemory, VT_EMPTY, VTS_NONE)
DISP_FUNCTION_ID(CTestCtrl, "ThrowFile", dispidThrowFile, ThrowFile, VT_EMPTY, VTS_BSTR)
DISP_FUNCTION_ID(CTestCtrl, "Say", dispidSay, Say, VT_EMPTY, VTS_BSTR)
DISP_FUNCTION_ID(CTestCtrl, "Calls", dispidCalls, Calls, VT_I4, VTS_NONE)
DISP_FUNCTION_ID(CTestCtrl, "StateIsOwn", dispidStateIsOwn, StateIsOwn, VT_BOOL, VTS_NONE)
DISP_FUNCTION_ID(CTestCtrl, "ThrowBadAlloc", dispidThrowBadAlloc, ThrowBadAlloc, VT_EMPTY, VTS_NONE)
DISP_FUNCTION_ID(CTestCtrl, "SayResource", dispidSayResource, SayResource, VT_EMPTY, VTS_NONE)
DISP_FUNCTION_ID(CTestCtrl, "Sum", dispidSum, Sum, VT_I4, VTS_I4 VTS_I2)
END_DISPATCH_MAP()

BEGIN_EVENT_MAP(CTestCtrl, COleControl)
END_EVENT_MAP()

BEGIN_PROPPAGEIDS(CTestCtrl, 1)
PROPPAGEID(CLSID_AfxTestPage)
END_PROPPAGEIDS(CTestCtrl)

IMPLEMENT_OLECREATE_EX(CTestCtrl, "AFXTEST.TestCtrl.1", 0x3F1D2C01, 0x77A0, 0x4B1E, 0x8E, 0x10,
                       0x52, 0x33, 0x6C, 0x0A, 0x91, 0x01)
IMPLEMENT_OLETYPELIB(CTestCtrl, LIBID_AfxTestLib, 1, 0)

static const DWORD kOleMisc = OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE |
                              OLEMISC_INSIDEOUT | OLEMISC_INVISIBLEATRUNTIME |
                              OLEMISC_SETCLIENTSITEFIRST;
IMPLEMENT_OLECTLTYPE(CTestCtrl, IDS_TESTCTL, kOleMisc)

BOOL CTestCtrl::CTestCtrlFactory::UpdateRegistry(BOOL bRegister) {
    if (bRegister)
        return AfxOleRegisterControlClass(
            AfxGetInstanceHandle(), m_clsid, m_lpszProgID, IDS_TESTCTL, 1,
            afxRegInsertable | afxRegApartmentThreading, kOleMisc, LIBID_AfxTestLib, 1, 0);
    return AfxOleUnregisterClass(m_clsid, m_lpszProgID);
}

class CTestPage : public COlePropertyPage {
    DECLARE_DYNCREATE(CTestPage)
    DECLARE_OLECREATE_EX(CTestPage)
public:
    CTestPage() : COlePropertyPage(200, 200) {}
    void DoDataExchange(CDataExchange* pDX) override { DDP_PostProcessing(pDX); }
};

IMPLEMENT_DYNCREATE(CTestPage, COlePropertyPage)
IMPLEMENT_OLECREATE_EX(CTestPage, "AFXTEST.TestPage.1", 0x3F1D2C02, 0x77A0, 0x4B1E, 0x8E, 0x10,
                       0x52, 0x33, 0x6C, 0x0A, 0x91, 0x01)

BOOL CTestPage::CTestPageFactory::UpdateRegistry(BOOL bRegister) {
    if (bRegister)
        return AfxOleRegisterPropertyPageClass(AfxGetInstanceHandle(), m_clsid, IDS_TESTPAGE);
    return AfxOleUnregisterClass(m_clsid, nullptr);
}

// ---- Type library and resources --------------------------------------------------------------
namespace {
namespace tl = platform::typelib;
constexpr tl::Param kText[] = {{u"text", VT_BSTR}};
constexpr tl::Func kFuncs[] = {{.memid = dispidEcho,
                                .name = u"Echo",
                                .vtRet = VT_BSTR,
                                .params = kText,
                                .doc = u"method Echo"}};
constexpr tl::Impl kImpls[] = {{0, IMPLTYPEFLAG_FDEFAULT},
                               {1, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
constexpr tl::Type kTypes[] = {
    {.kind = TKIND_DISPATCH, .guid = DIID_DAfxTest, .name = u"_DAfxTest", .funcs = kFuncs},
    {.kind = TKIND_DISPATCH, .guid = DIID_DAfxTestEvents, .name = u"_DAfxTestEvents"},
    {.kind = TKIND_COCLASS,
     .guid = CLSID_AfxTestCtl,
     .name = u"AfxTest",
     .flags = TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL,
     .impls = kImpls},
};
constexpr tl::Library kLib = {
    .guid = LIBID_AfxTestLib, .lcid = 0x409, .name = u"AfxTestLib", .types = kTypes};
constexpr auto kImage = tl::BuildImage<kLib>();
}  // namespace

PLATFORM_RESOURCE_TABLE = {
    PLATFORM_STRING_RESOURCE(IDS_TESTCTL, u"Afx Test Control"),
    PLATFORM_STRING_RESOURCE(IDS_TESTPAGE, u"Afx Test Page"),
    PLATFORM_STRING_RESOURCE(IDS_SAY, u"Сообщение из ресурса"),
    PLATFORM_DATA_RESOURCE(u"TYPELIB", 1, kImage.data(), kImage.size()),
    PLATFORM_RESOURCE_END,
};

// ---- Entry points ----------------------------------------------------------------------------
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
    if (!AfxOleRegisterTypeLib(AfxGetInstanceHandle(), LIBID_AfxTestLib)) return SELFREG_E_TYPELIB;
    if (!COleObjectFactoryEx::UpdateRegistryAll(TRUE)) return SELFREG_E_CLASS;
    return S_OK;
}

STDAPI DECLSPEC_EXPORT DllUnregisterServer() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    if (!AfxOleUnregisterTypeLib(LIBID_AfxTestLib, 1, 0, 0)) return SELFREG_E_TYPELIB;
    if (!COleObjectFactoryEx::UpdateRegistryAll(FALSE)) return SELFREG_E_CLASS;
    return S_OK;
}

// How many times the module's InitInstance ran, for the tests.
extern "C" DECLSPEC_EXPORT int AfxTestInitCount() { return theApp.m_nInit; }
