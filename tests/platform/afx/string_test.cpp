// CString: construction, search and edit, case, buffers, Format.
#include <afx.h>
#include <gtest/gtest.h>

namespace {

TEST(CString, ConstructsFromWideNarrowAndNull) {
    EXPECT_TRUE(CString(static_cast<LPCTSTR>(nullptr)).IsEmpty());
    EXPECT_EQ(CString(u"abc", 2), u"ab");
    EXPECT_EQ(CString(u'x', 3), u"xxx");
    EXPECT_EQ(CString("plain"), u"plain");
    CString s = u"abc";
    s += u"def";
    s += u'!';
    EXPECT_EQ(s.GetLength(), 7);
    EXPECT_EQ(_T("<") + s + _T(">"), u"<abcdef!>");
    EXPECT_TRUE(s == CString(u"abcdef!"));
    EXPECT_TRUE(s != u"abc");
}

TEST(CString, SearchAndSlicesStayInRange) {
    CString s = u"one,two,three";
    EXPECT_EQ(s.Find(u','), 3);
    EXPECT_EQ(s.Find(u',', 4), 7);
    EXPECT_EQ(s.Find(u"three"), 8);
    EXPECT_EQ(s.Find(u"four"), -1);
    EXPECT_EQ(s.Find(u',', 100), -1);
    EXPECT_EQ(s.ReverseFind(u','), 7);
    EXPECT_EQ(s.Left(3), u"one");
    EXPECT_EQ(s.Mid(4, 3), u"two");
    EXPECT_EQ(s.Mid(8), u"three");
    EXPECT_EQ(s.Right(5), u"three");
    EXPECT_EQ(s.Left(-1), u"");
    EXPECT_EQ(s.Left(100), s);
    EXPECT_EQ(s.Mid(100), u"");
    EXPECT_EQ(s.Mid(-5, 3), u"one");
    EXPECT_EQ(s.Right(100), s);
    EXPECT_EQ(s.GetAt(100), 0);
}

TEST(CString, ReplaceAndCase) {
    CString s = u"a-b-c";
    EXPECT_EQ(s.Replace(u"-", u"--"), 2);
    EXPECT_EQ(s, u"a--b--c");
    EXPECT_EQ(s.Replace(u'-', u'+'), 4);
    EXPECT_EQ(s, u"a++b++c");
    EXPECT_EQ(s.Replace(u"", u"x"), 0);
    CString r = u"Привет, World ё";
    r.MakeUpper();
    EXPECT_EQ(r, u"ПРИВЕТ, WORLD Ё");
    r.MakeLower();
    EXPECT_EQ(r, u"привет, world ё");
    EXPECT_EQ(CString(u"ABC").CompareNoCase(u"abc"), 0);
    CString t = u"  x y \r\n";
    EXPECT_EQ(t.Trim(), u"x y");
}

TEST(CString, BuffersKeepWhatWasWritten) {
    CString s;
    LPTSTR p = s.GetBuffer(10);
    std::char_traits<WCHAR>::copy(p, u"hello", 6);
    s.ReleaseBuffer();  // up to the terminator
    EXPECT_EQ(s, u"hello");
    p = s.GetBuffer(20);
    p[2] = u'L';
    s.ReleaseBuffer(3);
    EXPECT_EQ(s, u"heL");
    BSTR b = CString(u"a\0b", 3).AllocSysString();
    EXPECT_EQ(SysStringLen(b), 3u);
    SysFreeString(b);
}

TEST(CString, FormatConversions) {
    struct Case {
        CString got;
        const char16_t* want;
    };
    auto f = [](LPCTSTR fmt, auto... args) {
        CString s;
        s.Format(fmt, args...);
        return s;
    };
    const Case cases[] = {
        {f(u"%d|%i|%u", -5, 7, 4000000000u), u"-5|7|4000000000"},
        {f(u"%x|%X|%02x|%04x", 255, 255, 7, 0xbeef), u"ff|FF|07|beef"},
        {f(u"%02x", BYTE(0xA)), u"0a"},
        {f(u"%s and %ls", u"wide", CString(u"cstring")), u"wide and cstring"},
        {f(u"%hs", "narrow"), u"narrow"},
        {f(u"%c%c", u'О', u'K'), u"ОK"},
        {f(u"%5s|%-5s|", u"ab", u"cd"), u"   ab|cd   |"},
        {f(u"%.2f", 2.345), u"2.35"},
        {f(u"100%%"), u"100%"},
        {f(u"%s", static_cast<LPCTSTR>(nullptr)), u"(null)"},
        {f(u"%d %d", 1), u"1 0"},  // a missing argument reads as nothing, not as memory
        {f(u"%s", 42), u"42"},     // a mismatched one is written as itself
        {f(u"%q", 1), u"%q"},
        {f(u"%ld", 123456L), u"123456"},
        {f(u"%I64d", LONGLONG(-9000000000)), u"-9000000000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << std::string(
            c.want, c.want + std::char_traits<char16_t>::length(c.want));
}

}  // namespace
