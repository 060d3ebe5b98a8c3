// platform_utf.h — the platform's one UTF-8 <-> UTF-16 codec. Each caller names what becomes
// of bad input (an ill-formed UTF-8 sequence, an unpaired surrogate): U+FFFD in its place, or
// a refusal. MultiByteToWideChar and WideCharToMultiByte run it over every scripted text, so it
// is one pass with no allocation; the size query runs the same loop without storing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace platform::utf {

enum class OnBad {
    kReplace,  // U+FFFD for each maximal ill-formed subpart, or each unpaired surrogate
    kRefuse,   // the whole conversion fails
};

enum class Result { kOk, kFull, kInvalid };

// Sinks: Counter counts the output, Writer stores it within a fixed capacity (kFull past it).
// AsciiRunEnd: the end of the run of ASCII bytes at p, eight bytes at a time: scripted text is
// mostly Base64, and an argument can be megabytes.
inline const unsigned char* AsciiRunEnd(const unsigned char* p, const unsigned char* end) {
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (w & 0x8080808080808080ull) break;
        p += 8;
    }
    while (p < end && *p < 0x80) ++p;
    return p;
}
inline const char16_t* AsciiRunEnd(const char16_t* p, const char16_t* end) {
    while (end - p >= 4) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (w & 0xFF80FF80FF80FF80ull) break;
        p += 4;
    }
    while (p < end && *p < 0x80) ++p;
    return p;
}

template <typename T>
struct Counter {
    size_t n = 0;
    static constexpr bool kStores = false;
    bool Put(T) {
        ++n;
        return true;
    }
    bool Put2(T, T) {
        n += 2;
        return true;
    }
    // Takes the run of ASCII bytes at p (at least one).
    bool PutAscii(const unsigned char*& p, const unsigned char* end) {
        const unsigned char* q = AsciiRunEnd(p, end);
        n += static_cast<size_t>(q - p);
        p = q;
        return true;
    }
    // Takes the run of ASCII characters at p (at least one).
    bool PutAsciiWide(const char16_t*& p, const char16_t* end) {
        const char16_t* q = AsciiRunEnd(p, end);
        n += static_cast<size_t>(q - p);
        p = q;
        return true;
    }
};

template <typename T>
struct Writer {
    T* out;
    size_t cap;
    size_t n = 0;
    static constexpr bool kStores = true;
    bool Put(T v) {
        if (n >= cap) return false;
        out[n++] = v;
        return true;
    }
    bool Put2(T a, T b) {
        if (cap - n < 2) return false;
        out[n++] = a;
        out[n++] = b;
        return true;
    }
    bool PutAscii(const unsigned char*& p, const unsigned char* end) {
        size_t room = cap - n;
        if (room == 0) return false;
        const unsigned char* stop = end - p > static_cast<ptrdiff_t>(room) ? p + room : end;
        const unsigned char* q = AsciiRunEnd(p, stop);
        T* o = out + n;
        for (const unsigned char* i = p; i < q; ++i) *o++ = static_cast<T>(*i);
        n += static_cast<size_t>(q - p);
        p = q;
        return true;
    }
    bool PutAsciiWide(const char16_t*& p, const char16_t* end) {
        size_t room = cap - n;
        if (room == 0) return false;
        const char16_t* stop = end - p > static_cast<ptrdiff_t>(room) ? p + room : end;
        const char16_t* q = AsciiRunEnd(p, stop);
        T* o = out + n;
        for (const char16_t* i = p; i < q; ++i) *o++ = static_cast<T>(*i);
        n += static_cast<size_t>(q - p);
        p = q;
        return true;
    }
};

