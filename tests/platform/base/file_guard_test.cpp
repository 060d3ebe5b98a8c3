// What the file functions refuse to every caller (the profile under any name, the process file
// systems), the per-thread file grant, the profile's ownership, the process hardening.
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base_test_util.h"
#include "platform_sqlite.h"

namespace {

HANDLE Open(const std::u16string& p, DWORD access, DWORD disposition) {
    return CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The error a failing open left, or 0 when it opened.
DWORD OpenError(const std::u16string& p, DWORD access, DWORD disposition) {
    SetLastError(0);
    HANDLE h = Open(p, access, disposition);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return 0;
    }
    return GetLastError();
}

DWORD CallError(BOOL ok) { return ok ? 0 : GetLastError(); }

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Every name in the profile, recursively, with its size: what a refused call must not change.
std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        std::error_code ec;
        const auto size = e.is_regular_file(ec) ? e.file_size(ec) : 0;
        names.push_back(e.path().string() + " " + std::to_string(size));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Basename(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Restores the working directory.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir) {
        if (::getcwd(saved_, sizeof saved_) == nullptr || ::chdir(dir.c_str()) != 0) std::abort();
    }
    ~ScopedCwd() { (void)::chdir(saved_); }

private:
    char saved_[PATH_MAX];
};

// Installs a file grant for one scope.
class ScopedGrant {
public:
    ScopedGrant(const char* path, BOOL write, BOOL replace) {
        PLATFORM_FILE_GRANT g{path, write, replace};
        PlatformSetFileGrant(&g);
    }
    ~ScopedGrant() { PlatformSetFileGrant(nullptr); }
};

class FileGuard : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(platform::ProfileDirectory(), profile.dir());
        std::ofstream(profile.path("keys.db")) << "private keys";
        ASSERT_EQ(::mkdir(profile.path("sub").c_str(), 0700), 0);
        std::ofstream(profile.path("sub/inner")) << "inner";
        std::ofstream(work.path("plain.txt")) << "plain";
    }
    TempHome profile;
    TempDir work;
};

// ---- refused without a grant --------------------------------------------------------------

