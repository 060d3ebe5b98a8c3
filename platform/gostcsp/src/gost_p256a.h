// gost_p256a.h — the field of the CryptoPro-A curve (also XchA's), p = 2^256 - 617, in four
// 64-bit limbs. Every operation runs the same instructions whatever the values, so the key
// agreement can use it on secrets; the verification uses it on public values.
//
// Hand-written, for speed: the field under gost_verify, gost_agree and gost_sign256, whose
// headers give the measured gains and the tests that hold each equal to Nettle.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace gostcsp::p256a {

using u64 = unsigned long long;  // the carry intrinsics take this type
using u128 = unsigned __int128;

constexpr u64 kC = 617;                     // p = 2^256 - kC
constexpr u64 kP0 = 0xFFFFFFFFFFFFFD97ull;  // p's low limb; the other three are all ones

// Field elements below 2^256, congruent to their value mod p; brought below p only to be
// compared or read out.
struct Fe {
    u64 v[4];
};

#define P256A_INLINE inline __attribute__((always_inline))

// All ones when bit is 1, zero when it is 0.
P256A_INLINE u64 MaskOf(u64 bit) { return u64(0) - bit; }

// x + carry·2^256 with carry below 2^54: 2^256 is kC mod p, so the carry comes back in at the
// bottom. If that carries out once more, what it left is below carry·kC, less than 2^64 - kC,
// so the second kC goes into the low limb alone.
P256A_INLINE Fe Fold(u64 x0, u64 x1, u64 x2, u64 x3, u64 carry) {
    unsigned char c = _addcarry_u64(0, x0, carry * kC, &x0);
    c = _addcarry_u64(c, x1, 0, &x1);
    c = _addcarry_u64(c, x2, 0, &x2);
    c = _addcarry_u64(c, x3, 0, &x3);
    x0 += MaskOf(c) & kC;
    return Fe{{x0, x1, x2, x3}};
}

// The value below p: a - p = a + kC - 2^256, taken when that carries out of 2^256.
P256A_INLINE Fe Canonical(const Fe& a) {
    u64 r[4];
    u128 acc = (u128)a.v[0] + kC;
    r[0] = (u64)acc;
    for (int i = 1; i < 4; ++i) {
        acc = (acc >> 64) + a.v[i];
        r[i] = (u64)acc;
    }
    const u64 take = MaskOf((u64)(acc >> 64));
    Fe out;
    for (int i = 0; i < 4; ++i) out.v[i] = (r[i] & take) | (a.v[i] & ~take);
    return out;
}

// a >= p: used only on public input, to refuse coordinates that are not reduced.
P256A_INLINE bool AtLeastP(const Fe& a) {
    return (a.v[3] & a.v[2] & a.v[1]) == ~0ull && a.v[0] >= kP0;
}

P256A_INLINE bool IsZero(const Fe& a) {
    const Fe c = Canonical(a);
    return (c.v[0] | c.v[1] | c.v[2] | c.v[3]) == 0;
}
P256A_INLINE bool Equal(const Fe& a, const Fe& b) {
    const Fe x = Canonical(a), y = Canonical(b);
    return ((x.v[0] ^ y.v[0]) | (x.v[1] ^ y.v[1]) | (x.v[2] ^ y.v[2]) | (x.v[3] ^ y.v[3])) == 0;
}

P256A_INLINE Fe Add(const Fe& a, const Fe& b) {
    u64 r0, r1, r2, r3;
    unsigned char c = _addcarry_u64(0, a.v[0], b.v[0], &r0);
    c = _addcarry_u64(c, a.v[1], b.v[1], &r1);
    c = _addcarry_u64(c, a.v[2], b.v[2], &r2);
    c = _addcarry_u64(c, a.v[3], b.v[3], &r3);
    // 2^256 carried out is kC mod p; if adding it carries out again, what is left is below kC,
    // so the second kC goes into the low limb alone.
    c = _addcarry_u64(0, r0, MaskOf(c) & kC, &r0);
    c = _addcarry_u64(c, r1, 0, &r1);
    c = _addcarry_u64(c, r2, 0, &r2);
    c = _addcarry_u64(c, r3, 0, &r3);
    r0 += MaskOf(c) & kC;
    return Fe{{r0, r1, r2, r3}};
}

