// encode_name.cpp — X509_NAME / X509_UNICODE_NAME (CERT_NAME_INFO) and X509_ANY_STRING /
// X509_UNICODE_ANY_STRING (CERT_NAME_VALUE): string values checked against their type.
#include <cstring>
#include <string>

#include "encode_internal.h"

namespace platform::crypt32::encode {
namespace {

const DWORD kInvalidArg = static_cast<DWORD>(E_INVALIDARG);

// What a string type allows, one UTF-16 code unit (or one byte) at a time.
enum class Alphabet { kAny, kNumeric, kPrintable, kIa5, kVisible, kLatin1 };

struct StringType {
    DWORD value_type;
    der::Tag tag;
    Alphabet alphabet;
    DWORD error;  // when a character is outside the alphabet
};

const StringType kStringTypes[] = {
    {CERT_RDN_NUMERIC_STRING, der::kNumericString, Alphabet::kNumeric,
     static_cast<DWORD>(CRYPT_E_INVALID_NUMERIC_STRING)},
    {CERT_RDN_PRINTABLE_STRING, der::kPrintableString, Alphabet::kPrintable,
     static_cast<DWORD>(CRYPT_E_INVALID_PRINTABLE_STRING)},
    {CERT_RDN_IA5_STRING, der::kIa5String, Alphabet::kIa5,
     static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING)},
    {CERT_RDN_VISIBLE_STRING, der::kVisibleString, Alphabet::kVisible, kInvalidArg},
    {CERT_RDN_TELETEX_STRING, der::kT61String, Alphabet::kLatin1, kInvalidArg},
    {CERT_RDN_VIDEOTEX_STRING, der::kVideotexString, Alphabet::kLatin1, kInvalidArg},
    {CERT_RDN_GRAPHIC_STRING, der::kGraphicString, Alphabet::kLatin1, kInvalidArg},
    {CERT_RDN_GENERAL_STRING, der::kGeneralString, Alphabet::kLatin1, kInvalidArg},
    {CERT_RDN_BMP_STRING, der::kBmpString, Alphabet::kAny, kInvalidArg},
    {CERT_RDN_UNIVERSAL_STRING, der::kUniversalString, Alphabet::kAny, kInvalidArg},
    {CERT_RDN_UTF8_STRING, der::kUtf8String, Alphabet::kAny, kInvalidArg},
};

const StringType* FindStringType(DWORD value_type) {
    for (const StringType& t : kStringTypes)
        if (t.value_type == value_type) return &t;
    return nullptr;
}

bool Allowed(Alphabet a, char16_t c) {
    switch (a) {
        case Alphabet::kAny:
            return true;
        case Alphabet::kNumeric:
            return c == u' ' || (c >= u'0' && c <= u'9');
        case Alphabet::kPrintable:
            return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
                   (c >= u'0' && c <= u'9') || c == u' ' || c == u'\'' || c == u'(' || c == u')' ||
                   c == u'+' || c == u',' || c == u'-' || c == u'.' || c == u'/' || c == u':' ||
                   c == u'=' || c == u'?';
        case Alphabet::kIa5:
            return c < 0x80;
        case Alphabet::kVisible:
            return c >= 0x20 && c < 0x7F;
        case Alphabet::kLatin1:
            return c <= 0xFF;
    }
    return false;
}

// FirstBad: the index of the first character outside the alphabet, or npos.
size_t FirstBad(Alphabet a, std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (!Allowed(a, text[i])) return i;
    return std::u16string_view::npos;
}

DWORD ErrorIndex(size_t i) { return static_cast<DWORD>(i) & CERT_UNICODE_VALUE_ERR_INDEX_MASK; }

// TextOf: the UTF-16 text of a value blob (cbData in bytes).
DWORD TextOf(const CERT_RDN_VALUE_BLOB& v, std::u16string* text) {
    if (v.cbData % 2 != 0 || (v.pbData == nullptr && v.cbData != 0)) return kInvalidArg;
    text->resize(v.cbData / 2);
    if (v.cbData != 0) std::memcpy(text->data(), v.pbData, v.cbData);  // may be unaligned
    return 0;
}

// AddText: UTF-16 text as a string of `type`. *bad: the offending character.
DWORD AddText(const StringType& type, std::u16string_view text, der::Writer& out, DWORD* bad) {
    size_t i = FirstBad(type.alphabet, text);
    if (i != std::u16string_view::npos) {
        *bad = ErrorIndex(i);
        return type.error;
    }
    if (type.alphabet == Alphabet::kLatin1) {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        out.AddElement(type.tag, bytes);
        return 0;
    }
    // UTF-8 and Universal refuse an unpaired surrogate; the writer's EncodeString says so.
    std::vector<uint8_t> contents;
    if (!der::EncodeString(type.tag, text, &contents)) return kInvalidArg;
    out.AddElement(type.tag, contents);
    return 0;
}

// AddUnicodeValue: a value of X509_UNICODE_NAME / X509_UNICODE_ANY_STRING (UTF-16 text).
// CERT_RDN_ANY_TYPE picks PrintableString when the text fits, else BMPString (UTF8String with
// CRYPT_UNICODE_NAME_ENCODE_ENABLE_UTF8_UNICODE_FLAG).
DWORD AddUnicodeValue(DWORD value_type, const CERT_RDN_VALUE_BLOB& v, DWORD flags, bool names,
                      der::Writer& out, DWORD* bad) {
    if (names && value_type == CERT_RDN_ENCODED_BLOB) {
        if (v.pbData == nullptr && v.cbData != 0) return kInvalidArg;
        if (!IsOneElement(der::Bytes(v.pbData, v.cbData))) return kInvalidArg;
        out.AddRaw(der::Bytes(v.pbData, v.cbData));
        return 0;
    }
    if (names && value_type == CERT_RDN_OCTET_STRING) {
        if (v.pbData == nullptr && v.cbData != 0) return kInvalidArg;
        out.AddOctetString(der::Bytes(v.pbData, v.cbData));
        return 0;
    }
    std::u16string text;
    if (DWORD err = TextOf(v, &text)) return err;
    if (value_type == CERT_RDN_ANY_TYPE) {
        bool printable = FirstBad(Alphabet::kPrintable, text) == std::u16string_view::npos;
        value_type = printable ? CERT_RDN_PRINTABLE_STRING
                     : (flags & CRYPT_UNICODE_NAME_ENCODE_ENABLE_UTF8_UNICODE_FLAG)
                         ? CERT_RDN_UTF8_STRING
                         : CERT_RDN_BMP_STRING;
    }
    const StringType* type = FindStringType(value_type);
    if (type == nullptr) return static_cast<DWORD>(CRYPT_E_NOT_CHAR_STRING);
    return AddText(*type, text, out, bad);
}

// AddNarrowValue: a value of X509_NAME / X509_ANY_STRING: the 8-bit types hold their content
// bytes, BMP, Universal and UTF-8 strings UTF-16 text.
DWORD AddNarrowValue(DWORD value_type, const CERT_RDN_VALUE_BLOB& v, bool names, der::Writer& out,
                     DWORD* bad) {
    if (v.pbData == nullptr && v.cbData != 0) return kInvalidArg;
    der::Bytes bytes(v.pbData, v.cbData);
    if (value_type == CERT_RDN_ENCODED_BLOB) {
        if (!IsOneElement(bytes)) return kInvalidArg;
        out.AddRaw(bytes);
        return 0;
    }
    if (value_type == CERT_RDN_OCTET_STRING) {
        out.AddOctetString(bytes);
        return 0;
    }
    const StringType* type = FindStringType(value_type);
    if (type == nullptr) return names ? kInvalidArg : static_cast<DWORD>(CRYPT_E_NOT_CHAR_STRING);
    if (type->alphabet == Alphabet::kAny) {
        std::u16string text;
        if (DWORD err = TextOf(v, &text)) return err;
        return AddText(*type, text, out, bad);
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (!Allowed(type->alphabet, bytes[i])) {
            *bad = ErrorIndex(i);
            return type->error;
        }
    }
    out.AddElement(type->tag, bytes);
    return 0;
}

// Name ::= SEQUENCE OF RelativeDistinguishedName
// RelativeDistinguishedName ::= SET SIZE (1..MAX) OF AttributeTypeAndValue
// AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }
DWORD AddName(const void* info, DWORD flags, bool unicode, der::Writer& out, DWORD* where) {
    auto* name = static_cast<const CERT_NAME_INFO*>(info);
    if (name->cRDN != 0 && name->rgRDN == nullptr) return kInvalidArg;
    out.Begin(der::kSequence);
    for (DWORD i = 0; i < name->cRDN; ++i) {
        const CERT_RDN& rdn = name->rgRDN[i];
        if (rdn.cRDNAttr == 0 || rdn.rgRDNAttr == nullptr) return kInvalidArg;
        std::vector<std::vector<uint8_t>> atvs;
        for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
            const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[j];
            if (attr.pszObjId == nullptr) return kInvalidArg;
            der::Writer atv;
            atv.Begin(der::kSequence);
            atv.AddOid(attr.pszObjId);
            DWORD bad = 0;
            DWORD err = unicode
                            ? AddUnicodeValue(attr.dwValueType, attr.Value, flags, true, atv, &bad)
                            : AddNarrowValue(attr.dwValueType, attr.Value, true, atv, &bad);
            if (err) {
                if (bad != 0 || err != kInvalidArg)
                    *where = ((i & CERT_UNICODE_RDN_ERR_INDEX_MASK)
                              << CERT_UNICODE_RDN_ERR_INDEX_SHIFT) |
                             ((j & CERT_UNICODE_ATTR_ERR_INDEX_MASK)
                              << CERT_UNICODE_ATTR_ERR_INDEX_SHIFT) |
                             bad;
                return err;
            }
            atv.End();
            std::vector<uint8_t> encoded;
            if (!atv.Finish(&encoded)) return kInvalidArg;
            atvs.push_back(std::move(encoded));
        }
        AddSetOf(out, der::kSet, std::move(atvs));
    }
    out.End();
    return 0;
}

}  // namespace

DWORD EncodeName(const void* info, DWORD flags, der::Writer& out, DWORD* where) {
    return AddName(info, flags, false, out, where);
}

DWORD EncodeUnicodeName(const void* info, DWORD flags, der::Writer& out, DWORD* where) {
    return AddName(info, flags, true, out, where);
}

DWORD EncodeNameValue(const void* info, DWORD, der::Writer& out, DWORD* where) {
    auto* value = static_cast<const CERT_NAME_VALUE*>(info);
    return AddNarrowValue(value->dwValueType, value->Value, false, out, where);
}

DWORD EncodeUnicodeNameValue(const void* info, DWORD flags, der::Writer& out, DWORD* where) {
    auto* value = static_cast<const CERT_NAME_VALUE*>(info);
    return AddUnicodeValue(value->dwValueType, value->Value, flags, false, out, where);
}

}  // namespace platform::crypt32::encode
