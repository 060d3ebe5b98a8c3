// key_id.h — certificates named by subject key identifier (CMS SignerIdentifier and
// RecipientIdentifier [0]). Internal to crypt32.
//
// Such a name travels in a CERT_INFO as a key-id issuer: Issuer is a Name of one RDN holding
// one szOID_KEYID_RDN attribute whose value is an OCTET STRING of the key identifier, and
// SerialNumber is empty. The find functions match it against a certificate's key identifier.
#pragma once

#include <vector>

#include "der.h"
#include "wincrypt.h"

namespace platform::crypt32 {

// KeyIdIssuer: the key-id issuer Name for `key_id`; false when it cannot be encoded.
[[nodiscard]] bool KeyIdIssuer(der::Bytes key_id, std::vector<uint8_t>* name);
// CertIdIssuer: the Issuer of a CERT_INFO naming a signer or recipient: `issuer` (the Name
// element of its issuerAndSerialNumber), or when that is empty the key-id issuer of `key_id`,
// built in *storage.
der::Bytes CertIdIssuer(der::Bytes issuer, der::Bytes key_id, std::vector<uint8_t>* storage);
// KeyIdOfIssuer: whether `id` is a key-id issuer (and no serial); *key_id points into it.
bool KeyIdOfIssuer(const CERT_INFO* id, der::Bytes* key_id);
// CertKeyIdentifier: the certificate's subjectKeyIdentifier extension, or, when it has none,
// the SHA-1 of its subjectPublicKey bits. False for a malformed extension.
bool CertKeyIdentifier(const CERT_INFO* cert, std::vector<uint8_t>* key_id);
// MatchesCertId: whether `cert` is the certificate `id` names, by key identifier for a key-id
// issuer, else by issuer and serial number (CertCompareCertificate).
bool MatchesCertId(const CERT_INFO* cert, const CERT_INFO* id);

}  // namespace platform::crypt32