// a - b. A wrap below zero adds 2^256, kC too many mod p, so kC is taken off; if that wraps
// too, what it left is at least 2^256 - kC, and the second kC comes off the low limb alone.
P256A_INLINE Fe Sub(const Fe& a, const Fe& b) {
    u64 r0, r1, r2, r3;
    unsigned char c = _subborrow_u64(0, a.v[0], b.v[0], &r0);
    c = _subborrow_u64(c, a.v[1], b.v[1], &r1);
    c = _subborrow_u64(c, a.v[2], b.v[2], &r2);
    c = _subborrow_u64(c, a.v[3], b.v[3], &r3);
    c = _subborrow_u64(0, r0, MaskOf(c) & kC, &r0);
    c = _subborrow_u64(c, r1, 0, &r1);
    c = _subborrow_u64(c, r2, 0, &r2);
    c = _subborrow_u64(c, r3, 0, &r3);
    r0 -= MaskOf(c) & kC;
    return Fe{{r0, r1, r2, r3}};
}

// t = lo + hi·2^256 = lo + hi·kC (mod p)
P256A_INLINE Fe Reduce(const u64 t[8]) {
    u128 acc = (u128)t[4] * kC + t[0];
    const u64 x0 = (u64)acc;
    acc = (acc >> 64) + (u128)t[5] * kC + t[1];
    const u64 x1 = (u64)acc;
    acc = (acc >> 64) + (u128)t[6] * kC + t[2];
    const u64 x2 = (u64)acc;
    acc = (acc >> 64) + (u128)t[7] * kC + t[3];
    return Fold(x0, x1, x2, (u64)acc, (u64)(acc >> 64));
}

P256A_INLINE Fe Mul(const Fe& a, const Fe& b) {
    u64 t[8];
    {
        u128 c = (u128)a.v[0] * b.v[0];
        t[0] = (u64)c;
        c = (c >> 64) + (u128)a.v[0] * b.v[1];
        t[1] = (u64)c;
        c = (c >> 64) + (u128)a.v[0] * b.v[2];
        t[2] = (u64)c;
        c = (c >> 64) + (u128)a.v[0] * b.v[3];
        t[3] = (u64)c;
        t[4] = (u64)(c >> 64);
    }
    for (int i = 1; i < 4; ++i) {
        u128 c = (u128)a.v[i] * b.v[0] + t[i];
        t[i] = (u64)c;
        c = (c >> 64) + (u128)a.v[i] * b.v[1] + t[i + 1];
        t[i + 1] = (u64)c;
        c = (c >> 64) + (u128)a.v[i] * b.v[2] + t[i + 2];
        t[i + 2] = (u64)c;
        c = (c >> 64) + (u128)a.v[i] * b.v[3] + t[i + 3];
        t[i + 3] = (u64)c;
        t[i + 4] = (u64)(c >> 64);
    }
    return Reduce(t);
}

