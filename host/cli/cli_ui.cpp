// cli_ui.cpp — message boxes of a command-line call.
#include "cli_ui.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include <wincrypt.h>
#include <winuser.h>

namespace morvell {

namespace {

// Null until InstallCliUi opens a messages file; while null, boxes go to stderr only.
FILE* g_messages = nullptr;

int ShowMessageBox(void*, LPCWSTR caption, LPCWSTR text, UINT type) {
    std::string c =
        caption ? platform::Utf8FromWide(caption, std::char_traits<char16_t>::length(caption)) : "";
    std::string t =
        text ? platform::Utf8FromWide(text, std::char_traits<char16_t>::length(text)) : "";
    std::fprintf(stderr, "[message box] %s (%s): %s\n", c.c_str(), IconName(type), t.c_str());
    if (g_messages != nullptr) {
        std::fprintf(g_messages, "{\"caption\":%s,\"icon\":\"%s\",\"text\":%s}\n",
                     JsonString(c).c_str(), IconName(type), JsonString(t).c_str());
        std::fflush(g_messages);
    }
    return IDOK;
}

std::string TimeText(const FILETIME& t) {
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&t, &st)) return "?";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u UTC", st.wYear, st.wMonth,
                  st.wDay, st.wHour, st.wMinute, st.wSecond);
    return buf;
}

// KeyUsageText: the named bits of the key usage extension (a BIT STRING), or "" when absent.
std::string KeyUsageText(const CERT_INFO* info) {
    static const char* const kBits[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                        "dataEncipherment", "keyAgreement",   "keyCertSign",
                                        "cRLSign",          "encipherOnly",   "decipherOnly"};
    // The first extension with the key usage OID settles the answer; the loop never goes on past
    // it.
    for (DWORD i = 0; i < info->cExtension; ++i) {
        const CERT_EXTENSION& e = info->rgExtension[i];
        if (e.pszObjId == nullptr || std::string(e.pszObjId) != szOID_KEY_USAGE) continue;
        const BYTE* v = e.Value.pbData;
        DWORD n = e.Value.cbData;
        // The value is tag 0x03, a one-byte length that must cover exactly the rest, and the count
        // of unused bits, so the bits start at index 3. For 03 02 01 06, n is 4 and the length 2
        // matches; 0x06 sets bits 5 and 6, giving keyCertSign and cRLSign.
        if (n < 3 || v[0] != 0x03 || v[1] != n - 2) return "(unreadable)";
        std::string out;
        for (DWORD bit = 0; bit < 9; ++bit) {
            // Bit 0 is the top bit of the first byte. Bit 8, decipherOnly, falls in index 4, which
            // a four-byte value lacks; a missing byte counts as zero bits.
            DWORD byte = 3 + bit / 8;
            if (byte >= n || !(v[byte] & (0x80 >> (bit % 8)))) continue;
            if (!out.empty()) out += ", ";
            out += kBits[bit];
        }
        if (e.fCritical) out += " (critical)";
        return out.empty() ? "(none)" : out;
    }
    return "";
}

BOOL ViewCertificate(void*, const BYTE* encoded, DWORD size) {
    std::fprintf(stderr, "[certificate]\n%s", CertificateSummary(encoded, size).c_str());
    // Waits only at a terminal; with piped input it would swallow data or wait for a line nobody
    // types.
    if (isatty(0)) {
        std::fprintf(stderr, "[press Enter to close the certificate]\n");
        int c;
        // Reads the whole line, so that characters typed before Enter are not left for the next
        // prompt, and stops at end of input too.
        while ((c = std::getchar()) != EOF && c != '\n') {
        }
    }
    return TRUE;
}

}  // namespace

// With reversed set, the bytes 01 02 0a print as 0a0201: the first pass reads p[2], the last p[0].
std::string Hex(const BYTE* p, DWORD n, bool reversed, const char* sep) {
    std::string out;
    char buf[4];
    for (DWORD i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", p[reversed ? n - 1 - i : i]);
        if (i) out += sep;
        out += buf;
    }
    return out;
}

std::string NameText(const CERT_NAME_BLOB& name) {
    CERT_NAME_BLOB copy = name;
    // The first call only measures. The count includes the terminating null, so 1 or less means an
    // empty name, and the null is cut off again after the second call.
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, &copy, CERT_X500_NAME_STR, nullptr, 0);
    if (n <= 1) return "";
    std::u16string text(n, u'\0');
    CertNameToStrW(X509_ASN_ENCODING, &copy, CERT_X500_NAME_STR, text.data(), n);
    text.resize(n - 1);
    return platform::Utf8FromWide(text);
}

std::string CertificateSummary(const BYTE* der, DWORD size) {
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, size);
    if (cert == nullptr) return "  (not a certificate)\n";
    const CERT_INFO* info = cert->pCertInfo;
    std::string out;
    out += "  Subject:     " + NameText(info->Subject) + "\n";
    out += "  Issuer:      " + NameText(info->Issuer) + "\n";
    out += "  Serial:      " + Hex(info->SerialNumber.pbData, info->SerialNumber.cbData, true, "") +
           "\n";
    out += "  Valid from:  " + TimeText(info->NotBefore) + "\n";
    out += "  Valid to:    " + TimeText(info->NotAfter) + "\n";
    BYTE hash[20];
    DWORD n = sizeof hash;
    if (CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &n))
        out += "  Thumbprint:  " + Hex(hash, n, false, "") + "\n";
    std::string usage = KeyUsageText(info);
    if (!usage.empty()) out += "  Key usage:   " + usage + "\n";
    CertFreeCertificateContext(cert);
    return out;
}

