// cades_attrs.cpp — the CAdES signer: its signed attributes (signingTime, signingCertificateV2)
// and the reading of a signing-certificate binding (RFC 5035 ESSCertIDv2, RFC 2634 ESSCertID).
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cades_internal.h"

namespace platform::crypt32 {

namespace {

const DWORD kInvalid = static_cast<DWORD>(E_INVALIDARG);
const char kOidSha1[] = "1.3.14.3.2.26";
const char kOidSha256[] = "2.16.840.1.101.3.4.2.1";

// StartsWithNoCase: an ASCII prefix of a wide address, case aside.
bool StartsWithNoCase(LPCWSTR text, const char* prefix) {
    for (; *prefix; ++prefix, ++text) {
        char16_t c = *text;
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != static_cast<char16_t>(*prefix)) return false;
    }
    return true;
}

// EssHashRow: the hash of ESSCertIDv2 for a key: GOST R 34.11-94 for 2001, Streebog-256 for
// either 2012 key.
const GostAlgorithm& EssHashRow(const GostAlgorithm& key) {
    return *GostAlgorithmOf(key.kind == GostKind::k2001 ? GostKind::k2001 : GostKind::k2012_256);
}

// SerialBigEndian: CERT_INFO keeps the serial number least significant byte first.
Der SerialBigEndian(const CERT_INFO& info) {
    Der serial(info.SerialNumber.pbData, info.SerialNumber.pbData + info.SerialNumber.cbData);
    std::reverse(serial.begin(), serial.end());
    return serial;
}

//   SigningCertificateV2 ::= SEQUENCE { certs SEQUENCE OF ESSCertIDv2 }
//   ESSCertIDv2 ::= SEQUENCE { hashAlgorithm {OID, NULL}, certHash OCTET STRING,
//                              issuerSerial IssuerSerial }
//   IssuerSerial ::= SEQUENCE { issuer GeneralNames { [4] Name }, serialNumber INTEGER }
DWORD EncodeSigningCertificateV2(HCRYPTPROV prov, const GostAlgorithm& key, PCCERT_CONTEXT cert,
                                 Der* out) {
    const GostAlgorithm& row = EssHashRow(key);
    std::vector<uint8_t> hash;
    DWORD err = DigestParts(prov, row.hash_alg,
                            {der::Bytes(cert->pbCertEncoded, cert->cbCertEncoded)}, &hash);
    if (err != ERROR_SUCCESS) return err;
    const CERT_INFO& info = *cert->pCertInfo;
    der::Writer w;
    w.Begin(der::kSequence);
    w.Begin(der::kSequence);
    w.Begin(der::kSequence);
    AddAlgorithmIdentifier(&w, row.digest_oids[0], {}, true);
    w.AddOctetString(hash);
    w.Begin(der::kSequence);
    w.Begin(der::kSequence);
    w.Begin(der::ContextTag(4, true));
    w.AddRaw(der::Bytes(info.Issuer.pbData, info.Issuer.cbData));
    w.End();
    w.End();
    w.AddIntegerBytes(SerialBigEndian(info));
    w.End();
    w.End();
    w.End();
    w.End();
    return w.Finish(out) ? ERROR_SUCCESS : static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
}

// CertHashWith: the certificate's hash by the algorithm `oid` names; false for one not known.
bool CertHashWith(const std::string& oid, PCCERT_CONTEXT cert, HCRYPTPROV prov,
                  std::vector<uint8_t>* out) {
    der::Bytes c(cert->pbCertEncoded, cert->cbCertEncoded);
    if (oid == kOidSha256) {
        sha256_ctx ctx;
        sha256_init(&ctx);
        sha256_update(&ctx, c.size(), c.data());
        out->resize(SHA256_DIGEST_SIZE);
        sha256_digest(&ctx, SHA256_DIGEST_SIZE, out->data());
        return true;
    }
    if (oid == kOidSha1) {
        sha1_ctx ctx;
        sha1_init(&ctx);
        sha1_update(&ctx, c.size(), c.data());
        out->resize(SHA1_DIGEST_SIZE);
        sha1_digest(&ctx, SHA1_DIGEST_SIZE, out->data());
        return true;
    }
    const GostAlgorithm* row = GostAlgorithmByDigestOid(oid);
    return row && DigestParts(prov, row->hash_alg, {c}, out) == ERROR_SUCCESS;
}

// IssuerSerialMatches: IssuerSerial's contents name `cert`: a directoryName equal to its
// issuer, and its serial number.
bool IssuerSerialMatches(der::Reader is, PCCERT_CONTEXT cert) {
    der::Reader names;
    der::Bytes serial;
    if (!is.ReadElement(der::kSequence, &names) || !is.ReadInteger(&serial)) return false;
    const CERT_INFO& info = *cert->pCertInfo;
    Der want = SerialBigEndian(info);
    if (!std::equal(serial.begin(), serial.end(), want.begin(), want.end())) return false;
    der::Bytes issuer(info.Issuer.pbData, info.Issuer.cbData);
    while (!names.empty()) {
        der::Tag tag;
        der::Reader name;
        if (!names.ReadAnyElement(&tag, &name)) return false;
        if (tag == der::ContextTag(4, true) &&
            std::equal(name.bytes().begin(), name.bytes().end(), issuer.begin(), issuer.end()))
            return true;
    }
    return false;
}

// EssCertIdMatches: the first ESSCertID(v2) of a SigningCertificate(V2) value names `cert`.
bool EssCertIdMatches(der::Bytes value, bool v2, PCCERT_CONTEXT cert, HCRYPTPROV prov) {
    der::Reader in(value), sc, certs, id;
    if (!in.ReadElement(der::kSequence, &sc) || !in.empty() ||
        !sc.ReadElement(der::kSequence, &certs) || !certs.ReadElement(der::kSequence, &id))
        return false;
    std::string oid = v2 ? kOidSha256 : kOidSha1;  // the DEFAULT of each
    der::Tag tag;
    if (v2 && id.PeekTag(&tag) && tag == der::kSequence) {
        der::Reader alg;
        der::Bytes oid_bytes;
        if (!id.ReadElement(der::kSequence, &alg) || !alg.ReadOid(&oid_bytes) ||
            !der::OidToText(oid_bytes, &oid))
            return false;
        if (!alg.empty() && !(alg.ReadNull() && alg.empty())) return false;
    }
    der::Bytes hash;
    std::vector<uint8_t> actual;
    if (!id.ReadOctetString(&hash) || !CertHashWith(oid, cert, prov, &actual) ||
        !std::equal(hash.begin(), hash.end(), actual.begin(), actual.end()))
        return false;
    if (id.empty()) return true;
    der::Reader is;
    return id.ReadElement(der::kSequence, &is) && id.empty() && IssuerSerialMatches(is, cert);
}

}  // namespace

