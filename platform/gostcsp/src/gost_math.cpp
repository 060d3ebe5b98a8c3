// GOST R 34.10-2001 and 2012 key generation, signing, verification and agreement.
#include "gost_math.h"
#include "gost_mpz.h"
#include "gost_agree.h"
#include "gost_sign256.h"
#include "gost_verify.h"
#include "gost_verify512.h"

#include <dlfcn.h>
#include <gmp.h>
#include <nettle/bignum.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/gostdsa.h>
#include <nettle/gosthash94.h>
#include <nettle/streebog.h>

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

// The CryptoPro parameter sets (RFC 4357) and the TC26 ones (R 1323565.1.024-2019). XchA and
// TC26-256-B are the A curve under other identifiers, TC26-256-C the B curve, XchB and
// TC26-256-D the C curve. TC26-256-A and TC26-512-C are twisted Edwards curves, written here in
// the Weierstrass form their public keys use.
const char kPA[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97";
const char kAA[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94";
const char kBA[] = "A6";
const char kQA[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893";
const char kXA[] = "1";
const char kYA[] = "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14";
const char kPB[] = "8000000000000000000000000000000000000000000000000000000000000C99";
const char kAB[] = "8000000000000000000000000000000000000000000000000000000000000C96";
const char kBB[] = "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B";
const char kQB[] = "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F";
const char kXB[] = "1";
const char kYB[] = "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC";
const char kPC[] = "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B";
const char kAC[] = "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598";
const char kBC[] = "805A";
const char kQC[] = "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9";
const char kXC[] = "0";
const char kYC[] = "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67";
const char kPT[] = "8000000000000000000000000000000000000000000000000000000000000431";
const char kAT[] = "7";
const char kBT[] = "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E";
const char kQT[] = "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3";
const char kXT[] = "2";
const char kYT[] = "8E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8";
// TC26-256-A
const char kP256A[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97";
const char kA256A[] = "C2173F1513981673AF4892C23035A27CE25E2013BF95AA33B22C656F277E7335";
const char kB256A[] = "295F9BAE7428ED9CCC20E7C359A9D41A22FCCD9108E17BF7BA9337A6F8AE9513";
const char kQ256A[] = "400000000000000000000000000000000FD8CDDFC87B6635C115AF556C360C67";
const char kX256A[] = "91E38443A5E82C0D880923425712B2BB658B9196932E02C78B2582FE742DAA28";
const char kY256A[] = "32879423AB1A0375895786C4BB46E9565FDE0B5344766740AF268ADB32322E5C";
// TC26-512-A, -B, -C
const char kP512A[] =
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7";
const char kA512A[] =
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC4";
const char kB512A[] =
    "E8C2505DEDFC86DDC1BD0B2B6667F1DA34B82574761CB0E879BD081CFD0B6265"
    "EE3CB090F30D27614CB4574010DA90DD862EF9D4EBEE4761503190785A71C760";
const char kQ512A[] =
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "27E69532F48D89116FF22B8D4E0560609B4B38ABFAD2B85DCACDB1411F10B275";
const char kX512A[] = "3";
const char kY512A[] =
    "7503CFE87A836AE3A61B8816E25450E6CE5E1C93ACF1ABC1778064FDCBEFA921"
    "DF1626BE4FD036E93D75E6A50E3A41E98028FE5FC235F5B889A589CB5215F2A4";
const char kP512B[] =
    "8000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000006F";
const char kA512B[] =
    "8000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000006C";
const char kB512B[] =
    "687D1B459DC841457E3E06CF6F5E2517B97C7D614AF138BCBF85DC806C4B289F"
    "3E965D2DB1416D217F8B276FAD1AB69C50F78BEE1FA3106EFB8CCBC7C5140116";
const char kQ512B[] =
    "8000000000000000000000000000000000000000000000000000000000000001"
    "49A1EC142565A545ACFDB77BD9D40CFA8B996712101BEA0EC6346C54374F25BD";
const char kX512B[] = "2";
const char kY512B[] =
    "1A8F7EDA389B094C2C071E3647A8940F3C123B697578C213BE6DD9E6C8EC7335"
    "DCB228FD1EDF4A39152CBCAAF8C0398828041055F94CEEEC7E21340780FE41BD";
const char kA512C[] =
    "DC9203E514A721875485A529D2C722FB187BC8980EB866644DE41C68E1430645"
    "46E861C0E2C9EDD92ADE71F46FCF50FF2AD97F951FDA9F2A2EB6546F39689BD3";
const char kB512C[] =
    "B4C4EE28CEBC6C2C8AC12952CF37F16AC7EFB6A9F69F4B57FFDA2E4F0DE5ADE0"
    "38CBC2FFF719D2C18DE0284B8BFEF3B52B8CC7A5F5BF0A3C8D2319A5312557E1";
const char kQ512C[] =
    "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "C98CDBA46506AB004C33A9FF5147502CC8EDA9E7A769A12694623CEF47F023ED";
const char kX512C[] =
    "E2E31EDFC23DE7BDEBE241CE593EF5DE2295B7A9CBAEF021D385F7074CEA043A"
    "A27272A7AE602BF2A7B9033DB9ED3610C6FB85487EAE97AAC5BC7928C1950148";
const char kY512C[] =
    "F5CE40D95B5EB899ABBCCFF5911CB8577939804D6527378B8C108C3D2090FF9B"
    "E18E2D33E3021ED2EF32D85822423B6304F726AA854BAE07D0396E9A9ADDC40F";

#define GOSTCSP_CP(last) {0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, last}, 7
#define GOSTCSP_XCH(last) {0x2a, 0x85, 0x03, 0x02, 0x02, 0x24, last}, 7
#define GOSTCSP_TC26(size, last) {0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, size, last}, 9

const Curve kCurves[] = {
    {"1.2.643.2.2.35.1", GOSTCSP_CP(0x01), "GOST2001-CryptoPro-A", kPA, kAA, kBA, kQA, kXA, kYA, 32,
     1, true},
    {"1.2.643.2.2.36.0", GOSTCSP_XCH(0x00), "GOST2001-CryptoPro-XchA", kPA, kAA, kBA, kQA, kXA, kYA,
     32, 1, true},
    {"1.2.643.2.2.35.2", GOSTCSP_CP(0x02), "GOST2001-CryptoPro-B", kPB, kAB, kBB, kQB, kXB, kYB, 32,
     1, false},
    {"1.2.643.2.2.35.3", GOSTCSP_CP(0x03), "GOST2001-CryptoPro-C", kPC, kAC, kBC, kQC, kXC, kYC, 32,
     1, false},
    {"1.2.643.2.2.36.1", GOSTCSP_XCH(0x01), "GOST2001-CryptoPro-XchB", kPC, kAC, kBC, kQC, kXC, kYC,
     32, 1, false},
    {"1.2.643.2.2.35.0", GOSTCSP_CP(0x00), "GOST2001-test", kPT, kAT, kBT, kQT, kXT, kYT, 32, 1,
     false},
    // libgcrypt 1.10 does not find TC26-256-A by its OID, so every set goes by name.
    {"1.2.643.7.1.2.1.1.1", GOSTCSP_TC26(0x01, 0x01), "GOST2012-256-A", kP256A, kA256A, kB256A,
     kQ256A, kX256A, kY256A, 32, 4, false},
    {"1.2.643.7.1.2.1.1.2", GOSTCSP_TC26(0x01, 0x02), "GOST2012-256-tc26-B", kPA, kAA, kBA, kQA,
     kXA, kYA, 32, 1, true},
    {"1.2.643.7.1.2.1.1.3", GOSTCSP_TC26(0x01, 0x03), "GOST2012-256-tc26-C", kPB, kAB, kBB, kQB,
     kXB, kYB, 32, 1, false},
    {"1.2.643.7.1.2.1.1.4", GOSTCSP_TC26(0x01, 0x04), "GOST2012-256-tc26-D", kPC, kAC, kBC, kQC,
     kXC, kYC, 32, 1, false},
    {"1.2.643.7.1.2.1.2.1", GOSTCSP_TC26(0x02, 0x01), "GOST2012-512-tc26-A", kP512A, kA512A, kB512A,
     kQ512A, kX512A, kY512A, 64, 1, true},
    {"1.2.643.7.1.2.1.2.2", GOSTCSP_TC26(0x02, 0x02), "GOST2012-512-tc26-B", kP512B, kA512B, kB512B,
     kQ512B, kX512B, kY512B, 64, 1, false},
    {"1.2.643.7.1.2.1.2.3", GOSTCSP_TC26(0x02, 0x03), "GOST2012-512-tc26-C", kP512A, kA512C, kB512C,
     kQ512C, kX512C, kY512C, 64, 4, false},
};
const size_t kCurve512A = 10;

#undef GOSTCSP_CP
#undef GOSTCSP_XCH
#undef GOSTCSP_TC26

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

// The one conversion in each direction between our little-endian blobs and Nettle's
// big-endian integers; n is at most 64.
void SetLittleEndian(mpz_t out, const uint8_t* le, size_t n) {
    uint8_t be[64];
    WipeOnExit wipe(be, sizeof(be));
    for (size_t i = 0; i < n; ++i) be[i] = le[n - 1 - i];
    nettle_mpz_set_str_256_u(out, n, be);
}
void GetLittleEndian(uint8_t* le, size_t n, const mpz_t in) {
    uint8_t be[64];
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

const ecc_curve* NettleCurve(const Curve& curve) {
    return curve.size == 64 ? nettle_get_gost_gc512a() : nettle_get_gost_gc256b();
}

// Nettle keeps e = 0 when LE(digest) is a multiple of q, where GOST (and every peer) takes e = 1.
void NettleDigest(const Curve& curve, const uint8_t* digest, uint8_t* out) {
    Mpz alpha, q(curve.q);
    SetLittleEndian(alpha.v, digest, curve.size);
    std::memcpy(out, digest, curve.size);
    mpz_mod(alpha.v, alpha.v, q.v);
    if (mpz_sgn(alpha.v) == 0) {
        std::memset(out, 0, curve.size);
        out[0] = 1;
    }
}

bool SetScalar(const Curve& curve, ecc_scalar* s, const SecretBuffer& d_le) {
    if (d_le.size() != curve.size) return false;
    Mpz d;
    SetLittleEndian(d.v, d_le.data(), curve.size);
    return ecc_scalar_set(s, d.v) == 1;
}

// TopByteMask: the bits of q's top byte, so a draw lies below 2^bits(q) and is refused (and drawn
// again) at most half the time.
uint8_t TopByteMask(const Curve& curve) {
    Mpz q(curve.q);
    const size_t bits = mpz_sizeinbase(q.v, 2), spare = 8 * curve.size - bits;
    return uint8_t(0xFF >> spare);
}

// VeryStrongRandom: libgcrypt's very strong level, for long-term keys only. Its first draw
// starts the jitter entropy collector, whose 128 KiB buffer lives for the process and is
// referenced only from secure memory, where the leak checker cannot see it.
void VeryStrongRandom(uint8_t* out, size_t n) {
#if defined(GOSTCSP_ASAN)
    __lsan_disable();
#endif
    gcry_randomize(out, n, GCRY_VERY_STRONG_RANDOM);
#if defined(GOSTCSP_ASAN)
    __lsan_enable();
#endif
}

void Draw(const Curve& curve, uint8_t* d, gcry_random_level level) {
    if (level == GCRY_VERY_STRONG_RANDOM)
        VeryStrongRandom(d, curve.size);
    else
        StrongRandom(d, curve.size);
    d[curve.size - 1] &= TopByteMask(curve);
}

bool VerifyGcrypt(const Curve& curve, const uint8_t* pub, const uint8_t* digest,
                  const uint8_t* sig_le) {
    const size_t n = curve.size;
    uint8_t q[1 + 128], value[64], r[64], s[64];
    q[0] = 0x04;
    for (size_t i = 0; i < n; ++i) {
        q[1 + i] = pub[n - 1 - i];
        q[1 + n + i] = pub[2 * n - 1 - i];
        value[i] = digest[n - 1 - i];  // libgcrypt takes e as a big-endian integer
        r[i] = sig_le[n - 1 - i];
        s[i] = sig_le[2 * n - 1 - i];
    }
    gcry_sexp_t key = nullptr, data = nullptr, sig = nullptr;
    bool ok =
        gcry_sexp_build(&key, nullptr, "(public-key(ecc(curve %s)(q %b)))", curve.gcrypt_name,
                        int(1 + 2 * n), q) == 0 &&
        gcry_sexp_build(&data, nullptr, "(data(flags gost)(value %b))", int(n), value) == 0 &&
        gcry_sexp_build(&sig, nullptr, "(sig-val(gost(r %b)(s %b)))", int(n), r, int(n), s) == 0 &&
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
            if (gcry_mpi_scan(&scanned, GCRYMPI_FMT_USG, be.data(), n, nullptr) != 0)
                return nullptr;
            gcry_mpi_set(m, scanned);
            gcry_mpi_release(scanned);
            return m;
        }
        if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be.data(), n, nullptr) != 0) return nullptr;
        return Keep(m);
    }
    // Point: the affine point (x, y) of 2n little-endian bytes, not yet checked.
    gcry_mpi_point_t Point(const uint8_t* xy, size_t n) {
        gcry_mpi_t x = FromLe(xy, n, false), y = FromLe(xy + n, n, false);
        gcry_mpi_t one = Keep(gcry_mpi_set_ui(nullptr, 1));
        if (!x || !y) return nullptr;
        return Keep(gcry_mpi_point_set(nullptr, x, y, one));
    }
};

// ToLe: m as exactly n little-endian bytes; false when it does not fit.
bool ToLe(gcry_mpi_t m, uint8_t* le, size_t n) {
    SecretBuffer be(n);
    size_t written = 0;
    if (be.size() != n || gcry_mpi_print(GCRYMPI_FMT_USG, be.data(), n, &written, m) != 0 ||
        written > n)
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

bool AffineLe(GcryEc& ec, gcry_mpi_point_t point, uint8_t* out, size_t n) {
    gcry_mpi_t x = ec.Keep(gcry_mpi_snew(unsigned(8 * n))),
               y = ec.Keep(gcry_mpi_snew(unsigned(8 * n)));
    // A non-zero result means the point at infinity.
    return gcry_mpi_ec_get_affine(x, y, point, ec.ctx) == 0 && ToLe(x, out, n) &&
           ToLe(y, out + n, n);
}

// InSubgroup: q·P is the point at infinity, so P has no component of the cofactor's small order.
bool InSubgroup(const Curve& curve, const uint8_t* pub) {
    GcryEc ec(curve);
    if (!ec.ctx) return false;
    gcry_mpi_point_t point = ec.Point(pub, curve.size);
    gcry_mpi_t q = ec.Keep(gcry_mpi_ec_get_mpi("n", ec.ctx, 1));
    if (!point || !q) return false;
    gcry_mpi_point_t product = ec.Keep(gcry_mpi_point_new(0));
    gcry_mpi_ec_mul(product, q, point, ec.ctx);
    gcry_mpi_t x = ec.Keep(gcry_mpi_new(0)), y = ec.Keep(gcry_mpi_new(0));
    return gcry_mpi_ec_get_affine(x, y, product, ec.ctx) != 0;
}

}  // namespace

const Curve* CurveByOid(const uint8_t* content, size_t length) {
    if (!content) return nullptr;
    for (const Curve& c : kCurves)
        if (length == c.oid_der_len && std::memcmp(content, c.oid_der, length) == 0) return &c;
    return nullptr;
}

const Curve* CurveByOidText(const std::string& oid) {
    for (const Curve& c : kCurves)
        if (oid == c.oid) return &c;
    return nullptr;
}

const Curve& SignatureCurve() { return kCurves[0]; }
const Curve& ExchangeCurve() { return kCurves[1]; }
const Curve& Curve512A() { return kCurves[kCurve512A]; }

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
        // No random draw here: the very strong level costs ~10 ms on its first use (the jitter
        // collector starts), and only a long-term key pair needs it (VeryStrongRandom).
    });
}

