// der.cpp — the strict DER reader and the writer.
#include "der.h"

#include <chrono>
#include <cstring>
#include <limits>

#include "platform_utf.h"

namespace platform::der {

// ---- Reader --------------------------------------------------------------------------------

namespace {

// ReadHeader: tag and length of the next element from `r` (advanced past the header on
// success). Shortest forms only; indefinite lengths are refused.
bool ReadHeader(Reader& r, Tag* tag, size_t* length) {
    uint8_t first;
    if (!r.ReadU8(&first)) return false;
    Tag cls_bits = static_cast<Tag>(first & 0xE0) << 24;
    uint32_t number = first & 0x1F;
    if (number == 0x1F) {
        // High tag number: base 128, no leading 0x80, and only for numbers that need it.
        number = 0;
        uint8_t b;
        do {
            if (!r.ReadU8(&b)) return false;
            if (number == 0 && b == 0x80) return false;
            if (number > (kNumberMask >> 7)) return false;
            number = (number << 7) | (b & 0x7F);
        } while (b & 0x80);
        if (number < 0x1F) return false;
    } else if (number == 0 && cls_bits == 0) {
        return false;  // end-of-contents: only BER's indefinite form uses it
    }
    uint8_t len0;
    if (!r.ReadU8(&len0)) return false;
    size_t len;
    if (len0 < 0x80) {
        len = len0;
    } else {
        size_t n = len0 & 0x7F;
        if (n == 0) return false;  // indefinite length
        if (n > 4) return false;   // nothing here is 4 GiB long
        len = 0;
        for (size_t i = 0; i < n; ++i) {
            uint8_t b;
            if (!r.ReadU8(&b)) return false;
            if (i == 0 && b == 0) return false;  // leading zero: not the shortest form
            len = (len << 8) | b;
        }
        if (len < 0x80) return false;  // long form for a short length
    }
    *tag = cls_bits | number;
    *length = len;
    return true;
}

}  // namespace

bool Reader::PeekTag(Tag* tag) const {
    Reader copy = *this;
    size_t len;
    return ReadHeader(copy, tag, &len);
}

bool Reader::ReadAnyElement(Tag* tag, Reader* contents, Bytes* element) {
    if (depth_ + 1 > kMaxDepth) return false;
    Reader r = *this;
    Tag t;
    size_t len;
    if (!ReadHeader(r, &t, &len)) return false;
    Bytes body;
    if (!r.Take(len, &body)) return false;
    if (tag) *tag = t;
    if (contents) {
        *contents = Reader(body);
        contents->depth_ = depth_ + 1;
    }
    if (element) *element = Bytes(data_, static_cast<size_t>(r.data_ - data_));
    data_ = r.data_;
    size_ = r.size_;
    return true;
}

bool Reader::ReadElement(Tag tag, Reader* contents, Bytes* element) {
    Tag t;
    if (!PeekTag(&t) || t != tag) return false;
    return ReadAnyElement(nullptr, contents, element);
}

bool Reader::ReadOptionalElement(Tag tag, Reader* contents, bool* present, Bytes* element) {
    Tag t;
    if (empty() || !PeekTag(&t) || t != tag) {
        *present = false;
        return empty() || PeekTag(&t);  // a malformed next header is an error, not absence
    }
    *present = true;
    return ReadAnyElement(nullptr, contents, element);
}

bool Reader::SkipElement() { return ReadAnyElement(nullptr, nullptr); }

bool Reader::ReadInteger(Bytes* contents) {
    Reader save = *this;
    Reader c;
    if (!ReadElement(kInteger, &c)) return false;
    Bytes v = c.bytes();
    bool ok = !v.empty();
    if (ok && v.size() > 1) {
        // The first nine bits may not all be equal: that would be a redundant sign byte.
        if ((v[0] == 0x00 && !(v[1] & 0x80)) || (v[0] == 0xFF && (v[1] & 0x80))) ok = false;
    }
    if (!ok) {
        *this = save;
        return false;
    }
    *contents = v;
    return true;
}

bool Reader::ReadUint64(uint64_t* value) {
    Reader save = *this;
    Bytes v;
    if (!ReadInteger(&v)) return false;
    if (v[0] & 0x80) {
        *this = save;
        return false;
    }
    if (v[0] == 0 && v.size() > 1) v = v.subspan(1);
    if (v.size() > 8) {
        *this = save;
        return false;
    }
    uint64_t x = 0;
    for (uint8_t b : v) x = (x << 8) | b;
    *value = x;
    return true;
}

bool Reader::ReadBoolean(bool* value) {
    Reader save = *this;
    Reader c;
    if (!ReadElement(kBoolean, &c)) return false;
    if (c.size() != 1 || (c.data()[0] != 0x00 && c.data()[0] != 0xFF)) {
        *this = save;
        return false;
    }
    *value = c.data()[0] == 0xFF;
    return true;
}

bool BitStringContents(Bytes c, Bytes* bits, unsigned* unused_bits) {
    if (c.empty() || c[0] > 7) return false;
    unsigned unused = c[0];
    // An empty string has no unused bits; DER wants the unused bits zero.
    if (c.size() == 1 && unused != 0) return false;
    if (unused != 0 && (c[c.size() - 1] & ((1u << unused) - 1)) != 0) return false;
    *bits = c.subspan(1);
    *unused_bits = unused;
    return true;
}

bool Reader::ReadBitString(Bytes* bits, unsigned* unused_bits) {
    Reader save = *this;
    Reader c;
    if (!ReadElement(kBitString, &c)) return false;
    if (!BitStringContents(c.bytes(), bits, unused_bits)) {
        *this = save;
        return false;
    }
    return true;
}

bool Reader::ReadOctetString(Bytes* contents) {
    Reader c;
    if (!ReadElement(kOctetString, &c)) return false;
    *contents = c.bytes();
    return true;
}

bool Reader::ReadNull() {
    Reader save = *this;
    Reader c;
    if (!ReadElement(kNull, &c)) return false;
    if (!c.empty()) {
        *this = save;
        return false;
    }
    return true;
}

bool Reader::ReadOid(Bytes* contents) {
    Reader save = *this;
    Reader c;
    if (!ReadElement(kOid, &c)) return false;
    if (!OidIsValid(c.bytes())) {
        *this = save;
        return false;
    }
    *contents = c.bytes();
    return true;
}

bool Reader::ReadTime(FILETIME* time) {
    Reader save = *this;
    Tag tag;
    Reader c;
    if (!ReadAnyElement(&tag, &c)) return false;
    bool ok = (tag == kUtcTime && ParseUtcTime(c.bytes(), time)) ||
              (tag == kGeneralizedTime && ParseGeneralizedTime(c.bytes(), time));
    if (!ok) *this = save;
    return ok;
}

// ---- BER (message decoders only) ------------------------------------------------------------

namespace {

// ReadBerHeader: ReadHeader's tag rules, with BER's lengths: the indefinite form (constructed
// elements only) and long forms that are not the shortest.
bool ReadBerHeader(Reader& r, Tag* tag, size_t* length, bool* indefinite) {
    uint8_t first, len0;
    if (!r.ReadU8(&first)) return false;
    // The tag is read by the strict reader from a header of its own.
    uint8_t fake[8] = {first, 0};
    size_t tag_bytes = 1;
    if ((first & 0x1F) == 0x1F) {
        uint8_t b;
        do {
            if (tag_bytes >= 6 || !r.ReadU8(&b)) return false;
            fake[tag_bytes++] = b;
        } while (b & 0x80);
    }
    fake[tag_bytes] = 0;
    Reader tr(fake, tag_bytes + 1);
    if (!tr.PeekTag(tag)) return false;
    if (!r.ReadU8(&len0)) return false;
    *indefinite = false;
    if (len0 < 0x80) {
        *length = len0;
    } else if (len0 == 0x80) {
        if (!(*tag & kConstructed)) return false;
        *indefinite = true;
        *length = 0;
    } else {
        size_t n = len0 & 0x7F, len = 0;
        if (n > 8) return false;
        for (size_t i = 0; i < n; ++i) {
            uint8_t b;
            if (!r.ReadU8(&b)) return false;
            if (len > (std::numeric_limits<DWORD>::max() >> 8)) return false;
            len = (len << 8) | b;
        }
        *length = len;
    }
    return true;
}

// ForEachChild: calls child(reader) for each element inside a constructed element whose
// header was just read from `in`: up to end-of-contents (consumed) when indefinite, else
// within its definite contents.
template <class F>
bool ForEachChild(Reader& in, bool indefinite, size_t length, F&& child) {
    if (!indefinite) {
        Bytes body;
        if (!in.Take(length, &body)) return false;
        Reader r(body);
        while (!r.empty())
            if (!child(r)) return false;
        return true;
    }
    while (true) {
        if (in.size() >= 2 && in.data()[0] == 0 && in.data()[1] == 0) return in.Skip(2);
        if (in.empty() || !child(in)) return false;
    }
}

bool IsChunkedString(Tag tag) {
    return tag == kOctetString || tag == kBitString || IsStringTag(tag);
}

// StringChunks: the segments of a constructed string of type `base`, joined into *out. A BIT
// STRING's segments each carry their unused-bits count; only the last may have any, and an
// empty one none. A character string is an IMPLICIT OCTET STRING, so its segments are OCTET
// STRINGs (segments of its own type are taken too, as other readers take them).
bool StringChunks(Reader& in, Tag base, bool indefinite, size_t length, int depth,
                  std::vector<uint8_t>* out, unsigned* unused) {
    return ForEachChild(in, indefinite, length, [&](Reader& r) {
        if (depth >= kMaxDepth) return false;
        Tag t;
        size_t len;
        bool indef;
        if (!ReadBerHeader(r, &t, &len, &indef)) return false;
        const Tag segment = t & ~kConstructed;
        if (segment != base && !(IsStringTag(base) && segment == kOctetString)) return false;
        if (t & kConstructed) return StringChunks(r, segment, indef, len, depth + 1, out, unused);
        Bytes body;
        if (!r.Take(len, &body)) return false;
        if (base == kBitString) {
            if (body.empty() || body[0] > 7 || *unused != 0) return false;
            *unused = body[0];
            body = body.subspan(1);
            if (body.empty() && *unused != 0) return false;
        }
        out->insert(out->end(), body.begin(), body.end());
        return true;
    });
}

// ConvertElement: the next element of `in`, `depth` elements deep, written as DER to `w`.
bool ConvertElement(Reader& in, int depth, Writer* w) {
    if (depth >= kMaxDepth) return false;
    Tag tag;
    size_t len;
    bool indef;
    if (!ReadBerHeader(in, &tag, &len, &indef)) return false;
    if (!(tag & kConstructed)) {
        Bytes body;
        return in.Take(len, &body) && w->AddElement(tag, body);
    }
    const Tag base = tag & ~kConstructed;
    if ((tag & kClassMask) == 0 && IsChunkedString(base)) {
        std::vector<uint8_t> joined;
        unsigned unused = 0;
        if (base == kBitString) joined.push_back(0);
        if (!StringChunks(in, base, indef, len, depth + 1, &joined, &unused)) return false;
        if (base == kBitString) joined[0] = static_cast<uint8_t>(unused);
        return w->AddElement(base, joined);
    }
    if (!w->Begin(tag, indef ? in.size() : len)) return false;
    if (!ForEachChild(in, indef, len, [&](Reader& r) { return ConvertElement(r, depth + 1, w); }))
        return false;
    return w->End();
}

}  // namespace

bool BerToDer(Bytes ber, std::vector<uint8_t>* der) {
    Reader in(ber);
    Writer w;
    w.Expect(ber.size());
    return ConvertElement(in, 0, &w) && in.empty() && w.Finish(der);
}

bool JoinChunks(Bytes contents, std::vector<uint8_t>* out) {
    std::vector<uint8_t> joined;
    joined.reserve(contents.size());
    Reader r(contents);
    while (!r.empty()) {
        Bytes chunk;
        if (!r.ReadOctetString(&chunk)) return false;
        joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    *out = std::move(joined);
    return true;
}

// ---- OIDs ----------------------------------------------------------------------------------

bool OidIsValid(Bytes contents) {
    if (contents.empty() || (contents[contents.size() - 1] & 0x80)) return false;
    size_t arc_bytes = 0;
    for (size_t i = 0; i < contents.size(); ++i) {
        uint8_t b = contents[i];
        if (arc_bytes == 0 && b == 0x80) return false;  // leading 0x80: not the shortest form
        ++arc_bytes;
        // Ten base-128 digits hold 70 bits: the tenth may only carry the 64th bit.
        if (arc_bytes > 10 || (arc_bytes == 10 && contents[i - 9] > 0x81)) return false;
        if (!(b & 0x80)) arc_bytes = 0;
    }
    return true;
}

bool OidToText(Bytes contents, std::string* text) {
    if (contents.empty()) return false;
    std::string out;
    out.reserve(contents.size() * 3);
    uint64_t value = 0;
    bool in_arc = false;
    bool first = true;
    char digits[24];
    for (uint8_t b : contents) {
        if (!in_arc && b == 0x80) return false;  // leading 0x80: not the shortest form
        if (value > (std::numeric_limits<uint64_t>::max() >> 7)) return false;
        value = (value << 7) | (b & 0x7F);
        in_arc = (b & 0x80) != 0;
        if (in_arc) continue;
        uint64_t arc = value;
        if (first) {
            // The first subidentifier carries two arcs: 40 * X + Y.
            int x = arc < 40 ? 0 : arc < 80 ? 1 : 2;
            out.push_back(static_cast<char>('0' + x));
            arc -= static_cast<uint64_t>(x) * 40;
            first = false;
        }
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + arc % 10);
            arc /= 10;
        } while (arc != 0);
        out.push_back('.');
        while (n > 0) out.push_back(digits[--n]);
        value = 0;
    }
    if (in_arc) return false;  // the last arc is unfinished
    *text = std::move(out);
    return true;
}

