// gost_mpz.h — GMP numbers for one scope, and the scalars of a GOST R 34.10 verification, for
// the curve code that does its public arithmetic mod q through GMP.
#pragma once

#include <gmp.h>

#include <cstddef>
#include <cstdint>

namespace gostcsp {

// Holds an mpz for one scope; cleared on exit (wiped too where GMP's allocator wipes).
struct Mpz {
    mpz_t v;
    Mpz() { mpz_init(v); }
    explicit Mpz(const char* hex) { mpz_init_set_str(v, hex, 16); }
    ~Mpz() { mpz_clear(v); }
    Mpz(const Mpz&) = delete;
    Mpz& operator=(const Mpz&) = delete;
};

// The integer of n little-endian bytes.
inline void SetLe(mpz_t v, const uint8_t* b, size_t n) { mpz_import(v, n, -1, 1, 0, 0, b); }

// From a signature r || s (n little-endian bytes each) and an n-byte digest: r, and the
// scalars of C = z1·G + z2·Q, z1 = s/e and z2 = -r/e mod q, with e = digest mod q taken as 1
// when it is 0. False when r or s is not in [1, q).
inline bool VerifyScalars(const mpz_t q, const uint8_t* digest, const uint8_t* sig, size_t n,
                          mpz_t r, mpz_t z1, mpz_t z2) {
    Mpz s, e, v;
    SetLe(r, sig, n);
    SetLe(s.v, sig + n, n);
    if (mpz_sgn(r) <= 0 || mpz_cmp(r, q) >= 0 || mpz_sgn(s.v) <= 0 || mpz_cmp(s.v, q) >= 0)
        return false;
    SetLe(e.v, digest, n);
    mpz_mod(e.v, e.v, q);
    if (mpz_sgn(e.v) == 0) mpz_set_ui(e.v, 1);
    if (mpz_invert(v.v, e.v, q) == 0) return false;
    mpz_mul(z1, s.v, v.v);
    mpz_mod(z1, z1, q);
    mpz_mul(z2, r, v.v);
    mpz_mod(z2, z2, q);
    if (mpz_sgn(z2) != 0) mpz_sub(z2, q, z2);
    return true;
}

}  // namespace gostcsp
