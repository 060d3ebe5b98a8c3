// timestamp_http.cpp — the time-stamp client's HTTP exchange, on libcurl. Apart from the rest
// of crypt32: the socket headers curl brings define names the message API uses too.
//
// libcurl is opened on the first time stamp, not linked: with the TLS, compression and
// directory libraries it brings it would add some twenty shared objects to every process that
// loads crypt32 — every `morvell call` — though only the time-stamp client ever uses it.
#include "timestamp_http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <strings.h>

#include <cstring>
#include <type_traits>

namespace platform::crypt32::tsp {

namespace {

// The libcurl functions the client calls, from the library opened once.
struct Curl {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU*);
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
    CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
    void (*free)(void*);
};

// Lib: the library's functions, or null when it cannot be opened (a time stamp then cannot be
// fetched: the service counts as unreachable).
const Curl* Lib() {
    static const Curl* lib = []() -> const Curl* {
        void* so = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (so == nullptr) so = dlopen("libcurl-gnutls.so.4", RTLD_NOW | RTLD_LOCAL);
        if (so == nullptr) return nullptr;
        static Curl c;
        bool all = true;
        auto take = [&](auto* slot, const char* name) {
            void* f = dlsym(so, name);
            all = all && f != nullptr;
            *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(f);
        };
        take(&c.global_init, "curl_global_init");
        take(&c.easy_init, "curl_easy_init");
        take(&c.easy_cleanup, "curl_easy_cleanup");
        take(&c.easy_setopt, "curl_easy_setopt");
        take(&c.easy_perform, "curl_easy_perform");
        take(&c.easy_getinfo, "curl_easy_getinfo");
        take(&c.slist_append, "curl_slist_append");
        take(&c.slist_free_all, "curl_slist_free_all");
        take(&c.url, "curl_url");
        take(&c.url_cleanup, "curl_url_cleanup");
        take(&c.url_set, "curl_url_set");
        take(&c.url_get, "curl_url_get");
        take(&c.free, "curl_free");
        if (!all || c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
        return &c;
    }();
    return lib;
}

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
    explicit Easy(const Curl& curl) : c(curl), h(curl.easy_init()) {}
    ~Easy() {
        if (h) c.easy_cleanup(h);
        if (headers) c.slist_free_all(headers);
    }
    const Curl& c;
    CURL* h;
    curl_slist* headers = nullptr;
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
    const Curl* c = Lib();
    if (c == nullptr) return HttpResult::kCannotConnect;
    CURLU* u = c->url();
    if (u == nullptr) return HttpResult::kNoMemory;
    char* host = nullptr;
    HttpResult err = HttpResult::kOk;
    if (c->url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        c->url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || *host == 0)
        err = HttpResult::kInvalidUrl;
    c->free(host);
    c->url_cleanup(u);
    return err;
}

HttpResult Post(const std::string& url, const std::vector<uint8_t>& query, unsigned long timeout_ms,
                std::vector<uint8_t>* reply) {
    const Curl* c = Lib();
    if (c == nullptr) return HttpResult::kCannotConnect;
    Easy e(*c);
    if (e.h == nullptr) return HttpResult::kNoMemory;
    e.headers = c->slist_append(nullptr, "Content-Type: application/timestamp-query");
    if (e.headers == nullptr) return HttpResult::kNoMemory;
    curl_slist* more = c->slist_append(e.headers, "Expect:");
    if (more == nullptr) return HttpResult::kNoMemory;
    e.headers = more;
    Body body{reply};
    reply->clear();
    CURL* h = e.h;
    // Signals stay the process's; no redirect, proxy or protocol other than HTTP(S) is taken.
    bool set =
        c->easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        c->easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        c->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        c->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        c->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        c->easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
        c->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms)) == CURLE_OK &&
        c->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms)) == CURLE_OK &&
        c->easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponse)) ==
            CURLE_OK &&
        c->easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
        c->easy_setopt(h, CURLOPT_POSTFIELDS, query.data()) == CURLE_OK &&
        c->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(query.size())) ==
            CURLE_OK &&
        c->easy_setopt(h, CURLOPT_HTTPHEADER, e.headers) == CURLE_OK &&
        c->easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData) == CURLE_OK &&
        c->easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
    if (!set) return HttpResult::kNoMemory;
    const CURLcode rc = c->easy_perform(h);
    if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) return HttpResult::kBadAnswer;
    if (rc != CURLE_OK) return FromCurl(rc);
    long status = 0;
    char* type = nullptr;
    if (c->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
        return HttpResult::kBadAnswer;
    if (c->easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) != CURLE_OK || type == nullptr)
        return HttpResult::kBadAnswer;
    std::string media(type);
    media = media.substr(0, media.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
    if (strcasecmp(media.c_str(), "application/timestamp-reply") != 0)
        return HttpResult::kBadAnswer;
    return HttpResult::kOk;
}

}  // namespace platform::crypt32::tsp
