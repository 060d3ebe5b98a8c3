// What the file functions never reach, for any caller: the profile (the keys live there) and
// the process file systems (a descriptor or memory file there is another way to the same
// bytes). Locations are compared once resolved, never as spelled: a link, "..", a bind mount
// or a hard link names the same file by another path. And this thread's file grant.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal.h"
#include "platform_host.h"

namespace platform::internal {

namespace {

bool OnProcessFileSystem(const struct statfs& fs) {
    return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

bool PathOnProcessFileSystem(const std::string& path) {
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 && OnProcessFileSystem(fs);
}

std::string Parent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Resolve: `path` as the kernel walks it: the links of the part that exists are followed (the
// last component's only with follow_last), "." and ".." apply to what was reached, and the
// part that does not exist is appended as named. *special: the walk touched procfs or sysfs.
// False when it cannot be resolved (no working directory, a loop of links): the system call
// then fails on its own.
bool Resolve(const std::string& path, bool follow_last, std::string* out, bool* special) {
    *special = false;
    std::string resolved = "/";
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr || cwd[0] != '/') return false;
        resolved = cwd;
        if (PathOnProcessFileSystem(resolved)) {
            *special = true;
            return true;
        }
    }
    // Components still to walk, the next one last.
    std::vector<std::string> pending;
    auto push = [&pending](const std::string& p) {
        size_t end = p.size();
        while (true) {
            const size_t slash = end == 0 ? std::string::npos : p.find_last_of('/', end - 1);
            const size_t begin = slash == std::string::npos ? 0 : slash + 1;
            if (end > begin) pending.push_back(p.substr(begin, end - begin));
            if (slash == std::string::npos) break;
            end = slash;
        }
    };
    push(path);
    const bool trailing_slash = !path.empty() && path.back() == '/';
    bool missing = false;
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            resolved = Parent(resolved);
            continue;
        }
        std::string next = resolved == "/" ? "/" + part : resolved + "/" + part;
        bool last = true;
        for (const std::string& rest : pending)
            if (rest != ".") last = false;
        if (missing) {
            resolved = std::move(next);
            continue;
        }
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            missing = true;  // the open fails or creates right here
            resolved = std::move(next);
            continue;
        }
        if (S_ISLNK(st.st_mode) && (!last || follow_last || trailing_slash)) {
            if (++links > 40) return false;
            char target[PATH_MAX];
            const ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
            if (n <= 0) return false;
            const std::string to(target, static_cast<size_t>(n));
            if (to[0] == '/') resolved = "/";
            push(to);
            continue;
        }
        resolved = std::move(next);
        if (!S_ISLNK(st.st_mode) && PathOnProcessFileSystem(resolved)) {
            *special = true;
            return true;
        }
    }
    *out = std::move(resolved);
    return true;
}

bool Within(const std::string& path, const std::string& dir) {
    if (dir == "/") return true;
    return path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

struct Profile {
    std::string path;  // resolved
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

std::optional<Profile> CurrentProfile() {
    const std::string location = ProfileLocation();
    if (location.empty()) return std::nullopt;
    Profile p;
    bool special = false;
    if (!Resolve(location, true, &p.path, &special) || special) p.path = location;
    struct stat st {};
    if (::stat(p.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        p.exists = true;
        p.dev = st.st_dev;
        p.ino = st.st_ino;
    }
    return p;
}

// InsideProfile: `resolved` names the profile or something in it: by its path, or because one
// of the directories on its way is the profile directory under another name.
bool InsideProfile(const Profile& profile, const std::string& resolved) {
    if (Within(resolved, profile.path)) return true;
    if (!profile.exists) return false;
    for (std::string p = resolved;; p = Parent(p)) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == profile.dev &&
            st.st_ino == profile.ino)
            return true;
        if (p == "/") return false;
    }
}

// A file of the profile directory with the identity of `st` (a hard link or a bind mount of
// one of them elsewhere is the same file).
bool ProfileHoldsFile(const Profile& profile, const struct stat& st) {
    if (!profile.exists) return false;
    DIR* dir = ::opendir(profile.path.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat entry {};
        if (::fstatat(::dirfd(dir), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            entry.st_dev == st.st_dev && entry.st_ino == st.st_ino) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

thread_local std::optional<FileGrant> t_grant;

}  // namespace

bool RefusedPath(const std::string& path, bool follow_last) {
    std::string resolved;
    bool special = false;
    if (!Resolve(path, follow_last, &resolved, &special)) return false;
    if (special) return true;
    const std::optional<Profile> profile = CurrentProfile();
    return profile && InsideProfile(*profile, resolved);
}

bool RefusedFile(const struct stat& st) {
    const std::optional<Profile> profile = CurrentProfile();
    if (!profile || !profile->exists) return false;
    return (st.st_dev == profile->dev && st.st_ino == profile->ino) ||
           ProfileHoldsFile(*profile, st);
}

bool RefusedDescriptor(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) == 0 && OnProcessFileSystem(fs)) return true;
    const std::optional<Profile> profile = CurrentProfile();
    if (!profile || !profile->exists) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return true;  // what cannot be looked at is not handed out
    if (st.st_dev == profile->dev && st.st_ino == profile->ino) return true;
    if (ProfileHoldsFile(*profile, st)) return true;
    // Where the file was really opened, for what lies deeper in the profile.
    char target[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), target, sizeof target - 1);
    if (n > 0 && target[0] == '/') {
        std::string opened(target, static_cast<size_t>(n));
        if (InsideProfile(*profile, Parent(opened))) return true;
    }
    return false;
}

bool InModuleDirectory(const std::string& path) {
    const std::string modules = ModuleDirectory();
    if (modules.empty()) return false;
    std::string dir, file;
    bool special_dir = false, special_file = false;
    if (!Resolve(modules, true, &dir, &special_dir) || special_dir) return false;
    if (!Resolve(path, true, &file, &special_file) || special_file) return false;
    return file != dir && Within(file, dir);
}

const FileGrant* CurrentFileGrant() { return t_grant ? &*t_grant : nullptr; }

}  // namespace platform::internal

extern "C" void PlatformSetFileGrant(const PLATFORM_FILE_GRANT* grant) {
    using platform::internal::FileGrant;
    using platform::internal::t_grant;
    if (grant == nullptr) {
        t_grant.reset();
        return;
    }
    FileGrant g;
    g.any_file = grant->path != nullptr;
    if (g.any_file) g.path = grant->path;
    g.write = grant->write != FALSE;
    g.replace = g.write && grant->replace != FALSE;
    t_grant = std::move(g);
}
