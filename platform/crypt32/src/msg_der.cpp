// msg_der.cpp — SignedData and SignerInfo: reading, writing, signing and verifying signers.
#include <algorithm>
#include <cstring>

#include "key_id.h"
#include "msg_signed.h"

namespace platform::crypt32 {

namespace {

const DWORD kCorrupt = static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
const DWORD kBadTag = static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);

bool OidText(der::Reader* r, std::string* text) {
    der::Bytes oid;
    return r->ReadOid(&oid) && der::OidToText(oid, text);
}

// ReadAlgorithm: AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
bool ReadAlgorithm(der::Reader* r, std::string* oid, der::Bytes* params) {
    der::Reader alg;
    if (!r->ReadElement(der::kSequence, &alg) || !OidText(&alg, oid)) return false;
    *params = alg.bytes();
    der::Reader p(alg.bytes());
    return alg.empty() || (p.SkipElement() && p.empty());
}

bool OneElement(der::Bytes bytes) {
    der::Reader r(bytes);
    return !bytes.empty() && r.SkipElement() && r.empty();
}

// EncodeAttribute: Attribute ::= SEQUENCE { attrType OID, attrValues SET OF AttributeValue }
bool EncodeAttribute(const CRYPT_ATTRIBUTE& a, Der* out) {
    if (a.pszObjId == nullptr || (a.cValue && a.rgValue == nullptr)) return false;
    std::vector<Der> values;
    for (DWORD i = 0; i < a.cValue; ++i) {
        const CRYPT_ATTR_BLOB& v = a.rgValue[i];
        if (v.cbData == 0 || v.pbData == nullptr) return false;
        der::Bytes b(v.pbData, v.cbData);
        if (!OneElement(b)) return false;
        values.emplace_back(b.begin(), b.end());
    }
    std::sort(values.begin(), values.end(), DerSetLess);
    der::Writer w;
    w.Begin(der::kSequence);
    w.AddOid(a.pszObjId);
    w.Begin(der::kSet);
    for (const Der& v : values) w.AddRaw(v);
    w.End();
    w.End();
    return w.Finish(out);
}

Der SimpleAttribute(const char* oid, const Der& value) {
    der::Writer w;
    w.Begin(der::kSequence);
    w.AddOid(oid);
    w.Begin(der::kSet);
    w.AddRaw(value);
    w.End();
    w.End();
    Der out;
    (void)w.Finish(&out);
    return out;
}

// Sorted: a SET OF's elements in DER's order, as views.
std::vector<const Der*> Sorted(const std::vector<Der>& set) {
    std::vector<const Der*> out;
    out.reserve(set.size());
    for (const Der& d : set) out.push_back(&d);
    std::stable_sort(out.begin(), out.end(),
                     [](const Der* a, const Der* b) { return DerSetLess(*a, *b); });
    return out;
}

}  // namespace

// The encodings compared as octet strings, the shorter one padded at its end with zero octets.
bool DerSetLess(const Der& a, const Der& b) {
    size_t n = std::min(a.size(), b.size());
    int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c != 0) return c < 0;
    const Der& longer = a.size() > b.size() ? a : b;
    bool rest_zero = std::all_of(longer.begin() + static_cast<std::ptrdiff_t>(n), longer.end(),
                                 [](uint8_t x) { return x == 0; });
    if (rest_zero) return false;  // equal under padding
    return a.size() < b.size();
}

Der AttributeSet(std::vector<Der> attrs, der::Tag tag) {
    std::sort(attrs.begin(), attrs.end(), DerSetLess);
    der::Writer w;
    w.Begin(tag);
    for (const Der& a : attrs) w.AddRaw(a);
    w.End();
    Der out;
    (void)w.Finish(&out);
    return out;
}

// ---- Signers ---------------------------------------------------------------------------------

