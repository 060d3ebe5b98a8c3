// wincrypt_format.h — crypt32: the decoded forms the inspection reports read (signed
// structures, CRLs), CRL contexts in stores, CryptFormatObject and CryptFindOIDInfo.
//
//   DWORD size = 0;
//   CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_CERT, der, n,
//                     CRYPT_DECODE_NOCOPY_FLAG, nullptr, &size);
//   std::vector<BYTE> block(size);
//   auto* signed_info = reinterpret_cast<CERT_SIGNED_CONTENT_INFO*>(block.data());
//   CryptDecodeObject(…, signed_info, &size);   // ToBeSigned points into der (NOCOPY)
//
// Decoders added here (besides the names of wincrypt.h):
//   X509_CERT                                CERT_SIGNED_CONTENT_INFO (any signed structure:
//                                            certificate, request, CRL; nothing may follow)
//   X509_CERT_REQUEST_TO_BE_SIGNED           CERT_REQUEST_INFO
//   X509_CERT_CRL_TO_BE_SIGNED               CRL_INFO (the tbsCertList)
//   X509_EXTENSIONS, szOID_CERT_EXTENSIONS, szOID_RSA_certExtensions   CERT_EXTENSIONS
//   X509_KEY_USAGE, szOID_KEY_USAGE, X509_BITS   CRYPT_BIT_BLOB
//   X509_ENHANCED_KEY_USAGE, szOID_ENHANCED_KEY_USAGE   CERT_ENHKEY_USAGE
//   X509_ALTERNATE_NAME, szOID_SUBJECT_ALT_NAME(2), szOID_ISSUER_ALT_NAME(2)
//                                            CERT_ALT_NAME_INFO (texts as UTF-16, an other
//                                            name's Value its DER, a directory name its DER)
// With CRYPT_DECODE_NOCOPY_FLAG byte values point into pbEncoded (which must outlive the
// result); texts and OIDs are always in the block. Malformed input: FALSE +
// CRYPT_E_ASN1_BADTAG (or _CORRUPT, _EOD); never a read past cbEncoded.
#pragma once

#include "wincrypt.h"
#include "wincrypt_encode.h"

// ---- Signed structures ---------------------------------------------------------------------

// CERT_SIGNED_CONTENT_INFO: SEQUENCE { toBeSigned, signatureAlgorithm, signature BIT STRING }.
// ToBeSigned is the whole encoded inner element (tag included). Signature holds the bits as
// they stand in the encoding (no byte reversal).
struct CERT_SIGNED_CONTENT_INFO {
    CRYPT_DER_BLOB ToBeSigned;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CRYPT_BIT_BLOB Signature;
};
typedef CERT_SIGNED_CONTENT_INFO* PCERT_SIGNED_CONTENT_INFO;

// ---- CRLs ----------------------------------------------------------------------------------

#define CRL_V1 0
#define CRL_V2 1

