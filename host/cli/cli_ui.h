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
// when stdin is a terminal, wait for Enter); `messages_file` (may be empty) receives one JSON line
// per box. Returns false when the file cannot be opened.
bool InstallCliUi(const std::string& messages_file);

}  // namespace morvell