DWORD NewSigner(const CMSG_SIGNER_ENCODE_INFO* info, PendingSigner* out) {
    const DWORD kInvalid = static_cast<DWORD>(E_INVALIDARG);
    if (info == nullptr || info->cbSize < sizeof(CMSG_SIGNER_ENCODE_INFO) ||
        info->pCertInfo == nullptr || info->hCryptProv == 0)
        return kInvalid;
    const CERT_INFO& ci = *info->pCertInfo;
    if (ci.Issuer.cbData == 0 || ci.Issuer.pbData == nullptr || ci.SerialNumber.cbData == 0 ||
        ci.SerialNumber.pbData == nullptr)
        return kInvalid;
    der::Bytes issuer(ci.Issuer.pbData, ci.Issuer.cbData);
    der::Reader ir(issuer), name;
    if (!ir.ReadElement(der::kSequence, &name) || !ir.empty()) return kInvalid;
    const GostAlgorithm* asked = info->HashAlgorithm.pszObjId
                                     ? GostAlgorithmByDigestOid(info->HashAlgorithm.pszObjId)
                                     : nullptr;
    if (asked == nullptr) return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    // A key that cannot be asked now is taken as 2001, so that it fails at signing as before.
    const GostAlgorithm* key_row = nullptr;
    if (KeyAlgorithmOf(info->hCryptProv, info->dwKeySpec, &key_row) != ERROR_SUCCESS)
        key_row = GostAlgorithmOf(GostKind::k2001);
    // The control asks for GOST R 34.11-94 whatever the key; a Streebog asked for must fit.
    if (asked->kind != GostKind::k2001 && asked->kind != key_row->kind)
        return static_cast<DWORD>(NTE_BAD_ALGID);
    if ((info->cAuthAttr && info->rgAuthAttr == nullptr) ||
        (info->cUnauthAttr && info->rgUnauthAttr == nullptr))
        return kInvalid;

    out->issuer.assign(issuer.begin(), issuer.end());
    out->serial.assign(ci.SerialNumber.pbData, ci.SerialNumber.pbData + ci.SerialNumber.cbData);
    std::reverse(out->serial.begin(), out->serial.end());
    out->prov = info->hCryptProv;
    out->key_spec = info->dwKeySpec;
    out->alg = key_row;
    out->signed_attrs = info->cAuthAttr > 0;
    for (DWORD i = 0; i < info->cAuthAttr; ++i) {
        const char* oid = info->rgAuthAttr[i].pszObjId;
        // contentType and messageDigest are the platform's to write.
        if (oid &&
            (std::strcmp(oid, kOidContentType) == 0 || std::strcmp(oid, kOidMessageDigest) == 0))
            continue;
        Der a;
        if (!EncodeAttribute(info->rgAuthAttr[i], &a)) return kInvalid;
        out->auth_attrs.push_back(std::move(a));
    }
    for (DWORD i = 0; i < info->cUnauthAttr; ++i) {
        Der a;
        if (!EncodeAttribute(info->rgUnauthAttr[i], &a)) return kInvalid;
        out->unauth_attrs.push_back(std::move(a));
    }
    return ERROR_SUCCESS;
}

