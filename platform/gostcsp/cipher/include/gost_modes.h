// gost_modes.h — the GOST R 34.13-2015 modes the 2015 envelopes use, on either block cipher:
// CTR and CTR-ACPKM (R 1323565.1.017-2018, RFC 8645), OMAC (the 34.13 MAC, a CMAC), the key
// export KExp15 / KImp15 (R 1323565.1.017-2018), and the content encryption of the envelopes
// OpenSSL's GOST engine makes with -kuznyechik-ctr-acpkm / -magma-ctr-acpkm and their -omac
// forms.
//
// How the engine (3.0.1, sources read 2027-01-02) builds that content, for wiring it in:
// - contentEncryptionAlgorithm 1.2.643.7.1.1.5.2.1 (Kuznyechik) / .5.1.1 (Magma), -omac forms
//   .5.2.2 / .5.1.2; parameters SEQUENCE { ukm OCTET STRING }, ukm = IV (n/2 bytes: 8 for
//   Kuznyechik, 4 for Magma) || seed (8 bytes): 16 or 12 bytes, any other length refused.
// - Plain form: CTR-ACPKM under the content key K with that IV; the seed is unused.
// - -omac form: KDF_TREE_GOSTR3411_2012_256(K, label "kdf tree" (8 bytes, no NUL), seed,
//   64 bytes, R = 1) = K_enc (first 32) || K_mac (last 32). The content is CTR-ACPKM under
//   K_enc; the MAC is plain OMAC under K_mac (not ACPKM-OMAC) over the plaintext, the full
//   block (16 / 8 bytes), encrypted by the same CTR-ACPKM stream continuing right after the
//   content, and carried in the unprotected attribute 1.2.643.7.1.0.6.1.1 as an OCTET STRING.
// - Section sizes: what the engine writes into envelopes is 256 KiB sections for Kuznyechik
//   and 8 KiB for Magma (its CMS parameter code sets them; checked here on 20,000-byte
//   messages: those sizes, and no other, open them). Its own CMS decryption re-keys the
//   cipher after reading the parameters and so falls back to its `enc` sizes, 4 KiB / 1 KiB,
//   which is why it garbles its own envelopes past byte 4,096 / 1,024 (upstream issue 529);
//   `openssl enc -kuznyechik-ctr-acpkm` / `-magma-ctr-acpkm` use 4 KiB / 1 KiB throughout.
//   The section size is therefore a parameter here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "gost_block.h"

namespace gostcsp {

constexpr size_t kKuznyechikCmsSection = 256 * 1024;  // what the engine's envelopes carry
constexpr size_t kMagmaCmsSection = 8 * 1024;
constexpr size_t kKuznyechikSection = 4096;  // the engine's `enc` (and its CMS decryption)
constexpr size_t kMagmaSection = 1024;

// AcpkmNextKey: ACPKM's next section key, E_K(D_1) || ... || E_K(D_J) with D = 80 81 .. 9f
// cut into blocks, from the cipher under the current key.
void AcpkmNextKey(const BlockCipher& cipher, uint8_t next[BlockCipher::kKeySize]);

// Ctr: CTR (section_size 0) or CTR-ACPKM (the key changes by AcpkmNextKey after every
// section_size bytes, the counter going on). The counter block starts as IV || 0..0 (the IV
// half a block) and is incremented as one big-endian number modulo 2^n. One stream across
// calls: a partial block's keystream carries over to the next Update. The key is the mode's
// own copy, wiped by Final and the destructor.
class Ctr {
public:
    Ctr() = default;
    ~Ctr() { Final(); }
    Ctr(const Ctr&) = delete;
    Ctr& operator=(const Ctr&) = delete;

    // Start: false (and not started) unless iv_len is half the block and section_size is 0 or
    // a positive multiple of the block size.
    bool Start(const BlockCipher& cipher, const uint8_t* iv, size_t iv_len, size_t section_size);
    // Update: out = in ^ keystream; in and out may be the same buffer. False before Start.
    bool Update(const uint8_t* in, uint8_t* out, size_t n);
    // Final: ends the stream and wipes its state (CTR keeps nothing back to write).
    void Final();
    bool Started() const { return cipher_ != nullptr; }

private:
    void Refill();  // the next batch of keystream, changing the key at section ends

