// BSTR layout: a 32-bit byte length before the characters and a terminator after them.
#include <gtest/gtest.h>
#include <oleauto.h>

#include <cstring>

namespace {

DWORD Prefix(BSTR b) {
    DWORD v;
    std::memcpy(&v, reinterpret_cast<const BYTE*>(b) - 4, 4);
    return v;
}

TEST(Bstr, LengthPrefixAndTerminatorWithEmbeddedNuls) {
    const OLECHAR text[] = {u'a', 0, u'b', 0, u'c'};
    BSTR b = SysAllocStringLen(text, 5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 5u);
    EXPECT_EQ(SysStringByteLen(b), 10u);
    EXPECT_EQ(Prefix(b), 10u);
    EXPECT_EQ(std::memcmp(b, text, sizeof text), 0);
    EXPECT_EQ(b[5], 0);
    SysFreeString(b);
}

TEST(Bstr, NullSourcesAndNullStrings) {
    BSTR b = SysAllocStringLen(nullptr, 3);  // room for three characters, terminated
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(b[3], 0);
    SysFreeString(b);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    BSTR empty = SysAllocString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], 0);
    SysFreeString(empty);
}

TEST(Bstr, OddByteLengthStillTerminated) {
    BSTR b = SysAllocStringByteLen("abc", 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringByteLen(b), 3u);
    EXPECT_EQ(SysStringLen(b), 1u);
    EXPECT_EQ(reinterpret_cast<const char*>(b)[3], 0);
    EXPECT_EQ(reinterpret_cast<const char*>(b)[4], 0);
    SysFreeString(b);
}

TEST(Bstr, ReallocFromItsOwnCharacters) {
    BSTR b = SysAllocString(u"hello world");
    ASSERT_TRUE(SysReAllocStringLen(&b, b + 6, 5));
    EXPECT_EQ(std::u16string(b, SysStringLen(b)), u"world");
    SysFreeString(b);
    EXPECT_FALSE(SysReAllocStringLen(nullptr, u"x", 1));
}

TEST(Bstr, ImpossibleLengthsFailCleanly) {
    EXPECT_EQ(SysAllocStringLen(u"x", 0xFFFFFFF0u), nullptr);
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

}  // namespace
