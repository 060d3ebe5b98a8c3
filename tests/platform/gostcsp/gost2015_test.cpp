// The GOST R 34.12-2015 primitives under the provider: KDF_TREE against RFC 7836.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gost_kdf.h"

namespace gostcsp {
namespace {

std::vector<uint8_t> FromHex(std::string hex) {
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), v.size()); }

// RFC 7836 A.1.4 (R 50.1.113-2016): KDF_TREE_GOSTR3411_2012_256, two blocks.
TEST(KdfTree256, GivesTheRfc7836Example) {
    const auto key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto label = FromHex("26bdb878"), seed = FromHex("af21434145656378");
    std::vector<uint8_t> out(64);
    ASSERT_TRUE(KdfTree256(key.data(), key.size(), label.data(), label.size(), seed.data(),
                           seed.size(), out.data(), out.size()));
    EXPECT_EQ(Hex(out),
              "22b6837845c6bef65ea71672b265831086d3c76aebe6dae91cad51d83f79d16b"
              "074c9330599d7f8d712fca54392f4ddde93751206b3584c8f43f9e6dc51531f9");

    // L is part of every block: 32 bytes asked for are not the first half of 64.
    std::vector<uint8_t> half(32);
    ASSERT_TRUE(KdfTree256(key.data(), key.size(), label.data(), label.size(), seed.data(),
                           seed.size(), half.data(), half.size()));
    EXPECT_NE(Hex(half), Hex(out.data(), 32));
}

TEST(KdfTree256, RefusesLengthsOneCounterByteCannotNumber) {
    const uint8_t key[32] = {1};
    std::vector<uint8_t> out(255 * 32 + 1, 0xAA);
    EXPECT_FALSE(KdfTree256(key, sizeof key, nullptr, 0, nullptr, 0, out.data(), 0));
    EXPECT_FALSE(KdfTree256(key, sizeof key, nullptr, 0, nullptr, 0, out.data(), out.size()));
    // The longest length allowed is filled to its last byte.
    ASSERT_TRUE(KdfTree256(key, sizeof key, nullptr, 0, nullptr, 0, out.data(), 255 * 32));
    EXPECT_NE(Hex(out.data() + 254 * 32, 32), std::string(64, '0'));
    EXPECT_EQ(out.back(), 0xAA);
}

}  // namespace
}  // namespace gostcsp
