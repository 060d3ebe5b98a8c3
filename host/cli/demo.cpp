// demo.cpp — the walk-through shown by `./run demo`.
#include "demo.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <objbase.h>
#include <platform_host.h>
#include <wincrypt.h>

#include "cli_ui.h"
#include "script_host.h"
#include "setup.h"
#include "store_admin.h"

namespace morvell {

namespace {

// The GOST R 34.10-2001 sample certificate of RFC 4491 (public test data).
const char kSampleCertificate[] =
    "MIIB0DCCAX8CECv1xh7CEb0Xx9zUYma0LiEwCAYGKoUDAgIDMG0xHzAdBgNVBAMM"
    "Fkdvc3RSMzQxMC0yMDAxIGV4YW1wbGUxEjAQBgNVBAoMCUNyeXB0b1BybzELMAkG"
    "A1UEBhMCUlUxKTAnBgkqhkiG9w0BCQEWGkdvc3RSMzQxMC0yMDAxQGV4YW1wbGUu"
    "Y29tMB4XDTA1MDgxNjE0MTgyMFoXDTE1MDgxNjE0MTgyMFowbTEfMB0GA1UEAwwW"
    "R29zdFIzNDEwLTIwMDEgZXhhbXBsZTESMBAGA1UECgwJQ3J5cHRvUHJvMQswCQYD"
    "VQQGEwJSVTEpMCcGCSqGSIb3DQEJARYaR29zdFIzNDEwLTIwMDFAZXhhbXBsZS5j"
    "b20wYzAcBgYqhQMCAhMwEgYHKoUDAgIkAAYHKoUDAgIeAQNDAARAhJVodWACGkB1"
    "CM0TjDGJLP3lBQN6Q1z0bSsP508yfleP68wWuZWIA9CafIWuD+SN6qa7flbHy7Df"
    "D2a8yuoaYDAIBgYqhQMCAgMDQQA8L8kJRLcnqeyn1en7U23Sw6pkfEQu3u0xFkVP"
    "vFQ/3cHeF26NG+xxtZPz3TaTVXdoiYkXYiD02rEx1bUcM97i";

struct Demo {
    int failures = 0;

    void Step(const char* title) { std::printf("\n== %s\n", title); }

    void Check(bool ok, const char* what) {
        std::printf("   %s %s\n", ok ? "ok:  " : "FAIL:", what);
        if (!ok) ++failures;
    }

    CallOutcome Show(ScriptHost& host, const char* method, const std::vector<CallArg>& args,
                     const char* shown_args) {
        std::printf("   > %s(%s)\n", method, shown_args);
        std::fflush(stdout);
        CallOutcome out = host.Call(platform::WideFromUtf8(method), args);
        std::fflush(stderr);
        if (FAILED(out.hr)) {
            std::printf("   < refused: %s\n", HResultName(out.hr).c_str());
        } else if (out.type == VT_BSTR) {
            std::string text = platform::Utf8FromWide(out.text);
            std::string shown;
            for (char c : text) shown += c == '\r' ? std::string("") : std::string(1, c);
            if (shown.empty()) shown = "\"\" (empty)";
            std::string indented = "   < ";
            for (char c : shown) indented += c == '\n' ? std::string("\n     ") : std::string(1, c);
            std::printf("%s\n", indented.c_str());
        } else if (out.type == VT_BOOL) {
            std::printf("   < %s\n", out.flag ? "true" : "false");
        }
        return out;
    }
};

}  // namespace

int RunDemo(int, char**) {
    char dir_template[] = "/tmp/morvell-demo-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        std::perror("morvell demo: mkdtemp");
        return 1;
    }
    std::string profile = dir_template;
    setenv("MORVELL_HOME", profile.c_str(), 1);
    InstallCliUi("");
    Demo demo;
    std::printf("Morvell demo: what a CA page does with the control, in the throw-away profile\n"
                "%s (message boxes appear as [message box] lines).\n",
                profile.c_str());