bool PointIsValid(const Curve& curve, const uint8_t* pub) {
    if (!pub) return false;
    Mpz p(curve.p), a(curve.a), b(curve.b), x, y, lhs, rhs;
    SetLittleEndian(x.v, pub, curve.size);
    SetLittleEndian(y.v, pub + curve.size, curve.size);
    if (mpz_cmp(x.v, p.v) >= 0 || mpz_cmp(y.v, p.v) >= 0) return false;
    // y^2 == x^3 + a x + b (mod p)
    mpz_mul(lhs.v, y.v, y.v);
    mpz_mod(lhs.v, lhs.v, p.v);
    mpz_mul(rhs.v, x.v, x.v);
    mpz_add(rhs.v, rhs.v, a.v);
    mpz_mul(rhs.v, rhs.v, x.v);
    mpz_add(rhs.v, rhs.v, b.v);
    mpz_mod(rhs.v, rhs.v, p.v);
    if (mpz_cmp(lhs.v, rhs.v) != 0) return false;
    // With a cofactor the curve also holds points of small order, which would give away
    // bits of d in an agreement.
    return curve.cofactor == 1 || InSubgroup(curve, pub);
}

namespace {

// NettleKeyPair: a key pair on a Nettle curve with d from libgcrypt at `level`.
bool NettleKeyPair(const Curve& curve, SecretBuffer* d_le, uint8_t* pub, gcry_random_level level) {
    if (!d_le->Allocate(curve.size)) return false;
    ecc_scalar s;
    ecc_scalar_init(&s, NettleCurve(curve));
    // d must be in [1, q-1]; a draw outside (probability about 2^-128) is drawn again.
    bool ok = false;
    for (int attempt = 0; attempt < 64 && !ok; ++attempt) {
        Draw(curve, d_le->data(), level);
        ok = SetScalar(curve, &s, *d_le);
    }
    if (ok) {
        ecc_point point;
        ecc_point_init(&point, NettleCurve(curve));
        ecc_point_mul_g(&point, &s);
        Mpz x, y;
        ecc_point_get(&point, x.v, y.v);
        GetLittleEndian(pub, curve.size, x.v);
        GetLittleEndian(pub + curve.size, curve.size, y.v);
        ecc_point_clear(&point);
    }
    ecc_scalar_clear(&s);
    return ok;
}

// GcryKeyPair: the same on libgcrypt's curves; q may lie just above 2^(8·size-2), so up to half
// the draws are refused.
bool GcryKeyPair(const Curve& curve, SecretBuffer* d_le, uint8_t* pub, gcry_random_level level) {
    if (!d_le->Allocate(curve.size)) return false;
    for (int attempt = 0; attempt < 256; ++attempt) {
        Draw(curve, d_le->data(), level);
        if (PublicFromPrivate(curve, *d_le, pub)) return true;
    }
    return false;
}

bool SignNettle(const Curve& curve, const SecretBuffer& d_le, const uint8_t* digest,
                uint8_t* sig_le) {
    ecc_scalar s;
    ecc_scalar_init(&s, NettleCurve(curve));
    bool ok = SetScalar(curve, &s, d_le);
    if (ok) {
        uint8_t e[64];
        NettleDigest(curve, digest, e);
        dsa_signature sig;
        dsa_signature_init(&sig);
        gostdsa_sign(&s, nullptr, NettleRandom, curve.size, e, &sig);
        GetLittleEndian(sig_le, curve.size, sig.r);
        GetLittleEndian(sig_le + curve.size, curve.size, sig.s);
        dsa_signature_clear(&sig);
    }
    ecc_scalar_clear(&s);
    return ok;
}

// SignGcrypt: libgcrypt's GOST signature, which takes e = value mod q (0 → 1) and draws its
// own nonce.
bool SignGcrypt(const Curve& curve, const SecretBuffer& d_le, const uint8_t* digest,
                uint8_t* sig_le) {
    const size_t n = curve.size;
    GcryEc ec(curve);
    if (!ec.ctx) return false;
    gcry_mpi_t d = ec.FromLe(d_le.data(), n, true);
    if (!d || !ScalarInRange(ec, d)) return false;
    uint8_t value[64];
    for (size_t i = 0; i < n; ++i) value[i] = digest[n - 1 - i];
    gcry_sexp_t key = nullptr, data = nullptr, sig = nullptr;
    bool ok = gcry_sexp_build(&key, nullptr, "(private-key(ecc(curve %s)(d %m)))",
                              curve.gcrypt_name, d) == 0 &&
              gcry_sexp_build(&data, nullptr, "(data(flags gost)(value %b))", int(n), value) == 0 &&
              gcry_pk_sign(&sig, data, key) == 0;
    if (ok) {
        gcry_sexp_t r = gcry_sexp_find_token(sig, "r", 0), s = gcry_sexp_find_token(sig, "s", 0);
        gcry_mpi_t rm = r ? ec.Keep(gcry_sexp_nth_mpi(r, 1, GCRYMPI_FMT_USG)) : nullptr;
        gcry_mpi_t sm = s ? ec.Keep(gcry_sexp_nth_mpi(s, 1, GCRYMPI_FMT_USG)) : nullptr;
        ok = rm && sm && ToLe(rm, sig_le, n) && ToLe(sm, sig_le + n, n);
        gcry_sexp_release(r);
        gcry_sexp_release(s);
    }
    gcry_sexp_release(key);  // held d; libgcrypt wipes it as it frees it
    gcry_sexp_release(data);
    gcry_sexp_release(sig);
    return ok;
}

// AgreedPointNettle: Nettle's VKO, for the UKMs the fast code does not take (16 bytes) and for
// TC26-512-A. Nettle would take u = 0 as 1; the callers refuse it first.
bool AgreedPointNettle(const Curve& curve, const SecretBuffer& d_le, const uint8_t* peer,
                       const uint8_t* ukm, size_t ukm_len, uint8_t* out) {
    const size_t n = curve.size;
    ecc_scalar s;
    ecc_scalar_init(&s, NettleCurve(curve));
    ecc_point point;
    ecc_point_init(&point, NettleCurve(curve));
    Mpz x, y;
    SetLittleEndian(x.v, peer, n);
    SetLittleEndian(y.v, peer + n, n);
    const bool ok = SetScalar(curve, &s, d_le) && ecc_point_set(&point, x.v, y.v) == 1;
    if (ok) gostdsa_vko(&s, &point, ukm_len, ukm, out);
    ecc_point_clear(&point);
    ecc_scalar_clear(&s);
    return ok;
}

bool IsZero(const uint8_t* p, size_t n) {
    uint8_t any = 0;
    for (size_t i = 0; i < n; ++i) any |= p[i];
    return any == 0;
}

}  // namespace

