// morvell — the script host and administration tool of the Morvell platform.
#include <unistd.h>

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
    "usage: morvell COMMAND …\n"
    "  setup                          make the profile ready and register the platform modules\n"
    "  unregister                     unregister the control\n"
    "  call [--messages FILE] METHOD [ARG …]\n"
    "                                 call a method of the control; ARG is a string, @FILE (a\n"
    "                                 UTF-8 file, or windows-1251 when its XML declaration\n"
    "                                 says so), @- (stdin), @@TEXT (the text @TEXT), or\n"
    "                                 --int N, --bool 0|1, --null\n"
    "  methods                        list the control's methods\n"
    "  store list STORE               one line per certificate: thumbprint and subject, and\n"
    "                                 [PIN] or [PIN, locked] when its key container has a PIN\n"
    "  store import STORE FILE [--container NAME --provider NAME --type N --keyspec N]\n"
    "  store export STORE THUMBPRINT  the certificate as Base64\n"
    "  store delete STORE THUMBPRINT\n"
    "  store import-crl STORE FILE    a CRL (DER, PEM or Base64)\n"
    "  container list                 key containers in creation order: protected, locked or\n"
    "                                 no PIN\n"
    "  container passwd NAME          set, change or (an empty new PIN) remove the PIN\n"
    "  container unlock NAME          clear the lock of wrong PINs with the right PIN\n"
    "                                 (PINs from the terminal, else one per line from stdin)\n"
    "  ca init|enrol|issue|revoke|crl the profile's test CA (morvell ca for details)\n"
    "  demo                           the enrolment road in a throw-away profile\n";

int Usage(const char* why = nullptr) {
    if (why) std::fprintf(stderr, "morvell: %s\n", why);
    std::fputs(kUsage, stderr);
    std::fputs(morvell::browser::kBrowserUsage, stderr);
    return 2;
}

bool ReadAll(const std::string& path, std::string* out) {
    if (path == "-") {
        out->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Utf8Text: the text of valid UTF-8 only; a byte sequence that is not UTF-8 is refused rather
// than carried into a call as U+FFFD.
bool Utf8Text(const std::string& bytes, std::u16string* text) {
    text->clear();
    if (bytes.empty()) return true;
    if (bytes.size() > size_t(INT32_MAX)) return false;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()),
                                      nullptr, 0);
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
    *why = encoding.empty()
               ? "is not UTF-8 and has no XML declaration naming its encoding"
               : "is not UTF-8 and its XML declaration names " + encoding +
                     " (morvell reads UTF-8 and windows-1251)";
    return false;
}

int Call(int argc, char** argv) {
    int i = 0;
    std::string messages;
    if (i < argc && std::strcmp(argv[i], "--messages") == 0) {
        if (i + 1 >= argc) return Usage("--messages needs a file");
        messages = argv[i + 1];
        i += 2;
    }
    if (i >= argc) return Usage("call needs a method name");
    std::u16string method = platform::WideFromUtf8(argv[i++]);

    std::vector<morvell::CallArg> args;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--int" || a == "--bool") {
            if (i + 1 >= argc) return Usage((a + " needs a value").c_str());
            char* end = nullptr;
            long long n = std::strtoll(argv[i + 1], &end, 10);
            if (*argv[i + 1] == 0 || *end != 0) return Usage((a + " needs a number").c_str());
            if (a == "--bool" && n != 0 && n != 1) return Usage("--bool takes 0 or 1");
            args.push_back(a == "--int" ? morvell::CallArg::Int(n)
                                        : morvell::CallArg::Bool(n != 0));
            ++i;
        } else if (a == "--null") {
            args.push_back(morvell::CallArg::Null());
        } else if (a.size() > 1 && a[0] == '@' && a[1] != '@') {
            std::string bytes, why;
            if (!ReadAll(a.substr(1), &bytes)) {
                std::fprintf(stderr, "morvell: cannot read %s\n", a.c_str() + 1);
                return 2;
            }
            std::u16string text;
            if (!FileText(bytes, &text, &why)) {
                std::fprintf(stderr, "morvell: %s %s\n",
                             a == "@-" ? "stdin" : a.c_str() + 1, why.c_str());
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
        std::fprintf(stderr, "morvell: the control cannot be created: %s\n",
                     morvell::HResultName(hr).c_str());
        return 1;
    }
    morvell::CallOutcome out = host->Call(method, args);
    host.reset();
    CoUninitialize();
    if (FAILED(out.hr)) {
        std::string text = morvell::HResultName(out.hr);
        if (out.hr == DISP_E_TYPEMISMATCH || out.hr == DISP_E_OVERFLOW)
            text += " (argument " + std::to_string(args.size() - out.arg_error) + ")";
        if (!out.exception.empty()) text += ": " + platform::Utf8FromWide(out.exception);
        std::fprintf(stderr, "morvell: %s\n", text.c_str());
        return 1;
    }
    std::string result;
    if (out.type == VT_BSTR) result = platform::Utf8FromWide(out.text);
    else if (out.type == VT_BOOL) result = out.flag ? "true" : "false";
    else if (out.type == VT_I4) result = std::to_string(out.number);
    std::fwrite(result.data(), 1, result.size(), stdout);
    return 0;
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

// Methods: the control's interface as its type information describes it.
int Methods() {
    CoInitialize(nullptr);
    HRESULT hr = S_OK;
    auto host = morvell::ScriptHost::Create(&hr);
    if (!host) {
        std::fprintf(stderr, "morvell: the control cannot be created: %s\n",
                     morvell::HResultName(hr).c_str());
        return 1;
    }
    ITypeInfo* info = nullptr;
    hr = host->dispatch()->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info);
    TYPEATTR* attr = nullptr;
    if (SUCCEEDED(hr)) hr = info->GetTypeAttr(&attr);
    if (FAILED(hr)) {
        std::fprintf(stderr, "morvell: no type information: %s\n", morvell::HResultName(hr).c_str());
        if (info) info->Release();
        return 1;
    }
    for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* func = nullptr;
        if (FAILED(info->GetFuncDesc(i, &func))) continue;
        BSTR names[32] = {};
        UINT count = 0;
        info->GetNames(func->memid, names, 32, &count);
        std::string line = std::to_string(func->memid) + " " +
                           TypeName(func->elemdescFunc.tdesc.vt) + " " +
                           (count ? platform::Utf8FromWide(names[0], SysStringLen(names[0])) : "?") + "(";
        for (SHORT p = 0; p < func->cParams; ++p) {
            if (p) line += ", ";
            line += TypeName(func->lprgelemdescParam[p].tdesc.vt);
            if ((UINT)p + 1 < count)
                line += " " + platform::Utf8FromWide(names[p + 1], SysStringLen(names[p + 1]));
        }
        line += ")";
        BSTR doc = nullptr;
        if (SUCCEEDED(info->GetDocumentation(func->memid, nullptr, &doc, nullptr, nullptr)) && doc) {
            line += "  " + platform::Utf8FromWide(doc, SysStringLen(doc));
            SysFreeString(doc);
        }
        for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
        info->ReleaseFuncDesc(func);
        std::printf("%s\n", line.c_str());
    }
    info->ReleaseTypeAttr(attr);
    info->Release();
    host.reset();
    CoUninitialize();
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