DWORD CheckDigest(const GostAlgorithm& alg, LPCSTR oid, size_t size) {
    const GostAlgorithm* row = oid ? GostAlgorithmByDigestOid(oid) : nullptr;
    if (row == nullptr || row->kind != alg.kind) return static_cast<DWORD>(NTE_BAD_ALGID);
    return size == alg.digest_size ? ERROR_SUCCESS : static_cast<DWORD>(NTE_BAD_HASH);
}

DWORD PrepareSigner(const CADES_SIGN_PARA* para, CadesSigner* out) {
    if (para == nullptr || para->dwSize < sizeof(CADES_SIGN_PARA) || para->pSignerCert == nullptr ||
        para->pSignerCert->pCertInfo == nullptr || para->hCryptProv == 0)
        return kInvalid;
    if (para->dwCadesType != CADES_BES && para->dwCadesType != CADES_T) return kInvalid;
    if (para->dwCadesType == CADES_T &&
        (para->wszTspAddress == nullptr || !(StartsWithNoCase(para->wszTspAddress, "http://") ||
                                             StartsWithNoCase(para->wszTspAddress, "https://"))))
        return kInvalid;
    const GostAlgorithm* alg = nullptr;
    DWORD err = KeyAlgorithmOf(para->hCryptProv, para->dwKeySpec, &alg);
    if (err != ERROR_SUCCESS) return err;
    PCCERT_CONTEXT cert = para->pSignerCert;

    // The certificate must be the key's: a signature it would not verify is never made.
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(para->hCryptProv, para->dwKeySpec, X509_ASN_ENCODING, nullptr,
                                  &size))
        return GetLastError();
    std::vector<uint8_t> block(size);
    auto* spki = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(block.data());
    if (!CryptExportPublicKeyInfo(para->hCryptProv, para->dwKeySpec, X509_ASN_ENCODING, spki,
                                  &size))
        return GetLastError();
    if (!CertComparePublicKeyInfo(X509_ASN_ENCODING, spki, &cert->pCertInfo->SubjectPublicKeyInfo))
        return static_cast<DWORD>(NTE_BAD_PUBLIC_KEY);

    FILETIME now;
    if (para->pSigningTime) {
        now = *para->pSigningTime;
    } else {
        GetSystemTimeAsFileTime(&now);
    }
    // Whole seconds: RFC 5652 allows no fraction in signingTime.
    uint64_t t = (uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime) / 10000000u * 10000000u;
    now = FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    der::Writer tw;
    tw.AddTime(now);
    Der time_der, ess_der;
    if (!tw.Finish(&time_der)) return kInvalid;
    err = EncodeSigningCertificateV2(para->hCryptProv, *alg, cert, &ess_der);
    if (err != ERROR_SUCCESS) return err;

    CRYPT_ATTR_BLOB time_value{static_cast<DWORD>(time_der.size()), time_der.data()};
    CRYPT_ATTR_BLOB ess_value{static_cast<DWORD>(ess_der.size()), ess_der.data()};
    CRYPT_ATTRIBUTE attrs[2] = {
        {const_cast<LPSTR>(kOidSigningTime), 1, &time_value},
        {const_cast<LPSTR>(kOidSigningCertificateV2), 1, &ess_value},
    };
    CMSG_SIGNER_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.pCertInfo = cert->pCertInfo;
    info.hCryptProv = para->hCryptProv;
    info.dwKeySpec = para->dwKeySpec;
    info.HashAlgorithm.pszObjId = const_cast<LPSTR>(alg->digest_oids[0]);
    info.cAuthAttr = 2;
    info.rgAuthAttr = attrs;
    err = NewSigner(&info, &out->pending);
    if (err != ERROR_SUCCESS) return err;
    out->cert.assign(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
    out->time_stamp = para->dwCadesType == CADES_T;
    out->tsp_address = para->wszTspAddress;
    out->tsp_timeout = para->dwTspTimeout;
    return ERROR_SUCCESS;
}