// DecodeUtf8: UTF-8 → UTF-16. An ill-formed sequence becomes one U+FFFD per maximal
// ill-formed subpart (the Unicode recommendation), or fails the whole call under kRefuse.
template <typename Sink>
Result DecodeUtf8(const unsigned char* p, size_t len, OnBad bad, Sink& sink) {
    const bool strict = bad == OnBad::kRefuse;
    const unsigned char* end = p + len;
    while (p < end) {
        unsigned c = *p;
        if (c < 0x80) {
            if (!sink.PutAscii(p, end)) return Result::kFull;
            continue;
        }
        size_t need;
        unsigned lo = 0x80, hi = 0xBF;  // range of the first continuation byte
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            cp = c & 0x0F;
            if (c == 0xE0)
                lo = 0xA0;  // no overlong forms
            else if (c == 0xED)
                hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            cp = c & 0x07;
            if (c == 0xF0)
                lo = 0x90;  // no overlong forms
            else if (c == 0xF4)
                hi = 0x8F;  // nothing above U+10FFFF
        } else {
            if (strict) return Result::kInvalid;
            if (!sink.Put(u'\xFFFD')) return Result::kFull;
            ++p;
            continue;
        }
        const unsigned char* q = p + 1;
        size_t got = 0;
        while (got < need && q < end) {
            unsigned b = *q;
            if (b < lo || b > hi) break;
            cp = (cp << 6) | (b & 0x3F);
            lo = 0x80;
            hi = 0xBF;
            ++q;
            ++got;
        }
        if (got < need) {
            if (strict) return Result::kInvalid;
            if (!sink.Put(u'\xFFFD')) return Result::kFull;
            p = q;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            if (!sink.Put2(static_cast<char16_t>(0xD800 | (cp >> 10)),
                           static_cast<char16_t>(0xDC00 | (cp & 0x3FF))))
                return Result::kFull;
        } else if (!sink.Put(static_cast<char16_t>(cp))) {
            return Result::kFull;
        }
        p = q;
    }
    return Result::kOk;
}

// EncodeUtf8: UTF-16 → UTF-8. An unpaired surrogate becomes U+FFFD, or fails the call under
// kRefuse, its index in *bad_at when that is given.
template <typename Sink>
Result EncodeUtf8(const char16_t* p, size_t len, OnBad bad, Sink& sink, size_t* bad_at = nullptr) {
    const bool strict = bad == OnBad::kRefuse;
    const char16_t* const start = p;
    const char16_t* end = p + len;
    while (p < end) {
        if (*p < 0x80) {
            if (!sink.PutAsciiWide(p, end)) return Result::kFull;
            continue;
        }
        uint32_t c = *p++;
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (*p++ - 0xDC00);
            } else {
                if (strict) {
                    if (bad_at != nullptr) *bad_at = static_cast<size_t>(p - 1 - start);
                    return Result::kInvalid;
                }
                c = 0xFFFD;
            }
        }
        char buf[4];
        size_t n;
        if (c < 0x800) {
            buf[0] = static_cast<char>(0xC0 | (c >> 6));
            buf[1] = static_cast<char>(0x80 | (c & 0x3F));
            n = 2;
        } else if (c < 0x10000) {
            buf[0] = static_cast<char>(0xE0 | (c >> 12));
            buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buf[2] = static_cast<char>(0x80 | (c & 0x3F));
            n = 3;
        } else {
            buf[0] = static_cast<char>(0xF0 | (c >> 18));
            buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buf[3] = static_cast<char>(0x80 | (c & 0x3F));
            n = 4;
        }
        // A character is written whole or not at all.
        if constexpr (Sink::kStores) {
            if (sink.cap - sink.n < n) return Result::kFull;
        }
        for (size_t i = 0; i < n; ++i) sink.Put(buf[i]);
    }
    return Result::kOk;
}

// Utf16FromUtf8 / Utf8FromUtf16: whole strings. False only under kRefuse (*out then holds
// nothing useful); Utf8FromUtf16 gives the index of the unpaired surrogate in *bad_at.
bool Utf16FromUtf8(const unsigned char* p, size_t len, OnBad bad, std::u16string* out);
inline bool Utf16FromUtf8(std::string_view in, OnBad bad, std::u16string* out) {
    return Utf16FromUtf8(reinterpret_cast<const unsigned char*>(in.data()), in.size(), bad, out);
}
bool Utf8FromUtf16(std::u16string_view in, OnBad bad, std::string* out, size_t* bad_at = nullptr);

}  // namespace platform::utf
