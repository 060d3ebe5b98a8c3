// post_server.cpp
#include "post_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

PostServer::PostServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

PostServer::~PostServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

void PostServer::Serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string in;
        char buf[4096];
        size_t header_end = std::string::npos, length = 0;
        while (true) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 5000) != 1) break;
            const ssize_t r = read(c, buf, sizeof buf);
            if (r <= 0) break;
            in.append(buf, size_t(r));
            if (header_end == std::string::npos &&
                (header_end = in.find("\r\n\r\n")) != std::string::npos) {
                header_end += 4;
                std::string lower = in.substr(0, header_end);
                for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
                const size_t at = lower.find("content-length:");
                if (at != std::string::npos)
                    length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
            }
            if (header_end != std::string::npos && in.size() >= header_end + length) break;
        }
        if (header_end != std::string::npos) {
            const std::string body = handler_(in.substr(header_end, length));
            const std::string out =
                "HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            size_t done = 0;
            while (done < out.size()) {
                const ssize_t w = write(c, out.data() + done, out.size() - done);
                if (w <= 0) break;
                done += size_t(w);
            }
        }
        close(c);
    }
}
