// SignMessage.cpp — SignUTF8TextMsg, SignFile and the signer description they share.
#include <common/Handles.h>
#include <common/ScriptData.h>

#include <cstring>
#include <memory>

#include "CertLookup.h"
#include "MorvellCtrl.h"
#include "Signing.h"

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const DWORD kMaxFileSize = 500000;
char kHashOid[] = "1.2.643.2.2.4";

LPCTSTR FileOpenMessage(int cause) {
    switch (cause) {
        case CFileException::none:
            return _T("Ошибка открытия файла\nПричина отсутствует");
        case CFileException::genericException:
            return _T("Ошибка открытия файла\nНеопознанная причина");
        case CFileException::fileNotFound:
            return _T("Ошибка открытия файла\nФайл не найден");
        case CFileException::badPath:
            return _T("Ошибка открытия файла\nНеправильный путь");
        case CFileException::tooManyOpenFiles:
            return _T("Ошибка открытия файла\nОткрыто слишком много файлов");
        case CFileException::accessDenied:
            return _T("Ошибка открытия файла\nДоступ запрещён");
        case CFileException::invalidFile:
            return _T("Ошибка открытия файла\nНекорректный файл");
        case CFileException::removeCurrentDir:
            return _T("Ошибка открытия файла\nТекущая рабочая папка не может быть удалена");
        case CFileException::directoryFull:
            return _T("Ошибка открытия файла\nПапка заполнена");
        case CFileException::badSeek:
            return _T("Ошибка открытия файла\nОшибка установки курсора файла");
        case CFileException::hardIO:
            return _T("Ошибка открытия файла\nОшибка аппаратного обеспечения");
        case CFileException::sharingViolation:
            return _T("Ошибка открытия файла\nОтсутствует общий доступ");
        case CFileException::lockViolation:
            return _T("Ошибка открытия файла\nПопытка заблокировать уже заблокированный регион");
        case CFileException::diskFull:
            return _T("Ошибка открытия файла\nДиск переполнен");
        case CFileException::endOfFile:
            return _T("Ошибка открытия файла\nДостигнут конец файла");
        default:
            return _T("Ошибка открытия файла\nПричина отсутствует в списке");
    }
}

}  // namespace

void BuildSignerInfo(PCCERT_CONTEXT cert, HCRYPTPROV prov, DWORD keySpec,
                     SignedMessageDescription* d) {
    std::memset(d, 0, sizeof *d);
    d->signer.cbSize = sizeof(CMSG_SIGNER_ENCODE_INFO);
    d->signer.pCertInfo = cert->pCertInfo;
    d->signer.hCryptProv = prov;
    d->signer.dwKeySpec = keySpec;
    d->signer.HashAlgorithm.pszObjId = kHashOid;
    d->signer.HashAlgorithm.Parameters.cbData = 0;
    d->signer.HashAlgorithm.Parameters.pbData = nullptr;
    d->signer.pvHashAuxInfo = nullptr;
    d->signer.cAuthAttr = 0;
    d->signer.cUnauthAttr = 0;

    d->certificate.cbData = cert->cbCertEncoded;
    d->certificate.pbData = cert->pbCertEncoded;

    d->message.cbSize = sizeof(CMSG_SIGNED_ENCODE_INFO);
    d->message.cSigners = 1;
    d->message.rgSigners = &d->signer;
    d->message.cCertEncoded = 1;
    d->message.rgCertEncoded = &d->certificate;
    d->message.cCrlEncoded = 0;
    d->message.rgCrlEncoded = nullptr;
}

CString SignNewMessage(PCCERT_CONTEXT cert, const BYTE* data, DWORD size,
                       LPCTSTR encodeFailedMessage, BSTR* script_text) {
    CString result;
    CertStore store(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY"));
    if (!store) {
        AfxMessageBox(_T("Could not open the MY system store."), MB_OK, 0);
        return result;
    }
    {
        CertPrivateKey key;
        if (!key.Acquire(cert)) {
            AfxMessageBox(_T("CryptAcquireContext failed"), MB_OK, 0);
        } else {
            SignedMessageDescription d;
            BuildSignerInfo(cert, key.prov(), key.keySpec(), &d);
            DWORD length = CryptMsgCalculateEncodedLength(kEncoding, 0, CMSG_SIGNED, &d.message,
                                                          nullptr, size);
            std::unique_ptr<BYTE[]> encoded(new BYTE[length ? length : 1]);
            CryptMsg msg(
                CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &d.message, nullptr, nullptr));
            if (!msg) {
                AfxMessageBox(_T("OpenToEncode failed"), MB_OK, 0);
            } else {
                bool encodedOk = false;
                if (!CryptMsgUpdate(msg.get(), data, size, TRUE)) {
                    AfxMessageBox(_T("MsgUpdate failed"), MB_OK, 0);
                } else if (!CryptMsgGetParam(msg.get(), CMSG_CONTENT_PARAM, 0, encoded.get(),
                                             &length)) {
                    AfxMessageBox(_T("MsgGetParam failed."), MB_OK, 0);
                } else {
                    encodedOk = true;
                }
                // The message's own copies of the data go before the text is made.
                msg.reset();
                if (encodedOk && script_text != nullptr) {
                    *script_text = EncodeBase64Bstr(encoded.get(), length);
                    if (*script_text == nullptr && encodeFailedMessage)
                        AfxMessageBox(encodeFailedMessage, MB_OK, 0);
                } else if (encodedOk && !EncodeBase64Text(encoded.get(), length, &result)) {
                    result.Empty();
                    if (encodeFailedMessage) AfxMessageBox(encodeFailedMessage, MB_OK, 0);
                }
            }
        }
    }
    store.reset();
    return result;
}

