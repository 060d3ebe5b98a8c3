// input_files.h — how the command reads what it is given: whole files (or stdin), and one DER
// object from a file a user has — the DER itself, PEM, or bare Base64 — by the same rules for
// certificates, CRLs, requests and keys.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace morvell {

// ReadAll: the whole file (or stdin for "-") in large reads, sized from fstat when it is a
// regular file: an argument can be megabytes. False with errno (EISDIR for a directory).
bool ReadAll(const std::string& path, std::string* out);

// PemBody: the decoded body of the first "-----BEGIN label-----" … "-----END label-----" block;
// false (and *der empty, wiped: it may have held a key) when there is none or it is not Base64.
bool PemBody(const std::string& text, const std::string& label, std::vector<uint8_t>* der);

// DerFromText: exactly one DER element from `contents`: the bytes themselves when they are one;
// else the first PEM block of one of `labels` when the text has one (a block of another label
// is not read as Base64); else the whole text as Base64. False when that gives no single element.
bool DerFromText(const std::string& contents, std::initializer_list<const char*> labels,
                 std::vector<uint8_t>* der);

}  // namespace morvell