bool FindAttribute(der::Bytes attrs, const char* oid, der::Bytes* value, size_t* count) {
    std::vector<uint8_t> want;
    if (!der::OidFromText(oid, &want)) return false;
    der::Reader ar(attrs);
    while (!ar.empty()) {
        der::Reader a, values;
        der::Bytes type;
        if (!ar.ReadElement(der::kSequence, &a) || !a.ReadOid(&type) ||
            !a.ReadElement(der::kSet, &values))
            return false;
        if (!std::equal(type.begin(), type.end(), want.begin(), want.end())) continue;
        size_t n = 0;
        *value = {};
        while (!values.empty()) {
            der::Tag tag;
            der::Reader unused;
            der::Bytes element;
            if (!values.ReadAnyElement(&tag, &unused, &element)) return false;
            if (n++ == 0) *value = element;
        }
        if (count) *count = n;
        return true;
    }
    return false;
}

DWORD SigningCertBinding(der::Bytes attrs, PCCERT_CONTEXT cert, HCRYPTPROV prov) {
    der::Bytes value;
    size_t count = 0;
    bool v2 = FindAttribute(attrs, kOidSigningCertificateV2, &value, &count);
    if (!v2 && !FindAttribute(attrs, kOidSigningCertificate, &value, &count))
        return CADES_BINDING_ABSENT;
    if (cert == nullptr || count != 1) return CADES_BINDING_INVALID;
    return EssCertIdMatches(value, v2, cert, prov) ? CADES_BINDING_VALID : CADES_BINDING_INVALID;
}

BOOL OutputBlob(const Der& bytes, PCRYPT_DATA_BLOB blob) {
    if (bytes.size() > 0xFFFFFFFFu) return Fail(CRYPT_E_BAD_LEN);
    auto* p = static_cast<BYTE*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (p == nullptr) return Fail(E_OUTOFMEMORY);
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    blob->pbData = p;
    blob->cbData = static_cast<DWORD>(bytes.size());
    return TRUE;
}

}  // namespace platform::crypt32
