// demo.cpp — `morvell demo`: the road a CA page walks, from the parser check to the
// inspection reports, in a throw-away profile, with the profile's test CA as the authority.
#include "demo.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <objbase.h>
#include <platform_host.h>
#include <wincrypt.h>
#include <winuser.h>

#include "ca.h"
#include "ca_issue.h"
#include "cli_ui.h"
#include "script_host.h"
#include "setup.h"
#include "store_admin.h"

namespace morvell {

namespace {

// The sample request descriptions, tests/fixtures/requests/sample.xml and sample-2012.xml,
// compiled in so that the demo runs from an installed command without the source tree.
const char kSampleRequest[] =
#include "sample_request.inc"
    ;
const char kSample2012Request[] =
#include "sample_request_2012.inc"
    ;

// A character's position is its 6-bit value; ToBase64 indexes the table and FromBase64 searches
// it.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string ToBase64(const std::string& bytes) {
    std::string out;
    size_t i = 0;
    // Each three bytes make 24 bits, written as four characters from the top down: "Man" is
    // 0x4D616E, the values 19, 22, 5, 46, so "TWFu". The casts keep bytes of 0x80 and up from
    // spreading their sign over the other bits.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                     (unsigned char)bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += kBase64Alphabet[(v >> s) & 63];
    }
    // One or two bytes are left over; the missing ones count as zero and padding fills the group.
    // "M" gives "TQ==" and "Ma" gives "TWE=".
    if (i < bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Gathers six bits per character and gives out a byte as soon as eight are there. Characters
// outside the alphabet are skipped, which covers line breaks and padding. The bits left at the end
// are dropped: "TQ==" brings 12 bits, one byte 'M' and four spare zeros. Older bits shifted out of
// the top of the accumulator have already been written.
std::string FromBase64(const std::string& text) {
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        // strchr also finds the terminating null, which would count as value 64, so a null
        // character is sorted out beforehand.
        const char* p = c ? std::strchr(kBase64Alphabet, c) : nullptr;
        if (p == nullptr) continue;
        acc = acc << 6 | (unsigned)(p - kBase64Alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += (char)(acc >> bits & 0xFF);
        }
    }
    return out;
}

// Digest: the bytes' digest by the platform's provider (empty when it cannot hash).
std::string Digest(const std::string& bytes, ALG_ID alg) {
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    std::string out(64, '\0');
    DWORD size = DWORD(out.size());
    const bool ok =
        CryptAcquireContextW(&prov, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT) &&
        CryptCreateHash(prov, alg, 0, 0, &hash) &&
        CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()), DWORD(bytes.size()), 0) &&
        CryptGetHashParam(hash, HP_HASHVAL, reinterpret_cast<BYTE*>(out.data()), &size, 0);
    if (hash) CryptDestroyHash(hash);
    if (prov) CryptReleaseContext(prov, 0);
    out.resize(ok ? size : 0);
    return out;
}

// Message boxes and certificate views of the demo go to stdout, in line with the calls.
int DemoMessageBox(void*, LPCWSTR caption, LPCWSTR text, UINT type) {
    std::string t =
        text ? platform::Utf8FromWide(text, std::char_traits<char16_t>::length(text)) : "";
    std::string c =
        caption ? platform::Utf8FromWide(caption, std::char_traits<char16_t>::length(caption)) : "";
    std::string shown;
    for (char ch : t) shown += ch == '\n' ? std::string(" / ") : std::string(1, ch);
    std::printf("     [message box \"%s\", %s icon] %s\n", c.c_str(), IconName(type),
                shown.c_str());
    return IDOK;
}

// The demo's profile is thrown away: its keys get no PIN, and nobody is ever asked for one.
BOOL DemoAskPin(void*, UINT purpose, LPCWSTR, int, char* pin, DWORD cbPin) {
    if (purpose != PLATFORM_PIN_NEW || pin == nullptr || cbPin == 0) return FALSE;
    pin[0] = '\0';
    return TRUE;
}

// Serves both as the backend's callback and as a plain call from step 3, which shows the
// certificate just issued. The summary is split only to indent each of its lines.
BOOL DemoViewCertificate(void*, const BYTE* der, DWORD size) {
    std::printf("     [certificate view]\n");
    std::string summary = CertificateSummary(der, size);
    size_t start = 0;
    while (start < summary.size()) {
        size_t end = summary.find('\n', start);
        if (end == std::string::npos) end = summary.size();
        std::printf("     %s\n", summary.substr(start, end - start).c_str());
        start = end + 1;
    }
    return TRUE;
}

