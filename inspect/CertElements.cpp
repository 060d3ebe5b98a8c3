// CertElements.cpp — the certificate elements the check and print reports share.
#include <afxwin.h>
#include <common/ScriptData.h>
#include <common/TextConv.h>

#include <cstring>
#include <vector>

#include "CertLookup.h"
#include "Inspect.h"

const LPCTSTR CertReportHead =
    _T("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n  <Certificate>\r\n");

BSTR CertReport(LPCTSTR cert_text, LPCTSTR no_context_text,
                CString (*certificate_elements)(PCCERT_CONTEXT)) {
    CString report = CertReportHead;
    std::vector<BYTE> bytes;
    if (!DecodeBase64Text(cert_text, &bytes)) {
        AfxMessageBox(_T("Ошибка декодирования BASE64"), MB_OK, 0);
        report += _T("  </Certificate>\r\n");
    } else if (PCCERT_CONTEXT cert = CertCreateCertificateContext(INSPECT_ENCODING, bytes.data(),
                                                                  (DWORD)bytes.size())) {
        report += certificate_elements(cert);
        report += _T("  </Certificate>\r\n");
        report += _T("  <Issuer>\r\n");
        report += DnElement(cert->pCertInfo->Issuer);
        report += IssuerKeyIdElement(cert);
        report += _T("  </Issuer>\r\n");
        CertFreeCertificateContext(cert);
    } else {
        AfxMessageBox(no_context_text, MB_OK, 0);
        report += _T("  </Certificate>\r\n");
    }
    report += _T("</root>");
    return report.AllocSysString();
}

namespace {

CString TwoDigits(int value) {
    CString text;
    text.Format(_T("%d"), value);
    if (text.GetLength() < 2) text = _T("0") + text;
    return text;
}

}  // namespace

CString VersionElement(PCCERT_CONTEXT cert) {
    CString version;
    version.Format(_T("%d"), (int)(cert->pCertInfo->dwVersion + 1));
    return _T("    <Version>") + XmlEscape(version) + _T("</Version>\r\n");
}

CString ReportTime(const FILETIME& utc) {
    FILETIME local{};
    SYSTEMTIME st{};
    FileTimeToLocalFileTime(&utc, &local);
    FileTimeToSystemTime(&local, &st);
    CString text;
    text.Format(_T("%s.%s.%d %s:%s:%s"), TwoDigits(st.wDay).GetString(),
                TwoDigits(st.wMonth).GetString(), (int)st.wYear, TwoDigits(st.wHour).GetString(),
                TwoDigits(st.wMinute).GetString(), TwoDigits(st.wSecond).GetString());
    return text;
}

CString DateTimeElement(PCCERT_CONTEXT cert) {
    return _T("    <DateTime>\r\n      <NotBefore>") + ReportTime(cert->pCertInfo->NotBefore) +
           _T("</NotBefore>\r\n      <NotAfter>") + ReportTime(cert->pCertInfo->NotAfter) +
           _T("</NotAfter>\r\n    </DateTime>\r\n");
}

CString ThumbPrintElement(PCCERT_CONTEXT cert) {
    CString text = _T("    <CertThumbPrint>");
    DWORD size = 0;
    if (CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, nullptr, &size)) {
        std::vector<BYTE> hash(size ? size : 1);
        if (CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash.data(), &size)) {
            CString digits = HexBytes(hash.data(), size);
            digits.Remove(_T(' '));
            text += XmlEscape(digits);
        }
    }
    text += _T("</CertThumbPrint>\r\n");
    return text;
}

CString IssuerKeyIdElement(PCCERT_CONTEXT cert) {
    CString text = _T("    <CertThumbPrint>");
    const CERT_INFO* info = cert->pCertInfo;
    for (DWORD i = 0; i < info->cExtension; ++i) {
        const CERT_EXTENSION& ext = info->rgExtension[i];
        if (std::strcmp(ext.pszObjId, szOID_AUTHORITY_KEY_IDENTIFIER2) != 0) continue;
        CString formatted;
        if (!FormatObject(ext.pszObjId, CRYPT_FORMAT_STR_MULTI_LINE, ext.Value.pbData,
                          ext.Value.cbData, &formatted))
            continue;
        int lf = formatted.Find(_T('\n'));
        CString line = lf >= 0 ? formatted.Left(lf > 0 ? lf - 1 : 0) : formatted;
        int eq = line.Find(_T('='));
        if (eq < 0) continue;
        CString digits = line.Mid(eq + 1);
        digits.Remove(_T(' '));
        text += XmlEscape(digits);
    }
    text += _T("</CertThumbPrint>\r\n");
    return text;
}
