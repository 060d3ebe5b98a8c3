// curve_test_util.h — GMP numbers and the CryptoPro-A constants shared by the tests that hold
// the provider's curve code against Nettle's.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <cstring>

namespace curve_test {

struct Mpz {
    mpz_t v;
    Mpz() { mpz_init(v); }
    explicit Mpz(const char* hex) { mpz_init_set_str(v, hex, 16); }
    ~Mpz() { mpz_clear(v); }
    Mpz(const Mpz&) = delete;
    Mpz& operator=(const Mpz&) = delete;
};

// n bytes little-endian, zero-padded.
inline void ToLe(const mpz_t v, uint8_t* out, size_t n = 32) {
    std::memset(out, 0, n);
    size_t count = 0;
    mpz_export(out, &count, -1, 1, 0, 0, v);
}
inline void FromLe(mpz_t v, const uint8_t* in, size_t n = 32) { mpz_import(v, n, -1, 1, 0, 0, in); }

// The group order q and the field prime p of the CryptoPro-A curve, hex.
inline constexpr char kQ[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893";
inline constexpr char kP[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97";

}  // namespace curve_test
