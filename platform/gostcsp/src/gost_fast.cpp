// gost_fast.cpp — GOST 28147-89 rounds over merged tables, CFB with key meshing, and the
// GOST R 34.11-94 compression function with its four encryptions run side by side.
//
// Hand-written for speed; gost_fast.h says what it gains and which tests hold it equal to Nettle.
#include "gost_fast.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the hash lanes are read as stored");

namespace gostcsp::fast {

namespace {

using Sbox = uint8_t[8][16];

// RFC 4357 and RFC 7836 parameter sets.
constexpr Sbox kCryptoProA = {
    {9, 6, 3, 2, 8, 11, 1, 7, 10, 4, 14, 15, 12, 0, 13, 5},
    {3, 7, 14, 9, 8, 10, 15, 0, 5, 2, 6, 12, 11, 4, 13, 1},
    {14, 4, 6, 2, 11, 3, 13, 8, 12, 15, 5, 10, 0, 7, 1, 9},
    {14, 7, 10, 12, 13, 1, 3, 9, 0, 2, 11, 4, 15, 8, 5, 6},
    {11, 5, 1, 9, 8, 13, 15, 0, 14, 4, 2, 3, 12, 7, 10, 6},
    {3, 10, 13, 12, 1, 2, 0, 11, 7, 5, 9, 4, 8, 15, 14, 6},
    {1, 13, 2, 9, 7, 10, 6, 0, 8, 12, 4, 5, 15, 3, 11, 14},
    {11, 10, 15, 5, 0, 12, 14, 8, 6, 2, 3, 9, 1, 7, 13, 4},
};
constexpr Sbox kTc26Z = {
    {12, 4, 6, 2, 10, 5, 11, 9, 14, 8, 13, 7, 0, 3, 15, 1},
    {6, 8, 2, 3, 9, 10, 5, 12, 1, 14, 4, 7, 11, 13, 0, 15},
    {11, 3, 5, 8, 2, 15, 10, 13, 14, 1, 7, 4, 12, 9, 6, 0},
    {12, 8, 2, 1, 13, 4, 15, 6, 7, 0, 10, 5, 3, 14, 9, 11},
    {7, 15, 5, 10, 8, 1, 6, 13, 0, 9, 3, 14, 11, 4, 2, 12},
    {5, 13, 15, 6, 9, 2, 12, 10, 11, 7, 8, 1, 4, 3, 14, 0},
    {8, 14, 2, 5, 6, 9, 1, 12, 15, 4, 11, 0, 13, 10, 3, 7},
    {1, 7, 14, 13, 0, 5, 8, 3, 4, 15, 10, 6, 9, 12, 11, 2},
};
constexpr Sbox kHashCryptoPro = {
    {10, 4, 5, 6, 8, 1, 3, 7, 13, 12, 14, 0, 9, 2, 11, 15},
    {5, 15, 4, 0, 2, 13, 11, 9, 1, 7, 6, 3, 12, 14, 10, 8},
    {7, 15, 12, 14, 9, 4, 1, 0, 3, 11, 5, 2, 6, 10, 8, 13},
    {4, 10, 7, 12, 0, 15, 2, 8, 14, 1, 6, 5, 13, 11, 9, 3},
    {7, 6, 4, 11, 9, 12, 2, 10, 1, 8, 0, 14, 15, 13, 3, 5},
    {7, 6, 2, 4, 13, 9, 15, 0, 10, 1, 5, 11, 8, 14, 12, 3},
    {13, 14, 4, 1, 7, 0, 5, 10, 3, 12, 8, 15, 6, 2, 9, 11},
    {1, 3, 10, 9, 5, 11, 4, 15, 8, 6, 7, 14, 13, 0, 2, 12},
};

// The CryptoPro key meshing constant (RFC 4357, 2.3.2).
constexpr uint8_t kMeshing[32] = {0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23, 0x8D, 0x3A, 0xDB,
                                  0x96, 0x46, 0xE9, 0x2A, 0xC4, 0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED,
                                  0x07, 0x12, 0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B};

constexpr uint32_t Rotl11(uint32_t x) { return (x << 11) | (x >> 21); }

Tables* Build(const Sbox& s) {
    auto* t = new Tables;
    for (int j = 0; j < 4; ++j)
        for (int b = 0; b < 256; ++b) {
            const uint32_t v = (uint32_t(s[2 * j + 1][b >> 4]) << 4) | s[2 * j][b & 15];
            t->t[j][b] = Rotl11(v << (8 * j));
        }
    return t;
}

// One round: half ^ f(x). The low pair of loads is ready a step before the high pair (its
// bytes need a shift less), so half takes it in while the high pair is still being xored, and
// the two meet in one step. Left alone, the compiler xors half in last, one step later, on
// the path that decides the speed of every CFB encryption.
inline uint32_t Round(const Tables& s, uint32_t half, uint32_t x) {
    uint32_t a = s.t[0][x & 0xFF] ^ s.t[1][(x >> 8) & 0xFF];
    uint32_t b = s.t[2][(x >> 16) & 0xFF] ^ s.t[3][x >> 24];
    half ^= a;
    asm("" : "+r"(half), "+r"(b));  // keeps the order from being changed back
    return half ^ b;
}

inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

// N blocks through the 32 encryption rounds together, each under its own key schedule.
template <int N>
inline void EncryptN(const Tables& s, const uint32_t* const k[N], uint32_t n1[N], uint32_t n2[N]) {
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 8; j += 2) {
            for (int b = 0; b < N; ++b) n2[b] = Round(s, n2[b], n1[b] + k[b][j]);
            for (int b = 0; b < N; ++b) n1[b] = Round(s, n1[b], n2[b] + k[b][j + 1]);
        }
    for (int j = 7; j > 0; j -= 2) {
        for (int b = 0; b < N; ++b) n2[b] = Round(s, n2[b], n1[b] + k[b][j]);
        for (int b = 0; b < N; ++b) n1[b] = Round(s, n1[b], n2[b] + k[b][j - 1]);
    }
    // The last round does not swap: the result is (n2, n1).
    for (int b = 0; b < N; ++b) {
        const uint32_t t = n1[b];
        n1[b] = n2[b];
        n2[b] = t;
    }
}

}  // namespace

void Wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

void MacStep(const Tables& s, const uint32_t k[8], uint8_t state[8]) {
    uint32_t n1 = Le32(state), n2 = Le32(state + 4);
    for (int r = 0; r < 2; ++r)
        for (int j = 0; j < 8; j += 2) {
            n2 = Round(s, n2, n1 + k[j]);
            n1 = Round(s, n1, n2 + k[j + 1]);
        }
    PutLe32(state, n1);
    PutLe32(state + 4, n2);
}

const Tables& CryptoProA() {
    static const Tables* t = Build(kCryptoProA);
    return *t;
}
const Tables& Tc26Z() {
    static const Tables* t = Build(kTc26Z);
    return *t;
}
const Tables& HashCryptoPro() {
    static const Tables* t = Build(kHashCryptoPro);
    return *t;
}

const Tables* TablesForOid(const char* oid) {
    if (oid == nullptr) return nullptr;
    if (std::strcmp(oid, "1.2.643.2.2.31.1") == 0) return &CryptoProA();
    if (std::strcmp(oid, "1.2.643.7.1.2.5.1.1") == 0) return &Tc26Z();
    return nullptr;
}

void LoadKey(const uint8_t key[32], uint32_t k[8]) {
    for (int i = 0; i < 8; ++i) k[i] = Le32(key + 4 * i);
}

void EncryptBlock(const Tables& s, const uint32_t k[8], const uint8_t in[8], uint8_t out[8]) {
    uint32_t n1[1] = {Le32(in)}, n2[1] = {Le32(in + 4)};
    const uint32_t* keys[1] = {k};
    EncryptN<1>(s, keys, n1, n2);
    PutLe32(out, n1[0]);
    PutLe32(out + 4, n2[0]);
}

