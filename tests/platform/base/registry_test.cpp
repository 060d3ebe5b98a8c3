// The registry on registry.db: keys, typed values, the HKEY_CLASSES_ROOT view, access rights,
// deletion, enumeration, bad handles, other processes, corrupt and locked databases.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base_test_util.h"

namespace {

class Registry : public testing::Test {
protected:
    TempHome home;

    HKEY Create(HKEY root, const char16_t* path, REGSAM sam = KEY_ALL_ACCESS,
                DWORD* disp = nullptr) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, sam, nullptr, &k, disp),
                  ERROR_SUCCESS);
        return k;
    }
    static LSTATUS SetSz(HKEY k, const char16_t* name, const std::u16string& v) {
        return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                              static_cast<DWORD>((v.size() + 1) * sizeof(WCHAR)));
    }
    static std::u16string GetSz(HKEY k, const char16_t* name, LSTATUS* rc = nullptr) {
        WCHAR buf[256] = {};
        DWORD size = sizeof buf - sizeof(WCHAR), type = 0;
        LSTATUS r = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
        if (rc) *rc = r;
        return r == ERROR_SUCCESS ? std::u16string(buf) : std::u16string();
    }
    static std::vector<std::u16string> SubKeys(HKEY k) {
        std::vector<std::u16string> names;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            DWORD cch = 256;
            LSTATUS rc = RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
            if (rc != ERROR_SUCCESS) {
                EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
                break;
            }
            names.emplace_back(name, cch);
        }
        return names;
    }
};

TEST_F(Registry, CreateOpenAndDisposition) {
    DWORD disp = 0;
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Morvell\\Test", KEY_ALL_ACCESS, &disp);
    EXPECT_EQ(disp, (DWORD)REG_CREATED_NEW_KEY);
    RegCloseKey(k);
    k = Create(HKEY_CURRENT_USER, u"software\\MORVELL\\test\\", KEY_ALL_ACCESS,
               &disp);  // case, trailing "\"
    EXPECT_EQ(disp, (DWORD)REG_OPENED_EXISTING_KEY);
    RegCloseKey(k);

    HKEY o = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\morvell", 0, KEY_READ, &o),
              ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(o),
              std::vector<std::u16string>{u"Test"});  // the spelling it was created with
    RegCloseKey(o);
    HKEY sw = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &sw), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(sw), std::vector<std::u16string>{u"Morvell"});
    RegCloseKey(sw);

    o = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Missing", 0, KEY_READ, &o),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Morvell", 0, KEY_READ, &o),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"\\Software", 0, nullptr, 0, KEY_READ, nullptr,
                              &o, nullptr),
              ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"a\\\\b", 0, nullptr, 0, KEY_READ, nullptr, &o,
                              nullptr),
              ERROR_BAD_PATHNAME);

    struct stat st {};
    ASSERT_EQ(::stat(home.path("registry.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Registry, ValuesOfEachTypeAndSizes) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Values");
    const BYTE dword[] = {0x78, 0x56, 0x34, 0x12};
    const BYTE qword[] = {1, 2, 3, 4, 5, 6, 7, 8};
    const BYTE binary[] = {0x00, 0xFF, 0x00, 0x10};
    const char16_t sz[] = u"Привет";
    const char16_t unterminated[] = {u'a', u'b'};
    const char16_t multi[] = u"one\0two\0";
    struct Case {
        const char16_t* name;
        DWORD type;
        const void* data;
        DWORD size;
    } cases[] = {
        {u"Sz", REG_SZ, sz, sizeof sz},
        {u"NoTerminator", REG_SZ, unterminated, sizeof unterminated},  // kept as written
        {u"Expand", REG_EXPAND_SZ, sz, sizeof sz},
        {u"Dword", REG_DWORD, dword, sizeof dword},
        {u"Qword", REG_QWORD, qword, sizeof qword},
        {u"Binary", REG_BINARY, binary, sizeof binary},
        {u"Multi", REG_MULTI_SZ, multi, sizeof multi},
        {u"Empty", REG_NONE, nullptr, 0},
    };
    for (const Case& c : cases)
        ASSERT_EQ(RegSetValueExW(k, c.name, 0, c.type, static_cast<const BYTE*>(c.data), c.size),
                  ERROR_SUCCESS);
    RegCloseKey(k);

    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Values", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(U(c.name));
        DWORD type = 0, size = 0;
        ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
        std::vector<BYTE> buf(c.size + 4, 0xEE);
        if (c.size > 0) {
            DWORD small = c.size - 1;
            EXPECT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, buf.data(), &small),
                      ERROR_MORE_DATA);
            EXPECT_EQ(small, c.size);
            EXPECT_EQ(buf[c.size - 1], 0xEE);  // nothing written on ERROR_MORE_DATA
        }
        DWORD got = static_cast<DWORD>(buf.size());
        ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, buf.data(), &got), ERROR_SUCCESS);
        EXPECT_EQ(got, c.size);
        if (c.size) {
            EXPECT_EQ(std::memcmp(buf.data(), c.data, c.size), 0);
        }
    }
    // Value names compare without case.
    EXPECT_EQ(GetSz(k, u"sZ"), u"Привет");
    LSTATUS rc;
    GetSz(k, u"Missing", &rc);
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"Sz", reinterpret_cast<LPDWORD>(&size), nullptr, nullptr, &size),
              ERROR_INVALID_PARAMETER);  // reserved must be NULL
    RegCloseKey(k);
}

