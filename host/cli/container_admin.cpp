// container_admin.cpp — listing key containers with their protection, setting, changing or
// removing a container's PIN, and unlocking a container locked by wrong PINs.
#include "container_admin.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <common/Handles.h>
#include <platform_host.h>
#include <wincrypt.h>

#include "cli_ui.h"
#include "error_text.h"

namespace morvell {

namespace {

const char kContainerUsage[] =
    "usage: morvell container list\n"
    "       morvell container passwd NAME\n"
    "       morvell container unlock NAME\n";

// The enumerated names carry the reader part "\\.\PROFILE\".
const char kReaderPrefix[] = "\\\\.\\PROFILE\\";

int Usage(const char* why) {
    std::fprintf(stderr, "morvell: %s\n", why);
    std::fputs(kContainerUsage, stderr);
    return 2;
}

// Utf8CodePage: the provider's narrow names in UTF-8 while it lives, so that every name comes
// back exactly (the thread's ANSI page would turn letters outside it into '?').
class Utf8CodePage {
public:
    Utf8CodePage() {
        if (const char* v = std::getenv("MORVELL_CODEPAGE")) {
            had_ = true;
            saved_ = v;
        }
        setenv("MORVELL_CODEPAGE", "65001", 1);
    }
    ~Utf8CodePage() {
        if (had_)
            setenv("MORVELL_CODEPAGE", saved_.c_str(), 1);
        else
            unsetenv("MORVELL_CODEPAGE");
    }

private:
    bool had_ = false;
    std::string saved_;
};

// Open: a context on the container `name` (UTF-8); prints why not.
bool Open(const std::string& name, CryptProv* c) {
    std::u16string wide = platform::WideFromUtf8(name);
    if (CryptAcquireContextW(c->put(), wide.c_str(), nullptr, PROV_GOST_2001_DH, CRYPT_SILENT))
        return true;
    c->release();
    DWORD err = GetLastError();
    if (err == DWORD(NTE_KEYSET_NOT_DEF) || err == DWORD(NTE_BAD_KEYSET_PARAM))
        std::fprintf(stderr, "morvell: there is no key container %s\n", name.c_str());
    else
        std::fprintf(stderr, "morvell: key container %s cannot be opened: %s\n", name.c_str(),
                     ErrorText(err).c_str());
    return false;
}

bool State(HCRYPTPROV prov, CONTAINER_PIN_STATE* state) {
    DWORD size = sizeof *state;
    return CryptGetProvParam(prov, PP_CONTAINER_PIN_STATE, reinterpret_cast<BYTE*>(state), &size,
                             0) != 0;
}

// OpenWithState: the container, and whether and how it is protected; false once said why.
bool OpenWithState(const std::string& name, CryptProv* c, CONTAINER_PIN_STATE* state) {
    if (!Open(name, c)) return false;
    if (State(c->get(), state)) return true;
    std::fprintf(stderr, "morvell: container %s: %s\n", name.c_str(),
                 ErrorText(GetLastError()).c_str());
    return false;
}

std::string StateText(const CONTAINER_PIN_STATE& state) {
    switch (state.dwState) {
        case CONTAINER_PIN_NONE:
            return "no PIN";
        case CONTAINER_PIN_LOCKED:
            return "locked";
        default:
            if (state.dwTriesLeft >= CONTAINER_PIN_TRIES) return "protected";
            return "protected (" + std::to_string(state.dwTriesLeft) + " tries left)";
    }
}

// Pins: where the command's PINs come from: the terminal, or stdin's lines.
class Pins {
public:
    Pins() : tty_(OpenTerminal()) {}
    ~Pins() {
        if (tty_ >= 0) ::close(tty_);
    }
    Pins(const Pins&) = delete;
    Pins& operator=(const Pins&) = delete;
    bool terminal() const { return tty_ >= 0; }

