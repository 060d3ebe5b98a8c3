// msg_enveloped_name.cpp — CertGetNameStringW: the name by which a recipient (or any
// certificate holder) is shown.
#include <cstring>
#include <string>
#include <vector>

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

// AltNameEmail: the first rfc822Name of the certificate's alternative name extension
// (subject's or issuer's), either OID generation.
bool AltNameEmail(const CERT_INFO* info, bool issuer, std::u16string* text) {
    const char* oids[2] = {issuer ? szOID_ISSUER_ALT_NAME2 : szOID_SUBJECT_ALT_NAME2,
                           issuer ? szOID_ISSUER_ALT_NAME : szOID_SUBJECT_ALT_NAME};
    for (const char* oid : oids)
        for (DWORD i = 0; i < info->cExtension && info->rgExtension; ++i) {
            const CERT_EXTENSION& ext = info->rgExtension[i];
            if (ext.pszObjId == nullptr || std::strcmp(ext.pszObjId, oid) != 0) continue;
            DWORD size = 0;
            if (!CryptDecodeObject(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext.Value.pbData,
                                   ext.Value.cbData, 0, nullptr, &size))
                continue;
            std::vector<uint64_t> block((size + 7) / 8);  // aligned for the structure
            if (!CryptDecodeObject(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext.Value.pbData,
                                   ext.Value.cbData, 0, block.data(), &size))
                continue;
            const auto* names = reinterpret_cast<const CERT_ALT_NAME_INFO*>(block.data());
            for (DWORD k = 0; k < names->cAltEntry; ++k) {
                const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[k];
                if (e.dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME && e.pwszRfc822Name &&
                    e.pwszRfc822Name[0]) {
                    *text = e.pwszRfc822Name;
                    return true;
                }
            }
        }
    return false;
}

// FirstText: the first attribute of the name that reads as text, whatever its type.
bool FirstText(const std::vector<NameRdn>& rdns, std::u16string* text) {
    for (const NameRdn& rdn : rdns)
        for (const NameAttr& a : rdn)
            if (der::DecodeString(a.tag, a.contents, text) && !text->empty()) return true;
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
        case CERT_NAME_FRIENDLY_DISPLAY_TYPE: {
            bool found = false;
            for (const char* oid : {szOID_COMMON_NAME, szOID_ORGANIZATIONAL_UNIT_NAME,
                                    szOID_ORGANIZATION_NAME, szOID_RSA_emailAddr})
                if (FirstAttribute(rdns, oid, &text) && !text.empty()) {
                    found = true;
                    break;
                }
            // A name of none of those (C=RU alone) still names its holder.
            if (!found &&
                !AltNameEmail(pCertContext->pCertInfo, (dwFlags & CERT_NAME_ISSUER_FLAG) != 0,
                              &text) &&
                !FirstText(rdns, &text))
                text.clear();
            break;
        }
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
