// The Base64 codec: the exact layout the control returns, what the decoder accepts, the
// failure and overflow contracts. OpenSSL's own codec is the independent reference.
#include "common/Base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <afxdisp.h>

namespace {

std::vector<BYTE> Pattern(int n) {
    std::vector<BYTE> v(n);
    for (int i = 0; i < n; ++i) v[i] = static_cast<BYTE>(i * 37 + 11);
    return v;
}

// Encodes into a heap buffer of exactly the required length, so a write past it is caught.
std::string Encode(const std::vector<BYTE>& data) {
    const int need = Base64RequiredLength(static_cast<int>(data.size()));
    auto buf = std::make_unique<char[]>(need);
    int written = need;
    const BYTE dummy = 0;
    EXPECT_TRUE(Base64Encode(data.empty() ? &dummy : data.data(), static_cast<int>(data.size()),
                             buf.get(), &written));
    EXPECT_LE(written + 2, need);
    // The UTF-16 writer gives the same characters.
    auto wide = std::make_unique<char16_t[]>(need);
    int wide_written = need;
    EXPECT_TRUE(Base64EncodeWide(data.empty() ? &dummy : data.data(), static_cast<int>(data.size()),
                                 wide.get(), &wide_written));
    EXPECT_EQ(wide_written, written);
    EXPECT_EQ(std::u16string(wide.get(), wide_written),
              std::u16string(buf.get(), buf.get() + written));
    // The exact writer fills a buffer of just the text's length (a string's own) the same way.
    const int exact = Base64EncodedLength(static_cast<int>(data.size()));
    EXPECT_EQ(exact, written);
    auto tight = std::make_unique<char16_t[]>(exact > 0 ? exact : 1);
    int tight_written = exact;
    EXPECT_TRUE(Base64EncodeWideExact(data.empty() ? &dummy : data.data(),
                                      static_cast<int>(data.size()), tight.get(), &tight_written));
    EXPECT_EQ(std::u16string(tight.get(), tight_written),
              std::u16string(buf.get(), buf.get() + written));
    return std::string(buf.get(), written);
}

struct Decoded {
    bool ok;
    int count;
    std::vector<BYTE> bytes;  // the first min(count, capacity) bytes of the buffer
};

// Decodes from a heap copy of exactly the text's length, so a read past it is caught.
Decoded Decode(const std::string& text, int capacity) {
    auto in = std::make_unique<char[]>(text.size());
    std::memcpy(in.get(), text.data(), text.size());
    std::vector<BYTE> out(capacity > 0 ? capacity : 0, 0xEE);
    int cap = capacity;
    const bool ok = Base64Decode(in.get(), static_cast<int>(text.size()), out.data(), &cap);
    out.resize(std::min<size_t>(out.size(), cap > 0 ? cap : 0));
    // ASCII text read as UTF-16 decodes to the same result, written or not, counted alike.
    bool ascii = true;
    for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
    auto wide = std::make_unique<char16_t[]>(text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) wide[i] = static_cast<unsigned char>(text[i]);
    std::vector<BYTE> wide_out(capacity > 0 ? capacity : 0, 0xEE);
    int wide_cap = capacity;
    const bool wide_ok = Base64DecodeAsciiWide(wide.get(), static_cast<int>(text.size()),
                                               wide_out.data(), &wide_cap);
    if (ascii) {
        EXPECT_EQ(wide_ok, ok);
        EXPECT_EQ(wide_cap, cap);
        wide_out.resize(out.size());
        EXPECT_EQ(wide_out, out);
    } else {
        EXPECT_FALSE(wide_ok);  // not for this decoder: the caller converts first
    }
    return {ok, cap, out};
}

std::vector<BYTE> DecodeAll(const std::string& text) {
    Decoded d = Decode(text, static_cast<int>(text.size()) + 3);
    EXPECT_TRUE(d.ok);
    return d.bytes;
}

std::vector<BYTE> Bytes(std::initializer_list<int> l) {
    return std::vector<BYTE>(l.begin(), l.end());
}

TEST(common_Base64, EncodesTheExactLayout) {
    const std::string kLine1 =
        "CzBVep/E6Q4zWH2ix+wRNluApcrvFDleg6jN8hc8YYar0PUaP2SJrtP4HUJnjLHW+yBFao+02f4j";
    const std::string kLine2 =
        "SG2St9wBJktwlbrfBClOc5i94gcsUXabwOUKL1R5nsPoDTJXfKHG6xA1Wn+kye4TOF2Cp8zxFjtg";
    const struct {
        int n;
        int required;
        std::string text;
    } cases[] = {
        {0, 2, ""},
        {1, 6, "Cw=="},
        {2, 6, "CzA="},
        {3, 6, "CzBV"},
        // One line, the padded group ending it.
        {56, 80, kLine1.substr(0, 72) + "2f4="},
        // A full last line keeps its CR LF.
        {57, 80, kLine1 + "\r\n"},
        // The padded group alone on a new line.
        {58, 84, kLine1 + "\r\nSA=="},
        {114, 158, kLine1 + "\r\n" + kLine2 + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(Base64RequiredLength(c.n), c.required);
        EXPECT_EQ(Encode(Pattern(c.n)), c.text);
    }
}

TEST(common_Base64, EncodeRefusesTooSmallCapacityAndMissingPointers) {
    for (int n : {0, 1, 3, 57, 58, 200}) {
        SCOPED_TRACE(n);
        const auto data = Pattern(n + 1);
        const int need = Base64RequiredLength(n);
        std::vector<char> out(need, '#');
        int cap = need - 1;
        EXPECT_FALSE(Base64Encode(data.data(), n, out.data(), &cap));
        EXPECT_EQ(cap, need - 1);
        EXPECT_EQ(std::string(out.begin(), out.end()), std::string(need, '#'));
        const int exact = Base64EncodedLength(n);
        std::u16string wide(exact, u'#');
        int wide_cap = exact - 1;
        EXPECT_FALSE(Base64EncodeWideExact(data.data(), n, wide.data(), &wide_cap));
        EXPECT_EQ(wide_cap, exact - 1);
        EXPECT_EQ(wide, std::u16string(exact, u'#'));
    }
    const BYTE b[3] = {1, 2, 3};
    char out[16];
    int cap = sizeof out;
    EXPECT_FALSE(Base64Encode(nullptr, 3, out, &cap));
    EXPECT_FALSE(Base64Encode(b, 3, nullptr, &cap));
    EXPECT_FALSE(Base64Encode(b, 3, out, nullptr));
    EXPECT_FALSE(Base64Encode(b, -1, out, &cap));
    EXPECT_EQ(cap, static_cast<int>(sizeof out));
}

TEST(common_Base64, RequiredLengthRaisesEFailFromTwoToTheTwentyNine) {
    // 4n still fits in 32 bits: 715,827,884 characters plus 9,418,788 line breaks.
    EXPECT_EQ(Base64RequiredLength(536870911), 734665460);
    // The text itself: the same without the last line's taken-back CR LF.
    EXPECT_EQ(Base64EncodedLength(536870911), 734665458);
    for (int n : {536870912, 536870913, 0x7fffffff}) {
        SCOPED_TRACE(n);
        for (int (*length)(int) : {&Base64RequiredLength, &Base64EncodedLength}) {
            HRESULT sc = S_OK;
            try {
                (void)length(n);
            } catch (COleException* e) {
                sc = e->m_sc;
                e->Delete();
            }
            EXPECT_EQ(sc, E_FAIL);
        }
    }
    // The encoder itself only refuses such a size: no capacity can hold it.
    const BYTE b = 0;
    char out[8];
    int cap = 0x7fffffff;
    EXPECT_FALSE(Base64Encode(&b, 536870912, out, &cap));
}

// Random inputs of many lengths: our text must be the standard encoding (OpenSSL's) cut into
// lines of 76 with CR LF, plus the CR LF kept after a full last line; OpenSSL's line-tolerant
// decoder and ours must both give the input back.
TEST(common_Base64, MatchesOpenSslOnRandomInputs) {
    std::mt19937 rng(20240611);
    std::vector<int> lengths;
    for (int n = 0; n <= 300; ++n) lengths.push_back(n);
    for (int i = 0; i < 60; ++i) lengths.push_back(static_cast<int>(rng() % 20000));
    for (int n : {56 * 57, 57 * 57, 57 * 57 + 1, 100000}) lengths.push_back(n);

    for (int n : lengths) {
        SCOPED_TRACE(n);
        std::vector<BYTE> data(n);
        for (auto& b : data) b = static_cast<BYTE>(rng());
        const std::string text = Encode(data);

        std::string flat(4 * ((n + 2) / 3) + 1, '\0');
        flat.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()), data.data(), n));
        std::string expected;
        for (size_t i = 0; i < flat.size(); i += 76) {
            if (i) expected += "\r\n";
            expected += flat.substr(i, 76);
        }
        if (n > 0 && n % 57 == 0) expected += "\r\n";
        ASSERT_EQ(text, expected);

