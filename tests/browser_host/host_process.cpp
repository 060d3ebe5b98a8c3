// host_process.cpp — running morvell-host and the demo server's client side.
#include "host_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "framing.h"

extern char** environ;

namespace morvell::test {

HostProcess::HostProcess(std::vector<std::string> args, std::string program) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        pid_ = -1;
    }
}

HostProcess::~HostProcess() {
    if (pid_ > 0 && status_ < 0) {
        CloseInput();
        ::kill(pid_, SIGKILL);
        int ws;
        ::waitpid(pid_, &ws, 0);
    }
    if (out_ >= 0) ::close(out_);
}

void HostProcess::SendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ADD_FAILURE() << "the host's input is closed";
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void HostProcess::Send(const std::string& json) { SendRaw(browser::EncodeFrame(json)); }

bool HostProcess::ReadFrame(std::string* frame) {
    auto read_exactly = [this](char* p, size_t size) {
        while (size > 0) {
            pollfd pfd{out_, POLLIN, 0};
            int ready = ::poll(&pfd, 1, 60000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                ADD_FAILURE() << "the host sent nothing for a minute";
                return false;
            }
            ssize_t n = ::read(out_, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    };
    uint32_t length = 0;
    if (!read_exactly(reinterpret_cast<char*>(&length), sizeof length)) return false;
    frame->resize(length);
    return read_exactly(frame->data(), length);
}

browser::JsonValue HostProcess::Read() {
    std::string frame;
    if (!ReadFrame(&frame)) {
        ADD_FAILURE() << "no frame from the host";
        return {};
    }
    EXPECT_LE(frame.size(), 1u << 20) << "a browser drops a message over 1 MiB";
    browser::JsonValue v;
    std::string why;
    EXPECT_TRUE(browser::ParseJson(frame, &v, &why)) << why << ": " << frame.substr(0, 200);
    return v;
}

browser::JsonValue HostProcess::ReadAnswer(int* parts) {
    browser::JsonValue v = Read();
    if (parts) *parts = 0;
    if (v.Find("part") == nullptr) return v;
    std::string joined;
    for (;;) {
        const browser::JsonValue* part = v.Find("part");
        const browser::JsonValue* more = v.Find("more");
        if (part == nullptr || part->type != browser::JsonValue::kString || more == nullptr ||
            more->type != browser::JsonValue::kBool) {
            ADD_FAILURE() << "a part frame without part/more";
            return {};
        }
        EXPECT_LE(part->text.size(), 256u << 10);
        joined += part->text;
        if (parts) ++*parts;
        if (!more->flag) break;
        v = Read();
    }
    browser::JsonValue whole;
    std::string why;
    EXPECT_TRUE(browser::ParseJson(joined, &whole, &why)) << why;
    return whole;
}

void HostProcess::CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

int HostProcess::Wait() {
    CloseInput();
    if (pid_ <= 0) return -1;
    if (status_ >= 0) return status_;
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return status_;
}

std::string Request(int64_t id, const std::string& origin, const std::string& method,
                    const std::vector<browser::JsonValue>& params) {
    browser::JsonValue list = browser::JsonValue::Array();
    list.items = params;
    browser::JsonValue r = browser::JsonValue::Object();
    r.Add("id", browser::JsonValue::Int(id))
        .Add("origin", browser::JsonValue::String(origin))
        .Add("method", browser::JsonValue::String(method))
        .Add("params", std::move(list));
    return browser::SerializeJson(r);
}

browser::JsonValue Str(const std::string& s) { return browser::JsonValue::String(s); }

HttpResponse Http(int port, const std::string& request) {
    HttpResponse r;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "connect: " << std::strerror(errno);
        ::close(fd);
        return r;
    }
    size_t done = 0;
    while (done < request.size()) {
        ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may refuse before the body is all sent
        done += static_cast<size_t>(n);
    }
    std::string data;
    char buf[65536];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 60000) <= 0) {
            ADD_FAILURE() << "the server did not answer";
            break;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos || data.compare(0, 9, "HTTP/1.1 ") != 0) {
        ADD_FAILURE() << "not an HTTP answer: " << data.substr(0, 100);
        return r;
    }
    r.status = std::atoi(data.c_str() + 9);
    r.head = data.substr(0, end);
    r.body = data.substr(end + 4);
    return r;
}

}  // namespace morvell::test
