// VerifyMessage.cpp — CheckSignature, CheckSignatureToDisk, SaveTextToFile and the SignRes
// report.
#include <common/Base64.h>
#include <common/Handles.h>
#include <common/ScriptData.h>
#include <common/TextConv.h>

#include <climits>
#include <memory>
#include <new>
#include <string>

#include "MorvellCtrl.h"
#include "Signing.h"

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

CRYPT_VERIFY_MESSAGE_PARA VerifyParameters() {
    CRYPT_VERIFY_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = kEncoding;
    para.hCryptProv = 0;
    para.pfnGetSignerCertificate = nullptr;
    para.pvGetArg = nullptr;
    return para;
}

// OtherSignersVerify: every signer after the first verifies too. A co-signer whose signature
// fails makes the message bad, as other verifiers hold; it is never shown as a signer of a
// good one. One decode serves all of them: a message may carry thousands of signers.
bool OtherSignersVerify(const BYTE* message, DWORD size) {
    CryptMsg held(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
    HCRYPTMSG msg = held.get();
    if (msg == nullptr) return false;
    bool good = CryptMsgUpdate(msg, message, size, TRUE) != FALSE;
    const DWORD count = good ? GetSignerCount(msg) : 0;
    CertStore held_store;
    if (good && count > 1) {
        held_store.reset(CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, msg));
        good = static_cast<bool>(held_store);
    }
    HCERTSTORE store = held_store.get();
    for (DWORD i = 1; good && i < count; ++i) {
        DWORD infoSize = 0;
        good = CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, i, nullptr, &infoSize) != FALSE;
        if (!good) break;
        std::unique_ptr<BYTE[]> info(new BYTE[infoSize ? infoSize : 1]);
        good =
            CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, i, info.get(), &infoSize) != FALSE;
        if (!good) break;
        CertContext cert(CertGetSubjectCertificateFromStore(
            store, kEncoding, reinterpret_cast<PCERT_INFO>(info.get())));
        // By its index: a second signature naming the same certificate is checked too.
        CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA verify{sizeof verify, 0, i, CMSG_VERIFY_SIGNER_CERT,
                                                  const_cast<CERT_CONTEXT*>(cert.get())};
        good = cert && CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &verify) != FALSE;
    }
    return good;
}

// Verify: the part CheckSignature and CheckSignatureToDisk share, up to the verdict.
bool DecodeAndVerify(LPCTSTR SignedMessage, std::vector<CString>* certs, std::vector<BYTE>* data) {
    std::vector<BYTE> message;
    if (!DecodeBase64Text(SignedMessage, &message)) {
        AfxMessageBox(_T("Ошибка декодирования BASE64"), MB_OK, 0);
        return false;
    }
    *certs = CollectSignerCertificates(message.data(), (DWORD)message.size());
    return VerifySignedMessage(message.data(), (DWORD)message.size(), data);
}

}  // namespace

DWORD GetSignerCount(HCRYPTMSG msg) {
    DWORD count = 0;
    DWORD size = 0;
    if (!CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, nullptr, &size)) return 0;
    if (size != sizeof count) return 0;
    if (!CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size)) return 0;
    return count;
}

bool VerifySignedMessage(const BYTE* message, DWORD size, std::vector<BYTE>* data) {
    CRYPT_VERIFY_MESSAGE_PARA para = VerifyParameters();
    DWORD length = 0;
    if (!CryptVerifyMessageSignature(&para, 0, message, size, nullptr, &length, nullptr)) {
        AfxMessageBox(_T("Подпись отсутствует или искажена."), MB_OK, 0);
        return false;
    }
    // The data is written where the caller keeps it: no second copy of a large message.
    std::vector<BYTE> out;
    try {
        out.resize(length ? length : 1);
    } catch (const std::bad_alloc&) {
        AfxMessageBox(_T("Ошибка выделения памяти\nдля данных со снятой ЭЦП."), MB_OK, 0);
        return false;
    }
    if (!CryptVerifyMessageSignature(&para, 0, message, size, out.data(), &length, nullptr) ||
        !OtherSignersVerify(message, size)) {
        AfxMessageBox(_T("Подпись отсутствует или искажена."), MB_OK, 0);
        return false;
    }
    out.resize(length);
    data->swap(out);
    return true;
}

std::vector<CString> CollectSignerCertificates(const BYTE* message, DWORD size) {
    std::vector<CString> list;
    CryptMsg held(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
    HCRYPTMSG msg = held.get();
    if (msg == nullptr) {
        AfxMessageBox(_T("Не удалось открыть данные для декодирования"), MB_OK, 0);
        return list;
    }
    if (!CryptMsgUpdate(msg, message, size, TRUE)) return list;
    DWORD count = GetSignerCount(msg);
    for (DWORD i = 0; i < count; ++i) {
        DWORD infoSize = 0;
        if (!CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, i, nullptr, &infoSize)) {
            AfxMessageBox(_T("Не удалось получить размер декодированных данных"), MB_OK, 0);
            continue;
        }
        std::unique_ptr<BYTE[]> info(new BYTE[infoSize ? infoSize : 1]);
        if (!CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, i, info.get(), &infoSize)) {
            AfxMessageBox(_T("Не удалось декодировать данные"), MB_OK, 0);
            continue;
        }
        CertStore store(CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, msg));
        if (!store) {
            AfxMessageBox(_T("Не удалось открыть хранилище сертификатов"), MB_OK, 0);
            continue;
        }
        CertContext cert(CertGetSubjectCertificateFromStore(
            store.get(), kEncoding, reinterpret_cast<PCERT_INFO>(info.get())));
        if (!cert) {
            AfxMessageBox(_T("Не удалось получить сертификат"), MB_OK, 0);
        } else {
            CString text;
            if (EncodeBase64Text(cert->pbCertEncoded, cert->cbCertEncoded, &text))
                list.push_back(text);
        }
    }
    return list;
}

