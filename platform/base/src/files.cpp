// Files and directories.
//
// Share modes between openers, here and in other processes, are kept as open file
// description locks on bytes far beyond any real data: each opener holds a read lock on the
// "access" byte of each kind of access it has and on the "deny" byte of each kind it does not
// share. An opener conflicts when someone denies what it wants or has what it denies. A
// whole-file flock() serialises the check with the recording, so two openers cannot both
// pass.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api_result.h"
#include "internal.h"
#include "platform_host.h"
#include "winbase.h"
#include "winreg.h"

namespace platform::internal {

DWORD Win32ErrorFromErrno(int err, bool writing) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case EIO:
            return writing ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
        case ELOOP:
            return ERROR_CANT_RESOLVE_FILENAME;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EFBIG:
            return ERROR_FILE_TOO_LARGE;
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case EBUSY:
            return ERROR_BUSY;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case ENXIO:
        case ENODEV:
            return ERROR_NOT_READY;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case EAGAIN:
            return ERROR_LOCK_VIOLATION;
        default:
            return ERROR_GEN_FAILURE;
    }
}

namespace {

// The directory a drive letter is mapped to in the profile, or "".
std::string DriveDirectory(char letter) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Morvell\\Drives", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return std::string();
    const WCHAR name[2] = {static_cast<WCHAR>(letter), 0};
    DWORD type = 0, size = 0;
    std::string dir;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(WCHAR)) {
        std::u16string data(size / sizeof(WCHAR), u'\0');
        DWORD got = static_cast<DWORD>(data.size() * sizeof(WCHAR));
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                             &got) == ERROR_SUCCESS) {
            data.resize(WideLength(data.c_str(), got / sizeof(WCHAR)));
            dir = Utf8FromWide(data);
        }
    }
    RegCloseKey(key);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace

bool UnixPath(LPCWSTR path, std::string* out, DWORD* error) {
    if (path == nullptr) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    const size_t len = WideLength(path);
    if (len == 0) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::string s = Utf8FromWide(path, len);
    for (char& c : s)
        if (c == '\\') c = '/';
    if (s.compare(0, 4, "//?/") == 0) s.erase(0, 4);
    if (s.size() >= 2 && s[0] == '/' && s[1] == '/') {
        *error = ERROR_BAD_NETPATH;  // a network path
        return false;
    }
    std::string rest = s;
    std::string prefix;
    if (s.size() >= 2 && s[1] == ':' &&
        ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
        const char letter = static_cast<char>(s[0] & ~0x20);
        std::string dir = DriveDirectory(letter);
        if (dir.empty()) {
            *error = ERROR_INVALID_DRIVE;
            return false;
        }
        prefix = dir;
        rest = s.substr(2);
        if (!rest.empty() && rest[0] != '/') rest.insert(0, "/");
    }
    // Linux takes any byte but NUL in a name (":", "*", "?" … included); a NUL would cut
    // the path short behind the caller's back.
    if (rest.find('\0') != std::string::npos) {
        *error = ERROR_INVALID_NAME;
        return false;
    }
    *out = prefix + rest;
    if (out->empty()) *out = "/";
    return true;
}

}  // namespace platform::internal

namespace {

using platform::internal::UnixPath;
using platform::internal::Win32ErrorFromErrno;

constexpr DWORD kFileReadData = 0x0001;
constexpr DWORD kFileWriteData = 0x0002;
constexpr DWORD kFileAppendData = 0x0004;
constexpr DWORD kDeleteRight = 0x00010000;
constexpr DWORD kMaximumAllowed = 0x02000000;

// Lock bytes: far past any real data, below the largest offset.
constexpr off_t kLockBase = static_cast<off_t>(0x7FFFFFFFFFFFF000LL);
enum Kind { kRead = 0, kWrite = 1, kDelete = 2 };
constexpr off_t AccessByte(int kind) { return kLockBase + 1 + kind; }
constexpr off_t DenyByte(int kind) { return kLockBase + 8 + kind; }

struct FileObject {
    int fd = -1;
    int lock_fd = -1;  // the open file description that holds the share locks (may be fd)
    bool read = false;
    bool write = false;
    ~FileObject() {
        if (lock_fd >= 0 && lock_fd != fd) ::close(lock_fd);
        if (fd >= 0) ::close(fd);
    }
};

struct Table {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<FileObject>> files;
    uintptr_t next = 0x20000;
};

Table& T() {
    static Table* t = new Table;
    return *t;
}

std::shared_ptr<FileObject> Lookup(HANDLE h) {
    Table& t = T();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.files.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.files.end()) return nullptr;
    return it->second;
}