BSTR CMorvellCtrl::SignUTF8TextMsg(LPCTSTR message, LPCTSTR SignerThumbPrint, BOOL Detached) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    CString strResult;
    CertContext signer{FindMyCertificateByThumbprint(SignerThumbPrint)};
    PCCERT_CONTEXT cert = signer.get();
    if (cert == nullptr) return strResult.AllocSysString();
    std::vector<BYTE> data;
    BSTR signedText = nullptr;
    if (DecodeBase64Text(message, &data))
        SignNewMessage(cert, data.data(), (DWORD)data.size(), nullptr, &signedText);
    return signedText != nullptr ? signedText : strResult.AllocSysString();
}

CString SignFileNew(PCCERT_CONTEXT cert, const BYTE* data, DWORD size) {
    return SignNewMessage(cert, data, size, _T("Base64Encode failed."));
}

CString AddSignerToMessage(PCCERT_CONTEXT cert, const BYTE* message, DWORD size) {
    CString result;
    CertPrivateKey key;
    if (!key.Acquire(cert)) {
        AfxMessageBox(_T("CryptAcquireContext failed"), MB_OK, 0);
        return result;
    }
    SignedMessageDescription d;
    BuildSignerInfo(cert, key.prov(), key.keySpec(), &d);
    DWORD length =
        CryptMsgCalculateEncodedLength(kEncoding, 0, CMSG_SIGNED, &d.message, nullptr, size);
    std::unique_ptr<BYTE[]> encoded(new BYTE[length ? length : 1]);

    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (msg == nullptr) {
        AfxMessageBox(_T("OpenToDecode failed"), MB_OK, 0);
        return result;
    }
    if (!CryptMsgUpdate(msg, message, size, TRUE)) {
        AfxMessageBox(_T("Error CryptMsgUpdate with encoded"), MB_OK, 0);
    } else if (!CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER, &d.signer)) {
        AfxMessageBox(_T("Error CryptMsgControl"), MB_OK, 0);
    } else if (!CryptMsgControl(msg, 0, CMSG_CTRL_ADD_CERT, &d.certificate)) {
        AfxMessageBox(_T("CMSG_CTRL_ADD_CERT failed."), MB_OK, 0);
    } else if (!CryptMsgGetParam(msg, CMSG_ENCODED_MESSAGE, 0, encoded.get(), &length)) {
        AfxMessageBox(_T("CryptMsgGetParam failed"), MB_OK, 0);
    } else if (!EncodeBase64Text(encoded.get(), length, &result)) {
        result.Empty();
        AfxMessageBox(_T("Base64Encode failed."), MB_OK, 0);
    }
    CryptMsgClose(msg);
    return result;
}

BSTR CMorvellCtrl::SignFile(LPCTSTR InputFile, LPCTSTR SignerThumbPrint) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    CString strResult;
    CertContext signer{FindMyCertificateByThumbprint(SignerThumbPrint)};
    PCCERT_CONTEXT cert = signer.get();
    if (cert == nullptr) {
        AfxMessageBox(_T("Не найден сертификат подписчика"), MB_OK, 0);
        return strResult.AllocSysString();
    }
    CFile file;
    CFileException error;
    if (!file.Open(InputFile ? InputFile : _T(""), CFile::modeRead | CFile::shareDenyWrite,
                   &error)) {
        AfxMessageBox(FileOpenMessage(error.m_cause), MB_OK, 0);
        return strResult.AllocSysString();
    }
    ULONGLONG length = file.GetLength();
    if (length > kMaxFileSize) {
        AfxMessageBox(_T("Превышен допустимый размер файла 500 КБ"), MB_OK, 0);
        file.Close();
        return strResult.AllocSysString();
    }
    std::unique_ptr<BYTE[]> bytes(new BYTE[length ? (size_t)length : 1]);
    UINT read = file.Read(bytes.get(), (UINT)length);
    if (read < length) {
        AfxMessageBox(_T("Ошибка чтения файла"), MB_OK, 0);
        file.Close();
        return strResult.AllocSysString();
    }

    HCRYPTMSG probe = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (probe == nullptr) {
        AfxMessageBox(_T("Не удалось открыть данные для декодирования"), MB_OK, 0);
        file.Close();
        return strResult.AllocSysString();
    }
    DWORD signers = 0;
    if (CryptMsgUpdate(probe, bytes.get(), (DWORD)length, TRUE)) signers = GetSignerCount(probe);
    CryptMsgClose(probe);

    strResult = signers >= 1 ? AddSignerToMessage(cert, bytes.get(), (DWORD)length)
                             : SignFileNew(cert, bytes.get(), (DWORD)length);
    file.Close();
    return strResult.AllocSysString();
}
