// profile_check.cpp
#include "profile_check.h"

#include <sqlite3.h>
#include <wincrypt_msg.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace morvell::reliability {

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The rows a pragma returns, as text; an error becomes one row naming it.
std::vector<std::string> PragmaRows(sqlite3* db, const char* sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        rows.push_back(std::string("cannot prepare: ") + sqlite3_errmsg(db));
        return rows;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char* t = sqlite3_column_text(st, i);
            if (i) row += " | ";
            row += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        rows.push_back(row);
    }
    if (rc != SQLITE_DONE) rows.push_back(std::string("step failed: ") + sqlite3_errmsg(db));
    sqlite3_finalize(st);
    return rows;
}

struct Prov {
    HCRYPTPROV h = 0;
    ~Prov() {
        if (h) CryptReleaseContext(h, 0);
    }
};
struct Key {
    HCRYPTKEY h = 0;
    ~Key() {
        if (h) CryptDestroyKey(h);
    }
};
struct Hash {
    HCRYPTHASH h = 0;
    ~Hash() {
        if (h) CryptDestroyHash(h);
    }
};

std::string Hex(DWORD v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", (unsigned)v);
    return buf;
}

std::string Failed(const std::string& what) { return what + " failed: " + Hex(GetLastError()); }

bool HashText(HCRYPTPROV prov, const std::string& text, Hash* hash) {
    return CryptCreateHash(prov, CALG_GR3411, 0, 0, &hash->h) &&
           CryptHashData(hash->h, reinterpret_cast<const BYTE*>(text.data()), DWORD(text.size()),
                         0);
}

// KeyPairProblem: the pair under `spec` signs, and verifies under its exported public key.
std::string KeyPairProblem(HCRYPTPROV prov, HCRYPTKEY key, DWORD spec, const std::string& name) {
    const std::string text = "kill and concurrency check of " + name;
    Hash hash;
    if (!HashText(prov, text, &hash)) return Failed("hashing");
    BYTE sig[128];
    DWORD sig_size = sizeof sig;
    if (!CryptSignHashW(hash.h, spec, nullptr, 0, sig, &sig_size)) return Failed("CryptSignHashW");

    DWORD info_size = 0;
    if (!CryptExportPublicKeyInfo(prov, spec, kEncoding, nullptr, &info_size))
        return Failed("CryptExportPublicKeyInfo");
    std::vector<uint64_t> block(info_size / 8 + 1);
    auto* info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(block.data());
    if (!CryptExportPublicKeyInfo(prov, spec, kEncoding, info, &info_size))
        return Failed("CryptExportPublicKeyInfo");

    Prov verifier;
    if (!CryptAcquireContextW(&verifier.h, nullptr, nullptr, PROV_GOST_2001_DH,
                              CRYPT_VERIFYCONTEXT))
        return Failed("a verification context");
    Key pub;
    if (!CryptImportPublicKeyInfo(verifier.h, kEncoding, info, &pub.h))
        return Failed("CryptImportPublicKeyInfo");
    Hash again;
    if (!HashText(verifier.h, text, &again)) return Failed("hashing");
    if (!CryptVerifySignatureW(again.h, sig, sig_size, pub.h, nullptr, 0))
        return Failed("the signature of key spec " + std::to_string(spec) + " verifying");
    // One changed byte must not verify: the check above is a real verification.
    sig[5] ^= 0x40;
    Hash third;
    if (!HashText(verifier.h, text, &third)) return Failed("hashing");
    if (CryptVerifySignatureW(third.h, sig, sig_size, pub.h, nullptr, 0))
        return "a corrupted signature verifies";

    DWORD cert_size = 0;
    if (CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &cert_size, 0)) {
        std::vector<BYTE> der(cert_size);
        if (!CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &cert_size, 0))
            return Failed("reading the container's certificate");
        PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, der.data(), cert_size);
        if (cert == nullptr) return "the container's certificate does not decode";
        bool same = CertComparePublicKeyInfo(kEncoding, info,
                                             &cert->pCertInfo->SubjectPublicKeyInfo) != FALSE;
        CertFreeCertificateContext(cert);
        if (!same) return "the container's certificate is for another key";
    }
    return "";
}

}  // namespace

