// The provider functions against real registrations: enumeration order and its error rules,
// defaults, broken provider modules, a second provider, handle validation, module lifetime.
#include <functional>

#include "provider_sandbox.h"

namespace provider_test {
namespace {

using ProviderEnumeration = Sandbox;

struct EnumEntry {
    std::u16string name;
    DWORD type;   // when error == 0
    DWORD error;  // the full call's failure, 0 for success
};

// Walks CryptEnumProvidersW with the two-call pattern, as provider discovery does.
std::vector<EnumEntry> WalkProviders() {
    std::vector<EnumEntry> entries;
    for (DWORD index = 0;; ++index) {
        DWORD size = 0;
        if (!CryptEnumProvidersW(index, nullptr, 0, nullptr, nullptr, &size)) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
            break;
        }
        std::vector<char16_t> name(size / 2 + 1, u'?');
        DWORD type = 0xdead, got = size;
        EnumEntry e;
        if (CryptEnumProvidersW(index, nullptr, 0, &type, name.data(), &got)) {
            EXPECT_EQ(got, size);
            EXPECT_EQ(name[size / 2 - 1], u'\0');
            e = {std::u16string(name.data()), type, 0};
        } else {
            e = {u"", 0, GetLastError()};
        }
        entries.push_back(e);
        if (index > 100) break;
    }
    return entries;
}

TEST_F(ProviderEnumeration, FollowsRegistryOrderWhateverTheRegistrationOrder) {
    // Registered in three different orders; the enumeration order is the registry's (by name).
    const std::vector<std::vector<std::pair<std::u16string, long>>> orders = {
        {{u"B type 2", 2}, {u"C type 71", 71}, {u"D no type", -1}},
        {{u"D no type", -1}, {u"C type 71", 71}, {u"B type 2", 2}},
        {{u"C type 71", 71}, {u"D no type", -1}, {u"B type 2", 2}},
    };
    for (const auto& order : orders) {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProvidersKey);
        for (const auto& [name, type] : order) RegisterEntry(name, type, u"/nonexistent/x.dll");
        RegisterEntry(kGostName, 75, u"/nonexistent/gostcsp.dll");
        auto entries = WalkProviders();
        ASSERT_EQ(entries.size(), 4u);
        EXPECT_EQ(entries[0].name, u"B type 2");
        EXPECT_EQ(entries[0].type, 2u);
        EXPECT_EQ(entries[1].name, u"C type 71");
        EXPECT_EQ(entries[1].type, 71u);
        // Without "Type" the size query works but the full call fails, and not with the
        // end-of-list code: discovery must go on past it.
        EXPECT_EQ(entries[2].error, DWORD(NTE_PROV_TYPE_ENTRY_BAD));
        EXPECT_EQ(entries[3].name, kGostName);
        EXPECT_EQ(entries[3].type, 75u);
    }
}

