// The control's reports on outside text, through IDispatch on the control from Morvell.ocx in
// a throw-away profile: RequestParser, CertChecker and CertPrint. The first byte picks the
// method (its value mod 3) and the form of the rest: below 0x80 the rest is DER, which goes in
// as Base64 lines as a page sends it; from 0x80 on the rest is the script's text itself.
// Invariants:
//   - every call answers S_OK with a string that starts and ends as its report does;
//   - the report is the reduced one (head and tail only) exactly when the control's own
//     decoders refuse the bytes — the request's X509_CERT or its request info (or a version
//     past 3, without a message), or the certificate context — and then exactly one message
//     was shown; every message shown is one of the report's own;
//   - every report is well-formed XML, whatever the input (values XML cannot hold show as
//     U+FFFD), read as a page's parser reads it: UTF-16 text, whatever its declaration says;
//   - each DN element of a full report (the request's subject; a certificate's subject and
//     issuer) is well-formed XML on its own, and for every name without characters XML cannot
//     hold its Value reads back as the name's one-line OID text (but for line breaks, which
//     XML reads back as LF).
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/ScriptData.h"
#include "control_host.h"
#include "windows.h"
#include "wincrypt.h"
#include "wincrypt_format.h"

namespace {

using fuzz::Base64Lines;
using fuzz::Check;
using fuzz::g_boxes;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

bool DecodesAs(LPCSTR type, const BYTE* p, size_t n, std::vector<uint64_t>* block) {
    DWORD need = 0;
    if (!CryptDecodeObject(kEncoding, type, p, DWORD(n), CRYPT_DECODE_NOCOPY_FLAG, nullptr, &need))
        return false;
    block->assign(need / 8 + 1, 0);
    return CryptDecodeObject(kEncoding, type, p, DWORD(n), CRYPT_DECODE_NOCOPY_FLAG, block->data(),
                             &need) != FALSE;
}

std::u16string NameText(const CERT_NAME_BLOB& name) {
    CERT_NAME_BLOB b = name;
    const DWORD type = CERT_OID_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG;
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, &b, type, nullptr, 0);
    std::vector<WCHAR> text(n);
    CertNameToStrW(X509_ASN_ENCODING, &b, type, text.data(), n);
    return std::u16string(text.data());
}

// Renderable: how much a name text's DN element can be held to, beyond being well-formed.
// kNone for a character XML cannot hold (control characters other than line breaks and tabs,
// unpaired surrogates, U+FFFE, U+FFFF), which the report shows as U+FFFD; kWellFormed for a
// name with a line break or a tab — its RDN lines are cut
// at each LF with the character before it, so they say little, and XML reads its CR LF back as
// LF — yet the element stays well-formed; kExact otherwise: the Value reads back as the text.
enum class Renderable { kNone, kWellFormed, kExact };
Renderable RenderableAs(const std::u16string& s) {
    Renderable r = Renderable::kExact;
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c == u'\r' || c == u'\n' || c == u'\t') {
            r = Renderable::kWellFormed;
            continue;
        }
        if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) return Renderable::kNone;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF)
                return Renderable::kNone;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return Renderable::kNone;
        }
    }
    return r;
}

