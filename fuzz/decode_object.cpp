// The structure decoders the control's reports reach, and CryptFormatObject, on arbitrary
// bytes. The first byte picks what is read (below 16: a structure type of kTypes; from 16 on:
// a formatter OID of kFormats), the rest is the DER.
// Invariants, besides each call's buffer contract (decode_contract.h):
//   - copying and no-copy decodes agree; every pointer of a copying decode lies in its block,
//     every value of a no-copy decode in its block or the input;
//   - what decodes writes back through CryptEncodeObject: to the input itself, or (for a form
//     DER does not write) to one that decodes to the same content — a key usage to the same
//     bits — and writes back to itself; the encoder refuses only strings outside their
//     alphabet and the name kinds it does not build;
//   - CryptFormatObject's size query, sized call and short buffer agree, its text is
//     terminated where its size says, multi-line text ends in CR LF, and a value of key usage,
//     enhanced key usage or alternative names that decodes is also formatted.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "decode_contract.h"
#include "wincrypt_encode.h"
#include "wincrypt_format.h"

using fuzz::Check;
using fuzz::Decode;
using fuzz::Decoded;
using fuzz::Encode;
using fuzz::Hex;
using fuzz::Inside;

namespace {

const LPCSTR kTypes[] = {X509_NAME,
                         X509_UNICODE_NAME,
                         X509_EXTENSIONS,
                         szOID_KEY_USAGE,
                         szOID_ENHANCED_KEY_USAGE,
                         szOID_SUBJECT_ALT_NAME2,
                         X509_CERT,
                         X509_BITS};

const char* const kFormats[] = {
    "2.5.29.37",         "2.5.29.14",      "2.5.29.35",      "2.5.29.31",
    "1.3.6.1.5.5.7.1.1", "2.5.29.16",      "2.5.29.32",      "1.2.643.100.111",
    "1.2.643.100.112",   "2.5.29.15",      "2.5.29.19",      "2.5.29.17",
    "2.5.29.18",         "1.2.643.2.2.19", "1.2.643.2.2.98", "1.2.3.4"};

// Is: the same structure type, a small-integer type or an OID string.
bool Is(LPCSTR a, LPCSTR b) {
    const bool sa = reinterpret_cast<uintptr_t>(a) < 0x10000,
               sb = reinterpret_cast<uintptr_t>(b) < 0x10000;
    return sa || sb ? a == b : std::strcmp(a, b) == 0;
}

// Where a pointer of a decode may lie: its block, or (no-copy) the input too.
struct Where {
    const Decoded& d;
    const BYTE* input;
    size_t size;
    bool nocopy;
    bool Value(const void* p, size_t n) const {
        return d.Holds(p, n) || (nocopy && Inside(p, n, input, size));
    }
    bool Text(const char* s) const {
        for (size_t i = 0;; ++i) {
            if (!d.Holds(s + i, 1)) return false;
            if (s[i] == 0) return true;
        }
    }
    bool Wide(const WCHAR* s) const {
        for (size_t i = 0;; ++i) {
            if (!d.Holds(s + i, sizeof(WCHAR))) return false;
            if (s[i] == 0) return true;
        }
    }
};

void CheckName(const CERT_NAME_INFO& name, const Where& w) {
    Check(name.cRDN == 0 || w.d.Holds(name.rgRDN, name.cRDN * sizeof(CERT_RDN)),
          "RDNs in the block");
    for (DWORD i = 0; i < name.cRDN; ++i) {
        const CERT_RDN& rdn = name.rgRDN[i];
        Check(rdn.cRDNAttr > 0 && w.d.Holds(rdn.rgRDNAttr, rdn.cRDNAttr * sizeof(CERT_RDN_ATTR)),
              "attributes of an RDN in the block");
        for (DWORD k = 0; k < rdn.cRDNAttr; ++k) {
            const CERT_RDN_ATTR& a = rdn.rgRDNAttr[k];
            Check(w.Text(a.pszObjId), "an attribute OID in the block");
            Check(w.Value(a.Value.pbData, a.Value.cbData), "an attribute value where it may lie");
        }
    }
}

void CheckPointers(LPCSTR type, const Decoded& d, const Where& w) {
    if (Is(type, X509_NAME) || Is(type, X509_UNICODE_NAME)) {
        CheckName(*d.as<CERT_NAME_INFO>(), w);
    } else if (Is(type, X509_EXTENSIONS)) {
        const auto* e = d.as<CERT_EXTENSIONS>();
        for (DWORD i = 0; i < e->cExtension; ++i)
            Check(w.Text(e->rgExtension[i].pszObjId) &&
                      w.Value(e->rgExtension[i].Value.pbData, e->rgExtension[i].Value.cbData),
                  "an extension where it may lie");
    } else if (Is(type, szOID_KEY_USAGE) || Is(type, X509_BITS)) {
        const auto* b = d.as<CRYPT_BIT_BLOB>();
        Check(w.Value(b->pbData, b->cbData) && b->cUnusedBits < 8 &&
                  (b->cbData > 0 || b->cUnusedBits == 0),
              "bits where they may lie");
    } else if (Is(type, szOID_ENHANCED_KEY_USAGE)) {
        const auto* u = d.as<CERT_ENHKEY_USAGE>();
        for (DWORD i = 0; i < u->cUsageIdentifier; ++i)
            Check(w.Text(u->rgpszUsageIdentifier[i]), "a usage OID");
    } else if (Is(type, szOID_SUBJECT_ALT_NAME2)) {
        const auto* a = d.as<CERT_ALT_NAME_INFO>();
        for (DWORD i = 0; i < a->cAltEntry; ++i) {
            const CERT_ALT_NAME_ENTRY& e = a->rgAltEntry[i];
            switch (e.dwAltNameChoice) {
                case CERT_ALT_NAME_OTHER_NAME:
                    Check(w.d.Holds(e.pOtherName, sizeof *e.pOtherName) &&
                              w.Text(e.pOtherName->pszObjId) &&
                              w.Value(e.pOtherName->Value.pbData, e.pOtherName->Value.cbData),
                          "an other name");
                    break;
                case CERT_ALT_NAME_RFC822_NAME:
                case CERT_ALT_NAME_DNS_NAME:
                case CERT_ALT_NAME_URL:
                    Check(w.Wide(e.pwszRfc822Name), "a text name");
                    break;
                case CERT_ALT_NAME_DIRECTORY_NAME:
                    Check(w.Value(e.DirectoryName.pbData, e.DirectoryName.cbData),
                          "a directory name");
                    break;
                case CERT_ALT_NAME_IP_ADDRESS:
                    Check(w.Value(e.IPAddress.pbData, e.IPAddress.cbData), "an address");
                    break;
                case CERT_ALT_NAME_REGISTERED_ID:
                    Check(w.Text(e.pszRegisteredID), "a registered id");
                    break;
                default:
                    break;
            }
        }
    } else if (Is(type, X509_CERT)) {
        const auto* s = d.as<CERT_SIGNED_CONTENT_INFO>();
        Check(w.Value(s->ToBeSigned.pbData, s->ToBeSigned.cbData) &&
                  w.Value(s->Signature.pbData, s->Signature.cbData) &&
                  w.Text(s->SignatureAlgorithm.pszObjId),
              "the signed parts where they may lie");
    }
}

bool Bit(const CRYPT_BIT_BLOB* x, DWORD i) {
    return i / 8 < x->cbData && i < 8 * x->cbData - x->cUnusedBits &&
           ((x->pbData[i / 8] >> (7 - i % 8)) & 1);
}

// Content: what a decoded structure says, in one string, with the order a SET OF does not
// fix sorted away.
std::string Content(LPCSTR type, const Decoded& d) {
    std::string out;
    if (Is(type, X509_NAME) || Is(type, X509_UNICODE_NAME)) {
        const auto* name = d.as<CERT_NAME_INFO>();
        for (DWORD i = 0; i < name->cRDN; ++i) {
            std::vector<std::string> attrs;
            for (DWORD k = 0; k < name->rgRDN[i].cRDNAttr; ++k) {
                const CERT_RDN_ATTR& a = name->rgRDN[i].rgRDNAttr[k];
                attrs.push_back(std::string(a.pszObjId) + "|" + std::to_string(a.dwValueType) +
                                "|" + Hex(a.Value.pbData, a.Value.cbData));
            }
            std::sort(attrs.begin(), attrs.end());
            out += "{";
            for (const std::string& a : attrs) out += a + ";";
            out += "}";
        }
    } else if (Is(type, X509_EXTENSIONS)) {
        const auto* e = d.as<CERT_EXTENSIONS>();
        for (DWORD i = 0; i < e->cExtension; ++i)
            out += std::string(e->rgExtension[i].pszObjId) + "|" +
                   (e->rgExtension[i].fCritical ? "1|" : "0|") +
                   Hex(e->rgExtension[i].Value.pbData, e->rgExtension[i].Value.cbData) + ";";
    } else if (Is(type, szOID_ENHANCED_KEY_USAGE)) {
        const auto* u = d.as<CERT_ENHKEY_USAGE>();
        for (DWORD i = 0; i < u->cUsageIdentifier; ++i)
            out += std::string(u->rgpszUsageIdentifier[i]) + ";";
    } else if (Is(type, X509_BITS) || Is(type, szOID_KEY_USAGE)) {
        const auto* b = d.as<CRYPT_BIT_BLOB>();
        out = std::to_string(b->cUnusedBits) + "|" + Hex(b->pbData, b->cbData);
    } else if (Is(type, X509_CERT)) {
        const auto* c = d.as<CERT_SIGNED_CONTENT_INFO>();
        out =
            Hex(c->ToBeSigned.pbData, c->ToBeSigned.cbData) + "|" +
            std::string(c->SignatureAlgorithm.pszObjId ? c->SignatureAlgorithm.pszObjId : "") +
            "|" +
            Hex(c->SignatureAlgorithm.Parameters.pbData, c->SignatureAlgorithm.Parameters.cbData) +
            "|" + std::to_string(c->Signature.cUnusedBits) + "|" +
            Hex(c->Signature.pbData, c->Signature.cbData);
    } else if (Is(type, szOID_SUBJECT_ALT_NAME2)) {
        const auto* a = d.as<CERT_ALT_NAME_INFO>();
        for (DWORD i = 0; i < a->cAltEntry; ++i) {
            const CERT_ALT_NAME_ENTRY& e = a->rgAltEntry[i];
            out += std::to_string(e.dwAltNameChoice) + "|";
            switch (e.dwAltNameChoice) {
                case CERT_ALT_NAME_OTHER_NAME:
                    out += std::string(e.pOtherName->pszObjId) + "|" +
                           Hex(e.pOtherName->Value.pbData, e.pOtherName->Value.cbData);
                    break;
                case CERT_ALT_NAME_RFC822_NAME:
                case CERT_ALT_NAME_DNS_NAME:
                case CERT_ALT_NAME_URL:
                    out += Hex(e.pwszURL,
                               std::char_traits<char16_t>::length(e.pwszURL) * sizeof(WCHAR));
                    break;
                case CERT_ALT_NAME_DIRECTORY_NAME:
                    out += Hex(e.DirectoryName.pbData, e.DirectoryName.cbData);
                    break;
                case CERT_ALT_NAME_IP_ADDRESS:
                    out += Hex(e.IPAddress.pbData, e.IPAddress.cbData);
                    break;
                case CERT_ALT_NAME_REGISTERED_ID:
                    out += e.pszRegisteredID;
                    break;
                default:
                    break;
            }
            out += ";";
        }
    }
    return out;
}

bool StringError(DWORD err) {
    return err == static_cast<DWORD>(CRYPT_E_INVALID_NUMERIC_STRING) ||
           err == static_cast<DWORD>(CRYPT_E_INVALID_PRINTABLE_STRING) ||
           err == static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING);
}

