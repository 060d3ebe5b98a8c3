// Helpers shared by the base platform's sources; not installed, not part of the API.
#pragma once

#include <sys/types.h>

#include <string>

#include "windef.h"

namespace platform::internal {

// Win32ErrorFromErrno: the platform error for an errno value. `writing` picks the write or
// the read fault for EIO.
DWORD Win32ErrorFromErrno(int err, bool writing = false);

// UnixPath: the file-system path for a platform path ("\" or "/" separated, a drive letter
// mapped through the profile). Returns false and sets *error when the path cannot be used.
[[nodiscard]] bool UnixPath(LPCWSTR path, std::string* out, DWORD* error);

// WideLength: length of a terminated wide string, bounded by `limit` (returns limit when no
// terminator was met before it).
size_t WideLength(LPCWSTR s, size_t limit = static_cast<size_t>(-1) / 2);

// CurrentPid: getpid() without a system call each time; a forked child sees its own.
pid_t CurrentPid();

// ProfileEnvironment: the environment that decides which directory ProfileDirectory names
// (the variables it reads, in its order); "" when that also depends on the working directory.
// While it stays the same, so does the profile's path.
std::string ProfileEnvironment();

}  // namespace platform::internal
