// msg_signed.h — the CMS SignedData message object behind HCRYPTMSG. Internal to crypt32.
//
// A message keeps its parts as DER elements: the digest algorithms, the certificates, the
// CRLs and the SignerInfos, each exactly as read (a BER message as its DER) or as written
// here. Sets keep their order in the object: signer and certificate indices are positions,
// and a new signer or certificate is appended. The encoding writes the digest algorithms,
// certificates and CRLs in DER's SET OF order; signers stay in their order, which says who
// signed first.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "der.h"
#include "sign_core.h"

namespace platform::crypt32 {

inline constexpr char kOidData[] = "1.2.840.113549.1.7.1";
inline constexpr char kOidSignedData[] = "1.2.840.113549.1.7.2";
inline constexpr char kOidContentType[] = "1.2.840.113549.1.9.3";
inline constexpr char kOidMessageDigest[] = "1.2.840.113549.1.9.4";

using Der = std::vector<uint8_t>;

// SignerView: one SignerInfo read from its DER; the views point into that DER.
//   SignerInfo ::= SEQUENCE {
//     version CMSVersion, sid SignerIdentifier, digestAlgorithm DigestAlgorithmIdentifier,
//     signedAttrs [0] IMPLICIT SignedAttributes OPTIONAL,
//     signatureAlgorithm SignatureAlgorithmIdentifier, signature SignatureValue,
//     unsignedAttrs [1] IMPLICIT UnsignedAttributes OPTIONAL }
struct SignerView {
    uint64_t version = 0;
    // sid: issuerAndSerialNumber (issuer is the Name element, serial the INTEGER contents,
    // big-endian), or subjectKeyIdentifier [0] (key_id set, issuer and serial empty).
    der::Bytes issuer, serial, key_id;
    std::string digest_oid;
    der::Bytes digest_params;  // the parameters element, or empty
    bool has_signed_attrs = false;
    der::Bytes signed_attrs;          // the whole [0] element
    der::Bytes signed_attrs_content;  // its contents: the Attributes
    std::string signature_oid;
    der::Bytes signature_params;
    der::Bytes signature;
    bool has_unsigned_attrs = false;
    der::Bytes unsigned_attrs_content;
};

// ParseSignerInfo: reads one SignerInfo element. False (*view unspecified) when malformed.
[[nodiscard]] bool ParseSignerInfo(der::Bytes element, SignerView* view);

// PendingSigner: a signer of a message being encoded, signed at the final update.
struct PendingSigner {
    Der issuer;
    Der serial;  // big-endian two's complement
    HCRYPTPROV prov = 0;
    DWORD key_spec = 0;
    const GostAlgorithm* alg = nullptr;  // the key's row: its hash, OIDs and signature size
    std::vector<Der> auth_attrs;         // encoded Attribute elements given by the caller
    std::vector<Der> unauth_attrs;       // likewise
    bool signed_attrs = false;           // cAuthAttr > 0: contentType and messageDigest are added
    Der digest;  // not empty: the messageDigest written, the content not hashed (signed_attrs)
};

struct EnvelopedState;  // msg_enveloped.h

struct Message {
    std::mutex lock;
    int refs = 1;
    bool encode = false;
    DWORD flags = 0;
    DWORD requested_type = 0;  // decode: 0 (from the data) or CMSG_SIGNED
    HCRYPTPROV prov = 0;       // decode: the provider for CMSG_CTRL_VERIFY_SIGNATURE
    bool final = false;
    bool broken = false;  // a failed final update
    Der input;            // bytes given by CryptMsgUpdate

    // SignedData
    uint64_t version = CMSG_SIGNED_DATA_V1;
    std::vector<Der> digest_algs;
    std::string content_type = kOidData;
    bool has_content = true;  // false: detached
    Der content;
    std::vector<Der> certs;
    std::vector<Der> crls;
    std::vector<Der> signers;

    // Encode only.
    std::vector<PendingSigner> pending;
    bool release_provs = false;
    Der encoded;  // the ContentInfo, after the final update

