// key_import.cpp — PKCS#8 and PKCS#12 GOST keys to a PRIVATEKEYBLOB.
//
// What OpenSSL 3 with the GOST engine writes, and so what is read here:
// - PKCS#8: PrivateKeyInfo { 0, { key OID, GOST parameters }, OCTET STRING LE(d) }; older
//   engines put an INTEGER d or an OCTET STRING LE(d) inside that OCTET STRING.
// - PKCS#12 (`openssl pkcs12 -export`): the key in a pkcs8ShroudedKeyBag of a plain data safe,
//   the certificates in an encrypted safe. By default PBES2 = PBKDF2-HMAC-SHA256 with
//   AES-256-CBC and a SHA-256 MAC (RFC 7292's KDF over the BMP password); with -keypbe gost89
//   PBKDF2-HMAC-Streebog-512 with GOST 28147-89 CFB (TC26-Z S-box, key meshing); with
//   -keypbe kuznyechik-ctr-acpkm / magma-ctr-acpkm CTR-ACPKM (IV the first half-block of the
//   parameters' ukm). A GOST MAC (-macalg md_gost12_256 / md_gost12_512 / md_gost94) keys
//   HMAC with the last 32 of 96 bytes of PBKDF2 with that hash over the password as given
//   (R 50.1.112-2016). PBES2 takes the password's UTF-8 bytes.
#include "key_import.h"
#include "input_files.h"

#include <gcrypt.h>

#include <cstring>
#include <initializer_list>
#include <memory>

#include <common/Base64.h>
#include <wincrypt.h>

#include "der.h"
#include "gost_block.h"
#include "gost_modes.h"

namespace morvell {

namespace der = platform::der;

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        Wipe();
        v_ = std::move(other.v_);
    }
    return *this;
}

void SecretBytes::Wipe() {
    if (!v_.empty()) SecureZeroMemory(v_.data(), v_.size());
    v_.clear();
}

void SecretBytes::Assign(const uint8_t* p, size_t n) {
    Wipe();
    v_.assign(p, p + n);
}

void SecretBytes::Resize(size_t n) {
    if (n < v_.size()) SecureZeroMemory(v_.data() + n, v_.size() - n);
    // Growing may move the bytes: copy them by hand so that the old buffer is wiped.
    if (n > v_.capacity()) {
        std::vector<uint8_t> grown(n);
        if (!v_.empty()) std::memcpy(grown.data(), v_.data(), v_.size());
        Wipe();
        v_ = std::move(grown);
        return;
    }
    v_.resize(n);
}

