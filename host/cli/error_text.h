// error_text.h — how the command names a platform error.
#pragma once

#include <windef.h>

#include <string>

namespace morvell {

// kProfile: the call opened the profile's databases, so ERROR_ACCESS_DENIED means the profile
// is open to others; kOther: it did not, and that advice would mislead.
enum class ErrorCause { kProfile, kOther };

// ErrorText: what failed in words and what to do, then "(0x%08X)"; "error 0x%08X" for a code
// the table does not know.
std::string ErrorText(DWORD err, ErrorCause cause = ErrorCause::kProfile);

}  // namespace morvell
