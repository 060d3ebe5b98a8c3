// gost2012_pair.h — a GOST R 34.10-2012 key pair both sides of a benchmark share: OpenSSL's key
// and certificate, the same key as the exchange key of one of our containers, the certificate
// in MY bound to it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench2012 {

struct SharedPair {
    EVP_PKEY* key = nullptr;  // OpenSSL's side
    X509* cert = nullptr;
    std::string der;       // the certificate
    std::u16string thumb;  // its thumbprint, as the control takes it
};

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Make: a key of `bits` on paramset A made by OpenSSL in `dir` (files `name`.*), its self-signed
// certificate for `subject`, the key put into `container` and the certificate into MY. The
// PKCS#8 copy is removed and the blob wiped. False when any step fails.
inline bool Make(const std::string& dir, const std::string& name, int bits,
                 const std::string& subject, const std::u16string& container, SharedPair* out) {
    const std::string p = dir + "/" + name;
    const std::string cmd =
        "openssl genpkey -algorithm gost2012_" + std::to_string(bits) +
        " -pkeyopt paramset:A -out " + p + ".pem 2>/dev/null && openssl req -new -x509 -key " + p +
        ".pem -subj " + subject + " -days 30 -out " + p + ".crt 2>/dev/null && openssl x509 -in " +
        p + ".crt -outform DER -out " + p + ".der && openssl pkey -in " + p +
        ".pem -outform DER -out " + p + ".p8";
    if (std::system(cmd.c_str()) != 0) return false;
    FILE* kf = std::fopen((p + ".pem").c_str(), "r");
    FILE* cf = std::fopen((p + ".crt").c_str(), "r");
    if (kf) out->key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
    if (cf) out->cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
    if (kf) std::fclose(kf);
    if (cf) std::fclose(cf);
    out->der = ReadBytes(p + ".der");
    std::string p8 = ReadBytes(p + ".p8");
    std::filesystem::remove(p + ".p8");
    const size_t half = size_t(bits) / 8;
    PCCERT_CONTEXT c =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                     (const BYTE*)out->der.data(), DWORD(out->der.size()));
    if (!out->key || !out->cert || !c || p8.size() < half) {
        if (c) CertFreeCertificateContext(c);
        return false;
    }
    // The 2012 PRIVATEKEYBLOB: ALG_ID, magic, the public key's bits, the key's parameters and
    // the little-endian scalar, the last bytes of OpenSSL's PKCS#8 in either form.
    const CRYPT_OBJID_BLOB& params = c->pCertInfo->SubjectPublicKeyInfo.Algorithm.Parameters;
    std::vector<BYTE> blob = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0};
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) blob.push_back(BYTE(v >> (8 * i)));
    };
    put32(bits == 512 ? CALG_DH_GR3410_12_512_SF : CALG_DH_GR3410_12_256_SF);
    put32(GR3410_2001_PRIVATEKEY_MAGIC);
    put32(uint32_t(half * 16));
    blob.insert(blob.end(), params.pbData, params.pbData + params.cbData);
    blob.insert(blob.end(), p8.end() - half, p8.end());
    SecureZeroMemory(p8.data(), p8.size());
    HCRYPTPROV prov = 0;
    HCRYPTKEY k = 0;
    bool ok = CryptAcquireContextW(&prov, container.c_str(), nullptr, PROV_GOST_2001_DH,
                                   CRYPT_NEWKEYSET) &&
              CryptImportKey(prov, blob.data(), DWORD(blob.size()), 0, 0, &k);
    SecureZeroMemory(blob.data(), blob.size());
    if (k) CryptDestroyKey(k);
    if (prov) CryptReleaseContext(prov, 0);
    CRYPT_KEY_PROV_INFO info{};
    std::u16string name16 = container;
    info.pwszContainerName = name16.data();
    info.dwProvType = PROV_GOST_2001_DH;
    info.dwKeySpec = AT_KEYEXCHANGE;
    ok = ok && CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    HCERTSTORE my =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    ok = ok && my &&
         CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (my) CertCloseStore(my, 0);
    BYTE hash[20];
    DWORD size = sizeof hash;
    ok = ok && CertGetCertificateContextProperty(c, CERT_HASH_PROP_ID, hash, &size) && size == 20;
    CertFreeCertificateContext(c);
    static const char* hex = "0123456789abcdef";
    for (DWORD i = 0; ok && i < size; ++i) {
        out->thumb += char16_t(hex[hash[i] >> 4]);
        out->thumb += char16_t(hex[hash[i] & 15]);
    }
    return ok;
}

}  // namespace bench2012