//   SignerInfo ::= SEQUENCE {
//     version 1, sid issuerAndSerialNumber, digestAlgorithm {the row's digest OID, NULL},
//     signedAttrs [0] IMPLICIT OPTIONAL, signatureAlgorithm {the row's CMS OID, NULL},
//     signature OCTET STRING (s‖r), unsignedAttrs [1] IMPLICIT OPTIONAL }
// (2001: .2.2.9 and .2.2.19; 2012: .1.1.2.2 / .2.3 and the key OID, as OpenSSL writes them.)
DWORD EncodeSignerInfo(const PendingSigner& s, const std::string& content_type, der::Bytes content,
                       bool sign, Der* out) {
    const GostAlgorithm& alg = s.alg ? *s.alg : *GostAlgorithmOf(GostKind::k2001);
    Signature wire(alg.signature_size, 0);
    Der signed_attrs;
    if (s.signed_attrs) {
        std::vector<uint8_t> digest(alg.digest_size, 0);
        if (!s.digest.empty()) {
            digest = s.digest;
        } else if (sign) {
            DWORD err = DigestParts(s.prov, alg.hash_alg, {content}, &digest);
            if (err != ERROR_SUCCESS) return err;
        }
        der::Writer ct, md;
        ct.AddOid(content_type);
        md.AddOctetString(digest);
        Der ct_der, md_der;
        if (!ct.Finish(&ct_der) || !md.Finish(&md_der))
            return static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
        std::vector<Der> attrs = s.auth_attrs;
        attrs.push_back(SimpleAttribute(kOidContentType, ct_der));
        attrs.push_back(SimpleAttribute(kOidMessageDigest, md_der));
        // Signed over as SET OF (tag 0x31), carried as [0] IMPLICIT.
        Der as_set = AttributeSet(attrs, der::kSet);
        if (sign) {
            DWORD err = SignParts(s.prov, s.key_spec, alg, {as_set}, &wire);
            if (err != ERROR_SUCCESS) return err;
        }
        signed_attrs = std::move(as_set);
        signed_attrs[0] = 0xA0;
    } else if (sign) {
        DWORD err = SignParts(s.prov, s.key_spec, alg, {content}, &wire);
        if (err != ERROR_SUCCESS) return err;
    }

    der::Writer w;
    w.Begin(der::kSequence);
    w.AddUint64(CMSG_SIGNER_INFO_V1);
    w.Begin(der::kSequence);  // issuerAndSerialNumber
    w.AddRaw(s.issuer);
    w.AddIntegerBytes(s.serial);
    w.End();
    AddAlgorithmIdentifier(&w, alg.digest_oids[0], {}, true);
    if (!signed_attrs.empty()) w.AddRaw(signed_attrs);
    AddAlgorithmIdentifier(&w, alg.cms_signature_oid, {}, true);
    w.AddOctetString(wire);
    if (!s.unauth_attrs.empty()) w.AddRaw(AttributeSet(s.unauth_attrs, der::ContextTag(1, true)));
    w.End();
    return w.Finish(out) ? ERROR_SUCCESS : static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
}

void AddDigestAlgorithm(std::vector<Der>* set, const GostAlgorithm& alg) {
    for (const Der& d : *set) {
        der::Reader r(d);
        std::string oid;
        der::Bytes params;
        if (ReadAlgorithm(&r, &oid, &params) && oid == alg.digest_oids[0]) return;
    }
    der::Writer w;
    AddAlgorithmIdentifier(&w, alg.digest_oids[0], {}, true);
    Der alg_der;
    if (w.Finish(&alg_der)) set->push_back(std::move(alg_der));
}

bool ParseSignerInfo(der::Bytes element, SignerView* v) {
    der::Reader outer(element), r;
    if (!outer.ReadElement(der::kSequence, &r) || !outer.empty()) return false;
    if (!r.ReadUint64(&v->version)) return false;
    //   sid SignerIdentifier ::= CHOICE { issuerAndSerialNumber, subjectKeyIdentifier [0] }
    der::Tag tag;
    if (!r.PeekTag(&tag)) return false;
    if (tag == der::kSequence) {
        der::Reader ias, name;
        if (!r.ReadElement(der::kSequence, &ias) ||
            !ias.ReadElement(der::kSequence, &name, &v->issuer) || !ias.ReadInteger(&v->serial) ||
            !ias.empty())
            return false;
    } else {
        der::Reader ski;
        if (!r.ReadElement(der::ContextTag(0, false), &ski)) return false;
        v->key_id = ski.bytes();
    }
    //   digestAlgorithm
    if (!ReadAlgorithm(&r, &v->digest_oid, &v->digest_params)) return false;
    //   signedAttrs [0] IMPLICIT SET OF Attribute OPTIONAL
    der::Reader attrs;
    if (!r.ReadOptionalElement(der::ContextTag(0, true), &attrs, &v->has_signed_attrs,
                               &v->signed_attrs))
        return false;
    if (v->has_signed_attrs) v->signed_attrs_content = attrs.bytes();
    //   signatureAlgorithm, signature OCTET STRING
    if (!ReadAlgorithm(&r, &v->signature_oid, &v->signature_params) ||
        !r.ReadOctetString(&v->signature))
        return false;
    //   unsignedAttrs [1] IMPLICIT SET OF Attribute OPTIONAL
    der::Reader unsigned_attrs;
    if (!r.ReadOptionalElement(der::ContextTag(1, true), &unsigned_attrs, &v->has_unsigned_attrs))
        return false;
    if (v->has_unsigned_attrs) v->unsigned_attrs_content = unsigned_attrs.bytes();
    if (!r.empty()) return false;
    // Every attribute is SEQUENCE { OID, SET }, so that the readers of attributes need not
    // check again.
    for (der::Bytes set : {v->signed_attrs_content, v->unsigned_attrs_content}) {
        der::Reader ar(set);
        while (!ar.empty()) {
            der::Reader a, values;
            der::Bytes oid;
            if (!ar.ReadElement(der::kSequence, &a) || !a.ReadOid(&oid) ||
                !a.ReadElement(der::kSet, &values) || !a.empty())
                return false;
        }
    }
    return true;
}