TEST_F(FileGuard, TheProfileUnderAnySpellingIsRefused) {
    const std::string& prof = profile.dir();
    std::string back = prof + "\\keys.db";
    ASSERT_EQ(::symlink(profile.path("keys.db").c_str(), work.path("keys-link").c_str()), 0);
    ASSERT_EQ(::symlink(prof.c_str(), work.path("profile-link").c_str()), 0);
    ASSERT_EQ(::symlink("../keys.db", profile.path("sub/up").c_str()), 0);
    ASSERT_EQ(::link(profile.path("keys.db").c_str(), work.path("hard-link").c_str()), 0);
    ASSERT_EQ(::symlink(profile.path("planted.txt").c_str(), work.path("dangling").c_str()), 0);
    // A drive letter the registry maps to the profile.
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Morvell\\Drives", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const std::u16string wprof = W(prof);
    ASSERT_EQ(RegSetValueExW(k, u"p", 0, REG_SZ, reinterpret_cast<const BYTE*>(wprof.c_str()),
                             static_cast<DWORD>((wprof.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(k);
    const std::vector<std::string> before = Listing(prof);
    ScopedCwd cwd(work.dir());

    const std::vector<std::pair<const char*, std::string>> cases = {
        {"the database", prof + "/keys.db"},
        {"backslashes", back},
        {"doubled and dotted separators", prof + "//./keys.db"},
        {"through ..", work.dir() + "/../" + Basename(prof) + "/keys.db"},
        {"relative", "../" + Basename(prof) + "/keys.db"},
        {"relative with backslashes", "..\\" + Basename(prof) + "\\sub\\..\\keys.db"},
        {"a link to the database", work.path("keys-link")},
        {"a linked directory", work.path("profile-link/keys.db")},
        {"a link inside pointing up", prof + "/sub/up"},
        {"a hard link elsewhere", work.path("hard-link")},
        {"a file deeper in", work.path("profile-link/sub/inner")},
        {"a missing file", prof + "/new.txt"},
        {"missing through a link", work.path("profile-link/new.txt")},
        {"a dangling link into it", work.path("dangling")},
        {"a mapped drive", "P:\\keys.db"},
        {"the directory itself", prof},
        {"through /proc/self/root", "/proc/self/root" + prof + "/keys.db"},
    };
    for (const auto& [what, path] : cases) {
        SCOPED_TRACE(what);
        const std::u16string p = W(path);
        EXPECT_EQ(OpenError(p, GENERIC_READ, OPEN_EXISTING), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(OpenError(p, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS),
                  (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(OpenError(p, GENERIC_WRITE, CREATE_ALWAYS), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(GetFileAttributesW(p.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    }

    // Deleting, making and removing directories: the same locations.
    const std::vector<std::pair<const char*, std::function<BOOL()>>> calls = {
        {"delete the database", [&] { return DeleteFileW(W(prof + "/keys.db").c_str()); }},
        {"delete through a linked directory",
         [&] { return DeleteFileW(W(work.path("profile-link/keys.db")).c_str()); }},
        {"delete relative",
         [&] { return DeleteFileW(W("../" + Basename(prof) + "/sub/inner").c_str()); }},
        {"make a directory", [&] { return CreateDirectoryW(W(prof + "\\made").c_str(), nullptr); }},
        {"make one through a link",
         [&] { return CreateDirectoryW(W(work.path("profile-link/made")).c_str(), nullptr); }},
        {"remove one", [&] { return RemoveDirectoryW(W(prof + "/sub/").c_str()); }},
        {"remove the profile", [&] { return RemoveDirectoryW(W(prof).c_str()); }},
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        SetLastError(0);
        EXPECT_EQ(CallError(call()), (DWORD)ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(Listing(prof), before);  // nothing made, truncated or removed
    EXPECT_EQ(ReadAll(profile.path("keys.db")), "private keys");

    // A link outside is itself an ordinary file to delete: the database stays.
    EXPECT_TRUE(DeleteFileW(W(work.path("keys-link")).c_str()));
    EXPECT_EQ(ReadAll(profile.path("keys.db")), "private keys");
}

TEST_F(FileGuard, DescriptorAndMemoryFilesAreRefused) {
    const int held = ::open(profile.path("keys.db").c_str(), O_RDONLY | O_CLOEXEC);
    const int ordinary = ::open(work.path("plain.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_GE(ordinary, 0);
    std::vector<std::string> cases = {
        "/proc/self/fd/" + std::to_string(held),
        "/proc/self/fd/" + std::to_string(ordinary),  // a file of its own, but the way is procfs
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held),
        "/proc/thread-self/fd/" + std::to_string(ordinary),
        "/proc/self/mem",
        "/proc/self/environ",
        "\\proc\\self\\fd\\" + std::to_string(held),
        "/dev/fd/" + std::to_string(held),
        "/dev/fd/" + std::to_string(ordinary),
        "/dev/stdin",
        "/dev/stdout",
        "/dev/stderr",
        "/proc",
        "/proc/self/fd/" + std::to_string(ordinary) + "/../" + std::to_string(held),
    };
    if (Exists("/sys/kernel/mm/transparent_hugepage/enabled"))
        cases.push_back("/sys/kernel/mm/transparent_hugepage/enabled");
    if (Exists("/sys/devices/system/cpu/online")) cases.push_back("/sys/devices/system/cpu/online");
    ASSERT_EQ(::symlink("/proc/self/fd", work.path("fds").c_str()), 0);
    cases.push_back(work.path("fds/") + std::to_string(ordinary));
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        const std::u16string p = W(path);
        EXPECT_EQ(OpenError(p, GENERIC_READ, OPEN_EXISTING), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(OpenError(p, GENERIC_WRITE, OPEN_EXISTING), (DWORD)ERROR_ACCESS_DENIED);
    }
    ::close(held);
    ::close(ordinary);
}

TEST_F(FileGuard, OrdinaryFilesStillOpen) {
    // A sibling whose name starts like the profile's is not in it.
    const std::string sibling = profile.dir() + "-sibling";
    ASSERT_EQ(::mkdir(sibling.c_str(), 0700), 0);
    std::ofstream(sibling + "/f") << "f";
    ASSERT_EQ(::symlink(work.path("plain.txt").c_str(), work.path("plain-link").c_str()), 0);
    ScopedCwd cwd(work.dir());
    for (const std::string& path :
         {work.path("plain.txt"), std::string("plain.txt"), std::string(".\\plain.txt"),
          work.path("plain-link"), sibling + "/f", std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(OpenError(W(path), GENERIC_READ, OPEN_EXISTING), 0u);
    }
    EXPECT_EQ(OpenError(W(work.path("made.txt")), GENERIC_WRITE, CREATE_NEW), 0u);
    EXPECT_EQ(OpenError(W(work.path("missing.txt")), GENERIC_READ, OPEN_EXISTING),
              (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenError(W(work.path("no/missing.txt")), GENERIC_READ, OPEN_EXISTING),
              (DWORD)ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(CreateDirectoryW(W(work.path("d")).c_str(), nullptr));
    EXPECT_TRUE(RemoveDirectoryW(W(work.path("d")).c_str()));
    EXPECT_TRUE(DeleteFileW(W(work.path("made.txt")).c_str()));
    std::filesystem::remove_all(sibling);
}

// A second mount of the profile's directory (a bind mount) is the same directory.
TEST_F(FileGuard, ABindMountOfTheProfileIsRefused) {
    const std::string alias = work.path("mnt");
    ASSERT_EQ(::mkdir(alias.c_str(), 0700), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        // A private mount namespace, so the mount dies with the child.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(profile.dir().c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        int bad = 0;
        const std::string file = alias + "/keys.db";
        if (ReadAll(file) != "private keys") ::_exit(78);  // the mount works
        if (OpenError(W(file), GENERIC_READ, OPEN_EXISTING) != ERROR_ACCESS_DENIED) bad |= 1;
        if (OpenError(W(alias + "/sub/inner"), GENERIC_READ, OPEN_EXISTING) != ERROR_ACCESS_DENIED)
            bad |= 2;
        if (OpenError(W(alias + "/new.txt"), GENERIC_WRITE, CREATE_NEW) != ERROR_ACCESS_DENIED)
            bad |= 4;
        if (Exists(profile.path("new.txt"))) bad |= 8;
        if (CreateDirectoryW(W(alias + "/made").c_str(), nullptr) ||
            GetLastError() != ERROR_ACCESS_DENIED)
            bad |= 16;
        ::_exit(bad);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no bind mounts here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// ---- the file grant --------------------------------------------------------------------------

TEST_F(FileGuard, AWriteGrantOpensOnlyItsFileAndMakesItAnew) {
    const std::string out = work.path("out.txt");
    {
        ScopedGrant grant(out.c_str(), TRUE, FALSE);
        EXPECT_EQ(OpenError(W(work.path("other.txt")), GENERIC_WRITE, CREATE_ALWAYS),
                  (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_FALSE(Exists(work.path("other.txt")));
        EXPECT_EQ(OpenError(W(work.path("plain.txt")), GENERIC_READ, OPEN_EXISTING),
                  (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(OpenError(u"/dev/null", GENERIC_READ, OPEN_EXISTING), (DWORD)ERROR_ACCESS_DENIED);

        HANDLE h =
            Open(W(work.dir() + "\\out.txt"), GENERIC_WRITE, CREATE_ALWAYS);  // the same file
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, "written", 7, &n, nullptr));
        CloseHandle(h);
        EXPECT_EQ(ReadAll(out), "written");
        // Not chosen for replacing: the file now there is not opened again, in any way.
        EXPECT_EQ(OpenError(W(out), GENERIC_WRITE, CREATE_ALWAYS), (DWORD)ERROR_FILE_EXISTS);
        EXPECT_EQ(OpenError(W(out), GENERIC_WRITE, OPEN_EXISTING), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(OpenError(W(out), GENERIC_WRITE, TRUNCATE_EXISTING), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(ReadAll(out), "written");

        // Nothing but the one open: no directories, no deleting.
        EXPECT_EQ(CallError(DeleteFileW(W(out).c_str())), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(CallError(CreateDirectoryW(W(work.path("d")).c_str(), nullptr)),
                  (DWORD)ERROR_ACCESS_DENIED);
        ASSERT_EQ(::mkdir(work.path("empty").c_str(), 0700), 0);
        EXPECT_EQ(CallError(RemoveDirectoryW(W(work.path("empty")).c_str())),
                  (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_TRUE(Exists(out));
        EXPECT_TRUE(Exists(work.path("empty")));
    }
    // Removed with its scope: ordinary files open again.
    EXPECT_EQ(OpenError(W(work.path("plain.txt")), GENERIC_READ, OPEN_EXISTING), 0u);
}

TEST_F(FileGuard, AReplaceGrantTruncatesARegularFileOnly) {
    const std::string out = work.path("out.txt");
    std::ofstream(out) << "previous contents";
    {
        ScopedGrant grant(out.c_str(), TRUE, TRUE);
        HANDLE h = Open(W(out), GENERIC_WRITE, CREATE_ALWAYS);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
        CloseHandle(h);
        EXPECT_EQ(ReadAll(out), "");
    }
    ASSERT_EQ(::unlink(out.c_str()), 0);
    ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
    ScopedGrant grant(out.c_str(), TRUE, TRUE);
    EXPECT_EQ(OpenError(W(out), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS),
              (DWORD)ERROR_ACCESS_DENIED);
}

TEST_F(FileGuard, AReadGrantOnlyReads) {
    const std::string in = work.path("plain.txt");
    ScopedGrant grant(in.c_str(), FALSE, FALSE);
    HANDLE h = Open(W(in), GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[16];
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "plain");
    CloseHandle(h);
    EXPECT_EQ(OpenError(W(in), GENERIC_WRITE, OPEN_EXISTING), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenError(W(in), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING),
              (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenError(W(in), GENERIC_READ, CREATE_ALWAYS), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenError(W(in), GENERIC_ALL, OPEN_EXISTING), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadAll(in), "plain");
    // A granted name that is missing is reported as missing.
    ScopedGrant missing(work.path("gone.txt").c_str(), FALSE, FALSE);
    EXPECT_EQ(OpenError(W(work.path("gone.txt")), GENERIC_READ, OPEN_EXISTING),
              (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenError(W(work.path("gone.txt")), GENERIC_READ, OPEN_ALWAYS),
              (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Exists(work.path("gone.txt")));
}

TEST_F(FileGuard, AGrantNeverGoesThroughALink) {
    std::ofstream(work.path("target.txt")) << "target";
    const std::string link = work.path("link.txt");
    ASSERT_EQ(::symlink(work.path("target.txt").c_str(), link.c_str()), 0);
    const std::string dangling = work.path("dangling.txt");
    ASSERT_EQ(::symlink(work.path("nowhere.txt").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(::mkdir(work.path("real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(work.path("real").c_str(), work.path("linked-dir").c_str()), 0);
    std::ofstream(work.path("real/f.txt")) << "inside";
    struct Case {
        const char* what;
        std::string path;
        BOOL write, replace;
        DWORD access, disposition, error;
    } cases[] = {
        {"read a link", link, FALSE, FALSE, GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"replace a link", link, TRUE, TRUE, GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {"write over a link", link, TRUE, FALSE, GENERIC_WRITE, CREATE_ALWAYS, ERROR_FILE_EXISTS},
        {"make through a dangling link", dangling, TRUE, TRUE, GENERIC_WRITE, CREATE_ALWAYS,
         ERROR_ACCESS_DENIED},
        {"make anew at a dangling link", dangling, TRUE, FALSE, GENERIC_WRITE, CREATE_ALWAYS,
         ERROR_FILE_EXISTS},
        {"read in a linked directory", work.path("linked-dir/f.txt"), FALSE, FALSE, GENERIC_READ,
         OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"replace in a linked directory", work.path("linked-dir/f.txt"), TRUE, TRUE, GENERIC_WRITE,
         CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {"make in a linked directory", work.path("linked-dir/new.txt"), TRUE, FALSE, GENERIC_WRITE,
         CREATE_NEW, ERROR_ACCESS_DENIED},
        {"a granted name with ..", work.path("real/../plain.txt"), FALSE, FALSE, GENERIC_READ,
         OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"granted in the profile", profile.path("keys.db"), FALSE, FALSE, GENERIC_READ,
         OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"granted a descriptor file", "/proc/self/mem", FALSE, FALSE, GENERIC_READ, OPEN_EXISTING,
         ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedGrant grant(c.path.c_str(), c.write, c.replace);
        EXPECT_EQ(OpenError(W(c.path), c.access, c.disposition), c.error);
    }
    EXPECT_EQ(ReadAll(work.path("target.txt")), "target");
    EXPECT_EQ(ReadAll(work.path("real/f.txt")), "inside");
    EXPECT_TRUE(IsLink(link));
    EXPECT_TRUE(IsLink(dangling));
    EXPECT_FALSE(Exists(work.path("nowhere.txt")));
    EXPECT_FALSE(Exists(work.path("real/new.txt")));
    EXPECT_EQ(ReadAll(profile.path("keys.db")), "private keys");
}

TEST_F(FileGuard, AGrantOfNoFileStillReadsTheModules) {
    TempDir modules;
    std::ofstream(modules.path("lib.tlb")) << "type library";
    ScopedEnv env("MORVELL_MODULE_DIR", modules.dir().c_str());
    ScopedGrant grant(nullptr, TRUE, TRUE);
    EXPECT_EQ(OpenError(W(modules.path("lib.tlb")), GENERIC_READ, OPEN_EXISTING), 0u);
    EXPECT_EQ(OpenError(W(modules.path("lib.tlb")), GENERIC_WRITE, OPEN_EXISTING),
              (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenError(W(modules.path("new.tlb")), GENERIC_READ, OPEN_ALWAYS),
              (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Exists(modules.path("new.tlb")));
    EXPECT_EQ(ReadAll(modules.path("lib.tlb")), "type library");
    EXPECT_NE(GetFileAttributesW(W(modules.path("lib.tlb")).c_str()), INVALID_FILE_ATTRIBUTES);
    for (const std::string& path :
         {work.path("plain.txt"), std::string("/dev/null"), modules.dir() + "/../x"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(OpenError(W(path), GENERIC_READ, OPEN_EXISTING), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(GetFileAttributesW(W(path).c_str()), INVALID_FILE_ATTRIBUTES);
    }
}

TEST_F(FileGuard, TheGrantIsPerThreadAndCopied) {
    std::string granted = work.path("out.txt");
    ScopedGrant grant(granted.c_str(), TRUE, FALSE);
    granted.replace(granted.size() - 7, 7, "zzz.txt");  // the grant kept its own copy
    DWORD other_thread = 1, in_thread_grant = 1;
    std::thread t([&] {
        other_thread = OpenError(W(work.path("plain.txt")), GENERIC_READ, OPEN_EXISTING);
        ScopedGrant own(nullptr, FALSE, FALSE);
        in_thread_grant = OpenError(W(work.path("plain.txt")), GENERIC_READ, OPEN_EXISTING);
    });
    t.join();
    EXPECT_EQ(other_thread, 0u);
    EXPECT_EQ(in_thread_grant, (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenError(W(work.path("plain.txt")), GENERIC_READ, OPEN_EXISTING),
              (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenError(W(granted), GENERIC_WRITE, CREATE_NEW), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenError(W(work.path("out.txt")), GENERIC_WRITE, CREATE_NEW), 0u);
}

// ---- the profile's owner -----------------------------------------------------------------------

TEST(ProfileOwner, SomeoneElsesProfileOrDatabaseIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    TempHome home;
    ASSERT_EQ(platform::ProfileDirectory(), home.dir());
    const char* schema = "CREATE TABLE IF NOT EXISTS t(x);";
    for (const char* name : {"keys.db", "certstore.db", "registry.db", "browser.db"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(platform::sqlite::Database::Open(name, 0600, schema), nullptr);
        ASSERT_EQ(::chown(home.path(name).c_str(), 65534, 65534), 0);
        SetLastError(0);
        EXPECT_EQ(platform::sqlite::Database::Open(name, 0600, schema), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        ASSERT_EQ(::chown(home.path(name).c_str(), 0, 0), 0);
        EXPECT_NE(platform::sqlite::Database::Open(name, 0600, schema), nullptr);

        // A link planted in its place, even to a file of ours, is not followed.
        TempDir elsewhere;
        ASSERT_EQ(::rename(home.path(name).c_str(), elsewhere.path(name).c_str()), 0);
        ASSERT_EQ(::symlink(elsewhere.path(name).c_str(), home.path(name).c_str()), 0);
        EXPECT_EQ(platform::sqlite::Database::Open(name, 0600, schema), nullptr);
        EXPECT_EQ(::unlink(home.path(name).c_str()), 0);
    }
    ASSERT_EQ(::chown(home.dir().c_str(), 65534, 65534), 0);
    SetLastError(0);
    EXPECT_EQ(platform::ProfileDirectory(), "");
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(platform::ProfilePath("keys.db"), "");
    ASSERT_EQ(::chown(home.dir().c_str(), 0, 0), 0);
    EXPECT_EQ(platform::ProfileDirectory(), home.dir());
}

// ---- process hardening
// ---------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(HardenProcess, NoCoreDumpsAndUndumpableOutsideTheSanitizers) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!PlatformHardenProcess()) ::_exit(1);
        rlimit rl{1, 1};
        if (::getrlimit(RLIMIT_CORE, &rl) != 0 || rl.rlim_cur != 0 || rl.rlim_max != 0) ::_exit(2);
        // Under the sanitizers the leak checker must still trace the process at exit.
        if (::prctl(PR_GET_DUMPABLE) != (kSanitized ? 1 : 0)) ::_exit(3);
        if (!PlatformHardenProcess()) ::_exit(4);  // again: nothing left to lower
        ::_exit(0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
