// The frames' JSON reader and writer, and the frame reader, on hand-made bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "framing.h"
#include "host_session.h"
#include "json.h"
#include "request.h"

namespace morvell::browser {
namespace {

TEST(Json, StringsDecodeToTheExactUtf16TheControlGets) {
    struct Case {
        const char* json;
        std::u16string utf16;
    } cases[] = {
        {R"("a\"b\\c\/d\b\f\n\r\t")", u"a\"b\\c/d\b\f\n\r\t"},
        {R"("\u0041\u00e9\u044f")", u"Aéя"},
        {"\"\xD0\xAF\xE2\x82\xAC\"", u"Я€"},            // raw UTF-8, two and three bytes
        {R"("\ud83d\ude00")", u"\U0001F600"},           // an escaped surrogate pair
        {"\"\xF0\x9F\x98\x80\"", u"\U0001F600"},        // the same as raw UTF-8
        {R"("a\u0000b")", std::u16string(u"a\0b", 3)},  // NUL stays inside the string
        {"\"\xEF\xBF\xBF\"", u"\uFFFF"},
        {"\"\xF4\x8F\xBF\xBF\"", u"\U0010FFFF"},  // the last code point
    };
    for (const Case& c : cases) {
        JsonValue v;
        std::string why;
        ASSERT_TRUE(ParseJson(c.json, &v, &why)) << c.json << ": " << why;
        ASSERT_EQ(v.type, JsonValue::kString) << c.json;
        std::u16string utf16;
        ASSERT_TRUE(Utf16FromUtf8(v.text, &utf16));
        EXPECT_EQ(utf16, c.utf16) << c.json;
        // Written and read again, it is the same value.
        JsonValue again;
        ASSERT_TRUE(ParseJson(SerializeJson(v), &again, &why)) << why;
        EXPECT_EQ(again, v) << c.json;
    }
}

TEST(Json, RefusesWhatIsNotStrictJson) {
    const char* cases[] = {
        "\"\xC0\xAF\"",          // overlong '/'
        "\"\xE0\x80\xAF\"",      // overlong, three bytes
        "\"\xED\xA0\x80\"",      // a surrogate encoded in UTF-8
        "\"\xF4\x90\x80\x80\"",  // past U+10FFFF
        "\"\xE2\x82\"",          // a sequence cut short by the quote
        "\"\x80\"",              // a lone continuation byte
        "\"\xFF\"",
        R"("\ud800")",        // a lone high surrogate
        R"("\ud800\u0041")",  // a high surrogate followed by no low one
        R"("\udc00")",        // a lone low surrogate
        R"("\u12")",          // a short escape
        R"("\x41")",          // an unknown escape
        "\"a\nb\"",           // a raw control character
        "\"abc",              // unterminated
        "01",
        "-",
        "1.",
        ".5",
        "1e",
        "+1",
        "0x10",
        "tru",
        "nul",
        "True",
        "{\"a\":1,}",
        "[1,]",
        "[1 2]",
        "{\"a\" 1}",
        "{a:1}",
        "{\"a\":1,\"a\":2}",  // the last: a key twice
        "{} x",
        "",
        "  ",
        "\xEF\xBB\xBF{}",  // a byte-order mark is not whitespace
    };
    for (const char* text : cases) {
        JsonValue v = JsonValue::Int(7);
        std::string why;
        EXPECT_FALSE(ParseJson(text, &v, &why)) << text;
        EXPECT_FALSE(why.empty()) << text;
        EXPECT_EQ(v, JsonValue::Int(7)) << "a failed parse leaves the value alone: " << text;
    }
    // A NUL byte is no end of the text, wherever it is.
    for (std::string text :
         {std::string("{}\0", 3), std::string("[1,\0 2]", 7), std::string("\0{}", 3)}) {
        JsonValue v;
        std::string why;
        EXPECT_FALSE(ParseJson(text, &v, &why)) << text.size();
        EXPECT_FALSE(why.empty());
    }
}

TEST(Json, NestingStopsAtSixtyFourLevels) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    JsonValue v;
    std::string why;
    EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth), &v, &why)) << why;
    EXPECT_FALSE(ParseJson(nested(kMaxJsonDepth + 1), &v, &why));
    // Deep enough to overflow a stack that recursed without a bound.
    EXPECT_FALSE(ParseJson(std::string(1 << 20, '['), &v, &why));
    std::string objects;
    for (int i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(kMaxJsonDepth + 1, '}');
    EXPECT_FALSE(ParseJson(objects, &v, &why));
}

