// host_process.h — a morvell-host child with its stdin and stdout as pipes, the way a browser
// runs it, and a small HTTP client for the demo server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json.h"

namespace morvell::test {

class HostProcess {
public:
    // Starts `program` (morvell-host by default) with `args`, inheriting the environment.
    explicit HostProcess(std::vector<std::string> args = {},
                         std::string program = MORVELL_HOST_BINARY);
    ~HostProcess();

    // Send: one frame holding `json` as it is (any bytes).
    void Send(const std::string& json);
    // SendRaw: bytes as they are, no length prefix.
    void SendRaw(const std::string& bytes);
    // ReadFrame: the next frame's bytes; false at the end of output (or after a minute of
    // silence, so that a stuck host fails the test instead of hanging it).
    bool ReadFrame(std::string* frame);
    // Read: the next frame as JSON (Null, with a test failure, when there is none).
    browser::JsonValue Read();
    // ReadAnswer: the next answer, its parts joined when it came in parts; *parts counts them.
    browser::JsonValue ReadAnswer(int* parts = nullptr);
    // CloseInput: the browser closes the port.
    void CloseInput();
    // Wait: closes the input and returns the exit status (128 + signal when killed).
    int Wait();
    pid_t pid() const { return pid_; }
    int output() const { return out_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;   // the host's stdin
    int out_ = -1;  // the host's stdout
    int status_ = -1;
};

// A request object: {"id":id,"origin":origin,"method":method,"params":[…]}.
std::string Request(int64_t id, const std::string& origin, const std::string& method,
                    const std::vector<browser::JsonValue>& params);
browser::JsonValue Str(const std::string& s);

// HttpResponse: the status, the headers (lower-case names) and the body of one exchange.
struct HttpResponse {
    int status = 0;
    std::string head;
    std::string body;
};
// Http: sends `request` (a whole HTTP/1.1 request) to 127.0.0.1:port and reads the answer to
// the end of the connection.
HttpResponse Http(int port, const std::string& request);

}  // namespace morvell::test