namespace {

void AppendBase128(uint64_t v, std::vector<uint8_t>* out) {
    uint8_t tmp[10];
    int n = 0;
    do {
        tmp[n++] = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n > 1) out->push_back(tmp[--n] | 0x80);
    out->push_back(tmp[0]);
}

}  // namespace

bool OidFromText(std::string_view text, std::vector<uint8_t>* contents) {
    std::vector<uint64_t> arcs;
    size_t i = 0;
    while (true) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        if (text[i] == '0' && i + 1 < text.size() && text[i + 1] != '.') return false;
        uint64_t v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            uint64_t d = static_cast<uint64_t>(text[i] - '0');
            if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
            v = v * 10 + d;
            ++i;
        }
        arcs.push_back(v);
        if (i == text.size()) break;
        if (text[i] != '.') return false;
        ++i;
    }
    if (arcs.size() < 2 || arcs[0] > 2) return false;
    if (arcs[0] < 2 && arcs[1] >= 40) return false;
    if (arcs[1] > std::numeric_limits<uint64_t>::max() - 80) return false;
    std::vector<uint8_t> out;
    AppendBase128(arcs[0] * 40 + arcs[1], &out);
    for (size_t k = 2; k < arcs.size(); ++k) AppendBase128(arcs[k], &out);
    *contents = std::move(out);
    return true;
}

