// cryptui.cpp — CryptUIDlgViewContext on the host's UI backend.
#include <cryptuiapi.h>
#include <platform_host.h>
#include <winbase.h>
#include <winerror.h>

extern "C" DECLSPEC_EXPORT BOOL WINAPI CryptUIDlgViewContext(DWORD dwContextType,
                                                             const void* pvContext, HWND, LPCWSTR,
                                                             DWORD, void* pvReserved) {
    if (pvContext == nullptr || pvReserved != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwContextType != CERT_STORE_CERTIFICATE_CONTEXT) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto cert = static_cast<PCCERT_CONTEXT>(pvContext);
    if (cert->pbCertEncoded == nullptr || cert->cbCertEncoded == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const PLATFORM_UI_BACKEND* ui = PlatformGetUiBackend();
    if (ui == nullptr || ui->ViewCertificate == nullptr ||
        !ui->ViewCertificate(ui->context, cert->pbCertEncoded, cert->cbCertEncoded)) {
        SetLastError(ERROR_CANCELLED);
        return FALSE;
    }
    return TRUE;
}
