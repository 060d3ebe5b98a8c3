// wincrypt.h — crypt32: certificates, their properties, stores, names, decoding.
//
// Certificate contexts are reference counted: every function that returns a PCCERT_CONTEXT
// hands the caller one reference, which CertFreeCertificateContext drops. A context points
// into its own copy of the encoded bytes; pCertInfo and everything under it stay valid until
// the last reference is gone. Stores are handles (HCERTSTORE) closed with CertCloseStore.
//
// Errors: a failing function returns FALSE / NULL / 0 and sets the thread's last error
// (GetLastError) to a Win32 code or an HRESULT from winerror.h (CRYPT_E_…, E_INVALIDARG).
// Every handle and context passed in is checked; an unknown one fails with E_INVALIDARG.
//
// System stores (CERT_STORE_PROV_SYSTEM_W, CERT_SYSTEM_STORE_CURRENT_USER) live in the
// profile's certstore.db. Each change (add, delete, replace, a property set on a store's
// certificate) is one transaction. A store's certificate list is read from the database the
// first time it is needed (enumeration, find) and then kept for the life of the handle; the
// handle's own changes are applied to it, other handles' and processes' changes show on the
// next open.
#pragma once

#include "windows.h"
#include "wincrypt_provider.h"

// ---- Blobs and basic structures ------------------------------------------------------------

struct CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
typedef CRYPTOAPI_BLOB CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_UINT_BLOB, *PCRYPT_UINT_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_OBJID_BLOB, *PCRYPT_OBJID_BLOB;
typedef CRYPTOAPI_BLOB CERT_NAME_BLOB, *PCERT_NAME_BLOB;
typedef CRYPTOAPI_BLOB CERT_RDN_VALUE_BLOB, *PCERT_RDN_VALUE_BLOB;
typedef CRYPTOAPI_BLOB CERT_BLOB, *PCERT_BLOB;
typedef CRYPTOAPI_BLOB CRL_BLOB, *PCRL_BLOB;
typedef CRYPTOAPI_BLOB DATA_BLOB, *PDATA_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_HASH_BLOB, *PCRYPT_HASH_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_DIGEST_BLOB, *PCRYPT_DIGEST_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_DER_BLOB, *PCRYPT_DER_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_ATTR_BLOB, *PCRYPT_ATTR_BLOB;

// CRYPT_BIT_BLOB: a BIT STRING; cUnusedBits (0…7) of the last byte are not part of it.
struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};
typedef CRYPT_BIT_BLOB* PCRYPT_BIT_BLOB;

// CRYPT_ALGORITHM_IDENTIFIER: Parameters is the encoded parameters element (tag included),
// cbData 0 when the parameters are absent.
struct CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};
typedef CRYPT_ALGORITHM_IDENTIFIER* PCRYPT_ALGORITHM_IDENTIFIER;

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};
typedef CERT_PUBLIC_KEY_INFO* PCERT_PUBLIC_KEY_INFO;

// CERT_EXTENSION: Value is the content of extnValue (the extension's own DER).
struct CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
};
typedef CERT_EXTENSION* PCERT_EXTENSION;
typedef const CERT_EXTENSION* PCCERT_EXTENSION;

