// DecryptMessage.cpp — opening an envelope with the first recipient whose certificate and
// private key the user has.
#include <common/Handles.h>
#include <common/ScriptData.h>

#include <wincrypt.h>

#include <memory>
#include <utility>
#include <vector>

#include "MorvellCtrl.h"

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// TryRecipient: decrypts with recipient `index` if its certificate is in MY with a usable
// key; the Base64 text of the data in *result, the string the script gets. Releases everything
// it obtained.
bool TryRecipient(HCRYPTMSG hMsg, DWORD index, BSTR* result) {
    DWORD cbInfo = 0;
    if (!CryptMsgGetParam(hMsg, CMSG_RECIPIENT_INFO_PARAM, index, nullptr, &cbInfo)) return false;
    std::vector<BYTE> info(cbInfo);
    if (!CryptMsgGetParam(hMsg, CMSG_RECIPIENT_INFO_PARAM, index, info.data(), &cbInfo))
        return false;
    auto* recipient = reinterpret_cast<PCERT_INFO>(info.data());

    // Everything obtained is given back on every way out, an out-of-memory exception included.
    CertStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0,
                                  CERT_SYSTEM_STORE_CURRENT_USER, _T("MY")));
    if (!store) return false;
    CertContext cert(CertGetSubjectCertificateFromStore(store.get(), kEncoding, recipient));
    if (!cert) return false;
    WCHAR name[256];
    CertPrivateKey key;
    if (CertGetNameStringW(cert.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256) <= 1 ||
        !key.Acquire(cert.get()))
        return false;
    CMSG_CTRL_DECRYPT_PARA para{};
    para.cbSize = sizeof(CMSG_CTRL_DECRYPT_PARA);
    para.hCryptProv = key.prov();
    para.dwKeySpec = AT_KEYEXCHANGE;  // whatever the container reported
    para.dwRecipientIndex = index;
    DWORD cbData = 0;
    if (!CryptMsgControl(hMsg, 0, CMSG_CTRL_DECRYPT, &para) ||
        !CryptMsgGetParam(hMsg, CMSG_CONTENT_PARAM, 0, nullptr, &cbData))
        return false;
    // Filled by CryptMsgGetParam, not cleared first; wiped after, whatever happens.
    const DWORD size = cbData;
    std::unique_ptr<BYTE[]> data(new BYTE[size ? size : 1]);
    struct Wipe {
        BYTE* bytes;
        DWORD size;
        ~Wipe() { SecureZeroMemory(bytes, size); }
    } wipe{data.get(), size};
    if (!CryptMsgGetParam(hMsg, CMSG_CONTENT_PARAM, 0, data.get(), &cbData)) return false;
    BSTR text = EncodeBase64Bstr(data.get(), cbData);
    if (text == nullptr) return false;
    *result = text;
    return true;
}

}  // namespace

BSTR CMorvellCtrl::DecryptMessage(LPCTSTR message) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    CString strResult;
    BSTR opened = nullptr;
    std::vector<BYTE> bytes;
    if (!DecodeBase64Text(message, &bytes)) {
        AfxMessageBox(_T("Ошибка декодирования BASE64"), MB_OK, 0);
        return strResult.AllocSysString();
    }
    HCRYPTMSG hMsg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (hMsg == nullptr) return strResult.AllocSysString();
    const BOOL updated = CryptMsgUpdate(hMsg, bytes.data(), static_cast<DWORD>(bytes.size()), TRUE);
    // The message keeps what it parsed: the encoded bytes go before the content is opened.
    std::vector<BYTE>().swap(bytes);
    if (updated) {
        DWORD count = 0;
        DWORD cbCount = sizeof(count);
        if (CryptMsgGetParam(hMsg, CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &cbCount) && count > 0) {
            bool done = false;
            for (DWORD index = 0; index < count && !done; ++index)
                done = TryRecipient(hMsg, index, &opened);
        }
    }
    CryptMsgClose(hMsg);
    return opened != nullptr ? opened : strResult.AllocSysString();
}
