// oidinfo.cpp — CryptFindOIDInfo over the identifiers the reports and messages meet: GOST and
// RSA algorithms, hashes, extensions, name attributes and key purposes.
#include <cstring>

#include "wincrypt_format.h"

namespace {

#define ROW(oid, name, group, alg)                                      \
    CRYPT_OID_INFO {                                                    \
        sizeof(CRYPT_OID_INFO), oid, name, group, {alg}, { 0, nullptr } \
    }

const CRYPT_OID_INFO kOidInfo[] = {
    // Hashes.
    ROW("1.2.643.2.2.9", u"GOST R 34.11-94", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411),
    ROW("1.2.643.7.1.1.2.2", u"GOST R 34.11-2012 256 bit", CRYPT_HASH_ALG_OID_GROUP_ID,
        CALG_GR3411_2012_256),
    ROW("1.2.643.7.1.1.2.3", u"GOST R 34.11-2012 512 bit", CRYPT_HASH_ALG_OID_GROUP_ID,
        CALG_GR3411_2012_512),
    ROW("1.3.14.3.2.26", u"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA1),
    ROW("2.16.840.1.101.3.4.2.1", u"sha256", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_256),
    ROW("1.2.840.113549.2.5", u"md5", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_MD5),
    // Content encryption.
    ROW("1.2.643.2.2.21", u"GOST 28147-89", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_G28147),
    // Public keys.
    ROW("1.2.643.2.2.19", u"GOST R 34.10-2001", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410EL),
    ROW("1.2.643.2.2.98", u"GOST R 34.10-2001 DH", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_DH_EL_SF),
    ROW("1.2.643.7.1.1.1.1", u"GOST R 34.10-2012 256 bit", CRYPT_PUBKEY_ALG_OID_GROUP_ID,
        CALG_GR3410_12_256),
    ROW("1.2.643.7.1.1.1.2", u"GOST R 34.10-2012 512 bit", CRYPT_PUBKEY_ALG_OID_GROUP_ID,
        CALG_GR3410_12_512),
    ROW("1.2.643.2.2.20", u"GOST R 34.10-94", CRYPT_PUBKEY_ALG_OID_GROUP_ID, 0),
    ROW("1.2.840.113549.1.1.1", u"RSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_RSA_KEYX),
    // Signatures.
    ROW("1.2.643.2.2.3", u"GOST R 34.11/34.10-2001", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_GR3410EL),
    ROW("1.2.643.2.2.4", u"GOST R 34.11/34.10-94", CRYPT_SIGN_ALG_OID_GROUP_ID, 0),
    ROW("1.2.643.7.1.1.3.2", u"GOST R 34.11-2012/34.10-2012 256 bit", CRYPT_SIGN_ALG_OID_GROUP_ID,
        CALG_GR3410_12_256),
    ROW("1.2.643.7.1.1.3.3", u"GOST R 34.11-2012/34.10-2012 512 bit", CRYPT_SIGN_ALG_OID_GROUP_ID,
        CALG_GR3410_12_512),
    ROW("1.2.840.113549.1.1.4", u"md5RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_RSA_SIGN),
    ROW("1.2.840.113549.1.1.5", u"sha1RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_RSA_SIGN),
    ROW("1.2.840.113549.1.1.11", u"sha256RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_RSA_SIGN),
    // Name attributes.
    ROW("2.5.4.3", u"CN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    ROW("2.5.4.6", u"C", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    ROW("2.5.4.7", u"L", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    ROW("2.5.4.8", u"S", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    ROW("2.5.4.10", u"O", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    ROW("2.5.4.11", u"OU", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    ROW("1.2.840.113549.1.9.1", u"E", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    ROW("1.2.643.3.131.1.1", u"INN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    ROW("1.2.643.100.1", u"OGRN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    ROW("1.2.643.100.3", u"SNILS", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    ROW("1.2.643.100.5", u"OGRNIP", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    // Extensions and attributes.
    ROW("2.5.29.14", u"Subject Key Identifier", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    ROW("2.5.29.15", u"Key Usage", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    ROW("2.5.29.16", u"Private Key Usage Period", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    ROW("2.5.29.17", u"Subject Alternative Name", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    ROW("2.5.29.19", u"Basic Constraints", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    ROW("2.5.29.31", u"CRL Distribution Points", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    ROW("2.5.29.32", u"Certificate Policies", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    ROW("2.5.29.35", u"Authority Key Identifier", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    ROW("2.5.29.37", u"Enhanced Key Usage", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    ROW("1.3.6.1.5.5.7.1.1", u"Authority Information Access", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    ROW("1.2.643.100.111", u"Subject Sign Tool", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    ROW("1.2.643.100.112", u"Issuer Sign Tool", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    // Key purposes.
    ROW("1.3.6.1.5.5.7.3.1", u"Server Authentication", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0),
    ROW("1.3.6.1.5.5.7.3.2", u"Client Authentication", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0),
    ROW("1.3.6.1.5.5.7.3.3", u"Code Signing", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0),
    ROW("1.3.6.1.5.5.7.3.4", u"Secure Email", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0),
    ROW("1.3.6.1.5.5.7.3.8", u"Time Stamping", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0),
    ROW("1.3.6.1.5.5.7.3.9", u"OCSP Signing", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0),
    ROW("1.3.6.1.4.1.311.10.3.12", u"Document Signing", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0),
    ROW("1.3.6.1.5.5.7.48.1", u"On-line Certificate Status Protocol", 0, 0),
    ROW("1.3.6.1.5.5.7.48.2", u"Certification Authority Issuer", 0, 0),
    // Policies.
    ROW("1.2.643.100.113.1", u"Class KC1", CRYPT_POLICY_OID_GROUP_ID, 0),
    ROW("1.2.643.100.113.2", u"Class KC2", CRYPT_POLICY_OID_GROUP_ID, 0),
    ROW("2.5.29.32.0", u"All Issuance Policies", CRYPT_POLICY_OID_GROUP_ID, 0),
    ROW("1.3.6.1.5.5.7.2.1", u"CPS", CRYPT_POLICY_OID_GROUP_ID, 0),
    ROW("1.3.6.1.5.5.7.2.2", u"User Notice", CRYPT_POLICY_OID_GROUP_ID, 0),
};

#undef ROW

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool SameNameNoCase(const char16_t* a, const char16_t* b) {
    for (; *a && *b; ++a, ++b)
        if (Lower(*a) != Lower(*b)) return false;
    return *a == *b;
}

}  // namespace

extern "C" {

DECLSPEC_EXPORT PCCRYPT_OID_INFO WINAPI CryptFindOIDInfo(DWORD dwKeyType, void* pvKey,
                                                         DWORD dwGroupId) {
    if (pvKey == nullptr) return nullptr;
    for (const CRYPT_OID_INFO& row : kOidInfo) {
        if (dwGroupId != 0 && row.dwGroupId != dwGroupId) continue;
        switch (dwKeyType) {
            case CRYPT_OID_INFO_OID_KEY:
                if (std::strcmp(row.pszOID, static_cast<const char*>(pvKey)) == 0) return &row;
                break;
            case CRYPT_OID_INFO_NAME_KEY:
                if (SameNameNoCase(row.pwszName, static_cast<const char16_t*>(pvKey))) return &row;
                break;
            case CRYPT_OID_INFO_ALGID_KEY:
                if (row.Algid != 0 && row.Algid == *static_cast<const ALG_ID*>(pvKey)) return &row;
                break;
            default:
                return nullptr;
        }
    }
    return nullptr;
}

}  // extern "C"