struct CERT_EXTENSIONS {
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
typedef CERT_EXTENSIONS* PCERT_EXTENSIONS;

struct CRYPT_ATTRIBUTE {
    LPSTR pszObjId;
    DWORD cValue;
    PCRYPT_ATTR_BLOB rgValue;
};
typedef CRYPT_ATTRIBUTE* PCRYPT_ATTRIBUTE;

struct CRYPT_ATTRIBUTES {
    DWORD cAttr;
    PCRYPT_ATTRIBUTE rgAttr;
};
typedef CRYPT_ATTRIBUTES* PCRYPT_ATTRIBUTES;

// CERT_INFO: the to-be-signed part of a certificate. SerialNumber is least significant byte
// first (the DER content reversed, sign byte included). Issuer and Subject are the encoded
// Name elements. NotBefore/NotAfter are UTC.
#define CERT_V1 0
#define CERT_V2 1
#define CERT_V3 2
struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
typedef CERT_INFO* PCERT_INFO;

// CERT_INFO members named in CERT_FIND_SUBJECT_NAME / _ISSUER_NAME.
#define CERT_INFO_VERSION_FLAG 1
#define CERT_INFO_SERIAL_NUMBER_FLAG 2
#define CERT_INFO_SIGNATURE_ALGORITHM_FLAG 3
#define CERT_INFO_ISSUER_FLAG 4
#define CERT_INFO_NOT_BEFORE_FLAG 5
#define CERT_INFO_NOT_AFTER_FLAG 6
#define CERT_INFO_SUBJECT_FLAG 7
#define CERT_INFO_SUBJECT_PUBLIC_KEY_INFO_FLAG 8
#define CERT_INFO_ISSUER_UNIQUE_ID_FLAG 9
#define CERT_INFO_SUBJECT_UNIQUE_ID_FLAG 10
#define CERT_INFO_EXTENSION_FLAG 11

// ---- Names ---------------------------------------------------------------------------------

// dwValueType of a CERT_RDN_ATTR: the ASN.1 string type of the value.
#define CERT_RDN_ANY_TYPE 0
#define CERT_RDN_ENCODED_BLOB 1
#define CERT_RDN_OCTET_STRING 2
#define CERT_RDN_NUMERIC_STRING 3
#define CERT_RDN_PRINTABLE_STRING 4
#define CERT_RDN_TELETEX_STRING 5
#define CERT_RDN_T61_STRING 5
#define CERT_RDN_VIDEOTEX_STRING 6
#define CERT_RDN_IA5_STRING 7
#define CERT_RDN_GRAPHIC_STRING 8
#define CERT_RDN_VISIBLE_STRING 9
#define CERT_RDN_ISO646_STRING 9
#define CERT_RDN_GENERAL_STRING 10
#define CERT_RDN_UNIVERSAL_STRING 11
#define CERT_RDN_INT4_STRING 11
#define CERT_RDN_BMP_STRING 12
#define CERT_RDN_UNICODE_STRING 12
#define CERT_RDN_UTF8_STRING 13
#define CERT_RDN_TYPE_MASK 0x000000FF

// CERT_RDN_ATTR: one attribute of a relative distinguished name. For the 8-bit string types
// Value holds the content bytes; for BMP, Universal and UTF-8 strings (and every string type
// in X509_UNICODE_NAME) it holds UTF-16 text, cbData in bytes without the terminator (a
// terminator follows it). CERT_RDN_OCTET_STRING holds the content, CERT_RDN_ENCODED_BLOB the
// whole encoded value.
struct CERT_RDN_ATTR {
    LPSTR pszObjId;
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
};
typedef CERT_RDN_ATTR* PCERT_RDN_ATTR;

struct CERT_RDN {
    DWORD cRDNAttr;
    PCERT_RDN_ATTR rgRDNAttr;
};
typedef CERT_RDN* PCERT_RDN;

struct CERT_NAME_INFO {
    DWORD cRDN;
    PCERT_RDN rgRDN;
};
typedef CERT_NAME_INFO* PCERT_NAME_INFO;

// CertNameToStrW string types and flags.
#define CERT_SIMPLE_NAME_STR 1
#define CERT_OID_NAME_STR 2
#define CERT_X500_NAME_STR 3
#define CERT_XML_NAME_STR 4
#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000
#define CERT_NAME_STR_NO_PLUS_FLAG 0x20000000
#define CERT_NAME_STR_NO_QUOTING_FLAG 0x10000000
#define CERT_NAME_STR_CRLF_FLAG 0x08000000
#define CERT_NAME_STR_COMMA_FLAG 0x04000000
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000
#define CERT_NAME_STR_FORWARD_FLAG 0x01000000
#define CERT_NAME_STR_DISABLE_IE4_UTF8_FLAG 0x00010000
#define CERT_NAME_STR_ENABLE_T61_UNICODE_FLAG 0x00020000
#define CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG 0x00040000

// ---- Encoding types ------------------------------------------------------------------------
#define CRYPT_ASN_ENCODING 0x00000001
#define CRYPT_NDR_ENCODING 0x00000002
#define X509_ASN_ENCODING 0x00000001
#define X509_NDR_ENCODING 0x00000002
#define PKCS_7_ASN_ENCODING 0x00010000
#define PKCS_7_NDR_ENCODING 0x00020000
#define CERT_ENCODING_TYPE_MASK 0x0000FFFF
#define CMSG_ENCODING_TYPE_MASK 0xFFFF0000
#define GET_CERT_ENCODING_TYPE(t) ((t)&CERT_ENCODING_TYPE_MASK)
#define GET_CMSG_ENCODING_TYPE(t) ((t)&CMSG_ENCODING_TYPE_MASK)

// ---- Structure types of CryptDecodeObject --------------------------------------------------
// lpszStructType is either one of these small integers carried in the pointer or an OID text.
#define X509_CERT ((LPCSTR)1)
#define X509_CERT_TO_BE_SIGNED ((LPCSTR)2)
#define X509_CERT_CRL_TO_BE_SIGNED ((LPCSTR)3)
#define X509_CERT_REQUEST_TO_BE_SIGNED ((LPCSTR)4)
#define X509_EXTENSIONS ((LPCSTR)5)
#define X509_NAME_VALUE ((LPCSTR)6)
#define X509_NAME ((LPCSTR)7)
#define X509_PUBLIC_KEY_INFO ((LPCSTR)8)
#define X509_AUTHORITY_KEY_ID ((LPCSTR)9)
#define X509_ALTERNATE_NAME ((LPCSTR)12)
#define X509_BASIC_CONSTRAINTS ((LPCSTR)13)
#define X509_KEY_USAGE ((LPCSTR)14)
#define X509_BASIC_CONSTRAINTS2 ((LPCSTR)15)
#define X509_CERT_POLICIES ((LPCSTR)16)
#define PKCS_UTC_TIME ((LPCSTR)17)
#define X509_UNICODE_NAME ((LPCSTR)20)
#define X509_UNICODE_NAME_VALUE ((LPCSTR)24)
#define X509_OCTET_STRING ((LPCSTR)25)
#define X509_BITS ((LPCSTR)26)
#define X509_INTEGER ((LPCSTR)27)
#define X509_MULTI_BYTE_INTEGER ((LPCSTR)28)
#define X509_ENUMERATED ((LPCSTR)29)
#define X509_CHOICE_OF_TIME ((LPCSTR)30)
#define X509_AUTHORITY_KEY_ID2 ((LPCSTR)31)
#define X509_AUTHORITY_INFO_ACCESS ((LPCSTR)32)
#define PKCS_CONTENT_INFO ((LPCSTR)33)
#define X509_SEQUENCE_OF_ANY ((LPCSTR)34)
#define X509_CRL_DIST_POINTS ((LPCSTR)35)
#define X509_ENHANCED_KEY_USAGE ((LPCSTR)36)

// CryptDecodeObject flags.
#define CRYPT_DECODE_NOCOPY_FLAG 0x1
#define CRYPT_DECODE_TO_BE_SIGNED_FLAG 0x2
#define CRYPT_DECODE_SHARE_OID_STRING_FLAG 0x4
#define CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG 0x8
#define CRYPT_DECODE_ALLOC_FLAG 0x8000

// ---- Object identifiers --------------------------------------------------------------------
// GOST (CryptoPro profile).
#define szOID_CP_GOST_R3411 "1.2.643.2.2.9"
#define szOID_CP_GOST_R3411_R3410EL "1.2.643.2.2.3"
#define szOID_CP_GOST_R3411_R3410 "1.2.643.2.2.4"
#define szOID_CP_GOST_R3410EL "1.2.643.2.2.19"
#define szOID_CP_GOST_R3410 "1.2.643.2.2.20"
#define szOID_CP_GOST_28147 "1.2.643.2.2.21"
#define szOID_CP_GOST_R3411_94_HMAC "1.2.643.2.2.10"
#define szOID_CP_DH_EX "1.2.643.2.2.99"
#define szOID_CP_DH_EL "1.2.643.2.2.98"
#define szOID_GostR3411_94_CryptoProParamSet "1.2.643.2.2.30.1"
#define szOID_Gost28147_89_CryptoPro_A_ParamSet "1.2.643.2.2.31.1"
#define szOID_GostR3410_2001_CryptoPro_A_ParamSet "1.2.643.2.2.35.1"
#define szOID_GostR3410_2001_CryptoPro_B_ParamSet "1.2.643.2.2.35.2"
#define szOID_GostR3410_2001_CryptoPro_C_ParamSet "1.2.643.2.2.35.3"
#define szOID_GostR3410_2001_CryptoPro_XchA_ParamSet "1.2.643.2.2.36.0"
#define szOID_GostR3410_2001_CryptoPro_XchB_ParamSet "1.2.643.2.2.36.1"
// Russian subject attributes.
#define szOID_OGRN "1.2.643.100.1"
#define szOID_SNILS "1.2.643.100.3"
#define szOID_OGRNIP "1.2.643.100.5"
#define szOID_INN "1.2.643.3.131.1.1"
#define szOID_SUBJECT_SIGN_TOOL "1.2.643.100.111"
#define szOID_ISSUER_SIGN_TOOL "1.2.643.100.112"
// RSA / PKCS.
#define szOID_RSA "1.2.840.113549"
#define szOID_RSA_RSA "1.2.840.113549.1.1.1"
#define szOID_RSA_SHA1RSA "1.2.840.113549.1.1.5"
#define szOID_RSA_SHA256RSA "1.2.840.113549.1.1.11"
#define szOID_RSA_emailAddr "1.2.840.113549.1.9.1"
#define szOID_RSA_unstructName "1.2.840.113549.1.9.2"
#define szOID_RSA_contentType "1.2.840.113549.1.9.3"
#define szOID_RSA_messageDigest "1.2.840.113549.1.9.4"
#define szOID_RSA_signingTime "1.2.840.113549.1.9.5"
#define szOID_RSA_unstructAddr "1.2.840.113549.1.9.8"
#define szOID_RSA_certExtensions "1.2.840.113549.1.9.14"
#define szOID_RSA_data "1.2.840.113549.1.7.1"
#define szOID_RSA_signedData "1.2.840.113549.1.7.2"
#define szOID_RSA_envelopedData "1.2.840.113549.1.7.3"
#define szOID_OIWSEC_sha1 "1.3.14.3.2.26"
// X.500 name attributes.
#define szOID_COMMON_NAME "2.5.4.3"
#define szOID_SUR_NAME "2.5.4.4"
#define szOID_DEVICE_SERIAL_NUMBER "2.5.4.5"
#define szOID_COUNTRY_NAME "2.5.4.6"
#define szOID_LOCALITY_NAME "2.5.4.7"
#define szOID_STATE_OR_PROVINCE_NAME "2.5.4.8"
#define szOID_STREET_ADDRESS "2.5.4.9"
#define szOID_ORGANIZATION_NAME "2.5.4.10"
#define szOID_ORGANIZATIONAL_UNIT_NAME "2.5.4.11"
#define szOID_TITLE "2.5.4.12"
#define szOID_DESCRIPTION "2.5.4.13"
#define szOID_POSTAL_CODE "2.5.4.17"
#define szOID_POST_OFFICE_BOX "2.5.4.18"
#define szOID_TELEPHONE_NUMBER "2.5.4.20"
#define szOID_GIVEN_NAME "2.5.4.42"
#define szOID_INITIALS "2.5.4.43"
#define szOID_DN_QUALIFIER "2.5.4.46"
#define szOID_DOMAIN_COMPONENT "0.9.2342.19200300.100.1.25"
#define szOID_USER_ID "0.9.2342.19200300.100.1.1"
// The RDN of a key-id issuer: a certificate named by its key identifier (the value), with
// an empty serial number, as CMS signers and recipients named by subject key identifier are.
#define szOID_KEYID_RDN "1.3.6.1.4.1.311.10.7.1"
// Certificate extensions.
#define szOID_AUTHORITY_KEY_IDENTIFIER "2.5.29.1"
#define szOID_SUBJECT_KEY_IDENTIFIER "2.5.29.14"
#define szOID_KEY_USAGE "2.5.29.15"
#define szOID_PRIVATEKEY_USAGE_PERIOD "2.5.29.16"
#define szOID_SUBJECT_ALT_NAME2 "2.5.29.17"
#define szOID_ISSUER_ALT_NAME2 "2.5.29.18"
#define szOID_BASIC_CONSTRAINTS2 "2.5.29.19"
#define szOID_CRL_NUMBER "2.5.29.20"
#define szOID_CRL_REASON_CODE "2.5.29.21"
#define szOID_CRL_DIST_POINTS "2.5.29.31"
#define szOID_CERT_POLICIES "2.5.29.32"
#define szOID_AUTHORITY_KEY_IDENTIFIER2 "2.5.29.35"
#define szOID_ENHANCED_KEY_USAGE "2.5.29.37"
#define szOID_AUTHORITY_INFO_ACCESS "1.3.6.1.5.5.7.1.1"
#define szOID_PKIX_KP_CLIENT_AUTH "1.3.6.1.5.5.7.3.2"
#define szOID_PKIX_KP_EMAIL_PROTECTION "1.3.6.1.5.5.7.3.4"
#define szOID_ENROLL_CERTTYPE_EXTENSION "1.3.6.1.4.1.311.20.2"
#define szOID_OS_VERSION "1.3.6.1.4.1.311.13.2.3"
#define szOID_ENROLLMENT_CSP_PROVIDER "1.3.6.1.4.1.311.13.2.2"

// ---- Certificate contexts ------------------------------------------------------------------

typedef void* HCERTSTORE;

// CERT_CONTEXT: pbCertEncoded is the context's own copy; hCertStore is the store the context
// belongs to, NULL for a context made by CertCreateCertificateContext.
struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
};
typedef CERT_CONTEXT* PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

