// ca_crl.cpp — `morvell ca revoke THUMBPRINT`, `morvell ca crl` and `morvell store import-crl`.
//
// The revoked serial numbers are kept beside the CA's serial counter in the profile's
// registry, so a CRL can be made again at any time from the CA's container alone.
#include "ca_crl.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <common/Base64.h>
#include <common/Handles.h>
#include <platform_host.h>
#include <wincrypt.h>
#include <wincrypt_format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ca.h"
#include "error_text.h"
#include "input_files.h"

namespace morvell {

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char16_t kRevokedPrefix[] = u"Revoked ";
char kAuthorityKeyIdOid[] = "2.5.29.35";
char kCrlNumberOid[] = "2.5.29.20";
constexpr uint64_t kTicksPerSecond = 10000000ull;

int Fail(const std::string& why) {
    std::fprintf(stderr, "morvell: %s\n", why.c_str());
    return 1;
}

bool HexDigit(char c, int* v) {
    if (c >= '0' && c <= '9')
        *v = c - '0';
    else if (c >= 'a' && c <= 'f')
        *v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        *v = c - 'A' + 10;
    else
        return false;
    return true;
}

// ParseHex: an even number of hex digits to bytes.
bool ParseHex(const std::string& text, std::vector<BYTE>* out) {
    if (text.empty() || text.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi, lo;
        if (!HexDigit(text[i], &hi) || !HexDigit(text[i + 1], &lo)) return false;
        out->push_back(BYTE(hi << 4 | lo));
    }
    return true;
}

std::string Hex(const BYTE* p, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// FindIssued: the certificate with this SHA-1 in MY, then CA.
PCCERT_CONTEXT FindIssued(const std::vector<BYTE>& sha1) {
    CRYPT_HASH_BLOB hash{DWORD(sha1.size()), const_cast<BYTE*>(sha1.data())};
    for (const char16_t* name : {u"MY", u"CA"}) {
        CertStore store{
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name)};
        if (!store) continue;
        PCCERT_CONTEXT c = CertFindCertificateInStore(store.get(), kEncoding, 0,
                                                      CERT_FIND_SHA1_HASH, &hash, nullptr);
        if (c) return c;  // the context keeps its store alive
    }
    return nullptr;
}

// Revoked: one recorded revocation; serial big-endian, as written in the CRL.
struct Revoked {
    std::vector<BYTE> serial_be;
    FILETIME when;
};

bool ReadRevoked(std::vector<Revoked>* out, std::string* error) {
    RegKey key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kCaKey, 0, nullptr, 0, KEY_READ, nullptr, key.put(),
                        nullptr) != ERROR_SUCCESS) {
        *error = "cannot open the CA's registry key";
        return false;
    }
    const std::u16string prefix = kRevokedPrefix;
    for (DWORD i = 0;; ++i) {
        char16_t name[128];
        DWORD name_len = 128, type = 0;
        FILETIME when{};
        DWORD size = sizeof when;
        LSTATUS st = RegEnumValueW(key.get(), i, name, &name_len, nullptr, &type,
                                   reinterpret_cast<BYTE*>(&when), &size);
        if (st == ERROR_NO_MORE_ITEMS) break;
        if (st == ERROR_MORE_DATA) continue;  // not one of ours
        if (st != ERROR_SUCCESS) {
            *error = "cannot read the CA's registry key";
            return false;
        }
        std::u16string n(name, name_len);
        if (n.compare(0, prefix.size(), prefix) != 0 || type != REG_BINARY || size != sizeof when)
            continue;
        std::string hex;
        for (char16_t c : n.substr(prefix.size())) hex += c < 0x80 ? char(c) : '?';
        Revoked r{{}, when};
        if (!ParseHex(hex, &r.serial_be)) continue;
        out->push_back(std::move(r));
    }
    return true;
}

