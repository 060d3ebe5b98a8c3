// morvell-demo-server — the server of `morvell browser demo`, a program of its own so that the
// morvell command, started for every call, does not load the HTTP library and what it pulls in.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demo_server.h"
#include "install.h"

int main(int argc, char** argv) {
    morvell::browser::DemoOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            char* end = nullptr;
            long port = std::strtol(argv[i + 1], &end, 10);
            if (argv[i + 1][0] == 0 || *end != 0 || port < 0 || port > 65535) {
                std::fprintf(stderr, "morvell-demo-server: --port takes 0..65535\n");
                return 2;
            }
            options.port = static_cast<int>(port);
            ++i;
        } else {
            std::fprintf(stderr,
                         "usage: morvell-demo-server [--port N] (run by morvell browser demo)\n");
            return 2;
        }
    }
    std::string bin = morvell::browser::ProgramDirectory();
    if (bin.empty()) {
        std::fprintf(stderr, "morvell: the program's own folder is unknown\n");
        return 1;
    }
    options.morvell = bin + "/morvell";
    return morvell::browser::RunDemoServer(options);
}