int Store(int argc, char** argv) {
    if (argc < 2) return Usage("store needs a command and a store name");
    std::string cmd = argv[0], store = argv[1];
    if (cmd == "list" && argc == 2) return morvell::StoreList(store);
    if ((cmd == "export" || cmd == "delete") && argc == 3)
        return cmd == "export" ? morvell::StoreExport(store, argv[2])
                               : morvell::StoreDelete(store, argv[2]);
    if (cmd == "import-crl" && argc == 3) return morvell::StoreImportCrl(store, argv[2]);
    if (cmd == "import" && argc >= 3) {
        morvell::KeyProvider key;
        for (int i = 3; i < argc; i += 2) {
            if (i + 1 >= argc) return Usage("an import option needs a value");
            std::string opt = argv[i], val = argv[i + 1];
            if (opt == "--container") key.container = val;
            else if (opt == "--provider") key.provider = val;
            else if (opt == "--type") key.type = (uint32_t)std::strtoul(val.c_str(), nullptr, 10);
            else if (opt == "--keyspec") key.keyspec = (uint32_t)std::strtoul(val.c_str(), nullptr, 10);
            else return Usage(("unknown option " + opt).c_str());
        }
        return morvell::StoreImport(store, argv[2], key);
    }
    return Usage("unknown store command");
}

}  // namespace

int main(int argc, char** argv) {
    // The command holds keys and PINs: no core dump of it, and no other process reads it.
    if (!PlatformHardenProcess()) std::perror("morvell: the process cannot be hardened");
    if (argc < 2) return Usage();
    std::string cmd = argv[1];
    if (cmd == "call") return Call(argc - 2, argv + 2);
    if (cmd == "setup" && argc == 2) return Setup();
    if (cmd == "unregister" && argc == 2) {
        HRESULT hr = morvell::UnregisterControl();
        if (FAILED(hr)) std::fprintf(stderr, "morvell: %s\n", morvell::HResultName(hr).c_str());
        return SUCCEEDED(hr) ? 0 : 1;
    }
    if (cmd == "store") return Store(argc - 2, argv + 2);
    if (cmd == "ca") return morvell::RunCa(argc - 2, argv + 2);
    if (cmd == "container") return morvell::RunContainer(argc - 2, argv + 2);
    if (cmd == "methods" && argc == 2) return Methods();
    if (cmd == "demo") return morvell::RunDemo(argc - 2, argv + 2);
    if (cmd == "browser") return morvell::browser::RunBrowser(argc - 2, argv + 2);
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        std::fputs(kUsage, stdout);
        std::fputs(morvell::browser::kBrowserUsage, stdout);
        return 0;
    }
    return Usage(("unknown command " + cmd).c_str());
}
