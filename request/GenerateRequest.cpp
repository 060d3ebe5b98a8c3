// GenerateRequest.cpp — GenerateRequest end to end: the key container and key pair, the
// request's assembly, its signature, and the Base64 text handed to the script.
#include <afxwin.h>
#include <common/Base64.h>
#include <common/Handles.h>
#include <common/TextConv.h>
#include <wincrypt_encode.h>

#include <memory>
#include <new>
#include <string>

#include "CertRequest.h"
#include "MorvellCtrl.h"

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Encoded: one attribute value or the subject, fetched with the two-call pattern.
template <typename F>
bool TwoCalls(F encode, std::vector<BYTE>* out) {
    DWORD size = 0;
    if (!encode(nullptr, &size)) return false;
    out->assign(size, 0);
    if (!encode(out->data(), &size)) return false;
    out->resize(size);
    return true;
}

// FitsAnsiCodePage: the text comes back unchanged from the thread's ANSI code page (no
// default or best-fit character stood in for one of its characters).
bool FitsAnsiCodePage(const CString& text) {
    std::string narrow;
    if (!AnsiTextFromWide(text, &narrow)) return false;
    return WideFromAnsi(narrow.c_str()) == text;
}

}  // namespace

BOOL SignRequest(HCRYPTPROV prov, DWORD keySpec, const CERT_REQUEST_INFO& info,
                 const CRYPT_ALGORITHM_IDENTIFIER& algorithm, CString& result) {
    CRYPT_ALGORITHM_IDENTIFIER alg = algorithm;
    DWORD size = 0;
    if (!CryptSignAndEncodeCertificate(prov, keySpec, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED,
                                       &info, &alg, nullptr, nullptr, &size))
        return FALSE;
    std::vector<BYTE> signedRequest(size);
    if (!CryptSignAndEncodeCertificate(prov, keySpec, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED,
                                       &info, &alg, nullptr, signedRequest.data(), &size))
        return FALSE;
    int capacity = Base64RequiredLength(static_cast<int>(size)) + 1;
    std::unique_ptr<char[]> text(new char[capacity]);
    int written = capacity;
    if (!Base64Encode(signedRequest.data(), static_cast<int>(size), text.get(), &written))
        return FALSE;
    text[written] = 0;
    result = WideFromAnsi(text.get());
    return TRUE;
}

BOOL CCertRequest::BuildSignedRequest(HCRYPTPROV prov, CString& result) {
    std::vector<BYTE> subject, osVersion, cspInfo, publicKey, extensions;
    std::vector<CString> values = GetSubjectValues();
    if (!TwoCalls([&](BYTE* b, DWORD* s) { return EncodeSubjectName(values, b, s); }, &subject)) {
        AfxMessageBox(_T("Ошибка получения имени субъекта."), MB_OK, 0);
        return FALSE;
    }
    if (!TwoCalls([&](BYTE* b, DWORD* s) { return EncodeOsVersion(b, s); }, &osVersion)) {
        AfxMessageBox(_T("Ошибка получения версии ОС"), MB_OK, 0);
        return FALSE;
    }
    if (!TwoCalls([&](BYTE* b, DWORD* s) { return EncodeCspInfo(prov, b, s); }, &cspInfo)) {
        AfxMessageBox(_T("Ошибка получения подписи криптопровайдера"), MB_OK, 0);
        return FALSE;
    }
    // Key spec 0 (an empty KeySpec) names neither key pair: the export would pick one, and
    // the signature by that spec would then fail without a word.
    if (m_KeySpec == 0 || !TwoCalls(
                              [&](BYTE* b, DWORD* s) {
                                  return CryptExportPublicKeyInfo(
                                      prov, static_cast<DWORD>(m_KeySpec), kEncoding,
                                      reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(b), s);
                              },
                              &publicKey)) {
        AfxMessageBox(_T("Ошибка экспорта открытого ключа"), MB_OK, 0);
        return FALSE;
    }

    std::unique_ptr<char[]> algorithmOid = AnsiFromWide(m_SignAlgorithm);
    CRYPT_ALGORITHM_IDENTIFIER algorithm{};
    std::string empty;
    algorithm.pszObjId = algorithmOid ? algorithmOid.get() : empty.data();

    bool haveExtensions =
        TwoCalls([&](BYTE* b, DWORD* s) { return EncodeExtensions(*this, b, s); }, &extensions);

    CRYPT_ATTR_BLOB osBlob{static_cast<DWORD>(osVersion.size()), osVersion.data()};
    CRYPT_ATTR_BLOB extBlob{static_cast<DWORD>(extensions.size()), extensions.data()};
    CRYPT_ATTR_BLOB cspBlob{static_cast<DWORD>(cspInfo.size()), cspInfo.data()};
    CRYPT_ATTRIBUTE attributes[3];
    DWORD count = 0;
    attributes[count++] = {const_cast<LPSTR>(szOID_OS_VERSION), 1, &osBlob};
    if (haveExtensions)
        attributes[count++] = {const_cast<LPSTR>(szOID_CERT_EXTENSIONS), 1, &extBlob};
    attributes[count++] = {const_cast<LPSTR>(szOID_ENROLLMENT_CSP_PROVIDER), 1, &cspBlob};

    CERT_REQUEST_INFO info{};
    info.dwVersion = CERT_REQUEST_V1;
    info.Subject = {static_cast<DWORD>(subject.size()), subject.data()};
    info.SubjectPublicKeyInfo = *reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(publicKey.data());
    info.cAttribute = count;
    info.rgAttribute = attributes;
    return SignRequest(prov, static_cast<DWORD>(m_KeySpec), info, algorithm, result);
}

