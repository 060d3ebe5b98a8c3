// format_object.cpp — CryptFormatObject: readable text of extension values and GOST public
// keys. One line joins the parts with ", "; the multi-line form puts each part on a line of
// its own ending in CR LF, nested parts indented by five spaces a level.
#include <cstring>
#include <string>
#include <vector>

#include "api_result.h"
#include "decode.h"
#include "wincrypt_format.h"

namespace platform::crypt32 {
namespace {

using der::Bytes;
using der::Reader;
using Text = std::u16string;

// Part: one piece of the text and its nesting level.
struct Part {
    int level;
    Text text;
};
using Parts = std::vector<Part>;

Text Ascii(const std::string& s) { return Text(s.begin(), s.end()); }

Text Hex(Bytes b) {
    static const char16_t kHex[] = u"0123456789abcdef";
    Text out;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) out.push_back(u' ');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 15]);
    }
    return out;
}

Text OidName(const std::string& oid) {
    PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, (void*)oid.c_str(), 0);
    return info ? Text(info->pwszName) : Text();
}

// NameOid: "Name (OID)", or the OID alone when it has no name here.
Text NameOid(const std::string& oid) {
    Text name = OidName(oid);
    return name.empty() ? Ascii(oid) : name + u" (" + Ascii(oid) + u")";
}

bool ReadOidText(Reader& r, std::string* text) {
    Bytes contents;
    return r.ReadOid(&contents) && der::OidToText(contents, text);
}

Text Time(const FILETIME& t) {
    int y, mo, d, h, mi, s;
    uint32_t ticks;
    if (!der::FieldsFromFileTime(t, &y, &mo, &d, &h, &mi, &s, &ticks)) return Text();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d UTC", d, mo, y, h, mi, s);
    return Ascii(buf);
}

// GeneralName: one name as "Kind=value".
bool GeneralName(Reader& r, Text* out) {
    der::Tag tag;
    Reader c;
    if (!r.ReadAnyElement(&tag, &c) || (tag & der::kClassMask) != der::kContextSpecific)
        return false;
    uint32_t n = tag & der::kNumberMask;
    Text text;
    switch (n) {
        case 1:
        case 2:
        case 6:
            if (!der::DecodeIa5Name(c.bytes(), &text)) return false;
            *out = (n == 1 ? u"RFC822 Name=" : n == 2 ? u"DNS Name=" : u"URL=") + text;
            return true;
        case 4: {
            CERT_NAME_BLOB blob{static_cast<DWORD>(c.size()), const_cast<BYTE*>(c.data())};
            DWORD len = CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0);
            std::vector<WCHAR> buf(len ? len : 1);
            CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, buf.data(), len);
            *out = u"Directory Address=" + Text(buf.data());
            return true;
        }
        case 7:
            *out = u"IP Address=" + Hex(c.bytes());
            return true;
        case 8: {
            std::string oid;
            if (!der::OidToText(c.bytes(), &oid)) return false;
            *out = u"Registered ID=" + Ascii(oid);
            return true;
        }
        default:
            *out = u"Other Name=" + Hex(c.bytes());
            return true;
    }
}

bool GeneralNames(Reader list, int level, Parts* parts) {
    while (!list.empty()) {
        Text t;
        if (!GeneralName(list, &t)) return false;
        parts->push_back({level, t});
    }
    return true;
}

// ExtKeyUsageSyntax ::= SEQUENCE OF KeyPurposeId
bool FormatEku(Reader in, Parts* parts) {
    Reader list;
    if (!in.ReadElement(der::kSequence, &list) || !in.empty()) return false;
    while (!list.empty()) {
        std::string oid;
        if (!ReadOidText(list, &oid)) return false;
        Text name = OidName(oid);
        parts->push_back(
            {0, (name.empty() ? Text(u"Unknown Key Usage") : name) + u" (" + Ascii(oid) + u")"});
    }
    return true;
}

// SubjectKeyIdentifier ::= OCTET STRING
bool FormatSki(Reader in, Parts* parts) {
    Bytes id;
    if (!in.ReadOctetString(&id) || !in.empty()) return false;
    parts->push_back({0, Hex(id)});
    return true;
}

