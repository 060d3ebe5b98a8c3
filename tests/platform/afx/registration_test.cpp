// Self-registration of a framework module: type library, control and property-page classes.
#include "control_fixture.h"

namespace {

std::u16string GuidString(REFGUID g) {
    OLECHAR buf[40];
    StringFromGUID2(g, buf, 40);
    return buf;
}

bool Read(const std::u16string& path, const char16_t* name, std::u16string* out) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    WCHAR buf[1024];
    DWORD cb = sizeof buf, type = 0;
    LSTATUS st = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) return false;
    out->assign(buf, cb / 2);
    while (!out->empty() && out->back() == 0) out->pop_back();
    return true;
}

bool Exists(const std::u16string& path) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

std::u16string ModulePath(HMODULE m) {
    WCHAR path[1024];
    DWORD n = GetModuleFileNameW(m, path, 1024);
    return std::u16string(path, n);
}

TEST_F(ControlTest, RegistrationWritesTheControlsEntries) {
    const std::u16string path = ModulePath(module_);
    const std::u16string key = u"CLSID\\" + GuidString(CLSID_AfxTestCtl);
    struct Expect {
        std::u16string key;
        const char16_t* name;
        std::u16string value;
    } expected[] = {
        {key, nullptr, u"Afx Test Control"},
        {key + u"\\InprocServer32", nullptr, path},
        {key + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
        {key + u"\\ProgID", nullptr, u"AFXTEST.TestCtrl.1"},
        {key + u"\\ToolboxBitmap32", nullptr, path + u", 1"},
        {key + u"\\MiscStatus\\1", nullptr, u"132241"},
        {key + u"\\TypeLib", nullptr, GuidString(LIBID_AfxTestLib)},
        {key + u"\\Version", nullptr, u"1.0"},
        {u"AFXTEST.TestCtrl.1\\CLSID", nullptr, GuidString(CLSID_AfxTestCtl)},
        {u"CLSID\\" + GuidString(CLSID_AfxTestPage), nullptr, u"Afx Test Page"},
        {u"CLSID\\" + GuidString(CLSID_AfxTestPage) + u"\\InprocServer32", nullptr, path},
        {u"TypeLib\\" + GuidString(LIBID_AfxTestLib) + u"\\1.0\\409\\win32", nullptr, path},
    };
    auto check = [&]() {
        for (const Expect& e : expected) {
            std::u16string v;
            EXPECT_TRUE(Read(e.key, e.name, &v)) << std::string(e.key.begin(), e.key.end());
            EXPECT_EQ(v, e.value) << std::string(e.key.begin(), e.key.end());
        }
        EXPECT_TRUE(Exists(key + u"\\Control"));
        EXPECT_TRUE(Exists(key + u"\\Insertable"));
        std::u16string model;
        EXPECT_FALSE(Read(u"CLSID\\" + GuidString(CLSID_AfxTestPage) + u"\\InprocServer32",
                          u"ThreadingModel", &model));
    };
    check();
    // Again: the same content.
    ASSERT_EQ(Entry<LPFNREGISTERSERVER>(module_, "DllRegisterServer")(), S_OK);
    check();
    CLSID byProgID;
    ASSERT_EQ(CLSIDFromProgID(u"AFXTEST.TestCtrl.1", &byProgID), S_OK);
    EXPECT_EQ(byProgID, CLSID_AfxTestCtl);
}

TEST_F(ControlTest, UnregistrationRemovesClassesProgIDsAndTheTypeLibrary) {
    disp_->Release();
    disp_ = nullptr;
    ASSERT_EQ(Entry<LPFNREGISTERSERVER>(module_, "DllUnregisterServer")(), S_OK);
    EXPECT_FALSE(Exists(u"CLSID\\" + GuidString(CLSID_AfxTestCtl)));
    EXPECT_FALSE(Exists(u"CLSID\\" + GuidString(CLSID_AfxTestPage)));
    EXPECT_FALSE(Exists(u"AFXTEST.TestCtrl.1"));
    EXPECT_FALSE(Exists(u"TypeLib\\" + GuidString(LIBID_AfxTestLib)));
    EXPECT_FALSE(Exists(u"Interface\\" + GuidString(DIID_DAfxTest)));
    IUnknown* unk = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_AfxTestCtl, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&unk)),
              REGDB_E_CLASSNOTREG);
    // Unregistering what is gone: the library is no longer there to unregister.
    EXPECT_EQ(Entry<LPFNREGISTERSERVER>(module_, "DllUnregisterServer")(), SELFREG_E_TYPELIB);
}

TEST_F(ControlTest, ThePropertyPageIsCreatable) {
    IUnknown* page = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_AfxTestPage, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&page)),
              S_OK);
    page->Release();
}

}  // namespace