        std::vector<BYTE> theirs(text.size() + 3);
        int got = 0, tail = 0;
        EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
        EVP_DecodeInit(ctx);
        ASSERT_GE(EVP_DecodeUpdate(ctx, theirs.data(), &got,
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size())),
                  0);
        ASSERT_EQ(EVP_DecodeFinal(ctx, theirs.data() + got, &tail), 1);
        EVP_ENCODE_CTX_free(ctx);
        theirs.resize(got + tail);
        EXPECT_EQ(theirs, data);
        EXPECT_EQ(DecodeAll(text), data);
    }
}

TEST(common_Base64, DecoderSkipsEverythingOutsideTheAlphabet) {
    const struct {
        const char* what;
        std::string text;
        std::vector<BYTE> bytes;
    } cases[] = {
        {"pads are optional", "QQ", Bytes({0x41})},
        {"two pads", "QQ==", Bytes({0x41})},
        {"a lone character carries no byte", "QUJDR", Bytes({0x41, 0x42, 0x43})},
        {"joined encodings are one stream", "QQ==QUI=", Bytes({0x41, 0x04, 0x14})},
        {"CR LF, spaces and tabs inside groups", "Q\r\nU J\tD\r\n", Bytes({0x41, 0x42, 0x43})},
        {"bytes of 128 and above", "Q\xd0U\xff\x80JD", Bytes({0x41, 0x42, 0x43})},
        {"punctuation", "Q-U_J.D!", Bytes({0x41, 0x42, 0x43})},
        {"a NUL ends the text", std::string("QUJD\0RA==", 9), Bytes({0x41, 0x42, 0x43})},
        {"a NUL inside a group", std::string("QUJDRE\0VG", 9), Bytes({0x41, 0x42, 0x43, 0x44})},
        {"only foreign characters", "==\r\n \t*\x80\xff=", Bytes({})},
        {"empty", "", Bytes({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DecodeAll(c.text), c.bytes);
    }
}

// A stray character at any position — in a run the fast path takes or at a group's edge — and a
// NUL at any position must give what the exact character-by-character reading gives.
TEST(common_Base64, StrayCharacterOrNulAtAnyPosition) {
    std::mt19937 rng(7);
    std::vector<BYTE> data(200);
    for (auto& b : data) b = static_cast<BYTE>(rng());
    const std::string text = Encode(data);  // three lines
    for (size_t i = 0; i <= text.size(); ++i) {
        SCOPED_TRACE(i);
        for (char stray : {'=', '\r', ' ', '\x9c', '}'}) {
            std::string t = text;
            t.insert(i, 1, stray);
            ASSERT_EQ(DecodeAll(t), data);
        }
        std::string t = text;
        t.insert(i, 1, '\0');
        size_t alphabet = 0;
        for (size_t j = 0; j < i; ++j)
            alphabet += text[j] != '\r' && text[j] != '\n' && text[j] != '=';
        const size_t full = alphabet / 4 * 3 + alphabet % 4 * 6 / 8;
        ASSERT_EQ(DecodeAll(t), std::vector<BYTE>(data.begin(), data.begin() + full));
    }
}

TEST(common_Base64, DecodeOverflowWritesWhatFitsAndReportsTheFullCount) {
    const std::string text = "QUJD\r\nREVG\r\nRw==";  // ABCDEFG
    const struct {
        int capacity;
        bool ok;
        std::vector<BYTE> written;
    } cases[] = {
        {0, false, Bytes({})},
        {2, false, Bytes({0xEE, 0xEE})},
        {4, false, Bytes({'A', 'B', 'C', 0xEE})},  // the second group does not fit whole
        {6, false, Bytes({'A', 'B', 'C', 'D', 'E', 'F'})},
        {7, true, Bytes({'A', 'B', 'C', 'D', 'E', 'F', 'G'})},
        {-5, false, Bytes({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        const Decoded d = Decode(text, c.capacity);
        EXPECT_EQ(d.ok, c.ok);
        EXPECT_EQ(d.count, 7);
        EXPECT_EQ(d.bytes, c.written);
    }
    // A long run through the fast path stops at the first group that does not fit.
    const auto data = Pattern(3000);
    const Decoded d = Decode(Encode(data), 1000);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.count, 3000);
    std::vector<BYTE> expected(data.begin(), data.begin() + 999);
    expected.push_back(0xEE);
    EXPECT_EQ(d.bytes, expected);
}

TEST(common_Base64, DecodeMissingArguments) {
    BYTE out[4];
    int cap = 4;
    EXPECT_FALSE(Base64Decode(nullptr, 4, out, &cap));
    EXPECT_EQ(cap, 4);
    EXPECT_FALSE(Base64Decode("QUJD", 4, out, nullptr));
    // A missing buffer has no room: the count still comes back.
    EXPECT_FALSE(Base64Decode("QUJD", 4, nullptr, &cap));
    EXPECT_EQ(cap, 3);
    // The length bounds the text; a negative one is empty.
    cap = 4;
    EXPECT_TRUE(Base64Decode("QUJDREVG", 4, out, &cap));
    EXPECT_EQ(cap, 3);
    cap = 4;
    EXPECT_TRUE(Base64Decode("QUJD", -1, out, &cap));
    EXPECT_EQ(cap, 0);
}

}  // namespace
