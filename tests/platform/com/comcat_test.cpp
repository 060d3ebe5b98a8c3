// comcat.dll: self-registration, then ICatRegister through CoCreateInstance.
#include <comcat.h>
#include <gtest/gtest.h>
#include <objbase.h>

#include "registry_util.h"
#include "temp_profile.h"

namespace {

DEFINE_GUID(CATID_Test, 0x7E57CA70, 0x0001, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);
DEFINE_GUID(CLSID_Member, 0x7E57CA70, 0x0002, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x02);

TEST(ComponentCategories, RegistersCategoriesAndClassMembership) {
    TempProfile profile;
    ICatRegister* cr = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICatRegister, reinterpret_cast<void**>(&cr)),
              REGDB_E_CLASSNOTREG);

    HMODULE comcat = LoadLibraryW(Wide(COM_COMCAT).c_str());
    ASSERT_NE(comcat, nullptr);
    auto reg = reinterpret_cast<LPFNREGISTERSERVER>(
        reinterpret_cast<void*>(GetProcAddress(comcat, "DllRegisterServer")));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    FreeLibrary(comcat);
    std::u16string v;
    ASSERT_TRUE(
        ReadValue(u"CLSID\\" + GuidString(CLSID_StdComponentCategoriesMgr) + u"\\InprocServer32",
                  nullptr, &v));
    EXPECT_NE(v.find(u"comcat.dll"), std::u16string::npos);

    ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICatRegister, reinterpret_cast<void**>(&cr)),
              S_OK);
    CATEGORYINFO info{};
    info.catid = CATID_Test;
    info.lcid = 0x0409;
    // A description that fills the whole array, unterminated, is bounded by it.
    for (OLECHAR& c : info.szDescription) c = u'x';
    ASSERT_EQ(cr->RegisterCategories(1, &info), S_OK);
    const std::u16string cat = u"Component Categories\\" + GuidString(CATID_Test);
    ASSERT_TRUE(ReadValue(cat, u"409", &v));
    EXPECT_EQ(v, std::u16string(CATDESC_MAX, u'x'));
    const char16_t desc[] = u"Controls that are safely scriptable";
    std::char_traits<char16_t>::copy(info.szDescription, desc, sizeof desc / 2);
    ASSERT_EQ(cr->RegisterCategories(1, &info), S_OK);
    ASSERT_TRUE(ReadValue(cat, u"409", &v));
    EXPECT_EQ(v, desc);

    CATID ids[] = {CATID_Test};
    ASSERT_EQ(cr->RegisterClassImplCategories(CLSID_Member, 1, ids), S_OK);
    const std::u16string impl = u"CLSID\\" + GuidString(CLSID_Member) +
                                u"\\Implemented Categories\\" + GuidString(CATID_Test);
    EXPECT_TRUE(KeyExists(impl));
    ASSERT_EQ(cr->RegisterClassReqCategories(CLSID_Member, 1, ids), S_OK);
    EXPECT_TRUE(KeyExists(u"CLSID\\" + GuidString(CLSID_Member) + u"\\Required Categories\\" +
                          GuidString(CATID_Test)));
    ASSERT_EQ(cr->UnRegisterClassImplCategories(CLSID_Member, 1, ids), S_OK);
    EXPECT_FALSE(KeyExists(impl));
    ASSERT_EQ(cr->UnRegisterClassImplCategories(CLSID_Member, 1, ids), S_OK);  // absent is fine
    ASSERT_EQ(cr->UnRegisterCategories(1, ids), S_OK);
    EXPECT_FALSE(KeyExists(cat));
    EXPECT_EQ(cr->RegisterCategories(1, nullptr), E_INVALIDARG);
    cr->Release();
}

}  // namespace
