// Key containers in keys.db: creation, enumeration in the ANSI code page, deletion, key
// generation rules, the certificate kept with a key (also seen by another process), file mode.
#include <sys/stat.h>

#include <cstdio>

#include "provider_sandbox.h"

namespace provider_test {
namespace {

using Containers = Sandbox;

std::vector<BYTE> ExportPublic(HCRYPTKEY key) {
    DWORD size = 0;
    EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size));
    std::vector<BYTE> blob(size);
    EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size));
    return blob;
}

std::vector<BYTE> UserKeyBlob(HCRYPTPROV prov, DWORD spec) {
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(prov, spec, &key)) return {};
    std::vector<BYTE> blob = ExportPublic(key);
    CryptDestroyKey(key);
    return blob;
}

// Enumerate: every enumerated name, each call into a 10,000-byte buffer.
std::vector<std::string> Enumerate(HCRYPTPROV prov) {
    std::vector<std::string> names;
    std::vector<BYTE> buffer(10000);
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        DWORD size = DWORD(buffer.size());
        if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, buffer.data(), &size, flags)) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
            break;
        }
        EXPECT_EQ(buffer[size - 1], 0);
        names.emplace_back(reinterpret_cast<const char*>(buffer.data()));
    }
    return names;
}

std::string ProvString(HCRYPTPROV prov, DWORD param) {
    DWORD size = 0;
    if (!CryptGetProvParam(prov, param, nullptr, &size, 0)) return "error";
    std::vector<BYTE> buffer(size);
    if (!CryptGetProvParam(prov, param, buffer.data(), &size, 0)) return "error";
    return std::string(reinterpret_cast<const char*>(buffer.data()), size - 1);
}

TEST_F(Containers, NewKeysetOnAnExistingNameLeavesItUntouched) {
    HCRYPTPROV prov = Acquire(u"mine", CRYPT_NEWKEYSET);
    ASSERT_NE(prov, 0u);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 0, &key));
    std::vector<BYTE> before = ExportPublic(key);
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);

    DWORD error = 0;
    EXPECT_EQ(Acquire(u"mine", CRYPT_NEWKEYSET, &error), 0u);
    EXPECT_EQ(error, DWORD(NTE_EXISTS));

    prov = Acquire(u"mine", 0);
    ASSERT_NE(prov, 0u);
    EXPECT_EQ(UserKeyBlob(prov, AT_KEYEXCHANGE), before);
    // Generating again where a key exists is refused, never a silent replacement.
    EXPECT_FALSE(CryptGenKey(prov, AT_KEYEXCHANGE, 0, &key));
    EXPECT_EQ(GetLastError(), DWORD(NTE_EXISTS));
    EXPECT_EQ(UserKeyBlob(prov, AT_KEYEXCHANGE), before);
    CryptReleaseContext(prov, 0);
}

// A container left without a key by this process (its key generation failed, its context
// released) is made anew by the next CRYPT_NEWKEYSET of its name, as a long-lived host retries
// an enrolment; while a context still holds it, the name is taken.
TEST_F(Containers, EmptyContainerNoOneHoldsIsMadeAnewForItsName) {
    HCRYPTPROV first = Acquire(u"retry", CRYPT_NEWKEYSET);
    ASSERT_NE(first, 0u);
    DWORD error = 0;
    EXPECT_EQ(Acquire(u"retry", CRYPT_NEWKEYSET, &error), 0u);
    EXPECT_EQ(error, DWORD(NTE_EXISTS));
    CryptReleaseContext(first, 0);

    HCRYPTPROV again = Acquire(u"retry", CRYPT_NEWKEYSET);
    ASSERT_NE(again, 0u);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(again, AT_KEYEXCHANGE, 0, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(again, 0);
    // With its key it is whole: the name is taken for good.
    EXPECT_EQ(Acquire(u"retry", CRYPT_NEWKEYSET, &error), 0u);
    EXPECT_EQ(error, DWORD(NTE_EXISTS));
    HCRYPTPROV verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    EXPECT_EQ(Enumerate(verify), (std::vector<std::string>{"\\\\.\\PROFILE\\retry"}));
    CryptReleaseContext(verify, 0);
}

TEST_F(Containers, EnumerationInTheAnsiCodePageWithTheReaderPrefix) {
    for (const char16_t* name : {u"first", u"Ключи", u"third"}) {
        HCRYPTPROV prov = Acquire(name, CRYPT_NEWKEYSET);
        ASSERT_NE(prov, 0u);
        CryptReleaseContext(prov, 0);
    }
    HCRYPTPROV verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(verify, 0u);
    // Creation order; windows-1251 bytes for the Cyrillic name.
    EXPECT_EQ(Enumerate(verify), (std::vector<std::string>{"\\\\.\\PROFILE\\first",
                                                           "\\\\.\\PROFILE\\\xca\xeb\xfe\xf7\xe8",
                                                           "\\\\.\\PROFILE\\third"}));
    setenv("MORVELL_CODEPAGE", "65001", 1);
    EXPECT_EQ(Enumerate(verify).at(1), "\\\\.\\PROFILE\\Ключи");
    setenv("MORVELL_CODEPAGE", "1251", 1);

    // A buffer too small reports the size and does not move on.
    BYTE small[8];
    DWORD size = sizeof(small);
    EXPECT_FALSE(CryptGetProvParam(verify, PP_ENUMCONTAINERS, small, &size, CRYPT_FIRST));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(size, DWORD(sizeof("\\\\.\\PROFILE\\first")));
    std::vector<BYTE> buffer(size);
    ASSERT_TRUE(CryptGetProvParam(verify, PP_ENUMCONTAINERS, buffer.data(), &size, CRYPT_NEXT));
    EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "\\\\.\\PROFILE\\first");
    CryptReleaseContext(verify, 0);

    // The enumerated form opens the same container; the name is what follows the last "\".
    HCRYPTPROV prov = Acquire(u"\\\\.\\PROFILE\\Ключи", 0);
    ASSERT_NE(prov, 0u);
    EXPECT_EQ(ProvString(prov, PP_CONTAINER), "\xca\xeb\xfe\xf7\xe8");
    EXPECT_EQ(ProvString(prov, PP_UNIQUE_CONTAINER), "\\\\.\\PROFILE\\\xca\xeb\xfe\xf7\xe8");
    CryptReleaseContext(prov, 0);
}

