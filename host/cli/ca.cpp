// ca.cpp — `morvell ca init` and `morvell ca enrol`: a small local test CA on the platform.
//
// The CA's key never leaves its container; the commands print thumbprints only.
#include "ca.h"
#include "ca_issue.h"
#include "ca_crl.h"
#include "tsa_responder.h"
#include "error_text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <common/Handles.h>
#include <platform_host.h>

#include "store_admin.h"

namespace morvell {

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char kDefaultCaSubject[] = "CN=Morvell Test CA";

// 2001 keeps the calls it always made (AT_SIGNATURE / AT_KEYEXCHANGE, no flags), so a 2001 CA
// is made exactly as before.
const CaKeyKind kKinds[] = {
    {"gost2001", AT_SIGNATURE, AT_KEYEXCHANGE, 0, "1.2.643.2.2.19", "1.2.643.2.2.3"},
    {"gost2012-256", CALG_GR3410_12_256, CALG_DH_GR3410_12_256_SF, 256u << 16, "1.2.643.7.1.1.1.1",
     "1.2.643.7.1.1.3.2"},
    {"gost2012-512", CALG_GR3410_12_512, CALG_DH_GR3410_12_512_SF, 512u << 16, "1.2.643.7.1.1.1.2",
     "1.2.643.7.1.1.3.3"},
};

struct ParamSetName {
    const char* name;
    const char* oid;
};
// The names OpenSSL's GOST engine gives them (paramset:…).
const ParamSetName kCryptoProSets[] = {{"A", "1.2.643.2.2.35.1"},
                                       {"B", "1.2.643.2.2.35.2"},
                                       {"C", "1.2.643.2.2.35.3"},
                                       {"XA", "1.2.643.2.2.36.0"},
                                       {"XB", "1.2.643.2.2.36.1"}};
const ParamSetName kTc26_256Sets[] = {{"TCA", "1.2.643.7.1.2.1.1.1"},
                                      {"TCB", "1.2.643.7.1.2.1.1.2"},
                                      {"TCC", "1.2.643.7.1.2.1.1.3"},
                                      {"TCD", "1.2.643.7.1.2.1.1.4"}};
const ParamSetName kTc26_512Sets[] = {
    {"A", "1.2.643.7.1.2.1.2.1"}, {"B", "1.2.643.7.1.2.1.2.2"}, {"C", "1.2.643.7.1.2.1.2.3"}};

// PairAlgId: what KP_ALGID says of a signature pair of `kind`.
ALG_ID PairAlgId(const CaKeyKind& kind) {
    return kind.signature_alg == AT_SIGNATURE ? CALG_GR3410EL : kind.signature_alg;
}

// Sets: the parameter sets of `kind`, as OpenSSL's engine offers them for its keys.
std::vector<const ParamSetName*> Sets(const CaKeyKind& kind) {
    std::vector<const ParamSetName*> sets;
    if (kind.signature_alg == CALG_GR3410_12_512) {
        for (const ParamSetName& p : kTc26_512Sets) sets.push_back(&p);
        return sets;
    }
    for (const ParamSetName& p : kCryptoProSets) sets.push_back(&p);
    if (kind.signature_alg == CALG_GR3410_12_256)
        for (const ParamSetName& p : kTc26_256Sets) sets.push_back(&p);
    return sets;
}

std::string SetNames(const CaKeyKind& kind) {
    std::string names;
    for (const ParamSetName* p : Sets(kind))
        names += (names.empty() ? "" : ", ") + std::string(p->name);
    return names;
}

std::string Upper(std::string s) {
    for (char& c : s) c = char(std::toupper((unsigned char)c));
    return s;
}

bool Failed(std::string* error, const std::string& what) {
    *error = what + " failed: " + ErrorText(GetLastError());
    return false;
}

FILETIME Now() {
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    return t;
}

FILETIME AddSeconds(FILETIME t, int64_t seconds) {
    uint64_t v =
        (uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) + uint64_t(seconds) * 10000000ull;
    return FILETIME{DWORD(v), DWORD(v >> 32)};
}

// NextSerial: the CA's serial numbers, increasing, kept in the profile's registry with the CA.
// The read and the write of the counter are one step under a lock of the profile's
// (ca.lock): two `ca issue` at once would otherwise both read the same last number.
bool NextSerial(uint64_t* serial, std::string* error) {
    CaLock lock("serial number", error);
    if (!lock.held()) return false;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kCaKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
        *error = "cannot open the CA's registry key";
        return false;
    }
    uint64_t last = 0;
    DWORD type = 0, size = sizeof last;
    if (RegQueryValueExW(key, u"LastSerial", nullptr, &type, reinterpret_cast<BYTE*>(&last),
                         &size) != ERROR_SUCCESS ||
        type != REG_QWORD)
        last = 0;
    *serial = last + 1;
    LSTATUS st = RegSetValueExW(key, u"LastSerial", 0, REG_QWORD,
                                reinterpret_cast<const BYTE*>(serial), sizeof *serial);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) {
        *error = "cannot keep the CA's serial number";
        return false;
    }
    return true;
}

