// cades_verify.cpp — CAdES verification: every signer's signature, signingTime,
// signing-certificate binding and signature time stamp.
#include <cstdlib>
#include <cstring>
#include <new>

#include "cades_internal.h"

namespace platform::crypt32 {

namespace {

HRESULT Hr(DWORD err) { return err == ERROR_SUCCESS ? S_OK : static_cast<HRESULT>(err); }

// SignerCert: the signer's certificate from the message, else from `extra`; null when none.
PCCERT_CONTEXT SignerCert(const Message& m, const SignerView& v, HCERTSTORE extra) {
    PCCERT_CONTEXT cert = FindSignerCertificate(m, v);
    if (cert || extra == nullptr) return cert;
    Der serial;
    CERT_INFO id;
    SignerCertId(v, &serial, &id);
    return CertGetSubjectCertificateFromStore(extra, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &id);
}

struct Given {
    bool digest_only = false;
    const GostAlgorithm* digest_row = nullptr;
    Der digest;
};

void VerifyOne(const Message& m, size_t index, const Given& given, HCRYPTPROV prov,
               HCERTSTORE extra, CADES_SIGNER_STATUS* st) {
    SignerView v;
    if (!ParseSignerInfo(m.signers[index], &v)) {
        st->hrSignature = CRYPT_E_ASN1_CORRUPT;
        return;
    }
    PCCERT_CONTEXT cert = SignerCert(m, v, extra);
    st->pSignerCert = cert;
    if (cert == nullptr) {
        st->hrSignature = CRYPT_E_SIGNER_NOT_FOUND;
    } else if (given.digest_only) {
        const GostAlgorithm* row = GostAlgorithmByDigestOid(v.digest_oid);
        // A digest of another algorithm than the signer's says nothing about its content.
        st->hrSignature = row == nullptr ? CRYPT_E_UNKNOWN_ALGO
                          : row->kind != given.digest_row->kind
                              ? NTE_BAD_ALGID
                              : Hr(VerifySigner(m, index, &cert->pCertInfo->SubjectPublicKeyInfo,
                                                prov, &given.digest));
    } else {
        st->hrSignature = Hr(VerifySigner(m, index, &cert->pCertInfo->SubjectPublicKeyInfo, prov));
    }

    der::Bytes value;
    if (FindAttribute(v.signed_attrs_content, kOidSigningTime, &value)) {
        der::Reader r(value);
        st->fHasSigningTime = r.ReadTime(&st->ftSigningTime) && r.empty();
    }
    st->dwSigningCertBinding = SigningCertBinding(v.signed_attrs_content, cert, prov);
    der::Bytes digest;
    if (v.has_signed_attrs && MessageDigestOf(v.signed_attrs_content, &digest) &&
        st->dwSigningCertBinding != CADES_BINDING_ABSENT)
        st->dwCadesType = CADES_BES;

    der::Bytes token;
    if (!FindAttribute(v.unsigned_attrs_content, kOidSignatureTimeStamp, &token)) return;
    st->dwCadesType = CADES_T;
    st->fHasTimeStamp = TRUE;
    PCRYPT_TIMESTAMP_CONTEXT ctx = nullptr;
    PCCERT_CONTEXT tsa = nullptr;
    if (CryptVerifyTimeStampSignature(token.data(), static_cast<DWORD>(token.size()),
                                      v.signature.data(), static_cast<DWORD>(v.signature.size()),
                                      extra, &ctx, &tsa, nullptr)) {
        st->hrTimeStamp = S_OK;
        if (ctx && ctx->pTimeStamp) st->ftTimeStamp = ctx->pTimeStamp->ftTime;
        st->pTsaCert = tsa;
    } else {
        st->hrTimeStamp = static_cast<HRESULT>(GetLastError());
        if (st->hrTimeStamp == S_OK) st->hrTimeStamp = TRUST_E_TIME_STAMP;
        if (tsa) CertFreeCertificateContext(tsa);
    }
    CryptMemFree(ctx);
}

void FreeStatuses(CADES_SIGNER_STATUS* list, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (list[i].pSignerCert) CertFreeCertificateContext(list[i].pSignerCert);
        if (list[i].pTsaCert) CertFreeCertificateContext(list[i].pTsaCert);
    }
}

}  // namespace

}  // namespace platform::crypt32

