// Files: dispositions, reading and writing, share modes in one process and between two,
// the mapping of system errors, drive letters mapped by the profile, full paths.
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "base_test_util.h"

namespace {

class Files : public testing::Test {
protected:
    TempHome profile;
    TempDir work;
    std::u16string P(const std::string& name) { return W(work.path(name)); }
    static HANDLE Open(const std::u16string& p, DWORD access, DWORD share, DWORD disp) {
        return CreateFileW(p.c_str(), access, share, nullptr, disp, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    std::string Read(const std::string& name) {
        std::ifstream f(work.path(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    // The error a failing call left, or 0 when it succeeded.
    static DWORD ErrorOf(HANDLE h) {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return 0;
        }
        return GetLastError();
    }
};

TEST_F(Files, WriteReadSeekAndDispositions) {
    const std::u16string p = P("data.bin");
    HANDLE h = Open(p, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 0u);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello, world", 12, &n, nullptr));
    EXPECT_EQ(n, 12u);
    EXPECT_EQ(SetFilePointer(h, 7, nullptr, FILE_BEGIN), 7u);
    char buf[16] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "world");
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // at the end: success, nothing read
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(SetFilePointer(h, -7, nullptr, FILE_END), 5u);
    ASSERT_TRUE(SetEndOfFile(h));
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(h, &high), 5u);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NEGATIVE_SEEK);
    LONG hi = 1;  // 4 GiB + 3, sparse
    EXPECT_EQ(SetFilePointer(h, 3, &hi, FILE_BEGIN), 3u);
    EXPECT_EQ(hi, 1);
    ASSERT_TRUE(FlushFileBuffers(h));
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(Read("data.bin"), "hello");

    SetLastError(0);
    h = Open(p, GENERIC_WRITE, 0, OPEN_ALWAYS);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    CloseHandle(h);
    EXPECT_EQ(Read("data.bin"), "hello");  // OPEN_ALWAYS keeps the contents
    h = Open(p, GENERIC_WRITE, 0, CREATE_ALWAYS);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    CloseHandle(h);
    EXPECT_EQ(Read("data.bin"), "");  // CREATE_ALWAYS truncates
    std::ofstream(work.path("data.bin")) << "abc";
    h = Open(p, GENERIC_WRITE, 0, TRUNCATE_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(Read("data.bin"), "");
    EXPECT_EQ(ErrorOf(Open(p, GENERIC_READ, 0, TRUNCATE_EXISTING)), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ErrorOf(Open(p, GENERIC_READ, 0, CREATE_NEW)), (DWORD)ERROR_FILE_EXISTS);
    EXPECT_EQ(ErrorOf(Open(p, GENERIC_READ, 0, 9)), (DWORD)ERROR_INVALID_PARAMETER);

    SetLastError(7);
    h = Open(P("new.txt"), GENERIC_WRITE, 0, OPEN_ALWAYS);
    EXPECT_EQ(GetLastError(), 0u);  // created
    CloseHandle(h);
}

TEST_F(Files, BackslashesAndUtf8Names) {
    ASSERT_TRUE(CreateDirectoryW(P("Папка").c_str(), nullptr));
    std::u16string p = P("Папка") + u"\\файл.txt";
    HANDLE h = Open(p, GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    struct stat st {};
    EXPECT_EQ(::stat(work.path("Папка/файл.txt").c_str(), &st), 0);  // UTF-8 bytes on disk
    EXPECT_EQ(GetFileAttributesW(p.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_NE(GetFileAttributesW(P("Папка").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    ASSERT_EQ(::chmod(work.path("Папка/файл.txt").c_str(), 0444), 0);
    EXPECT_NE(GetFileAttributesW(p.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_FALSE(DeleteFileW(p.c_str()));  // a read-only file is kept
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    ASSERT_EQ(::chmod(work.path("Папка/файл.txt").c_str(), 0644), 0);
    EXPECT_TRUE(DeleteFileW(p.c_str()));
    EXPECT_TRUE(RemoveDirectoryW(P("Папка").c_str()));
}

// Only what Linux refuses is a bad name: ":", "*", "?", "<", ">", "|", the quotation mark and
// control characters are file names like any other, the bytes on disk as written.
TEST_F(Files, NamesLinuxTakes) {
    for (const std::string name : {"scan 10:00.txt", "a*b", "why?", "<in>|\"out\"", "tab\tname"}) {
        SCOPED_TRACE(name);
        HANDLE h = Open(P(name), GENERIC_WRITE, 0, CREATE_NEW);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD n = 0;
        EXPECT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
        CloseHandle(h);
        EXPECT_EQ(Read(name), "x");
        EXPECT_EQ(GetFileAttributesW(P(name).c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
        EXPECT_TRUE(DeleteFileW(P(name).c_str()));
    }
    ASSERT_TRUE(CreateDirectoryW(P("dir 10:00").c_str(), nullptr));
    HANDLE h = Open(P("dir 10:00") + u"\\f:1", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(Read("dir 10:00/f:1"), "");
    // A name of one letter and a colon is still a drive, and "C:" unmapped is refused.
    EXPECT_EQ(ErrorOf(Open(u"c:scan 10:00.txt", GENERIC_WRITE, 0, CREATE_ALWAYS)),
              (DWORD)ERROR_INVALID_DRIVE);
}

TEST_F(Files, ShareModesInOneProcess) {
    const std::u16string p = P("shared.txt");
    std::ofstream(work.path("shared.txt")) << "x";
    const DWORD R = GENERIC_READ, Wr = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
    struct Case {
        DWORD a1, s1, a2, s2;
        bool second_opens;
    } cases[] = {
        {R, SR, R, SR, true},
        {R, 0, R, SR, false},    // the first shares nothing
        {R, SR, Wr, SR, false},  // writing is not shared
        {R, SR | SW, Wr, SR, true},
        {Wr, SR | SW, R, SR, false},  // the second would deny the first's write
        {Wr, SR | SW, R, SR | SW, true},
        {R | Wr, SR | SW, R | Wr, SR | SW, true},
        {0, 0, R | Wr, 0, true},  // no data access: no conflict either way
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.a1 << "/" << c.s1 << " then " << c.a2 << "/" << c.s2);
        HANDLE first = Open(p, c.a1, c.s1, OPEN_EXISTING);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        HANDLE second = Open(p, c.a2, c.s2, OPEN_EXISTING);
        if (c.second_opens) {
            EXPECT_NE(second, INVALID_HANDLE_VALUE);
        } else {
            EXPECT_EQ(second, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
        }
        if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
        CloseHandle(first);
    }
    // Once the first handle is closed its locks are gone.
    HANDLE h = Open(p, R, 0, OPEN_EXISTING);
    CloseHandle(h);
    h = Open(p, R | Wr, 0, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    // A conflicting CREATE_ALWAYS must not truncate what it could not open.
    std::ofstream(work.path("shared.txt")) << "keep";
    HANDLE t = Open(p, Wr, 0, CREATE_ALWAYS);
    EXPECT_EQ(t, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    CloseHandle(h);
    EXPECT_EQ(Read("shared.txt"), "keep");
}

TEST_F(Files, ShareModesBetweenProcesses) {
    const std::string path = work.path("cross.txt");
    std::ofstream(path) << "x";
    const std::u16string p = W(path);
    {
        Helper h({"file-hold", path, "0x80000000", "1"});  // read, share read
        ASSERT_EQ(h.ReadLine(), "ok");
        EXPECT_EQ(ErrorOf(Open(p, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING)), 0u);
        EXPECT_EQ(ErrorOf(Open(p, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING)),
                  (DWORD)ERROR_SHARING_VIOLATION);
        EXPECT_EQ(ErrorOf(Open(p, GENERIC_READ, 0, OPEN_EXISTING)), (DWORD)ERROR_SHARING_VIOLATION);
    }
    EXPECT_EQ(ErrorOf(Open(p, GENERIC_WRITE, 0, OPEN_EXISTING)), 0u);  // released with the process

    HANDLE mine = Open(p, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    {
        Helper h({"file-hold", path, "0x40000000", "3"});
        EXPECT_EQ(h.ReadLine(), "err 32");
    }
    {
        Helper h({"file-delete", path});  // opened without FILE_SHARE_DELETE: cannot go
        EXPECT_EQ(h.ReadLine(), "err 32");
    }
    CloseHandle(mine);
    Helper h({"file-delete", path});
    EXPECT_EQ(h.ReadLine(), "ok");
}

TEST_F(Files, SystemErrorsMapToPlatformErrors) {
    std::ofstream(work.path("file")) << "x";
    ASSERT_TRUE(CreateDirectoryW(P("dir").c_str(), nullptr));
    std::ofstream(work.path("dir/inner")) << "x";
    const std::string long_name(300, 'n');
    struct Case {
        const char* what;
        std::function<DWORD()> call;
        DWORD error;
    } cases[] = {
        {"missing file", [&] { return ErrorOf(Open(P("nope"), GENERIC_READ, 0, OPEN_EXISTING)); },
         ERROR_FILE_NOT_FOUND},
        {"missing directory",
         [&] { return ErrorOf(Open(P("nodir/f"), GENERIC_READ, 0, OPEN_EXISTING)); },
         ERROR_PATH_NOT_FOUND},
        {"create in missing directory",
         [&] { return ErrorOf(Open(P("nodir/f"), GENERIC_WRITE, 0, CREATE_ALWAYS)); },
         ERROR_PATH_NOT_FOUND},
        {"file as directory",
         [&] { return ErrorOf(Open(P("file/f"), GENERIC_READ, 0, OPEN_EXISTING)); },
         ERROR_PATH_NOT_FOUND},
        {"directory opened",
         [&] { return ErrorOf(Open(P("dir"), GENERIC_READ, 0, OPEN_EXISTING)); },
         ERROR_ACCESS_DENIED},
        {"directory for writing",
         [&] { return ErrorOf(Open(P("dir"), GENERIC_WRITE, 0, OPEN_EXISTING)); },
         ERROR_ACCESS_DENIED},
        {"name too long",
         [&] { return ErrorOf(Open(P(long_name), GENERIC_WRITE, 0, CREATE_ALWAYS)); },
         ERROR_FILENAME_EXCED_RANGE},
        {"exists", [&] { return ErrorOf(Open(P("file"), GENERIC_WRITE, 0, CREATE_NEW)); },
         ERROR_FILE_EXISTS},
        {"network path",
         [&] { return ErrorOf(Open(u"\\\\server\\share\\f", GENERIC_READ, 0, OPEN_EXISTING)); },
         ERROR_BAD_NETPATH},
        {"empty path", [&] { return ErrorOf(Open(u"", GENERIC_READ, 0, OPEN_EXISTING)); },
         ERROR_PATH_NOT_FOUND},
        {"delete directory",
         [&]() -> DWORD { return DeleteFileW(P("dir").c_str()) ? 0 : GetLastError(); },
         ERROR_ACCESS_DENIED},
        {"delete missing",
         [&]() -> DWORD { return DeleteFileW(P("nope").c_str()) ? 0 : GetLastError(); },
         ERROR_FILE_NOT_FOUND},
        {"mkdir exists",
         [&]() -> DWORD {
             return CreateDirectoryW(P("dir").c_str(), nullptr) ? 0 : GetLastError();
         },
         ERROR_ALREADY_EXISTS},
        {"mkdir no parent",
         [&]() -> DWORD {
             return CreateDirectoryW(P("a/b").c_str(), nullptr) ? 0 : GetLastError();
         },
         ERROR_PATH_NOT_FOUND},
        {"rmdir not empty",
         [&]() -> DWORD { return RemoveDirectoryW(P("dir").c_str()) ? 0 : GetLastError(); },
         ERROR_DIR_NOT_EMPTY},
        {"rmdir a file",
         [&]() -> DWORD { return RemoveDirectoryW(P("file").c_str()) ? 0 : GetLastError(); },
         ERROR_DIRECTORY},
        {"rmdir missing",
         [&]() -> DWORD { return RemoveDirectoryW(P("nope").c_str()) ? 0 : GetLastError(); },
         ERROR_FILE_NOT_FOUND},
        {"attributes missing",
         [&]() -> DWORD {
             return GetFileAttributesW(P("x/y").c_str()) == INVALID_FILE_ATTRIBUTES ? GetLastError()
                                                                                    : 0;
         },
         ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(c.call(), c.error);
    }
}

TEST_F(Files, ReadWriteErrorsAndBadHandles) {
    HANDLE full =
        Open(u"/dev/full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_NE(full, INVALID_HANDLE_VALUE);
    DWORD n = 9;
    EXPECT_FALSE(WriteFile(full, "abc", 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DISK_FULL);
    EXPECT_EQ(n, 0u);
    char buf[4];
    EXPECT_FALSE(ReadFile(full, buf, 4, &n, nullptr));  // opened for writing only
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(full);

    std::ofstream(work.path("ro")) << "x";
    HANDLE ro = Open(P("ro"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_FALSE(WriteFile(ro, "a", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SetEndOfFile(ro));
    EXPECT_FALSE(ReadFile(ro, buf, 1, &n, buf));  // overlapped I/O is not offered
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(CloseHandle(ro));

    for (HANDLE bad : {ro, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr),
                       reinterpret_cast<HANDLE>(0x999)}) {
        LARGE_INTEGER li{};
        SetLastError(0);
        EXPECT_FALSE(ReadFile(bad, buf, 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_FALSE(WriteFile(bad, buf, 1, &n, nullptr));
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_FALSE(GetFileSizeEx(bad, &li));
        EXPECT_EQ(GetFileSize(bad, nullptr), INVALID_FILE_SIZE);
        EXPECT_EQ(SetFilePointer(bad, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        EXPECT_FALSE(FlushFileBuffers(bad));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    }
}

// Runs `body` in a child process and returns the last error it reports.
DWORD InChild(const std::function<DWORD()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(static_cast<int>(body() & 0xFF));
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 0xFFFF;
}

TEST_F(Files, PermissionAndDescriptorLimits) {
    const std::u16string secret = P("secret");
    std::ofstream(work.path("secret")) << "x";
    ::chmod(work.path("secret").c_str(), 0);
    // As root, a child that gives up root meets the private profile instead.
    DWORD err = InChild([&]() -> DWORD {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 0xEE;
        HANDLE h = Open(secret, GENERIC_READ, 0, OPEN_EXISTING);
        return h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    });
    EXPECT_EQ(err, (DWORD)ERROR_ACCESS_DENIED);

    std::ofstream(work.path("plain")) << "x";
    err = InChild([&]() -> DWORD {
        rlimit rl{};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        int top = ::dup(0);  // the lowest free descriptor: allow no more than those in use
        ::close(top);
        rl.rlim_cur = static_cast<rlim_t>(top);
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 0xEE;
        HANDLE h = Open(P("plain"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
        return h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    });
    EXPECT_EQ(err, (DWORD)ERROR_TOO_MANY_OPEN_FILES);
}

TEST_F(Files, DriveLettersMappedByTheProfile) {
    EXPECT_EQ(ErrorOf(Open(u"C:\\docs\\a.txt", GENERIC_WRITE, 0, CREATE_ALWAYS)),
              (DWORD)ERROR_INVALID_DRIVE);
    EXPECT_EQ(GetFileAttributesW(u"c:/docs"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_DRIVE);

    ASSERT_EQ(::mkdir(work.path("cdrive").c_str(), 0700), 0);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Morvell\\Drives", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const std::u16string dir = P("cdrive");
    ASSERT_EQ(RegSetValueExW(k, u"c", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                             static_cast<DWORD>((dir.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(k);

    ASSERT_TRUE(CreateDirectoryW(u"C:\\docs", nullptr));
    HANDLE h = Open(u"c:/docs\\a.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    WriteFile(h, "drive", 5, &n, nullptr);
    CloseHandle(h);
    EXPECT_EQ(Read("cdrive/docs/a.txt"), "drive");
    EXPECT_NE(GetFileAttributesW(u"C:") & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(ErrorOf(Open(u"D:\\docs\\a.txt", GENERIC_READ, 0, OPEN_EXISTING)),
              (DWORD)ERROR_INVALID_DRIVE);
    EXPECT_TRUE(DeleteFileW(u"C:\\docs\\a.txt"));
}

TEST_F(Files, FullPathAndTempPath) {
    WCHAR buf[512];
    LPWSTR part = nullptr;
    DWORD n = GetFullPathNameW(u"/a/./b/../c\\d.txt", 512, buf, &part);
    EXPECT_EQ(std::u16string(buf, n), u"/a/c/d.txt");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(std::u16string(part), u"d.txt");
    n = GetFullPathNameW(u"c:\\x\\..\\y\\", 512, buf, &part);
    EXPECT_EQ(std::u16string(buf, n), u"C:\\y\\");
    EXPECT_EQ(part, nullptr);

    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(work.dir().c_str()), 0);
    n = GetFullPathNameW(u"sub\\файл", 512, buf, nullptr);
    EXPECT_EQ(U(std::u16string(buf, n)), work.dir() + "/sub/файл");
    const DWORD need =
        GetFullPathNameW(u"sub\\файл", 4, buf, nullptr);  // too small: the size with terminator
    EXPECT_EQ(need, n + 1);
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(GetFullPathNameW(u"", 512, buf, nullptr), 0u);

    ScopedEnv tmp("TMPDIR", work.dir().c_str());
    n = GetTempPathW(512, buf);
    EXPECT_EQ(U(std::u16string(buf, n)), work.dir() + "/");
    EXPECT_EQ(GetTempPathW(2, buf), n + 1);
}

}  // namespace
