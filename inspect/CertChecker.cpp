// CertChecker.cpp — the certificate check report: is the certificate listed by a CRL of its
// issuer in the user's stores, and what does it say.
#include <common/ScriptData.h>
#include <common/TextConv.h>

#include <cstring>
#include <vector>

#include "Inspect.h"
#include "MorvellCtrl.h"

namespace {

// The stores searched for a CRL, in this order.
const LPCWSTR kCrlStores[] = {u"MY", u"CA", u"ROOT"};

// CheckExtensionsElement: the few extensions the check report shows, in the certificate's
// order, their values escaped.
CString CheckExtensionsElement(PCCERT_CONTEXT cert) {
    CString text = _T("    <CertExtensions>\r\n");
    const CERT_INFO* info = cert->pCertInfo;
    for (DWORD i = 0; i < info->cExtension; ++i) {
        const CERT_EXTENSION& ext = info->rgExtension[i];
        if (std::strcmp(ext.pszObjId, szOID_ENHANCED_KEY_USAGE) == 0)
            text += EnhKeyUsageElement(ext, true);
        else if (std::strcmp(ext.pszObjId, szOID_KEY_USAGE) == 0)
            text += KeyUsageElement(ext);
        else if (std::strcmp(ext.pszObjId, szOID_SUBJECT_ALT_NAME2) == 0)
            text += SubjectAltName2Element(ext, true);
        else if (std::strcmp(ext.pszObjId, "2.5.29.16") == 0)
            text += FormattedExtensionElement(_T("PrivateKeyUsagePeriod"), ext, true);
        else if (std::strcmp(ext.pszObjId, "2.5.29.32") == 0)
            text += FormattedExtensionElement(_T("CertPolicies"), ext, true);
    }
    // The closing line is indented by two, as the report has always written it.
    text += _T("  </CertExtensions>\r\n");
    return text;
}

}  // namespace

PCCRL_CONTEXT FindIssuerCrl(PCCERT_CONTEXT cert, CString* store) {
    const CString issuer = NameText(cert->pCertInfo->Issuer);
    PCCRL_CONTEXT found = nullptr;
    for (LPCWSTR name : kCrlStores) {
        HCERTSTORE hStore =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
        if (hStore == nullptr) continue;
        // The first match wins; the walk still goes to the end of the store.
        PCCRL_CONTEXT crl = nullptr;
        while ((crl = CertEnumCRLsInStore(hStore, crl)) != nullptr) {
            if (found == nullptr && NameText(crl->pCrlInfo->Issuer) == issuer) {
                found = CertDuplicateCRLContext(crl);
                *store = name;
            }
        }
        CertCloseStore(hStore, CERT_CLOSE_STORE_CHECK_FLAG);
        if (found) break;
    }
    return found;
}

CString CheckElement(PCCERT_CONTEXT cert) {
    CString text = _T("    <Check>\r\n");
    CString store;
    if (PCCRL_CONTEXT crl = FindIssuerCrl(cert, &store)) {
        text += _T("      <CRL address=\"") + store + _T("\" type=\"LocalStore\">");
        PCRL_ENTRY entry = nullptr;
        if (!CertFindCertificateInCRL(cert, crl, 0, nullptr, &entry))
            text += _T("Ошибка поиска сертификата в CRL");
        else if (entry != nullptr)
            text += _T("СЕРТИФИКАТ ОТОЗВАН");
        else
            text += _T("Сертификат не найден в CRL");
        text += _T("</CRL>\r\n");
        CertFreeCRLContext(crl);
    } else {
        text +=
            _T("      <CRL address=\"\" type=\"LocalStore\">CRL не найден в локальных "
               "хранилищах</CRL>\r\n");
    }
    text += _T("    </Check>\r\n");
    return text;
}

namespace {

// CheckedElements: the check report's elements of the certificate itself, in order (an
// element may show a box, so they are made one after the other).
CString CheckedElements(PCCERT_CONTEXT cert) {
    CString text = CheckElement(cert);
    text += VersionElement(cert);
    text += DateTimeElement(cert);
    text += DnElement(cert->pCertInfo->Subject);
    text += CheckExtensionsElement(cert);
    text += ThumbPrintElement(cert);
    return text;
}

}  // namespace

BSTR CMorvellCtrl::CertChecker(LPCTSTR Cert) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    return CertReport(Cert, _T("Ошибка получения контекста сертификата"), CheckedElements);
}