// ---- Properties ----------------------------------------------------------------------------
#define CERT_KEY_PROV_HANDLE_PROP_ID 1
#define CERT_KEY_PROV_INFO_PROP_ID 2
#define CERT_SHA1_HASH_PROP_ID 3
#define CERT_MD5_HASH_PROP_ID 4
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_KEY_CONTEXT_PROP_ID 5
#define CERT_KEY_SPEC_PROP_ID 6
#define CERT_IE30_RESERVED_PROP_ID 7
#define CERT_PUBKEY_HASH_RESERVED_PROP_ID 8
#define CERT_ENHKEY_USAGE_PROP_ID 9
#define CERT_CTL_USAGE_PROP_ID CERT_ENHKEY_USAGE_PROP_ID
#define CERT_NEXT_UPDATE_LOCATION_PROP_ID 10
#define CERT_FRIENDLY_NAME_PROP_ID 11
#define CERT_PVK_FILE_PROP_ID 12
#define CERT_DESCRIPTION_PROP_ID 13
#define CERT_ACCESS_STATE_PROP_ID 14
#define CERT_SIGNATURE_HASH_PROP_ID 15
#define CERT_SMART_CARD_DATA_PROP_ID 16
#define CERT_EFS_PROP_ID 17
#define CERT_FORTEZZA_DATA_PROP_ID 18
#define CERT_ARCHIVED_PROP_ID 19
#define CERT_KEY_IDENTIFIER_PROP_ID 20
#define CERT_AUTO_ENROLL_PROP_ID 21
#define CERT_PUBKEY_ALG_PARA_PROP_ID 22
#define CERT_FIRST_RESERVED_PROP_ID 32
#define CERT_FIRST_USER_PROP_ID 0x8000
#define CERT_LAST_USER_PROP_ID 0x0000FFFF