// AuthorityKeyIdentifier ::= SEQUENCE {
//     keyIdentifier             [0] IMPLICIT OCTET STRING OPTIONAL,
//     authorityCertIssuer       [1] IMPLICIT GeneralNames OPTIONAL,
//     authorityCertSerialNumber [2] IMPLICIT INTEGER OPTIONAL }
bool FormatAki(Reader in, Parts* parts) {
    Reader seq, c;
    bool present;
    if (!in.ReadElement(der::kSequence, &seq) || !in.empty()) return false;
    if (!seq.ReadOptionalElement(der::ContextTag(0, false), &c, &present)) return false;
    if (present) parts->push_back({0, u"KeyID=" + Hex(c.bytes())});
    if (!seq.ReadOptionalElement(der::ContextTag(1, true), &c, &present)) return false;
    if (present) {
        parts->push_back({0, u"Certificate Issuer:"});
        if (!GeneralNames(c, 1, parts)) return false;
    }
    if (!seq.ReadOptionalElement(der::ContextTag(2, false), &c, &present)) return false;
    if (present) parts->push_back({0, u"Certificate SerialNumber=" + Hex(c.bytes())});
    return seq.empty();
}

// DistributionPointName ::= CHOICE { fullName [0] IMPLICIT GeneralNames,
//                                    nameRelativeToCRLIssuer [1] IMPLICIT RDN }
// DistributionPoint ::= SEQUENCE { distributionPoint [0] EXPLICIT DistributionPointName OPT,
//     reasons [1] IMPLICIT ReasonFlags OPT, cRLIssuer [2] IMPLICIT GeneralNames OPT }
bool FormatCrlDp(Reader in, Parts* parts) {
    Reader list;
    if (!in.ReadElement(der::kSequence, &list) || !in.empty()) return false;
    for (int i = 1; !list.empty(); ++i) {
        Reader dp, c;
        bool present;
        if (!list.ReadElement(der::kSequence, &dp)) return false;
        parts->push_back({0, u"[" + Ascii(std::to_string(i)) + u"]CRL Distribution Point"});
        if (!dp.ReadOptionalElement(der::ContextTag(0, true), &c, &present)) return false;
        if (present) {
            parts->push_back({1, u"Distribution Point Name:"});
            Reader names;
            if (!c.ReadOptionalElement(der::ContextTag(0, true), &names, &present)) return false;
            if (present) {
                parts->push_back({2, u"Full Name:"});
                if (!GeneralNames(names, 3, parts)) return false;
            } else {
                der::Tag tag;
                if (!c.ReadAnyElement(&tag, &names)) return false;
                parts->push_back({2, u"Name Relative To CRL Issuer=" + Hex(names.bytes())});
            }
            if (!c.empty()) return false;
        }
        if (!dp.ReadOptionalElement(der::ContextTag(1, false), &c, &present)) return false;
        if (present) parts->push_back({1, u"Reasons=" + Hex(c.bytes())});
        if (!dp.ReadOptionalElement(der::ContextTag(2, true), &c, &present)) return false;
        if (present) {
            parts->push_back({1, u"CRL Issuer:"});
            if (!GeneralNames(c, 2, parts)) return false;
        }
        if (!dp.empty()) return false;
    }
    return true;
}

// AuthorityInfoAccessSyntax ::= SEQUENCE OF AccessDescription
// AccessDescription ::= SEQUENCE { accessMethod OID, accessLocation GeneralName }
bool FormatAia(Reader in, Parts* parts) {
    Reader list;
    if (!in.ReadElement(der::kSequence, &list) || !in.empty()) return false;
    for (int i = 1; !list.empty(); ++i) {
        Reader ad;
        std::string method;
        Text location;
        if (!list.ReadElement(der::kSequence, &ad) || !ReadOidText(ad, &method) ||
            !GeneralName(ad, &location) || !ad.empty())
            return false;
        parts->push_back({0, u"[" + Ascii(std::to_string(i)) + u"]Authority Info Access"});
        parts->push_back({1, u"Access Method=" + NameOid(method)});
        parts->push_back({1, u"Alternative Name:"});
        parts->push_back({2, location});
    }
    return true;
}

// PrivateKeyUsagePeriod ::= SEQUENCE { notBefore [0] IMPLICIT GeneralizedTime OPTIONAL,
//                                      notAfter  [1] IMPLICIT GeneralizedTime OPTIONAL }
bool FormatPkup(Reader in, Parts* parts) {
    Reader seq, c;
    bool present;
    if (!in.ReadElement(der::kSequence, &seq) || !in.empty()) return false;
    const char16_t* labels[] = {u"Not Before=", u"Not After="};
    for (uint32_t n = 0; n < 2; ++n) {
        if (!seq.ReadOptionalElement(der::ContextTag(n, false), &c, &present)) return false;
        if (!present) continue;
        FILETIME t;
        if (!der::ParseGeneralizedTime(c.bytes(), &t)) return false;
        parts->push_back({0, labels[n] + Time(t)});
    }
    return seq.empty();
}

