// cert_parse.h — an X.509 certificate read into views of its encoding, and the rule that
// refused one. cert.cpp lays the views out as CERT_INFO. Internal to crypt32.
#pragma once

#include <cstdint>
#include <vector>

#include "der.h"
#include "wincrypt.h"

namespace platform::crypt32 {

// CertReject: the rule a certificate broke, one per check, in the order they are made. Each
// maps to the last-error code callers see (CertRejectError).
enum class CertReject : uint8_t {
    kNone,
    kNotSequence,         // Certificate is not a SEQUENCE (or its header is malformed)
    kTruncated,           // a good SEQUENCE header with too few bytes behind it
    kTrailingData,        // bytes after the Certificate
    kTbsNotSequence,      // tbsCertificate
    kVersionMalformed,    // [0] EXPLICIT Version: not one INTEGER
    kVersionUnknown,      // a version past v3
    kSerialNumber,        // serialNumber: not an INTEGER
    kSignatureAlgorithm,  // the inner signature AlgorithmIdentifier
    kIssuer,              // issuer: not a well-formed Name
    kValidityNotSequence,
    kValidityTime,     // notBefore, notAfter: not two Times and nothing else
    kSubject,          // subject: not a well-formed Name
    kSpkiNotSequence,  // subjectPublicKeyInfo
    kSpkiAlgorithm,
    kPublicKey,        // subjectPublicKey: not a BIT STRING, or something after it
    kIssuerUniqueId,   // [1] IMPLICIT UniqueIdentifier
    kSubjectUniqueId,  // [2] IMPLICIT UniqueIdentifier
    kExtensions,       // [3] EXPLICIT: not one non-empty SEQUENCE OF Extension
    kExtension,        // one Extension: extnID, critical, extnValue
    kTbsTrailing,      // elements after the extensions
    kOuterAlgorithm,   // signatureAlgorithm
    kSignatureValue,   // signatureValue: not a BIT STRING, or something after it
};

// CertRejectError: CRYPT_E_ASN1_EOD, _BADTAG or _CORRUPT for a rule (0 for kNone).
DWORD CertRejectError(CertReject rule);
// CertRejectName: the rule's name, for logs and test messages.
const char* CertRejectName(CertReject rule);

// AlgorithmIdentifier: the OID's contents and the whole parameters element (empty: absent).
struct AlgorithmView {
    der::Bytes oid;
    der::Bytes params;
};

// A BIT STRING's bits (empty when it has none) and its count of unused bits.
struct BitsView {
    der::Bytes bits;
    unsigned unused = 0;
};

struct ExtensionView {
    der::Bytes oid;
    bool critical = false;
    der::Bytes value;  // extnValue's contents
};

// CertView: a certificate as views into the bytes it was read from (they must outlive it).
// Names are kept as whole elements; the serial number as INTEGER contents, big-endian.
struct CertView {
    DWORD version = CERT_V1;
    der::Bytes serial;
    AlgorithmView signature;
    der::Bytes issuer;
    FILETIME not_before{};
    FILETIME not_after{};
    der::Bytes subject;
    AlgorithmView key_algorithm;
    BitsView public_key;
    BitsView issuer_uid;  // empty when absent
    BitsView subject_uid;
    std::vector<ExtensionView> extensions;
};

// ReadCertView: checks `encoded` as exactly one certificate. kNone and *out filled, or the
// first rule it breaks (*out then holds whatever was read before).
CertReject ReadCertView(der::Bytes encoded, CertView* out);

}  // namespace platform::crypt32
