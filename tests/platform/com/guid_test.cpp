// GUID text: StringFromGUID2, CLSIDFromString, IIDFromString, CLSIDFromProgID.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include "temp_profile.h"
#include "test_server.h"

namespace {

TEST(GuidText, RoundTripsInUpperCaseWithBraces) {
    OLECHAR text[39];
    ASSERT_EQ(StringFromGUID2(CLSID_TestCounter, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{5A1C0E11-2B7D-4F3A-9C41-0D6E835512A0}");
    CLSID back;
    ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, CLSID_TestCounter);
    ASSERT_EQ(IIDFromString(u"{5a1c0e11-2b7d-4f3a-9c41-0d6e835512a0}", &back), S_OK);
    EXPECT_EQ(back, CLSID_TestCounter);
    EXPECT_EQ(StringFromGUID2(CLSID_TestCounter, text, 38), 0);
}

TEST(GuidText, MalformedTextIsRefused) {
    const char16_t* bad[] = {
        u"5A1C0E11-2B7D-4F3A-9C41-0D6E835512A0",     // no braces
        u"{5A1C0E11-2B7D-4F3A-9C41-0D6E835512A0",    // unclosed
        u"{5A1C0E11-2B7D-4F3A-9C41-0D6E835512A0}x",  // trailing text
        u"{5A1C0E11-2B7D-4F3A-9C41-0D6E835512A}",    // short
        u"{5A1C0E11+2B7D-4F3A-9C41-0D6E835512A0}",   // wrong separator
        u"{5A1C0E1G-2B7D-4F3A-9C41-0D6E835512A0}",   // not hex
        u"{",
    };
    for (const char16_t* s : bad) {
        CLSID c;
        IID i;
        EXPECT_EQ(CLSIDFromString(s, &c), CO_E_CLASSSTRING);
        EXPECT_EQ(IIDFromString(s, &i), E_INVALIDARG);
    }
}

TEST(GuidText, ProgIDsResolveThroughTheRegistry) {
    TempProfile profile;
    CLSID c;
    EXPECT_EQ(CLSIDFromProgID(u"Test.Counter.1", &c), CO_E_CLASSSTRING);
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Test.Counter.1\\CLSID", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char16_t text[] = u"{5A1C0E11-2B7D-4F3A-9C41-0D6E835512A0}";
    ASSERT_EQ(
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
        ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(CLSIDFromProgID(u"Test.Counter.1", &c), S_OK);
    EXPECT_EQ(c, CLSID_TestCounter);
    ASSERT_EQ(CLSIDFromString(u"Test.Counter.1", &c), S_OK);
    EXPECT_EQ(c, CLSID_TestCounter);
    // A ProgID is a single key name.
    EXPECT_EQ(CLSIDFromProgID(u"Test.Counter.1\\..", &c), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromProgID(nullptr, &c), E_INVALIDARG);
}

}  // namespace