// CRYPT_KEY_PROV_PARAM: one provider parameter set on the key's context when it is acquired.
struct CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
};
typedef CRYPT_KEY_PROV_PARAM* PCRYPT_KEY_PROV_PARAM;

// CRYPT_KEY_PROV_INFO: where a certificate's private key lives. Read back from
// CERT_KEY_PROV_INFO_PROP_ID as one block: the strings and parameters lie inside the buffer.
#define CERT_SET_KEY_PROV_HANDLE_PROP_ID 0x00000001
#define CERT_SET_KEY_CONTEXT_PROP_ID 0x00000001
struct CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    PCRYPT_KEY_PROV_PARAM rgProvParam;
    DWORD dwKeySpec;
};
typedef CRYPT_KEY_PROV_INFO* PCRYPT_KEY_PROV_INFO;

// CERT_KEY_CONTEXT: an acquired key kept on the context (CERT_KEY_CONTEXT_PROP_ID); held in
// memory only, never written to a store.
struct CERT_KEY_CONTEXT {
    DWORD cbSize;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
};
typedef CERT_KEY_CONTEXT* PCERT_KEY_CONTEXT;

// CertSetCertificateContextProperty flags.
#define CERT_STORE_NO_CRYPT_RELEASE_FLAG 0x00000001
#define CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG 0x80000000
#define CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG 0x40000000

