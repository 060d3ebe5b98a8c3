// Helpers shared by the base platform's sources; not installed, not part of the API.
#pragma once

#include <sys/stat.h>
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

// ProfileLocation: the absolute path ProfileDirectory names, neither created nor checked; ""
// when no variable names one.
std::string ProfileLocation();

// The file functions' guard (file_guard.cpp).
//
// RefusedPath: true when `path` (a file-system path as UnixPath makes it) is, once its
// existing part is resolved, the profile directory or lies in it (through any alias: a link,
// a bind mount), or leads through procfs or sysfs. `follow_last`: the last component's link
// is followed (opening, not deleting).
bool RefusedPath(const std::string& path, bool follow_last);
// RefusedFile: the file `st` describes is the profile directory or one of its files (also
// by a hard link or a bind mount elsewhere).
bool RefusedFile(const struct stat& st);
// RefusedDescriptor: the same for an opened file: on procfs or sysfs, the profile directory,
// a file of the profile (also by a hard link), or reached through an alias of the profile.
bool RefusedDescriptor(int fd);
// InModuleDirectory: `path` resolves to a file inside ModuleDirectory().
bool InModuleDirectory(const std::string& path);
// FileGrant: this thread's grant (PlatformSetFileGrant), or NULL when none is installed.
struct FileGrant {
    bool any_file = false;  // false: the grant names no file
    std::string path;
    bool write = false;
    bool replace = false;
};
const FileGrant* CurrentFileGrant();

// ProfileEnvironment: the environment that decides which directory ProfileDirectory names
// (the variables it reads, in its order); "" when that also depends on the working directory.
// While it stays the same, so does the profile's path.
std::string ProfileEnvironment();

}  // namespace platform::internal