// CRL_ENTRY: one revoked certificate. SerialNumber least significant byte first, as in
// CERT_INFO; RevocationDate UTC.
struct CRL_ENTRY {
    CRYPT_INTEGER_BLOB SerialNumber;
    FILETIME RevocationDate;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
typedef CRL_ENTRY* PCRL_ENTRY;

// CRL_INFO: a tbsCertList. NextUpdate is zero when the CRL has none.
struct CRL_INFO {
    DWORD dwVersion;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME ThisUpdate;
    FILETIME NextUpdate;
    DWORD cCRLEntry;
    PCRL_ENTRY rgCRLEntry;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
typedef CRL_INFO* PCRL_INFO;

// CRL_CONTEXT: pbCrlEncoded is the context's own copy; pCrlInfo points into it. hCertStore is
// the store the CRL belongs to, NULL for one made by CertCreateCRLContext.
struct CRL_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCrlEncoded;
    DWORD cbCrlEncoded;
    PCRL_INFO pCrlInfo;
    HCERTSTORE hCertStore;
};
typedef CRL_CONTEXT* PCRL_CONTEXT;
typedef const CRL_CONTEXT* PCCRL_CONTEXT;

// ---- Formatting ----------------------------------------------------------------------------

// CryptFormatObject string types: one line ("; " between parts) or one part a line, each
// line ending in CR LF.
#define CRYPT_FORMAT_STR_MULTI_LINE 0x0001
#define CRYPT_FORMAT_STR_NO_HEX 0x0010

// ---- Object identifier information ---------------------------------------------------------

#define CRYPT_OID_INFO_OID_KEY 1
#define CRYPT_OID_INFO_NAME_KEY 2
#define CRYPT_OID_INFO_ALGID_KEY 3

#define CRYPT_HASH_ALG_OID_GROUP_ID 1
#define CRYPT_ENCRYPT_ALG_OID_GROUP_ID 2
#define CRYPT_PUBKEY_ALG_OID_GROUP_ID 3
#define CRYPT_SIGN_ALG_OID_GROUP_ID 4
#define CRYPT_RDN_ATTR_OID_GROUP_ID 5
#define CRYPT_EXT_OR_ATTR_OID_GROUP_ID 6
#define CRYPT_ENHKEY_USAGE_OID_GROUP_ID 7
#define CRYPT_POLICY_OID_GROUP_ID 8

// CRYPT_OID_INFO: one row of the platform's identifier table; lives for the process.
struct CRYPT_OID_INFO {
    DWORD cbSize;
    LPCSTR pszOID;
    LPCWSTR pwszName;
    DWORD dwGroupId;
    union {
        DWORD dwValue;
        ALG_ID Algid;
        DWORD dwLength;
    };
    CRYPT_DATA_BLOB ExtraInfo;
};
typedef CRYPT_OID_INFO* PCRYPT_OID_INFO;
typedef const CRYPT_OID_INFO* PCCRYPT_OID_INFO;

extern "C" {

// CryptFormatObject: a readable UTF-16 text of the encoded value of lpszStructType (an OID
// text): enhanced key usage ("Name (OID)" per usage), authority and subject key
// identifiers, CRL distribution points, authority information access, private key usage
// period, certificate policies, key usage, basic constraints, alternative names, the sign-tool
// extensions 1.2.643.100.111 and .112, and GOST public keys (lpszStructType 1.2.643.2.2.19 or
// .98, pbEncoded the key's bit-string bytes). dwFormatStrType 0 gives one line with parts
// joined by ", ", CRYPT_FORMAT_STR_MULTI_LINE one part a line, each ending in CR LF. Other
// values fall back to the bytes in hex pairs unless CRYPT_FORMAT_STR_NO_HEX. *pcbFormat is in
// bytes, terminator included; pbFormat NULL asks the size. FALSE + ERROR_MORE_DATA (with the
// size) when too small, CRYPT_E_ASN1_… for a value that does not decode, E_INVALIDARG.
BOOL WINAPI CryptFormatObject(DWORD dwCertEncodingType, DWORD dwFormatType, DWORD dwFormatStrType,
                              void* pFormatStruct, LPCSTR lpszStructType, const BYTE* pbEncoded,
                              DWORD cbEncoded, void* pbFormat, DWORD* pcbFormat);

// CryptFindOIDInfo: the row whose OID (dwKeyType CRYPT_OID_INFO_OID_KEY, pvKey LPCSTR), name
// (CRYPT_OID_INFO_NAME_KEY, pvKey LPCWSTR, compared without letter case) or algorithm
// identifier (CRYPT_OID_INFO_ALGID_KEY, pvKey ALG_ID*) matches, in group dwGroupId (0: any).
// NULL when none. The result is static: never freed.
PCCRYPT_OID_INFO WINAPI CryptFindOIDInfo(DWORD dwKeyType, void* pvKey, DWORD dwGroupId);

// ---- CRL contexts --------------------------------------------------------------------------

// CertCreateCRLContext: parses one DER CRL (nothing may follow) into a new context with its
// own copy of the bytes; freed with CertFreeCRLContext. NULL + E_INVALIDARG /
// CRYPT_E_ASN1_BADTAG / _CORRUPT / _EOD.
PCCRL_CONTEXT WINAPI CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE* pbCrlEncoded,
                                          DWORD cbCrlEncoded);
// CertFreeCRLContext: drops one reference. TRUE for NULL; FALSE + E_INVALIDARG for a pointer
// that is not a live CRL context.
BOOL WINAPI CertFreeCRLContext(PCCRL_CONTEXT pCrlContext);
// CertDuplicateCRLContext: one more reference (the same pointer); NULL for NULL or unknown.
PCCRL_CONTEXT WINAPI CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext);

// CertAddEncodedCRLToStore / CertAddCRLContextToStore: add a copy of the CRL to the store (one
// transaction in a system store). "The same CRL" is one with an equal encoding:
// CERT_STORE_ADD_NEW fails with CRYPT_E_EXISTS, _USE_EXISTING returns the one there,
// _REPLACE_EXISTING(_INHERIT_PROPERTIES) puts the new one in its place, _ALWAYS adds another,
// _NEWER(_INHERIT_PROPERTIES) replaces a same-issuer CRL only when ThisUpdate is later.
// *ppStoreContext (optional) gets the store's copy, freed by the caller. FALSE +
// E_INVALIDARG, ERROR_ACCESS_DENIED (read-only), CRYPT_E_EXISTS, the parse or database error.
BOOL WINAPI CertAddEncodedCRLToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                     const BYTE* pbCrlEncoded, DWORD cbCrlEncoded,
                                     DWORD dwAddDisposition, PCCRL_CONTEXT* ppCrlContext);
BOOL WINAPI CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext,
                                     DWORD dwAddDisposition, PCCRL_CONTEXT* ppStoreContext);
// CertEnumCRLsInStore: the first CRL (pPrevCrlContext NULL) or the next one, in insertion
// order; the previous context is freed by the call. NULL + CRYPT_E_NOT_FOUND at the end,
// E_INVALIDARG for an unknown store or a previous context of another store.
PCCRL_CONTEXT WINAPI CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext);
// CertDeleteCRLFromStore: removes the CRL from its store and frees pCrlContext (on failure
// too). FALSE + E_INVALIDARG, ERROR_ACCESS_DENIED or a database error.
BOOL WINAPI CertDeleteCRLFromStore(PCCRL_CONTEXT pCrlContext);

// CertFindCertificateInCRL: *ppCrlEntry = the CRL's entry for the certificate's serial
// number, or NULL when it is not listed. Only the serial is compared: the caller has matched
// the CRL to the certificate's issuer. The entry points into the CRL context. FALSE +
// E_INVALIDARG for an unknown context or a NULL argument.
BOOL WINAPI CertFindCertificateInCRL(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrlContext, DWORD dwFlags,
                                     void* pvReserved, PCRL_ENTRY* ppCrlEntry);

}  // extern "C"