    // Read: one PIN; prints why not.
    bool Read(const std::string& prompt, PinLine* pin) {
        switch (ReadPin(tty_, prompt, pin)) {
            case PinRead::kOk:
                return true;
            case PinRead::kTooLong:
                std::fprintf(stderr, "morvell: a PIN is at most %d bytes\n", PLATFORM_PIN_MAX);
                return false;
            default:
                std::fprintf(stderr, "morvell: no PIN was given (%s)\n",
                             terminal() ? "end of input" : "stdin holds one PIN per line");
                return false;
        }
    }

private:
    int tty_;
};

// PinFailure: the reason a PIN operation failed, as a line for the user.
void PinFailure(const std::string& name, DWORD err, HCRYPTPROV prov, const char* what) {
    CONTAINER_PIN_STATE state{};
    switch (err) {
        case DWORD(SCARD_W_WRONG_CHV):
            if (State(prov, &state) && state.dwState == CONTAINER_PIN_LOCKED)
                std::fprintf(stderr,
                             "morvell: wrong PIN for container %s; it is now locked (morvell "
                             "container unlock %s)\n",
                             name.c_str(), name.c_str());
            else if (State(prov, &state))
                std::fprintf(stderr, "morvell: wrong PIN for container %s (%u tries left)\n",
                             name.c_str(), unsigned(state.dwTriesLeft));
            else
                std::fprintf(stderr, "morvell: wrong PIN for container %s\n", name.c_str());
            return;
        case DWORD(SCARD_W_CHV_BLOCKED):
            std::fprintf(
                stderr,
                "morvell: container %s is locked after %d wrong PINs; unlock it with its PIN "
                "(morvell container unlock %s)\n",
                name.c_str(), CONTAINER_PIN_TRIES, name.c_str());
            return;
        default:
            std::fprintf(stderr, "morvell: %s of container %s failed: %s\n", what, name.c_str(),
                         ErrorText(err).c_str());
    }
}

int List() {
    Utf8CodePage utf8;
    CryptProv verify;
    if (!CryptAcquireContextW(verify.put(), nullptr, nullptr, PROV_GOST_2001_DH,
                              CRYPT_VERIFYCONTEXT)) {
        verify.release();
        std::fprintf(stderr, "morvell: the GOST provider cannot be used: %s\n",
                     ErrorText(GetLastError()).c_str());
        return 1;
    }
    std::vector<std::string> names;
    std::vector<BYTE> buf;
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
        DWORD size = 0;
        if (!CryptGetProvParam(verify.get(), PP_ENUMCONTAINERS, nullptr, &size, flags) ||
            (buf.resize(size),
             !CryptGetProvParam(verify.get(), PP_ENUMCONTAINERS, buf.data(), &size, flags))) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
            std::fprintf(stderr, "morvell: the key containers cannot be listed: %s\n",
                         ErrorText(GetLastError()).c_str());
            return 1;
        }
        std::string name(reinterpret_cast<const char*>(buf.data()), size ? size - 1 : 0);
        if (name.rfind(kReaderPrefix, 0) == 0) name.erase(0, std::strlen(kReaderPrefix));
        names.push_back(name);
    }
    int status = 0;
    for (const std::string& name : names) {
        CryptProv c;
        CONTAINER_PIN_STATE state{};
        std::u16string wide = platform::WideFromUtf8(name);
        if (!CryptAcquireContextW(c.put(), wide.c_str(), nullptr, PROV_GOST_2001_DH,
                                  CRYPT_SILENT) ||
            !State(c.get(), &state)) {
            std::printf("%s\tunknown: %s\n", name.c_str(), ErrorText(GetLastError()).c_str());
            status = 1;
            continue;
        }
        std::printf("%s\t%s\n", name.c_str(), StateText(state).c_str());
    }
    return status;
}

