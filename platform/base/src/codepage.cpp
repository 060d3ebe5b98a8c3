// Code-page conversion: UTF-8 and the single-byte pages 1251, 1252, 866 and 20127.
//
// These run over every Base64 text the control receives, so each direction is one pass over
// the input with no allocation; the size query runs the same loop without storing.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform_host.h"
#include "platform_utf.h"
#include "winbase.h"
#include "winnls.h"

namespace {

// ---- Single-byte pages: the characters of bytes 0x80..0xFF ---------------------------------
// The bytes a page leaves undefined decode to the C1 control of the same value, so that every
// byte survives a round trip.

constexpr char16_t k1251[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // C8
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // D0
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // D8
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // E8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // F0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // F8
};

constexpr char16_t k1252[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,  // A8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,  // B8
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,  // C0
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // C8
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,  // D0
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,  // D8
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,  // E0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,  // E8
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,  // F0
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,  // F8
};

constexpr char16_t k866[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // 80
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // 88
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // 90
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // 98
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // A0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // E0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // E8
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,  // F8
};

// US-ASCII has no upper half: a byte with the high bit set reads as its low seven bits.
constexpr std::array<char16_t, 128> Make20127() {
    std::array<char16_t, 128> t{};
    for (int i = 0; i < 128; ++i) t[i] = static_cast<char16_t>(i);
    return t;
}
constexpr std::array<char16_t, 128> k20127 = Make20127();

// ---- Best fit: a look-alike for characters a page lacks --------------------------------------
// Every target is ASCII, so it exists in every page; a page's own characters win over these.
struct BestFit {
    char16_t from;
    char to;
};

constexpr BestFit kBestFit[] = {
    // spaces and punctuation of Latin-1
    {0x00A0, ' '},
    {0x00A1, '!'},
    {0x00A2, 'c'},
    {0x00AB, '<'},
    {0x00AD, '-'},
    {0x00B4, '\''},
    {0x00B8, ','},
    {0x00BB, '>'},
    {0x00D7, 'x'},
    // Latin-1 letters with diacritics
    {0x00C0, 'A'},
    {0x00C1, 'A'},
    {0x00C2, 'A'},
    {0x00C3, 'A'},
    {0x00C4, 'A'},
    {0x00C5, 'A'},
    {0x00C6, 'A'},
    {0x00C7, 'C'},
    {0x00C8, 'E'},
    {0x00C9, 'E'},
    {0x00CA, 'E'},
    {0x00CB, 'E'},
    {0x00CC, 'I'},
    {0x00CD, 'I'},
    {0x00CE, 'I'},
    {0x00CF, 'I'},
    {0x00D0, 'D'},
    {0x00D1, 'N'},
    {0x00D2, 'O'},
    {0x00D3, 'O'},
    {0x00D4, 'O'},
    {0x00D5, 'O'},
    {0x00D6, 'O'},
    {0x00D8, 'O'},
    {0x00D9, 'U'},
    {0x00DA, 'U'},
    {0x00DB, 'U'},
    {0x00DC, 'U'},
    {0x00DD, 'Y'},
    {0x00E0, 'a'},
    {0x00E1, 'a'},
    {0x00E2, 'a'},
    {0x00E3, 'a'},
    {0x00E4, 'a'},
    {0x00E5, 'a'},
    {0x00E6, 'a'},
    {0x00E7, 'c'},
    {0x00E8, 'e'},
    {0x00E9, 'e'},
    {0x00EA, 'e'},
    {0x00EB, 'e'},
    {0x00EC, 'i'},
    {0x00ED, 'i'},
    {0x00EE, 'i'},
    {0x00EF, 'i'},
    {0x00F0, 'd'},
    {0x00F1, 'n'},
    {0x00F2, 'o'},
    {0x00F3, 'o'},
    {0x00F4, 'o'},
    {0x00F5, 'o'},
    {0x00F6, 'o'},
    {0x00F8, 'o'},
    {0x00F9, 'u'},
    {0x00FA, 'u'},
    {0x00FB, 'u'},
    {0x00FC, 'u'},
    {0x00FD, 'y'},
    {0x00FF, 'y'},
    // Latin Extended-A
    {0x0100, 'A'},
    {0x0101, 'a'},
    {0x0102, 'A'},
    {0x0103, 'a'},
    {0x0104, 'A'},
    {0x0105, 'a'},
    {0x0106, 'C'},
    {0x0107, 'c'},
    {0x0108, 'C'},
    {0x0109, 'c'},
    {0x010A, 'C'},
    {0x010B, 'c'},
    {0x010C, 'C'},
    {0x010D, 'c'},
    {0x010E, 'D'},
    {0x010F, 'd'},
    {0x0110, 'D'},
    {0x0111, 'd'},
    {0x0112, 'E'},
    {0x0113, 'e'},
    {0x0114, 'E'},
    {0x0115, 'e'},
    {0x0116, 'E'},
    {0x0117, 'e'},
    {0x0118, 'E'},
    {0x0119, 'e'},
    {0x011A, 'E'},
    {0x011B, 'e'},
    {0x011C, 'G'},
    {0x011D, 'g'},
    {0x011E, 'G'},
    {0x011F, 'g'},
    {0x0120, 'G'},
    {0x0121, 'g'},
    {0x0122, 'G'},
    {0x0123, 'g'},
    {0x0124, 'H'},
    {0x0125, 'h'},
    {0x0126, 'H'},
    {0x0127, 'h'},
    {0x0128, 'I'},
    {0x0129, 'i'},
    {0x012A, 'I'},
    {0x012B, 'i'},
    {0x012C, 'I'},
    {0x012D, 'i'},
    {0x012E, 'I'},
    {0x012F, 'i'},
    {0x0130, 'I'},
    {0x0131, 'i'},
    {0x0134, 'J'},
    {0x0135, 'j'},
    {0x0136, 'K'},
    {0x0137, 'k'},
    {0x0138, 'k'},
    {0x0139, 'L'},
    {0x013A, 'l'},
    {0x013B, 'L'},
    {0x013C, 'l'},
    {0x013D, 'L'},
    {0x013E, 'l'},
    {0x013F, 'L'},
    {0x0140, 'l'},
    {0x0141, 'L'},
    {0x0142, 'l'},
    {0x0143, 'N'},
    {0x0144, 'n'},
    {0x0145, 'N'},
    {0x0146, 'n'},
    {0x0147, 'N'},
    {0x0148, 'n'},
    {0x0149, 'n'},
    {0x014A, 'N'},
    {0x014B, 'n'},
    {0x014C, 'O'},
    {0x014D, 'o'},
    {0x014E, 'O'},
    {0x014F, 'o'},
    {0x0150, 'O'},
    {0x0151, 'o'},
    {0x0152, 'O'},
    {0x0153, 'o'},
    {0x0154, 'R'},
    {0x0155, 'r'},
    {0x0156, 'R'},
    {0x0157, 'r'},
    {0x0158, 'R'},
    {0x0159, 'r'},
    {0x015A, 'S'},
    {0x015B, 's'},
    {0x015C, 'S'},
    {0x015D, 's'},
    {0x015E, 'S'},
    {0x015F, 's'},
    {0x0160, 'S'},
    {0x0161, 's'},
    {0x0162, 'T'},
    {0x0163, 't'},
    {0x0164, 'T'},
    {0x0165, 't'},
    {0x0166, 'T'},
    {0x0167, 't'},
    {0x0168, 'U'},
    {0x0169, 'u'},
    {0x016A, 'U'},
    {0x016B, 'u'},
    {0x016C, 'U'},
    {0x016D, 'u'},
    {0x016E, 'U'},
    {0x016F, 'u'},
    {0x0170, 'U'},
    {0x0171, 'u'},
    {0x0172, 'U'},
    {0x0173, 'u'},
    {0x0174, 'W'},
    {0x0175, 'w'},
    {0x0176, 'Y'},
    {0x0177, 'y'},
    {0x0178, 'Y'},
    {0x0179, 'Z'},
    {0x017A, 'z'},
    {0x017B, 'Z'},
    {0x017C, 'z'},
    {0x017D, 'Z'},
    {0x017E, 'z'},
    {0x0192, 'f'},
    // modifier letters
    {0x02C6, '^'},
    {0x02DC, '~'},
    // general punctuation: spaces, dashes, quotes, ellipsis
    {0x2000, ' '},
    {0x2001, ' '},
    {0x2002, ' '},
    {0x2003, ' '},
    {0x2004, ' '},
    {0x2005, ' '},
    {0x2006, ' '},
    {0x2007, ' '},
    {0x2008, ' '},
    {0x2009, ' '},
    {0x200A, ' '},
    {0x202F, ' '},
    {0x2010, '-'},
    {0x2011, '-'},
    {0x2012, '-'},
    {0x2013, '-'},
    {0x2014, '-'},
    {0x2015, '-'},
    {0x2018, '\''},
    {0x2019, '\''},
    {0x201A, ','},
    {0x201B, '\''},
    {0x201C, '"'},
    {0x201D, '"'},
    {0x201E, '"'},
    {0x201F, '"'},
    {0x2026, '.'},
    {0x2032, '\''},
    {0x2033, '"'},
    {0x2039, '<'},
    {0x203A, '>'},
    {0x2044, '/'},
    {0x2212, '-'},
    {0x3000, ' '},
};

// Reverse map of one page: for each UTF-16 unit, the byte and how it was reached.
constexpr uint16_t kExact = 0x100;
constexpr uint16_t kFit = 0x200;

struct Page {
    UINT number;
    std::array<char16_t, 256> chars;      // the character of each byte
    std::array<uint16_t, 65536> reverse;  // kExact/kFit | byte, 0 for none
};

Page* BuildPage(UINT number, const char16_t* high) {
    Page* p = new Page{number, {}, {}};
    for (int b = 0; b < 256; ++b)
        p->chars[b] = b < 0x80 ? static_cast<char16_t>(b) : high[b - 0x80];
    for (const BestFit& f : kBestFit) p->reverse[f.from] = kFit | static_cast<uint8_t>(f.to);
    for (int b = 0x7F; b >= 0; --b) p->reverse[b] = uint16_t(kExact | b);
    // The 20127 upper half repeats the lower; those bytes are never produced.
    if (number != 20127) {
        for (int b = 0xFF; b >= 0x80; --b) p->reverse[high[b - 0x80]] = uint16_t(kExact | b);
    }
    return p;
}

const Page* PageFor(UINT number) {
    // Built once, on first use of each page; never freed (the conversion may run during exit).
    switch (number) {
        case 1251: {
            static const Page* p = BuildPage(1251, k1251);
            return p;
        }
        case 1252: {
            static const Page* p = BuildPage(1252, k1252);
            return p;
        }
        case 866: {
            static const Page* p = BuildPage(866, k866);
            return p;
        }
        case 20127: {
            static const Page* p = BuildPage(20127, k20127.data());
            return p;
        }
        default:
            return nullptr;
    }
}

// The thread's ANSI page, read from the environment on each call.
UINT AnsiCodePage() {
    const char* v = std::getenv("MORVELL_CODEPAGE");
    if (v == nullptr) return 1251;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end == v || *end != '\0') return 1251;
    switch (n) {
        case 1251:
        case 1252:
        case 866:
        case 20127:
        case CP_UTF8:
            return static_cast<UINT>(n);
        default:
            return 1251;
    }
}

