// SubjectName.cpp — RdnNameTable and the encoding of the subject name.
#include <afxwin.h>
#include <wincrypt_encode.h>

#include "CertRequest.h"

const RDN_NAME RdnNameTable[RDN_COUNT] = {
    {"1.2.643.3.141.1.2", _T("KPFSS"), 21, CERT_RDN_NUMERIC_STRING},
    {"1.2.643.3.141.1.1", _T("RNSFSS"), 20, CERT_RDN_NUMERIC_STRING},
    {"1.2.643.100.3", _T("SNILS"), 17, CERT_RDN_NUMERIC_STRING},
    {"1.2.643.100.1", _T("OGRN"), 18, CERT_RDN_NUMERIC_STRING},
    {"1.2.643.100.5", _T("OGRNIP"), 19, CERT_RDN_NUMERIC_STRING},
    {"1.2.643.3.131.1.1", _T("INN"), 16, CERT_RDN_NUMERIC_STRING},
    {"1.2.840.113549.1.9.1", _T("EMail"), 0, CERT_RDN_IA5_STRING},
    {"2.5.4.6", _T("Country"), 1, CERT_RDN_PRINTABLE_STRING},
    {"2.5.4.8", _T("State"), 2, CERT_RDN_UTF8_STRING},
    {"2.5.4.7", _T("Locality"), 3, CERT_RDN_UTF8_STRING},
    {"2.5.4.10", _T("Organization"), 4, CERT_RDN_UTF8_STRING},
    {"2.5.4.11", _T("OrgUnit"), 5, CERT_RDN_UTF8_STRING},
    {"2.5.4.3", _T("CommonName"), 6, CERT_RDN_UTF8_STRING},
    {"0.9.2342.19200300.100.1.25", _T("DomainComponent"), 7, CERT_RDN_IA5_STRING},
    {"2.5.4.5", _T("DeviceSerialNumber"), 8, CERT_RDN_PRINTABLE_STRING},
    {"1.2.840.113549.1.9.8", _T("UnstructuredAddress"), 9, CERT_RDN_UTF8_STRING},
    {"2.5.4.9", _T("StreetAddress"), 10, CERT_RDN_UTF8_STRING},
    {"1.2.840.113549.1.9.2", _T("UnstructuredName"), 11, CERT_RDN_UTF8_STRING},
    {"2.5.4.12", _T("Title"), 12, CERT_RDN_UTF8_STRING},
    {"2.5.4.43", _T("Initials"), 13, CERT_RDN_UTF8_STRING},
    {"2.5.4.42", _T("GivenName"), 14, CERT_RDN_UTF8_STRING},
    {"2.5.4.4", _T("SurName"), 15, CERT_RDN_UTF8_STRING},
};

static const int kCommonNamePosition = 12;  // 2.5.4.3 in RdnNameTable

BOOL EncodeSubjectName(const std::vector<CString>& values, BYTE* buffer, DWORD* size) {
    if (values.size() != RDN_COUNT) return FALSE;
    CERT_RDN_ATTR attrs[RDN_COUNT];
    CERT_RDN rdns[RDN_COUNT];
    DWORD count = 0;
    for (int i = 0; i < RDN_COUNT; ++i) {
        const RDN_NAME& rdn = RdnNameTable[i];
        const CString& text = values[rdn.nModelIndex];
        if (i == kCommonNamePosition && text.IsEmpty()) {
            AfxMessageBox(_T("Поле CN не заполнено!"), MB_OK, 0);
            return FALSE;
        }
        if (text.IsEmpty()) continue;
        // The value: the UTF-16 text up to its first NUL, its length in bytes.
        LPCTSTR chars = text;
        DWORD units = 0;
        while (chars[units] != 0) ++units;
        attrs[count].pszObjId = const_cast<LPSTR>(rdn.pszObjId);
        attrs[count].dwValueType = rdn.dwValueType;
        attrs[count].Value.cbData = units * sizeof(WCHAR);
        attrs[count].Value.pbData = reinterpret_cast<BYTE*>(const_cast<LPTSTR>(chars));
        rdns[count].cRDNAttr = 1;
        rdns[count].rgRDNAttr = &attrs[count];
        ++count;
    }
    CERT_NAME_INFO name{count, rdns};
    return CryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_UNICODE_NAME, &name,
                             buffer, size);
}
