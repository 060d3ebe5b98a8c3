// file_dialog.cpp — directory listings and the check of a chosen file.
#include "file_dialog.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <platform_host.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framing.h"

namespace morvell::browser {
namespace {

// Entries read from one directory at most; a larger one is shown in part.
constexpr size_t kMaxEntriesRead = 20000;

bool Under(const std::string& path, const std::string& root) {
    if (root.empty()) return false;
    if (root == "/") return true;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

std::string ProfileCanonical() {
    std::string dir = platform::ProfileDirectory();
    return dir.empty() ? std::string() : Canonical(dir);
}

std::string Home() {
    const char* home = std::getenv("HOME");
    std::string dir = home && home[0] == '/' ? home : "";
    if (dir.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) dir = pw->pw_dir;
    }
    std::string canonical = Canonical(dir.empty() ? "/" : dir);
    return canonical.empty() ? "/" : canonical;
}

std::string Join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string Parent(const std::string& canonical) {
    if (canonical == "/") return "";
    size_t slash = canonical.rfind('/');
    return slash == 0 ? "/" : canonical.substr(0, slash);
}

struct Entry {
    std::string name;
    bool directory;
    uint64_t size;
};

// Size of an entry's JSON: its name as written, and room for the rest.
size_t EntryBytes(const Entry& e) {
    std::string name;
    AppendJsonString(&name, e.name);
    return name.size() + 64;
}

// Shown: text the extension sent, cut for an error message that must stay one small frame.
std::string Shown(const std::string& text) {
    if (text.size() <= 300) return text;
    return std::string(SplitUtf8(text, 300)[0]) + "…";
}

}  // namespace

// Offered: OfferedPath with the profile's canonical path given (a listing resolves it once).
bool Offered(const std::string& canonical, const std::string& profile);

bool IsPlainName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name[0] == '.') return false;
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    std::u16string unused;
    return Utf16FromUtf8(name, &unused);
}

std::string Canonical(const std::string& path) {
    if (path.empty() || path[0] != '/') return "";
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return "";
    return buf;
}

bool OfferedPath(const std::string& canonical) { return Offered(canonical, ProfileCanonical()); }

bool Offered(const std::string& canonical, const std::string& profile) {
    if (canonical.empty() || canonical[0] != '/') return false;
    if (canonical.find('\\') != std::string::npos) return false;
    std::u16string unused;
    if (!Utf16FromUtf8(canonical, &unused)) return false;
    for (const char* area : {"/proc", "/sys", "/dev"})
        if (Under(canonical, area)) return false;
    return profile.empty() || !Under(canonical, profile);
}

JsonValue FileDialog::Listing(const std::string& canonical, std::string* error) {
    std::vector<Entry> entries;
    bool truncated = false;
    int fd = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        *error = canonical + " cannot be read: " + std::strerror(err);
        return JsonValue::Null();
    }
    std::string profile = ProfileCanonical();
    while (const dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (!IsPlainName(name)) continue;  // hidden, or not a name the platform can pass on
        std::string path = Join(canonical, name);
        struct stat st {};
        if (::fstatat(::dirfd(dir), d->d_name, &st, 0) != 0) continue;  // a dangling link
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;     // sockets, devices, pipes
        struct stat lst {};
        bool link = ::fstatat(::dirfd(dir), d->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(lst.st_mode);
        if (!Offered(link ? Canonical(path) : path, profile)) continue;
        if (entries.size() == kMaxEntriesRead) {
            truncated = true;
            break;
        }
        entries.push_back(
            {std::move(name), S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size)});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.directory != b.directory) return a.directory;
        return a.name < b.name;
    });
    JsonValue list = JsonValue::Array();
    size_t bytes = 0;
    for (const Entry& e : entries) {
        bytes += EntryBytes(e);
        if (bytes > kMaxListingBytes) {
            truncated = true;
            break;
        }
        list.items.push_back(
            JsonValue::Object()
                .Add("name", JsonValue::String(e.name))
                .Add("kind", JsonValue::String(e.directory ? "directory" : "file"))
                .Add("size", JsonValue::Int(e.directory ? 0 : static_cast<int64_t>(e.size))));
    }
    std::string parent = Parent(canonical);
    JsonValue listing = JsonValue::Object();
    listing.Add("directory", JsonValue::String(canonical))
        .Add("parent", parent.empty() ? JsonValue::Null() : JsonValue::String(parent))
        .Add("entries", std::move(list));
    if (truncated) listing.Add("truncated", JsonValue::Bool(true));
    return listing;
}

JsonValue FileDialog::List(const std::string& directory) {
    std::string canonical = Canonical(directory);
    std::string error;
    JsonValue listing;
    if (canonical.empty())
        error = Shown(directory) + " is not a directory that can be reached";
    else if (!OfferedPath(canonical))
        error = canonical + " is not offered";
    else
        listing = Listing(canonical, &error);
    if (error.empty()) return listing;
    std::string home = Home();
    std::string unused;
    listing = OfferedPath(home) ? Listing(home, &unused) : JsonValue::Null();
    if (listing.type != JsonValue::kObject)
        listing = JsonValue::Object()
                      .Add("directory", JsonValue::String(home))
                      .Add("parent", JsonValue::Null())
                      .Add("entries", JsonValue::Array());
    listing.Add("error", JsonValue::String(error));
    return listing;
}

JsonValue FileDialog::Start() {
    if (!last_.empty()) {
        std::string error;
        std::string canonical = Canonical(last_);
        if (canonical == last_ && OfferedPath(canonical)) {
            JsonValue listing = Listing(canonical, &error);
            if (listing.type == JsonValue::kObject) return listing;
        }
    }
    return List(Home());
}

bool FileDialog::Choose(Mode mode, const std::string& directory, const std::string& name,
                        bool replace, std::string* path, bool* replacing, JsonValue* listing) {
    auto refuse = [&](const std::string& why) {
        *listing = List(directory);
        if (listing->Find("error") == nullptr) listing->Add("error", JsonValue::String(why));
        return false;
    };
    std::string canonical = Canonical(directory);
    if (canonical.empty() || canonical != directory || !OfferedPath(canonical))
        return refuse(Shown(directory) + " is not a directory that may be chosen");
    struct stat dst {};
    if (::stat(canonical.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
        return refuse(Shown(directory) + " is not a directory");
    if (!IsPlainName(name))
        return refuse("\"" + Shown(name) + "\" is not a file name that may be chosen");
    std::string full = Join(canonical, name);
    *replacing = false;
    if (mode == kOpen) {
        std::string resolved = Canonical(full);
        struct stat st {};
        if (resolved.empty() || ::stat(resolved.c_str(), &st) != 0)
            return refuse(name + " does not exist");
        if (!S_ISREG(st.st_mode)) return refuse(name + " is not a regular file");
        if (!OfferedPath(resolved)) return refuse(name + " may not be opened");
        *path = resolved;
    } else {
        struct stat st {};
        if (::lstat(full.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) return refuse(name + " is a link; choose another name");
            if (!S_ISREG(st.st_mode)) return refuse(name + " is not a regular file");
            if (!replace) return refuse(name + " exists; confirm replacing it");
            *replacing = true;
        } else if (errno != ENOENT) {
            return refuse(name + " cannot be checked: " + std::strerror(errno));
        }
        *path = full;
    }
    last_ = canonical;
    return true;
}

}  // namespace morvell::browser
