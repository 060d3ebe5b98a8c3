// wincrypt_msg.h — crypt32: CMS SignedData messages, message verification, public key info,
// the private key of a certificate, and certificate signing. Included at the end of wincrypt.h.
//
// Algorithms. A signer asks for GOST R 34.11-94 by 1.2.643.2.2.9, 1.2.643.2.2.3 or
// 1.2.643.2.2.4 (the control uses the last); the signer's key decides what that means: GOST R
// 34.11-94 with a 2001 key, Streebog-256 with a 256-bit GOST R 34.10-2012 key, Streebog-512 with
// a 512-bit one. A Streebog identifier (1.2.643.7.1.1.2.2 / .2.3) may be asked for when it fits
// the key (else NTE_BAD_ALGID). Messages are written with the standard identifiers —
// digestAlgorithm {1.2.643.2.2.9, NULL} and signatureAlgorithm {1.2.643.2.2.19, NULL} for
// 2001; {1.2.643.7.1.1.2.2 / .2.3, NULL} and the key OID {1.2.643.7.1.1.1.1 / .1.1.1.2, NULL}
// for 2012, as OpenSSL writes them — and the digestAlgorithms SET names each signer's digest.
// On input the digest identifiers (with or without NULL parameters), and signatureAlgorithm
// 1.2.643.2.2.19 or .3 (2001), the key OID or .1.1.3.2 / .3.3 (2012, as GnuTLS writes them)
// are accepted; any other identifier fails with CRYPT_E_UNKNOWN_ALGO. A digest or signature
// identifier of another kind than the signer's key, or a signature of another size, is a
// signature that does not verify (NTE_BAD_SIGNATURE).
//
// Messages are handled whole: the content is given by CryptMsgUpdate (one final update, or
// several that are joined), and hashing and signing happen at the final update. Streaming
// (CMSG_STREAM_INFO) is not supported: pass NULL.
//
// Variable-size results follow the two-call pattern: a NULL buffer asks for the size (TRUE,
// the size in *pcbData); a buffer too small gives FALSE + ERROR_MORE_DATA with the size needed.
#pragma once

#include "wincrypt.h"

typedef void* HCRYPTMSG;

// ---- Message types and flags -----------------------------------------------------------------
#define CMSG_DATA 1
#define CMSG_SIGNED 2
#define CMSG_ENVELOPED 3
#define CMSG_SIGNED_AND_ENVELOPED 4
#define CMSG_HASHED 5
#define CMSG_ENCRYPTED 6

// CryptMsgOpenToEncode / CryptMsgCalculateEncodedLength dwFlags.
#define CMSG_BARE_CONTENT_FLAG 0x00000001
#define CMSG_LENGTH_ONLY_FLAG 0x00000002
#define CMSG_DETACHED_FLAG 0x00000004
#define CMSG_AUTHENTICATED_ATTRIBUTES_FLAG 0x00000008
#define CMSG_CRYPT_RELEASE_CONTEXT_FLAG 0x00008000

