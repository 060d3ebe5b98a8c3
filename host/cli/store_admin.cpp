// store_admin.cpp — listing, importing, exporting and deleting certificates of a system store.
#include "store_admin.h"

#include "cli_ui.h"
#include "container_admin.h"
#include "error_text.h"

#include <wincrypt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <platform_host.h>

#include <common/Base64.h>

namespace morvell {

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// OpenSystemStore: an existing store only, so that a mistyped name never creates one.
HCERTSTORE OpenSystemStore(const std::string& name) {
    std::u16string wide = platform::WideFromUtf8(name);
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                         CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG,
                         wide.c_str());
}

std::string SubjectLine(PCCERT_CONTEXT cert) { return NameText(cert->pCertInfo->Subject); }

bool ParseThumbprint(const std::string& text, BYTE out[20]) {
    if (text.size() != 40) return false;
    for (int i = 0; i < 20; ++i) {
        unsigned v = 0;
        if (std::sscanf(text.substr(2 * i, 2).c_str(), "%2x", &v) != 1) return false;
        out[i] = (BYTE)v;
    }
    return true;
}

// FindByThumbprint: the store's certificate with that SHA-1, or NULL.
PCCERT_CONTEXT FindByThumbprint(HCERTSTORE store, const std::string& thumbprint) {
    BYTE hash[20];
    if (!ParseThumbprint(thumbprint, hash)) return nullptr;
    CRYPT_HASH_BLOB blob{20, hash};
    return CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
}

bool DecodeBase64(const std::string& text, std::vector<uint8_t>* out) {
    int capacity = (int)text.size();
    out->resize(text.size() + 1);
    if (!Base64Decode(text.data(), (int)text.size(), out->data(), &capacity)) return false;
    out->resize(capacity);
    return true;
}

}  // namespace

int CheckStoreName(const std::string& store_name) {
    HCERTSTORE store = OpenSystemStore(store_name);
    if (store != nullptr) {
        CertCloseStore(store, 0);
        return 0;
    }
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == DWORD(E_INVALIDARG)) {
        std::fprintf(stderr,
                     "morvell: there is no store \"%s\": the stores are MY, CA and ROOT (in any "
                     "case), and any other the control has opened in this profile\n",
                     store_name.c_str());
        return 2;
    }
    std::fprintf(stderr, "morvell: store %s cannot be opened: %s\n", store_name.c_str(),
                 ErrorText(err).c_str());
    return 1;
}

std::string ThumbprintText(const void* cert_context) {
    auto cert = static_cast<PCCERT_CONTEXT>(cert_context);
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &size)) return "";
    std::string out;
    char buf[3];
    for (DWORD i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", hash[i]);
        out += buf;
    }
    return out;
}

bool DecodeCertificateFile(const std::string& contents, std::vector<uint8_t>* der) {
    static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
    static const std::string kEnd = "-----END CERTIFICATE-----";
    std::vector<uint8_t> candidate;
    size_t begin = contents.find(kBegin);
    if (begin != std::string::npos) {
        size_t body = begin + kBegin.size();
        size_t end = contents.find(kEnd, body);
        if (end == std::string::npos) return false;
        if (!DecodeBase64(contents.substr(body, end - body), &candidate)) return false;
    } else if (!contents.empty() && (unsigned char)contents[0] == 0x30) {
        candidate.assign(contents.begin(), contents.end());
    } else if (!DecodeBase64(contents, &candidate)) {
        return false;
    }
    PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, candidate.data(),
                                                       (DWORD)candidate.size());
    if (cert == nullptr) return false;
    CertFreeCertificateContext(cert);
    *der = std::move(candidate);
    return true;
}

int StoreList(const std::string& store_name) {
    HCERTSTORE store = OpenSystemStore(store_name);
    if (store == nullptr) {
        std::fprintf(stderr, "morvell: store %s cannot be opened: %s\n", store_name.c_str(),
                     ErrorText(GetLastError()).c_str());
        return 1;
    }
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr)
        std::printf("%s %s%s\n", ThumbprintText(cert).c_str(), SubjectLine(cert).c_str(),
                    PinMarker(cert).c_str());
    CertCloseStore(store, 0);
    return 0;
}

