// morvell — the script host and administration tool of the Morvell platform.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <objbase.h>
#include <windows.h>
#include <platform_host.h>

#include "browser_cli.h"
#include "input_files.h"
#include "ca.h"
#include "cli_ui.h"
#include "container_admin.h"
#include "demo.h"
#include "script_host.h"
#include "setup.h"
#include "ca_crl.h"
#include "store_admin.h"

namespace {

const char kUsage[] =
    "usage: morvell COMMAND …   (morvell help COMMAND, or COMMAND --help, for one command)\n"
    "  setup                          make the profile ready and register the platform modules\n"
    "  unregister                     unregister the control\n"
    "  call [--messages FILE] [--xml|--base64|--binary] METHOD [--] [ARG …]\n"
    "                                 call a method of the control; ARG is a string, @FILE (a\n"
    "                                 UTF-8 file, or windows-1251 when its XML declaration\n"
    "                                 says so), @- (stdin), @@TEXT (the text @TEXT), or\n"
    "                                 --int N, --bool 0|1, --null\n"
    "  methods                        list the control's methods\n"
    "  store list STORE               one line per certificate: thumbprint and subject, and\n"
    "                                 [PIN] or [PIN, locked] when its key container has a PIN\n"
    "  store import STORE FILE [--container NAME --provider NAME --type N --keyspec N]\n"
    "               [--key KEYFILE [--password-file FILE] [--pin-file FILE]]\n"
    "  store export STORE THUMBPRINT  the certificate as Base64\n"
    "  store delete STORE THUMBPRINT\n"
    "  store import-crl STORE FILE    a CRL (DER, PEM or Base64)\n"
    "                                 STORE: MY, CA or ROOT (in any case)\n"
    "  container list                 key containers in creation order: protected, locked or\n"
    "                                 no PIN\n"
    "  container passwd NAME          set, change or (an empty new PIN) remove the PIN\n"
    "  container unlock NAME          clear the lock of wrong PINs with the right PIN\n"
    "                                 (PINs from the terminal, else one per line from stdin)\n"
    "  ca init [--key KEY] [--paramset SET] [--subject DN]\n"
    "                                 the profile's test CA: its key and its certificate in ROOT\n"
    "  ca enrol [--key KEY] [--paramset SET] --container NAME --subject DN\n"
    "                                 a key pair and a certificate from the test CA, in MY\n"
    "                                 KEY: gost2012-256 (default), gost2012-512, gost2001\n"
    "  ca issue REQUEST               the test CA's certificate for a PKCS#10 request\n"
    "  ca revoke THUMBPRINT           the test CA revokes one of its certificates\n"
    "  ca crl                         the test CA's CRL as Base64\n"
    "  ca tsa [--key KEY] [--subject DN]\n"
    "                                 the profile's test time-stamping service's key and its\n"
    "                                 certificate from the test CA\n"
    "  demo                           the enrolment road in a throw-away profile\n"
    "  version                        the version of morvell (also --version)\n"
    "  help [COMMAND [SUBCOMMAND]]    this list, or one command's usage\n";

// One command's help: its usage, its options and an example. A group ("store") shows all of
// its subcommands' entries.
struct Help {
    const char* command;  // "setup", "store list", …
    const char* text;
};

const Help kHelp[] = {
    {"setup",
     "usage: morvell setup\n"
     "  Make the profile ($MORVELL_HOME) ready and register the platform's modules and the\n"
     "  control; running it again changes nothing. No options.\n"
     "  example: morvell setup   (a new profile: MORVELL_HOME=$(mktemp -d) morvell setup)\n"},
    {"unregister",
     "usage: morvell unregister\n"
     "  Remove the control's registration from the profile (morvell setup brings it back).\n"
     "  No options.\n"
     "  example: morvell unregister\n"},
    {"call",
     "usage: morvell call [--messages FILE] [--xml|--base64|--binary] METHOD [--help] [--]\n"
     "                    [ARG …]\n"
     "  Call METHOD of the control through IDispatch; the result goes to stdout as it is.\n"
     "  Options are recognised before METHOD and directly after it, up to the first argument;\n"
     "  -- ends them, so an argument that looks like an option is passed after --.\n"
     "  --messages FILE  also write each message box to FILE as a JSON line\n"
     "  --xml            an XML report in the encoding its declaration names (windows-1251),\n"
     "                   characters it lacks as &#x…; references: what xmllint and Python read\n"
     "  --base64         Base64 with LF line ends and a final LF: what base64 -d reads\n"
     "  --binary         the bytes the Base64 result stands for (not to a terminal)\n"
     "                   A result not of that form is refused (exit 1); \"\" stays empty.\n"
     "  --help           the method's parameters, from the type library\n"
     "  ARG: TEXT (a string), @FILE (a file's text: UTF-8, or windows-1251 when its XML\n"
     "  declaration says so), @- (stdin), @@TEXT (the string @TEXT), --int N, --bool 0|1,\n"
     "  --null (a null string). Exit 0 the call returned, 1 it failed, 2 usage.\n"
     "  Why a CAdES method failed (its GetLastErrorMessage) goes to stderr as [error] TEXT.\n"
     "  example: morvell call SignUTF8TextMsg SGVsbG8= THUMBPRINT --bool 0\n"
     "           morvell call --xml CertPrint @cert.b64 > cert.xml\n"},
    {"methods",
     "usage: morvell methods\n"
     "  The control's methods from its type library: dispatch id, result type, name, parameters.\n"
     "  No options.\n"
     "  example: morvell methods\n"},
    {"store list",
     "usage: morvell store list STORE\n"
     "  One line per certificate, in store order: \"THUMBPRINT SUBJECT\", then \" [PIN]\" or\n"
     "  \" [PIN, locked]\" when its key container has a PIN. STORE: MY, CA or ROOT (any case).\n"
     "  example: morvell store list MY\n"},
    {"store import",
     "usage: morvell store import STORE FILE [--container NAME] [--provider NAME] [--type N]\n"
     "                            [--keyspec N] [--key KEYFILE] [--password-file FILE]\n"
     "                            [--pin-file FILE]\n"
     "  Add the certificate in FILE (DER, PEM or Base64) to STORE, replacing the same one;\n"
     "  prints its thumbprint.\n"
     "  --container NAME  bind it to that key container (then GetMyCertificates lists it)\n"
     "  --provider NAME   the provider's name (default: the GOST provider)\n"
     "  --type N          the provider type (default 75)\n"
     "  --keyspec N       1 exchange key (default), 2 signature key\n"
     "  --key KEYFILE     the certificate's GOST private key, made elsewhere: PKCS#8 (PEM or\n"
     "                    DER, plain or encrypted) or PKCS#12; it must match the certificate\n"
     "                    and goes into the new container NAME (nothing is kept on failure)\n"
     "  --password-file F the key file's password, F's first line (else asked on the terminal)\n"
     "  --pin-file F      the new container's PIN, F's first line (empty: none; else asked on\n"
     "                    the terminal, none without one)\n"
     "  example: morvell store import MY user.der --key user.p12 --container user-key\n"},
    {"store export",
     "usage: morvell store export STORE THUMBPRINT\n"
     "  The certificate as Base64, in the control's layout (lines of 76, CR LF, nothing added):\n"
     "  the same bytes as morvell call GetCertificateByThumbprint THUMBPRINT.\n"
     "  example: morvell store export MY 3b0c…\n"},
    {"store delete",
     "usage: morvell store delete STORE THUMBPRINT\n"
     "  Remove the certificate from STORE (its key container stays).\n"
     "  example: morvell store delete MY 3b0c…\n"},
    {"store import-crl",
     "usage: morvell store import-crl STORE FILE\n"
     "  Add the CRL in FILE (DER, PEM or Base64) to STORE; exit 1 when the store keeps another\n"
     "  CRL of that issuer as new or newer.\n"
     "  example: morvell ca crl > ca.crl && morvell store import-crl CA ca.crl\n"},
    {"container list",
     "usage: morvell container list\n"
     "  Key containers in creation order: \"NAME<TAB>no PIN\", \"protected\", \"protected (N "
     "tries\n"
     "  left)\" or \"locked\".\n"
     "  example: morvell container list\n"},
    {"container passwd",
     "usage: morvell container passwd NAME\n"
     "  Set, change or (an empty new PIN) remove the container's PIN; PINs from the terminal,\n"
     "  else one per line from stdin.\n"
     "  example: morvell container passwd user-key\n"},
    {"container unlock",
     "usage: morvell container unlock NAME\n"
     "  Clear the lock of wrong PINs with the right PIN (from the terminal or stdin).\n"
     "  example: morvell container unlock user-key\n"},
    {"ca init",
     "usage: morvell ca init [--key KEY] [--paramset SET] [--subject DN]\n"
     "  A GOST test CA in the profile: its key container and its certificate in ROOT. It signs\n"
     "  what it issues with its key's algorithm: 1.2.643.7.1.1.3.2 (gost2012-256),\n"
     "  1.2.643.7.1.1.3.3 (gost2012-512) or 1.2.643.2.2.3 (gost2001).\n"
     "  --key KEY      gost2012-256 (the default: what CAs issue now), gost2012-512, gost2001\n"
     "  --paramset SET the key's parameter set as OpenSSL names them: A, B, C, XA, XB\n"
     "                 (CryptoPro; gost2001 and gost2012-256), TCA, TCB, TCC, TCD (TC26;\n"
     "                 gost2012-256), A, B, C (TC26; gost2012-512), or the set's dotted OID;\n"
     "                 default CryptoPro-A for 256 bits and 2001, TC26-512-A for 512\n"
     "  --subject DN   the CA's name, \"CN=…,O=…,C=RU\" in UTF-8\n"
     "  example: morvell ca init --key gost2012-512 --paramset B\n"},
    {"ca enrol",
     "usage: morvell ca enrol [--key KEY] [--paramset SET] --container NAME --subject DN\n"
     "  A new exchange key pair (it signs and decrypts) in container NAME and a certificate from\n"
     "  the test CA, installed in MY; prints its thumbprint.\n"
     "  --key KEY      gost2012-256 (the default), gost2012-512, gost2001\n"
     "  --paramset SET as for ca init; default CryptoPro-XchA for 256 bits and 2001, TC26-512-A\n"
     "                 for 512\n"
     "  example: morvell ca enrol --container user-key --subject \"CN=Ivan,O=Test,C=RU\"\n"},
    {"ca issue",
     "usage: morvell ca issue REQUEST\n"
     "  The test CA issues a certificate for the PKCS#10 request in file REQUEST (DER, PEM or\n"
     "  Base64; - reads stdin) and prints it as Base64.\n"
     "  example: morvell ca issue req.b64 > cert.b64\n"},
    {"ca revoke",
     "usage: morvell ca revoke THUMBPRINT\n"
     "  The test CA revokes one of its certificates (the next CRL lists it).\n"
     "  example: morvell ca revoke 3b0c…\n"},
    {"ca crl",
     "usage: morvell ca crl\n"
     "  The test CA's CRL as Base64, each with the next CRL number and a later thisUpdate.\n"
     "  example: morvell ca crl > ca.crl\n"},
    {"ca tsa",
     "usage: morvell ca tsa [--key KEY] [--subject DN]\n"
     "  The profile's test time-stamping service (RFC 3161): a key of KEY (gost2012-256 by\n"
     "  default, gost2012-512, gost2001) in container morvell-test-tsa and a certificate from\n"
     "  the test CA with the critical extended key usage timeStamping; prints its thumbprint.\n"
     "  A service that exists already is kept. DN defaults to \"CN=Morvell Test TSA\".\n"
     "  example: morvell ca tsa\n"},
    {"browser allow",
     "usage: morvell browser allow ORIGIN\n"
     "  Let pages of ORIGIN (https://host[:port], or http://127.0.0.1 / http://localhost)\n"
     "  script the control.\n"
     "  example: morvell browser allow https://ca.example.ru\n"},
    {"browser deny",
     "usage: morvell browser deny ORIGIN\n"
     "  Refuse ORIGIN without asking.\n"
     "  example: morvell browser deny https://other.example\n"},
    {"browser list",
     "usage: morvell browser list\n"
     "  The decisions, one a line: \"allow ORIGIN\" or \"deny ORIGIN\".\n"
     "  example: morvell browser list\n"},
    {"browser install",
     "usage: morvell browser install [--system] [--profile DIR] [--chrome] [--firefox]\n"
     "                               [--extension DIR] [--home DIR|--default-home]\n"
     "  Write the native messaging host manifests.\n"
     "  --system         for all users rather than the current one\n"
     "  --profile DIR    into that browser profile directory\n"
     "  --home DIR       the Morvell profile the host uses from now on, whatever environment\n"
     "                   the browser has (kept in ~/.config/morvell/browser-host.conf)\n"
     "  --default-home   the user's default profile again\n"
     "  --chrome, --firefox  only for that browser\n"
     "  --extension DIR  the unpacked extension to name in the manifest\n"
     "  example: morvell browser install --chrome\n"},
    {"browser demo",
     "usage: morvell browser demo [--port N]\n"
     "  Serve the demo CA page on 127.0.0.1.\n"
     "  --port N  the port (0..65535; 0 picks a free one)\n"
     "  example: morvell browser demo --port 8080\n"},
    {"browser doctor",
     "usage: morvell browser doctor [--profile DIR]\n"
     "  Checks, one line each (ok, --, warn, FAIL, with what to do under a failure): the host\n"
     "  manifests of Chromium, Chrome and Firefox (the user's and the system's, and DIR's for a\n"
     "  Chromium user-data-dir), the extension id they admit, that each host they name starts\n"
     "  and answers, the profile the host uses, and snap or flatpak browsers (which cannot\n"
     "  start native hosts). Exits 1 when a check fails.\n"
     "  example: morvell browser doctor\n"},
    {"demo",
     "usage: morvell demo\n"
     "  The whole enrolment road in a throw-away profile, step by step, with a GOST R 34.10-2001\n"
     "  key and with a GOST R 34.10-2012 256-bit one, under a 2012 test CA. No options.\n"
     "  example: morvell demo\n"},
    {"version",
     "usage: morvell version   (or morvell --version)\n"
     "  Prints \"morvell VERSION\".\n"
     "  example: morvell --version\n"},
    {"help",
     "usage: morvell help [COMMAND [SUBCOMMAND]]\n"
     "  The list of commands, or one command's usage (the same as COMMAND --help).\n"
     "  example: morvell help store import\n"},
};

bool IsHelp(const char* arg) {
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// HelpText: the entry of "cmd" or "cmd sub", or every entry of group cmd; empty when unknown.
std::string HelpText(const std::string& command) {
    for (const Help& h : kHelp)
        if (command == h.command) return h.text;
    std::string group;
    const std::string prefix = command + " ";
    for (const Help& h : kHelp)
        if (std::strncmp(h.command, prefix.c_str(), prefix.size()) == 0) group += h.text;
    return group;
}

int ShowHelp(const std::string& command) {
    const std::string text = HelpText(command);
    if (text.empty()) {
        std::fprintf(stderr, "morvell: there is no command \"%s\" (morvell help lists them)\n",
                     command.c_str());
        return 2;
    }
    std::fputs(text.c_str(), stdout);
    return 0;
}

int Usage(const char* why = nullptr) {
    if (why) std::fprintf(stderr, "morvell: %s\n", why);
    std::fputs(kUsage, stderr);
    std::fputs(morvell::browser::kBrowserUsage, stderr);
    return 2;
}

// UsageOf: a usage error of one command, with that command's help rather than the whole list.
int UsageOf(const std::string& command, const std::string& why) {
    std::fprintf(stderr, "morvell: %s\n%s", why.c_str(), HelpText(command).c_str());
    return 2;
}

// Utf8Text: the text of valid UTF-8 only; a byte sequence that is not UTF-8 is refused rather
// than carried into a call as U+FFFD.
bool Utf8Text(const std::string& bytes, std::u16string* text) {
    text->clear();
    if (bytes.empty()) return true;
    if (bytes.size() > size_t(INT32_MAX)) return false;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                                      int(bytes.size()), nullptr, 0);
    if (n <= 0) return false;
    text->resize(size_t(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()),
                               text->data(), n) == n;
}

// DeclaredEncoding: the encoding an XML declaration at the very start of the bytes names, in
// lower case; empty when there is none.
std::string DeclaredEncoding(const std::string& bytes) {
    if (bytes.rfind("<?xml", 0) != 0) return std::string();
    const size_t end = bytes.find("?>");
    if (end == std::string::npos) return std::string();
    const std::string decl = bytes.substr(0, end);
    size_t at = decl.find("encoding");
    if (at == std::string::npos) return std::string();
    at += 8;
    while (at < decl.size() && std::strchr(" \t\r\n", decl[at]) && decl[at]) ++at;
    if (at >= decl.size() || decl[at] != '=') return std::string();
    ++at;
    while (at < decl.size() && std::strchr(" \t\r\n", decl[at]) && decl[at]) ++at;
    if (at >= decl.size() || (decl[at] != '"' && decl[at] != '\'')) return std::string();
    const size_t close = decl.find(decl[at], at + 1);
    if (close == std::string::npos) return std::string();
    std::string name = decl.substr(at + 1, close - at - 1);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return name;
}

// FileText: a file's text. UTF-8 as it is; a file that is not UTF-8 is read in the encoding its
// XML declaration names, as pages write their documents in windows-1251; anything else is
// refused (false, with the reason in *why).
bool FileText(const std::string& bytes, std::u16string* text, std::string* why) {
    if (Utf8Text(bytes, text)) return true;
    const std::string encoding = DeclaredEncoding(bytes);
    if (encoding == "windows-1251" && bytes.size() <= size_t(INT32_MAX)) {
        const int n = MultiByteToWideChar(1251, MB_ERR_INVALID_CHARS, bytes.data(),
                                          int(bytes.size()), nullptr, 0);
        text->resize(size_t(n > 0 ? n : 0));
        if (n > 0 && MultiByteToWideChar(1251, MB_ERR_INVALID_CHARS, bytes.data(),
                                         int(bytes.size()), text->data(), n) == n)
            return true;
    }
    *why = encoding.empty() ? "is not UTF-8 and has no XML declaration naming its encoding"
                            : "is not UTF-8 and its XML declaration names " + encoding +
                                  " (morvell reads UTF-8 and windows-1251)";
    return false;
}

const char* TypeName(VARTYPE vt) {
    switch (vt) {
        case VT_BSTR:
            return "string";
        case VT_BOOL:
            return "boolean";
        case VT_I4:
            return "long";
        case VT_I2:
            return "short";
        case VT_EMPTY:
        case VT_VOID:
            return "void";
        default:
            return "variant";
    }
}

// Method: one method as the control's type information describes it.
struct Method {
    std::string name;
    std::string line;                 // "3 string SignUTF8TextMsg(string message, …)  doc"
    std::vector<std::string> params;  // the parameters' names
};

// ReadMethods: every method of the control's type information, in its order; the one home of
// that reading, for `methods` and for `call`'s help and its wrong-count errors.
HRESULT ReadMethods(IDispatch* dispatch, std::vector<Method>* out) {
    ITypeInfo* info = nullptr;
    HRESULT hr = dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info);
    TYPEATTR* attr = nullptr;
    if (SUCCEEDED(hr)) hr = info->GetTypeAttr(&attr);
    if (FAILED(hr)) {
        if (info) info->Release();
        return hr;
    }
    for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* func = nullptr;
        if (FAILED(info->GetFuncDesc(i, &func))) continue;
        BSTR names[32] = {};
        UINT count = 0;
        info->GetNames(func->memid, names, 32, &count);
        Method m;
        m.name = count ? platform::Utf8FromWide(names[0], SysStringLen(names[0])) : "?";
        m.line = std::to_string(func->memid) + " " + TypeName(func->elemdescFunc.tdesc.vt) + " " +
                 m.name + "(";
        for (SHORT p = 0; p < func->cParams; ++p) {
            if (p) m.line += ", ";
            m.line += TypeName(func->lprgelemdescParam[p].tdesc.vt);
            std::string pname = (UINT)p + 1 < count ? platform::Utf8FromWide(
                                                          names[p + 1], SysStringLen(names[p + 1]))
                                                    : "arg" + std::to_string(p + 1);
            m.line += " " + pname;
            m.params.push_back(pname);
        }
        m.line += ")";
        BSTR doc = nullptr;
        if (SUCCEEDED(info->GetDocumentation(func->memid, nullptr, &doc, nullptr, nullptr)) &&
            doc) {
            m.line += "  " + platform::Utf8FromWide(doc, SysStringLen(doc));
            SysFreeString(doc);
        }
        for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
        info->ReleaseFuncDesc(func);
        out->push_back(std::move(m));
    }
    info->ReleaseTypeAttr(attr);
    info->Release();
    return S_OK;
}

