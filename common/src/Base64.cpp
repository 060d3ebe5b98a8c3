// Base64.cpp — table-driven, single pass, no allocation.
//
// The encoder turns each 12 bits into two characters with one lookup (a 4096-entry table of
// character pairs) and reads two groups at a time where eight input bytes are readable. The
// decoder looks groups up in four pre-shifted tables with one combined validity test: whole
// 76-character lines first, then pairs and single groups, skipping stray characters between
// groups; any group that holds something else (a pad, a stray byte inside it, the terminating
// NUL) goes through the exact character-by-character loop.
#include "common/Base64.h"

#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <afxdisp.h>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kLineChars = 76;
constexpr int kLineGroups = kLineChars / 4;

// Two characters for each 12-bit value, first character first in memory.
constexpr auto kPairs = [] {
    std::array<std::array<char, 2>, 4096> t{};
    for (int i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    return t;
}();

// Decoding: kValue is the 6-bit value or -1. kShifted[j] holds the value already placed for
// position j of a group, and kBad (above the 24 data bits) for anything outside the alphabet,
// so OR-ing four lookups gives the group and its validity at once.
constexpr uint32_t kBad = 1u << 24;

constexpr auto kValue = [] {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}();

constexpr auto kShifted = [] {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int j = 0; j < 4; ++j)
        for (int c = 0; c < 256; ++c)
            t[j][c] = kValue[c] < 0 ? kBad : static_cast<uint32_t>(kValue[c]) << (18 - 6 * j);
    return t;
}();

// Whether a character may be skipped at a group's start: outside the alphabet, and not the NUL
// that ends the text.
constexpr auto kBetween = [] {
    std::array<bool, 256> t{};
    for (int c = 1; c < 256; ++c) t[c] = kValue[c] < 0;
    return t;
}();

// Characters are read as unsigned values: bytes of narrow text, or UTF-16 units that the
// caller has checked to be ASCII.
template <typename Ch>
inline unsigned U(Ch c) {
    return static_cast<std::make_unsigned_t<Ch>>(c);
}

template <typename Ch>
inline uint32_t Group(const Ch* p) {
    return kShifted[0][U(p[0])] | kShifted[1][U(p[1])] | kShifted[2][U(p[2])] |
           kShifted[3][U(p[3])];
}

inline void Put3(BYTE* o, uint32_t v) {
    o[0] = static_cast<BYTE>(v >> 16);
    o[1] = static_cast<BYTE>(v >> 8);
    o[2] = static_cast<BYTE>(v);
}

inline void StoreBigEndian64(BYTE* p, uint64_t w) {
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    std::memcpy(p, &w, 8);
}

// Decodes one whole line (19 groups, 76 characters) into scratch, which has room for 64 bytes,
// and tells whether all 76 were alphabet characters. Branch-free, so a line costs no
// mispredictions; scratch lets the stores be wide without touching the caller's buffer.
template <typename Ch>
inline bool DecodeLine(const Ch* p, BYTE* scratch) {
    uint32_t bad = 0;
    for (int i = 0; i < 9; ++i, p += 8, scratch += 6) {
        const uint32_t a = Group(p);
        const uint32_t b = Group(p + 4);
        bad |= a | b;
        StoreBigEndian64(scratch, uint64_t{a & 0xffffff} << 40 | uint64_t{b & 0xffffff} << 16);
    }
    const uint32_t a = Group(p);
    bad |= a;
    StoreBigEndian64(scratch, uint64_t{a & 0xffffff} << 40);
    return !(bad & kBad);
}

inline void PutPair(char* out, uint32_t twelveBits) {
    std::memcpy(out, kPairs[twelveBits].data(), 2);
}
inline void PutPair(char16_t* out, uint32_t twelveBits) {
    out[0] = static_cast<unsigned char>(kPairs[twelveBits][0]);
    out[1] = static_cast<unsigned char>(kPairs[twelveBits][1]);
}

inline uint64_t LoadBigEndian64(const BYTE* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
}

// Encodes `groups` full groups from in to out; end bounds the input that may be read.
template <typename Out>
inline void EncodeGroups(const BYTE*& in, const BYTE* end, int groups, Out*& out) {
    // Two groups from one eight-byte read: its top 48 bits are the six bytes.
    while (groups >= 2 && end - in >= 8) {
        const uint64_t w = LoadBigEndian64(in);
        PutPair(out, static_cast<uint32_t>(w >> 52));
        PutPair(out + 2, static_cast<uint32_t>(w >> 40) & 0xfff);
        PutPair(out + 4, static_cast<uint32_t>(w >> 28) & 0xfff);
        PutPair(out + 6, static_cast<uint32_t>(w >> 16) & 0xfff);
        in += 6;
        out += 8;
        groups -= 2;
    }
    for (; groups > 0; --groups) {
        const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
        PutPair(out, v >> 12);
        PutPair(out + 2, v & 0xfff);
        in += 3;
        out += 4;
    }
}

// The required length without the exception; -1 when 4n does not fit in 32 bits.
int64_t RequiredLength(int n) {
    if (n < 0) n = 0;
    const int64_t four = int64_t{4} * n;
    if (four > INT_MAX) return -1;
    int64_t r = four / 3 + n % 3;
    const int64_t lines = r / kLineChars + 1;
    const int64_t tail = r % kLineChars;
    if (tail != 0 && tail % 4 != 0) r += 4 - tail % 4;
    return r + 2 * lines;
}

