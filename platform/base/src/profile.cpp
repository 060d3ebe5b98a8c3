// Where the platform keeps its state (the profile) and finds its modules.
#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "internal.h"
#include "platform_host.h"
#include "winbase.h"

namespace platform {

namespace {

std::string EnvOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

std::string Absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// Creates `path` and any missing parents with mode 0700; true when it exists afterwards.
bool MakeDirectories(const std::string& path, int* err) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        *err = ENOTDIR;
        return false;
    }
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (!MakeDirectories(path.substr(0, slash), err)) return false;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *err = errno;
        return false;
    }
    return true;
}

}  // namespace

namespace internal {

std::string ProfileLocation() {
    std::string dir = EnvOrEmpty("MORVELL_HOME");
    if (dir.empty()) {
        std::string data = EnvOrEmpty("XDG_DATA_HOME");
        if (data.empty()) {
            std::string home = EnvOrEmpty("HOME");
            if (home.empty()) {
                if (const passwd* pw = ::getpwuid(::getuid());
                    pw != nullptr && pw->pw_dir != nullptr)
                    home = pw->pw_dir;
            }
            if (home.empty()) return std::string();
            data = home + "/.local/share";
        }
        dir = data + "/morvell";
    }
    dir = Absolute(dir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace internal

std::string ProfileDirectory() {
    std::string dir = internal::ProfileLocation();
    if (dir.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::string();
    }

    // The profile is looked at on every use (a call opens it several times): one stat when it
    // is there, creation only when it is not.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        int err = 0;
        if (!MakeDirectories(dir, &err)) {
            SetLastError(err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED
                                                       : ERROR_PATH_NOT_FOUND);
            return std::string();
        }
        if (::stat(dir.c_str(), &st) != 0) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return std::string();
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::string();
    }
    // The keys live here: a profile others can enter, or someone else's, is not used.
    if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return std::string();
    }
    return dir;
}

namespace internal {

std::string ProfileEnvironment() {
    std::string key;
    for (const char* name : {"MORVELL_HOME", "XDG_DATA_HOME", "HOME"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != 0) {
            if (*v != '/') return std::string();  // relative: depends on the working directory
            key += v;
            break;  // the first one set decides, as in ProfileDirectory
        }
        key += '\n';
    }
    return key;
}

}  // namespace internal

std::string ProfilePath(const char* name) {
    std::string dir = ProfileDirectory();
    if (dir.empty()) return dir;
    return dir + "/" + (name != nullptr ? name : "");
}

std::string ModuleDirectory() {
    std::string dir = EnvOrEmpty("MORVELL_MODULE_DIR");
    if (!dir.empty()) {
        dir = Absolute(dir);
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return dir;
    }
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&ModuleDirectory), &info) == 0 ||
        info.dli_fname == nullptr) {
        return std::string();
    }
    std::string self = info.dli_fname;
    char resolved[PATH_MAX];
    if (::realpath(self.c_str(), resolved) != nullptr) self = resolved;
    size_t slash = self.find_last_of('/');
    if (slash == std::string::npos) return Absolute(".");
    return slash == 0 ? std::string("/") : self.substr(0, slash);
}

}  // namespace platform
