// wincrypt_timestamp.h — crypt32: RFC 3161 time stamps (with RFC 5816's ESSCertIDv2), the
// client side: a request to a time-stamping service over HTTP, and the token's verification.
// Included by wincrypt.h.
//
// A token is a SignedData whose content is a TSTInfo (1.2.840.113549.1.9.16.1.4), signed by one
// signer whose certificate has the extended key usage id-kp-timeStamping
// (1.3.6.1.5.5.7.3.8) and whose signed attributes bind that certificate (signingCertificate
// or signingCertificateV2). GOST keys of every kind the provider has may sign it.
#pragma once

#include "wincrypt.h"

// dwRetrievalFlags / CryptVerifyTimeStampSignature behaviour.
#define TIMESTAMP_DONT_HASH_DATA 0x00000001  // pbData is already the digest (of pszHashId)
#define TIMESTAMP_VERIFY_CONTEXT_SIGNATURE 0x00000020
#define TIMESTAMP_NO_AUTH_RETRIEVAL 0x00020000

#define szOID_TIMESTAMP_TOKEN "1.2.840.113549.1.9.16.1.4"
#define szOID_PKIX_KP_TIMESTAMP_SIGNING "1.3.6.1.5.5.7.3.8"
#define szOID_SIGNATURE_TIMESTAMP_ATTRIBUTE "1.2.840.113549.1.9.16.2.14"

// Errors of this platform's time-stamp client (besides the HRESULTs of crypt32).
#define ERROR_WINHTTP_TIMEOUT 12002L
#define ERROR_WINHTTP_INVALID_URL 12005L
#define ERROR_WINHTTP_UNRECOGNIZED_SCHEME 12006L
#define ERROR_WINHTTP_CANNOT_CONNECT 12029L
#define ERROR_WINHTTP_INVALID_SERVER_RESPONSE 12152L  // not 200 timestamp-reply, or too large
#define TRUST_E_TIME_STAMP ((HRESULT)0x80096005L)     // the token does not verify or is malformed
#define CERT_E_WRONG_USAGE ((HRESULT)0x800B0110L)     // usage not timeStamping alone, critical
#define CRYPT_E_TSP_NOT_GRANTED \
    ((HRESULT)0x80096101L)  // PKIStatus neither granted nor grantedWithMods

// The largest answer read from a service.
#define TIMESTAMP_MAX_RESPONSE (1024 * 1024)

struct CRYPT_TIMESTAMP_PARA {
    LPCSTR pszTSAPolicyId;     // NULL: none asked
    BOOL fRequestCerts;        // certReq: the service includes its certificate
    CRYPT_INTEGER_BLOB Nonce;  // little-endian magnitude; cbData 0: a random 8-byte nonce is used
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
typedef CRYPT_TIMESTAMP_PARA* PCRYPT_TIMESTAMP_PARA;

struct CRYPT_TIMESTAMP_ACCURACY {
    DWORD dwSeconds;
    DWORD dwMillis;
    DWORD dwMicros;
};
typedef CRYPT_TIMESTAMP_ACCURACY* PCRYPT_TIMESTAMP_ACCURACY;

// CRYPT_TIMESTAMP_INFO: the TSTInfo as read. SerialNumber and Nonce are little-endian, as
// CRYPT_INTEGER_BLOB is elsewhere; Tsa the encoded GeneralName or empty.
struct CRYPT_TIMESTAMP_INFO {
    DWORD dwVersion;
    LPSTR pszTSAPolicyId;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_DER_BLOB HashedMessage;
    CRYPT_INTEGER_BLOB SerialNumber;
    FILETIME ftTime;
    PCRYPT_TIMESTAMP_ACCURACY pvAccuracy;
    BOOL fOrdering;
    CRYPT_DER_BLOB Nonce;
    CRYPT_DER_BLOB Tsa;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
typedef CRYPT_TIMESTAMP_INFO* PCRYPT_TIMESTAMP_INFO;

// CRYPT_TIMESTAMP_CONTEXT: the token (pbEncoded: the DER ContentInfo) and its TSTInfo, in one
// block freed with CryptMemFree.
struct CRYPT_TIMESTAMP_CONTEXT {
    DWORD cbEncoded;
    BYTE* pbEncoded;
    PCRYPT_TIMESTAMP_INFO pTimeStamp;
};
typedef CRYPT_TIMESTAMP_CONTEXT* PCRYPT_TIMESTAMP_CONTEXT;

extern "C" {

// CryptRetrieveTimeStamp: asks the service at wszUrl (http:// or https:// only; no redirects,
// no proxy from the environment, at most TIMESTAMP_MAX_RESPONSE bytes, dwTimeout milliseconds in
// all, 0: 30,000) for a token over pbData hashed with pszHashId (a GOST digest OID; with
// TIMESTAMP_DONT_HASH_DATA pbData is that digest), and verifies what comes back: status
// granted or grantedWithMods, the imprint and the nonce as asked, the token's signature, its
// signer's usage (timeStamping alone, critical: RFC 3161 2.3) and certificate binding. The
// token's certificates are searched for the signer, so without fRequestCerts most services'
// tokens fail with CRYPT_E_SIGNER_NOT_FOUND. *ppTsContext (CryptMemFree), *ppTsSigner
// (CertFreeCertificateContext) and *phStore (the token's certificates, CertCloseStore) are
// optional outputs, all NULL on failure. FALSE + E_INVALIDARG, ERROR_WINHTTP_… (address,
// connection, timeout, answer), CRYPT_E_TSP_NOT_GRANTED, CRYPT_E_HASH_VALUE (imprint or nonce
// not as asked), TRUST_E_TIME_STAMP, CERT_E_WRONG_USAGE, CRYPT_E_SIGNER_NOT_FOUND,
// CRYPT_E_ASN1_… (an answer that is not a TimeStampResp).
BOOL WINAPI CryptRetrieveTimeStamp(LPCWSTR wszUrl, DWORD dwRetrievalFlags, DWORD dwTimeout,
                                   LPCSTR pszHashId, const CRYPT_TIMESTAMP_PARA* pPara,
                                   const BYTE* pbData, DWORD cbData,
                                   PCRYPT_TIMESTAMP_CONTEXT* ppTsContext,
                                   PCCERT_CONTEXT* ppTsSigner, HCERTSTORE* phStore);

// CryptVerifyTimeStampSignature: verifies the token pbTSContentInfo (a DER ContentInfo) over
// pbData (hashed with the token's imprint algorithm): imprint, signature, the signer's
// timeStamping usage and binding. The signer's certificate is searched in the token and then
// in hAdditionalStore (may be NULL). Outputs as for CryptRetrieveTimeStamp. FALSE +
// CRYPT_E_HASH_VALUE (imprint), TRUST_E_TIME_STAMP, CERT_E_WRONG_USAGE,
// CRYPT_E_SIGNER_NOT_FOUND, CRYPT_E_ASN1_…, E_INVALIDARG.
BOOL WINAPI CryptVerifyTimeStampSignature(const BYTE* pbTSContentInfo, DWORD cbTSContentInfo,
                                          const BYTE* pbData, DWORD cbData,
                                          HCERTSTORE hAdditionalStore,
                                          PCRYPT_TIMESTAMP_CONTEXT* ppTsContext,
                                          PCCERT_CONTEXT* ppTsSigner, HCERTSTORE* phStore);

// CryptMemFree: frees what crypt32 allocated for the caller (NULL is fine).
void WINAPI CryptMemFree(void* pv);

}  // extern "C"
