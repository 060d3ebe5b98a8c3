// objbase.h — COM: initialisation, CoCreateInstance through the registry, GUID text.
#pragma once

#include "unknwn.h"

enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_ALL = 0x17,
    CLSCTX_SERVER = 0x15,
};

#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_MULTITHREADED 0x0
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)

extern "C" {
HRESULT WINAPI CoInitialize(LPVOID pvReserved);
HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void WINAPI CoUninitialize();
// CoCreateInstance: HKCR\CLSID\{clsid}\InprocServer32 (default value: the module path) →
// LoadLibraryW → DllGetClassObject → IClassFactory::CreateInstance. REGDB_E_CLASSNOTREG when
// the class is not registered, CO_E_DLLNOTFOUND when its module cannot be loaded,
// CO_E_ERRORINDLL when it lacks DllGetClassObject; otherwise the factory's result.
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                REFIID riid, LPVOID* ppv);
HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid,
                                LPVOID* ppv);
// CoFreeUnusedLibraries: unloads modules whose DllCanUnloadNow answers S_OK.
void WINAPI CoFreeUnusedLibraries();
LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
void WINAPI CoTaskMemFree(LPVOID pv);
// StringFromGUID2: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case); returns the count
// written with terminator, 0 when cchMax is too small.
int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
HRESULT WINAPI CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
}

// CoInitialize / CoInitializeEx: S_OK the first time on a thread, S_FALSE again;
// RPC_E_CHANGED_MODE when a thread asks for another model than before. CoCreateInstance does
// not require it.
// CLSIDFromString: "{…}" text, else a ProgID; CO_E_CLASSSTRING when neither. IIDFromString:
// "{…}" text only, E_INVALIDARG otherwise. CLSIDFromProgID: HKCR\<ProgID>\CLSID,
// CO_E_CLASSSTRING when not registered.

// What an in-process server module exports.
typedef HRESULT (*LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT (*LPFNCANUNLOADNOW)();
typedef HRESULT (*LPFNREGISTERSERVER)();