// HasNarrowType: a value of a type written with a narrow alphabet only.
bool HasNarrowType(const Decoded& d) {
    const auto* name = d.as<CERT_NAME_INFO>();
    for (DWORD i = 0; i < name->cRDN; ++i)
        for (DWORD k = 0; k < name->rgRDN[i].cRDNAttr; ++k)
            switch (name->rgRDN[i].rgRDNAttr[k].dwValueType) {
                case CERT_RDN_VISIBLE_STRING:
                case CERT_RDN_TELETEX_STRING:
                case CERT_RDN_VIDEOTEX_STRING:
                case CERT_RDN_GRAPHIC_STRING:
                case CERT_RDN_GENERAL_STRING:
                    return true;
                default:
                    break;
            }
    return false;
}

void CheckWritesBack(LPCSTR type, const Decoded& d, const BYTE* data, size_t size) {
    if (Is(type, X509_CERT)) return;  // no encoder: CryptSignAndEncodeCertificate signs anew
    std::vector<BYTE> out;
    if (!Encode(type, d.block.data(), &out)) {
        const DWORD err = GetLastError();
        // The decoder keeps a string's bytes whatever its alphabet; the encoder checks it (and
        // writes the Latin-1 and visible types only with their own characters, while a T.61
        // value that is valid UTF-8 reads as UTF-8). X.400 and EDI names are read but not
        // written.
        Check(
            ((Is(type, X509_NAME) || Is(type, X509_UNICODE_NAME)) &&
             (StringError(err) || (err == static_cast<DWORD>(E_INVALIDARG) && HasNarrowType(d)))) ||
                (Is(type, szOID_SUBJECT_ALT_NAME2) && err == static_cast<DWORD>(E_INVALIDARG)),
            "what decodes encodes");
        return;
    }
    Decoded back;
    Check(Decode(type, out.data(), out.size(), 0, &back), "what is written decodes");
    if (Is(type, szOID_KEY_USAGE)) {
        const auto *a = d.as<CRYPT_BIT_BLOB>(), *b = back.as<CRYPT_BIT_BLOB>();
        for (DWORD i = 0; i < 8 * std::max(a->cbData, b->cbData); ++i)
            Check(Bit(a, i) == Bit(b, i), "key usage keeps its bits through the encoder");
        return;
    }
    if (out.size() == size && std::memcmp(out.data(), data, size) == 0) return;
    // Not the input: the reader took a form DER does not write (a SET OF out of order, an
    // explicit default). The content must be the same all the same, and the written form is a
    // fixed point.
    Check(Content(type, d) == Content(type, back), "what is written back says the same");
    std::vector<BYTE> twice;
    Check(Encode(type, back.block.data(), &twice) && twice == out, "the written form is stable");
}