// ---- CryptMsgGetParam parameter types --------------------------------------------------------
#define CMSG_TYPE_PARAM 1                   // DWORD: CMSG_SIGNED
#define CMSG_CONTENT_PARAM 2                // encoded: the ContentInfo; decoded: the content
#define CMSG_BARE_CONTENT_PARAM 3           // encoded: the SignedData without its ContentInfo
#define CMSG_INNER_CONTENT_TYPE_PARAM 4     // the eContentType OID, NUL-terminated text
#define CMSG_SIGNER_COUNT_PARAM 5           // DWORD
#define CMSG_SIGNER_INFO_PARAM 6            // CMSG_SIGNER_INFO of signer dwIndex
#define CMSG_SIGNER_CERT_INFO_PARAM 7       // CERT_INFO: Issuer and SerialNumber, or key-id issuer
#define CMSG_SIGNER_HASH_ALGORITHM_PARAM 8  // CRYPT_ALGORITHM_IDENTIFIER
#define CMSG_SIGNER_AUTH_ATTR_PARAM 9       // CRYPT_ATTRIBUTES (CRYPT_E_ATTRIBUTES_MISSING)
#define CMSG_SIGNER_UNAUTH_ATTR_PARAM 10    // CRYPT_ATTRIBUTES (CRYPT_E_ATTRIBUTES_MISSING)
#define CMSG_CERT_COUNT_PARAM 11            // DWORD
#define CMSG_CERT_PARAM 12                  // the DER of certificate dwIndex
#define CMSG_CRL_COUNT_PARAM 13             // DWORD
#define CMSG_CRL_PARAM 14                   // the DER of CRL dwIndex
#define CMSG_ENCRYPTED_DIGEST 27            // signer dwIndex's signature, as in the message
#define CMSG_ENCODED_SIGNER 28              // the DER of SignerInfo dwIndex
#define CMSG_ENCODED_MESSAGE 29             // the whole message (re-encoded after changes)
#define CMSG_VERSION_PARAM 30               // DWORD: the SignedData version
// Enveloped messages.
#define CMSG_ENVELOPE_ALGORITHM_PARAM 15  // CRYPT_ALGORITHM_IDENTIFIER of the content cipher
#define CMSG_RECIPIENT_COUNT_PARAM 17     // DWORD
#define CMSG_RECIPIENT_INDEX_PARAM 18     // DWORD: the recipient that decrypted the message
#define CMSG_RECIPIENT_INFO_PARAM 19      // CERT_INFO: Issuer and SerialNumber, or key-id issuer

// ---- CryptMsgControl control types -----------------------------------------------------------
#define CMSG_CTRL_VERIFY_SIGNATURE 1  // pvCtrlPara: PCERT_INFO of the signer's certificate
#define CMSG_CTRL_DECRYPT 2
#define CMSG_CTRL_VERIFY_HASH 5
#define CMSG_CTRL_ADD_SIGNER 6            // pvCtrlPara: PCMSG_SIGNER_ENCODE_INFO
#define CMSG_CTRL_DEL_SIGNER 7            // pvCtrlPara: DWORD* signer index
#define CMSG_CTRL_ADD_CERT 10             // pvCtrlPara: PCERT_BLOB (a DER certificate)
#define CMSG_CTRL_VERIFY_SIGNATURE_EX 19  // pvCtrlPara: PCMSG_CTRL_VERIFY_SIGNATURE_EX_PARA
#define CMSG_CTRL_DEL_CERT 11             // pvCtrlPara: DWORD* certificate index
#define CMSG_CTRL_ADD_CRL 12              // pvCtrlPara: PCRL_BLOB
#define CMSG_CTRL_DEL_CRL 13              // pvCtrlPara: DWORD* CRL index

// Versions written.
#define CMSG_SIGNED_DATA_V1 1
#define CMSG_SIGNER_INFO_V1 1

// ---- Structures ------------------------------------------------------------------------------

// CMSG_SIGNER_ENCODE_INFO: one signer. cbSize is sizeof(CMSG_SIGNER_ENCODE_INFO): this
// structure has no CMS extension fields (signer id by key identifier, a separate hash
// encryption algorithm); the signer is always identified by issuer and serial number.
// pCertInfo gives Issuer and SerialNumber; hCryptProv and dwKeySpec the key that signs;
// HashAlgorithm one of the GOST identifiers above; rgAuthAttr / rgUnauthAttr attributes whose
// values are DER (with signed attributes the message also gets contentType and messageDigest).
struct CMSG_SIGNER_ENCODE_INFO {
    DWORD cbSize;
    PCERT_INFO pCertInfo;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void* pvHashAuxInfo;
    DWORD cAuthAttr;
    PCRYPT_ATTRIBUTE rgAuthAttr;
    DWORD cUnauthAttr;
    PCRYPT_ATTRIBUTE rgUnauthAttr;
};
typedef CMSG_SIGNER_ENCODE_INFO* PCMSG_SIGNER_ENCODE_INFO;