namespace {

const char kOidGost2001[] = "1.2.643.2.2.19";
const char kOidGost2001Dh[] = "1.2.643.2.2.98";
const char kOidGost2012_256[] = "1.2.643.7.1.1.1.1";
const char kOidGost2012_512[] = "1.2.643.7.1.1.1.2";

const char kOidData[] = "1.2.840.113549.1.7.1";
const char kOidEncryptedData[] = "1.2.840.113549.1.7.6";
const char kOidKeyBag[] = "1.2.840.113549.1.12.10.1.1";
const char kOidShroudedKeyBag[] = "1.2.840.113549.1.12.10.1.2";
const char kOidPbes2[] = "1.2.840.113549.1.5.13";
const char kOidPbkdf2[] = "1.2.840.113549.1.5.12";

// Iterations beyond this are a damaged or hostile file, not a key anyone made.
const uint64_t kMaxIterations = 10'000'000;

std::string OidText(der::Bytes contents) {
    std::string text;
    return der::OidToText(contents, &text) ? text : std::string();
}

bool ReadOidText(der::Reader* r, std::string* text) {
    der::Bytes oid;
    if (!r->ReadOid(&oid)) return false;
    *text = OidText(oid);
    return !text->empty();
}

// Size of LE(d) for a key OID, 0 for none the provider takes.
size_t SecretSize(const std::string& key_oid) {
    if (key_oid == kOidGost2001 || key_oid == kOidGost2001Dh || key_oid == kOidGost2012_256)
        return 32;
    if (key_oid == kOidGost2012_512) return 64;
    return 0;
}

bool IsOneOf(const std::string& oid, std::initializer_list<const char*> set) {
    for (const char* s : set)
        if (oid == s) return true;
    return false;
}

// SetFits: whether the provider takes the parameter set for a key of that OID.
bool SetFits(const std::string& key_oid, const std::string& set) {
    if (key_oid == kOidGost2001 || key_oid == kOidGost2001Dh)
        return IsOneOf(set, {"1.2.643.2.2.35.1", "1.2.643.2.2.36.0"});
    if (key_oid == kOidGost2012_256)
        return IsOneOf(set, {"1.2.643.2.2.35.1", "1.2.643.2.2.35.2", "1.2.643.2.2.35.3",
                             "1.2.643.2.2.36.0", "1.2.643.2.2.36.1", "1.2.643.7.1.2.1.1.1",
                             "1.2.643.7.1.2.1.1.2", "1.2.643.7.1.2.1.1.3", "1.2.643.7.1.2.1.1.4"});
    return IsOneOf(set, {"1.2.643.7.1.2.1.2.1", "1.2.643.7.1.2.1.2.2", "1.2.643.7.1.2.1.2.3"});
}

// ParsePrivateKeyInfo: a GOST PrivateKeyInfo, nothing after it.
KeyReadError ParsePrivateKeyInfo(der::Bytes bytes, GostPrivateKey* key, std::string* detail) {
    der::Reader in(bytes), info, alg, params;
    der::Bytes secret, params_element;
    uint64_t v = 0;
    *detail = "it is not a PKCS#8 private key";
    if (!in.ReadElement(der::kSequence, &info) || !in.empty() || !info.ReadUint64(&v) || v > 1 ||
        !info.ReadElement(der::kSequence, &alg) || !ReadOidText(&alg, &key->key_oid))
        return KeyReadError::kMalformed;
    const size_t half = SecretSize(key->key_oid);
    if (half == 0) {
        *detail =
            "its key (algorithm " + key->key_oid + ") is not a GOST R 34.10-2001 or 34.10-2012 key";
        return KeyReadError::kNotGost;
    }
    if (!alg.ReadElement(der::kSequence, &params, &params_element) || !alg.empty() ||
        !ReadOidText(&params, &key->paramset_oid) || !info.ReadOctetString(&secret))
        return KeyReadError::kMalformed;
    // [0] attributes and [1] the public key may follow; nothing else.
    bool present = false;
    der::Reader skip;
    if (!info.ReadOptionalElement(der::ContextTag(0, true), &skip, &present) ||
        !info.ReadOptionalElement(der::ContextTag(1, false), &skip, &present) || !info.empty())
        return KeyReadError::kMalformed;
    if (!SetFits(key->key_oid, key->paramset_oid)) {
        *detail = "its parameter set " + key->paramset_oid +
                  " is not one the provider takes for such a key";
        return KeyReadError::kNotGost;
    }
    key->params_der.assign(params_element.begin(), params_element.end());
    key->d.Wipe();
    if (secret.size() == half) {
        key->d.Assign(secret.data(), half);
    } else {
        // The older forms: the value itself DER-encoded inside the OCTET STRING.
        der::Reader inner(secret);
        der::Tag tag = 0;
        if (!inner.PeekTag(&tag)) return KeyReadError::kMalformed;
        der::Bytes value;
        if (tag == der::kOctetString) {
            if (!inner.ReadOctetString(&value) || !inner.empty() || value.size() != half)
                return KeyReadError::kMalformed;
            key->d.Assign(value.data(), half);
        } else if (tag == der::kInteger) {
            if (!inner.ReadInteger(&value) || !inner.empty() || value.empty() ||
                (value[0] & 0x80) != 0)
                return KeyReadError::kMalformed;
            if (value.size() == half + 1 && value[0] == 0) value = value.subspan(1);
            if (value.size() > half) return KeyReadError::kMalformed;
            key->d.Assign(nullptr, 0);
            key->d.Resize(half);
            for (size_t i = 0; i < value.size(); ++i)
                key->d.data()[i] = value[value.size() - 1 - i];
        } else {
            return KeyReadError::kMalformed;
        }
    }
    uint8_t any = 0;
    for (size_t i = 0; i < key->d.size(); ++i) any |= key->d.data()[i];
    if (any == 0) {
        *detail = "its private key is zero";
        key->d.Wipe();
        return KeyReadError::kMalformed;
    }
    detail->clear();
    return KeyReadError::kOk;
}

// ---- PBES2 ----------------------------------------------------------------------------------

int HmacPrf(const std::string& oid) {
    if (oid == "1.2.840.113549.2.7") return GCRY_MD_SHA1;
    if (oid == "1.2.840.113549.2.9") return GCRY_MD_SHA256;
    if (oid == "1.2.840.113549.2.10") return GCRY_MD_SHA384;
    if (oid == "1.2.840.113549.2.11") return GCRY_MD_SHA512;
    if (oid == "1.2.643.7.1.1.4.1") return GCRY_MD_STRIBOG256;
    if (oid == "1.2.643.7.1.1.4.2") return GCRY_MD_STRIBOG512;
    return 0;
}

bool Pbkdf2(int md, const SecretBytes& password, der::Bytes salt, uint64_t iterations,
            SecretBytes* out, size_t n) {
    out->Assign(nullptr, 0);
    out->Resize(n);
    // libgcrypt refuses an empty passphrase; HMAC pads a key with zeros, so a single zero byte
    // is the same key.
    static const uint8_t kZero = 0;
    const void* pw = password.empty() ? &kZero : password.data();
    const size_t pw_len = password.empty() ? 1 : password.size();
    return gcry_kdf_derive(pw, pw_len, GCRY_KDF_PBKDF2, md, salt.data(), salt.size(),
                           (unsigned long)iterations, n, out->data()) == 0;
}

struct CipherChoice {
    enum Kind { kAesCbc, kGost89Cfb, kKuznyechikCtr, kMagmaCtr } kind;
    size_t key_len;
    int aes_algo = 0;
};

bool ChooseCipher(const std::string& oid, CipherChoice* c) {
    if (oid == "2.16.840.1.101.3.4.1.2")
        *c = {CipherChoice::kAesCbc, 16, GCRY_CIPHER_AES128};
    else if (oid == "2.16.840.1.101.3.4.1.22")
        *c = {CipherChoice::kAesCbc, 24, GCRY_CIPHER_AES192};
    else if (oid == "2.16.840.1.101.3.4.1.42")
        *c = {CipherChoice::kAesCbc, 32, GCRY_CIPHER_AES256};
    else if (oid == "1.2.643.2.2.21")
        *c = {CipherChoice::kGost89Cfb, 32};
    else if (oid == "1.2.643.7.1.1.5.2.1")
        *c = {CipherChoice::kKuznyechikCtr, 32};
    else if (oid == "1.2.643.7.1.1.5.1.1")
        *c = {CipherChoice::kMagmaCtr, 32};
    else
        return false;
    return true;
}

// Decrypt: the ciphertext under the scheme's parameters; false when they are malformed, the
// padding does not hold, or the cipher fails.
bool Decrypt(const CipherChoice& c, der::Reader params, const SecretBytes& key, der::Bytes in,
             SecretBytes* out, bool* malformed) {
    *malformed = true;
    der::Bytes iv;
    std::string sbox;
    if (c.kind == CipherChoice::kAesCbc) {
        if (!params.ReadOctetString(&iv) || !params.empty() || iv.size() != 16) return false;
    } else if (c.kind == CipherChoice::kGost89Cfb) {
        // Gost28147-89-Parameters { iv OCTET STRING (8), encryptionParamSet OID }
        der::Reader seq;
        if (!params.ReadElement(der::kSequence, &seq) || !params.empty() ||
            !seq.ReadOctetString(&iv) || iv.size() != 8 || !ReadOidText(&seq, &sbox) ||
            !seq.empty())
            return false;
    } else {
        // { ukm OCTET STRING }: IV (half a block) || seed
        der::Reader seq;
        const size_t want = c.kind == CipherChoice::kKuznyechikCtr ? 16 : 12;
        if (!params.ReadElement(der::kSequence, &seq) || !params.empty() ||
            !seq.ReadOctetString(&iv) || iv.size() != want || !seq.empty())
            return false;
    }
    *malformed = false;
    out->Assign(in.data(), in.size());
    if (c.kind == CipherChoice::kKuznyechikCtr || c.kind == CipherChoice::kMagmaCtr) {
        const bool kuz = c.kind == CipherChoice::kKuznyechikCtr;
        std::unique_ptr<gostcsp::BlockCipher> cipher = gostcsp::NewCipher(
            kuz ? gostcsp::CipherKind::kKuznyechik : gostcsp::CipherKind::kMagma, key.data());
        gostcsp::Ctr ctr;
        // The engine's PBE runs its `enc` cipher, with that cipher's section size.
        bool ok = ctr.Start(*cipher, iv.data(), kuz ? 8 : 4,
                            kuz ? gostcsp::kKuznyechikSection : gostcsp::kMagmaSection) &&
                  ctr.Update(out->data(), out->data(), out->size());
        ctr.Final();
        return ok;
    }
    gcry_cipher_hd_t h = nullptr;
    int algo = c.kind == CipherChoice::kAesCbc ? c.aes_algo
               : sbox == "1.2.643.2.2.31.0"    ? GCRY_CIPHER_GOST28147
                                               : GCRY_CIPHER_GOST28147_MESH;
    int mode = c.kind == CipherChoice::kAesCbc ? GCRY_CIPHER_MODE_CBC : GCRY_CIPHER_MODE_CFB;
    if (gcry_cipher_open(&h, algo, mode, GCRY_CIPHER_SECURE) != 0 &&
        gcry_cipher_open(&h, algo, mode, 0) != 0)
        return false;
    bool ok = true;
    // libgcrypt's default S-box is the hash's test set: name the file's before the key.
    if (c.kind == CipherChoice::kGost89Cfb)
        ok = gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(sbox.c_str()), 0) == 0;
    if (c.kind == CipherChoice::kAesCbc && out->size() % 16 != 0) ok = false;
    ok = ok && gcry_cipher_setkey(h, key.data(), c.key_len) == 0 &&
         gcry_cipher_setiv(h, iv.data(), iv.size()) == 0 &&
         (out->empty() || gcry_cipher_decrypt(h, out->data(), out->size(), nullptr, 0) == 0);
    gcry_cipher_close(h);
    if (ok && c.kind == CipherChoice::kAesCbc) {
        // PKCS#7 padding: 1..16 bytes, each the count.
        const size_t n = out->size();
        const uint8_t pad = n ? out->data()[n - 1] : 0;
        ok = pad >= 1 && pad <= 16 && pad <= n;
        for (size_t i = 0; ok && i < pad; ++i) ok = out->data()[n - 1 - i] == pad;
        if (ok) out->Resize(n - pad);
    }
    if (!ok) out->Wipe();
    return ok;
}

