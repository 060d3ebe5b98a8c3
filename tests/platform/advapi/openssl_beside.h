// openssl_beside.h — a provider sandbox fixture with OpenSSL and its GOST engine configured in
// the same throw-away profile, and the profile's files at hand for the two to exchange.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "provider_sandbox.h"

namespace provider_test {

template <class Base>
class OpenSslBeside : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        std::ofstream(this->home_ + "/gost.cnf")
            << "openssl_conf = openssl_def\n"
               "[openssl_def]\nengines = engine_section\n"
               "[engine_section]\ngost = gost_section\n"
               "[gost_section]\nengine_id = gost\n"
               "default_algorithms = ALL\n"
               "CRYPT_PARAMS = id-Gost28147-89-CryptoPro-A-ParamSet\n";
        setenv("OPENSSL_CONF", (this->home_ + "/gost.cnf").c_str(), 1);
    }
    // OpenSsl: `openssl ARGS` run in the profile directory (every path is ours), with `env`
    // (VAR=value …) before it; the exit status.
    int OpenSsl(const std::string& args, const std::string& env = "") {
        std::string command =
            "cd '" + this->home_ + "' && " + env + " openssl " + args + " >out.txt 2>err.txt";
        return std::system(command.c_str());
    }
    std::vector<BYTE> ReadFile(const std::string& name) {
        std::ifstream in(this->home_ + "/" + name, std::ios::binary);
        return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
    }
    void WriteFile(const std::string& name, const std::vector<BYTE>& data) {
        std::ofstream(this->home_ + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
};

}  // namespace provider_test
