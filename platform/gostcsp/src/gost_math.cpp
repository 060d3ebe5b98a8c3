// GOST R 34.10-2001 key generation, signing and verification.
#include "gost_math.h"
#include "gost_agree.h"
#include "gost_verify.h"

#include <dlfcn.h>
#include <gmp.h>
#include <nettle/bignum.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/gostdsa.h>
#include <nettle/gosthash94.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

// GCC says __SANITIZE_ADDRESS__, clang says __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define GOSTCSP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GOSTCSP_ASAN 1
#endif
#endif
#if defined(GOSTCSP_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace gostcsp {

namespace {

// The CryptoPro parameter sets (RFC 4357). XchA is the A curve and XchB the C curve under
// other identifiers.
const char kPA[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97";
const char kAA[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94";
const char kBA[] = "A6";
const char kQA[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893";
const char kPB[] = "8000000000000000000000000000000000000000000000000000000000000C99";
const char kAB[] = "8000000000000000000000000000000000000000000000000000000000000C96";
const char kBB[] = "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B";
const char kQB[] = "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F";
const char kPC[] = "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B";
const char kAC[] = "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598";
const char kBC[] = "805A";
const char kQC[] = "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9";
const char kPT[] = "8000000000000000000000000000000000000000000000000000000000000431";
const char kAT[] = "7";
const char kBT[] = "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E";
const char kQT[] = "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3";

const Curve kCurves[] = {
    {"1.2.643.2.2.35.1", {0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}, "GOST2001-CryptoPro-A", kPA,
     kAA, kBA, kQA, true},
    {"1.2.643.2.2.36.0", {0x2a, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}, "GOST2001-CryptoPro-XchA",
     kPA, kAA, kBA, kQA, true},
    {"1.2.643.2.2.35.2", {0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}, "GOST2001-CryptoPro-B", kPB,
     kAB, kBB, kQB, false},
    {"1.2.643.2.2.35.3", {0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}, "GOST2001-CryptoPro-C", kPC,
     kAC, kBC, kQC, false},
    {"1.2.643.2.2.36.1", {0x2a, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}, "GOST2001-CryptoPro-XchB",
     kPC, kAC, kBC, kQC, false},
    {"1.2.643.2.2.35.0", {0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x00}, "GOST2001-test", kPT, kAT,
     kBT, kQT, false},
};

// GMP allocations that may hold key material are wiped before they go back to the heap.
void* WipingAlloc(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) std::abort();  // GMP has no failure path for allocation
    return p;
}
void* WipingRealloc(void* old, size_t old_size, size_t new_size) {
    void* p = WipingAlloc(new_size);
    if (old) {
        std::memcpy(p, old, std::min(old_size, new_size));
        SecureZeroMemory(old, old_size);
        std::free(old);
    }
    return p;
}
void WipingFree(void* p, size_t size) {
    if (!p) return;
    SecureZeroMemory(p, size);
    std::free(p);
}

// Holds an mpz for one scope; cleared (and so wiped) on exit.
struct Mpz {
    mpz_t v;
    Mpz() { mpz_init(v); }
    explicit Mpz(const char* hex) { mpz_init_set_str(v, hex, 16); }
    ~Mpz() { mpz_clear(v); }
    Mpz(const Mpz&) = delete;
    Mpz& operator=(const Mpz&) = delete;
};

// The one conversion in each direction between our little-endian blobs and Nettle's
// big-endian integers.
void SetLittleEndian(mpz_t out, const uint8_t* le, size_t n) {
    uint8_t be[32];
    WipeOnExit wipe(be, sizeof(be));
    for (size_t i = 0; i < n; ++i) be[i] = le[n - 1 - i];
    nettle_mpz_set_str_256_u(out, n, be);
}
void GetLittleEndian(uint8_t* le, size_t n, const mpz_t in) {
    uint8_t be[32];
    WipeOnExit wipe(be, sizeof(be));
    nettle_mpz_get_str_256(n, be, in);
    for (size_t i = 0; i < n; ++i) le[i] = be[n - 1 - i];
}

// StrongRandom: libgcrypt's strong level, drawn a kilobyte at a time into secure memory and
// handed out from there, each byte wiped as it leaves. A draw costs about as much for one byte as
// for a kilobyte, and one envelope takes five small ones (content key, IV, UKM, ephemeral key,
// and a signature's nonce elsewhere). A forked child never sees its parent's reserve.
class RandomReserve {
public:
    void Take(uint8_t* out, size_t n) {
        if (n > kSize / 4) {
            gcry_randomize(out, n, GCRY_STRONG_RANDOM);
            return;
        }
        std::lock_guard<std::mutex> g(lock_);
        if (buffer_ == nullptr) {
            buffer_ = static_cast<uint8_t*>(gcry_malloc_secure(kSize));
            if (buffer_ == nullptr) {
                gcry_randomize(out, n, GCRY_STRONG_RANDOM);
                return;
            }
            static std::once_flag once;
            std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { ++g_forks; }); });
        }
        if (generation_ != g_forks.load()) left_ = 0;
        while (n > 0) {
            if (left_ == 0) {
                gcry_randomize(buffer_, kSize, GCRY_STRONG_RANDOM);
                left_ = kSize;
                generation_ = g_forks.load();
            }
            const size_t take = std::min(n, left_);
            uint8_t* from = buffer_ + (kSize - left_);
            std::memcpy(out, from, take);
            SecureZeroMemory(from, take);
            out += take, n -= take, left_ -= take;
        }
    }

