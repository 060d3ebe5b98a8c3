// gost_kuznyechik.cpp — Kuznyechik over byte-position tables: each of the 16 bytes of a block
// indexes a table of L(S(byte) in that position), so a round is 16 loads and xors. Decryption
// runs the same way in the L^-1 domain (the round keys moved into it once, at SetKey).
#include "gost_kuznyechik.h"

#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "blocks are loaded as stored");

namespace gostcsp {

namespace {

// The substitution Pi of GOST R 34.12-2015 4.1.1.
constexpr uint8_t kPi[256] = {
    0xfc, 0xee, 0xdd, 0x11, 0xcf, 0x6e, 0x31, 0x16, 0xfb, 0xc4, 0xfa, 0xda, 0x23, 0xc5, 0x04, 0x4d,
    0xe9, 0x77, 0xf0, 0xdb, 0x93, 0x2e, 0x99, 0xba, 0x17, 0x36, 0xf1, 0xbb, 0x14, 0xcd, 0x5f, 0xc1,
    0xf9, 0x18, 0x65, 0x5a, 0xe2, 0x5c, 0xef, 0x21, 0x81, 0x1c, 0x3c, 0x42, 0x8b, 0x01, 0x8e, 0x4f,
    0x05, 0x84, 0x02, 0xae, 0xe3, 0x6a, 0x8f, 0xa0, 0x06, 0x0b, 0xed, 0x98, 0x7f, 0xd4, 0xd3, 0x1f,
    0xeb, 0x34, 0x2c, 0x51, 0xea, 0xc8, 0x48, 0xab, 0xf2, 0x2a, 0x68, 0xa2, 0xfd, 0x3a, 0xce, 0xcc,
    0xb5, 0x70, 0x0e, 0x56, 0x08, 0x0c, 0x76, 0x12, 0xbf, 0x72, 0x13, 0x47, 0x9c, 0xb7, 0x5d, 0x87,
    0x15, 0xa1, 0x96, 0x29, 0x10, 0x7b, 0x9a, 0xc7, 0xf3, 0x91, 0x78, 0x6f, 0x9d, 0x9e, 0xb2, 0xb1,
    0x32, 0x75, 0x19, 0x3d, 0xff, 0x35, 0x8a, 0x7e, 0x6d, 0x54, 0xc6, 0x80, 0xc3, 0xbd, 0x0d, 0x57,
    0xdf, 0xf5, 0x24, 0xa9, 0x3e, 0xa8, 0x43, 0xc9, 0xd7, 0x79, 0xd6, 0xf6, 0x7c, 0x22, 0xb9, 0x03,
    0xe0, 0x0f, 0xec, 0xde, 0x7a, 0x94, 0xb0, 0xbc, 0xdc, 0xe8, 0x28, 0x50, 0x4e, 0x33, 0x0a, 0x4a,
    0xa7, 0x97, 0x60, 0x73, 0x1e, 0x00, 0x62, 0x44, 0x1a, 0xb8, 0x38, 0x82, 0x64, 0x9f, 0x26, 0x41,
    0xad, 0x45, 0x46, 0x92, 0x27, 0x5e, 0x55, 0x2f, 0x8c, 0xa3, 0xa5, 0x7d, 0x69, 0xd5, 0x95, 0x3b,
    0x07, 0x58, 0xb3, 0x40, 0x86, 0xac, 0x1d, 0xf7, 0x30, 0x37, 0x6b, 0xe4, 0x88, 0xd9, 0xe7, 0x89,
    0xe1, 0x1b, 0x83, 0x49, 0x4c, 0x3f, 0xf8, 0xfe, 0x8d, 0x53, 0xaa, 0x90, 0xca, 0xd8, 0x85, 0x61,
    0x20, 0x71, 0x67, 0xa4, 0x2d, 0x2b, 0x09, 0x5b, 0xcb, 0x9b, 0x25, 0xd0, 0xbe, 0xe5, 0x6c, 0x52,
    0x59, 0xa6, 0x74, 0xd2, 0xe6, 0xf4, 0xb4, 0xc0, 0xd1, 0x66, 0xaf, 0xc2, 0x39, 0x4b, 0x63, 0xb6,
};

// Two 64-bit lanes the compiler keeps in one vector register.
typedef uint64_t Vec __attribute__((vector_size(16)));

struct Tables {
    Vec t[16][256];   // L(Pi(b) in byte position i)
    Vec ti[16][256];  // L^-1(Pi^-1(b) in byte position i)
    uint8_t pi_inv[256];
    Vec c[32];  // the key schedule's constants C_i = L(Vec128(i))
};

// GF(2^8) modulo x^8 + x^7 + x^6 + x + 1.
uint8_t Mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = uint8_t((a << 1) ^ ((a & 0x80) ? 0xC3 : 0));
        b >>= 1;
    }
    return r;
}