// KeyId: SHA-1 of the subjectPublicKey bits, as the CA's certificates name its key.
bool KeyId(HCRYPTPROV prov, const CERT_PUBLIC_KEY_INFO& spki, BYTE id[20]) {
    HCRYPTHASH h = 0;
    if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &h)) return false;
    DWORD size = 20;
    bool ok = CryptHashData(h, spki.PublicKey.pbData, spki.PublicKey.cbData, 0) &&
              CryptGetHashParam(h, HP_HASHVAL, id, &size, 0) && size == 20;
    CryptDestroyHash(h);
    return ok;
}

uint64_t Ticks(const FILETIME& t) { return uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime; }

// CrlSequence: the next CRL's number and thisUpdate, kept with the CA in the registry. A CRL
// made in the same second as the last one would read as no newer (thisUpdate has whole
// seconds), so each is at least one second after the last. The caller holds the CA's lock
// (CaLock), under which both are read and written, as its serial numbers are.
bool CrlSequence(uint64_t* number, FILETIME* this_update, std::string* error) {
    RegKey key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kCaKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                        key.put(), nullptr) != ERROR_SUCCESS) {
        *error = "cannot open the CA's registry key";
        return false;
    }
    uint64_t last = 0;
    DWORD type = 0, size = sizeof last;
    if (RegQueryValueExW(key.get(), u"LastCrlNumber", nullptr, &type,
                         reinterpret_cast<BYTE*>(&last), &size) != ERROR_SUCCESS ||
        type != REG_QWORD || size != sizeof last)
        last = 0;
    FILETIME last_time{};
    size = sizeof last_time;
    if (RegQueryValueExW(key.get(), u"LastCrlThisUpdate", nullptr, &type,
                         reinterpret_cast<BYTE*>(&last_time), &size) != ERROR_SUCCESS ||
        type != REG_BINARY || size != sizeof last_time)
        last_time = FILETIME{};
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t t = Ticks(now) / kTicksPerSecond * kTicksPerSecond;
    if (Ticks(last_time) != 0 && t <= Ticks(last_time)) t = Ticks(last_time) + kTicksPerSecond;
    *number = last + 1;
    *this_update = FILETIME{DWORD(t), DWORD(t >> 32)};
    if (RegSetValueExW(key.get(), u"LastCrlNumber", 0, REG_QWORD,
                       reinterpret_cast<const BYTE*>(number), sizeof *number) != ERROR_SUCCESS ||
        RegSetValueExW(key.get(), u"LastCrlThisUpdate", 0, REG_BINARY,
                       reinterpret_cast<const BYTE*>(this_update),
                       sizeof *this_update) != ERROR_SUCCESS) {
        *error = "cannot keep the CA's CRL number";
        return false;
    }
    return true;
}

// CrlNumberValue: CRLNumber ::= INTEGER, DER.
std::vector<BYTE> CrlNumberValue(uint64_t n) {
    std::vector<BYTE> be;
    for (; n; n >>= 8) be.insert(be.begin(), BYTE(n));
    if (be.empty() || be[0] & 0x80) be.insert(be.begin(), 0);
    std::vector<BYTE> der = {0x02, BYTE(be.size())};
    der.insert(der.end(), be.begin(), be.end());
    return der;
}

FILETIME AddDays(FILETIME t, int days) {
    uint64_t v = (uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) +
                 uint64_t(days) * 86400ull * 10000000ull;
    return FILETIME{DWORD(v), DWORD(v >> 32)};
}

// HoldsSameCrl: the store's CRL of this CRL's issuer (the one an add of a newer one would
// replace) is this CRL, byte for byte.
bool HoldsSameCrl(HCERTSTORE store, PCCRL_CONTEXT crl) {
    const CERT_NAME_BLOB& issuer = crl->pCrlInfo->Issuer;
    PCCRL_CONTEXT e = nullptr;
    while ((e = CertEnumCRLsInStore(store, e)) != nullptr) {
        const CERT_NAME_BLOB& other = e->pCrlInfo->Issuer;
        if (other.cbData != issuer.cbData ||
            std::memcmp(other.pbData, issuer.pbData, issuer.cbData) != 0)
            continue;
        const bool same = e->cbCrlEncoded == crl->cbCrlEncoded &&
                          std::memcmp(e->pbCrlEncoded, crl->pbCrlEncoded, crl->cbCrlEncoded) == 0;
        CertFreeCRLContext(e);
        return same;
    }
    return false;
}

}  // namespace