TEST_F(Containers, DeleteAndBadNames) {
    HCRYPTPROV prov = Acquire(u"gone", CRYPT_NEWKEYSET);
    ASSERT_NE(prov, 0u);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    ASSERT_NE(Acquire(u"kept", CRYPT_NEWKEYSET), 0u);

    HCRYPTPROV deleted = 0xfeed;
    ASSERT_TRUE(
        CryptAcquireContextW(&deleted, u"gone", nullptr, PROV_GOST_2001_DH, CRYPT_DELETEKEYSET));
    EXPECT_EQ(deleted, 0u);

    struct Case {
        const char16_t* name;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {u"gone", 0, DWORD(NTE_KEYSET_NOT_DEF)},
        {u"gone", CRYPT_DELETEKEYSET, DWORD(NTE_KEYSET_NOT_DEF)},
        {u"never", 0, DWORD(NTE_KEYSET_NOT_DEF)},
        {u"a\\b", CRYPT_NEWKEYSET, DWORD(NTE_BAD_KEYSET_PARAM)},
        {u"", CRYPT_NEWKEYSET, DWORD(NTE_BAD_KEYSET_PARAM)},
        {nullptr, 0, DWORD(NTE_BAD_KEYSET_PARAM)},
        {u"kept", CRYPT_MACHINE_KEYSET, DWORD(NTE_BAD_FLAGS)},
    };
    for (const Case& c : cases) {
        DWORD error = 0;
        EXPECT_EQ(Acquire(c.name, c.flags, &error), 0u);
        EXPECT_EQ(error, c.error) << (c.name ? platform::Utf8FromWide(c.name) : "(null)");
    }

    HCRYPTPROV verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    EXPECT_EQ(Enumerate(verify), (std::vector<std::string>{"\\\\.\\PROFILE\\kept"}));
    CryptReleaseContext(verify, 0);
    // A new container of the old name starts empty.
    prov = Acquire(u"gone", CRYPT_NEWKEYSET);
    ASSERT_NE(prov, 0u);
    EXPECT_FALSE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    EXPECT_EQ(GetLastError(), DWORD(NTE_NO_KEY));
    CryptReleaseContext(prov, 0);
}

TEST_F(Containers, GenKeyAlgorithmsAndFlags) {
    HCRYPTPROV prov = Acquire(u"gen", CRYPT_NEWKEYSET);
    ASSERT_NE(prov, 0u);
    HCRYPTPROV verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(verify, 0u);
    struct Case {
        HCRYPTPROV prov;
        ALG_ID alg;
        DWORD flags;
        DWORD error;  // 0: succeeds
        ALG_ID key_alg;
    } cases[] = {
        {prov, 3, 0, DWORD(NTE_BAD_ALGID), 0},
        // Agreement keys come from importing a peer's key, never from CryptGenKey.
        {prov, CALG_PRO_EXPORT, 0, DWORD(NTE_BAD_ALGID), 0},
        {prov, AT_SIGNATURE, 1024u << 16, DWORD(NTE_BAD_FLAGS), 0},
        {prov, AT_SIGNATURE, 256u << 16, DWORD(NTE_BAD_FLAGS), 0},
        {prov, AT_SIGNATURE, CRYPT_CREATE_SALT, DWORD(NTE_BAD_FLAGS), 0},
        {prov, AT_SIGNATURE, CRYPT_ARCHIVABLE, DWORD(NTE_BAD_FLAGS), 0},
        {verify, AT_SIGNATURE, 0, DWORD(NTE_BAD_KEYSET), 0},
        {prov, CALG_GR3410EL, 512u << 16 | CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED, 0,
         CALG_GR3410EL},
        {prov, AT_SIGNATURE, 0, DWORD(NTE_EXISTS), 0},
        {prov, CALG_DH_EL_SF, 0, 0, CALG_DH_EL_SF},
        {prov, AT_KEYEXCHANGE, 0, DWORD(NTE_EXISTS), 0},
    };
    for (const Case& c : cases) {
        HCRYPTKEY key = 0;
        BOOL ok = CryptGenKey(c.prov, c.alg, c.flags, &key);
        if (c.error) {
            EXPECT_FALSE(ok) << std::hex << c.alg << " " << c.flags;
            EXPECT_EQ(GetLastError(), c.error) << std::hex << c.alg << " " << c.flags;
            continue;
        }
        ASSERT_TRUE(ok) << std::hex << c.alg << " " << GetLastError();
        DWORD value = 0, size = sizeof(value);
        ASSERT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&value), &size, 0));
        EXPECT_EQ(value, c.key_alg);
        ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&value), &size, 0));
        EXPECT_EQ(value, 512u);
        CryptDestroyKey(key);
    }
    // The two keys of a container are different key pairs.
    std::vector<BYTE> signature = UserKeyBlob(prov, AT_SIGNATURE);
    std::vector<BYTE> exchange = UserKeyBlob(prov, AT_KEYEXCHANGE);
    ASSERT_EQ(signature.size(), 100u);
    ASSERT_EQ(exchange.size(), 100u);
    EXPECT_NE(std::vector<BYTE>(signature.begin() + 36, signature.end()),
              std::vector<BYTE>(exchange.begin() + 36, exchange.end()));
    CryptReleaseContext(verify, 0);
    CryptReleaseContext(prov, 0);
}

