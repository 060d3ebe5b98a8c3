// GOST 28147-89 modes, MAC and key wraps on libgcrypt.
#include "gost_cipher.h"

#include <cstring>
#include <new>

namespace gostcsp {

namespace {

const CipherParamSet kCiphers[] = {
    {"1.2.643.2.2.31.1", {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x01}, 9, true},
    {"1.2.643.2.2.31.0", {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x00}, 9, false},
    {"1.2.643.2.2.31.2", {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x02}, 9, true},
    {"1.2.643.2.2.31.3", {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x03}, 9, true},
    {"1.2.643.2.2.31.4", {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x04}, 9, true},
    {"1.2.643.7.1.2.5.1.1",
     {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01},
     11,
     true},
};

// Open: a cipher handle with the set's S-box and the key; in secure memory when libgcrypt has
// room (its state is wiped on close either way). Null on failure.
gcry_cipher_hd_t Open(int algo, int mode, const uint8_t* key, const CipherParamSet& set) {
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, algo, mode, GCRY_CIPHER_SECURE) != 0 &&
        gcry_cipher_open(&h, algo, mode, 0) != 0)
        return nullptr;
    // Without an S-box libgcrypt falls back to the hash's test S-box: set it before the key.
    if (gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(set.oid), 0) != 0 ||
        gcry_cipher_setkey(h, key, 32) != 0) {
        gcry_cipher_close(h);
        return nullptr;
    }
    return h;
}

bool Ecb(bool encrypt, const uint8_t* key, const CipherParamSet& set, const uint8_t* in,
         uint8_t* out, size_t n) {
    if (const fast::Tables* t = fast::TablesForOid(set.oid); t && n % 8 == 0) {
        uint32_t k[8];
        fast::LoadKey(key, k);
        for (size_t i = 0; i < n; i += 8)
            encrypt ? fast::EncryptBlock(*t, k, in + i, out + i)
                    : fast::DecryptBlock(*t, k, in + i, out + i);
        fast::Wipe(k, sizeof k);
        return true;
    }
    gcry_cipher_hd_t h = Open(GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, key, set);
    if (!h) return false;
    bool ok = (encrypt ? gcry_cipher_encrypt(h, out, n, in, n)
                       : gcry_cipher_decrypt(h, out, n, in, n)) == 0;
    gcry_cipher_close(h);
    return ok;
}

DWORD Le32(const uint8_t* p) {
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}

}  // namespace

const CipherParamSet* CipherByOid(const char* oid, size_t length) {
    for (const CipherParamSet& c : kCiphers)
        if (std::strlen(c.oid) == length && std::memcmp(c.oid, oid, length) == 0) return &c;
    return nullptr;
}

const CipherParamSet* CipherByDer(const uint8_t* der, size_t size) {
    for (const CipherParamSet& c : kCiphers)
        if (c.der_size == size && std::memcmp(c.der, der, size) == 0) return &c;
    return nullptr;
}

const CipherParamSet& DefaultCipher() { return kCiphers[0]; }

bool CfbStream::Start(const uint8_t* key, const uint8_t iv[8], const CipherParamSet& set) {
    Close();
    if (const fast::Tables* tables = fast::TablesForOid(set.oid)) {
        void* room = gcry_malloc_secure(sizeof(fast::Cfb));
        if (room == nullptr) room = gcry_malloc(sizeof(fast::Cfb));
        if (room == nullptr) return false;
        fast_ = new (room) fast::Cfb;
        fast_->Start(*tables, key, iv, set.meshing);
        return true;
    }
    h_ = Open(set.meshing ? GCRY_CIPHER_GOST28147_MESH : GCRY_CIPHER_GOST28147,
              GCRY_CIPHER_MODE_CFB, key, set);
    if (h_ && gcry_cipher_setiv(h_, iv, 8) != 0) Close();
    return h_ != nullptr;
}

bool CfbStream::Encrypt(uint8_t* data, size_t n) {
    if (fast_) {
        fast_->Encrypt(data, n);
        return true;
    }
    return h_ && (n == 0 || gcry_cipher_encrypt(h_, data, n, nullptr, 0) == 0);
}

bool CfbStream::Decrypt(uint8_t* data, size_t n) {
    if (fast_) {
        fast_->Decrypt(data, n);
        return true;
    }
    return h_ && (n == 0 || gcry_cipher_decrypt(h_, data, n, nullptr, 0) == 0);
}

void CfbStream::Close() {
    if (h_) gcry_cipher_close(h_);
    h_ = nullptr;
    if (fast_) {
        fast_->~Cfb();  // wipes the key and the register
        gcry_free(fast_);
    }
    fast_ = nullptr;
}

