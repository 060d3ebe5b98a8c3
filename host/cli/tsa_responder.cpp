// tsa_responder.cpp — the profile's test time-stamping service. The token is a SignedData made
// with CryptMsgOpenToEncode (content type id-ct-TSTInfo; crypt32 adds contentType and
// messageDigest, this file signingCertificateV2), so what the platform writes is what a client
// checks; the TSTInfo and TimeStampResp around it are written here with crypt32's DER writer.
#include "tsa_responder.h"

#include <windows.h>
#include <common/Handles.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ca.h"
#include "der.h"  // crypt32's DER reader and writer
#include "error_text.h"
#include "store_admin.h"

namespace morvell {

namespace der = platform::der;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kDefaultTsaSubject[] = "CN=Morvell Test TSA";
constexpr char kOidSigningCertificateV2[] = "1.2.840.113549.1.9.16.2.47";

// The digests a request may name, and the one each key kind signs with.
struct Digest {
    const char* oid;
    ALG_ID alg;
    DWORD size;
    const char* key_oid;  // the key kind it fits
};
const Digest kDigests[] = {
    {"1.2.643.2.2.9", CALG_GR3411, 32, "1.2.643.2.2.19"},
    {"1.2.643.7.1.1.2.2", CALG_GR3411_2012_256, 32, "1.2.643.7.1.1.1.1"},
    {"1.2.643.7.1.1.2.3", CALG_GR3411_2012_512, 64, "1.2.643.7.1.1.1.2"},
};

const Digest* DigestOf(const std::string& oid) {
    for (const Digest& d : kDigests)
        if (oid == d.oid) return &d;
    return nullptr;
}

const Digest* DigestOfKey(const char* key_oid) {
    if (key_oid && std::strcmp(key_oid, "1.2.643.2.2.98") == 0) return &kDigests[0];
    for (const Digest& d : kDigests)
        if (key_oid && std::strcmp(key_oid, d.key_oid) == 0) return &d;
    return nullptr;
}

bool Hash(HCRYPTPROV prov, ALG_ID alg, const BYTE* data, DWORD size, std::vector<BYTE>* out) {
    HCRYPTHASH h = 0;
    if (!CryptCreateHash(prov, alg, 0, 0, &h)) return false;
    DWORD n = 64;
    out->resize(n);
    const bool ok =
        CryptHashData(h, data, size, 0) && CryptGetHashParam(h, HP_HASHVAL, out->data(), &n, 0);
    CryptDestroyHash(h);
    out->resize(ok ? n : 0);
    return ok;
}

bool StoredCertificate(HCRYPTPROV prov, std::vector<BYTE>* cert) {
    CryptKey key;
    DWORD size = 0;
    if (!CryptGetUserKey(prov, AT_SIGNATURE, key.put()) ||
        !CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &size, 0))
        return false;
    cert->resize(size);
    if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, cert->data(), &size, 0)) return false;
    cert->resize(size);
    return true;
}

// Request: the parts of a TimeStampReq the answer uses; views into the request.
//   TimeStampReq ::= SEQUENCE { version INTEGER { v1(1) }, messageImprint MessageImprint,
//     reqPolicy TSAPolicyId OPTIONAL, nonce INTEGER OPTIONAL, certReq BOOLEAN DEFAULT FALSE,
//     extensions [0] IMPLICIT Extensions OPTIONAL }
struct Request {
    der::Bytes imprint;  // the MessageImprint element
    std::string hash_oid;
    der::Bytes hash_params;
    der::Bytes hashed;
    std::string policy;
    bool has_nonce = false;
    der::Bytes nonce;
    bool cert_req = false;
    bool has_extensions = false;
};

bool OidText(der::Reader* r, std::string* text) {
    der::Bytes oid;
    return r->ReadOid(&oid) && der::OidToText(oid, text);
}

bool ParseRequest(der::Bytes bytes, Request* q) {
    der::Reader in(bytes), req, imprint, alg;
    uint64_t version = 0;
    if (!in.ReadElement(der::kSequence, &req) || !in.empty() || !req.ReadUint64(&version) ||
        version != 1 || !req.ReadElement(der::kSequence, &imprint, &q->imprint) ||
        !imprint.ReadElement(der::kSequence, &alg) || !OidText(&alg, &q->hash_oid))
        return false;
    der::Tag tag;
    der::Reader unused;
    if (!alg.empty() && (!alg.ReadAnyElement(&tag, &unused, &q->hash_params) || !alg.empty()))
        return false;
    if (!imprint.ReadOctetString(&q->hashed) || !imprint.empty()) return false;
    if (req.PeekTag(&tag) && tag == der::kOid && !OidText(&req, &q->policy)) return false;
    if (req.PeekTag(&tag) && tag == der::kInteger) {
        if (!req.ReadInteger(&q->nonce)) return false;
        q->has_nonce = true;
    }
    if (req.PeekTag(&tag) && tag == der::kBoolean && !req.ReadBoolean(&q->cert_req)) return false;
    der::Reader ext;
    if (!req.ReadOptionalElement(der::ContextTag(0, true), &ext, &q->has_extensions)) return false;
    return req.empty();
}