// ---- Time ----------------------------------------------------------------------------------

namespace {

constexpr uint64_t kTicksPerSecond = 10000000ull;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;
// Days from 1601-01-01 to 10000-01-01, the first day DER cannot write.
constexpr int64_t kDays1601To10000 =
    std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}.time_since_epoch().count() +
    kDays1601To1970;
static_assert(kDays1601To10000 == 3067671);

int DaysInMonth(int y, int m) {
    using namespace std::chrono;
    return static_cast<int>(static_cast<unsigned>(
        year_month_day_last{year{y}, month_day_last{month{static_cast<unsigned>(m)}}}.day()));
}

bool Digits(Bytes s, size_t at, size_t n, int* value) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *value = v;
    return true;
}

// ParseFields: MMDDHHMMSS at `at`, after the year.
bool ParseFields(Bytes s, size_t at, int year, uint32_t ticks, FILETIME* time) {
    int mon, day, hour, min, sec;
    if (!Digits(s, at, 2, &mon) || !Digits(s, at + 2, 2, &day) || !Digits(s, at + 4, 2, &hour) ||
        !Digits(s, at + 6, 2, &min) || !Digits(s, at + 8, 2, &sec))
        return false;
    return FileTimeFromFields(year, mon, day, hour, min, sec, ticks, time);
}

}  // namespace

