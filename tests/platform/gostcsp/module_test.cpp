// The provider module itself: its signature resource, recomputed independently with libgcrypt,
// and its self-registration.
#include <gcrypt.h>

#include "provider_sandbox.h"

namespace provider_test {
namespace {

using ProviderModule = Sandbox;

TEST_F(ProviderModule, SignatureResourceIsTheDigestOfItsIdentity) {
    HRSRC res = FindResourceW(module_, MAKEINTRESOURCEW(666), RT_RCDATA);
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(SizeofResource(module_, res), 40u);
    const BYTE* bytes = static_cast<const BYTE*>(LockResource(LoadResource(module_, res)));
    ASSERT_NE(bytes, nullptr);

    std::string identity = "Morvell GOST R 34.10-2001 Cryptographic Service Provider";
    identity += std::string("\x00\x4b\x00\x00\x00\x01\x00\x00\x00", 9);  // 00, LE32(75), LE32(1)
    BYTE digest[32];
    gcry_md_hash_buffer(GCRY_MD_GOSTR3411_CP, digest, identity.data(), identity.size());
    std::vector<BYTE> expected = {'M', 'V', 'P', 'S', 1, 0, 0, 0};
    expected.insert(expected.end(), digest, digest + 32);
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + 40), expected);
}

TEST_F(ProviderModule, RegistrationIsIdempotentAndReversible) {
    auto call = [&](const char* name) {
        auto f =
            reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
        return f ? f() : E_FAIL;
    };
    ASSERT_EQ(call("DllRegisterServer"), S_OK);
    HKEY key = nullptr;
    std::u16string path = std::u16string(kProvidersKey) + u"\\" + kGostName;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    char16_t image[1024] = {};
    DWORD size = sizeof(image) - 2, type = 0;
    ASSERT_EQ(
        RegQueryValueExW(key, u"Image Path", nullptr, &type, reinterpret_cast<BYTE*>(image), &size),
        ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, DWORD(REG_SZ));
    // The full path of the module itself, so the registration works from any directory.
    char16_t self[1024] = {};
    DWORD n = GetModuleFileNameW(module_, self, 1024);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::u16string(image), std::u16string(self, n));
    EXPECT_EQ(image[0], u'/');

    ASSERT_EQ(call("DllUnregisterServer"), S_OK);
    DWORD error = 0;
    EXPECT_EQ(Acquire(nullptr, CRYPT_VERIFYCONTEXT, &error), 0u);
    EXPECT_EQ(error, DWORD(NTE_PROV_TYPE_NOT_DEF));
    HCRYPTPROV h = 0;
    EXPECT_FALSE(
        CryptAcquireContextW(&h, nullptr, kGostName, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), DWORD(NTE_KEYSET_NOT_DEF));

    ASSERT_EQ(call("DllRegisterServer"), S_OK);
    h = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    EXPECT_NE(h, 0u);
    CryptReleaseContext(h, 0);
}

}  // namespace
}  // namespace provider_test
