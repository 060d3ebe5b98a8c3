// sign_cert.cpp — tbsCertificate from a CERT_INFO, and CryptSignAndEncodeCertificate.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "sign_core.h"

namespace platform::crypt32 {

namespace {

der::Bytes BlobBytes(const CRYPTOAPI_BLOB& b) {
    return b.cbData && b.pbData ? der::Bytes(b.pbData, b.cbData) : der::Bytes();
}

// OneElement: whether `bytes` are exactly one DER element with tag `tag`.
bool OneElement(der::Bytes bytes, der::Tag tag) {
    der::Reader r(bytes), inner;
    return r.ReadElement(tag, &inner) && r.empty();
}

// ValidBlob: a blob whose pointer may be read for its length.
bool ValidBlob(const CRYPTOAPI_BLOB& b) { return b.cbData == 0 || b.pbData != nullptr; }

// AddSignatureAlgorithm: a GOST signature identifier is written as its table row writes the
// outer signatureAlgorithm, so that the two match byte for byte.
bool AddSignatureAlgorithm(der::Writer* w, const CRYPT_ALGORITHM_IDENTIFIER& alg) {
    if (alg.pszObjId == nullptr || !ValidBlob(alg.Parameters)) return false;
    if (AddX509SignatureAlgorithm(w, alg.pszObjId)) return true;
    der::Bytes params = BlobBytes(alg.Parameters);
    der::Reader pr(params);
    if (!params.empty() && (!pr.SkipElement() || !pr.empty())) return false;
    AddAlgorithmIdentifier(w, alg.pszObjId, params, false);
    return true;
}

bool AddBits(der::Writer* w, der::Tag tag, const CRYPT_BIT_BLOB& bits) {
    if ((bits.cbData && !bits.pbData) || bits.cUnusedBits > 7 ||
        (bits.cbData == 0 && bits.cUnusedBits != 0))
        return false;
    std::vector<uint8_t> contents;
    contents.reserve(bits.cbData + 1);
    contents.push_back(static_cast<uint8_t>(bits.cUnusedBits));
    contents.insert(contents.end(), bits.pbData, bits.pbData + bits.cbData);
    if (bits.cbData) contents.back() &= static_cast<uint8_t>(0xFF << bits.cUnusedBits);
    return w->AddElement(tag, contents);
}

}  // namespace

// TBSCertificate ::= SEQUENCE {
//   version          [0] EXPLICIT Version DEFAULT v1,
//   serialNumber     CertificateSerialNumber,
//   signature        AlgorithmIdentifier,
//   issuer           Name,
//   validity         Validity,
//   subject          Name,
//   subjectPublicKeyInfo SubjectPublicKeyInfo,
//   issuerUniqueID   [1] IMPLICIT UniqueIdentifier OPTIONAL,
//   subjectUniqueID  [2] IMPLICIT UniqueIdentifier OPTIONAL,
//   extensions       [3] EXPLICIT Extensions OPTIONAL }
DWORD EncodeCertToBeSigned(const void* cert_info, std::vector<uint8_t>* out) {
    const auto* info = static_cast<const CERT_INFO*>(cert_info);
    const DWORD kBad = static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
    if (info == nullptr) return static_cast<DWORD>(E_INVALIDARG);
    if (info->dwVersion > CERT_V3 || !ValidBlob(info->SerialNumber) ||
        info->SerialNumber.cbData == 0 || !ValidBlob(info->Issuer) || !ValidBlob(info->Subject) ||
        !ValidBlob(info->SubjectPublicKeyInfo.Algorithm.Parameters) ||
        info->SubjectPublicKeyInfo.Algorithm.pszObjId == nullptr ||
        (info->cExtension && info->rgExtension == nullptr))
        return static_cast<DWORD>(E_INVALIDARG);
    if (!OneElement(BlobBytes(info->Issuer), der::kSequence) ||
        !OneElement(BlobBytes(info->Subject), der::kSequence))
        return kBad;

    der::Writer w;
    w.Begin(der::kSequence);
    //   version [0] EXPLICIT Version DEFAULT v1
    if (info->dwVersion != CERT_V1) {
        w.Begin(der::ContextTag(0, true));
        w.AddUint64(info->dwVersion);
        w.End();
    }
    //   serialNumber (CERT_INFO keeps it least significant byte first)
    std::vector<uint8_t> serial(info->SerialNumber.pbData,
                                info->SerialNumber.pbData + info->SerialNumber.cbData);
    std::reverse(serial.begin(), serial.end());
    w.AddIntegerBytes(serial);
    //   signature
    if (!AddSignatureAlgorithm(&w, info->SignatureAlgorithm)) return kBad;
    //   issuer
    w.AddRaw(BlobBytes(info->Issuer));
    //   validity SEQUENCE { notBefore Time, notAfter Time }
    w.Begin(der::kSequence);
    w.AddTime(info->NotBefore);
    w.AddTime(info->NotAfter);
    w.End();
    //   subject
    w.AddRaw(BlobBytes(info->Subject));
    //   subjectPublicKeyInfo SEQUENCE { algorithm, subjectPublicKey BIT STRING }
    {
        const CERT_PUBLIC_KEY_INFO& spki = info->SubjectPublicKeyInfo;
        der::Bytes params = BlobBytes(spki.Algorithm.Parameters);
        der::Reader pr(params);
        if (!params.empty() && (!pr.SkipElement() || !pr.empty())) return kBad;
        w.Begin(der::kSequence);
        AddAlgorithmIdentifier(&w, spki.Algorithm.pszObjId, params, false);
        if (!AddBits(&w, der::kBitString, spki.PublicKey)) return kBad;
        w.End();
    }
    //   issuerUniqueID [1] IMPLICIT, subjectUniqueID [2] IMPLICIT
    if (info->IssuerUniqueId.cbData &&
        !AddBits(&w, der::ContextTag(1, false), info->IssuerUniqueId))
        return kBad;
    if (info->SubjectUniqueId.cbData &&
        !AddBits(&w, der::ContextTag(2, false), info->SubjectUniqueId))
        return kBad;
    //   extensions [3] EXPLICIT SEQUENCE OF Extension
    //   Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING
    //   }
    if (info->cExtension) {
        w.Begin(der::ContextTag(3, true));
        w.Begin(der::kSequence);
        for (DWORD i = 0; i < info->cExtension; ++i) {
            const CERT_EXTENSION& e = info->rgExtension[i];
            if (e.pszObjId == nullptr || !ValidBlob(e.Value))
                return static_cast<DWORD>(E_INVALIDARG);
            w.Begin(der::kSequence);
            w.AddOid(e.pszObjId);
            if (e.fCritical) w.AddBoolean(true);
            w.AddOctetString(BlobBytes(e.Value));
            w.End();
        }
        w.End();
        w.End();
    }
    w.End();
    return w.Finish(out) ? ERROR_SUCCESS : kBad;
}

static ToBeSignedRegistration g_cert_tbs(X509_CERT_TO_BE_SIGNED, &EncodeCertToBeSigned);

}  // namespace platform::crypt32