HANDLE Register(std::shared_ptr<FileObject> f) {
    Table& t = T();
    std::lock_guard<std::mutex> g(t.lock);
    uintptr_t v;
    do {
        v = t.next;
        t.next += 4;
        if (t.next >= 0x7FFFFFF0) t.next = 0x20000;
    } while (t.files.count(v) != 0);
    t.files.emplace(v, std::move(f));
    return reinterpret_cast<HANDLE>(v);
}

bool ParentExists(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    struct stat st {};
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// errno after a call on `path`: a missing file and a missing directory differ.
DWORD PathError(int err, const std::string& path, bool writing = false) {
    if (err == ENOENT) return ParentExists(path) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    return Win32ErrorFromErrno(err, writing);
}

bool OthersHold(int fd, off_t byte) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

bool Hold(int fd, off_t byte) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

void LockAll(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

void UnlockAll(int fd) { (void)::flock(fd, LOCK_UN); }

// Checks and records one opener's access and share mode; false on a conflict.
bool ShareOpen(int lock_fd, const bool access[3], DWORD share) {
    const bool shared[3] = {(share & FILE_SHARE_READ) != 0, (share & FILE_SHARE_WRITE) != 0,
                            (share & FILE_SHARE_DELETE) != 0};
    LockAll(lock_fd);
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) {
        if (access[k] && OthersHold(lock_fd, DenyByte(k))) ok = false;
        if (!shared[k] && OthersHold(lock_fd, AccessByte(k))) ok = false;
    }
    if (ok) {
        for (int k = 0; k < 3; ++k) {
            if (access[k]) (void)Hold(lock_fd, AccessByte(k));
            if (!shared[k]) (void)Hold(lock_fd, DenyByte(k));
        }
    }
    UnlockAll(lock_fd);
    return ok;
}

// A read-only description of the same file, for the locks of a write-only opener.
int ReadableTwin(int fd) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

using platform::Fail;

// A descriptor closed with its scope.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Normalized: an absolute path without empty or "." components; false for a relative one,
// one with "..", or one that names a directory.
bool Normalized(const std::string& path, std::string* out) {
    if (path.empty() || path[0] != '/' || path.back() == '/') return false;
    std::string n;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        const std::string part = path.substr(i, j - i);
        if (part == "..") return false;
        if (!part.empty() && part != ".") n += "/" + part;
        i = j;
    }
    if (n.empty()) return false;
    *out = std::move(n);
    return true;
}

