// cli_ui.h — the command's UI backend: message boxes to stderr (and optionally to a JSON-lines
// file), certificate views as a readable summary.
#pragma once

#include <platform_host.h>
#include <windows.h>
#include <wincrypt.h>

#include <string>

namespace morvell {

// IconName: "exclamation", "error", "information", "question" or "none" for a box's type.
const char* IconName(UINT type);

// JsonString: text as a JSON string literal (UTF-8, quotes and control characters escaped).
std::string JsonString(const std::string& utf8);

// Hex: bytes as lower-case hex, last byte first when `reversed` (a serial number as
// CERT_INFO holds it), `sep` between bytes.
std::string Hex(const BYTE* p, DWORD n, bool reversed, const char* sep = "");

// NameText: an encoded name as X.500 text ("CN=…, O=…"), UTF-8; "" when it has none.
std::string NameText(const CERT_NAME_BLOB& name);

// CertificateSummary: a readable summary of a DER certificate — subject, issuer, serial number,
// validity (UTC), SHA-1 thumbprint, key usage — one "Label: value" line each; a single line
// saying so when the bytes are not a certificate.
std::string CertificateSummary(const BYTE* der, DWORD size);

// InstallCliUi: installs the backend (certificate views print CertificateSummary to stderr and,
// when stdin is a terminal, wait for Enter; PINs are asked on the terminal, see CliAskPin);
// `messages_file` (may be empty) receives one JSON line per box. Returns false when the file
// cannot be opened.
bool InstallCliUi(const std::string& messages_file);

// PinLine: one PIN as the user typed it, NUL-terminated, wiped when it goes.
struct PinLine {
    char text[PLATFORM_PIN_MAX + 1] = {};
    PinLine() = default;
    PinLine(const PinLine&) = delete;
    PinLine& operator=(const PinLine&) = delete;
    ~PinLine();
    bool empty() const { return text[0] == '\0'; }
    bool operator==(const PinLine& other) const;
};

enum class PinRead { kOk, kEnd, kTooLong };

// OpenTerminal: /dev/tty for reading PINs when stdin is a terminal, else -1.
int OpenTerminal();

// ReadPin: one line without its newline: from the terminal `tty` (>= 0) after `prompt`, with echo
// off; else (tty -1) from stdin, unbuffered, so that each PIN is read where it lies. kEnd at the
// end of input, kTooLong for a line over PLATFORM_PIN_MAX bytes (read to its end).
PinRead ReadPin(int tty, const std::string& prompt, PinLine* pin);

// CliAskPin: the backend's AskPin. On the terminal (stdin a terminal and /dev/tty open):
// PLATFORM_PIN_NEW asks "PIN for container X (empty for none):" twice and wants the same answer;
// PLATFORM_PIN_UNLOCK asks "PIN for container X (N tries left):". Without one, a new key gets
// no PIN and an unlock is refused (FALSE).
BOOL CliAskPin(void* context, UINT purpose, LPCWSTR container, int tries_left, char* pin,
               DWORD cbPin);

}  // namespace morvell