int CaRevoke(int argc, char** argv) {
    std::vector<BYTE> sha1;
    if (argc != 2 || !ParseHex(argv[1], &sha1) || sha1.size() != 20) {
        std::fprintf(stderr, "usage: morvell ca revoke THUMBPRINT   (40 hex digits)\n");
        return 2;
    }
    TestCa ca;
    std::string error;
    if (!OpenTestCa(&ca, &error)) return Fail(error);
    PCCERT_CONTEXT cert = FindIssued(sha1);
    if (cert == nullptr) return Fail("no certificate " + std::string(argv[1]) + " in MY or CA");
    PCCERT_CONTEXT issuer =
        CertCreateCertificateContext(kEncoding, ca.cert.data(), DWORD(ca.cert.size()));
    bool ours = issuer && CertCompareCertificateName(X509_ASN_ENCODING, &cert->pCertInfo->Issuer,
                                                     &issuer->pCertInfo->Subject);
    CertFreeCertificateContext(issuer);
    // The serial least significant byte first in CERT_INFO; the value name holds it as written.
    const CRYPT_INTEGER_BLOB& s = cert->pCertInfo->SerialNumber;
    std::vector<BYTE> be(s.pbData, s.pbData + s.cbData);
    std::reverse(be.begin(), be.end());
    CertFreeCertificateContext(cert);
    if (!ours) return Fail("the certificate was not issued by the test CA");

    std::string hex = Hex(be.data(), be.size());
    std::u16string name = std::u16string(kRevokedPrefix) + std::u16string(hex.begin(), hex.end());
    CaLock lock("revocations", &error);  // not between a CRL's reading of them and its number
    if (!lock.held()) return Fail(error);
    RegKey key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kCaKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                        key.put(), nullptr) != ERROR_SUCCESS)
        return Fail("cannot open the CA's registry key");
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size) ==
        ERROR_SUCCESS) {
        std::printf("%s already revoked\n", hex.c_str());
        return 0;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    if (RegSetValueExW(key.get(), name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(&now),
                       sizeof now) != ERROR_SUCCESS)
        return Fail("cannot record the revocation");
    std::printf("%s revoked\n", hex.c_str());
    return 0;
}

