// base64_text.h — standard Base64 without line breaks, for the inputs the benchmarks hand the
// control and the outputs they compare: written apart from the control's own codec, which is
// what some of them measure.
#pragma once

#include <string>

namespace bench {

template <class Bytes>
std::string Base64(const Bytes& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = unsigned((unsigned char)bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= unsigned((unsigned char)bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= (unsigned char)bytes[i + 2];
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? a[v & 63] : '=';
    }
    return out;
}

}  // namespace bench
