// cades_sign.cpp — CAdES-BES and CAdES-T signing, co-signing and enhancement.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cades_internal.h"

namespace platform::crypt32 {

namespace {

const DWORD kInvalid = static_cast<DWORD>(E_INVALIDARG);

// ContentOf: what pContent gives for a detached message: its bytes, or its digest (*digest_oid
// set). E_INVALIDARG for a structure that is not one.
DWORD ContentOf(const CADES_CONTENT* c, der::Bytes* bytes, const char** digest_oid) {
    if (c == nullptr || c->dwSize < sizeof(CADES_CONTENT) || (c->pbData == nullptr && c->cbData))
        return kInvalid;
    static const BYTE kNone = 0;
    *bytes = der::Bytes(c->pbData ? c->pbData : &kNone, c->cbData);
    *digest_oid = c->szHashAlgorithm;
    return ERROR_SUCCESS;
}

// EarlierSignersAgree: every earlier signer's messageDigest is the content's (or the digest
// given, for signers of its algorithm): else CRYPT_E_HASH_VALUE.
DWORD EarlierSignersAgree(const Message& m, HCRYPTPROV prov, der::Bytes content,
                          const GostAlgorithm* digest_row) {
    for (const Der& element : m.signers) {
        SignerView v;
        der::Bytes expected;
        if (!ParseSignerInfo(element, &v) || !v.has_signed_attrs ||
            !MessageDigestOf(v.signed_attrs_content, &expected))
            continue;
        const GostAlgorithm* row = GostAlgorithmByDigestOid(v.digest_oid);
        if (row == nullptr) continue;
        std::vector<uint8_t> actual;
        if (digest_row) {
            // Only a signer of the digest's algorithm can be compared with it.
            if (row->kind != digest_row->kind) continue;
            actual.assign(content.begin(), content.end());
        } else {
            DWORD err = DigestParts(prov, row->hash_alg, {content}, &actual);
            if (err != ERROR_SUCCESS) return err;
        }
        if (!std::equal(expected.begin(), expected.end(), actual.begin(), actual.end()))
            return static_cast<DWORD>(CRYPT_E_HASH_VALUE);
    }
    return ERROR_SUCCESS;
}

BOOL Output(const Message& m, PCRYPT_DATA_BLOB out) {
    Der encoded;
    if (!EncodeContentInfo(m, &encoded)) return Fail(CRYPT_E_BAD_ENCODE);
    return OutputBlob(encoded, out);
}

}  // namespace

DWORD SignCades(const CadesSigner& s, der::Bytes content, Der* signer_info) {
    DWORD err = EncodeSignerInfo(s.pending, kOidData, content, true, signer_info);
    if (err == ERROR_SUCCESS && s.time_stamp)
        err = AddSignatureTimeStamp(s.tsp_address, s.tsp_timeout, signer_info);
    return err;
}

//   SignerInfo ::= SEQUENCE { …, signature OCTET STRING, unsignedAttrs [1] IMPLICIT OPTIONAL }
// The token is over the signature value (the OCTET STRING's contents).
DWORD AddSignatureTimeStamp(LPCWSTR address, DWORD timeout, Der* signer_info) {
    SignerView v;
    if (!ParseSignerInfo(*signer_info, &v)) return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
    const GostAlgorithm* row = GostAlgorithmByDigestOid(v.digest_oid);
    if (row == nullptr) return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    CRYPT_TIMESTAMP_PARA para{};
    para.fRequestCerts = TRUE;
    PCRYPT_TIMESTAMP_CONTEXT token = nullptr;
    if (!CryptRetrieveTimeStamp(address, 0, timeout, row->digest_oids[0], &para, v.signature.data(),
                                static_cast<DWORD>(v.signature.size()), &token, nullptr, nullptr))
        return GetLastError();
    der::Writer aw;
    aw.Begin(der::kSequence);
    aw.AddOid(kOidSignatureTimeStamp);
    aw.Begin(der::kSet);
    aw.AddRaw(der::Bytes(token->pbEncoded, token->cbEncoded));
    aw.End();
    aw.End();
    Der attr;
    const bool encoded = aw.Finish(&attr);
    CryptMemFree(token);
    if (!encoded) return static_cast<DWORD>(CRYPT_E_BAD_ENCODE);

    std::vector<Der> attrs;
    der::Reader ur(v.unsigned_attrs_content);
    while (!ur.empty()) {
        der::Tag tag;
        der::Reader unused;
        der::Bytes element;
        if (!ur.ReadAnyElement(&tag, &unused, &element))
            return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
        attrs.emplace_back(element.begin(), element.end());
    }
    attrs.push_back(std::move(attr));
    // Everything up to the signature's end is kept as it is.
    der::Reader outer(*signer_info), contents;
    if (!outer.ReadElement(der::kSequence, &contents))
        return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
    der::Bytes head(contents.data(),
                    static_cast<size_t>(v.signature.data() + v.signature.size() - contents.data()));
    der::Writer w;
    w.Begin(der::kSequence);
    w.AddRaw(head);
    w.AddRaw(AttributeSet(std::move(attrs), der::ContextTag(1, true)));
    w.End();
    Der out;
    if (!w.Finish(&out)) return static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
    signer_info->swap(out);
    return ERROR_SUCCESS;
}

}  // namespace platform::crypt32

using namespace platform::crypt32;
namespace der = platform::der;