// Shortened: the first `lines` lines of a result, CR LF shown as line breaks.
std::string Shortened(const std::string& text, int lines) {
    std::string out;
    int n = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Tested only when a further line exists, so a text of exactly the allowed number of lines
        // gets no ellipsis. With a limit of 2, three lines give the first two and the mark.
        if (n == lines) {
            out += "\n     …";
            break;
        }
        // The break goes before every line but the first, so the result has none at its end and
        // the caller's newline finishes it.
        if (n++) out += "\n     ";
        out += line;
        start = end + 1;
    }
    return out;
}

struct Demo {
    // Borrowed: Run owns the host, and no Call may follow once Run has reset it.
    ScriptHost* host = nullptr;
    // Raised by Check alone; any value but zero makes the demo's exit status 1.
    int failures = 0;
    // Methods the control did not know. They are reported at the end but do not make the demo
    // fail.
    int missing = 0;

    void Step(const char* title) { std::printf("\n== %s\n", title); }

    // Records a failure and returns, so the steps after it still run and one pass shows everything
    // that went wrong.
    void Check(bool ok, const char* what) {
        std::printf("   %s %s\n", ok ? "ok:  " : "FAIL:", what);
        if (!ok) ++failures;
    }

    // Call: one scripted call, shown with its arguments as a page would write it; *present
    // is false when the method is not in this build.
    CallOutcome Call(const char* method, const std::vector<CallArg>& args, const char* shown_args,
                     bool* present, int lines = 3) {
        std::printf("   > control.%s(%s)\n", method, shown_args);
        std::fflush(stdout);
        CallOutcome out = host->Call(platform::WideFromUtf8(method), args);
        *present = out.hr != DISP_E_UNKNOWNNAME;
        if (!*present) {
            std::printf("   < not in this build yet\n");
            ++missing;
        } else if (FAILED(out.hr)) {
            std::printf("   < refused: %s %s\n", HResultName(out.hr).c_str(),
                        platform::Utf8FromWide(out.exception).c_str());
        } else if (out.type == VT_BSTR) {
            std::string text = platform::Utf8FromWide(out.text);
            std::printf("   < %s\n",
                        text.empty() ? "\"\" (empty string)" : Shortened(text, lines).c_str());
        } else if (out.type == VT_BOOL) {
            std::printf("   < %s\n", out.flag ? "true" : "false");
        } else {
            std::printf("   < (returned)\n");
        }
        return out;
    }
};

// IssueWithTestCa: `morvell ca issue` for the request file, its printed Base64 captured.
bool IssueWithTestCa(const std::string& request_file, const std::string& out_file,
                     std::string* cert_text) {
    // CaIssue writes to stdout, so descriptor 1 is pointed at a file while it runs. Demo text
    // still in the buffer must go out first, or it would end up in front of the certificate.
    std::fflush(stdout);
    int saved = dup(1);
    int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Either descriptor may have failed, so whichever was opened is closed before giving up;
    // stdout has not been touched yet.
    if (saved < 0 || fd < 0) {
        if (saved >= 0) close(saved);
        if (fd >= 0) close(fd);
        return false;
    }
    // Descriptor 1 now keeps the file open by itself, so fd is no longer needed.
    dup2(fd, 1);
    close(fd);
    // CaIssue takes writable arguments, hence the local strings; its argument count starts at the
    // subcommand, so it is 2.
    std::string issue = "issue", file = request_file;
    char* argv[] = {issue.data(), file.data(), nullptr};
    int status = CaIssue(2, argv);
    // The certificate may still sit in the stdio buffer. Flushing before descriptor 1 is put back
    // sends it to the file and not to the demo's own output.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    FILE* f = std::fopen(out_file.c_str(), "rb");
    if (f == nullptr) return false;
    char buf[4096];
    size_t n;
    cert_text->clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) cert_text->append(buf, n);
    std::fclose(f);
    return status == 0 && !cert_text->empty();
}

bool WriteText(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Buffered data may fail to reach the disk only at closing, so that result counts too. fclose
    // stands first so that the file is closed even after a short write.
    return std::fclose(f) == 0 && ok;
}

// A refused call never matches, whatever text came with it.
bool Contains(const CallOutcome& out, const char16_t* what) {
    return SUCCEEDED(out.hr) && out.text.find(what) != std::u16string::npos;
}

// Road: one key's walk from the request to the reports.
struct Road {
    const char* tag;  // "2001", "2012": the prefix of its steps
    const char* title;
    const char* shown;        // where its description comes from, for people
    const char* description;  // what GenerateRequest is given
};

