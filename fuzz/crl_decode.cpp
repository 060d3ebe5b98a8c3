// CRLs on arbitrary bytes. The invariant: CertCreateCRLContext succeeds exactly when the bytes
// are one well-formed CRL — a signed structure (X509_CERT) whose toBeSigned decodes as
// X509_CERT_CRL_TO_BE_SIGNED — and then the context's bytes equal the input, its CRL_INFO
// agrees with CryptDecodeObject's, and every byte value it points to (issuer, extension
// values of the CRL and of its entries) lies inside the context's own encoding. The input
// is also decoded directly as a tbsCertList, with and without CRYPT_DECODE_NOCOPY_FLAG.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "windows.h"
#include "wincrypt.h"
#include "wincrypt_format.h"

namespace {

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

void Check(bool ok) {
    if (!ok) std::abort();
}

bool ParseError(DWORD err) {
    return err == static_cast<DWORD>(CRYPT_E_ASN1_EOD) ||
           err == static_cast<DWORD>(CRYPT_E_ASN1_BADTAG) ||
           err == static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
}

bool Inside(const CRYPTOAPI_BLOB& b, const BYTE* base, size_t size) {
    if (b.cbData == 0) return true;
    return b.pbData >= base && b.pbData + b.cbData <= base + size;
}

void CheckPointsInside(const CRL_INFO& info, const BYTE* base, size_t size) {
    Check(Inside(info.Issuer, base, size));
    Check(Inside(info.SignatureAlgorithm.Parameters, base, size));
    for (DWORD i = 0; i < info.cExtension; ++i)
        Check(Inside(info.rgExtension[i].Value, base, size));
    for (DWORD i = 0; i < info.cCRLEntry; ++i) {
        const CRL_ENTRY& e = info.rgCRLEntry[i];
        Check(e.SerialNumber.cbData > 0 && e.SerialNumber.pbData != nullptr);
        for (DWORD k = 0; k < e.cExtension; ++k) Check(Inside(e.rgExtension[k].Value, base, size));
    }
}

// DecodeTbs: CryptDecodeObject of a tbsCertList into *block; false when it does not decode.
bool DecodeTbs(const BYTE* data, size_t size, DWORD flags, std::vector<BYTE>* block) {
    DWORD need = 0;
    SetLastError(0);
    if (!CryptDecodeObject(kEnc, X509_CERT_CRL_TO_BE_SIGNED, data, static_cast<DWORD>(size), flags,
                           nullptr, &need)) {
        Check(ParseError(GetLastError()));
        return false;
    }
    Check(need >= sizeof(CRL_INFO));
    block->assign(need, 0);
    DWORD got = need;
    Check(CryptDecodeObject(kEnc, X509_CERT_CRL_TO_BE_SIGNED, data, static_cast<DWORD>(size), flags,
                            block->data(), &got) &&
          got == need);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bytes as a tbsCertList: copied and not copied agree on the counts.
    std::vector<BYTE> copied, pointing;
    bool tbs_ok = DecodeTbs(data, size, 0, &copied);
    Check(DecodeTbs(data, size, CRYPT_DECODE_NOCOPY_FLAG, &pointing) == tbs_ok);
    if (tbs_ok) {
        const auto* a = reinterpret_cast<const CRL_INFO*>(copied.data());
        const auto* b = reinterpret_cast<const CRL_INFO*>(pointing.data());
        Check(a->cCRLEntry == b->cCRLEntry && a->cExtension == b->cExtension);
        CheckPointsInside(*b, data, size);
    }

    // The bytes as a whole CRL.
    bool expected = false;
    std::vector<BYTE> outer_block, tbs_block;
    DWORD need = 0;
    if (CryptDecodeObject(kEnc, X509_CERT, data, static_cast<DWORD>(size), CRYPT_DECODE_NOCOPY_FLAG,
                          nullptr, &need)) {
        outer_block.assign(need, 0);
        Check(CryptDecodeObject(kEnc, X509_CERT, data, static_cast<DWORD>(size),
                                CRYPT_DECODE_NOCOPY_FLAG, outer_block.data(), &need));
        const auto* outer = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO*>(outer_block.data());
        expected = DecodeTbs(outer->ToBeSigned.pbData, outer->ToBeSigned.cbData, 0, &tbs_block);
    }
    SetLastError(0);
    PCCRL_CONTEXT ctx = CertCreateCRLContext(kEnc, data, static_cast<DWORD>(size));
    Check((ctx != nullptr) == expected);
    if (ctx == nullptr) {
        Check(ParseError(GetLastError()));
        return 0;
    }
    Check(ctx->cbCrlEncoded == size && std::memcmp(ctx->pbCrlEncoded, data, size) == 0);
    const CRL_INFO& info = *ctx->pCrlInfo;
    const auto* direct = reinterpret_cast<const CRL_INFO*>(tbs_block.data());
    Check(info.dwVersion == direct->dwVersion && info.cCRLEntry == direct->cCRLEntry &&
          info.cExtension == direct->cExtension &&
          std::memcmp(&info.ThisUpdate, &direct->ThisUpdate, sizeof(FILETIME)) == 0);
    for (DWORD i = 0; i < info.cCRLEntry; ++i)
        Check(info.rgCRLEntry[i].SerialNumber.cbData == direct->rgCRLEntry[i].SerialNumber.cbData &&
              std::memcmp(info.rgCRLEntry[i].SerialNumber.pbData,
                          direct->rgCRLEntry[i].SerialNumber.pbData,
                          info.rgCRLEntry[i].SerialNumber.cbData) == 0);
    CheckPointsInside(info, ctx->pbCrlEncoded, ctx->cbCrlEncoded);

    // Into a memory store and back.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    Check(store != nullptr);
    Check(CertAddCRLContextToStore(store, ctx, CERT_STORE_ADD_NEW, nullptr));
    PCCRL_CONTEXT back = CertEnumCRLsInStore(store, nullptr);
    Check(back != nullptr && back->cbCrlEncoded == size);
    Check(CertDeleteCRLFromStore(back));
    Check(CertEnumCRLsInStore(store, nullptr) == nullptr);
    Check(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    Check(CertFreeCRLContext(ctx));
    return 0;
}