// PKIFailureInfo bits.
enum FailBit { kBadAlg = 0, kBadDataFormat = 5, kUnacceptedPolicy = 15, kUnacceptedExtension = 16 };

//   TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken OPTIONAL }
//   PKIStatusInfo ::= SEQUENCE { status 2 (rejection), statusString SEQUENCE { UTF8String },
//                                failInfo BIT STRING }
bool Rejection(FailBit bit, const char16_t* text, std::vector<uint8_t>* out) {
    std::vector<uint8_t> bits(bit / 8 + 1, 0);
    bits.back() = uint8_t(0x80 >> (bit % 8));
    der::Writer w;
    w.Begin(der::kSequence);
    w.Begin(der::kSequence);
    w.AddUint64(2);
    w.Begin(der::kSequence);
    w.AddString(der::kUtf8String, text);
    w.End();
    w.AddBitString(bits, 7 - bit % 8);
    w.End();
    w.End();
    return w.Finish(out);
}

//   ESSCertIDv2 ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier, certHash OCTET STRING,
//     issuerSerial SEQUENCE { issuer GeneralNames { [4] Name }, serialNumber INTEGER } }
//   SigningCertificateV2 ::= SEQUENCE { certs SEQUENCE OF ESSCertIDv2 }
bool SigningCertificateV2(HCRYPTPROV prov, const Digest& digest, PCCERT_CONTEXT cert,
                          std::vector<uint8_t>* out) {
    std::vector<BYTE> hash;
    if (!Hash(prov, digest.alg, cert->pbCertEncoded, cert->cbCertEncoded, &hash)) return false;
    const CERT_INFO* info = cert->pCertInfo;
    std::vector<uint8_t> serial(info->SerialNumber.pbData,
                                info->SerialNumber.pbData + info->SerialNumber.cbData);
    std::reverse(serial.begin(), serial.end());
    der::Writer w;
    w.Begin(der::kSequence);
    w.Begin(der::kSequence);
    w.Begin(der::kSequence);
    w.Begin(der::kSequence);
    w.AddOid(digest.oid);
    w.AddNull();
    w.End();
    w.AddOctetString(hash);
    w.Begin(der::kSequence);
    w.Begin(der::kSequence);
    w.Begin(der::ContextTag(4, true));
    w.AddRaw(der::Bytes(info->Issuer.pbData, info->Issuer.cbData));
    w.End();
    w.End();
    w.AddIntegerBytes(serial);
    w.End();
    w.End();
    w.End();
    w.End();
    return w.Finish(out);
}

//   TSTInfo ::= SEQUENCE { version 1, policy, messageImprint, serialNumber, genTime,
//     accuracy { seconds 1 }, nonce OPTIONAL, tsa [0] { directoryName [4] Name } }
bool EncodeTstInfo(HCRYPTPROV prov, const Request& q, PCCERT_CONTEXT cert,
                   std::vector<uint8_t>* out) {
    uint8_t serial[16];
    if (!CryptGenRandom(prov, sizeof serial, serial)) return false;
    serial[0] &= 0x7F;
    serial[0] |= 0x40;  // positive, and sixteen bytes long
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t ticks = uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime;
    ticks -= ticks % 10000;  // whole milliseconds
    now = {DWORD(ticks), DWORD(ticks >> 32)};
    der::Writer w;
    w.Begin(der::kSequence);
    w.AddUint64(1);
    w.AddOid(kTestTsaPolicy);
    w.AddRaw(q.imprint);
    w.AddIntegerBytes(der::Bytes(serial, sizeof serial));
    w.AddGeneralizedTime(now);
    w.Begin(der::kSequence);
    w.AddUint64(1);
    w.End();
    if (q.has_nonce) w.AddIntegerBytes(q.nonce);
    w.Begin(der::ContextTag(0, true));
    w.Begin(der::ContextTag(4, true));
    w.AddRaw(der::Bytes(cert->pCertInfo->Subject.pbData, cert->pCertInfo->Subject.cbData));
    w.End();
    w.End();
    w.End();
    return w.Finish(out);
}