P256A_INLINE Fe Sqr(const Fe& a) {
    const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3];
    u64 t[8];
    // The products a_i·a_j with i < j once, then doubled, then the squares added.
    u128 c = (u128)a0 * a1;
    t[1] = (u64)c;
    c = (c >> 64) + (u128)a0 * a2;
    t[2] = (u64)c;
    c = (c >> 64) + (u128)a0 * a3;
    t[3] = (u64)c;
    t[4] = (u64)(c >> 64);
    c = (u128)a1 * a2 + t[3];
    t[3] = (u64)c;
    c = (c >> 64) + (u128)a1 * a3 + t[4];
    t[4] = (u64)c;
    t[5] = (u64)(c >> 64);
    c = (u128)a2 * a3 + t[5];
    t[5] = (u64)c;
    t[6] = (u64)(c >> 64);
    t[7] = t[6] >> 63;
    for (int i = 6; i > 1; --i) t[i] = (t[i] << 1) | (t[i - 1] >> 63);
    t[1] <<= 1;
    const u128 s0 = (u128)a0 * a0, s1 = (u128)a1 * a1, s2 = (u128)a2 * a2, s3 = (u128)a3 * a3;
    t[0] = (u64)s0;
    unsigned char cy = _addcarry_u64(0, t[1], (u64)(s0 >> 64), &t[1]);
    cy = _addcarry_u64(cy, t[2], (u64)s1, &t[2]);
    cy = _addcarry_u64(cy, t[3], (u64)(s1 >> 64), &t[3]);
    cy = _addcarry_u64(cy, t[4], (u64)s2, &t[4]);
    cy = _addcarry_u64(cy, t[5], (u64)(s2 >> 64), &t[5]);
    cy = _addcarry_u64(cy, t[6], (u64)s3, &t[6]);
    (void)_addcarry_u64(cy, t[7], (u64)(s3 >> 64), &t[7]);  // a^2 < 2^512: nothing carries out
    return Reduce(t);
}

P256A_INLINE Fe Small(u64 k, const Fe& a) {  // k·a for k below 2^54
    u128 acc = (u128)a.v[0] * k;
    const u64 x0 = (u64)acc;
    acc = (acc >> 64) + (u128)a.v[1] * k;
    const u64 x1 = (u64)acc;
    acc = (acc >> 64) + (u128)a.v[2] * k;
    const u64 x2 = (u64)acc;
    acc = (acc >> 64) + (u128)a.v[3] * k;
    return Fold(x0, x1, x2, (u64)acc, (u64)(acc >> 64));
}

P256A_INLINE Fe SqrTimes(Fe a, int n) {  // a^(2^n)
    for (int i = 0; i < n; ++i) a = Sqr(a);
    return a;
}

// a^(p-2), 0 for 0. p - 2 = 2^256 - 619 is 246 ones over the ten bits 0110010101, so the ones
// come from a chain of a^(2^k - 1) (245 squarings, 10 multiplications) and the low bits from
// ten more squarings and five multiplications. The exponent is public; nothing depends on a.
inline Fe Inverse(const Fe& a) {
    const Fe x2 = Mul(Sqr(a), a);
    const Fe x3 = Mul(Sqr(x2), a);
    const Fe x6 = Mul(SqrTimes(x3, 3), x3);
    const Fe x12 = Mul(SqrTimes(x6, 6), x6);
    const Fe x24 = Mul(SqrTimes(x12, 12), x12);
    const Fe x48 = Mul(SqrTimes(x24, 24), x24);
    const Fe x96 = Mul(SqrTimes(x48, 48), x48);
    const Fe x192 = Mul(SqrTimes(x96, 96), x96);
    const Fe x240 = Mul(SqrTimes(x192, 48), x48);
    Fe r = Mul(SqrTimes(x240, 6), x6);  // a^(2^246 - 1)
    constexpr unsigned kLow = 0x195;    // 0110010101: (p - 2) mod 2^10
    for (int bit = 9; bit >= 0; --bit) {
        r = Sqr(r);
        if ((kLow >> bit) & 1) r = Mul(r, a);
    }
    return r;
}

inline Fe FromLe(const uint8_t* b) {
    Fe r;
    for (int i = 0; i < 4; ++i) {
        u64 w = 0;
        for (int k = 7; k >= 0; --k) w = (w << 8) | b[8 * i + k];
        r.v[i] = w;
    }
    return r;
}

inline void ToLe(const Fe& a, uint8_t* b) {
    const Fe c = Canonical(a);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 8; ++k) b[8 * i + k] = (uint8_t)(c.v[i] >> (8 * k));
}

// On y^2 = x^3 - 3x + 166, both coordinates below p. For public points only.
inline bool OnCurve(const Fe& x, const Fe& y) {
    if (AtLeastP(x) || AtLeastP(y)) return false;
    const Fe rhs = Add(Sub(Mul(Sqr(x), x), Small(3, x)), Fe{{166, 0, 0, 0}});
    return Equal(Sqr(y), rhs);
}

}  // namespace gostcsp::p256a
