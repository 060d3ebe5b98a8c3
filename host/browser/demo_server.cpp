// demo_server.cpp — the demo CA's web server.
#include "demo_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

// The socket header's ancillary-data macro, unused here, has the name of a crypt32 parameter.
#undef CMSG_DATA
#include "ca.h"
#include "tsa_responder.h"

extern char** environ;

namespace morvell::browser {
namespace {

const unsigned char kIndexHtml[] = {
#include "demo_index_html.inc"
};
const unsigned char kDemoJs[] = {
#include "demo_demo_js.inc"
};
const unsigned char kStreebogJs[] = {
#include "demo_streebog_js.inc"
};

struct StaticFile {
    const char* path;
    const char* type;
    const unsigned char* bytes;
    size_t size;
};

// The only files served: a request names one of these or nothing.
const StaticFile kFiles[] = {
    {"/", "text/html; charset=utf-8", kIndexHtml, sizeof kIndexHtml},
    {"/index.html", "text/html; charset=utf-8", kIndexHtml, sizeof kIndexHtml},
    {"/demo.js", "text/javascript; charset=utf-8", kDemoJs, sizeof kDemoJs},
    {"/streebog.js", "text/javascript; charset=utf-8", kStreebogJs, sizeof kStreebogJs},
};

constexpr size_t kMaxHead = 16u << 10;
// A TimeStampReq is a digest and a few fields: a few hundred bytes.
constexpr size_t kMaxTimeStampQuery = 16u << 10;
// The profile's time-stamping service answers /tsa once `ca tsa` has made it.
std::atomic<bool> g_tsa_ready{false};
constexpr int kMaxConnections = 32;
std::atomic<int> g_connections{0};

struct Response {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::string extra;  // more header lines, each ending in CR LF
};

const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Content";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

Response Text(int status, std::string text) {
    Response r;
    r.status = status;
    r.body = std::move(text) + "\n";
    return r;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void Reply(int fd, const Response& r, bool head_only) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
    out += "Content-Type: " + r.type + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    out += r.extra + "\r\n";
    if (!head_only) out += r.body;
    SendAll(fd, out);
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// RunMorvell: runs the morvell program with `args`, `input` on its stdin; *out and *err get
// what it wrote. Returns its exit status, or -1 when it could not run.
int RunMorvell(const std::string& program, const std::vector<std::string>& args,
               const std::string& input, std::string* out, std::string* err) {
    char dir_template[] = "/tmp/morvell-demo-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return -1;
    std::string dir = dir_template;
    std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
    {
        int fd = ::open(in_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        bool ok = ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
        ::close(fd);
        if (!ok) return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (rc == 0) {
        int ws = 0;
        while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + (WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
        std::ifstream o(out_path, std::ios::binary), e(err_path, std::ios::binary);
        out->assign(std::istreambuf_iterator<char>(o), std::istreambuf_iterator<char>());
        err->assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
    }
    ::unlink(in_path.c_str());
    ::unlink(out_path.c_str());
    ::unlink(err_path.c_str());
    ::rmdir(dir.c_str());
    return status;
}

// Issue: the test CA's certificate for a Base64 PKCS#10 request (verified by `ca issue`).
Response Issue(const DemoOptions& options, const std::string& body) {
    for (unsigned char c : body) {
        bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n' || c == ' ' ||
                      c == '\t';
        if (!base64) return Text(400, "the body is not Base64 text");
    }
    std::string out, err;
    int status = RunMorvell(options.morvell, {"ca", "issue", "-"}, body, &out, &err);
    if (status != 0) {
        std::string why = Trim(err);
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        return Text(status < 0 ? 500 : 422, why.empty() ? "the request cannot be issued" : why);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    Response r;
    r.body = out;
    return r;
}

// TimeStamp: the profile's time-stamping service's answer to a DER TimeStampReq (a rejection
// is an answer too); 503 when the service cannot answer at all.
Response TimeStamp(const std::string& body) {
    std::vector<uint8_t> request(body.begin(), body.end()), response;
    std::string error;
    if (!AnswerTimeStampRequest(request, &response, &error))
        return Text(503, error.empty() ? "the time-stamping service cannot answer" : error);
    Response r;
    r.type = "application/timestamp-reply";
    r.body.assign(response.begin(), response.end());
    return r;
}

// Serve: one request on connection `fd`, answered and closed by the caller.
void Serve(int fd, const DemoOptions& options, int port) {
    std::string data;
    size_t head_end = std::string::npos;
    char buf[8192];
    while (head_end == std::string::npos) {
        if (data.size() > kMaxHead)
            return Reply(fd, Text(431, "the request head is too long"), false);
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // gone or timed out before a whole head
        data.append(buf, static_cast<size_t>(n));
        head_end = data.find("\r\n\r\n");
    }
    std::string head = data.substr(0, head_end);
    std::string body = data.substr(head_end + 4);

    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : request_line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || request_line.compare(sp2 + 1, 7, "HTTP/1.") != 0)
        return Reply(fd, Text(400, "a bad request line"), false);
    std::string method = request_line.substr(0, sp1);
    std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string path = target.substr(0, target.find('?'));

    long long content_length = -1;
    std::string host;
    std::vector<std::string> origins;  // every Origin header, as sent
    std::string fetch_site;
    std::string content_type;
    bool chunked = false;
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) return Reply(fd, Text(400, "a bad header line"), false);
        std::string name = Lower(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
        if (name == "content-length") {
            char* endp = nullptr;
            errno = 0;
            long long v = std::strtoll(value.c_str(), &endp, 10);
            if (value.empty() || *endp != 0 || v < 0 || errno != 0 ||
                (content_length >= 0 && content_length != v))
                return Reply(fd, Text(400, "a bad Content-Length"), false);
            content_length = v;
        } else if (name == "host") {
            host = Lower(value);
        } else if (name == "transfer-encoding") {
            chunked = true;
        } else if (name == "origin") {
            origins.push_back(value);
        } else if (name == "sec-fetch-site") {
            fetch_site = Lower(value);
        } else if (name == "content-type") {
            content_type = Lower(value);
        }
    }
    // Only names of this machine: a page of another site that a DNS name rebinds here is not
    // served.
    std::string port_text = ":" + std::to_string(port);
    if (host != "127.0.0.1" + port_text && host != "localhost" + port_text)
        return Reply(fd, Text(403, "this server answers only to 127.0.0.1 and localhost"), false);
    // What changes state (issuing, or any method but GET and HEAD) is done only for the demo's
    // own page: another site's page can post here from the user's browser (a form or a
    // no-cors fetch reaches a loopback server), and the browser names that page in Origin, or
    // at least in Sec-Fetch-Site.
    if (path == "/issue" || (method != "GET" && method != "HEAD")) {
        for (const std::string& origin : origins)
            if (origin != "http://127.0.0.1" + port_text &&
                origin != "http://localhost" + port_text)
                return Reply(fd, Text(403, "only the demo's own page may do this"), false);
        if (origins.empty() && (fetch_site == "cross-site" || fetch_site == "same-site"))
            return Reply(fd, Text(403, "only the demo's own page may do this"), false);
    }

    if (path == "/tsa" && g_tsa_ready.load()) {
        // The control posts its time-stamp requests here, as to any RFC 3161 service; the page
        // learns from HEAD (405, not 404) that there is one.
        if (method != "POST") {
            Response r = Text(405, "/tsa takes POST");
            r.extra = "Allow: POST\r\n";
            return Reply(fd, r, method == "HEAD");
        }
        if (content_type != "application/timestamp-query")
            return Reply(fd, Text(415, "/tsa takes application/timestamp-query"), false);
        if (chunked) return Reply(fd, Text(411, "send the request with a Content-Length"), false);
        if (content_length < 0) return Reply(fd, Text(411, "a Content-Length is needed"), false);
        if (static_cast<unsigned long long>(content_length) > kMaxTimeStampQuery)
            return Reply(fd, Text(413, "a time-stamp request is at most 16 KiB"), false);
        while (body.size() < static_cast<size_t>(content_length)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Reply(fd, Text(408, "the body did not arrive"), false);
            body.append(buf, static_cast<size_t>(n));
        }
        body.resize(static_cast<size_t>(content_length));
        return Reply(fd, TimeStamp(body), false);
    }
    if (path == "/issue") {
        if (method != "POST") {
            Response r = Text(405, "/issue takes POST");
            r.extra = "Allow: POST\r\n";
            return Reply(fd, r, false);
        }
        if (chunked) return Reply(fd, Text(411, "send the request with a Content-Length"), false);
        if (content_length < 0) return Reply(fd, Text(411, "a Content-Length is needed"), false);
        if (static_cast<unsigned long long>(content_length) > kMaxRequestBody)
            return Reply(fd, Text(413, "the body is over 1 MiB"), false);
        while (body.size() < static_cast<size_t>(content_length)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Reply(fd, Text(408, "the body did not arrive"), false);
            body.append(buf, static_cast<size_t>(n));
        }
        body.resize(static_cast<size_t>(content_length));
        return Reply(fd, Issue(options, body), false);
    }
    for (const StaticFile& f : kFiles) {
        if (path != f.path) continue;
        if (method != "GET" && method != "HEAD") {
            Response r = Text(405, "only GET");
            r.extra = "Allow: GET, HEAD\r\n";
            return Reply(fd, r, false);
        }
        Response r;
        r.type = f.type;
        r.body.assign(reinterpret_cast<const char*>(f.bytes), f.size);
        return Reply(fd, r, method == "HEAD");
    }
    return Reply(fd, Text(404, "not found"), method == "HEAD");
}

// ServeConnection: one request on `fd`, then the connection closed.
void ServeConnection(int fd, const DemoOptions& options, int port) {
    // A client that stops sending does not hold its thread for long.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    Serve(fd, options, port);
    // Read what the client still sends (a refused body) before closing, so that the close
    // does not reset the connection under the answer.
    ::shutdown(fd, SHUT_WR);
    timeval drain{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &drain, sizeof drain);
    char sink[65536];
    size_t drained = 0;
    ssize_t n;
    while (drained < (4u << 20) && (n = ::recv(fd, sink, sizeof sink, 0)) > 0) drained += n;
    ::close(fd);
}

// EnsureTestCa: the profile's CA, made (with the profile itself) when missing.
bool EnsureTestCa(const DemoOptions& options) {
    {
        TestCa ca;
        std::string error;
        if (OpenTestCa(&ca, &error)) return true;
    }
    std::fprintf(stderr, "morvell: the profile has no test CA; making one\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"setup"}, std::vector<std::string>{"ca", "init"}}) {
        std::string out, err;
        int status = RunMorvell(options.morvell, args, "", &out, &err);
        if (status != 0) {
            std::fprintf(stderr, "morvell: %s failed: %s%s", args.back().c_str(), err.c_str(),
                         out.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

// EnsureTestTsa: the profile's time-stamping service, made when missing; without it the
// demo serves no /tsa and its page signs without a time stamp.
void EnsureTestTsa(const DemoOptions& options) {
    std::string out, err;
    if (RunMorvell(options.morvell, {"ca", "tsa"}, "", &out, &err) == 0) {
        g_tsa_ready = true;
        return;
    }
    std::fprintf(stderr, "morvell: no time-stamping service (ca tsa failed: %s); /tsa is off\n",
                 Trim(err).c_str());
}

int RunDemoServer(const DemoOptions& options) {
    ::signal(SIGPIPE, SIG_IGN);
    if (!EnsureTestCa(options)) return 1;
    EnsureTestTsa(options);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        std::perror("morvell: socket");
        return 1;
    }
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(options.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0) {
        std::fprintf(stderr, "morvell: cannot listen on 127.0.0.1:%d: %s\n", options.port,
                     std::strerror(errno));
        ::close(listener);
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    std::printf("http://127.0.0.1:%d/\n", port);
    std::printf(
        "Open it in a browser with the Morvell extension (morvell browser install), after\n"
        "  morvell browser allow http://127.0.0.1:%d\nStop with Ctrl-C.\n",
        port);
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("morvell: accept");
            break;
        }
        // Each connection on its own thread: a browser's idle preconnection must not hold up
        // the page's real requests.
        if (g_connections.load() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        ++g_connections;
        std::thread([fd, options, port] {
            ServeConnection(fd, options, port);
            --g_connections;
        }).detach();
    }
    ::close(listener);
    return 1;
}

}  // namespace morvell::browser
