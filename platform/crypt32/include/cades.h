// cades.h — crypt32: CAdES signatures (RFC 5126, ETSI EN 319 122-1) over CMS SignedData.
//
// CAdES-BES: one SignerInfo with the signed attributes contentType, messageDigest,
// signingTime and signingCertificateV2 (ESSCertIDv2 {hashAlgorithm, certHash, issuerSerial}
// of the signer's certificate, hashed with Streebog-256 for a 2012 key and GOST R 34.11-94 for
// a 2001 key), DER, the signer's certificate carried in the message, signer identified by issuer
// and serial number. CAdES-T adds the unsigned attribute signatureTimeStampToken
// (1.2.840.113549.1.9.16.2.14): an RFC 3161 token over the signature value, from
// CryptRetrieveTimeStamp. The digest algorithm is the one that fits the signer's key (GOST R
// 34.11-94, Streebog-256, Streebog-512); a digest given by the caller must be of that
// algorithm.
//
// Results are allocated by crypt32: free a blob with CadesFreeBlob and a verification with
// CadesFreeVerificationInfo. Every function returns FALSE with GetLastError on failure and then
// gives nothing: no partial signature is ever returned.
#pragma once

#include "wincrypt.h"

#define CADES_BES 1
#define CADES_T 5

// Digest OIDs a caller may name.
#define szOID_CP_GOST_R3411 "1.2.643.2.2.9"
#define szOID_CP_GOST_R3411_12_256 "1.2.643.7.1.1.2.2"
#define szOID_CP_GOST_R3411_12_512 "1.2.643.7.1.1.2.3"

// CADES_SIGN_PARA: how to sign. hCryptProv / dwKeySpec are the signer's private key (from
// CryptAcquireCertificatePrivateKey; the caller keeps and releases it, so one key serves a
// batch); pSignerCert the certificate of that key (its public key must be the key's, else
// NTE_BAD_PUBLIC_KEY). wszTspAddress: for CADES_T the http:// or https:// address of the
// time-stamping service (others: E_INVALIDARG); dwTspTimeout its timeout in milliseconds (0:
// 30,000). pSigningTime: the signingTime written (NULL: the current time).
struct CADES_SIGN_PARA {
    DWORD dwSize;
    DWORD dwCadesType;
    PCCERT_CONTEXT pSignerCert;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
    LPCWSTR wszTspAddress;
    DWORD dwTspTimeout;
    const FILETIME* pSigningTime;
};
typedef CADES_SIGN_PARA* PCADES_SIGN_PARA;

// CADES_CONTENT: the content of a detached signature, as its bytes (szHashAlgorithm NULL) or as
// its digest (szHashAlgorithm the digest's OID, pbData the digest: 32 bytes for GOST R
// 34.11-94 and Streebog-256, 64 for Streebog-512, else NTE_BAD_HASH).
struct CADES_CONTENT {
    DWORD dwSize;
    const BYTE* pbData;
    DWORD cbData;
    LPCSTR szHashAlgorithm;
};
typedef CADES_CONTENT* PCADES_CONTENT;

// Signing-certificate binding of a signer, as verified.
#define CADES_BINDING_ABSENT 0   // no signingCertificate(V2) attribute
#define CADES_BINDING_VALID 1    // it names the signer's certificate (hash and issuerSerial)
#define CADES_BINDING_INVALID 2  // it names another certificate, or cannot be read

// CADES_SIGNER_STATUS: one signer, as verified. hrSignature is S_OK when its signature
// verifies over the content (messageDigest included), else why (CRYPT_E_HASH_VALUE,
// NTE_BAD_SIGNATURE, CRYPT_E_SIGNER_NOT_FOUND, CRYPT_E_UNKNOWN_ALGO, NTE_BAD_ALGID …).
// dwCadesType: CADES_T when it has a signatureTimeStampToken, CADES_BES when it has the
// CAdES-BES attributes, 0 for a plain CMS signer. hrTimeStamp (when fHasTimeStamp) is the
// result of CryptVerifyTimeStampSignature over the signature value, ftTimeStamp its genTime,
// pTsaCert the service's certificate (or NULL).
struct CADES_SIGNER_STATUS {
    HRESULT hrSignature;
    PCCERT_CONTEXT pSignerCert;
    DWORD dwCadesType;
    BOOL fHasSigningTime;
    FILETIME ftSigningTime;
    DWORD dwSigningCertBinding;
    BOOL fHasTimeStamp;
    HRESULT hrTimeStamp;
    FILETIME ftTimeStamp;
    PCCERT_CONTEXT pTsaCert;
};
typedef CADES_SIGNER_STATUS* PCADES_SIGNER_STATUS;

