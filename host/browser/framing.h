// framing.h — native messaging frames: a 4-byte length in the machine's byte order, then that
// many bytes of UTF-8 JSON.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace morvell::browser {

// kMaxFrame: the longest frame the host reads whole (16 MiB).
inline constexpr uint32_t kMaxFrame = 16u << 20;
// kOversizePrefix: how much of a longer frame is kept, to read its id from.
inline constexpr size_t kOversizePrefix = 4096;

// FrameReader: reads frames from a byte source. The source reads up to `size` bytes into
// `buffer` and returns how many it read, 0 at the end of input, or -1 on an error.
class FrameReader {
public:
    using Source = std::function<ssize_t(void* buffer, size_t size)>;
    explicit FrameReader(Source source) : source_(std::move(source)) {}

    enum Result {
        kFrame,     // *frame holds one whole frame
        kOversize,  // the frame was longer than kMaxFrame: *frame holds its first bytes, the
                    // rest was read and dropped
        kEnd,       // end of input or a read error, also in the middle of a frame
    };
    // Next: the next frame of the input.
    Result Next(std::string* frame);

private:
    bool ReadExactly(void* buffer, size_t size);
    bool Skip(uint64_t size);
    Source source_;
};

// FdSource: a FrameReader source reading the file descriptor `fd` (EINTR retried).
FrameReader::Source FdSource(int fd);

// SplitUtf8: `text` in pieces of at most `limit` bytes, never splitting a UTF-8 sequence (an
// answer too long for one frame travels in such parts).
std::vector<std::string_view> SplitUtf8(std::string_view text, size_t limit);

// EncodeFrame: the length prefix and `json`.
std::string EncodeFrame(std::string_view json);

// WriteFrame: writes one frame to `fd` whole (EINTR and short writes handled); false when the
// descriptor fails (the browser closed the port).
[[nodiscard]] bool WriteFrame(int fd, std::string_view json);

}  // namespace morvell::browser