TEST_F(Registry, DefaultValueAndRegSetValue) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Default");
    ASSERT_EQ(SetSz(k, nullptr, u"by null"), ERROR_SUCCESS);
    EXPECT_EQ(GetSz(k, u""), u"by null");
    ASSERT_EQ(SetSz(k, u"", u"by empty"), ERROR_SUCCESS);
    EXPECT_EQ(GetSz(k, nullptr), u"by empty");

    ASSERT_EQ(RegSetValueW(k, u"Sub\\Deeper", REG_SZ, u"text", 0),
              ERROR_SUCCESS);  // cbData ignored
    HKEY s = nullptr;
    ASSERT_EQ(RegOpenKeyExW(k, u"sub\\deeper", 0, KEY_READ, &s), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(s, nullptr, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_SZ);
    EXPECT_EQ(size, 10u);  // "text" and its terminator
    EXPECT_EQ(RegSetValueW(k, u"Sub", REG_DWORD, u"x", 0), ERROR_INVALID_PARAMETER);
    RegCloseKey(s);
    RegCloseKey(k);
}

TEST_F(Registry, ClassesRootIsAViewOfMachineClasses) {
    HKEY c = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &c), ERROR_FILE_NOT_FOUND);
    // An empty view enumerates nothing and has no values.
    WCHAR name[64];
    DWORD cch = 64;
    EXPECT_EQ(RegEnumKeyExW(HKEY_CLASSES_ROOT, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);

    HKEY k =
        Create(HKEY_CLASSES_ROOT, u"CLSID\\{88D969C0-F192-11D4-A65F-0040963251E5}\\InprocServer32");
    ASSERT_EQ(SetSz(k, nullptr, u"msxml4.dll"), ERROR_SUCCESS);
    RegCloseKey(k);
    HKEY m = nullptr;
    ASSERT_EQ(
        RegOpenKeyExW(
            HKEY_LOCAL_MACHINE,
            u"SOFTWARE\\Classes\\CLSID\\{88D969C0-F192-11D4-A65F-0040963251E5}\\InprocServer32", 0,
            KEY_READ, &m),
        ERROR_SUCCESS);
    EXPECT_EQ(GetSz(m, nullptr), u"msxml4.dll");
    RegCloseKey(m);

    // And the other way round: what is written below HKLM\SOFTWARE\Classes shows in HKCR.
    m = Create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Morvell.Ctrl.1");
    ASSERT_EQ(SetSz(m, nullptr, u"Morvell control"), ERROR_SUCCESS);
    RegCloseKey(m);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"morvell.ctrl.1", 0, KEY_READ, &c), ERROR_SUCCESS);
    EXPECT_EQ(GetSz(c, nullptr), u"Morvell control");
    RegCloseKey(c);
    std::vector<std::u16string> want{u"CLSID", u"Morvell.Ctrl.1"};
    EXPECT_EQ(SubKeys(HKEY_CLASSES_ROOT), want);
}