// ---- SignedData ------------------------------------------------------------------------------

//   ContentInfo ::= SEQUENCE { contentType signedData, content [0] EXPLICIT SignedData }
//   SignedData ::= SEQUENCE {
//     version CMSVersion,
//     digestAlgorithms SET OF DigestAlgorithmIdentifier,
//     encapContentInfo EncapsulatedContentInfo,
//     certificates [0] IMPLICIT CertificateSet OPTIONAL,
//     crls [1] IMPLICIT RevocationInfoChoices OPTIONAL,
//     signerInfos SET OF SignerInfo }
//   EncapsulatedContentInfo ::= SEQUENCE {
//     eContentType OID, eContent [0] EXPLICIT OCTET STRING OPTIONAL }
bool EncodeContentInfo(const Message& m, Der* out) {
    // The elements around the content are about its size (with the certificates and signers):
    // their length fields are kept ready, so the content is written once and never moved.
    size_t around = (m.has_content ? m.content.size() : 0) + 512;
    for (const Der& c : m.certs) around += c.size();
    for (const Der& c : m.crls) around += c.size();
    for (const Der& s : m.signers) around += s.size();
    const size_t content = m.has_content ? m.content.size() + 64 : 0;
    der::Writer w;
    w.Expect(around + 512);
    w.Begin(der::kSequence, around);
    w.AddOid(kOidSignedData);
    w.Begin(der::ContextTag(0, true), around);
    w.Begin(der::kSequence, around);
    w.AddUint64(m.version);
    w.Begin(der::kSet);
    for (const Der* d : Sorted(m.digest_algs)) w.AddRaw(*d);
    w.End();
    w.Begin(der::kSequence, content);
    w.AddOid(m.content_type);
    if (m.has_content) {
        w.Begin(der::ContextTag(0, true), m.content.size());
        w.AddOctetString(m.content);
        w.End();
    }
    w.End();
    if (!m.certs.empty()) {
        w.Begin(der::ContextTag(0, true));
        for (const Der* c : Sorted(m.certs)) w.AddRaw(*c);
        w.End();
    }
    if (!m.crls.empty()) {
        w.Begin(der::ContextTag(1, true));
        for (const Der* c : Sorted(m.crls)) w.AddRaw(*c);
        w.End();
    }
    w.Begin(der::kSet);
    for (const Der& s : m.signers) w.AddRaw(s);
    w.End();
    w.End();
    w.End();
    w.End();
    return w.Finish(out);
}