// ---- Stores --------------------------------------------------------------------------------
// Store providers: small integers carried in the pointer, or the names below.
#define CERT_STORE_PROV_MSG ((LPCSTR)1)
#define CERT_STORE_PROV_MEMORY ((LPCSTR)2)
#define CERT_STORE_PROV_FILE ((LPCSTR)3)
#define CERT_STORE_PROV_REG ((LPCSTR)4)
#define CERT_STORE_PROV_PKCS7 ((LPCSTR)5)
#define CERT_STORE_PROV_SERIALIZED ((LPCSTR)6)
#define CERT_STORE_PROV_FILENAME_A ((LPCSTR)7)
#define CERT_STORE_PROV_FILENAME_W ((LPCSTR)8)
#define CERT_STORE_PROV_SYSTEM_A ((LPCSTR)9)
#define CERT_STORE_PROV_SYSTEM_W ((LPCSTR)10)
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W
#define CERT_STORE_PROV_COLLECTION ((LPCSTR)11)
#define sz_CERT_STORE_PROV_MEMORY "Memory"
#define sz_CERT_STORE_PROV_SYSTEM_W "System"
#define sz_CERT_STORE_PROV_SYSTEM sz_CERT_STORE_PROV_SYSTEM_W

// CertOpenStore dwFlags.
#define CERT_STORE_SET_LOCALIZED_NAME_FLAG 0x00000002
#define CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG 0x00000004
#define CERT_STORE_DELETE_FLAG 0x00000010
#define CERT_STORE_SHARE_STORE_FLAG 0x00000040
#define CERT_STORE_SHARE_CONTEXT_FLAG 0x00000080
#define CERT_STORE_MANIFOLD_FLAG 0x00000100
#define CERT_STORE_ENUM_ARCHIVED_FLAG 0x00000200
#define CERT_STORE_UPDATE_KEYID_FLAG 0x00000400
#define CERT_STORE_BACKUP_RESTORE_FLAG 0x00000800
#define CERT_STORE_MAXIMUM_ALLOWED_FLAG 0x00001000
#define CERT_STORE_CREATE_NEW_FLAG 0x00002000
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000
#define CERT_STORE_READONLY_FLAG 0x00008000

// System store locations (dwFlags bits 16…23). Only the current user's stores exist here.
#define CERT_SYSTEM_STORE_LOCATION_MASK 0x00FF0000
#define CERT_SYSTEM_STORE_LOCATION_SHIFT 16
#define CERT_SYSTEM_STORE_CURRENT_USER_ID 1
#define CERT_SYSTEM_STORE_LOCAL_MACHINE_ID 2
#define CERT_SYSTEM_STORE_CURRENT_USER \
    (CERT_SYSTEM_STORE_CURRENT_USER_ID << CERT_SYSTEM_STORE_LOCATION_SHIFT)
