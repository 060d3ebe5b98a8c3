// msg_enveloped_name.cpp — CertGetNameStringW: the name by which a recipient (or any
// certificate holder) is shown.
#include <cstring>
#include <string>

#include "decode.h"

namespace platform::crypt32 {
namespace {

// FirstAttribute: the text of the first attribute `oid` in the name, in RDN order.
bool FirstAttribute(const std::vector<NameRdn>& rdns, const char* oid, std::u16string* text) {
    for (const NameRdn& rdn : rdns)
        for (const NameAttr& a : rdn)
            if (a.oid == oid && der::DecodeString(a.tag, a.contents, text)) return true;
    return false;
}

DWORD Output(const std::u16string& text, LPWSTR out, DWORD cch) {
    if (out == nullptr || cch == 0) return static_cast<DWORD>(text.size() + 1);
    const size_t n = text.size() < cch - 1 ? text.size() : cch - 1;
    if (n) std::memcpy(out, text.data(), n * sizeof(char16_t));
    out[n] = 0;
    return static_cast<DWORD>(n + 1);
}

}  // namespace
}  // namespace platform::crypt32

using namespace platform::crypt32;
namespace der = platform::der;

extern "C" {

DECLSPEC_EXPORT DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType,
                                                DWORD dwFlags, void* pvTypePara,
                                                LPWSTR pszNameString, DWORD cchNameString) {
    std::u16string text;
    if (pCertContext == nullptr || pCertContext->pCertInfo == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return Output(text, pszNameString, cchNameString);
    }
    const CERT_NAME_BLOB& blob = (dwFlags & CERT_NAME_ISSUER_FLAG)
                                     ? pCertContext->pCertInfo->Issuer
                                     : pCertContext->pCertInfo->Subject;
    std::vector<NameRdn> rdns;
    if (blob.pbData == nullptr || !ParseName(der::Bytes(blob.pbData, blob.cbData), &rdns))
        return Output(text, pszNameString, cchNameString);
    switch (dwType) {
        case CERT_NAME_SIMPLE_DISPLAY_TYPE:
        case CERT_NAME_FRIENDLY_DISPLAY_TYPE:
            for (const char* oid : {szOID_COMMON_NAME, szOID_ORGANIZATIONAL_UNIT_NAME,
                                    szOID_ORGANIZATION_NAME, szOID_RSA_emailAddr})
                if (FirstAttribute(rdns, oid, &text) && !text.empty()) break;
            break;
        case CERT_NAME_EMAIL_TYPE:
            FirstAttribute(rdns, szOID_RSA_emailAddr, &text);
            break;
        case CERT_NAME_ATTR_TYPE:
            if (pvTypePara != nullptr)
                FirstAttribute(rdns, static_cast<const char*>(pvTypePara), &text);
            break;
        case CERT_NAME_RDN_TYPE: {
            DWORD str_type =
                pvTypePara ? *static_cast<const DWORD*>(pvTypePara) : CERT_SIMPLE_NAME_STR;
            CERT_NAME_BLOB name = blob;
            DWORD n = CertNameToStrW(X509_ASN_ENCODING, &name, str_type, nullptr, 0);
            if (n > 1) {
                text.assign(n, 0);
                n = CertNameToStrW(X509_ASN_ENCODING, &name, str_type, text.data(), n);
                text.resize(n > 0 ? n - 1 : 0);
            }
            break;
        }
        default:
            break;
    }
    return Output(text, pszNameString, cchNameString);
}

}  // extern "C"
