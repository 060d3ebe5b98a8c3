// openssl_peer.h — the provider sandbox with OpenSSL and its GOST engine beside it.
#pragma once

#include <cstdio>

#include "openssl_beside.h"

namespace provider_test {

class OpenSslPeer : public OpenSslBeside<Sandbox> {
protected:
    void SetUp() override {
        OpenSslBeside::SetUp();
        verify_ = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
        ASSERT_NE(verify_, 0u);
    }
    void TearDown() override {
        if (verify_) CryptReleaseContext(verify_, 0);
        OpenSslBeside::TearDown();
    }
    std::vector<BYTE> Random(DWORD n) {
        std::vector<BYTE> out(n);
        EXPECT_TRUE(CryptGenRandom(verify_, n, out.data()));
        return out;
    }
    DWORD Verify(HCRYPTPROV prov, const std::vector<BYTE>& digest, const std::vector<BYTE>& sig,
                 HCRYPTKEY key) {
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