DWORD ParseContentInfo(der::Bytes bytes, Message* m) {
    if (bytes.empty()) return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
    der::Reader in(bytes), ci, explicit0, sd;
    der::Tag tag;
    if (!in.PeekTag(&tag) || tag != der::kSequence) return kBadTag;
    if (!in.ReadElement(der::kSequence, &ci)) return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
    if (!in.empty()) return kCorrupt;  // nothing may follow a signed message
    std::string type;
    if (!OidText(&ci, &type)) return kBadTag;
    if (type != kOidSignedData) return static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE);
    if (!ci.ReadElement(der::ContextTag(0, true), &explicit0) || !ci.empty() ||
        !explicit0.ReadElement(der::kSequence, &sd) || !explicit0.empty())
        return kCorrupt;

    //   version
    if (!sd.ReadUint64(&m->version) || m->version > 5) return kCorrupt;
    //   digestAlgorithms
    der::Reader algs;
    if (!sd.ReadElement(der::kSet, &algs)) return kCorrupt;
    while (!algs.empty()) {
        der::Tag t;
        der::Reader unused;
        der::Bytes element;
        std::string oid;
        der::Bytes params;
        der::Reader one(algs.bytes());
        if (!ReadAlgorithm(&one, &oid, &params) || !algs.ReadAnyElement(&t, &unused, &element))
            return kCorrupt;
        m->digest_algs.emplace_back(element.begin(), element.end());
    }
    //   encapContentInfo
    der::Reader encap;
    if (!sd.ReadElement(der::kSequence, &encap) || !OidText(&encap, &m->content_type))
        return kCorrupt;
    der::Reader econtent;
    bool present = false;
    if (!encap.ReadOptionalElement(der::ContextTag(0, true), &econtent, &present) || !encap.empty())
        return kCorrupt;
    m->has_content = present;
    if (present) {
        der::Bytes octets;
        if (!econtent.ReadOctetString(&octets) || !econtent.empty()) return kCorrupt;
        m->content.assign(octets.begin(), octets.end());
    }
    //   certificates [0] IMPLICIT, crls [1] IMPLICIT: kept element by element
    for (uint32_t n : {0u, 1u}) {
        der::Reader set;
        bool has = false;
        if (!sd.ReadOptionalElement(der::ContextTag(n, true), &set, &has)) return kCorrupt;
        while (has && !set.empty()) {
            der::Tag t;
            der::Reader unused;
            der::Bytes element;
            if (!set.ReadAnyElement(&t, &unused, &element)) return kCorrupt;
            (n == 0 ? m->certs : m->crls).emplace_back(element.begin(), element.end());
        }
    }
    //   signerInfos
    der::Reader signers;
    if (!sd.ReadElement(der::kSet, &signers) || !sd.empty()) return kCorrupt;
    while (!signers.empty()) {
        der::Tag t;
        der::Reader unused;
        der::Bytes element;
        SignerView view;
        if (!signers.ReadAnyElement(&t, &unused, &element) || !ParseSignerInfo(element, &view))
            return kCorrupt;
        m->signers.emplace_back(element.begin(), element.end());
    }
    return ERROR_SUCCESS;
}

DWORD ParseSignedMessage(der::Bytes bytes, Message* m, bool* from_ber) {
    *from_ber = false;
    DWORD err = ParseContentInfo(bytes, m);
    if (err == ERROR_SUCCESS) return err;
    Der der_form;
    if (!der::BerToDer(bytes, &der_form) ||
        std::equal(der_form.begin(), der_form.end(), bytes.begin(), bytes.end()))
        return err;
    ClearDecoded(m);
    *from_ber = true;
    return ParseContentInfo(der_form, m);
}

void ClearDecoded(Message* m) {
    m->version = CMSG_SIGNED_DATA_V1;
    m->digest_algs.clear();
    m->content_type = kOidData;
    m->has_content = true;
    m->content.clear();
    m->certs.clear();
    m->crls.clear();
    m->signers.clear();
    m->env.reset();
}

// ---- Verification ----------------------------------------------------------------------------

namespace {

bool AbsentOrNull(der::Bytes params) {
    if (params.empty()) return true;
    der::Reader r(params);
    return r.ReadNull() && r.empty();
}

}  // namespace

bool MessageDigestOf(der::Bytes attrs, der::Bytes* digest) {
    der::Reader ar(attrs);
    bool found = false;
    while (!ar.empty()) {
        der::Reader a, values;
        der::Bytes oid;
        std::string text;
        if (!ar.ReadElement(der::kSequence, &a) || !a.ReadOid(&oid) ||
            !der::OidToText(oid, &text) || !a.ReadElement(der::kSet, &values))
            return false;
        if (text != kOidMessageDigest) continue;
        if (found || !values.ReadOctetString(digest) || !values.empty()) return false;
        found = true;
    }
    return found;
}