void DecryptBlock(const Tables& s, const uint32_t k[8], const uint8_t in[8], uint8_t out[8]) {
    uint32_t n1 = Le32(in), n2 = Le32(in + 4);
    for (int j = 0; j < 8; j += 2) {
        n2 = Round(s, n2, n1 + k[j]);
        n1 = Round(s, n1, n2 + k[j + 1]);
    }
    for (int r = 0; r < 3; ++r)
        for (int j = 7; j > 0; j -= 2) {
            n2 = Round(s, n2, n1 + k[j]);
            n1 = Round(s, n1, n2 + k[j - 1]);
        }
    PutLe32(out, n2);
    PutLe32(out + 4, n1);
}

// ---- CFB ---------------------------------------------------------------------------------------

void Cfb::Start(const Tables& s, const uint8_t key[32], const uint8_t iv[8], bool meshing) {
    Reset();
    s_ = &s;
    LoadKey(key, k_);
    std::memcpy(iv_, iv, 8);
    unused_ = 0;
    count_ = 0;
    meshing_ = meshing;
}

void Cfb::Reset() {
    Wipe(k_, sizeof k_);
    Wipe(iv_, sizeof iv_);
    unused_ = count_ = 0;
    s_ = nullptr;
}

// After 1024 bytes of keystream under one key: the key becomes the decryption of the constant
// under itself, and the block about to be encrypted is first encrypted under the new key.
void Cfb::Mesh(uint8_t block[8]) {
    uint8_t fresh[32];
    for (int i = 0; i < 4; ++i) DecryptBlock(*s_, k_, kMeshing + 8 * i, fresh + 8 * i);
    LoadKey(fresh, k_);
    Wipe(fresh, sizeof fresh);
    EncryptBlock(*s_, k_, block, block);
    count_ = 0;
}

void Cfb::Keystream(uint8_t block[8]) {
    if (meshing_ && count_ == 1024) Mesh(block);
    EncryptBlock(*s_, k_, block, block);
    count_ += 8;
}

void Cfb::Encrypt(uint8_t* data, size_t n) {
    while (n > 0 && unused_ > 0) {
        uint8_t& r = iv_[8 - unused_--];
        *data = r ^= *data;
        ++data, --n;
    }
    while (n >= 8) {
        Keystream(iv_);
        for (int i = 0; i < 8; ++i) data[i] = iv_[i] ^= data[i];
        data += 8, n -= 8;
    }
    if (n > 0) {
        Keystream(iv_);
        unused_ = 8;
        while (n > 0) {
            uint8_t& r = iv_[8 - unused_--];
            *data = r ^= *data;
            ++data, --n;
        }
    }
}

