// gost_verify.cpp — C = z1·G + z2·Q on the CryptoPro-A curve with interleaved wNAF, Jacobian
// coordinates (a = -3) and the field mod p = 2^256 - 617 in four 64-bit limbs.
#include "gost_verify.h"

#include "gost_p256a.h"

#include <gmp.h>

#include <algorithm>
#include <cstring>

namespace gostcsp {

namespace {

using namespace p256a;

struct Jacobian {
    Fe x, y, z;  // z = 0: the point at infinity
};
struct Affine {
    Fe x, y;
};

Jacobian Double(const Jacobian& p) {
    if (IsZero(p.z) || IsZero(p.y)) return Jacobian{{}, {{1, 0, 0, 0}}, {}};
    const Fe delta = Sqr(p.z), gamma = Sqr(p.y), beta = Mul(p.x, gamma);
    const Fe alpha = Small(3, Mul(Sub(p.x, delta), Add(p.x, delta)));
    Jacobian r;
    r.x = Sub(Sqr(alpha), Small(8, beta));
    r.z = Sub(Sub(Sqr(Add(p.y, p.z)), gamma), delta);
    r.y = Sub(Mul(alpha, Sub(Small(4, beta), r.x)), Small(8, Sqr(gamma)));
    return r;
}

// p + q with q in Jacobian coordinates (z2) or affine (z2 null).
Jacobian AddPoints(const Jacobian& p, const Fe& x2, const Fe& y2, const Fe* z2) {
    if (IsZero(p.z)) return z2 ? Jacobian{x2, y2, *z2} : Jacobian{x2, y2, {{1, 0, 0, 0}}};
    if (z2 && IsZero(*z2)) return p;
    const Fe z1z1 = Sqr(p.z);
    Fe u1 = p.x, s1 = p.y, z2z2{};
    if (z2) {
        z2z2 = Sqr(*z2);
        u1 = Mul(p.x, z2z2);
        s1 = Mul(p.y, Mul(*z2, z2z2));
    }
    const Fe u2 = Mul(x2, z1z1), s2 = Mul(y2, Mul(p.z, z1z1));
    const Fe h = Sub(u2, u1), r = Sub(s2, s1);
    if (IsZero(h)) {
        if (!IsZero(r)) return Jacobian{{}, {{1, 0, 0, 0}}, {}};
        return Double(p);  // the same point
    }
    const Fe hh = Sqr(h), hhh = Mul(h, hh), v = Mul(u1, hh);
    Jacobian out;
    out.x = Sub(Sub(Sqr(r), hhh), Add(v, v));
    out.y = Sub(Mul(r, Sub(v, out.x)), Mul(s1, hhh));
    out.z = z2 ? Mul(Mul(p.z, *z2), h) : Mul(p.z, h);
    return out;
}

Fe Neg(const Fe& a) { return IsZero(a) ? a : Sub(Fe{}, a); }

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
        static const uint8_t gy_be[32] = {
            0x8D, 0x91, 0xE4, 0x71, 0xE0, 0x98, 0x9C, 0xDA, 0x27, 0xDF, 0x50, 0x5A, 0x45, 0x3F, 0x2B, 0x76,
            0x35, 0x29, 0x4F, 0x2D, 0xDF, 0x23, 0xE3, 0xB1, 0x22, 0xAC, 0xC9, 0x9C, 0x9E, 0x9F, 0x1E, 0x14};
        uint8_t gy[32];
        for (int i = 0; i < 32; ++i) gy[i] = gy_be[31 - i];
        const Jacobian g{FromLe(gx), FromLe(gy), {{1, 0, 0, 0}}};
        const Jacobian g2 = Double(g);
        Jacobian cur = g;
        for (auto& entry : t->odd) {
            const Fe zi = Inverse(cur.z), zi2 = Sqr(zi);
            entry.x = Mul(cur.x, zi2);
            entry.y = Mul(cur.y, Mul(zi, zi2));
            cur = AddPoints(cur, g2.x, g2.y, &g2.z);
        }
        return t;
    }();
    return *table;
}

void ToLimbs(const mpz_t v, u64 out[4]) {
    std::memset(out, 0, 4 * sizeof(u64));
    size_t count = 0;
    mpz_export(out, &count, -1, sizeof(u64), 0, 0, v);
}

struct Mpz {
    mpz_t v;
    Mpz() { mpz_init(v); }
    ~Mpz() { mpz_clear(v); }
};

void SetLe(mpz_t v, const uint8_t* b) { mpz_import(v, 32, -1, 1, 0, 0, b); }

}  // namespace

bool VerifyCryptoProA(const uint8_t pub[64], const uint8_t digest[32], const uint8_t sig[64]) {
    // The key: coordinates below p, on y^2 = x^3 - 3x + 166.
    const Fe qx = FromLe(pub), qy = FromLe(pub + 32);
    if (!OnCurve(qx, qy)) return false;

    Mpz q, r, s, e, v, z1, z2;
    mpz_set_str(q.v, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893", 16);
    SetLe(r.v, sig);
    SetLe(s.v, sig + 32);
    if (mpz_sgn(r.v) <= 0 || mpz_cmp(r.v, q.v) >= 0 || mpz_sgn(s.v) <= 0 || mpz_cmp(s.v, q.v) >= 0)
        return false;
    SetLe(e.v, digest);
    mpz_mod(e.v, e.v, q.v);
    if (mpz_sgn(e.v) == 0) mpz_set_ui(e.v, 1);
    if (mpz_invert(v.v, e.v, q.v) == 0) return false;
    mpz_mul(z1.v, s.v, v.v);
    mpz_mod(z1.v, z1.v, q.v);
    mpz_mul(z2.v, r.v, v.v);
    mpz_mod(z2.v, z2.v, q.v);
    if (mpz_sgn(z2.v) != 0) mpz_sub(z2.v, q.v, z2.v);

    u64 k1[4], k2[4];
    ToLimbs(z1.v, k1);
    ToLimbs(z2.v, k2);
    int8_t d1[260] = {}, d2[260] = {};
    const int n1 = Wnaf(k1, kWindowG, d1), n2 = Wnaf(k2, kWindowQ, d2);

    // Odd multiples of Q.
    Jacobian tq[1 << (kWindowQ - 2)];
    tq[0] = Jacobian{qx, qy, {{1, 0, 0, 0}}};
    const Jacobian q2 = Double(tq[0]);
    for (size_t i = 1; i < sizeof tq / sizeof tq[0]; ++i) tq[i] = AddPoints(tq[i - 1], q2.x, q2.y, &q2.z);
    const GTable& tg = TableOfG();

    Jacobian acc{{}, {{1, 0, 0, 0}}, {}};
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