// certificatePolicies ::= SEQUENCE OF PolicyInformation
// PolicyInformation ::= SEQUENCE { policyIdentifier OID,
//                                  policyQualifiers SEQUENCE OF PolicyQualifierInfo OPT }
// PolicyQualifierInfo ::= SEQUENCE { policyQualifierId OID, qualifier ANY }
bool FormatPolicies(Reader in, Parts* parts) {
    Reader list;
    if (!in.ReadElement(der::kSequence, &list) || !in.empty()) return false;
    for (int i = 1; !list.empty(); ++i) {
        Reader info;
        std::string oid;
        if (!list.ReadElement(der::kSequence, &info) || !ReadOidText(info, &oid)) return false;
        Text index = Ascii(std::to_string(i));
        parts->push_back({0, u"[" + index + u"]Certificate Policy:"});
        parts->push_back({1, u"Policy Identifier=" + NameOid(oid)});
        if (!info.empty()) {
            Reader quals;
            if (!info.ReadElement(der::kSequence, &quals) || !info.empty()) return false;
            for (int k = 1; !quals.empty(); ++k) {
                Reader q;
                std::string qid;
                der::Tag tag;
                Reader value;
                if (!quals.ReadElement(der::kSequence, &q) || !ReadOidText(q, &qid) ||
                    !q.ReadAnyElement(&tag, &value) || !q.empty())
                    return false;
                parts->push_back({1, u"[" + index + u"," + Ascii(std::to_string(k)) +
                                         u"]Policy Qualifier Info:"});
                parts->push_back({2, u"Policy Qualifier Id=" + NameOid(qid)});
                Text text;
                if (der::IsStringTag(tag) && der::DecodeString(tag, value.bytes(), &text))
                    parts->push_back({2, u"Qualifier=" + text});
                else
                    parts->push_back({2, u"Qualifier=" + Hex(value.bytes())});
            }
        }
    }
    return true;
}

// SubjectSignTool ::= UTF8String
bool FormatSubjectSignTool(Reader in, Parts* parts) {
    Reader s;
    Text text;
    if (!in.ReadElement(der::kUtf8String, &s) || !in.empty() ||
        !der::DecodeString(der::kUtf8String, s.bytes(), &text))
        return false;
    parts->push_back({0, text});
    return true;
}

// IssuerSignTool ::= SEQUENCE { signTool UTF8String, cATool UTF8String,
//                               signToolCert UTF8String, cAToolCert UTF8String }
bool FormatIssuerSignTool(Reader in, Parts* parts) {
    Reader seq;
    if (!in.ReadElement(der::kSequence, &seq) || !in.empty()) return false;
    const char16_t* labels[] = {u"Signing tool=", u"CA tool=", u"Signing tool certificate=",
                                u"CA tool certificate="};
    for (const char16_t* label : labels) {
        Reader s;
        Text text;
        if (!seq.ReadElement(der::kUtf8String, &s) ||
            !der::DecodeString(der::kUtf8String, s.bytes(), &text))
            return false;
        parts->push_back({0, label + text});
    }
    return seq.empty();
}

// KeyUsage ::= BIT STRING
bool FormatKeyUsage(Reader in, Parts* parts) {
    Bytes bits;
    unsigned unused;
    if (!in.ReadBitString(&bits, &unused) || !in.empty()) return false;
    static const char16_t* kNames[] = {
        u"Digital Signature", u"Non-Repudiation",     u"Key Encipherment", u"Data Encipherment",
        u"Key Agreement",     u"Certificate Signing", u"CRL Signing",      u"Encipher Only"};
    Text text;
    uint8_t b = bits.empty() ? 0 : bits[0];
    for (int i = 0; i < 8; ++i)
        if (b & (0x80 >> i)) text += (text.empty() ? u"" : u", ") + Text(kNames[i]);
    if (bits.size() > 1 && (bits[1] & 0x80))
        text += (text.empty() ? u"" : u", ") + Text(u"Decipher Only");
    if (text.empty()) text = u"None";
    parts->push_back({0, text + u" (" + Hex(bits) + u")"});
    return true;
}

// BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLen INTEGER OPTIONAL }
bool FormatBasicConstraints(Reader in, Parts* parts) {
    Reader seq;
    if (!in.ReadElement(der::kSequence, &seq) || !in.empty()) return false;
    bool ca = false;
    der::Tag tag;
    if (seq.PeekTag(&tag) && tag == der::kBoolean && !seq.ReadBoolean(&ca)) return false;
    parts->push_back({0, ca ? u"Subject Type=CA" : u"Subject Type=End Entity"});
    uint64_t len;
    if (!seq.empty()) {
        if (!seq.ReadUint64(&len) || !seq.empty()) return false;
        parts->push_back({0, u"Path Length Constraint=" + Ascii(std::to_string(len))});
    } else {
        parts->push_back({0, u"Path Length Constraint=None"});
    }
    return true;
}