TEST_F(ProviderEnumeration, SizesBuffersAndArguments) {
    DWORD size = 0;
    ASSERT_TRUE(CryptEnumProvidersW(0, nullptr, 0, nullptr, nullptr, &size));
    EXPECT_EQ(size, DWORD(sizeof(kGostName)));  // bytes, terminator included

    std::vector<char16_t> name(size / 2);
    DWORD small = size - 2, type = 0;
    EXPECT_FALSE(CryptEnumProvidersW(0, nullptr, 0, &type, name.data(), &small));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(small, size);

    DWORD reserved = 0;
    EXPECT_FALSE(CryptEnumProvidersW(0, &reserved, 0, &type, name.data(), &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(CryptEnumProvidersW(0, nullptr, 1, &type, name.data(), &size));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_FLAGS));

    // No providers at all: the first index is already the end.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProvidersKey);
    EXPECT_FALSE(CryptEnumProvidersW(0, nullptr, 0, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
}

TEST_F(ProviderEnumeration, DefaultProviderOfAType) {
    DWORD size = 0;
    ASSERT_TRUE(CryptGetDefaultProviderW(PROV_GOST_2001_DH, nullptr, CRYPT_MACHINE_DEFAULT, nullptr,
                                         &size));
    std::vector<char16_t> name(size / 2);
    ASSERT_TRUE(CryptGetDefaultProviderW(PROV_GOST_2001_DH, nullptr, CRYPT_MACHINE_DEFAULT,
                                         name.data(), &size));
    EXPECT_EQ(std::u16string(name.data()), kGostName);

    EXPECT_FALSE(
        CryptGetDefaultProviderW(PROV_GOST_94_DH, nullptr, CRYPT_MACHINE_DEFAULT, nullptr, &size));
    EXPECT_EQ(GetLastError(), DWORD(NTE_PROV_TYPE_NOT_DEF));
}

using AcquireContext = Sandbox;

TEST_F(AcquireContext, RegistrationErrors) {
    RegisterEntry(u"Morvell Test Provider", 2, u"testcsp.dll");
    RegisterEntry(u"No Table", 2, u"testcsp_notable.dll");
    RegisterEntry(u"Bad Signature", 2, u"testcsp_badsig.dll");
    RegisterEntry(u"No Signature", 2, u"testcsp_nosig.dll");
    RegisterEntry(u"Missing Module", 2, u"/nonexistent/dir/missing.dll");
    RegisterEntry(u"No Image", 2, u"");
    RegisterEntry(u"No Type", -1, u"testcsp.dll");

    struct Case {
        const char16_t* provider;
        DWORD type;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {u"Missing Module", 2, CRYPT_VERIFYCONTEXT, DWORD(NTE_PROV_DLL_NOT_FOUND)},
        {u"No Table", 2, CRYPT_VERIFYCONTEXT, DWORD(NTE_PROVIDER_DLL_FAIL)},
        {u"Bad Signature", 2, CRYPT_VERIFYCONTEXT, DWORD(NTE_SIGNATURE_FILE_BAD)},
        {u"No Signature", 2, CRYPT_VERIFYCONTEXT, DWORD(NTE_SIGNATURE_FILE_BAD)},
        {u"No Image", 2, CRYPT_VERIFYCONTEXT, DWORD(NTE_PROV_TYPE_ENTRY_BAD)},
        {u"No Type", 2, CRYPT_VERIFYCONTEXT, DWORD(NTE_PROV_TYPE_ENTRY_BAD)},
        {u"Not Registered", 2, CRYPT_VERIFYCONTEXT, DWORD(NTE_KEYSET_NOT_DEF)},
        // A separator in the name must not reach another registry key.
        {u"..\\Provider\\Morvell Test Provider", 2, CRYPT_VERIFYCONTEXT, DWORD(NTE_KEYSET_NOT_DEF)},
        {u"Morvell Test Provider", 75, CRYPT_VERIFYCONTEXT, DWORD(NTE_PROV_TYPE_NO_MATCH)},
        {kGostName, 71, CRYPT_VERIFYCONTEXT, DWORD(NTE_PROV_TYPE_NO_MATCH)},
        {nullptr, 71, CRYPT_VERIFYCONTEXT, DWORD(NTE_PROV_TYPE_NOT_DEF)},
        {nullptr, 0, CRYPT_VERIFYCONTEXT, DWORD(NTE_BAD_PROV_TYPE)},
        {nullptr, 75, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET, DWORD(NTE_BAD_FLAGS)},
        {nullptr, 75, CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, DWORD(NTE_BAD_FLAGS)},
        {nullptr, 75, 0x100, DWORD(NTE_BAD_FLAGS)},
    };
    for (const Case& c : cases) {
        HCRYPTPROV h = 0xfeed;
        SetLastError(0);
        EXPECT_FALSE(CryptAcquireContextW(&h, u"x", c.provider, c.type, c.flags))
            << platform::Utf8FromWide(c.provider ? c.provider : u"(default)");
        EXPECT_EQ(GetLastError(), c.error)
            << platform::Utf8FromWide(c.provider ? c.provider : u"(default)");
        EXPECT_EQ(h, 0u);
    }
}

TEST_F(AcquireContext, SecondProviderRegisteredForReal) {
    RegisterEntry(u"Morvell Test Provider", 2, u"testcsp.dll");
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextW(&h, nullptr, u"Morvell Test Provider", PROV_RSA_SIG,
                                     CRYPT_VERIFYCONTEXT))
        << std::hex << GetLastError();
    DWORD type = 0, size = sizeof(type);
    ASSERT_TRUE(CryptGetProvParam(h, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &size, 0));
    EXPECT_EQ(type, DWORD(PROV_RSA_SIG));

    // Its SHA-1 is real: "abc".
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(h, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
    BYTE value[20];
    size = sizeof(value);
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0));
    EXPECT_EQ(ToHex(value, size), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_TRUE(CryptDestroyHash(hash));

    // The GOST provider is untouched by the second one and stays the type-75 default.
    HCRYPTPROV gost = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(gost, 0u);
    EXPECT_NE(gost, h);
    EXPECT_TRUE(CryptReleaseContext(gost, 0));
    EXPECT_TRUE(CryptReleaseContext(h, 0));
}

TEST_F(AcquireContext, ModuleStaysLoadedOnceChecked) {
    RegisterEntry(u"Morvell Test Provider", 2, u"testcsp.dll");
    ASSERT_EQ(GetModuleHandleW(u"testcsp.dll"), nullptr);
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextW(&h, nullptr, u"Morvell Test Provider", PROV_RSA_SIG,
                                     CRYPT_VERIFYCONTEXT));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(h, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptReleaseContext(h, 0));
    // The hash outlives the context's handle, and keeps the module mapped.
    EXPECT_NE(GetModuleHandleW(u"testcsp.dll"), nullptr);
    EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("a"), 1, 0));
    EXPECT_FALSE(CryptGetProvParam(h, PP_PROVTYPE, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_UID));
    EXPECT_TRUE(CryptDestroyHash(hash));
    // A checked provider stays loaded for the process: the next context uses the same module.
    HMODULE loaded = GetModuleHandleW(u"testcsp.dll");
    EXPECT_NE(loaded, nullptr);
    ASSERT_TRUE(CryptAcquireContextW(&h, nullptr, u"Morvell Test Provider", PROV_RSA_SIG,
                                     CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetModuleHandleW(u"testcsp.dll"), loaded);
    EXPECT_TRUE(CryptReleaseContext(h, 0));
}

