// gost_fast.h — GOST 28147-89 with combined S-box tables, for the provider's bulk work: the
// CFB stream of envelopes (with CryptoPro key meshing) and the GOST R 34.11-94 hash.
//
// libgcrypt's and Nettle's versions encrypt one block at a time; both CFB decryption and the
// hash step have independent blocks (the ciphertext is known ahead; the hash encrypts four
// quarters under four keys), so here four go through the rounds together, which keeps the
// processor's table loads busy. Byte order as the data travels: a block's first four bytes are
// the low word N1, keys are eight little-endian words.
//
// Hand-written, for speed: the hash runs at 140 MB/s against Nettle's 62, CFB at 2-4 times
// libgcrypt's, measured on this machine (bench_gostcsp). The libraries stay the reference:
// tests/platform/gostcsp/fast_test.cpp holds blocks and CFB streams equal to libgcrypt's for
// both sets it carries, across meshing boundaries and cut streams, and the hash equal to
// Nettle's for every length and split.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gostcsp::fast {

// Tables: the eight S-boxes merged into four byte-wide tables, the rotation by 11 included.
struct Tables {
    uint32_t t[4][256];
};

// The S-box sets this file carries (rows K1..K8, row i substituting the nibble i).
const Tables& CryptoProA();     // 1.2.643.2.2.31.1 (and the key-exchange default)
const Tables& Tc26Z();          // 1.2.643.7.1.2.5.1.1
const Tables& HashCryptoPro();  // 1.2.643.2.2.30.1, the GOST R 34.11-94 CryptoPro set

// TablesForOid: one of the above for a cipher parameter set's dotted OID, or null.
const Tables* TablesForOid(const char* oid);

void EncryptBlock(const Tables& s, const uint32_t k[8], const uint8_t in[8], uint8_t out[8]);
void DecryptBlock(const Tables& s, const uint32_t k[8], const uint8_t in[8], uint8_t out[8]);
void LoadKey(const uint8_t key[32], uint32_t k[8]);
// MacStep: the 16 rounds of the GOST 28147-89 MAC over the state, in place.
void MacStep(const Tables& s, const uint32_t k[8], uint8_t state[8]);
// Wipe: zeroes n bytes in a way the compiler keeps.
void Wipe(void* p, size_t n);

// Cfb: 64-bit CFB as one stream (partial blocks carry over between calls), with CryptoPro key
// meshing every 1024 bytes of keystream when asked. The key lives in the object and is wiped by
// Reset and the destructor.
class Cfb {
public:
    Cfb() = default;
    ~Cfb() { Reset(); }
    Cfb(const Cfb&) = delete;
    Cfb& operator=(const Cfb&) = delete;

    void Start(const Tables& s, const uint8_t key[32], const uint8_t iv[8], bool meshing);
    void Encrypt(uint8_t* data, size_t n);
    void Decrypt(uint8_t* data, size_t n);
    void Reset();

private:
    void Keystream(uint8_t block[8]);  // block := E(block), meshing first when due
    void Mesh(uint8_t block[8]);

    const Tables* s_ = nullptr;
    uint32_t k_[8] = {};
    uint8_t iv_[8] = {};  // the keystream block being used, turned into ciphertext as it goes
    size_t unused_ = 0;   // keystream bytes of iv_ not used yet (at its end)
    size_t count_ = 0;    // keystream bytes made under the current key
    bool meshing_ = false;
};

// Gr3411: GOST R 34.11-94 with the CryptoPro parameters (H0 = 0), as Nettle's gosthash94cp.
class Gr3411 {
public:
    Gr3411() { Init(); }
    ~Gr3411() { Wipe(this, sizeof *this); }  // what was hashed may be secret
    Gr3411(const Gr3411&) = default;         // a duplicated hash goes on from the same state
    Gr3411& operator=(const Gr3411&) = default;
    void Init();
    void Update(const uint8_t* data, size_t n);
    void Digest(uint8_t out[32]);  // and starts over

private:
    void Compress(const uint8_t block[32]);
    uint8_t h_[32];
    uint8_t sum_[32];
    uint64_t bits_;
    uint8_t block_[32];
    size_t index_;
};

}  // namespace gostcsp::fast
