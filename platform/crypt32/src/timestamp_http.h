// timestamp_http.h — the time-stamp client's HTTP exchange (timestamp_http.cpp, on libcurl),
// with no platform header: curl's socket headers and the message API's names collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::crypt32::tsp {

// The largest answer read (TIMESTAMP_MAX_RESPONSE).
inline constexpr size_t kMaxResponse = 1024 * 1024;

enum class HttpResult {
    kOk,
    kInvalidUrl,
    kScheme,
    kTimeout,
    kCannotConnect,
    kBadAnswer,
    kNoMemory
};

// CheckUrl: an http:// or https:// URL (ASCII, no spaces or controls) with a host.
HttpResult CheckUrl(const std::string& url);
// Post: POSTs `query` as application/timestamp-query to `url` and reads the answer: HTTP 200,
// application/timestamp-reply, at most kMaxResponse bytes, within timeout_ms in all. No
// redirect is followed, no proxy taken, no protocol but HTTP and HTTPS spoken.
HttpResult Post(const std::string& url, const std::vector<uint8_t>& query, unsigned long timeout_ms,
                std::vector<uint8_t>* reply);

}  // namespace platform::crypt32::tsp