// SerialBlob: a positive serial number, least significant byte first (CERT_INFO's order).
std::vector<BYTE> SerialBlob(uint64_t serial) {
    std::vector<BYTE> le;
    do {
        le.push_back(BYTE(serial));
        serial >>= 8;
    } while (serial);
    if (le.back() & 0x80) le.push_back(0);
    return le;
}

// KeyId: the SHA-1 of the subjectPublicKey bits (RFC 5280 4.2.1.2, method 1), from the provider.
bool KeyId(HCRYPTPROV prov, const CERT_PUBLIC_KEY_INFO* spki, BYTE id[20]) {
    HCRYPTHASH h = 0;
    if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &h)) return false;
    DWORD size = 20;
    bool ok = CryptHashData(h, spki->PublicKey.pbData, spki->PublicKey.cbData, 0) &&
              CryptGetHashParam(h, HP_HASHVAL, id, &size, 0) && size == 20;
    CryptDestroyHash(h);
    return ok;
}

bool Encode(LPCSTR type, const void* info, std::vector<BYTE>* out) {
    DWORD size = 0;
    if (!CryptEncodeObject(kEncoding, type, info, nullptr, &size)) return false;
    out->resize(size);
    if (!CryptEncodeObject(kEncoding, type, info, out->data(), &size)) return false;
    out->resize(size);
    return true;
}

// Fixed-shape extension values around a 20-byte key identifier.
//   SubjectKeyIdentifier ::= OCTET STRING
std::vector<BYTE> SubjectKeyIdValue(const BYTE id[20]) {
    std::vector<BYTE> v(22);
    v[0] = 0x04;
    v[1] = 0x14;
    std::copy(id, id + 20, v.begin() + 2);
    return v;
}
//   AuthorityKeyIdentifier ::= SEQUENCE { keyIdentifier [0] IMPLICIT OCTET STRING }
std::vector<BYTE> AuthorityKeyIdValue(const BYTE id[20]) {
    std::vector<BYTE> v(24);
    const BYTE head[4] = {0x30, 0x16, 0x80, 0x14};
    std::copy(head, head + 4, v.begin());
    std::copy(id, id + 20, v.begin() + 4);
    return v;
}