// Pbes2Decrypt: an AlgorithmIdentifier of PBES2 and the ciphertext to the plaintext.
KeyReadError Pbes2Decrypt(der::Reader alg, der::Bytes ciphertext, const SecretBytes& password,
                          SecretBytes* plain, std::string* detail) {
    std::string oid;
    if (!ReadOidText(&alg, &oid)) {
        *detail = "its protection is not an algorithm identifier";
        return KeyReadError::kMalformed;
    }
    if (oid != kOidPbes2) {
        *detail = "it is protected by " + oid +
                  ", which is not read here (PBES2 with PBKDF2 is: OpenSSL 3's default and the "
                  "GOST forms)";
        return KeyReadError::kUnsupported;
    }
    der::Reader params, kdf, kdf_params, scheme, prf;
    std::string kdf_oid, scheme_oid, prf_oid = "1.2.840.113549.2.7";
    der::Bytes salt;
    uint64_t iterations = 0, key_length = 0;
    *detail = "its PBES2 parameters are malformed";
    if (!alg.ReadElement(der::kSequence, &params) || !alg.empty() ||
        !params.ReadElement(der::kSequence, &kdf) || !ReadOidText(&kdf, &kdf_oid) ||
        !params.ReadElement(der::kSequence, &scheme) || !params.empty() ||
        !ReadOidText(&scheme, &scheme_oid))
        return KeyReadError::kMalformed;
    if (kdf_oid != kOidPbkdf2) {
        *detail = "its key derivation " + kdf_oid + " is not PBKDF2";
        return KeyReadError::kUnsupported;
    }
    der::Tag tag = 0;
    if (!kdf.ReadElement(der::kSequence, &kdf_params) || !kdf.empty() ||
        !kdf_params.ReadOctetString(&salt) || !kdf_params.ReadUint64(&iterations) ||
        iterations == 0)
        return KeyReadError::kMalformed;
    if (kdf_params.PeekTag(&tag) && tag == der::kInteger &&
        (!kdf_params.ReadUint64(&key_length) || key_length == 0))
        return KeyReadError::kMalformed;
    if (!kdf_params.empty()) {
        if (!kdf_params.ReadElement(der::kSequence, &prf) || !kdf_params.empty() ||
            !ReadOidText(&prf, &prf_oid))
            return KeyReadError::kMalformed;
        // The PRF's parameters: absent or NULL.
        if (!prf.empty() && (!prf.ReadNull() || !prf.empty())) return KeyReadError::kMalformed;
    }
    if (iterations > kMaxIterations) {
        *detail = "it asks for " + std::to_string(iterations) + " PBKDF2 iterations (at most " +
                  std::to_string(kMaxIterations) + " are taken)";
        return KeyReadError::kUnsupported;
    }
    const int md = HmacPrf(prf_oid);
    if (md == 0) {
        *detail =
            "its PBKDF2 uses the pseudo-random function " + prf_oid + ", which is not read here";
        return KeyReadError::kUnsupported;
    }
    CipherChoice cipher{};
    if (!ChooseCipher(scheme_oid, &cipher)) {
        *detail = "it is encrypted with " + scheme_oid +
                  ", which is not read here (AES-CBC, GOST 28147-89, Kuznyechik and Magma "
                  "CTR-ACPKM are)";
        return KeyReadError::kUnsupported;
    }
    if (key_length != 0 && key_length != cipher.key_len) return KeyReadError::kMalformed;
    SecretBytes key;
    if (!Pbkdf2(md, password, salt, iterations, &key, cipher.key_len)) {
        *detail = "the key cannot be derived from the password";
        return KeyReadError::kUnsupported;
    }
    bool malformed = false;
    if (!Decrypt(cipher, scheme, key, ciphertext, plain, &malformed)) {
        if (malformed) return KeyReadError::kMalformed;
        *detail = "the password is wrong, or the file is damaged";
        return KeyReadError::kWrongPassword;
    }
    detail->clear();
    return KeyReadError::kOk;
}

