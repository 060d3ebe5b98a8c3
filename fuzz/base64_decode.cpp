// Base64Decode against a plain reference reading of the same text:
// - the bytes and the count equal the reference (groups of four alphabet characters, all else
//   skipped, a NUL ends the text), into a buffer of exactly that size;
// - a smaller buffer gives false, the full count, exactly the whole groups that fit and nothing
//   written past them; no write lands outside the buffer (each is its own heap block);
// - the decoded bytes, encoded and decoded again, come back the same.
#include "common/Base64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

int Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The reference: bytes, and where each group's bytes end.
void Reference(const unsigned char* p, size_t n, std::vector<BYTE>& bytes,
               std::vector<size_t>& ends) {
    uint32_t acc = 0;
    int got = 0;
    auto flush = [&] {
        acc <<= 24 - 6 * got;
        for (int i = 0; i < got * 6 / 8; ++i)
            bytes.push_back(static_cast<BYTE>(acc >> (16 - 8 * i)));
        if (got >= 2) ends.push_back(bytes.size());
        acc = 0;
        got = 0;
    };
    for (size_t i = 0; i < n && p[i] != 0; ++i) {
        const int v = Value(p[i]);
        if (v < 0) continue;
        acc = acc << 6 | static_cast<uint32_t>(v);
        if (++got == 4) flush();
    }
    if (got) flush();
}

void Check(bool ok) {
    if (!ok) std::abort();
}

bool Same(const BYTE* a, const BYTE* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const int length = static_cast<int>(size);
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<BYTE> expected;
    std::vector<size_t> ends;
    Reference(data, size, expected, ends);
    const int full = static_cast<int>(expected.size());

    {
        auto out = std::make_unique<BYTE[]>(full);
        int cap = full;
        Check(Base64Decode(text ? text : "", length, out.get(), &cap));
        Check(cap == full);
        Check(Same(out.get(), expected.data(), full));
    }

    if (full > 0) {
        // A capacity below the data, picked from the input itself.
        const int small = static_cast<int>((size * 2654435761u) % static_cast<unsigned>(full));
        auto out = std::make_unique<BYTE[]>(small);
        std::memset(out.get(), 0xA5, small);
        int cap = small;
        Check(!Base64Decode(text, length, out.get(), &cap));
        Check(cap == full);
        size_t fitted = 0;
        for (size_t e : ends)
            if (e <= static_cast<size_t>(small)) fitted = e;
        Check(Same(out.get(), expected.data(), fitted));
        for (int i = static_cast<int>(fitted); i < small; ++i) Check(out[i] == 0xA5);
    }

    {
        static const BYTE kNone = 0;
        const int need = Base64RequiredLength(full);
        auto encoded = std::make_unique<char[]>(need);
        int written = need;
        Check(Base64Encode(full ? expected.data() : &kNone, full, encoded.get(), &written));
        auto again = std::make_unique<BYTE[]>(full);
        int cap = full;
        Check(Base64Decode(encoded.get(), written, again.get(), &cap));
        Check(cap == full && Same(again.get(), expected.data(), full));
    }
    return 0;
}
