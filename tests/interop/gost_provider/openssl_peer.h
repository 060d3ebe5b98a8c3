// openssl_peer.h — the provider sandbox with OpenSSL and its GOST engine beside it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "provider_sandbox.h"

namespace provider_test {

class OpenSslPeer : public Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        std::ofstream(home_ + "/gost.cnf") << "openssl_conf = openssl_def\n"
                                              "[openssl_def]\nengines = engine_section\n"
                                              "[engine_section]\ngost = gost_section\n"
                                              "[gost_section]\nengine_id = gost\n"
                                              "default_algorithms = ALL\n"
                                              "CRYPT_PARAMS = id-Gost28147-89-CryptoPro-A-ParamSet\n";
        setenv("OPENSSL_CONF", (home_ + "/gost.cnf").c_str(), 1);
        verify_ = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
        ASSERT_NE(verify_, 0u);
    }
    void TearDown() override {
        if (verify_) CryptReleaseContext(verify_, 0);
        Sandbox::TearDown();
    }
    // OpenSsl: runs `openssl ARGS` in the profile directory (every path is ours); the exit status.
    int OpenSsl(const std::string& args) {
        std::string command = "cd '" + home_ + "' && openssl " + args + " >out.txt 2>err.txt";
        return std::system(command.c_str());
    }
    std::vector<BYTE> ReadFile(const std::string& name) {
        std::ifstream in(home_ + "/" + name, std::ios::binary);
        return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
    }
    void WriteFile(const std::string& name, const std::vector<BYTE>& data) {
        std::ofstream(home_ + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
    std::vector<BYTE> Random(DWORD n) {
        std::vector<BYTE> out(n);
        EXPECT_TRUE(CryptGenRandom(verify_, n, out.data()));
        return out;
    }
    DWORD Verify(HCRYPTPROV prov, const std::vector<BYTE>& digest, const std::vector<BYTE>& sig, HCRYPTKEY key) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(prov, CALG_GR3411, 0, 0, &h));
        EXPECT_TRUE(CryptSetHashParam(h, HP_HASHVAL, digest.data(), 0));
        BOOL ok = CryptVerifySignatureW(h, sig.data(), DWORD(sig.size()), key, nullptr, 0);
        DWORD error = ok ? 0 : GetLastError();
        CryptDestroyHash(h);
        return error;
    }
    HCRYPTPROV verify_ = 0;
};

}  // namespace provider_test
