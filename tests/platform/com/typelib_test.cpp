// Type libraries: the compile-time image in a module's "TYPELIB" resource, loading,
// registration under HKCR\TypeLib and HKCR\Interface, unregistration, malformed images.
#include <gtest/gtest.h>
#include <oleauto.h>

#include <fstream>
#include <string>
#include <vector>

#include "registry_util.h"
#include "temp_profile.h"
#include "test_server.h"
#include "temp_dir.h"

namespace {

std::u16string Take(BSTR b) {
    std::u16string s(b ? b : u"", SysStringLen(b));
    SysFreeString(b);
    return s;
}

TEST(TypeLib, DescribesTheInterfacesOfTheModule) {
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLib(Wide(COM_TEST_SERVER).c_str(), &lib), S_OK);
    TLIBATTR* la = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&la), S_OK);
    EXPECT_EQ(la->guid, LIBID_TestLib);
    EXPECT_EQ(la->wMajorVerNum, 1);
    EXPECT_EQ(la->lcid, 0x409u);
    lib->ReleaseTLibAttr(la);
    BSTR name = nullptr, doc = nullptr, file = nullptr;
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, &file), S_OK);
    EXPECT_EQ(Take(name), u"TestLib");
    EXPECT_EQ(Take(doc), u"Модуль теста");
    EXPECT_EQ(Take(file), u"Test.hlp");
    ASSERT_EQ(lib->GetTypeInfoCount(), 3u);

    ITypeInfo* ti = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(DIID_DTest, &ti), S_OK);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->typekind, TKIND_DISPATCH);
    ASSERT_EQ(ta->cFuncs, 3);
    ti->ReleaseTypeAttr(ta);
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(ti->GetFuncDesc(0, &fd), S_OK);
    EXPECT_EQ(fd->memid, 3);
    EXPECT_EQ(fd->invkind, INVOKE_FUNC);
    ASSERT_EQ(fd->cParams, 2);
    EXPECT_EQ(fd->lprgelemdescParam[0].tdesc.vt, VT_BSTR);
    EXPECT_EQ(fd->lprgelemdescParam[1].tdesc.vt, VT_BOOL);
    EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_BSTR);
    ti->ReleaseFuncDesc(fd);
    BSTR names[4] = {};
    UINT count = 0;
    ASSERT_EQ(ti->GetNames(3, names, 4, &count), S_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(Take(names[0]), u"Sign");
    EXPECT_EQ(Take(names[1]), u"message");
    EXPECT_EQ(Take(names[2]), u"Detached");
    ASSERT_EQ(ti->GetDocumentation(19, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(Take(name), u"IsReady");
    EXPECT_EQ(Take(doc), u"метод IsReady");
    LPOLESTR lookup[] = {const_cast<LPOLESTR>(u"isready")};
    MEMBERID id = 0;
    ASSERT_EQ(ti->GetIDsOfNames(lookup, 1, &id), S_OK);
    EXPECT_EQ(id, 19);
    EXPECT_EQ(ti->GetFuncDesc(3, &fd), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(ti->GetDocumentation(77, &name, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);
    ti->Release();

    // The class lists its default interface and its default source interface.
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_TestCounter, &ti), S_OK);
    INT flags = 0;
    HREFTYPE ref = 0;
    ASSERT_EQ(ti->GetImplTypeFlags(1, &flags), S_OK);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
    ASSERT_EQ(ti->GetRefTypeOfImplType(0, &ref), S_OK);
    ITypeInfo* itf = nullptr;
    ASSERT_EQ(ti->GetRefTypeInfo(ref, &itf), S_OK);
    ASSERT_EQ(itf->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(Take(name), u"_DTest");
    itf->Release();
    ti->Release();
    EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IDispatch, &ti), TYPE_E_ELEMENTNOTFOUND);
    lib->Release();
}

TEST(TypeLib, RegisterLoadRegisteredAndUnregister) {
    TempProfile profile;
    ITypeLib* lib = nullptr;
    EXPECT_EQ(LoadRegTypeLib(LIBID_TestLib, 1, 0, 0, &lib), TYPE_E_LIBNOTREGISTERED);
    const std::u16string path = Wide(COM_TEST_SERVER);
    ASSERT_EQ(LoadTypeLib(path.c_str(), &lib), S_OK);
    ASSERT_EQ(RegisterTypeLib(lib, path.c_str(), nullptr), S_OK);
    lib->Release();

    const std::u16string key = u"TypeLib\\" + GuidString(LIBID_TestLib) + u"\\1.0";
    std::u16string v;
    ASSERT_TRUE(ReadValue(key + u"\\409\\win32", nullptr, &v));
    EXPECT_EQ(v, path);
    ASSERT_TRUE(ReadValue(key, nullptr, &v));
    EXPECT_EQ(v, u"Модуль теста");
    const std::u16string itf = u"Interface\\" + GuidString(DIID_DTest);
    ASSERT_TRUE(ReadValue(itf, nullptr, &v));
    EXPECT_EQ(v, u"_DTest");
    ASSERT_TRUE(ReadValue(itf + u"\\TypeLib", nullptr, &v));
    EXPECT_EQ(v, GuidString(LIBID_TestLib));
    ASSERT_TRUE(ReadValue(itf + u"\\TypeLib", u"Version", &v));
    EXPECT_EQ(v, u"1.0");

    ASSERT_EQ(LoadRegTypeLib(LIBID_TestLib, 1, 0, 0x419, &lib), S_OK);  // falls back to 409
    lib->Release();
    EXPECT_EQ(LoadRegTypeLib(LIBID_TestLib, 2, 0, 0, &lib), TYPE_E_LIBNOTREGISTERED);

    ASSERT_EQ(UnRegisterTypeLib(LIBID_TestLib, 1, 0, 0x409, SYS_WIN32), S_OK);
    EXPECT_FALSE(KeyExists(u"TypeLib\\" + GuidString(LIBID_TestLib)));
    EXPECT_FALSE(KeyExists(itf));
    EXPECT_EQ(LoadRegTypeLib(LIBID_TestLib, 1, 0, 0, &lib), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(UnRegisterTypeLib(LIBID_TestLib, 1, 0, 0x409, SYS_WIN32), TYPE_E_LIBNOTREGISTERED);
}

// Every truncation and a few corruptions of a good image fail cleanly; none reads past it.
TEST(TypeLib, MalformedImagesAreRefused) {
    TempProfile profile;
    HMODULE module = LoadLibraryW(Wide(COM_TEST_SERVER).c_str());
    ASSERT_NE(module, nullptr);
    HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(1), u"TYPELIB");
    ASSERT_NE(res, nullptr);
    const BYTE* bytes = static_cast<const BYTE*>(LockResource(LoadResource(module, res)));
    std::vector<BYTE> image(bytes, bytes + SizeofResource(module, res));
    FreeLibrary(module);

    // Beside the profile, not in it: the file functions never open the profile.
    std::string folder_path = morvell::test::TempPattern("morvell-com-tlb");
    char* folder = folder_path.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{folder};
    const std::string file = std::string(folder) + "/lib.tlb";
    auto load = [&](const std::vector<BYTE>& data) {
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
        ITypeLib* lib = nullptr;
        HRESULT hr = LoadTypeLib(Wide(file.c_str()).c_str(), &lib);
        if (lib) lib->Release();
        return hr;
    };
    ASSERT_EQ(load(image), S_OK);  // a bare image in a file loads too
    for (size_t n = 4; n < image.size(); ++n)
        EXPECT_EQ(load(std::vector<BYTE>(image.begin(), image.begin() + n)), TYPE_E_INVDATAREAD)
            << n;
    std::vector<BYTE> trailing = image;
    trailing.push_back(0);
    EXPECT_EQ(load(trailing), TYPE_E_INVDATAREAD);
    std::vector<BYTE> version = image;
    version[4] = 9;
    EXPECT_EQ(load(version), TYPE_E_INVDATAREAD);
    EXPECT_EQ(load({'n', 'o', 'p', 'e'}), TYPE_E_CANTLOADLIBRARY);
    ITypeLib* lib = nullptr;
    EXPECT_EQ(LoadTypeLib(Wide(COM_TEST_NOENTRY).c_str(), &lib), TYPE_E_CANTLOADLIBRARY);
}

TEST(CreateDispTypeInfo, ListsTheGivenMembers) {
    PARAMDATA params[] = {{const_cast<OLECHAR*>(u"text"), VT_BSTR}};
    METHODDATA methods[] = {
        {const_cast<OLECHAR*>(u"Echo"), params, 5, 0, CC_STDCALL, 1, DISPATCH_METHOD, VT_BSTR},
    };
    INTERFACEDATA data{methods, 1};
    ITypeInfo* ti = nullptr;
    ASSERT_EQ(CreateDispTypeInfo(&data, 0, &ti), S_OK);
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(ti->GetFuncDesc(0, &fd), S_OK);
    EXPECT_EQ(fd->memid, 5);
    EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_BSTR);
    ti->ReleaseFuncDesc(fd);
    ITypeLib* lib = nullptr;
    EXPECT_EQ(ti->GetContainingTypeLib(&lib, nullptr), E_NOTIMPL);
    ti->Release();
    EXPECT_EQ(CreateDispTypeInfo(nullptr, 0, &ti), E_INVALIDARG);
}

}  // namespace
