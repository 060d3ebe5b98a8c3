// name.cpp — X.500 names: CertNameToStrW and the X509_NAME / X509_UNICODE_NAME decoders.
#include <algorithm>
#include <cstring>

#include "decode.h"

namespace platform::crypt32 {

bool ParseName(der::Bytes encoded, std::vector<NameRdn>* rdns) {
    // Name ::= SEQUENCE OF RelativeDistinguishedName
    // RelativeDistinguishedName ::= SET SIZE (1..MAX) OF AttributeTypeAndValue
    // AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }
    der::Reader in(encoded);
    der::Reader seq;
    if (!in.ReadElement(der::kSequence, &seq) || !in.empty()) return false;
    std::vector<NameRdn> out;
    while (!seq.empty()) {
        der::Reader set;
        if (!seq.ReadElement(der::kSet, &set) || set.empty()) return false;
        NameRdn rdn;
        while (!set.empty()) {
            der::Reader atv;
            der::Bytes oid;
            NameAttr a;
            der::Reader value;
            if (!set.ReadElement(der::kSequence, &atv) || !atv.ReadOid(&oid) ||
                !der::OidToText(oid, &a.oid) || !atv.ReadAnyElement(&a.tag, &value, &a.element) ||
                !atv.empty())
                return false;
            a.contents = value.bytes();
            rdn.push_back(std::move(a));
        }
        out.push_back(std::move(rdn));
    }
    *rdns = std::move(out);
    return true;
}

namespace {

// X.500 short names, as the platform writes them in CERT_X500_NAME_STR.
struct ShortName {
    const char* oid;
    const char16_t* name;
};
const ShortName kShortNames[] = {
    {"2.5.4.3", u"CN"},
    {"2.5.4.4", u"SN"},
    {"2.5.4.5", u"SERIALNUMBER"},
    {"2.5.4.6", u"C"},
    {"2.5.4.7", u"L"},
    {"2.5.4.8", u"S"},
    {"2.5.4.9", u"STREET"},
    {"2.5.4.10", u"O"},
    {"2.5.4.11", u"OU"},
    {"2.5.4.12", u"T"},
    {"2.5.4.13", u"Description"},
    {"2.5.4.17", u"PostalCode"},
    {"2.5.4.18", u"POBox"},
    {"2.5.4.20", u"Phone"},
    {"2.5.4.42", u"G"},
    {"2.5.4.43", u"I"},
    {"2.5.4.46", u"dnQualifier"},
    {"1.2.840.113549.1.9.1", u"E"},
    {"1.2.840.113549.1.9.2", u"UnstructuredName"},
    {"1.2.840.113549.1.9.8", u"UnstructuredAddress"},
    {"0.9.2342.19200300.100.1.25", u"DC"},
};

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// NeedsQuotes: values that would not read back unquoted.
bool NeedsQuotes(const std::u16string& v) {
    if (v.empty() || v.front() == u' ' || v.back() == u' ') return true;
    for (char16_t c : v) switch (c) {
            case u',':
            case u'+':
            case u'=':
            case u'"':
            case u'\r':
            case u'\n':
            case u'<':
            case u'>':
            case u'#':
            case u';':
                return true;
            default:
                break;
        }
    return false;
}

void AppendValue(const NameAttr& a, bool quoting, std::u16string* out) {
    std::u16string text;
    if (der::IsStringTag(a.tag) && der::DecodeString(a.tag, a.contents, &text)) {
        if (quoting && NeedsQuotes(text)) {
            out->push_back(u'"');
            for (char16_t c : text) {
                if (c == u'"') out->push_back(u'"');
                out->push_back(c);
            }
            out->push_back(u'"');
        } else {
            *out += text;
        }
        return;
    }
    // Anything that is not text: '#' and the whole encoded value in hex.
    static const char16_t kHex[] = u"0123456789ABCDEF";
    out->push_back(u'#');
    for (uint8_t b : a.element) {
        out->push_back(kHex[b >> 4]);
        out->push_back(kHex[b & 15]);
    }
}

bool RenderName(der::Bytes encoded, DWORD str_type, std::u16string* out) {
    std::vector<NameRdn> rdns;
    if (!ParseName(encoded, &rdns)) return false;
    DWORD kind = str_type & 0xFFFF;
    const char16_t* rdn_sep = (str_type & CERT_NAME_STR_SEMICOLON_FLAG) ? u"; "
                              : (str_type & CERT_NAME_STR_CRLF_FLAG)    ? u"\r\n"
                                                                        : u", ";
    const char16_t* attr_sep = (str_type & CERT_NAME_STR_NO_PLUS_FLAG) ? u" " : u" + ";
    bool quoting = !(str_type & CERT_NAME_STR_NO_QUOTING_FLAG);
    if (str_type & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
    std::u16string r;
    for (size_t i = 0; i < rdns.size(); ++i) {
        if (i) r += rdn_sep;
        for (size_t k = 0; k < rdns[i].size(); ++k) {
            if (k) r += attr_sep;
            const NameAttr& a = rdns[i][k];
            if (kind == CERT_OID_NAME_STR) {
                r += Ascii(a.oid) + u"=";
            } else if (kind == CERT_X500_NAME_STR) {
                const char16_t* shortname = nullptr;
                for (const ShortName& s : kShortNames)
                    if (a.oid == s.oid) shortname = s.name;
                r += shortname ? std::u16string(shortname) : u"OID." + Ascii(a.oid);
                r += u"=";
            }
            AppendValue(a, quoting, &r);
        }
    }
    *out = std::move(r);
    return true;
}

// RdnValueType: CERT_RDN_… for a value's tag.
DWORD RdnValueType(der::Tag tag) {
    switch (tag) {
        case der::kNumericString:
            return CERT_RDN_NUMERIC_STRING;
        case der::kPrintableString:
            return CERT_RDN_PRINTABLE_STRING;
        case der::kT61String:
            return CERT_RDN_TELETEX_STRING;
        case der::kVideotexString:
            return CERT_RDN_VIDEOTEX_STRING;
        case der::kIa5String:
            return CERT_RDN_IA5_STRING;
        case der::kGraphicString:
            return CERT_RDN_GRAPHIC_STRING;
        case der::kVisibleString:
            return CERT_RDN_VISIBLE_STRING;
        case der::kGeneralString:
            return CERT_RDN_GENERAL_STRING;
        case der::kUniversalString:
            return CERT_RDN_UNIVERSAL_STRING;
        case der::kBmpString:
            return CERT_RDN_BMP_STRING;
        case der::kUtf8String:
            return CERT_RDN_UTF8_STRING;
        case der::kOctetString:
            return CERT_RDN_OCTET_STRING;
        default:
            return CERT_RDN_ENCODED_BLOB;
    }
}

bool IsWideType(DWORD t) {
    return t == CERT_RDN_UNIVERSAL_STRING || t == CERT_RDN_BMP_STRING || t == CERT_RDN_UTF8_STRING;
}

DWORD DecodeNameAs(der::Bytes encoded, DWORD flags, Arena& arena, bool unicode) {
    std::vector<NameRdn> rdns;
    if (!ParseName(encoded, &rdns)) return static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
    bool nocopy = (flags & CRYPT_DECODE_NOCOPY_FLAG) != 0;
    auto* info = arena.AllocArray<CERT_NAME_INFO>(1);
    auto* rdn_array = arena.AllocArray<CERT_RDN>(rdns.size());
    if (info) {
        info->cRDN = static_cast<DWORD>(rdns.size());
        info->rgRDN = rdns.empty() ? nullptr : rdn_array;
    }
    for (size_t i = 0; i < rdns.size(); ++i) {
        auto* attrs = arena.AllocArray<CERT_RDN_ATTR>(rdns[i].size());
        if (rdn_array) {
            rdn_array[i].cRDNAttr = static_cast<DWORD>(rdns[i].size());
            rdn_array[i].rgRDNAttr = attrs;
        }
        for (size_t k = 0; k < rdns[i].size(); ++k) {
            const NameAttr& a = rdns[i][k];
            CERT_RDN_ATTR out{};
            out.pszObjId = arena.CopyString(a.oid);
            out.dwValueType = RdnValueType(a.tag);
            bool string = der::IsStringTag(a.tag);
            if (string && (unicode || IsWideType(out.dwValueType))) {
                std::u16string text;
                if (!der::DecodeString(a.tag, a.contents, &text))
                    return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
                der::Bytes bytes(reinterpret_cast<const uint8_t*>(text.data()),
                                 text.size() * sizeof(char16_t));
                out.Value.cbData = static_cast<DWORD>(bytes.size());
                out.Value.pbData = arena.CopyBytes(bytes, sizeof(char16_t), alignof(char16_t));
            } else {
                der::Bytes v = out.dwValueType == CERT_RDN_ENCODED_BLOB ? a.element : a.contents;
                out.Value.cbData = static_cast<DWORD>(v.size());
                if (nocopy)
                    out.Value.pbData = v.empty() ? nullptr : const_cast<BYTE*>(v.data());
                else
                    out.Value.pbData = arena.CopyBytes(v, 1, 1);
            }
            if (attrs) attrs[k] = out;
        }
    }
    return 0;
}

}  // namespace

DWORD DecodeName(der::Bytes encoded, DWORD flags, Arena& arena) {
    return DecodeNameAs(encoded, flags, arena, false);
}

DWORD DecodeUnicodeName(der::Bytes encoded, DWORD flags, Arena& arena) {
    return DecodeNameAs(encoded, flags, arena, true);
}

}  // namespace platform::crypt32

using namespace platform::crypt32;

extern "C" {

DECLSPEC_EXPORT DWORD WINAPI CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName,
                                            DWORD dwStrType, LPWSTR psz, DWORD csz) {
    std::u16string text;
    if (pName == nullptr || (pName->pbData == nullptr && pName->cbData != 0) ||
        !RenderName(platform::der::Bytes(pName->pbData, pName->cbData), dwStrType, &text)) {
        text.clear();
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    }
    if (psz == nullptr || csz == 0) return static_cast<DWORD>(text.size() + 1);
    size_t n = std::min<size_t>(text.size(), csz - 1);
    if (n) std::memcpy(psz, text.data(), n * sizeof(WCHAR));
    psz[n] = 0;
    return static_cast<DWORD>(n + 1);
}

}  // extern "C"
