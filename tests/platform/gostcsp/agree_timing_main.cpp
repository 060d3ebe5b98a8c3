// Run under Valgrind's memcheck by the test suite: the private key is marked undefined, so any
// branch or memory address in the agreement that depends on it is reported as an error (and the
// run fails). Keys of every shape: random, small (zero windows at the top), all windows 15.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "gost_agree.h"

int main() {
    // G, the base point of the CryptoPro-A curve, little-endian x || y.
    static const uint8_t gy_be[32] = {0x8D, 0x91, 0xE4, 0x71, 0xE0, 0x98, 0x9C, 0xDA,
                                      0x27, 0xDF, 0x50, 0x5A, 0x45, 0x3F, 0x2B, 0x76,
                                      0x35, 0x29, 0x4F, 0x2D, 0xDF, 0x23, 0xE3, 0xB1,
                                      0x22, 0xAC, 0xC9, 0x9C, 0x9E, 0x9F, 0x1E, 0x14};
    uint8_t g[64] = {1};
    for (int i = 0; i < 32; ++i) g[32 + i] = gy_be[31 - i];
    const uint8_t ukm[8] = {0x3d, 0x11, 0x9e, 0x07, 0x42, 0x5c, 0x81, 0x2a};

    uint8_t keys[3][32];
    for (int i = 0; i < 32; ++i) keys[0][i] = static_cast<uint8_t>(i * 37 + 11);
    keys[0][31] = 0x7f;
    std::memset(keys[1], 0, 32);
    keys[1][0] = 3;
    std::memset(keys[2], 0xEE, 32);
    keys[2][31] = 0x7E;

    int failures = 0;
    for (auto& key : keys) {
        uint8_t out[64];
        VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
        const bool ok = gostcsp::AgreeCryptoProA(key, g, ukm, out);
        VALGRIND_MAKE_MEM_DEFINED(out, sizeof out);
        bool nonzero = false;
        for (uint8_t b : out) nonzero = nonzero || b != 0;
        if (!ok || !nonzero) {
            std::fprintf(stderr, "agreement failed\n");
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
