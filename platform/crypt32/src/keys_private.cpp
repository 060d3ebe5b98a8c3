// keys_private.cpp — CryptAcquireCertificatePrivateKey.
//
// The control hands over certificate contexts made from the bare encoding, which carry no
// properties; the key is then found through the same certificate in the current user's MY
// store, whose copy carries the key-provider property that installation set.
#include <cstring>
#include <vector>

#include "sign_core.h"

namespace platform::crypt32 {

namespace {

// KeyProvInfo: the CERT_KEY_PROV_INFO_PROP_ID block of a context; false when it has none.
bool KeyProvInfo(PCCERT_CONTEXT cert, std::vector<uint8_t>* block) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ||
        size < sizeof(CRYPT_KEY_PROV_INFO))
        return false;
    // Kept aligned for the structure at its start.
    block->assign(size, 0);
    return CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, block->data(),
                                             &size) != FALSE;
}

// KeyProvInfoFromMy: the property of the equal certificate in the current user's MY store.
bool KeyProvInfoFromMy(PCCERT_CONTEXT cert, std::vector<uint8_t>* block) {
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                  CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY");
    if (my == nullptr) return false;
    bool found = false;
    PCCERT_CONTEXT copy = nullptr;
    try {
        while (!found && (copy = CertFindCertificateInStore(
                              my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, copy)) != nullptr)
            found = KeyProvInfo(copy, block);
    } catch (...) {
        // Out of memory part way: the copy in hand and the store are given back.
        if (copy) CertFreeCertificateContext(copy);
        CertCloseStore(my, 0);
        throw;
    }
    if (copy) CertFreeCertificateContext(copy);
    CertCloseStore(my, 0);
    return found;
}

enum class KeyMatch { kSame, kOther, kUnread };

// CompareKey: whether the container's key dwKeySpec is the certificate's public key; kUnread
// when the container gives no such public key (none of that spec, a store error).
KeyMatch CompareKey(HCRYPTPROV prov, DWORD key_spec, PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(prov, key_spec, X509_ASN_ENCODING, nullptr, &size))
        return KeyMatch::kUnread;
    std::vector<uint64_t> buffer((size + 7) / 8);
    auto* info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(buffer.data());
    if (!CryptExportPublicKeyInfo(prov, key_spec, X509_ASN_ENCODING, info, &size))
        return KeyMatch::kUnread;
    return CertComparePublicKeyInfo(X509_ASN_ENCODING, info, &cert->pCertInfo->SubjectPublicKeyInfo)
               ? KeyMatch::kSame
               : KeyMatch::kOther;
}

}  // namespace

}  // namespace platform::crypt32

using namespace platform::crypt32;

extern "C" {

DECLSPEC_EXPORT BOOL WINAPI CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags,
                                                              void* pvParameters,
                                                              HCRYPTPROV* phCryptProv,
                                                              DWORD* pdwKeySpec,
                                                              BOOL* pfCallerFreeProv) {
    const DWORD kKnown = CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_USE_PROV_INFO_FLAG |
                         CRYPT_ACQUIRE_COMPARE_KEY_FLAG | CRYPT_ACQUIRE_NO_HEALING |
                         CRYPT_ACQUIRE_SILENT_FLAG;
    if (phCryptProv) *phCryptProv = 0;
    if (pfCallerFreeProv) *pfCallerFreeProv = FALSE;
    if (pCert == nullptr || phCryptProv == nullptr || pvParameters != nullptr ||
        (dwFlags & ~kKnown) != 0)
        return Fail(E_INVALIDARG);
    // CertGetCertificateContextProperty checks the context itself.
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(pCert, CERT_SHA1_HASH_PROP_ID, nullptr, &size))
        return Fail(E_INVALIDARG);

    // A key already acquired and kept on the context belongs to the context.
    CERT_KEY_CONTEXT kept{};
    size = sizeof kept;
    if (CertGetCertificateContextProperty(pCert, CERT_KEY_CONTEXT_PROP_ID, &kept, &size) &&
        kept.hCryptProv != 0) {
        *phCryptProv = kept.hCryptProv;
        if (pdwKeySpec) *pdwKeySpec = kept.dwKeySpec;
        return TRUE;
    }

    std::vector<uint8_t> block;
    if (!KeyProvInfo(pCert, &block) && !KeyProvInfoFromMy(pCert, &block))
        return Fail(CRYPT_E_NO_KEY_PROPERTY);
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());

    DWORD flags = info->dwFlags & CRYPT_MACHINE_KEYSET;
    if (dwFlags & CRYPT_ACQUIRE_SILENT_FLAG) flags |= CRYPT_SILENT;
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                              flags))
        return FALSE;  // the provider's error: the container is gone, the provider missing, …
    // A container holding another key would sign what the certificate's key never verifies,
    // so a key that differs fails whatever the flags. Reading the public half asks no PIN.
    // A key that cannot be read fails here only when the comparison was asked for; otherwise
    // its use fails with the provider's own error, as before.
    KeyMatch match = KeyMatch::kUnread;
    try {
        match = CompareKey(prov, info->dwKeySpec, pCert);
    } catch (...) {
        CryptReleaseContext(prov, 0);
        throw;
    }
    if (match == KeyMatch::kOther ||
        (match == KeyMatch::kUnread && (dwFlags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG))) {
        CryptReleaseContext(prov, 0);
        return Fail(NTE_BAD_PUBLIC_KEY);
    }
    *phCryptProv = prov;
    if (pdwKeySpec) *pdwKeySpec = info->dwKeySpec;
    if (pfCallerFreeProv) *pfCallerFreeProv = TRUE;
    return TRUE;
}

}  // extern "C"
