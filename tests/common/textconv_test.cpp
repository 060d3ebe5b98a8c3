// Text conversions through the platform's code pages (MORVELL_CODEPAGE is the thread's ANSI
// code page), and XML escaping.
#include "common/TextConv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "common/ScriptData.h"

namespace {

std::u16string Str(const CString& s) {
    return std::u16string(static_cast<LPCTSTR>(s), s.GetLength());
}

// The narrow result as bytes; "<none>" for none.
std::string Narrow(const CString& s) {
    auto narrow = AnsiFromWide(s);
    return narrow ? std::string(narrow.get()) : std::string("<none>");
}

class CodePage {
public:
    explicit CodePage(const char* cp) {
        if (const char* old = std::getenv("MORVELL_CODEPAGE")) m_Old = old, m_Had = true;
        setenv("MORVELL_CODEPAGE", cp, 1);
    }
    ~CodePage() {
        m_Had ? setenv("MORVELL_CODEPAGE", m_Old.c_str(), 1) : unsetenv("MORVELL_CODEPAGE");
    }

private:
    std::string m_Old;
    bool m_Had = false;
};

const char16_t kCyrillic[] = u"Привет, Ёжик №5";
const char kCyrillic1251[] =
    "\xcf\xf0\xe8\xe2\xe5\xf2, \xa8\xe6\xe8\xea \xb9"
    "5";
const char kCyrillicUtf8[] =
    "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\x81\xd0\xb6\xd0\xb8\xd0\xba "
    "\xe2\x84\x96"
    "5";

TEST(common_TextConv, Windows1251RoundTrip) {
    CodePage cp("1251");
    EXPECT_EQ(Narrow(CString(kCyrillic)), kCyrillic1251);
    EXPECT_EQ(Str(WideFromAnsi(kCyrillic1251)), kCyrillic);
    // Missing from windows-1251: a Latin letter goes to its base letter, a CJK one to "?".
    EXPECT_EQ(Narrow(CString(u"Caf\u00e9 \u0101 \u4e2d")), "Cafe a ?");
}

TEST(common_TextConv, Utf8AsTheThreadCodePage) {
    CodePage cp("65001");
    EXPECT_EQ(Narrow(CString(kCyrillic)), kCyrillicUtf8);
    EXPECT_EQ(Str(WideFromAnsi(kCyrillicUtf8)), kCyrillic);
    // The output is 2 × (characters + 1) bytes: three-byte characters overflow it and the
    // conversion gives none, as the handlers then treat a missing text.
    EXPECT_EQ(Narrow(CString(u"\u4e2da")),
              "\xe4\xb8\xad"
              "a");                                         // 5 bytes into 6
    EXPECT_EQ(Narrow(CString(u"\u4e2d\u4e2d")), "<none>");  // 7 bytes into 6
}

TEST(common_TextConv, EdgesOfTheNarrowForms) {
    CodePage cp("1251");
    EXPECT_EQ(Narrow(CString()), "");
    // The conversion runs to the first NUL.
    EXPECT_EQ(Narrow(CString(u"ab\0cd", 5)), "ab");
    EXPECT_EQ(Str(WideFromAnsi(nullptr)), u"");
    EXPECT_EQ(Str(WideFromAnsi("")), u"");
    EXPECT_EQ(Str(WideFromAnsi("\t\t<Certificate>")), u"\t\t<Certificate>");
}

// Base64 text from a script with characters the code page lacks: they arrive as "?", which the
// decoder skips.
TEST(common_TextConv, NonAsciiInBase64TextIsSkipped) {
    CodePage cp("1251");
    auto narrow = AnsiFromWide(CString(u"QU\u4e2dJ\u3000D"));
    ASSERT_TRUE(narrow);
    BYTE out[8];
    int cap = sizeof out;
    ASSERT_TRUE(Base64Decode(narrow.get(), static_cast<int>(std::strlen(narrow.get())), out, &cap));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), cap), "ABC");
}

TEST(common_TextConv, WideFromUtf8IgnoresTheThreadCodePage) {
    CodePage cp("1251");
    const struct {
        const char* what;
        std::string bytes;
        std::u16string wide;
    } cases[] = {
        {"Cyrillic", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd", u"Иван"},
        {"a surrogate pair", "a\xf0\x9f\x98\x80", u"a\U0001F600"},
        {"ends at a zero byte", std::string("ab\0cd", 5), u"ab"},
        {"invalid bytes",
         "a\xff"
         "b",
         u"a\ufffdb"},
        {"empty", "", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Str(WideFromUtf8(reinterpret_cast<const BYTE*>(c.bytes.data()),
                                   static_cast<int>(c.bytes.size()))),
                  c.wide);
    }
    EXPECT_EQ(Str(WideFromUtf8(nullptr, 4)), u"");
    EXPECT_EQ(Str(WideFromUtf8(reinterpret_cast<const BYTE*>("abc"), -1)), u"");
    // The count bounds the input.
    EXPECT_EQ(Str(WideFromUtf8(reinterpret_cast<const BYTE*>("abcdef"), 3)), u"abc");
}

TEST(common_XmlEscape, ReplacesTheFourCharacters) {
    const struct {
        std::u16string in, out;
    } cases[] = {
        {u"a<b&c>d", u"a&lt;b&amp;c&gt;d"},
        {u"say \"hi\" it's", u"say &quot;hi&quot; it's"},
        {u"&lt;", u"&amp;lt;"},
        {u"&&\"\"<<>>", u"&amp;&amp;&quot;&quot;&lt;&lt;&gt;&gt;"},
        {u"", u""},
        {u"ООО \"Ромашка\"\t\r\n\x01", u"ООО &quot;Ромашка&quot;\t\r\n\x01"},
        {u"no change", u"no change"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        EXPECT_EQ(Str(XmlEscape(CString(c.in.c_str(), static_cast<int>(c.in.size())))), c.out);
    }
}

}  // namespace

// DecodeBase64Text finds the text's end four units at a time: every length at every alignment,
// a NUL inside, and non-ASCII text (the converting path) give what the codec gives.
TEST(common_ScriptData, DecodeBase64TextAtEveryLengthAndAlignment) {
    CodePage cp("1251");
    const std::u16string full = u"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=";  // A…Z
    for (size_t n = 0; n <= full.size(); ++n) {
        for (size_t shift = 0; shift < 4; ++shift) {
            std::vector<char16_t> buffer(shift + n + 1, u'\0');
            std::copy(full.begin(), full.begin() + ptrdiff_t(n), buffer.begin() + ptrdiff_t(shift));
            std::vector<BYTE> got;
            ASSERT_TRUE(DecodeBase64Text(buffer.data() + shift, &got));
            const std::string narrow(full.begin(), full.begin() + ptrdiff_t(n));
            std::vector<BYTE> want(n);
            int cap = int(n);
            ASSERT_TRUE(Base64Decode(narrow.data(), int(n), want.data(), &cap));
            want.resize(size_t(cap));
            EXPECT_EQ(got, want) << n << " at " << shift;
        }
    }
    std::vector<BYTE> got;
    ASSERT_TRUE(DecodeBase64Text(u"QUJD\0REVG", &got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "ABC");
    ASSERT_TRUE(DecodeBase64Text(u"QU\u4e2dJ\u3000D", &got));  // converted: the CJK become "?"
    EXPECT_EQ(std::string(got.begin(), got.end()), "ABC");
}
