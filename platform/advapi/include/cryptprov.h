// cryptprov.h — what a provider module exports, and how advapi checks it before use.
//
// A provider module exports
//   extern "C" const CRYPT_PROVIDER_TABLE* CPGetProviderTable(void);
// (name CRYPT_PROVIDER_TABLE_SYMBOL) returning a table that lives as long as the module, and a
// resource table (platform_resources.h) holding its signature resource: id 666, type RT_RCDATA.
//
// The signature resource is CRYPT_PROVIDER_SIGNATURE_SIZE (40) bytes:
//   offset 0   4 bytes   "MVPS"
//   offset 4   DWORD     the table's dwVersion, little-endian
//   offset 8   32 bytes  GOST R 34.11-94 (CryptoPro parameters) digest, as output, of
//                          UTF-8(pszName) ‖ 00 ‖ LE32(dwProvType) ‖ LE32(dwVersion)
// It binds the module to the identity its table claims: advapi recomputes the digest from the
// table and refuses the module (NTE_SIGNATURE_FILE_BAD) when the resource is missing, has
// another size, or differs in any byte.
//
// Handles crossing this table are the provider's own values; advapi wraps them in its own
// validated handles and only ever passes back values the provider gave it. The provider
// reports failures with FALSE + SetLastError (the caller's last error), like the API.
#pragma once

#include "wincrypt_provider.h"

#define CRYPT_PROVIDER_TABLE_VERSION 1
#define CRYPT_PROVIDER_TABLE_SYMBOL "CPGetProviderTable"
#define CRYPT_PROVIDER_SIGNATURE_RESOURCE 666
#define CRYPT_PROVIDER_SIGNATURE_SIZE 40
#define CRYPT_PROVIDER_SIGNATURE_MAGIC "MVPS"

// clang-format 14 breaks a "BOOL (*Name)(…)" member after its name: this block is as written.
// clang-format off
struct CRYPT_PROVIDER_TABLE {
    DWORD dwVersion;   // CRYPT_PROVIDER_TABLE_VERSION
    DWORD cbSize;      // sizeof(CRYPT_PROVIDER_TABLE) as the module was built
    LPCWSTR pszName;   // the provider's name (what PP_NAME reports)
    DWORD dwProvType;  // its provider type

    // Required entries. Flags and parameters are those of the API function of the same name;
    // advapi has already checked the handles it wraps.
    // CPAcquireContext: CRYPT_DELETEKEYSET deletes and sets *phProv to 0.
    BOOL (*CPAcquireContext)(HCRYPTPROV* phProv, LPCWSTR pszContainer, DWORD dwFlags);
    BOOL (*CPReleaseContext)(HCRYPTPROV hProv, DWORD dwFlags);
    BOOL (*CPGetProvParam)(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                           DWORD dwFlags);
    BOOL (*CPGenRandom)(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);
    BOOL (*CPGenKey)(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
    BOOL (*CPGetUserKey)(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
    BOOL (*CPDestroyKey)(HCRYPTPROV hProv, HCRYPTKEY hKey);
    BOOL (*CPSetKeyParam)(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                          DWORD dwFlags);
    BOOL (*CPGetKeyParam)(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                          DWORD* pdwDataLen, DWORD dwFlags);
    BOOL (*CPExportKey)(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType,
                        DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);
    BOOL (*CPImportKey)(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                        DWORD dwFlags, HCRYPTKEY* phKey);
    BOOL (*CPCreateHash)(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                         HCRYPTHASH* phHash);
    BOOL (*CPHashData)(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen,
                       DWORD dwFlags);
    BOOL (*CPGetHashParam)(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                           DWORD* pdwDataLen, DWORD dwFlags);
    BOOL (*CPSetHashParam)(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                           DWORD dwFlags);
    BOOL (*CPDuplicateHash)(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwFlags,
                            HCRYPTHASH* phHash);
    BOOL (*CPDestroyHash)(HCRYPTPROV hProv, HCRYPTHASH hHash);
    BOOL (*CPSignHash)(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, DWORD dwFlags,
                       BYTE* pbSignature, DWORD* pdwSigLen);
    BOOL (*CPVerifySignature)(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature,
                              DWORD dwSigLen, HCRYPTKEY hPubKey, DWORD dwFlags);

    // Optional entries (NULL when the provider lacks them): content encryption and key
    // derivation, for session keys.
    BOOL (*CPEncrypt)(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final,
                      DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen);
    BOOL (*CPDecrypt)(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final,
                      DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);
    BOOL (*CPDeriveKey)(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                        HCRYPTKEY* phKey);
    BOOL (*CPSetProvParam)(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
};
// clang-format on

typedef const CRYPT_PROVIDER_TABLE* (*PFN_CP_GET_PROVIDER_TABLE)(void);

extern "C" {
// CryptComputeProviderSignature: the 40-byte signature resource a module with this identity
// must carry (layout above). Returns FALSE + ERROR_INVALID_PARAMETER when an argument is NULL.
BOOL WINAPI CryptComputeProviderSignature(LPCWSTR pszName, DWORD dwProvType, DWORD dwVersion,
                                          BYTE pbSignature[CRYPT_PROVIDER_SIGNATURE_SIZE]);
}
