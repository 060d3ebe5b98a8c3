// encode_ext.cpp — extension values and their list: key usage, enhanced key usage,
// alternative names, CERT_EXTENSIONS, and the provider information attribute.
#include <cstring>
#include <string>

#include "encode_internal.h"

namespace platform::crypt32::encode {
namespace {

const DWORD kInvalidArg = static_cast<DWORD>(E_INVALIDARG);

bool BlobOk(DWORD size, const BYTE* data) { return data != nullptr || size == 0; }

// WideLength: the length of a NUL-terminated UTF-16 text.
size_t WideLength(const WCHAR* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

}  // namespace

// KeyUsage ::= BIT STRING { digitalSignature (0), … decipherOnly (8) }
// A named bit list: DER (X.690 11.2.2) drops every trailing zero bit, so 0xC0 is 03 02 06 C0
// and no bit at all is 03 01 00 — what OpenSSL writes for the same values.
DWORD EncodeKeyUsage(const void* info, DWORD, der::Writer& out, DWORD*) {
    auto* bits = static_cast<const CRYPT_BIT_BLOB*>(info);
    if (!BlobOk(bits->cbData, bits->pbData) || bits->cUnusedBits > 7) return kInvalidArg;
    std::vector<uint8_t> b(bits->pbData, bits->pbData + bits->cbData);
    if (!b.empty()) b.back() &= static_cast<uint8_t>(0xFF << bits->cUnusedBits);
    while (!b.empty() && b.back() == 0) b.pop_back();
    unsigned unused = 0;
    if (!b.empty())
        while (((b.back() >> unused) & 1) == 0) ++unused;
    out.AddBitString(b, unused);
    return 0;
}

// X509_BITS: a BIT STRING exactly as given (cUnusedBits kept, those bits cleared).
DWORD EncodeBits(const void* info, DWORD, der::Writer& out, DWORD*) {
    auto* bits = static_cast<const CRYPT_BIT_BLOB*>(info);
    if (!BlobOk(bits->cbData, bits->pbData) || bits->cUnusedBits > 7 ||
        (bits->cbData == 0 && bits->cUnusedBits != 0))
        return kInvalidArg;
    out.AddBitString(der::Bytes(bits->pbData, bits->cbData), bits->cUnusedBits);
    return 0;
}

// ExtKeyUsageSyntax ::= SEQUENCE SIZE (1..MAX) OF KeyPurposeId (OBJECT IDENTIFIER)
DWORD EncodeEnhancedKeyUsage(const void* info, DWORD, der::Writer& out, DWORD*) {
    auto* usage = static_cast<const CERT_ENHKEY_USAGE*>(info);
    if (usage->cUsageIdentifier != 0 && usage->rgpszUsageIdentifier == nullptr) return kInvalidArg;
    out.Begin(der::kSequence);
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
        if (usage->rgpszUsageIdentifier[i] == nullptr) return kInvalidArg;
        out.AddOid(usage->rgpszUsageIdentifier[i]);
    }
    out.End();
    return 0;
}

// GeneralNames ::= SEQUENCE SIZE (1..MAX) OF GeneralName
// GeneralName ::= CHOICE {
//     otherName                 [0] IMPLICIT SEQUENCE { type-id OID, value [0] EXPLICIT ANY },
//     rfc822Name                [1] IMPLICIT IA5String,
//     dNSName                   [2] IMPLICIT IA5String,
//     x400Address               [3] …,                       (not built)
//     directoryName             [4] EXPLICIT Name,
//     ediPartyName              [5] …,                       (not built)
//     uniformResourceIdentifier [6] IMPLICIT IA5String,
//     iPAddress                 [7] IMPLICIT OCTET STRING,
//     registeredID              [8] IMPLICIT OBJECT IDENTIFIER }
DWORD EncodeAltName(const void* info, DWORD, der::Writer& out, DWORD* where) {
    auto* names = static_cast<const CERT_ALT_NAME_INFO*>(info);
    if (names->cAltEntry != 0 && names->rgAltEntry == nullptr) return kInvalidArg;
    out.Begin(der::kSequence);
    for (DWORD i = 0; i < names->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
        switch (e.dwAltNameChoice) {
            case CERT_ALT_NAME_OTHER_NAME: {
                const CERT_OTHER_NAME* other = e.pOtherName;
                if (other == nullptr || other->pszObjId == nullptr ||
                    !BlobOk(other->Value.cbData, other->Value.pbData))
                    return kInvalidArg;
                der::Bytes value(other->Value.pbData, other->Value.cbData);
                if (!IsOneElement(value)) return kInvalidArg;
                out.Begin(der::ContextTag(0, true));
                out.AddOid(other->pszObjId);
                out.Begin(der::ContextTag(0, true));
                out.AddRaw(value);
                out.End();
                out.End();
                break;
            }
            case CERT_ALT_NAME_RFC822_NAME:
            case CERT_ALT_NAME_DNS_NAME:
            case CERT_ALT_NAME_URL: {
                // The three text choices share one member slot.
                const WCHAR* text = e.pwszURL;
                if (text == nullptr) return kInvalidArg;
                size_t n = WideLength(text);
                std::vector<uint8_t> ia5(n);
                for (size_t k = 0; k < n; ++k) {
                    if (text[k] >= 0x80) {
                        *where = ((i & CERT_ALT_NAME_ENTRY_ERR_INDEX_MASK)
                                  << CERT_ALT_NAME_ENTRY_ERR_INDEX_SHIFT) |
                                 (static_cast<DWORD>(k) & CERT_ALT_NAME_VALUE_ERR_INDEX_MASK);
                        return static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING);
                    }
                    ia5[k] = static_cast<uint8_t>(text[k]);
                }
                uint32_t number = e.dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME ? 1
                                  : e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME  ? 2
                                                                                 : 6;
                out.AddElement(der::ContextTag(number, false), ia5);
                break;
            }
            case CERT_ALT_NAME_DIRECTORY_NAME: {
                const CERT_NAME_BLOB& dn = e.DirectoryName;
                der::Tag seq = der::kSequence;
                if (!BlobOk(dn.cbData, dn.pbData) ||
                    !IsOneElement(der::Bytes(dn.pbData, dn.cbData), &seq))
                    return kInvalidArg;
                out.Begin(der::ContextTag(4, true));
                out.AddRaw(der::Bytes(dn.pbData, dn.cbData));
                out.End();
                break;
            }
            case CERT_ALT_NAME_IP_ADDRESS:
                if (!BlobOk(e.IPAddress.cbData, e.IPAddress.pbData)) return kInvalidArg;
                out.AddElement(der::ContextTag(7, false),
                               der::Bytes(e.IPAddress.pbData, e.IPAddress.cbData));
                break;
            case CERT_ALT_NAME_REGISTERED_ID: {
                std::vector<uint8_t> oid;
                if (e.pszRegisteredID == nullptr || !der::OidFromText(e.pszRegisteredID, &oid))
                    return kInvalidArg;
                out.AddElement(der::ContextTag(8, false), oid);
                break;
            }
            default:
                return kInvalidArg;
        }
    }
    out.End();
    return 0;
}

// Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension
// Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
DWORD EncodeExtensions(const void* info, DWORD, der::Writer& out, DWORD*) {
    auto* list = static_cast<const CERT_EXTENSIONS*>(info);
    if (list->cExtension != 0 && list->rgExtension == nullptr) return kInvalidArg;
    out.Begin(der::kSequence);
    for (DWORD i = 0; i < list->cExtension; ++i) {
        const CERT_EXTENSION& ext = list->rgExtension[i];
        if (ext.pszObjId == nullptr || !BlobOk(ext.Value.cbData, ext.Value.pbData))
            return kInvalidArg;
        out.Begin(der::kSequence);
        out.AddOid(ext.pszObjId);
        if (ext.fCritical) out.AddBoolean(true);  // DEFAULT FALSE is left out
        out.AddOctetString(der::Bytes(ext.Value.pbData, ext.Value.cbData));
        out.End();
    }
    out.End();
    return 0;
}

// CSPProvider ::= SEQUENCE { keySpec INTEGER, cspName BMPString, signature BIT STRING }
DWORD EncodeCspProvider(const void* info, DWORD, der::Writer& out, DWORD*) {
    auto* csp = static_cast<const CRYPT_CSP_PROVIDER*>(info);
    const CRYPT_BIT_BLOB& sig = csp->Signature;
    if (!BlobOk(sig.cbData, sig.pbData) || sig.cUnusedBits > 7 ||
        (sig.cbData == 0 && sig.cUnusedBits != 0))
        return kInvalidArg;
    std::u16string_view name;
    if (csp->pwszProviderName != nullptr)
        name = std::u16string_view(csp->pwszProviderName, WideLength(csp->pwszProviderName));
    out.Begin(der::kSequence);
    out.AddUint64(csp->dwKeySpec);
    out.AddString(der::kBmpString, name);
    out.AddBitString(der::Bytes(sig.pbData, sig.cbData), sig.cUnusedBits);
    out.End();
    return 0;
}

}  // namespace platform::crypt32::encode