// CertificateAlgorithms: "key OID, signed with OID" of a certificate.
std::string CertificateAlgorithms(const std::string& der) {
    PCCERT_CONTEXT c =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                     reinterpret_cast<const BYTE*>(der.data()), (DWORD)der.size());
    if (c == nullptr) return "";
    const char* key = c->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    const char* sig = c->pCertInfo->SignatureAlgorithm.pszObjId;
    std::string out = std::string("its key ") + (key ? key : "?") + ", signed by the CA with " +
                      (sig ? sig : "?");
    CertFreeCertificateContext(c);
    return out;
}

void WalkRoad(Demo& demo, const Road& road, const std::string& profile, const std::string& work) {
    bool present = false;
    char title[256];
    auto step = [&](const char* text) {
        std::snprintf(title, sizeof title, "[%s] %s", road.tag, text);
        demo.Step(title);
    };
    std::printf("\n======== %s\n", road.title);

    step("3. Generate a key pair and a signed PKCS#10 request (GenerateRequest)");
    std::printf("   the description: %s\n", road.shown);
    CallOutcome request =
        demo.Call("GenerateRequest", {CallArg::String(platform::WideFromUtf8(road.description))},
                  "requestXml", &present, 2);
    std::string request_text = platform::Utf8FromWide(request.text);
    if (present)
        demo.Check(!request_text.empty(), "a Base64 request; the key pair stays in its container");

    step("4. The authority issues the certificate (morvell ca issue REQUEST)");
    std::string cert_text;
    if (!request_text.empty()) {
        std::string request_file = profile + "/request-" + road.tag + ".b64";
        bool issued = WriteText(request_file, request_text) &&
                      IssueWithTestCa(request_file, profile + "/certificate-" + road.tag + ".b64",
                                      &cert_text);
        demo.Check(issued, "the CA verified the request and issued a certificate");
        if (issued) {
            std::string der = FromBase64(cert_text);
            std::printf("   %s\n", CertificateAlgorithms(der).c_str());
            DemoViewCertificate(nullptr, reinterpret_cast<const BYTE*>(der.data()),
                                (DWORD)der.size());
        }
    } else {
        std::printf("   skipped: there is no request\n");
    }
    std::u16string cert = platform::WideFromUtf8(cert_text);

    step("5. Install it, bound to its key container (InstallCertToStore)");
    std::string thumb;
    if (!cert.empty()) {
        CallOutcome installed =
            demo.Call("InstallCertToStore", {CallArg::String(cert)}, "certificate", &present);
        if (present)
            demo.Check(SUCCEEDED(installed.hr) && installed.flag,
                       "installed into the container and MY");
        std::string der = FromBase64(cert_text);
        PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                        reinterpret_cast<const BYTE*>(der.data()),
                                                        (DWORD)der.size());
        if (c) {
            thumb = ThumbprintText(c);
            CertFreeCertificateContext(c);
        }
    }

    step("6. The personal certificates now list it (GetMyCertificates)");
    CallOutcome listed = demo.Call("GetMyCertificates", {}, "", &present, 4);
    if (present)
        demo.Check(!cert.empty() && Contains(listed, cert.substr(0, 60).c_str()),
                   "the certificate is listed: it has a key container");
    std::printf("   its thumbprint (names it in the calls below): %s\n", thumb.c_str());
    std::u16string wthumb = platform::WideFromUtf8(thumb);

    step("7. Sign a text and verify it (SignUTF8TextMsg, CheckSignature)");
    const std::string text = "Заявление № 1: прошу выдать сертификат.";
    std::u16string text_b64 = platform::WideFromUtf8(ToBase64(text));
    std::printf("   the text: %s (passed as Base64 of its UTF-8 bytes)\n", text.c_str());
    CallOutcome signed_msg =
        demo.Call("SignUTF8TextMsg",
                  {CallArg::String(text_b64), CallArg::String(wthumb), CallArg::Bool(false)},
                  "textBase64, thumbprint, false", &present, 2);
    if (present) demo.Check(!signed_msg.text.empty(), "a CMS SignedData message carrying the text");
    if (!signed_msg.text.empty()) {
        CallOutcome checked = demo.Call("CheckSignature", {CallArg::String(signed_msg.text)},
                                        "signedMessage", &present, 4);
        if (present)
            demo.Check(Contains(checked, u"<Valid>true</Valid>"), "the signature verifies");
    }

    step("8. Sign a file (SignFile) and verify that (CheckSignature)");
    std::string file =
        work + "/document-" + road.tag + ".txt";  // the control opens no file in the profile
    const std::string document = "Договор поставки № 7\n";
    WriteText(file, document);
    CallOutcome signed_file = demo.Call(
        "SignFile", {CallArg::String(platform::WideFromUtf8(file)), CallArg::String(wthumb)},
        "\"document.txt\", thumbprint", &present, 2);
    if (present)
        demo.Check(!signed_file.text.empty(), "a signed message carrying the file's bytes");
    if (!signed_file.text.empty()) {
        CallOutcome checked = demo.Call("CheckSignature", {CallArg::String(signed_file.text)},
                                        "signedFile", &present, 4);
        if (present)
            demo.Check(Contains(checked, u"<Valid>true</Valid>"), "the file's signature verifies");
    }

    step(
        "9. Sign the file by its digest alone, CAdES-BES, detached (SignHash, "
        "CheckCadesSignature)");
    // A page hashes a large document itself and sends only the digest; here the platform hashes.
    const bool gost2012 = std::strcmp(road.tag, "2012") == 0;
    const std::string digest = Digest(document, gost2012 ? CALG_GR3411_2012_256 : CALG_GR3411);
    const char16_t* digest_oid = gost2012 ? u"1.2.643.7.1.1.2.2" : u"1.2.643.2.2.9";
    std::printf("   the digest (%s) of the file: %zu bytes, passed as Base64\n",
                gost2012 ? "Streebog-256" : "GOST R 34.11-94", digest.size());
    std::u16string digest_b64 = platform::WideFromUtf8(ToBase64(digest));
    CallOutcome cades = demo.Call("SignHash",
                                  {CallArg::String(digest_b64), CallArg::String(digest_oid),
                                   CallArg::String(wthumb), CallArg::String(u"")},
                                  gost2012 ? "digestBase64, \"1.2.643.7.1.1.2.2\", thumbprint, \"\""
                                           : "digestBase64, \"1.2.643.2.2.9\", thumbprint, \"\"",
                                  &present, 2);
    if (present)
        demo.Check(!cades.text.empty() && !digest.empty(),
                   "a detached CAdES-BES signature: signing time and certificate bound in");
    if (!cades.text.empty()) {
        CallOutcome checked =
            demo.Call("CheckCadesSignature",
                      {CallArg::String(cades.text),
                       CallArg::String(platform::WideFromUtf8(ToBase64(document))),
                       CallArg::String(u""), CallArg::String(u"")},
                      "signature, documentBase64, \"\", \"\"", &present, 14);
        if (present)
            demo.Check(Contains(checked, u"<SigningCertificate>valid</SigningCertificate>") &&
                           Contains(checked, u"<Type>CAdES-BES</Type>") &&
                           Contains(checked, u"\t<Valid>true</Valid>"),
                       "it verifies against the whole file, and its signing certificate is bound");
    }

    step(
        "10. Encrypt for the certificate and decrypt with its key (EncryptMessage, "
        "DecryptMessage)");
    CallOutcome envelope =
        demo.Call("EncryptMessage", {CallArg::String(text_b64), CallArg::String(cert)},
                  "textBase64, certificate", &present, 2);
    if (present) {
        demo.Check(!envelope.text.empty(), "a CMS EnvelopedData message");
        CallOutcome opened =
            demo.Call("DecryptMessage", {CallArg::String(envelope.text)}, "envelope", &present, 2);
        if (present) {
            std::string plain = FromBase64(platform::Utf8FromWide(opened.text));
            demo.Check(plain == text, "the same text comes back");
            if (plain == text) std::printf("   decrypted: %s\n", plain.c_str());
        }
    }

    step("11. The inspection reports (RequestParser, CertPrint, CertChecker)");
    CallOutcome parsed =
        demo.Call("RequestParser", {CallArg::String(request.text)}, "request", &present, 6);
    if (present) demo.Check(Contains(parsed, u"Иванов"), "the request's report names its subject");
    CallOutcome printed =
        demo.Call("CertPrint", {CallArg::String(cert)}, "certificate", &present, 6);
    if (present)
        demo.Check(Contains(printed, u"Иванов"), "the certificate's report names its subject");
    CallOutcome checked =
        demo.Call("CertChecker", {CallArg::String(cert)}, "certificate", &present, 6);
    if (present) demo.Check(SUCCEEDED(checked.hr) && !checked.text.empty(), "the check report");
}

