// gost_agree.cpp — k·P with fixed 4-bit windows over the whole scalar, a table of 0·P … 15·P
// read by scanning every entry, and the complete projective formulas for a = -3 of Renes,
// Costello and Batina: they hold for every pair of points of this prime-order curve, the
// point at infinity and doublings included, so the ladder has no special case to branch on.
//
// Hand-written for speed; gost_agree.h says what it gains and which tests hold it equal to Nettle.
#include "gost_agree.h"

#include <gmp.h>

#include <cstring>

#include "gost_fast.h"
#include "gost_p256a.h"
#include "gost_timing_check.h"

namespace gostcsp {

namespace {

using namespace p256a;
using fast::Wipe;

constexpr u64 kB = 166;  // y^2 = x^3 - 3x + 166

struct Point {
    Fe x, y, z;  // (X : Y : Z), x = X/Z and y = Y/Z; (0 : 1 : 0) is the point at infinity
};

Point AddPoints(const Point& p, const Point& q) {
    Fe t0 = Mul(p.x, q.x), t1 = Mul(p.y, q.y), t2 = Mul(p.z, q.z);
    Fe t3 = Mul(Add(p.x, p.y), Add(q.x, q.y));
    Fe t4 = Add(t0, t1);
    t3 = Sub(t3, t4);
    t4 = Mul(Add(p.y, p.z), Add(q.y, q.z));
    Fe x3 = Add(t1, t2);
    t4 = Sub(t4, x3);
    x3 = Mul(Add(p.x, p.z), Add(q.x, q.z));
    Fe y3 = Add(t0, t2);
    y3 = Sub(x3, y3);
    Fe z3 = Small(kB, t2);
    x3 = Sub(y3, z3);
    z3 = Add(x3, x3);
    x3 = Add(x3, z3);
    z3 = Sub(t1, x3);
    x3 = Add(t1, x3);
    y3 = Small(kB, y3);
    t1 = Add(t2, t2);
    t2 = Add(t1, t2);
    y3 = Sub(y3, t2);
    y3 = Sub(y3, t0);
    t1 = Add(y3, y3);
    y3 = Add(t1, y3);
    t1 = Add(t0, t0);
    t0 = Add(t1, t0);
    t0 = Sub(t0, t2);
    t1 = Mul(t4, y3);
    t2 = Mul(t0, y3);
    y3 = Mul(x3, z3);
    y3 = Add(y3, t2);
    x3 = Mul(t3, x3);
    x3 = Sub(x3, t1);
    z3 = Mul(t4, z3);
    t1 = Mul(t3, t0);
    z3 = Add(z3, t1);
    return Point{x3, y3, z3};
}

Point DoublePoint(const Point& p) {
    Fe t0 = Sqr(p.x), t1 = Sqr(p.y), t2 = Sqr(p.z);
    Fe t3 = Mul(p.x, p.y);
    t3 = Add(t3, t3);
    Fe z3 = Mul(p.x, p.z);
    z3 = Add(z3, z3);
    Fe y3 = Small(kB, t2);
    y3 = Sub(y3, z3);
    Fe x3 = Add(y3, y3);
    y3 = Add(x3, y3);
    x3 = Sub(t1, y3);
    y3 = Add(t1, y3);
    y3 = Mul(x3, y3);
    x3 = Mul(x3, t3);
    t3 = Add(t2, t2);
    t2 = Add(t2, t3);
    z3 = Small(kB, z3);
    z3 = Sub(z3, t2);
    z3 = Sub(z3, t0);
    t3 = Add(z3, z3);
    z3 = Add(z3, t3);
    t3 = Add(t0, t0);
    t0 = Add(t3, t0);
    t0 = Sub(t0, t2);
    t0 = Mul(t0, z3);
    y3 = Add(y3, t0);
    t0 = Mul(p.y, p.z);
    t0 = Add(t0, t0);
    z3 = Mul(t0, z3);
    x3 = Sub(x3, z3);
    z3 = Mul(t0, t1);
    z3 = Add(z3, z3);
    z3 = Add(z3, z3);
    return Point{x3, y3, z3};
}

// out = table[index], every entry read and masked in, so the address does not depend on index.
void Select(Point* out, const Point table[16], u64 index) {
    std::memset(out, 0, sizeof *out);
    for (u64 i = 0; i < 16; ++i) {
        const u64 diff = i ^ index;
        const u64 mask = MaskOf(((diff | (u64(0) - diff)) >> 63) ^ 1);
        for (int c = 0; c < 4; ++c) {
            out->x.v[c] |= table[i].x.v[c] & mask;
            out->y.v[c] |= table[i].y.v[c] & mask;
            out->z.v[c] |= table[i].z.v[c] & mask;
        }
    }
}

const mp_limb_t kQ[4] = {0x45841B09B761B893ull, 0x6C611070995AD100ull, ~0ull, ~0ull};

// k = (ukm·d) mod q with GMP's side-channel-silent functions; false for d outside [1, q-1].
bool AgreementScalar(const uint8_t d_le[32], const uint8_t ukm[8], u64 k[4]) {
    static_assert(sizeof(mp_limb_t) == 8, "64-bit limbs");
    mp_limb_t d[4], u[1] = {0}, prod[5];
    for (int i = 0; i < 4; ++i) {
        u64 w = 0;
        for (int b = 7; b >= 0; --b) w = (w << 8) | d_le[8 * i + b];
        d[i] = w;
    }
    for (int b = 7; b >= 0; --b) u[0] = (u[0] << 8) | ukm[b];
    // d in [1, q-1]: d - q borrows iff d < q. Computed over all limbs; only the outcome, which
    // refuses a broken key, is branched on.
    mp_limb_t scratch[32];
    const bool room = mpn_sec_mul_itch(4, 1) <= 32 && mpn_sec_div_r_itch(5, 4) <= 32;
    const mp_limb_t borrow = mpn_sub_n(prod, d, kQ, 4);
    const mp_limb_t nonzero = d[0] | d[1] | d[2] | d[3];
    bool in_range = (borrow != 0) & (nonzero != 0);
    DECLARE_PUBLIC(in_range);
    if (room && in_range) {
        mpn_sec_mul(prod, d, 4, u, 1, scratch);
        mpn_sec_div_r(prod, 5, kQ, 4, scratch);
        for (int i = 0; i < 4; ++i) k[i] = prod[i];
    }
    Wipe(d, sizeof d);
    Wipe(prod, sizeof prod);
    Wipe(scratch, sizeof scratch);
    return room && in_range;
}

}  // namespace

bool AgreeCryptoProA(const uint8_t d_le[32], const uint8_t peer[64], const uint8_t ukm[8],
                     uint8_t out[64]) {
    const Fe px = FromLe(peer), py = FromLe(peer + 32);
    if (!OnCurve(px, py) ||
        (ukm[0] | ukm[1] | ukm[2] | ukm[3] | ukm[4] | ukm[5] | ukm[6] | ukm[7]) == 0)
        return false;
    u64 k[4];
    if (!AgreementScalar(d_le, ukm, k)) return false;

    // 0·P … 15·P; the peer's point is public, so the table is too.
    Point table[16];
    table[0] = Point{{}, {{1, 0, 0, 0}}, {}};
    table[1] = Point{px, py, {{1, 0, 0, 0}}};
    for (int i = 2; i < 16; ++i)
        table[i] = (i & 1) ? AddPoints(table[i - 1], table[1]) : DoublePoint(table[i / 2]);

    Point acc, t;
    Select(&acc, table, k[3] >> 60);
    for (int w = 62; w >= 0; --w) {
        acc = DoublePoint(DoublePoint(DoublePoint(DoublePoint(acc))));
        Select(&t, table, (k[w / 16] >> (4 * (w % 16))) & 15);
        acc = AddPoints(acc, t);
    }
    Wipe(k, sizeof k);
    Wipe(&t, sizeof t);

    // k is in [1, q-1] and P has order q, so Z is never 0; refused all the same.
    bool ok = !IsZero(acc.z);
    DECLARE_PUBLIC(ok);
    if (ok) {
        Fe zi = Inverse(acc.z);
        Fe x = Mul(acc.x, zi), y = Mul(acc.y, zi);
        ToLe(x, out);
        ToLe(y, out + 32);
        Wipe(&zi, sizeof zi);
        Wipe(&x, sizeof x);
        Wipe(&y, sizeof y);
    }
    Wipe(&acc, sizeof acc);
    return ok;
}

}  // namespace gostcsp
