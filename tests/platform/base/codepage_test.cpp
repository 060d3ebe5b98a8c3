// Code pages: the single-byte tables against an independent converter (glibc iconv),
// best fit and the default character, the thread code page from MORVELL_CODEPAGE, UTF-8
// with surrogates and ill-formed input, size queries and short buffers.
#include <iconv.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base_test_util.h"
#include "platform_utf.h"

namespace {

std::string ToBytes(UINT cp, const std::u16string& s, DWORD flags = 0, const char* def = nullptr,
                    BOOL* used = nullptr) {
    int n = WideCharToMultiByte(cp, flags, s.data(), (int)s.size(), nullptr, 0, def, used);
    std::string out(n, '\0');
    if (n == 0) return out;
    int m = WideCharToMultiByte(cp, flags, s.data(), (int)s.size(), out.data(), n, def, used);
    EXPECT_EQ(m, n);
    return out;
}

std::u16string ToWide(UINT cp, const std::string& s, DWORD flags = 0) {
    int n = MultiByteToWideChar(cp, flags, s.data(), (int)s.size(), nullptr, 0);
    std::u16string out(n, u'\0');
    if (n == 0) return out;
    int m = MultiByteToWideChar(cp, flags, s.data(), (int)s.size(), out.data(), n);
    EXPECT_EQ(m, n);
    return out;
}

// What glibc makes of one byte in a code page; 0 when it has no character for it.
char16_t IconvChar(const char* page, unsigned char byte) {
    iconv_t cd = iconv_open("UTF-16LE", page);
    if (cd == (iconv_t)-1) return 0;
    char in[1] = {static_cast<char>(byte)};
    char out[8] = {};
    char* ip = in;
    char* op = out;
    size_t il = 1, ol = sizeof out;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == (size_t)-1 || op - out != 2) return 0;
    return static_cast<char16_t>(static_cast<unsigned char>(out[0]) |
                                 static_cast<unsigned char>(out[1]) << 8);
}

TEST(CodePage, SingleByteTablesAgreeWithIconvAndRoundTrip) {
    struct Page {
        UINT cp;
        const char* iconv_name;
    } pages[] = {{1251, "CP1251"}, {1252, "CP1252"}, {866, "CP866"}};
    for (const Page& p : pages) {
        SCOPED_TRACE(p.cp);
        std::string all;
        for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
        const std::u16string wide = ToWide(p.cp, all);
        ASSERT_EQ(wide.size(), all.size());
        int compared = 0;
        for (int b = 0x80; b < 256; ++b) {
            const char16_t ref = IconvChar(p.iconv_name, static_cast<unsigned char>(b));
            if (ref == 0) continue;  // a hole in the page: glibc has no character for it
            EXPECT_EQ(wide[b - 1], ref) << "byte " << std::hex << b;
            ++compared;
        }
        EXPECT_GT(compared, 100);
        // Every byte, holes included, comes back as itself.
        BOOL used = TRUE;
        EXPECT_EQ(ToBytes(p.cp, wide, 0, nullptr, &used), all);
        EXPECT_FALSE(used);
    }
}

TEST(CodePage, CyrillicIn1251) {
    const std::u16string text = u"Съешь же ещё этих мягких французских булок, № 5 — ЁЖИК";
    const std::string bytes = ToBytes(1251, text);
    EXPECT_EQ(bytes.substr(0, 4), "\xD1\xFA\xE5\xF8");
    EXPECT_NE(bytes.find("\xB8"), std::string::npos);  // ё
    EXPECT_NE(bytes.find("\xB9"), std::string::npos);  // №
    EXPECT_NE(bytes.find("\x97"), std::string::npos);  // em dash
    EXPECT_NE(bytes.find("\xA8\xC6\xC8\xCA"), std::string::npos);
    EXPECT_EQ(ToWide(1251, bytes), text);
}

