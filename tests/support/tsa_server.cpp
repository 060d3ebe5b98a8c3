// tsa_server.cpp — starts tsa/tsa_server.py as a child with a pipe on its stdin (it ends when
// the pipe closes, so a crashed test leaves no service behind) and reads its port.
#include "tsa_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "test_support.h"

namespace morvell::test {

TsaServer::TsaServer() {
    dir_ = MakeTempDir("morvell-tsa");
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        error_ = "pipe failed";
        return;
    }
    const std::string script = MORVELL_TSA_SCRIPT;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        unsetenv("OPENSSL_CONF");  // the service's own, with the GOST engine
        execlp("python3", "python3", script.c_str(), dir_.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    if (pid_ < 0) {
        close(out[0]);
        error_ = "fork failed";
        return;
    }
    // "PORT <n>\n", after the PKI is made (a few seconds at most).
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 60000) == 1 &&
           read(out[0], &c, 1) == 1)
        line += c;
    close(out[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
    if (port_ <= 0) error_ = "the time-stamping service did not start: " + line;
}

TsaServer::~TsaServer() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string TsaServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::u16string TsaServer::WideUrl(const std::string& path) const {
    const std::string u = Url(path);
    return std::u16string(u.begin(), u.end());
}

std::string TsaServer::LastRequest() const { return ReadFile(Path("last-request.der")); }

}  // namespace morvell::test
