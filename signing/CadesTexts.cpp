// CadesTexts.cpp — the failure texts of the CAdES methods, the one table of them, and which
// platform error gives which text.
#include <wincrypt_timestamp.h>

#include <cstring>

#include "Cades.h"

namespace {

struct TextEntry {
    CadesText id;
    const char16_t* text;
};

const TextEntry kTexts[] = {
    {CadesText::kNone, u""},
    {CadesText::kBadBase64, u"Ошибка декодирования BASE64"},
    {CadesText::kCertificateNotFound, u"Не найден сертификат подписчика"},
    {CadesText::kKeyUnavailable, u"Закрытый ключ сертификата подписчика недоступен"},
    {CadesText::kKeyMismatch, u"Закрытый ключ контейнера не соответствует сертификату подписчика"},
    {CadesText::kPinCancelled, u"Ввод PIN-кода отменён"},
    {CadesText::kPinWrong, u"Неверный PIN-код"},
    {CadesText::kPinLocked, u"Контейнер ключа заблокирован после неверных PIN-кодов"},
    {CadesText::kUnknownHashAlgorithm, u"Неизвестный алгоритм хэширования"},
    {CadesText::kHashAlgorithmForKey, u"Алгоритм хэширования не соответствует ключу подписчика"},
    {CadesText::kHashLength, u"Длина хэш-значения не соответствует алгоритму хэширования"},
    {CadesText::kHashWithoutAlgorithm, u"Не указан алгоритм хэширования"},
    {CadesText::kContentAndHash, u"Следует передать либо данные, либо их хэш-значение"},
    {CadesText::kNotSignedMessage, u"Данные не являются подписанным сообщением"},
    {CadesText::kNoSigner, u"В сообщении нет подписей"},
    {CadesText::kContentMismatch, u"Данные не совпадают с подписанными ранее"},
    {CadesText::kContentMissing,
     u"Подпись отсоединённая: не переданы подписанные данные или их хэш-значение"},
    {CadesText::kContentNotExpected,
     u"Сообщение содержит подписанные данные: передавать их не следует"},
    {CadesText::kTsaAddress, u"Неверный адрес службы штампов времени"},
    {CadesText::kTsaAddressMissing, u"Не указан адрес службы штампов времени"},
    {CadesText::kTsaUnreachable, u"Служба штампов времени недоступна"},
    {CadesText::kTsaTimeout, u"Служба штампов времени не ответила вовремя"},
    {CadesText::kTsaBadAnswer, u"Служба штампов времени вернула неверный ответ"},
    {CadesText::kTsaRefused, u"Служба штампов времени отказала в выдаче штампа"},
    {CadesText::kTsaMismatch, u"Штамп времени не соответствует запросу"},
    {CadesText::kTsaNotSigned, u"Подпись штампа времени неверна"},
    {CadesText::kTsaWrongUsage,
     u"Штамп времени подписан сертификатом, не предназначенным для штампов времени"},
    {CadesText::kTsaSignerNotFound, u"Не найден сертификат службы штампов времени"},
    {CadesText::kBatchEmpty, u"Нет данных для подписи"},
    {CadesText::kBatchTooLarge, u"Превышено допустимое число элементов пакета 10 000"},
    {CadesText::kBatchEmptyItem, u"Пустой элемент пакета"},
    {CadesText::kSignatureBad, u"Подпись неверна"},
    {CadesText::kContentChanged, u"Данные не соответствуют подписи"},
    {CadesText::kSignerCertMissing, u"Не найден сертификат подписчика"},
    {CadesText::kUnknownAlgorithm, u"Неизвестный алгоритм подписи"},
    {CadesText::kBindingInvalid,
     u"Атрибут signingCertificate не соответствует сертификату подписчика"},
    {CadesText::kTimeStampInvalid, u"Штамп времени неверен"},
    {CadesText::kOutOfMemory, u"Недостаточно памяти"},
    {CadesText::kSignFailed, u"Не удалось создать подпись"},
    {CadesText::kVerifyFailed, u"Не удалось проверить подпись"},
    {CadesText::kEncodeFailed, u"Ошибка кодирования BASE64"},
};

bool IsAsn1Error(DWORD error) {
    return (error & 0xFFFFFF00u) == 0x80093100u;  // CRYPT_E_ASN1_…
}

// The time-stamp client's Win32 errors may come as they are or as HRESULTs.
bool IsWin32(DWORD error, DWORD code) {
    return error == code || error == static_cast<DWORD>(HRESULT_FROM_WIN32(code));
}

}  // namespace

const char16_t* CadesMessage(CadesText text) {
    for (const TextEntry& entry : kTexts)
        if (entry.id == text) return entry.text;
    return u"";
}

