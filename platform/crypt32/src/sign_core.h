// sign_core.h — the GOST algorithm table and the signing and verification helpers that
// certificates, requests and CMS messages share. Internal to crypt32.
//
// Every signature made here is GOST R 34.11-94 (CryptoPro parameters) + GOST R 34.10-2001,
// done by the provider: the hash through CryptCreateHash(CALG_GR3411), the signature through
// CryptSignHashW. The provider's signature is LE(r)‖LE(s); the wire form is s‖r. The two
// conversions are WireFromProviderSignature and ProviderFromWireSignature, nowhere else.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "der.h"
#include "wincrypt.h"
#include "wincrypt_msg.h"

namespace platform::crypt32 {

// Identifiers written.
inline constexpr char kOidGostR3411[] = "1.2.643.2.2.9";          // digest
inline constexpr char kOidGostR3411R3410El[] = "1.2.643.2.2.3";  // signature in X.509
inline constexpr char kOidGostR3410El[] = "1.2.643.2.2.19";      // public key, CMS signature

using Signature = std::array<uint8_t, 64>;

// IsGostDigestOid: 1.2.643.2.2.9, .3 and .4 — every identifier a signer or a message may use
// for GOST R 34.11-94.
bool IsGostDigestOid(std::string_view oid);
// IsGostSignatureOid: 1.2.643.2.2.3, .4 and .19 — the signature identifiers accepted on input
// and as the algorithm to sign certificates and requests with.
bool IsGostSignatureOid(std::string_view oid);
// IsGostPublicKeyOid: 1.2.643.2.2.19 and .98.
bool IsGostPublicKeyOid(std::string_view oid);

// ResolveSignatureAlgorithm: checks the algorithm a certificate or request is signed with.
// ERROR_SUCCESS for a GOST signature identifier; NTE_BAD_ALGID for NULL or an empty OID,
// CRYPT_E_UNKNOWN_ALGO for any other.
DWORD ResolveSignatureAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER* alg);

// AddAlgorithmIdentifier: SEQUENCE { OID, parameters } — `params` is the whole DER element,
// or empty, in which case NULL is written when `null_when_empty`.
void AddAlgorithmIdentifier(der::Writer* w, std::string_view oid, der::Bytes params,
                            bool null_when_empty);

// WireFromProviderSignature / ProviderFromWireSignature: the byte reversal between the
// provider's LE(r)‖LE(s) and the s‖r of certificates, requests and messages.
Signature WireFromProviderSignature(const uint8_t provider[64]);
Signature ProviderFromWireSignature(const uint8_t wire[64]);

// ProviderHash: a GOST R 34.11-94 hash object of `prov`, destroyed with the object.
class ProviderHash {
public:
    ProviderHash() = default;
    ~ProviderHash();
    ProviderHash(const ProviderHash&) = delete;
    ProviderHash& operator=(const ProviderHash&) = delete;
    // Create: CryptCreateHash(CALG_GR3411). 0 or the provider's error.
    DWORD Create(HCRYPTPROV prov);
    // Add: CryptHashData (in pieces below 4 GiB). 0 or the error.
    DWORD Add(der::Bytes data);
    // Value: the 32 digest bytes as output (finishes the hash). 0 or the error.
    DWORD Value(uint8_t out[32]);
    HCRYPTHASH handle() const { return hash_; }

private:
    HCRYPTHASH hash_ = 0;
};

// SignParts: hashes the concatenation of `parts` in `prov` and signs with key `key_spec`.
// Sets *wire (s‖r). 0 or the provider's error.
DWORD SignParts(HCRYPTPROV prov, DWORD key_spec, std::initializer_list<der::Bytes> parts,
                Signature* wire);

// DigestParts: the GOST R 34.11-94 digest of the concatenated parts, in `prov`.
DWORD DigestParts(HCRYPTPROV prov, std::initializer_list<der::Bytes> parts, uint8_t out[32]);

// VerifyParts: checks a wire signature of the concatenated parts with `spki` (imported into
// `prov`). 0, NTE_BAD_SIGNATURE, or the error of the import or the provider.
DWORD VerifyParts(HCRYPTPROV prov, const CERT_PUBLIC_KEY_INFO* spki,
                  std::initializer_list<der::Bytes> parts, const uint8_t wire[64]);

// VerifyContext: a CRYPT_VERIFYCONTEXT context of the default type-75 provider, released with
// the object (or `given`, which is borrowed and not released).
class VerifyContext {
public:
    VerifyContext() = default;
    ~VerifyContext();
    VerifyContext(const VerifyContext&) = delete;
    VerifyContext& operator=(const VerifyContext&) = delete;
    // Get: the context; 0 with *error set when none can be acquired.
    HCRYPTPROV Get(HCRYPTPROV given, DWORD* error);

private:
    HCRYPTPROV prov_ = 0;
    bool owned_ = false;
};

// SignToBeSigned: SEQUENCE { tbs, signatureAlgorithm {1.2.643.2.2.3, NULL}, BIT STRING s‖r }
// — the signed form of certificates, CRLs and requests. With `sign` false the signature is
// left zero (for sizes). 0, or the error of ResolveSignatureAlgorithm or the provider.
DWORD SignToBeSigned(HCRYPTPROV prov, DWORD key_spec, const CRYPT_ALGORITHM_IDENTIFIER* alg,
                     der::Bytes tbs, bool sign, std::vector<uint8_t>* out);

// ToBeSignedEncoder: encodes one structure type's to-be-signed DER. 0 or an error code.
using ToBeSignedEncoder = DWORD (*)(const void* info, std::vector<uint8_t>* out);
// RegisterToBeSignedEncoder: makes CryptSignAndEncodeCertificate sign structure type `type`
// (an X509_… constant) with `encoder`. Other files register theirs with a static
// ToBeSignedRegistration:
//   static ToBeSignedRegistration reg(X509_CERT_REQUEST_TO_BE_SIGNED, &EncodeRequestInfo);
void RegisterToBeSignedEncoder(LPCSTR type, ToBeSignedEncoder encoder);
ToBeSignedEncoder FindToBeSignedEncoder(LPCSTR type);
struct ToBeSignedRegistration {
    ToBeSignedRegistration(LPCSTR type, ToBeSignedEncoder encoder) {
        RegisterToBeSignedEncoder(type, encoder);
    }
};

// EncodeCertToBeSigned: CERT_INFO → tbsCertificate DER. 0, E_INVALIDARG or
// CRYPT_E_BAD_ENCODE.
DWORD EncodeCertToBeSigned(const void* cert_info, std::vector<uint8_t>* out);

// OutputBytes: the two-call size protocol.
BOOL OutputBytes(const void* data, size_t size, void* out, DWORD* pcb);
// FailWith: SetLastError(err) and FALSE.
BOOL FailWith(long long err);

}  // namespace platform::crypt32
