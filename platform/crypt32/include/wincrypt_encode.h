// wincrypt_encode.h — crypt32: CryptEncodeObject(Ex) and CryptDecodeObjectEx, with the
// structures of the name values, alternative names, key usages, extensions, the provider
// information attribute and the certification request.
//
//   CERT_ENHKEY_USAGE eku{1, oids};
//   DWORD size = 0;
//   CryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, szOID_ENHANCED_KEY_USAGE, &eku,
//                     nullptr, &size);                     // the size
//   std::vector<BYTE> der(size);
//   CryptEncodeObject(…, der.data(), &size);               // the DER, size = bytes written
//
// Structure types are the small X509_… integers carried in the pointer or an OID text; both
// name the same encoders (X509_KEY_USAGE and szOID_KEY_USAGE, X509_EXTENSIONS and
// szOID_CERT_EXTENSIONS, …). Every output is DER: minimal lengths, BOOLEAN DEFAULT FALSE left
// out, and the elements of a SET OF sorted by their encodings.
//
// Failures: FALSE + the last error. E_INVALIDARG (no X509_ASN_ENCODING in the encoding type, a
// NULL structure or size pointer, a malformed member: an OID that is not dotted text, an odd
// UTF-16 byte count, an encoded member that is not exactly one DER element),
// ERROR_FILE_NOT_FOUND (a structure type not built here), ERROR_MORE_DATA (buffer too small),
// CRYPT_E_INVALID_NUMERIC_STRING / _PRINTABLE_STRING / _IA5_STRING (a character its string type
// cannot hold), CRYPT_E_NOT_CHAR_STRING (a value type that is no character string where one is
// required). After a string error *pcbEncoded holds where it was found (the …_ERR_INDEX macros
// below); after any other failure it is 0.
#pragma once

#include "wincrypt.h"

// ---- Structure types that share an encoder -------------------------------------------------
#define X509_ANY_STRING X509_NAME_VALUE
#define X509_UNICODE_ANY_STRING X509_UNICODE_NAME_VALUE
#define szOID_CERT_EXTENSIONS "1.3.6.1.4.1.311.2.1.14"
#define szOID_SUBJECT_ALT_NAME "2.5.29.7"
#define szOID_ISSUER_ALT_NAME "2.5.29.8"

// ---- Flags ---------------------------------------------------------------------------------
// CryptEncodeObjectEx: the output is allocated (pvEncoded is a BYTE**), with LocalAlloc, or
// pEncodePara->pfnAlloc when given; the caller frees it with LocalFree (or its pfnFree).
#define CRYPT_ENCODE_ALLOC_FLAG 0x8000
// X509_UNICODE_NAME with CERT_RDN_ANY_TYPE: pick UTF8String instead of BMPString for text
// that PrintableString cannot hold.
#define CRYPT_UNICODE_NAME_ENCODE_ENABLE_UTF8_UNICODE_FLAG 0x20000000

// Where a string error was found, packed into *pcbEncoded. X509_UNICODE_NAME and X509_NAME:
// the RDN, the attribute in it, the character; X509_UNICODE_NAME_VALUE: the character; an
// alternative name: the entry and the character.
#define CERT_UNICODE_RDN_ERR_INDEX_MASK 0x3FF
#define CERT_UNICODE_RDN_ERR_INDEX_SHIFT 22
#define CERT_UNICODE_ATTR_ERR_INDEX_MASK 0x003F
#define CERT_UNICODE_ATTR_ERR_INDEX_SHIFT 16
#define CERT_UNICODE_VALUE_ERR_INDEX_MASK 0x0000FFFF
#define CERT_UNICODE_VALUE_ERR_INDEX_SHIFT 0
#define GET_CERT_UNICODE_RDN_ERR_INDEX(X) \
    (((X) >> CERT_UNICODE_RDN_ERR_INDEX_SHIFT) & CERT_UNICODE_RDN_ERR_INDEX_MASK)
#define GET_CERT_UNICODE_ATTR_ERR_INDEX(X) \
    (((X) >> CERT_UNICODE_ATTR_ERR_INDEX_SHIFT) & CERT_UNICODE_ATTR_ERR_INDEX_MASK)
