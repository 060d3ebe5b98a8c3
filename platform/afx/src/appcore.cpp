// appcore.cpp — this module's state, the current-state switch, the application object and its
// start-up and shut-down, message boxes, run-time classes.
#include <afxctl.h>
#include <platform_com.h>
#include <platform_host.h>

#include <new>

#include "afximpl.h"

namespace {

// This module's state. Constant-initialised: the module's static objects (the application,
// the class factories) register in it from their constructors, whatever the order of static
// initialisation.
constinit AFX_MODULE_STATE g_moduleState = {nullptr, nullptr, nullptr, u"",   TRUE, nullptr,
                                            0,       0,       nullptr, FALSE, {}};

// ResolveModule: the module's instance handle and application name. Done on first use, not
// while the module is still being loaded: asking the platform about a module it has not
// finished loading would make it hold that module for good.
void ResolveModule() {
    AFX_MODULE_STATE& s = g_moduleState;
    if (s.m_hCurrentInstanceHandle) return;
    HMODULE self = PlatformModuleFromAddress(&g_moduleState);
    if (!self) return;
    s.m_hCurrentInstanceHandle = self;
    if (!s.m_hCurrentResourceHandle) s.m_hCurrentResourceHandle = self;
    WCHAR path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(self, path, MAX_PATH * 4);
    if (n == 0 || n >= MAX_PATH * 4) return;
    // The file name without directory and extension: "Morvell" for …/Morvell.ocx.
    DWORD start = 0;
    for (DWORD i = 0; i < n; ++i)
        if (path[i] == u'/' || path[i] == u'\\') start = i + 1;
    DWORD stop = n;
    for (DWORD i = n; i > start; --i)
        if (path[i - 1] == u'.') {
            stop = i - 1;
            break;
        }
    DWORD len = std::min<DWORD>(stop - start, MAX_PATH - 1);
    std::char_traits<WCHAR>::copy(s.m_szAppName, path + start, len);
    s.m_szAppName[len] = 0;
    s.m_lpszCurrentAppName = s.m_szAppName;
    if (s.m_pCurrentWinApp) {
        if (!s.m_pCurrentWinApp->m_pszAppName)
            s.m_pCurrentWinApp->m_pszAppName = s.m_szAppName;
        else
            s.m_lpszCurrentAppName = s.m_pCurrentWinApp->m_pszAppName;
        s.m_pCurrentWinApp->m_hInstance = self;
        s.m_pCurrentWinApp->m_pszExeName = s.m_szAppName;
    }
}

// Startup: InitInstance of the module's application, once.
void Startup() {
    AFX_MODULE_STATE& s = g_moduleState;
    if (s.m_bStarted || !s.m_pCurrentWinApp) return;
    s.m_bStarted = TRUE;
    AFX_MANAGE_STATE(&g_moduleState);
    try {
        s.m_pCurrentWinApp->InitInstance();
    } catch (CException* e) {
        e->Delete();
    } catch (...) {
    }
}

void Shutdown() {
    AFX_MODULE_STATE& s = g_moduleState;
    if (!s.m_bStarted || !s.m_pCurrentWinApp) return;
    s.m_bStarted = FALSE;
    AFX_MANAGE_STATE(&g_moduleState);
    try {
        s.m_pCurrentWinApp->ExitInstance();
    } catch (CException* e) {
        e->Delete();
    } catch (...) {
    }
}

// The module's start-up and shut-down. This object lives in the framework's archive, which
// is linked after the module's own objects, so it is made after them (the application object
// included) and destroyed before them.
struct ModuleLifetime {
    ModuleLifetime() { Startup(); }
    ~ModuleLifetime() {
        Shutdown();
        // The cached type libraries go with the module.
        while (CTypeLibCache* c = g_moduleState.m_pTypeLibCacheFirst) {
            g_moduleState.m_pTypeLibCacheFirst = c->m_pNext;
            delete c;
        }
    }
} g_lifetime;

}  // namespace

// ---- Module state ----------------------------------------------------------------------------

AFX_MODULE_STATE* afx_impl::ThisModuleState() { return &g_moduleState; }

AFX_MODULE_STATE* afx_impl::Resolved(AFX_MODULE_STATE* s) {
    if (s == &g_moduleState && !g_moduleState.m_hCurrentInstanceHandle) ResolveModule();
    return s;
}

AFX_MODULE_STATE* AFXAPI AfxGetStaticModuleState() {
    if (!g_moduleState.m_hCurrentInstanceHandle) ResolveModule();
    // Should the application have been made after start-up ran, it starts on first use.
    if (!g_moduleState.m_bStarted && g_moduleState.m_pCurrentWinApp) Startup();
    return &g_moduleState;
}

