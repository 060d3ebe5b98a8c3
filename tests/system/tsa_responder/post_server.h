// post_server.h — a one-route HTTP server on 127.0.0.1 for a test: each POST's body goes to the
// handler, whose bytes come back as application/timestamp-reply (kept apart from the platform
// headers, whose names the socket headers share).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class PostServer {
public:
    using Handler = std::function<std::string(const std::string& body)>;
    explicit PostServer(Handler handler);
    ~PostServer();
    PostServer(const PostServer&) = delete;
    PostServer& operator=(const PostServer&) = delete;
    int port() const { return port_; }

private:
    void Serve();
    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
