// Public key info, the private key of a certificate, and certificate signing.
#include <cstring>
#include <memory>

#include "msg_sandbox.h"

namespace msg_test {
namespace {

class Keys : public Sandbox {};

Bytes BlobOf(const CRYPTOAPI_BLOB& b) { return Bytes(b.pbData, b.pbData + b.cbData); }

// HeaderSize: the tag and length bytes of the DER element at `at`; 0 when not readable.
size_t HeaderSize(const Bytes& der, size_t at, size_t* length) {
    if (at + 2 > der.size()) return 0;
    size_t n = der[at + 1];
    if (n < 0x80) {
        *length = n;
        return 2;
    }
    size_t k = n & 0x7f;
    if (k == 0 || k > 3 || at + 2 + k > der.size()) return 0;
    *length = 0;
    for (size_t i = 0; i < k; ++i) *length = *length << 8 | der[at + 2 + i];
    return 2 + k;
}

// FirstElementInside: the first element of a constructed element (the tbsCertificate of a
// Certificate).
Bytes FirstElementInside(const Bytes& der) {
    size_t outer = 0, inner = 0;
    size_t h = HeaderSize(der, 0, &outer);
    size_t h2 = h ? HeaderSize(der, h, &inner) : 0;
    if (!h2 || h + h2 + inner > der.size()) return {};
    return Bytes(der.begin() + h, der.begin() + h + h2 + inner);
}

TEST_F(Keys, ExportedKeyInfoIsTheGostSpkiAndImportsForVerification) {
    Signer s = MakeSigner("alice", AT_SIGNATURE);
    HCRYPTPROV prov = Open(s.container);
    Bytes block = ExportSpki(prov, AT_SIGNATURE);
    PCERT_PUBLIC_KEY_INFO spki = Spki(block);
    EXPECT_STREQ(spki->Algorithm.pszObjId, "1.2.643.2.2.19");
    // The signature key is on CryptoPro-A with the CryptoPro digest parameters.
    EXPECT_EQ(BlobOf(spki->Algorithm.Parameters),
              Bytes({0x30, 0x12, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23,
                     0x01, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01}));
    ASSERT_EQ(spki->PublicKey.cbData, 66u);
    EXPECT_EQ(spki->PublicKey.pbData[0], 0x04);
    EXPECT_EQ(spki->PublicKey.pbData[1], 0x40);
    EXPECT_EQ(spki->PublicKey.cUnusedBits, 0u);

    // One byte short: ERROR_MORE_DATA and the size.
    DWORD size = DWORD(block.size() - 1);
    Bytes small(size);
    EXPECT_FALSE(CryptExportPublicKeyInfo(prov, AT_SIGNATURE, kEncoding,
                                          reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(small.data()),
                                          &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(size, block.size());
    // No exchange key in this container: the provider's error.
    size = 0;
    EXPECT_FALSE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, kEncoding, nullptr, &size));
    EXPECT_EQ(GetLastError(), DWORD(NTE_NO_KEY));

    // A signature of the container's key verifies with the imported key in a verify context.
    HCRYPTPROV verify = 0;
    ASSERT_TRUE(
        CryptAcquireContextW(&verify, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY pub = 0;
    ASSERT_TRUE(CryptImportPublicKeyInfo(verify, kEncoding, spki, &pub))
        << std::hex << GetLastError();
    auto hash_of = [](HCRYPTPROV p, const char* text) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(p, CALG_GR3411, 0, 0, &h));
        EXPECT_TRUE(
            CryptHashData(h, reinterpret_cast<const BYTE*>(text), DWORD(std::strlen(text)), 0));
        return h;
    };
    HCRYPTHASH h = hash_of(prov, "abc");
    BYTE sig[64];
    DWORD sig_len = sizeof sig;
    ASSERT_TRUE(CryptSignHashW(h, AT_SIGNATURE, nullptr, 0, sig, &sig_len));
    CryptDestroyHash(h);
    h = hash_of(verify, "abc");
    EXPECT_TRUE(CryptVerifySignatureW(h, sig, 64, pub, nullptr, 0));
    CryptDestroyHash(h);
    CryptDestroyKey(pub);

    // Malformed key infos are refused before the provider sees them.
    Bytes bits(spki->PublicKey.pbData, spki->PublicKey.pbData + 66);
    CERT_PUBLIC_KEY_INFO bad = *spki;
    bits[1] = 0x3f;  // OCTET STRING of 63 bytes with one left over
    bad.PublicKey.pbData = bits.data();
    EXPECT_FALSE(CryptImportPublicKeyInfo(verify, kEncoding, &bad, &pub));
    char rsa[] = "1.2.840.113549.1.1.1";
    bad = *spki;
    bad.Algorithm.pszObjId = rsa;
    EXPECT_FALSE(CryptImportPublicKeyInfo(verify, kEncoding, &bad, &pub));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_UNKNOWN_ALGO));
    bad = *spki;
    bad.Algorithm.Parameters = {};
    EXPECT_FALSE(CryptImportPublicKeyInfo(verify, kEncoding, &bad, &pub));
    // A point off the curve: the provider's NTE_BAD_PUBLIC_KEY.
    bits.assign(spki->PublicKey.pbData, spki->PublicKey.pbData + 66);
    bits[40] ^= 1;
    bad = *spki;
    bad.PublicKey.pbData = bits.data();
    EXPECT_FALSE(CryptImportPublicKeyInfo(verify, kEncoding, &bad, &pub));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_PUBLIC_KEY));
    CryptReleaseContext(verify, 0);
}