// CMSG_SIGNED_ENCODE_INFO: the signers, and the certificates and CRLs (DER) to carry.
// cbSize is sizeof(CMSG_SIGNED_ENCODE_INFO) (no attribute certificates).
struct CMSG_SIGNED_ENCODE_INFO {
    DWORD cbSize;
    DWORD cSigners;
    PCMSG_SIGNER_ENCODE_INFO rgSigners;
    DWORD cCertEncoded;
    PCERT_BLOB rgCertEncoded;
    DWORD cCrlEncoded;
    PCRL_BLOB rgCrlEncoded;
};
typedef CMSG_SIGNED_ENCODE_INFO* PCMSG_SIGNED_ENCODE_INFO;

// CMSG_SIGNER_INFO: a SignerInfo as read. SerialNumber is least significant byte first;
// HashAlgorithm / HashEncryptionAlgorithm are the identifiers as written in the message;
// EncryptedHash the signature bytes as written (s‖r for GOST).
struct CMSG_SIGNER_INFO {
    DWORD dwVersion;
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedHash;
    CRYPT_ATTRIBUTES AuthAttrs;
    CRYPT_ATTRIBUTES UnauthAttrs;
};
typedef CMSG_SIGNER_INFO* PCMSG_SIGNER_INFO;

// CMSG_STREAM_INFO: declared for the signatures of the open functions; streaming is not
// supported and a non-NULL pointer fails with E_INVALIDARG.
typedef BOOL(WINAPI* PFN_CMSG_STREAM_OUTPUT)(const void* pvArg, BYTE* pbData, DWORD cbData,
                                             BOOL fFinal);
struct CMSG_STREAM_INFO {
    DWORD cbContent;
    PFN_CMSG_STREAM_OUTPUT pfnStreamOutput;
    void* pvArg;
};
typedef CMSG_STREAM_INFO* PCMSG_STREAM_INFO;

// PFN_CRYPT_GET_SIGNER_CERTIFICATE: finds the signer's certificate named by pSignerId
// (Issuer, SerialNumber); hMsgCertStore holds the message's certificates and is closed after
// the call. Returns a context the verification frees, or NULL.
typedef PCCERT_CONTEXT(WINAPI* PFN_CRYPT_GET_SIGNER_CERTIFICATE)(void* pvGetArg,
                                                                 DWORD dwCertEncodingType,
                                                                 PCERT_INFO pSignerId,
                                                                 HCERTSTORE hMsgCertStore);

// CRYPT_VERIFY_MESSAGE_PARA: hCryptProv 0 verifies in a verify context of the default
// provider of type 75; pfnGetSignerCertificate NULL takes the certificate from the message.
struct CRYPT_VERIFY_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    HCRYPTPROV_LEGACY hCryptProv;
    PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;
    void* pvGetArg;
};
typedef CRYPT_VERIFY_MESSAGE_PARA* PCRYPT_VERIFY_MESSAGE_PARA;

// ---- Enveloped messages ----------------------------------------------------------------------
//
// EnvelopedData with one KeyTransRecipientInfo per recipient, GOST only (RFC 4490):
//   content: GOST 28147-89 in CFB with CryptoPro key meshing under a random session key of
//     the provider, CryptoPro-A S-box, written as {1.2.643.2.2.21, Gost28147-89-Parameters
//     {iv, 1.2.643.2.2.31.1}}. ContentEncryptionAlgorithm 1.2.643.2.2.20 and .21 both mean
//     this cipher (its Parameters are not read); any other is CRYPT_E_UNKNOWN_ALGO.
//   each recipient: version 0, issuerAndSerialNumber, keyEncryptionAlgorithm
//     {1.2.643.2.2.19, the recipient's key parameters}, encryptedKey = GostR3410-KeyTransport:
//     the session key under the CryptoPro key wrap with a VKO key of a fresh ephemeral key on
//     the recipient's parameter set, transportParameters {1.2.643.2.2.31.1, the ephemeral
//     SubjectPublicKeyInfo, an 8-byte UKM}.
// Recipients are written in the order given. Decryption accepts content identifiers .20 and
// .21 with any S-box the provider has (31.0–31.4, TC26 Z) and KeyTransport with exactly the
// field sizes 32 / 4 / 8; a MAC that does not verify fails (NTE_BAD_SIGNATURE) and no content is
// given. Key material stays in the provider and its handles are destroyed after use.

