// ca.h — the local test CA of `morvell ca …`, in the platform's own terms: its signature key
// lives in a container of the GOST provider in the profile, its certificate in that container
// and in ROOT, and the certificates it issues are signed with CryptSignAndEncodeCertificate.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morvell {

// The container of the CA's signature key.
inline constexpr char16_t kTestCaContainer[] = u"morvell-test-ca";

// RunCa: `morvell ca init [--key KEY] [--paramset SET] [--subject DN]` and
// `morvell ca enrol [--key KEY] [--paramset SET] --container NAME --subject DN`.
// Returns the exit status (0 done, 1 failed with the reason on stderr, 2 usage).
int RunCa(int argc, char** argv);

// CaKeyKind: an algorithm `--key` names, with what the provider and the certificates call it.
struct CaKeyKind {
    const char* name;           // "gost2001", "gost2012-256", "gost2012-512"
    ALG_ID signature_alg;       // the CA's own pair (AT_SIGNATURE for 2001, as ever)
    ALG_ID exchange_alg;        // an enrolled pair, which signs and decrypts
    DWORD flags;                // CryptGenKey's: the private key's bits << 16 (0 for 2001)
    const char* key_oid;        // SubjectPublicKeyInfo
    const char* signature_oid;  // what a key of this kind signs certificates and CRLs with
};

// The kind `--key` takes when it is not given.
inline constexpr char kDefaultCaKey[] = "gost2012-256";

// FindCaKeyKind: the kind of `--key` NAME, or of a certificate's key OID; null when unknown.
const CaKeyKind* FindCaKeyKind(const std::string& name);
const CaKeyKind* CaKeyKindOfKeyOid(const std::string& oid);

// CaParamSet: the dotted OID of parameter set `name` for keys of `kind` — OpenSSL's names
// (A, B, C, XA, XB; TCA … TCD for 256 bits; A, B, C for 512), in any case, or one of those
// sets' OIDs; false when the set does not fit the kind.
bool CaParamSet(const CaKeyKind& kind, const std::string& name, std::string* oid);

// TestCa: the profile's CA, opened. Releases its context.
struct TestCa {
    HCRYPTPROV prov = 0;
    std::vector<BYTE> cert;           // its certificate (DER)
    const CaKeyKind* kind = nullptr;  // its key's, from the certificate
    std::string signature_oid;        // what it signs with (kind's), for CRYPT_ALGORITHM_IDENTIFIER
    ~TestCa();
};

// OpenTestCa: the existing CA; false with *error when there is none (run `ca init`) or its
// certificate's key is of no kind it signs with.
bool OpenTestCa(TestCa* ca, std::string* error);

// kCaKey: the test CA's registry key under HKEY_CURRENT_USER, where its counters live.
inline constexpr char16_t kCaKey[] = u"SOFTWARE\\Morvell\\Test CA";

// CaLock: holds the profile's ca.lock while the CA's counters (serial number, CRL number) are
// read and written: two `ca` commands at once would otherwise both take the same number.
// Released when destroyed; held() false, with *error naming `what`, when it cannot be taken.
class CaLock {
public:
    CaLock(const char* what, std::string* error);
    ~CaLock();
    CaLock(const CaLock&) = delete;
    CaLock& operator=(const CaLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// IssueEndEntity: a certificate for `subject` (an encoded Name) and `spki`, signed by the CA:
// the next serial number, valid from now for one year, key usage digitalSignature,
// keyEncipherment and dataEncipherment, extended key usage emailProtection and clientAuth,
// authority and subject key identifiers.
bool IssueEndEntity(TestCa& ca, const std::vector<BYTE>& subject, const CERT_PUBLIC_KEY_INFO* spki,
                    std::vector<BYTE>* cert, std::string* error);

// IssueTimeStamping: as IssueEndEntity, for a time-stamping service's key: key usage
// digitalSignature and nonRepudiation, extended key usage timeStamping alone and critical.
bool IssueTimeStamping(TestCa& ca, const std::vector<BYTE>& subject,
                       const CERT_PUBLIC_KEY_INFO* spki, std::vector<BYTE>* cert,
                       std::string* error);

// EncodeSubject: "CN=…,O=…,C=RU" (UTF-8 values; "\," escapes a comma) to an encoded Name:
// C as PrintableString, E as IA5String, the others UTF8String. False with *error otherwise.
bool EncodeSubject(const std::string& text, std::vector<BYTE>* name, std::string* error);

}  // namespace morvell
