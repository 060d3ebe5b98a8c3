// timestamp_token.cpp — RFC 3161 structures: the TimeStampReq written, the TimeStampResp and
// TSTInfo read, and the token's verification (RFC 5816 for signingCertificateV2).
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "msg_signed.h"
#include "sign_core.h"
#include "timestamp_internal.h"

namespace platform::crypt32::tsp {

namespace {

const DWORD kCorrupt = static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
const DWORD kBadToken = static_cast<DWORD>(TRUST_E_TIME_STAMP);

bool ReadOidText(der::Reader* r, std::string* text) {
    der::Bytes oid;
    return r->ReadOid(&oid) && der::OidToText(oid, text);
}

// ReadAlgorithm: AlgorithmIdentifier { OID, parameters element or nothing }.
bool ReadAlgorithm(der::Reader* r, std::string* oid, der::Bytes* params) {
    der::Reader alg;
    if (!r->ReadElement(der::kSequence, &alg) || !ReadOidText(&alg, oid)) return false;
    *params = {};
    if (!alg.empty()) {
        der::Tag tag;
        der::Reader unused;
        if (!alg.ReadAnyElement(&tag, &unused, params) || !alg.empty()) return false;
    }
    return true;
}

// SmallUint: the contents of a non-negative minimal INTEGER below 2^32.
bool SmallUint(der::Bytes c, DWORD* out) {
    if (c.empty() || (c[0] & 0x80) || (c.size() > 1 && c[0] == 0 && !(c[1] & 0x80)) ||
        c.size() > 5 || (c.size() == 5 && c[0] != 0))
        return false;
    uint64_t v = 0;
    for (uint8_t b : c) v = (v << 8) | b;
    *out = static_cast<DWORD>(v);
    return true;
}

bool AbsentOrNull(der::Bytes params) {
    return params.empty() || (params.size() == 2 && params[0] == 0x05 && params[1] == 0);
}

//   Accuracy ::= SEQUENCE { seconds INTEGER OPTIONAL, millis [0] INTEGER (1..999) OPTIONAL,
//                           micros [1] INTEGER (1..999) OPTIONAL }
bool ReadAccuracy(der::Reader* acc, TstInfo* t) {
    der::Tag tag;
    if (acc->PeekTag(&tag) && tag == der::kInteger) {
        der::Bytes c;
        if (!acc->ReadInteger(&c) || !SmallUint(c, &t->seconds)) return false;
    }
    for (uint32_t n : {0u, 1u}) {
        der::Reader v;
        bool present = false;
        if (!acc->ReadOptionalElement(der::ContextTag(n, false), &v, &present)) return false;
        DWORD* field = n == 0 ? &t->millis : &t->micros;
        if (present && (!SmallUint(v.bytes(), field) || *field < 1 || *field > 999)) return false;
    }
    return acc->empty();
}

}  // namespace

//   TimeStampReq ::= SEQUENCE { version INTEGER { v1(1) }, messageImprint MessageImprint,
//     reqPolicy TSAPolicyId OPTIONAL, nonce INTEGER OPTIONAL, certReq BOOLEAN DEFAULT FALSE,
//     extensions [0] IMPLICIT Extensions OPTIONAL }
bool EncodeRequest(const Request& r, std::vector<uint8_t>* out) {
    der::Writer w;
    w.Begin(der::kSequence);
    w.AddUint64(1);
    w.Begin(der::kSequence);
    w.Begin(der::kSequence);
    w.AddOid(r.hash_oid);
    w.AddNull();
    w.End();
    w.AddOctetString(r.digest);
    w.End();
    if (!r.policy.empty()) w.AddOid(r.policy);
    if (!r.nonce.empty()) w.AddUnsignedIntegerBytes(r.nonce);
    if (r.cert_req) w.AddBoolean(true);
    if (!r.extensions.empty()) {
        w.Begin(der::ContextTag(0, true));
        for (const auto& e : r.extensions) w.AddRaw(e);
        w.End();
    }
    w.End();
    return w.Finish(out);
}

//   TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken ContentInfo OPTIONAL }
//   PKIStatusInfo ::= SEQUENCE { status INTEGER, statusString PKIFreeText OPTIONAL,
//                                failInfo BIT STRING OPTIONAL }
DWORD ParseResponse(der::Bytes bytes, Response* out) {
    der::Reader in(bytes), resp, info;
    der::Tag tag;
    if (bytes.empty()) return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
    if (!in.PeekTag(&tag) || tag != der::kSequence) return static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
    if (!in.ReadElement(der::kSequence, &resp) || !in.empty()) return kCorrupt;
    if (!resp.ReadElement(der::kSequence, &info) || !info.ReadUint64(&out->status)) return kCorrupt;
    if (info.PeekTag(&tag) && tag == der::kSequence && !info.SkipElement()) return kCorrupt;
    if (info.PeekTag(&tag) && tag == der::kBitString) {
        der::Bytes bits;
        unsigned unused = 0;
        if (!info.ReadBitString(&bits, &unused)) return kCorrupt;
    }
    if (!info.empty()) return kCorrupt;
    out->token = {};
    if (!resp.empty()) {
        der::Reader unused;
        if (!resp.ReadElement(der::kSequence, &unused, &out->token) || !resp.empty())
            return kCorrupt;
    }
    return 0;
}

//   TSTInfo ::= SEQUENCE { version INTEGER { v1(1) }, policy TSAPolicyId,
//     messageImprint MessageImprint, serialNumber INTEGER, genTime GeneralizedTime,
//     accuracy Accuracy OPTIONAL, ordering BOOLEAN DEFAULT FALSE, nonce INTEGER OPTIONAL,
//     tsa [0] GeneralName OPTIONAL, extensions [1] IMPLICIT Extensions OPTIONAL }
bool ParseTstInfo(der::Bytes bytes, TstInfo* t) {
    der::Reader in(bytes), s, imprint, time;
    if (!in.ReadElement(der::kSequence, &s) || !in.empty()) return false;
    if (!s.ReadUint64(&t->version) || t->version != 1 || !ReadOidText(&s, &t->policy)) return false;
    if (!s.ReadElement(der::kSequence, &imprint) ||
        !ReadAlgorithm(&imprint, &t->hash_oid, &t->hash_params) ||
        !imprint.ReadOctetString(&t->hashed) || !imprint.empty())
        return false;
    if (!s.ReadInteger(&t->serial) || !s.ReadElement(der::kGeneralizedTime, &time) ||
        !der::ParseGeneralizedTime(time.bytes(), &t->time))
        return false;
    der::Reader acc;
    if (!s.ReadOptionalElement(der::kSequence, &acc, &t->has_accuracy) ||
        (t->has_accuracy && !ReadAccuracy(&acc, t)))
        return false;
    der::Tag tag;
    if (s.PeekTag(&tag) && tag == der::kBoolean && !s.ReadBoolean(&t->ordering)) return false;
    if (s.PeekTag(&tag) && tag == der::kInteger) {
        if (!s.ReadInteger(&t->nonce)) return false;
        t->has_nonce = true;
    }
    der::Reader name;
    bool present = false;
    if (!s.ReadOptionalElement(der::ContextTag(0, true), &name, &present)) return false;
    if (present) {
        der::Reader unused;
        if (!name.ReadAnyElement(&tag, &unused, &t->tsa) || !name.empty()) return false;
    }
    der::Reader exts;
    if (!s.ReadOptionalElement(der::ContextTag(1, true), &exts, &present)) return false;
    while (present && !exts.empty()) {
        der::Reader e;
        TstInfo::Extension x;
        if (!exts.ReadElement(der::kSequence, &e) || !ReadOidText(&e, &x.oid)) return false;
        if (e.PeekTag(&tag) && tag == der::kBoolean && !e.ReadBoolean(&x.critical)) return false;
        if (!e.ReadOctetString(&x.value) || !e.empty()) return false;
        t->extensions.push_back(std::move(x));
    }
    return s.empty();
}

DWORD CheckTimeStampUsage(const CERT_INFO* cert) {
    const DWORD wrong = static_cast<DWORD>(CERT_E_WRONG_USAGE);
    for (DWORD i = 0; i < cert->cExtension; ++i) {
        const CERT_EXTENSION& e = cert->rgExtension[i];
        if (e.pszObjId == nullptr || std::strcmp(e.pszObjId, kOidExtKeyUsage) != 0) continue;
        // RFC 3161 2.3: critical, with timeStamping as its one purpose (as OpenSSL and Bouncy
        // Castle read it).
        if (!e.fCritical) return wrong;
        der::Reader in(e.Value.pbData, e.Value.cbData), seq;
        std::string oid;
        if (!in.ReadElement(der::kSequence, &seq) || !in.empty() || !ReadOidText(&seq, &oid) ||
            !seq.empty() || oid != kOidTimeStamping)
            return wrong;
        return 0;
    }
    return wrong;
}

namespace {

// CertHash: the certificate's digest with `oid` (SHA-1, SHA-256 or a GOST digest).
bool CertHash(HCRYPTPROV prov, const std::string& oid, der::Bytes cert, std::vector<uint8_t>* out) {
    if (oid == kOidSha1) {
        sha1_ctx c;
        sha1_init(&c);
        sha1_update(&c, cert.size(), cert.data());
        out->resize(SHA1_DIGEST_SIZE);
        sha1_digest(&c, SHA1_DIGEST_SIZE, out->data());
        return true;
    }
    if (oid == kOidSha256) {
        sha256_ctx c;
        sha256_init(&c);
        sha256_update(&c, cert.size(), cert.data());
        out->resize(SHA256_DIGEST_SIZE);
        sha256_digest(&c, SHA256_DIGEST_SIZE, out->data());
        return true;
    }
    const GostAlgorithm* row = GostAlgorithmByDigestOid(oid);
    return row && DigestParts(prov, row->hash_alg, {cert}, out) == ERROR_SUCCESS;
}

//   IssuerSerial ::= SEQUENCE { issuer GeneralNames, serialNumber INTEGER }
// It must name the certificate: its serial and, among the names, a directoryName [4] that is
// the certificate's issuer.
bool IssuerSerialNames(der::Reader* is, const CERT_INFO* cert) {
    der::Reader names;
    der::Bytes serial;
    if (!is->ReadElement(der::kSequence, &names) || !is->ReadInteger(&serial) || !is->empty())
        return false;
    const CRYPT_INTEGER_BLOB& sn = cert->SerialNumber;  // little-endian
    if (serial.size() != sn.cbData) return false;
    for (size_t i = 0; i < serial.size(); ++i)
        if (serial[i] != sn.pbData[sn.cbData - 1 - i]) return false;
    bool issuer_found = false;
    while (!names.empty()) {
        der::Tag tag;
        der::Reader name;
        if (!names.ReadAnyElement(&tag, &name)) return false;
        if (tag == der::ContextTag(4, true) && name.size() == cert->Issuer.cbData &&
            std::memcmp(name.data(), cert->Issuer.pbData, name.size()) == 0)
            issuer_found = true;
    }
    return issuer_found;
}

//   SigningCertificate   ::= SEQUENCE { certs SEQUENCE OF ESSCertID, policies … OPTIONAL }
//   ESSCertID            ::= SEQUENCE { certHash OCTET STRING (SHA-1), issuerSerial OPTIONAL }
//   SigningCertificateV2 ::= SEQUENCE { certs SEQUENCE OF ESSCertIDv2, policies … OPTIONAL }
//   ESSCertIDv2          ::= SEQUENCE { hashAlgorithm DEFAULT sha256, certHash OCTET STRING,
//                                       issuerSerial IssuerSerial OPTIONAL }
// The first ESSCertID is the signer's.
bool BindingNamesSigner(HCRYPTPROV prov, der::Bytes value, bool v2, PCCERT_CONTEXT cert) {
    der::Reader in(value), sc, certs, id;
    if (!in.ReadElement(der::kSequence, &sc) || !in.empty() ||
        !sc.ReadElement(der::kSequence, &certs) || !certs.ReadElement(der::kSequence, &id))
        return false;
    std::string hash_oid = v2 ? kOidSha256 : kOidSha1;
    der::Tag tag;
    if (v2 && id.PeekTag(&tag) && tag == der::kSequence) {
        der::Bytes params;
        if (!ReadAlgorithm(&id, &hash_oid, &params) || !AbsentOrNull(params)) return false;
    }
    der::Bytes hash;
    if (!id.ReadOctetString(&hash)) return false;
    std::vector<uint8_t> actual;
    if (!CertHash(prov, hash_oid, der::Bytes(cert->pbCertEncoded, cert->cbCertEncoded), &actual) ||
        actual.size() != hash.size() || std::memcmp(actual.data(), hash.data(), hash.size()) != 0)
        return false;
    if (id.empty()) return true;
    der::Reader is;
    return id.ReadElement(der::kSequence, &is) && id.empty() &&
           IssuerSerialNames(&is, cert->pCertInfo);
}

// CheckSignedAttributes: contentType is id-ct-TSTInfo, and every signingCertificate(V2) (one
// at least) names the signer's certificate.
DWORD CheckSignedAttributes(HCRYPTPROV prov, const SignerView& v, PCCERT_CONTEXT cert) {
    if (!v.has_signed_attrs) return kBadToken;
    der::Reader attrs(v.signed_attrs_content);
    bool bound = false, typed = false;
    while (!attrs.empty()) {
        der::Reader a, values, value;
        der::Bytes element;
        std::string oid;
        der::Tag tag;
        if (!attrs.ReadElement(der::kSequence, &a) || !ReadOidText(&a, &oid) ||
            !a.ReadElement(der::kSet, &values) || !a.empty())
            return kBadToken;
        const bool v1 = oid == kOidSigningCertificate, v2 = oid == kOidSigningCertificateV2;
        if (oid == kOidContentType) {
            std::string type;
            if (!ReadOidText(&values, &type) || !values.empty() || type != kOidTstInfo)
                return kBadToken;
            typed = true;
        } else if (v1 || v2) {
            if (!values.ReadAnyElement(&tag, &value, &element) || !values.empty() ||
                !BindingNamesSigner(prov, element, v2, cert))
                return kBadToken;
            bound = true;
        }
    }
    return bound && typed ? 0 : kBadToken;
}

// FindCertificate: the signer's certificate from the token, else from `extra`.
PCCERT_CONTEXT FindCertificate(const Message& m, const SignerView& v, HCERTSTORE extra) {
    PCCERT_CONTEXT cert = FindSignerCertificate(m, v);
    if (cert || extra == nullptr) return cert;
    Der serial;
    CERT_INFO id;
    SignerCertId(v, &serial, &id);
    return CertGetSubjectCertificateFromStore(extra, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &id);
}

struct CertFree {
    void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};

// Packing: the context, the info and every byte they point to in one malloc'ed block.
struct Packer {
    uint8_t* base = nullptr;
    size_t size = 0;
    size_t Reserve(size_t n, size_t align = alignof(std::max_align_t)) {
        size = (size + align - 1) / align * align;
        const size_t at = size;
        size += n;
        return at;
    }
};

BYTE* CopyBytes(uint8_t* base, size_t at, der::Bytes b) {
    if (!b.empty()) std::memcpy(base + at, b.data(), b.size());
    return base + at;
}

LPSTR CopyText(uint8_t* base, size_t at, const std::string& s) {
    std::memcpy(base + at, s.c_str(), s.size() + 1);
    return reinterpret_cast<LPSTR>(base + at);
}

std::vector<uint8_t> Reversed(der::Bytes b) { return std::vector<uint8_t>(b.rbegin(), b.rend()); }

PCRYPT_TIMESTAMP_CONTEXT PackContext(der::Bytes token, const TstInfo& t) {
    const std::vector<uint8_t> serial = Reversed(t.serial), nonce = Reversed(t.nonce);
    Packer p;
    const size_t at_ctx = p.Reserve(sizeof(CRYPT_TIMESTAMP_CONTEXT));
    const size_t at_info = p.Reserve(sizeof(CRYPT_TIMESTAMP_INFO));
    const size_t at_acc = p.Reserve(sizeof(CRYPT_TIMESTAMP_ACCURACY));
    const size_t at_ext = p.Reserve(sizeof(CERT_EXTENSION) * t.extensions.size());
    const size_t at_token = p.Reserve(token.size(), 1);
    const size_t at_policy = p.Reserve(t.policy.size() + 1, 1);
    const size_t at_oid = p.Reserve(t.hash_oid.size() + 1, 1);
    const size_t at_params = p.Reserve(t.hash_params.size(), 1);
    const size_t at_hashed = p.Reserve(t.hashed.size(), 1);
    const size_t at_serial = p.Reserve(serial.size(), 1);
    const size_t at_nonce = p.Reserve(nonce.size(), 1);
    const size_t at_tsa = p.Reserve(t.tsa.size(), 1);
    std::vector<size_t> at_ext_oid, at_ext_value;
    for (const auto& e : t.extensions) {
        at_ext_oid.push_back(p.Reserve(e.oid.size() + 1, 1));
        at_ext_value.push_back(p.Reserve(e.value.size(), 1));
    }
    auto* base = static_cast<uint8_t*>(std::calloc(1, p.size));
    if (base == nullptr) return nullptr;

    auto* ctx = reinterpret_cast<CRYPT_TIMESTAMP_CONTEXT*>(base + at_ctx);
    auto* info = reinterpret_cast<CRYPT_TIMESTAMP_INFO*>(base + at_info);
    ctx->cbEncoded = static_cast<DWORD>(token.size());
    ctx->pbEncoded = CopyBytes(base, at_token, token);
    ctx->pTimeStamp = info;
    info->dwVersion = static_cast<DWORD>(t.version);
    info->pszTSAPolicyId = CopyText(base, at_policy, t.policy);
    info->HashAlgorithm.pszObjId = CopyText(base, at_oid, t.hash_oid);
    info->HashAlgorithm.Parameters = {static_cast<DWORD>(t.hash_params.size()),
                                      CopyBytes(base, at_params, t.hash_params)};
    info->HashedMessage = {static_cast<DWORD>(t.hashed.size()),
                           CopyBytes(base, at_hashed, t.hashed)};
    info->SerialNumber = {static_cast<DWORD>(serial.size()), CopyBytes(base, at_serial, serial)};
    info->ftTime = t.time;
    if (t.has_accuracy) {
        auto* acc = reinterpret_cast<CRYPT_TIMESTAMP_ACCURACY*>(base + at_acc);
        *acc = {t.seconds, t.millis, t.micros};
        info->pvAccuracy = acc;
    }
    info->fOrdering = t.ordering;
    info->Nonce = {static_cast<DWORD>(nonce.size()), CopyBytes(base, at_nonce, nonce)};
    info->Tsa = {static_cast<DWORD>(t.tsa.size()), CopyBytes(base, at_tsa, t.tsa)};
    info->cExtension = static_cast<DWORD>(t.extensions.size());
    auto* ext = reinterpret_cast<CERT_EXTENSION*>(base + at_ext);
    info->rgExtension = t.extensions.empty() ? nullptr : ext;
    for (size_t i = 0; i < t.extensions.size(); ++i) {
        ext[i].pszObjId = CopyText(base, at_ext_oid[i], t.extensions[i].oid);
        ext[i].fCritical = t.extensions[i].critical;
        ext[i].Value = {static_cast<DWORD>(t.extensions[i].value.size()),
                        CopyBytes(base, at_ext_value[i], t.extensions[i].value)};
    }
    return ctx;
}

bool Equal(der::Bytes a, der::Bytes b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

DWORD VerifyToken(der::Bytes token, const Expected& expected, HCERTSTORE extra,
                  PCRYPT_TIMESTAMP_CONTEXT* context, PCCERT_CONTEXT* signer, HCERTSTORE* store) {
    Message m;
    bool from_ber = false;
    DWORD err = ParseSignedMessage(token, &m, &from_ber);
    if (err == static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE)) return kBadToken;
    if (err != ERROR_SUCCESS) return err;
    if (m.content_type != kOidTstInfo || !m.has_content || m.signers.size() != 1) return kBadToken;
    TstInfo t;
    if (!ParseTstInfo(m.content, &t)) return kBadToken;

    VerifyContext verify;
    HCRYPTPROV prov = verify.Get(0, &err);
    if (prov == 0) return err;

    // The imprint: as asked, or over the data with the token's own algorithm.
    const GostAlgorithm* row = GostAlgorithmByDigestOid(t.hash_oid);
    if (row == nullptr || !AbsentOrNull(t.hash_params))
        return static_cast<DWORD>(CRYPT_E_HASH_VALUE);
    if (expected.digest) {
        if (GostAlgorithmByDigestOid(expected.hash_oid) != row ||
            !Equal(t.hashed, *expected.digest))
            return static_cast<DWORD>(CRYPT_E_HASH_VALUE);
    } else {
        std::vector<uint8_t> digest;
        err = DigestParts(prov, row->hash_alg, {expected.data}, &digest);
        if (err != ERROR_SUCCESS) return err;
        if (!Equal(t.hashed, digest)) return static_cast<DWORD>(CRYPT_E_HASH_VALUE);
    }
    if (expected.nonce && (!t.has_nonce || !Equal(t.nonce, *expected.nonce)))
        return static_cast<DWORD>(CRYPT_E_HASH_VALUE);

    SignerView v;
    if (!ParseSignerInfo(m.signers[0], &v)) return kBadToken;
    std::unique_ptr<const CERT_CONTEXT, CertFree> cert(FindCertificate(m, v, extra));
    if (!cert) return static_cast<DWORD>(CRYPT_E_SIGNER_NOT_FOUND);
    if (VerifySigner(m, 0, &cert->pCertInfo->SubjectPublicKeyInfo, prov) != ERROR_SUCCESS)
        return kBadToken;
    err = CheckTimeStampUsage(cert->pCertInfo);
    if (err != ERROR_SUCCESS) return err;
    err = CheckSignedAttributes(prov, v, cert.get());
    if (err != ERROR_SUCCESS) return err;

    HCERTSTORE certs = nullptr;
    if (store && (certs = MessageCertStore(m)) == nullptr) return GetLastError();
    PCRYPT_TIMESTAMP_CONTEXT packed = nullptr;
    if (context && (packed = PackContext(token, t)) == nullptr) {
        if (certs) CertCloseStore(certs, 0);
        return static_cast<DWORD>(E_OUTOFMEMORY);
    }
    if (context) *context = packed;
    if (store) *store = certs;
    if (signer) *signer = cert.release();
    return 0;
}

}  // namespace platform::crypt32::tsp
