// CertNameToStrW on arbitrary encoded names, in the forms the reports and the certificate
// lists render. Invariants:
//   - the size query, a whole buffer and a short one agree: the whole text is the size asked
//     for, terminated at its end; a short buffer holds the text's start, terminated at its
//     end; nothing is written past the buffer, and a zero-length buffer is not written;
//   - a name that does not decode renders as the empty string with CRYPT_E_ASN1_BADTAG,
//     unless only a value's text is bad (then the renderer shows that value in hex);
//   - the rendering of a name that decodes holds every string value of it, as it is without
//     quoting and as it is or quoted ("…", inner quotes doubled) with quoting, preceded by
//     its OID and "=" in the OID form; with CR LF between RDNs and no line break in any value
//     there are exactly as many line breaks as RDNs less one; a name of one RDN renders the
//     same in both orders.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "decode_contract.h"
#include "wincrypt_encode.h"

using fuzz::Check;

namespace {

constexpr WCHAR kMark = 0x7777;

// Render: the whole text (without its terminator), the buffer contract checked on the way.
std::u16string Render(CERT_NAME_BLOB* name, DWORD type) {
    SetLastError(0);
    const DWORD n = CertNameToStrW(X509_ASN_ENCODING, name, type, nullptr, 0);
    Check(n >= 1, "a size counts the terminator");
    std::vector<WCHAR> full(n + 1, kMark);
    Check(CertNameToStrW(X509_ASN_ENCODING, name, type, full.data(), 0) == n && full[0] == kMark,
          "a zero-length buffer: the size, nothing written");
    Check(CertNameToStrW(X509_ASN_ENCODING, name, type, full.data(), n) == n,
          "a whole buffer takes the size asked for");
    Check(full[n - 1] == 0 && full[n] == kMark, "the text ends at its size");
    std::u16string text(full.data(), n - 1);
    for (DWORD k : {DWORD{1}, n / 2, n - 1}) {
        if (k == 0 || k >= n) continue;
        std::vector<WCHAR> part(k + 1, kMark);
        Check(CertNameToStrW(X509_ASN_ENCODING, name, type, part.data(), k) == k,
              "a short buffer is filled");
        Check(part[k - 1] == 0 && part[k] == kMark,
              "a short buffer is terminated, nothing past it");
        Check(text.compare(0, k - 1, part.data(), k - 1) == 0,
              "a short buffer holds the text's start");
    }
    std::vector<WCHAR> again(n, kMark);
    Check(CertNameToStrW(X509_ASN_ENCODING, name, type, again.data(), n) == n &&
              std::u16string(again.data(), n - 1) == text,
          "the same name renders the same");
    return text;
}

bool IsString(DWORD t) {
    switch (t) {
        case CERT_RDN_NUMERIC_STRING:
        case CERT_RDN_PRINTABLE_STRING:
        case CERT_RDN_TELETEX_STRING:
        case CERT_RDN_IA5_STRING:
        case CERT_RDN_VISIBLE_STRING:
        case CERT_RDN_UNIVERSAL_STRING:
        case CERT_RDN_BMP_STRING:
        case CERT_RDN_UTF8_STRING:
            return true;
        default:
            return false;
    }
}

std::u16string Quoted(const std::u16string& v) {
    std::u16string q = u"\"";
    for (char16_t c : v) {
        q += c;
        if (c == u'"') q += c;
    }
    return q + u"\"";
}

std::u16string Wide(const char* s) { return std::u16string(s, s + std::strlen(s)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    CERT_NAME_BLOB name{static_cast<DWORD>(size), const_cast<BYTE*>(data)};
    const DWORD plain[] = {
        CERT_SIMPLE_NAME_STR, CERT_OID_NAME_STR, CERT_X500_NAME_STR,
        CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_SEMICOLON_FLAG,
        CERT_X500_NAME_STR | CERT_NAME_STR_NO_PLUS_FLAG | CERT_NAME_STR_CRLF_FLAG};
    std::u16string texts[sizeof plain / sizeof *plain];
    for (size_t i = 0; i < sizeof plain / sizeof *plain; ++i) texts[i] = Render(&name, plain[i]);

    fuzz::Decoded decoded;
    if (!fuzz::Decode(X509_UNICODE_NAME, data, size, 0, &decoded)) {
        // A value whose bytes are not text of its type is refused by the decoder but shown by
        // the renderer, as '#' and its encoding in hex; any other failure renders nothing.
        if (GetLastError() == static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT) &&
            texts[2].find(u'#') != std::u16string::npos)
            return 0;
        for (const std::u16string& t : texts)
            Check(t.empty(), "a name that does not decode renders empty");
        SetLastError(0);
        Check(CertNameToStrW(X509_ASN_ENCODING, &name, CERT_X500_NAME_STR, nullptr, 0) == 1 &&
                  GetLastError() == static_cast<DWORD>(CRYPT_E_ASN1_BADTAG),
              "a name that does not decode sets CRYPT_E_ASN1_BADTAG");
        return 0;
    }
    const auto* info = decoded.as<CERT_NAME_INFO>();

    const DWORD oid_form = CERT_OID_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG;
    const std::u16string unquoted = Render(&name, oid_form);
    const std::u16string lines = Render(&name, oid_form | CERT_NAME_STR_CRLF_FLAG);
    const std::u16string quoted = texts[1];
    bool breaks = false;
    for (DWORD i = 0; i < info->cRDN; ++i) {
        for (DWORD k = 0; k < info->rgRDN[i].cRDNAttr; ++k) {
            const CERT_RDN_ATTR& a = info->rgRDN[i].rgRDNAttr[k];
            if (!IsString(a.dwValueType)) continue;
            const std::u16string v(reinterpret_cast<const WCHAR*>(a.Value.pbData),
                                   a.Value.cbData / sizeof(WCHAR));
            breaks = breaks || v.find_first_of(u"\r\n") != std::u16string::npos;
            const std::u16string prefix = Wide(a.pszObjId) + u"=";
            Check(unquoted.find(prefix + v) != std::u16string::npos,
                  "an unquoted rendering holds OID=value");
            Check(quoted.find(prefix + v) != std::u16string::npos ||
                      quoted.find(prefix + Quoted(v)) != std::u16string::npos,
                  "a quoting rendering holds OID=value, as it is or quoted");
        }
    }
    if (!breaks && info->cRDN > 0) {
        size_t count = 0;
        for (size_t p = lines.find(u"\r\n"); p != std::u16string::npos;
             p = lines.find(u"\r\n", p + 2))
            ++count;
        Check(count == info->cRDN - 1, "one line per RDN");
    }
    if (info->cRDN == 1)
        Check(Render(&name, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG) == texts[2],
              "one RDN in either order");
    return 0;
}