TEST(CodePage, BestFitDefaultCharAndUsedFlag) {
    struct Case {
        UINT cp;
        DWORD flags;
        std::u16string in;
        const char* def;
        std::string out;
        bool used;
    } cases[] = {
        {1251, 0, u"café", nullptr, "cafe", false},
        {1251, WC_NO_BEST_FIT_CHARS, u"café", nullptr, "caf?", true},
        {1251, WC_NO_BEST_FIT_CHARS, u"café", "#", "caf#", true},
        {1251, 0, u"Łódź Straße", nullptr, "Lodz Stra?e", true},
        {1251, 0, u"中", "*", "*", true},
        {1252, 0, u"Жук", nullptr, "???", true},
        {1252, 0, u"naïve", nullptr, "na\xEFve", false},  // 1252 has its own ï
        {20127, 0, u"“q” ‘s’ a–b—c… d\u00A0e", nullptr, "\"q\" 's' a-b-c. d e", false},
        {866, 0, u"«x» ё", nullptr, "<x> \xF1", false},
        {1251, 0, std::u16string(1, u'\xD800') + u"x", nullptr, "?x", true},  // lone surrogate
        {1251, 0, u"😀", nullptr, "??", true},  // a pair is two units the page lacks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U(c.in) + " in " + std::to_string(c.cp));
        BOOL used = !c.used;
        EXPECT_EQ(ToBytes(c.cp, c.in, c.flags, c.def, &used), c.out);
        EXPECT_EQ(used != FALSE, c.used);
    }
}

TEST(CodePage, ThreadCodePageFollowsEnvironment) {
    const std::u16string e = u"é";
    struct Case {
        const char* env;
        UINT acp;
        std::string bytes;
    } cases[] = {
        {nullptr, 1251, "e"},           {"1251", 1251, "e"}, {"1252", 1252, "\xE9"},
        {"65001", CP_UTF8, "\xC3\xA9"}, {"866", 866, "e"},   {"20127", 20127, "e"},
        {"bogus", 1251, "e"},           {"1250", 1251, "e"}, {"", 1251, "e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        ScopedEnv env("MORVELL_CODEPAGE", c.env);
        EXPECT_EQ(GetACP(), c.acp);
        EXPECT_EQ(ToBytes(CP_THREAD_ACP, e), c.bytes);
        EXPECT_EQ(ToBytes(CP_ACP, e), c.bytes);
        EXPECT_EQ(ToWide(CP_THREAD_ACP, c.bytes),
                  c.acp == 1251 || c.acp == 866 || c.acp == 20127 ? u"e" : e);
    }
}

TEST(CodePage, Utf8SurrogatePairs) {
    const std::u16string s = u"a😀Ж€";
    const std::string u8 = ToBytes(CP_UTF8, s);
    EXPECT_EQ(u8, "a\xF0\x9F\x98\x80\xD0\x96\xE2\x82\xAC");
    EXPECT_EQ(ToWide(CP_UTF8, u8), s);
    // Largest scalar value.
    EXPECT_EQ(ToWide(CP_UTF8, "\xF4\x8F\xBF\xBF"), std::u16string(u"\xDBFF\xDFFF"));
}

TEST(CodePage, Utf8IllFormedInput) {
    const std::u16string R(1, u'\xFFFD');
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"\x80", R},                                  // lone continuation byte
        {"\xC0\xAF", R + R},                          // overlong "/" (C0 never starts)
        {"\xE0\x80\x80", R + R + R},                  // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},                  // an encoded surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},          // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", R + R + R + R + R},  // five-byte form
        {"a\xE2\x82z", u"a" + R + u"z"},              // truncated in the middle: one U+FFFD
        {"\xF0\x9F\x98", R},                          // truncated at the end
        {"\xFF\xFE", R + R},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(ToWide(CP_UTF8, c.in), c.out);
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.in.data(), (int)c.in.size(),
                                      nullptr, 0),
                  0);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
    }
    // Unpaired surrogates on the way out.
    const std::u16string lone = std::u16string(u"x") + u'\xDC00' + u'\xD800';
    EXPECT_EQ(ToBytes(CP_UTF8, lone), "x\xEF\xBF\xBD\xEF\xBF\xBD");
    char buf[16];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), (int)lone.size(), buf,
                                  16, nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
}

