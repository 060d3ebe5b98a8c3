// store_admin.cpp — listing, importing, exporting and deleting certificates of a system store.
#include "store_admin.h"

#include "cli_ui.h"
#include "container_admin.h"
#include "error_text.h"
#include "input_files.h"
#include "key_import.h"

#include <wincrypt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include <platform_host.h>

#include <common/Base64.h>
#include <common/Handles.h>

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

const off_t kMaxKeyFile = 1 << 20;

bool ReadWholeFile(const std::string& path, std::string* contents) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    // Sized once, so that no copy of a key is left behind by the string growing.
    struct stat st {};
    if (::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        st.st_size <= kMaxKeyFile)
        contents->reserve(size_t(st.st_size));
    char buf[65536];
    size_t n;
    bool ok = true;
    while (ok && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        contents->append(buf, n);
        // No key, password or PIN file is this long: it is not one.
        if (contents->size() > size_t(kMaxKeyFile)) {
            errno = EFBIG;
            ok = false;
        }
    }
    ok = ok && !std::ferror(f);
    const int err = errno;
    std::fclose(f);
    SecureZeroMemory(buf, sizeof buf);
    if (!ok) {
        SecureZeroMemory(contents->data(), contents->size());
        contents->clear();
        errno = err;
    }
    return ok;
}

// FirstLine: a password or PIN file's first line, without its line end; prints why not.
bool FirstLine(const std::string& path, const char* what, SecretBytes* out) {
    std::string contents;
    if (!ReadWholeFile(path, &contents)) {
        std::fprintf(stderr, "morvell: cannot read the %s file %s: %s\n", what, path.c_str(),
                     std::strerror(errno));
        SecureZeroMemory(contents.data(), contents.size());
        return false;
    }
    size_t end = contents.find('\n');
    if (end == std::string::npos) end = contents.size();
    if (end > 0 && contents[end - 1] == '\r') --end;
    out->Assign(reinterpret_cast<const uint8_t*>(contents.data()), end);
    SecureZeroMemory(contents.data(), contents.size());
    return true;
}

// AskPassword: the key file's password from the terminal (no echo), else stdin's first line.
bool AskPassword(const std::string& file, SecretBytes* out) {
    const int tty = OpenTerminal();
    PinLine line;
    PinRead got = ReadPin(tty, "Password for " + file + ": ", &line);
    if (tty >= 0) ::close(tty);
    if (got == PinRead::kTooLong) {
        std::fprintf(stderr, "morvell: a password is at most %d bytes\n", PLATFORM_PIN_MAX);
        return false;
    }
    if (got != PinRead::kOk) {
        std::fprintf(stderr,
                     "morvell: %s is protected by a password and none was given (type it on "
                     "the terminal, or give --password-file FILE)\n",
                     file.c_str());
        return false;
    }
    out->Assign(reinterpret_cast<const uint8_t*>(line.text), std::strlen(line.text));
    return true;
}

void DeleteContainer(const std::u16string& container, const KeyProvider& key) {
    std::u16string provider = platform::WideFromUtf8(key.provider);
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, container.c_str(),
                         key.provider.empty() ? nullptr : provider.c_str(), key.type,
                         CRYPT_DELETEKEYSET);
}