bool GenerateKeyPair(const Curve& curve, SecretBuffer* d_le, uint8_t* pub) {
    return curve.nettle ? NettleKeyPair(curve, d_le, pub, GCRY_VERY_STRONG_RANDOM)
                        : GcryKeyPair(curve, d_le, pub, GCRY_VERY_STRONG_RANDOM);
}

bool Sign(const Curve& curve, const SecretBuffer& d_le, const uint8_t* digest, uint8_t* sig_le) {
    if (d_le.size() != curve.size || !digest || !sig_le) return false;
    if (curve.nettle && curve.size == 32) {
        // Its own constant-time code on the CryptoPro-A curve (Nettle's signature for the same
        // nonce, a third of the time); a nonce it refuses (0, not below q, r or s 0) is drawn
        // again.
        uint8_t k[32];
        bool ok = false;
        for (int tries = 0; tries < 64 && !ok; ++tries) {
            StrongRandom(k, sizeof k);
            ok = SignCryptoProA(d_le.data(), k, digest, sig_le);
        }
        SecureZeroMemory(k, sizeof k);
        return ok;
    }
    return curve.nettle ? SignNettle(curve, d_le, digest, sig_le)
                        : SignGcrypt(curve, d_le, digest, sig_le);
}

bool Verify(const Curve& curve, const uint8_t* pub, const uint8_t* digest, const uint8_t* sig_le) {
    if (!pub || !digest || !sig_le) return false;
    if (!curve.nettle) return VerifyGcrypt(curve, pub, digest, sig_le);
    return curve.size == 32 ? VerifyCryptoProA(pub, digest, sig_le)
                            : VerifyTc26_512A(pub, digest, sig_le);
}