#define GET_CERT_UNICODE_VALUE_ERR_INDEX(X) ((X)&CERT_UNICODE_VALUE_ERR_INDEX_MASK)
#define CERT_ALT_NAME_ENTRY_ERR_INDEX_MASK 0xFF
#define CERT_ALT_NAME_ENTRY_ERR_INDEX_SHIFT 16
#define CERT_ALT_NAME_VALUE_ERR_INDEX_MASK 0x0000FFFF
#define CERT_ALT_NAME_VALUE_ERR_INDEX_SHIFT 0
#define GET_CERT_ALT_NAME_ENTRY_ERR_INDEX(X) \
    (((X) >> CERT_ALT_NAME_ENTRY_ERR_INDEX_SHIFT) & CERT_ALT_NAME_ENTRY_ERR_INDEX_MASK)
#define GET_CERT_ALT_NAME_VALUE_ERR_INDEX(X) ((X)&CERT_ALT_NAME_VALUE_ERR_INDEX_MASK)

// ---- Structures ----------------------------------------------------------------------------

// CERT_NAME_VALUE: one string value (X509_ANY_STRING, X509_UNICODE_ANY_STRING). Under
// X509_ANY_STRING Value holds the content bytes of the 8-bit types and UTF-16 for BMP,
// Universal and UTF-8 strings; under X509_UNICODE_ANY_STRING it always holds UTF-16 (cbData in
// bytes, no terminator).
struct CERT_NAME_VALUE {
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
};
typedef CERT_NAME_VALUE* PCERT_NAME_VALUE;

// CERT_OTHER_NAME: Value is the DER of the value that otherName's [0] EXPLICIT wraps.
struct CERT_OTHER_NAME {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Value;
};
typedef CERT_OTHER_NAME* PCERT_OTHER_NAME;

#define CERT_ALT_NAME_OTHER_NAME 1
#define CERT_ALT_NAME_RFC822_NAME 2
#define CERT_ALT_NAME_DNS_NAME 3
#define CERT_ALT_NAME_X400_ADDRESS 4
#define CERT_ALT_NAME_DIRECTORY_NAME 5
#define CERT_ALT_NAME_EDI_PARTY_NAME 6
#define CERT_ALT_NAME_URL 7
#define CERT_ALT_NAME_IP_ADDRESS 8
#define CERT_ALT_NAME_REGISTERED_ID 9

// CERT_ALT_NAME_ENTRY: one GeneralName. RFC 822 names, DNS names and URLs are UTF-16 text
// (NUL-terminated) written as IA5String; a directory name is an encoded Name; an IP address
// its 4 or 16 octets; a registered id dotted OID text. X.400 addresses and EDI party names are
// not built here (E_INVALIDARG).
struct CERT_ALT_NAME_ENTRY {
    DWORD dwAltNameChoice;
    union {
        PCERT_OTHER_NAME pOtherName;
        LPWSTR pwszRfc822Name;
        LPWSTR pwszDNSName;
        CERT_NAME_BLOB DirectoryName;
        LPWSTR pwszURL;
        CRYPT_DATA_BLOB IPAddress;
        LPSTR pszRegisteredID;
    };
};
typedef CERT_ALT_NAME_ENTRY* PCERT_ALT_NAME_ENTRY;

// CERT_ALT_NAME_INFO: GeneralNames (X509_ALTERNATE_NAME, szOID_SUBJECT_ALT_NAME2, …).
struct CERT_ALT_NAME_INFO {
    DWORD cAltEntry;
    PCERT_ALT_NAME_ENTRY rgAltEntry;
};
typedef CERT_ALT_NAME_INFO* PCERT_ALT_NAME_INFO;

// CERT_ENHKEY_USAGE: the key purpose OIDs (X509_ENHANCED_KEY_USAGE, szOID_ENHANCED_KEY_USAGE).
struct CTL_USAGE {
    DWORD cUsageIdentifier;
    LPSTR* rgpszUsageIdentifier;
};
typedef CTL_USAGE* PCTL_USAGE;
typedef CTL_USAGE CERT_ENHKEY_USAGE;
typedef CTL_USAGE* PCERT_ENHKEY_USAGE;

// CRYPT_CSP_PROVIDER: the provider information attribute (szOID_ENROLLMENT_CSP_PROVIDER),
// SEQUENCE { keySpec INTEGER, cspName BMPString, signature BIT STRING }. A NULL name is "".
struct CRYPT_CSP_PROVIDER {
    DWORD dwKeySpec;
    LPWSTR pwszProviderName;
    CRYPT_BIT_BLOB Signature;
};
typedef CRYPT_CSP_PROVIDER* PCRYPT_CSP_PROVIDER;

