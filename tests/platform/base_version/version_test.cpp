// Version resources read from real modules: msxml4.dll's VS_VERSIONINFO, a module without a
// version resource, one whose resource is malformed, and damaged copies of a good block.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

class ScopedModuleDir {
public:
    explicit ScopedModuleDir(const char* dir) {
        if (const char* old = std::getenv("MORVELL_MODULE_DIR")) old_ = old, had_ = true;
        ::setenv("MORVELL_MODULE_DIR", dir, 1);
    }
    ~ScopedModuleDir() {
        if (had_)
            ::setenv("MORVELL_MODULE_DIR", old_.c_str(), 1);
        else
            ::unsetenv("MORVELL_MODULE_DIR");
    }

private:
    std::string old_;
    bool had_ = false;
};

std::vector<BYTE> ReadVersion(const char16_t* name) {
    DWORD handle = 7;
    DWORD size = GetFileVersionInfoSizeW(name, &handle);
    EXPECT_EQ(handle, 0u);
    if (size == 0) return {};
    std::vector<BYTE> block(size);
    EXPECT_TRUE(GetFileVersionInfoW(name, 0, size, block.data()));
    return block;
}

std::u16string QueryText(const void* block, const char16_t* path) {
    LPVOID p = nullptr;
    UINT n = 0;
    if (!VerQueryValueW(block, path, &p, &n) || n == 0) return u"<none>";
    return std::u16string(static_cast<const char16_t*>(p), n - 1);
}

TEST(VersionInfo, ReadsTheParserModulesBlockByBareName) {
    ScopedModuleDir dir(MSXML_MODULE_DIR);
    std::vector<BYTE> block = ReadVersion(u"msxml4.dll");
    ASSERT_FALSE(block.empty());

    LPVOID p = nullptr;
    UINT n = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &p, &n));
    ASSERT_EQ(n, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(p);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed->dwFileVersionMS, (4u << 16) | 30u);
    EXPECT_EQ(fixed->dwFileVersionLS, 2100u << 16);
    EXPECT_EQ(fixed->dwFileType, VFT_DLL);

    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &p, &n));
    ASSERT_EQ(n, 4u);
    const auto* pair = static_cast<const WORD*>(p);
    EXPECT_EQ(pair[0], 0x0409);
    EXPECT_EQ(pair[1], 1200);

    EXPECT_EQ(QueryText(block.data(), u"\\StringFileInfo\\040904b0\\FileDescription"),
              u"MSXML 4.0 SP3 Parser");
    // Keys compare without case; the string's length counts its terminator.
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\stringfileinfo\\040904B0\\productname", &p, &n));
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(p)), u"MSXML 4.0 SP3");
    EXPECT_EQ(n, 14u);

    SetLastError(0);
    EXPECT_FALSE(
        VerQueryValueW(block.data(), u"\\StringFileInfo\\041904e3\\FileDescription", &p, &n));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\Comments", &p, &n));
}

TEST(VersionInfo, ShortBufferIsRefusedAndPathsWork) {
    const std::string path = std::string(MSXML_MODULE_DIR) + "/msxml4.dll";
    const std::u16string wide(path.begin(), path.end());
    DWORD size = GetFileVersionInfoSizeW(wide.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    SetLastError(0);
    EXPECT_FALSE(GetFileVersionInfoW(wide.c_str(), 0, size - 1, block.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_TRUE(GetFileVersionInfoW(wide.c_str(), 0, size, block.data()));
}

TEST(VersionInfo, FailuresCarryTheirErrors) {
    ScopedModuleDir dir(VERSION_TEST_MODULE_DIR);
    struct Case {
        const char16_t* name;
        DWORD error;
    } cases[] = {
        {u"nosuchmodule.dll", ERROR_FILE_NOT_FOUND},
        {u"vernone.dll", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {u"verbad.dll", ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(GetFileVersionInfoSizeW(c.name, nullptr), 0u);
        EXPECT_EQ(GetLastError(), c.error);
        BYTE buf[512];
        SetLastError(0);
        EXPECT_FALSE(GetFileVersionInfoW(c.name, 0, sizeof buf, buf));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

// Every prefix of a good block, and every WORD of it overwritten, in a buffer of exactly its
// size: a query fails or returns a value inside the buffer (the sanitizer catches a read past).
TEST(VersionInfo, DamagedBlocksNeverReadPastTheirBytes) {
    ScopedModuleDir dir(MSXML_MODULE_DIR);
    const std::vector<BYTE> good = ReadVersion(u"msxml4.dll");
    ASSERT_FALSE(good.empty());
    const char16_t* paths[] = {u"\\", u"\\VarFileInfo\\Translation",
                               u"\\StringFileInfo\\040904b0\\FileDescription",
                               u"\\StringFileInfo\\040904b0\\ProductVersion"};
    auto probe = [&](std::vector<BYTE> bytes) {
        std::unique_ptr<BYTE[]> exact(new BYTE[bytes.size()]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        for (const char16_t* path : paths) {
            LPVOID p = nullptr;
            UINT n = 0;
            if (!VerQueryValueW(exact.get(), path, &p, &n)) continue;
            const BYTE* v = static_cast<const BYTE*>(p);
            if (n == 0) {  // an empty value is an empty string wherever it lives
                EXPECT_EQ(*static_cast<const char16_t*>(p), u'\0');
                continue;
            }
            const size_t unit = path[1] == u'S' ? 2 : 1;
            ASSERT_GE(v, exact.get());
            ASSERT_LE(v + n * unit, exact.get() + bytes.size());
        }
    };
    for (size_t n = 2; n < good.size(); n += 2) {
        std::vector<BYTE> prefix(good.begin(), good.begin() + static_cast<long>(n));
        prefix[0] = static_cast<BYTE>(n);
        prefix[1] = static_cast<BYTE>(n >> 8);
        probe(prefix);
    }
    for (size_t at = 2; at + 1 < good.size(); at += 2) {
        for (WORD w : {WORD(0), WORD(1), WORD(0xFFFF)}) {
            std::vector<BYTE> bad = good;
            bad[at] = static_cast<BYTE>(w);
            bad[at + 1] = static_cast<BYTE>(w >> 8);
            probe(bad);
        }
    }
}

}  // namespace