using namespace platform::crypt32;
namespace der = platform::der;

extern "C" {

DECLSPEC_EXPORT BOOL WINAPI CryptSignAndEncodeCertificate(
    HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType, LPCSTR lpszStructType,
    const void* pvStructInfo, PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm,
    const void* pvHashAuxInfo, BYTE* pbEncoded, DWORD* pcbEncoded) {
    if (pcbEncoded == nullptr || pvStructInfo == nullptr || lpszStructType == nullptr ||
        (dwCertEncodingType & X509_ASN_ENCODING) == 0 || pvHashAuxInfo != nullptr)
        return Fail(E_INVALIDARG);
    DWORD err = ResolveSignatureAlgorithm(pSignatureAlgorithm);
    if (err != ERROR_SUCCESS) return Fail(err);
    ToBeSignedEncoder encoder = FindToBeSignedEncoder(lpszStructType);
    if (encoder == nullptr) return Fail(ERROR_FILE_NOT_FOUND);
    std::vector<uint8_t> tbs;
    err = encoder(pvStructInfo, &tbs);
    if (err != ERROR_SUCCESS) return Fail(err);
    // The size is known without signing: the key's kind fixes the signature's size.
    std::vector<uint8_t> out;
    err = SignToBeSigned(hCryptProv, dwKeySpec, pSignatureAlgorithm, tbs, false, &out);
    if (err != ERROR_SUCCESS) return Fail(err);
    if (pbEncoded == nullptr || *pcbEncoded < out.size())
        return OutputBytes(out.data(), out.size(), pbEncoded, pcbEncoded);
    err = SignToBeSigned(hCryptProv, dwKeySpec, pSignatureAlgorithm, tbs, true, &out);
    if (err != ERROR_SUCCESS) return Fail(err);
    return OutputBytes(out.data(), out.size(), pbEncoded, pcbEncoded);
}

DECLSPEC_EXPORT BOOL WINAPI CryptVerifyCertificateSignature(HCRYPTPROV hCryptProv,
                                                            DWORD dwCertEncodingType,
                                                            const BYTE* pbEncoded, DWORD cbEncoded,
                                                            PCERT_PUBLIC_KEY_INFO pPublicKey) {
    if (pbEncoded == nullptr || pPublicKey == nullptr ||
        (dwCertEncodingType & X509_ASN_ENCODING) == 0)
        return Fail(E_INVALIDARG);
    VerifyContext context;
    DWORD err = ERROR_SUCCESS;
    HCRYPTPROV prov = context.Get(hCryptProv, &err);
    if (prov == 0) return Fail(err);
    err = VerifySignedStructure(prov, der::Bytes(pbEncoded, cbEncoded), pPublicKey);
    return err == ERROR_SUCCESS ? TRUE : Fail(err);
}

}  // extern "C"
