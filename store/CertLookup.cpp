// CertLookup.cpp — thumbprint lookup, GetCertificateByThumbprint and GetMyCertificates.
#include "CertLookup.h"

#include <memory>

#include <common/Base64.h>
#include "MorvellCtrl.h"
#include <common/TextConv.h>

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

HCERTSTORE OpenMyStore() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
}

CString HexBytesInOrder(const BYTE* data, DWORD size, bool reversed) {
    CString out;
    for (DWORD i = 0; i < size; ++i) {
        BYTE b = reversed ? data[size - 1 - i] : data[i];
        CString pair;
        pair.Format(_T("%x"), b);
        if (pair.GetLength() < 2) pair = _T("0") + pair;
        if (!out.IsEmpty()) out += _T(" ");
        out += pair;
    }
    return out;
}

// CertificateText: the certificate's encoding as Base64 text; false when encoding fails.
bool CertificateText(PCCERT_CONTEXT cert, CString* out) {
    int capacity = Base64RequiredLength((int)cert->cbCertEncoded);
    std::unique_ptr<char[]> text(new char[capacity + 1]);
    if (!Base64Encode(cert->pbCertEncoded, (int)cert->cbCertEncoded, text.get(), &capacity))
        return false;
    text[capacity] = 0;
    *out = WideFromAnsi(text.get());
    return true;
}

}  // namespace

CString HexBytes(const BYTE* data, DWORD size) { return HexBytesInOrder(data, size, false); }

CString HexBytesReversed(const BYTE* data, DWORD size) { return HexBytesInOrder(data, size, true); }

bool HasKeyContainer(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return false;
    std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.get(), &size))
        return false;
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.get());
    return info->pwszContainerName != nullptr && info->pwszContainerName[0] != 0;
}

PCCERT_CONTEXT FindMyCertificateByThumbprint(LPCTSTR thumbprint) {
    HCERTSTORE store = OpenMyStore();
    if (store == nullptr) return nullptr;

    CString wanted(thumbprint ? thumbprint : _T(""));
    PCCERT_CONTEXT found = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, nullptr, &size)) continue;
        std::unique_ptr<BYTE[]> hash(new BYTE[size]);
        if (!CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash.get(), &size))
            continue;
        CString text = HexBytes(hash.get(), size);
        text.Replace(_T(" "), _T(""));
        if (text == wanted) {
            found = CertCreateCertificateContext(kEncoding, cert->pbCertEncoded,
                                                 cert->cbCertEncoded);
            CertFreeCertificateContext(cert);
            break;
        }
    }
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
    return found;
}

BSTR CMorvellCtrl::GetCertificateByThumbprint(LPCTSTR ThumbPrint) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    CString strResult;
    PCCERT_CONTEXT cert = FindMyCertificateByThumbprint(ThumbPrint);
    if (cert != nullptr) {
        if (!CertificateText(cert, &strResult)) strResult.Empty();
        CertFreeCertificateContext(cert);
    }
    return strResult.AllocSysString();
}

BSTR CMorvellCtrl::GetMyCertificates() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    CString strResult =
        WideFromAnsi("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n");
    CString list;
    HCERTSTORE store = OpenMyStore();
    if (store == nullptr) {
        AfxMessageBox(_T("The MY store could not be opened."), MB_OK, 0);
    } else {
        PCCERT_CONTEXT cert = nullptr;
        while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
            CString text;
            if (!HasKeyContainer(cert) || !CertificateText(cert, &text)) continue;
            list += WideFromAnsi("\t\t<Certificate>");
            list += text;
            list += WideFromAnsi("</Certificate>\r\n");
        }
        CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
    }
    strResult += WideFromAnsi("\t<Certificates>\r\n");
    strResult += list;
    strResult += WideFromAnsi("\t</Certificates>\r\n");
    strResult += WideFromAnsi("</root>");
    return strResult.AllocSysString();
}
