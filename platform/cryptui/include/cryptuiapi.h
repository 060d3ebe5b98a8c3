// cryptuiapi.h — the certificate view (CryptUI), shown by the host's UI backend
// (platform_host.h: PLATFORM_UI_BACKEND::ViewCertificate).
#pragma once

#include <wincrypt.h>
#include <windef.h>

// Context types of CryptUIDlgViewContext.
#define CERT_STORE_CERTIFICATE_CONTEXT 1
#define CERT_STORE_CRL_CONTEXT 2
#define CERT_STORE_CTL_CONTEXT 3

// CryptUIDlgViewContext: shows the certificate context pvContext (dwContextType
// CERT_STORE_CERTIFICATE_CONTEXT) and returns when the user closed the view. hwnd, pwszTitle
// and dwFlags are accepted and do not change what the backend is given (the certificate's
// DER). FALSE + ERROR_INVALID_PARAMETER (no context, reserved not NULL), ERROR_NOT_SUPPORTED
// (another context type), ERROR_CANCELLED (no backend view, or the backend could not show
// it). Keeps no pointer into the context after it returns.
extern "C" BOOL WINAPI CryptUIDlgViewContext(DWORD dwContextType, const void* pvContext, HWND hwnd,
                                             LPCWSTR pwszTitle, DWORD dwFlags, void* pvReserved);
