// reliability_session ID OPS SEED: one worker of the concurrency test as one long-lived process,
// the way a browser host holds the control: the control is created once and every call of the
// run goes to it; deletes go through crypt32 in this process too. The CA's issues stay
// `morvell ca issue` commands. The profile is MORVELL_HOME; the outcome goes to
// $MORVELL_HOME/work-ID/report.txt.
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <objbase.h>
#include <platform_host.h>

#include "script_host.h"
#include "worker.h"

namespace {

using morvell::CallArg;
using morvell::test::CommandResult;

std::string g_boxes;  // the message boxes of the call in progress

const char* Icon(UINT type) {
    switch (type & 0xF0) {
        case MB_ICONERROR:
            return "error";
        case MB_ICONEXCLAMATION:
            return "exclamation";
        case MB_ICONINFORMATION:
            return "information";
        default:
            return "none";
    }
}

int RecordBox(void*, LPCWSTR caption, LPCWSTR text, UINT type) {
    g_boxes += "[message box] " + platform::Utf8FromWide(caption ? caption : u"") + " (" +
               Icon(type) + "): " + platform::Utf8FromWide(text ? text : u"") + "\n";
    return IDOK;
}

class InProcessExecutor : public morvell::reliability::Executor {
public:
    explicit InProcessExecutor(morvell::ScriptHost* host) : host_(host) {}

    CommandResult Morvell(const std::vector<std::string>& args, const std::string& dir) override {
        if (args.size() >= 2 && args[0] == "call") return Call(args);
        if (args.size() == 4 && args[0] == "store" && args[1] == "delete") return Delete(args);
        return morvell::reliability::SpawnMorvell(args, dir, "command");
    }

private:
    CommandResult Call(const std::vector<std::string>& args) {
        CommandResult r;
        std::vector<CallArg> call;
        for (size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "--bool" && i + 1 < args.size()) {
                call.push_back(CallArg::Bool(args[++i] == "1"));
            } else if (args[i].size() > 1 && args[i][0] == '@') {
                call.push_back(CallArg::String(
                    platform::WideFromUtf8(morvell::test::ReadFile(args[i].substr(1)))));
            } else {
                call.push_back(CallArg::String(platform::WideFromUtf8(args[i])));
            }
        }
        g_boxes.clear();
        morvell::CallOutcome out = host_->Call(platform::WideFromUtf8(args[1]), call);
        r.err = g_boxes;
        if (FAILED(out.hr)) {
            r.status = 1;
            r.err += "morvell: " + morvell::HResultName(out.hr) + ": " +
                     platform::Utf8FromWide(out.exception) + "\n";
            return r;
        }
        r.status = 0;
        if (out.type == VT_BSTR)
            r.out = platform::Utf8FromWide(out.text);
        else if (out.type == VT_BOOL)
            r.out = out.flag ? "true" : "false";
        return r;
    }

    // The store delete of the command, done here: find the thumbprint in MY and delete it.
    CommandResult Delete(const std::vector<std::string>& args) {
        CommandResult r;
        std::u16string store_name = platform::WideFromUtf8(args[2]);
        BYTE hash[20];
        const std::string& hex = args[3];
        for (int i = 0; i < 20 && hex.size() == 40; ++i)
            hash[i] = BYTE(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER, store_name.c_str());
        if (store == nullptr) {
            r.status = 1;
            r.err = "store cannot be opened: " + std::to_string(GetLastError()) + "\n";
            return r;
        }
        CRYPT_HASH_BLOB blob{20, hash};
        PCCERT_CONTEXT cert = CertFindCertificateInStore(
            store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
        if (cert == nullptr) {
            r.status = 1;
            r.err = "no certificate " + hex + "\n";
        } else if (!CertDeleteCertificateFromStore(cert)) {
            r.status = 1;
            r.err = "the certificate cannot be deleted: " + std::to_string(GetLastError()) + "\n";
        } else {
            r.status = 0;
        }
        CertCloseStore(store, 0);
        return r;
    }

    morvell::ScriptHost* host_;
};

}  // namespace

int main(int argc, char** argv) {
    const char* home = std::getenv("MORVELL_HOME");
    if (argc != 4 || home == nullptr) {
        std::fprintf(stderr, "usage: MORVELL_HOME=PROFILE reliability_session ID OPS SEED\n");
        return 2;
    }
    int id = std::atoi(argv[1]);
    long ops = std::atol(argv[2]);
    unsigned seed = unsigned(std::strtoul(argv[3], nullptr, 10));

    PLATFORM_UI_BACKEND backend{};
    backend.ShowMessageBox = RecordBox;
    PlatformSetUiBackend(&backend);
    CoInitialize(nullptr);
    HRESULT hr = S_OK;
    auto host = morvell::ScriptHost::Create(&hr);
    if (!host) {
        std::fprintf(stderr, "the control cannot be created: %s\n",
                     morvell::HResultName(hr).c_str());
        return 1;
    }
    InProcessExecutor executor(host.get());
    morvell::reliability::Worker worker(id, ops, home, &executor, seed);
    worker.Go();
    bool written = worker.WriteReport(worker.dir() + "/report.txt");
    host.reset();
    CoUninitialize();
    PlatformSetUiBackend(nullptr);
    return written ? 0 : 1;
}