bool SameName(const std::string& a, const std::string& b) {
    // Dispatch names are matched without regard to ASCII case.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
    return true;
}

// FindMethod: the method of that name, or false.
bool FindMethod(IDispatch* dispatch, const std::string& name, Method* found) {
    std::vector<Method> methods;
    if (FAILED(ReadMethods(dispatch, &methods))) return false;
    for (Method& m : methods)
        if (SameName(m.name, name)) {
            *found = std::move(m);
            return true;
        }
    return false;
}

std::string Signature(const Method& m) {
    std::string text = m.name + "(";
    for (size_t i = 0; i < m.params.size(); ++i) text += (i ? ", " : "") + m.params[i];
    return text + ")";
}

// Output: how `call` writes a string result. kExact is the control's own text as UTF-8; the
// others are for tools that read files: an XML report in the encoding it declares, Base64 with
// LF line ends, or the bytes the Base64 stands for.
enum class Output { kExact, kXml, kBase64, kBinary };

// XmlEncoding: the code page an XML declaration's encoding names; 0 when this cannot write it.
UINT XmlEncoding(const std::string& name) {
    if (name.empty() || name == "utf-8" || name == "utf8") return CP_UTF8;
    if (name == "windows-1251" || name == "cp1251") return 1251;
    if (name == "windows-1252" || name == "cp1252") return 1252;
    if (name == "ibm866" || name == "cp866") return 866;
    if (name == "us-ascii" || name == "ascii") return 20127;
    return 0;
}

