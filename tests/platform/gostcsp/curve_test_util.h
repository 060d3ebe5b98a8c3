// curve_test_util.h — hex, GMP numbers, the CryptoPro-A constants and Nettle's GOST
// verification, shared by the tests that call the provider's own code directly (no module
// loaded) and hold it against Nettle's, libgcrypt's and the standards' values.
#pragma once

#include <gmp.h>
#include <nettle/ecc.h>
#include <nettle/gostdsa.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gost_mpz.h"

namespace curve_test {

using gostcsp::Mpz;

// The bytes of a hex string; spaces, where a vector is laid out in groups, are skipped.
inline std::vector<uint8_t> FromHex(std::string hex) {
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {digits[p[i] >> 4], digits[p[i] & 15]};
    return s;
}
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// n bytes little-endian, zero-padded.
inline void ToLe(const mpz_t v, uint8_t* out, size_t n = 32) {
    std::memset(out, 0, n);
    size_t count = 0;
    mpz_export(out, &count, -1, 1, 0, 0, v);
}
inline void FromLe(mpz_t v, const uint8_t* in, size_t n = 32) { mpz_import(v, n, -1, 1, 0, 0, in); }

// hex (plus `add`) as n little-endian bytes.
inline std::vector<uint8_t> LeOf(const char* hex, size_t n, long add = 0) {
    Mpz v(hex);
    if (add >= 0)
        mpz_add_ui(v.v, v.v, (unsigned long)add);
    else
        mpz_sub_ui(v.v, v.v, (unsigned long)-add);
    std::vector<uint8_t> out(n, 0);
    mpz_export(out.data(), nullptr, -1, 1, 0, 0, v.v);
    return out;
}

// The digest as Nettle is to take it: GOST takes e = 1 where LE(digest) is a multiple of q,
// so such a digest goes to Nettle as the digest 1.
inline std::vector<uint8_t> GostDigest(const std::vector<uint8_t>& digest, const char* q_hex) {
    Mpz q(q_hex), e;
    mpz_import(e.v, digest.size(), -1, 1, 0, 0, digest.data());
    mpz_mod(e.v, e.v, q.v);
    if (mpz_sgn(e.v) != 0) return digest;
    std::vector<uint8_t> one(digest.size(), 0);
    one[0] = 1;
    return one;
}

// Nettle's gostdsa_verify on `curve` of little-endian x || y, digest and r || s, n bytes each.
inline bool NettleVerify(const ecc_curve* curve, const char* q_hex, const std::vector<uint8_t>& pub,
                         const std::vector<uint8_t>& digest, const std::vector<uint8_t>& sig) {
    const size_t n = digest.size();
    const std::vector<uint8_t> dg = GostDigest(digest, q_hex);
    Mpz x, y;
    mpz_import(x.v, n, -1, 1, 0, 0, pub.data());
    mpz_import(y.v, n, -1, 1, 0, 0, pub.data() + n);
    ecc_point point;
    ecc_point_init(&point, curve);
    bool ok = ecc_point_set(&point, x.v, y.v) == 1;
    if (ok) {
        dsa_signature s;
        dsa_signature_init(&s);
        mpz_import(s.r, n, -1, 1, 0, 0, sig.data());
        mpz_import(s.s, n, -1, 1, 0, 0, sig.data() + n);
        ok = gostdsa_verify(&point, n, dg.data(), &s) == 1;
        dsa_signature_clear(&s);
    }
    ecc_point_clear(&point);
    return ok;
}

// The group order q and the field prime p of the CryptoPro-A curve, hex.
inline constexpr char kQ[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893";
inline constexpr char kP[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97";

}  // namespace curve_test
