// timestamp_internal.h — RFC 3161 time stamps inside crypt32: the request's encoding, the
// TSTInfo's reading, the token's verification and the HTTP exchange. Internal to crypt32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "der.h"
#include "wincrypt.h"

namespace platform::crypt32::tsp {

inline constexpr char kOidTstInfo[] = "1.2.840.113549.1.9.16.1.4";
inline constexpr char kOidSigningCertificate[] = "1.2.840.113549.1.9.16.2.12";
inline constexpr char kOidSigningCertificateV2[] = "1.2.840.113549.1.9.16.2.47";
inline constexpr char kOidTimeStamping[] = "1.3.6.1.5.5.7.3.8";
inline constexpr char kOidExtKeyUsage[] = "2.5.29.37";
inline constexpr char kOidSha1[] = "1.3.14.3.2.26";
inline constexpr char kOidSha256[] = "2.16.840.1.101.3.4.2.1";

// Request: a TimeStampReq as written.
struct Request {
    std::string hash_oid;  // written with NULL parameters, as openssl ts -query does
    std::vector<uint8_t> digest;
    std::string policy;          // empty: none
    std::vector<uint8_t> nonce;  // big-endian magnitude; empty: none
    bool cert_req = false;
    std::vector<std::vector<uint8_t>> extensions;  // Extension elements
};
[[nodiscard]] bool EncodeRequest(const Request& r, std::vector<uint8_t>* out);

// TstInfo: a TSTInfo as read; the views point into the bytes it was read from.
struct TstInfo {
    uint64_t version = 0;
    std::string policy;
    std::string hash_oid;
    der::Bytes hash_params;  // the parameters element, or empty
    der::Bytes hashed;
    der::Bytes serial;  // INTEGER contents, big-endian
    FILETIME time{};
    bool has_accuracy = false;
    DWORD seconds = 0, millis = 0, micros = 0;
    bool ordering = false;
    bool has_nonce = false;
    der::Bytes nonce;  // INTEGER contents, big-endian
    der::Bytes tsa;    // the GeneralName element, or empty
    struct Extension {
        std::string oid;
        bool critical = false;
        der::Bytes value;
    };
    std::vector<Extension> extensions;
};
// ParseTstInfo: false for anything that is not a DER TSTInfo of version 1.
[[nodiscard]] bool ParseTstInfo(der::Bytes bytes, TstInfo* out);

// Response: a TimeStampResp read: its status and the token element (empty when absent).
struct Response {
    uint64_t status = 0;
    der::Bytes token;
};
// ParseResponse: 0 or CRYPT_E_ASN1_… (not a DER TimeStampResp).
DWORD ParseResponse(der::Bytes bytes, Response* out);

// Expected: what a token must say besides its signature. With `digest` set the imprint must be
// that algorithm (the same row of the GOST table) and value; otherwise `data` is hashed with the
// token's own imprint algorithm. With `nonce` set the token's nonce must be that INTEGER.
struct Expected {
    const std::vector<uint8_t>* digest = nullptr;
    std::string hash_oid;
    der::Bytes data;
    const std::vector<uint8_t>* nonce = nullptr;  // big-endian INTEGER contents
};

// VerifyToken: the token's content type, TSTInfo, imprint and nonce, its one signer's signature,
// the signer's usage (timeStamping alone, critical) and its signingCertificate(V2) binding; the
// signer's certificate is searched in the token and then in `extra` (may be null). Outputs as the
// API gives them (each optional). 0 or the API's error.
DWORD VerifyToken(der::Bytes token, const Expected& expected, HCERTSTORE extra,
                  PCRYPT_TIMESTAMP_CONTEXT* context, PCCERT_CONTEXT* signer, HCERTSTORE* store);

// CheckTimeStampUsage: whether the certificate has a critical extendedKeyUsage whose one purpose
// is id-kp-timeStamping. 0 or CERT_E_WRONG_USAGE.
DWORD CheckTimeStampUsage(const CERT_INFO* cert);

}  // namespace platform::crypt32::tsp