// Resolves the pseudo code pages; 0 for a page this platform does not have.
UINT ResolveCodePage(UINT cp) {
    switch (cp) {
        case CP_ACP:
        case CP_THREAD_ACP:
            return AnsiCodePage();
        case CP_OEMCP:
            return 866;
        case CP_UTF8:
        case 1251:
        case 1252:
        case 866:
        case 20127:
            return cp;
        default:
            return 0;
    }
}

using platform::utf::Counter;
using platform::utf::DecodeUtf8;
using platform::utf::EncodeUtf8;
using platform::utf::OnBad;
using platform::utf::Result;
using platform::utf::Writer;

// One byte per character both ways, so the caller checks the size once and these store
// without further checks.
// Every page here keeps ASCII as it is, and scripted text (Base64 above all) is mostly ASCII:
// runs of it are copied a block at a time, which the compiler turns into vector code.
constexpr size_t kRun = 32;

void DecodeSingle(const Page& page, const unsigned char* p, size_t len, char16_t* out) {
    size_t i = 0;
    while (i < len) {
        const size_t end = std::min(len, i + kRun);
        unsigned char high = 0;
        for (size_t k = i; k < end; ++k) high |= p[k];
        if (high < 0x80) {
            for (size_t k = i; k < end; ++k) out[k] = p[k];
        } else {
            for (size_t k = i; k < end; ++k) out[k] = page.chars[p[k]];
        }
        i = end;
    }
}