// EncryptedPrivateKeyInfo { AlgorithmIdentifier, OCTET STRING } to the key inside.
KeyReadError ReadEncryptedKeyInfo(der::Reader info, const SecretBytes& password,
                                  GostPrivateKey* key, std::string* detail) {
    der::Reader alg;
    der::Bytes ciphertext;
    if (!info.ReadElement(der::kSequence, &alg) || !info.ReadOctetString(&ciphertext) ||
        !info.empty()) {
        *detail = "its encrypted key is malformed";
        return KeyReadError::kMalformed;
    }
    SecretBytes plain;
    KeyReadError e = Pbes2Decrypt(alg, ciphertext, password, &plain, detail);
    if (e != KeyReadError::kOk) return e;
    e = ParsePrivateKeyInfo(der::Bytes(plain.data(), plain.size()), key, detail);
    // Without a MAC a wrong password shows only as a plaintext that is no key.
    if (e == KeyReadError::kMalformed) {
        *detail = "the password is wrong, or the file is damaged";
        return KeyReadError::kWrongPassword;
    }
    return e;
}

// ---- PKCS#12 --------------------------------------------------------------------------------

// Utf16Be: the BMPString of RFC 7292's KDF, with its two-byte terminator; false for text
// that is not UTF-8.
bool Utf16BePassword(const SecretBytes& utf8, SecretBytes* out) {
    out->Assign(nullptr, 0);
    out->Resize(utf8.size() * 4 + 2);
    size_t o = 0;
    const uint8_t* p = utf8.data();
    const size_t n = utf8.size();
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        int extra = 0;
        if (p[i] < 0x80)
            cp = p[i];
        else if ((p[i] & 0xE0) == 0xC0)
            cp = p[i] & 0x1F, extra = 1;
        else if ((p[i] & 0xF0) == 0xE0)
            cp = p[i] & 0x0F, extra = 2;
        else if ((p[i] & 0xF8) == 0xF0)
            cp = p[i] & 0x07, extra = 3;
        else
            return false;
        if (i + extra >= n && extra) return false;
        for (int k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        i += 1 + extra;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        auto put = [&](uint32_t u) {
            out->data()[o++] = uint8_t(u >> 8);
            out->data()[o++] = uint8_t(u);
        };
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    out->data()[o++] = 0;
    out->data()[o++] = 0;
    out->Resize(o);
    return true;
}

int MacDigest(const std::string& oid, bool* gost) {
    *gost = false;
    if (oid == "1.3.14.3.2.26") return GCRY_MD_SHA1;
    if (oid == "2.16.840.1.101.3.4.2.1") return GCRY_MD_SHA256;
    if (oid == "2.16.840.1.101.3.4.2.2") return GCRY_MD_SHA384;
    if (oid == "2.16.840.1.101.3.4.2.3") return GCRY_MD_SHA512;
    *gost = true;
    if (oid == "1.2.643.7.1.1.2.2") return GCRY_MD_STRIBOG256;
    if (oid == "1.2.643.7.1.1.2.3") return GCRY_MD_STRIBOG512;
    if (oid == "1.2.643.2.2.9") return GCRY_MD_GOSTR3411_CP;
    return 0;
}

// Pkcs12MacKey: RFC 7292 B.2 with ID 3 for a key as long as the digest — its first block only.
bool Pkcs12MacKey(int md, const SecretBytes& password, der::Bytes salt, uint64_t iterations,
                  SecretBytes* key) {
    SecretBytes bmp;
    if (!Utf16BePassword(password, &bmp)) return false;
    const size_t u = gcry_md_get_algo_dlen(md);
    const size_t v = md == GCRY_MD_SHA384 || md == GCRY_MD_SHA512 ? 128 : 64;
    auto fill = [v](const uint8_t* src, size_t n, SecretBytes* dst) {
        const size_t len = n == 0 ? 0 : v * ((n + v - 1) / v);
        dst->Assign(nullptr, 0);
        dst->Resize(len);
        for (size_t i = 0; i < len; ++i) dst->data()[i] = src[i % n];
    };
    SecretBytes s, p;
    fill(salt.data(), salt.size(), &s);
    fill(bmp.data(), bmp.size(), &p);
    gcry_md_hd_t h = nullptr;
    if (gcry_md_open(&h, md, GCRY_MD_FLAG_SECURE) != 0) return false;
    std::vector<uint8_t> d(v, 3);
    gcry_md_write(h, d.data(), v);
    gcry_md_write(h, s.data(), s.size());
    gcry_md_write(h, p.data(), p.size());
    key->Assign(gcry_md_read(h, md), u);
    for (uint64_t i = 1; i < iterations; ++i) {
        gcry_md_reset(h);
        gcry_md_write(h, key->data(), u);
        std::memcpy(key->data(), gcry_md_read(h, md), u);
    }
    gcry_md_close(h);
    return true;
}

// CheckMac: MacData over the authenticated safe's bytes.
KeyReadError CheckMac(der::Reader mac_data, der::Bytes content, const SecretBytes& password,
                      std::string* detail) {
    der::Reader digest_info, alg;
    der::Bytes digest, salt;
    std::string oid;
    uint64_t iterations = 1;
    *detail = "its MAC is malformed";
    if (!mac_data.ReadElement(der::kSequence, &digest_info) ||
        !digest_info.ReadElement(der::kSequence, &alg) || !ReadOidText(&alg, &oid) ||
        !(alg.empty() || (alg.ReadNull() && alg.empty())) ||
        !digest_info.ReadOctetString(&digest) || !digest_info.empty() ||
        !mac_data.ReadOctetString(&salt))
        return KeyReadError::kMalformed;
    if (!mac_data.empty() &&
        (!mac_data.ReadUint64(&iterations) || iterations == 0 || !mac_data.empty()))
        return KeyReadError::kMalformed;
    if (iterations > kMaxIterations) {
        *detail = "its MAC asks for " + std::to_string(iterations) + " iterations";
        return KeyReadError::kUnsupported;
    }
    bool gost = false;
    const int md = MacDigest(oid, &gost);
    if (md == 0) {
        *detail = "its MAC uses the digest " + oid + ", which is not read here";
        return KeyReadError::kUnsupported;
    }
    const size_t dlen = gcry_md_get_algo_dlen(md);
    if (digest.size() != dlen) return KeyReadError::kMalformed;
    SecretBytes key;
    bool ok;
    if (gost) {
        SecretBytes long_key;
        ok = Pbkdf2(md, password, salt, iterations, &long_key, 96);
        if (ok) key.Assign(long_key.data() + 64, 32);
    } else {
        ok = Pkcs12MacKey(md, password, salt, iterations, &key);
    }
    gcry_md_hd_t h = nullptr;
    ok = ok && gcry_md_open(&h, md, GCRY_MD_FLAG_HMAC | GCRY_MD_FLAG_SECURE) == 0;
    bool same = false;
    if (ok) {
        ok = gcry_md_setkey(h, key.data(), key.size()) == 0;
        if (ok) {
            gcry_md_write(h, content.data(), content.size());
            const uint8_t* mac = gcry_md_read(h, md);
            uint8_t diff = 0;
            for (size_t i = 0; i < dlen; ++i) diff |= uint8_t(mac[i] ^ digest[i]);
            same = diff == 0;
        }
        gcry_md_close(h);
    }
    if (!ok) {
        *detail = "its MAC cannot be computed";
        return KeyReadError::kUnsupported;
    }
    if (!same) {
        *detail = "the password is wrong, or the file is damaged (its MAC does not hold)";
        return KeyReadError::kWrongPassword;
    }
    detail->clear();
    return KeyReadError::kOk;
}

struct BagScan {
    int keys = 0;
    GostPrivateKey key;
};

// ScanSafe: the key bags of one SafeContents.
KeyReadError ScanSafe(der::Bytes safe_bytes, const SecretBytes& password, BagScan* scan,
                      std::string* detail) {
    der::Reader in(safe_bytes), bags;
    *detail = "its safe contents are malformed";
    if (!in.ReadElement(der::kSequence, &bags) || !in.empty()) return KeyReadError::kMalformed;
    while (!bags.empty()) {
        der::Reader bag, value;
        std::string bag_oid;
        if (!bags.ReadElement(der::kSequence, &bag) || !ReadOidText(&bag, &bag_oid) ||
            !bag.ReadElement(der::ContextTag(0, true), &value))
            return KeyReadError::kMalformed;
        bool present = false;
        der::Reader attributes;
        if (!bag.ReadOptionalElement(der::kSet, &attributes, &present) || !bag.empty())
            return KeyReadError::kMalformed;
        if (bag_oid != kOidKeyBag && bag_oid != kOidShroudedKeyBag) continue;
        if (++scan->keys > 1) continue;
        KeyReadError e;
        if (bag_oid == kOidKeyBag) {
            der::Bytes element;
            der::Reader info;
            if (!value.ReadElement(der::kSequence, &info, &element) || !value.empty())
                return KeyReadError::kMalformed;
            e = ParsePrivateKeyInfo(element, &scan->key, detail);
        } else {
            der::Reader info;
            if (!value.ReadElement(der::kSequence, &info) || !value.empty())
                return KeyReadError::kMalformed;
            e = ReadEncryptedKeyInfo(info, password, &scan->key, detail);
        }
        if (e != KeyReadError::kOk) return e;
    }
    detail->clear();
    return KeyReadError::kOk;
}

KeyReadError ReadPkcs12(der::Bytes bytes, const SecretBytes& password, GostPrivateKey* key,
                        std::string* detail) {
    der::Reader in(bytes), pfx, auth, explicit0, mac_data;
    der::Bytes content;
    std::string type;
    uint64_t version = 0;
    *detail = "it is not a PKCS#12 file";
    if (!in.ReadElement(der::kSequence, &pfx) || !in.empty() || !pfx.ReadUint64(&version) ||
        version != 3 || !pfx.ReadElement(der::kSequence, &auth) || !ReadOidText(&auth, &type))
        return KeyReadError::kMalformed;
    if (type != kOidData) {
        *detail = "its contents are not plain data (a public-key-protected PKCS#12 is not read)";
        return KeyReadError::kUnsupported;
    }
    if (!auth.ReadElement(der::ContextTag(0, true), &explicit0) || !auth.empty() ||
        !explicit0.ReadOctetString(&content) || !explicit0.empty())
        return KeyReadError::kMalformed;
    bool has_mac = false;
    if (!pfx.ReadOptionalElement(der::kSequence, &mac_data, &has_mac) || !pfx.empty())
        return KeyReadError::kMalformed;
    if (has_mac) {
        KeyReadError e = CheckMac(mac_data, content, password, detail);
        if (e != KeyReadError::kOk) return e;
    }
    der::Reader safes_outer(content), safes;
    *detail = "its authenticated safe is malformed";
    if (!safes_outer.ReadElement(der::kSequence, &safes) || !safes_outer.empty())
        return KeyReadError::kMalformed;
    BagScan scan;
    while (!safes.empty()) {
        der::Reader info, body;
        std::string info_type;
        if (!safes.ReadElement(der::kSequence, &info) || !ReadOidText(&info, &info_type) ||
            !info.ReadElement(der::ContextTag(0, true), &body) || !info.empty())
            return KeyReadError::kMalformed;
        KeyReadError e;
        if (info_type == kOidData) {
            der::Bytes safe;
            if (!body.ReadOctetString(&safe) || !body.empty()) return KeyReadError::kMalformed;
            e = ScanSafe(safe, password, &scan, detail);
        } else if (info_type == kOidEncryptedData) {
            // EncryptedData { version, { contentType, algorithm, [0] IMPLICIT ciphertext } }
            der::Reader enc, eci, alg;
            der::Bytes ciphertext;
            std::string inner_type;
            uint64_t v = 0;
            if (!body.ReadElement(der::kSequence, &enc) || !body.empty() || !enc.ReadUint64(&v) ||
                !enc.ReadElement(der::kSequence, &eci) || !ReadOidText(&eci, &inner_type) ||
                !eci.ReadElement(der::kSequence, &alg))
                return KeyReadError::kMalformed;
            der::Reader ct;
            bool present = false;
            if (!eci.ReadOptionalElement(der::ContextTag(0, false), &ct, &present) || !eci.empty())
                return KeyReadError::kMalformed;
            // Attributes ([1]) may follow the content info.
            der::Reader attrs;
            if (!enc.ReadOptionalElement(der::ContextTag(1, true), &attrs, &present) ||
                !enc.empty())
                return KeyReadError::kMalformed;
            ciphertext = ct.bytes();
            SecretBytes plain;
            e = Pbes2Decrypt(alg, ciphertext, password, &plain, detail);
            // The certificates' safe may use a scheme not read here; the key is what matters.
            if (e == KeyReadError::kUnsupported) continue;
            if (e != KeyReadError::kOk) return e;
            e = ScanSafe(der::Bytes(plain.data(), plain.size()), password, &scan, detail);
            if (e == KeyReadError::kMalformed && !has_mac) {
                *detail = "the password is wrong, or the file is damaged";
                e = KeyReadError::kWrongPassword;
            }
        } else {
            continue;
        }
        if (e != KeyReadError::kOk) return e;
    }
    if (scan.keys == 0) {
        *detail = "it holds no private key (a key bag or a shrouded key bag)";
        return KeyReadError::kNoKey;
    }
    if (scan.keys > 1) {
        *detail = "it holds " + std::to_string(scan.keys) + " private keys; one is taken";
        return KeyReadError::kManyKeys;
    }
    *key = std::move(scan.key);
    detail->clear();
    return KeyReadError::kOk;
}

}  // namespace

