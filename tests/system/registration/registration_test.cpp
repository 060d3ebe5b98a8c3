// Morvell.ocx's self-registration and resources, through the module's own entry points in
// throw-away profiles; registry.db is read back with SQLite as the whole tree of keys and
// values.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <objbase.h>
#include <olectl.h>
#include <platform_host.h>
#include <winbase.h>
#include <winreg.h>
#include <winver.h>

#include "MorvellIds.h"
#include "script_host.h"
#include "test_support.h"

namespace morvell::test {
namespace {

typedef HRESULT (*RegisterFn)();

std::u16string Guid(REFGUID g) {
    OLECHAR buf[40];
    StringFromGUID2(g, buf, 40);
    return buf;
}

// RegistryDump: every key path with each of its values (name, type, data), sorted; the write
// times are left out.
std::vector<std::string> RegistryDump(const std::string& db_path) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    const char* sql =
        "WITH RECURSIVE k(id, path) AS ("
        "  SELECT id, name FROM reg_keys WHERE parent IS NULL"
        "  UNION ALL SELECT c.id, k.path || '\\' || c.name FROM reg_keys c JOIN k ON c.parent = "
        "k.id)"
        " SELECT k.path || ' | ' || IFNULL(v.name, '') || ' | ' || IFNULL(v.type, '') || ' | ' ||"
        "        IFNULL(hex(v.data), '')"
        " FROM k LEFT JOIN reg_values v ON v.key = k.id ORDER BY 1";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
            rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

bool KeyExists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitialize(nullptr);
        module_ = LoadLibraryW(u"Morvell.ocx");
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override {
        if (module_) FreeLibrary(module_);
        CoUninitialize();
    }
    HRESULT Call(HMODULE m, const char* name) { return EntryPoint<RegisterFn>(m, name)(); }
    std::vector<std::string> Dump() { return RegistryDump(profile_.Path("registry.db")); }

    TestProfile profile_;  // `morvell setup` has registered the control once
    HMODULE module_ = nullptr;
};

TEST_F(RegistrationTest, RegisteringAgainLeavesTheSameRegistry) {
    std::vector<std::string> once = Dump();
    ASSERT_FALSE(once.empty());
    ASSERT_TRUE(KeyExists(u"CLSID\\" + Guid(CLSID_Morvell) + u"\\InprocServer32"));
    ASSERT_TRUE(KeyExists(u"CLSID\\" + Guid(CLSID_MorvellPropPage)));
    EXPECT_EQ(Call(module_, "DllRegisterServer"), S_OK);
    EXPECT_EQ(Dump(), once);
    EXPECT_EQ(Call(module_, "DllRegisterServer"), S_OK);
    EXPECT_EQ(Dump(), once);
}

TEST_F(RegistrationTest, UnregisteringRemovesClassesProgIdsAndLibraryButNotCategories) {
    EXPECT_EQ(Call(module_, "DllUnregisterServer"), S_OK);
    EXPECT_FALSE(KeyExists(u"CLSID\\" + Guid(CLSID_Morvell)));
    EXPECT_FALSE(KeyExists(u"CLSID\\" + Guid(CLSID_MorvellPropPage)));
    EXPECT_FALSE(KeyExists(u"MORVELL.MorvellCtrl.1"));
    EXPECT_FALSE(KeyExists(u"MORVELL.MorvellPropPage.1"));
    EXPECT_FALSE(KeyExists(u"TypeLib\\" + Guid(LIBID_MorvellLib)));
    EXPECT_TRUE(KeyExists(u"Component Categories\\" + Guid(CATID_MorvellCategoryA)));
    EXPECT_TRUE(KeyExists(u"Component Categories\\" + Guid(CATID_MorvellCategoryB)));
    EXPECT_TRUE(KeyExists(u"CLSID\\" + Guid(CLSID_MorvellCategoryMember) +
                          u"\\Implemented Categories\\" + Guid(CATID_MorvellCategoryA)));
    IUnknown* unk = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_Morvell, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&unk)),
              REGDB_E_CLASSNOTREG);
}

TEST_F(RegistrationTest, WithoutAReadableTypeLibraryNoClassIsRegistered) {
    ASSERT_EQ(Call(module_, "DllUnregisterServer"), S_OK);
    std::vector<std::string> before = Dump();

    // A copy of the module whose type library image is damaged: its first bytes zeroed.
    HRSRC res = FindResourceW(module_, MAKEINTRESOURCEW(1), u"TYPELIB");
    ASSERT_NE(res, nullptr);
    const auto* image = static_cast<const char*>(LockResource(LoadResource(module_, res)));
    std::string lib(image, SizeofResource(module_, res));
    std::string bytes = ReadFile(MORVELL_OCX);
    // (The compiler may keep the image more than once; every copy is damaged.)
    size_t copies = 0;
    for (size_t at = bytes.find(lib); at != std::string::npos; at = bytes.find(lib, at + 1)) {
        for (size_t i = 0; i < 8; ++i) bytes[at + i] = 0;
        ++copies;
    }
    ASSERT_GT(copies, 0u);
    std::string copy = profile_.Path("Damaged.ocx");
    WriteFile(copy, bytes);
    HMODULE damaged = LoadLibraryW(platform::WideFromUtf8(copy).c_str());
    ASSERT_NE(damaged, nullptr);
    EXPECT_EQ(Call(damaged, "DllRegisterServer"), (HRESULT)0x80040200);
    FreeLibrary(damaged);
    EXPECT_EQ(Dump(), before);
    EXPECT_FALSE(KeyExists(u"CLSID\\" + Guid(CLSID_Morvell)));
}

