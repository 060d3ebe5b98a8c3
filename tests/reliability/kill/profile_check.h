// profile_check.h — what a profile holds after killed or concurrent writers, read through the
// platform's own API in the test process, and the sqlite3 C API for the files themselves.
#pragma once

#include <wincrypt.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace morvell::reliability {

// DatabaseProblems: "" when every database file of the profile directory passes
// PRAGMA integrity_check and PRAGMA foreign_key_check (each opened read-only with sqlite3
// directly); otherwise what each check reported.
std::string DatabaseProblems(const std::string& profile_dir);

// ContainerNames: the current profile's key containers as the provider enumerates them, the
// reader prefix taken off. *error is set when the enumeration itself fails.
std::vector<std::string> ContainerNames(std::string* error);

// ContainerProblem: "" when the container holds a key pair that works: at least one key, each
// key signs a hash and the signature verifies under the public key the container exports
// (imported into a separate verification context), and a certificate written into the
// container carries that same public key. Otherwise what is wrong.
std::string ContainerProblem(const std::string& name);

struct StoreEntry {
    std::string thumbprint;  // lower-case hex SHA-1
    std::vector<uint8_t> der;
    bool has_key_info = false;
    std::string container;
    DWORD keyspec = 0;
};

// StoreEntries: the certificates of a current-user system store, in store order.
std::vector<StoreEntry> StoreEntries(const char16_t* store, std::string* error);

// EntryProblem: "" when the entry names a key container that exists and holds, under the
// entry's key spec, the key of the entry's certificate.
std::string EntryProblem(const StoreEntry& entry);

// Thumbprint: lower-case hex SHA-1 of a DER certificate ("" when it does not decode).
std::string Thumbprint(const std::string& der);

// RequestDescription: the sample request description with its container name replaced.
std::string RequestDescription(const std::string& container);

// SignThroughControl: signs a text with the certificate `thumbprint` of MY through the built
// morvell command (SignUTF8TextMsg) and checks the message (CheckSignature). "" when it
// signs and verifies; otherwise what failed, with the command's output.
std::string SignThroughControl(const std::string& thumbprint, const std::string& work_dir,
                               const std::map<std::string, std::string>& env = {});

// VerifiedContent: true when a CheckSignature report says the signature is valid and carries
// exactly `text`.
bool VerifiedContent(const std::string& report, const std::string& text);

// BusyText: the first text in a command's messages (stderr) that shows a user a lock or busy
// failure, or "". With `data`, for a result that may be Base64, only the phrases that
// cannot occur in Base64 text count.
std::string BusyText(const std::string& output, bool data = false);

// Describe: a command's status and output, for failure messages.
std::string Describe(const test::CommandResult& r);

}  // namespace morvell::reliability
