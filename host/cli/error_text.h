// error_text.h — how the command names a platform error.
#pragma once

#include <windef.h>

#include <string>

namespace morvell {

// ErrorText: "0x%08X"; for ERROR_ACCESS_DENIED also why the profile refused and what to run.
std::string ErrorText(DWORD err);

}  // namespace morvell
