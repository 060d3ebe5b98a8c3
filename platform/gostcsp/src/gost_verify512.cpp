// gost_verify512.cpp — C = z1·G + z2·Q on TC26-512-A with interleaved wNAF, Jacobian
// coordinates (a = -3) and the field mod p = 2^512 - 569 in eight 64-bit limbs. Field elements
// stay below 2^512, congruent to their value, and are brought below p only to be compared.
//
// Hand-written for speed; gost_verify512.h says what it gains and which tests hold it equal to
// Nettle.
#include "gost_verify512.h"

#include <gmp.h>

#include "gost_jacobian.h"
#include "gost_mpz.h"

#include <algorithm>
#include <cstring>

namespace gostcsp {

namespace {

using u64 = unsigned long long;
using u128 = unsigned __int128;

constexpr int kLimbs = 8;
constexpr u64 kC = 569;  // p = 2^512 - kC

struct Fe {
    u64 v[kLimbs];
};

constexpr Fe kOne = {{1}};

// x + carry·2^512 for carry below 2^54: 2^512 is kC mod p. A second carry out leaves less than
// carry·kC, so the second kC fits the low limb.
inline Fe Fold(Fe x, u64 carry) {
    u128 acc = (u128)x.v[0] + (u128)carry * kC;
    x.v[0] = (u64)acc;
    for (int i = 1; i < kLimbs; ++i) {
        acc = (acc >> 64) + x.v[i];
        x.v[i] = (u64)acc;
    }
    if (acc >> 64) x.v[0] += kC;
    return x;
}

inline Fe Add(const Fe& a, const Fe& b) {
    Fe r;
    u128 acc = 0;
    for (int i = 0; i < kLimbs; ++i) {
        acc = (acc >> 64) + a.v[i] + b.v[i];
        r.v[i] = (u64)acc;
    }
    return Fold(r, (u64)(acc >> 64));
}

// A wrap below zero adds 2^512, kC too many mod p; if taking kC off wraps again, what is left
// is at least 2^512 - kC and the second kC comes off the low limb alone.
inline Fe Sub(const Fe& a, const Fe& b) {
    Fe r;
    u64 borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
        const u128 d = (u128)a.v[i] - b.v[i] - borrow;
        r.v[i] = (u64)d;
        borrow = (u64)(d >> 64) & 1;
    }
    if (!borrow) return r;
    u128 d = (u128)r.v[0] - kC;
    r.v[0] = (u64)d;
    borrow = (u64)(d >> 64) & 1;
    for (int i = 1; i < kLimbs && borrow; ++i) {
        d = (u128)r.v[i] - borrow;
        r.v[i] = (u64)d;
        borrow = (u64)(d >> 64) & 1;
    }
    if (borrow) r.v[0] -= kC;
    return r;
}

// t = lo + hi·2^512 = lo + hi·kC (mod p)
inline Fe Reduce(const u64 t[2 * kLimbs]) {
    Fe r;
    u128 acc = 0;
    for (int i = 0; i < kLimbs; ++i) {
        acc = (acc >> 64) + (u128)t[i + kLimbs] * kC + t[i];
        r.v[i] = (u64)acc;
    }
    return Fold(r, (u64)(acc >> 64));
}

// The products come from GMP's assembly: at eight limbs it runs about twice a portable
// schoolbook loop, and is what makes this faster than Nettle's verification at all.
static_assert(sizeof(mp_limb_t) == sizeof(u64));

inline Fe Mul(const Fe& a, const Fe& b) {
    u64 t[2 * kLimbs];
    mpn_mul_n(reinterpret_cast<mp_limb_t*>(t), reinterpret_cast<const mp_limb_t*>(a.v),
              reinterpret_cast<const mp_limb_t*>(b.v), kLimbs);
    return Reduce(t);
}

inline Fe Sqr(const Fe& a) {
    u64 t[2 * kLimbs];
    mpn_sqr(reinterpret_cast<mp_limb_t*>(t), reinterpret_cast<const mp_limb_t*>(a.v), kLimbs);
    return Reduce(t);
}

inline Fe Small(u64 k, const Fe& a) {  // k·a for k below 2^54
    Fe r;
    u128 acc = 0;
    for (int i = 0; i < kLimbs; ++i) {
        acc = (acc >> 64) + (u128)a.v[i] * k;
        r.v[i] = (u64)acc;
    }
    return Fold(r, (u64)(acc >> 64));
}

// The value below p: a - p = a + kC - 2^512, taken when that carries out.
inline Fe Canonical(const Fe& a) {
    Fe r;
    u128 acc = (u128)a.v[0] + kC;
    r.v[0] = (u64)acc;
    for (int i = 1; i < kLimbs; ++i) {
        acc = (acc >> 64) + a.v[i];
        r.v[i] = (u64)acc;
    }
    return (acc >> 64) ? r : a;
}

// a >= p: used on public input only, to refuse coordinates that are not reduced.
inline bool AtLeastP(const Fe& a) {
    for (int i = 1; i < kLimbs; ++i)
        if (a.v[i] != ~0ull) return false;
    return a.v[0] >= u64(0) - kC;
}

inline bool IsZero(const Fe& a) {
    const Fe c = Canonical(a);
    u64 any = 0;
    for (u64 w : c.v) any |= w;
    return any == 0;
}

inline bool Equal(const Fe& a, const Fe& b) { return IsZero(Sub(a, b)); }

Fe FromLe(const uint8_t* b) {
    Fe r;
    for (int i = 0; i < kLimbs; ++i) {
        u64 w = 0;
        for (int k = 7; k >= 0; --k) w = (w << 8) | b[8 * i + k];
        r.v[i] = w;
    }
    return r;
}

const char kP[] =
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7";
const char kB[] =
    "E8C2505DEDFC86DDC1BD0B2B6667F1DA34B82574761CB0E879BD081CFD0B6265"
    "EE3CB090F30D27614CB4574010DA90DD862EF9D4EBEE4761503190785A71C760";
const char kQ[] =
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "27E69532F48D89116FF22B8D4E0560609B4B38ABFAD2B85DCACDB1411F10B275";
const char kGy[] =
    "7503CFE87A836AE3A61B8816E25450E6CE5E1C93ACF1ABC1778064FDCBEFA921"
    "DF1626BE4FD036E93D75E6A50E3A41E98028FE5FC235F5B889A589CB5215F2A4";

Fe FromMpz(const mpz_t m) {
    Fe r{};
    size_t count = 0;
    if (mpz_sizeinbase(m, 2) <= 512) mpz_export(r.v, &count, -1, sizeof(u64), 0, 0, m);
    return r;
}

// 1/a mod p by GMP: the values inverted here are public, so variable time does no harm.
Fe Inverse(const Fe& a) {
    Mpz x, p(kP);
    const Fe c = Canonical(a);
    mpz_import(x.v, kLimbs, -1, sizeof(u64), 0, 0, c.v);
    if (mpz_invert(x.v, x.v, p.v) == 0) return Fe{};
    return FromMpz(x.v);
}

const Fe& CurveB() {
    static const Fe b = [] {
        Mpz m(kB);
        return FromMpz(m.v);
    }();
    return b;
}

// On y^2 = x^3 - 3x + b, both coordinates below p.
bool OnCurve(const Fe& x, const Fe& y) {
    if (AtLeastP(x) || AtLeastP(y)) return false;
    const Fe rhs = Add(Sub(Mul(Sqr(x), x), Small(3, x)), CurveB());
    return Equal(Sqr(y), rhs);
}

using Jacobian = jacobian::Jacobian<Fe>;
using Affine = jacobian::Affine<Fe>;
using jacobian::AddPoints;
using jacobian::Double;
using jacobian::Neg;

constexpr int kMaxDigits = 8 * 64 + 2;

// wNAF digits of a scalar below 2^512, least significant first: odd digits below 2^(w-1) in
// absolute value, each followed by at least w-1 zeros.
int Wnaf(const mpz_t k, int w, int8_t digits[kMaxDigits]) {
    Mpz n;
    mpz_set(n.v, k);
    int len = 0;
    const long full = 1L << w, half = full >> 1;
    while (mpz_sgn(n.v) != 0 && len < kMaxDigits) {
        long d = 0;
        if (mpz_odd_p(n.v)) {
            d = long(mpz_fdiv_ui(n.v, (unsigned long)full));
            if (d >= half) d -= full;
            if (d > 0)
                mpz_sub_ui(n.v, n.v, (unsigned long)d);
            else
                mpz_add_ui(n.v, n.v, (unsigned long)-d);
        }
        digits[len++] = int8_t(d);
        mpz_fdiv_q_2exp(n.v, n.v, 1);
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
        Mpz gy(kGy);
        const Jacobian g{Fe{{3}}, FromMpz(gy.v), kOne};
        jacobian::OddMultiplesAffine(g, t->odd);
        return t;
    }();
    return *table;
}

}  // namespace

