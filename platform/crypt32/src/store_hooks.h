// store_hooks.h — store providers defined in other crypt32 files, reached from CertOpenStore.
// Internal to crypt32.
#pragma once

#include "wincrypt.h"

namespace platform::crypt32 {

// OpenMessageStore: CertOpenStore for CERT_STORE_PROV_MSG (pvPara: the HCRYPTMSG). store.cpp
// holds a weak default that fails with ERROR_NOT_SUPPORTED; the message code replaces it by
// defining this function (for example: a memory store, then CertAddEncodedCertificateToStore
// with CERT_STORE_ADD_ALWAYS for each of the message's certificates). Same contract as
// CertOpenStore: a handle the caller closes, or NULL and the last error.
HCERTSTORE OpenMessageStore(DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                            const void* pvPara);

}  // namespace platform::crypt32
