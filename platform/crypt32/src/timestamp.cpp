// timestamp.cpp — CryptRetrieveTimeStamp, CryptVerifyTimeStampSignature and CryptMemFree.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sign_core.h"
#include "timestamp_http.h"
#include "timestamp_internal.h"

using namespace platform::crypt32;
static_assert(tsp::kMaxResponse == TIMESTAMP_MAX_RESPONSE);
namespace der = platform::der;

namespace {

DWORD FromHttp(tsp::HttpResult r) {
    switch (r) {
        case tsp::HttpResult::kOk:
            return ERROR_SUCCESS;
        case tsp::HttpResult::kInvalidUrl:
            return ERROR_WINHTTP_INVALID_URL;
        case tsp::HttpResult::kScheme:
            return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
        case tsp::HttpResult::kTimeout:
            return ERROR_WINHTTP_TIMEOUT;
        case tsp::HttpResult::kCannotConnect:
            return ERROR_WINHTTP_CANNOT_CONNECT;
        case tsp::HttpResult::kNoMemory:
            return static_cast<DWORD>(E_OUTOFMEMORY);
        case tsp::HttpResult::kBadAnswer:
            break;
    }
    return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
}

// Utf8Url: the ASCII URL (anything else is not a URL this client takes).
bool Utf8Url(LPCWSTR w, std::string* out) {
    out->clear();
    for (; *w; ++w) {
        if (*w >= 0x80 || out->size() > 8192) return false;
        out->push_back(static_cast<char>(*w));
    }
    return true;
}

const DWORD kAllowedFlags =
    TIMESTAMP_DONT_HASH_DATA | TIMESTAMP_VERIFY_CONTEXT_SIGNATURE | TIMESTAMP_NO_AUTH_RETRIEVAL;

void ClearOutputs(PCRYPT_TIMESTAMP_CONTEXT* ctx, PCCERT_CONTEXT* signer, HCERTSTORE* store) {
    if (ctx) *ctx = nullptr;
    if (signer) *signer = nullptr;
    if (store) *store = nullptr;
}

}  // namespace

