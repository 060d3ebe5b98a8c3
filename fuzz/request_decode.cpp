// PKCS#10 requests on arbitrary bytes, decoded as the request report reads a page's request:
// X509_CERT around X509_CERT_REQUEST_TO_BE_SIGNED, then each extension-request attribute as
// X509_EXTENSIONS and the key usage, enhanced key usage and alternative name extensions in it.
// Invariants, besides each call's buffer contract (decode_contract.h):
//   - the copying and the no-copy decodes agree, and every value of a no-copy decode lies in
//     the input, every value of a copying one in its own block;
//   - a request that decodes writes back, through CryptEncodeObject, to its toBeSigned bytes
//     — or, for attributes out of SET OF order, to a request that says the same and writes
//     back to itself — and every extension list writes back exactly (or, with an explicit
//     critical FALSE, to a list that says the same and writes back to itself), as does every
//     enhanced key usage or alternative name value (but a text name holding a NUL, which comes
//     back cut there);
//   - a key usage writes back as its canonical named bit list, which reads as the same bits.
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

bool Same(const std::vector<BYTE>& a, const BYTE* b, size_t n) {
    return a.size() == n && (n == 0 || std::memcmp(a.data(), b, n) == 0);
}

bool IsExtensionsAttribute(LPCSTR oid) {
    return std::strcmp(oid, "1.3.6.1.4.1.311.2.1.14") == 0 ||
           std::strcmp(oid, "1.2.840.113549.1.9.14") == 0;
}

// Where every value of a request info lies: in [base, base + size).
void CheckRequestInside(const CERT_REQUEST_INFO& info, const void* base, size_t size) {
    Check(Inside(info.Subject.pbData, info.Subject.cbData, base, size), "the subject lies inside");
    const CERT_PUBLIC_KEY_INFO& key = info.SubjectPublicKeyInfo;
    Check(Inside(key.PublicKey.pbData, key.PublicKey.cbData, base, size),
          "the public key lies inside");
    Check(Inside(key.Algorithm.Parameters.pbData, key.Algorithm.Parameters.cbData, base, size),
          "the key parameters lie inside");
    for (DWORD i = 0; i < info.cAttribute; ++i)
        for (DWORD k = 0; k < info.rgAttribute[i].cValue; ++k)
            Check(Inside(info.rgAttribute[i].rgValue[k].pbData,
                         info.rgAttribute[i].rgValue[k].cbData, base, size),
                  "an attribute value lies inside");
}

// Content: what a request info says, with the order its SET OFs do not fix sorted away.
std::string Content(const CERT_REQUEST_INFO& info) {
    const CERT_PUBLIC_KEY_INFO& key = info.SubjectPublicKeyInfo;
    std::string out = std::to_string(info.dwVersion) + "|" +
                      Hex(info.Subject.pbData, info.Subject.cbData) + "|" + key.Algorithm.pszObjId +
                      "|" + Hex(key.Algorithm.Parameters.pbData, key.Algorithm.Parameters.cbData) +
                      "|" + std::to_string(key.PublicKey.cUnusedBits) + "|" +
                      Hex(key.PublicKey.pbData, key.PublicKey.cbData);
    std::vector<std::string> attrs;
    for (DWORD i = 0; i < info.cAttribute; ++i) {
        std::vector<std::string> values;
        for (DWORD k = 0; k < info.rgAttribute[i].cValue; ++k)
            values.push_back(
                Hex(info.rgAttribute[i].rgValue[k].pbData, info.rgAttribute[i].rgValue[k].cbData));
        std::sort(values.begin(), values.end());
        std::string a = info.rgAttribute[i].pszObjId;
        for (const std::string& v : values) a += "|" + v;
        attrs.push_back(a);
    }
    std::sort(attrs.begin(), attrs.end());
    for (const std::string& a : attrs) out += "{" + a + "}";
    return out;
}

std::string ExtensionsContent(const CERT_EXTENSIONS& e) {
    std::string out;
    for (DWORD i = 0; i < e.cExtension; ++i)
        out += std::string(e.rgExtension[i].pszObjId) +
               (e.rgExtension[i].fCritical ? "|1|" : "|0|") +
               Hex(e.rgExtension[i].Value.pbData, e.rgExtension[i].Value.cbData) + ";";
    return out;
}