// CheckDn: the DN element that starts at `at` in the report, for `name`; the position after it.
size_t CheckDn(const std::u16string& report, size_t at, const CERT_NAME_BLOB& name) {
    static const std::u16string kOpen = u"    <DN>\r\n", kClose = u"    </DN>\r\n";
    Check(report.compare(at, kOpen.size(), kOpen) == 0, "a DN element where the report has it");
    const size_t end = report.find(kClose, at);
    Check(end != std::u16string::npos, "a DN element ends");
    const std::u16string text = NameText(name);
    const Renderable renderable = RenderableAs(text);
    const std::string xml = platform::Utf8FromWide(report.substr(at, end + kClose.size() - at));
    xmlDocPtr doc = xmlReadMemory(xml.data(), int(xml.size()), "dn.xml", "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    Check(doc != nullptr, "a DN element is well-formed XML");
    xmlNodePtr root = xmlDocGetRootElement(doc);
    xmlNodePtr value = root ? root->children : nullptr;
    while (value && value->type != XML_ELEMENT_NODE) value = value->next;
    Check(value && xmlStrcmp(value->name, BAD_CAST "Value") == 0,
          "a DN element starts with its Value");
    xmlChar* got = xmlNodeGetContent(value);
    const std::u16string read =
        platform::WideFromUtf8(reinterpret_cast<const char*>(got), std::strlen((const char*)got));
    xmlFree(got);
    xmlFreeDoc(doc);
    if (renderable == Renderable::kExact)
        Check(read == text, "a DN Value reads back as the name's text");
    return end + kClose.size();
}

// CheckWellFormed: the whole report parses.
void CheckWellFormed(const std::u16string& report) {
    const std::string xml = platform::Utf8FromWide(report);
    xmlDocPtr doc = xmlReadMemory(
        xml.data(), int(xml.size()), "report.xml", "UTF-8",
        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC);
    Check(doc != nullptr, "a report is well-formed XML");
    xmlFreeDoc(doc);
}

bool KnownBox(const std::u16string& b) {
    static const char16_t* const kTexts[] = {u"Ошибка декодирования BASE64",
                                             u"Ошибка декодирования запроса",
                                             u"Ошибка декодирования содержимого запроса",
                                             u"Ошибка декодирования расширений запроса",
                                             u"Ошибка декодирования улучшенного ключа",
                                             u"Ошибка декодирования дополнительного имени",
                                             u"Ошибка получения контекста сертификата",
                                             u"Ошибка получения сонтекста сертификата"};
    for (const char16_t* t : kTexts)
        if (b == t) return true;
    return false;
}

const std::u16string kRequestHead =
    u"<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n  <Request>\r\n"
    u"    <ContainerName></ContainerName>\r\n    <OpenKey>\r\n      <ALG_ID></ALG_ID>\r\n"
    u"      <Flags></Flags>\r\n    </OpenKey>\r\n";
const std::u16string kRequestTail = u"  </Request>\r\n</root>";
const std::u16string kCertHead =
    u"<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n  <Certificate>\r\n";
const std::u16string kCertReduced = kCertHead + u"  </Certificate>\r\n</root>";

bool StartsEnds(const std::u16string& s, const std::u16string& head, const std::u16string& tail) {
    return s.size() >= head.size() + tail.size() && s.compare(0, head.size(), head) == 0 &&
           s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 16384) return 0;
    morvell::ScriptHost* host = fuzz::Host([] {});
    const int method = data[0] % 3;
    const bool raw = data[0] >= 0x80;
    const BYTE* der = data + 1;
    const size_t n = size - 1;
    const std::u16string text =
        raw ? platform::WideFromUtf8(reinterpret_cast<const char*>(der), n) : Base64Lines(der, n);
    static const char16_t* const kMethods[] = {u"RequestParser", u"CertChecker", u"CertPrint"};

    g_boxes.clear();
    morvell::CallOutcome out = host->Call(kMethods[method], {morvell::CallArg::String(text)});
    Check(out.hr == S_OK && out.type == VT_BSTR, "a report is a string");
    const std::u16string& report = out.text;
    for (const std::u16string& b : g_boxes) Check(KnownBox(b), "only the report's own messages");
    CheckWellFormed(report);

    // The bytes the control read: for raw text its own reading, which may refuse the text.
    std::vector<BYTE> bytes(der, der + n);
    bool readable = true;
    if (raw) {
        std::u16string z(text.c_str());  // the script's string up to its first NUL
        readable = DecodeBase64Text(z.c_str(), &bytes);
    }

    if (method == 0) {
        Check(StartsEnds(report, kRequestHead, kRequestTail), "a request report's head and tail");
        const bool reduced = report.size() == kRequestHead.size() + kRequestTail.size();
        std::vector<uint64_t> signed_block, info_block;
        bool full = false, silent = false;
        const CERT_REQUEST_INFO* info = nullptr;
        if (readable && DecodesAs(X509_CERT, bytes.data(), bytes.size(), &signed_block)) {
            const auto* sci =
                reinterpret_cast<const CERT_SIGNED_CONTENT_INFO*>(signed_block.data());
            if (DecodesAs(X509_CERT_REQUEST_TO_BE_SIGNED, sci->ToBeSigned.pbData,
                          sci->ToBeSigned.cbData, &info_block)) {
                info = reinterpret_cast<const CERT_REQUEST_INFO*>(info_block.data());
                full = info->dwVersion <= 3;
                silent = !full;
            }
        }
        Check(reduced == !full,
              "a reduced request report exactly when the request does not decode");
        if (!full) {
            Check(g_boxes.size() == (silent ? 0u : 1u),
                  "one message for a request that does not decode");
            return 0;
        }
        size_t at = CheckDn(report, kRequestHead.size(), info->Subject);
        Check(report.compare(at, 20, u"    <CertExtensions>") == 0, "the extensions follow the DN");
        return 0;
    }

    const std::u16string cert_head = kCertHead;
    Check(StartsEnds(report, cert_head, u"</root>"), "a certificate report's head and tail");
    PCCERT_CONTEXT cert =
        readable ? CertCreateCertificateContext(kEncoding, bytes.data(), DWORD(bytes.size()))
                 : nullptr;
    Check((report == kCertReduced) == (cert == nullptr),
          "a reduced certificate report exactly when no context");
    if (cert == nullptr) {
        Check(g_boxes.size() == 1, "one message for a certificate that does not decode");
        return 0;
    }
    const size_t subject = report.find(u"    <DN>\r\n");
    Check(subject != std::u16string::npos, "the subject's DN element");
    const size_t issuer_part = report.find(u"  <Issuer>\r\n", subject);
    Check(issuer_part != std::u16string::npos, "the issuer part");
    CheckDn(report, subject, cert->pCertInfo->Subject);
    CheckDn(report, issuer_part + 12, cert->pCertInfo->Issuer);
    CertFreeCertificateContext(cert);
    return 0;
}