// CMSG_ENVELOPED_ENCODE_INFO: cbSize at least up to rgpRecipients (the CMS extension fields
// are not read). hCryptProv is the context that makes the session and ephemeral keys (0: a
// verify context of the default type-75 provider); rgpRecipients the recipients' CERT_INFO
// (Issuer, SerialNumber, SubjectPublicKeyInfo), copied at open.
struct CMSG_ENVELOPED_ENCODE_INFO {
    DWORD cbSize;
    HCRYPTPROV_LEGACY hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
    void* pvEncryptionAuxInfo;
    DWORD cRecipients;
    PCERT_INFO* rgpRecipients;
};
typedef CMSG_ENVELOPED_ENCODE_INFO* PCMSG_ENVELOPED_ENCODE_INFO;

// CMSG_CTRL_DECRYPT_PARA: the recipient's private key (context and key spec) and
// the index of its RecipientInfo.
struct CMSG_CTRL_DECRYPT_PARA {
    DWORD cbSize;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
    DWORD dwRecipientIndex;
};
typedef CMSG_CTRL_DECRYPT_PARA* PCMSG_CTRL_DECRYPT_PARA;

// CertGetNameStringW dwType and dwFlags.
#define CERT_NAME_EMAIL_TYPE 1
#define CERT_NAME_RDN_TYPE 2
#define CERT_NAME_ATTR_TYPE 3
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4
#define CERT_NAME_FRIENDLY_DISPLAY_TYPE 5
#define CERT_NAME_ISSUER_FLAG 0x1

// CryptAcquireCertificatePrivateKey dwFlags.
#define CRYPT_ACQUIRE_CACHE_FLAG 0x00000001
#define CRYPT_ACQUIRE_USE_PROV_INFO_FLAG 0x00000002
#define CRYPT_ACQUIRE_COMPARE_KEY_FLAG 0x00000004
#define CRYPT_ACQUIRE_NO_HEALING 0x00000008
#define CRYPT_ACQUIRE_SILENT_FLAG 0x00000040

extern "C" {

// ---- Messages --------------------------------------------------------------------------------

// CryptMsgOpenToEncode: a new CMSG_SIGNED message. dwFlags 0 carries the content,
// CMSG_DETACHED_FLAG leaves it out, CMSG_CRYPT_RELEASE_CONTEXT_FLAG releases each signer's
// hCryptProv when the message is closed (also on failure of this call). pszInnerContentObjID
// NULL means id-data. The description is copied; the caller's buffers are not kept. NULL on
// failure: E_INVALIDARG (encoding without PKCS_7_ASN_ENCODING, a bad structure size, a
// signer without pCertInfo or key, stream info given), CRYPT_E_INVALID_MSG_TYPE (another
// type), CRYPT_E_UNKNOWN_ALGO (a hash algorithm other than the GOST ones),
// CRYPT_E_ASN1_CORRUPT (a certificate blob that is not one DER element). Close with
// CryptMsgClose.
HCRYPTMSG WINAPI CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                      const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID,
                                      PCMSG_STREAM_INFO pStreamInfo);
// CryptMsgCalculateEncodedLength: the length of the message that CryptMsgOpenToEncode with
// the same arguments produces for cbData bytes of content (exact: each signer's key fixes its
// signature's size). 0 on failure, with the errors of CryptMsgOpenToEncode.
DWORD WINAPI CryptMsgCalculateEncodedLength(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                            const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID,
                                            DWORD cbData);
// CryptMsgOpenToDecode: a message to be filled by CryptMsgUpdate. dwMsgType 0 takes the type
// from the data; CMSG_SIGNED requires it. hCryptProv (0: the default type-75 provider) is
// used by CMSG_CTRL_VERIFY_SIGNATURE. NULL + E_INVALIDARG (encoding, pRecipientInfo or stream
// info given, CMSG_DETACHED_FLAG), CRYPT_E_INVALID_MSG_TYPE (a type not built here).
HCRYPTMSG WINAPI CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                      HCRYPTPROV_LEGACY hCryptProv, PCERT_INFO pRecipientInfo,
                                      PCMSG_STREAM_INFO pStreamInfo);
