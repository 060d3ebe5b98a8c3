// KEG (R 1323565.1.020-2018 6.4.5.1) on the provider's VKO and KDF_TREE.
#include "gost_keg.h"

#include <nettle/streebog.h>

#include <cstring>

#include "gost_kdf.h"

namespace gostcsp {

bool Keg(const Curve& curve, const SecretBuffer& d_le, const uint8_t* peer, const uint8_t h[32],
         uint8_t out[64]) {
    if (!peer || !h || !out) return false;
    // The UKM is h[0..16) as a big-endian integer, so reversed for our little-endian reading. The
    // engine turns all zeros into the bytes 00…01 without reversing them, which reads as 2^120;
    // a peer derives the same key only if we do the same.
    uint8_t ukm[16] = {};
    WipeOnExit wipe_ukm(ukm, sizeof(ukm));
    bool zero = true;
    for (int i = 0; i < 16; ++i) zero = zero && h[i] == 0;
    if (zero)
        ukm[15] = 1;
    else
        for (int i = 0; i < 16; ++i) ukm[i] = h[15 - i];

    if (curve.size == 64) return Vko2012_512(curve, d_le, peer, ukm, sizeof(ukm), out);
    if (curve.size != 32) return false;

    SecretBuffer point(64);
    if (point.size() != 64 || !AgreedPoint(curve, d_le, peer, ukm, sizeof(ukm), point.data()))
        return false;
    uint8_t kek[32];
    WipeOnExit wipe_kek(kek, sizeof(kek));
    streebog256_ctx ctx;
    streebog256_init(&ctx);
    streebog256_update(&ctx, point.size(), point.data());
    streebog256_digest(&ctx, sizeof(kek), kek);
    SecureZeroMemory(&ctx, sizeof(ctx));
    static const uint8_t kLabel[] = {'k', 'd', 'f', ' ', 't', 'r', 'e', 'e'};
    return KdfTree256(kek, sizeof(kek), kLabel, sizeof(kLabel), h + 16, 8, out, 64);
}

}  // namespace gostcsp