// XmlInCodePage: the document as bytes of `code_page`. A character the page lacks becomes a
// character reference, which is only allowed in text and attribute values: one inside a name,
// a comment, CDATA or a processing instruction fails the conversion (false, *why).
bool XmlInCodePage(const std::u16string& text, UINT code_page, std::string* out, std::string* why) {
    out->clear();
    out->reserve(text.size());
    enum { kText, kTag, kQuoted, kSpecial } state = kText;
    char16_t quote = 0;
    std::u16string special_end;  // "-->", "]]>" or "?>"
    for (size_t i = 0; i < text.size();) {
        const char16_t c = text[i];
        size_t n = (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) ? 2 : 1;
        if ((c >= 0xD800 && c <= 0xDFFF) &&
            (n == 1 || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)) {
            *why = "has a broken UTF-16 character";
            return false;
        }
        if (state == kText && c == u'<') {
            if (text.compare(i, 4, u"<!--") == 0)
                special_end = u"-->";
            else if (text.compare(i, 9, u"<![CDATA[") == 0)
                special_end = u"]]>";
            else if (text.compare(i, 2, u"<?") == 0)
                special_end = u"?>";
            else
                special_end.clear();
            state = special_end.empty() ? kTag : kSpecial;
        } else if (state == kTag && (c == u'"' || c == u'\'')) {
            state = kQuoted;
            quote = c;
        } else if (state == kQuoted && c == quote) {
            state = kTag;
        } else if (state == kTag && c == u'>') {
            state = kText;
        } else if (state == kSpecial && text.compare(i, special_end.size(), special_end) == 0) {
            n = special_end.size();
            state = kText;
        }
        char bytes[8];
        BOOL used_default = FALSE;
        const int len = WideCharToMultiByte(
            code_page, code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS, text.data() + i, int(n),
            bytes, int(sizeof bytes), nullptr, code_page == CP_UTF8 ? nullptr : &used_default);
        if (len > 0 && !used_default) {
            out->append(bytes, size_t(len));
        } else if (state == kText || state == kQuoted) {
            const uint32_t cp =
                n == 2 ? 0x10000 + ((uint32_t(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00) : c;
            char ref[16];
            std::snprintf(ref, sizeof ref, "&#x%X;", unsigned(cp));
            out->append(ref);
        } else {
            *why = "has a character outside its declared encoding where XML allows no reference";
            return false;
        }
        i += n;
    }
    return true;
}

// Base64Decode: the bytes of Base64 text with any line ends or spaces between its groups; false
// on anything else.
bool Base64Decode(const std::string& text, std::string* out) {
    out->clear();
    uint32_t bits = 0;
    int count = 0, pad = 0;
    bool ended = false;  // a padded group ends the data
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        if (ended) return false;
        int v = -1;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        if (c == '=') {
            if (count < 2) return false;
            ++pad;
            v = 0;
        } else if (v < 0 || pad) {
            return false;
        }
        bits = (bits << 6) | uint32_t(v);
        if (++count < 4) continue;
        out->push_back(char(bits >> 16));
        if (pad < 2) out->push_back(char(bits >> 8));
        if (pad < 1) out->push_back(char(bits));
        ended = pad > 0;
        bits = 0;
        count = pad = 0;
    }
    return count == 0;
}

// WriteResult: a string result in the form asked; false (with the reason on stderr) when the
// result is not of that form. An empty result, the control's failure, stays empty.
bool WriteResult(const std::u16string& text, Output output) {
    std::string bytes = platform::Utf8FromWide(text);
    if (!text.empty() && output == Output::kXml) {
        if (bytes.rfind("<?xml", 0) != 0 && bytes.rfind("<", 0) != 0) {
            std::fprintf(stderr, "morvell: --xml: the result is not an XML document\n");
            return false;
        }
        const std::string encoding = DeclaredEncoding(bytes);
        const UINT code_page = XmlEncoding(encoding);
        std::string why;
        if (code_page == 0) {
            std::fprintf(stderr,
                         "morvell: --xml: the report declares %s, which morvell cannot write\n",
                         encoding.c_str());
            return false;
        }
        if (code_page != CP_UTF8 && !XmlInCodePage(text, code_page, &bytes, &why)) {
            std::fprintf(stderr, "morvell: --xml: the report %s\n", why.c_str());
            return false;
        }
    } else if (!text.empty() && (output == Output::kBase64 || output == Output::kBinary)) {
        std::string decoded;
        if (!Base64Decode(bytes, &decoded)) {
            std::fprintf(stderr, "morvell: --%s: the result is not Base64\n",
                         output == Output::kBase64 ? "base64" : "binary");
            return false;
        }
        if (output == Output::kBinary) {
            bytes = std::move(decoded);
        } else {
            std::string lines;
            for (const char c : bytes)
                if (c != '\r') lines += c;
            if (!lines.empty() && lines.back() != '\n') lines += '\n';
            bytes = std::move(lines);
        }
    }
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

// CallOptions: the options at argv[*i] (before the method name or directly after it): --messages
// FILE, --help, --xml, --base64, --binary; "--" ends them. Returns 0 to go on, else the exit
// status.
int CallOptions(int argc, char** argv, int* i, std::string* messages, bool* help, Output* output) {
    while (*i < argc) {
        const std::string a = argv[*i];
        if (a == "--xml" || a == "--base64" || a == "--binary") {
            const Output o = a == "--xml"      ? Output::kXml
                             : a == "--base64" ? Output::kBase64
                                               : Output::kBinary;
            if (*output != Output::kExact && *output != o)
                return UsageOf("call", "--xml, --base64 and --binary exclude each other");
            *output = o;
            ++*i;
        } else if (a == "--messages") {
            if (*i + 1 >= argc) return UsageOf("call", "--messages needs a file");
            *messages = argv[*i + 1];
            *i += 2;
        } else if (IsHelp(argv[*i])) {
            *help = true;
            ++*i;
        } else if (a == "--") {
            ++*i;
            return -1;
        } else {
            break;
        }
    }
    return 0;
}

int Call(int argc, char** argv) {
    int i = 0;
    std::string messages;
    bool help = false;
    Output output = Output::kExact;
    int rc = CallOptions(argc, argv, &i, &messages, &help, &output);
    if (rc > 0) return rc;
    if (help) return ShowHelp("call");
    if (i >= argc) return UsageOf("call", "call needs a method name (morvell methods lists them)");
    const std::string method_name = argv[i++];
    const std::u16string method = platform::WideFromUtf8(method_name);
    rc = CallOptions(argc, argv, &i, &messages, &help, &output);
    if (rc > 0) return rc;
    // Bytes on a terminal are of no use to anyone and may be taken for commands by it.
    if (output == Output::kBinary && !help && ::isatty(STDOUT_FILENO))
        return UsageOf("call", "--binary writes bytes: redirect stdout to a file or a pipe");

    std::vector<morvell::CallArg> args;
    for (; i < argc && !help; ++i) {
        std::string a = argv[i];
        if (a == "--int" || a == "--bool") {
            if (i + 1 >= argc) return UsageOf("call", a + " needs a value");
            char* end = nullptr;
            long long n = std::strtoll(argv[i + 1], &end, 10);
            if (*argv[i + 1] == 0 || *end != 0) return UsageOf("call", a + " needs a number");
            if (a == "--bool" && n != 0 && n != 1) return UsageOf("call", "--bool takes 0 or 1");
            args.push_back(a == "--int" ? morvell::CallArg::Int(n)
                                        : morvell::CallArg::Bool(n != 0));
            ++i;
        } else if (a == "--null") {
            args.push_back(morvell::CallArg::Null());
        } else if (a.size() > 1 && a[0] == '@' && a[1] != '@') {
            std::string bytes, why;
            if (!morvell::ReadAll(a.substr(1), &bytes)) {
                std::fprintf(stderr, "morvell: cannot read %s: %s\n", a.c_str() + 1,
                             std::strerror(errno));
                return 2;
            }
            std::u16string text;
            if (!FileText(bytes, &text, &why)) {
                std::fprintf(stderr, "morvell: %s %s\n", a == "@-" ? "stdin" : a.c_str() + 1,
                             why.c_str());
                return 2;
            }
            args.push_back(morvell::CallArg::String(text));
        } else {
            std::u16string text;
            if (!Utf8Text(a.rfind("@@", 0) == 0 ? a.substr(1) : a, &text)) {
                std::fprintf(stderr, "morvell: argument %d is not UTF-8\n", int(args.size()) + 1);
                return 2;
            }
            args.push_back(morvell::CallArg::String(text));
        }
    }

    if (!morvell::InstallCliUi(messages)) {
        std::fprintf(stderr, "morvell: cannot write %s\n", messages.c_str());
        return 2;
    }
    CoInitialize(nullptr);
    HRESULT hr = S_OK;
    auto host = morvell::ScriptHost::Create(&hr);
    if (!host) {
        std::fprintf(stderr, "morvell: the control cannot be created: %s (morvell setup)\n",
                     morvell::HResultName(hr).c_str());
        return 1;
    }
    // The type information is read only for the help and for a wrong count: loading it costs
    // a tenth of a short call.
    Method described;
    bool known = false;
    if (help) {
        known = FindMethod(host->dispatch(), method_name, &described);
        host.reset();
        CoUninitialize();
        if (!known) {
            std::fprintf(stderr,
                         "morvell: the control has no method %s (morvell methods lists them)\n",
                         method_name.c_str());
            return 1;
        }
        std::printf("%s\n", described.line.c_str());
        return 0;
    }
    morvell::CallOutcome out = host->Call(method, args);
    if (out.hr == DISP_E_BADPARAMCOUNT)
        known = FindMethod(host->dispatch(), method_name, &described);
    // The CAdES methods show no message box: why one failed is asked of the same control
    // object, which alone keeps it, and goes to stderr beside the result.
    if (SUCCEEDED(out.hr)) {
        morvell::CallOutcome why = host->Call(u"GetLastErrorMessage", {});
        if (SUCCEEDED(why.hr) && !why.text.empty())
            std::fprintf(stderr, "[error] %s\n", platform::Utf8FromWide(why.text).c_str());
    }
    host.reset();
    CoUninitialize();
    if (FAILED(out.hr)) {
        std::string text = morvell::HResultName(out.hr);
        if (out.hr == DISP_E_TYPEMISMATCH || out.hr == DISP_E_OVERFLOW)
            text += " (argument " + std::to_string(args.size() - out.arg_error) + ")";
        if (out.hr == DISP_E_BADPARAMCOUNT && known)
            text += ": " + Signature(described) + ": " + std::to_string(described.params.size()) +
                    (described.params.size() == 1 ? " argument, " : " arguments, ") +
                    std::to_string(args.size()) + " given";
        if (out.hr == DISP_E_UNKNOWNNAME)
            text += ": the control has no method " + method_name + " (morvell methods lists them)";
        if (!out.exception.empty()) text += ": " + platform::Utf8FromWide(out.exception);
        std::fprintf(stderr, "morvell: %s\n", text.c_str());
        return 1;
    }
    if (out.type == VT_BSTR) return WriteResult(out.text, output) ? 0 : 1;
    std::string result;
    if (out.type == VT_BOOL)
        result = out.flag ? "true" : "false";
    else if (out.type == VT_I4)
        result = std::to_string(out.number);
    std::fwrite(result.data(), 1, result.size(), stdout);
    return 0;
}

// Methods: the control's interface as its type information describes it.
int Methods() {
    CoInitialize(nullptr);
    HRESULT hr = S_OK;
    auto host = morvell::ScriptHost::Create(&hr);
    if (!host) {
        std::fprintf(stderr, "morvell: the control cannot be created: %s (morvell setup)\n",
                     morvell::HResultName(hr).c_str());
        return 1;
    }
    std::vector<Method> methods;
    hr = ReadMethods(host->dispatch(), &methods);
    host.reset();
    CoUninitialize();
    if (FAILED(hr)) {
        std::fprintf(stderr, "morvell: no type information: %s\n",
                     morvell::HResultName(hr).c_str());
        return 1;
    }
    for (const Method& m : methods) std::printf("%s\n", m.line.c_str());
    return 0;
}

int Setup() {
    std::vector<morvell::SetupStep> steps;
    std::string error;
    bool ok = morvell::Setup(&steps, &error);
    std::printf("profile: %s\n", platform::ProfileDirectory().c_str());
    for (const auto& s : steps) {
        if (!s.found)
            std::printf("  %-12s not found in %s\n", s.module.c_str(),
                        platform::ModuleDirectory().c_str());
        else
            std::printf("  %-12s %s\n", s.module.c_str(),
                        SUCCEEDED(s.hr) ? "registered" : morvell::HResultName(s.hr).c_str());
    }
    if (!ok) std::fprintf(stderr, "morvell: setup: %s\n", error.c_str());
    return ok ? 0 : 1;
}

const char* const kStoreCommands[] = {"list", "import", "export", "delete", "import-crl"};

int Store(int argc, char** argv) {
    if (argc < 1) return UsageOf("store", "store needs a command and a store name");
    std::string cmd = argv[0];
    bool known = false;
    for (const char* c : kStoreCommands) known = known || cmd == c;
    if (!known) return UsageOf("store", "unknown store command " + cmd);
    const int want = cmd == "list" ? 2 : 3;
    if (argc < want || (cmd != "import" && argc > want))
        return UsageOf("store " + cmd,
                       "store " + cmd + " takes " +
                           (cmd == "list"                        ? "STORE"
                            : cmd == "export" || cmd == "delete" ? "STORE THUMBPRINT"
                                                                 : "STORE FILE"));
    const std::string store = argv[1];
    morvell::KeyProvider key;
    if (cmd == "import") {
        for (int i = 3; i < argc; i += 2) {
            std::string opt = argv[i];
            if (opt != "--container" && opt != "--provider" && opt != "--type" &&
                opt != "--keyspec" && opt != "--key" && opt != "--password-file" &&
                opt != "--pin-file")
                return UsageOf("store import", "unknown option " + opt);
            if (i + 1 >= argc) return UsageOf("store import", opt + " needs a value");
            std::string val = argv[i + 1];
            if (val.empty() && (opt == "--key" || opt == "--password-file" || opt == "--pin-file"))
                return UsageOf("store import", opt + " needs a value");
            if (opt == "--container")
                key.container = val;
            else if (opt == "--provider")
                key.provider = val;
            else if (opt == "--key")
                key.key_file = val;
            else if (opt == "--password-file")
                key.password_file = val;
            else if (opt == "--pin-file")
                key.pin_file = val;
            else {
                char* end = nullptr;
                unsigned long n = std::strtoul(val.c_str(), &end, 10);
                if (val.empty() || *end != 0 || n > 0xFFFFFFFFul)
                    return UsageOf("store import", opt + " needs a number");
                (opt == "--type" ? key.type : key.keyspec) = uint32_t(n);
            }
        }
        if (!key.key_file.empty() && key.container.empty())
            return UsageOf("store import", "--key needs --container NAME (the new container)");
        if (key.key_file.empty() && (!key.password_file.empty() || !key.pin_file.empty()))
            return UsageOf("store import", "--password-file and --pin-file go with --key");
        if (!key.key_file.empty() && key.keyspec != 1 && key.keyspec != 2)
            return UsageOf("store import", "--keyspec with --key is 1 or 2");
    }
    // A mistyped store name is refused before anything opens, and so creates nothing.
    if (int rc = morvell::CheckStoreName(store)) return rc;
    if (cmd == "list") return morvell::StoreList(store);
    if (cmd == "export") return morvell::StoreExport(store, argv[2]);
    if (cmd == "delete") return morvell::StoreDelete(store, argv[2]);
    if (cmd == "import-crl") return morvell::StoreImportCrl(store, argv[2]);
    return morvell::StoreImport(store, argv[2], key);
}

// Groups: commands with subcommands, whose help is asked for after the subcommand too.
bool IsGroup(const std::string& cmd) {
    return cmd == "store" || cmd == "container" || cmd == "ca" || cmd == "browser";
}

}  // namespace

int main(int argc, char** argv) {
    // The command holds keys and PINs: no core dump of it, and no other process reads it.
    if (!PlatformHardenProcess()) std::perror("morvell: the process cannot be hardened");
    if (argc < 2) return Usage();
    std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help" || (cmd == "help" && argc == 2)) {
        std::fputs(kUsage, stdout);
        std::fputs(morvell::browser::kBrowserUsage, stdout);
        return 0;
    }
    if (cmd == "help") {
        std::string topic = IsHelp(argv[2]) ? "help" : argv[2];
        if (argc > 3) topic += std::string(" ") + argv[3];
        return ShowHelp(topic);
    }
    if (cmd == "--version" || cmd == "version") {
        if (argc > 2 && IsHelp(argv[2])) return ShowHelp("version");
        std::printf("morvell %s\n", MORVELL_VERSION);
        return 0;
    }
    // Help is recognised directly after the command, or after a group's subcommand; later
    // words belong to the command (a PIN, a subject) and are left to it.
    if (cmd != "call" && argc > 2 && IsHelp(argv[2])) return ShowHelp(cmd);
    if (IsGroup(cmd) && argc > 3 && IsHelp(argv[3]) && !HelpText(cmd + " " + argv[2]).empty())
        return ShowHelp(cmd + " " + argv[2]);
    if (cmd == "call") return Call(argc - 2, argv + 2);
    if (cmd == "setup" || cmd == "unregister" || cmd == "methods") {
        if (argc > 2) return UsageOf(cmd, cmd + " takes no arguments");
        if (cmd == "setup") return Setup();
        if (cmd == "methods") return Methods();
        HRESULT hr = morvell::UnregisterControl();
        if (FAILED(hr)) std::fprintf(stderr, "morvell: %s\n", morvell::HResultName(hr).c_str());
        return SUCCEEDED(hr) ? 0 : 1;
    }
    if (cmd == "store") return Store(argc - 2, argv + 2);
    if (cmd == "ca") return morvell::RunCa(argc - 2, argv + 2);
    if (cmd == "container") return morvell::RunContainer(argc - 2, argv + 2);
    if (cmd == "demo") {
        if (argc > 2) return UsageOf(cmd, "demo takes no arguments");
        return morvell::RunDemo(argc - 2, argv + 2);
    }
    if (cmd == "browser") return morvell::browser::RunBrowser(argc - 2, argv + 2);
    return Usage(("unknown command " + cmd).c_str());
}
