// Run under Valgrind's memcheck by the test suite: the key and the nonce are marked undefined,
// so any branch or memory address in the signature that depends on them is reported as an
// error (and the run fails). Scalars of every shape: random, small (the sum empty until late),
// windows all 15, alternating zero windows.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "gost_sign256.h"

int main() {
    uint8_t scalars[4][32];
    for (int i = 0; i < 32; ++i) scalars[0][i] = static_cast<uint8_t>(i * 37 + 11);
    scalars[0][31] = 0x7f;
    std::memset(scalars[1], 0, 32);
    scalars[1][0] = 3;
    std::memset(scalars[2], 0xEE, 32);
    scalars[2][31] = 0x7E;
    for (int i = 0; i < 32; ++i) scalars[3][i] = (i & 1) ? 0xF0 : 0x0F;
    scalars[3][31] = 0x0F;
    uint8_t digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(0xA5 ^ (i * 13));

    int failures = 0;
    for (auto& d : scalars)
        for (auto& k : scalars) {
            uint8_t key[32], nonce[32], sig[64];
            std::memcpy(key, d, 32);
            std::memcpy(nonce, k, 32);
            VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
            VALGRIND_MAKE_MEM_UNDEFINED(nonce, sizeof nonce);
            const bool ok = gostcsp::SignCryptoProA(key, nonce, digest, sig);
            VALGRIND_MAKE_MEM_DEFINED(sig, sizeof sig);
            bool nonzero = false;
            for (uint8_t b : sig) nonzero = nonzero || b != 0;
            if (!ok || !nonzero) {
                std::fprintf(stderr, "signature failed\n");
                ++failures;
            }
        }
    return failures == 0 ? 0 : 1;
}