using namespace platform::crypt32;
namespace der = platform::der;

extern "C" {

DECLSPEC_EXPORT BOOL WINAPI CadesVerifyMessage(const BYTE* pbSigned, DWORD cbSigned,
                                               const CADES_CONTENT* pContent,
                                               HCERTSTORE hAdditionalStore,
                                               PCADES_VERIFICATION_INFO* ppInfo) {
    if (ppInfo) *ppInfo = nullptr;
    if (ppInfo == nullptr || (pbSigned == nullptr && cbSigned != 0)) return Fail(E_INVALIDARG);
    static const BYTE kNone = 0;
    Message m;
    bool from_ber = false;
    DWORD err =
        ParseSignedMessage(der::Bytes(pbSigned ? pbSigned : &kNone, cbSigned), &m, &from_ber);
    if (err != ERROR_SUCCESS) return Fail(err);
    if (m.has_content != (pContent == nullptr)) return Fail(E_INVALIDARG);
    Given given;
    if (pContent) {
        if (pContent->dwSize < sizeof(CADES_CONTENT) ||
            (pContent->pbData == nullptr && pContent->cbData != 0))
            return Fail(E_INVALIDARG);
        if (pContent->szHashAlgorithm) {
            given.digest_only = true;
            given.digest_row = GostAlgorithmByDigestOid(pContent->szHashAlgorithm);
            if (given.digest_row == nullptr) return Fail(NTE_BAD_ALGID);
            if (pContent->cbData != given.digest_row->digest_size) return Fail(NTE_BAD_HASH);
            given.digest.assign(pContent->pbData, pContent->pbData + pContent->cbData);
        } else if (pContent->cbData) {
            m.content.assign(pContent->pbData, pContent->pbData + pContent->cbData);
        }
    }
    VerifyContext ctx;
    HCRYPTPROV prov = ctx.Get(0, &err);
    if (prov == 0) return Fail(err);

    // One block: the info, the signers, the carried content.
    const size_t n = m.signers.size();
    const size_t signers_at = (sizeof(CADES_VERIFICATION_INFO) + alignof(CADES_SIGNER_STATUS) - 1) /
                              alignof(CADES_SIGNER_STATUS) * alignof(CADES_SIGNER_STATUS);
    const size_t content_at = signers_at + n * sizeof(CADES_SIGNER_STATUS);
    const size_t carried = m.has_content ? m.content.size() : 0;
    auto* block = static_cast<uint8_t*>(std::calloc(1, content_at + carried + 1));
    if (block == nullptr) return Fail(E_OUTOFMEMORY);
    auto* info = reinterpret_cast<CADES_VERIFICATION_INFO*>(block);
    auto* list = reinterpret_cast<CADES_SIGNER_STATUS*>(block + signers_at);
    for (size_t i = 0; i < n; ++i) new (&list[i]) CADES_SIGNER_STATUS{};
    try {
        for (size_t i = 0; i < n; ++i) VerifyOne(m, i, given, prov, hAdditionalStore, &list[i]);
    } catch (...) {
        // Out of memory part way: the certificates found so far and the block go back.
        FreeStatuses(list, n);
        std::free(block);
        throw;
    }
    info->dwSize = sizeof *info;
    info->fDetached = !m.has_content;
    if (carried) std::memcpy(block + content_at, m.content.data(), carried);
    info->Content.cbData = static_cast<DWORD>(carried);
    info->Content.pbData = carried ? block + content_at : nullptr;
    info->cSigners = static_cast<DWORD>(n);
    info->rgSigners = n ? list : nullptr;
    *ppInfo = info;
    return TRUE;
}

DECLSPEC_EXPORT void WINAPI CadesFreeVerificationInfo(PCADES_VERIFICATION_INFO pInfo) {
    if (pInfo == nullptr) return;
    if (pInfo->rgSigners) FreeStatuses(pInfo->rgSigners, pInfo->cSigners);
    std::free(pInfo);
}

}  // extern "C"