// CERT_REQUEST_INFO: a PKCS#10 CertificationRequestInfo (X509_CERT_REQUEST_TO_BE_SIGNED).
// Subject is an encoded Name; each attribute value an encoded element.
#define CERT_REQUEST_V1 0
struct CERT_REQUEST_INFO {
    DWORD dwVersion;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    DWORD cAttribute;
    PCRYPT_ATTRIBUTE rgAttribute;
};
typedef CERT_REQUEST_INFO* PCERT_REQUEST_INFO;

// Allocation of CryptEncodeObjectEx / CryptDecodeObjectEx with their ALLOC flags.
typedef LPVOID(WINAPI* PFN_CRYPT_ALLOC)(size_t cbSize);
typedef VOID(WINAPI* PFN_CRYPT_FREE)(LPVOID pv);
struct CRYPT_ENCODE_PARA {
    DWORD cbSize;
    PFN_CRYPT_ALLOC pfnAlloc;
    PFN_CRYPT_FREE pfnFree;
};
typedef CRYPT_ENCODE_PARA* PCRYPT_ENCODE_PARA;
struct CRYPT_DECODE_PARA {
    DWORD cbSize;
    PFN_CRYPT_ALLOC pfnAlloc;
    PFN_CRYPT_FREE pfnFree;
};
typedef CRYPT_DECODE_PARA* PCRYPT_DECODE_PARA;

extern "C" {

// CryptEncodeObject: the DER of pvStructInfo as lpszStructType. Types built here:
//   X509_NAME, X509_UNICODE_NAME                  CERT_NAME_INFO
//   X509_ANY_STRING, X509_UNICODE_ANY_STRING      CERT_NAME_VALUE
//   X509_KEY_USAGE, szOID_KEY_USAGE               CRYPT_BIT_BLOB (a named bit list: trailing
//                                                 zero bits are dropped; no bits set gives
//                                                 03 01 00, as OpenSSL writes it)
//   X509_ENHANCED_KEY_USAGE, szOID_ENHANCED_KEY_USAGE   CERT_ENHKEY_USAGE
//   X509_ALTERNATE_NAME, szOID_SUBJECT_ALT_NAME(2), szOID_ISSUER_ALT_NAME(2)
//                                                 CERT_ALT_NAME_INFO
//   X509_EXTENSIONS, szOID_CERT_EXTENSIONS, szOID_RSA_certExtensions   CERT_EXTENSIONS
//   szOID_ENROLLMENT_CSP_PROVIDER                 CRYPT_CSP_PROVIDER
//   X509_CERT_REQUEST_TO_BE_SIGNED                CERT_REQUEST_INFO (attributes and their
//                                                 values sorted as a DER SET OF)
//   X509_CERT_TO_BE_SIGNED                        CERT_INFO (the tbsCertificate that
//                                                 CryptSignAndEncodeCertificate signs)
// pbEncoded NULL: *pcbEncoded = the size, TRUE. Otherwise *pcbEncoded is the buffer's size on
// entry and the bytes written on return; too small a buffer gives FALSE + ERROR_MORE_DATA with
// the size needed in *pcbEncoded and nothing written. Other failures: see the top.
BOOL WINAPI CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                              const void* pvStructInfo, BYTE* pbEncoded, DWORD* pcbEncoded);

// CryptEncodeObjectEx: CryptEncodeObject with flags. dwFlags: CRYPT_ENCODE_ALLOC_FLAG (then
// pvEncoded is a BYTE** that receives the new buffer, freed with LocalFree or
// pEncodePara->pfnFree; *pcbEncoded receives its size) and the CRYPT_UNICODE_NAME_ENCODE_…
// flags. FALSE + E_OUTOFMEMORY when the allocation fails; *(BYTE**)pvEncoded is NULL then.
BOOL WINAPI CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                const void* pvStructInfo, DWORD dwFlags,
                                PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded, DWORD* pcbEncoded);

// CryptDecodeObjectEx: CryptDecodeObject with flags; with CRYPT_DECODE_ALLOC_FLAG pvStructInfo
// is a pointer that receives one block holding the whole structure, freed with LocalFree (or
// pDecodePara->pfnFree), and *pcbStructInfo its size. Fails as CryptDecodeObject does, or with
// E_OUTOFMEMORY.
BOOL WINAPI CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo,
                                DWORD* pcbStructInfo);

}  // extern "C"