TEST_F(Containers, ProviderParameters) {
    HCRYPTPROV prov = Acquire(u"params", CRYPT_NEWKEYSET);
    ASSERT_NE(prov, 0u);
    EXPECT_EQ(ProvString(prov, PP_NAME),
              "Morvell GOST R 34.10-2001 Cryptographic Service Provider");
    EXPECT_EQ(ProvString(prov, PP_CONTAINER), "params");
    struct {
        DWORD param;
        DWORD value;
    } dwords[] = {{PP_KEYSPEC, AT_KEYEXCHANGE | AT_SIGNATURE},
                  {PP_PROVTYPE, 75},
                  {PP_IMPTYPE, CRYPT_IMPL_SOFTWARE},
                  {PP_VERSION, 0x0100}};
    for (auto [param, expected] : dwords) {
        DWORD value = 0, size = 0;
        ASSERT_TRUE(CryptGetProvParam(prov, param, nullptr, &size, 0));
        EXPECT_EQ(size, 4u);
        ASSERT_TRUE(CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(&value), &size, 0));
        EXPECT_EQ(value, expected) << param;
    }
    BYTE small[4];
    DWORD size = sizeof(small);
    EXPECT_FALSE(CryptGetProvParam(prov, PP_NAME, small, &size, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(size, DWORD(sizeof("Morvell GOST R 34.10-2001 Cryptographic Service Provider")));
    EXPECT_FALSE(CryptGetProvParam(prov, 999, small, &size, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_TYPE));
    CryptReleaseContext(prov, 0);
}

TEST_F(Containers, CertificateKeptWithTheKeyAcrossProcesses) {
    HCRYPTPROV prov = Acquire(u"holder", CRYPT_NEWKEYSET);
    ASSERT_NE(prov, 0u);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 0, &key));
    DWORD size = 0;
    EXPECT_FALSE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_NOT_FOUND));

    // A 260-byte DER SEQUENCE (long-form length) followed by bytes that are not part of it.
    std::vector<BYTE> der = {0x30, 0x82, 0x01, 0x00};
    for (int i = 0; i < 256; ++i) der.push_back(BYTE(i));
    std::vector<BYTE> buffer = der;
    buffer.insert(buffer.end(), {0xde, 0xad});
    ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, buffer.data(), 0))
        << std::hex << GetLastError();
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
    std::vector<BYTE> got(size);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, got.data(), &size, 0));
    EXPECT_EQ(got, der);

    BYTE not_der[] = {0x04, 0x02, 0x00, 0x00};
    EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, not_der, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_DATA));
    EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, nullptr, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);

    // Another process, opening the container by name, reads the same certificate; the
    // signature key, which has none, reports no key.
    auto probe = [](const char* spec) {
        std::string command = std::string(GOSTCSP_PROBE) + " holder " + spec;
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char chunk[512];
        while (pipe && fgets(chunk, sizeof(chunk), pipe)) out += chunk;
        if (pipe) pclose(pipe);
        return out;
    };
    EXPECT_EQ(probe("1"), ToHex(der) + "\n");
    EXPECT_EQ(probe("2"), "error 8009000d\n");
}

TEST_F(Containers, KeysFileIsPrivate) {
    HCRYPTPROV prov = Acquire(u"private", CRYPT_NEWKEYSET);
    ASSERT_NE(prov, 0u);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);

    std::string path = home_ + "/keys.db";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Opened up to others, the file is refused rather than used.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    DWORD error = 0;
    EXPECT_EQ(Acquire(u"private", 0, &error), 0u);
    EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace provider_test