const char* IconName(UINT type) {
    // The type also carries the button set and other flags, so the icon bits are masked out first:
    // MB_YESNO with MB_ICONQUESTION is 0x24, and the mask leaves 0x20.
    switch (type & MB_ICONMASK) {
        case MB_ICONHAND:
            return "error";
        case MB_ICONQUESTION:
            return "question";
        case MB_ICONEXCLAMATION:
            return "exclamation";
        case MB_ICONASTERISK:
            return "information";
        default:
            return "none";
    }
}

std::string JsonString(const std::string& utf8) {
    // The text comes from UTF-16 and is valid UTF-8; a bad byte would become U+FFFD, not throw.
    return nlohmann::json(utf8).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool InstallCliUi(const std::string& messages_file) {
    if (!messages_file.empty()) {
        g_messages = std::fopen(messages_file.c_str(), "w");
        if (g_messages == nullptr) return false;
    }
    PLATFORM_UI_BACKEND backend{};
    backend.ShowMessageBox = ShowMessageBox;
    backend.ViewCertificate = ViewCertificate;
    backend.AskPin = CliAskPin;
    PlatformSetUiBackend(&backend);
    return true;
}

PinLine::~PinLine() { SecureZeroMemory(text, sizeof text); }

bool PinLine::operator==(const PinLine& other) const {
    unsigned char diff = 0;
    for (size_t i = 0; i < sizeof text; ++i)
        diff = (unsigned char)(diff | (text[i] ^ other.text[i]));
    return diff == 0;
}

int OpenTerminal() {
    if (!isatty(0)) return -1;
    return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
}

PinRead ReadPin(int tty, const std::string& prompt, PinLine* pin) {
    SecureZeroMemory(pin->text, sizeof pin->text);
    const int fd = tty >= 0 ? tty : 0;
    termios saved{};
    bool quiet = false;
    if (tty >= 0) {
        // Echo goes off before the prompt shows, so nothing typed after it is echoed; what was
        // typed before it (and shown) is dropped.
        if (tcgetattr(tty, &saved) == 0) {
            termios silent = saved;
            silent.c_lflag &= ~tcflag_t(ECHO);
            silent.c_lflag |= ECHONL;
            quiet = tcsetattr(tty, TCSAFLUSH, &silent) == 0;
        }
        if (::write(tty, prompt.data(), prompt.size()) < 0) {
            if (quiet) tcsetattr(tty, TCSADRAIN, &saved);
            return PinRead::kEnd;
        }
    }
    size_t n = 0;
    bool any = false, too_long = false;
    for (;;) {
        char c;
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        any = true;
        if (c == '\n') break;
        if (n < PLATFORM_PIN_MAX)
            pin->text[n++] = c;
        else
            too_long = true;
        c = 0;
    }
    if (quiet) tcsetattr(tty, TCSADRAIN, &saved);
    if (n > 0 && pin->text[n - 1] == '\r') pin->text[--n] = '\0';
    if (too_long) {
        SecureZeroMemory(pin->text, sizeof pin->text);
        return PinRead::kTooLong;
    }
    return any ? PinRead::kOk : PinRead::kEnd;
}

BOOL CliAskPin(void*, UINT purpose, LPCWSTR container, int tries_left, char* pin, DWORD cbPin) {
    if (pin == nullptr || cbPin == 0) return FALSE;
    const int tty = OpenTerminal();
    if (tty < 0) {
        // Nobody to ask: a script's new key has no PIN, a protected key stays closed.
        pin[0] = '\0';
        return purpose == PLATFORM_PIN_NEW ? TRUE : FALSE;
    }
    const std::string name =
        container ? platform::Utf8FromWide(container, std::char_traits<char16_t>::length(container))
                  : "";
    BOOL answered = FALSE;
    PinLine first, second;
    if (purpose == PLATFORM_PIN_NEW) {
        // The same question twice: a PIN mistyped once would lock the key away for good.
        const std::string ask = "PIN for container " + name + " (empty for none): ";
        for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
            if (ReadPin(tty, ask, &first) != PinRead::kOk) break;
            if (ReadPin(tty, ask, &second) != PinRead::kOk) break;
            if (first == second)
                answered = TRUE;
            else if (::write(tty, "The PINs differ.\n", 17) < 0)
                break;
        }
    } else {
        answered = ReadPin(tty,
                           "PIN for container " + name + " (" + std::to_string(tries_left) +
                               " tries left): ",
                           &first) == PinRead::kOk;
    }
    ::close(tty);
    const size_t n = std::strlen(first.text);
    if (!answered || n >= cbPin) return FALSE;
    std::memcpy(pin, first.text, n + 1);
    return TRUE;
}

}  // namespace morvell