TEST(Json, IntegersAreExactAndOtherNumbersKeepTheirText) {
    struct Case {
        const char* json;
        JsonValue::Type type;
        int64_t integer;
    } cases[] = {
        {"0", JsonValue::kInt, 0},
        {"-0", JsonValue::kInt, 0},
        {"2147483648", JsonValue::kInt, 2147483648LL},
        {"9223372036854775807", JsonValue::kInt, INT64_MAX},
        {"-9223372036854775808", JsonValue::kInt, INT64_MIN},
        {"9223372036854775808", JsonValue::kNumber, 0},  // one past: kept as written
        {"1.5", JsonValue::kNumber, 0},
        {"1e3", JsonValue::kNumber, 0},
        {"-0.0E-7", JsonValue::kNumber, 0},
        {"1e400", JsonValue::kNumber, 0},  // past a double's range: still kept as written
        {"-2.5E+99999", JsonValue::kNumber, 0},
        {"1e-99999", JsonValue::kNumber, 0},
    };
    for (const Case& c : cases) {
        JsonValue v;
        std::string why;
        ASSERT_TRUE(ParseJson(c.json, &v, &why)) << c.json << ": " << why;
        EXPECT_EQ(v.type, c.type) << c.json;
        if (c.type == JsonValue::kInt) {
            EXPECT_EQ(v.integer, c.integer) << c.json;
        } else {
            EXPECT_EQ(v.text, c.json);
        }
    }
    // Beside other values, in arrays and objects, and as many digits as a double cannot hold.
    std::string digits = "1" + std::string(400, '0');
    JsonValue v;
    std::string why;
    ASSERT_TRUE(ParseJson("{\"a\":[1e999,2,\"1e999\"],\"b\":" + digits + ",\"c\":-3}", &v, &why))
        << why;
    EXPECT_EQ(SerializeJson(v), "{\"a\":[1e999,2,\"1e999\"],\"b\":" + digits + ",\"c\":-3}");
    EXPECT_FALSE(ParseJson("[1e999 1]", &v, &why));
    EXPECT_FALSE(ParseJson("1e999e1", &v, &why));
}

TEST(Json, SerializedTextEscapesOnlyWhatMust) {
    JsonValue v = JsonValue::Object();
    v.Add("t", JsonValue::String(std::string("q\"b\\\x01\x1f\r\n\xD0\xAF", 10)))
        .Add("n", JsonValue::Null())
        .Add("a", JsonValue::Array());
    v.members[2].second.items = {JsonValue::Bool(true), JsonValue::Int(-5)};
    EXPECT_EQ(SerializeJson(v),
              "{\"t\":\"q\\\"b\\\\\\u0001\\u001f\\r\\n\xD0\xAF\",\"n\":null,\"a\":[true,-5]}");
}