// SignToken: the ContentInfo of a SignedData over `tst_info`, by the service's key.
bool SignToken(HCRYPTPROV prov, const Digest& digest, PCCERT_CONTEXT cert,
               const std::vector<BYTE>& ca_cert, bool with_certs,
               const std::vector<uint8_t>& tst_info, std::vector<uint8_t>* token,
               std::string* error) {
    std::vector<uint8_t> ess;
    if (!SigningCertificateV2(prov, digest, cert, &ess)) {
        *error = "the signing certificate attribute cannot be made: " + ErrorText(GetLastError());
        return false;
    }
    CRYPT_ATTR_BLOB ess_blob{DWORD(ess.size()), ess.data()};
    CRYPT_ATTRIBUTE attr{const_cast<LPSTR>(kOidSigningCertificateV2), 1, &ess_blob};
    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = cert->pCertInfo;
    signer.hCryptProv = prov;
    signer.dwKeySpec = AT_SIGNATURE;
    signer.HashAlgorithm.pszObjId = const_cast<LPSTR>(digest.oid);
    signer.cAuthAttr = 1;
    signer.rgAuthAttr = &attr;
    CERT_BLOB certs[2] = {{cert->cbCertEncoded, const_cast<BYTE*>(cert->pbCertEncoded)},
                          {DWORD(ca_cert.size()), const_cast<BYTE*>(ca_cert.data())}};
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &signer;
    if (with_certs) {
        info.cCertEncoded = ca_cert.empty() ? 1 : 2;
        info.rgCertEncoded = certs;
    }
    HCRYPTMSG msg = CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &info,
                                         const_cast<LPSTR>(szOID_TIMESTAMP_TOKEN), nullptr);
    DWORD size = 0;
    bool ok = msg && CryptMsgUpdate(msg, tst_info.data(), DWORD(tst_info.size()), TRUE) &&
              CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size);
    if (ok) {
        token->resize(size);
        ok = CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, token->data(), &size);
        token->resize(size);
    }
    if (!ok) *error = "the time stamp cannot be signed: " + ErrorText(GetLastError());
    if (msg) CryptMsgClose(msg);
    return ok;
}

int TsaUsage(const char* why) {
    std::fprintf(stderr,
                 "morvell: %s\n"
                 "usage: morvell ca tsa [--key KEY] [--subject DN]\n"
                 "  KEY: gost2012-256 (the default), gost2012-512 or gost2001\n",
                 why);
    return 2;
}

}  // namespace

int CaTsa(int argc, char** argv) {
    std::string key_name = kDefaultCaKey, subject = kDefaultTsaSubject;
    for (int i = 1; i < argc; i += 2) {
        const std::string opt = argv[i];
        if (i + 1 >= argc) return TsaUsage((opt + " needs a value").c_str());
        if (opt == "--key")
            key_name = argv[i + 1];
        else if (opt == "--subject")
            subject = argv[i + 1];
        else
            return TsaUsage(("unknown option " + opt).c_str());
    }
    const CaKeyKind* kind = FindCaKeyKind(key_name);
    if (kind == nullptr)
        return TsaUsage(
            ("unknown --key " + key_name + ": gost2012-256, gost2012-512 or gost2001").c_str());

    std::string error;
    CryptProv prov;
    const bool existing =
        CryptAcquireContextW(prov.put(), kTestTsaContainer, nullptr, PROV_GOST_2001_DH, 0);
    std::vector<BYTE> cert;
    if (existing && StoredCertificate(prov.get(), &cert)) {
        CertContext c{CertCreateCertificateContext(kEncoding, cert.data(), DWORD(cert.size()))};
        std::printf("%s\n", c.get() ? ThumbprintText(c.get()).c_str() : "");
        std::fprintf(stderr, "morvell: the test time-stamping service exists already\n");
        return 0;
    }
    TestCa ca;
    std::vector<BYTE> name;
    if (!OpenTestCa(&ca, &error) || !EncodeSubject(subject, &name, &error)) {
        std::fprintf(stderr, "morvell: %s\n", error.c_str());
        return 1;
    }
    if (!existing) {
        prov.release();
        if (!CryptAcquireContextW(prov.put(), kTestTsaContainer, nullptr, PROV_GOST_2001_DH,
                                  CRYPT_NEWKEYSET)) {
            std::fprintf(stderr,
                         "morvell: cannot create the time-stamping service's container: %s\n",
                         ErrorText(GetLastError()).c_str());
            return 1;
        }
    }
    CryptKey key;
    if (!CryptGetUserKey(prov.get(), AT_SIGNATURE, key.put()) &&
        !CryptGenKey(prov.get(), kind->signature_alg, kind->flags, key.put())) {
        key.release();
        std::fprintf(stderr, "morvell: CryptGenKey: %s\n", ErrorText(GetLastError()).c_str());
        return 1;
    }
    DWORD size = 0;
    std::vector<uint64_t> spki_block;
    bool ok = CryptExportPublicKeyInfo(prov.get(), AT_SIGNATURE, kEncoding, nullptr, &size);
    if (ok) {
        spki_block.assign((size + 7) / 8, 0);
        ok = CryptExportPublicKeyInfo(prov.get(), AT_SIGNATURE, kEncoding,
                                      reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(spki_block.data()),
                                      &size);
    }
    if (!ok) error = "CryptExportPublicKeyInfo: " + ErrorText(GetLastError());
    ok = ok &&
         IssueTimeStamping(ca, name, reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(spki_block.data()),
                           &cert, &error);
    if (ok && !CryptSetKeyParam(key.get(), KP_CERTIFICATE, cert.data(), 0)) {
        error = "CryptSetKeyParam: " + ErrorText(GetLastError());
        ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "morvell: %s\n", error.c_str());
        return 1;
    }
    CertContext c{CertCreateCertificateContext(kEncoding, cert.data(), DWORD(cert.size()))};
    std::printf("%s\n", c.get() ? ThumbprintText(c.get()).c_str() : "");
    return 0;
}

