// gost_jacobian.h — Jacobian formulas for curves with a = -3, written once for every field that
// offers Add, Sub, Mul, Sqr, Small(k, a) and IsZero on a type with limbs in .v (found by
// argument-dependent lookup, so each file keeps its own inlined field code). Not marked inline:
// the compiler then inlines them as it did the copies each file had, and the 512-bit
// verification does not grow slower.
//
// Hand-written, for speed, with the fields of gost_p256a.h and gost_verify512.cpp; the tests that
// hold the verifications equal to Nettle's are named in gost_verify.h and gost_verify512.h.
#pragma once

#include <cstddef>

namespace gostcsp::jacobian {

template <class Fe>
struct Jacobian {
    using Field = Fe;  // lets a null z2 below take its type from p
    Fe x, y, z;        // z = 0: the point at infinity
};
template <class Fe>
struct Affine {
    Fe x, y;
};

template <class Fe>
constexpr Fe One() {
    Fe r{};
    r.v[0] = 1;
    return r;
}

template <class Fe>
constexpr Jacobian<Fe> Infinity() {
    return Jacobian<Fe>{Fe{}, One<Fe>(), Fe{}};
}

// 2p with no special case: the constant-time code calls it only on points that are neither at
// infinity nor of order 2.
template <class Fe>
Jacobian<Fe> DoubleRegular(const Jacobian<Fe>& p) {
    const Fe delta = Sqr(p.z), gamma = Sqr(p.y), beta = Mul(p.x, gamma);
    const Fe alpha = Small(3, Mul(Sub(p.x, delta), Add(p.x, delta)));
    Jacobian<Fe> r;
    r.x = Sub(Sqr(alpha), Small(8, beta));
    r.z = Sub(Sub(Sqr(Add(p.y, p.z)), gamma), delta);
    r.y = Sub(Mul(alpha, Sub(Small(4, beta), r.x)), Small(8, Sqr(gamma)));
    return r;
}

// The variable-time forms below branch on the values: public inputs only.
template <class Fe>
Jacobian<Fe> Double(const Jacobian<Fe>& p) {
    if (IsZero(p.z) || IsZero(p.y)) return Infinity<Fe>();
    return DoubleRegular(p);
}

// p + q with q in Jacobian coordinates (z2) or affine (z2 null).
template <class Fe>
Jacobian<Fe> AddPoints(const Jacobian<Fe>& p, const Fe& x2, const Fe& y2,
                       const typename Jacobian<Fe>::Field* z2) {
    if (IsZero(p.z)) return z2 ? Jacobian<Fe>{x2, y2, *z2} : Jacobian<Fe>{x2, y2, One<Fe>()};
    if (z2 && IsZero(*z2)) return p;
    const Fe z1z1 = Sqr(p.z);
    Fe u1 = p.x, s1 = p.y;
    if (z2) {
        const Fe z2z2 = Sqr(*z2);
        u1 = Mul(p.x, z2z2);
        s1 = Mul(p.y, Mul(*z2, z2z2));
    }
    const Fe u2 = Mul(x2, z1z1), s2 = Mul(y2, Mul(p.z, z1z1));
    const Fe h = Sub(u2, u1), r = Sub(s2, s1);
    if (IsZero(h)) return IsZero(r) ? Double(p) : Infinity<Fe>();
    const Fe hh = Sqr(h), hhh = Mul(h, hh), v = Mul(u1, hh);
    Jacobian<Fe> out;
    out.x = Sub(Sub(Sqr(r), hhh), Add(v, v));
    out.y = Sub(Mul(r, Sub(v, out.x)), Mul(s1, hhh));
    out.z = z2 ? Mul(Mul(p.z, *z2), h) : Mul(p.z, h);
    return out;
}

// out[i] = (2i + 1)·g, affine at one inversion (found as Inverse) each: for the tables made once.
template <class Fe, size_t N>
void OddMultiplesAffine(const Jacobian<Fe>& g, Affine<Fe> (&out)[N]) {
    const Jacobian<Fe> g2 = Double(g);
    Jacobian<Fe> cur = g;
    for (auto& entry : out) {
        const Fe zi = Inverse(cur.z), zi2 = Sqr(zi);
        entry.x = Mul(cur.x, zi2);
        entry.y = Mul(cur.y, Mul(zi, zi2));
        cur = AddPoints(cur, g2.x, g2.y, &g2.z);
    }
}

template <class Fe>
Fe Neg(const Fe& a) {
    return IsZero(a) ? a : Sub(Fe{}, a);
}

}  // namespace gostcsp::jacobian