int Run(const std::string& profile, const std::string& work) {
    Demo demo;
    std::printf(
        "Morvell demo: the road a CA page walks with the control, in the throw-away\n"
        "profile %s, once with a GOST R 34.10-2001 key and once with a\n"
        "GOST R 34.10-2012 key. Each step shows the call as a page script writes it (> ...),\n"
        "a short form of its result (< ...) and the message boxes it shows.\n",
        profile.c_str());

    demo.Step("0. Make the profile ready (morvell setup): provider, XML parser, the control");
    std::vector<SetupStep> steps;
    std::string error;
    bool setup_ok = Setup(&steps, &error);
    for (const auto& s : steps)
        std::printf("   %-12s %s\n", s.module.c_str(),
                    !s.found          ? "not built yet"
                    : SUCCEEDED(s.hr) ? "registered"
                                      : HResultName(s.hr).c_str());
    demo.Check(setup_ok, setup_ok ? "profile ready" : error.c_str());

    HRESULT hr = S_OK;
    auto host = ScriptHost::Create(&hr);
    demo.Check(host != nullptr,
               "the control is created from Morvell.ocx through its class factory");
    if (!host) {
        std::printf("   %s\n", HResultName(hr).c_str());
        return 1;
    }
    demo.host = host.get();
    bool present = false;

    demo.Step(
        "1. Is the XML parser there, and which GOST provider? (IsXMLParser, GetGOSTCryptProvName)");
    CallOutcome parser = demo.Call("IsXMLParser", {}, "", &present);
    if (present) demo.Check(SUCCEEDED(parser.hr) && parser.flag, "the parser answers");
    CallOutcome provider = demo.Call("GetGOSTCryptProvName", {}, "", &present);
    if (present)
        demo.Check(SUCCEEDED(provider.hr) && !provider.text.empty(),
                   "a type-75 provider is installed");

    demo.Step(
        "2. The authority (morvell ca init): a GOST R 34.10-2012 256-bit key, as CAs have now");
    char init[] = "init";
    char* init_argv[] = {init, nullptr};
    std::printf("   the test CA's certificate thumbprint: ");
    std::fflush(stdout);
    int init_status = RunCa(1, init_argv);
    std::fflush(stdout);
    demo.Check(init_status == 0, "the profile's test CA is created");

    const Road roads[] = {
        {"2001", "The road with a GOST R 34.10-2001 key",
         "tests/fixtures/requests/sample.xml (container \"morvell-sample\",\n"
         "   subject CN=Иванов Иван Иванович, key usage, key purposes, alternative names; ALG_ID "
         "1,\n"
         "   the exchange pair; SignAlgorithm 1.2.643.2.2.3, GOST R 34.11-94 / 34.10-2001)",
         kSampleRequest},
        {"2012", "The road with a GOST R 34.10-2012 256-bit key",
         "tests/fixtures/requests/sample-2012.xml (container \"morvell-sample-2012\",\n"
         "   the same subject; ALG_ID 43590 (CALG_DH_GR3410_12_256_SF), the 2012 exchange pair, "
         "with\n"
         "   Flags 16777216 = 256 << 16, its length in bits; SignAlgorithm 1.2.643.7.1.1.3.2,\n"
         "   GOST R 34.11-2012 / 34.10-2012 256 bit)",
         kSample2012Request},
    };
    if (init_status == 0)
        for (const Road& road : roads) WalkRoad(demo, road, profile, work);

    host.reset();
    if (demo.missing) std::printf("\n%d method(s) shown as not in this build yet.\n", demo.missing);
    if (demo.failures == 0) {
        std::printf("\nDemo complete: every step gave the expected result.\n");
        return 0;
    }
    std::printf("\nDemo FAILED: %d step(s) did not give the expected result.\n", demo.failures);
    return 1;
}

}  // namespace

int RunDemo(int, char**) {
    // Under TMPDIR when it is set, as mktemp(1) does.
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvell-demo-XXXXXX";
    char* dir_template = pattern.data();
    if (mkdtemp(dir_template) == nullptr) {
        std::perror("morvell demo: mkdtemp");
        return 1;
    }
    // The profile and, beside it, the files the demo hands to the control.
    const std::string work = dir_template;
    const std::string profile = work + "/profile";
    setenv("MORVELL_HOME", profile.c_str(), 1);
    PLATFORM_UI_BACKEND backend{};
    backend.ShowMessageBox = DemoMessageBox;
    backend.ViewCertificate = DemoViewCertificate;
    backend.AskPin = DemoAskPin;
    PlatformSetUiBackend(&backend);
    CoInitialize(nullptr);
    int status = Run(profile, work);
    CoUninitialize();
    PlatformSetUiBackend(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return status;
}

}  // namespace morvell