TEST_F(Registry, AccessRightsOfTheHandle) {
    HKEY w = Create(HKEY_CURRENT_USER, u"Software\\Rights");
    ASSERT_EQ(SetSz(w, u"Kept", u"yes"), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(w), ERROR_SUCCESS);

    HKEY r = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Rights", 0, KEY_READ, &r),
              ERROR_SUCCESS);
    EXPECT_EQ(SetSz(r, u"Kept", u"no"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(r, u"Kept"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(r, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueW(r, nullptr, REG_SZ, u"x", 0), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyExW(r, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetSz(r, u"Kept"), u"yes");
    EXPECT_EQ(SubKeys(r), std::vector<std::u16string>{});
    RegCloseKey(r);

    HKEY wo = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Rights", 0, KEY_WRITE, &wo),
              ERROR_SUCCESS);
    LSTATUS rc;
    GetSz(wo, u"Kept", &rc);
    EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
    WCHAR name[16];
    DWORD cch = 16;
    EXPECT_EQ(RegEnumKeyExW(wo, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_ACCESS_DENIED);
    RegCloseKey(wo);

    // The probe's pattern: create with read access through a full-access root, then delete.
    DWORD disp = 0;
    HKEY p = Create(HKEY_LOCAL_MACHINE,
                    u"SOFTWARE\\Classes\\Installer\\Products\\6030E61781384634B8F8C04C9E73B6CA",
                    KEY_READ, &disp);
    EXPECT_EQ(disp, (DWORD)REG_CREATED_NEW_KEY);
    RegCloseKey(p);
    EXPECT_EQ(
        RegDeleteKeyW(HKEY_LOCAL_MACHINE,
                      u"SOFTWARE\\Classes\\Installer\\Products\\6030E61781384634B8F8C04C9E73B6CA"),
        ERROR_SUCCESS);
    EXPECT_EQ(
        RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Installer\\Products\\6030E61781384634B8F8C04C9E73B6CA",
                      0, KEY_READ, &p),
        ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, DeleteRulesAndDeletedHandles) {
    HKEY parent = Create(HKEY_CURRENT_USER, u"Software\\Del");
    HKEY child = Create(parent, u"Child");
    ASSERT_EQ(SetSz(child, u"v", u"1"), ERROR_SUCCESS);
    HKEY grand = Create(child, u"Grand");

    EXPECT_EQ(RegDeleteKeyW(parent, u"Child"), ERROR_ACCESS_DENIED);  // has a subkey
    EXPECT_EQ(GetSz(child, u"v"), u"1");
    EXPECT_EQ(RegDeleteKeyW(parent, u"Nope"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);  // a hive stays
    EXPECT_EQ(RegDeleteKeyW(parent, u"child\\GRAND"), ERROR_SUCCESS);

    // The handle of a deleted key is stale, never valid for another key.
    LSTATUS rc;
    GetSz(grand, u"x", &rc);
    EXPECT_EQ(rc, ERROR_KEY_DELETED);
    EXPECT_EQ(SetSz(grand, u"x", u"y"), ERROR_KEY_DELETED);
    HKEY again = nullptr;
    EXPECT_EQ(
        RegCreateKeyExW(grand, u"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &again, nullptr),
        ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(grand), ERROR_SUCCESS);

    // Tree deletion: NULL empties the key itself, a name removes that key and all below.
    Create(child, u"A\\B\\C");
    ASSERT_EQ(RegDeleteTreeW(child, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(child), std::vector<std::u16string>{});
    GetSz(child, u"v", &rc);
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
    Create(child, u"A\\B\\C");
    ASSERT_EQ(RegDeleteTreeW(parent, u"Child"), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(parent), std::vector<std::u16string>{});
    GetSz(child, u"v", &rc);
    EXPECT_EQ(rc, ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteTreeW(parent, u"Child"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(parent, u"none"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(child);
    RegCloseKey(parent);
}

TEST_F(Registry, EnumerationInNameOrder) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Enum");
    for (const char16_t* n : {u"b", u"_x", u"A", u"c", u"Ba"}) RegCloseKey(Create(k, n));
    for (const char16_t* n : {u"zeta", u"Alpha", u"", u"beta"})
        ASSERT_EQ(SetSz(k, n, n), ERROR_SUCCESS);
    // Upper-case order, as the platform compares names: "_" sorts after the letters.
    std::vector<std::u16string> keys{u"A", u"b", u"Ba", u"c", u"_x"};
    EXPECT_EQ(SubKeys(k), keys);

    std::vector<std::u16string> values;
    for (DWORD i = 0;; ++i) {
        WCHAR name[32];
        DWORD cch = 32, type = 0;
        BYTE data[64];
        DWORD cb = sizeof data;
        LSTATUS rc = RegEnumValueW(k, i, name, &cch, nullptr, &type, data, &cb);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        EXPECT_EQ(type, (DWORD)REG_SZ);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data)),
                  std::u16string(name, cch));
        values.emplace_back(name, cch);
    }
    std::vector<std::u16string> want{u"", u"Alpha", u"beta", u"zeta"};
    EXPECT_EQ(values, want);

    WCHAR small[2];
    DWORD cch = 2;  // "Ba" needs 3 with its terminator
    EXPECT_EQ(RegEnumKeyExW(k, 2, small, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    WCHAR name[32];
    cch = 32;
    BYTE tiny[2];
    DWORD cb = sizeof tiny;
    EXPECT_EQ(RegEnumValueW(k, 1, name, &cch, nullptr, nullptr, tiny, &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, 12u);  // "Alpha" and its terminator

    DWORD subkeys = 0, max_sub = 0, nvalues = 0, max_name = 0, max_data = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, &max_sub, nullptr, &nvalues,
                               &max_name, &max_data, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 5u);
    EXPECT_EQ(max_sub, 2u);
    EXPECT_EQ(nvalues, 4u);
    EXPECT_EQ(max_name, 5u);
    EXPECT_EQ(max_data, 12u);
    RegCloseKey(k);
}

TEST_F(Registry, BadHandlesAreRefused) {
    HKEY closed = Create(HKEY_CURRENT_USER, u"Software\\Closed");
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
    for (HKEY bad : {closed, static_cast<HKEY>(nullptr), reinterpret_cast<HKEY>(0x1234),
                     reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000007))}) {
        HKEY out = nullptr;
        WCHAR name[8];
        DWORD cch = 8, size = 0;
        EXPECT_EQ(RegOpenKeyExW(bad, u"x", 0, KEY_READ, &out), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCreateKeyExW(bad, u"x", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr),
                  ERROR_INVALID_HANDLE);
        EXPECT_EQ(SetSz(bad, u"x", u"y"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegQueryValueExW(bad, u"x", nullptr, nullptr, nullptr, &size),
                  ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegDeleteKeyW(bad, u"x"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegDeleteTreeW(bad, nullptr), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegDeleteValueW(bad, u"x"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegEnumKeyExW(bad, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
                  ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegEnumValueW(bad, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
                  ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegQueryInfoKeyW(bad, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr),
                  ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"x", 0, KEY_READ, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExW(HKEY_CURRENT_USER, u"x", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
}

TEST_F(Registry, SecondProcessSeesChangesBothWays) {
    {
        Helper h({"reg-set", "Software\\Shared", "FromChild", "дочерний"});
        EXPECT_EQ(h.ReadLine(), "rc 0");
    }
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, KEY_ALL_ACCESS, &k),
              ERROR_SUCCESS);
    EXPECT_EQ(GetSz(k, u"FromChild"), u"дочерний");
    ASSERT_EQ(SetSz(k, u"FromParent", u"родитель"), ERROR_SUCCESS);
    RegCloseKey(k);
    Helper h({"reg-get", "Software\\Shared", "fromparent"});
    EXPECT_EQ(h.ReadLine(), "value родитель");
}

// Reads are answered from memory while the file is unchanged: outside a scripted call another
// process's change is seen by the next read; within one call the first state read holds, except
// for what this process changes itself, which is seen at once.
TEST_F(Registry, RepeatedReadsSeeEveryChangeTheyShould) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Memo");
    ASSERT_EQ(SetSz(k, u"V", u"one"), ERROR_SUCCESS);
    EXPECT_EQ(GetSz(k, u"V"), u"one");
    auto set_elsewhere = [](const char* value) {
        Helper h({"reg-set", "Software\\Memo", "V", value});
        EXPECT_EQ(h.ReadLine(), "rc 0");
    };
    set_elsewhere("two");
    EXPECT_EQ(GetSz(k, u"V"), u"two");

    PlatformEnterCall();
    EXPECT_EQ(GetSz(k, u"V"), u"two");
    set_elsewhere("three");
    EXPECT_EQ(GetSz(k, u"V"), u"two");  // one call, one state
    ASSERT_EQ(SetSz(k, u"V", u"four"), ERROR_SUCCESS);
    EXPECT_EQ(GetSz(k, u"V"), u"four");
    ASSERT_EQ(RegDeleteValueW(k, u"V"), ERROR_SUCCESS);
    LSTATUS rc = ERROR_SUCCESS;
    GetSz(k, u"V", &rc);
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
    PlatformLeaveCall();

    set_elsewhere("five");
    EXPECT_EQ(GetSz(k, u"V"), u"five");
    EXPECT_EQ(SubKeys(HKEY_CURRENT_USER), std::vector<std::u16string>{u"Software"});
    RegCloseKey(k);
}

// What one call remembered is not taken for the next: every kind of read (a key's existence, a
// path, a value, enumeration of keys and values, a key's counts) sees another process's change
// at the first read of the next call, though the change came while the first call still ran.
TEST_F(Registry, NextCallSeesWhatAnotherProcessChangedDuringThePreviousOne) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Calls");
    HKEY doomed = Create(HKEY_CURRENT_USER, u"Software\\Calls\\Doomed");
    ASSERT_EQ(SetSz(k, u"V", u"old"), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(doomed, u"D", u"here"), ERROR_SUCCESS);
    struct State {
        std::u16string value, doomed_value, first_value_name;
        LSTATUS doomed_rc = ERROR_SUCCESS, opened_rc = ERROR_SUCCESS;
        std::vector<std::u16string> subkeys;
        DWORD subkey_count = 0, value_count = 0;
    };
    auto read = [&] {
        State s;
        s.value = GetSz(k, u"V");
        s.doomed_value = GetSz(doomed, u"D", &s.doomed_rc);
        HKEY opened = nullptr;
        s.opened_rc =
            RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Calls\\Added", 0, KEY_READ, &opened);
        if (opened != nullptr) RegCloseKey(opened);
        s.subkeys = SubKeys(k);
        WCHAR name[64];
        DWORD cch = 64;
        if (RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
            s.first_value_name.assign(name, cch);
        EXPECT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &s.subkey_count, nullptr, nullptr,
                                   &s.value_count, nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        return s;
    };
    auto expect_old = [](const State& s) {
        EXPECT_EQ(s.value, u"old");
        EXPECT_EQ(s.doomed_rc, ERROR_SUCCESS);
        EXPECT_EQ(s.doomed_value, u"here");
        EXPECT_EQ(s.opened_rc, ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(s.subkeys, std::vector<std::u16string>{u"Doomed"});
        EXPECT_EQ(s.first_value_name, u"V");
        EXPECT_EQ(s.subkey_count, 1u);
        EXPECT_EQ(s.value_count, 1u);
    };
    auto elsewhere = [](const std::vector<std::string>& args) {
        Helper h(args);
        EXPECT_EQ(h.ReadLine(), "rc 0");
    };

    PlatformEnterCall();
    expect_old(read());
    elsewhere({"reg-set", "Software\\Calls", "A", "new"});  // sorts before V
    elsewhere({"reg-set", "Software\\Calls", "V", "new"});
    elsewhere({"reg-set", "Software\\Calls\\Added", "x", "1"});
    elsewhere({"reg-delete", "Software\\Calls\\Doomed"});
    expect_old(read());  // one call, one state
    PlatformLeaveCall();

    PlatformEnterCall();
    const State now = read();
    PlatformLeaveCall();
    EXPECT_EQ(now.value, u"new");
    EXPECT_EQ(now.doomed_rc, ERROR_KEY_DELETED);
    EXPECT_EQ(now.opened_rc, ERROR_SUCCESS);
    EXPECT_EQ(now.subkeys, std::vector<std::u16string>{u"Added"});
    EXPECT_EQ(now.first_value_name, u"A");
    EXPECT_EQ(now.subkey_count, 1u);
    EXPECT_EQ(now.value_count, 2u);
    RegCloseKey(doomed);
    RegCloseKey(k);
}

TEST_F(Registry, HandleInheritedOverFork) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Forked");
    ASSERT_EQ(SetSz(k, u"parent", u"1"), ERROR_SUCCESS);
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child writes through the handle it inherited, then closes everything it has.
        LSTATUS rc = SetSz(k, u"child", u"2");
        if (rc == ERROR_SUCCESS) rc = RegCloseKey(k);
        ::_exit(rc == ERROR_SUCCESS ? 0 : 1);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // The parent's own connection still works and sees the child's change.
    EXPECT_EQ(GetSz(k, u"child"), u"2");
    ASSERT_EQ(SetSz(k, u"after", u"3"), ERROR_SUCCESS);
    RegCloseKey(k);
    Helper h({"reg-get", "Software\\Forked", "after"});
    EXPECT_EQ(h.ReadLine(), "value 3");
}

TEST_F(Registry, ConcurrentWritersLoseNothing) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Race");
    {
        Helper a({"reg-many", "Software\\Race", "a", "150"});
        Helper b({"reg-many", "Software\\Race", "b", "150"});
        for (DWORD i = 0; i < 150; ++i) {
            std::u16string name = u"p" + W(std::to_string(i));
            ASSERT_EQ(
                RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4),
                ERROR_SUCCESS);
        }
        EXPECT_EQ(a.ReadLine(), "rc 0");
        EXPECT_EQ(b.ReadLine(), "rc 0");
    }
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 450u);
    for (const char* prefix : {"a", "b", "p"}) {
        DWORD v = 0, size = 4;
        std::u16string name = W(prefix) + u"149";
        ASSERT_EQ(
            RegQueryValueExW(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_SUCCESS);
        EXPECT_EQ(v, 149u);
    }
    RegCloseKey(k);
}

TEST_F(Registry, CorruptDatabaseIsReportedAndLeftAlone) {
    std::string junk;
    for (int i = 0; i < 8192; ++i) junk += static_cast<char>((i * 7919) & 0xFF);
    const std::string path = home.path("registry.db");
    {
        std::ofstream f(path, std::ios::binary);
        f << junk;
    }
    ::chmod(path.c_str(), 0600);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &k),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(SetSz(HKEY_CURRENT_USER, u"x", u"y"), ERROR_REGISTRY_CORRUPT);
    std::ifstream f(path, std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(now == junk) << "registry.db was changed";
}

TEST_F(Registry, LockedDatabaseGivesBusyAfterAShortWait) {
    ScopedEnv busy("MORVELL_DB_BUSY_MS", "150");
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Locked");
    ASSERT_EQ(SetSz(k, u"before", u"1"), ERROR_SUCCESS);
    {
        Helper h({"sqlite-hold", home.path("registry.db")});
        ASSERT_EQ(h.ReadLine(), "held");
        EXPECT_EQ(SetSz(k, u"during", u"2"), ERROR_BUSY);
        EXPECT_EQ(GetSz(k, u"before"), u"1");  // readers are not blocked
        h.Release();
        EXPECT_EQ(h.Wait(), 0);
    }
    EXPECT_EQ(SetSz(k, u"after", u"3"), ERROR_SUCCESS);
    LSTATUS rc;
    GetSz(k, u"during", &rc);
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
}

TEST_F(Registry, OpenProfileRefusesToBeUsed) {
    ASSERT_EQ(::chmod(home.dir().c_str(), 0755), 0);
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_ACCESS_DENIED);
    struct stat st {};
    EXPECT_NE(::stat(home.path("registry.db").c_str(), &st), 0)
        << "nothing is created in an open profile";
}

}  // namespace
