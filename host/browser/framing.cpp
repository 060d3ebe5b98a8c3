// framing.cpp — reading and writing native messaging frames.
#include "framing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvell::browser {

bool FrameReader::ReadExactly(void* buffer, size_t size) {
    char* p = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = source_(p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool FrameReader::Skip(uint64_t size) {
    char sink[65536];
    while (size > 0) {
        size_t want = size < sizeof sink ? static_cast<size_t>(size) : sizeof sink;
        if (!ReadExactly(sink, want)) return false;
        size -= want;
    }
    return true;
}

FrameReader::Result FrameReader::Next(std::string* frame) {
    uint32_t length = 0;
    unsigned char header[4];
    if (!ReadExactly(header, sizeof header)) return kEnd;
    std::memcpy(&length, header, sizeof length);  // the machine's own byte order
    if (length > kMaxFrame) {
        frame->resize(kOversizePrefix);
        if (!ReadExactly(frame->data(), kOversizePrefix)) return kEnd;
        return Skip(length - kOversizePrefix) ? kOversize : kEnd;
    }
    frame->resize(length);
    if (length > 0 && !ReadExactly(frame->data(), length)) return kEnd;
    return kFrame;
}

FrameReader::Source FdSource(int fd) {
    return [fd](void* buffer, size_t size) -> ssize_t {
        for (;;) {
            ssize_t n = ::read(fd, buffer, size);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    };
}

std::vector<std::string_view> SplitUtf8(std::string_view text, size_t limit) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        size_t n = text.size() <= limit ? text.size() : limit;
        // Back off to the start of a sequence (a continuation byte is 10xxxxxx).
        while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
        if (n == 0) n = text.size() <= limit ? text.size() : limit;  // not UTF-8; cut anyway
        parts.push_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return parts;
}

std::string EncodeFrame(std::string_view json) {
    uint32_t length = static_cast<uint32_t>(json.size());
    std::string out(sizeof length, '\0');
    std::memcpy(out.data(), &length, sizeof length);
    out.append(json);
    return out;
}

bool WriteFrame(int fd, std::string_view json) {
    std::string bytes = EncodeFrame(json);
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace morvell::browser