// CryptMsgUpdate: appends bytes. At fFinal an encoded message hashes the content and signs
// it with every signer (FALSE with the provider's error: NTE_BAD_KEYSET, NTE_NO_KEY, …); a
// decoded message parses the bytes as one DER ContentInfo (FALSE + CRYPT_E_ASN1_EOD,
// CRYPT_E_ASN1_BADTAG, CRYPT_E_ASN1_CORRUPT, CRYPT_E_INVALID_MSG_TYPE when it is another type
// of message, CRYPT_E_UNEXPECTED_MSG_TYPE when a type was given and differs). A failed final
// update leaves the message unusable (CRYPT_E_MSG_ERROR afterwards). An update after the
// final one fails with CRYPT_E_MSG_ERROR. FALSE + E_INVALIDARG for an unknown handle.
BOOL WINAPI CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal);
// CryptMsgGetParam: the CMSG_…_PARAM values listed above, with the two-call pattern; every
// structure comes in one self-contained block (its pointers point inside pvData). FALSE +
// CRYPT_E_MSG_ERROR (no final update yet), CRYPT_E_INVALID_INDEX (dwIndex out of range),
// CRYPT_E_INVALID_MSG_TYPE (a parameter this message has not), ERROR_MORE_DATA, E_INVALIDARG
// (unknown handle or NULL pcbData).
BOOL WINAPI CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                             DWORD* pcbData);
// CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA: the signer by its index, verified with a public key
// (CMSG_VERIFY_SIGNER_PUBKEY: pvSigner is a PCERT_PUBLIC_KEY_INFO) or a certificate's
// (CMSG_VERIFY_SIGNER_CERT: pvSigner is a PCCERT_CONTEXT); hCryptProv 0 for the default.
#define CMSG_VERIFY_SIGNER_PUBKEY 1
#define CMSG_VERIFY_SIGNER_CERT 2
struct CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA {
    DWORD cbSize;
    HCRYPTPROV_LEGACY hCryptProv;
    DWORD dwSignerIndex;
    DWORD dwSignerType;
    void* pvSigner;
};
typedef CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA* PCMSG_CTRL_VERIFY_SIGNATURE_EX_PARA;

// CryptMsgControl on a decoded message:
//   CMSG_CTRL_VERIFY_SIGNATURE_EX: verifies the signer at dwSignerIndex with the key given,
//     whoever the signer names: two signers naming one certificate are each checked. FALSE +
//     CRYPT_E_INVALID_INDEX, E_INVALIDARG (size, type), and the errors below.
//   CMSG_CTRL_VERIFY_SIGNATURE: verifies the signer whose issuer and serial number are those
//     of the given CERT_INFO with its SubjectPublicKeyInfo. FALSE + CRYPT_E_SIGNER_NOT_FOUND,
//     CRYPT_E_HASH_VALUE (messageDigest differs), NTE_BAD_SIGNATURE, the provider's error.
//   CMSG_CTRL_ADD_SIGNER: hashes the content, signs with the signer's key, appends a
//     SignerInfo and the digest algorithm when the set lacks it.
//   CMSG_CTRL_ADD_CERT / CMSG_CTRL_ADD_CRL: appends the DER, even a duplicate.
//   CMSG_CTRL_DEL_SIGNER / _DEL_CERT / _DEL_CRL: removes the one at the index.
// dwFlags must be 0. FALSE + CRYPT_E_CONTROL_TYPE (other types), CRYPT_E_MSG_ERROR (not
// decoded yet), CRYPT_E_INVALID_INDEX, E_INVALIDARG.
BOOL WINAPI CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType,
                            const void* pvCtrlPara);
