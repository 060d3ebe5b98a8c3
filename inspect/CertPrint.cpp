// CertPrint.cpp — the certificate print report.
#include <common/ScriptData.h>
#include <common/TextConv.h>

#include <cstring>
#include <vector>

#include "CertLookup.h"
#include "Inspect.h"
#include "MorvellCtrl.h"

namespace {

struct PrintedExtension {
    LPCSTR oid;
    LPCTSTR formattedName;  // null: one of the three renderers of its own
};

const PrintedExtension kFormatted[] = {
    {"2.5.29.14", _T("SubjectKeyIdentifier")},  {"2.5.29.35", _T("AuthorityKeyIdentifier2")},
    {"2.5.29.31", _T("CRLDistPoints")},         {"1.3.6.1.5.5.7.1.1", _T("AuthorityInfoAccess")},
    {"2.5.29.16", _T("PrivateKeyUsagePeriod")}, {"2.5.29.32", _T("CertPolicies")},
    {"1.2.643.100.111", _T("SubjectSignTool")}, {"1.2.643.100.112", _T("IssuerSignTool")},
};

CString PrintExtensionsElement(PCCERT_CONTEXT cert) {
    CString text = _T("    <CertExtensions>\r\n");
    const CERT_INFO* info = cert->pCertInfo;
    for (DWORD i = 0; i < info->cExtension; ++i) {
        const CERT_EXTENSION& ext = info->rgExtension[i];
        CString element;
        if (std::strcmp(ext.pszObjId, szOID_ENHANCED_KEY_USAGE) == 0) {
            element = EnhKeyUsageElement(ext, false);
        } else if (std::strcmp(ext.pszObjId, szOID_KEY_USAGE) == 0) {
            element = KeyUsageElement(ext);
        } else if (std::strcmp(ext.pszObjId, szOID_SUBJECT_ALT_NAME2) == 0) {
            element = SubjectAltName2Element(ext, false);
        } else {
            for (const PrintedExtension& f : kFormatted)
                if (std::strcmp(ext.pszObjId, f.oid) == 0)
                    element = FormattedExtensionElement(f.formattedName, ext, false);
        }
        text += ReportEscape(element);
    }
    text += _T("  </CertExtensions>\r\n");
    return text;
}

CString AlgorithmName(LPCSTR oid) {
    PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, (void*)oid, 0);
    return info ? CString(info->pwszName) : CString();
}

}  // namespace

CString SerialNumberElement(PCCERT_CONTEXT cert) {
    const CRYPT_INTEGER_BLOB& serial = cert->pCertInfo->SerialNumber;
    return _T("    <SerialNumber>") + XmlEscape(HexBytesReversed(serial.pbData, serial.cbData)) +
           _T("</SerialNumber>\r\n");
}

CString OpenKeyElement(PCCERT_CONTEXT cert) {
    const CERT_PUBLIC_KEY_INFO& key = cert->pCertInfo->SubjectPublicKeyInfo;
    CString formatted;
    if (!FormatObject(key.Algorithm.pszObjId, 0, key.PublicKey.pbData, key.PublicKey.cbData,
                      &formatted))
        formatted.Empty();
    return _T("    <OpenKey OID=\"") + WideFromAnsi(key.Algorithm.pszObjId) + _T("\" Name=\"") +
           AlgorithmName(key.Algorithm.pszObjId) + _T("\">") + ReportEscape(formatted) +
           _T("</OpenKey>\r\n");
}

CString SignAlgorithmElement(PCCERT_CONTEXT cert) {
    LPCSTR oid = cert->pCertInfo->SignatureAlgorithm.pszObjId;
    CString signature;
    DWORD size = 0;
    if (CryptDecodeObject(INSPECT_ENCODING, X509_CERT, cert->pbCertEncoded, cert->cbCertEncoded, 0,
                          nullptr, &size)) {
        std::vector<BYTE> buffer(size ? size : 1);
        if (CryptDecodeObject(INSPECT_ENCODING, X509_CERT, cert->pbCertEncoded, cert->cbCertEncoded,
                              0, buffer.data(), &size)) {
            auto* info = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO*>(buffer.data());
            signature = HexBytes(info->Signature.pbData, info->Signature.cbData);
        }
    }
    return _T("    <SignAlgorithm OID=\"") + WideFromAnsi(oid) + _T("\" Name=\"") +
           AlgorithmName(oid) + _T("\">") + signature + _T("</SignAlgorithm>\r\n");
}

namespace {

// PrintedElements: the print report's elements of the certificate itself, in order (an element
// may show a box, so they are made one after the other).
CString PrintedElements(PCCERT_CONTEXT cert) {
    CString text = VersionElement(cert);
    text += DateTimeElement(cert);
    text += SerialNumberElement(cert);
    text += DnElement(cert->pCertInfo->Subject);
    text += PrintExtensionsElement(cert);
    text += ThumbPrintElement(cert);
    text += OpenKeyElement(cert);
    text += SignAlgorithmElement(cert);
    return text;
}

}  // namespace

BSTR CMorvellCtrl::CertPrint(LPCTSTR Certificate) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    // "сонтекста": the print report's own text, typo and all.
    return CertReport(Certificate, _T("Ошибка получения сонтекста сертификата"), PrintedElements);
}