using Handles = Sandbox;

TEST_F(Handles, ForgedStaleAndMixedHandlesFailCleanly) {
    HCRYPTPROV prov = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(prov, 0u);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411, 0, 0, &hash));
    HCRYPTHASH stale = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411, 0, 0, &stale));
    ASSERT_TRUE(CryptDestroyHash(stale));

    const ULONG_PTR forged = 0x12345678;
    HCRYPTKEY key = 0;
    DWORD size = 4;
    BYTE buffer[64] = {};
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"release forged", [&] { return CryptReleaseContext(forged, 0); }, DWORD(NTE_BAD_UID)},
        {"gen key on 0", [&] { return CryptGenKey(0, AT_SIGNATURE, 0, &key); },
         DWORD(ERROR_INVALID_HANDLE)},
        {"gen key forged", [&] { return CryptGenKey(forged, AT_SIGNATURE, 0, &key); },
         DWORD(NTE_BAD_UID)},
        {"hash as context", [&] { return CryptGenRandom(hash, 4, buffer); }, DWORD(NTE_BAD_UID)},
        {"context as hash", [&] { return CryptHashData(prov, buffer, 4, 0); }, DWORD(NTE_BAD_HASH)},
        {"stale hash", [&] { return CryptHashData(stale, buffer, 4, 0); }, DWORD(NTE_BAD_HASH)},
        {"destroy stale", [&] { return CryptDestroyHash(stale); }, DWORD(NTE_BAD_HASH)},
        {"destroy forged key", [&] { return CryptDestroyKey(forged); }, DWORD(NTE_BAD_KEY)},
        {"hash as key", [&] { return CryptGetKeyParam(hash, KP_ALGID, buffer, &size, 0); },
         DWORD(NTE_BAD_KEY)},
        {"verify forged key",
         [&] { return CryptVerifySignatureW(hash, buffer, 64, forged, nullptr, 0); },
         DWORD(NTE_BAD_KEY)},
        {"sign forged hash",
         [&] { return CryptSignHashW(forged, AT_SIGNATURE, nullptr, 0, buffer, &size); },
         DWORD(NTE_BAD_HASH)},
        {"null size", [&] { return CryptGetProvParam(prov, PP_NAME, buffer, nullptr, 0); },
         DWORD(ERROR_INVALID_PARAMETER)},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }

    // The valid handles are still fine after all that.
    EXPECT_TRUE(CryptHashData(hash, buffer, 4, 0));
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

TEST_F(Handles, AddRefNeedsAMatchingRelease) {
    HCRYPTPROV prov = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(prov, 0u);
    ASSERT_TRUE(CryptContextAddRef(prov, nullptr, 0));
    ASSERT_TRUE(CryptReleaseContext(prov, 0));
    BYTE random[8];
    EXPECT_TRUE(CryptGenRandom(prov, sizeof(random), random));  // one reference left
    ASSERT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_FALSE(CryptReleaseContext(prov, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_UID));
}

}  // namespace
}  // namespace provider_test