void CheckFormat(LPCSTR oid, const BYTE* data, size_t size) {
    for (DWORD form : {DWORD{0}, DWORD{CRYPT_FORMAT_STR_MULTI_LINE}}) {
        DWORD need = 0;
        SetLastError(0);
        const BOOL ok = CryptFormatObject(fuzz::kEncoding, 0, form, nullptr, oid, data, DWORD(size),
                                          nullptr, &need);
        if (!ok) {
            Check(GetLastError() != 0, "a formatting failure carries an error");
            if (std::strcmp(oid, "2.5.29.15") == 0 || std::strcmp(oid, "2.5.29.37") == 0 ||
                std::strcmp(oid, "2.5.29.17") == 0) {
                Decoded d;
                Check(!Decode(oid, data, size, 0, &d), "a value that decodes is formatted");
            }
            continue;
        }
        Check(need >= sizeof(WCHAR) && need % sizeof(WCHAR) == 0,
              "a text size in whole characters");
        std::vector<WCHAR> text(need / sizeof(WCHAR) + 1, 0x7777);
        DWORD small = need - 1;
        Check(!CryptFormatObject(fuzz::kEncoding, 0, form, nullptr, oid, data, DWORD(size),
                                 text.data(), &small) &&
                  GetLastError() == ERROR_MORE_DATA && small == need,
              "a format buffer one byte short gives ERROR_MORE_DATA");
        DWORD got = need;
        Check(CryptFormatObject(fuzz::kEncoding, 0, form, nullptr, oid, data, DWORD(size),
                                text.data(), &got) &&
                  got == need,
              "the sized format writes the size it asked for");
        const size_t chars = need / sizeof(WCHAR) - 1;
        Check(text[chars] == 0 && text[chars + 1] == 0x7777, "the text ends where its size says");
        if (form == CRYPT_FORMAT_STR_MULTI_LINE && chars > 0)
            Check(chars >= 2 && text[chars - 2] == u'\r' && text[chars - 1] == u'\n',
                  "multi-line text ends in CR LF");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    const BYTE pick = data[0];
    const BYTE* der = data + 1;
    const size_t n = size - 1;
    if (pick >= 16) {
        CheckFormat(kFormats[(pick - 16) % (sizeof kFormats / sizeof *kFormats)], der, n);
        return 0;
    }
    const LPCSTR type = kTypes[pick % (sizeof kTypes / sizeof *kTypes)];
    Decoded copied, pointing;
    const bool ok = Decode(type, der, n, 0, &copied);
    Check(Decode(type, der, n, CRYPT_DECODE_NOCOPY_FLAG, &pointing) == ok,
          "copy and no-copy agree");
    if (!ok) return 0;
    Check(Content(type, copied) == Content(type, pointing), "copy and no-copy say the same");
    CheckPointers(type, copied, Where{copied, der, n, false});
    CheckPointers(type, pointing, Where{pointing, der, n, true});
    CheckWritesBack(type, copied, der, n);
    CheckWritesBack(type, pointing, der, n);
    return 0;
}