void RandomBytes(uint8_t* out, size_t length) { StrongRandom(out, length); }

bool SameCurve(const Curve& a, const Curve& b) {
    return std::strcmp(a.p, b.p) == 0 && std::strcmp(a.a, b.a) == 0 && std::strcmp(a.b, b.b) == 0 &&
           std::strcmp(a.q, b.q) == 0;
}

bool PublicFromPrivate(const Curve& curve, const SecretBuffer& d_le, uint8_t* pub) {
    if (d_le.size() != curve.size) return false;
    GcryEc ec(curve);
    if (!ec.ctx) return false;
    gcry_mpi_t d = ec.FromLe(d_le.data(), curve.size, true);
    if (!d || !ScalarInRange(ec, d)) return false;
    gcry_mpi_point_t g = ec.Keep(gcry_mpi_ec_get_point("g", ec.ctx, 1));
    gcry_mpi_point_t q = ec.Keep(gcry_mpi_point_new(0));
    if (!g) return false;
    gcry_mpi_ec_mul(q, d, g, ec.ctx);
    return AffineLe(ec, q, pub, curve.size);
}

bool GenerateEphemeral(const Curve& curve, SecretBuffer* d_le, uint8_t* pub) {
    // A key that lives for one message needs no more than the strong level that nonces use;
    // the very strong level costs milliseconds a draw.
    return curve.nettle ? NettleKeyPair(curve, d_le, pub, GCRY_STRONG_RANDOM)
                        : GcryKeyPair(curve, d_le, pub, GCRY_STRONG_RANDOM);
}

