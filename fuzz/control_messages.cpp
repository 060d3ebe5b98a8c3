// The control's message handlers on outside text, through IDispatch on the control from
// Morvell.ocx: CheckSignature (a signed message) and DecryptMessage (an envelope), in a
// profile whose MY store holds the RFC 4491 certificate with its private key, so that the
// RFC 4490 envelope really opens. The first byte picks the method (even: CheckSignature, odd:
// DecryptMessage) and the form of the rest: below 0x80 DER, sent as Base64 lines; from 0x80 on
// the script's text itself.
// Invariants:
//   - every call answers S_OK with a string; a SignRes report is well-formed XML whatever the
//     message holds, with a Valid of "true" or "false";
//   - the verdict is "true" exactly when CryptVerifyMessageSignature accepts the same bytes,
//     and then Content is the Base64 of exactly the content it returns; every signer
//     certificate listed is one of the message's own certificates, no more than its signers;
//   - DecryptMessage gives the Base64 of exactly the plaintext that decrypting the first
//     recipient addressed to the installed certificate gives with its key, and the empty
//     string exactly when there is none (or it is empty);
//   - text that is no Base64 gives one message and the failure value; every message shown is
//     one of the handlers' own.
#include <libxml/tree.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/ScriptData.h"
#include "control_host.h"
#include "wincrypt.h"
#include "wincrypt_msg.h"
#include "wincrypt_provider.h"

using fuzz::Check;
using fuzz::g_boxes;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

HCRYPTPROV g_prov = 0;
PCCERT_CONTEXT g_cert = nullptr;

std::vector<BYTE> Hex(const char* hex) {
    std::vector<BYTE> out;
    for (; hex[0] && hex[1]; hex += 2)
        out.push_back(BYTE(std::stoi(std::string(hex, 2), nullptr, 16)));
    return out;
}

std::vector<BYTE> ReadFile(const char* path) {
    std::vector<BYTE> out;
    FILE* f = std::fopen(path, "rb");
    Check(f != nullptr, "the RFC 4491 certificate is readable");
    for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(BYTE(c));
    std::fclose(f);
    return out;
}

// Prepare: the RFC 4491 key (XchA parameters, PRIVATEKEYBLOB with d little-endian) in container
// "rfc4491", and its certificate in MY bound to that container.
void Prepare() {
    const std::vector<BYTE> blob =
        Hex("0702000024aa00004d41473200020000301206072a85030202240006072a850302021e01"
            "770f04919816afaf56da6d6d78425bf368ab6b1a6385e7da2b08d050e03b290b");
    HCRYPTKEY key = 0;
    Check(CryptAcquireContextW(&g_prov, u"rfc4491", nullptr, PROV_GOST_2001_DH, CRYPT_NEWKEYSET) &&
              CryptImportKey(g_prov, blob.data(), DWORD(blob.size()), 0, 0, &key),
          "the RFC 4491 key imports");
    CryptDestroyKey(key);
    DWORD n = 0;
    Check(CryptGetProvParam(g_prov, PP_NAME, nullptr, &n, 0), "the provider's name");
    std::vector<BYTE> narrow(n);
    Check(CryptGetProvParam(g_prov, PP_NAME, narrow.data(), &n, 0), "the provider's name");
    std::u16string provider(narrow.begin(),
                            narrow.begin() + std::strlen(reinterpret_cast<char*>(narrow.data())));

    const std::vector<BYTE> der = ReadFile(RFC4491_CERT);
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0,
                                  CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    Check(my != nullptr, "MY opens");
    Check(CertAddEncodedCertificateToStore(my, kEncoding, der.data(), DWORD(der.size()),
                                           CERT_STORE_ADD_NEW, &g_cert),
          "the certificate goes into MY");
    std::u16string container = u"rfc4491";
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container.data();
    info.pwszProvName = provider.data();
    info.dwProvType = PROV_GOST_2001_DH;
    info.dwKeySpec = AT_KEYEXCHANGE;
    Check(CertSetCertificateContextProperty(g_cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info),
          "the key is bound");
    CertCloseStore(my, 0);
}

bool KnownBox(const std::u16string& b) {
    static const char16_t* const kTexts[] = {u"Ошибка декодирования BASE64",
                                             u"Подпись отсутствует или искажена.",
                                             u"Ошибка выделения памяти\nдля данных со снятой ЭЦП.",
                                             u"Не удалось открыть данные для декодирования",
                                             u"Не удалось получить размер декодированных данных",
                                             u"Не удалось декодировать данные",
                                             u"Не удалось открыть хранилище сертификатов",
                                             u"Не удалось получить сертификат"};
    for (const char16_t* t : kTexts)
        if (b == t) return true;
    return false;
}

std::vector<BYTE> FromBase64(const std::u16string& text) {
    std::vector<BYTE> bytes;
    Check(DecodeBase64Text(text.c_str(), &bytes), "the control's Base64 reads back");
    return bytes;
}

std::u16string Utf16(const xmlChar* s) {
    return platform::WideFromUtf8(reinterpret_cast<const char*>(s),
                                  std::strlen(reinterpret_cast<const char*>(s)));
}

xmlNodePtr Child(xmlNodePtr parent, const char* name) {
    for (xmlNodePtr c = parent ? parent->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST name) == 0) return c;
    return nullptr;
}