int CaCrl(int argc, char** /*argv*/) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: morvell ca crl\n");
        return 2;
    }
    TestCa ca;
    std::string error;
    std::vector<Revoked> revoked;
    if (!OpenTestCa(&ca, &error)) return Fail(error);
    // The revocations and the CRL's number are read under one lock, so a CRL numbered after
    // another never leaves out a revocation that one holds.
    CaLock lock("CRL number", &error);
    if (!lock.held() || !ReadRevoked(&revoked, &error)) return Fail(error);
    PCCERT_CONTEXT issuer =
        CertCreateCertificateContext(kEncoding, ca.cert.data(), DWORD(ca.cert.size()));
    if (issuer == nullptr) return Fail("the CA certificate cannot be read");
    BYTE id[20];
    if (!KeyId(ca.prov, issuer->pCertInfo->SubjectPublicKeyInfo, id)) {
        CertFreeCertificateContext(issuer);
        return Fail("the CA's key identifier cannot be computed");
    }
    //   AuthorityKeyIdentifier ::= SEQUENCE { keyIdentifier [0] IMPLICIT OCTET STRING }
    std::vector<BYTE> aki = {0x30, 0x16, 0x80, 0x14};
    aki.insert(aki.end(), id, id + 20);
    uint64_t number = 0;
    FILETIME now{};
    if (!CrlSequence(&number, &now, &error)) {
        CertFreeCertificateContext(issuer);
        return Fail(error);
    }
    std::vector<BYTE> crl_number = CrlNumberValue(number);
    CERT_EXTENSION exts[2] = {
        {kAuthorityKeyIdOid, FALSE, {DWORD(aki.size()), aki.data()}},
        {kCrlNumberOid, FALSE, {DWORD(crl_number.size()), crl_number.data()}}};

    std::vector<std::vector<BYTE>> serials_le;
    for (const Revoked& r : revoked)
        serials_le.emplace_back(r.serial_be.rbegin(), r.serial_be.rend());
    std::vector<CRL_ENTRY> entries(revoked.size());
    for (size_t i = 0; i < revoked.size(); ++i) {
        entries[i].SerialNumber = {DWORD(serials_le[i].size()), serials_le[i].data()};
        entries[i].RevocationDate = revoked[i].when;
    }
    // Signed with the algorithm of the CA's own key.
    CRYPT_ALGORITHM_IDENTIFIER alg{ca.signature_oid.data(), {0, nullptr}};
    CRL_INFO info{};
    info.dwVersion = CRL_V2;
    info.SignatureAlgorithm = alg;
    info.Issuer = issuer->pCertInfo->Subject;
    info.ThisUpdate = now;
    info.NextUpdate = AddDays(now, 7);
    info.cCRLEntry = DWORD(entries.size());
    info.rgCRLEntry = entries.empty() ? nullptr : entries.data();
    info.cExtension = 2;
    info.rgExtension = exts;

    std::vector<BYTE> crl;
    DWORD size = 0;
    bool ok =
        CryptSignAndEncodeCertificate(ca.prov, AT_SIGNATURE, kEncoding, X509_CERT_CRL_TO_BE_SIGNED,
                                      &info, &alg, nullptr, nullptr, &size);
    if (ok) {
        crl.resize(size);
        ok = CryptSignAndEncodeCertificate(ca.prov, AT_SIGNATURE, kEncoding,
                                           X509_CERT_CRL_TO_BE_SIGNED, &info, &alg, nullptr,
                                           crl.data(), &size);
        crl.resize(size);
    }
    DWORD err = GetLastError();
    CertFreeCertificateContext(issuer);
    if (!ok) return Fail("CryptSignAndEncodeCertificate failed: " + ErrorText(err));

    int capacity = Base64RequiredLength(int(crl.size()));
    std::unique_ptr<char[]> text(new char[size_t(capacity)]);
    if (!Base64Encode(crl.data(), int(crl.size()), text.get(), &capacity))
        return Fail("the CRL cannot be written as Base64");
    std::fwrite(text.get(), 1, size_t(capacity), stdout);
    std::printf("\n");
    return 0;
}

int StoreImportCrl(const std::string& store_name, const std::string& file) {
    std::string contents;
    if (!ReadAll(file, &contents)) return Fail("cannot read " + file);
    std::vector<BYTE> der;
    PCCRL_CONTEXT parsed = nullptr;
    if (!DerFromText(contents, {"X509 CRL"}, &der) ||
        (parsed = CertCreateCRLContext(kEncoding, der.data(), DWORD(der.size()))) == nullptr)
        return Fail(file + " holds no CRL (DER, PEM or Base64)");
    std::u16string name = platform::WideFromUtf8(store_name);
    CertStore store{CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                  name.c_str())};
    if (!store) {
        CertFreeCRLContext(parsed);
        return Fail("store " + store_name + " cannot be opened: " + ErrorText(GetLastError()));
    }
    bool ok = CertAddCRLContextToStore(store.get(), parsed, CERT_STORE_ADD_NEWER, nullptr);
    DWORD err = GetLastError();
    if (!ok && err == DWORD(CRYPT_E_EXISTS)) {
        // Only this very CRL again is done; any other one kept in its place is a CRL the user
        // asked for and did not get.
        const bool same = HoldsSameCrl(store.get(), parsed);
        CertFreeCRLContext(parsed);
        if (same) {
            std::fprintf(stderr, "morvell: %s has a CRL of this issuer as new or newer; kept it\n",
                         store_name.c_str());
            return 0;
        }
        return Fail(store_name + " has a CRL of this issuer as new or newer; " + file +
                    " was not imported");
    }
    CertFreeCRLContext(parsed);
    if (!ok) return Fail("the CRL cannot be added: " + ErrorText(err));
    return 0;
}

}  // namespace morvell