bool FormatAltName(Reader in, Parts* parts) {
    Reader list;
    if (!in.ReadElement(der::kSequence, &list) || !in.empty()) return false;
    return GeneralNames(list, 0, parts);
}

// GOST R 34.10-2001 / -2012 public key: an OCTET STRING of the two little-endian coordinates,
// shown as its 64 (or 128) bytes in hex, 16 to a line in the multi-line form.
bool FormatGostKey(Reader in, Parts* parts) {
    Bytes key;
    if (!in.ReadOctetString(&key) || !in.empty() || key.empty()) return false;
    for (size_t i = 0; i < key.size(); i += 16)
        parts->push_back({0, Hex(key.subspan(i, std::min<size_t>(16, key.size() - i)))});
    return true;
}

using Formatter = bool (*)(Reader in, Parts* parts);

struct FormatterEntry {
    const char* oid;
    Formatter format;
    // The one-line form joins these parts with spaces rather than ", " (pieces of one value).
    bool joined;
};

const FormatterEntry kFormatters[] = {
    {"2.5.29.37", FormatEku, false},
    {"2.5.29.14", FormatSki, false},
    {"2.5.29.35", FormatAki, false},
    {"2.5.29.31", FormatCrlDp, false},
    {"1.3.6.1.5.5.7.1.1", FormatAia, false},
    {"2.5.29.16", FormatPkup, false},
    {"2.5.29.32", FormatPolicies, false},
    {"1.2.643.100.111", FormatSubjectSignTool, false},
    {"1.2.643.100.112", FormatIssuerSignTool, false},
    {"2.5.29.15", FormatKeyUsage, false},
    {"2.5.29.19", FormatBasicConstraints, false},
    {"2.5.29.17", FormatAltName, false},
    {"2.5.29.18", FormatAltName, false},
    {"1.2.643.2.2.19", FormatGostKey, true},
    {"1.2.643.2.2.98", FormatGostKey, true},
    {"1.2.643.7.1.1.1.1", FormatGostKey, true},
    {"1.2.643.7.1.1.1.2", FormatGostKey, true},
};

Text Render(const Parts& parts, bool multi, bool joined) {
    Text out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (multi) {
            out += Text(5 * parts[i].level, u' ') + parts[i].text + u"\r\n";
        } else {
            if (i) {
                // A heading ending in ":" runs into what it heads.
                const Text& prev = parts[i - 1].text;
                out += joined ? u" " : (!prev.empty() && prev.back() == u':') ? u" " : u", ";
            }
            out += parts[i].text;
        }
    }
    return out;
}

bool IsSmallType(LPCSTR type) { return (reinterpret_cast<uintptr_t>(type) >> 16) == 0; }

}  // namespace
}  // namespace platform::crypt32

using namespace platform::crypt32;

extern "C" {

DECLSPEC_EXPORT BOOL WINAPI CryptFormatObject(DWORD dwCertEncodingType, DWORD dwFormatType,
                                              DWORD dwFormatStrType, void* pFormatStruct,
                                              LPCSTR lpszStructType, const BYTE* pbEncoded,
                                              DWORD cbEncoded, void* pbFormat, DWORD* pcbFormat) {
    if (pcbFormat == nullptr || (pbEncoded == nullptr && cbEncoded != 0)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    const bool multi = (dwFormatStrType & CRYPT_FORMAT_STR_MULTI_LINE) != 0;
    platform::der::Bytes input(pbEncoded, cbEncoded);
    const FormatterEntry* entry = nullptr;
    if (lpszStructType != nullptr && !IsSmallType(lpszStructType))
        for (const FormatterEntry& e : kFormatters)
            if (std::strcmp(e.oid, lpszStructType) == 0) entry = &e;
    Text text;
    if (entry) {
        Parts parts;
        if (!entry->format(platform::der::Reader(input), &parts)) {
            SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
            return FALSE;
        }
        text = Render(parts, multi, entry->joined);
    } else {
        // Anything else: the bytes in hex, as the platform shows what it cannot read.
        if (dwFormatStrType & CRYPT_FORMAT_STR_NO_HEX) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        text = Hex(input);
        if (multi) text += u"\r\n";
    }
    DWORD need = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
    return platform::CopyOut(text.c_str(), need, pbFormat, pcbFormat);
}

}  // extern "C"