    // CMSG_ENVELOPED: set for a message opened to encode one, or decoded from one.
    std::shared_ptr<EnvelopedState> env;
};

// NewSigner: a pending signer from the caller's description. The hash asked for by a
// GOST R 34.11-94 identifier (.9, .3, .4) becomes the hash that fits the signer's key (a 2012
// key hashes with Streebog); a 2012 digest identifier must fit the key (else NTE_BAD_ALGID).
// 0 or an error code.
DWORD NewSigner(const CMSG_SIGNER_ENCODE_INFO* info, PendingSigner* out);
// EncodeSignerInfo: signs `content` (or, for the size only, a zero signature when `sign`
// is false) and writes the SignerInfo. 0 or the provider's error.
DWORD EncodeSignerInfo(const PendingSigner& s, const std::string& content_type, der::Bytes content,
                       bool sign, Der* out);
// AddDigestAlgorithm: {alg's digest OID, NULL} appended when no element names it.
void AddDigestAlgorithm(std::vector<Der>* set, const GostAlgorithm& alg);
// EncodeContentInfo: the whole message: ContentInfo { signedData, [0] SignedData }.
[[nodiscard]] bool EncodeContentInfo(const Message& m, Der* out);
// ParseContentInfo: a DER ContentInfo of type signedData into m's SignedData fields.
// 0, CRYPT_E_INVALID_MSG_TYPE (another content type), or CRYPT_E_ASN1_….
DWORD ParseContentInfo(der::Bytes bytes, Message* m);

// ParseSignedMessage: ParseContentInfo of `bytes`, or, when they are BER (der::BerToDer
// changes them) and fail as DER, of their DER; *from_ber says which (m->content is then no
// range of `bytes`). Signed attributes keep the order they were written in: their signature
// is checked over them with DER's lengths, as OpenSSL checks it, and as a DER message's are.
DWORD ParseSignedMessage(der::Bytes bytes, Message* m, bool* from_ber);
// ClearDecoded: the decoded fields of m as a new message has them, for a parse afresh.
void ClearDecoded(Message* m);

// VerifySigner: checks signer `index` of `m` with `spki` in `prov`. With `digest`, the content
// is known by that digest only (of the signer's algorithm): messageDigest must equal it, and a
// signer without signed attributes fails with CRYPT_E_AUTH_ATTR_MISSING. 0,
// CRYPT_E_UNKNOWN_ALGO, CRYPT_E_AUTH_ATTR_MISSING, CRYPT_E_HASH_VALUE, NTE_BAD_SIGNATURE or the
// provider's error.
DWORD VerifySigner(const Message& m, size_t index, const CERT_PUBLIC_KEY_INFO* spki,
                   HCRYPTPROV prov, const Der* digest = nullptr);

// DerSetLess: the order of SET OF elements in DER (X.690 11.6).
bool DerSetLess(const Der& a, const Der& b);
// AttributeSet: the elements as a SET OF in DER's order, under `tag` (SET, or [0] / [1]).
Der AttributeSet(std::vector<Der> attrs, der::Tag tag);
// MessageDigestOf: the value of the single messageDigest attribute among the Attributes
// `attrs` (a SET OF's contents), or false.
bool MessageDigestOf(der::Bytes attrs, der::Bytes* digest);

// FindSignerCertificate: the first certificate of `m` whose issuer and serial number are the
// signer's; null when none. The caller frees it.
PCCERT_CONTEXT FindSignerCertificate(const Message& m, const SignerView& signer);

// SignerCertId: a CERT_INFO naming the signer (Issuer, SerialNumber little-endian), pointing
// into `serial_le` and the signer's DER.
void SignerCertId(const SignerView& signer, Der* serial_le, CERT_INFO* id);

// OpenMessageCertStore: a memory store holding the certificates of the message `msg` (a
// handle of CryptMsgOpenToDecode / Encode). Null + E_INVALIDARG for an unknown handle.
// This is what CertOpenStore(CERT_STORE_PROV_MSG, …, pvPara = msg) opens.
HCERTSTORE OpenMessageCertStore(HCRYPTMSG msg);
// MessageCertStore: the same from a message object (its lock held by the caller).
HCERTSTORE MessageCertStore(const Message& m);

}  // namespace platform::crypt32
