// timestamp_http.cpp — the time-stamp client's HTTP exchange, on libcurl. Apart from the rest
// of crypt32: the socket headers curl brings define names the message API uses too.
#include "timestamp_http.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstring>
#include <mutex>

namespace platform::crypt32::tsp {

namespace {

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

struct Body {
    std::vector<uint8_t>* out;
    bool too_large = false;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const size_t n = size * count;
    if (body->out->size() + n > kMaxResponse) {
        body->too_large = true;
        return 0;  // stops the transfer
    }
    body->out->insert(body->out->end(), data, data + n);
    return n;
}

struct Easy {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        if (h) curl_easy_cleanup(h);
        if (headers) curl_slist_free_all(headers);
    }
};

HttpResult FromCurl(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpResult::kTimeout;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpResult::kScheme;
        case CURLE_URL_MALFORMAT:
            return HttpResult::kInvalidUrl;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SEND_ERROR:
            return HttpResult::kCannotConnect;
        default:
            return HttpResult::kBadAnswer;
    }
}

}  // namespace

HttpResult CheckUrl(const std::string& url) {
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7F) return HttpResult::kInvalidUrl;
    const size_t colon = url.find("://");
    if (colon == std::string::npos || colon == 0) return HttpResult::kInvalidUrl;
    if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://"))
        return HttpResult::kScheme;
    CURLU* u = curl_url();
    if (u == nullptr) return HttpResult::kNoMemory;
    char* host = nullptr;
    HttpResult err = HttpResult::kOk;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || *host == 0)
        err = HttpResult::kInvalidUrl;
    curl_free(host);
    curl_url_cleanup(u);
    return err;
}

HttpResult Post(const std::string& url, const std::vector<uint8_t>& query, unsigned long timeout_ms,
                std::vector<uint8_t>* reply) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Easy e;
    if (e.h == nullptr) return HttpResult::kNoMemory;
    e.headers = curl_slist_append(nullptr, "Content-Type: application/timestamp-query");
    if (e.headers == nullptr) return HttpResult::kNoMemory;
    curl_slist* more = curl_slist_append(e.headers, "Expect:");
    if (more == nullptr) return HttpResult::kNoMemory;
    e.headers = more;
    Body body{reply};
    reply->clear();
    CURL* h = e.h;
    // Signals stay the process's; no redirect, proxy or protocol other than HTTP(S) is taken.
    bool set =
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms)) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms)) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponse)) ==
            CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, query.data()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(query.size())) ==
            CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
    if (!set) return HttpResult::kNoMemory;
    const CURLcode rc = curl_easy_perform(h);
    if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) return HttpResult::kBadAnswer;
    if (rc != CURLE_OK) return FromCurl(rc);
    long status = 0;
    char* type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
        return HttpResult::kBadAnswer;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) != CURLE_OK || type == nullptr)
        return HttpResult::kBadAnswer;
    std::string media(type);
    media = media.substr(0, media.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
    if (strcasecmp(media.c_str(), "application/timestamp-reply") != 0)
        return HttpResult::kBadAnswer;
    return HttpResult::kOk;
}

}  // namespace platform::crypt32::tsp
