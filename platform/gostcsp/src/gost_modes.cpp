// gost_modes.cpp — CTR / CTR-ACPKM, OMAC, KExp15 / KImp15 and the 2015 envelope content.
#include "gost_modes.h"

#include <algorithm>
#include <cstring>

#include "gost_kdf.h"
#include "gost_kuznyechik.h"
#include "gost_magma.h"

namespace gostcsp {

namespace {

void WipeBytes(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

// SameBytes: equality in time independent of where the bytes differ.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff = uint8_t(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// ACPKM's constant D (R 1323565.1.017-2018 4.1): the bytes 80 .. 9f.
constexpr uint8_t kAcpkmD[32] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a,
                                 0x8b, 0x8c, 0x8d, 0x8e, 0x8f, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95,
                                 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f};

void Increment(uint8_t* counter, size_t n) {
    for (size_t i = n; i-- > 0;)
        if (++counter[i] != 0) break;
}

// Doubling in GF(2^n) for OMAC's subkeys: x^128 + x^7 + x^2 + x + 1, x^64 + x^4 + x^3 + x + 1.
void Double(uint8_t* v, size_t n) {
    if (n != 8 && n != 16) return;
    const uint8_t carry = v[0] >> 7;
    for (size_t i = 0; i + 1 < n; ++i) v[i] = uint8_t(v[i] << 1 | v[i + 1] >> 7);
    v[n - 1] = uint8_t(v[n - 1] << 1);
    v[n - 1] ^= uint8_t((0 - carry) & (n == 16 ? 0x87 : 0x1b));
}

constexpr size_t kMaxWrappedKey = 64;

size_t BlockOf(CipherKind kind) { return kind == CipherKind::kKuznyechik ? 16 : 8; }

}  // namespace

std::unique_ptr<BlockCipher> NewCipher(CipherKind kind, const uint8_t key[BlockCipher::kKeySize]) {
    if (kind == CipherKind::kKuznyechik) return std::make_unique<Kuznyechik>(key);
    return std::make_unique<Magma>(key);
}

void AcpkmNextKey(const BlockCipher& cipher, uint8_t next[BlockCipher::kKeySize]) {
    const size_t b = cipher.BlockSize();
    for (size_t i = 0; i < BlockCipher::kKeySize; i += b)
        cipher.EncryptBlock(kAcpkmD + i, next + i);
}

// ---- CTR / CTR-ACPKM ------------------------------------------------------------------------

bool Ctr::Start(const BlockCipher& cipher, const uint8_t* iv, size_t iv_len, size_t section_size) {
    Final();
    const size_t b = cipher.BlockSize();
    if (iv == nullptr || iv_len != b / 2 || section_size % b != 0) return false;
    cipher_ = cipher.Clone();
    block_ = b;
    section_ = section_size;
    in_section_ = 0;
    std::memset(counter_, 0, sizeof counter_);
    std::memcpy(counter_, iv, iv_len);
    stream_len_ = used_ = 0;
    return true;
}

void Ctr::Refill() {
    if (section_ != 0 && in_section_ == section_) {
        uint8_t key[BlockCipher::kKeySize];
        AcpkmNextKey(*cipher_, key);
        cipher_->SetKey(key);
        WipeBytes(key, sizeof key);
        in_section_ = 0;
    }
    size_t blocks = kBatchBlocks;
    if (section_ != 0) blocks = std::min(blocks, (section_ - in_section_) / block_);
    for (size_t i = 0; i < blocks; ++i) {
        std::memcpy(counters_ + i * block_, counter_, block_);
        Increment(counter_, block_);
    }
    cipher_->EncryptBlocks(counters_, stream_, blocks);
    stream_len_ = blocks * block_;
    used_ = 0;
    in_section_ += stream_len_;
}

bool Ctr::Update(const uint8_t* in, uint8_t* out, size_t n) {
    if (!cipher_) return false;
    if (n != 0 && (in == nullptr || out == nullptr)) return false;
    while (n > 0) {
        if (used_ == stream_len_) Refill();
        const size_t take = std::min(n, stream_len_ - used_);
        const uint8_t* ks = stream_ + used_;
        for (size_t i = 0; i < take; ++i) out[i] = in[i] ^ ks[i];
        used_ += take;
        in += take;
        out += take;
        n -= take;
    }
    return true;
}

void Ctr::Final() {
    cipher_.reset();  // the cipher wipes its round keys
    WipeBytes(counter_, sizeof counter_);
    WipeBytes(stream_, sizeof stream_);
    WipeBytes(counters_, sizeof counters_);
    stream_len_ = used_ = in_section_ = 0;
}

// ---- OMAC -----------------------------------------------------------------------------------

void Omac::Start(const BlockCipher& cipher) {
    Reset();
    cipher_ = cipher.Clone();
    block_ = cipher.BlockSize();
}

bool Omac::Update(const uint8_t* data, size_t n) {
    if (!cipher_) return false;
    if (n != 0 && data == nullptr) return false;
    while (n > 0) {
        // A full block is folded in only once more data shows it is not the last.
        if (last_len_ == block_) {
            for (size_t i = 0; i < block_; ++i) state_[i] ^= last_[i];
            cipher_->EncryptBlock(state_, state_);
            last_len_ = 0;
        }
        const size_t take = std::min(n, block_ - last_len_);
        std::memcpy(last_ + last_len_, data, take);
        last_len_ += take;
        data += take;
        n -= take;
    }
    return true;
}

bool Omac::Final(uint8_t* mac, size_t mac_len) {
    if (!cipher_ || mac == nullptr || mac_len == 0 || mac_len > block_) return false;
    uint8_t k[BlockCipher::kMaxBlockSize] = {};
    cipher_->EncryptBlock(k, k);
    Double(k, block_);  // K1
    if (last_len_ < block_) {
        Double(k, block_);  // K2, for a padded block
        last_[last_len_] = 0x80;
        std::memset(last_ + last_len_ + 1, 0, block_ - last_len_ - 1);
    }
    for (size_t i = 0; i < block_; ++i) state_[i] ^= last_[i] ^ k[i];
    cipher_->EncryptBlock(state_, state_);
    std::memcpy(mac, state_, mac_len);
    WipeBytes(k, sizeof k);
    Reset();
    return true;
}

void Omac::Reset() {
    cipher_.reset();
    WipeBytes(state_, sizeof state_);
    WipeBytes(last_, sizeof last_);
    last_len_ = 0;
}

// ---- KExp15 / KImp15 ------------------------------------------------------------------------

bool KExp15(CipherKind kind, const uint8_t* key, size_t key_len,
            const uint8_t kexp_mac[BlockCipher::kKeySize],
            const uint8_t kexp_enc[BlockCipher::kKeySize], const uint8_t* iv, size_t iv_len,
            uint8_t* out, size_t out_len) {
    const size_t b = BlockOf(kind);
    if (key == nullptr || key_len == 0 || key_len > kMaxWrappedKey || kexp_mac == nullptr ||
        kexp_enc == nullptr || iv == nullptr || iv_len != b / 2 || out == nullptr ||
        out_len != key_len + b)
        return false;
    uint8_t buf[kMaxWrappedKey + BlockCipher::kMaxBlockSize];
    std::memcpy(buf, key, key_len);
    Omac omac;
    omac.Start(*NewCipher(kind, kexp_mac));
    omac.Update(iv, iv_len);
    omac.Update(key, key_len);
    omac.Final(buf + key_len, b);
    Ctr ctr;
    const bool ok =
        ctr.Start(*NewCipher(kind, kexp_enc), iv, iv_len, 0) && ctr.Update(buf, out, key_len + b);
    WipeBytes(buf, sizeof buf);
    return ok;
}

bool KImp15(CipherKind kind, const uint8_t* in, size_t in_len,
            const uint8_t kexp_mac[BlockCipher::kKeySize],
            const uint8_t kexp_enc[BlockCipher::kKeySize], const uint8_t* iv, size_t iv_len,
            uint8_t* key, size_t key_len) {
    const size_t b = BlockOf(kind);
    if (key == nullptr) return false;
    if (in == nullptr || kexp_mac == nullptr || kexp_enc == nullptr || iv == nullptr ||
        iv_len != b / 2 || key_len == 0 || key_len > kMaxWrappedKey || in_len != key_len + b) {
        if (key_len <= kMaxWrappedKey) std::memset(key, 0, key_len);
        return false;
    }
    uint8_t buf[kMaxWrappedKey + BlockCipher::kMaxBlockSize];
    uint8_t mac[BlockCipher::kMaxBlockSize];
    Ctr ctr;
    bool ok = ctr.Start(*NewCipher(kind, kexp_enc), iv, iv_len, 0) && ctr.Update(in, buf, in_len);
    Omac omac;
    omac.Start(*NewCipher(kind, kexp_mac));
    omac.Update(iv, iv_len);
    omac.Update(buf, key_len);
    omac.Final(mac, b);
    ok = SameBytes(mac, buf + key_len, b) && ok;
    if (ok)
        std::memcpy(key, buf, key_len);
    else
        std::memset(key, 0, key_len);
    WipeBytes(buf, sizeof buf);
    WipeBytes(mac, sizeof mac);
    return ok;
}

// ---- The 2015 envelope content -------------------------------------------------------------

bool OmacContentKeys(const uint8_t cek[BlockCipher::kKeySize], const uint8_t seed[8],
                     uint8_t k_enc[BlockCipher::kKeySize], uint8_t k_mac[BlockCipher::kKeySize]) {
    static const uint8_t kLabel[] = {'k', 'd', 'f', ' ', 't', 'r', 'e', 'e'};
    if (cek == nullptr || seed == nullptr || k_enc == nullptr || k_mac == nullptr) return false;
    uint8_t keys[2 * BlockCipher::kKeySize];
    const bool ok =
        KdfTree256(cek, BlockCipher::kKeySize, kLabel, sizeof kLabel, seed, 8, keys, sizeof keys);
    std::memcpy(k_enc, keys, BlockCipher::kKeySize);
    std::memcpy(k_mac, keys + BlockCipher::kKeySize, BlockCipher::kKeySize);
    WipeBytes(keys, sizeof keys);
    return ok;
}

size_t ContentCipher::UkmSize(CipherKind kind) { return BlockOf(kind) / 2 + 8; }
size_t ContentCipher::MacSize(CipherKind kind) { return BlockOf(kind); }

bool ContentCipher::Start(CipherKind kind, const uint8_t cek[BlockCipher::kKeySize],
                          const uint8_t* ukm, size_t ukm_len, bool omac, bool encrypt,
                          size_t section_size) {
    Reset();
    if (cek == nullptr || ukm == nullptr || ukm_len != UkmSize(kind)) return false;
    const size_t iv_len = BlockOf(kind) / 2;
    bool ok;
    if (omac) {
        uint8_t k_enc[BlockCipher::kKeySize], k_mac[BlockCipher::kKeySize];
        ok = OmacContentKeys(cek, ukm + iv_len, k_enc, k_mac) &&
             ctr_.Start(*NewCipher(kind, k_enc), ukm, iv_len, section_size);
        if (ok) omac_.Start(*NewCipher(kind, k_mac));
        WipeBytes(k_enc, sizeof k_enc);
        WipeBytes(k_mac, sizeof k_mac);
    } else {
        ok = ctr_.Start(*NewCipher(kind, cek), ukm, iv_len, section_size);
    }
    if (!ok) {
        Reset();
        return false;
    }
    use_omac_ = omac;
    encrypt_ = encrypt;
    mac_size_ = MacSize(kind);
    started_ = true;
    return true;
}

bool ContentCipher::Update(const uint8_t* in, uint8_t* out, size_t n) {
    if (!started_) return false;
    // The MAC is over the plaintext: before encryption, after decryption (in may be out).
    if (use_omac_ && encrypt_ && !omac_.Update(in, n)) return false;
    if (!ctr_.Update(in, out, n)) return false;
    if (use_omac_ && !encrypt_ && !omac_.Update(out, n)) return false;
    return true;
}

bool ContentCipher::FinalEncrypt(uint8_t* mac, size_t mac_len) {
    bool ok = started_ && encrypt_;
    if (ok && use_omac_) {
        uint8_t tag[BlockCipher::kMaxBlockSize];
        ok = mac != nullptr && mac_len == mac_size_ && omac_.Final(tag, mac_size_) &&
             ctr_.Update(tag, mac, mac_size_);
        WipeBytes(tag, sizeof tag);
    } else if (ok) {
        ok = mac_len == 0;
    }
    Reset();
    return ok;
}

bool ContentCipher::FinalDecrypt(const uint8_t* mac, size_t mac_len) {
    bool ok = started_ && !encrypt_;
    if (ok && use_omac_) {
        uint8_t expected[BlockCipher::kMaxBlockSize], tag[BlockCipher::kMaxBlockSize];
        ok = mac != nullptr && mac_len == mac_size_ && ctr_.Update(mac, expected, mac_size_) &&
             omac_.Final(tag, mac_size_);
        ok = ok && SameBytes(expected, tag, mac_size_);
        WipeBytes(expected, sizeof expected);
        WipeBytes(tag, sizeof tag);
    } else if (ok) {
        ok = mac_len == 0;
    }
    Reset();
    return ok;
}

void ContentCipher::Reset() {
    ctr_.Final();
    omac_.Reset();
    use_omac_ = encrypt_ = started_ = false;
    mac_size_ = 0;
}

}  // namespace gostcsp
