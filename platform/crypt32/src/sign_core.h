// sign_core.h — the GOST algorithm table and the signing and verification helpers that
// certificates, requests and CMS messages share. Internal to crypt32.
//
// Three key kinds sign here: GOST R 34.10-2001 with GOST R 34.11-94 (CryptoPro parameters),
// GOST R 34.10-2012 256-bit with Streebog-256 and 512-bit with Streebog-512. The table below
// is the one home of what each kind reads and writes; the provider does the hashing and the
// signing. The provider's signature is LE(r)‖LE(s); the wire form is s‖r. The two conversions
// are WireFromProviderSignature and ProviderFromWireSignature, nowhere else.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "api_result.h"
#include "der.h"
#include "wincrypt.h"
#include "wincrypt_msg.h"

namespace platform::crypt32 {

// Identifiers written.
inline constexpr char kOidGostR3411[] = "1.2.643.2.2.9";         // digest
inline constexpr char kOidGostR3411R3410El[] = "1.2.643.2.2.3";  // signature in X.509
inline constexpr char kOidGostR3410El[] = "1.2.643.2.2.19";      // public key, CMS signature

// ---- The algorithm table ----------------------------------------------------------------------

enum class GostKind { k2001, k2012_256, k2012_512 };

struct GostAlgorithm {
    GostKind kind;
    const char* name;                // for messages: "GOST R 34.10-2012 256 bit"
    const char* key_oids[2];         // SPKI algorithms read; [0] is written
    const char* digest_oids[3];      // digestAlgorithm read; [0] is written
    ALG_ID hash_alg;                 // the provider hash that fits the key
    const char* signature_oids[3];   // signature algorithms read (and asked for)
    const char* x509_signature_oid;  // written in certificates, CRLs, requests
    bool x509_signature_null;        // {oid, NULL} (2001) or parameters absent (RFC 9215)
    const char* cms_signature_oid;   // written as SignerInfo.signatureAlgorithm
    size_t signature_size;           // 64 / 64 / 128
    size_t digest_size;              // 32 / 32 / 64
    size_t key_size;                 // public key bytes LE(x)‖LE(y): 64 / 64 / 128
    DWORD blob_bitlen;               // PUBLICKEYBLOB bitlen: 512 / 512 / 1024
    ALG_ID signature_key_alg;        // KP_ALGID of a signature pair
    ALG_ID exchange_key_alg;         // KP_ALGID of an exchange pair
    ALG_ID ephemeral_key_alg;        // KP_ALGID of an ephemeral key
};

// GostAlgorithms: the three rows, 2001 first.
const GostAlgorithm* GostAlgorithms(size_t* count);
// The lookups return null for an identifier no row names (a null or empty one too).
const GostAlgorithm* GostAlgorithmOf(GostKind kind);
const GostAlgorithm* GostAlgorithmByKeyOid(std::string_view oid);
const GostAlgorithm* GostAlgorithmBySignatureOid(std::string_view oid);
const GostAlgorithm* GostAlgorithmByDigestOid(std::string_view oid);
// GostAlgorithmByKeyAlg: by a key's KP_ALGID (signature, exchange or ephemeral) or a
// PUBLICKEYBLOB's aiKeyAlg.
const GostAlgorithm* GostAlgorithmByKeyAlg(ALG_ID alg);
// GostAlgorithmByHashAlg: by the provider hash ALG_ID.
const GostAlgorithm* GostAlgorithmByHashAlg(ALG_ID alg);

// GostParamSet: a GOST R 34.10 parameter set. `curve` names the curve it is on, so that sets
// of different names on one curve compare equal (XchA and TC26-256-B are CryptoPro-A).
struct GostParamSet {
    const char* oid;
    const char* name;   // "CryptoPro-A", "TC26-512-A" …
    const char* curve;  // the OID of the set that names the curve
    bool for_2001;      // a 2001 key may use it
    size_t key_size;    // 64 or 128 public key bytes
};
const GostParamSet* GostParamSetByOid(std::string_view oid);

// KeyAlgorithmOf: the table row of the container key `key_spec` of `prov`, from its KP_ALGID.
// 0 or the provider's error; NTE_BAD_ALGID for a key of no GOST kind.
DWORD KeyAlgorithmOf(HCRYPTPROV prov, DWORD key_spec, const GostAlgorithm** alg);

// Signature: a wire or provider signature, 64 or 128 bytes.
using Signature = std::vector<uint8_t>;

// IsGostDigestOid: 1.2.643.2.2.9, .3 and .4 — every identifier a signer or a message may use
// for GOST R 34.11-94.
bool IsGostDigestOid(std::string_view oid);
// IsGostSignatureOid: 1.2.643.2.2.3, .4 and .19 — the GOST R 34.10-2001 signature identifiers.
bool IsGostSignatureOid(std::string_view oid);
// IsGostPublicKeyOid: 1.2.643.2.2.19 and .98 (2001 keys; GostAlgorithmByKeyOid knows 2012's).
bool IsGostPublicKeyOid(std::string_view oid);

// ResolveSignatureAlgorithm: checks the algorithm a certificate, CRL or request is signed with.
// ERROR_SUCCESS for a signature identifier of the table (*row, when given, set to its row);
// NTE_BAD_ALGID for NULL or an empty OID, CRYPT_E_UNKNOWN_ALGO for any other.
DWORD ResolveSignatureAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER* alg,
                                const GostAlgorithm** row = nullptr);