int StoreImport(const std::string& store_name, const std::string& file, const KeyProvider& key) {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "morvell: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
        return 1;
    }
    std::string contents;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) contents.append(buf, n);
    std::fclose(f);

    std::vector<uint8_t> der;
    if (!DecodeCertificateFile(contents, &der)) {
        std::fprintf(stderr, "morvell: %s holds no certificate (DER, PEM or Base64)\n",
                     file.c_str());
        return 1;
    }
    PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, der.data(), (DWORD)der.size());
    if (!key.container.empty()) {
        std::u16string container = platform::WideFromUtf8(key.container);
        std::u16string provider = platform::WideFromUtf8(key.provider);
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = container.data();
        info.pwszProvName = key.provider.empty() ? nullptr : provider.data();
        info.dwProvType = key.type;
        info.dwKeySpec = key.keyspec;
        if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
            // The certificate is in memory here: no profile file is involved.
            std::fprintf(stderr, "morvell: the key-provider property cannot be set: %s\n",
                         ErrorText(GetLastError(), ErrorCause::kOther).c_str());
            CertFreeCertificateContext(cert);
            return 1;
        }
    }
    HCERTSTORE store = OpenSystemStore(store_name);
    if (store == nullptr) {
        std::fprintf(stderr, "morvell: store %s cannot be opened: %s\n", store_name.c_str(),
                     ErrorText(GetLastError()).c_str());
        CertFreeCertificateContext(cert);
        return 1;
    }
    BOOL added = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING,
                                                  nullptr);
    DWORD err = GetLastError();
    std::string thumb = ThumbprintText(cert);
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    if (!added) {
        std::fprintf(stderr, "morvell: the certificate cannot be added: %s\n",
                     ErrorText(err).c_str());
        return 1;
    }
    std::printf("%s\n", thumb.c_str());
    return 0;
}

int StoreExport(const std::string& store_name, const std::string& thumbprint) {
    HCERTSTORE store = OpenSystemStore(store_name);
    if (store == nullptr) {
        std::fprintf(stderr, "morvell: store %s cannot be opened: %s\n", store_name.c_str(),
                     ErrorText(GetLastError()).c_str());
        return 1;
    }
    PCCERT_CONTEXT cert = FindByThumbprint(store, thumbprint);
    int status = 1;
    if (cert == nullptr) {
        std::fprintf(stderr,
                     "morvell: no certificate %s in %s (morvell store list %s shows its "
                     "thumbprints)\n",
                     thumbprint.c_str(), store_name.c_str(), store_name.c_str());
    } else {
        int capacity = Base64RequiredLength((int)cert->cbCertEncoded);
        std::unique_ptr<char[]> text(new char[capacity]);
        if (Base64Encode(cert->pbCertEncoded, (int)cert->cbCertEncoded, text.get(), &capacity)) {
            // The control's own layout, nothing added: the bytes GetCertificateByThumbprint gives.
            std::fwrite(text.get(), 1, capacity, stdout);
            status = 0;
        }
        CertFreeCertificateContext(cert);
    }
    CertCloseStore(store, 0);
    return status;
}

int StoreDelete(const std::string& store_name, const std::string& thumbprint) {
    HCERTSTORE store = OpenSystemStore(store_name);
    if (store == nullptr) {
        std::fprintf(stderr, "morvell: store %s cannot be opened: %s\n", store_name.c_str(),
                     ErrorText(GetLastError()).c_str());
        return 1;
    }
    PCCERT_CONTEXT cert = FindByThumbprint(store, thumbprint);
    int status = 1;
    if (cert == nullptr) {
        std::fprintf(stderr,
                     "morvell: no certificate %s in %s (morvell store list %s shows its "
                     "thumbprints)\n",
                     thumbprint.c_str(), store_name.c_str(), store_name.c_str());
    } else if (!CertDeleteCertificateFromStore(cert)) {
        std::fprintf(stderr, "morvell: the certificate cannot be deleted: %s\n",
                     ErrorText(GetLastError()).c_str());
    } else {
        status = 0;
    }
    CertCloseStore(store, 0);
    return status;
}

}  // namespace morvell
