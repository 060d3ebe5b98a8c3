// cert_parse.cpp — Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm,
// signatureValue } read into a CertView; every check names the rule it enforces.
#include "cert_parse.h"

namespace platform::crypt32 {

namespace {

using der::Bytes;
using der::Reader;

// AlgorithmIdentifier ::= SEQUENCE {
//     algorithm   OBJECT IDENTIFIER,
//     parameters  ANY DEFINED BY algorithm OPTIONAL }
bool ReadAlgorithm(Reader& r, AlgorithmView* alg) {
    Reader seq;
    if (!r.ReadElement(der::kSequence, &seq) || !seq.ReadOid(&alg->oid)) return false;
    alg->params = {};
    if (!seq.empty() && !seq.ReadAnyElement(nullptr, nullptr, &alg->params)) return false;
    return seq.empty();
}

// Name ::= CHOICE { rdnSequence RDNSequence }
// RDNSequence ::= SEQUENCE OF RelativeDistinguishedName
// RelativeDistinguishedName ::= SET SIZE (1..MAX) OF AttributeTypeAndValue
// AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }
// The Name is kept encoded; its shape is checked here, its values when rendered.
bool ReadName(Reader& r, Bytes* name) {
    Reader rdns;
    Bytes whole;
    if (!r.ReadElement(der::kSequence, &rdns, &whole)) return false;
    while (!rdns.empty()) {
        Reader set;
        if (!rdns.ReadElement(der::kSet, &set) || set.empty()) return false;
        while (!set.empty()) {
            Reader atv;
            Bytes type;
            if (!set.ReadElement(der::kSequence, &atv) || !atv.ReadOid(&type) ||
                !atv.SkipElement() || !atv.empty())
                return false;
        }
    }
    *name = whole;
    return true;
}

// UniqueIdentifier ::= BIT STRING, here under an IMPLICIT tag: absent leaves *out empty.
bool ReadUniqueId(Reader& tbs, unsigned number, BitsView* out) {
    Reader uid;
    bool present;
    if (!tbs.ReadOptionalElement(der::ContextTag(number, false), &uid, &present)) return false;
    return !present || der::BitStringContents(uid.bytes(), &out->bits, &out->unused);
}

// Extension ::= SEQUENCE {
//     extnID      OBJECT IDENTIFIER,
//     critical    BOOLEAN DEFAULT FALSE,
//     extnValue   OCTET STRING }
bool ReadExtension(Reader& list, ExtensionView* e) {
    Reader ext;
    if (!list.ReadElement(der::kSequence, &ext) || !ext.ReadOid(&e->oid)) return false;
    der::Tag tag;
    // DER leaves DEFAULT FALSE out; some issuers write it, and it still reads.
    if (ext.PeekTag(&tag) && tag == der::kBoolean && !ext.ReadBoolean(&e->critical)) return false;
    return ext.ReadOctetString(&e->value) && ext.empty();
}

// TBSCertificate ::= SEQUENCE { ... } into *out.
CertReject ReadTbs(Reader& cert, CertView* out) {
    Reader tbs;
    if (!cert.ReadElement(der::kSequence, &tbs)) return CertReject::kTbsNotSequence;

    //     version         [0]  EXPLICIT Version DEFAULT v1,
    Reader version;
    bool present;
    if (!tbs.ReadOptionalElement(der::ContextTag(0, true), &version, &present))
        return CertReject::kVersionMalformed;
    out->version = CERT_V1;
    if (present) {
        uint64_t v;
        if (!version.ReadUint64(&v) || !version.empty()) return CertReject::kVersionMalformed;
        // DER leaves a DEFAULT value out, yet an explicit v1 is still read as v1.
        if (v > CERT_V3) return CertReject::kVersionUnknown;
        out->version = static_cast<DWORD>(v);
    }

    //     serialNumber         CertificateSerialNumber,
    if (!tbs.ReadInteger(&out->serial)) return CertReject::kSerialNumber;
    //     signature            AlgorithmIdentifier,
    if (!ReadAlgorithm(tbs, &out->signature)) return CertReject::kSignatureAlgorithm;
    //     issuer               Name,
    if (!ReadName(tbs, &out->issuer)) return CertReject::kIssuer;

    //     validity             Validity,
    // Validity ::= SEQUENCE { notBefore Time, notAfter Time }
    // Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime }
    // RFC 5280 wants UTCTime through 2049, but certificates that use the other form are still
    // read, as the platform reads them: their signature covers the bytes as they stand.
    Reader validity;
    if (!tbs.ReadElement(der::kSequence, &validity)) return CertReject::kValidityNotSequence;
    if (!validity.ReadTime(&out->not_before) || !validity.ReadTime(&out->not_after) ||
        !validity.empty())
        return CertReject::kValidityTime;

    //     subject              Name,
    if (!ReadName(tbs, &out->subject)) return CertReject::kSubject;

    //     subjectPublicKeyInfo SubjectPublicKeyInfo,
    // SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
    //                                     subjectPublicKey BIT STRING }
    Reader spki;
    if (!tbs.ReadElement(der::kSequence, &spki)) return CertReject::kSpkiNotSequence;
    if (!ReadAlgorithm(spki, &out->key_algorithm)) return CertReject::kSpkiAlgorithm;
    if (!spki.ReadBitString(&out->public_key.bits, &out->public_key.unused) || !spki.empty())
        return CertReject::kPublicKey;

    //     issuerUniqueID  [1]  IMPLICIT UniqueIdentifier OPTIONAL,
    //     subjectUniqueID [2]  IMPLICIT UniqueIdentifier OPTIONAL,
    if (!ReadUniqueId(tbs, 1, &out->issuer_uid)) return CertReject::kIssuerUniqueId;
    if (!ReadUniqueId(tbs, 2, &out->subject_uid)) return CertReject::kSubjectUniqueId;

    //     extensions      [3]  EXPLICIT Extensions OPTIONAL }
    // Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension
    Reader explicit3;
    if (!tbs.ReadOptionalElement(der::ContextTag(3, true), &explicit3, &present))
        return CertReject::kExtensions;
    if (present) {
        Reader list;
        if (!explicit3.ReadElement(der::kSequence, &list) || !explicit3.empty() || list.empty())
            return CertReject::kExtensions;
        while (!list.empty()) {
            ExtensionView e;
            if (!ReadExtension(list, &e)) return CertReject::kExtension;
            out->extensions.push_back(e);
        }
    }
    if (!tbs.empty()) return CertReject::kTbsTrailing;
    return CertReject::kNone;
}

}  // namespace

CertReject ReadCertView(der::Bytes encoded, CertView* out) {
    Reader input(encoded);
    Reader cert;
    if (!input.ReadElement(der::kSequence, &cert)) {
        der::Tag tag;
        return input.PeekTag(&tag) && tag == der::kSequence ? CertReject::kTruncated
                                                            : CertReject::kNotSequence;
    }
    if (!input.empty()) return CertReject::kTrailingData;  // nothing may follow a signed structure

    if (CertReject rule = ReadTbs(cert, out); rule != CertReject::kNone) return rule;

    //     signatureAlgorithm   AlgorithmIdentifier,
    //     signatureValue       BIT STRING }
    // The outer algorithm is checked for shape only; CERT_INFO carries the inner one.
    AlgorithmView outer;
    if (!ReadAlgorithm(cert, &outer)) return CertReject::kOuterAlgorithm;
    Bytes sig;
    unsigned sig_unused;
    if (!cert.ReadBitString(&sig, &sig_unused) || !cert.empty()) return CertReject::kSignatureValue;
    return CertReject::kNone;
}

DWORD CertRejectError(CertReject rule) {
    switch (rule) {
        case CertReject::kNone:
            return 0;
        case CertReject::kTruncated:
            return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
        // Well-formed DER that breaks a rule of the certificate's own.
        case CertReject::kTrailingData:
        case CertReject::kVersionUnknown:
        case CertReject::kValidityTime:
            return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
        default:
            return static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
    }
}

const char* CertRejectName(CertReject rule) {
    switch (rule) {
        case CertReject::kNone:
            return "none";
        case CertReject::kNotSequence:
            return "not-sequence";
        case CertReject::kTruncated:
            return "truncated";
        case CertReject::kTrailingData:
            return "trailing-data";
        case CertReject::kTbsNotSequence:
            return "tbs-not-sequence";
        case CertReject::kVersionMalformed:
            return "version-malformed";
        case CertReject::kVersionUnknown:
            return "version-unknown";
        case CertReject::kSerialNumber:
            return "serial-number";
        case CertReject::kSignatureAlgorithm:
            return "signature-algorithm";
        case CertReject::kIssuer:
            return "issuer";
        case CertReject::kValidityNotSequence:
            return "validity-not-sequence";
        case CertReject::kValidityTime:
            return "validity-time";
        case CertReject::kSubject:
            return "subject";
        case CertReject::kSpkiNotSequence:
            return "spki-not-sequence";
        case CertReject::kSpkiAlgorithm:
            return "spki-algorithm";
        case CertReject::kPublicKey:
            return "public-key";
        case CertReject::kIssuerUniqueId:
            return "issuer-unique-id";
        case CertReject::kSubjectUniqueId:
            return "subject-unique-id";
        case CertReject::kExtensions:
            return "extensions";
        case CertReject::kExtension:
            return "extension";
        case CertReject::kTbsTrailing:
            return "tbs-trailing";
        case CertReject::kOuterAlgorithm:
            return "outer-algorithm";
        case CertReject::kSignatureValue:
            return "signature-value";
    }
    return "?";
}

}  // namespace platform::crypt32