bool AgreedPointGcrypt(const Curve& curve, const SecretBuffer& d_le, const uint8_t* peer,
                       const uint8_t* ukm, size_t ukm_len, uint8_t* out) {
    const size_t n = curve.size;
    if (d_le.size() != n || !peer || !ukm || ukm_len == 0 || ukm_len > n) return false;
    GcryEc ec(curve);
    if (!ec.ctx) return false;
    gcry_mpi_t d = ec.FromLe(d_le.data(), n, true);
    gcry_mpi_t u = ec.FromLe(ukm, ukm_len, false);
    gcry_mpi_point_t peer_point = ec.Point(peer, n);
    if (!d || !u || !peer_point || !ScalarInRange(ec, d) || gcry_mpi_cmp_ui(u, 0) == 0)
        return false;
    gcry_mpi_t q = ec.Keep(gcry_mpi_ec_get_mpi("n", ec.ctx, 1));
    gcry_mpi_t k = ec.Keep(gcry_mpi_snew(unsigned(8 * n)));
    if (!q) return false;
    // k = (h·u·d) mod q, h the cofactor (RFC 7836 4.3.1; 1 on every curve of RFC 4357).
    gcry_mpi_mul_ui(u, u, curve.cofactor);
    gcry_mpi_mulm(k, u, d, q);
    if (!gcry_mpi_ec_curve_point(peer_point, ec.ctx)) return false;
    // A point of small order would give a result that tells bits of d.
    if (curve.cofactor != 1 && !InSubgroup(curve, peer)) return false;
    gcry_mpi_point_t agreed = ec.Keep(gcry_mpi_point_new(0));
    gcry_mpi_ec_mul(agreed, k, peer_point, ec.ctx);
    return AffineLe(ec, agreed, out, n);
}