std::string DatabaseProblems(const std::string& profile_dir) {
    std::string problems;
    for (const char* name : {"registry.db", "certstore.db", "keys.db"}) {
        std::string path = profile_dir + "/" + name;
        if (!std::filesystem::exists(path)) continue;
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        if (rc != SQLITE_OK) {
            problems += std::string(name) + ": cannot open: " + sqlite3_errstr(rc) + "\n";
            sqlite3_close(db);
            continue;
        }
        sqlite3_busy_timeout(db, 10000);
        std::vector<std::string> integrity = PragmaRows(db, "PRAGMA integrity_check");
        if (integrity != std::vector<std::string>{"ok"})
            for (const std::string& row : integrity)
                problems += std::string(name) + ": integrity_check: " + row + "\n";
        for (const std::string& row : PragmaRows(db, "PRAGMA foreign_key_check"))
            problems += std::string(name) + ": foreign_key_check: " + row + "\n";
        sqlite3_close(db);
    }
    return problems;
}

std::vector<std::string> ContainerNames(std::string* error) {
    std::vector<std::string> names = test::EnumeratedContainers(error);
    for (std::string& full : names) {
        size_t slash = full.rfind('\\');
        if (slash != std::string::npos) full = full.substr(slash + 1);
    }
    return names;
}

std::string ContainerProblem(const std::string& name) {
    std::u16string wide(name.begin(), name.end());
    Prov prov;
    if (!CryptAcquireContextW(&prov.h, wide.c_str(), nullptr, PROV_GOST_2001_DH, 0))
        return Failed("opening container " + name);
    int keys = 0;
    for (DWORD spec : {DWORD(AT_KEYEXCHANGE), DWORD(AT_SIGNATURE)}) {
        Key key;
        if (!CryptGetUserKey(prov.h, spec, &key.h)) {
            if (GetLastError() != DWORD(NTE_NO_KEY))
                return Failed("CryptGetUserKey(" + std::to_string(spec) + ") of " + name);
            continue;
        }
        ++keys;
        std::string problem = KeyPairProblem(prov.h, key.h, spec, name);
        if (!problem.empty()) return name + ": " + problem;
    }
    if (keys == 0) return "container " + name + " holds no key";
    return "";
}

std::vector<StoreEntry> StoreEntries(const char16_t* store_name, std::string* error) {
    std::vector<StoreEntry> entries;
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store_name);
    if (store == nullptr) {
        *error = Failed("CertOpenStore");
        return entries;
    }
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        StoreEntry e;
        e.der.assign(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
        e.thumbprint = Thumbprint(std::string(e.der.begin(), e.der.end()));
        DWORD size = 0;
        if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
            std::vector<uint64_t> block(size / 8 + 1);
            if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, block.data(),
                                                  &size)) {
                auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(block.data());
                e.has_key_info = true;
                if (info->pwszContainerName)
                    for (const char16_t* p = info->pwszContainerName; *p; ++p)
                        e.container += char(*p);
                e.keyspec = info->dwKeySpec;
            }
        }
        entries.push_back(std::move(e));
    }
    if (GetLastError() != DWORD(CRYPT_E_NOT_FOUND) && GetLastError() != ERROR_NO_MORE_FILES)
        *error = Failed("CertEnumCertificatesInStore");
    CertCloseStore(store, 0);
    return entries;
}

