// demo_server.h — `morvell browser demo`: a small HTTP/1.1 server on 127.0.0.1 that serves the
// demo CA page and has the profile's test CA issue certificates for the page's requests.
#pragma once

#include <string>

namespace morvell::browser {

// kMaxRequestBody: the largest POST body taken (1 MiB).
inline constexpr size_t kMaxRequestBody = 1u << 20;

struct DemoOptions {
    int port = 8642;      // 0: any free port
    std::string morvell;  // the morvell program, run for `setup`, `ca init` and `ca issue`
};

// RunDemoServer: makes sure the profile has a test CA, listens on 127.0.0.1 only, prints the
// page's URL on stdout and serves until killed: GET / (the page), GET /demo.js, GET
// /streebog.js, POST /issue (Base64 PKCS#10 in, the issued certificate's Base64 out), POST /tsa
// (the profile's time-stamping service, made at the start; none when it cannot be made).
// Returns 1 when it cannot start.
int RunDemoServer(const DemoOptions& options);

}  // namespace morvell::browser
