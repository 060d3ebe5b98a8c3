// demo_server.cpp — the demo CA's web server.
#include "demo_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <httplib.h>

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

// A TimeStampReq is a digest and a few fields: a few hundred bytes.
constexpr size_t kMaxTimeStampQuery = 16u << 10;
// The profile's time-stamping service answers /tsa once `ca tsa` has made it.
bool g_tsa_ready = false;
constexpr int kMaxConnections = 32;

struct Response {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::string allow;  // the Allow header of a 405
};

Response Text(int status, std::string text) {
    Response r;
    r.status = status;
    r.body = std::move(text) + "\n";
    return r;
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
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in_pipe, out_pipe, err_pipe})
            for (int k = 0; k < 2; ++k)
                if (p[k] >= 0) ::close(p[k]), p[k] = -1;
    };
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        close_all();
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]), in_pipe[0] = -1;
    ::close(out_pipe[1]), out_pipe[1] = -1;
    ::close(err_pipe[1]), err_pipe[1] = -1;
    if (rc != 0) {
        close_all();
        return -1;
    }
    // Input written and both outputs read together: a child that writes much before reading
    // all its input must not block on a full pipe.
    size_t written = 0;
    if (input.empty())
        ::close(in_pipe[1]), in_pipe[1] = -1;
    else
        ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    while (in_pipe[1] >= 0 || out_pipe[0] >= 0 || err_pipe[0] >= 0) {
        pollfd fds[3] = {
            {in_pipe[1], POLLOUT, 0}, {out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) {
            ssize_t n = ::write(in_pipe[1], input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                ::close(in_pipe[1]), in_pipe[1] = -1;
        }
        for (int k = 1; k <= 2; ++k) {
            if (!fds[k].revents) continue;
            char buf[8192];
            ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                (k == 1 ? out : err)->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                int* p = k == 1 ? out_pipe : err_pipe;
                ::close(p[0]), p[0] = -1;
            }
        }
    }
    close_all();
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + (WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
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

// Head: what the checks need of a request's head; the last of a header given twice wins, as
// every Origin is kept.
struct Head {
    std::string method, path, host, fetch_site, content_type;
    std::vector<std::string> origins;
    long long content_length = -1;
    bool chunked = false;
    bool encoded = false;  // a Content-Encoding the body would be decoded from
    bool bad_length = false;
};

Head ReadHead(const httplib::Request& req) {
    Head h;
    h.method = req.method;
    h.path = req.target.substr(0, req.target.find('?'));  // as sent, never percent-decoded
    for (const auto& [key, raw] : req.headers) {
        std::string name = Lower(key), value = Trim(raw);
        if (name == "content-length") {
            char* endp = nullptr;
            errno = 0;
            long long v = std::strtoll(value.c_str(), &endp, 10);
            if (value.empty() || *endp != 0 || v < 0 || errno != 0 ||
                (h.content_length >= 0 && h.content_length != v))
                h.bad_length = true;
            h.content_length = v;
        } else if (name == "host") {
            h.host = Lower(value);
        } else if (name == "transfer-encoding") {
            h.chunked = true;
        } else if (name == "content-encoding") {
            h.encoded = Lower(value) != "identity";
        } else if (name == "origin") {
            h.origins.push_back(value);
        } else if (name == "sec-fetch-site") {
            h.fetch_site = Lower(value);
        } else if (name == "content-type") {
            h.content_type = Lower(value);
        }
    }
    return h;
}

// Decide: the answer to a request that is settled by its head (*out), or false when it is a
// POST /issue or /tsa whose body is to be read.
bool Decide(const Head& h, int port, Response* out) {
    auto answer = [&](Response r) {
        *out = std::move(r);
        return true;
    };
    if (h.bad_length) return answer(Text(400, "a bad Content-Length"));
    // Only names of this machine: a page of another site that a DNS name rebinds here is not
    // served.
    std::string port_text = ":" + std::to_string(port);
    if (h.host != "127.0.0.1" + port_text && h.host != "localhost" + port_text)
        return answer(Text(403, "this server answers only to 127.0.0.1 and localhost"));
    // What changes state (issuing, or any method but GET and HEAD) is done only for the demo's
    // own page: another site's page can post here from the user's browser (a form or a
    // no-cors fetch reaches a loopback server), and the browser names that page in Origin, or
    // at least in Sec-Fetch-Site.
    if (h.path == "/issue" || (h.method != "GET" && h.method != "HEAD")) {
        for (const std::string& origin : h.origins)
            if (origin != "http://127.0.0.1" + port_text &&
                origin != "http://localhost" + port_text)
                return answer(Text(403, "only the demo's own page may do this"));
        if (h.origins.empty() && (h.fetch_site == "cross-site" || h.fetch_site == "same-site"))
            return answer(Text(403, "only the demo's own page may do this"));
    }
    auto body_checks = [&](const char* what) -> bool {
        if (h.chunked) return answer(Text(411, "send the request with a Content-Length"));
        if (h.content_length < 0) return answer(Text(411, "a Content-Length is needed"));
        // The library would decode such a body, to any size; the body is taken as sent.
        if (h.encoded) return answer(Text(415, std::string(what) + " takes no Content-Encoding"));
        return false;
    };
    if (h.path == "/tsa" && g_tsa_ready) {
        // The control posts its time-stamp requests here, as to any RFC 3161 service; the page
        // learns from HEAD (405, not 404) that there is one.
        if (h.method != "POST") {
            Response r = Text(405, "/tsa takes POST");
            r.allow = "POST";
            return answer(r);
        }
        if (h.content_type != "application/timestamp-query")
            return answer(Text(415, "/tsa takes application/timestamp-query"));
        return body_checks("/tsa");
    }
    if (h.path == "/issue") {
        if (h.method != "POST") {
            Response r = Text(405, "/issue takes POST");
            r.allow = "POST";
            return answer(r);
        }
        return body_checks("/issue");
    }
    for (const StaticFile& f : kFiles) {
        if (h.path != f.path) continue;
        if (h.method != "GET" && h.method != "HEAD") {
            Response r = Text(405, "only GET");
            r.allow = "GET, HEAD";
            return answer(r);
        }
        Response r;
        r.type = f.type;
        r.body.assign(reinterpret_cast<const char*>(f.bytes), f.size);
        return answer(r);
    }
    return answer(Text(404, "not found"));
}

void Put(const Response& r, httplib::Response* res) {
    res->status = r.status;
    res->set_content(r.body, r.type.c_str());
    if (!r.allow.empty()) res->set_header("Allow", r.allow);
}

// ErrorText: the body of an answer the library gave by itself (a bad request line, a body too
// large for it).
const char* ErrorText(int status) {
    switch (status) {
        case 400:
            return "a bad request";
        case 408:
            return "the request did not arrive";
        case 413:
            return "the body is over 1 MiB";
        case 414:
            return "the request target is too long";
        default:
            return "the request cannot be served";
    }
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
    httplib::Server server;
    int port = options.port;
    // Each connection on a thread of its own, one request each: a browser's idle
    // preconnection must not hold up the page's real requests, nor a client that stops
    // sending hold its thread for long.
    server.new_task_queue = [] { return new httplib::ThreadPool(kMaxConnections); };
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(10, 0);
    server.set_write_timeout(10, 0);
    server.set_payload_max_length(kMaxRequestBody);
    server.set_socket_options([](int sock) {
        int one = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    server.set_default_headers(
        {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
    server.set_pre_routing_handler([&port](const httplib::Request& req, httplib::Response& res) {
        // The library would answer a Range with part of the body and an Accept-Encoding with
        // a compressed one; this server sends every body whole, as it is. (The request is the
        // library's own, not const: it hands it to the handlers as const.)
        auto& own = const_cast<httplib::Request&>(req);
        own.ranges.clear();
        own.headers.erase("Accept-Encoding");
        Response r;
        if (!Decide(ReadHead(req), port, &r)) return httplib::Server::HandlerResponse::Unhandled;
        Put(r, &res);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Post("/issue", [&options](const httplib::Request& req, httplib::Response& res) {
        Put(Issue(options, req.body), &res);
    });
    server.Post("/tsa", [](const httplib::Request& req, httplib::Response& res) {
        if (req.body.size() > kMaxTimeStampQuery)
            return Put(Text(413, "a time-stamp request is at most 16 KiB"), &res);
        Put(TimeStamp(req.body), &res);
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) Put(Text(res.status, ErrorText(res.status)), &res);
    });
    bool bound = port == 0 ? (port = server.bind_to_any_port("127.0.0.1")) > 0
                           : server.bind_to_port("127.0.0.1", port);  // this machine only
    if (!bound) {
        std::fprintf(stderr, "morvell: cannot listen on 127.0.0.1:%d: %s\n", options.port,
                     std::strerror(errno));
        return 1;
    }
    std::printf("http://127.0.0.1:%d/\n", port);
    std::printf(
        "Open it in a browser with the Morvell extension (morvell browser install), after\n"
        "  morvell browser allow http://127.0.0.1:%d\nStop with Ctrl-C.\n",
        port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 1;
}

}  // namespace morvell::browser