// AddAlgorithmIdentifier: SEQUENCE { OID, parameters } — `params` is the whole DER element,
// or empty, in which case NULL is written when `null_when_empty`.
void AddAlgorithmIdentifier(der::Writer* w, std::string_view oid, der::Bytes params,
                            bool null_when_empty);
// AddX509SignatureAlgorithm: for a signature identifier of the table, the identifier its row
// writes in X.509 structures ({1.2.643.2.2.3, NULL}; {1.2.643.7.1.1.3.2 / .3.3} without
// parameters), so that a structure's inner and outer identifiers match byte for byte. False
// (nothing written) for any other identifier.
bool AddX509SignatureAlgorithm(der::Writer* w, std::string_view oid);

// WireFromProviderSignature / ProviderFromWireSignature: the byte reversal between the
// provider's LE(r)‖LE(s) and the s‖r of certificates, requests and messages (64 or 128 bytes).
Signature WireFromProviderSignature(der::Bytes provider);
Signature ProviderFromWireSignature(der::Bytes wire);

// ProviderHash: a hash object of `prov` (GOST R 34.11-94 or Streebog), destroyed with the
// object.
class ProviderHash {
public:
    ProviderHash() = default;
    ~ProviderHash();
    ProviderHash(const ProviderHash&) = delete;
    ProviderHash& operator=(const ProviderHash&) = delete;
    // Create: CryptCreateHash(alg). 0 or the provider's error.
    DWORD Create(HCRYPTPROV prov, ALG_ID alg = CALG_GR3411);
    // Add: CryptHashData (in pieces below 4 GiB). 0 or the error.
    DWORD Add(der::Bytes data);
    // Value: the digest bytes as output, 32 or 64 (finishes the hash). 0 or the error.
    DWORD Value(std::vector<uint8_t>* out);
    HCRYPTHASH handle() const { return hash_; }

private:
    HCRYPTHASH hash_ = 0;
    size_t size_ = 32;
};

// SignParts: hashes the concatenation of `parts` in `prov` with `alg`'s hash and signs with key
// `key_spec` (a key of `alg`'s kind). Sets *wire (s‖r, alg.signature_size bytes). 0 or the
// provider's error.
DWORD SignParts(HCRYPTPROV prov, DWORD key_spec, const GostAlgorithm& alg,
                std::initializer_list<der::Bytes> parts, Signature* wire);

// DigestParts: the digest of the concatenated parts with provider hash `hash_alg`, in `prov`.
DWORD DigestParts(HCRYPTPROV prov, ALG_ID hash_alg, std::initializer_list<der::Bytes> parts,
                  std::vector<uint8_t>* out);

// VerifyParts: checks a wire signature of the concatenated parts, hashed with `hash_alg`, with
// `spki` (imported into `prov`). 0; NTE_BAD_SIGNATURE when it does not verify, is not the
// key's size, or the hash does not fit the key; or the error of the import or the provider.
DWORD VerifyParts(HCRYPTPROV prov, const CERT_PUBLIC_KEY_INFO* spki, ALG_ID hash_alg,
                  std::initializer_list<der::Bytes> parts, der::Bytes wire);

// VerifySignedStructure: checks the signature of a signed certificate, CRL or request
// (SEQUENCE { tbs, signatureAlgorithm, BIT STRING }) with `spki`. The algorithm must be one of
// the table's and fit the key. 0, CRYPT_E_ASN1_… for a malformed structure,
// CRYPT_E_UNKNOWN_ALGO, NTE_BAD_SIGNATURE, or the error of the import or the provider.
DWORD VerifySignedStructure(HCRYPTPROV prov, der::Bytes encoded, const CERT_PUBLIC_KEY_INFO* spki);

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

// SignToBeSigned: SEQUENCE { tbs, signatureAlgorithm, BIT STRING s‖r } — the signed form of
// certificates, CRLs and requests, signed with the hash that fits the key and written with
// the key's row's X.509 identifier. An algorithm asked for that names another key kind than
// the key's (a 2001 identifier for a 2012 key, .3.2 for a 512-bit key) is NTE_BAD_ALGID, as
// the provider calls a hash that does not fit a key. With `sign` false the signature is left
// zero (for sizes). 0, or the error of ResolveSignatureAlgorithm or the provider.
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

// OutputBytes: the two-call size protocol (CopyOut); CRYPT_E_BAD_LEN past 4 GiB.
BOOL OutputBytes(const void* data, size_t size, void* out, DWORD* pcb);
// Fail: base's; the functions outside this namespace see it through it.
using platform::Fail;

}  // namespace platform::crypt32
