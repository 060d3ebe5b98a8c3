// CertCreateCertificateContext on arbitrary bytes. The invariant: a context comes back
// exactly when the bytes are one well-formed certificate, and then
//   - its encoded blob equals the input,
//   - parsing its own bytes again gives the same CERT_INFO,
//   - writing that CERT_INFO again with the DER writer gives a certificate that parses to the
//     same CERT_INFO — byte for byte the input when the input was canonical DER (the parser
//     also reads the DEFAULTs and time forms that issuers write out);
// otherwise the last error is one of the documented parse failures. Names and the hash
// property of an accepted certificate are exercised too.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypt32_test_util.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

bool SameBlob(const CRYPTOAPI_BLOB& a, const CRYPTOAPI_BLOB& b) {
    return a.cbData == b.cbData &&
           (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

bool SameBits(const CRYPT_BIT_BLOB& a, const CRYPT_BIT_BLOB& b) {
    return a.cbData == b.cbData && a.cUnusedBits == b.cUnusedBits &&
           (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

bool SameAlg(const CRYPT_ALGORITHM_IDENTIFIER& a, const CRYPT_ALGORITHM_IDENTIFIER& b) {
    return std::strcmp(a.pszObjId, b.pszObjId) == 0 && SameBlob(a.Parameters, b.Parameters);
}

bool SameInfo(const CERT_INFO& a, const CERT_INFO& b) {
    if (a.dwVersion != b.dwVersion || !SameBlob(a.SerialNumber, b.SerialNumber) ||
        !SameAlg(a.SignatureAlgorithm, b.SignatureAlgorithm) || !SameBlob(a.Issuer, b.Issuer) ||
        std::memcmp(&a.NotBefore, &b.NotBefore, sizeof(FILETIME)) != 0 ||
        std::memcmp(&a.NotAfter, &b.NotAfter, sizeof(FILETIME)) != 0 ||
        !SameBlob(a.Subject, b.Subject) ||
        !SameAlg(a.SubjectPublicKeyInfo.Algorithm, b.SubjectPublicKeyInfo.Algorithm) ||
        !SameBits(a.SubjectPublicKeyInfo.PublicKey, b.SubjectPublicKeyInfo.PublicKey) ||
        !SameBits(a.IssuerUniqueId, b.IssuerUniqueId) ||
        !SameBits(a.SubjectUniqueId, b.SubjectUniqueId) || a.cExtension != b.cExtension)
        return false;
    for (DWORD i = 0; i < a.cExtension; ++i) {
        const CERT_EXTENSION &x = a.rgExtension[i], &y = b.rgExtension[i];
        if (std::strcmp(x.pszObjId, y.pszObjId) != 0 || x.fCritical != y.fCritical ||
            !SameBlob(x.Value, y.Value))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const DWORD enc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    SetLastError(0);
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(enc, data, static_cast<DWORD>(size));
    if (ctx == nullptr) {
        DWORD err = GetLastError();
        Check(err == static_cast<DWORD>(CRYPT_E_ASN1_EOD) ||
              err == static_cast<DWORD>(CRYPT_E_ASN1_BADTAG) ||
              err == static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT));
        return 0;
    }
    Check(ctx->cbCertEncoded == size && std::memcmp(ctx->pbCertEncoded, data, size) == 0);

    PCCERT_CONTEXT again =
        CertCreateCertificateContext(enc, ctx->pbCertEncoded, ctx->cbCertEncoded);
    Check(again != nullptr && SameInfo(*ctx->pCertInfo, *again->pCertInfo));
    CertFreeCertificateContext(again);

    crypt32_test::Bytes rebuilt = crypt32_test::ReencodeCertificate(ctx);
    if (rebuilt.size() != size || std::memcmp(rebuilt.data(), data, size) != 0) {
        PCCERT_CONTEXT canonical =
            CertCreateCertificateContext(enc, rebuilt.data(), static_cast<DWORD>(rebuilt.size()));
        Check(canonical != nullptr && SameInfo(*ctx->pCertInfo, *canonical->pCertInfo));
        crypt32_test::Bytes twice = crypt32_test::ReencodeCertificate(canonical);
        Check(twice == rebuilt);
        CertFreeCertificateContext(canonical);
    }

    for (CERT_NAME_BLOB* name : {&ctx->pCertInfo->Subject, &ctx->pCertInfo->Issuer}) {
        WCHAR text[512];
        for (DWORD type :
             {DWORD{CERT_X500_NAME_STR}, DWORD{CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG}}) {
            DWORD n = CertNameToStrW(X509_ASN_ENCODING, name, type, nullptr, 0);
            DWORD w = CertNameToStrW(X509_ASN_ENCODING, name, type, text, 512);
            Check(n >= 1 && w >= 1 && w <= 512 && text[w - 1] == 0 && (n > 512 || w == n));
        }
        DWORD cb = 0;
        if (CryptDecodeObject(enc, X509_NAME, name->pbData, name->cbData, 0, nullptr, &cb)) {
            std::vector<uint64_t> buf(cb / 8 + 1);
            Check(
                CryptDecodeObject(enc, X509_NAME, name->pbData, name->cbData, 0, buf.data(), &cb));
        }
    }
    BYTE hash[20];
    DWORD cb = sizeof hash;
    Check(CertGetCertificateContextProperty(ctx, CERT_HASH_PROP_ID, hash, &cb) && cb == 20);
    Check(CertFreeCertificateContext(ctx));
    return 0;
}