// The linear map's coefficients for bytes 0..15 (byte 0 most significant).
constexpr uint8_t kL[16] = {148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1};

uint8_t Lin(const uint8_t b[16]) {
    uint8_t r = 0;
    for (int j = 0; j < 16; ++j) r ^= Mul(b[j], kL[j]);
    return r;
}

// The reference L and L^-1, used only to build the tables.
void ApplyL(uint8_t b[16]) {
    for (int n = 0; n < 16; ++n) {
        const uint8_t l = Lin(b);
        std::memmove(b + 1, b, 15);
        b[0] = l;
    }
}
void ApplyLInverse(uint8_t b[16]) {
    for (int n = 0; n < 16; ++n) {
        const uint8_t first = b[0];
        std::memmove(b, b + 1, 15);
        b[15] = first;  // l is taken over (a14, ..., a0, a15)
        b[15] = Lin(b);
    }
}

Vec Load(const uint8_t* p) {
    Vec v;
    std::memcpy(&v, p, 16);
    return v;
}
void Store(uint8_t* p, Vec v) { std::memcpy(p, &v, 16); }

const Tables& Get() {
    static const Tables* const tables = [] {
        auto* t = new Tables;
        for (int b = 0; b < 256; ++b) t->pi_inv[kPi[b]] = uint8_t(b);
        for (int i = 0; i < 16; ++i)
            for (int b = 0; b < 256; ++b) {
                uint8_t e[16] = {};
                e[i] = kPi[b];
                ApplyL(e);
                t->t[i][b] = Load(e);
                uint8_t d[16] = {};
                d[i] = t->pi_inv[b];
                ApplyLInverse(d);
                t->ti[i][b] = Load(d);
            }
        for (int i = 0; i < 32; ++i) {
            uint8_t e[16] = {};
            e[15] = uint8_t(i + 1);
            ApplyL(e);
            t->c[i] = Load(e);
        }
        return t;
    }();
    return *tables;
}

inline unsigned Byte(Vec x, int i) { return unsigned(x[i >> 3] >> (8 * (i & 7))) & 0xFF; }

// LS(x): the substitution, then the linear map.
inline Vec LS(const Tables& t, Vec x) {
    const uint64_t lo = x[0], hi = x[1];
    Vec a = t.t[0][lo & 0xFF] ^ t.t[1][(lo >> 8) & 0xFF];
    Vec b = t.t[2][(lo >> 16) & 0xFF] ^ t.t[3][(lo >> 24) & 0xFF];
    a ^= t.t[4][(lo >> 32) & 0xFF] ^ t.t[5][(lo >> 40) & 0xFF];
    b ^= t.t[6][(lo >> 48) & 0xFF] ^ t.t[7][lo >> 56];
    a ^= t.t[8][hi & 0xFF] ^ t.t[9][(hi >> 8) & 0xFF];
    b ^= t.t[10][(hi >> 16) & 0xFF] ^ t.t[11][(hi >> 24) & 0xFF];
    a ^= t.t[12][(hi >> 32) & 0xFF] ^ t.t[13][(hi >> 40) & 0xFF];
    b ^= t.t[14][(hi >> 48) & 0xFF] ^ t.t[15][hi >> 56];
    return a ^ b;
}