extern "C" {

BOOL WINAPI CryptRetrieveTimeStamp(LPCWSTR wszUrl, DWORD dwRetrievalFlags, DWORD dwTimeout,
                                   LPCSTR pszHashId, const CRYPT_TIMESTAMP_PARA* pPara,
                                   const BYTE* pbData, DWORD cbData,
                                   PCRYPT_TIMESTAMP_CONTEXT* ppTsContext,
                                   PCCERT_CONTEXT* ppTsSigner, HCERTSTORE* phStore) {
    ClearOutputs(ppTsContext, ppTsSigner, phStore);
    if (wszUrl == nullptr || pszHashId == nullptr || (pbData == nullptr && cbData != 0) ||
        (dwRetrievalFlags & ~kAllowedFlags))
        return Fail(E_INVALIDARG);
    const GostAlgorithm* row = GostAlgorithmByDigestOid(pszHashId);
    if (row == nullptr) return Fail(E_INVALIDARG);
    tsp::Request req;
    if (pPara) {
        if (pPara->pszTSAPolicyId) {
            std::vector<uint8_t> unused;
            if (!der::OidFromText(pPara->pszTSAPolicyId, &unused)) return Fail(E_INVALIDARG);
            req.policy = pPara->pszTSAPolicyId;
        }
        if (pPara->Nonce.cbData && pPara->Nonce.pbData == nullptr) return Fail(E_INVALIDARG);
        req.nonce.assign(pPara->Nonce.pbData, pPara->Nonce.pbData + pPara->Nonce.cbData);
        std::reverse(req.nonce.begin(), req.nonce.end());  // given little-endian
        req.cert_req = pPara->fRequestCerts != FALSE;
        if (pPara->cExtension && pPara->rgExtension == nullptr) return Fail(E_INVALIDARG);
        for (DWORD i = 0; i < pPara->cExtension; ++i) {
            const CERT_EXTENSION& x = pPara->rgExtension[i];
            if (x.pszObjId == nullptr || (x.Value.cbData && x.Value.pbData == nullptr))
                return Fail(E_INVALIDARG);
            der::Writer w;
            w.Begin(der::kSequence);
            w.AddOid(x.pszObjId);
            if (x.fCritical) w.AddBoolean(true);
            w.AddOctetString(der::Bytes(x.Value.pbData, x.Value.cbData));
            w.End();
            req.extensions.emplace_back();
            if (!w.Finish(&req.extensions.back())) return Fail(E_INVALIDARG);
        }
    }
    std::string url;
    if (!Utf8Url(wszUrl, &url)) return Fail(ERROR_WINHTTP_INVALID_URL);
    DWORD err = FromHttp(tsp::CheckUrl(url));
    if (err != ERROR_SUCCESS) return Fail(err);

    VerifyContext verify;
    HCRYPTPROV prov = verify.Get(0, &err);
    if (prov == 0) return Fail(err);
    req.hash_oid = row->digest_oids[0];
    if (dwRetrievalFlags & TIMESTAMP_DONT_HASH_DATA) {
        if (cbData != row->digest_size) return Fail(E_INVALIDARG);
        req.digest.assign(pbData, pbData + cbData);
    } else {
        err = DigestParts(prov, row->hash_alg, {der::Bytes(pbData, cbData)}, &req.digest);
        if (err != ERROR_SUCCESS) return Fail(err);
    }
    if (req.nonce.empty()) {
        req.nonce.resize(8);
        if (!CryptGenRandom(prov, 8, req.nonce.data())) return Fail(GetLastError());
    }
    std::vector<uint8_t> query;
    if (!tsp::EncodeRequest(req, &query)) return Fail(E_INVALIDARG);
    // The nonce as the INTEGER it was written as, to compare with the token's.
    std::vector<uint8_t> nonce(req.nonce);
    while (nonce.size() > 1 && nonce[0] == 0 && !(nonce[1] & 0x80)) nonce.erase(nonce.begin());
    if (nonce[0] & 0x80) nonce.insert(nonce.begin(), 0);

    std::vector<uint8_t> reply;
    err = FromHttp(tsp::Post(url, query, dwTimeout ? dwTimeout : 30000, &reply));
    if (err != ERROR_SUCCESS) return Fail(err);
    tsp::Response resp;
    err = tsp::ParseResponse(reply, &resp);
    if (err != ERROR_SUCCESS) return Fail(err);
    if (resp.status > 1) return Fail(CRYPT_E_TSP_NOT_GRANTED);
    if (resp.token.empty()) return Fail(TRUST_E_TIME_STAMP);

    tsp::Expected expected;
    expected.digest = &req.digest;
    expected.hash_oid = req.hash_oid;
    expected.nonce = &nonce;
    err = tsp::VerifyToken(resp.token, expected, nullptr, ppTsContext, ppTsSigner, phStore);
    if (err != ERROR_SUCCESS) return Fail(err);
    return TRUE;
}

BOOL WINAPI CryptVerifyTimeStampSignature(const BYTE* pbTSContentInfo, DWORD cbTSContentInfo,
                                          const BYTE* pbData, DWORD cbData,
                                          HCERTSTORE hAdditionalStore,
                                          PCRYPT_TIMESTAMP_CONTEXT* ppTsContext,
                                          PCCERT_CONTEXT* ppTsSigner, HCERTSTORE* phStore) {
    ClearOutputs(ppTsContext, ppTsSigner, phStore);
    if (pbTSContentInfo == nullptr || cbTSContentInfo == 0 || (pbData == nullptr && cbData != 0))
        return Fail(E_INVALIDARG);
    tsp::Expected expected;
    expected.data = der::Bytes(pbData, cbData);
    const DWORD err = tsp::VerifyToken(der::Bytes(pbTSContentInfo, cbTSContentInfo), expected,
                                       hAdditionalStore, ppTsContext, ppTsSigner, phStore);
    if (err != ERROR_SUCCESS) return Fail(err);
    return TRUE;
}

void WINAPI CryptMemFree(void* pv) { std::free(pv); }

}  // extern "C"