KeyFileKind DetectKeyFile(const std::string& contents, std::vector<uint8_t>* der) {
    if (PemBody(contents, "ENCRYPTED PRIVATE KEY", der)) return KeyFileKind::kEncryptedPkcs8;
    if (PemBody(contents, "PRIVATE KEY", der)) return KeyFileKind::kPkcs8;
    if (contents.find("-----BEGIN ") != std::string::npos) return KeyFileKind::kNone;
    der->assign(contents.begin(), contents.end());
    // The first element of the outer SEQUENCE tells the forms apart: INTEGER 3 (PFX), INTEGER 0
    // or 1 (PrivateKeyInfo), SEQUENCE (EncryptedPrivateKeyInfo's algorithm).
    der::Reader in(der::Bytes(der->data(), der->size())), outer;
    der::Tag tag = 0;
    if (!in.ReadElement(der::kSequence, &outer) || !in.empty() || !outer.PeekTag(&tag))
        return KeyFileKind::kNone;
    if (tag == der::kSequence) {
        // { { OID, … }, OCTET STRING }: a certificate or anything else is not taken for one.
        der::Reader alg;
        der::Bytes ciphertext;
        der::Tag first = 0;
        return outer.ReadElement(der::kSequence, &alg) && alg.PeekTag(&first) &&
                       first == der::kOid && outer.ReadOctetString(&ciphertext) && outer.empty()
                   ? KeyFileKind::kEncryptedPkcs8
                   : KeyFileKind::kNone;
    }
    uint64_t v = 0;
    if (tag != der::kInteger || !outer.ReadUint64(&v)) return KeyFileKind::kNone;
    if (v == 3) return KeyFileKind::kPkcs12;
    if (v <= 1) return KeyFileKind::kPkcs8;
    return KeyFileKind::kNone;
}