#define CERT_SYSTEM_STORE_LOCAL_MACHINE \
    (CERT_SYSTEM_STORE_LOCAL_MACHINE_ID << CERT_SYSTEM_STORE_LOCATION_SHIFT)

// CertCloseStore flags.
#define CERT_CLOSE_STORE_FORCE_FLAG 0x00000001
#define CERT_CLOSE_STORE_CHECK_FLAG 0x00000002

// Add dispositions. "The same certificate" is one with an equal encoding.
#define CERT_STORE_ADD_NEW 1
#define CERT_STORE_ADD_USE_EXISTING 2
#define CERT_STORE_ADD_REPLACE_EXISTING 3
#define CERT_STORE_ADD_ALWAYS 4
#define CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES 5
#define CERT_STORE_ADD_NEWER 6
#define CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES 7

// CertFindCertificateInStore find types: a comparison shifted by CERT_COMPARE_SHIFT, or'ed
// with a CERT_INFO_… member where a name is compared.
#define CERT_COMPARE_SHIFT 16
#define CERT_COMPARE_ANY 0
#define CERT_COMPARE_SHA1_HASH 1
#define CERT_COMPARE_NAME 2
#define CERT_COMPARE_MD5_HASH 4
#define CERT_COMPARE_PROPERTY 5
#define CERT_COMPARE_PUBLIC_KEY 6
#define CERT_COMPARE_HASH CERT_COMPARE_SHA1_HASH
#define CERT_COMPARE_SUBJECT_CERT 11
#define CERT_COMPARE_EXISTING 13
// pvFindPara: ignored.
#define CERT_FIND_ANY (CERT_COMPARE_ANY << CERT_COMPARE_SHIFT)
// pvFindPara: CRYPT_HASH_BLOB* (20 bytes of SHA-1 / 16 of MD5).
#define CERT_FIND_SHA1_HASH (CERT_COMPARE_SHA1_HASH << CERT_COMPARE_SHIFT)
#define CERT_FIND_MD5_HASH (CERT_COMPARE_MD5_HASH << CERT_COMPARE_SHIFT)
#define CERT_FIND_HASH CERT_FIND_SHA1_HASH
// pvFindPara: CERT_NAME_BLOB*, compared byte for byte with the subject / issuer.
#define CERT_FIND_SUBJECT_NAME (CERT_COMPARE_NAME << CERT_COMPARE_SHIFT | CERT_INFO_SUBJECT_FLAG)
#define CERT_FIND_ISSUER_NAME (CERT_COMPARE_NAME << CERT_COMPARE_SHIFT | CERT_INFO_ISSUER_FLAG)
// pvFindPara: DWORD* property id that the certificate must have.
#define CERT_FIND_PROPERTY (CERT_COMPARE_PROPERTY << CERT_COMPARE_SHIFT)
// pvFindPara: CERT_PUBLIC_KEY_INFO*.
#define CERT_FIND_PUBLIC_KEY (CERT_COMPARE_PUBLIC_KEY << CERT_COMPARE_SHIFT)
// pvFindPara: CERT_INFO* whose Issuer and SerialNumber are matched; a key-id issuer
// (szOID_KEYID_RDN, empty serial) matches the certificate's subjectKeyIdentifier extension,
// or without one the SHA-1 of its subjectPublicKey bits.
#define CERT_FIND_SUBJECT_CERT (CERT_COMPARE_SUBJECT_CERT << CERT_COMPARE_SHIFT)
// pvFindPara: PCCERT_CONTEXT; matches a certificate with an equal encoding.
#define CERT_FIND_EXISTING (CERT_COMPARE_EXISTING << CERT_COMPARE_SHIFT)

extern "C" {

// ---- Certificate contexts ------------------------------------------------------------------

// CertCreateCertificateContext: parses one DER certificate (nothing may follow it) into a new
// context that holds its own copy of the bytes; the caller's buffer is not kept. The caller
// frees the context with CertFreeCertificateContext. NULL on failure: E_INVALIDARG (encoding
// type without X509_ASN_ENCODING, NULL bytes), CRYPT_E_ASN1_EOD (truncated),
// CRYPT_E_ASN1_BADTAG / CRYPT_E_ASN1_CORRUPT (not a well-formed certificate).
PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD dwCertEncodingType,
                                                   const BYTE* pbCertEncoded, DWORD cbCertEncoded);
// CertFreeCertificateContext: drops one reference; the last one frees the context (and lets
// a closed store that was waiting for it go). TRUE for NULL; FALSE + E_INVALIDARG for a
// pointer that is not a live context.
BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
// CertDuplicateCertificateContext: one more reference to the same context (the same
// pointer); free it with CertFreeCertificateContext. NULL for NULL or an unknown pointer.
PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);

// CertCompareCertificate: TRUE when the two CERT_INFOs have the same issuer (bytes) and
// serial number (CertCompareIntegerBlob). FALSE otherwise; sets no error.
BOOL WINAPI CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1,
                                   PCERT_INFO pCertId2);