// The length the encoder writes: four characters a started group, CR LF after every full
// line but the last; -1 when 4n does not fit in 32 bits.
int64_t EncodedLength(int n) {
    if (n < 0) n = 0;
    if (int64_t{4} * n > INT_MAX) return -1;
    return int64_t{4} * ((int64_t{n} + 2) / 3) + 2 * ((n / 3) / kLineGroups);
}

}  // namespace

int Base64EncodedLength(int n) {
    const int64_t length = EncodedLength(n);
    if (length < 0) AfxThrowOleException(E_FAIL);
    return static_cast<int>(length);
}

int Base64RequiredLength(int n) {
    const int64_t need = RequiredLength(n);
    if (need < 0) AfxThrowOleException(E_FAIL);
    return static_cast<int>(need);
}

namespace {

template <typename Out>
bool EncodeText(const BYTE* data, int n, Out* out, int* capacity, bool exact = false) {
    if (data == nullptr || out == nullptr || capacity == nullptr || n < 0) return false;
    const int64_t need = exact ? EncodedLength(n) : RequiredLength(n);
    if (need < 0 || *capacity < need) return false;

    const BYTE* in = data;
    const BYTE* const end = data + n;
    Out* o = out;
    const int groups = n / 3;
    // Lines of kLineGroups groups, CR LF between them: the text never goes past its exact
    // length, so a buffer of that length (a string's own) takes it.
    for (int left = groups;; left -= kLineGroups) {
        EncodeGroups(in, end, left < kLineGroups ? left : kLineGroups, o);
        if (left < kLineGroups) break;
        o[0] = '\r';
        o[1] = '\n';
        o += 2;
    }

    // The partial group: its characters, then one "=" per missing byte, on the same line.
    const int rest = n % 3;
    if (rest != 0) {
        const uint32_t v = uint32_t{in[0]} << 16 | (rest == 2 ? uint32_t{in[1]} << 8 : 0);
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
        o += 4;
    }
    *capacity = static_cast<int>(o - out);
    return true;
}

template <typename Ch>
bool DecodeText(const Ch* text, int length, BYTE* out, int* capacity) {
    if (text == nullptr || capacity == nullptr) return false;
    const Ch* p = text;
    const Ch* const end = p + (length > 0 ? length : 0);
    const int64_t room = out != nullptr ? *capacity : 0;
    int64_t count = 0;
    bool fits = true;
    bool tryLines = true;

    while (p < end) {
        if (fits) {
            for (;;) {
                // Whole lines of the encoder's layout, tried again after each line feed.
                while (tryLines && end - p >= kLineChars && room - count >= 3 * kLineGroups) {
                    alignas(8) BYTE scratch[64];
                    if (!DecodeLine(p, scratch)) {
                        tryLines = false;
                        break;
                    }
                    std::memcpy(out + count, scratch, 3 * kLineGroups);
                    count += 3 * kLineGroups;
                    p += kLineChars;
                    if (end - p >= 2 && p[0] == '\r' && p[1] == '\n') p += 2;
                }
                // Runs of alphabet characters with room for their bytes: two groups at a time.
                while (end - p >= 8 && room - count >= 6) {
                    const uint32_t a = Group(p);
                    const uint32_t b = Group(p + 4);
                    if ((a | b) & kBad) break;
                    Put3(out + count, a);
                    Put3(out + count + 3, b);
                    count += 6;
                    p += 8;
                }
                if (end - p >= 4 && room - count >= 3) {
                    const uint32_t a = Group(p);
                    if (!(a & kBad)) {
                        Put3(out + count, a);
                        count += 3;
                        p += 4;
                        continue;
                    }
                }
                // Between groups a skipped character changes nothing: a line break costs two
                // steps here instead of a trip through the exact loop.
                if (p < end && kBetween[U(*p)]) {
                    tryLines |= *p == '\n';
                    ++p;
                    continue;
                }
                break;
            }
            if (p >= end) break;
        }

        // One group the exact way: up to four alphabet characters, everything else skipped.
        uint32_t acc = 0;
        int got = 0;
        bool terminated = false;
        while (p < end && got < 4) {
            const unsigned c = U(*p++);
            if (c == 0) {
                terminated = true;
                break;
            }
            const int v = kValue[c];
            if (v >= 0) {
                acc = acc << 6 | static_cast<uint32_t>(v);
                ++got;
            }
        }
        const int bytes = got * 6 / 8;  // a lone character carries no whole byte
        if (bytes > 0) {
            acc <<= 24 - 6 * got;
            if (fits && count + bytes <= room) {
                for (int i = 0; i < bytes; ++i)
                    out[count + i] = static_cast<BYTE>(acc >> (16 - 8 * i));
            } else {
                fits = false;  // nothing more is written, but the count goes on
            }
            count += bytes;
        }
        if (terminated) break;
    }
    *capacity = static_cast<int>(count);
    return fits;
}

}  // namespace

bool Base64Encode(const BYTE* data, int n, char* out, int* capacity) {
    return EncodeText(data, n, out, capacity);
}

bool Base64EncodeWide(const BYTE* data, int n, char16_t* out, int* capacity) {
    return EncodeText(data, n, out, capacity);
}

bool Base64EncodeWideExact(const BYTE* data, int n, char16_t* out, int* capacity) {
    return EncodeText(data, n, out, capacity, true);
}

bool Base64Decode(const char* text, int length, BYTE* out, int* capacity) {
    return DecodeText(text, length, out, capacity);
}

bool Base64DecodeAsciiWide(const char16_t* text, int length, BYTE* out, int* capacity) {
    if (text == nullptr) return false;
    char16_t seen = 0;
    for (int i = 0; i < length; ++i) seen |= text[i];
    if (seen >= 0x80) return false;
    return DecodeText(text, length, out, capacity);
}
