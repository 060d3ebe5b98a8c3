// Last error, the profile directory, text helpers, message boxes, memory, environment.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base_test_util.h"

namespace {

TEST(LastError, IsPerThread) {
    SetLastError(1234);
    DWORD seen_in_thread = 1;
    std::thread t([&] {
        seen_in_thread = GetLastError();
        SetLastError(99);
    });
    t.join();
    EXPECT_EQ(seen_in_thread, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Profile, CreatedPrivateAndRefusedWhenOpen) {
    TempHome home;
    const std::string dir = home.path("deeper/profile");
    {
        ScopedEnv env("MORVELL_HOME", dir.c_str());
        EXPECT_EQ(platform::ProfileDirectory(), dir);
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(platform::ProfilePath("keys.db"), dir + "/keys.db");

        ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
        SetLastError(0);
        EXPECT_EQ(platform::ProfileDirectory(), "");
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(platform::ProfilePath("keys.db"), "");
    }
    {
        // A file where the profile should be.
        std::ofstream(home.path("file")) << "x";
        ScopedEnv env("MORVELL_HOME", home.path("file").c_str());
        EXPECT_EQ(platform::ProfileDirectory(), "");
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    }
    {
        ScopedEnv unset("MORVELL_HOME", nullptr);
        ScopedEnv xdg("XDG_DATA_HOME", home.path("xdg").c_str());
        EXPECT_EQ(platform::ProfileDirectory(), home.path("xdg") + "/morvell");
        ScopedEnv noxdg("XDG_DATA_HOME", nullptr);
        ScopedEnv h("HOME", home.path("user").c_str());
        EXPECT_EQ(platform::ProfileDirectory(), home.path("user") + "/.local/share/morvell");
    }
}

TEST(Text, Utf8AndWide) {
    const std::u16string w = u"Ключ 😀 key";
    const std::string u8 = platform::Utf8FromWide(w);
    EXPECT_EQ(u8, "Ключ \xF0\x9F\x98\x80 key");
    EXPECT_EQ(platform::WideFromUtf8(u8), w);
    const char16_t lone[] = {u'a', 0xD83D, u'b'};
    EXPECT_EQ(platform::Utf8FromWide(lone, 3),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(platform::WideFromUtf8("a\xC3", 2), std::u16string(u"a\xFFFD"));
    EXPECT_EQ(platform::Utf8FromWide(nullptr, 5), "");
}

struct Recorded {
    std::vector<std::u16string> captions, texts;
    std::vector<UINT> types;
};

int Record(void* context, LPCWSTR caption, LPCWSTR text, UINT type) {
    auto* r = static_cast<Recorded*>(context);
    r->captions.emplace_back(caption);
    r->texts.emplace_back(text);
    r->types.push_back(type);
    return IDCANCEL;
}

TEST(MessageBox, GoesToTheInstalledBackend) {
    Recorded rec;
    PLATFORM_UI_BACKEND b{&rec, &Record, nullptr, nullptr};
    PlatformSetUiBackend(&b);
    b.ShowMessageBox = nullptr;  // the platform keeps its own copy
    ASSERT_NE(PlatformGetUiBackend(), nullptr);
    EXPECT_EQ(
        MessageBoxW(GetActiveWindow(), u"Ключ не найден", u"Morvell", MB_OK | MB_ICONEXCLAMATION),
        IDCANCEL);
    EXPECT_EQ(MessageBoxW(nullptr, nullptr, nullptr, MB_OK), IDCANCEL);
    PlatformSetUiBackend(nullptr);
    EXPECT_EQ(PlatformGetUiBackend(), nullptr);
    ASSERT_EQ(rec.texts.size(), 2u);
    EXPECT_EQ(rec.captions[0], u"Morvell");
    EXPECT_EQ(rec.texts[0], u"Ключ не найден");
    EXPECT_EQ(rec.types[0], MB_OK | MB_ICONEXCLAMATION);
    EXPECT_EQ(rec.texts[1], u"");
    EXPECT_EQ(rec.captions[1], u"Error");
}

TEST(MessageBox, WithoutBackendGoesToStderr) {
    PlatformSetUiBackend(nullptr);
    TempHome home;
    const std::string path = home.path("stderr.txt");
    std::fflush(stderr);
    int saved = ::dup(2);
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ::dup2(::fileno(f), 2);
    const int answer = MessageBoxW(nullptr, u"Сертификат установлен", u"Morvell", MB_OK);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(f);
    EXPECT_EQ(answer, IDOK);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "Morvell: Сертификат установлен\n");
    EXPECT_EQ(GetActiveWindow(), nullptr);
    EXPECT_FALSE(EnableWindow(nullptr, TRUE));
    EXPECT_FALSE(IsWindowEnabled(nullptr));
}

TEST(Memory, LocalAndGlobalBlocks) {
    auto* p = static_cast<BYTE*>(LocalAlloc(LPTR, 64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
    std::memset(p, 0xAB, 64);
    SecureZeroMemory(p, 64);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
    EXPECT_EQ(LocalFree(p), nullptr);
    // A second free, or a pointer that was never a block, is refused without touching the heap.
    SetLastError(0);
    EXPECT_EQ(LocalFree(p), p);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    int local = 0;
    EXPECT_EQ(LocalFree(&local), &local);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    HGLOBAL g = GlobalAlloc(GMEM_FIXED, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(GlobalFree(g), nullptr);
}

TEST(Environment, GetEnvironmentVariableW) {
    ScopedEnv v("MORVELL_TEST_VAR", "значение");
    WCHAR buf[32];
    EXPECT_EQ(GetEnvironmentVariableW(u"MORVELL_TEST_VAR", nullptr, 0), 9u);  // with terminator
    EXPECT_EQ(GetEnvironmentVariableW(u"MORVELL_TEST_VAR", buf, 8), 9u);
    EXPECT_EQ(GetEnvironmentVariableW(u"MORVELL_TEST_VAR", buf, 9), 8u);
    EXPECT_EQ(std::u16string(buf), u"значение");
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(u"MORVELL_NO_SUCH_VAR", buf, 32), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND);
}

}  // namespace