// Returns whether the default character was used; out may be null (only that is wanted).
bool EncodeSingle(const Page& page, const char16_t* p, size_t len, bool best_fit, char default_char,
                  char* out) {
    const uint16_t accept = best_fit ? (kExact | kFit) : kExact;
    bool used = false;
    size_t i = 0;
    while (i < len) {
        const size_t end = std::min(len, i + kRun);
        char16_t high = 0;
        for (size_t k = i; k < end; ++k) high |= p[k];
        if (high < 0x80) {
            if (out != nullptr)
                for (size_t k = i; k < end; ++k) out[k] = static_cast<char>(p[k]);
            i = end;
            continue;
        }
        for (; i < end; ++i) {
            const uint16_t e = page.reverse[p[i]];
            char b;
            if (e & accept) {
                b = static_cast<char>(e & 0xFF);
            } else {
                b = default_char;
                used = true;
            }
            if (out != nullptr) out[i] = b;
        }
    }
    return used;
}

}  // namespace

extern "C" {

UINT WINAPI GetACP() { return AnsiCodePage(); }

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr) ||
        (cchWideChar > 0 && static_cast<const void*>(lpMultiByteStr) == lpWideCharStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const UINT cp = ResolveCodePage(CodePage);
    if (cp == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const DWORD allowed =
        cp == CP_UTF8 ? MB_ERR_INVALID_CHARS : (MB_ERR_INVALID_CHARS | MB_PRECOMPOSED);
    if (dwFlags & ~allowed) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const size_t len =
        cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    const auto* in = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    // MB_ERR_INVALID_CHARS refuses bad UTF-8; without it each bad sequence is U+FFFD.
    const OnBad bad = (dwFlags & MB_ERR_INVALID_CHARS) != 0 ? OnBad::kRefuse : OnBad::kReplace;

    if (cp == CP_UTF8) {
        Result r;
        size_t n;
        if (cchWideChar == 0) {
            Counter<char16_t> c;
            r = DecodeUtf8(in, len, bad, c);
            n = c.n;
        } else {
            Writer<char16_t> w{lpWideCharStr, static_cast<size_t>(cchWideChar)};
            r = DecodeUtf8(in, len, bad, w);
            n = w.n;
        }
        if (r == Result::kInvalid) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        if (r == Result::kFull) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        if (n > static_cast<size_t>(INT32_MAX)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        return static_cast<int>(n);
    }

    // One character per byte in the single-byte pages.
    const Page* page = PageFor(cp);
    if (len > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cchWideChar == 0) return static_cast<int>(len);
    if (static_cast<size_t>(cchWideChar) < len) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    DecodeSingle(*page, in, len, lpWideCharStr);
    return static_cast<int>(len);
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
        (cbMultiByte > 0 && static_cast<const void*>(lpWideCharStr) == lpMultiByteStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const UINT cp = ResolveCodePage(CodePage);
    if (cp == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t len;
    if (cchWideChar == -1) {
        len = 0;
        while (lpWideCharStr[len] != 0) ++len;
        ++len;
    } else {
        len = static_cast<size_t>(cchWideChar);
    }

    size_t n;
    if (cp == CP_UTF8) {
        if (dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        // UTF-8 has every character: a default character makes no sense there.
        if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // WC_ERR_INVALID_CHARS refuses an unpaired surrogate; without it it is U+FFFD.
        const OnBad bad = (dwFlags & WC_ERR_INVALID_CHARS) != 0 ? OnBad::kRefuse : OnBad::kReplace;
        Result r;
        if (cbMultiByte == 0) {
            Counter<char> c;
            r = EncodeUtf8(lpWideCharStr, len, bad, c);
            n = c.n;
        } else {
            Writer<char> w{lpMultiByteStr, static_cast<size_t>(cbMultiByte)};
            r = EncodeUtf8(lpWideCharStr, len, bad, w);
            n = w.n;
        }
        if (r == Result::kInvalid) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        if (r == Result::kFull) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
    } else {
        if (dwFlags & ~static_cast<DWORD>(WC_NO_BEST_FIT_CHARS)) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        const Page* page = PageFor(cp);
        const char def = lpDefaultChar != nullptr ? lpDefaultChar[0] : '?';
        const bool best_fit = (dwFlags & WC_NO_BEST_FIT_CHARS) == 0;
        n = len;
        bool used = false;
        if (cbMultiByte == 0) {
            if (lpUsedDefaultChar != nullptr)
                used = EncodeSingle(*page, lpWideCharStr, len, best_fit, def, nullptr);
        } else if (static_cast<size_t>(cbMultiByte) < len) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        } else {
            used = EncodeSingle(*page, lpWideCharStr, len, best_fit, def, lpMultiByteStr);
        }
        if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = used ? TRUE : FALSE;
    }
    if (n > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return static_cast<int>(n);
}

}  // extern "C"

namespace platform {

// The platform's own text (paths, database text): bad input becomes U+FFFD.
std::string Utf8FromWide(const char16_t* text, size_t length) {
    std::string out;
    if (text == nullptr || length == 0) return out;
    utf::Utf8FromUtf16(std::u16string_view(text, length), OnBad::kReplace, &out);
    return out;
}

std::string Utf8FromWide(const std::u16string& text) {
    return Utf8FromWide(text.data(), text.size());
}

std::u16string WideFromUtf8(const char* text, size_t length) {
    std::u16string out;
    if (text == nullptr || length == 0) return out;
    utf::Utf16FromUtf8(reinterpret_cast<const unsigned char*>(text), length, OnBad::kReplace, &out);
    return out;
}

namespace utf {

bool Utf16FromUtf8(const unsigned char* p, size_t len, OnBad bad, std::u16string* out) {
    Counter<char16_t> c;
    if (DecodeUtf8(p, len, bad, c) != Result::kOk) return false;
    out->resize(c.n);
    Writer<char16_t> w{out->data(), out->size()};
    DecodeUtf8(p, len, bad, w);
    return true;
}

bool Utf8FromUtf16(std::u16string_view in, OnBad bad, std::string* out, size_t* bad_at) {
    Counter<char> c;
    if (EncodeUtf8(in.data(), in.size(), bad, c, bad_at) != Result::kOk) return false;
    out->resize(c.n);
    Writer<char> w{out->data(), out->size()};
    EncodeUtf8(in.data(), in.size(), bad, w);
    return true;
}

}  // namespace utf

std::u16string WideFromUtf8(const std::string& text) {
    return WideFromUtf8(text.data(), text.size());
}

}  // namespace platform