// Enveloped messages (see above), through the same functions:
//   CryptMsgOpenToEncode(CMSG_ENVELOPED, CMSG_ENVELOPED_ENCODE_INFO): flags 0 or
//     CMSG_CRYPT_RELEASE_CONTEXT_FLAG (hCryptProv released at close, also when the open fails).
//     NULL + E_INVALIDARG (structure, a recipient without a GOST key or its parameters),
//     CRYPT_E_UNKNOWN_ALGO. The content is encrypted at the final CryptMsgUpdate (FALSE with
//     the provider's error).
//   CryptMsgCalculateEncodedLength(CMSG_ENVELOPED, …): never smaller than the message.
//   CryptMsgOpenToDecode(0 or CMSG_ENVELOPED): the final update parses an EnvelopedData of
//     KeyTransRecipientInfos (CRYPT_E_ASN1_… when malformed).
//   CryptMsgGetParam: CMSG_TYPE_PARAM, CMSG_RECIPIENT_COUNT_PARAM, CMSG_RECIPIENT_INFO_PARAM,
//     CMSG_ENVELOPE_ALGORITHM_PARAM, CMSG_INNER_CONTENT_TYPE_PARAM; CMSG_CONTENT_PARAM (the
//     encoded message; decoded: the plaintext once decrypted, else CRYPT_E_NOT_DECRYPTED);
//     CMSG_RECIPIENT_INDEX_PARAM after decryption.
//   CryptMsgControl(CMSG_CTRL_DECRYPT, CMSG_CTRL_DECRYPT_PARA): decrypts with the key
//     dwKeySpec of hCryptProv for recipient dwRecipientIndex. FALSE + CRYPT_E_INVALID_INDEX,
//     CRYPT_E_ALREADY_DECRYPTED, CRYPT_E_UNKNOWN_ALGO, CRYPT_E_ASN1_… (a malformed
//     KeyTransport), NTE_BAD_SIGNATURE (wrong key or altered key transport), the provider's
//     error (NTE_NO_KEY, NTE_BAD_PUBLIC_KEY, …), E_INVALIDARG. The GOST R 34.12-2015 forms
//     (KExp15 transport; Kuznyechik / Magma CTR-ACPKM content, ±OMAC) open too; for an -omac
//     form the MAC of unprotected attribute 1.2.643.7.1.0.6.1.1 must hold, else FALSE +
//     CRYPT_E_HASH_VALUE (CRYPT_E_ATTRIBUTES_MISSING without it) and no content is kept.

// CertGetNameStringW: a name of the certificate's subject (CERT_NAME_ISSUER_FLAG: issuer) in
// pszNameString (cchNameString characters; NULL or 0: the size only). Returns the characters
// with the terminator, at least 1 (an empty string when there is no such name); a result that
// does not fit is cut and terminated. CERT_NAME_SIMPLE_DISPLAY_TYPE: the first common name,
// else organizational unit, organization, e-mail attribute, else the first rfc822Name of the
// subject's (issuer's) alternative name, else the name's first attribute that reads as
// text (C=RU alone gives "RU"); CERT_NAME_ATTR_TYPE: the first
// attribute of the OID given as pvTypePara (narrow text); CERT_NAME_RDN_TYPE: CertNameToStrW
// with the string type *pvTypePara (CERT_SIMPLE_NAME_STR when NULL); CERT_NAME_EMAIL_TYPE:
// the e-mail attribute; CERT_NAME_FRIENDLY_DISPLAY_TYPE as the simple display name.
DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                                void* pvTypePara, LPWSTR pszNameString, DWORD cchNameString);

// CryptMsgDuplicate: one more reference to the same message, closed with CryptMsgClose. NULL
// for NULL or an unknown handle.
HCRYPTMSG WINAPI CryptMsgDuplicate(HCRYPTMSG hCryptMsg);
// CryptMsgClose: drops one reference; the last frees the message (and releases the signers'
// providers when it was opened with CMSG_CRYPT_RELEASE_CONTEXT_FLAG). TRUE for NULL, FALSE +
// E_INVALIDARG for an unknown handle.
BOOL WINAPI CryptMsgClose(HCRYPTMSG hCryptMsg);

