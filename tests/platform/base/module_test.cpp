// Modules and resources: loading by bare name from the module directory and by path,
// reference counts, exports, the resource table of a module and of the program, failures.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "base_test_util.h"
#include "platform_resources.h"

namespace {

class Modules : public testing::Test {
protected:
    TempHome home;
    ScopedEnv dir{"MORVELL_MODULE_DIR", BASE_TEST_MODULE_DIR};
};

std::string Real(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? buf : p;
}

TEST_F(Modules, LoadByBareNameAndByPathShareOneHandle) {
    HMODULE a = LoadLibraryW(u"basetestres.dll");
    ASSERT_NE(a, nullptr) << GetLastError();
    const std::u16string path = W(std::string(BASE_TEST_MODULE_DIR) + "/basetestres.dll");
    HMODULE b = LoadLibraryW(path.c_str());
    EXPECT_EQ(a, b);
    std::u16string backslashed = path;
    for (auto& c : backslashed)
        if (c == u'/') c = u'\\';
    EXPECT_EQ(LoadLibraryW(backslashed.c_str()), a);

    WCHAR name[PATH_MAX];
    DWORD n = GetModuleFileNameW(a, name, PATH_MAX);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(U(std::u16string(name, n)),
              Real(std::string(BASE_TEST_MODULE_DIR) + "/basetestres.dll"));
    WCHAR tiny[5];
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(a, tiny, 5), 5u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(tiny[4], 0);

    auto answer =
        reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(a, "BaseTestAnswer")));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(PlatformModuleFromAddress(reinterpret_cast<const void*>(answer)), a);
    EXPECT_EQ(GetModuleHandleW(u"BASETESTRES.DLL"), a);

    // Three loads, three frees: loaded until the last.
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_EQ(GetModuleHandleW(u"basetestres.dll"), a);
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_EQ(GetModuleHandleW(u"basetestres.dll"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(FreeLibrary(a));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST_F(Modules, ExportsAreTheModulesOwn) {
    HMODULE m = LoadLibraryW(u"basetestres.dll");
    ASSERT_NE(m, nullptr);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(m, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
    // Defined by a library the module links, not by the module.
    EXPECT_EQ(GetProcAddress(m, "RegOpenKeyExW"), nullptr);
    EXPECT_EQ(GetProcAddress(m, nullptr), nullptr);
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x4321), "BaseTestAnswer"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    FreeLibrary(m);
}

TEST_F(Modules, ResourcesOfAModule) {
    HMODULE m = LoadLibraryW(u"basetestres.dll");
    ASSERT_NE(m, nullptr);

    HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(666), RT_RCDATA);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(SizeofResource(m, r), 6u);
    const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(m, r)));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[0], 0x30);
    EXPECT_EQ(bytes[5], 0xFF);
    EXPECT_EQ(FindResourceW(m, u"#666", RT_RCDATA), r);

    // Named type and name, compared without case.
    r = FindResourceW(m, u"signature", u"MorvellData");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(LockResource(LoadResource(m, r))),
                          SizeofResource(m, r)),
              "custom");

    WCHAR buf[64];
    EXPECT_EQ(LoadStringW(m, 1, buf, 64), 14);
    EXPECT_EQ(std::u16string(buf), u"Ключ не найден");
    EXPECT_EQ(LoadStringW(m, 1, buf, 5), 4);  // truncated and terminated
    EXPECT_EQ(std::u16string(buf), u"Ключ");
    const WCHAR* direct = nullptr;
    EXPECT_EQ(LoadStringW(m, 2, reinterpret_cast<LPWSTR>(&direct), 0), 2);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(std::u16string(direct, 2), u"OK");

    struct Miss {
        LPCWSTR name;
        LPCWSTR type;
        DWORD error;
    } misses[] = {
        {MAKEINTRESOURCEW(667), RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
        {MAKEINTRESOURCEW(1), RT_VERSION, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {u"Signature", RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    for (const Miss& x : misses) {
        SetLastError(0);
        EXPECT_EQ(FindResourceW(m, x.name, x.type), nullptr);
        EXPECT_EQ(GetLastError(), x.error);
    }
    buf[0] = u'X';
    EXPECT_EQ(LoadStringW(m, 3, buf, 64), 0);
    EXPECT_EQ(buf[0], 0);

    // A resource handle that is not an entry of the table is refused.
    HRSRC forged = reinterpret_cast<HRSRC>(
        reinterpret_cast<char*>(FindResourceW(m, MAKEINTRESOURCEW(666), RT_RCDATA)) + 1);
    EXPECT_EQ(LoadResource(m, forged), nullptr);
    EXPECT_EQ(SizeofResource(m, forged), 0u);
    EXPECT_EQ(FindResourceW(reinterpret_cast<HMODULE>(0x5555), MAKEINTRESOURCEW(1), RT_STRING),
              nullptr);
    FreeLibrary(m);
}

TEST_F(Modules, ModuleWithoutTableHasNoResources) {
    HMODULE m = LoadLibraryW(u"basetestbare.dll");
    ASSERT_NE(m, nullptr);
    EXPECT_NE(GetProcAddress(m, "BaseTestBare"), nullptr);
    SetLastError(0);
    EXPECT_EQ(FindResourceW(m, MAKEINTRESOURCEW(1), RT_STRING), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_DATA_NOT_FOUND);
    WCHAR buf[8];
    EXPECT_EQ(LoadStringW(m, 1, buf, 8), 0);
    FreeLibrary(m);
}

TEST_F(Modules, ProgramResourcesAndModule) {
    // The helper program exports its own table (this one does not, so its modules' tables
    // stay theirs alone).
    {
        Helper h({"program-string", "7"});
        EXPECT_EQ(h.ReadLine(), "string from the program");
        EXPECT_EQ(h.ReadLine(), "name " + Real(BASE_TEST_HELPER));
    }
    HMODULE self = GetModuleHandleW(nullptr);
    ASSERT_NE(self, nullptr);
    WCHAR buf[16];
    SetLastError(0);
    EXPECT_EQ(LoadStringW(nullptr, 7, buf, 16), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_DATA_NOT_FOUND);
    EXPECT_EQ(PlatformModuleFromAddress(reinterpret_cast<const void*>(&Real)), self);
    WCHAR full[PATH_MAX];
    DWORD n = GetModuleFileNameW(nullptr, full, PATH_MAX);
    EXPECT_EQ(U(std::u16string(full, n)), Real("/proc/self/exe"));
    // The base library is a module too, found from an address inside it.
    HMODULE base = PlatformModuleFromAddress(reinterpret_cast<const void*>(&RegOpenKeyExW));
    ASSERT_NE(base, self);
    n = GetModuleFileNameW(base, full, PATH_MAX);
    EXPECT_EQ(U(std::u16string(full, n)),
              Real(std::string(BASE_LIBRARY_DIR) + "/libmorvell_base.so"));
    EXPECT_EQ(GetModuleHandleW(u"libmorvell_base.so"), base);
}

TEST_F(Modules, LoadFailures) {
    struct Case {
        std::u16string name;
        DWORD error;
    } cases[] = {
        {u"missing.dll", ERROR_MOD_NOT_FOUND},
        {W(home.path("missing.dll")), ERROR_MOD_NOT_FOUND},
        {W(home.path("junk.dll")), ERROR_BAD_FORMAT},
        {W(home.dir()), ERROR_BAD_FORMAT},  // a directory
        {u"Q:\\modules\\x.dll", ERROR_MOD_NOT_FOUND},
    };
    std::ofstream(home.path("junk.dll")) << "MZ this is not a shared object";
    for (const Case& c : cases) {
        SCOPED_TRACE(U(c.name));
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Modules, ModuleDirectoryDefaultsToTheBaseLibrarysOwn) {
    EXPECT_EQ(platform::ModuleDirectory(), BASE_TEST_MODULE_DIR);
    ScopedEnv none("MORVELL_MODULE_DIR", nullptr);
    EXPECT_EQ(platform::ModuleDirectory(), Real(BASE_LIBRARY_DIR));
    // Not in the default directory, and not in the current one either.
    EXPECT_EQ(LoadLibraryW(u"basetestres.dll"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    // The current directory is the second place looked in.
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(BASE_TEST_MODULE_DIR), 0);
    HMODULE m = LoadLibraryW(u"basetestres.dll");
    EXPECT_EQ(::chdir(cwd), 0);
    ASSERT_NE(m, nullptr);
    FreeLibrary(m);
}

}  // namespace
