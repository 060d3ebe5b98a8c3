// gost_keys.h — the RFC 4490 / 4491 example keys and values, blob builders, and a fixture that
// holds the RFC 4491 key in a real container, so tests can bring known GOST 28147-89 keys into
// the provider the way a recipient does: wrapped under a KEK.
//
// Values: RFC 4491 4.2 (the key), RFC 4490 9.2 / 9.3 (the KARI and KTRI examples), as
// decrypted in interop-notes 6.4 and checked there with OpenSSL and libgcrypt.
#pragma once

#include <gcrypt.h>

#include <functional>

#include "provider_sandbox.h"

namespace provider_test {

inline const char kParamSet311[] = "1.2.643.2.2.31.1";
inline const char kOid311[] = "06072a850302021f01";
inline const char kOidZ[] = "06092a8503070102050101";

// The RFC 4491 key on CryptoPro-XchA: d (big-endian) and LE(x) ‖ LE(y).
inline const char kRfcD[] = "0B293BE050D0082BDAE785631A6BAB68F35B42786D6DDA56AFAF169891040F77";
inline const char kRfcPublic[] =
    "8495687560021a407508cd138c31892cfde505037a435cf46d2b0fe74f327e57"
    "8febcc16b9958803d09a7c85ae0fe48deaa6bb7e56c7cbb0df0f66bccaea1a60";

// RFC 4490 9.3, key transport: the sender's ephemeral key (LE(x) ‖ LE(y)), UKM and results.
inline const char kKtriEphemeral[] =
    "4d2b2f3390e6dca3dd552acddfe0effb31f7737e4effbf78898a2bc3cd319404"
    "4b0e6048961fdbc75d126fdab2408a77b5bdeaf2ec34cb239f9b8bdd9e12c0f6";
inline const char kKtriUkm[] = "9795e32c2bad2b0c";
inline const char kKtriKek[] = "f93c14da5cef67bedd6ae3a00ee78e96ff458d4cce885b745450e754630d6f57";
inline const char kKtriCek[] = "7b55d0df8e709b26acb15807a6379ad866139e232c37a6eb67be5aff120a0827";
inline const char kKtriEnc[] = "6a2fa8210695689f9fe447aa9ecb61152b7e4160bc5d8dfbf53d281b189af975";
inline const char kKtriMac[] = "366d98b7";
inline const char kKtriIv[] = "bc108b1f0bff3429";
inline const char kKtriContent[] = "aa8e721dee4fb32ee30fa137";

// RFC 4490 9.2, key agreement with the None key wrap.
inline const char kKariOriginator[] =
    "b35539f46781972ba5c4d9841f27fb81ed0832e69ad4f20078b8ff8364ead21d"
    "b0783c7dfe03c1f406e43bcc16b9c5f6f619371c17b8a0aac7d1a194b3a53620";
inline const char kKariUkm[] = "2ff0f6d1864b328a";
inline const char kKariEnc[] = "16a31ce7ce4ee90df1ec746904681ec79f3aedb83b1f1d4a7ef9a5d9cb19d5e8";
inline const char kKariMac[] = "93fd867e";
inline const char kKariIv[] = "b735e17a0735a21d";
inline const char kKariContent[] = "39b18af4bfa9e26525b655c9";

inline std::vector<BYTE> Cat(std::initializer_list<std::vector<BYTE>> parts) {
    std::vector<BYTE> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::vector<BYTE> Le32Bytes(DWORD v) {
    return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
}

// PrivateKeyBlob: the PRIVATEKEYBLOB of wincrypt_provider.h for d given big-endian.
inline std::vector<BYTE> PrivateKeyBlob(ALG_ID alg, const std::string& params,
                                        const std::string& d_be) {
    return Cat({{PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0},
                Le32Bytes(alg),
                Le32Bytes(GR3410_2001_PRIVATEKEY_MAGIC),
                Le32Bytes(512),
                Hex(params),
                Reversed(Hex(d_be))});
}

// SimpleBlob: the SIMPLEBLOB of wincrypt_provider.h.
inline std::vector<BYTE> SimpleBlob(ALG_ID wrap, const std::string& ukm, const std::string& enc,
                                    const std::string& mac, const std::string& wrap_oid = kOid311,
                                    const std::string& content_oid = kOid311) {
    return Cat({{SIMPLEBLOB, CUR_BLOB_VERSION, 0, 0},
                Le32Bytes(CALG_G28147),
                Le32Bytes(G28147_SIMPLEBLOB_MAGIC),
                Le32Bytes(wrap),
                Hex(ukm),
                Hex(enc),
                Hex(mac),
                Hex(wrap_oid),
                Hex(content_oid)});
}

// Reference GOST 28147-89 in the test, on libgcrypt directly: one mode, S-box by OID.
inline std::vector<BYTE> Gost28147(int algo, int mode, const std::vector<BYTE>& key,
                                   const char* sbox, const std::vector<BYTE>& iv,
                                   std::vector<BYTE> data, bool encrypt = true) {
    gcry_cipher_hd_t h = nullptr;
    EXPECT_EQ(gcry_cipher_open(&h, algo, mode, 0), 0u);
    EXPECT_EQ(gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(sbox), 0), 0u);
    EXPECT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
    if (!iv.empty()) {
        EXPECT_EQ(gcry_cipher_setiv(h, iv.data(), iv.size()), 0u);
    }
    gcry_error_t rc = encrypt ? gcry_cipher_encrypt(h, data.data(), data.size(), nullptr, 0)
                              : gcry_cipher_decrypt(h, data.data(), data.size(), nullptr, 0);
    EXPECT_EQ(rc, 0u);
    gcry_cipher_close(h);
    return data;
}

inline std::vector<BYTE> Imit(const std::vector<BYTE>& key, const char* sbox,
                              const std::vector<BYTE>& iv, const std::vector<BYTE>& data) {
    gcry_mac_hd_t h = nullptr;
    EXPECT_EQ(gcry_mac_open(&h, GCRY_MAC_GOST28147_IMIT, 0, nullptr), 0u);
    EXPECT_EQ(gcry_mac_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(sbox), strlen(sbox)), 0u);
    EXPECT_EQ(gcry_mac_setkey(h, key.data(), key.size()), 0u);
    EXPECT_EQ(gcry_mac_setiv(h, iv.data(), iv.size()), 0u);
    EXPECT_EQ(gcry_mac_write(h, data.data(), data.size()), 0u);
    std::vector<BYTE> mac(4);
    size_t n = mac.size();
    EXPECT_EQ(gcry_mac_read(h, mac.data(), &n), 0u);
    gcry_mac_close(h);
    return mac;
}

