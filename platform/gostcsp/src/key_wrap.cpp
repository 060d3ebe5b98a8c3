// Argon2id and AES-256-GCM through libgcrypt, for keys under a PIN.
#include "key_wrap.h"

#include <gcrypt.h>

#include <cstring>

#include "gost_math.h"

namespace gostcsp {

namespace {

void PutLe32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

void PutText(std::vector<uint8_t>* out, const std::string& text) {
    PutLe32(out, uint32_t(text.size()));
    out->insert(out->end(), text.begin(), text.end());
}

// Cipher: an AES-256-GCM handle in secure memory, closed (and so wiped) on every path.
class Cipher {
public:
    Cipher() {
        if (gcry_cipher_open(&h_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, GCRY_CIPHER_SECURE) !=
            0)
            h_ = nullptr;
    }
    ~Cipher() {
        if (h_) gcry_cipher_close(h_);
    }
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;
    // Start: key, nonce and associated data; false on any failure.
    bool Start(const uint8_t kek[kKekSize], const uint8_t nonce[kNonceSize],
               const std::vector<uint8_t>& ad) {
        return h_ && gcry_cipher_setkey(h_, kek, kKekSize) == 0 &&
               gcry_cipher_setiv(h_, nonce, kNonceSize) == 0 &&
               gcry_cipher_authenticate(h_, ad.data(), ad.size()) == 0;
    }
    gcry_cipher_hd_t get() { return h_; }

private:
    gcry_cipher_hd_t h_ = nullptr;
};

}  // namespace

bool Argon2id(const KdfParams& params, const void* password, size_t password_len, const void* salt,
              size_t salt_len, const void* secret, size_t secret_len, const void* ad, size_t ad_len,
              uint8_t* out, size_t out_len) {
    InitCrypto();
    // Tags over 64 bytes take a path of libgcrypt's Argon2 that was mended only after 1.10.1.
    if (out_len == 0 || out_len > 64) return false;
    const unsigned long param[4] = {out_len, params.t, params.m_kib, params.p};
    gcry_kdf_hd_t hd = nullptr;
    if (gcry_kdf_open(&hd, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, param, 4, password, password_len,
                      salt, salt_len, secret, secret_len, ad, ad_len) != 0)
        return false;
    const bool ok = gcry_kdf_compute(hd, nullptr) == 0 && gcry_kdf_final(hd, out_len, out) == 0;
    gcry_kdf_close(hd);  // wipes its blocks
    if (!ok) SecureZeroMemory(out, out_len);
    return ok;
}

bool KdfParamsAllowed(const KdfParams& params) {
    return params.t >= 1 && params.t <= kMaxKdfPasses && params.p >= 1 &&
           params.p <= kMaxKdfLanes && params.m_kib >= 8 * params.p &&
           params.m_kib <= kMaxKdfMemoryKiB;
}

bool DerivePinKeys(const KdfParams& params, const SecretBuffer& pin, size_t pin_len,
                   const uint8_t salt[kSaltSize], SecretBuffer* keys) {
    if (!KdfParamsAllowed(params) || pin_len > pin.size() || !keys->Allocate(kKekSize + kCheckSize))
        return false;
    // An empty PIN is no PIN: never derived from. libgcrypt wants a password pointer even so.
    if (pin_len == 0 || !Argon2id(params, pin.data(), pin_len, salt, kSaltSize, nullptr, 0, nullptr,
                                  0, keys->data(), keys->size())) {
        keys->Allocate(0);
        return false;
    }
    return true;
}

std::vector<uint8_t> WrapAssociatedData(const std::string& container, uint32_t spec,
                                        const std::string& paramset, const uint8_t* pub,
                                        size_t pub_size, bool gost2012) {
    static const char kLabel[] = "Morvell GOST key wrap 1";
    std::vector<uint8_t> ad(kLabel, kLabel + sizeof(kLabel));  // with its NUL
    PutText(&ad, container);
    PutLe32(&ad, spec);
    PutText(&ad, paramset);
    ad.insert(ad.end(), pub, pub + pub_size);
    // A 2012 key on a CryptoPro curve has a 2001 key's set and size: its algorithm tells them
    // apart.
    if (gost2012) PutText(&ad, "GOST R 34.10-2012");
    return ad;
}

std::vector<uint8_t> WrapAssociatedData(const std::string& container, uint32_t spec,
                                        const std::string& paramset, const uint8_t pub[64]) {
    return WrapAssociatedData(container, spec, paramset, pub, 64, false);
}

bool WrapPrivateKey(const uint8_t kek[kKekSize], const std::vector<uint8_t>& ad,
                    const SecretBuffer& d, uint8_t* wrapped) {
    const size_t n = d.size();
    if (n != kPrivateSize && n != kMaxPrivateSize) return false;
    RandomBytes(wrapped, kNonceSize);
    Cipher c;
    if (!c.Start(kek, wrapped, ad) ||
        gcry_cipher_encrypt(c.get(), wrapped + kNonceSize, n, d.data(), n) != 0 ||
        gcry_cipher_gettag(c.get(), wrapped + kNonceSize + n, kTagSize) != 0) {
        SecureZeroMemory(wrapped, WrappedSize(n));
        return false;
    }
    return true;
}

Unwrap UnwrapPrivateKey(const uint8_t kek[kKekSize], const std::vector<uint8_t>& ad,
                        const uint8_t* wrapped, size_t wrapped_size, SecretBuffer* d) {
    if (wrapped_size != kWrappedSize && wrapped_size != kMaxWrappedSize) return Unwrap::kFailed;
    const size_t n = wrapped_size - kNonceSize - kTagSize;
    if (!d->Allocate(n)) return Unwrap::kFailed;
    Cipher c;
    if (!c.Start(kek, wrapped, ad) ||
        gcry_cipher_decrypt(c.get(), d->data(), n, wrapped + kNonceSize, n) != 0) {
        d->Allocate(0);
        return Unwrap::kFailed;
    }
    const gcry_error_t tag = gcry_cipher_checktag(c.get(), wrapped + kNonceSize + n, kTagSize);
    if (tag != 0) {
        d->Allocate(0);  // wiped: nothing of an unauthenticated key is kept
        return gcry_err_code(tag) == GPG_ERR_CHECKSUM ? Unwrap::kMismatch : Unwrap::kFailed;
    }
    return Unwrap::kOk;
}

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    volatile uint8_t diff = 0;  // no early exit
    for (size_t i = 0; i < n; ++i) diff = uint8_t(diff | (a[i] ^ b[i]));
    return diff == 0;
}

}  // namespace gostcsp
