// RFC 3161 tokens: arbitrary bytes through CryptVerifyTimeStampSignature, with the GOST
// provider registered in a throw-away profile. The first input byte is the length of the data
// the token is over; the token is what follows the data. Invariants: every FALSE comes with a
// last error and no output; a TRUE gives the token's own bytes back, a TSTInfo of version 1
// with a policy and a GOST digest's imprint, the signer and the store; a call without outputs
// and a second call agree with the first.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "windows.h"
#include "wincrypt.h"
#include "provider_profile.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    fuzz::ProviderProfile("morvell-fuzz-tsp");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    if (size < 1 || size - 1 < data[0]) return 0;
    const BYTE* content = data + 1;
    const DWORD content_size = data[0];
    const BYTE* token = content + content_size;
    const DWORD token_size = DWORD(size - 1 - content_size);

    PCRYPT_TIMESTAMP_CONTEXT ctx = reinterpret_cast<PCRYPT_TIMESTAMP_CONTEXT>(1);
    PCCERT_CONTEXT signer = reinterpret_cast<PCCERT_CONTEXT>(1);
    HCERTSTORE store = reinterpret_cast<HCERTSTORE>(1);
    SetLastError(0);
    const BOOL ok = CryptVerifyTimeStampSignature(token, token_size, content, content_size, nullptr,
                                                  &ctx, &signer, &store);
    const DWORD err = ok ? 0 : GetLastError();
    if (!ok) {
        Check(err != 0, "a failure sets a last error");
        Check(ctx == nullptr && signer == nullptr && store == nullptr, "a failure gives nothing");
    } else {
        Check(ctx && signer && store, "a success gives every output asked for");
        Check(ctx->cbEncoded == token_size && std::memcmp(ctx->pbEncoded, token, token_size) == 0,
              "the context holds the token's bytes");
        const CRYPT_TIMESTAMP_INFO* info = ctx->pTimeStamp;
        Check(info && info->dwVersion == 1, "a TSTInfo of version 1");
        Check(info->pszTSAPolicyId && std::strlen(info->pszTSAPolicyId) >= 3, "a policy");
        Check(info->HashAlgorithm.pszObjId &&
                  (info->HashedMessage.cbData == 32 || info->HashedMessage.cbData == 64),
              "a GOST digest's imprint");
        Check(signer->pCertInfo != nullptr, "the signer's certificate");
        CryptMemFree(ctx);
        CertFreeCertificateContext(signer);
        CertCloseStore(store, 0);
    }
    SetLastError(0);
    const BOOL bare = CryptVerifyTimeStampSignature(token, token_size, content, content_size,
                                                    nullptr, nullptr, nullptr, nullptr);
    Check(bare == ok && (ok || GetLastError() == err), "a call without outputs agrees");
    return 0;
}