// The granted file's directory, opened, when `path` is the granted file and the directory is
// reached through no link (its real path is the one granted); ERROR_ACCESS_DENIED otherwise.
DWORD OpenGrantedDirectory(const platform::internal::FileGrant& grant, const std::string& path,
                           Descriptor* dir, std::string* name) {
    std::string granted, asked;
    if (!grant.any_file || !Normalized(grant.path, &granted) || !Normalized(path, &asked) ||
        asked != granted)
        return ERROR_ACCESS_DENIED;
    const size_t slash = granted.find_last_of('/');
    const std::string parent = slash == 0 ? "/" : granted.substr(0, slash);
    *name = granted.substr(slash + 1);
    if (*name == ".") return ERROR_ACCESS_DENIED;
    dir->fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir->fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                   : Win32ErrorFromErrno(errno);
    char real[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(dir->fd);
    const ssize_t n = ::readlink(self.c_str(), real, sizeof real - 1);
    if (n <= 0 || std::string(real, static_cast<size_t>(n)) != parent) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    std::string path;
    DWORD err = ERROR_SUCCESS;
    if (!UnixPath(lpFileName, &path, &err)) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const bool all = (dwDesiredAccess & (GENERIC_ALL | kMaximumAllowed)) != 0;
    const bool append_only = (dwDesiredAccess & kFileAppendData) != 0 &&
                             (dwDesiredAccess & (GENERIC_WRITE | kFileWriteData)) == 0 && !all;
    const bool access[3] = {
        all || (dwDesiredAccess & (GENERIC_READ | GENERIC_EXECUTE | kFileReadData)) != 0,
        all || (dwDesiredAccess & (GENERIC_WRITE | kFileWriteData | kFileAppendData)) != 0,
        all || (dwDesiredAccess & kDeleteRight) != 0};
    if (dwCreationDisposition == TRUNCATE_EXISTING && !access[kWrite]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // O_NONBLOCK: never hang opening a FIFO
    flags |= access[kRead] && access[kWrite] ? O_RDWR : access[kWrite] ? O_WRONLY : O_RDONLY;
    if (append_only) flags |= O_APPEND;
    const mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

    // Where the file is looked up: by its path, or under a grant by its name in the granted
    // directory, opened without following links.
    const platform::internal::FileGrant* grant = platform::internal::CurrentFileGrant();
    Descriptor granted_dir;
    int at = AT_FDCWD;
    std::string name = path;
    bool granted = false;
    if (grant != nullptr) {
        const bool module_read = !access[kWrite] && !access[kDelete] &&
                                 dwCreationDisposition == OPEN_EXISTING &&
                                 platform::internal::InModuleDirectory(path);
        if (!module_read) {
            DWORD denied = OpenGrantedDirectory(*grant, path, &granted_dir, &name);
            if (denied == ERROR_SUCCESS) {
                // Read: only read, nothing made. Write: made anew unless replacing was chosen.
                if (!grant->write ? access[kWrite] || access[kDelete] ||
                                        dwCreationDisposition != OPEN_EXISTING
                                  : !grant->replace && (dwCreationDisposition == OPEN_EXISTING ||
                                                        dwCreationDisposition == TRUNCATE_EXISTING))
                    denied = ERROR_ACCESS_DENIED;
            }
            if (denied != ERROR_SUCCESS) {
                SetLastError(denied);
                return INVALID_HANDLE_VALUE;
            }
            at = granted_dir.fd;
            granted = true;
            flags |= O_NOFOLLOW;
        }
    }
    // Checked before anything is opened or made (the parent decides where a new file goes).
    if (platform::internal::RefusedPath(path, true)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }

    // A granted file not chosen for replacing is made anew, never opened as it is.
    const DWORD disposition =
        granted && grant->write && !grant->replace ? CREATE_NEW : dwCreationDisposition;
    int fd = -1;
    bool existed = true;
    switch (disposition) {
        case CREATE_NEW:
            fd = ::openat(at, name.c_str(), flags | O_CREAT | O_EXCL, mode);
            existed = false;
            break;
        case CREATE_ALWAYS:
        case OPEN_ALWAYS:
            for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
                fd = ::openat(at, name.c_str(), flags);
                if (fd >= 0 || errno != ENOENT) break;
                fd = ::openat(at, name.c_str(), flags | O_CREAT | O_EXCL, mode);
                if (fd >= 0)
                    existed = false;
                else if (errno != EEXIST)
                    break;
            }
            break;
        default:
            fd = ::openat(at, name.c_str(), flags);
            break;
    }
    if (fd < 0) {
        const int e = errno;
        // Under a grant a link where the file should be is never followed nor replaced.
        if (granted && e == ELOOP)
            SetLastError(ERROR_ACCESS_DENIED);
        else
            SetLastError(e == EEXIST ? ERROR_FILE_EXISTS : PathError(e, path, access[kWrite]));
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<FileObject>();
    file->fd = fd;
    file->read = access[kRead];
    file->write = access[kWrite];
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);  // a directory is not a file to open
        return INVALID_HANDLE_VALUE;
    }
    // What was really opened: another name of a profile file, or a process file system.
    if (platform::internal::RefusedDescriptor(fd) || (granted && !S_ISREG(st.st_mode))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    if (access[kRead] || access[kWrite] || access[kDelete]) {
        file->lock_fd = access[kRead] ? fd : ReadableTwin(fd);
        if (file->lock_fd >= 0 && !ShareOpen(file->lock_fd, access, dwShareMode)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (existed &&
        (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) &&
        S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        SetLastError(Win32ErrorFromErrno(errno, true));
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = Register(std::move(file));
    SetLastError(
        existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS)
            ? ERROR_ALREADY_EXISTS
            : ERROR_SUCCESS);
    return h;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPVOID lpOverlapped) {
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    auto f = Lookup(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    if (lpOverlapped != nullptr || lpNumberOfBytesRead == nullptr ||
        (lpBuffer == nullptr && nNumberOfBytesToRead != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    if (!f->read) return Fail(ERROR_ACCESS_DENIED);
    auto* p = static_cast<char*>(lpBuffer);
    DWORD done = 0;
    while (done < nNumberOfBytesToRead) {
        ssize_t n = ::read(f->fd, p + done, nNumberOfBytesToRead - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            *lpNumberOfBytesRead = done;
            return Fail(errno == EBADF ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno, false));
        }
        if (n == 0) break;  // end of file: success with what was read
        done += static_cast<DWORD>(n);
    }
    *lpNumberOfBytesRead = done;
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPVOID lpOverlapped) {
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    auto f = Lookup(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    if (lpOverlapped != nullptr || lpNumberOfBytesWritten == nullptr ||
        (lpBuffer == nullptr && nNumberOfBytesToWrite != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    if (!f->write) return Fail(ERROR_ACCESS_DENIED);
    const auto* p = static_cast<const char*>(lpBuffer);
    DWORD done = 0;
    while (done < nNumberOfBytesToWrite) {
        ssize_t n = ::write(f->fd, p + done, nNumberOfBytesToWrite - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            *lpNumberOfBytesWritten = done;
            return Fail(errno == EBADF ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno, true));
        }
        if (n == 0) {
            *lpNumberOfBytesWritten = done;
            return Fail(ERROR_DISK_FULL);
        }
        done += static_cast<DWORD>(n);
    }
    *lpNumberOfBytesWritten = done;
    return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    auto f = Lookup(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    if (!f->write) return Fail(ERROR_ACCESS_DENIED);
    if (::fsync(f->fd) != 0 && errno != EINVAL && errno != EROFS)
        return Fail(Win32ErrorFromErrno(errno, true));
    return TRUE;
}

BOOL WINAPI SetEndOfFile(HANDLE hFile) {
    auto f = Lookup(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    if (!f->write) return Fail(ERROR_ACCESS_DENIED);
    off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
    if (pos < 0) return Fail(Win32ErrorFromErrno(errno, true));
    if (::ftruncate(f->fd, pos) != 0) return Fail(Win32ErrorFromErrno(errno, true));
    return TRUE;
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                             LARGE_INTEGER* lpNewFilePointer, DWORD dwMoveMethod) {
    auto f = Lookup(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    int64_t origin;
    if (dwMoveMethod == FILE_BEGIN) {
        origin = 0;
    } else if (dwMoveMethod == FILE_CURRENT) {
        origin = ::lseek(f->fd, 0, SEEK_CUR);
    } else if (dwMoveMethod == FILE_END) {
        struct stat st {};
        origin = ::fstat(f->fd, &st) == 0 ? st.st_size : -1;
    } else {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (origin < 0) return Fail(Win32ErrorFromErrno(errno));
    const int64_t d = liDistanceToMove.QuadPart;
    if ((d > 0 && origin > INT64_MAX - d) || origin + d > static_cast<int64_t>(kLockBase))
        return Fail(ERROR_INVALID_PARAMETER);
    const int64_t to = origin + d;
    if (to < 0) return Fail(ERROR_NEGATIVE_SEEK);
    if (::lseek(f->fd, to, SEEK_SET) < 0) return Fail(Win32ErrorFromErrno(errno));
    if (lpNewFilePointer != nullptr) lpNewFilePointer->QuadPart = to;
    return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod) {
    LARGE_INTEGER d, to;
    if (lpDistanceToMoveHigh != nullptr)
        d.QuadPart = static_cast<int64_t>(
            (static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
            static_cast<uint32_t>(lDistanceToMove));
    else
        d.QuadPart = lDistanceToMove;
    auto f = Lookup(hFile);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    if (lpDistanceToMoveHigh == nullptr) {
        // Without a high part the result must fit in 32 bits.
        LARGE_INTEGER cur{};
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(hFile, zero, &cur, FILE_CURRENT)) return INVALID_SET_FILE_POINTER;
        int64_t origin = cur.QuadPart;
        if (dwMoveMethod == FILE_BEGIN)
            origin = 0;
        else if (dwMoveMethod == FILE_END) {
            struct stat st {};
            origin = ::fstat(f->fd, &st) == 0 ? st.st_size : 0;
        }
        const int64_t target = origin + d.QuadPart;
        if (target > 0xFFFFFFFELL && dwMoveMethod <= FILE_END) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
        }
    }
    if (!SetFilePointerEx(hFile, d, &to, dwMoveMethod)) return INVALID_SET_FILE_POINTER;
    if (lpDistanceToMoveHigh != nullptr)
        *lpDistanceToMoveHigh = static_cast<LONG>(to.QuadPart >> 32);
    SetLastError(ERROR_SUCCESS);  // INVALID_SET_FILE_POINTER may be a real position
    return static_cast<DWORD>(to.QuadPart & 0xFFFFFFFF);
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* lpFileSize) {
    auto f = Lookup(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    if (lpFileSize == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) return Fail(Win32ErrorFromErrno(errno));
    lpFileSize->QuadPart = st.st_size;
    return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
    if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = static_cast<DWORD>(size.QuadPart >> 32);
    SetLastError(ERROR_SUCCESS);  // INVALID_FILE_SIZE may be a real low part
    return static_cast<DWORD>(size.QuadPart & 0xFFFFFFFF);
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    std::shared_ptr<FileObject> f;
    {
        Table& t = T();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.files.find(reinterpret_cast<uintptr_t>(hObject));
        if (it == t.files.end()) return Fail(ERROR_INVALID_HANDLE);
        f = std::move(it->second);
        t.files.erase(it);
    }
    return TRUE;  // the descriptors close with the last user
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    if (platform::internal::CurrentFileGrant() != nullptr) return Fail(ERROR_ACCESS_DENIED);
    std::string path;
    DWORD err = ERROR_SUCCESS;
    if (!UnixPath(lpFileName, &path, &err)) return Fail(err);
    if (platform::internal::RefusedPath(path, false)) return Fail(ERROR_ACCESS_DENIED);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(PathError(errno, path));
    if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (S_ISREG(st.st_mode)) {
        if ((st.st_mode & S_IWUSR) == 0) return Fail(ERROR_ACCESS_DENIED);  // read-only file
        // Someone who opened it without FILE_SHARE_DELETE keeps it.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        if (fd >= 0) {
            LockAll(fd);
            const bool denied = OthersHold(fd, DenyByte(kDelete));
            bool ok = !denied && ::unlink(path.c_str()) == 0;
            const int e = errno;
            UnlockAll(fd);
            ::close(fd);
            if (denied) return Fail(ERROR_SHARING_VIOLATION);
            if (!ok) return Fail(PathError(e, path, true));
            return TRUE;
        }
    }
    if (::unlink(path.c_str()) != 0) return Fail(PathError(errno, path, true));
    return TRUE;
}

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    if (platform::internal::CurrentFileGrant() != nullptr) return Fail(ERROR_ACCESS_DENIED);
    std::string path;
    DWORD err = ERROR_SUCCESS;
    if (!UnixPath(lpPathName, &path, &err)) return Fail(err);
    if (platform::internal::RefusedPath(path, false)) return Fail(ERROR_ACCESS_DENIED);
    if (::mkdir(path.c_str(), 0777) != 0) {
        const int e = errno;
        if (e == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
        if (e == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
        return Fail(PathError(e, path, true));
    }
    return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
    if (platform::internal::CurrentFileGrant() != nullptr) return Fail(ERROR_ACCESS_DENIED);
    std::string path;
    DWORD err = ERROR_SUCCESS;
    if (!UnixPath(lpPathName, &path, &err)) return Fail(err);
    if (platform::internal::RefusedPath(path, false)) return Fail(ERROR_ACCESS_DENIED);
    if (::rmdir(path.c_str()) != 0) {
        const int e = errno;
        if (e == ENOTDIR) {
            struct stat st {};
            // A file where a directory was named, or a missing directory on the way.
            if (::stat(path.c_str(), &st) == 0) return Fail(ERROR_DIRECTORY);
            return Fail(ERROR_PATH_NOT_FOUND);
        }
        if (e == ENOTEMPTY || e == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
        return Fail(PathError(e, path, true));
    }
    return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    std::string path;
    DWORD err = ERROR_SUCCESS;
    if (!UnixPath(lpFileName, &path, &err)) {
        SetLastError(err);
        return INVALID_FILE_ATTRIBUTES;
    }
    // Under a grant only the granted file and the modules are looked at.
    const platform::internal::FileGrant* grant = platform::internal::CurrentFileGrant();
    std::string granted, asked;
    const bool allowed = grant == nullptr ||
                         (grant->any_file && Normalized(grant->path, &granted) &&
                          Normalized(path, &asked) && asked == granted) ||
                         platform::internal::InModuleDirectory(path);
    if (!allowed || platform::internal::RefusedPath(path, true)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        SetLastError(PathError(errno, path));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (platform::internal::RefusedFile(st)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD a = 0;
    if (S_ISDIR(st.st_mode))
        a |= FILE_ATTRIBUTE_DIRECTORY;
    else
        a |= FILE_ATTRIBUTE_ARCHIVE;
    if (!S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0) a |= FILE_ATTRIBUTE_READONLY;
    size_t slash = path.find_last_of('/');
    const char* base = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (base[0] == '.' && base[1] != 0 && !(base[1] == '.' && base[2] == 0))
        a |= FILE_ATTRIBUTE_HIDDEN;
    return a;
}

DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                              LPWSTR* lpFilePart) {
    if (lpFilePart != nullptr) *lpFilePart = nullptr;
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t len = platform::internal::WideLength(lpFileName);
    if (len == 0) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::u16string in(lpFileName, len);
    auto is_sep = [](char16_t c) { return c == u'\\' || c == u'/'; };
    std::u16string root;
    char16_t sep = u'/';
    size_t start = 0;
    const bool drive = len >= 2 && in[1] == u':' &&
                       ((in[0] >= u'A' && in[0] <= u'Z') || (in[0] >= u'a' && in[0] <= u'z'));
    if (drive) {
        // A drive path stays one: the drive is resolved when the file is used.
        root = std::u16string(1, static_cast<char16_t>(in[0] & ~0x20)) + u":\\";
        sep = u'\\';
        start = 2;
    } else if (is_sep(in[0])) {
        root = u"/";
    } else {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            SetLastError(Win32ErrorFromErrno(errno));
            return 0;
        }
        root = u"/";
        in = platform::WideFromUtf8(cwd, std::strlen(cwd)) + u"/" + in;
    }
    std::vector<std::u16string> parts;
    size_t i = start;
    while (i < in.size()) {
        while (i < in.size() && is_sep(in[i])) ++i;
        size_t j = i;
        while (j < in.size() && !is_sep(in[j])) ++j;
        if (j > i) {
            std::u16string part = in.substr(i, j - i);
            if (part == u"..") {
                if (!parts.empty()) parts.pop_back();
            } else if (part != u".") {
                parts.push_back(std::move(part));
            }
        }
        i = j;
    }
    std::u16string out = root;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += sep;
        out += parts[k];
    }
    const bool trailing = is_sep(lpFileName[len - 1]) && !parts.empty();
    if (trailing) out += sep;
    if (out.size() >= nBufferLength || lpBuffer == nullptr)
        return static_cast<DWORD>(out.size() + 1);
    std::memcpy(lpBuffer, out.data(), out.size() * sizeof(WCHAR));
    lpBuffer[out.size()] = 0;
    if (lpFilePart != nullptr && !trailing && !parts.empty())
        *lpFilePart = lpBuffer + out.size() - parts.back().size();
    return static_cast<DWORD>(out.size());
}

DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    std::string dir;
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != 0) {
            dir = v;
            break;
        }
    }
    if (dir.empty()) dir = "/tmp";
    if (dir.back() != '/') dir += '/';
    const std::u16string w = platform::WideFromUtf8(dir);
    if (lpBuffer == nullptr || w.size() >= nBufferLength) return static_cast<DWORD>(w.size() + 1);
    std::memcpy(lpBuffer, w.data(), w.size() * sizeof(WCHAR));
    lpBuffer[w.size()] = 0;
    return static_cast<DWORD>(w.size());
}

}  // extern "C"