TEST(Utf, EachPolicyOnBadInput) {
    using platform::utf::OnBad;
    const std::u16string R(1, u'\xFFFD');
    const std::string r8 = "\xEF\xBF\xBD";
    struct From8 {
        std::string in;
        std::u16string replaced;  // kRefuse refuses each but the first
    } from8[] = {
        {"a\xD0\x96\xF0\x9F\x98\x80", u"aЖ😀"},
        {"a\xE2\x82z", u"a" + R + u"z"},
        {"\xC0\xAF", R + R},
        {"\xED\xA0\x80", R + R + R},
        {"\xF0\x9F\x98", R},
    };
    for (size_t i = 0; i < std::size(from8); ++i) {
        SCOPED_TRACE(testing::PrintToString(from8[i].in));
        std::u16string out = u"kept";
        EXPECT_TRUE(platform::utf::Utf16FromUtf8(from8[i].in, OnBad::kReplace, &out));
        EXPECT_EQ(out, from8[i].replaced);
        out = u"kept";
        EXPECT_EQ(platform::utf::Utf16FromUtf8(from8[i].in, OnBad::kRefuse, &out), i == 0);
        EXPECT_EQ(out, i == 0 ? from8[i].replaced : u"kept");
    }
    const char16_t hi = 0xD800, lo = 0xDC00;
    struct From16 {
        std::u16string in;
        std::string replaced;
        size_t bad_at;  // under kRefuse; npos: accepted
    } from16[] = {
        {std::u16string(u"x") + hi + lo, "x\xF0\x90\x80\x80", std::string::npos},
        {std::u16string(u"x") + lo + hi, "x" + r8 + r8, 1},
        {std::u16string(u"xy") + hi, "xy" + r8, 2},
        {std::u16string(u"x") + hi + hi + lo, "x" + r8 + "\xF0\x90\x80\x80", 1},
        {std::u16string(u"Жx") + hi + u"y", "\xD0\x96x" + r8 + "y", 2},
    };
    for (const From16& c : from16) {
        SCOPED_TRACE(c.bad_at);
        std::string out;
        EXPECT_TRUE(platform::utf::Utf8FromUtf16(c.in, OnBad::kReplace, &out));
        EXPECT_EQ(out, c.replaced);
        size_t bad = 99;
        EXPECT_EQ(platform::utf::Utf8FromUtf16(c.in, OnBad::kRefuse, &out, &bad),
                  c.bad_at == std::string::npos);
        EXPECT_EQ(bad, c.bad_at == std::string::npos ? 99 : c.bad_at);
    }
}

TEST(CodePage, SizesTerminatorAndShortBuffers) {
    // -1 counts the terminator and writes it.
    EXPECT_EQ(WideCharToMultiByte(1251, 0, u"Жук", -1, nullptr, 0, nullptr, nullptr), 4);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xD0\x96z", -1, nullptr, 0), 3);
    char out[8];
    std::memset(out, 'X', sizeof out);
    ASSERT_EQ(WideCharToMultiByte(1251, 0, u"Жук", -1, out, 4, nullptr, nullptr), 4);
    EXPECT_EQ(std::string(out, 5), std::string("\xC6\xF3\xEA\0X", 5));

    struct Case {
        UINT cp;
        std::u16string in;
        int cap;  // one short of what is needed
    } cases[] = {
        {1251, u"Жук", 2}, {CP_UTF8, u"жж", 3}, {CP_UTF8, u"a😀", 4}, {CP_UTF8, u"abc", 0 + 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(U(c.in));
        std::memset(out, 'X', sizeof out);
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(c.cp, 0, c.in.data(), (int)c.in.size(), out, c.cap, nullptr,
                                      nullptr),
                  0);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        for (size_t i = c.cap; i < sizeof out; ++i)
            EXPECT_EQ(out[i], 'X') << "wrote past the buffer at " << i;
    }
    WCHAR wout[4] = {u'X', u'X', u'X', u'X'};
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, wout, 1),
              0);  // a pair needs 2
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(wout[1], u'X');
    EXPECT_EQ(MultiByteToWideChar(1251, 0, "abc", 3, wout, 2), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(wout[2], u'X');
}

