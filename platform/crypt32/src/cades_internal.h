// cades_internal.h — CAdES over the SignedData internals: the signer's attributes, the
// signature time stamp, and the signing-certificate binding. Internal to crypt32.
#pragma once

#include "cades.h"
#include "msg_signed.h"
#include "wincrypt_timestamp.h"

namespace platform::crypt32 {

inline constexpr char kOidSigningTime[] = "1.2.840.113549.1.9.5";
inline constexpr char kOidSigningCertificate[] = "1.2.840.113549.1.9.16.2.12";
inline constexpr char kOidSigningCertificateV2[] = "1.2.840.113549.1.9.16.2.47";
inline constexpr char kOidSignatureTimeStamp[] = "1.2.840.113549.1.9.16.2.14";

// CadesSigner: a signer ready to sign, from the caller's CADES_SIGN_PARA.
struct CadesSigner {
    PendingSigner pending;  // signingTime and signingCertificateV2 among its attributes
    Der cert;               // the signer's certificate
    bool time_stamp = false;
    LPCWSTR tsp_address = nullptr;
    DWORD tsp_timeout = 0;
};

// PrepareSigner: checks `para` (E_INVALIDARG), the key (the provider's error) and that the
// certificate is the key's (NTE_BAD_PUBLIC_KEY), and builds the signer. 0 or the error.
DWORD PrepareSigner(const CADES_SIGN_PARA* para, CadesSigner* out);

// CheckDigest: a digest given for `alg`'s key: NTE_BAD_ALGID when `oid` is not that key's
// digest, NTE_BAD_HASH when `size` is not its length.
DWORD CheckDigest(const GostAlgorithm& alg, LPCSTR oid, size_t size);

// SignCades: the SignerInfo of `s` over `content` (or over s.pending.digest), with its
// signature time stamp when asked. 0 or the error.
DWORD SignCades(const CadesSigner& s, der::Bytes content, Der* signer_info);

// AddSignatureTimeStamp: *signer_info with a signatureTimeStampToken from `address` over its
// signature value appended to its unsigned attributes; the rest stays byte for byte.
DWORD AddSignatureTimeStamp(LPCWSTR address, DWORD timeout, Der* signer_info);

// FindAttribute: the first value of the first attribute `oid` among Attributes `attrs`
// (checked by ParseSignerInfo); *count its number of values. False when absent.
bool FindAttribute(der::Bytes attrs, const char* oid, der::Bytes* value, size_t* count = nullptr);

// SigningCertBinding: CADES_BINDING_… of the signed attributes `attrs` against `cert`:
// signingCertificateV2 when present, else signingCertificate.
DWORD SigningCertBinding(der::Bytes attrs, PCCERT_CONTEXT cert, HCRYPTPROV prov);

// OutputBlob: *blob a copy of `bytes` for CadesFreeBlob.
BOOL OutputBlob(const Der& bytes, PCRYPT_DATA_BLOB blob);

}  // namespace platform::crypt32