bool AgreedPoint(const Curve& curve, const SecretBuffer& d_le, const uint8_t* peer,
                 const uint8_t* ukm, size_t ukm_len, uint8_t* out) {
    // Nettle would take 0 as 1; RFC 4357 and RFC 7836 forbid it.
    if (!peer || !ukm || ukm_len == 0 || ukm_len > curve.size || IsZero(ukm, ukm_len) ||
        d_le.size() != curve.size)
        return false;
    // The control's curve has its own constant-time code for the 8-byte UKM of VKO; Nettle
    // takes the rest of its curves, libgcrypt every other.
    if (!curve.nettle) return AgreedPointGcrypt(curve, d_le, peer, ukm, ukm_len, out);
    if (curve.size == 32 && ukm_len == 8) return AgreeCryptoProA(d_le.data(), peer, ukm, out);
    return AgreedPointNettle(curve, d_le, peer, ukm, ukm_len, out);
}

bool Vko(const Curve& curve, const SecretBuffer& d_le, const uint8_t* peer, const uint8_t ukm[8],
         uint8_t* kek) {
    SecretBuffer point(2 * curve.size);
    if (point.size() != 2 * curve.size || !AgreedPoint(curve, d_le, peer, ukm, 8, point.data()))
        return false;
    gosthash94cp_ctx ctx;
    gosthash94cp_init(&ctx);
    gosthash94cp_update(&ctx, point.size(), point.data());
    gosthash94cp_digest(&ctx, GOSTHASH94CP_DIGEST_SIZE, kek);
    SecureZeroMemory(&ctx, sizeof(ctx));
    return true;
}