struct Extensions {
    std::vector<std::vector<BYTE>> values;
    std::vector<std::string> oids;
    std::vector<BOOL> critical;
    void Add(const char* oid, bool crit, std::vector<BYTE> value) {
        oids.emplace_back(oid);
        critical.push_back(crit);
        values.push_back(std::move(value));
    }
    std::vector<CERT_EXTENSION> Array() {
        std::vector<CERT_EXTENSION> out(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            out[i] = {oids[i].data(), critical[i], {DWORD(values[i].size()), values[i].data()}};
        return out;
    }
};

std::vector<BYTE> KeyUsageValue(BYTE bits) {
    CRYPT_BIT_BLOB blob{1, &bits, 0};
    std::vector<BYTE> out;
    Encode(X509_KEY_USAGE, &blob, &out);
    return out;
}

// SignCertificate: CERT_INFO → the signed certificate.
bool SignCertificate(HCRYPTPROV prov, const std::string& signature_oid, CERT_INFO* info,
                     std::vector<BYTE>* cert, std::string* error) {
    std::string oid = signature_oid;
    CRYPT_ALGORITHM_IDENTIFIER alg{oid.data(), {0, nullptr}};
    info->SignatureAlgorithm = alg;
    DWORD size = 0;
    if (!CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kEncoding, X509_CERT_TO_BE_SIGNED, info,
                                       &alg, nullptr, nullptr, &size))
        return Failed(error, "CryptSignAndEncodeCertificate");
    cert->resize(size);
    if (!CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kEncoding, X509_CERT_TO_BE_SIGNED, info,
                                       &alg, nullptr, cert->data(), &size))
        return Failed(error, "CryptSignAndEncodeCertificate");
    cert->resize(size);
    return true;
}

bool ExportKeyInfo(HCRYPTPROV prov, DWORD spec, std::vector<uint64_t>* block, std::string* error) {
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(prov, spec, kEncoding, nullptr, &size))
        return Failed(error, "CryptExportPublicKeyInfo");
    block->assign((size + 7) / 8, 0);
    if (!CryptExportPublicKeyInfo(prov, spec, kEncoding,
                                  reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(block->data()), &size))
        return Failed(error, "CryptExportPublicKeyInfo");
    return true;
}

bool AddToStore(const char16_t* store_name, const std::vector<BYTE>& cert,
                const CRYPT_KEY_PROV_INFO* key, std::string* thumbprint, std::string* error) {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store_name);
    if (store == nullptr) return Failed(error, "CertOpenStore");
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(kEncoding, cert.data(), DWORD(cert.size()));
    bool ok = ctx != nullptr;
    if (!ok) Failed(error, "CertCreateCertificateContext");
    if (ok && key && !CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, key))
        ok = Failed(error, "CertSetCertificateContextProperty");
    if (ok &&
        !CertAddCertificateContextToStore(store, ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        ok = Failed(error, "CertAddCertificateContextToStore");
    if (ok) *thumbprint = ThumbprintText(ctx);
    CertFreeCertificateContext(ctx);
    CertCloseStore(store, 0);
    return ok;
}

std::u16string ProviderName(HCRYPTPROV prov) {
    DWORD size = 0;
    if (!CryptGetProvParam(prov, PP_NAME, nullptr, &size, 0)) return u"";
    std::string name(size, '\0');
    if (!CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name.data()), &size, 0))
        return u"";
    // PP_NAME is narrow text in the thread's ANSI code page.
    int n = MultiByteToWideChar(CP_THREAD_ACP, 0, name.c_str(), -1, nullptr, 0);
    if (n <= 1) return u"";
    std::u16string wide(size_t(n), u'\0');
    MultiByteToWideChar(CP_THREAD_ACP, 0, name.c_str(), -1, wide.data(), n);
    wide.resize(size_t(n - 1));
    return wide;
}

std::string Thumbprint(const std::vector<BYTE>& cert) {
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(kEncoding, cert.data(), DWORD(cert.size()));
    std::string t = ctx ? ThumbprintText(ctx) : "";
    CertFreeCertificateContext(ctx);
    return t;
}

// StoredCertificate: the certificate written into the container with the key of `spec`.
bool StoredCertificate(HCRYPTPROV prov, DWORD spec, std::vector<BYTE>* cert) {
    CryptKey key;
    if (!CryptGetUserKey(prov, spec, key.put())) return false;
    DWORD size = 0;
    if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &size, 0)) return false;
    cert->resize(size);
    if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, cert->data(), &size, 0)) return false;
    cert->resize(size);
    return true;
}