void Cfb::Decrypt(uint8_t* data, size_t n) {
    while (n > 0 && unused_ > 0) {
        uint8_t& r = iv_[8 - unused_--];
        const uint8_t c = *data;
        *data = r ^ c;
        r = c;
        ++data, --n;
    }
    // Whole blocks: the input of every keystream block is ciphertext already at hand, so four
    // are made at a time within one key's 1024 bytes.
    while (n >= 8) {
        size_t blocks = n / 8;
        if (meshing_) {
            if (count_ == 1024) {
                Keystream(iv_);  // meshes, then encrypts the register
                for (int i = 0; i < 8; ++i) {
                    const uint8_t c = data[i];
                    data[i] = iv_[i] ^ c;
                    iv_[i] = c;
                }
                data += 8, n -= 8;
                continue;
            }
            blocks = std::min(blocks, (1024 - count_) / 8);
        }
        size_t b = 0;
        for (; b + 4 <= blocks; b += 4) {
            uint8_t* p = data + 8 * b;
            uint32_t n1[4] = {Le32(iv_), Le32(p), Le32(p + 8), Le32(p + 16)};
            uint32_t n2[4] = {Le32(iv_ + 4), Le32(p + 4), Le32(p + 12), Le32(p + 20)};
            std::memcpy(iv_, p + 24, 8);
            const uint32_t* keys[4] = {k_, k_, k_, k_};
            EncryptN<4>(*s_, keys, n1, n2);
            for (int q = 0; q < 4; ++q) {
                PutLe32(p + 8 * q, Le32(p + 8 * q) ^ n1[q]);
                PutLe32(p + 8 * q + 4, Le32(p + 8 * q + 4) ^ n2[q]);
            }
        }
        for (; b < blocks; ++b) {
            uint8_t* p = data + 8 * b;
            uint8_t ks[8];
            std::memcpy(ks, iv_, 8);
            EncryptBlock(*s_, k_, ks, ks);
            std::memcpy(iv_, p, 8);
            for (int i = 0; i < 8; ++i) p[i] ^= ks[i];
            Wipe(ks, sizeof ks);
        }
        count_ += 8 * blocks;
        data += 8 * blocks, n -= 8 * blocks;
    }
    if (n > 0) {
        Keystream(iv_);
        unused_ = 8;
        while (n > 0) {
            uint8_t& r = iv_[8 - unused_--];
            const uint8_t c = *data;
            *data = r ^ c;
            r = c;
            ++data, --n;
        }
    }
}

// ---- GOST R 34.11-94 ---------------------------------------------------------------------------

void Gr3411::Init() {
    std::memset(h_, 0, sizeof h_);
    std::memset(sum_, 0, sizeof sum_);
    std::memset(block_, 0, sizeof block_);
    bits_ = 0;
    index_ = 0;
}