// NoneWrapBlob: `cek` wrapped the RFC 4357 6.1 way under a KEK the test knows.
inline std::vector<BYTE> NoneWrapBlob(const std::vector<BYTE>& kek, const std::string& ukm,
                                      const std::vector<BYTE>& cek,
                                      const std::string& content_oid = kOid311) {
    std::vector<BYTE> enc =
        Gost28147(GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, kek, kParamSet311, {}, cek);
    std::vector<BYTE> mac = Imit(kek, kParamSet311, Hex(ukm), cek);
    return SimpleBlob(CALG_SIMPLE_EXPORT, ukm, ToHex(enc), ToHex(mac), kOid311, content_oid);
}

// Key parameters through the API.
inline std::vector<BYTE> KeyParam(HCRYPTKEY key, DWORD param) {
    DWORD size = 0;
    if (!CryptGetKeyParam(key, param, nullptr, &size, 0)) return {};
    std::vector<BYTE> out(size);
    if (!CryptGetKeyParam(key, param, out.data(), &size, 0)) return {};
    out.resize(size);
    return out;
}

inline BOOL SetText(HCRYPTKEY key, DWORD param, const char* text) {
    return CryptSetKeyParam(key, param, reinterpret_cast<const BYTE*>(text), 0);
}

inline std::vector<BYTE> Export(HCRYPTKEY key, HCRYPTKEY exp, DWORD type) {
    DWORD size = 0;
    if (!CryptExportKey(key, exp, type, 0, nullptr, &size)) return {};
    std::vector<BYTE> out(size);
    if (!CryptExportKey(key, exp, type, 0, out.data(), &size)) return {};
    out.resize(size);
    return out;
}

