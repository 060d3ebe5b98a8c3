// key_id.cpp — key-id issuers and certificates' key identifiers.
#include "key_id.h"

#include <cstring>
#include <string>

#include "cert.h"

namespace platform::crypt32 {

bool KeyIdIssuer(der::Bytes key_id, std::vector<uint8_t>* name) {
    //   Name ::= SEQUENCE { SET { SEQUENCE { szOID_KEYID_RDN, OCTET STRING keyIdentifier } } }
    der::Writer w;
    w.Begin(der::kSequence);
    w.Begin(der::kSet);
    w.Begin(der::kSequence);
    w.AddOid(szOID_KEYID_RDN);
    w.AddOctetString(key_id);
    w.End();
    w.End();
    w.End();
    return w.Finish(name);
}

der::Bytes CertIdIssuer(der::Bytes issuer, der::Bytes key_id, std::vector<uint8_t>* storage) {
    if (!issuer.empty()) return issuer;
    if (!KeyIdIssuer(key_id, storage)) return {};
    return *storage;
}

bool KeyIdOfIssuer(const CERT_INFO* id, der::Bytes* key_id) {
    if (id == nullptr || id->SerialNumber.cbData != 0 || id->Issuer.cbData == 0 ||
        id->Issuer.pbData == nullptr)
        return false;
    der::Reader in(der::Bytes(id->Issuer.pbData, id->Issuer.cbData)), name, rdn, attr;
    der::Bytes oid;
    std::string text;
    if (!in.ReadElement(der::kSequence, &name) || !in.empty() ||
        !name.ReadElement(der::kSet, &rdn) || !name.empty() ||
        !rdn.ReadElement(der::kSequence, &attr) || !rdn.empty() || !attr.ReadOid(&oid) ||
        !der::OidToText(oid, &text) || text != szOID_KEYID_RDN || !attr.ReadOctetString(key_id) ||
        !attr.empty())
        return false;
    return true;
}

bool CertKeyIdentifier(const CERT_INFO* cert, std::vector<uint8_t>* key_id) {
    for (DWORD i = 0; i < cert->cExtension; ++i) {
        const CERT_EXTENSION& e = cert->rgExtension[i];
        if (e.pszObjId == nullptr || std::strcmp(e.pszObjId, szOID_SUBJECT_KEY_IDENTIFIER) != 0)
            continue;
        //   SubjectKeyIdentifier ::= OCTET STRING
        der::Reader in(der::Bytes(e.Value.pbData, e.Value.cbData));
        der::Bytes id;
        if (!in.ReadOctetString(&id) || !in.empty()) return false;
        key_id->assign(id.begin(), id.end());
        return true;
    }
    // No extension: the key identifier of RFC 5280's first method, as peers compute it.
    const CRYPT_BIT_BLOB& key = cert->SubjectPublicKeyInfo.PublicKey;
    key_id->resize(20);
    Sha1(der::Bytes(key.pbData, key.cbData), key_id->data());
    return true;
}

bool MatchesCertId(const CERT_INFO* cert, const CERT_INFO* id) {
    if (cert == nullptr || id == nullptr) return false;
    der::Bytes wanted;
    if (!KeyIdOfIssuer(id, &wanted))
        return CertCompareCertificate(X509_ASN_ENCODING, const_cast<PCERT_INFO>(cert),
                                      const_cast<PCERT_INFO>(id));
    std::vector<uint8_t> mine;
    return !wanted.empty() && CertKeyIdentifier(cert, &mine) && mine.size() == wanted.size() &&
           std::memcmp(mine.data(), wanted.data(), mine.size()) == 0;
}

}  // namespace platform::crypt32