int Passwd(const std::string& name) {
    CryptProv c;
    CONTAINER_PIN_STATE state{};
    if (!OpenWithState(name, &c, &state)) return 1;
    if (state.dwState == CONTAINER_PIN_LOCKED) {
        PinFailure(name, DWORD(SCARD_W_CHV_BLOCKED), c.get(), "");
        return 1;
    }
    Pins pins;
    PinLine current, fresh, again;
    const bool pinned = state.dwState == CONTAINER_PIN_SET;
    if (pinned && !pins.Read("Current PIN for container " + name + ": ", &current)) return 1;
    if (!pins.Read("New PIN for container " + name + " (empty for none): ", &fresh)) return 1;
    if (!pins.Read(fresh.empty()
                       ? (pinned ? "Remove the PIN: enter nothing again to confirm: " : "Again: ")
                       : "New PIN again: ",
                   &again))
        return 1;
    if (!(fresh == again)) {
        std::fprintf(stderr, "morvell: the two new PINs differ; nothing changed\n");
        return 1;
    }
    if (!pinned && fresh.empty()) {
        std::printf("container %s has no PIN; nothing changed\n", name.c_str());
        return 0;
    }
    CONTAINER_PIN_CHANGE change{pinned ? current.text : nullptr, fresh.text};
    if (!CryptSetProvParam(c.get(), PP_CONTAINER_CHANGE_PIN, reinterpret_cast<const BYTE*>(&change),
                           0)) {
        PinFailure(name, GetLastError(), c.get(), "changing the PIN");
        return 1;
    }
    std::printf("PIN of container %s %s\n", name.c_str(),
                fresh.empty() ? "removed"
                : pinned      ? "changed"
                              : "set");
    return 0;
}

int Unlock(const std::string& name) {
    CryptProv c;
    CONTAINER_PIN_STATE state{};
    if (!OpenWithState(name, &c, &state)) return 1;
    if (state.dwState == CONTAINER_PIN_NONE) {
        std::printf("container %s has no PIN; nothing to unlock\n", name.c_str());
        return 0;
    }
    Pins pins;
    PinLine pin;
    if (!pins.Read("PIN for container " + name + ": ", &pin)) return 1;
    if (!CryptSetProvParam(c.get(), PP_CONTAINER_UNLOCK, reinterpret_cast<const BYTE*>(pin.text),
                           0)) {
        if (GetLastError() == DWORD(SCARD_W_WRONG_CHV))
            std::fprintf(stderr, "morvell: wrong PIN for container %s; it stays %s\n", name.c_str(),
                         state.dwState == CONTAINER_PIN_LOCKED ? "locked" : "as it was");
        else
            PinFailure(name, GetLastError(), c.get(), "unlocking");
        return 1;
    }
    std::printf("container %s unlocked (%d tries)\n", name.c_str(), CONTAINER_PIN_TRIES);
    return 0;
}

}  // namespace

int RunContainer(int argc, char** argv) {
    if (argc < 1) return Usage("container needs a command");
    const std::string cmd = argv[0];
    if (cmd == "list" && argc == 1) return List();
    if (cmd == "passwd" && argc == 2) return Passwd(argv[1]);
    if (cmd == "unlock" && argc == 2) return Unlock(argv[1]);
    return Usage(("unknown container command " + cmd).c_str());
}

std::string PinMarker(const void* cert_context) {
    auto cert = static_cast<PCCERT_CONTEXT>(cert_context);
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return "";
    std::vector<BYTE> buf(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size))
        return "";
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    if (info->pwszContainerName == nullptr || info->pwszContainerName[0] == 0) return "";
    CryptProv c;
    CONTAINER_PIN_STATE state{};
    // A container of another provider, or gone: no marker.
    if (!CryptAcquireContextW(c.put(), info->pwszContainerName, info->pwszProvName,
                              info->dwProvType, CRYPT_SILENT)) {
        c.release();
        return "";
    }
    if (!State(c.get(), &state)) return "";
    if (state.dwState == CONTAINER_PIN_LOCKED) return " [PIN, locked]";
    return state.dwState == CONTAINER_PIN_SET ? " [PIN]" : "";
}

}  // namespace morvell