DWORD VerifySigner(const Message& m, size_t index, const CERT_PUBLIC_KEY_INFO* spki,
                   HCRYPTPROV prov, const Der* given) {
    SignerView v;
    if (index >= m.signers.size() || !ParseSignerInfo(m.signers[index], &v))
        return static_cast<DWORD>(CRYPT_E_SIGNER_NOT_FOUND);
    const GostAlgorithm* digest_row = GostAlgorithmByDigestOid(v.digest_oid);
    const GostAlgorithm* sig_row = GostAlgorithmBySignatureOid(v.signature_oid);
    if (digest_row == nullptr || !AbsentOrNull(v.digest_params) || sig_row == nullptr ||
        v.signature_oid == "1.2.643.2.2.4")
        return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    // Algorithms of another kind than the key's make a signature that does not verify.
    const GostAlgorithm* key_row = spki && spki->Algorithm.pszObjId
                                       ? GostAlgorithmByKeyOid(spki->Algorithm.pszObjId)
                                       : nullptr;
    if (key_row && (digest_row->kind != key_row->kind || sig_row->kind != key_row->kind))
        return static_cast<DWORD>(NTE_BAD_SIGNATURE);
    if (v.signature.size() != digest_row->signature_size)
        return static_cast<DWORD>(NTE_BAD_SIGNATURE);
    const ALG_ID hash = digest_row->hash_alg;
    if (!v.has_signed_attrs && given) return static_cast<DWORD>(CRYPT_E_AUTH_ATTR_MISSING);
    if (!v.has_signed_attrs) return VerifyParts(prov, spki, hash, {m.content}, v.signature);

    // With signed attributes the signature covers their DER SET OF (tag 0x31 in place of
    // [0]), and messageDigest must be the content's digest.
    der::Bytes expected;
    if (!MessageDigestOf(v.signed_attrs_content, &expected))
        return static_cast<DWORD>(CRYPT_E_AUTH_ATTR_MISSING);
    std::vector<uint8_t> digest;
    if (given) {
        digest = *given;
    } else {
        DWORD err = DigestParts(prov, hash, {m.content}, &digest);
        if (err != ERROR_SUCCESS) return err;
    }
    if (expected.size() != digest.size() ||
        std::memcmp(expected.data(), digest.data(), digest.size()) != 0)
        return static_cast<DWORD>(CRYPT_E_HASH_VALUE);
    static const uint8_t kSetTag = 0x31;
    return VerifyParts(prov, spki, hash, {der::Bytes(&kSetTag, 1), v.signed_attrs.subspan(1)},
                       v.signature);
}

void SignerCertId(const SignerView& signer, Der* serial_le, CERT_INFO* id) {
    std::memset(id, 0, sizeof *id);
    if (signer.issuer.empty()) {
        // Named by subject key identifier: a key-id issuer and no serial number.
        der::Bytes name = CertIdIssuer({}, signer.key_id, serial_le);
        id->Issuer.cbData = static_cast<DWORD>(name.size());
        id->Issuer.pbData = const_cast<BYTE*>(name.data());
        return;
    }
    serial_le->assign(signer.serial.rbegin(), signer.serial.rend());
    id->SerialNumber.cbData = static_cast<DWORD>(serial_le->size());
    id->SerialNumber.pbData = serial_le->data();
    id->Issuer.cbData = static_cast<DWORD>(signer.issuer.size());
    id->Issuer.pbData = const_cast<BYTE*>(signer.issuer.data());
}

PCCERT_CONTEXT FindSignerCertificate(const Message& m, const SignerView& signer) {
    Der serial;
    CERT_INFO id;
    SignerCertId(signer, &serial, &id);
    for (const Der& c : m.certs) {
        PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                           c.data(), static_cast<DWORD>(c.size()));
        if (cert == nullptr) continue;
        if (MatchesCertId(cert->pCertInfo, &id)) return cert;
        CertFreeCertificateContext(cert);
    }
    return nullptr;
}

}  // namespace platform::crypt32
