// gost_sign256.cpp — k·G = sum of T[i][k_i] over the 64 nibbles k_i of k, T[i][j] = j·16^i·G
// (affine, made once from public values), each entry read by scanning all fifteen of its row.
// The partial sum before row i is below 16^i·G in multiples, so it never equals ±T[i][j] and the
// mixed Jacobian addition needs no doubling case; only "the sum is still 0" is tracked, with
// masks. r·d + k·e mod q goes through GMP's side-channel-silent functions.
//
// Hand-written for speed; gost_sign256.h says what it gains and which tests hold it equal to
// Nettle.
#include "gost_sign256.h"

#include <gmp.h>

#include <cstring>

#include "gost_fast.h"
#include "gost_jacobian.h"
#include "gost_p256a.h"
#include "gost_timing_check.h"

namespace gostcsp {

namespace {

using namespace p256a;
using fast::Wipe;

using Jacobian = jacobian::Jacobian<Fe>;
using Affine = jacobian::Affine<Fe>;

constexpr Fe kOne = {{1, 0, 0, 0}};
constexpr int kRows = 64, kCols = 15;

// ---- The table: public values, variable time -------------------------------------------------

using jacobian::DoubleRegular;

// p + q for p != ±q, neither at infinity: the multiples 2·P … 15·P of a point of order q.
Jacobian AddDistinct(const Jacobian& p, const Jacobian& q) {
    const Fe z1z1 = Sqr(p.z), z2z2 = Sqr(q.z);
    const Fe u1 = Mul(p.x, z2z2), u2 = Mul(q.x, z1z1);
    const Fe s1 = Mul(p.y, Mul(q.z, z2z2)), s2 = Mul(q.y, Mul(p.z, z1z1));
    const Fe h = Sub(u2, u1), r = Sub(s2, s1);
    const Fe hh = Sqr(h), hhh = Mul(h, hh), v = Mul(u1, hh);
    Jacobian out;
    out.x = Sub(Sub(Sqr(r), hhh), Add(v, v));
    out.y = Sub(Mul(r, Sub(v, out.x)), Mul(s1, hhh));
    out.z = Mul(Mul(p.z, q.z), h);
    return out;
}

struct Comb {
    Affine t[kRows][kCols];  // t[i][j-1] = j·16^i·G
};

const Comb& TableOfG() {
    static const Comb* table = [] {
        auto* comb = new Comb;
        static Jacobian points[kRows][kCols];
        static const uint8_t gy_be[32] = {0x8D, 0x91, 0xE4, 0x71, 0xE0, 0x98, 0x9C, 0xDA,
                                          0x27, 0xDF, 0x50, 0x5A, 0x45, 0x3F, 0x2B, 0x76,
                                          0x35, 0x29, 0x4F, 0x2D, 0xDF, 0x23, 0xE3, 0xB1,
                                          0x22, 0xAC, 0xC9, 0x9C, 0x9E, 0x9F, 0x1E, 0x14};
        uint8_t gy[32];
        for (int i = 0; i < 32; ++i) gy[i] = gy_be[31 - i];
        Jacobian base{kOne, FromLe(gy), kOne};
        for (int i = 0; i < kRows; ++i) {
            points[i][0] = base;
            points[i][1] = DoubleRegular(base);
            for (int j = 2; j < kCols; ++j) points[i][j] = AddDistinct(points[i][j - 1], base);
            for (int d = 0; d < 4; ++d) base = DoubleRegular(base);
        }
        // One inversion for all of them (Montgomery's trick).
        static Fe prefix[kRows * kCols];
        const Jacobian* flat = &points[0][0];
        prefix[0] = flat[0].z;
        for (int n = 1; n < kRows * kCols; ++n) prefix[n] = Mul(prefix[n - 1], flat[n].z);
        Fe inv = Inverse(prefix[kRows * kCols - 1]);
        for (int n = kRows * kCols - 1; n >= 0; --n) {
            const Fe zi = n ? Mul(inv, prefix[n - 1]) : inv;
            if (n) inv = Mul(inv, flat[n].z);
            const Fe zi2 = Sqr(zi);
            Affine& a = comb->t[n / kCols][n % kCols];
            a.x = Canonical(Mul(flat[n].x, zi2));
            a.y = Canonical(Mul(flat[n].y, Mul(zi, zi2)));
        }
        return comb;
    }();
    return *table;
}

// ---- Constant time ---------------------------------------------------------------------------

// All ones when a == b, else 0.
inline u64 EqualMask(u64 a, u64 b) {
    const u64 x = a ^ b;
    return ((x | (u64(0) - x)) >> 63) - 1;
}

inline Fe Choose(u64 mask, const Fe& a, const Fe& b) {  // mask ? a : b
    Fe r;
    for (int i = 0; i < 4; ++i) r.v[i] = (a.v[i] & mask) | (b.v[i] & ~mask);
    return r;
}

// row[digit - 1], or zeros for digit 0, reading every entry.
void Select(Affine* out, const Affine row[kCols], u64 digit) {
    std::memset(out, 0, sizeof *out);
    for (int j = 0; j < kCols; ++j) {
        const u64 mask = EqualMask(digit, u64(j + 1));
        for (int c = 0; c < 4; ++c) {
            out->x.v[c] |= row[j].x.v[c] & mask;
            out->y.v[c] |= row[j].y.v[c] & mask;
        }
    }
}

// p + q, q affine, for p != ±q and neither at infinity (the comb guarantees both).
Jacobian AddMixed(const Jacobian& p, const Affine& q) {
    const Fe z1z1 = Sqr(p.z);
    const Fe u2 = Mul(q.x, z1z1), s2 = Mul(q.y, Mul(p.z, z1z1));
    const Fe h = Sub(u2, p.x), r = Sub(s2, p.y);
    const Fe hh = Sqr(h), hhh = Mul(h, hh), v = Mul(p.x, hh);
    Jacobian out;
    out.x = Sub(Sub(Sqr(r), hhh), Add(v, v));
    out.y = Sub(Mul(r, Sub(v, out.x)), Mul(p.y, hhh));
    out.z = Mul(p.z, h);
    return out;
}

static_assert(sizeof(mp_limb_t) == sizeof(u64), "64-bit limbs");
const mp_limb_t kQ[4] = {0x45841B09B761B893ull, 0x6C611070995AD100ull, ~0ull, ~0ull};

void Limbs(const uint8_t* le, mp_limb_t out[4]) {
    for (int i = 0; i < 4; ++i) {
        u64 w = 0;
        for (int b = 7; b >= 0; --b) w = (w << 8) | le[8 * i + b];
        out[i] = w;
    }
}

// 1 when x is in [1, q-1], computed over all limbs.
bool InRange(const mp_limb_t x[4]) {
    mp_limb_t t[4];
    const mp_limb_t borrow = mpn_sub_n(t, x, kQ, 4);
    const mp_limb_t nonzero = x[0] | x[1] | x[2] | x[3];
    Wipe(t, sizeof t);
    return (borrow != 0) & (nonzero != 0);
}

}  // namespace

bool SignCryptoProA(const uint8_t d_le[32], const uint8_t k_le[32], const uint8_t digest[32],
                    uint8_t sig[64]) {
    if (!d_le || !k_le || !digest || !sig) return false;
    mp_limb_t d[4], k[4];
    Limbs(d_le, d);
    Limbs(k_le, k);
    // Both checked, without a branch between them.
    bool in_range = (unsigned(InRange(d)) & unsigned(InRange(k))) != 0;
    DECLARE_PUBLIC(in_range);
    mp_limb_t scratch[64];
    const bool room = mpn_sec_mul_itch(4, 4) <= 64 && mpn_sec_div_r_itch(9, 4) <= 64;
    if (!in_range || !room) {
        Wipe(d, sizeof d);
        Wipe(k, sizeof k);
        return false;
    }

    // k·G over the comb; `empty` is all ones while the sum is still the point at infinity.
    const Comb& comb = TableOfG();
    Jacobian acc{{}, kOne, {}};
    Affine t;
    u64 empty = ~u64(0);
    for (int i = 0; i < kRows; ++i) {
        const u64 digit = (k[i / 16] >> (4 * (i % 16))) & 15;
        Select(&t, comb.t[i], digit);
        const Jacobian sum = AddMixed(acc, t);
        const u64 take = ~EqualMask(digit, 0);  // a nonzero digit adds its entry
        const u64 first = take & empty;         // … which is the whole sum if it was empty
        const u64 add = take & ~empty;
        acc.x = Choose(first, t.x, Choose(add, sum.x, acc.x));
        acc.y = Choose(first, t.y, Choose(add, sum.y, acc.y));
        acc.z = Choose(first, kOne, Choose(add, sum.z, acc.z));
        empty &= ~take;
    }
    Wipe(&t, sizeof t);

    // r = x mod q, with x below p < 2q.
    Fe zi = Inverse(acc.z);
    Fe x = Canonical(Mul(acc.x, Sqr(zi)));
    mp_limb_t xr[4], r[4];
    for (int i = 0; i < 4; ++i) xr[i] = x.v[i];
    const mp_limb_t below_q = mpn_sub_n(r, xr, kQ, 4);
    const u64 keep = u64(0) - u64(below_q);
    for (int i = 0; i < 4; ++i) r[i] = (xr[i] & keep) | (r[i] & ~keep);

    // e = LE(digest) mod q, 0 taken as 1; the digest is public.
    mp_limb_t e[4], reduced[4];
    Limbs(digest, e);
    if (mpn_sub_n(reduced, e, kQ, 4) == 0) std::memcpy(e, reduced, sizeof e);
    if ((e[0] | e[1] | e[2] | e[3]) == 0) e[0] = 1;

    // s = (r·d + k·e) mod q
    mp_limb_t rd[8], ke[8], sum[9];
    mpn_sec_mul(rd, r, 4, d, 4, scratch);
    mpn_sec_mul(ke, k, 4, e, 4, scratch);
    sum[8] = mpn_add_n(sum, rd, ke, 8);
    mpn_sec_div_r(sum, 9, kQ, 4, scratch);

    // r and s nonzero, without a branch before the outcome is declared public.
    const u64 rz = r[0] | r[1] | r[2] | r[3], sz = sum[0] | sum[1] | sum[2] | sum[3];
    bool ok = (((rz | (u64(0) - rz)) >> 63) & ((sz | (u64(0) - sz)) >> 63)) != 0;
    DECLARE_PUBLIC(ok);
    if (ok) {
        for (int i = 0; i < 4; ++i)
            for (int b = 0; b < 8; ++b) {
                sig[8 * i + b] = uint8_t(r[i] >> (8 * b));
                sig[32 + 8 * i + b] = uint8_t(sum[i] >> (8 * b));
            }
    }
    Wipe(d, sizeof d);
    Wipe(k, sizeof k);
    Wipe(&acc, sizeof acc);
    Wipe(rd, sizeof rd);
    Wipe(ke, sizeof ke);
    Wipe(sum, sizeof sum);
    Wipe(scratch, sizeof scratch);
    Wipe(xr, sizeof xr);
    Wipe(&zi, sizeof zi);
    Wipe(&x, sizeof x);
    return ok;
}

}  // namespace gostcsp
