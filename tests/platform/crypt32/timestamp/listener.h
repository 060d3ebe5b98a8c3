// listener.h — a listening socket of the test's own on 127.0.0.1, to see whether anything
// connected to it (apart from the platform headers, whose names the socket headers share).
#pragma once

class Listener {
public:
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    void Close();
    int port() const { return port_; }
    // Connected: whether a connection waits to be accepted.
    bool Connected() const;

private:
    int fd_ = -1;
    int port_ = 0;
};
