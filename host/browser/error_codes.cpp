// error_codes.cpp — the one table of page codes.
#include "error_codes.h"

#include <string_view>

namespace morvell::browser {
namespace {

// What the control's message boxes say, by the start of their text, and the code each means.
// A box that announces success maps to "" (it is no failure).
struct BoxRow {
    std::string_view prefix;
    const char* code;
};
constexpr BoxRow kBoxes[] = {
    {"Сертификат установлен в контейнер.", ""},
    {"Не найден сертификат подписчика", "CertificateNotFound"},
    {"Не удалось получить сертификат", "CertificateNotFound"},
    {"Ошибка декодирования BASE64", "InvalidBase64"},
    {"Превышен допустимый размер файла", "FileTooLarge"},
    {"Ошибка открытия файла", "FileUnreadable"},
    {"Ошибка чтения файла", "FileUnreadable"},
    {"Подпись отсутствует или искажена.", "SignatureInvalid"},
    {"Не найден закрытый ключ", "PrivateKeyNotFound"},
    {"Не удалось получить закрытый ключ пользователя.", "PrivateKeyNotFound"},
    {"Сертификат не соответствует закрытому ключу.", "CertificateKeyMismatch"},
    {"Не указано имя контейнера", "InvalidRequestXml"},
    {"Поле CN не заполнено!", "InvalidRequestXml"},
    {"Ошибка обработки XML", "InvalidRequestXml"},
    {"Ошибка чтения XML", "InvalidRequestXml"},
    {"Ошибка чтения параметров XML", "InvalidRequestXml"},
    {"Ошибка получения тэг", "InvalidRequestXml"},
    {"Ошибка получения имени тэга XML", "InvalidRequestXml"},
    {"Ошибка получения длины тэга XML", "InvalidRequestXml"},
    {"Ошибка декодирования запроса", "InvalidRequest"},
    {"Ошибка декодирования содержимого запроса", "InvalidRequest"},
    {"Ошибка декодирования расширений запроса", "InvalidRequest"},
    {"Ошибка декодирования дополнительного имени", "InvalidRequest"},
    {"Ошибка декодирования улучшенного ключа", "InvalidRequest"},
    {"Не удалось получить контекст криптопровайдера", "ProviderUnavailable"},
    {"Не получены имя и тип криптопровайдера", "ProviderUnavailable"},
    {"CryptAcquireContext failed", "ProviderUnavailable"},
    {"Не установлен парсер XML", "XmlParserUnavailable"},
    {"Не удалось открыть хранилище", "StoreUnavailable"},
    {"Could not open the MY system store.", "StoreUnavailable"},
    {"The MY store could not be opened.", "StoreUnavailable"},
};

// The host's error names (and HRESULT names) and their codes; a name not here is HostError.
struct NameRow {
    std::string_view name;
    const char* code;
};
constexpr NameRow kNames[] = {
    {"OriginNotAllowed", "OriginNotAllowed"},
    {"UserCancelled", "UserCancelled"},
    {"PromptOpen", "PromptOpen"},
    {"Busy", "Busy"},
    {"PathNotAllowed", "PathNotAllowed"},
    {"BadRequest", "BadRequest"},
    {"VersionMismatch", "VersionMismatch"},
    {"DISP_E_UNKNOWNNAME", "UnknownMethod"},
    {"DISP_E_MEMBERNOTFOUND", "UnknownMethod"},
    {"DISP_E_BADPARAMCOUNT", "WrongArgumentCount"},
    {"DISP_E_PARAMNOTOPTIONAL", "WrongArgumentCount"},
    {"DISP_E_TYPEMISMATCH", "WrongArgumentType"},
    {"DISP_E_OVERFLOW", "WrongArgumentType"},
    {"DISP_E_EXCEPTION", "ControlError"},
};

// The first box that names a cause; "ControlError" for a box the table does not know, "" when
// every box announced success (or none was shown).
std::string CodeOfBoxes(const std::vector<std::string>& boxes) {
    for (const std::string& text : boxes) {
        const BoxRow* row = nullptr;
        for (const BoxRow& r : kBoxes) {
            if (std::string_view(text).substr(0, r.prefix.size()) == r.prefix) {
                row = &r;
                break;
            }
        }
        if (row == nullptr) return "ControlError";
        if (*row->code) return row->code;
    }
    return "";
}

}  // namespace

const std::vector<PageCode>& PageCodes() {
    static const std::vector<PageCode> codes = {
        {"Ok", "the call did what it was asked", "", ""},
        {"Failed", "the method returned its failure value (\"\" or false) and said nothing more",
         "the input did not fit the method (an empty or foreign value)",
         "check the parameters against docs/api.md"},
        {"CertificateNotFound", "no certificate of the user's store matches the thumbprint",
         "the certificate was never installed, or the thumbprint is of another one",
         "list the user's certificates with GetMyCertificates and pass one of their thumbprints"},
        {"InvalidBase64", "a parameter that carries bytes is not Base64",
         "the page passed raw text, or binary data not encoded",
         "encode the bytes as standard Base64 (btoa, or a File object for SignFile)"},
        {"FileTooLarge", "the file to sign is over the control's 500 KB", "a big document",
         "sign a smaller file, or its digest"},
        {"FileUnreadable", "the chosen file cannot be opened or read",
         "it was removed or its permissions changed after it was chosen", "choose it again"},
        {"SignatureInvalid", "the message carries no signature or one that does not verify",
         "the message was changed after signing, or is not a signed message",
         "verify the message exactly as it was signed"},
        {"NoRecipient", "no parameter of EncryptMessage names a certificate to encrypt for",
         "the certificate parameter is empty or not a Base64 certificate",
         "pass the recipient's certificate as Base64 DER"},
        {"PrivateKeyNotFound", "the key of the certificate is not in any container of the user",
         "the certificate was issued for a key made elsewhere",
         "use the certificate on the machine whose key it certifies"},
        {"CertificateKeyMismatch", "the certificate installed is not of the container's key",
         "the CA issued it for another request", "install the certificate of this request"},
        {"InvalidRequestXml", "the request XML lacks a field or does not parse",
         "a required field (CN, the container) is missing", "see docs/api.md for GenerateRequest"},
        {"InvalidRequest", "the request passed is not a PKCS#10 request the control reads",
         "it was cut or is not Base64 DER", "pass the request as GenerateRequest returned it"},
        {"ProviderUnavailable", "the GOST provider cannot be used", "the profile is not set up",
         "run `morvell setup`"},
        {"XmlParserUnavailable", "the control cannot parse XML",
         "the platform's XML layer is missing", "reinstall Morvell"},
        {"StoreUnavailable", "a certificate store cannot be opened", "the profile is damaged",
         "run `morvell setup` again"},
        {"ControlError", "the control failed and said so in a message box the table does not know",
         "see the messages that came with the code", "see the messages"},
        {"UserCancelled", "the user cancelled a prompt, the file dialog or the PIN prompt",
         "the user chose not to go on", "let the user try again"},
        {"OriginNotAllowed", "the page's origin may not script the control",
         "it is not https (nor http on 127.0.0.1/localhost), or the user refused or denied it",
         "serve the page over https and ask the user to allow it (`morvell browser allow`)"},
        {"PromptOpen", "a call came while a prompt of the same origin is open",
         "the page called again without waiting", "await each call before the next one"},
        {"Busy", "too many calls wait behind the running one (16, or 32 MiB)",
         "the page fires calls without awaiting them", "await calls, or send fewer at once"},
        {"PathNotAllowed", "a file parameter holds a path, or a file object where none is taken",
         "the page named a file on the user's disk", "pass a file name only, or a File object"},
        {"BadRequest", "the request is not of the protocol's shape",
         "a parameter of a type no method takes (an object, a fraction)",
         "pass strings, booleans, integers or null"},
        {"UnknownMethod", "the control has no method of that name", "a typo, or an older control",
         "use the names of morvell.d.ts"},
        {"WrongArgumentCount", "the method was given too many or too few parameters",
         "a parameter left out", "pass every parameter of morvell.d.ts"},
        {"WrongArgumentType", "a parameter cannot be converted to its type",
         "a number where text is expected, or the reverse", "pass the types of morvell.d.ts"},
        {"ExtensionUnavailable", "the page cannot reach the Morvell extension",
         "the extension is not installed or is disabled", "install the extension (README)"},
        {"HostUnavailable", "the extension cannot start morvell-host",
         "the host manifest is missing, names another extension or a missing program",
         "run `morvell browser install`, then `morvell browser doctor`"},
        {"HostCrashed", "morvell-host ended during the call", "a fault in the host",
         "call again (a new host starts); report it with `morvell browser doctor`'s output"},
        {"VersionMismatch", "the extension and morvell-host speak different protocol versions",
         "one of them was updated without the other", "update both to the same Morvell release"},
        {"HostError", "the host failed in a way no other code names", "see the message",
         "see the message"},
    };
    return codes;
}

std::string CodeForError(const std::string& name, const std::vector<std::string>& boxes) {
    for (const NameRow& row : kNames) {
        if (row.name != name) continue;
        // The control's exception may follow a box that says why.
        if (name == "DISP_E_EXCEPTION") {
            std::string boxed = CodeOfBoxes(boxes);
            if (!boxed.empty()) return boxed;
        }
        return row.code;
    }
    return "HostError";
}

std::string CodeForResult(const std::vector<std::string>& boxes, bool failure_value,
                          const std::string& inferred) {
    std::string boxed = CodeOfBoxes(boxes);
    if (!boxed.empty()) return boxed;
    if (!failure_value) return "Ok";
    return inferred.empty() ? "Failed" : inferred;
}

}  // namespace morvell::browser