// Verified: what CryptVerifyMessageSignature says of signer 0, and its content.
bool Verified(const std::vector<BYTE>& m, std::vector<BYTE>* content) {
    CRYPT_VERIFY_MESSAGE_PARA para{sizeof para, kEncoding, 0, nullptr, nullptr};
    DWORD n = 0;
    if (!CryptVerifyMessageSignature(&para, 0, m.data(), DWORD(m.size()), nullptr, &n, nullptr))
        return false;
    content->assign(n, 0);
    Check(CryptVerifyMessageSignature(&para, 0, m.data(), DWORD(m.size()), content->data(), &n,
                                      nullptr),
          "a verification repeats");
    content->resize(n);
    return true;
}

void CheckSignRes(const std::u16string& report, const std::vector<BYTE>& m, bool readable) {
    const std::string xml = platform::Utf8FromWide(report);
    xmlDocPtr doc = xmlReadMemory(xml.data(), int(xml.size()), "signres.xml", "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    Check(doc != nullptr, "a SignRes report is well-formed XML");
    xmlNodePtr res = Child(xmlDocGetRootElement(doc), "SignRes");
    xmlNodePtr valid = Child(res, "Valid"), content = Child(res, "Content"),
               certs = Child(res, "SignersCerts");
    Check(valid && content && certs, "a SignRes report has its parts");
    xmlChar* v = xmlNodeGetContent(valid);
    const std::string verdict = reinterpret_cast<const char*>(v);
    xmlFree(v);
    Check(verdict == "true" || verdict == "false", "a verdict is true or false");

    std::vector<BYTE> expected;
    const bool ok = readable && Verified(m, &expected);
    Check((verdict == "true") == ok, "the verdict is the platform's verification");
    xmlChar* c = xmlNodeGetContent(content);
    const std::u16string text = Utf16(c);
    xmlFree(c);
    if (ok)
        Check(FromBase64(text) == expected, "Content is the verified content");
    else
        Check(text.empty(), "no content without a valid signature");

    DWORD listed = 0;
    for (xmlNodePtr s = certs->children; s; s = s->next) {
        if (s->type != XML_ELEMENT_NODE) continue;
        ++listed;
        xmlChar* b = xmlNodeGetContent(s);
        const std::vector<BYTE> der = FromBase64(Utf16(b));
        xmlFree(b);
        Check(readable && !der.empty() &&
                  std::search(m.begin(), m.end(), der.begin(), der.end()) != m.end(),
              "a signer certificate listed is one of the message's own");
    }
    xmlFreeDoc(doc);
    if (listed > 0) {
        HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
        Check(CryptMsgUpdate(msg, m.data(), DWORD(m.size()), TRUE),
              "a message with signer certificates decodes");
        DWORD signers = 0, n = sizeof signers;
        Check(CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &signers, &n) && listed <= signers,
              "no more signer certificates than signers");
        CryptMsgClose(msg);
    }
}

// Decrypted: the first recipient's plaintext that the installed certificate's key opens.
bool Decrypted(const std::vector<BYTE>& m, std::vector<BYTE>* plain) {
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    bool done = false;
    DWORD count = 0, n = sizeof count;
    if (CryptMsgUpdate(msg, m.data(), DWORD(m.size()), TRUE) &&
        CryptMsgGetParam(msg, CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &n)) {
        for (DWORD i = 0; i < count && !done; ++i) {
            DWORD cb = 0;
            if (!CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, i, nullptr, &cb)) continue;
            std::vector<uint64_t> info(cb / 8 + 1);
            if (!CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, i, info.data(), &cb)) continue;
            if (!CertCompareCertificate(kEncoding, reinterpret_cast<PCERT_INFO>(info.data()),
                                        g_cert->pCertInfo))
                continue;
            CMSG_CTRL_DECRYPT_PARA para{sizeof para, g_prov, AT_KEYEXCHANGE, i};
            DWORD size = 0;
            if (CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &para) &&
                CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size)) {
                plain->assign(size, 0);
                Check(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, plain->data(), &size),
                      "the plaintext");
                plain->resize(size);
                done = true;
            }
        }
    }
    CryptMsgClose(msg);
    return done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 16384) return 0;
    morvell::ScriptHost* host = fuzz::Host(Prepare);
    const bool verify = (data[0] & 1) == 0;
    const bool raw = data[0] >= 0x80;
    const std::u16string text =
        raw ? platform::WideFromUtf8(reinterpret_cast<const char*>(data + 1), size - 1)
            : fuzz::Base64Lines(data + 1, size - 1);
    std::vector<BYTE> bytes(data + 1, data + size);
    bool readable = true;
    if (raw) readable = DecodeBase64Text(std::u16string(text.c_str()).c_str(), &bytes);

    g_boxes.clear();
    morvell::CallOutcome out = host->Call(verify ? u"CheckSignature" : u"DecryptMessage",
                                          {morvell::CallArg::String(text)});
    Check(out.hr == S_OK && out.type == VT_BSTR, "an answer is a string");
    for (const std::u16string& b : g_boxes) Check(KnownBox(b), "only the handlers' own messages");
    if (!readable)
        Check(!g_boxes.empty() && g_boxes[0] == u"Ошибка декодирования BASE64",
              "text that is no Base64 is told");

    if (verify) {
        CheckSignRes(out.text, bytes, readable);
        return 0;
    }
    std::vector<BYTE> plain;
    const bool opened = readable && Decrypted(bytes, &plain);
    // An empty plaintext has the failure value's text: the API cannot tell them apart.
    Check(out.text.empty() == !(opened && !plain.empty()),
          "a decryption answer exactly when the key opens a recipient");
    if (opened) Check(FromBase64(out.text) == plain, "the answer is the plaintext");
    if (!readable) Check(g_boxes.size() == 1, "one message for text that is no Base64");
    return 0;
}