// CADES_VERIFICATION_INFO: every signer in message order; Content the carried content (empty
// for a detached message); fDetached when the message carries none.
struct CADES_VERIFICATION_INFO {
    DWORD dwSize;
    BOOL fDetached;
    CRYPT_DATA_BLOB Content;
    DWORD cSigners;
    PCADES_SIGNER_STATUS rgSigners;
};
typedef CADES_VERIFICATION_INFO* PCADES_VERIFICATION_INFO;

extern "C" {

// CadesSignMessage: a new CAdES message of one signer over the bytes given; fDetached leaves
// the content out. FALSE + E_INVALIDARG (parameters), the provider's error, NTE_BAD_PUBLIC_KEY,
// or for CADES_T the errors of CryptRetrieveTimeStamp.
BOOL WINAPI CadesSignMessage(const CADES_SIGN_PARA* pPara, BOOL fDetached, const BYTE* pbData,
                             DWORD cbData, PCRYPT_DATA_BLOB pSignedBlob);
// CadesSignHash: a detached CAdES message over content known only by its digest
// (szHashAlgorithm, pbHash): it verifies against the whole content. FALSE + NTE_BAD_ALGID (a
// digest that is not the key's), NTE_BAD_HASH (a wrong length), and CadesSignMessage's errors.
BOOL WINAPI CadesSignHash(const CADES_SIGN_PARA* pPara, LPCSTR szHashAlgorithm, const BYTE* pbHash,
                          DWORD cbHash, PCRYPT_DATA_BLOB pSignedBlob);
// CadesAddSigner: pbSigned with one more CAdES signer appended; the earlier signers,
// certificates and CRLs keep their bytes, and a detached message stays detached. pContent is
// NULL for a message that carries its content, and the content or its digest for a detached
// one (E_INVALIDARG when it is missing or given for an attached message). The content must
// be what the earlier signers signed: a messageDigest of theirs that differs fails with
// CRYPT_E_HASH_VALUE. Also CRYPT_E_ASN1_… / CRYPT_E_INVALID_MSG_TYPE (not a signed message)
// and CadesSignMessage's errors.
BOOL WINAPI CadesAddSigner(const CADES_SIGN_PARA* pPara, const BYTE* pbSigned, DWORD cbSigned,
                           const CADES_CONTENT* pContent, PCRYPT_DATA_BLOB pSignedBlob);
// CadesEnhanceSignature: every signer of pbSigned without a signatureTimeStampToken gets one
// from wszTspAddress (CAdES-T); nothing else changes. FALSE + CRYPT_E_NO_SIGNER (no signer),
// the message errors above, the errors of CryptRetrieveTimeStamp.
BOOL WINAPI CadesEnhanceSignature(LPCWSTR wszTspAddress, DWORD dwTspTimeout, const BYTE* pbSigned,
                                  DWORD cbSigned, PCRYPT_DATA_BLOB pSignedBlob);
// CadesVerifyMessage: verifies every signer of pbSigned; pContent as for CadesAddSigner.
// TRUE when the message could be read (each signer's outcome is in *ppInfo; the message is
// valid when every hrSignature is S_OK and every present binding and time stamp is valid);
// FALSE + CRYPT_E_ASN1_… / CRYPT_E_INVALID_MSG_TYPE, E_INVALIDARG. hAdditionalStore (may be
// NULL) is searched for signer and TSA certificates the message does not carry.
BOOL WINAPI CadesVerifyMessage(const BYTE* pbSigned, DWORD cbSigned, const CADES_CONTENT* pContent,
                               HCERTSTORE hAdditionalStore, PCADES_VERIFICATION_INFO* ppInfo);

BOOL WINAPI CadesFreeBlob(PCRYPT_DATA_BLOB pBlob);
void WINAPI CadesFreeVerificationInfo(PCADES_VERIFICATION_INFO pInfo);

}  // extern "C"