bool Imit(const uint8_t* key, const CipherParamSet& set, const uint8_t iv[8], const uint8_t* data,
          size_t n, uint8_t mac[4]) {
    // Whole blocks, two at least (the key wraps): our tables; anything else, libgcrypt's rules.
    if (const fast::Tables* t = fast::TablesForOid(set.oid); t && n >= 16 && n % 8 == 0) {
        uint32_t k[8];
        uint8_t state[8];
        fast::LoadKey(key, k);
        std::memcpy(state, iv, 8);
        for (size_t i = 0; i < n; i += 8) {
            for (int b = 0; b < 8; ++b) state[b] ^= data[i + b];
            fast::MacStep(*t, k, state);
        }
        std::memcpy(mac, state, 4);
        fast::Wipe(k, sizeof k);
        fast::Wipe(state, sizeof state);
        return true;
    }
    gcry_mac_hd_t h = nullptr;
    if (gcry_mac_open(&h, GCRY_MAC_GOST28147_IMIT, GCRY_MAC_FLAG_SECURE, nullptr) != 0 &&
        gcry_mac_open(&h, GCRY_MAC_GOST28147_IMIT, 0, nullptr) != 0)
        return false;
    size_t length = 4;
    bool ok =
        gcry_mac_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(set.oid), std::strlen(set.oid)) == 0 &&
        gcry_mac_setkey(h, key, 32) == 0 && gcry_mac_setiv(h, iv, 8) == 0 &&
        gcry_mac_write(h, data, n) == 0 && gcry_mac_read(h, mac, &length) == 0 && length == 4;
    gcry_mac_close(h);
    return ok;
}

bool Diversify(const uint8_t* kek, const uint8_t ukm[8], const CipherParamSet& set, uint8_t* out) {
    SecretBuffer k(32), next(32);
    if (k.size() != 32 || next.size() != 32) return false;
    std::memcpy(k.data(), kek, 32);
    for (int i = 0; i < 8; ++i) {
        // S1 sums the words whose bit is set in ukm[i], S2 the others, both mod 2^32.
        DWORD s1 = 0, s2 = 0;
        for (int j = 0; j < 8; ++j) {
            DWORD w = Le32(k.data() + 4 * j);
            if ((ukm[i] >> j) & 1)
                s1 += w;
            else
                s2 += w;
        }
        uint8_t iv[8];
        for (int b = 0; b < 4; ++b) {
            iv[b] = uint8_t(s1 >> (8 * b));
            iv[4 + b] = uint8_t(s2 >> (8 * b));
        }
        WipeOnExit wipe(iv, sizeof(iv));
        if (const fast::Tables* t = fast::TablesForOid(set.oid)) {
            fast::Cfb cfb;
            cfb.Start(*t, k.data(), iv, false);
            std::memcpy(next.data(), k.data(), 32);
            cfb.Encrypt(next.data(), 32);
            std::memcpy(k.data(), next.data(), 32);
            continue;
        }
        gcry_cipher_hd_t h = Open(GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_CFB, k.data(), set);
        if (!h) return false;
        bool ok = gcry_cipher_setiv(h, iv, 8) == 0 &&
                  gcry_cipher_encrypt(h, next.data(), 32, k.data(), 32) == 0;
        gcry_cipher_close(h);
        if (!ok) return false;
        std::memcpy(k.data(), next.data(), 32);
    }
    std::memcpy(out, k.data(), 32);
    return true;
}

bool WrapKey(bool cryptopro, const uint8_t* kek, const uint8_t ukm[8], const CipherParamSet& set,
             const uint8_t* cek, uint8_t enc[32], uint8_t mac[4]) {
    SecretBuffer k(32);
    if (k.size() != 32) return false;
    if (cryptopro) {
        if (!Diversify(kek, ukm, set, k.data())) return false;
    } else {
        std::memcpy(k.data(), kek, 32);
    }
    return Imit(k.data(), set, ukm, cek, 32, mac) && Ecb(true, k.data(), set, cek, enc, 32);
}

Unwrapped UnwrapKey(bool cryptopro, const uint8_t* kek, const uint8_t ukm[8],
                    const CipherParamSet& set, const uint8_t enc[32], const uint8_t mac[4],
                    uint8_t* cek) {
    SecretBuffer k(32);
    uint8_t expected[4];
    if (k.size() != 32) return Unwrapped::kFailed;
    bool ok =
        cryptopro ? Diversify(kek, ukm, set, k.data()) : (std::memcpy(k.data(), kek, 32), true);
    ok = ok && Ecb(false, k.data(), set, enc, cek, 32) &&
         Imit(k.data(), set, ukm, cek, 32, expected);
    if (!ok) {
        SecureZeroMemory(cek, 32);
        return Unwrapped::kFailed;
    }
    // Compared without an early exit: the time says nothing about where they differ.
    uint8_t diff = 0;
    for (int i = 0; i < 4; ++i) diff |= uint8_t(expected[i] ^ mac[i]);
    if (diff != 0) {
        SecureZeroMemory(cek, 32);
        return Unwrapped::kBadMac;
    }
    return Unwrapped::kOk;
}

}  // namespace gostcsp