TEST(Json, LeadingIdIsReadFromTheStartOfABrokenFrame) {
    struct Case {
        std::string text;
        int64_t id;
    } cases[] = {
        {R"({"id":42,"method":"SignFile","params":["unterminated)", 42},
        {R"( { "method" : "X" , "id" : 7 , "params": [)", 7},
        {"{\"id\":9,\"x\":\"\xFF\"}", 9},
        {R"({"params":["cut off before the id)", 0},
        {R"({"id":"7"})", 0},
        {R"({"n":1e999,"n":[1],"id":4,"x":[)", 4},  // outer keys are not checked for repeats
        {R"({"id":-3})", 0},
        {R"({"id":0})", 0},
        {R"([{"id":5}])", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(LeadingId(c.text), c.id) << c.text;
}

TEST(Incoming, RequestsBecomeCallArgumentsInScriptOrder) {
    Incoming in =
        ParseIncoming(R"({"id":3,"origin":"https://ca.example","method":"SignUTF8TextMsg",)"
                      R"("params":["\u044f\ud83d\ude00",true,-2147483649,null,12]})");
    ASSERT_EQ(in.kind, Incoming::kCall) << in.why;
    EXPECT_EQ(in.id, 3);
    EXPECT_EQ(in.origin, "https://ca.example");
    EXPECT_EQ(in.method, u"SignUTF8TextMsg");
    ASSERT_EQ(in.args.size(), 5u);
    EXPECT_EQ(in.args[0].kind, CallArg::kString);
    EXPECT_EQ(in.args[0].text, u"я\U0001F600");
    EXPECT_EQ(in.args[1].kind, CallArg::kBool);
    EXPECT_TRUE(in.args[1].flag);
    EXPECT_EQ(in.args[2].kind, CallArg::kInt);
    EXPECT_EQ(in.args[2].number, -2147483649LL);
    EXPECT_EQ(in.args[3].kind, CallArg::kNull);
    EXPECT_EQ(in.args[4].number, 12);

    struct Case {
        const char* frame;
        Incoming::Kind kind;
        int64_t id;
    } cases[] = {
        {R"({"id":1,"origin":"o","method":"describe"})", Incoming::kDescribe, 1},
        {R"({"id":1,"origin":"o","method":"describe","params":[]})", Incoming::kBad, 1},
        {R"({"id":2,"messageBoxClosed":1})", Incoming::kMessageBoxClosed, 2},
        {R"({"id":2,"certificateViewClosed":true})", Incoming::kCertificateViewClosed, 2},
        {R"({"id":2,"consent":"always"})", Incoming::kConsent, 2},
        {R"({"id":2,"consent":"sometimes"})", Incoming::kBad, 2},
        {R"({"id":4,"origin":"o","method":"M","params":[1.5]})", Incoming::kBad, 4},
        {R"({"id":4,"origin":"o","method":"M","params":[[]]})", Incoming::kBad, 4},
        {R"({"id":4,"origin":"o","method":"M","params":{}})", Incoming::kBad, 4},
        {R"({"id":4,"method":"M","params":[]})", Incoming::kBad, 4},  // no origin
        {R"({"id":4,"origin":"o","params":[]})", Incoming::kBad, 4},  // no method
        {R"({"origin":"o","method":"M"})", Incoming::kBad, 0},        // answered with id null
        {R"({"id":1.0,"origin":"o","method":"M"})", Incoming::kBad, 0},
        {R"([1])", Incoming::kSkip, 0},
        {"garbage", Incoming::kSkip, 0},
    };
    for (const Case& c : cases) {
        Incoming got = ParseIncoming(c.frame);
        EXPECT_EQ(got.kind, c.kind) << c.frame;
        EXPECT_EQ(got.id, c.id) << c.frame;
    }
}

TEST(Frames, ReadsFramesAndEndsOnATruncatedOne) {
    std::string input = EncodeFrame("{\"id\":1}") + EncodeFrame("") + EncodeFrame("[2]");
    input += std::string("\x20\x00\x00\x00", 4) + "short";  // 32 bytes announced, 5 sent
    size_t pos = 0;
    // Hand the bytes over a few at a time, as a pipe may.
    FrameReader reader([&](void* buf, size_t size) -> ssize_t {
        size_t n = std::min<size_t>({size, 3, input.size() - pos});
        std::memcpy(buf, input.data() + pos, n);
        pos += n;
        return static_cast<ssize_t>(n);
    });
    std::string frame;
    ASSERT_EQ(reader.Next(&frame), FrameReader::kFrame);
    EXPECT_EQ(frame, "{\"id\":1}");
    ASSERT_EQ(reader.Next(&frame), FrameReader::kFrame);
    EXPECT_EQ(frame, "");
    ASSERT_EQ(reader.Next(&frame), FrameReader::kFrame);
    EXPECT_EQ(frame, "[2]");
    EXPECT_EQ(reader.Next(&frame), FrameReader::kEnd);
    EXPECT_EQ(reader.Next(&frame), FrameReader::kEnd);
}

TEST(Frames, AnOversizeFrameKeepsItsStartAndTheNextFrameFollows) {
    std::string big = "{\"id\":77,\"params\":[\"" + std::string(kMaxFrame, 'A') + "\"]}";
    std::string input = EncodeFrame(big) + EncodeFrame("{\"id\":78}");
    size_t pos = 0;
    FrameReader reader([&](void* buf, size_t size) -> ssize_t {
        size_t n = std::min(size, input.size() - pos);
        std::memcpy(buf, input.data() + pos, n);
        pos += n;
        return static_cast<ssize_t>(n);
    });
    std::string frame;
    ASSERT_EQ(reader.Next(&frame), FrameReader::kOversize);
    EXPECT_EQ(frame.size(), kOversizePrefix);
    Incoming in = IncomingFromFrame(FrameReader::kOversize, frame);
    EXPECT_EQ(in.kind, Incoming::kBad);
    EXPECT_EQ(in.id, 77);
    ASSERT_EQ(reader.Next(&frame), FrameReader::kFrame);
    EXPECT_EQ(frame, "{\"id\":78}");
}

TEST(Parts, SplitsNeverCutAUtf8Sequence) {
    // Two-, three- and four-byte sequences at every offset against the limit.
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += i % 3 == 0   ? "\xD0\xAF"
                : i % 3 == 1 ? "\xE2\x82\xAC"
                             : "\xF0\x9F\x98\x80"
                               "a";
    for (size_t limit : {4u, 5u, 6u, 7u, 64u, 1000u}) {
        std::string joined;
        for (std::string_view part : SplitUtf8(text, limit)) {
            EXPECT_LE(part.size(), limit);
            EXPECT_FALSE(part.empty());
            std::u16string check;
            EXPECT_TRUE(Utf16FromUtf8(part, &check)) << "limit " << limit;
            joined += part;
        }
        EXPECT_EQ(joined, text);
    }
}

}  // namespace
}  // namespace morvell::browser
