// decode_ext.cpp — extension values: the extension list, key usage (and plain bits),
// enhanced key usage and alternative names.
#include "decode_parts.h"

namespace platform::crypt32 {
namespace {

using namespace parts;

// Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension — an empty list is accepted, as the
// extension-request attribute of some requesters carries one.
DWORD DecodeExtensions(der::Bytes encoded, DWORD flags, Arena& arena) {
    der::Reader list;
    if (!Whole(encoded, der::kSequence, &list)) return kBadTag;
    auto* info = arena.AllocArray<CERT_EXTENSIONS>(1);
    CERT_EXTENSIONS out{};
    if (!Extensions(list, flags, arena, &out.cExtension, &out.rgExtension)) return kBadTag;
    if (info) *info = out;
    return 0;
}

// KeyUsage ::= BIT STRING (and X509_BITS: any BIT STRING)
DWORD DecodeBits(der::Bytes encoded, DWORD flags, Arena& arena) {
    der::Reader bits;
    if (!Whole(encoded, der::kBitString, &bits)) return kBadTag;
    auto* info = arena.AllocArray<CRYPT_BIT_BLOB>(1);
    CRYPT_BIT_BLOB out{};
    if (!BitBlob(bits.bytes(), flags, arena, &out)) return kBadTag;
    if (info) *info = out;
    return 0;
}

// ExtKeyUsageSyntax ::= SEQUENCE SIZE (1..MAX) OF KeyPurposeId
DWORD DecodeEnhancedKeyUsage(der::Bytes encoded, DWORD, Arena& arena) {
    der::Reader list;
    if (!Whole(encoded, der::kSequence, &list)) return kBadTag;
    size_t n = 0;
    for (der::Reader probe = list; !probe.empty(); ++n)
        if (!probe.SkipElement()) return kBadTag;
    auto* info = arena.AllocArray<CERT_ENHKEY_USAGE>(1);
    auto* oids = arena.AllocArray<LPSTR>(n);
    if (info) *info = CERT_ENHKEY_USAGE{static_cast<DWORD>(n), n ? oids : nullptr};
    for (size_t i = 0; i < n; ++i) {
        LPSTR text = nullptr;
        if (!Oid(list, arena, &text)) return kBadTag;
        if (oids) oids[i] = text;
    }
    return 0;
}

// CopyWide: UTF-16 text, terminated, into the arena.
LPWSTR CopyWide(const std::u16string& text, Arena& arena) {
    der::Bytes bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size() * sizeof(WCHAR));
    return reinterpret_cast<LPWSTR>(arena.CopyBytes(bytes, sizeof(WCHAR), alignof(WCHAR)));
}

// GeneralName ::= CHOICE {
//     otherName                 [0] IMPLICIT SEQUENCE { type-id OID, value [0] EXPLICIT ANY },
//     rfc822Name                [1] IMPLICIT IA5String,
//     dNSName                   [2] IMPLICIT IA5String,
//     x400Address               [3] IMPLICIT ORAddress,
//     directoryName             [4] EXPLICIT Name,
//     ediPartyName              [5] IMPLICIT EDIPartyName,
//     uniformResourceIdentifier [6] IMPLICIT IA5String,
//     iPAddress                 [7] IMPLICIT OCTET STRING,
//     registeredID              [8] IMPLICIT OBJECT IDENTIFIER }
bool GeneralName(der::Reader& r, DWORD flags, Arena& arena, CERT_ALT_NAME_ENTRY* out) {
    der::Tag tag;
    der::Reader contents;
    der::Bytes element;
    if (!r.ReadAnyElement(&tag, &contents, &element)) return false;
    if ((tag & der::kClassMask) != der::kContextSpecific) return false;
    const bool constructed = (tag & der::kConstructed) != 0;
    const uint32_t number = tag & der::kNumberMask;
    *out = CERT_ALT_NAME_ENTRY{};
    out->dwAltNameChoice = number + 1;
    switch (number) {
        case 0: {
            if (!constructed) return false;
            auto* other = arena.AllocArray<CERT_OTHER_NAME>(1);
            CERT_OTHER_NAME o{};
            der::Reader value;
            der::Bytes inner;
            if (!Oid(contents, arena, &o.pszObjId) ||
                !contents.ReadElement(der::ContextTag(0, true), &value) || !contents.empty() ||
                !value.ReadAnyElement(nullptr, nullptr, &inner) || !value.empty())
                return false;
            o.Value = Blob(inner, flags, arena);
            if (other) *other = o;
            out->pOtherName = other;
            return true;
        }
        case 1:
        case 2:
        case 6: {
            std::u16string text;
            if (constructed || !der::DecodeIa5Name(contents.bytes(), &text)) return false;
            LPWSTR w = CopyWide(text, arena);
            if (number == 1) out->pwszRfc822Name = w;
            if (number == 2) out->pwszDNSName = w;
            if (number == 6) out->pwszURL = w;
            return true;
        }
        case 4: {
            if (!constructed) return false;
            der::Reader name = contents;
            if (!Name(name, flags, arena, &out->DirectoryName) || !name.empty()) return false;
            return true;
        }
        case 7:
            if (constructed) return false;
            out->IPAddress = Blob(contents.bytes(), flags, arena);
            return true;
        case 8: {
            if (constructed) return false;
            std::string dotted;
            if (!der::OidToText(contents.bytes(), &dotted)) return false;
            out->pszRegisteredID = arena.CopyString(dotted);
            return true;
        }
        case 3:
        case 5:
            // Kept as their encoding would need structures not built here: refused.
            return false;
        default:
            return false;
    }
}

// GeneralNames ::= SEQUENCE SIZE (1..MAX) OF GeneralName
DWORD DecodeAltName(der::Bytes encoded, DWORD flags, Arena& arena) {
    der::Reader list;
    if (!Whole(encoded, der::kSequence, &list)) return kBadTag;
    size_t n = 0;
    for (der::Reader probe = list; !probe.empty(); ++n)
        if (!probe.SkipElement()) return kBadTag;
    auto* info = arena.AllocArray<CERT_ALT_NAME_INFO>(1);
    auto* entries = arena.AllocArray<CERT_ALT_NAME_ENTRY>(n);
    if (info) *info = CERT_ALT_NAME_INFO{static_cast<DWORD>(n), n ? entries : nullptr};
    for (size_t i = 0; i < n; ++i) {
        CERT_ALT_NAME_ENTRY e;
        if (!GeneralName(list, flags, arena, &e)) return kBadTag;
        if (entries) entries[i] = e;
    }
    return 0;
}

const bool kRegistered = RegisterDecoder(X509_EXTENSIONS, DecodeExtensions) &&
                         RegisterDecoder(szOID_CERT_EXTENSIONS, DecodeExtensions) &&
                         RegisterDecoder(szOID_RSA_certExtensions, DecodeExtensions) &&
                         RegisterDecoder(X509_KEY_USAGE, DecodeBits) &&
                         RegisterDecoder(szOID_KEY_USAGE, DecodeBits) &&
                         RegisterDecoder(X509_BITS, DecodeBits) &&
                         RegisterDecoder(X509_ENHANCED_KEY_USAGE, DecodeEnhancedKeyUsage) &&
                         RegisterDecoder(szOID_ENHANCED_KEY_USAGE, DecodeEnhancedKeyUsage) &&
                         RegisterDecoder(X509_ALTERNATE_NAME, DecodeAltName) &&
                         RegisterDecoder(szOID_SUBJECT_ALT_NAME, DecodeAltName) &&
                         RegisterDecoder(szOID_SUBJECT_ALT_NAME2, DecodeAltName) &&
                         RegisterDecoder(szOID_ISSUER_ALT_NAME, DecodeAltName) &&
                         RegisterDecoder(szOID_ISSUER_ALT_NAME2, DecodeAltName);

}  // namespace
}  // namespace platform::crypt32