bool FileTimeFromFields(int year, int month, int day, int hour, int minute, int second,
                        uint32_t ticks, FILETIME* time) {
    if (year < 1601 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59 || ticks >= kTicksPerSecond)
        return false;
    const std::chrono::year_month_day ymd{std::chrono::year{year},
                                          std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    const int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count() + kDays1601To1970;
    uint64_t seconds = static_cast<uint64_t>(days) * 86400 + static_cast<uint64_t>(hour) * 3600 +
                       static_cast<uint64_t>(minute) * 60 + static_cast<uint64_t>(second);
    uint64_t t = seconds * kTicksPerSecond + ticks;
    time->dwLowDateTime = static_cast<DWORD>(t);
    time->dwHighDateTime = static_cast<DWORD>(t >> 32);
    return true;
}

bool FieldsFromFileTime(const FILETIME& time, int* year, int* month, int* day, int* hour,
                        int* minute, int* second, uint32_t* ticks) {
    uint64_t t = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    uint64_t seconds = t / kTicksPerSecond;
    *ticks = static_cast<uint32_t>(t % kTicksPerSecond);
    int64_t days = static_cast<int64_t>(seconds / 86400);
    uint64_t rest = seconds % 86400;
    // Past 9999 is refused before <chrono>, whose years end at 32767.
    if (days >= kDays1601To10000) return false;
    const std::chrono::year_month_day ymd{
        std::chrono::sys_days{std::chrono::days{days - kDays1601To1970}}};
    *year = static_cast<int>(ymd.year());
    *month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    *day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    *hour = static_cast<int>(rest / 3600);
    *minute = static_cast<int>(rest / 60 % 60);
    *second = static_cast<int>(rest % 60);
    return true;
}

bool ParseUtcTime(Bytes s, FILETIME* time) {
    // DER: seconds present, "Z", nothing else.
    if (s.size() != 13 || s[12] != 'Z') return false;
    int yy;
    if (!Digits(s, 0, 2, &yy)) return false;
    int year = yy >= 50 ? 1900 + yy : 2000 + yy;
    return ParseFields(s, 2, year, 0, time);
}

bool ParseGeneralizedTime(Bytes s, FILETIME* time) {
    if (s.size() < 15 || s[s.size() - 1] != 'Z') return false;
    int year;
    if (!Digits(s, 0, 4, &year)) return false;
    uint32_t ticks = 0;
    if (s.size() > 15) {
        // A fraction: ".", at least one digit, no trailing zero.
        if (s[14] != '.' || s.size() < 17 || s[s.size() - 2] == '0') return false;
        uint32_t scale = static_cast<uint32_t>(kTicksPerSecond / 10);
        for (size_t i = 15; i + 1 < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            ticks += static_cast<uint32_t>(s[i] - '0') * scale;
            scale /= 10;
        }
    }
    return ParseFields(s, 4, year, ticks, time);
}

// ---- Strings -------------------------------------------------------------------------------

namespace {

// DecodeUtf8: UTF8String contents must be well-formed UTF-8: anything else is refused.
bool DecodeUtf8(Bytes s, std::u16string* out) {
    return utf::Utf16FromUtf8(s.data(), s.size(), utf::OnBad::kRefuse, out);
}

bool AppendCodePoint(uint32_t c, std::u16string* r) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c >= 0x10000) {
        c -= 0x10000;
        r->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        r->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        r->push_back(static_cast<char16_t>(c));
    }
    return true;
}

