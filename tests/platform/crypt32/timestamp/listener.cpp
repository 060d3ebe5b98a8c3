// listener.cpp
#include "listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

Listener::Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, 4) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        return;
    port_ = ntohs(a.sin_port);
}

Listener::~Listener() { Close(); }

void Listener::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool Listener::Connected() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 200) == 1;
}