    static constexpr size_t kBatchBlocks = 16;
    std::unique_ptr<BlockCipher> cipher_;
    size_t block_ = 0;
    size_t section_ = 0;
    size_t in_section_ = 0;  // keystream bytes made under the current key
    uint8_t counter_[BlockCipher::kMaxBlockSize] = {};
    uint8_t stream_[kBatchBlocks * BlockCipher::kMaxBlockSize] = {};
    uint8_t counters_[kBatchBlocks * BlockCipher::kMaxBlockSize] = {};
    size_t stream_len_ = 0;  // keystream bytes in stream_
    size_t used_ = 0;        // of them, used
};

// Omac: the MAC of GOST R 34.13-2015 5.6 (OMAC1 / CMAC) over a stream of any split.
class Omac {
public:
    Omac() = default;
    ~Omac() { Reset(); }
    Omac(const Omac&) = delete;
    Omac& operator=(const Omac&) = delete;

    void Start(const BlockCipher& cipher);
    bool Update(const uint8_t* data, size_t n);  // false before Start
    // Final: the first mac_len bytes of the MAC (1..block size), then wipes; false before
    // Start or for another length.
    bool Final(uint8_t* mac, size_t mac_len);
    void Reset();

private:
    std::unique_ptr<BlockCipher> cipher_;
    size_t block_ = 0;
    uint8_t state_[BlockCipher::kMaxBlockSize] = {};
    uint8_t last_[BlockCipher::kMaxBlockSize] = {};  // the newest block, kept for the key
    size_t last_len_ = 0;
};

// KExp15: out = CTR(K_Exp_ENC, IV; key || OMAC(K_Exp_MAC; IV || key)), key_len + block bytes
// (48 for a Kuznyechik 32-byte key, 40 for Magma). iv_len is half a block. False on a bad
// length (nothing written then).
bool KExp15(CipherKind kind, const uint8_t* key, size_t key_len,
            const uint8_t kexp_mac[BlockCipher::kKeySize],
            const uint8_t kexp_enc[BlockCipher::kKeySize], const uint8_t* iv, size_t iv_len,
            uint8_t* out, size_t out_len);

// KImp15: the key (in_len - block bytes) from KExp15's output when its MAC holds, compared
// in time independent of where it differs; false otherwise, with key zeroed.
bool KImp15(CipherKind kind, const uint8_t* in, size_t in_len,
            const uint8_t kexp_mac[BlockCipher::kKeySize],
            const uint8_t kexp_enc[BlockCipher::kKeySize], const uint8_t* iv, size_t iv_len,
            uint8_t* key, size_t key_len);

// OmacContentKeys: the -omac forms' K_enc and K_mac from the content key and the ukm's seed.
bool OmacContentKeys(const uint8_t cek[BlockCipher::kKeySize], const uint8_t seed[8],
                     uint8_t k_enc[BlockCipher::kKeySize], uint8_t k_mac[BlockCipher::kKeySize]);

// ContentCipher: an envelope's content as the engine's ctr-acpkm forms make it (above),
// streamed: Start with the content key and the ukm of the parameters, Update over the content
// in pieces of any size, then FinalEncrypt for the attribute's encrypted MAC, or FinalDecrypt
// to check it. Without omac the Finals only end the stream (no MAC: FinalDecrypt takes none).
class ContentCipher {
public:
    // UkmSize: the ukm's length for the kind (16 or 12).
    static size_t UkmSize(CipherKind kind);
    // MacSize: the -omac attribute's length for the kind (16 or 8).
    static size_t MacSize(CipherKind kind);

    bool Start(CipherKind kind, const uint8_t cek[BlockCipher::kKeySize], const uint8_t* ukm,
               size_t ukm_len, bool omac, bool encrypt, size_t section_size);
    bool Update(const uint8_t* in, uint8_t* out, size_t n);
    // FinalEncrypt: with omac, writes the encrypted MAC (MacSize bytes) to mac.
    bool FinalEncrypt(uint8_t* mac, size_t mac_len);
    // FinalDecrypt: with omac, true only when the attribute's mac decrypts to the MAC of the
    // plaintext (compared in constant time); without omac, mac_len must be 0.
    bool FinalDecrypt(const uint8_t* mac, size_t mac_len);
    void Reset();

private:
    Ctr ctr_;
    Omac omac_;
    bool use_omac_ = false, encrypt_ = false, started_ = false;
    size_t mac_size_ = 0;
};

}  // namespace gostcsp