// NewKeyPair: a pair of `alg` in `prov`, on parameter set `paramset` (a dotted OID) when one
// is given, else on the provider's default for the pair.
bool NewKeyPair(HCRYPTPROV prov, ALG_ID alg, DWORD flags, const std::string& paramset,
                HCRYPTKEY* key, std::string* error) {
    if (!paramset.empty() && !CryptSetProvParam(prov, PP_KEY_PARAMSET,
                                                reinterpret_cast<const BYTE*>(paramset.c_str()), 0))
        return Failed(error, "setting the parameter set " + paramset);
    if (!CryptGenKey(prov, alg, flags, key)) {
        *key = 0;
        return Failed(error, "CryptGenKey");
    }
    return true;
}

// KindOfCertificate: the kind of the key a certificate carries, or null.
const CaKeyKind* KindOfCertificate(const std::vector<BYTE>& cert) {
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(kEncoding, cert.data(), DWORD(cert.size()));
    const CaKeyKind* kind = nullptr;
    if (ctx && ctx->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId)
        kind = CaKeyKindOfKeyOid(ctx->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
    CertFreeCertificateContext(ctx);
    return kind;
}

int Init(const CaKeyKind& kind, bool key_given, const std::string& paramset,
         const std::string& subject_text) {
    std::string error;
    CryptProv prov;
    bool existing =
        CryptAcquireContextW(prov.put(), kTestCaContainer, nullptr, PROV_GOST_2001_DH, 0);
    std::vector<BYTE> cert;
    if (existing && StoredCertificate(prov.get(), AT_SIGNATURE, &cert)) {
        const CaKeyKind* has = KindOfCertificate(cert);
        if (key_given && has != &kind) {
            std::fprintf(stderr, "morvell: the test CA exists already with a %s key; it keeps it\n",
                         has ? has->name : "other");
            return 1;
        }
        std::printf("%s\n", Thumbprint(cert).c_str());
        std::fprintf(stderr, "morvell: the test CA exists already\n");
        return 0;
    }
    if (!existing) {
        prov.release();
        if (!CryptAcquireContextW(prov.put(), kTestCaContainer, nullptr, PROV_GOST_2001_DH,
                                  CRYPT_NEWKEYSET)) {
            std::fprintf(stderr, "morvell: cannot create the CA container: %s\n",
                         ErrorText(GetLastError()).c_str());
            return 1;
        }
    }
    CryptKey key;
    // A pair left by an init that stopped before its certificate is taken up again when it is
    // of the kind asked for.
    if (CryptGetUserKey(prov.get(), AT_SIGNATURE, key.put())) {
        ALG_ID alg = 0;
        DWORD size = sizeof alg;
        if (!CryptGetKeyParam(key.get(), KP_ALGID, reinterpret_cast<BYTE*>(&alg), &size, 0) ||
            alg != PairAlgId(kind)) {
            std::fprintf(
                stderr,
                "morvell: the CA container %s holds a key of another kind and no certificate; "
                "give ca init that key's --key\n",
                platform::Utf8FromWide(kTestCaContainer).c_str());
            return 1;
        }
    } else if (!NewKeyPair(prov.get(), kind.signature_alg, kind.flags, paramset, key.put(),
                           &error)) {
        std::fprintf(stderr, "morvell: %s\n", error.c_str());
        return 1;
    }

    std::vector<BYTE> name;
    std::vector<uint64_t> spki_block;
    uint64_t serial = 0;
    BYTE id[20];
    if (!EncodeSubject(subject_text, &name, &error) ||
        !ExportKeyInfo(prov.get(), AT_SIGNATURE, &spki_block, &error) ||
        !NextSerial(&serial, &error)) {
        std::fprintf(stderr, "morvell: %s\n", error.c_str());
        return 1;
    }
    auto* spki = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(spki_block.data());
    if (!KeyId(prov.get(), spki, id)) {
        std::fprintf(stderr, "morvell: the key identifier cannot be computed\n");
        return 1;
    }
    Extensions ext;
    //   BasicConstraints ::= SEQUENCE { cA BOOLEAN TRUE }
    ext.Add(szOID_BASIC_CONSTRAINTS2, true, {0x30, 0x03, 0x01, 0x01, 0xff});
    ext.Add(szOID_KEY_USAGE, true, KeyUsageValue(0x06));  // keyCertSign, cRLSign
    ext.Add(szOID_SUBJECT_KEY_IDENTIFIER, false, SubjectKeyIdValue(id));
    std::vector<CERT_EXTENSION> extensions = ext.Array();
    std::vector<BYTE> serial_le = SerialBlob(serial);
    FILETIME now = Now();

    CERT_INFO info{};
    info.dwVersion = CERT_V3;
    info.SerialNumber = {DWORD(serial_le.size()), serial_le.data()};
    info.Issuer = {DWORD(name.size()), name.data()};
    info.Subject = info.Issuer;
    info.NotBefore = now;
    info.NotAfter = AddSeconds(now, 10LL * 365 * 86400);
    info.SubjectPublicKeyInfo = *spki;
    info.cExtension = DWORD(extensions.size());
    info.rgExtension = extensions.data();
    std::string thumbprint;
    if (!SignCertificate(prov.get(), kind.signature_oid, &info, &cert, &error) ||
        (!CryptSetKeyParam(key.get(), KP_CERTIFICATE, cert.data(), 0) &&
         !Failed(&error, "CryptSetKeyParam")) ||
        !AddToStore(u"ROOT", cert, nullptr, &thumbprint, &error)) {
        std::fprintf(stderr, "morvell: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", thumbprint.c_str());
    return 0;
}

int Enrol(const CaKeyKind& kind, const std::string& paramset, const std::string& container_text,
          const std::string& subject_text) {
    std::string error;
    TestCa ca;
    std::vector<BYTE> name;
    if (!OpenTestCa(&ca, &error) || !EncodeSubject(subject_text, &name, &error)) {
        std::fprintf(stderr, "morvell: %s\n", error.c_str());
        return 1;
    }
    std::u16string container = platform::WideFromUtf8(container_text);
    CryptProv prov;
    if (!CryptAcquireContextW(prov.put(), container.c_str(), nullptr, PROV_GOST_2001_DH,
                              CRYPT_NEWKEYSET)) {
        std::fprintf(stderr, "morvell: cannot create container %s: %s\n", container_text.c_str(),
                     ErrorText(GetLastError()).c_str());
        return 1;
    }
    CryptKey key;
    std::vector<uint64_t> spki_block;
    std::vector<BYTE> cert;
    bool ok = NewKeyPair(prov.get(), kind.exchange_alg, kind.flags, paramset, key.put(), &error);
    ok = ok && ExportKeyInfo(prov.get(), AT_KEYEXCHANGE, &spki_block, &error);
    ok = ok && IssueEndEntity(ca, name, reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(spki_block.data()),
                              &cert, &error);
    ok = ok && (CryptSetKeyParam(key.get(), KP_CERTIFICATE, cert.data(), 0) ||
                Failed(&error, "CryptSetKeyParam"));
    std::string thumbprint;
    if (ok) {
        std::u16string provider = ProviderName(prov.get());
        CRYPT_KEY_PROV_INFO kp{};
        kp.pwszContainerName = container.data();
        kp.pwszProvName = provider.empty() ? nullptr : provider.data();
        kp.dwProvType = PROV_GOST_2001_DH;
        kp.dwKeySpec = AT_KEYEXCHANGE;
        ok = AddToStore(u"MY", cert, &kp, &thumbprint, &error);
    }
    if (!ok) {
        // Leave no half-made container behind.
        key.reset();
        prov.reset();
        HCRYPTPROV gone = 0;
        CryptAcquireContextW(&gone, container.c_str(), nullptr, PROV_GOST_2001_DH,
                             CRYPT_DELETEKEYSET);
        std::fprintf(stderr, "morvell: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", thumbprint.c_str());
    return 0;
}

int Usage(const char* why) {
    std::fprintf(
        stderr,
        "morvell: %s\n"
        "usage: morvell ca init [--key KEY] [--paramset SET] [--subject DN]\n"
        "       morvell ca enrol [--key KEY] [--paramset SET] --container NAME --subject DN\n"
        "       morvell ca issue REQUEST\n"
        "       morvell ca revoke THUMBPRINT\n"
        "       morvell ca crl\n"
        "       morvell ca tsa [--key KEY] [--subject DN]\n"
        "  KEY: gost2012-256 (the default), gost2012-512 or gost2001\n"
        "  SET: A, B, C, XA, XB (gost2001, gost2012-256), TCA, TCB, TCC, TCD (gost2012-256),\n"
        "       A, B, C (gost2012-512), or the set's dotted OID\n"
        "  DN: \"CN=…,O=…,C=RU\" in UTF-8\n",
        why);
    return 2;
}

}  // namespace

CaLock::CaLock(const char* what, std::string* error) {
    const std::string path = platform::ProfilePath("ca.lock");
    int fd =
        path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) *error = std::string("cannot lock the CA's ") + what;
    fd_ = fd;
}

CaLock::~CaLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

TestCa::~TestCa() {
    if (prov) CryptReleaseContext(prov, 0);
}

bool OpenTestCa(TestCa* ca, std::string* error) {
    if (!CryptAcquireContextW(&ca->prov, kTestCaContainer, nullptr, PROV_GOST_2001_DH, 0)) {
        const DWORD err = GetLastError();
        // Only a missing container means there is no CA (the provider says NTE_KEYSET_NOT_DEF;
        // NTE_BAD_KEYSET is the other spelling providers use); anything else is said as it is.
        *error = err == DWORD(NTE_KEYSET_NOT_DEF) || err == DWORD(NTE_BAD_KEYSET)
                     ? "there is no test CA in this profile (morvell ca init)"
                     : "the test CA cannot be opened: " + ErrorText(err);
        return false;
    }
    if (!StoredCertificate(ca->prov, AT_SIGNATURE, &ca->cert)) {
        *error = "there is no test CA in this profile (morvell ca init)";
        return false;
    }
    ca->kind = KindOfCertificate(ca->cert);
    if (ca->kind == nullptr) {
        *error = "the test CA's certificate carries a key of no kind it signs with";
        return false;
    }
    ca->signature_oid = ca->kind->signature_oid;
    return true;
}

const CaKeyKind* FindCaKeyKind(const std::string& name) {
    for (const CaKeyKind& k : kKinds)
        if (name == k.name) return &k;
    return nullptr;
}

const CaKeyKind* CaKeyKindOfKeyOid(const std::string& oid) {
    for (const CaKeyKind& k : kKinds)
        if (oid == k.key_oid) return &k;
    // 1.2.643.2.2.98 also names a 2001 key.
    return oid == szOID_CP_DH_EL ? &kKinds[0] : nullptr;
}

bool CaParamSet(const CaKeyKind& kind, const std::string& name, std::string* oid) {
    const std::string upper = Upper(name);
    for (const ParamSetName* p : Sets(kind))
        if (upper == p->name || name == p->oid) {
            *oid = p->oid;
            return true;
        }
    return false;
}

namespace {

// Issue: a certificate of the CA's for `subject` and `spki` with key usage `key_usage` and the
// extended key usages `ekus`.
bool Issue(TestCa& ca, const std::vector<BYTE>& subject, const CERT_PUBLIC_KEY_INFO* spki,
           BYTE key_usage, std::vector<char*> ekus, bool eku_critical, std::vector<BYTE>* cert,
           std::string* error) {
    PCCERT_CONTEXT issuer =
        CertCreateCertificateContext(kEncoding, ca.cert.data(), DWORD(ca.cert.size()));
    if (issuer == nullptr) return Failed(error, "the CA certificate");
    BYTE ca_id[20], id[20];
    uint64_t serial = 0;
    bool ok =
        KeyId(ca.prov, &issuer->pCertInfo->SubjectPublicKeyInfo, ca_id) && KeyId(ca.prov, spki, id);
    if (!ok) *error = "the key identifiers cannot be computed";
    ok = ok && NextSerial(&serial, error);
    if (ok) {
        Extensions ext;
        ext.Add(szOID_KEY_USAGE, true, KeyUsageValue(key_usage));
        CERT_ENHKEY_USAGE eku{DWORD(ekus.size()), ekus.data()};
        std::vector<BYTE> eku_der;
        ok = Encode(X509_ENHANCED_KEY_USAGE, &eku, &eku_der) || Failed(error, "CryptEncodeObject");
        ext.Add(szOID_ENHANCED_KEY_USAGE, eku_critical, eku_der);
        ext.Add(szOID_AUTHORITY_KEY_IDENTIFIER2, false, AuthorityKeyIdValue(ca_id));
        ext.Add(szOID_SUBJECT_KEY_IDENTIFIER, false, SubjectKeyIdValue(id));
        std::vector<CERT_EXTENSION> extensions = ext.Array();
        std::vector<BYTE> serial_le = SerialBlob(serial);
        std::vector<BYTE> name = subject;
        FILETIME now = Now();
        CERT_INFO info{};
        info.dwVersion = CERT_V3;
        info.SerialNumber = {DWORD(serial_le.size()), serial_le.data()};
        info.Issuer = issuer->pCertInfo->Subject;
        info.NotBefore = now;
        info.NotAfter = AddSeconds(now, 365LL * 86400);
        info.Subject = {DWORD(name.size()), name.data()};
        info.SubjectPublicKeyInfo = *spki;
        info.cExtension = DWORD(extensions.size());
        info.rgExtension = extensions.data();
        ok = ok && SignCertificate(ca.prov, ca.signature_oid, &info, cert, error);
    }
    CertFreeCertificateContext(issuer);
    return ok;
}

}  // namespace

bool IssueEndEntity(TestCa& ca, const std::vector<BYTE>& subject, const CERT_PUBLIC_KEY_INFO* spki,
                    std::vector<BYTE>* cert, std::string* error) {
    // digitalSignature, keyEncipherment, dataEncipherment; emailProtection, clientAuth
    return Issue(ca, subject, spki, 0xB0,
                 {const_cast<char*>(szOID_PKIX_KP_EMAIL_PROTECTION),
                  const_cast<char*>(szOID_PKIX_KP_CLIENT_AUTH)},
                 false, cert, error);
}

bool IssueTimeStamping(TestCa& ca, const std::vector<BYTE>& subject,
                       const CERT_PUBLIC_KEY_INFO* spki, std::vector<BYTE>* cert,
                       std::string* error) {
    // digitalSignature, nonRepudiation; timeStamping alone and critical (RFC 3161 2.3)
    return Issue(ca, subject, spki, 0xC0, {const_cast<char*>(szOID_PKIX_KP_TIMESTAMP_SIGNING)},
                 true, cert, error);
}

bool EncodeSubject(const std::string& text, std::vector<BYTE>* name, std::string* error) {
    struct Attr {
        const char* key;
        const char* oid;
        DWORD type;
    };
    static const Attr kAttrs[] = {
        {"CN", szOID_COMMON_NAME, CERT_RDN_UTF8_STRING},
        {"O", szOID_ORGANIZATION_NAME, CERT_RDN_UTF8_STRING},
        {"OU", szOID_ORGANIZATIONAL_UNIT_NAME, CERT_RDN_UTF8_STRING},
        {"L", szOID_LOCALITY_NAME, CERT_RDN_UTF8_STRING},
        {"ST", szOID_STATE_OR_PROVINCE_NAME, CERT_RDN_UTF8_STRING},
        {"STREET", szOID_STREET_ADDRESS, CERT_RDN_UTF8_STRING},
        {"T", szOID_TITLE, CERT_RDN_UTF8_STRING},
        {"SN", szOID_SUR_NAME, CERT_RDN_UTF8_STRING},
        {"G", szOID_GIVEN_NAME, CERT_RDN_UTF8_STRING},
        {"C", szOID_COUNTRY_NAME, CERT_RDN_PRINTABLE_STRING},
        {"E", szOID_RSA_emailAddr, CERT_RDN_IA5_STRING},
    };
    // Split at unescaped commas; "\," and "\\" stand for themselves.
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size())
            parts.back() += text[++i];
        else if (text[i] == ',')
            parts.emplace_back();
        else
            parts.back() += text[i];
    }
    std::vector<std::u16string> values;
    std::vector<CERT_RDN_ATTR> attrs;
    values.reserve(parts.size());
    for (std::string& p : parts) {
        size_t b = p.find_first_not_of(' '), e = p.find_last_not_of(' ');
        p = b == std::string::npos ? "" : p.substr(b, e - b + 1);
        size_t eq = p.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == p.size()) {
            *error = "the subject \"" + text + "\" is not KEY=VALUE,…";
            return false;
        }
        std::string k = p.substr(0, eq);
        while (!k.empty() && k.back() == ' ') k.pop_back();
        for (char& c : k) c = char(std::toupper((unsigned char)c));
        const Attr* a = nullptr;
        for (const Attr& x : kAttrs)
            if (k == x.key) a = &x;
        if (a == nullptr) {
            *error = "unknown subject attribute " + k;
            return false;
        }
        std::string v = p.substr(eq + 1);
        v.erase(0, v.find_first_not_of(' '));
        values.push_back(platform::WideFromUtf8(v));
        CERT_RDN_ATTR attr{};
        attr.pszObjId = const_cast<LPSTR>(a->oid);
        attr.dwValueType = a->type;
        attrs.push_back(attr);
    }
    for (size_t i = 0; i < attrs.size(); ++i)
        attrs[i].Value = {DWORD(values[i].size() * 2), reinterpret_cast<BYTE*>(values[i].data())};
    std::vector<CERT_RDN> rdns(attrs.size());
    for (size_t i = 0; i < attrs.size(); ++i) rdns[i] = {1, &attrs[i]};
    CERT_NAME_INFO info{DWORD(rdns.size()), rdns.data()};
    if (!Encode(X509_UNICODE_NAME, &info, name)) {
        *error = "the subject \"" + text + "\" cannot be encoded: " + ErrorText(GetLastError());
        return false;
    }
    return true;
}