// CryptVerifyMessageSignature: decodes a signed message and verifies signer dwSignerIndex.
// The signer's certificate comes from pfnGetSignerCertificate, or else from the message's own
// certificates (issuer and serial number). The content is copied to pbDecoded (NULL: the size
// only; pcbDecoded may be NULL when pbDecoded is). *ppSignerCert (optional) receives the
// signer's certificate, freed by the caller with CertFreeCertificateContext. FALSE, with
// *pcbDecoded 0 and *ppSignerCert NULL, on: E_INVALIDARG (parameters), the errors of
// CryptMsgUpdate for bytes that are not a signed message, CRYPT_E_NO_SIGNER (no signer at the
// index), CRYPT_E_SIGNER_NOT_FOUND (no certificate for it), CRYPT_E_HASH_VALUE,
// NTE_BAD_SIGNATURE, ERROR_MORE_DATA (the verification passed; the buffer is too small).
// Verifying the same bytes again on the same thread reuses the earlier outcome.
BOOL WINAPI CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                        const BYTE* pbSignedBlob, DWORD cbSignedBlob,
                                        BYTE* pbDecoded, DWORD* pcbDecoded,
                                        PCCERT_CONTEXT* ppSignerCert);

// ---- Public key info -------------------------------------------------------------------------

// CryptExportPublicKeyInfo / Ex: the SubjectPublicKeyInfo of the context's key dwKeySpec (0: the
// container's exchange pair, else its signature pair): Algorithm {the key's OID, its
// GostR3410-2001/2012-PublicKeyParameters as the provider gives them}, PublicKey = DER OCTET
// STRING LE(x)‖LE(y) (64 bytes; 128 for a 512-bit 2012 key), as one self-contained
// CERT_PUBLIC_KEY_INFO in pInfo (two-call pattern). The key OID is 1.2.643.2.2.19 for a 2001
// key (1.2.643.2.2.98 is also written when asked), 1.2.643.7.1.1.1.1 / .1.1.1.2 for 2012 (RFC
// 9215); pszPublicKeyObjId NULL or an OID of the key's kind (another GOST one: NTE_BAD_ALGID);
// dwFlags and pvAuxInfo must be 0 / NULL. FALSE + the provider's error (NTE_BAD_UID,
// NTE_NO_KEY, …), NTE_BAD_KEY (a blob that is not a GOST public key), CRYPT_E_UNKNOWN_ALGO,
// ERROR_MORE_DATA, E_INVALIDARG.
BOOL WINAPI CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec,
                                     DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                                     DWORD* pcbInfo);
BOOL WINAPI CryptExportPublicKeyInfoEx(HCRYPTPROV hCryptProv, DWORD dwKeySpec,
                                       DWORD dwCertEncodingType, LPSTR pszPublicKeyObjId,
                                       DWORD dwFlags, void* pvAuxInfo, PCERT_PUBLIC_KEY_INFO pInfo,
                                       DWORD* pcbInfo);
// CryptImportPublicKeyInfo / Ex: a GOST SubjectPublicKeyInfo (algorithm 1.2.643.2.2.19 or .98
// for 2001, 1.2.643.7.1.1.1.1 / .1.1.1.2 for 2012; parameters a SEQUENCE; key an OCTET STRING
// of 64 bytes, 128 for .1.1.1.2) becomes a public key handle of hCryptProv through
// CryptImportKey; destroy it with CryptDestroyKey. aiKeyAlg 0 imports the signature key of the
// OID's kind (CALG_GR3410EL, CALG_GR3410_12_256, CALG_GR3410_12_512); the exchange algorithm
// of that kind an exchange key; one of another kind is NTE_BAD_ALGID. FALSE +
// CRYPT_E_UNKNOWN_ALGO (another algorithm), CRYPT_E_ASN1_BADTAG / CRYPT_E_ASN1_CORRUPT (a
// malformed key), the provider's NTE_BAD_DATA / NTE_BAD_PUBLIC_KEY, E_INVALIDARG.
BOOL WINAPI CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                     PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey);
BOOL WINAPI CryptImportPublicKeyInfoEx(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                       PCERT_PUBLIC_KEY_INFO pInfo, ALG_ID aiKeyAlg, DWORD dwFlags,
                                       void* pvAuxInfo, HCRYPTKEY* phKey);

// ---- The private key of a certificate --------------------------------------------------------