namespace {

// The report around its content: everything before the content's text and everything after.
void ReportParts(const CString& verdict, const std::vector<CString>& signerCerts, CString* head,
                 CString* tail) {
    *head = WideFromAnsi("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n");
    *head += WideFromAnsi("\t<SignRes>\r\n\t\t<Valid>");
    *head += verdict;
    *head += WideFromAnsi("</Valid>\r\n");
    *head += WideFromAnsi("\t\t<Content>");
    int size = 256;
    for (const CString& cert : signerCerts) size += cert.GetLength() + 32;
    tail->Preallocate(size);
    *tail = WideFromAnsi("</Content>\r\n");
    *tail += WideFromAnsi("\t\t<SignersCerts>\r\n");
    for (const CString& cert : signerCerts) {
        *tail += WideFromAnsi("\t\t\t<SignerCert>");
        *tail += cert;
        *tail += WideFromAnsi("</SignerCert>\r\n");
    }
    *tail += WideFromAnsi("\t\t</SignersCerts>\r\n");
    *tail += WideFromAnsi("\t</SignRes>\r\n");
    *tail += WideFromAnsi("</root>");
}

// The report for the script with the content's Base64 text (of `data`, when there is content)
// written in place: a message of megabytes is encoded once, not copied through two CStrings.
BSTR SignResReportString(const CString& verdict, const std::vector<BYTE>* data,
                         const std::vector<CString>& signerCerts) {
    CString head, tail;
    ReportParts(verdict, signerCerts, &head, &tail);
    static const BYTE kEmpty = 0;
    // Beyond an int the codec gives no text (the content is left empty), as EncodeBase64Text.
    const bool encode = data != nullptr && data->size() <= static_cast<size_t>(INT_MAX);
    const int n = encode ? static_cast<int>(data->size()) : 0;
    int length = encode ? Base64EncodedLength(n) : 0;
    const UINT total = static_cast<UINT>(head.GetLength()) + static_cast<UINT>(length) +
                       static_cast<UINT>(tail.GetLength());
    BSTR report = SysAllocStringLen(nullptr, total);
    if (report == nullptr) AfxThrowMemoryException();
    OLECHAR* out = report;
    std::char_traits<OLECHAR>::copy(out, head.GetString(), head.GetLength());
    out += head.GetLength();
    if (encode && !Base64EncodeWideExact(n ? data->data() : &kEmpty, n, out, &length)) {
        SysFreeString(report);
        return SignResReport(verdict, CString(), signerCerts).AllocSysString();
    }
    out += length;
    std::char_traits<OLECHAR>::copy(out, tail.GetString(), tail.GetLength());
    return report;
}

}  // namespace

CString SignResReport(const CString& verdict, const CString& content,
                      const std::vector<CString>& signerCerts) {
    CString head, tail;
    ReportParts(verdict, signerCerts, &head, &tail);
    CString report;
    // One allocation for the whole report: the content may be most of a megabyte.
    report.Preallocate(head.GetLength() + content.GetLength() + tail.GetLength());
    report = head;
    report += content;
    report += tail;
    return report;
}

void MakeParentDirectory(const CString& fileName) {
    int slash = fileName.ReverseFind(_T('\\'));
    if (slash < 0) return;
    CreateDirectoryW(fileName.Left(slash), nullptr);
}

BSTR CMorvellCtrl::CheckSignature(LPCTSTR SignedMessage) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    CString verdict = _T("false");
    std::vector<CString> certs;
    std::vector<BYTE> data;
    const bool verified = DecodeAndVerify(SignedMessage, &certs, &data);
    if (verified) verdict = _T("true");
    return SignResReportString(verdict, verified ? &data : nullptr, certs);
}

BSTR CMorvellCtrl::CheckSignatureToDisk(LPCTSTR SignedMessage, LPCTSTR FileName) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    CString fileName(FileName ? FileName : _T(""));
    CString verdict = _T("false"), content;
    std::vector<CString> certs;
    std::vector<BYTE> data;
    if (DecodeAndVerify(SignedMessage, &certs, &data)) {
        verdict = _T("true");
        MakeParentDirectory(fileName);
        CFile file(fileName, CFile::modeCreate | CFile::modeWrite);
        file.Write(data.data(), (UINT)data.size());
        file.Close();
        return SignResReportString(verdict, &data, certs);
    }
    return SignResReport(verdict, content, certs).AllocSysString();
}

VARIANT_BOOL CMorvellCtrl::SaveTextToFile(LPCTSTR text, LPCTSTR FileName) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    CString strText(text ? text : _T(""));
    CString fileName(FileName ? FileName : _T(""));
    // Converted before the file is touched: text that cannot be converted whole leaves any
    // existing file as it was.
    std::string narrow;
    if (!AnsiTextFromWide(strText, &narrow)) return VARIANT_FALSE;
    MakeParentDirectory(fileName);
    CFile file;
    if (!file.Open(fileName, CFile::modeCreate | CFile::modeWrite, nullptr)) return VARIANT_FALSE;
    if (!narrow.empty()) file.Write(narrow.data(), (UINT)narrow.size());
    file.Close();
    return VARIANT_TRUE;
}
