// crl_context.cpp — CRL contexts: parse, create, duplicate, free, and the revocation lookup.
#include <cstring>
#include <unordered_map>

#include "api_result.h"
#include "cert.h"
#include "crl.h"
#include "decode_parts.h"

namespace platform::crypt32 {
namespace {

// Live contexts by the address callers hold.
std::unordered_map<const CRL_CONTEXT*, CrlObject*>& LiveCrls() {
    static std::unordered_map<const CRL_CONTEXT*, CrlObject*> map;
    return map;
}

}  // namespace

// CertificateList ::= SEQUENCE {
//     tbsCertList          TBSCertList,
//     signatureAlgorithm   AlgorithmIdentifier,
//     signatureValue       BIT STRING }
std::shared_ptr<const CrlData> ParseCrl(der::Bytes encoded, DWORD* error) {
    auto data = std::make_shared<CrlData>();
    data->size = encoded.size();
    data->encoded.reset(new BYTE[encoded.size() ? encoded.size() : 1]);
    if (!encoded.empty()) std::memcpy(data->encoded.get(), encoded.data(), encoded.size());
    der::Bytes own = data->bytes();

    der::Reader in(own), seq, tbs, sig;
    der::Bytes tbs_element;
    der::Tag tag;
    // The outer fields are checked with the readers X509_CERT decodes them with, measuring
    // only: a CRL is accepted here exactly when CryptDecodeObject would read it.
    Arena probe_arena(nullptr);
    CRYPT_ALGORITHM_IDENTIFIER alg{};
    CRYPT_BIT_BLOB bits{};
    if (!in.ReadElement(der::kSequence, &seq) || !in.empty()) {
        der::Reader probe(own);
        *error = probe.PeekTag(&tag) && tag == der::kSequence
                     ? static_cast<DWORD>(CRYPT_E_ASN1_EOD)
                     : static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    //     tbsCertList, signatureAlgorithm, signatureValue — and nothing after them
    if (!seq.ReadElement(der::kSequence, &tbs, &tbs_element) ||
        !parts::Algorithm(seq, 0, probe_arena, &alg) || !seq.ReadElement(der::kBitString, &sig) ||
        !parts::BitBlob(sig.bytes(), 0, probe_arena, &bits) || !seq.empty()) {
        *error = static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    Arena measure(nullptr);
    if (DWORD err = DecodeCrlInfo(tbs_element, CRYPT_DECODE_NOCOPY_FLAG, measure)) {
        *error = err;
        return nullptr;
    }
    data->block.reset(new BYTE[measure.size()]);
    Arena fill(data->block.get());
    (void)DecodeCrlInfo(tbs_element, CRYPT_DECODE_NOCOPY_FLAG, fill);
    data->info = reinterpret_cast<CRL_INFO*>(data->block.get());
    return data;
}

CrlObject* NewCrlLocked(std::shared_ptr<const CrlData> data, StoreObject* store, int64_t key) {
    auto* obj = new CrlObject;
    obj->data = std::move(data);
    obj->store = store;
    obj->key = key;
    obj->ctx.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    obj->ctx.pbCrlEncoded = obj->data->encoded.get();
    obj->ctx.cbCrlEncoded = static_cast<DWORD>(obj->data->size);
    obj->ctx.pCrlInfo = obj->data->info;
    obj->ctx.hCertStore = store;
    if (store) HoldStoreLocked(store);
    LiveCrls().emplace(&obj->ctx, obj);
    return obj;
}

CrlObject* FindCrlLocked(PCCRL_CONTEXT ctx) {
    auto it = LiveCrls().find(ctx);
    return it == LiveCrls().end() ? nullptr : it->second;
}

void ReleaseCrlLocked(CrlObject* obj) {
    if (--obj->refs > 0) return;
    LiveCrls().erase(&obj->ctx);
    StoreObject* s = obj->store;
    delete obj;
    if (s) UnholdStoreLocked(s);
}

void ForgetStoreLocked(StoreObject* s) {
    for (auto& [ctx, obj] : LiveCrls())
        if (obj->store == s) {
            obj->store = nullptr;
            obj->ctx.hCertStore = nullptr;
        }
}

}  // namespace platform::crypt32

using namespace platform::crypt32;

namespace {

using platform::Fail;

}  // namespace

extern "C" {

DECLSPEC_EXPORT PCCRL_CONTEXT WINAPI CertCreateCRLContext(DWORD dwCertEncodingType,
                                                          const BYTE* pbCrlEncoded,
                                                          DWORD cbCrlEncoded) {
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 ||
        (pbCrlEncoded == nullptr && cbCrlEncoded != 0)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    DWORD err = 0;
    auto data = ParseCrl(platform::der::Bytes(pbCrlEncoded, cbCrlEncoded), &err);
    if (!data) {
        SetLastError(err);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(Lock());
    CrlObject* obj = NewCrlLocked(std::move(data), nullptr, 0);
    obj->ctx.dwCertEncodingType = dwCertEncodingType;
    return &obj->ctx;
}

DECLSPEC_EXPORT BOOL WINAPI CertFreeCRLContext(PCCRL_CONTEXT pCrlContext) {
    if (pCrlContext == nullptr) return TRUE;
    std::lock_guard<std::mutex> lock(Lock());
    CrlObject* obj = FindCrlLocked(pCrlContext);
    if (obj == nullptr) return Fail(E_INVALIDARG);
    ReleaseCrlLocked(obj);
    return TRUE;
}

DECLSPEC_EXPORT PCCRL_CONTEXT WINAPI CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext) {
    std::lock_guard<std::mutex> lock(Lock());
    CrlObject* obj = FindCrlLocked(pCrlContext);
    if (obj == nullptr) return nullptr;
    ++obj->refs;
    return pCrlContext;
}

DECLSPEC_EXPORT BOOL WINAPI CertFindCertificateInCRL(PCCERT_CONTEXT pCert,
                                                     PCCRL_CONTEXT pCrlContext, DWORD dwFlags,
                                                     void* pvReserved, PCRL_ENTRY* ppCrlEntry) {
    (void)dwFlags;
    (void)pvReserved;
    if (ppCrlEntry) *ppCrlEntry = nullptr;
    std::lock_guard<std::mutex> lock(Lock());
    CrlObject* crl = FindCrlLocked(pCrlContext);
    if (ppCrlEntry == nullptr || crl == nullptr || FindCert(pCert) == nullptr)
        return Fail(E_INVALIDARG);
    const CERT_INFO* cert = pCert->pCertInfo;
    const CRL_INFO* info = crl->ctx.pCrlInfo;
    auto same = [](const CRYPTOAPI_BLOB& a, const CRYPTOAPI_BLOB& b) {
        return a.cbData == b.cbData &&
               (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
    };
    // By serial alone: the caller chose this issuer's CRL, and a CRL may spell the issuer's
    // name with other string types than the certificate does.
    for (DWORD i = 0; i < info->cCRLEntry; ++i)
        if (same(info->rgCRLEntry[i].SerialNumber, cert->SerialNumber)) {
            *ppCrlEntry = &info->rgCRLEntry[i];
            break;
        }
    return TRUE;
}

}  // extern "C"
