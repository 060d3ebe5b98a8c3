// encode_request.cpp — X509_CERT_REQUEST_TO_BE_SIGNED: the CertificationRequestInfo that a
// PKCS#10 request signs.
#include "encode_internal.h"

namespace platform::crypt32::encode {
namespace {

const DWORD kInvalidArg = static_cast<DWORD>(E_INVALIDARG);

bool BlobOk(DWORD size, const BYTE* data) { return data != nullptr || size == 0; }

}  // namespace

// CertificationRequestInfo ::= SEQUENCE {
//     version       INTEGER { v1(0) },
//     subject       Name,
//     subjectPKInfo SubjectPublicKeyInfo,
//     attributes    [0] IMPLICIT SET OF Attribute }
// SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier, subjectPublicKey BIT STRING }
// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }
// Attribute ::= SEQUENCE { type OBJECT IDENTIFIER, values SET OF AttributeValue }
DWORD EncodeCertRequestInfo(const void* info, DWORD, der::Writer& out, DWORD*) {
    auto* req = static_cast<const CERT_REQUEST_INFO*>(info);
    const CERT_PUBLIC_KEY_INFO& spki = req->SubjectPublicKeyInfo;
    const CRYPT_OBJID_BLOB& params = spki.Algorithm.Parameters;
    const CRYPT_BIT_BLOB& key = spki.PublicKey;
    der::Tag seq = der::kSequence;
    if (!BlobOk(req->Subject.cbData, req->Subject.pbData) ||
        !IsOneElement(der::Bytes(req->Subject.pbData, req->Subject.cbData), &seq) ||
        spki.Algorithm.pszObjId == nullptr || !BlobOk(params.cbData, params.pbData) ||
        (params.cbData != 0 && !IsOneElement(der::Bytes(params.pbData, params.cbData))) ||
        !BlobOk(key.cbData, key.pbData) || key.cUnusedBits > 7 ||
        (key.cbData == 0 && key.cUnusedBits != 0) ||
        (req->cAttribute != 0 && req->rgAttribute == nullptr))
        return kInvalidArg;

    // attributes [0] IMPLICIT SET OF Attribute, each with its SET OF values: both sorted.
    std::vector<std::vector<uint8_t>> attributes;
    for (DWORD i = 0; i < req->cAttribute; ++i) {
        const CRYPT_ATTRIBUTE& a = req->rgAttribute[i];
        if (a.pszObjId == nullptr || (a.cValue != 0 && a.rgValue == nullptr)) return kInvalidArg;
        std::vector<std::vector<uint8_t>> values;
        for (DWORD k = 0; k < a.cValue; ++k) {
            if (!BlobOk(a.rgValue[k].cbData, a.rgValue[k].pbData)) return kInvalidArg;
            der::Bytes v(a.rgValue[k].pbData, a.rgValue[k].cbData);
            if (!IsOneElement(v)) return kInvalidArg;
            values.emplace_back(v.begin(), v.end());
        }
        der::Writer w;
        w.Begin(der::kSequence);
        w.AddOid(a.pszObjId);
        AddSetOf(w, der::kSet, std::move(values));
        w.End();
        std::vector<uint8_t> encoded;
        if (!w.Finish(&encoded)) return kInvalidArg;
        attributes.push_back(std::move(encoded));
    }

    out.Begin(der::kSequence);
    out.AddUint64(req->dwVersion);
    out.AddRaw(der::Bytes(req->Subject.pbData, req->Subject.cbData));
    out.Begin(der::kSequence);
    out.Begin(der::kSequence);
    out.AddOid(spki.Algorithm.pszObjId);
    if (params.cbData != 0) out.AddRaw(der::Bytes(params.pbData, params.cbData));
    out.End();
    out.AddBitString(der::Bytes(key.pbData, key.cbData), key.cUnusedBits);
    out.End();
    AddSetOf(out, der::ContextTag(0, true), std::move(attributes));
    out.End();
    return 0;
}

}  // namespace platform::crypt32::encode
