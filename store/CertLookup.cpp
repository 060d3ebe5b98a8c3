// CertLookup.cpp — thumbprint lookup, GetCertificateByThumbprint and GetMyCertificates.
#include "CertLookup.h"

#include <memory>
#include <string>
#include <vector>

#include <common/Base64.h>
#include "MorvellCtrl.h"
#include <common/TextConv.h>

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

HCERTSTORE OpenMyStore() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
}

// HexBytesInOrder: each byte as "%x" would give it, with a leading "0" below 0x10 — that is,
// two lowercase digits — the pairs separated by one space. Written straight into the string:
// a lookup renders every certificate's hash of the store.
CString HexBytesInOrder(const BYTE* data, DWORD size, bool reversed) {
    static const char16_t kDigits[] = u"0123456789abcdef";
    CString out;
    if (size == 0) return out;
    int length = (int)size * 3 - 1;
    LPTSTR p = out.GetBuffer(length);
    for (DWORD i = 0; i < size; ++i) {
        BYTE b = reversed ? data[size - 1 - i] : data[i];
        if (i) *p++ = u' ';
        *p++ = kDigits[b >> 4];
        *p++ = kDigits[b & 15];
    }
    out.ReleaseBuffer(length);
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

    // The hash rendered by HexBytes with its spaces removed is its two-digit pairs run
    // together: rendered so into one reused buffer, as a store of thousands is walked.
    static const char16_t kDigits[] = u"0123456789abcdef";
    PCCERT_CONTEXT found = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    try {
        std::u16string wanted(thumbprint ? thumbprint : u"");
        std::u16string text;
        std::vector<BYTE> hash;
        while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
            DWORD size = 0;
            if (!CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, nullptr, &size))
                continue;
            hash.resize(size);
            if (!CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash.data(), &size))
                continue;
            text.resize(2 * (size_t)size);
            for (DWORD i = 0; i < size; ++i) {
                text[2 * i] = kDigits[hash[i] >> 4];
                text[2 * i + 1] = kDigits[hash[i] & 15];
            }
            if (text == wanted) {
                found = CertCreateCertificateContext(kEncoding, cert->pbCertEncoded,
                                                     cert->cbCertEncoded);
                CertFreeCertificateContext(cert);
                break;
            }
        }
    } catch (...) {
        // Out of memory part way: the store and the certificate in hand are given back.
        if (cert) CertFreeCertificateContext(cert);
        CertCloseStore(store, 0);
        throw;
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
        try {
            while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
                CString text;
                if (!HasKeyContainer(cert) || !CertificateText(cert, &text)) continue;
                list += WideFromAnsi("\t\t<Certificate>");
                list += text;
                list += WideFromAnsi("</Certificate>\r\n");
            }
        } catch (...) {
            if (cert) CertFreeCertificateContext(cert);
            CertCloseStore(store, 0);
            throw;
        }
        const DWORD end = GetLastError();
        CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
        // A store that could not be read for want of memory is not an empty list.
        if (end == ERROR_NOT_ENOUGH_MEMORY) AfxThrowMemoryException();
    }
    strResult += WideFromAnsi("\t<Certificates>\r\n");
    strResult += list;
    strResult += WideFromAnsi("\t</Certificates>\r\n");
    strResult += WideFromAnsi("</root>");
    return strResult.AllocSysString();
}