    ~RandomReserve() {
        if (buffer_ != nullptr) {
            SecureZeroMemory(buffer_, kSize);
            gcry_free(buffer_);
        }
    }

private:
    static constexpr size_t kSize = 1024;
    static inline std::atomic<unsigned> g_forks{0};
    std::mutex lock_;
    uint8_t* buffer_ = nullptr;
    size_t left_ = 0;
    unsigned generation_ = 0;
};

void StrongRandom(uint8_t* out, size_t n) {
    static RandomReserve reserve;  // wiped and freed with the module
    reserve.Take(out, n);
}

void NettleRandom(void*, size_t length, uint8_t* dst) { StrongRandom(dst, length); }

// Nettle keeps e = 0 when LE(digest) equals q, where GOST (and every peer) takes e = 1.
void NettleDigest(const uint8_t digest[32], uint8_t out[32]) {
    Mpz alpha, q(kQA);
    SetLittleEndian(alpha.v, digest, 32);
    std::memcpy(out, digest, 32);
    if (mpz_cmp(alpha.v, q.v) == 0) {
        std::memset(out, 0, 32);
        out[0] = 1;
    }
}

bool SetScalar(ecc_scalar* s, const SecretBuffer& d_le) {
    Mpz d;
    SetLittleEndian(d.v, d_le.data(), 32);
    return ecc_scalar_set(s, d.v) == 1;
}

bool VerifyGcrypt(const Curve& curve, const uint8_t pub[64], const uint8_t digest[32],
                  const uint8_t sig_le[64]) {
    uint8_t q[65], value[32], r[32], s[32];
    q[0] = 0x04;
    for (int i = 0; i < 32; ++i) {
        q[1 + i] = pub[31 - i];
        q[33 + i] = pub[63 - i];
        value[i] = digest[31 - i];  // libgcrypt takes e as a big-endian integer
        r[i] = sig_le[31 - i];
        s[i] = sig_le[63 - i];
    }
    gcry_sexp_t key = nullptr, data = nullptr, sig = nullptr;
    bool ok =
        gcry_sexp_build(&key, nullptr, "(public-key(ecc(curve %s)(q %b)))", curve.gcrypt_name,
                        int(sizeof(q)), q) == 0 &&
        gcry_sexp_build(&data, nullptr, "(data(flags gost)(value %b))", int(sizeof(value)),
                        value) == 0 &&
        gcry_sexp_build(&sig, nullptr, "(sig-val(gost(r %b)(s %b)))", int(sizeof(r)), r,
                        int(sizeof(s)), s) == 0 &&
        gcry_pk_verify(sig, data, key) == 0;
    gcry_sexp_release(key);
    gcry_sexp_release(data);
    gcry_sexp_release(sig);
    return ok;
}