bool VerifyTc26_512A(const uint8_t pub[128], const uint8_t digest[64], const uint8_t sig[128]) {
    if (!pub || !digest || !sig) return false;
    const Fe qx = FromLe(pub), qy = FromLe(pub + 64);
    if (!OnCurve(qx, qy)) return false;

    Mpz q(kQ), r, z1, z2;
    if (!VerifyScalars(q.v, digest, sig, 64, r.v, z1.v, z2.v)) return false;

    int8_t d1[kMaxDigits] = {}, d2[kMaxDigits] = {};
    const int n1 = Wnaf(z1.v, kWindowG, d1), n2 = Wnaf(z2.v, kWindowQ, d2);

    constexpr int kQn = 1 << (kWindowQ - 2);
    Jacobian jq[kQn];
    jq[0] = Jacobian{qx, qy, kOne};
    const Jacobian q2 = Double(jq[0]);
    for (int i = 1; i < kQn; ++i) jq[i] = AddPoints(jq[i - 1], q2.x, q2.y, &q2.z);
    // Made affine with one inversion (Montgomery's trick), so that each addition of them in the
    // loop is a mixed one: 12% off the verification.
    Fe prefix[kQn];
    prefix[0] = jq[0].z;
    for (int i = 1; i < kQn; ++i) prefix[i] = Mul(prefix[i - 1], jq[i].z);
    if (IsZero(prefix[kQn - 1])) return false;
    Fe inv = Inverse(prefix[kQn - 1]);
    Affine tq[kQn];
    for (int i = kQn - 1; i >= 0; --i) {
        const Fe zi = i ? Mul(inv, prefix[i - 1]) : inv;
        if (i) inv = Mul(inv, jq[i].z);
        const Fe zi2 = Sqr(zi);
        tq[i].x = Mul(jq[i].x, zi2);
        tq[i].y = Mul(jq[i].y, Mul(zi, zi2));
    }
    const GTable& tg = TableOfG();

    Jacobian acc = jacobian::Infinity<Fe>();
    for (int i = std::max(n1, n2) - 1; i >= 0; --i) {
        acc = Double(acc);
        if (const int d = d1[i]; d != 0) {
            const Affine& a = tg.odd[(d > 0 ? d : -d) >> 1];
            acc = AddPoints(acc, a.x, d > 0 ? a.y : Neg(a.y), nullptr);
        }
        if (const int d = d2[i]; d != 0) {
            const Affine& j = tq[(d > 0 ? d : -d) >> 1];
            acc = AddPoints(acc, j.x, d > 0 ? j.y : Neg(j.y), nullptr);
        }
    }
    if (IsZero(acc.z)) return false;
    const Fe zi = Inverse(acc.z);
    const Fe x = Canonical(Mul(acc.x, Sqr(zi)));
    // R = x mod q; x < p < 2q.
    Mpz rx;
    mpz_import(rx.v, kLimbs, -1, sizeof(u64), 0, 0, x.v);
    if (mpz_cmp(rx.v, q.v) >= 0) mpz_sub(rx.v, rx.v, q.v);
    return mpz_cmp(rx.v, r.v) == 0;
}

}  // namespace gostcsp