// One extension of the list, read as the report reads it, and written back.
void CheckExtension(const CERT_EXTENSION& ext) {
    const BYTE* v = ext.Value.pbData;
    const size_t n = ext.Value.cbData;
    Decoded d;
    std::vector<BYTE> again;
    if (std::strcmp(ext.pszObjId, szOID_KEY_USAGE) == 0) {
        if (!Decode(ext.pszObjId, v, n, 0, &d)) return;
        const auto* bits = d.as<CRYPT_BIT_BLOB>();
        Check(d.Holds(bits->pbData, bits->cbData) && bits->cUnusedBits < 8,
              "key usage bits in the block");
        Check(Encode(ext.pszObjId, bits, &again), "decoded key usage encodes");
        Decoded back;
        Check(Decode(ext.pszObjId, again.data(), again.size(), 0, &back),
              "canonical key usage decodes");
        const auto* b = back.as<CRYPT_BIT_BLOB>();
        // Equal as bit sets: the trailing zero bits a canonical list drops change nothing.
        for (DWORD i = 0; i < 8 * std::max(bits->cbData, b->cbData); ++i) {
            auto bit = [](const CRYPT_BIT_BLOB* x, DWORD k) {
                return k / 8 < x->cbData && k < 8 * x->cbData - x->cUnusedBits &&
                       (x->pbData[k / 8] >> (7 - k % 8)) & 1;
            };
            Check(bit(bits, i) == bit(b, i), "key usage keeps its bits through the encoder");
        }
    } else if (std::strcmp(ext.pszObjId, szOID_ENHANCED_KEY_USAGE) == 0) {
        if (!Decode(ext.pszObjId, v, n, 0, &d)) return;
        const auto* eku = d.as<CERT_ENHKEY_USAGE>();
        for (DWORD i = 0; i < eku->cUsageIdentifier; ++i)
            Check(d.Holds(eku->rgpszUsageIdentifier[i],
                          std::strlen(eku->rgpszUsageIdentifier[i]) + 1),
                  "usage identifiers in the block");
        Check(Encode(ext.pszObjId, eku, &again) && Same(again, v, n),
              "enhanced key usage writes back exactly");
    } else if (std::strcmp(ext.pszObjId, szOID_SUBJECT_ALT_NAME2) == 0) {
        if (!Decode(ext.pszObjId, v, n, 0, &d)) return;
        const auto* alt = d.as<CERT_ALT_NAME_INFO>();
        for (DWORD i = 0; i < alt->cAltEntry; ++i) {
            const CERT_ALT_NAME_ENTRY& e = alt->rgAltEntry[i];
            if (e.dwAltNameChoice == CERT_ALT_NAME_OTHER_NAME)
                Check(d.Holds(e.pOtherName, sizeof *e.pOtherName) &&
                          d.Holds(e.pOtherName->Value.pbData, e.pOtherName->Value.cbData),
                      "an other name in the block");
            if (e.dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME) {
                size_t len = 0;
                while (d.Holds(e.pwszRfc822Name + len, sizeof(WCHAR)) && e.pwszRfc822Name[len] != 0)
                    ++len;
                Check(d.Holds(e.pwszRfc822Name, (len + 1) * sizeof(WCHAR)),
                      "an RFC 822 name ends in the block");
            }
        }
        // The encoder refuses the kinds it does not build (X.400, EDI); anything it writes is
        // the input itself.
        // the input itself, unless a text name held a NUL and comes back cut there.
        if (Encode(ext.pszObjId, alt, &again))
            Check(Same(again, v, n) || std::memchr(v, 0, n) != nullptr,
                  "an alternative name writes back exactly");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    Decoded outer, outer_copy;
    const bool ok = Decode(X509_CERT, data, size, CRYPT_DECODE_NOCOPY_FLAG, &outer);
    Check(Decode(X509_CERT, data, size, 0, &outer_copy) == ok, "X509_CERT: copy and no-copy agree");
    if (!ok) return 0;
    const auto* sci = outer.as<CERT_SIGNED_CONTENT_INFO>();
    const auto* sci_copy = outer_copy.as<CERT_SIGNED_CONTENT_INFO>();
    Check(Inside(sci->ToBeSigned.pbData, sci->ToBeSigned.cbData, data, size) &&
              Inside(sci->Signature.pbData, sci->Signature.cbData, data, size),
          "no-copy toBeSigned and signature lie in the input");
    Check(outer_copy.Holds(sci_copy->ToBeSigned.pbData, sci_copy->ToBeSigned.cbData) &&
              sci_copy->ToBeSigned.cbData == sci->ToBeSigned.cbData &&
              std::memcmp(sci_copy->ToBeSigned.pbData, sci->ToBeSigned.pbData,
                          sci->ToBeSigned.cbData) == 0,
          "the copied toBeSigned is the same bytes, in its block");
    Check(std::strcmp(sci->SignatureAlgorithm.pszObjId, sci_copy->SignatureAlgorithm.pszObjId) == 0,
          "the same signature algorithm");

    const BYTE* tbs = sci->ToBeSigned.pbData;
    const size_t tbs_size = sci->ToBeSigned.cbData;
    Decoded req, req_copy;
    const bool req_ok =
        Decode(X509_CERT_REQUEST_TO_BE_SIGNED, tbs, tbs_size, CRYPT_DECODE_NOCOPY_FLAG, &req);
    Check(Decode(X509_CERT_REQUEST_TO_BE_SIGNED, tbs, tbs_size, 0, &req_copy) == req_ok,
          "request info: copy and no-copy agree");
    if (!req_ok) return 0;
    const auto* info = req.as<CERT_REQUEST_INFO>();
    CheckRequestInside(*info, data, size);
    CheckRequestInside(*req_copy.as<CERT_REQUEST_INFO>(), req_copy.block.data(), req_copy.size);

    std::vector<BYTE> written, written_copy;
    Check(Encode(X509_CERT_REQUEST_TO_BE_SIGNED, info, &written), "a decoded request info encodes");
    Check(Encode(X509_CERT_REQUEST_TO_BE_SIGNED, req_copy.as<CERT_REQUEST_INFO>(), &written_copy) &&
              written_copy == written,
          "the copied request info writes the same bytes");
    if (!Same(written, tbs, tbs_size)) {
        // A form DER does not write (attributes or values out of SET OF order): the written
        // request says the same and is a fixed point.
        Decoded back;
        std::vector<BYTE> twice;
        Check(Decode(X509_CERT_REQUEST_TO_BE_SIGNED, written.data(), written.size(), 0, &back) &&
                  Content(*back.as<CERT_REQUEST_INFO>()) == Content(*info),
              "a request info written back says the same");
        Check(Encode(X509_CERT_REQUEST_TO_BE_SIGNED, back.as<CERT_REQUEST_INFO>(), &twice) &&
                  twice == written,
              "a written request info is stable");
    }

    for (DWORD i = 0; i < info->cAttribute; ++i) {
        const CRYPT_ATTRIBUTE& attr = info->rgAttribute[i];
        if (!IsExtensionsAttribute(attr.pszObjId) || attr.cValue == 0) continue;
        Decoded list;
        const CRYPT_ATTR_BLOB& value = attr.rgValue[0];
        if (!Decode(attr.pszObjId, value.pbData, value.cbData, CRYPT_DECODE_NOCOPY_FLAG, &list))
            continue;
        const auto* exts = list.as<CERT_EXTENSIONS>();
        for (DWORD k = 0; k < exts->cExtension; ++k) {
            const CERT_EXTENSION& ext = exts->rgExtension[k];
            Check(Inside(ext.Value.pbData, ext.Value.cbData, value.pbData, value.cbData),
                  "a no-copy extension value lies in its attribute");
            CheckExtension(ext);
        }
        std::vector<BYTE> back;
        Check(Encode(X509_EXTENSIONS, exts, &back), "a decoded extension list encodes");
        if (!Same(back, value.pbData, value.cbData)) {
            // An explicit critical FALSE is read as issuers write it and left out when written:
            // the list written back says the same and is a fixed point.
            Decoded again;
            std::vector<BYTE> twice;
            Check(Decode(X509_EXTENSIONS, back.data(), back.size(), 0, &again) &&
                      ExtensionsContent(*again.as<CERT_EXTENSIONS>()) == ExtensionsContent(*exts),
                  "an extension list written back says the same");
            Check(Encode(X509_EXTENSIONS, again.as<CERT_EXTENSIONS>(), &twice) && twice == back,
                  "a written extension list is stable");
        }
    }
    return 0;
}