// Keeps this module mapped for the life of the process: GMP holds pointers to the wiping
// allocator above, so unloading the module would leave them dangling.
void PinModule() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&WipingFree), &info) && info.dli_fname)
        (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

const Curve* CurveByOid(const uint8_t* content, size_t length) {
    for (const Curve& c : kCurves)
        if (length == sizeof(c.oid_der) && std::memcmp(content, c.oid_der, length) == 0) return &c;
    return nullptr;
}

const Curve* CurveByOidText(const std::string& oid) {
    for (const Curve& c : kCurves)
        if (oid == c.oid) return &c;
    return nullptr;
}

const Curve& SignatureCurve() { return kCurves[0]; }
const Curve& ExchangeCurve() { return kCurves[1]; }

void InitCrypto() {
    static std::once_flag once;
    std::call_once(once, [] {
        PinModule();
        mp_set_memory_functions(WipingAlloc, WipingRealloc, WipingFree);
        if (!gcry_control(GCRYCTL_ANY_INITIALIZATION_P)) {
            gcry_check_version(nullptr);
            gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
            gcry_control(GCRYCTL_INIT_SECMEM, int(secure_pages::kSecurePoolSize), 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        // The first very strong draw starts libgcrypt's jitter entropy collector, whose 128 KiB
        // buffer lives for the process and is referenced only from secure memory, where the
        // leak checker cannot see it.
#if defined(GOSTCSP_ASAN)
        __lsan_disable();
#endif
        uint8_t warm[1];
        gcry_randomize(warm, sizeof(warm), GCRY_VERY_STRONG_RANDOM);
#if defined(GOSTCSP_ASAN)
        __lsan_enable();
#endif
    });
}

bool PointIsValid(const Curve& curve, const uint8_t pub[64]) {
    Mpz p(curve.p), a(curve.a), b(curve.b), x, y, lhs, rhs;
    SetLittleEndian(x.v, pub, 32);
    SetLittleEndian(y.v, pub + 32, 32);
    if (mpz_cmp(x.v, p.v) >= 0 || mpz_cmp(y.v, p.v) >= 0) return false;
    // y^2 == x^3 + a x + b (mod p)
    mpz_mul(lhs.v, y.v, y.v);
    mpz_mod(lhs.v, lhs.v, p.v);
    mpz_mul(rhs.v, x.v, x.v);
    mpz_add(rhs.v, rhs.v, a.v);
    mpz_mul(rhs.v, rhs.v, x.v);
    mpz_add(rhs.v, rhs.v, b.v);
    mpz_mod(rhs.v, rhs.v, p.v);
    return mpz_cmp(lhs.v, rhs.v) == 0;
}

namespace {

// NettleKeyPair: a key pair on the Nettle curve with d from libgcrypt at `level`.
bool NettleKeyPair(SecretBuffer* d_le, uint8_t pub[64], gcry_random_level level) {
    if (!d_le->Allocate(32)) return false;
    ecc_scalar s;
    ecc_scalar_init(&s, nettle_get_gost_gc256b());
    // d must be in [1, q-1]; a draw outside (probability about 2^-128) is drawn again.
    bool ok = false;
    for (int attempt = 0; attempt < 64 && !ok; ++attempt) {
        if (level == GCRY_STRONG_RANDOM)
            StrongRandom(d_le->data(), 32);
        else
            gcry_randomize(d_le->data(), 32, level);
        ok = SetScalar(&s, *d_le);
    }
    if (ok) {
        ecc_point point;
        ecc_point_init(&point, nettle_get_gost_gc256b());
        ecc_point_mul_g(&point, &s);
        Mpz x, y;
        ecc_point_get(&point, x.v, y.v);
        GetLittleEndian(pub, 32, x.v);
        GetLittleEndian(pub + 32, 32, y.v);
        ecc_point_clear(&point);
    }
    ecc_scalar_clear(&s);
    return ok;
}

}  // namespace

bool GenerateKeyPair(const Curve& curve, SecretBuffer* d_le, uint8_t pub[64]) {
    return curve.nettle && NettleKeyPair(d_le, pub, GCRY_VERY_STRONG_RANDOM);
}

bool Sign(const Curve& curve, const SecretBuffer& d_le, const uint8_t digest[32],
          uint8_t sig_le[64]) {
    if (!curve.nettle || d_le.size() != 32) return false;
    ecc_scalar s;
    ecc_scalar_init(&s, nettle_get_gost_gc256b());
    bool ok = SetScalar(&s, d_le);
    if (ok) {
        uint8_t e[32];
        NettleDigest(digest, e);
        dsa_signature sig;
        dsa_signature_init(&sig);
        gostdsa_sign(&s, nullptr, NettleRandom, 32, e, &sig);
        GetLittleEndian(sig_le, 32, sig.r);
        GetLittleEndian(sig_le + 32, 32, sig.s);
        dsa_signature_clear(&sig);
    }
    ecc_scalar_clear(&s);
    return ok;
}

bool Verify(const Curve& curve, const uint8_t pub[64], const uint8_t digest[32],
            const uint8_t sig_le[64]) {
    return curve.nettle ? VerifyCryptoProA(pub, digest, sig_le) : VerifyGcrypt(curve, pub, digest, sig_le);
}

void RandomBytes(uint8_t* out, size_t length) { StrongRandom(out, length); }

namespace {

// libgcrypt's side: an EC context on the curve and the MPIs of one operation, all released on
// exit (libgcrypt wipes MPI limbs as it frees them).
struct GcryEc {
    gcry_ctx_t ctx = nullptr;
    std::vector<gcry_mpi_t> mpis;
    std::vector<gcry_mpi_point_t> points;
    explicit GcryEc(const Curve& curve) {
        if (gcry_mpi_ec_new(&ctx, nullptr, curve.gcrypt_name) != 0) ctx = nullptr;
    }
    ~GcryEc() {
        for (gcry_mpi_point_t p : points) gcry_mpi_point_release(p);
        for (gcry_mpi_t m : mpis) gcry_mpi_release(m);
        gcry_ctx_release(ctx);
    }
    gcry_mpi_t Keep(gcry_mpi_t m) {
        mpis.push_back(m);
        return m;
    }
    gcry_mpi_point_t Keep(gcry_mpi_point_t p) {
        points.push_back(p);
        return p;
    }
    // FromLe: the integer of n little-endian bytes; in secure memory when `secret`.
    gcry_mpi_t FromLe(const uint8_t* le, size_t n, bool secret) {
        SecretBuffer be(n);
        if (be.size() != n) return nullptr;
        for (size_t i = 0; i < n; ++i) be.data()[i] = le[n - 1 - i];
        gcry_mpi_t m = nullptr;
        if (secret) {
            m = Keep(gcry_mpi_snew(unsigned(8 * n)));
            gcry_mpi_t scanned = nullptr;
            if (gcry_mpi_scan(&scanned, GCRYMPI_FMT_USG, be.data(), n, nullptr) != 0) return nullptr;
            gcry_mpi_set(m, scanned);
            gcry_mpi_release(scanned);
            return m;
        }
        if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be.data(), n, nullptr) != 0) return nullptr;
        return Keep(m);
    }
};

// ToLe: m as exactly n little-endian bytes; false when it does not fit.
bool ToLe(gcry_mpi_t m, uint8_t* le, size_t n) {
    SecretBuffer be(n);
    size_t written = 0;
    if (be.size() != n || gcry_mpi_print(GCRYMPI_FMT_USG, be.data(), n, &written, m) != 0 || written > n)
        return false;
    // The printed bytes are big-endian without leading zeros.
    std::memset(le, 0, n);
    for (size_t i = 0; i < written; ++i) le[i] = be.data()[written - 1 - i];
    return true;
}

// ScalarInRange: 0 < d < q.
bool ScalarInRange(GcryEc& ec, gcry_mpi_t d) {
    gcry_mpi_t q = ec.Keep(gcry_mpi_ec_get_mpi("n", ec.ctx, 1));
    return q && gcry_mpi_cmp_ui(d, 0) > 0 && gcry_mpi_cmp(d, q) < 0;
}

bool AffineLe(GcryEc& ec, gcry_mpi_point_t point, uint8_t out[64]) {
    gcry_mpi_t x = ec.Keep(gcry_mpi_snew(256)), y = ec.Keep(gcry_mpi_snew(256));
    // A non-zero result means the point at infinity.
    return gcry_mpi_ec_get_affine(x, y, point, ec.ctx) == 0 && ToLe(x, out, 32) && ToLe(y, out + 32, 32);
}

}  // namespace

bool SameCurve(const Curve& a, const Curve& b) {
    return std::strcmp(a.p, b.p) == 0 && std::strcmp(a.b, b.b) == 0 && std::strcmp(a.q, b.q) == 0;
}

bool PublicFromPrivate(const Curve& curve, const SecretBuffer& d_le, uint8_t pub[64]) {
    if (d_le.size() != 32) return false;
    GcryEc ec(curve);
    if (!ec.ctx) return false;
    gcry_mpi_t d = ec.FromLe(d_le.data(), 32, true);
    if (!d || !ScalarInRange(ec, d)) return false;
    gcry_mpi_point_t g = ec.Keep(gcry_mpi_ec_get_point("g", ec.ctx, 1));
    gcry_mpi_point_t q = ec.Keep(gcry_mpi_point_new(0));
    if (!g) return false;
    gcry_mpi_ec_mul(q, d, g, ec.ctx);
    return AffineLe(ec, q, pub);
}

bool GenerateEphemeral(const Curve& curve, SecretBuffer* d_le, uint8_t pub[64]) {
    // A key that lives for one message needs no more than the strong level that nonces use;
    // the very strong level costs milliseconds a draw.
    if (curve.nettle) return NettleKeyPair(d_le, pub, GCRY_STRONG_RANDOM);
    if (!d_le->Allocate(32)) return false;
    // d is drawn until it lies in [1, q-1]; q is above 2^255 on every curve here.
    for (int attempt = 0; attempt < 256; ++attempt) {
        StrongRandom(d_le->data(), 32);
        if (PublicFromPrivate(curve, *d_le, pub)) return true;
    }
    return false;
}

bool AgreedPointGcrypt(const Curve& curve, const SecretBuffer& d_le, const uint8_t peer[64],
                       const uint8_t ukm[8], uint8_t out[64]) {
    if (d_le.size() != 32) return false;
    GcryEc ec(curve);
    if (!ec.ctx) return false;
    gcry_mpi_t d = ec.FromLe(d_le.data(), 32, true);
    gcry_mpi_t u = ec.FromLe(ukm, 8, false);
    gcry_mpi_t x = ec.FromLe(peer, 32, false), y = ec.FromLe(peer + 32, 32, false);
    if (!d || !u || !x || !y || !ScalarInRange(ec, d) || gcry_mpi_cmp_ui(u, 0) == 0) return false;
    gcry_mpi_t q = ec.Keep(gcry_mpi_ec_get_mpi("n", ec.ctx, 1));
    gcry_mpi_t k = ec.Keep(gcry_mpi_snew(256));
    gcry_mpi_t one = ec.Keep(gcry_mpi_set_ui(nullptr, 1));
    // k = (h·u·d) mod q with cofactor h = 1 on every curve of RFC 4357.
    gcry_mpi_mulm(k, u, d, q);
    gcry_mpi_point_t peer_point = ec.Keep(gcry_mpi_point_set(nullptr, x, y, one));
    if (!gcry_mpi_ec_curve_point(peer_point, ec.ctx)) return false;
    gcry_mpi_point_t agreed = ec.Keep(gcry_mpi_point_new(0));
    gcry_mpi_ec_mul(agreed, k, peer_point, ec.ctx);
    return AffineLe(ec, agreed, out);
}

bool AgreedPoint(const Curve& curve, const SecretBuffer& d_le, const uint8_t peer[64],
                 const uint8_t ukm[8], uint8_t out[64]) {
    bool zero = true;
    for (int i = 0; i < 8; ++i) zero = zero && ukm[i] == 0;
    if (zero || d_le.size() != 32) return false;  // Nettle would take 0 as 1; RFC 4357 forbids it
    // The control's curve has its own constant-time code; every other goes through libgcrypt.
    return curve.nettle ? AgreeCryptoProA(d_le.data(), peer, ukm, out)
                        : AgreedPointGcrypt(curve, d_le, peer, ukm, out);
}

bool Vko(const Curve& curve, const SecretBuffer& d_le, const uint8_t peer[64], const uint8_t ukm[8],
         uint8_t* kek) {
    SecretBuffer point(64);
    if (point.size() != 64 || !AgreedPoint(curve, d_le, peer, ukm, point.data())) return false;
    gosthash94cp_ctx ctx;
    gosthash94cp_init(&ctx);
    gosthash94cp_update(&ctx, 64, point.data());
    gosthash94cp_digest(&ctx, GOSTHASH94CP_DIGEST_SIZE, kek);
    SecureZeroMemory(&ctx, sizeof(ctx));
    return true;
}

}  // namespace gostcsp
