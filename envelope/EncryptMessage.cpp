// EncryptMessage.cpp — EncryptMessage, EncryptMessageTwice and the worker they share.
#include <common/ScriptData.h>

#include <memory>
#include <utility>
#include <vector>

#include "Envelope.h"
#include "MorvellCtrl.h"
#include "ProviderDiscovery.h"

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
char kContentEncryptionOid[] = "1.2.643.2.2.20";

}  // namespace

BSTR EnvelopeForRecipients(LPCTSTR message, const std::vector<LPCTSTR>& certs) {
    BSTR strResult = nullptr;
    CString providerName;
    DWORD providerType = 0xFFFFFFFF;

    std::vector<BYTE> data;
    if (!DecodeBase64Text(message, &data)) return strResult;

    FindGostProvider(providerName, providerType);
    HCRYPTPROV hProv = 0;
    if (!CryptAcquireContextW(&hProv, nullptr, providerName, providerType, CRYPT_VERIFYCONTEXT))
        return strResult;

    std::vector<PCCERT_CONTEXT> contexts;
    std::vector<PCERT_INFO> recipients;
    for (LPCTSTR text : certs) {
        std::vector<BYTE> der;
        if (!DecodeBase64Text(text, &der)) continue;
        PCCERT_CONTEXT cert =
            CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
        if (cert == nullptr) continue;
        contexts.push_back(cert);
        recipients.push_back(cert->pCertInfo);
    }
    // An envelope for no one could never be opened: no envelope, as for the other silent
    // failures.
    if (recipients.empty()) {
        CryptReleaseContext(hProv, 0);
        return strResult;
    }

    CMSG_ENVELOPED_ENCODE_INFO info{};
    info.cbSize = sizeof(CMSG_ENVELOPED_ENCODE_INFO);
    info.hCryptProv = hProv;
    info.ContentEncryptionAlgorithm.pszObjId = kContentEncryptionOid;
    info.ContentEncryptionAlgorithm.Parameters.cbData = 0;
    info.ContentEncryptionAlgorithm.Parameters.pbData = nullptr;
    info.pvEncryptionAuxInfo = nullptr;
    info.cRecipients = static_cast<DWORD>(recipients.size());
    info.rgpRecipients = recipients.empty() ? nullptr : recipients.data();

    DWORD cbEncoded = CryptMsgCalculateEncodedLength(kEncoding, 0, CMSG_ENVELOPED, &info, nullptr,
                                                     static_cast<DWORD>(data.size()));
    // Filled by CryptMsgGetParam: not cleared first.
    std::unique_ptr<BYTE[]> encoded(new BYTE[cbEncoded ? cbEncoded : 1]);
    HCRYPTMSG hMsg = CryptMsgOpenToEncode(kEncoding, 0, CMSG_ENVELOPED, &info, nullptr, nullptr);
    if (hMsg != nullptr) {
        const BOOL updated =
            CryptMsgUpdate(hMsg, data.data(), static_cast<DWORD>(data.size()), TRUE);
        // The message holds its own copy now: the script's bytes go before the text is made.
        std::vector<BYTE>().swap(data);
        bool got = false;
        if (updated) {
            if (!CryptMsgGetParam(hMsg, CMSG_CONTENT_PARAM, 0, encoded.get(), &cbEncoded))
                AfxMessageBox(_T("MsgGetParam failed."), MB_OK, 0);
            else
                got = true;
        }
        // The message's own copy of the envelope goes before the text is made.
        CryptMsgClose(hMsg);
        if (got) strResult = EncodeBase64Bstr(encoded.get(), cbEncoded);
    }

    for (PCCERT_CONTEXT cert : contexts) CertFreeCertificateContext(cert);
    CryptReleaseContext(hProv, 0);
    return strResult;
}

BSTR CMorvellCtrl::EncryptMessage(LPCTSTR message, LPCTSTR Cert) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    BSTR strResult = EnvelopeForRecipients(message, {Cert});
    return strResult != nullptr ? strResult : CString().AllocSysString();
}

BSTR CMorvellCtrl::EncryptMessageTwice(LPCTSTR message, LPCTSTR Cert1, LPCTSTR Cert2) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    BSTR strResult = EnvelopeForRecipients(message, {Cert1, Cert2});
    return strResult != nullptr ? strResult : CString().AllocSysString();
}