// CertCompareCertificateName: TRUE when the two encoded names are byte for byte equal.
BOOL WINAPI CertCompareCertificateName(DWORD dwCertEncodingType, PCERT_NAME_BLOB pCertName1,
                                       PCERT_NAME_BLOB pCertName2);
// CertCompareIntegerBlob: TRUE when the two little-endian integers are equal once their
// most significant 0x00 bytes (0xFF for negative numbers) are set aside.
BOOL WINAPI CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2);
// CertComparePublicKeyInfo: TRUE when the two keys are the same key (algorithm and key bits).
// Defined with the key functions (keys_*.cpp); FALSE otherwise, no error set.
BOOL WINAPI CertComparePublicKeyInfo(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pPublicKey1,
                                     PCERT_PUBLIC_KEY_INFO pPublicKey2);

// ---- Properties ----------------------------------------------------------------------------

// CertGetCertificateContextProperty: copies property dwPropId into pvData. With pvData NULL
// sets *pcbData to the size and returns TRUE. FALSE + ERROR_MORE_DATA (and *pcbData = size)
// when the buffer is too small, CRYPT_E_NOT_FOUND when the context has no such property,
// E_INVALIDARG for an unknown context or NULL pcbData. CERT_SHA1_HASH_PROP_ID and
// CERT_MD5_HASH_PROP_ID are computed from the encoding on first request and kept.
// CERT_KEY_PROV_INFO_PROP_ID gives one self-contained CRYPT_KEY_PROV_INFO block (its strings
// and parameters point inside pvData); CERT_KEY_CONTEXT_PROP_ID a CERT_KEY_CONTEXT; other ids
// the bytes that were set.
BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                              void* pvData, DWORD* pcbData);
// CertSetCertificateContextProperty: sets (pvData non-NULL) or deletes (pvData NULL) a
// property. pvData is a CRYPT_KEY_PROV_INFO* for CERT_KEY_PROV_INFO_PROP_ID, a
// CERT_KEY_CONTEXT* for CERT_KEY_CONTEXT_PROP_ID, a CRYPT_DATA_BLOB* for the others; the
// values are copied. On a context of a system store the change is written to the store in one
// transaction (CERT_KEY_CONTEXT_PROP_ID stays in memory). FALSE + E_INVALIDARG (unknown
// context, id 0, malformed value), ERROR_ACCESS_DENIED (read-only store), or the database
// error; on failure nothing changes.
BOOL WINAPI CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                              DWORD dwFlags, const void* pvData);
// CertEnumCertificateContextProperties: the next property id after dwPropId (0 starts), in
// increasing order; 0 at the end (last error CRYPT_E_NOT_FOUND) or for an unknown context
// (E_INVALIDARG). A hash appears once it has been computed or set.
DWORD WINAPI CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId);

// ---- Stores --------------------------------------------------------------------------------

// CertOpenStore: CERT_STORE_PROV_MEMORY (a new empty store in memory) or
// CERT_STORE_PROV_SYSTEM_W with CERT_SYSTEM_STORE_CURRENT_USER and pvPara the store name
// (LPCWSTR, compared case-insensitively). "MY", "CA" and "ROOT" always exist; another name is
// created on first open unless CERT_STORE_OPEN_EXISTING_FLAG (then ERROR_FILE_NOT_FOUND);
// CERT_STORE_CREATE_NEW_FLAG fails with ERROR_FILE_EXISTS when it exists;
// CERT_STORE_READONLY_FLAG refuses changes; CERT_STORE_DELETE_FLAG deletes the store and
// returns NULL with last error 0. hCryptProv is not used. The caller closes the handle with
// CertCloseStore. NULL on failure: E_INVALIDARG (provider, location or name), ERROR_NOT_SUPPORTED
// (CERT_STORE_PROV_MSG and other providers not built here), ERROR_FILE_CORRUPT (certstore.db
// damaged; it is left as it is), ERROR_BUSY, ERROR_ACCESS_DENIED, or another database error.
HCERTSTORE WINAPI CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                                HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags, const void* pvPara);
// CertDuplicateStore: one more handle reference to the store (the same handle); close it with
// CertCloseStore. NULL + E_INVALIDARG for an unknown handle.
HCERTSTORE WINAPI CertDuplicateStore(HCERTSTORE hCertStore);
// CertCloseStore: drops one handle reference. The store lives on while contexts taken from it
// are held; with CERT_CLOSE_STORE_CHECK_FLAG that case returns FALSE + CRYPT_E_PENDING_CLOSE
// (the handle is closed all the same). CERT_CLOSE_STORE_FORCE_FLAG frees the store and every
// context taken from it at once. TRUE for NULL; FALSE + E_INVALIDARG for an unknown handle.
BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