bool AnswerTimeStampRequest(const std::vector<uint8_t>& request, std::vector<uint8_t>* response,
                            std::string* error) {
    CryptProv prov;
    std::vector<BYTE> cert_der;
    if (!CryptAcquireContextW(prov.put(), kTestTsaContainer, nullptr, PROV_GOST_2001_DH, 0) ||
        !StoredCertificate(prov.get(), &cert_der)) {
        *error = "there is no test time-stamping service in this profile (morvell ca tsa)";
        return false;
    }
    CertContext cert{
        CertCreateCertificateContext(kEncoding, cert_der.data(), DWORD(cert_der.size()))};
    const Digest* key_digest =
        cert.get() ? DigestOfKey(cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId)
                   : nullptr;
    if (key_digest == nullptr) {
        *error = "the time-stamping service's certificate carries a key of no GOST kind";
        return false;
    }

    Request q;
    if (!ParseRequest(request, &q))
        return Rejection(kBadDataFormat, u"not a time-stamp request", response);
    const Digest* digest = DigestOf(q.hash_oid);
    const bool null_params =
        q.hash_params.empty() ||
        (q.hash_params.size() == 2 && q.hash_params[0] == 0x05 && q.hash_params[1] == 0);
    if (digest == nullptr || !null_params)
        return Rejection(kBadAlg, u"the digest algorithm is not supported", response);
    if (q.hashed.size() != digest->size)
        return Rejection(kBadDataFormat, u"the digest is not of its algorithm's size", response);
    if (!q.policy.empty() && q.policy != kTestTsaPolicy)
        return Rejection(kUnacceptedPolicy, u"the policy asked for is not this service's",
                         response);
    if (q.has_extensions)
        return Rejection(kUnacceptedExtension, u"extensions are not supported", response);

    // The CA's certificate goes with the service's when certificates are asked for.
    std::vector<BYTE> ca_cert;
    if (q.cert_req) {
        TestCa ca;
        std::string unused;
        if (OpenTestCa(&ca, &unused)) ca_cert = ca.cert;
    }
    std::vector<uint8_t> tst_info, token;
    if (!EncodeTstInfo(prov.get(), q, cert.get(), &tst_info)) {
        *error = "the time stamp cannot be made: " + ErrorText(GetLastError());
        return false;
    }
    if (!SignToken(prov.get(), *key_digest, cert.get(), ca_cert, q.cert_req, tst_info, &token,
                   error))
        return false;
    der::Writer w;
    w.Begin(der::kSequence);
    w.Begin(der::kSequence);
    w.AddUint64(0);  // granted
    w.End();
    w.AddRaw(token);
    w.End();
    if (!w.Finish(response)) {
        *error = "the answer cannot be encoded";
        return false;
    }
    return true;
}

}  // namespace morvell
