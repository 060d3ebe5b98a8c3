// msg_verify.cpp — CryptVerifyMessageSignature and the message's certificate store.
//
// The control verifies each message twice, once for the size of the content and once for the
// content itself. The outcome of the last verification on this thread is kept with a copy of
// the message's bytes, and a call with equal bytes (compared in full), the same signer index
// and the same provider gets the same outcome without hashing and verifying again.
#include <cstring>

#include "msg_signed.h"
#include "store_hooks.h"

namespace platform::crypt32 {

HCERTSTORE MessageCertStore(const Message& m) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) return nullptr;
    // Elements that are not certificates (attribute certificates, other formats) are left out.
    try {
        for (const Der& c : m.certs)
            (void)CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                   c.data(), static_cast<DWORD>(c.size()),
                                                   CERT_STORE_ADD_ALWAYS, nullptr);
    } catch (...) {
        // Out of memory part way: the store is not left behind.
        CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
        throw;
    }
    return store;
}

HCERTSTORE OpenMessageStore(DWORD dwEncodingType, HCRYPTPROV_LEGACY, DWORD dwFlags,
                            const void* pvPara) {
    if (dwFlags & ~(CERT_STORE_READONLY_FLAG)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    return OpenMessageCertStore(const_cast<void*>(pvPara));
}

namespace {

// Outcome: what a verification found; ranges are offsets into the message bytes.
struct Outcome {
    DWORD error = 0;
    size_t content_at = 0, content_size = 0;
    Der cert;             // the signer's certificate, when one was found
    bool copied = false;  // a BER message's content, which is no range of its bytes
    Der content;
};

struct CacheEntry {
    bool valid = false;
    Der bytes;
    DWORD index = 0;
    HCRYPTPROV prov = 0;
    Outcome outcome;
};

CacheEntry& ThreadCache() {
    thread_local CacheEntry entry;
    return entry;
}

// LocateContent: the offset of the eContent octets inside message bytes that parsed.
bool LocateContent(der::Bytes bytes, size_t* at) {
    der::Reader in(bytes), ci, x, sd, algs, encap;
    der::Bytes oid, octets;
    uint64_t version;
    der::Reader econtent;
    bool present = false;
    if (!in.ReadElement(der::kSequence, &ci) || !ci.ReadOid(&oid) ||
        !ci.ReadElement(der::ContextTag(0, true), &x) || !x.ReadElement(der::kSequence, &sd) ||
        !sd.ReadUint64(&version) || !sd.ReadElement(der::kSet, &algs) ||
        !sd.ReadElement(der::kSequence, &encap) || !encap.ReadOid(&oid) ||
        !encap.ReadOptionalElement(der::ContextTag(0, true), &econtent, &present))
        return false;
    if (!present) {
        *at = 0;
        return true;
    }
    if (!econtent.ReadOctetString(&octets)) return false;
    *at = static_cast<size_t>(octets.data() - bytes.data());
    return true;
}

Outcome Verify(const CRYPT_VERIFY_MESSAGE_PARA* para, DWORD index, der::Bytes bytes) {
    Outcome o;
    Message m;
    o.error = ParseSignedMessage(bytes, &m, &o.copied);
    if (o.error != ERROR_SUCCESS) return o;
    if (o.copied) {
        o.content = m.content;
    } else if (!LocateContent(bytes, &o.content_at)) {
        o.error = static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
        return o;
    }
    o.content_size = m.content.size();
    SignerView v;
    if (index >= m.signers.size() || !ParseSignerInfo(m.signers[index], &v)) {
        o.error = static_cast<DWORD>(CRYPT_E_NO_SIGNER);
        return o;
    }

    PCCERT_CONTEXT cert = nullptr;
    if (para->pfnGetSignerCertificate) {
        Der serial;
        CERT_INFO id;
        SignerCertId(v, &serial, &id);
        HCERTSTORE store = MessageCertStore(m);
        cert = para->pfnGetSignerCertificate(para->pvGetArg, para->dwMsgAndCertEncodingType, &id,
                                             store);
        CertCloseStore(store, 0);
    } else {
        cert = FindSignerCertificate(m, v);
    }
    if (cert == nullptr) {
        o.error = static_cast<DWORD>(CRYPT_E_SIGNER_NOT_FOUND);
        return o;
    }
    o.cert.assign(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);

    VerifyContext ctx;
    DWORD err = 0;
    HCRYPTPROV prov = ctx.Get(para->hCryptProv, &err);
    o.error = prov ? VerifySigner(m, index, &cert->pCertInfo->SubjectPublicKeyInfo, prov) : err;
    CertFreeCertificateContext(cert);
    return o;
}

}  // namespace

}  // namespace platform::crypt32

using namespace platform::crypt32;
namespace der = platform::der;

extern "C" {

DECLSPEC_EXPORT BOOL WINAPI CryptVerifyMessageSignature(
    PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex, const BYTE* pbSignedBlob,
    DWORD cbSignedBlob, BYTE* pbDecoded, DWORD* pcbDecoded, PCCERT_CONTEXT* ppSignerCert) {
    if (ppSignerCert) *ppSignerCert = nullptr;
    DWORD capacity = pcbDecoded ? *pcbDecoded : 0;
    if (pcbDecoded) *pcbDecoded = 0;
    if (pVerifyPara == nullptr || pVerifyPara->cbSize < sizeof(CRYPT_VERIFY_MESSAGE_PARA) ||
        (GET_CMSG_ENCODING_TYPE(pVerifyPara->dwMsgAndCertEncodingType) & PKCS_7_ASN_ENCODING) ==
            0 ||
        (pbSignedBlob == nullptr && cbSignedBlob != 0) || (pbDecoded && pcbDecoded == nullptr))
        return Fail(E_INVALIDARG);
    der::Bytes bytes(pbSignedBlob, cbSignedBlob);

    Outcome o;
    CacheEntry& cache = ThreadCache();
    const bool cacheable = pVerifyPara->pfnGetSignerCertificate == nullptr;
    if (cacheable && cache.valid && cache.index == dwSignerIndex &&
        cache.prov == pVerifyPara->hCryptProv && cache.bytes.size() == bytes.size() &&
        (bytes.empty() || std::memcmp(cache.bytes.data(), bytes.data(), bytes.size()) == 0)) {
        o = cache.outcome;
    } else {
        o = Verify(pVerifyPara, dwSignerIndex, bytes);
        if (cacheable) {
            cache.valid = true;
            cache.bytes.assign(bytes.begin(), bytes.end());
            cache.index = dwSignerIndex;
            cache.prov = pVerifyPara->hCryptProv;
            cache.outcome = o;
        }
    }
    if (o.error != ERROR_SUCCESS) return Fail(o.error);

    if (pcbDecoded) {
        *pcbDecoded = capacity;
        const BYTE* content = o.copied ? o.content.data() : bytes.data() + o.content_at;
        if (!OutputBytes(content, o.content_size, pbDecoded, pcbDecoded)) {
            DWORD err = GetLastError();
            if (err != ERROR_MORE_DATA) *pcbDecoded = 0;
            return FALSE;
        }
    }
    if (ppSignerCert && !o.cert.empty())
        *ppSignerCert =
            CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, o.cert.data(),
                                         static_cast<DWORD>(o.cert.size()));
    return TRUE;
}

}  // extern "C"