BOOL CCertRequest::GenerateKeyAndRequest(CString& result) {
    if (m_ContainerName.IsEmpty()) {
        AfxMessageBox(_T("Не указано имя контейнера"), MB_OK, 0);
        return FALSE;
    }
    // The key is destroyed before the context it belongs to.
    CryptProv prov;
    // A name the code page cannot hold is enumerated as another name, under which the
    // certificate's installation never finds the container: none is made for it.
    if (!FitsAnsiCodePage(m_ContainerName) ||
        !CryptAcquireContextW(prov.put(), m_ContainerName, nullptr,
                              static_cast<DWORD>(m_ProviderType), CRYPT_NEWKEYSET)) {
        prov.release();
        AfxMessageBox(_T("Ошибка получения контекста криптопровайдера.\nПопробуйте выполнить "
                         "генерацию через минуту."),
                      MB_OK, 0);
        return FALSE;
    }
    CryptKey key;
    if (!CryptGenKey(prov.get(), static_cast<ALG_ID>(m_AlgId), static_cast<DWORD>(m_KeyFlags),
                     key.put())) {
        key.release();
        DWORD error = GetLastError();
        LPCTSTR message = nullptr;
        switch (error) {
            case ERROR_INVALID_HANDLE:
            case ERROR_INVALID_PARAMETER:
                message = _T("Ошибка генерации ключей.\nОдин из параметров задан неверно.");
                break;
            case static_cast<DWORD>(NTE_BAD_ALGID):
                message =
                    _T("Ошибка генерации ключей.\nАлгоритм не поддерживается криптопровайдером.");
                break;
            case static_cast<DWORD>(NTE_BAD_FLAGS):
                message = _T("Ошибка генерации ключей.\nНеверно заданы флаги ключа.");
                break;
            case static_cast<DWORD>(NTE_BAD_UID):
                message = _T("Ошибка генерации ключей.\nНеверный контекст криптопровайдера.");
                break;
            case static_cast<DWORD>(NTE_FAIL):
                message = _T("Ошибка генерации ключей.\nНеопознанная ошибка.");
                break;
        }
        if (message) AfxMessageBox(message, MB_OK, 0);
        return FALSE;
    }
    // The request is built into a copy so that a failure leaves `result` as it was.
    CString request;
    if (!BuildSignedRequest(prov.get(), request)) return FALSE;
    result = request;
    return TRUE;
}

BSTR CMorvellCtrl::GenerateRequest(LPCTSTR requestXML) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    CString strResult;
    ComPtr<IXMLDOMDocument> document;
    ComPtr<IXMLDOMNodeList> nodes;
    try {
        if (LoadRequestDescription(requestXML, document.put(), nodes.put())) {
            CCertRequest request;
            request.SetProvider(PROV_GOST_2001_DH);
            ReadRequestTree(nodes.get(), request);
            nodes.reset();
            try {
                request.GenerateKeyAndRequest(strResult);
            } catch (CException* e) {
                e->Delete();
                strResult.Empty();
                AfxMessageBox(_T("Ошибка генерации запроса"), MB_OK, 0);
            } catch (const std::bad_alloc&) {
                strResult.Empty();
                AfxMessageBox(_T("Ошибка генерации запроса"), MB_OK, 0);
            }
        }
    } catch (CException* e) {
        e->Delete();
        strResult.Empty();
        AfxMessageBox(_T("Ошибка обработки XML"), MB_OK, 0);
    } catch (const std::bad_alloc&) {
        strResult.Empty();
        AfxMessageBox(_T("Ошибка обработки XML"), MB_OK, 0);
    }
    nodes.reset();
    document.reset();
    return strResult.AllocSysString();
}