// ---- Resources ---------------------------------------------------------------------------

std::string Resource(HMODULE m, LPCWSTR type, int id) {
    HRSRC res = FindResourceW(m, MAKEINTRESOURCEW(id), type);
    if (res == nullptr) return "";
    const auto* p = static_cast<const char*>(LockResource(LoadResource(m, res)));
    return std::string(p, SizeofResource(m, res));
}

uint16_t W(const std::string& b, size_t at) {
    return at + 2 <= b.size() ? uint16_t((uint8_t)b[at] | (uint8_t)b[at + 1] << 8) : 0xDEAD;
}
uint32_t D(const std::string& b, size_t at) { return W(b, at) | uint32_t(W(b, at + 2)) << 16; }
std::u16string Str(const std::string& b, size_t* at) {
    std::u16string s;
    while (*at + 2 <= b.size()) {
        char16_t c = W(b, *at);
        *at += 2;
        if (c == 0) break;
        s += c;
    }
    return s;
}

TEST_F(RegistrationTest, ThePropertyPageTemplateHoldsOneStaticText) {
    std::string t = Resource(module_, RT_DIALOG, 200);
    ASSERT_GE(t.size(), 18u);
    EXPECT_EQ(D(t, 0) & 0x40000000u, 0x40000000u);  // WS_CHILD
    EXPECT_EQ(D(t, 0) & 0x40u, 0x40u);              // DS_SETFONT
    EXPECT_EQ(W(t, 8), 1u);                         // one item
    EXPECT_EQ(W(t, 14), 250u);
    EXPECT_EQ(W(t, 16), 62u);
    size_t at = 18;
    EXPECT_EQ(W(t, at), 0u);      // no menu
    EXPECT_EQ(W(t, at + 2), 0u);  // no class
    at += 4;
    EXPECT_EQ(Str(t, &at), u"");
    EXPECT_EQ(W(t, at), 8u);
    at += 2;
    EXPECT_EQ(Str(t, &at), u"MS Shell Dlg");
    at = (at + 3) & ~size_t(3);
    EXPECT_EQ(W(t, at + 8), 7u);
    EXPECT_EQ(W(t, at + 10), 25u);
    EXPECT_EQ(W(t, at + 12), 229u);
    EXPECT_EQ(W(t, at + 14), 16u);
    EXPECT_EQ(W(t, at + 18), 0xFFFFu);
    EXPECT_EQ(W(t, at + 20), 0x0082u);  // static
    at += 22;
    EXPECT_EQ(Str(t, &at),
              u"TODO: разместите в этом диалоговом окне элементы управления для "
              u"задания свойств Morvell Control.");
    EXPECT_EQ(W(t, at), 0u);
    EXPECT_EQ(at + 2, t.size()) << "nothing after the one item";

    WCHAR caption[64] = {};
    EXPECT_GT(LoadStringW(module_, 200, caption, 64), 0);
    EXPECT_EQ(std::u16string(caption), u"Общие");
}

TEST_F(RegistrationTest, BitmapVersionAndManifestAreAsShipped) {
    std::string bmp = Resource(module_, RT_BITMAP, 1);
    ASSERT_GE(bmp.size(), 40u);
    EXPECT_EQ(D(bmp, 4), 16u);
    EXPECT_EQ(D(bmp, 8), 15u);
    EXPECT_EQ(W(bmp, 14), 4u);
    EXPECT_EQ(bmp.size(), 40u + 16 * 4 + 8 * 15);

    std::u16string path = platform::WideFromUtf8(std::string(MORVELL_OCX));
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), u"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), u"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &len));
    ASSERT_GE(len, 4u);
    for (const char16_t* field : {u"InternalName", u"OriginalFilename"}) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "\\StringFileInfo\\%04x%04x\\", translation[0],
                      translation[1]);
        std::u16string q = platform::WideFromUtf8(buf) + field;
        WCHAR* value = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(), q.c_str(), reinterpret_cast<void**>(&value), &len))
            << platform::Utf8FromWide(q);
        EXPECT_EQ(std::u16string(value), u"Morvell.ocx");
    }

    std::string manifest = Resource(module_, RT_MANIFEST, 2);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos);
}

}  // namespace
}  // namespace morvell::test