std::string EntryProblem(const StoreEntry& entry) {
    if (!entry.has_key_info) return entry.thumbprint + " has no key-provider property";
    std::u16string wide(entry.container.begin(), entry.container.end());
    Prov prov;
    if (!CryptAcquireContextW(&prov.h, wide.c_str(), nullptr, PROV_GOST_2001_DH, 0))
        return Failed(entry.thumbprint + ": opening its container " + entry.container);
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(prov.h, entry.keyspec, kEncoding, nullptr, &size))
        return Failed(entry.thumbprint + ": the key of its container " + entry.container);
    std::vector<uint64_t> block(size / 8 + 1);
    auto* info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(block.data());
    if (!CryptExportPublicKeyInfo(prov.h, entry.keyspec, kEncoding, info, &size))
        return Failed(entry.thumbprint + ": the key of its container " + entry.container);
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(kEncoding, entry.der.data(), DWORD(entry.der.size()));
    if (cert == nullptr) return entry.thumbprint + " does not decode";
    bool same =
        CertComparePublicKeyInfo(kEncoding, info, &cert->pCertInfo->SubjectPublicKeyInfo) != FALSE;
    CertFreeCertificateContext(cert);
    if (!same) return entry.thumbprint + ": container " + entry.container + " holds another key";
    return "";
}

std::string Thumbprint(const std::string& der) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(
        kEncoding, reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()));
    if (cert == nullptr) return "";
    BYTE hash[20];
    DWORD size = sizeof hash;
    std::string out;
    if (CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &size)) {
        char buf[3];
        for (DWORD i = 0; i < size; ++i) {
            std::snprintf(buf, sizeof buf, "%02x", hash[i]);
            out += buf;
        }
    }
    CertFreeCertificateContext(cert);
    return out;
}

std::string RequestDescription(const std::string& container) {
    std::string xml = test::ReadFile(std::string(REQUEST_FIXTURES) + "/sample.xml");
    const std::string tag = "<ContainerName>morvell-sample</ContainerName>";
    size_t at = xml.find(tag);
    if (at == std::string::npos) return "";
    return xml.replace(at, tag.size(), "<ContainerName>" + container + "</ContainerName>");
}

std::string SignThroughControl(const std::string& thumbprint, const std::string& work_dir,
                               const std::map<std::string, std::string>& env) {
    const std::string text = "Подпись после сбоя: " + thumbprint;
    std::string text_file = work_dir + "/text-" + thumbprint + ".b64";
    test::WriteFile(text_file, test::ReferenceBase64Encode(text));
    test::CommandResult sig = test::Run({test::MorvellBinary(), "call", "SignUTF8TextMsg",
                                         "@" + text_file, thumbprint, "--bool", "0"},
                                        env);
    if (sig.status != 0 || sig.out.empty())
        return "SignUTF8TextMsg with " + thumbprint + ": " + Describe(sig);
    std::string sig_file = work_dir + "/sig-" + thumbprint + ".b64";
    test::WriteFile(sig_file, sig.out);
    test::CommandResult check =
        test::Run({test::MorvellBinary(), "call", "CheckSignature", "@" + sig_file}, env);
    std::remove(text_file.c_str());
    std::remove(sig_file.c_str());
    if (check.status != 0 || !VerifiedContent(check.out, text))
        return "CheckSignature of the message signed with " + thumbprint + ": " + Describe(check);
    return "";
}

bool VerifiedContent(const std::string& report, const std::string& text) {
    size_t c0 = report.find("<Content>"), c1 = report.find("</Content>");
    return report.find("<Valid>true</Valid>") != std::string::npos && c0 != std::string::npos &&
           c1 != std::string::npos && c1 > c0 &&
           test::ReferenceBase64Decode(std::string_view(report).substr(c0 + 9, c1 - c0 - 9)) ==
               text;
}

std::string BusyText(const std::string& output, bool data) {
    std::string lower = output;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    static const std::vector<std::string> kPhrases = {"database is locked", "is locked",
                                                      "sqlite_busy", "error_busy"};
    static const std::vector<std::string> kWords = {"locked", "busy", "0x000000aa", "800700aa"};
    for (const auto* list : {&kPhrases, &kWords}) {
        if (data && list == &kWords) break;
        for (const std::string& needle : *list) {
            size_t at = lower.find(needle);
            if (at != std::string::npos) return output.substr(at, 80);
        }
    }
    return "";
}

std::string Describe(const test::CommandResult& r) {
    return "status " + std::to_string(r.status) + "\n--- stdout ---\n" + r.out.substr(0, 2000) +
           "\n--- stderr ---\n" + r.err.substr(0, 2000);
}

}  // namespace morvell::reliability