CadesText TimeStampTextOf(DWORD error) {
    if (IsWin32(error, ERROR_WINHTTP_TIMEOUT)) return CadesText::kTsaTimeout;
    if (IsWin32(error, ERROR_WINHTTP_CANNOT_CONNECT)) return CadesText::kTsaUnreachable;
    if (IsWin32(error, ERROR_WINHTTP_INVALID_URL) ||
        IsWin32(error, ERROR_WINHTTP_UNRECOGNIZED_SCHEME))
        return CadesText::kTsaAddress;
    if (IsWin32(error, ERROR_WINHTTP_INVALID_SERVER_RESPONSE)) return CadesText::kTsaBadAnswer;
    switch (static_cast<HRESULT>(error)) {
        case CRYPT_E_TSP_NOT_GRANTED:
            return CadesText::kTsaRefused;
        case TRUST_E_TIME_STAMP:
            return CadesText::kTsaNotSigned;
        case CERT_E_WRONG_USAGE:
            return CadesText::kTsaWrongUsage;
        default:
            return CadesText::kNone;
    }
}

CadesText CadesTextOf(DWORD error, CadesStep step, bool timeStamped) {
    const HRESULT hr = static_cast<HRESULT>(error);
    switch (hr) {
        case SCARD_W_CANCELLED_BY_USER:
            return CadesText::kPinCancelled;
        case SCARD_W_WRONG_CHV:
            return CadesText::kPinWrong;
        case SCARD_W_CHV_BLOCKED:
            return CadesText::kPinLocked;
        case NTE_BAD_PUBLIC_KEY:
            return CadesText::kKeyMismatch;
        case E_OUTOFMEMORY:
            return CadesText::kOutOfMemory;
        default:
            break;
    }
    if (step == CadesStep::kAcquireKey) return CadesText::kKeyUnavailable;
    if (error == static_cast<DWORD>(ERROR_CANCELLED)) return CadesText::kPinCancelled;
    // The time-stamp client's errors before the message's: CRYPT_E_HASH_VALUE while signing or
    // enhancing is the token's imprint or nonce, not the content.
    const CadesText tsa = TimeStampTextOf(error);
    if (tsa != CadesText::kNone) return tsa;
    // The signed message was read before the call: what cannot be read now is the service's
    // answer.
    if (IsAsn1Error(error) && timeStamped) return CadesText::kTsaBadAnswer;
    if (IsAsn1Error(error) || hr == CRYPT_E_INVALID_MSG_TYPE || hr == CRYPT_E_UNEXPECTED_MSG_TYPE)
        return step == CadesStep::kSign ? CadesText::kSignFailed : CadesText::kNotSignedMessage;
    switch (hr) {
        case NTE_BAD_HASH:
            return CadesText::kHashLength;
        case NTE_BAD_ALGID:
            return CadesText::kHashAlgorithmForKey;
        case CRYPT_E_NO_SIGNER:
            return CadesText::kNoSigner;
        case CRYPT_E_HASH_VALUE:
            if (step == CadesStep::kCoSign) return CadesText::kContentMismatch;
            if (step == CadesStep::kReadMessage) return CadesText::kContentChanged;
            return CadesText::kTsaMismatch;
        case CRYPT_E_SIGNER_NOT_FOUND:
            return step == CadesStep::kTimeStamp ? CadesText::kTsaSignerNotFound
                                                 : CadesText::kSignFailed;
        case NTE_NO_KEY:
        case NTE_BAD_KEYSET:
        case CRYPT_E_NO_KEY_PROPERTY:
            return CadesText::kKeyUnavailable;
        default:
            return step == CadesStep::kReadMessage ? CadesText::kVerifyFailed
                                                   : CadesText::kSignFailed;
    }
}

DWORD CadesDigestLength(const char* oid) {
    if (oid == nullptr) return 0;
    if (std::strcmp(oid, szOID_CP_GOST_R3411) == 0) return 32;
    if (std::strcmp(oid, szOID_CP_GOST_R3411_12_256) == 0) return 32;
    if (std::strcmp(oid, szOID_CP_GOST_R3411_12_512) == 0) return 64;
    return 0;
}

bool CadesDigestFitsKey(const char* oid, PCCERT_CONTEXT cert) {
    const char* key = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    if (key == nullptr) return true;
    const char* fits = nullptr;
    if (std::strcmp(key, "1.2.643.2.2.19") == 0 || std::strcmp(key, "1.2.643.2.2.98") == 0)
        fits = szOID_CP_GOST_R3411;
    else if (std::strcmp(key, "1.2.643.7.1.1.1.1") == 0)
        fits = szOID_CP_GOST_R3411_12_256;
    else if (std::strcmp(key, "1.2.643.7.1.1.1.2") == 0)
        fits = szOID_CP_GOST_R3411_12_512;
    return fits == nullptr || std::strcmp(oid, fits) == 0;
}

CString CadesIsoTime(const FILETIME& time) {
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&time, &st)) return CString();
    CString text;
    text.Format(_T("%04u-%02u-%02uT%02u:%02u:%02uZ"), unsigned(st.wYear), unsigned(st.wMonth),
                unsigned(st.wDay), unsigned(st.wHour), unsigned(st.wMinute), unsigned(st.wSecond));
    return text;
}