AFX_MODULE_STATE* AFXAPI AfxGetModuleState() {
    void* current = *PlatformFrameworkStateSlot();
    return current ? static_cast<AFX_MODULE_STATE*>(current) : AfxGetStaticModuleState();
}

AFX_MAINTAIN_STATE2::AFX_MAINTAIN_STATE2(AFX_MODULE_STATE* pModuleState) {
    void** slot = PlatformFrameworkStateSlot();
    m_pPrevModuleState = *slot;
    if (pModuleState) *slot = pModuleState;
}

AFX_MAINTAIN_STATE2::~AFX_MAINTAIN_STATE2() { *PlatformFrameworkStateSlot() = m_pPrevModuleState; }

CWinApp* AFXAPI AfxGetApp() { return AfxGetModuleState()->m_pCurrentWinApp; }

HINSTANCE AFXAPI AfxGetInstanceHandle() {
    return afx_impl::Resolved(AfxGetModuleState())->m_hCurrentInstanceHandle;
}

HINSTANCE AFXAPI AfxGetResourceHandle() {
    return afx_impl::Resolved(AfxGetModuleState())->m_hCurrentResourceHandle;
}

void AFXAPI AfxSetResourceHandle(HINSTANCE hInstResource) {
    AfxGetModuleState()->m_hCurrentResourceHandle = hInstResource;
}

LPCTSTR AFXAPI AfxGetAppName() {
    LPCTSTR name = afx_impl::Resolved(AfxGetModuleState())->m_lpszCurrentAppName;
    return name ? name : u"";
}

void AFXAPI AfxOleLockApp() { ++AfxGetModuleState()->m_nObjectCount; }

void AFXAPI AfxOleUnlockApp() {
    AFX_MODULE_STATE* s = AfxGetModuleState();
    if (s->m_nObjectCount > 0) --s->m_nObjectCount;
}

BOOL AFXAPI AfxOleCanExitApp() {
    AFX_MODULE_STATE* s = AfxGetModuleState();
    return s->m_nObjectCount == 0 && s->m_nLockCount == 0;
}

// ---- Message boxes ---------------------------------------------------------------------------

int AFXAPI AfxMessageBox(LPCTSTR lpszText, UINT nType, UINT nIDHelp) {
    if ((nType & MB_ICONMASK) == 0) nType |= MB_ICONEXCLAMATION;
    return MessageBoxW(GetActiveWindow(), lpszText ? lpszText : u"", AfxGetAppName(), nType);
}

int AFXAPI AfxMessageBox(UINT nIDPrompt, UINT nType, UINT nIDHelp) {
    CString text;
    text.LoadString(nIDPrompt);
    return AfxMessageBox(text, nType, nIDHelp == (UINT)-1 ? nIDPrompt : nIDHelp);
}

// ---- Application object ----------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CWinApp, CCmdTarget)

CWinApp::CWinApp(LPCTSTR lpszAppName)
    : m_pszAppName(lpszAppName), m_hInstance(nullptr), m_pszExeName(nullptr) {
    // The raw state, not AfxGetStaticModuleState(): this object is still being made.
    g_moduleState.m_pCurrentWinApp = this;
    if (lpszAppName) g_moduleState.m_lpszCurrentAppName = lpszAppName;
}

CWinApp::~CWinApp() {
    if (g_moduleState.m_pCurrentWinApp == this) {
        g_moduleState.m_pCurrentWinApp = nullptr;
        g_moduleState.m_lpszCurrentAppName = g_moduleState.m_szAppName;
    }
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

IMPLEMENT_DYNAMIC(COleControlModule, CWinApp)

BOOL COleControlModule::InitInstance() { return CWinApp::InitInstance(); }

int COleControlModule::ExitInstance() { return CWinApp::ExitInstance(); }

// ---- Run-time classes ------------------------------------------------------------------------

CRuntimeClass CObject::classCObject = {"CObject", (int)sizeof(CObject), 0xFFFF, nullptr, nullptr};

CRuntimeClass* CObject::GetRuntimeClass() const { return &classCObject; }

BOOL CObject::IsKindOf(const CRuntimeClass* pClass) const {
    return GetRuntimeClass()->IsDerivedFrom(pClass);
}

CObject* CRuntimeClass::CreateObject() {
    if (!m_pfnCreateObject) return nullptr;
    try {
        return m_pfnCreateObject();
    } catch (CException* e) {
        e->Delete();
    } catch (std::bad_alloc&) {
    }
    return nullptr;
}

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* pBaseClass) const {
    for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass)
        if (c == pBaseClass) return TRUE;
    return FALSE;
}
