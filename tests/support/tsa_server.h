// tsa_server.h — the loopback RFC 3161 time-stamping service of tsa/tsa_server.py for tests:
// started with a throw-away PKI in its own directory, stopped by the destructor. The URL's
// path chooses how it answers (/ok, /tsa512, /tsa2001, /reject, /wrong-imprint, /no-eku,
// /slow, /huge, /garbage, /http500 …: the script's top comment lists them).
#pragma once

#include <sys/types.h>

#include <string>

namespace morvell::test {

class TsaServer {
public:
    TsaServer();
    ~TsaServer();
    TsaServer(const TsaServer&) = delete;
    TsaServer& operator=(const TsaServer&) = delete;

    // ok: the service runs (false when python3, OpenSSL or its GOST engine is missing; error()
    // says why).
    bool ok() const { return port_ > 0; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    // Url / WideUrl: "http://127.0.0.1:<port><path>".
    std::string Url(const std::string& path = "/ok") const;
    std::u16string WideUrl(const std::string& path = "/ok") const;
    // The service's directory and files in it: ca.pem, tsa.pem, tsa512.pem, tsa2001.pem,
    // noeku.pem, … (make_tsa_pki.sh lists them), gost.cnf (an OPENSSL_CONF with the engine).
    const std::string& dir() const { return dir_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string CaPem() const { return Path("ca.pem"); }
    std::string TsaPem() const { return Path("tsa.pem"); }
    std::string OpensslConf() const { return Path("gost.cnf"); }
    // LastRequest: the DER of the last request the service received ("" before one).
    std::string LastRequest() const;

private:
    std::string dir_;
    std::string error_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
};

}  // namespace morvell::test
