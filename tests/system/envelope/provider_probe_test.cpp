// GetGOSTCryptProvName and IsXMLParser through IDispatch, with providers, the parser class and
// the parser's installer key registered (or removed) for real in throw-away profiles.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <objbase.h>

#include "control_fixture.h"
#include "script_host.h"
#include "test_support.h"

namespace morvell::test {
namespace {

const char16_t kProviders[] = u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
const char16_t kGostCsp[] = u"Morvell GOST R 34.10-2001 Cryptographic Service Provider";
const char16_t kParserClass[] = u"SOFTWARE\\Classes\\CLSID\\{88D969C0-F192-11D4-A65F-0040963251E5}";
const char16_t kProductKey[] =
    u"SOFTWARE\\Classes\\Installer\\Products\\6030E61781384634B8F8C04C9E73B6CA";

bool KeyExists(const char16_t* path) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// RegisterProvider: a provider entry with a Type (none when type is -1) and an image path.
void RegisterProvider(const std::u16string& name, long long type) {
    std::u16string path = std::u16string(kProviders) + u"\\" + name;
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    if (type >= 0) {
        DWORD t = static_cast<DWORD>(type);
        ASSERT_EQ(
            RegSetValueExW(k, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&t), sizeof t),
            ERROR_SUCCESS);
    }
    const char16_t image[] = u"gostcsp.dll";
    ASSERT_EQ(RegSetValueExW(k, u"Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(image),
                             sizeof image),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

void SetProductName(const std::u16string& value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExW(k, u"ProductName", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
        ERROR_SUCCESS);
    RegCloseKey(k);
}

class ProviderProbeTest : public ControlFixture {
protected:
    std::u16string ProviderName() {
        CallOutcome out = host_->Call(u"GetGOSTCryptProvName", {});
        EXPECT_EQ(out.hr, S_OK);
        EXPECT_EQ(out.type, VT_BSTR);
        return out.text;
    }
    VARIANT_BOOL Parser() {
        CallOutcome out = host_->Call(u"IsXMLParser", {});
        EXPECT_EQ(out.hr, S_OK);
        EXPECT_EQ(out.type, VT_BOOL);
        return out.flag;
    }
    // RemoveAllProviders: the profile as if no provider had been installed.
    void RemoveAllProviders() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProviders); }
};

TEST_F(ProviderProbeTest, NamesTheInstalledProviderAndNothingWithoutOne) {
    EXPECT_EQ(ProviderName(), kGostCsp);
    ASSERT_EQ(
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::u16string(kProviders) + u"\\" + kGostCsp).c_str()),
        ERROR_SUCCESS);
    EXPECT_EQ(ProviderName(), u"");
    // Providers of other types do not count.
    RegisterProvider(u"Microsoft Base Cryptographic Provider v1.0", 1);
    RegisterProvider(u"Some Enhanced Provider", 24);
    EXPECT_EQ(ProviderName(), u"");
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(ProviderProbeTest, EnumerationOrderDecides) {
    struct Entry {
        const char16_t* name;
        long long type;
    };
    struct Case {
        std::vector<Entry> entries;  // enumerated in name order
        const char16_t* expected;
    } cases[] = {
        // The first type-75 provider wins over earlier 71 and later 75.
        {{{u"A provider 71", 71}, {u"B provider 75", 75}, {u"C provider 75", 75}},
         u"B provider 75"},
        // Without 75, the last of 2 and 71.
        {{{u"A provider 2", 2}, {u"B provider 71", 71}}, u"B provider 71"},
        {{{u"A provider 71", 71}, {u"B provider 2", 2}, {u"C provider 1", 1}}, u"B provider 2"},
        // An entry whose type cannot be read is skipped, and enumeration goes on.
        {{{u"A provider broken", -1}, {u"B provider 71", 71}}, u"B provider 71"},
        {{{u"A provider 75", 75}, {u"B provider broken", -1}, {u"C provider 71", 71}},
         u"A provider 75"},
    };
    for (const Case& c : cases) {
        RemoveAllProviders();
        for (const Entry& e : c.entries) RegisterProvider(e.name, e.type);
        EXPECT_EQ(ProviderName(), c.expected);
    }
}

TEST_F(ProviderProbeTest, ParserFoundThroughTheClassAndTheProbeLeavesNoKey) {
    ASSERT_FALSE(KeyExists(kProductKey));
    EXPECT_EQ(Parser(), VARIANT_TRUE);
    // The installer key that the probe had to create is gone again.
    EXPECT_FALSE(KeyExists(kProductKey));

    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParserClass), ERROR_SUCCESS);
    EXPECT_EQ(Parser(), VARIANT_FALSE);
    EXPECT_FALSE(KeyExists(kProductKey));
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(ProviderProbeTest, InstallerKeyWithAProductNameAnswersWithoutTheClass) {
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParserClass), ERROR_SUCCESS);
    SetProductName(u"MSXML 4.0 SP3 Parser");
    EXPECT_EQ(Parser(), VARIANT_TRUE);
    EXPECT_TRUE(KeyExists(kProductKey));  // a key that existed is left alone
    // An empty product name leaves the answer to the class, which is gone.
    SetProductName(u"");
    EXPECT_EQ(Parser(), VARIANT_FALSE);
}

}  // namespace
}  // namespace morvell::test
