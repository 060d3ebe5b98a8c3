// InstallCertToStore.cpp — installation of an issued certificate with its key binding.
#include "Install.h"

#include <common/Handles.h>
#include <common/ScriptData.h>
#include <common/TextConv.h>

#include <memory>
#include <new>
#include <vector>

#include "MorvellCtrl.h"
#include "ProviderDiscovery.h"

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Every enumeration call gets this whole capacity, so names of any length up to it are seen.
const DWORD kEnumBufferSize = 10000;

// ExportExchangeKey: the container's exchange key as SubjectPublicKeyInfo; `sizeFailed` tells
// which of the two calls failed. Empty on failure.
std::unique_ptr<BYTE[]> ExportExchangeKey(HCRYPTPROV prov, bool* sizeFailed) {
    DWORD size = 0;
    *sizeFailed = false;
    if (!CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, kEncoding, nullptr, &size)) {
        *sizeFailed = true;
        return nullptr;
    }
    std::unique_ptr<BYTE[]> info(new BYTE[size ? size : 1]);
    if (!CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, kEncoding,
                                  reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.get()), &size))
        return nullptr;
    return info;
}

bool SameKey(const BYTE* exported, PCCERT_CONTEXT cert) {
    return CertComparePublicKeyInfo(
               kEncoding, reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(const_cast<BYTE*>(exported)),
               &cert->pCertInfo->SubjectPublicKeyInfo) != FALSE;
}

}  // namespace

bool ContainerHoldsKeyOf(DWORD providerType, const CString& providerName,
                         const CString& containerName, PCCERT_CONTEXT cert) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, containerName, providerName, providerType, 0)) return false;
    bool holds = false;
    HCRYPTKEY key = 0;
    if (CryptGetUserKey(prov, AT_KEYEXCHANGE, &key)) {
        bool sizeFailed = false;
        std::unique_ptr<BYTE[]> info = ExportExchangeKey(prov, &sizeFailed);
        holds = info && SameKey(info.get(), cert);
    }
    if (key) CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    return holds;
}

CString FindKeyContainerForCertificate(const CString& providerName, DWORD providerType,
                                       PCCERT_CONTEXT cert) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, providerName, providerType, CRYPT_VERIFYCONTEXT))
        return CString();
    std::unique_ptr<BYTE[]> buffer(new BYTE[kEnumBufferSize + 1]);
    CString found;
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        DWORD size = kEnumBufferSize;
        if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, buffer.get(), &size, flags)) break;
        flags = 0;
        // The name is terminated within what was written; never read past it.
        buffer[size < kEnumBufferSize ? size : kEnumBufferSize] = 0;
        CString name =
            ContainerNameFromEnumerated(WideFromAnsi(reinterpret_cast<const char*>(buffer.get())));
        if (!name.IsEmpty() && ContainerHoldsKeyOf(providerType, providerName, name, cert)) {
            found = name;
            break;
        }
    }
    CryptReleaseContext(prov, 0);
    return found;
}

void BindCertificateToContainer(const CString& providerName, DWORD providerType,
                                const CString& containerName, PCCERT_CONTEXT cert) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, containerName, providerName, providerType, 0)) {
        AfxMessageBox(_T("Не удалось получить контекст криптопровайдера КриптоПро."),
                      MB_OK | MB_ICONERROR, 0);
        return;
    }
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(prov, AT_KEYEXCHANGE, &key)) {
        AfxMessageBox(_T("Не удалось получить закрытый ключ пользователя."), MB_OK | MB_ICONERROR,
                      0);
    } else {
        bool sizeFailed = false;
        std::unique_ptr<BYTE[]> info = ExportExchangeKey(prov, &sizeFailed);
        if (!info) {
            AfxMessageBox(sizeFailed ? _T("Не удалось получить длину открытого ключа из закрытого.")
                                     : _T("Не удалось получить открытый ключ из закрытого."),
                          MB_OK, 0);
        } else if (!SameKey(info.get(), cert)) {
            AfxMessageBox(_T("Сертификат не соответствует закрытому ключу."), MB_OK, 0);
        } else if (!CryptSetKeyParam(key, KP_CERTIFICATE, cert->pbCertEncoded, 0)) {
            AfxMessageBox(_T("Ошибка установки сертификата в контейнер."), MB_OK | MB_ICONERROR, 0);
        } else {
            AfxMessageBox(_T("Сертификат установлен в контейнер."), MB_OK | MB_ICONINFORMATION, 0);
        }
        CryptDestroyKey(key);
    }
    CryptReleaseContext(prov, 0);
}

bool AddCertificateWithKeyInfo(const CString& providerName, DWORD providerType, PCCERT_CONTEXT cert,
                               DWORD keySpec, const CString& containerName) {
    // Closed on every way out, an out-of-memory exception included.
    CertStore store(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY"));
    if (!store) {
        AfxMessageBox(_T("Не удалось открыть хранилище Личные."), MB_OK, 0);
        return false;
    }
    // The property's strings are copied by the platform; these live for the call only.
    CString container = containerName;
    CString provider = providerName;
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container.GetBuffer();
    info.pwszProvName = provider.GetBuffer();
    info.dwProvType = providerType;
    info.dwFlags = 0;
    info.cProvParam = 0;
    info.rgProvParam = nullptr;
    info.dwKeySpec = keySpec;
    BOOL set = CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    container.ReleaseBuffer();
    provider.ReleaseBuffer();
    if (!set) {
        AfxMessageBox(_T("Не удалось установить свойства сертификата."), MB_OK, 0);
        return false;
    }
    bool added = CertAddCertificateContextToStore(
                     store.get(), cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
    if (!added) AfxMessageBox(_T("Не удалось установить сертификат в хранилище."), MB_OK, 0);
    return added;
}

VARIANT_BOOL CMorvellCtrl::InstallCertToStore(LPCTSTR Cert) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    std::vector<BYTE> bytes;
    if (!DecodeBase64Text(Cert, &bytes)) {
        AfxMessageBox(_T("Ошибка декодирования BASE64"), MB_OK, 0);
        return VARIANT_FALSE;
    }
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(kEncoding, bytes.data(), (DWORD)bytes.size());
    std::vector<BYTE>().swap(bytes);
    if (cert == nullptr) return VARIANT_FALSE;

    bool installed = false;
    CString providerName;
    DWORD providerType = 0;
    if (!FindGostProvider(providerName, providerType)) {
        AfxMessageBox(_T("Не получены имя и тип криптопровайдера КриптоПро."), MB_OK, 0);
    } else {
        CString container = FindKeyContainerForCertificate(providerName, providerType, cert);
        if (container.IsEmpty()) {
            AfxMessageBox(_T("Не найден закрытый ключ"), MB_OK, 0);
        } else {
            BindCertificateToContainer(providerName, providerType, container, cert);
            installed = AddCertificateWithKeyInfo(providerName, providerType, cert, AT_KEYEXCHANGE,
                                                  container);
        }
    }
    CertFreeCertificateContext(cert);
    return installed ? VARIANT_TRUE : VARIANT_FALSE;
}
