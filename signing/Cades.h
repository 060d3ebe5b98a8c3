// Cades.h — the CAdES methods' shared pieces: their failure texts, the mapping of platform
// errors to them, and the CadesRes report.
//
// These methods show no message box: a failure returns the method's failure value and leaves
// its text for GetLastErrorMessage. Every text is Russian and names no platform error code.
#pragma once

#include <afx.h>
#include <cades.h>
#include <wincrypt.h>

// CadesText: every failure the CAdES methods can report; CadesMessage gives its text. The table
// of texts is in CadesTexts.cpp, and nowhere else.
enum class CadesText {
    kNone,                  // no failure: ""
    kBadBase64,             // the argument could not be read as text
    kCertificateNotFound,   // no certificate of that thumbprint in MY
    kKeyUnavailable,        // no key container for the certificate, or it cannot be opened
    kKeyMismatch,           // the container's key is not the certificate's
    kPinCancelled,          // the PIN prompt was cancelled
    kPinWrong,              // a wrong PIN
    kPinLocked,             // the container is locked by wrong PINs
    kUnknownHashAlgorithm,  // HashAlgorithm names none of the three GOST digests
    kHashAlgorithmForKey,   // a digest algorithm that does not fit the signer's key
    kHashLength,            // a digest of the wrong length for its algorithm
    kHashWithoutAlgorithm,  // a digest given without its algorithm
    kContentAndHash,        // both the content and its digest given
    kNotSignedMessage,      // the bytes are not a CMS signed message
    kNoSigner,              // a signed message without signers
    kContentMismatch,       // the content is not what the earlier signers signed
    kContentMissing,        // a detached message and no content or digest given
    kContentNotExpected,    // content given for a message that carries its own
    kTsaAddress,            // TSAAddress is neither "" nor an http:// or https:// address
    kTsaAddressMissing,     // EnhanceSignature without an address
    kTsaUnreachable,        // no connection to the time-stamping service
    kTsaTimeout,            // the service did not answer in time
    kTsaBadAnswer,          // an answer that is not a time-stamp response
    kTsaRefused,            // the service refused the request
    kTsaMismatch,           // the token is not over what was asked (imprint or nonce)
    kTsaNotSigned,          // the token's signature does not verify
    kTsaWrongUsage,         // the token is signed by a certificate not for time stamping
    kTsaSignerNotFound,     // the token's signing certificate is not found
    kBatchEmpty,            // SignBatch with no items
    kBatchTooLarge,         // more than 10,000 items
    kBatchEmptyItem,        // an item with nothing in it
    kSignatureBad,          // a signer's signature does not verify
    kContentChanged,        // the content does not match a signer's messageDigest
    kSignerCertMissing,     // a signer's certificate is neither in the message nor in MY
    kUnknownAlgorithm,      // a signer's algorithm is not known
    kBindingInvalid,        // signingCertificate(V2) names another certificate
    kTimeStampInvalid,      // a signer's signature time stamp does not verify
    kOutOfMemory,
    kSignFailed,    // any other signing failure
    kVerifyFailed,  // any other verification failure
    kEncodeFailed,  // the result could not be encoded as Base64
};

const char16_t* CadesMessage(CadesText text);

// What a platform error means depends on the step it came from.
enum class CadesStep {
    kAcquireKey,   // CryptAcquireCertificatePrivateKey
    kSign,         // CadesSignMessage / CadesSignHash
    kCoSign,       // CadesAddSigner
    kTimeStamp,    // CadesEnhanceSignature
    kReadMessage,  // CadesVerifyMessage
};

// CadesTextOf: the text for GetLastError's `error` after `step`; `timeStamped` when the step
// asked a time-stamping service (and any signed message it was given had been read already).
CadesText CadesTextOf(DWORD error, CadesStep step, bool timeStamped = false);
// TimeStampTextOf: the text for an error of the time-stamp client (or of a token's check);
// kNone when `error` is not one of its errors.
CadesText TimeStampTextOf(DWORD error);

// CadesDigestLength: the length of a digest of `oid` (one of the three GOST digest OIDs), 0 for
// any other OID.
DWORD CadesDigestLength(const char* oid);
// CadesDigestFitsKey: whether the digest `oid` is the one the certificate's key signs with; true
// for a key the control does not know (the platform decides then).
bool CadesDigestFitsKey(const char* oid, PCCERT_CONTEXT cert);

// CadesIsoTime: a FILETIME (UTC) as "YYYY-MM-DDThh:mm:ssZ"; "" when it cannot be converted.
CString CadesIsoTime(const FILETIME& time);

// CadesResReport: the CadesRes report of a verification. `info` null: a message that could not
// be read (Valid false, no signers). `content` is put in only when `valid`.
CString CadesResReport(const CADES_VERIFICATION_INFO* info, bool valid);
// CadesSignerValid: the signer verifies, and its binding and time stamp, when present, too.
bool CadesSignerValid(const CADES_SIGNER_STATUS& signer);
// CadesSignerError: why a signer fails (its texts joined by "; "), "" when it is valid.
CString CadesSignerError(const CADES_SIGNER_STATUS& signer);