// CryptAcquireCertificatePrivateKey: a provider context on the container that holds the
// certificate's private key, from its CERT_KEY_PROV_INFO_PROP_ID (container, provider name
// and type, key spec). A context without that property is looked up (equal encoding) in the
// current user's MY store, and that copy's property is used. A key already acquired on the
// context (CERT_KEY_CONTEXT_PROP_ID) is returned as it is, with *pfCallerFreeProv FALSE;
// otherwise *pfCallerFreeProv is TRUE and the caller releases the context with
// CryptReleaseContext. Flags: 0, CRYPT_ACQUIRE_SILENT_FLAG (CRYPT_SILENT on the provider),
// CRYPT_ACQUIRE_COMPARE_KEY_FLAG (also a container without that key fails),
// CRYPT_ACQUIRE_USE_PROV_INFO_FLAG and CRYPT_ACQUIRE_CACHE_FLAG (accepted; nothing is
// cached). Whatever the flags, a container whose key of the key spec is not the
// certificate's public key fails with NTE_BAD_PUBLIC_KEY (no PIN is asked for the
// comparison). pvParameters must be NULL. FALSE + CRYPT_E_NO_KEY_PROPERTY
// (no property anywhere), the provider's error (NTE_KEYSET_NOT_DEF when the container is
// gone, …), E_INVALIDARG.
BOOL WINAPI CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags,
                                              void* pvParameters, HCRYPTPROV* phCryptProv,
                                              DWORD* pdwKeySpec, BOOL* pfCallerFreeProv);

// ---- Certificate signing ---------------------------------------------------------------------

// CryptSignAndEncodeCertificate: encodes pvStructInfo as lpszStructType (X509_CERT_TO_BE_SIGNED:
// a CERT_INFO → tbsCertificate), hashes it in hCryptProv with the hash that fits the key
// dwKeySpec (GOST R 34.11-94 for a 2001 key, Streebog-256 / -512 for a 2012 one), signs and
// writes SEQUENCE { tbs, signatureAlgorithm, BIT STRING s‖r } (two-call pattern; the size call
// signs nothing). pSignatureAlgorithm names the key's kind: 1.2.643.2.2.3 (or .4, .19) for a
// 2001 key, written {1.2.643.2.2.3, NULL}; 1.2.643.7.1.1.3.2 (or the key OID .1.1.1.1) for a
// 256-bit 2012 key and .3.3 (or .1.1.1.2) for a 512-bit one, written without parameters (RFC
// 9215). A GOST identifier in CERT_INFO.SignatureAlgorithm is written the same way, so the two
// match. FALSE + NTE_BAD_ALGID (no algorithm, or one of another kind than the key's),
// CRYPT_E_UNKNOWN_ALGO (another one), CRYPT_E_BAD_ENCODE / E_INVALIDARG (a structure that
// cannot be encoded), ERROR_FILE_NOT_FOUND (a structure type with no encoder), the provider's
// error, ERROR_MORE_DATA.
BOOL WINAPI CryptSignAndEncodeCertificate(HCRYPTPROV hCryptProv, DWORD dwKeySpec,
                                          DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                          const void* pvStructInfo,
                                          PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm,
                                          const void* pvHashAuxInfo, BYTE* pbEncoded,
                                          DWORD* pcbEncoded);

// CryptVerifyCertificateSignature: checks the signature of an encoded certificate, CRL or
// request (SEQUENCE { tbs, signatureAlgorithm, BIT STRING }) with pPublicKey, in hCryptProv (0:
// a verification context of the GOST provider). The algorithm must be a GOST one of the key's
// kind. FALSE + NTE_BAD_SIGNATURE (it does not verify, is not the key's size, or names another
// kind), CRYPT_E_ASN1_BADTAG (not that structure), CRYPT_E_UNKNOWN_ALGO, E_INVALIDARG, or the
// error of the key's import (NTE_BAD_DATA, NTE_BAD_PUBLIC_KEY).
BOOL WINAPI CryptVerifyCertificateSignature(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                            const BYTE* pbEncoded, DWORD cbEncoded,
                                            PCERT_PUBLIC_KEY_INFO pPublicKey);

}  // extern "C"