// NextCodePoint: the code point at text[*i] (a surrogate pair counts once); false for an
// unpaired surrogate.
bool NextCodePoint(std::u16string_view text, size_t* i, uint32_t* c) {
    uint32_t u = text[*i];
    if (u >= 0xD800 && u <= 0xDBFF) {
        if (*i + 1 >= text.size()) return false;
        uint32_t lo = text[*i + 1];
        if (lo < 0xDC00 || lo > 0xDFFF) return false;
        *c = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        *i += 2;
        return true;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    *c = u;
    *i += 1;
    return true;
}

bool IsPrintableChar(char16_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '\'' || c == '(' || c == ')' || c == '+' || c == ',' || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '=' || c == '?';
}

}  // namespace

bool IsStringTag(Tag tag) {
    switch (tag) {
        case kUtf8String:
        case kNumericString:
        case kPrintableString:
        case kT61String:
        case kVideotexString:
        case kIa5String:
        case kGraphicString:
        case kVisibleString:
        case kGeneralString:
        case kUniversalString:
        case kBmpString:
            return true;
        default:
            return false;
    }
}

bool DecodeIa5Name(Bytes contents, std::u16string* text) {
    return DecodeString(kIa5String, contents, text) && text->find(u'\0') == std::u16string::npos;
}