// L^-1(S^-1(x)), from the inverse tables.
inline Vec InverseLS(const Tables& t, Vec x) {
    Vec r = t.ti[0][Byte(x, 0)];
    for (int i = 1; i < 16; ++i) r ^= t.ti[i][Byte(x, i)];
    return r;
}

// L^-1(x) alone: the inverse tables undo a substitution put in first.
inline Vec InverseL(const Tables& t, Vec x) {
    Vec r = t.ti[0][kPi[Byte(x, 0)]];
    for (int i = 1; i < 16; ++i) r ^= t.ti[i][kPi[Byte(x, i)]];
    return r;
}

Vec ToVec(const Kuznyechik::Word& w) { return Vec{w.lo, w.hi}; }
Kuznyechik::Word ToWord(Vec v) { return {v[0], v[1]}; }

void WipeBytes(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

// N blocks through the ten round keys together, which keeps the table loads of one block
// from waiting on the previous block's.
template <int N>
inline void EncryptN(const Tables& t, const Vec k[10], const uint8_t* in, uint8_t* out) {
    Vec x[N];
    for (int b = 0; b < N; ++b) x[b] = Load(in + 16 * b) ^ k[0];
    for (int r = 1; r < 10; ++r)
        for (int b = 0; b < N; ++b) x[b] = LS(t, x[b]) ^ k[r];
    for (int b = 0; b < N; ++b) Store(out + 16 * b, x[b]);
}

}  // namespace

Kuznyechik::~Kuznyechik() {
    WipeBytes(enc_, sizeof enc_);
    WipeBytes(dec_, sizeof dec_);
}

void Kuznyechik::SetKey(const uint8_t key[kKeySize]) {
    const Tables& t = Get();
    Vec a1 = Load(key), a0 = Load(key + 16);
    enc_[0] = ToWord(a1);
    enc_[1] = ToWord(a0);
    // Eight Feistel rounds under C_{8i+1}..C_{8i+8} give the next pair of keys.
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) {
            const Vec next = LS(t, a1 ^ t.c[8 * i + j]) ^ a0;
            a0 = a1;
            a1 = next;
        }
        enc_[2 * i + 2] = ToWord(a1);
        enc_[2 * i + 3] = ToWord(a0);
    }
    dec_[0] = enc_[0];
    dec_[9] = enc_[9];
    for (int i = 1; i < 9; ++i) dec_[i] = ToWord(InverseL(t, ToVec(enc_[i])));
    WipeBytes(&a1, sizeof a1);
    WipeBytes(&a0, sizeof a0);
}

void Kuznyechik::EncryptBlock(const uint8_t* in, uint8_t* out) const { EncryptBlocks(in, out, 1); }

void Kuznyechik::EncryptBlocks(const uint8_t* in, uint8_t* out, size_t n) const {
    const Tables& t = Get();
    Vec k[10];
    for (int i = 0; i < 10; ++i) k[i] = ToVec(enc_[i]);
    for (; n >= 4; n -= 4, in += 64, out += 64) EncryptN<4>(t, k, in, out);
    for (; n > 0; --n, in += 16, out += 16) EncryptN<1>(t, k, in, out);
    WipeBytes(k, sizeof k);
}

void Kuznyechik::DecryptBlock(const uint8_t* in, uint8_t* out) const {
    const Tables& t = Get();
    // With y = L^-1(x), a round x -> S^-1(L^-1(x)) ^ K is y -> InverseLS(y) ^ L^-1(K).
    Vec y = InverseL(t, Load(in) ^ ToVec(dec_[9]));
    for (int r = 8; r >= 1; --r) y = InverseLS(t, y) ^ ToVec(dec_[r]);
    uint8_t b[16];
    Store(b, y);
    for (int i = 0; i < 16; ++i) b[i] = t.pi_inv[b[i]];
    Store(out, Load(b) ^ ToVec(dec_[0]));
    WipeBytes(b, sizeof b);
    WipeBytes(&y, sizeof y);
}

std::unique_ptr<BlockCipher> Kuznyechik::Clone() const {
    return std::make_unique<Kuznyechik>(*this);
}

}  // namespace gostcsp