TEST_F(Keys, ComparisonIgnoresTheDefaultParametersButNotTheCurveOrTheKey) {
    Signer s = MakeSigner("alice");
    Bytes block = ExportSpki(Open(s.container), AT_KEYEXCHANGE);
    CERT_PUBLIC_KEY_INFO mine = *Spki(block);
    // The exchange key is on XchA.
    Bytes xcha(mine.Algorithm.Parameters.pbData,
               mine.Algorithm.Parameters.pbData + mine.Algorithm.Parameters.cbData);
    ASSERT_EQ(xcha[9], 0x24);
    Bytes explicit_default = {0x30, 0x1b, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x24,
                              0x00, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01,
                              0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x01};
    Bytes curve_a = {0x30, 0x12, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23,
                     0x01, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};
    Bytes curve_b = curve_a;
    curve_b[10] = 0x02;
    struct Case {
        const char* what;
        Bytes params;
        bool flip_key;
        bool equal;
    } cases[] = {
        {"the same", xcha, false, true},
        {"with the DEFAULT encryptionParamSet", explicit_default, false, true},
        {"CryptoPro-A, the same curve as XchA", curve_a, false, true},
        {"CryptoPro-B", curve_b, false, false},
        {"another key", xcha, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes params = c.params;
        Bytes bits(mine.PublicKey.pbData, mine.PublicKey.pbData + mine.PublicKey.cbData);
        if (c.flip_key) bits[20] ^= 1;
        CERT_PUBLIC_KEY_INFO other = mine;
        other.Algorithm.Parameters = {DWORD(params.size()), params.data()};
        other.PublicKey.pbData = bits.data();
        EXPECT_EQ(CertComparePublicKeyInfo(X509_ASN_ENCODING, &mine, &other),
                  c.equal ? TRUE : FALSE);
    }
}

TEST_F(Keys, CertificatePrivateKeyComesFromThePropertyOrFromMy) {
    Signer s = MakeSigner("alice");
    Signer stray = MakeSigner("stray");
    Install(s);
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL free_it = FALSE;

    // A bare context: the copy in MY carries the property.
    PCCERT_CONTEXT bare =
        CertCreateCertificateContext(kEncoding, s.cert.data(), DWORD(s.cert.size()));
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(bare, 0, nullptr, &prov, &spec, &free_it))
        << std::hex << GetLastError();
    EXPECT_EQ(spec, DWORD(AT_KEYEXCHANGE));
    EXPECT_TRUE(free_it);
    Bytes mine = ExportSpki(prov, spec);
    EXPECT_TRUE(CertComparePublicKeyInfo(X509_ASN_ENCODING, Spki(mine),
                                         &bare->pCertInfo->SubjectPublicKeyInfo));
    CryptReleaseContext(prov, 0);
    EXPECT_TRUE(CryptAcquireCertificatePrivateKey(bare, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr,
                                                  &prov, &spec, &free_it));
    CryptReleaseContext(prov, 0);

    // A property on the context itself wins; one naming the wrong container fails the
    // comparison when asked for.
    std::u16string wrong = stray.container;
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = wrong.data();
    info.dwProvType = PROV_GOST_2001_DH;
    info.dwKeySpec = AT_KEYEXCHANGE;
    ASSERT_TRUE(CertSetCertificateContextProperty(bare, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(bare, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr,
                                                   &prov, &spec, &free_it));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_PUBLIC_KEY));
    EXPECT_EQ(prov, 0u);
    CertFreeCertificateContext(bare);

    // Not in MY, no property: CRYPT_E_NO_KEY_PROPERTY.
    PCCERT_CONTEXT lone =
        CertCreateCertificateContext(kEncoding, stray.cert.data(), DWORD(stray.cert.size()));
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(lone, 0, nullptr, &prov, &spec, &free_it));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NO_KEY_PROPERTY));
    CertFreeCertificateContext(lone);

    // The container is gone: the provider's error.
    HCRYPTPROV gone = 0;
    ASSERT_TRUE(CryptAcquireContextW(&gone, s.container.c_str(), nullptr, PROV_GOST_2001_DH,
                                     CRYPT_DELETEKEYSET));
    bare = CertCreateCertificateContext(kEncoding, s.cert.data(), DWORD(s.cert.size()));
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(bare, 0, nullptr, &prov, &spec, &free_it));
    EXPECT_EQ(GetLastError(), DWORD(NTE_KEYSET_NOT_DEF));
    CertFreeCertificateContext(bare);
}

