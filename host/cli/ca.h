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

// RunCa: `morvell ca init [--subject DN]` and `morvell ca enrol --container NAME --subject DN`.
// Returns the exit status (0 done, 1 failed with the reason on stderr, 2 usage).
int RunCa(int argc, char** argv);

// TestCa: the profile's CA, opened. Releases its context.
struct TestCa {
    HCRYPTPROV prov = 0;
    std::vector<BYTE> cert;  // its certificate (DER)
    ~TestCa();
};

// OpenTestCa: the existing CA; false with *error when there is none (run `ca init`).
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

// EncodeSubject: "CN=…,O=…,C=RU" (UTF-8 values; "\," escapes a comma) to an encoded Name:
// C as PrintableString, E as IA5String, the others UTF8String. False with *error otherwise.
bool EncodeSubject(const std::string& text, std::vector<BYTE>* name, std::string* error);

}  // namespace morvell