std::u16string ProviderNameOf(HCRYPTPROV prov) {
    DWORD size = 0;
    if (!CryptGetProvParam(prov, PP_NAME, nullptr, &size, 0) || size == 0) return u"";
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

// ImportKeyPair: the key of key.key_file into the new container key.container, checked
// against the certificate's public key, with the certificate written into the container.
// On any failure nothing is left: the container is deleted (unless it existed before).
bool ImportKeyPair(PCCERT_CONTEXT cert, const KeyProvider& key, std::u16string* provider_name) {
    std::string contents;
    if (!ReadWholeFile(key.key_file, &contents)) {
        std::fprintf(stderr, "morvell: cannot read %s: %s\n", key.key_file.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::vector<uint8_t> der;
    const KeyFileKind kind = DetectKeyFile(contents, &der);
    SecureZeroMemory(contents.data(), contents.size());
    struct Wiped {
        std::vector<uint8_t>* v;
        ~Wiped() {
            if (!v->empty()) SecureZeroMemory(v->data(), v->size());
        }
    } wiped{&der};
    if (kind == KeyFileKind::kNone) {
        std::fprintf(stderr,
                     "morvell: %s holds no private key this command reads (PKCS#8 as PEM or "
                     "DER, or PKCS#12)\n",
                     key.key_file.c_str());
        return false;
    }
    SecretBytes password;
    if (kind != KeyFileKind::kPkcs8) {
        if (!key.password_file.empty() ? !FirstLine(key.password_file, "password", &password)
                                       : !AskPassword(key.key_file, &password))
            return false;
    }
    GostPrivateKey parsed;
    std::string detail;
    const KeyReadError read = ReadKeyFile(kind, der, password, &parsed, &detail);
    password.Wipe();
    if (read != KeyReadError::kOk) {
        std::fprintf(stderr, "morvell: the key in %s cannot be used: %s\n", key.key_file.c_str(),
                     detail.c_str());
        return false;
    }
    SecretBytes pin;
    if (!key.pin_file.empty() && !FirstLine(key.pin_file, "PIN", &pin)) return false;
    if (pin.size() > PLATFORM_PIN_MAX) {
        std::fprintf(stderr, "morvell: a PIN is at most %d bytes\n", PLATFORM_PIN_MAX);
        return false;
    }
    SecretBytes blob;
    if (!PrivateKeyBlob(parsed, key.keyspec == AT_KEYEXCHANGE, &blob)) {
        std::fprintf(stderr, "morvell: the key in %s is of no algorithm the provider takes\n",
                     key.key_file.c_str());
        return false;
    }
    parsed.d.Wipe();

    const std::u16string container = platform::WideFromUtf8(key.container);
    const std::u16string provider = platform::WideFromUtf8(key.provider);
    CryptProv prov;
    if (!CryptAcquireContextW(prov.put(), container.c_str(),
                              key.provider.empty() ? nullptr : provider.c_str(), key.type,
                              CRYPT_NEWKEYSET)) {
        const DWORD err = GetLastError();
        prov.release();
        if (err == DWORD(NTE_EXISTS))
            std::fprintf(stderr,
                         "morvell: key container %s exists already; a key is imported into a "
                         "new container only (choose another name)\n",
                         key.container.c_str());
        else
            std::fprintf(stderr, "morvell: cannot create container %s: %s\n", key.container.c_str(),
                         ErrorText(err).c_str());
        return false;
    }
    bool ok = true;
    std::string failure;
    if (!pin.empty() || !key.pin_file.empty()) {
        // A PIN given in advance is the first key's; an empty one leaves the key without.
        SecretBytes text(pin.size() + 1);
        if (!pin.empty()) std::memcpy(text.data(), pin.data(), pin.size());
        pin.Wipe();
        ok = CryptSetProvParam(
                 prov.get(), key.keyspec == AT_KEYEXCHANGE ? PP_KEYEXCHANGE_PIN : PP_SIGNATURE_PIN,
                 text.data(), 0) != FALSE;
        if (!ok) failure = "the PIN cannot be set: " + ErrorText(GetLastError());
    }
    HCRYPTKEY hkey = 0;
    // Without a PIN file the provider asks for the new key's PIN, on the terminal as the
    // command's other new keys are asked (no terminal: no PIN), unless a host has its own UI.
    const bool own_ui = key.pin_file.empty() && PlatformGetUiBackend() == nullptr;
    if (own_ui) InstallCliUi("");
    if (ok && !CryptImportKey(prov.get(), blob.data(), DWORD(blob.size()), 0, 0, &hkey)) {
        ok = false;
        const DWORD err = GetLastError();
        failure =
            err == DWORD(NTE_BAD_DATA) || err == DWORD(NTE_BAD_KEY) || err == DWORD(NTE_BAD_ALGID)
                ? "the provider refuses the key in " + key.key_file + ": " + ErrorText(err)
                : "the key cannot be stored: " + ErrorText(err);
        hkey = 0;
    }
    if (own_ui) PlatformSetUiBackend(nullptr);
    blob.Wipe();
    if (ok) {
        DWORD size = 0;
        std::vector<uint64_t> info;
        ok =
            CryptExportPublicKeyInfo(prov.get(), key.keyspec, X509_ASN_ENCODING, nullptr, &size) &&
            (info.resize(size / 8 + 1),
             CryptExportPublicKeyInfo(prov.get(), key.keyspec, X509_ASN_ENCODING,
                                      reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.data()), &size));
        if (!ok)
            failure = "the imported key's public key cannot be read: " + ErrorText(GetLastError());
        else if (!CertComparePublicKeyInfo(X509_ASN_ENCODING,
                                           reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.data()),
                                           &cert->pCertInfo->SubjectPublicKeyInfo)) {
            ok = false;
            failure = "the key in " + key.key_file +
                      " is not the certificate's: its public key differs; nothing was stored";
        }
    }
    if (ok && !CryptSetKeyParam(hkey, KP_CERTIFICATE, cert->pbCertEncoded, 0)) {
        ok = false;
        failure =
            "the certificate cannot be written into the container: " + ErrorText(GetLastError());
    }
    if (ok) *provider_name = ProviderNameOf(prov.get());
    if (hkey) CryptDestroyKey(hkey);
    prov.reset();
    if (!ok) {
        DeleteContainer(container, key);
        std::fprintf(stderr, "morvell: %s\n", failure.c_str());
    }
    return ok;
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
    std::vector<uint8_t> candidate;
    if (!DerFromText(contents, {"CERTIFICATE"}, &candidate)) return false;
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(kEncoding, candidate.data(), (DWORD)candidate.size());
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
    std::string contents;
    if (!ReadAll(file, &contents)) {
        std::fprintf(stderr, "morvell: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
        return 1;
    }

    std::vector<uint8_t> der;
    if (!DecodeCertificateFile(contents, &der)) {
        std::fprintf(stderr, "morvell: %s holds no certificate (DER, PEM or Base64)\n",
                     file.c_str());
        return 1;
    }
    PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, der.data(), (DWORD)der.size());
    std::u16string imported_provider;
    const bool new_key = !key.key_file.empty();
    if (new_key && !ImportKeyPair(cert, key, &imported_provider)) {
        CertFreeCertificateContext(cert);
        return 1;
    }
    // From here a failure takes the new container with it.
    auto undo = [&]() {
        if (new_key) DeleteContainer(platform::WideFromUtf8(key.container), key);
    };
    if (!key.container.empty()) {
        std::u16string container = platform::WideFromUtf8(key.container);
        std::u16string provider = new_key && key.provider.empty()
                                      ? imported_provider
                                      : platform::WideFromUtf8(key.provider);
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = container.data();
        info.pwszProvName = provider.empty() ? nullptr : provider.data();
        info.dwProvType = key.type;
        info.dwKeySpec = key.keyspec;
        if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
            // The certificate is in memory here: no profile file is involved.
            std::fprintf(stderr, "morvell: the key-provider property cannot be set: %s\n",
                         ErrorText(GetLastError(), ErrorCause::kOther).c_str());
            CertFreeCertificateContext(cert);
            undo();
            return 1;
        }
    }
    HCERTSTORE store = OpenSystemStore(store_name);
    if (store == nullptr) {
        std::fprintf(stderr, "morvell: store %s cannot be opened: %s\n", store_name.c_str(),
                     ErrorText(GetLastError()).c_str());
        CertFreeCertificateContext(cert);
        undo();
        return 1;
    }
    BOOL added =
        CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    DWORD err = GetLastError();
    std::string thumb = ThumbprintText(cert);
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    if (!added) {
        std::fprintf(stderr, "morvell: the certificate cannot be added: %s\n",
                     ErrorText(err).c_str());
        undo();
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