// Encrypt / Decrypt: one call with Final; the data comes back changed in place.
inline std::vector<BYTE> Encrypt(HCRYPTKEY key, std::vector<BYTE> data, BOOL final = TRUE) {
    DWORD n = DWORD(data.size());
    EXPECT_TRUE(CryptEncrypt(key, 0, final, 0, data.empty() ? nullptr : data.data(), &n, n))
        << std::hex << GetLastError();
    EXPECT_EQ(n, data.size());
    return data;
}
inline std::vector<BYTE> Decrypt(HCRYPTKEY key, std::vector<BYTE> data, BOOL final = TRUE) {
    DWORD n = DWORD(data.size());
    EXPECT_TRUE(CryptDecrypt(key, 0, final, 0, data.data(), &n)) << std::hex << GetLastError();
    EXPECT_EQ(n, data.size());
    return data;
}

// RfcRecipient: the RFC 4491 key imported into container "rfc4491" of a throw-away profile;
// KnownKey brings in any 32-byte key, wrapped under the 9.3 KEK with the None wrap.
class RfcRecipient : public Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        prov_ = Acquire(u"rfc4491", CRYPT_NEWKEYSET);
        ASSERT_NE(prov_, 0u);
        std::vector<BYTE> blob = PrivateKeyBlob(CALG_DH_EL_SF, kParamsXchA, kRfcD);
        ASSERT_TRUE(CryptImportKey(prov_, blob.data(), DWORD(blob.size()), 0, 0, &exchange_))
            << std::hex << GetLastError();
    }
    void TearDown() override {
        if (exchange_) CryptDestroyKey(exchange_);
        if (prov_) CryptReleaseContext(prov_, 0);
        Sandbox::TearDown();
    }
    // Agree: an agreement key of our exchange key with a peer's XchA public key; 0 on failure.
    HCRYPTKEY Agree(const std::string& peer, HCRYPTKEY mine = 0, const char* params = kParamsXchA) {
        std::vector<BYTE> blob = PublicKeyBlob(CALG_DH_EL_SF, Hex(params), Hex(peer));
        HCRYPTKEY h = 0;
        if (!CryptImportKey(prov_, blob.data(), DWORD(blob.size()), mine ? mine : exchange_, 0, &h))
            return 0;
        return h;
    }
    // ImportBlob: CryptImportKey of a SIMPLEBLOB; 0 with the error in `error` on failure.
    HCRYPTKEY ImportBlob(const std::vector<BYTE>& blob, HCRYPTKEY agree, DWORD flags = 0,
                         DWORD* error = nullptr) {
        HCRYPTKEY h = 0;
        BOOL ok = CryptImportKey(prov_, blob.data(), DWORD(blob.size()), agree, flags, &h);
        if (error) *error = ok ? 0 : GetLastError();
        EXPECT_EQ(ok, h != 0);
        return h;
    }
    HCRYPTKEY KnownKey(const std::vector<BYTE>& cek, const std::string& content_oid = kOid311) {
        HCRYPTKEY agree = Agree(kKtriEphemeral);
        EXPECT_NE(agree, 0u);
        HCRYPTKEY key = ImportBlob(NoneWrapBlob(Hex(kKtriKek), kKtriUkm, cek, content_oid), agree,
                                   CRYPT_EXPORTABLE);
        CryptDestroyKey(agree);
        return key;
    }
    HCRYPTPROV prov_ = 0;
    HCRYPTKEY exchange_ = 0;
};

}  // namespace provider_test
