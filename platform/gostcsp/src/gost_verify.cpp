// gost_verify.cpp — C = z1·G + z2·Q on the CryptoPro-A curve with interleaved wNAF, Jacobian
// coordinates (a = -3) and the field mod p = 2^256 - 617 in four 64-bit limbs.
//
// Hand-written for speed; gost_verify.h says what it gains and which tests hold it equal to Nettle.
#include "gost_verify.h"

#include "gost_jacobian.h"
#include "gost_mpz.h"
#include "gost_p256a.h"

#include <gmp.h>

#include <algorithm>
#include <cstring>

namespace gostcsp {

namespace {

using namespace p256a;
using Jacobian = jacobian::Jacobian<Fe>;
using Affine = jacobian::Affine<Fe>;
using jacobian::AddPoints;
using jacobian::Double;
using jacobian::Neg;

// wNAF digits of a 256-bit scalar, least significant first: odd digits below 2^(w-1) in
// absolute value, each followed by at least w-1 zeros.
int Wnaf(const u64 k[4], int w, int8_t digits[260]) {
    u64 n[5] = {k[0], k[1], k[2], k[3], 0};
    int len = 0;
    const int64_t full = int64_t(1) << w, half = full >> 1;
    auto zero = [&] { return (n[0] | n[1] | n[2] | n[3] | n[4]) == 0; };
    while (!zero()) {
        int8_t d = 0;
        if (n[0] & 1) {
            int64_t m = int64_t(n[0] & (u64)(full - 1));
            if (m >= half) m -= full;
            d = (int8_t)m;
            // n -= d
            if (m > 0) {
                u128 b = (u128)n[0] - (u64)m;
                n[0] = (u64)b;
                u64 borrow = (u64)(b >> 64) & 1;
                for (int i = 1; i < 5 && borrow; ++i) {
                    const u128 t = (u128)n[i] - borrow;
                    n[i] = (u64)t;
                    borrow = (u64)(t >> 64) & 1;
                }
            } else {
                u128 c = (u128)n[0] + (u64)(-m);
                n[0] = (u64)c;
                u64 carry = (u64)(c >> 64);
                for (int i = 1; i < 5 && carry; ++i) {
                    const u128 t = (u128)n[i] + carry;
                    n[i] = (u64)t;
                    carry = (u64)(t >> 64);
                }
            }
        }
        digits[len++] = d;
        for (int i = 0; i < 4; ++i) n[i] = (n[i] >> 1) | (n[i + 1] << 63);
        n[4] >>= 1;
    }
    return len;
}

constexpr int kWindowG = 7;  // odd multiples 1G … 63G, affine, made once
constexpr int kWindowQ = 5;  // odd multiples 1Q … 15Q, per verification

struct GTable {
    Affine odd[1 << (kWindowG - 2)];
};

const GTable& TableOfG() {
    static const GTable* table = [] {
        auto* t = new GTable;
        const uint8_t gx[32] = {1};
        // y of the base point, little-endian.
        static const uint8_t gy_be[32] = {0x8D, 0x91, 0xE4, 0x71, 0xE0, 0x98, 0x9C, 0xDA,
                                          0x27, 0xDF, 0x50, 0x5A, 0x45, 0x3F, 0x2B, 0x76,
                                          0x35, 0x29, 0x4F, 0x2D, 0xDF, 0x23, 0xE3, 0xB1,
                                          0x22, 0xAC, 0xC9, 0x9C, 0x9E, 0x9F, 0x1E, 0x14};
        uint8_t gy[32];
        for (int i = 0; i < 32; ++i) gy[i] = gy_be[31 - i];
        const Jacobian g{FromLe(gx), FromLe(gy), {{1, 0, 0, 0}}};
        jacobian::OddMultiplesAffine(g, t->odd);
        return t;
    }();
    return *table;
}

void ToLimbs(const mpz_t v, u64 out[4]) {
    std::memset(out, 0, 4 * sizeof(u64));
    size_t count = 0;
    mpz_export(out, &count, -1, sizeof(u64), 0, 0, v);
}

}  // namespace

bool VerifyCryptoProA(const uint8_t pub[64], const uint8_t digest[32], const uint8_t sig[64]) {
    // The key: coordinates below p, on y^2 = x^3 - 3x + 166.
    const Fe qx = FromLe(pub), qy = FromLe(pub + 32);
    if (!OnCurve(qx, qy)) return false;

    Mpz q("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893"), r, z1, z2;
    if (!VerifyScalars(q.v, digest, sig, 32, r.v, z1.v, z2.v)) return false;

    u64 k1[4], k2[4];
    ToLimbs(z1.v, k1);
    ToLimbs(z2.v, k2);
    int8_t d1[260] = {}, d2[260] = {};
    const int n1 = Wnaf(k1, kWindowG, d1), n2 = Wnaf(k2, kWindowQ, d2);

    // Odd multiples of Q.
    Jacobian tq[1 << (kWindowQ - 2)];
    tq[0] = Jacobian{qx, qy, jacobian::One<Fe>()};
    const Jacobian q2 = Double(tq[0]);
    for (size_t i = 1; i < sizeof tq / sizeof tq[0]; ++i)
        tq[i] = AddPoints(tq[i - 1], q2.x, q2.y, &q2.z);
    const GTable& tg = TableOfG();

    Jacobian acc = jacobian::Infinity<Fe>();
    for (int i = std::max(n1, n2) - 1; i >= 0; --i) {
        acc = Double(acc);
        if (const int d = d1[i]; d != 0) {
            const Affine& a = tg.odd[(d > 0 ? d : -d) >> 1];
            acc = AddPoints(acc, a.x, d > 0 ? a.y : Neg(a.y), nullptr);
        }
        if (const int d = d2[i]; d != 0) {
            const Jacobian& j = tq[(d > 0 ? d : -d) >> 1];
            acc = AddPoints(acc, j.x, d > 0 ? j.y : Neg(j.y), &j.z);
        }
    }
    if (IsZero(acc.z)) return false;
    const Fe zi = Inverse(acc.z);
    const Fe x = Canonical(Mul(acc.x, Sqr(zi)));
    // R = x mod q; x < p < 2q.
    Mpz rx;
    mpz_import(rx.v, 4, -1, sizeof(u64), 0, 0, x.v);
    if (mpz_cmp(rx.v, q.v) >= 0) mpz_sub(rx.v, rx.v, q.v);
    return mpz_cmp(rx.v, r.v) == 0;
}

}  // namespace gostcsp