namespace {

// Streebog of the agreed point, 32 or 64 bytes of it.
bool VkoStreebog(const Curve& curve, const SecretBuffer& d_le, const uint8_t* peer,
                 const uint8_t* ukm, size_t ukm_len, uint8_t* kek, size_t kek_len) {
    SecretBuffer point(2 * curve.size);
    if (point.size() != 2 * curve.size ||
        !AgreedPoint(curve, d_le, peer, ukm, ukm_len, point.data()))
        return false;
    streebog512_ctx ctx;
    if (kek_len == 32) {
        streebog256_init(&ctx);
        streebog256_update(&ctx, point.size(), point.data());
        streebog256_digest(&ctx, 32, kek);
    } else {
        streebog512_init(&ctx);
        streebog512_update(&ctx, point.size(), point.data());
        streebog512_digest(&ctx, 64, kek);
    }
    SecureZeroMemory(&ctx, sizeof(ctx));
    return true;
}

}  // namespace

bool Vko2012_256(const Curve& curve, const SecretBuffer& d_le, const uint8_t* peer,
                 const uint8_t ukm[8], uint8_t kek[32]) {
    return VkoStreebog(curve, d_le, peer, ukm, 8, kek, 32);
}

bool Vko2012_512(const Curve& curve, const SecretBuffer& d_le, const uint8_t* peer,
                 const uint8_t* ukm, size_t ukm_len, uint8_t kek[64]) {
    return VkoStreebog(curve, d_le, peer, ukm, ukm_len, kek, 64);
}

}  // namespace gostcsp