extern "C" {

DECLSPEC_EXPORT BOOL WINAPI CadesSignMessage(const CADES_SIGN_PARA* pPara, BOOL fDetached,
                                             const BYTE* pbData, DWORD cbData,
                                             PCRYPT_DATA_BLOB pSignedBlob) {
    if (pSignedBlob == nullptr || (pbData == nullptr && cbData != 0)) return Fail(E_INVALIDARG);
    CadesSigner s;
    DWORD err = PrepareSigner(pPara, &s);
    if (err != ERROR_SUCCESS) return Fail(err);
    static const BYTE kNone = 0;
    der::Bytes content(pbData ? pbData : &kNone, cbData);
    Message m;
    Der si;
    err = SignCades(s, content, &si);
    if (err != ERROR_SUCCESS) return Fail(err);
    m.has_content = !fDetached;
    if (m.has_content) m.content.assign(content.begin(), content.end());
    m.signers.push_back(std::move(si));
    AddDigestAlgorithm(&m.digest_algs, *s.pending.alg);
    m.certs.push_back(std::move(s.cert));
    return Output(m, pSignedBlob);
}

DECLSPEC_EXPORT BOOL WINAPI CadesSignHash(const CADES_SIGN_PARA* pPara, LPCSTR szHashAlgorithm,
                                          const BYTE* pbHash, DWORD cbHash,
                                          PCRYPT_DATA_BLOB pSignedBlob) {
    if (pSignedBlob == nullptr || (pbHash == nullptr && cbHash != 0)) return Fail(E_INVALIDARG);
    CadesSigner s;
    DWORD err = PrepareSigner(pPara, &s);
    if (err == ERROR_SUCCESS) err = CheckDigest(*s.pending.alg, szHashAlgorithm, cbHash);
    if (err != ERROR_SUCCESS) return Fail(err);
    s.pending.digest.assign(pbHash, pbHash + cbHash);
    Message m;
    Der si;
    err = SignCades(s, {}, &si);
    if (err != ERROR_SUCCESS) return Fail(err);
    m.has_content = false;
    m.signers.push_back(std::move(si));
    AddDigestAlgorithm(&m.digest_algs, *s.pending.alg);
    m.certs.push_back(std::move(s.cert));
    return Output(m, pSignedBlob);
}

DECLSPEC_EXPORT BOOL WINAPI CadesAddSigner(const CADES_SIGN_PARA* pPara, const BYTE* pbSigned,
                                           DWORD cbSigned, const CADES_CONTENT* pContent,
                                           PCRYPT_DATA_BLOB pSignedBlob) {
    if (pSignedBlob == nullptr || (pbSigned == nullptr && cbSigned != 0)) return Fail(E_INVALIDARG);
    static const BYTE kNone = 0;
    Message m;
    bool from_ber = false;
    DWORD err =
        ParseSignedMessage(der::Bytes(pbSigned ? pbSigned : &kNone, cbSigned), &m, &from_ber);
    if (err != ERROR_SUCCESS) return Fail(err);
    if (m.has_content != (pContent == nullptr)) return Fail(E_INVALIDARG);
    der::Bytes content(m.content);
    const char* digest_oid = nullptr;
    if (pContent) {
        err = ContentOf(pContent, &content, &digest_oid);
        if (err != ERROR_SUCCESS) return Fail(err);
    }
    CadesSigner s;
    err = PrepareSigner(pPara, &s);
    if (err != ERROR_SUCCESS) return Fail(err);
    const GostAlgorithm* digest_row = nullptr;
    if (digest_oid) {
        err = CheckDigest(*s.pending.alg, digest_oid, content.size());
        if (err != ERROR_SUCCESS) return Fail(err);
        digest_row = s.pending.alg;
        s.pending.digest.assign(content.begin(), content.end());
    }
    err = EarlierSignersAgree(m, pPara->hCryptProv, content, digest_row);
    Der si;
    if (err == ERROR_SUCCESS) err = SignCades(s, digest_row ? der::Bytes() : content, &si);
    if (err != ERROR_SUCCESS) return Fail(err);
    m.signers.push_back(std::move(si));
    AddDigestAlgorithm(&m.digest_algs, *s.pending.alg);
    if (std::find(m.certs.begin(), m.certs.end(), s.cert) == m.certs.end())
        m.certs.push_back(std::move(s.cert));
    return Output(m, pSignedBlob);
}

DECLSPEC_EXPORT BOOL WINAPI CadesEnhanceSignature(LPCWSTR wszTspAddress, DWORD dwTspTimeout,
                                                  const BYTE* pbSigned, DWORD cbSigned,
                                                  PCRYPT_DATA_BLOB pSignedBlob) {
    if (pSignedBlob == nullptr || wszTspAddress == nullptr ||
        (pbSigned == nullptr && cbSigned != 0))
        return Fail(E_INVALIDARG);
    static const BYTE kNone = 0;
    Message m;
    bool from_ber = false;
    DWORD err =
        ParseSignedMessage(der::Bytes(pbSigned ? pbSigned : &kNone, cbSigned), &m, &from_ber);
    if (err != ERROR_SUCCESS) return Fail(err);
    if (m.signers.empty()) return Fail(CRYPT_E_NO_SIGNER);
    for (Der& si : m.signers) {
        SignerView v;
        der::Bytes token;
        if (!ParseSignerInfo(si, &v)) return Fail(CRYPT_E_ASN1_CORRUPT);
        if (FindAttribute(v.unsigned_attrs_content, kOidSignatureTimeStamp, &token)) continue;
        err = AddSignatureTimeStamp(wszTspAddress, dwTspTimeout, &si);
        if (err != ERROR_SUCCESS) return Fail(err);
    }
    return Output(m, pSignedBlob);
}

DECLSPEC_EXPORT BOOL WINAPI CadesFreeBlob(PCRYPT_DATA_BLOB pBlob) {
    if (pBlob == nullptr) return Fail(E_INVALIDARG);
    std::free(pBlob->pbData);
    pBlob->pbData = nullptr;
    pBlob->cbData = 0;
    return TRUE;
}

}  // extern "C"