bool DecodeString(Tag tag, Bytes s, std::u16string* text) {
    switch (tag) {
        case kNumericString:
        case kPrintableString:
        case kIa5String:
        case kVisibleString: {
            std::u16string r(s.size(), u'\0');
            for (size_t i = 0; i < s.size(); ++i) {
                if (s[i] >= 0x80) return false;
                r[i] = s[i];
            }
            *text = std::move(r);
            return true;
        }
        case kUtf8String:
            return DecodeUtf8(s, text);
        case kT61String:
        case kVideotexString:
        case kGraphicString:
        case kGeneralString: {
            if (DecodeUtf8(s, text)) return true;
            std::u16string r(s.size(), u'\0');
            for (size_t i = 0; i < s.size(); ++i) r[i] = s[i];  // Latin-1
            *text = std::move(r);
            return true;
        }
        case kBmpString: {
            if (s.size() % 2 != 0) return false;
            std::u16string r(s.size() / 2, u'\0');
            for (size_t i = 0; i < r.size(); ++i)
                r[i] = static_cast<char16_t>((s[2 * i] << 8) | s[2 * i + 1]);
            for (size_t i = 0; i < r.size();) {
                uint32_t c;
                if (!NextCodePoint(r, &i, &c)) return false;
            }
            *text = std::move(r);
            return true;
        }
        case kUniversalString: {
            if (s.size() % 4 != 0) return false;
            std::u16string r;
            r.reserve(s.size() / 4);
            for (size_t i = 0; i < s.size(); i += 4) {
                uint32_t c = (static_cast<uint32_t>(s[i]) << 24) | (s[i + 1] << 16) |
                             (s[i + 2] << 8) | s[i + 3];
                if (!AppendCodePoint(c, &r)) return false;
            }
            *text = std::move(r);
            return true;
        }
        default:
            return false;
    }
}

bool EncodeString(Tag tag, std::u16string_view text, std::vector<uint8_t>* out) {
    std::vector<uint8_t> r;
    switch (tag) {
        case kNumericString:
        case kPrintableString:
        case kIa5String:
        case kVisibleString:
            for (char16_t c : text) {
                if (c >= 0x80) return false;
                if (tag == kPrintableString && !IsPrintableChar(c)) return false;
                if (tag == kNumericString && !(c == ' ' || (c >= '0' && c <= '9'))) return false;
                r.push_back(static_cast<uint8_t>(c));
            }
            break;
        case kUtf8String: {
            // An unpaired surrogate has no UTF-8: refused.
            std::string utf8;
            if (!utf::Utf8FromUtf16(text, utf::OnBad::kRefuse, &utf8)) return false;
            r.assign(utf8.begin(), utf8.end());
            break;
        }
        case kBmpString:
            // UTF-16 units as they are, unpaired surrogates too.
            for (char16_t c : text) {
                r.push_back(static_cast<uint8_t>(c >> 8));
                r.push_back(static_cast<uint8_t>(c));
            }
            break;
        case kUniversalString:
            for (size_t i = 0; i < text.size();) {
                uint32_t c;
                if (!NextCodePoint(text, &i, &c)) return false;
                for (int shift = 24; shift >= 0; shift -= 8)
                    r.push_back(static_cast<uint8_t>(c >> shift));
            }
            break;
        default:
            return false;
    }
    *out = std::move(r);
    return true;
}

// ---- Writer --------------------------------------------------------------------------------