TEST(CodePage, BadArguments) {
    char out[8];
    WCHAR wout[8];
    BOOL used;
    struct Case {
        const char* what;
        std::function<int()> call;
        DWORD error;
    } cases[] = {
        {"null input",
         [&] { return WideCharToMultiByte(1251, 0, nullptr, 3, out, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"empty input",
         [&] { return WideCharToMultiByte(1251, 0, u"a", 0, out, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"length -2",
         [&] { return WideCharToMultiByte(1251, 0, u"a", -2, out, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"null output",
         [&] { return WideCharToMultiByte(1251, 0, u"a", 1, nullptr, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"unknown page",
         [&] { return WideCharToMultiByte(1250, 0, u"a", 1, out, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"utf-8 used flag",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, 8, nullptr, &used); },
         ERROR_INVALID_PARAMETER},
        {"utf-8 best fit",
         [&] {
             return WideCharToMultiByte(CP_UTF8, WC_NO_BEST_FIT_CHARS, u"a", 1, out, 8, nullptr,
                                        nullptr);
         },
         ERROR_INVALID_FLAGS},
        {"unknown flag",
         [&] { return WideCharToMultiByte(1251, 0x10000, u"a", 1, out, 8, nullptr, nullptr); },
         ERROR_INVALID_FLAGS},
        {"mb null input", [&] { return MultiByteToWideChar(1251, 0, nullptr, 3, wout, 8); },
         ERROR_INVALID_PARAMETER},
        {"mb empty input", [&] { return MultiByteToWideChar(1251, 0, "a", 0, wout, 8); },
         ERROR_INVALID_PARAMETER},
        {"mb null output", [&] { return MultiByteToWideChar(1251, 0, "a", 1, nullptr, 8); },
         ERROR_INVALID_PARAMETER},
        {"mb mac page", [&] { return MultiByteToWideChar(CP_MACCP, 0, "a", 1, wout, 8); },
         ERROR_INVALID_PARAMETER},
        {"mb utf-8 precomposed",
         [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, wout, 8); },
         ERROR_INVALID_FLAGS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST(CodePage, LargeMixedTextRoundTrips) {
    // A Base64-sized text: long runs of ASCII with Cyrillic between them.
    std::u16string text;
    for (int i = 0; i < 20000; ++i) text += u"MIIBkzCCAT+gAwIBAgIQ Ключ ";
    const std::string bytes = ToBytes(1251, text);
    EXPECT_EQ(bytes.size(), text.size());
    EXPECT_EQ(ToWide(1251, bytes), text);
    const std::string u8 = ToBytes(CP_UTF8, text);
    EXPECT_EQ(ToWide(CP_UTF8, u8), text);
}

// ASCII runs are taken several characters at a time: a character that is not ASCII is found at
// every place within and after a run, both ways, and a buffer one short of the text is refused
// wherever the run ends.
TEST(CodePage, Utf8AsciiRunsOfEveryLengthEndWhereTheyShould) {
    const struct {
        std::u16string wide;
        std::string utf8;
    } others[] = {
        {u"\u00e9", "\xc3\xa9"},
        {u"\u0416", "\xd0\x96"},
        {u"\u20ac", "\xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
    };
    for (size_t run = 0; run < 20; ++run) {
        for (const auto& o : others) {
            std::string ascii;
            for (size_t i = 0; i < run; ++i) ascii += char('A' + i);
            const std::u16string ascii16(ascii.begin(), ascii.end());
            const std::u16string wide = ascii16 + o.wide + ascii16;
            const std::string utf8 = ascii + o.utf8 + ascii;
            SCOPED_TRACE("run " + std::to_string(run) + " before " + o.utf8);
            EXPECT_EQ(ToWide(CP_UTF8, utf8, MB_ERR_INVALID_CHARS), wide);
            EXPECT_EQ(ToBytes(CP_UTF8, wide), utf8);
            if (wide.size() > 1) {  // a size of 0 asks for the size
                std::u16string w(wide.size() - 1, u'\0');
                SetLastError(0);
                EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), w.data(),
                                              int(w.size())),
                          0);
                EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
            }
            std::string b(utf8.size() - 1, '\0');
            SetLastError(0);
            EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), b.data(),
                                          int(b.size()), nullptr, nullptr),
                      0);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
        }
        // An ill-formed byte or an unpaired surrogate right after the run.
        std::string bad(run, 'x');
        bad += "\xff";
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad.data(), int(bad.size()),
                                      nullptr, 0),
                  0)
            << run;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION)) << run;
        EXPECT_EQ(ToWide(CP_UTF8, bad), std::u16string(run, u'x') + u"\uFFFD") << run;
        std::u16string lone(run, u'x');
        lone += char16_t(0xD800);
        EXPECT_EQ(ToBytes(CP_UTF8, lone), std::string(run, 'x') + "\xef\xbf\xbd") << run;
    }
}

}  // namespace