int RunCa(int argc, char** argv) {
    if (argc < 1) return Usage("ca needs a command");
    std::string cmd = argv[0];
    if (cmd == "issue") return CaIssue(argc, argv);
    if (cmd == "revoke") return CaRevoke(argc, argv);
    if (cmd == "crl") return CaCrl(argc, argv);
    if (cmd == "tsa") return CaTsa(argc, argv);
    std::string subject, container, key_name, paramset_name;
    bool key_given = false, paramset_given = false;
    for (int i = 1; i < argc; i += 2) {
        std::string opt = argv[i];
        if (i + 1 >= argc) return Usage((opt + " needs a value").c_str());
        if (opt == "--subject")
            subject = argv[i + 1];
        else if (opt == "--container")
            container = argv[i + 1];
        else if (opt == "--key")
            key_name = argv[i + 1], key_given = true;
        else if (opt == "--paramset")
            paramset_name = argv[i + 1], paramset_given = true;
        else
            return Usage(("unknown option " + opt).c_str());
    }
    if (cmd != "init" && cmd != "enrol") return Usage(("unknown ca command " + cmd).c_str());
    const CaKeyKind* kind = FindCaKeyKind(key_given ? key_name : kDefaultCaKey);
    if (kind == nullptr)
        return Usage(
            ("unknown --key " + key_name + ": gost2012-256, gost2012-512 or gost2001").c_str());
    std::string paramset;
    if (paramset_given && !CaParamSet(*kind, paramset_name, &paramset))
        return Usage(("--paramset " + paramset_name + " is not a parameter set of " + kind->name +
                      " keys (" + SetNames(*kind) + ", or the set's OID)")
                         .c_str());
    if (cmd == "init") {
        if (!container.empty()) return Usage("init takes no --container");
        return Init(*kind, key_given, paramset, subject.empty() ? kDefaultCaSubject : subject);
    }
    if (container.empty() || subject.empty()) return Usage("enrol needs --container and --subject");
    return Enrol(*kind, paramset, container, subject);
}

}  // namespace morvell