uint8_t* Writer::Reserve(size_t n) {
    if (!ok_) return nullptr;
    if (n > std::numeric_limits<DWORD>::max() - size_) {
        Fail();
        return nullptr;
    }
    if (fixed_) {
        if (size_ + n > capacity_) {
            Fail();
            return nullptr;
        }
    } else {
        grow_.resize(size_ + n);
    }
    uint8_t* p = buffer() + size_;
    size_ += n;
    return p;
}

bool Writer::AddTag(Tag tag) {
    uint8_t first = static_cast<uint8_t>((tag & (kClassMask | kConstructed)) >> 24);
    uint32_t number = tag & kNumberMask;
    if (number < 0x1F) {
        uint8_t* p = Reserve(1);
        if (!p) return false;
        *p = first | static_cast<uint8_t>(number);
        return true;
    }
    uint8_t tmp[5];
    int n = 0;
    do {
        tmp[n++] = static_cast<uint8_t>(number & 0x7F);
        number >>= 7;
    } while (number != 0);
    uint8_t* p = Reserve(1 + static_cast<size_t>(n));
    if (!p) return false;
    *p++ = first | 0x1F;
    while (n > 1) *p++ = tmp[--n] | 0x80;
    *p = tmp[0];
    return true;
}

namespace {

size_t LengthOfLength(size_t len) {
    if (len < 0x80) return 1;
    size_t n = 0;
    for (size_t v = len; v != 0; v >>= 8) ++n;
    return 1 + n;
}

void PutLength(uint8_t* p, size_t len) {
    if (len < 0x80) {
        *p = static_cast<uint8_t>(len);
        return;
    }
    size_t n = LengthOfLength(len) - 1;
    *p++ = static_cast<uint8_t>(0x80 | n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(len >> (8 * (n - 1 - i)));
}

}  // namespace

bool Writer::Begin(Tag tag) { return Begin(tag, 0); }

bool Writer::Begin(Tag tag, size_t expected_length) {
    const size_t room = LengthOfLength(expected_length);
    if (!AddTag(tag) || !Reserve(room)) return false;
    open_.push_back(size_);
    reserved_.push_back(static_cast<uint8_t>(room));
    return true;
}

void Writer::Expect(size_t total) {
    if (!fixed_ && ok_) grow_.reserve(size_ + total);
}

bool Writer::End() {
    if (!ok_) return false;
    if (open_.empty()) return Fail();
    size_t start = open_.back();
    const size_t room = reserved_.back();
    open_.pop_back();
    reserved_.pop_back();
    size_t len = size_ - start;
    const size_t need = LengthOfLength(len);
    if (need > room) {
        const size_t extra = need - room;
        if (!Reserve(extra)) return false;
        uint8_t* b = buffer();
        std::memmove(b + start + extra, b + start, len);
        start += extra;
    } else if (need < room) {  // guessed long: the contents move back
        const size_t less = room - need;
        uint8_t* b = buffer();
        std::memmove(b + start - less, b + start, len);
        start -= less;
        size_ -= less;
    }
    PutLength(buffer() + start - need, len);
    return true;
}

bool Writer::AddElement(Tag tag, Bytes contents) {
    if (!AddTag(tag)) return false;
    uint8_t* p = Reserve(LengthOfLength(contents.size()) + contents.size());
    if (!p) return false;
    PutLength(p, contents.size());
    if (!contents.empty())
        std::memcpy(p + LengthOfLength(contents.size()), contents.data(), contents.size());
    return true;
}

bool Writer::AddRaw(Bytes der) {
    uint8_t* p = Reserve(der.size());
    if (!p) return false;
    if (!der.empty()) std::memcpy(p, der.data(), der.size());
    return true;
}

bool Writer::AddIntegerBytes(Bytes v) {
    if (v.empty()) return Fail();
    size_t i = 0;
    while (i + 1 < v.size() &&
           ((v[i] == 0x00 && !(v[i + 1] & 0x80)) || (v[i] == 0xFF && (v[i + 1] & 0x80))))
        ++i;
    return AddElement(kInteger, v.subspan(i));
}

bool Writer::AddUnsignedIntegerBytes(Bytes v) {
    size_t i = 0;
    while (i < v.size() && v[i] == 0) ++i;
    v = v.subspan(i);
    if (v.empty() || (v[0] & 0x80)) {
        std::vector<uint8_t> padded(v.size() + 1, 0);
        if (!v.empty()) std::memcpy(padded.data() + 1, v.data(), v.size());
        return AddElement(kInteger, padded);
    }
    return AddElement(kInteger, v);
}

bool Writer::AddUint64(uint64_t value) {
    uint8_t be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    return AddUnsignedIntegerBytes(Bytes(be, 8));
}

bool Writer::AddBoolean(bool value) {
    uint8_t b = value ? 0xFF : 0x00;
    return AddElement(kBoolean, Bytes(&b, 1));
}

bool Writer::AddNull() { return AddElement(kNull, Bytes()); }

bool Writer::AddOid(std::string_view dotted) {
    std::vector<uint8_t> c;
    if (!OidFromText(dotted, &c)) return Fail();
    return AddElement(kOid, c);
}

bool Writer::AddOctetString(Bytes contents) { return AddElement(kOctetString, contents); }

bool Writer::AddBitString(Bytes bits, unsigned unused_bits) {
    if (unused_bits > 7 || (bits.empty() && unused_bits != 0)) return Fail();
    std::vector<uint8_t> c(bits.size() + 1);
    c[0] = static_cast<uint8_t>(unused_bits);
    if (!bits.empty()) {
        std::memcpy(c.data() + 1, bits.data(), bits.size());
        c.back() &= static_cast<uint8_t>(0xFF << unused_bits);
    }
    return AddElement(kBitString, c);
}

bool Writer::AddString(Tag tag, std::u16string_view text) {
    std::vector<uint8_t> c;
    if (!EncodeString(tag, text, &c)) return Fail();
    return AddElement(tag, c);
}

namespace {

void Put2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

bool Writer::AddUtcTime(const FILETIME& time) {
    int y, mo, d, h, mi, s;
    uint32_t ticks;
    if (!FieldsFromFileTime(time, &y, &mo, &d, &h, &mi, &s, &ticks)) return Fail();
    if (y < 1950 || y > 2049) return Fail();
    char buf[13];
    Put2(buf, y % 100);
    Put2(buf + 2, mo);
    Put2(buf + 4, d);
    Put2(buf + 6, h);
    Put2(buf + 8, mi);
    Put2(buf + 10, s);
    buf[12] = 'Z';
    return AddElement(kUtcTime, Bytes(reinterpret_cast<const uint8_t*>(buf), sizeof buf));
}

bool Writer::AddGeneralizedTime(const FILETIME& time) {
    int y, mo, d, h, mi, s;
    uint32_t ticks;
    if (!FieldsFromFileTime(time, &y, &mo, &d, &h, &mi, &s, &ticks)) return Fail();
    std::string text(14, '0');
    Put2(&text[0], y / 100);
    Put2(&text[2], y % 100);
    Put2(&text[4], mo);
    Put2(&text[6], d);
    Put2(&text[8], h);
    Put2(&text[10], mi);
    Put2(&text[12], s);
    if (ticks != 0) {
        std::string frac(7, '0');
        for (int i = 6; i >= 0; --i, ticks /= 10) frac[i] = static_cast<char>('0' + ticks % 10);
        while (frac.back() == '0') frac.pop_back();
        text += "." + frac;
    }
    text += 'Z';
    return AddElement(kGeneralizedTime,
                      Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool Writer::AddTime(const FILETIME& time) {
    int y, mo, d, h, mi, s;
    uint32_t ticks;
    if (!FieldsFromFileTime(time, &y, &mo, &d, &h, &mi, &s, &ticks)) return Fail();
    return y >= 1950 && y <= 2049 ? AddUtcTime(time) : AddGeneralizedTime(time);
}

bool Writer::Finish(std::vector<uint8_t>* out) {
    if (!ok_ || !open_.empty()) return false;
    if (fixed_) {
        out->assign(fixed_, fixed_ + size_);
    } else {
        grow_.resize(size_);
        *out = std::move(grow_);
        grow_.clear();
        size_ = 0;
    }
    return true;
}

bool Writer::Finish(size_t* written) {
    if (!ok_ || !open_.empty()) return false;
    *written = size_;
    return true;
}

}  // namespace platform::der