KeyReadError ReadKeyFile(KeyFileKind kind, const std::vector<uint8_t>& der_bytes,
                         const SecretBytes& password, GostPrivateKey* key, std::string* detail) {
    // Initialised as the provider does it (which then leaves it be), so that its secure pool
    // exists whoever comes first.
    static const bool initialised = [] {
        if (gcry_control(GCRYCTL_ANY_INITIALIZATION_P)) return true;
        if (gcry_check_version(nullptr) == nullptr) return false;
        gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
        gcry_control(GCRYCTL_INIT_SECMEM, 65536, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    if (!initialised) {
        *detail = "libgcrypt cannot be initialised";
        return KeyReadError::kUnsupported;
    }
    const der::Bytes bytes(der_bytes.data(), der_bytes.size());
    switch (kind) {
        case KeyFileKind::kPkcs8:
            return ParsePrivateKeyInfo(bytes, key, detail);
        case KeyFileKind::kEncryptedPkcs8: {
            der::Reader in(bytes), info;
            if (!in.ReadElement(der::kSequence, &info) || !in.empty()) {
                *detail = "it is not an encrypted PKCS#8 key";
                return KeyReadError::kMalformed;
            }
            return ReadEncryptedKeyInfo(info, password, key, detail);
        }
        case KeyFileKind::kPkcs12:
            return ReadPkcs12(bytes, password, key, detail);
        case KeyFileKind::kNone:
            break;
    }
    *detail = "it is not a PKCS#8 key (PEM or DER) or a PKCS#12 file";
    return KeyReadError::kMalformed;
}

bool PrivateKeyBlob(const GostPrivateKey& key, bool exchange, SecretBytes* blob) {
    ALG_ID alg = 0;
    DWORD bits = 512;
    if (key.key_oid == kOidGost2001 || key.key_oid == kOidGost2001Dh) {
        alg = exchange ? CALG_DH_EL_SF : CALG_GR3410EL;
    } else if (key.key_oid == kOidGost2012_256) {
        alg = exchange ? CALG_DH_GR3410_12_256_SF : CALG_GR3410_12_256;
    } else if (key.key_oid == kOidGost2012_512) {
        alg = exchange ? CALG_DH_GR3410_12_512_SF : CALG_GR3410_12_512;
        bits = 1024;
    } else {
        return false;
    }
    if (key.d.size() != bits / 16) return false;
    blob->Assign(nullptr, 0);
    blob->Resize(16 + key.params_der.size() + key.d.size());
    uint8_t* p = blob->data();
    p[0] = PRIVATEKEYBLOB;
    p[1] = CUR_BLOB_VERSION;
    p[2] = p[3] = 0;
    auto put32 = [](uint8_t* at, uint32_t v) {
        for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
    };
    put32(p + 4, alg);
    put32(p + 8, GR3410_2001_PRIVATEKEY_MAGIC);
    put32(p + 12, bits);
    std::memcpy(p + 16, key.params_der.data(), key.params_der.size());
    std::memcpy(p + 16 + key.params_der.size(), key.d.data(), key.d.size());
    return true;
}

}  // namespace morvell