namespace {

// The 256-bit values of the hash as four little-endian 64-bit lanes, y1 = lane 0.
struct V256 {
    uint64_t y[4];
};

inline V256 Load256(const uint8_t* b) {
    V256 v;
    std::memcpy(v.y, b, 32);  // the platform is little-endian, as the bytes are
    return v;
}
inline void Store256(const V256& v, uint8_t* b) { std::memcpy(b, v.y, 32); }

// A(Y) = (y1 ^ y2) || y4 || y3 || y2.
inline V256 A(const V256& v) { return V256{{v.y[1], v.y[2], v.y[3], v.y[0] ^ v.y[1]}}; }

// P: byte 4k + i of the key is byte 8i + k of W, so key word k gathers byte k of each lane.
inline void P(const V256& w, uint32_t key[8]) {
#ifdef __SSE2__
    // A 4 x 8 byte transpose: interleave the lanes' bytes, then their byte pairs.
    const __m128i a = _mm_unpacklo_epi8(_mm_cvtsi64_si128((long long)w.y[0]),
                                        _mm_cvtsi64_si128((long long)w.y[1]));
    const __m128i b = _mm_unpacklo_epi8(_mm_cvtsi64_si128((long long)w.y[2]),
                                        _mm_cvtsi64_si128((long long)w.y[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(key), _mm_unpacklo_epi16(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(key + 4), _mm_unpackhi_epi16(a, b));
    return;
#endif
    for (int k = 0; k < 8; ++k) {
        const int s = 8 * k;
        key[k] = uint32_t((w.y[0] >> s) & 0xFF) | uint32_t((w.y[1] >> s) & 0xFF) << 8 |
                 uint32_t((w.y[2] >> s) & 0xFF) << 16 | uint32_t((w.y[3] >> s) & 0xFF) << 24;
    }
}

// psi^count over sixteen 16-bit words, the low word first: each step drops the low word and
// appends the XOR of words 1, 2, 3, 4, 13 and 16 (counting from 1).
inline void Psi(uint16_t* w, int count) {
    uint16_t ring[16 + 64];
    std::memcpy(ring, w, 32);
    for (int i = 0; i < count; ++i)
        ring[16 + i] =
            ring[i] ^ ring[i + 1] ^ ring[i + 2] ^ ring[i + 3] ^ ring[i + 12] ^ ring[i + 15];
    std::memcpy(w, ring + count, 32);
}

constexpr V256 kC3 = {
    {0xFF00FF00FF00FF00ull, 0x00FF00FF00FF00FFull, 0xFF0000FF00FFFF00ull, 0xFF00FFFF000000FFull}};

inline void Add256(uint8_t sum[32], const uint8_t b[32]) {
    V256 s = Load256(sum);
    const V256 m = Load256(b);
    unsigned carry = 0;
    for (int i = 0; i < 4; ++i) {
        const uint64_t t = s.y[i] + m.y[i];
        const unsigned c1 = t < s.y[i];
        s.y[i] = t + carry;
        carry = c1 | (s.y[i] < t);
    }
    Store256(s, sum);
}

}  // namespace

void Gr3411::Compress(const uint8_t m[32]) {
    uint32_t keys[4][8];
    V256 u = Load256(h_), v = Load256(m);
    P(V256{{u.y[0] ^ v.y[0], u.y[1] ^ v.y[1], u.y[2] ^ v.y[2], u.y[3] ^ v.y[3]}}, keys[0]);
    for (int j = 1; j < 4; ++j) {
        u = A(u);
        if (j == 2)
            for (int i = 0; i < 4; ++i) u.y[i] ^= kC3.y[i];
        v = A(A(v));
        P(V256{{u.y[0] ^ v.y[0], u.y[1] ^ v.y[1], u.y[2] ^ v.y[2], u.y[3] ^ v.y[3]}}, keys[j]);
    }
    // s_i = E_{K_i}(h_i), the four at once.
    uint32_t n1[4], n2[4];
    for (int i = 0; i < 4; ++i) n1[i] = Le32(h_ + 8 * i), n2[i] = Le32(h_ + 8 * i + 4);
    const uint32_t* kp[4] = {keys[0], keys[1], keys[2], keys[3]};
    EncryptN<4>(HashCryptoPro(), kp, n1, n2);
    uint32_t s32[8];
    for (int i = 0; i < 4; ++i) s32[2 * i] = n1[i], s32[2 * i + 1] = n2[i];
    // H' = psi^61(H ^ psi(M ^ psi^12(S)))
    uint16_t ws[16], wm[16], wh[16];
    std::memcpy(ws, s32, 32);
    Psi(ws, 12);
    std::memcpy(wm, m, 32);
    for (int i = 0; i < 16; ++i) ws[i] ^= wm[i];
    Psi(ws, 1);
    std::memcpy(wh, h_, 32);
    for (int i = 0; i < 16; ++i) ws[i] ^= wh[i];
    Psi(ws, 61);
    std::memcpy(h_, ws, 32);
}

void Gr3411::Update(const uint8_t* data, size_t n) {
    auto absorb = [this](const uint8_t* b) {
        Compress(b);
        Add256(sum_, b);
        bits_ += 256;
    };
    if (index_ > 0) {
        const size_t take = std::min(n, 32 - index_);
        std::memcpy(block_ + index_, data, take);
        index_ += take, data += take, n -= take;
        if (index_ < 32) return;
        absorb(block_);
        index_ = 0;
    }
    for (; n >= 32; data += 32, n -= 32) absorb(data);
    if (n > 0) {
        std::memcpy(block_, data, n);
        index_ = n;
    }
}

void Gr3411::Digest(uint8_t out[32]) {
    if (index_ > 0) {
        std::memset(block_ + index_, 0, 32 - index_);
        Compress(block_);
        Add256(sum_, block_);
        bits_ += 8 * index_;
    }
    uint8_t length[32] = {};
    for (int i = 0; i < 8; ++i) length[i] = uint8_t(bits_ >> (8 * i));
    Compress(length);
    Compress(sum_);
    std::memcpy(out, h_, 32);
    Init();
}

}  // namespace gostcsp::fast
