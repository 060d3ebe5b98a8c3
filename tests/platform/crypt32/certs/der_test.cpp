// The strict DER reader and the writer: malformed encodings each named by their defect, the
// value helpers, and byte-exact output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "der.h"

namespace der = platform::der;
using Bytes = std::vector<uint8_t>;

namespace {

uint64_t Ticks(const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// FILETIME of 1970-01-01T00:00:00Z.
constexpr uint64_t kUnixEpoch = 116444736000000000ull;

Bytes Finish(der::Writer& w) {
    Bytes out;
    EXPECT_TRUE(w.Finish(&out));
    return out;
}

}  // namespace

TEST(DerReader, RejectsMalformedHeaders) {
    struct Case {
        const char* defect;
        Bytes input;
    } cases[] = {
        {"empty input", {}},
        {"tag without a length", {0x04}},
        {"length past the end", {0x30, 0x03, 0x02, 0x01}},
        {"long form for a length below 128", {0x04, 0x81, 0x01, 0xAA}},
        {"long form with a leading zero byte", {0x04, 0x82, 0x00, 0x81}},
        {"indefinite length", {0x30, 0x80, 0x05, 0x00, 0x00, 0x00}},
        {"five length bytes", {0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA}},
        {"long-form length bytes cut off", {0x04, 0x82, 0x01}},
        {"high-tag form for a number below 31", {0x1F, 0x05, 0x00}},
        {"high tag number with a leading 0x80", {0x1F, 0x80, 0x21, 0x00}},
        {"high tag number cut off", {0x1F, 0x81}},
        {"high tag number beyond 29 bits", {0x1F, 0x82, 0x80, 0x80, 0x80, 0x00, 0x00}},
        {"end-of-contents octets", {0x00, 0x00}},
    };
    for (const Case& c : cases) {
        der::Reader r(c.input);
        der::Tag tag;
        der::Reader contents;
        EXPECT_FALSE(r.ReadAnyElement(&tag, &contents)) << c.defect;
        // A failed read leaves the reader where it was.
        EXPECT_EQ(r.size(), c.input.size()) << c.defect;
        EXPECT_EQ(r.data(), c.input.data()) << c.defect;
    }
}

TEST(DerReader, ReadsHighTagsAndLongLengths) {
    // [128] primitive, one content byte: a two-byte tag number.
    Bytes high = {0x9F, 0x81, 0x00, 0x01, 0xAA};
    der::Reader r(high);
    der::Tag tag;
    der::Reader c;
    ASSERT_TRUE(r.ReadAnyElement(&tag, &c));
    EXPECT_EQ(tag, der::ContextTag(128, false));
    EXPECT_EQ(c.size(), 1u);
    EXPECT_TRUE(r.empty());

    // [APPLICATION 31] constructed: the smallest number that needs the high form.
    Bytes app31 = {0x7F, 0x1F, 0x00};
    der::Reader r2(app31);
    ASSERT_TRUE(r2.ReadAnyElement(&tag, &c));
    EXPECT_EQ(tag, der::kApplication | der::kConstructed | 31);

    // 128 content bytes need the long form 0x81 0x80.
    Bytes long_form = {0x04, 0x81, 0x80};
    long_form.resize(3 + 128, 0x11);
    der::Reader r3(long_form);
    der::Bytes octets;
    ASSERT_TRUE(r3.ReadOctetString(&octets));
    EXPECT_EQ(octets.size(), 128u);
}

TEST(DerReader, BoundsNesting) {
    // Elements nested `depth` deep, innermost empty.
    auto nested = [](int depth) {
        Bytes b;
        for (int i = 0; i < depth; ++i) {
            b.insert(b.begin(), static_cast<uint8_t>(b.size()));
            b.insert(b.begin(), 0x30);
        }
        return b;
    };
    auto walk = [](const Bytes& b) {
        der::Reader r(b);
        while (!r.empty()) {
            der::Reader inner;
            if (!r.ReadElement(der::kSequence, &inner)) return false;
            r = inner;
        }
        return true;
    };
    EXPECT_TRUE(walk(nested(der::kMaxDepth)));
    // One level deeper than the reader allows.
    EXPECT_FALSE(walk(nested(der::kMaxDepth + 1)));
}

TEST(DerReader, OptionalElementsAndTrailingData) {
    Bytes b = {0xA0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x01, 0x05};
    der::Reader r(b);
    der::Reader c;
    bool present = false;
    ASSERT_TRUE(r.ReadOptionalElement(der::ContextTag(1, true), &c, &present));
    EXPECT_FALSE(present);
    ASSERT_TRUE(r.ReadOptionalElement(der::ContextTag(0, true), &c, &present));
    EXPECT_TRUE(present);
    uint64_t v = 0;
    ASSERT_TRUE(r.ReadUint64(&v));
    EXPECT_EQ(v, 5u);
    EXPECT_TRUE(r.empty());

    // An element followed by a stray byte: the caller sees it is not empty.
    Bytes trailing = {0x05, 0x00, 0x00};
    der::Reader t(trailing);
    ASSERT_TRUE(t.ReadNull());
    EXPECT_FALSE(t.empty());

    // A malformed next header is an error, not an absent element.
    Bytes broken = {0x30, 0x80};
    der::Reader br(broken);
    EXPECT_FALSE(br.ReadOptionalElement(der::kSet, &c, &present));
}

TEST(DerReader, PrimitiveValues) {
    struct Case {
        const char* what;
        Bytes input;
        bool ok;
    } ints[] = {
        {"empty INTEGER", {0x02, 0x00}, false},
        {"redundant leading 0x00", {0x02, 0x02, 0x00, 0x7F}, false},
        {"redundant leading 0xFF", {0x02, 0x02, 0xFF, 0x80}, false},
        {"needed sign byte", {0x02, 0x02, 0x00, 0x80}, true},
        {"negative one", {0x02, 0x01, 0xFF}, true},
        {"constructed INTEGER", {0x22, 0x03, 0x02, 0x01, 0x01}, false},
    };
    for (const Case& c : ints) {
        der::Reader r(c.input);
        der::Bytes v;
        EXPECT_EQ(r.ReadInteger(&v), c.ok) << c.what;
    }

    uint64_t u;
    Bytes negative = {0x02, 0x01, 0x80};
    EXPECT_FALSE(der::Reader(negative).ReadUint64(&u));  // negative
    Bytes nine = {0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(der::Reader(nine).ReadUint64(&u));  // beyond 64 bits
    Bytes max = {0x02, 0x09, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(der::Reader(max).ReadUint64(&u));
    EXPECT_EQ(u, ~uint64_t{0});

    bool flag;
    Bytes bool_one = {0x01, 0x01, 0x01};
    EXPECT_FALSE(der::Reader(bool_one).ReadBoolean(&flag));  // BER true, not DER
    Bytes bool_two = {0x01, 0x02, 0xFF, 0xFF};
    EXPECT_FALSE(der::Reader(bool_two).ReadBoolean(&flag));  // two content bytes
    Bytes bool_true = {0x01, 0x01, 0xFF};
    ASSERT_TRUE(der::Reader(bool_true).ReadBoolean(&flag));
    EXPECT_TRUE(flag);

    der::Bytes bits;
    unsigned unused;
    Bytes no_count = {0x03, 0x00};
    EXPECT_FALSE(der::Reader(no_count).ReadBitString(&bits, &unused));  // no unused-bits byte
    Bytes unused_empty = {0x03, 0x01, 0x01};
    EXPECT_FALSE(der::Reader(unused_empty).ReadBitString(&bits, &unused));  // unused bits, no data
    Bytes eight = {0x03, 0x02, 0x08, 0x00};
    EXPECT_FALSE(der::Reader(eight).ReadBitString(&bits, &unused));  // more than 7 unused
    Bytes dirty = {0x03, 0x02, 0x01, 0x01};
    EXPECT_FALSE(der::Reader(dirty).ReadBitString(&bits, &unused));  // unused bit set
    Bytes good = {0x03, 0x02, 0x01, 0x02};
    ASSERT_TRUE(der::Reader(good).ReadBitString(&bits, &unused));
    EXPECT_EQ(unused, 1u);
    EXPECT_EQ(bits.size(), 1u);

    Bytes null_content = {0x05, 0x01, 0x00};
    EXPECT_FALSE(der::Reader(null_content).ReadNull());  // NULL with contents
}

TEST(DerOid, ToTextAndBack) {
    struct Case {
        Bytes contents;
        const char* text;
    } good[] = {
        {{0x2A, 0x85, 0x03, 0x02, 0x02, 0x13}, "1.2.643.2.2.19"},
        {{0x55, 0x04, 0x03}, "2.5.4.3"},
        {{0x88, 0x37}, "2.999"},
        {{0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19},
         "0.9.2342.19200300.100.1.25"},
        {{0x2A, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         "1.2.18446744073709551615"},
    };
    for (const Case& c : good) {
        std::string text;
        EXPECT_TRUE(der::OidIsValid(c.contents)) << c.text;
        ASSERT_TRUE(der::OidToText(c.contents, &text)) << c.text;
        EXPECT_EQ(text, c.text);
        Bytes back;
        ASSERT_TRUE(der::OidFromText(c.text, &back)) << c.text;
        EXPECT_EQ(back, c.contents) << c.text;
    }

    struct Bad {
        const char* defect;
        Bytes contents;
    } bad[] = {
        {"empty contents", {}},
        {"arc with a leading 0x80", {0x2A, 0x80, 0x01}},
        {"last arc unfinished", {0x2A, 0x86}},
        {"arc overflows 64 bits",
         {0x2A, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
    };
    for (const Bad& b : bad) {
        std::string text;
        EXPECT_FALSE(der::OidToText(b.contents, &text)) << b.defect;
        EXPECT_FALSE(der::OidIsValid(b.contents)) << b.defect;
    }

    for (const char* text : {"", "1", "3.1", "1.40", "1.2.", ".1.2", "1..2", "01.2", "1.02", "1.a",
                             "1.2.18446744073709551616"}) {
        Bytes out;
        EXPECT_FALSE(der::OidFromText(text, &out)) << '"' << text << '"';
    }
}

TEST(DerTime, UtcAndGeneralized) {
    auto utc = [](const std::string& s, FILETIME* t) {
        return der::ParseUtcTime(der::Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                                 t);
    };
    auto gen = [](const std::string& s, FILETIME* t) {
        return der::ParseGeneralizedTime(
            der::Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()), t);
    };
    FILETIME t;
    ASSERT_TRUE(utc("700101000000Z", &t));
    EXPECT_EQ(Ticks(t), kUnixEpoch);
    // Two-digit years: 49 is 2049, 50 is 1950.
    ASSERT_TRUE(utc("491231235959Z", &t));
    EXPECT_EQ(Ticks(t), kUnixEpoch + 2524607999ull * 10000000ull);
    ASSERT_TRUE(utc("500101000000Z", &t));
    EXPECT_EQ(Ticks(t), kUnixEpoch - 631152000ull * 10000000ull);
    ASSERT_TRUE(gen("20591030152408Z", &t));
    ASSERT_TRUE(gen("20240229120000.5Z", &t));
    EXPECT_EQ(Ticks(t) % 10000000ull, 5000000ull);

    for (const char* bad : {"0912310000Z",        // no seconds
                            "091231000000+0300",  // an offset instead of Z
                            "091301000000Z",      // month 13
                            "090230000000Z",      // 30 February
                            "091231240000Z",      // hour 24
                            "091231235960Z",      // second 60
                            "0912310000a0Z",      // a letter among the digits
                            "091231000000"}) {    // no Z
        EXPECT_FALSE(utc(bad, &t)) << bad;
    }
    for (const char* bad : {"20240101000000.50Z",  // fraction with a trailing zero
                            "20240101000000.Z",    // empty fraction
                            "20240101000000,5Z",   // comma
                            "15000101000000Z",     // before 1601
                            "20230229000000Z",     // 29 February of a common year
                            "202401010000Z"}) {    // no seconds
        EXPECT_FALSE(gen(bad, &t)) << bad;
    }

    // UTCTime element through the reader; a bad time leaves it unmoved.
    Bytes bad_elem = {0x17, 0x0D, '9', '1', '3', '0', '1', '0', '0', '0', '0', '0', '0', '0', 'Z'};
    der::Reader r(bad_elem);
    EXPECT_FALSE(r.ReadTime(&t));
    EXPECT_EQ(r.size(), bad_elem.size());
}

TEST(DerTime, EveryDayFrom1601To9999) {
    // Day by day over DER's whole range: each day's fields are the day after the previous
    // one's, and go back to the same FILETIME.
    constexpr uint64_t kDay = 864000000000ull;
    int py = 1600, pm = 12, pd = 31;
    uint64_t day = 0;
    for (;; ++day) {
        const uint64_t v = day * kDay + kDay - 1;  // the day's last tick
        FILETIME t{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}, back;
        int y, mo, d, h, mi, s;
        uint32_t ticks;
        if (!der::FieldsFromFileTime(t, &y, &mo, &d, &h, &mi, &s, &ticks)) break;
        const bool next_day = y == py && mo == pm && d == pd + 1;
        const bool next_month = y == py && mo == pm + 1 && d == 1 && pd >= 28;
        const bool next_year = y == py + 1 && mo == 1 && d == 1 && pm == 12 && pd == 31;
        ASSERT_TRUE(next_day || next_month || next_year) << y << "-" << mo << "-" << d;
        ASSERT_EQ(h * 3600 + mi * 60 + s, 86399);
        ASSERT_EQ(ticks, 9999999u);
        ASSERT_TRUE(der::FileTimeFromFields(y, mo, d, h, mi, s, ticks, &back));
        ASSERT_EQ(Ticks(back), v);
        py = y, pm = mo, pd = d;
    }
    EXPECT_EQ(day, 3067671u);  // 1601-01-01 to 9999-12-31
    EXPECT_EQ(py * 10000 + pm * 100 + pd, 99991231);
    // Past 9999, up to the last FILETIME, nothing is written.
    for (uint64_t v : {uint64_t{3067671} * kDay, ~uint64_t{0}}) {
        FILETIME t{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
        int y, mo, d, h, mi, s;
        uint32_t ticks;
        EXPECT_FALSE(der::FieldsFromFileTime(t, &y, &mo, &d, &h, &mi, &s, &ticks)) << v;
        der::Writer w;
        EXPECT_FALSE(w.AddTime(t));
    }
}

TEST(DerString, DecodesEachType) {
    std::u16string text;
    Bytes cyrillic_utf8 = {0xD0, 0xAF, 0xD1, 0x8F};  // "Яя"
    ASSERT_TRUE(der::DecodeString(der::kUtf8String, cyrillic_utf8, &text));
    EXPECT_EQ(text, u"Яя");
    Bytes bmp = {0x04, 0x2F, 0x00, 0x41};
    ASSERT_TRUE(der::DecodeString(der::kBmpString, bmp, &text));
    EXPECT_EQ(text, u"ЯA");
    Bytes universal = {0x00, 0x01, 0xF6, 0x00};  // U+1F600: a surrogate pair in UTF-16
    ASSERT_TRUE(der::DecodeString(der::kUniversalString, universal, &text));
    EXPECT_EQ(text, u"\U0001F600");
    Bytes latin1 = {0x43, 0xE9};  // not UTF-8: read as Latin-1
    ASSERT_TRUE(der::DecodeString(der::kT61String, latin1, &text));
    EXPECT_EQ(text, u"C\u00E9");

    struct Bad {
        const char* defect;
        der::Tag tag;
        Bytes contents;
    } bad[] = {
        {"BMPString of odd length", der::kBmpString, {0x00, 0x41, 0x00}},
        {"BMPString with an unpaired surrogate", der::kBmpString, {0xD8, 0x00, 0x00, 0x41}},
        {"overlong UTF-8", der::kUtf8String, {0xC0, 0xAF}},
        {"UTF-8 encoded surrogate", der::kUtf8String, {0xED, 0xA0, 0x80}},
        {"UTF-8 cut off", der::kUtf8String, {0xD0}},
        {"PrintableString with an 8-bit byte", der::kPrintableString, {0x41, 0xC0}},
        {"UniversalString not a multiple of 4", der::kUniversalString, {0x00, 0x00, 0x41}},
        {"UniversalString beyond U+10FFFF", der::kUniversalString, {0x00, 0x11, 0x00, 0x00}},
    };
    for (const Bad& b : bad) EXPECT_FALSE(der::DecodeString(b.tag, b.contents, &text)) << b.defect;
}

TEST(DerWriter, ByteExactOutput) {
    der::Writer w;
    w.Begin(der::kSequence);
    const uint8_t u128[] = {0x80};
    w.AddUnsignedIntegerBytes(u128);
    w.AddOid("1.2.643.2.2.19");
    w.AddNull();
    w.End();
    EXPECT_EQ(Finish(w), (Bytes{0x30, 0x0E, 0x02, 0x02, 0x00, 0x80, 0x06, 0x06, 0x2A, 0x85, 0x03,
                                0x02, 0x02, 0x13, 0x05, 0x00}));

    // Integers are shortened to their minimal form.
    der::Writer wi;
    const uint8_t pos[] = {0x00, 0x00, 0x7F}, neg[] = {0xFF, 0xFF, 0x80};
    wi.AddIntegerBytes(pos);
    wi.AddIntegerBytes(neg);
    wi.AddUint64(0);
    EXPECT_EQ(Finish(wi), (Bytes{0x02, 0x01, 0x7F, 0x02, 0x01, 0x80, 0x02, 0x01, 0x00}));

    // Lengths of closed scopes move their contents when they need the long form: nested
    // 200 and 300 byte strings.
    der::Writer wl;
    wl.Begin(der::kSequence);
    wl.Begin(der::ContextTag(0, true));
    wl.AddOctetString(Bytes(300, 0xAB));
    wl.End();
    wl.AddOctetString(Bytes(200, 0xCD));
    wl.End();
    Bytes out = Finish(wl);
    ASSERT_EQ(out.size(), 4u + 4u + 4u + 300u + 3u + 200u);
    EXPECT_EQ((Bytes(out.begin(), out.begin() + 12)),
              (Bytes{0x30, 0x82, 0x01, 0xFF, 0xA0, 0x82, 0x01, 0x30, 0x04, 0x82, 0x01, 0x2C}));
    EXPECT_EQ(out[12], 0xAB);
    EXPECT_EQ((Bytes(out.begin() + 312, out.begin() + 315)), (Bytes{0x04, 0x81, 0xC8}));
    EXPECT_EQ(out.back(), 0xCD);

    // High tag numbers and bit strings with unused bits (cleared).
    der::Writer wt;
    const uint8_t one[] = {0xAA};
    wt.AddElement(der::ContextTag(128, false), one);
    const uint8_t bits[] = {0xFF};
    wt.AddBitString(bits, 3);
    EXPECT_EQ(Finish(wt), (Bytes{0x9F, 0x81, 0x00, 0x01, 0xAA, 0x03, 0x02, 0x03, 0xF8}));
}

TEST(DerWriter, TimeChoiceFollowsX509) {
    auto encode = [](int year) {
        FILETIME t;
        EXPECT_TRUE(der::FileTimeFromFields(year, 6, 1, 12, 30, 45, 0, &t));
        der::Writer w;
        w.AddTime(t);
        Bytes out;
        EXPECT_TRUE(w.Finish(&out));
        return out;
    };
    Bytes y2049 = encode(2049), y2050 = encode(2050), y1949 = encode(1949);
    EXPECT_EQ(y2049[0], 0x17);
    EXPECT_EQ(std::string(y2049.begin() + 2, y2049.end()), "490601123045Z");
    EXPECT_EQ(y2050[0], 0x18);
    EXPECT_EQ(std::string(y2050.begin() + 2, y2050.end()), "20500601123045Z");
    EXPECT_EQ(y1949[0], 0x18);

    // A written time reads back to the same FILETIME, fraction included.
    FILETIME t, back;
    ASSERT_TRUE(der::FileTimeFromFields(2060, 2, 29, 23, 59, 59, 1234500, &t));
    der::Writer w;
    w.AddGeneralizedTime(t);
    Bytes enc = Finish(w);
    EXPECT_EQ(std::string(enc.begin() + 2, enc.end()), "20600229235959.12345Z");
    der::Reader r(enc);
    ASSERT_TRUE(r.ReadTime(&back));
    EXPECT_EQ(Ticks(back), Ticks(t));
}

TEST(DerWriter, ErrorsAreSticky) {
    der::Writer w;
    EXPECT_FALSE(w.End());  // nothing open
    EXPECT_FALSE(w.ok());
    w.AddNull();
    EXPECT_EQ(w.size(), 0u);
    Bytes out = {1, 2, 3};
    EXPECT_FALSE(w.Finish(&out));
    EXPECT_EQ(out, (Bytes{1, 2, 3}));

    der::Writer open;
    open.Begin(der::kSequence);
    EXPECT_FALSE(open.Finish(&out));  // a scope still open

    der::Writer bad_oid;
    bad_oid.AddOid("1.40");
    EXPECT_FALSE(bad_oid.ok());

    der::Writer bad_text;
    bad_text.AddString(der::kPrintableString, u"a@b");  // '@' is not printable
    EXPECT_FALSE(bad_text.ok());
}

TEST(DerWriter, FixedBufferFailsInsteadOfGrowing) {
    auto build = [](der::Writer& w) {
        w.Begin(der::kSequence);
        w.AddOctetString(Bytes(150, 0x01));
        w.AddOid("2.5.4.3");
        w.End();
    };
    der::Writer sizing;
    build(sizing);
    Bytes expected = Finish(sizing);

    // Ask the size, then fill a buffer of exactly that size.
    Bytes buf(expected.size() + 8, 0xEE);
    der::Writer exact(buf.data(), expected.size());
    build(exact);
    size_t written = 0;
    ASSERT_TRUE(exact.Finish(&written));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + written), expected);
    EXPECT_EQ(buf[expected.size()], 0xEE);

    // One byte short: the long length of the closing scope does not fit.
    Bytes small(expected.size() - 1 + 8, 0xEE);
    der::Writer tight(small.data(), expected.size() - 1);
    build(tight);
    EXPECT_FALSE(tight.ok());
    EXPECT_FALSE(tight.Finish(&written));
    for (size_t i = expected.size() - 1; i < small.size(); ++i) EXPECT_EQ(small[i], 0xEE);
}

namespace {

// Two levels around `n` bytes, written with the plain Begin or with a guess of the length.
Bytes Nested(size_t n, size_t guess, bool with_guess) {
    der::Writer w;
    const Bytes content(n, 0x5A);
    if (with_guess) {
        w.Begin(der::kSequence, guess);
        w.Begin(der::ContextTag(0, true), guess);
    } else {
        w.Begin(der::kSequence);
        w.Begin(der::ContextTag(0, true));
    }
    w.AddOctetString(der::Bytes(content.data(), content.size()));
    w.End();
    w.AddUint64(7);
    w.End();
    Bytes out;
    EXPECT_TRUE(w.Finish(&out));
    return out;
}

}  // namespace

// A guessed length only saves moving the contents: short, right or long, the bytes are DER.
TEST(DerWriter, LengthGuessesNeverChangeTheEncoding) {
    for (size_t n : {0, 1, 120, 127, 128, 250, 255, 256, 65530, 65536, 70000}) {
        const Bytes plain = Nested(n, 0, false);
        for (size_t guess : {0, 1, 127, 128, 300, 65536, 70000, 1 << 24}) {
            EXPECT_EQ(Nested(n, guess, true), plain) << n << " guessed " << guess;
        }
    }
}

// ---- BER, for the message decoders ----------------------------------------------------------

TEST(DerFromBer, IndefiniteLengthsAndChunkedStringsBecomeDer) {
    struct Case {
        const char* form;
        Bytes ber;
        Bytes der;
    } cases[] = {
        {"DER stays as it is", {0x30, 0x03, 0x02, 0x01, 0x05}, {0x30, 0x03, 0x02, 0x01, 0x05}},
        {"indefinite SEQUENCE",
         {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00},
         {0x30, 0x03, 0x02, 0x01, 0x05}},
        {"nested indefinite, empty inside",
         {0x30, 0x80, 0xA0, 0x80, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00},
         {0x30, 0x04, 0xA0, 0x00, 0x05, 0x00}},
        {"long form that is not the shortest",
         {0x04, 0x82, 0x00, 0x02, 0xAA, 0xBB},
         {0x04, 0x02, 0xAA, 0xBB}},
        {"constructed OCTET STRING, definite",
         {0x24, 0x07, 0x04, 0x01, 0xAA, 0x04, 0x02, 0xBB, 0xCC},
         {0x04, 0x03, 0xAA, 0xBB, 0xCC}},
        {"constructed OCTET STRING, indefinite, chunks within chunks",
         {0x24, 0x80, 0x04, 0x01, 0xAA, 0x24, 0x80, 0x04, 0x01, 0xBB, 0x04,
          0x00, 0x00, 0x00, 0x24, 0x03, 0x04, 0x01, 0xCC, 0x00, 0x00},
         {0x04, 0x03, 0xAA, 0xBB, 0xCC}},
        {"constructed BIT STRING, unused bits in the last chunk",
         {0x23, 0x80, 0x03, 0x02, 0x00, 0xAA, 0x03, 0x02, 0x04, 0xB0, 0x00, 0x00},
         {0x03, 0x03, 0x04, 0xAA, 0xB0}},
        {"constructed UTF8String",
         {0x2C, 0x06, 0x0C, 0x01, 'a', 0x0C, 0x01, 'b'},
         {0x0C, 0x02, 'a', 'b'}},
        {"constructed PrintableString in OCTET STRING segments, as X.690 writes it",
         {0x33, 0x80, 0x04, 0x02, 'A', 'B', 0x24, 0x80, 0x04, 0x01, 'C', 0x00, 0x00, 0x00, 0x00},
         {0x13, 0x03, 'A', 'B', 'C'}},
        {"empty constructed OCTET STRING", {0x24, 0x80, 0x00, 0x00}, {0x04, 0x00}},
        // EXPLICIT or a chunked IMPLICIT string: the schema's to say.
        {"context-specific stays constructed",
         {0xA0, 0x80, 0x04, 0x01, 0xAA, 0x04, 0x01, 0xBB, 0x00, 0x00},
         {0xA0, 0x06, 0x04, 0x01, 0xAA, 0x04, 0x01, 0xBB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        Bytes out;
        ASSERT_TRUE(der::BerToDer(c.ber, &out));
        EXPECT_EQ(out, c.der);
        // What comes out is DER: the strict reader takes it, and converting again changes nothing.
        der::Reader r(out);
        EXPECT_TRUE(r.SkipElement() && r.empty());
        Bytes again;
        ASSERT_TRUE(der::BerToDer(out, &again));
        EXPECT_EQ(again, out);
    }
}

TEST(DerFromBer, RejectsWhatIsNotBer) {
    struct Case {
        const char* defect;
        Bytes ber;
    } cases[] = {
        {"empty input", {}},
        {"no end-of-contents", {0x30, 0x80, 0x02, 0x01, 0x05}},
        {"half an end-of-contents", {0x30, 0x80, 0x00}},
        {"end-of-contents alone", {0x00, 0x00}},
        {"indefinite primitive", {0x04, 0x80, 0xAA, 0x00, 0x00}},
        {"trailing bytes", {0x05, 0x00, 0x05}},
        {"bytes after end-of-contents", {0x30, 0x80, 0x00, 0x00, 0x00}},
        {"definite length past the end", {0x30, 0x05, 0x02, 0x01, 0x05}},
        {"definite contents cutting a child", {0x30, 0x02, 0x02, 0x01, 0x05}},
        {"chunk of another type", {0x24, 0x80, 0x0C, 0x01, 'a', 0x00, 0x00}},
        {"BIT STRING chunk with unused bits before another",
         {0x23, 0x80, 0x03, 0x02, 0x04, 0xA0, 0x03, 0x02, 0x00, 0xBB, 0x00, 0x00}},
        {"BIT STRING chunk without its unused-bits byte", {0x23, 0x02, 0x03, 0x00}},
        {"empty BIT STRING chunk with unused bits, moving them onto the chunk before",
         {0x23, 0x80, 0x03, 0x02, 0x00, 0xE0, 0x03, 0x01, 0x05, 0x00, 0x00}},
        {"OCTET STRING in segments of a character string",
         {0x24, 0x80, 0x13, 0x01, 'a', 0x00, 0x00}},
        {"length of nine bytes", {0x04, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xAA}},
        {"high tag in a long form", {0x1F, 0x80, 0x05, 0x00}},
    };
    for (const Case& c : cases) {
        Bytes out = {0x42};
        EXPECT_FALSE(der::BerToDer(c.ber, &out)) << c.defect;
        EXPECT_EQ(out, Bytes{0x42}) << c.defect;
    }
}

TEST(DerFromBer, BoundsNestingAsTheReaderDoes) {
    // `depth` indefinite SEQUENCEs, or constructed OCTET STRINGs, one inside the other.
    auto nested = [](int depth, uint8_t tag, Bytes inner) {
        Bytes b;
        for (int i = 0; i < depth; ++i) b.insert(b.end(), {tag, 0x80});
        b.insert(b.end(), inner.begin(), inner.end());
        for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x00, 0x00});
        return b;
    };
    Bytes out;
    EXPECT_TRUE(der::BerToDer(nested(der::kMaxDepth, 0x30, {}), &out));
    EXPECT_FALSE(der::BerToDer(nested(der::kMaxDepth + 1, 0x30, {}), &out));
    EXPECT_TRUE(der::BerToDer(nested(der::kMaxDepth - 1, 0x24, {0x04, 0x01, 0xAA}), &out));
    EXPECT_EQ(out, (Bytes{0x04, 0x01, 0xAA}));
    EXPECT_FALSE(der::BerToDer(nested(der::kMaxDepth, 0x24, {0x04, 0x01, 0xAA}), &out));
    // Deep nesting far beyond the bound is refused, not followed (no stack exhaustion).
    EXPECT_FALSE(der::BerToDer(nested(100000, 0x30, {}), &out));
}

TEST(DerFromBer, ImplicitStringChunksJoin) {
    Bytes joined;
    ASSERT_TRUE(
        der::JoinChunks(Bytes{0x04, 0x01, 0xAA, 0x04, 0x00, 0x04, 0x02, 0xBB, 0xCC}, &joined));
    EXPECT_EQ(joined, (Bytes{0xAA, 0xBB, 0xCC}));
    ASSERT_TRUE(der::JoinChunks(Bytes{}, &joined));
    EXPECT_TRUE(joined.empty());
    EXPECT_FALSE(der::JoinChunks(Bytes{0x04, 0x01, 0xAA, 0x05, 0x00}, &joined));
    EXPECT_FALSE(der::JoinChunks(Bytes{0x04, 0x02, 0xAA}, &joined));
}