    demo.Step("1. Make the profile ready (morvell setup)");
    std::vector<SetupStep> steps;
    std::string error;
    bool setup_ok = Setup(&steps, &error);
    for (const auto& s : steps)
        std::printf("   %-12s %s\n", s.module.c_str(),
                    !s.found ? "not built yet"
                             : SUCCEEDED(s.hr) ? "registered" : HResultName(s.hr).c_str());
    demo.Check(!platform::ProfileDirectory().empty(), "profile created");
    if (!setup_ok) std::printf("   (setup incomplete: %s)\n", error.c_str());

    CoInitialize(nullptr);
    HRESULT hr = S_OK;
    auto host = ScriptHost::Create(&hr);
    demo.Check(host != nullptr, "the control is created from Morvell.ocx through its class factory");
    if (!host) {
        std::printf("   %s\n", HResultName(hr).c_str());
        return 1;
    }

    demo.Step("2. List the personal certificates (GetMyCertificates): none yet");
    CallOutcome empty = demo.Show(*host, "GetMyCertificates", {}, "");
    demo.Check(SUCCEEDED(empty.hr) &&
                   empty.text.find(u"\t<Certificates>\r\n\t</Certificates>\r\n</root>") !=
                       std::u16string::npos,
               "an empty list");

    demo.Step("3. Install a certificate into MY bound to a key container "
              "(morvell store import MY --container)");
    std::string cert_file = profile + "/sample.b64";
    if (FILE* f = std::fopen(cert_file.c_str(), "w")) {
        std::fputs(kSampleCertificate, f);
        std::fclose(f);
    }
    KeyProvider key;
    key.container = "demo-container";
    key.provider = "Morvell GOST R 34.10-2001 Cryptographic Service Provider";
    std::printf("   imported, thumbprint: ");
    std::fflush(stdout);
    demo.Check(StoreImport("MY", cert_file, key) == 0, "certificate imported");

    demo.Step("4. The list now holds it (GetMyCertificates)");
    CallOutcome listed = demo.Show(*host, "GetMyCertificates", {}, "");
    demo.Check(listed.text.find(u"<Certificate>MIIB0DCCAX8") != std::u16string::npos,
               "the certificate is listed");

    demo.Step("5. Fetch it by thumbprint (GetCertificateByThumbprint)");
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    std::string thumb;
    if (store) {
        PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr);
        if (c) {
            thumb = ThumbprintText(c);
            CertFreeCertificateContext(c);
        }
        CertCloseStore(store, 0);
    }
    CallOutcome fetched = demo.Show(*host, "GetCertificateByThumbprint",
                                    {CallArg::String(platform::WideFromUtf8(thumb))},
                                    thumb.c_str());
    demo.Check(fetched.text.rfind(u"MIIB0DCCAX8", 0) == 0, "its DER as Base64, 76 characters a line");
    std::string upper = thumb;
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    CallOutcome miss = demo.Show(*host, "GetCertificateByThumbprint",
                                 {CallArg::String(platform::WideFromUtf8(upper))}, upper.c_str());
    demo.Check(SUCCEEDED(miss.hr) && miss.text.empty(),
               "thumbprints are compared exactly: upper case finds nothing");

    demo.Step("6. A call with a missing argument is refused before the control runs");
    CallOutcome refused = demo.Show(*host, "GetCertificateByThumbprint", {}, "");
    demo.Check(refused.hr == DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT");

    host.reset();
    CoUninitialize();
    std::printf("\nNot in this build yet: key generation and requests (GenerateRequest), "
                "installation (InstallCertToStore), signing and verification, encryption, "
                "the inspection reports.\n");
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    if (demo.failures == 0) {
        std::printf("\nDemo complete: every step gave the expected result.\n");
        return 0;
    }
    std::printf("\nDemo FAILED: %d step(s) did not give the expected result.\n", demo.failures);
    return 1;
}

}  // namespace morvell
