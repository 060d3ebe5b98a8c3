// Keys under a PIN, under the API: libgcrypt's Argon2id against RFC 9106 and (at the
// provider's own cost and length) against the reference library when it is installed, and the
// AES-256-GCM wrap refusing anything but its own key, row and bytes; secret buffers out of core
// dumps.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "curve_test_util.h"
#include "gost_math.h"
#include "key_wrap.h"

using curve_test::ToHex;

namespace gostcsp {
namespace {

// RFC 9106 5.3: Argon2id, t = 3, m = 32 KiB, p = 4, with secret and associated data.
TEST(KeyWrap, Argon2idGivesTheRfc9106Tag) {
    const std::vector<uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
    uint8_t tag[32];
    ASSERT_TRUE(Argon2id(KdfParams{3, 32, 4}, password.data(), password.size(), salt.data(),
                         salt.size(), secret.data(), secret.size(), ad.data(), ad.size(), tag,
                         sizeof tag));
    EXPECT_EQ(ToHex(tag, sizeof tag),
              "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// The provider's own parameters and its 64-byte output, against the reference implementation
// of the algorithm's authors (libargon2, when the machine has it).
TEST(KeyWrap, PinKeysAgreeWithTheReferenceArgon2id) {
    using RawHash = int (*)(uint32_t, uint32_t, uint32_t, const void*, size_t, const void*, size_t,
                            void*, size_t);
    void* lib = dlopen("libargon2.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) GTEST_SKIP() << "libargon2.so.1 is not installed";
    auto reference = reinterpret_cast<RawHash>(dlsym(lib, "argon2id_hash_raw"));
    ASSERT_NE(reference, nullptr);
    const uint8_t salt[kSaltSize] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                     0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    for (const std::string pin : {"1", "correct horse", "пароль-ПИН"}) {
        SCOPED_TRACE(pin.size());
        SecretBuffer buf(pin.size() + 1);
        std::memcpy(buf.data(), pin.data(), pin.size());
        SecretBuffer keys;
        ASSERT_TRUE(DerivePinKeys(kPinKdf, buf, pin.size(), salt, &keys));
        ASSERT_EQ(keys.size(), kKekSize + kCheckSize);
        uint8_t expected[64];
        ASSERT_EQ(reference(kPinKdf.t, kPinKdf.m_kib, kPinKdf.p, pin.data(), pin.size(), salt,
                            sizeof salt, expected, sizeof expected),
                  0);
        EXPECT_EQ(ToHex(keys.data(), keys.size()), ToHex(expected, sizeof expected));
    }
    dlclose(lib);
}

TEST(KeyWrap, ParametersOutsideTheBoundsAndAnEmptyPinDeriveNothing) {
    SecretBuffer pin(2);
    pin.data()[0] = '7';
    const uint8_t salt[kSaltSize] = {};
    SecretBuffer keys;
    for (const KdfParams& bad :
         {KdfParams{0, 65536, 1}, KdfParams{kMaxKdfPasses + 1, 65536, 1},
          KdfParams{1, kMaxKdfMemoryKiB + 1, 1}, KdfParams{1, 65536, 0}, KdfParams{1, 7, 1}}) {
        EXPECT_FALSE(DerivePinKeys(bad, pin, 1, salt, &keys))
            << bad.t << " " << bad.m_kib << " " << bad.p;
        EXPECT_TRUE(keys.empty());
    }
    EXPECT_FALSE(DerivePinKeys(KdfParams{1, 64, 1}, pin, 0, salt, &keys));
    EXPECT_TRUE(DerivePinKeys(KdfParams{1, 64, 1}, pin, 1, salt, &keys));
}

// A wrapped key opens with its own key-encryption key and binding only; any other byte of the
// wrap, key or binding gives a mismatch and no key.
TEST(KeyWrap, AWrapOpensOnlyWithItsKeyItsBindingAndItsBytes) {
    uint8_t kek[kKekSize], pub[64];
    for (size_t i = 0; i < sizeof kek; ++i) kek[i] = uint8_t(i * 7 + 1);
    for (size_t i = 0; i < sizeof pub; ++i) pub[i] = uint8_t(i);
    SecretBuffer d(kPrivateSize);
    for (size_t i = 0; i < kPrivateSize; ++i) d.data()[i] = uint8_t(0xa0 + i);
    const std::vector<uint8_t> ad = WrapAssociatedData("box", 2, "1.2.643.2.2.35.1", pub);
    uint8_t wrapped[kWrappedSize], again[kWrappedSize];
    ASSERT_TRUE(WrapPrivateKey(kek, ad, d, wrapped));
    ASSERT_TRUE(WrapPrivateKey(kek, ad, d, again));
    EXPECT_NE(ToHex(wrapped, kNonceSize), ToHex(again, kNonceSize)) << "a fresh nonce each time";
    EXPECT_EQ(ToHex(wrapped + kNonceSize, kPrivateSize).find(ToHex(d.data(), kPrivateSize)),
              std::string::npos);
    SecretBuffer out;
    ASSERT_EQ(UnwrapPrivateKey(kek, ad, wrapped, &out), Unwrap::kOk);
    EXPECT_EQ(ToHex(out.data(), out.size()), ToHex(d.data(), d.size()));

    uint8_t other_pub[64];
    std::memcpy(other_pub, pub, 64);
    other_pub[63] ^= 1;
    const struct {
        const char* what;
        std::vector<uint8_t> ad;
    } bindings[] = {
        {"container", WrapAssociatedData("box2", 2, "1.2.643.2.2.35.1", pub)},
        {"key spec", WrapAssociatedData("box", 1, "1.2.643.2.2.35.1", pub)},
        {"parameter set", WrapAssociatedData("box", 2, "1.2.643.2.2.36.0", pub)},
        {"public key", WrapAssociatedData("box", 2, "1.2.643.2.2.35.1", other_pub)},
    };
    for (const auto& b : bindings) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(UnwrapPrivateKey(kek, b.ad, wrapped, &out), Unwrap::kMismatch);
        EXPECT_TRUE(out.empty());
    }
    uint8_t other_kek[kKekSize];
    std::memcpy(other_kek, kek, sizeof kek);
    other_kek[0] ^= 0x80;
    EXPECT_EQ(UnwrapPrivateKey(other_kek, ad, wrapped, &out), Unwrap::kMismatch);
    for (size_t at : {size_t(0), kNonceSize, kNonceSize + kPrivateSize - 1, kWrappedSize - 1}) {
        SCOPED_TRACE(at);
        uint8_t bent[kWrappedSize];
        std::memcpy(bent, wrapped, sizeof bent);
        bent[at] ^= 0x01;
        EXPECT_EQ(UnwrapPrivateKey(kek, ad, bent, &out), Unwrap::kMismatch);
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace
}  // namespace gostcsp

namespace gostcsp {
namespace {

// VmFlags of the mapping that holds `p`, from /proc/self/smaps.
std::string MappingFlags(const void* p) {
    FILE* f = std::fopen("/proc/self/smaps", "r");
    if (!f) return "";
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    char line[512];
    bool inside = false;
    std::string flags;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long start = 0, end = 0;
        if (std::sscanf(line, "%lx-%lx ", &start, &end) == 2) {  // a mapping's first line
            inside = at >= start && at < end;
        } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
            flags = line + 8;
            break;
        }
    }
    std::fclose(f);
    return flags;
}

// Key material stays out of core dumps wherever it lives: in libgcrypt's secure pool, and in
// the pages of its own the buffer takes once the pool is full.
TEST(SecretBuffer, ItsPagesAreLeftOutOfCoreDumpsInThePoolAndBeyondIt) {
    InitCrypto();
    // libgcrypt's own allocations in the pool (a cipher's key schedule) lie on marked pages too,
    // however far from any buffer.
    void* own = gcry_malloc_secure(40000);
    ASSERT_NE(own, nullptr);
    {
        SecretBuffer first(32);
        EXPECT_NE(MappingFlags(own).find(" dd"), std::string::npos) << MappingFlags(own);
    }
    gcry_free(own);
    std::vector<SecretBuffer> held;
    bool saw_own_pages = false;
    for (int i = 0; i < 40 && !saw_own_pages; ++i) {
        held.emplace_back(4096);  // 40 x 4 KiB: more than the 64 KiB pool
        ASSERT_FALSE(held.back().empty());
        const std::string flags = MappingFlags(held.back().data());
        EXPECT_NE(flags.find(" dd"), std::string::npos) << i << ":" << flags;
        saw_own_pages = !gcry_is_secure(held.back().data());
    }
    EXPECT_TRUE(saw_own_pages) << "the pool never filled";
}

}  // namespace
}  // namespace gostcsp