TEST_F(Keys, SignedCertificateParsesAndItsSignatureVerifies) {
    Signer ca = MakeSigner("ca", AT_SIGNATURE);
    Signer user = MakeSigner("user", AT_KEYEXCHANGE, &ca, 0x80);
    PCCERT_CONTEXT c =
        CertCreateCertificateContext(kEncoding, user.cert.data(), DWORD(user.cert.size()));
    ASSERT_NE(c, nullptr) << std::hex << GetLastError();
    std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> hold(
        CertDuplicateCertificateContext(c), &CertFreeCertificateContext);
    EXPECT_EQ(c->pCertInfo->dwVersion, DWORD(CERT_V3));
    // Serial 0x80: written as INTEGER 00 80, read back least significant byte first.
    ASSERT_GE(c->pCertInfo->SerialNumber.cbData, 1u);
    EXPECT_EQ(c->pCertInfo->SerialNumber.pbData[0], 0x80);
    EXPECT_EQ(BlobOf(c->pCertInfo->Issuer), NameCn("ca"));
    // The inner and the outer signature algorithm: the same {1.2.643.2.2.3, NULL}.
    Bytes alg = {0x30, 0x0a, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x03, 0x05, 0x00};
    size_t first = Find(user.cert, alg);
    ASSERT_NE(first, std::string::npos);
    Bytes rest(user.cert.begin() + first + 1, user.cert.end());
    EXPECT_NE(Find(rest, alg), std::string::npos);

    // The signature: s‖r over the tbsCertificate, checked with the CA's key.
    Bytes tbs = FirstElementInside(user.cert);
    ASSERT_FALSE(tbs.empty());
    Bytes wire(user.cert.end() - 64, user.cert.end());
    PCCERT_CONTEXT cac =
        CertCreateCertificateContext(kEncoding, ca.cert.data(), DWORD(ca.cert.size()));
    HCRYPTPROV verify = 0;
    ASSERT_TRUE(
        CryptAcquireContextW(&verify, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(
        CryptImportPublicKeyInfo(verify, kEncoding, &cac->pCertInfo->SubjectPublicKeyInfo, &key));
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(verify, CALG_GR3411, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, tbs.data(), DWORD(tbs.size()), 0));
    Bytes provider(wire.rbegin(), wire.rend());
    EXPECT_TRUE(CryptVerifySignatureW(h, provider.data(), 64, key, nullptr, 0));
    CryptDestroyHash(h);
    CryptDestroyKey(key);
    CryptReleaseContext(verify, 0);
    CertFreeCertificateContext(cac);

    // Algorithms and structure types that cannot be signed.
    HCRYPTPROV prov = Open(ca.container);
    DWORD size = 0;
    CRYPT_ALGORITHM_IDENTIFIER none{};
    EXPECT_FALSE(CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kEncoding,
                                               X509_CERT_TO_BE_SIGNED, c->pCertInfo, &none, nullptr,
                                               nullptr, &size));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_ALGID));
    char sha1rsa[] = "1.2.840.113549.1.1.5";
    CRYPT_ALGORITHM_IDENTIFIER other{sha1rsa, {}};
    EXPECT_FALSE(CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kEncoding,
                                               X509_CERT_TO_BE_SIGNED, c->pCertInfo, &other,
                                               nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_UNKNOWN_ALGO));
    char gost[] = "1.2.643.2.2.3";
    CRYPT_ALGORITHM_IDENTIFIER good{gost, {}};
    EXPECT_FALSE(CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kEncoding, X509_NAME,
                                               c->pCertInfo, &good, nullptr, nullptr, &size));
    // The container's other key does not exist: the provider's error at signing, not at sizing.
    ASSERT_TRUE(CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, kEncoding,
                                              X509_CERT_TO_BE_SIGNED, c->pCertInfo, &good, nullptr,
                                              nullptr, &size));
    EXPECT_EQ(size, user.cert.size());
    Bytes out(size);
    EXPECT_FALSE(CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, kEncoding,
                                               X509_CERT_TO_BE_SIGNED, c->pCertInfo, &good, nullptr,
                                               out.data(), &size));
    EXPECT_EQ(GetLastError(), DWORD(NTE_NO_KEY));
    CertFreeCertificateContext(c);
}

}  // namespace
}  // namespace msg_test