// CertEnumCertificatesInStore: the store's first certificate (pPrevCertContext NULL) or the
// one after pPrevCertContext, in insertion order; the previous context is freed by the call,
// even when it fails. The caller frees the returned context (or passes it back). NULL at the
// end (CRYPT_E_NOT_FOUND), or E_INVALIDARG for an unknown store or a previous context not
// taken from this store, or a database error when the list could not be read.
PCCERT_CONTEXT WINAPI CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                  PCCERT_CONTEXT pPrevCertContext);
// CertFindCertificateInStore: the next certificate after pPrevCertContext (freed by the call)
// that matches dwFindType/pvFindPara (the CERT_FIND_… types above). The caller frees the
// result. NULL + CRYPT_E_NOT_FOUND when no more match; E_INVALIDARG for an unknown store,
// find type or missing pvFindPara.
PCCERT_CONTEXT WINAPI CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                 DWORD dwFindFlags, DWORD dwFindType,
                                                 const void* pvFindPara,
                                                 PCCERT_CONTEXT pPrevCertContext);
// CertGetSubjectCertificateFromStore: the first certificate whose issuer and serial number
// equal pCertId's, or whose key identifier a key-id issuer names (as CERT_FIND_SUBJECT_CERT).
// The caller frees it. NULL + CRYPT_E_NOT_FOUND when none, E_INVALIDARG for an unknown store
// or NULL pCertId.
PCCERT_CONTEXT WINAPI CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore,
                                                         DWORD dwCertEncodingType,
                                                         PCERT_INFO pCertId);

// CertAddCertificateContextToStore: adds a copy of the certificate with its properties. With
// an equal certificate already there: CERT_STORE_ADD_NEW fails with CRYPT_E_EXISTS;
// _USE_EXISTING keeps it and sets the new context's properties on it; _REPLACE_EXISTING
// puts the new copy in its place (same position, the new context's properties only);
// _REPLACE_EXISTING_INHERIT_PROPERTIES does the same but keeps old properties the new one
// lacks; _ALWAYS adds a second copy; _NEWER (and _NEWER_INHERIT_PROPERTIES) replace only
// when the new NotBefore is later, else CRYPT_E_EXISTS. *ppStoreContext (optional) receives
// the store's copy, which the caller frees. One transaction; FALSE on failure with nothing
// changed: E_INVALIDARG, ERROR_ACCESS_DENIED (read-only), CRYPT_E_EXISTS, a database error.
BOOL WINAPI CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                             DWORD dwAddDisposition,
                                             PCCERT_CONTEXT* ppStoreContext);
// CertAddEncodedCertificateToStore: CertCreateCertificateContext followed by
// CertAddCertificateContextToStore; fails as either does.
BOOL WINAPI CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                             const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                             DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
// CertDeleteCertificateFromStore: removes the certificate from its store (one transaction)
// and frees pCertContext, on failure too. Other references to the context stay valid but no
// longer belong to the store. TRUE for a context of no store. FALSE + E_INVALIDARG (unknown
// context), ERROR_ACCESS_DENIED (read-only store) or a database error.
BOOL WINAPI CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);

// ---- Names and decoding --------------------------------------------------------------------

// CertNameToStrW: renders an encoded Name (dwStrType: CERT_SIMPLE_NAME_STR, CERT_OID_NAME_STR
// or CERT_X500_NAME_STR, or'ed with CERT_NAME_STR_… flags). RDNs are separated by ", "
// ("; " with SEMICOLON, "\r\n" with CRLF), attributes of one RDN by " + " (" " with NO_PLUS);
// values with special characters are quoted unless NO_QUOTING. Returns the characters written
// including the terminator; with psz NULL or csz 0 the size needed. A too small buffer gets
// the text truncated and terminated. A Name that does not decode gives an empty string (1)
// and sets CRYPT_E_ASN1_BADTAG.
DWORD WINAPI CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType,
                            LPWSTR psz, DWORD csz);

// CryptDecodeObject: decodes pbEncoded as lpszStructType into pvStructInfo as one block
// (pointers inside the block; with CRYPT_DECODE_NOCOPY_FLAG value bytes may point into
// pbEncoded, which must then outlive the result). Structure types: X509_NAME and
// X509_UNICODE_NAME (CERT_NAME_INFO). With pvStructInfo NULL sets *pcbStructInfo to the size.
// FALSE + ERROR_MORE_DATA (with the size) when the buffer is too small, ERROR_FILE_NOT_FOUND
// for a structure type not known here, CRYPT_E_ASN1_… for malformed input, E_INVALIDARG.
BOOL WINAPI CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                              const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                              void* pvStructInfo, DWORD* pcbStructInfo);

}  // extern "C"

#include "wincrypt_msg.h"
#include "wincrypt_encode.h"
#include "wincrypt_format.h"
#include "wincrypt_timestamp.h"
