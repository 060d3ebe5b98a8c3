// ViewCertificate.cpp — ShowCertificate and ShowMyCertificate: the certificate view.
#include <common/ScriptData.h>

#include <vector>

// store's target does not carry cryptui's include directory; the module links the library.
#include <cryptuiapi.h>
#include "CertLookup.h"
#include "MorvellCtrl.h"

namespace {

// ViewAndFree: the view returns when the user closed it; a view that cannot be shown changes
// nothing further.
void ViewAndFree(PCCERT_CONTEXT cert) {
    CryptUIDlgViewContext(CERT_STORE_CERTIFICATE_CONTEXT, cert, nullptr, nullptr, 0, nullptr);
    CertFreeCertificateContext(cert);
}

}  // namespace

void CMorvellCtrl::ShowCertificate(LPCTSTR Cert) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    std::vector<BYTE> bytes;
    if (!DecodeBase64Text(Cert, &bytes)) {
        AfxMessageBox(_T("Ошибка декодирования BASE64"), MB_OK, 0);
        return;
    }
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                       bytes.data(), (DWORD)bytes.size());
    std::vector<BYTE>().swap(bytes);
    if (cert) ViewAndFree(cert);
}

void CMorvellCtrl::ShowMyCertificate(LPCTSTR ThumbPrint) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    if (PCCERT_CONTEXT cert = FindMyCertificateByThumbprint(ThumbPrint)) ViewAndFree(cert);
}
