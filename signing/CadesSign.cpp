// CadesSign.cpp — SignCades, SignHash, CoSignCades, CoSignHash, SignBatch and EnhanceSignature:
// CAdES-BES and CAdES-T signatures through crypt32's CAdES functions.
//
// Each handler checks what it can before the key is acquired (so a bad call asks no PIN),
// acquires the key once, and on any failure returns "" with the reason kept for
// GetLastErrorMessage. No message box is shown.
#include <common/Handles.h>
#include <common/ScriptData.h>
#include <common/TextConv.h>

#include <memory>
#include <string>
#include <vector>

#include "Cades.h"
#include "CertLookup.h"
#include "MorvellCtrl.h"

namespace {

const DWORD kMaxBatchItems = 10000;

struct BlobHolder {
    CRYPT_DATA_BLOB blob{};
    ~BlobHolder() {
        if (blob.pbData) CadesFreeBlob(&blob);
    }
};

// Failed: why a call failed, carried to the handler's one way out.
struct Failed {
    CadesText text;
};

CString TextOf(LPCTSTR text) { return CString(text ? text : _T("")); }

// TsaAddress: "" signs CAdES-BES (null address), an http:// or https:// address CAdES-T.
LPCTSTR TsaAddress(LPCTSTR address, DWORD* type) {
    const CString text = TextOf(address);
    if (text.IsEmpty()) {
        *type = CADES_BES;
        return nullptr;
    }
    const CString scheme = text.Left(8);
    if (scheme.Left(7).CompareNoCase(_T("http://")) != 0 &&
        scheme.CompareNoCase(_T("https://")) != 0)
        throw Failed{CadesText::kTsaAddress};
    *type = CADES_T;
    return address;
}

std::vector<BYTE> Decode(LPCTSTR text) {
    std::vector<BYTE> bytes;
    if (!DecodeBase64Text(text, &bytes)) throw Failed{CadesText::kBadBase64};
    return bytes;
}

// ExpectSignedMessage: the bytes are a CMS signed message, read before any service is asked,
// so that what fails to read later is told apart from them.
void ExpectSignedMessage(const std::vector<BYTE>& bytes) {
    HCRYPTMSG msg =
        CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
    if (msg == nullptr) throw Failed{CadesText::kOutOfMemory};
    DWORD type = 0, size = sizeof type;
    const bool read = CryptMsgUpdate(msg, bytes.data(), (DWORD)bytes.size(), TRUE) &&
                      CryptMsgGetParam(msg, CMSG_TYPE_PARAM, 0, &type, &size) &&
                      type == CMSG_SIGNED;
    CryptMsgClose(msg);
    if (!read) throw Failed{CadesText::kNotSignedMessage};
}

PCCERT_CONTEXT FindSigner(LPCTSTR thumbprint) {
    PCCERT_CONTEXT cert = FindMyCertificateByThumbprint(thumbprint);
    if (cert == nullptr) throw Failed{CadesText::kCertificateNotFound};
    return cert;
}

// DigestAlgorithm: HashAlgorithm as an OID, checked against the signer's key.
std::string DigestAlgorithm(LPCTSTR name, PCCERT_CONTEXT cert) {
    auto narrow = AnsiFromWide(TextOf(name));
    std::string oid = narrow ? narrow.get() : "";
    if (oid.empty()) throw Failed{CadesText::kHashWithoutAlgorithm};
    if (CadesDigestLength(oid.c_str()) == 0) throw Failed{CadesText::kUnknownHashAlgorithm};
    if (!CadesDigestFitsKey(oid.c_str(), cert)) throw Failed{CadesText::kHashAlgorithmForKey};
    return oid;
}

void CheckDigest(const std::vector<BYTE>& digest, const std::string& oid) {
    if (digest.size() != CadesDigestLength(oid.c_str())) throw Failed{CadesText::kHashLength};
}

// The signer's key is released after the call as SignUTF8TextMsg releases it.
void Acquire(PCCERT_CONTEXT cert, CertPrivateKey* key) {
    if (!key->Acquire(cert)) throw Failed{CadesTextOf(GetLastError(), CadesStep::kAcquireKey)};
}

CADES_SIGN_PARA SignPara(PCCERT_CONTEXT cert, const CertPrivateKey& key, DWORD type, LPCTSTR tsa) {
    CADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwCadesType = type;
    para.pSignerCert = cert;
    para.hCryptProv = key.prov();
    para.dwKeySpec = key.keySpec();
    para.wszTspAddress = tsa;
    para.dwTspTimeout = 0;  // the client's own 30 s
    para.pSigningTime = nullptr;
    return para;
}

BSTR EncodeResult(const CRYPT_DATA_BLOB& blob) {
    BSTR text = EncodeBase64Bstr(blob.pbData, blob.cbData);
    if (text == nullptr) throw Failed{CadesText::kEncodeFailed};
    return text;
}

// AddSigner: CadesAddSigner, its failure told apart. CRYPT_E_HASH_VALUE is the content when
// no time stamp was asked; with one, the message is verified over the content to tell whether
// it was the content or the token. E_INVALIDARG is content missing or not expected.
void AddSigner(const CADES_SIGN_PARA& para, const std::vector<BYTE>& message,
               const CADES_CONTENT* content, CRYPT_DATA_BLOB* out) {
    if (CadesAddSigner(&para, message.data(), (DWORD)message.size(), content, out)) return;
    const DWORD error = GetLastError();
    if (static_cast<HRESULT>(error) == E_INVALIDARG)
        throw Failed{content ? CadesText::kContentNotExpected : CadesText::kContentMissing};
    if (static_cast<HRESULT>(error) == CRYPT_E_HASH_VALUE && para.dwCadesType == CADES_T) {
        PCADES_VERIFICATION_INFO info = nullptr;
        bool contentDiffers = false;
        if (CadesVerifyMessage(message.data(), (DWORD)message.size(), content, nullptr, &info)) {
            for (DWORD i = 0; i < info->cSigners; ++i)
                if (info->rgSigners[i].hrSignature == CRYPT_E_HASH_VALUE) contentDiffers = true;
            CadesFreeVerificationInfo(info);
        }
        throw Failed{contentDiffers ? CadesText::kContentMismatch : CadesText::kTsaMismatch};
    }
    throw Failed{CadesTextOf(error, CadesStep::kCoSign, para.dwCadesType == CADES_T)};
}

std::vector<CString> SplitItems(const CString& items) {
    int commas = 0;
    for (int i = 0; i < items.GetLength(); ++i)
        if (items[i] == _T(',')) ++commas;
    if (items.IsEmpty()) throw Failed{CadesText::kBatchEmpty};
    if ((DWORD)commas + 1 > kMaxBatchItems) throw Failed{CadesText::kBatchTooLarge};
    std::vector<CString> list;
    list.reserve((size_t)commas + 1);
    int start = 0;
    for (;;) {
        int comma = items.Find(_T(','), start);
        list.push_back(comma < 0 ? items.Mid(start) : items.Mid(start, comma - start));
        if (comma < 0) break;
        start = comma + 1;
    }
    return list;
}

// ItemFailure: the reason, named by the item's position (from 1) when it is the item's; the
// key's and the time-stamping service's failures are the whole batch's.
CString ItemFailure(size_t index, CadesText text) {
    switch (text) {
        case CadesText::kBatchEmptyItem:
        case CadesText::kBadBase64:
        case CadesText::kHashLength:
        case CadesText::kSignFailed:
        case CadesText::kEncodeFailed:
            break;
        default:
            return CadesMessage(text);
    }
    CString message;
    message.Format(_T("Элемент %u пакета: %s"), unsigned(index + 1), CadesMessage(text));
    return message;
}

}  // namespace

// Finish: the result and the text GetLastErrorMessage gives ("" after a success).
BSTR CMorvellCtrl::CadesFinish(BSTR result, const CString& failure) {
    m_lastErrorMessage = failure;
    if (result != nullptr) return result;
    return CString().AllocSysString();
}

BSTR CMorvellCtrl::SignCades(LPCTSTR message, LPCTSTR SignerThumbPrint, BOOL Detached,
                             LPCTSTR TSAAddress) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    try {
        DWORD type = CADES_BES;
        LPCTSTR tsa = TsaAddress(TSAAddress, &type);
        CertContext signer{FindSigner(SignerThumbPrint)};
        std::vector<BYTE> data = Decode(message);
        CertPrivateKey key;
        Acquire(signer.get(), &key);
        CADES_SIGN_PARA para = SignPara(signer.get(), key, type, tsa);
        BlobHolder out;
        if (!CadesSignMessage(&para, Detached ? TRUE : FALSE, data.data(), (DWORD)data.size(),
                              &out.blob))
            throw Failed{CadesTextOf(GetLastError(), CadesStep::kSign, tsa != nullptr)};
        return CadesFinish(EncodeResult(out.blob), CString());
    } catch (const Failed& f) {
        return CadesFinish(nullptr, CadesMessage(f.text));
    }
}

BSTR CMorvellCtrl::SignHash(LPCTSTR hash, LPCTSTR HashAlgorithm, LPCTSTR SignerThumbPrint,
                            LPCTSTR TSAAddress) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    try {
        DWORD type = CADES_BES;
        LPCTSTR tsa = TsaAddress(TSAAddress, &type);
        CertContext signer{FindSigner(SignerThumbPrint)};
        const std::string oid = DigestAlgorithm(HashAlgorithm, signer.get());
        std::vector<BYTE> digest = Decode(hash);
        CheckDigest(digest, oid);
        CertPrivateKey key;
        Acquire(signer.get(), &key);
        CADES_SIGN_PARA para = SignPara(signer.get(), key, type, tsa);
        BlobHolder out;
        if (!CadesSignHash(&para, oid.c_str(), digest.data(), (DWORD)digest.size(), &out.blob))
            throw Failed{CadesTextOf(GetLastError(), CadesStep::kSign, tsa != nullptr)};
        return CadesFinish(EncodeResult(out.blob), CString());
    } catch (const Failed& f) {
        return CadesFinish(nullptr, CadesMessage(f.text));
    }
}

BSTR CMorvellCtrl::CoSignCades(LPCTSTR SignedMessage, LPCTSTR message, LPCTSTR SignerThumbPrint,
                               LPCTSTR TSAAddress) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    try {
        DWORD type = CADES_BES;
        LPCTSTR tsa = TsaAddress(TSAAddress, &type);
        CertContext signer{FindSigner(SignerThumbPrint)};
        std::vector<BYTE> signedBytes = Decode(SignedMessage);
        ExpectSignedMessage(signedBytes);
        // "" is no content: the message must carry its own.
        const bool hasContent = !TextOf(message).IsEmpty();
        std::vector<BYTE> data = hasContent ? Decode(message) : std::vector<BYTE>();
        CADES_CONTENT content{sizeof content, data.data(), (DWORD)data.size(), nullptr};
        CertPrivateKey key;
        Acquire(signer.get(), &key);
        CADES_SIGN_PARA para = SignPara(signer.get(), key, type, tsa);
        BlobHolder out;
        AddSigner(para, signedBytes, hasContent ? &content : nullptr, &out.blob);
        return CadesFinish(EncodeResult(out.blob), CString());
    } catch (const Failed& f) {
        return CadesFinish(nullptr, CadesMessage(f.text));
    }
}

BSTR CMorvellCtrl::CoSignHash(LPCTSTR SignedMessage, LPCTSTR hash, LPCTSTR HashAlgorithm,
                              LPCTSTR SignerThumbPrint, LPCTSTR TSAAddress) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    try {
        DWORD type = CADES_BES;
        LPCTSTR tsa = TsaAddress(TSAAddress, &type);
        CertContext signer{FindSigner(SignerThumbPrint)};
        const std::string oid = DigestAlgorithm(HashAlgorithm, signer.get());
        std::vector<BYTE> signedBytes = Decode(SignedMessage);
        ExpectSignedMessage(signedBytes);
        std::vector<BYTE> digest = Decode(hash);
        CheckDigest(digest, oid);
        CADES_CONTENT content{sizeof content, digest.data(), (DWORD)digest.size(), oid.c_str()};
        CertPrivateKey key;
        Acquire(signer.get(), &key);
        CADES_SIGN_PARA para = SignPara(signer.get(), key, type, tsa);
        BlobHolder out;
        AddSigner(para, signedBytes, &content, &out.blob);
        return CadesFinish(EncodeResult(out.blob), CString());
    } catch (const Failed& f) {
        return CadesFinish(nullptr, CadesMessage(f.text));
    }
}

BSTR CMorvellCtrl::SignBatch(LPCTSTR items, LPCTSTR HashAlgorithm, LPCTSTR SignerThumbPrint,
                             BOOL Detached, LPCTSTR TSAAddress) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    try {
        DWORD type = CADES_BES;
        LPCTSTR tsa = TsaAddress(TSAAddress, &type);
        const std::vector<CString> texts = SplitItems(TextOf(items));
        CertContext signer{FindSigner(SignerThumbPrint)};
        const bool digests = !TextOf(HashAlgorithm).IsEmpty();
        const std::string oid = digests ? DigestAlgorithm(HashAlgorithm, signer.get()) : "";
        // Every item is read before the key is acquired: a bad one signs nothing.
        std::vector<std::vector<BYTE>> inputs(texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            try {
                if (texts[i].IsEmpty()) throw Failed{CadesText::kBatchEmptyItem};
                inputs[i] = Decode(texts[i]);
                if (digests) CheckDigest(inputs[i], oid);
            } catch (const Failed& f) {
                return CadesFinish(nullptr, ItemFailure(i, f.text));
            }
        }
        CertPrivateKey key;
        Acquire(signer.get(), &key);
        CADES_SIGN_PARA para = SignPara(signer.get(), key, type, tsa);
        CString joined;
        for (size_t i = 0; i < inputs.size(); ++i) {
            BlobHolder out;
            const BOOL signedOk =
                digests ? CadesSignHash(&para, oid.c_str(), inputs[i].data(),
                                        (DWORD)inputs[i].size(), &out.blob)
                        : CadesSignMessage(&para, Detached ? TRUE : FALSE, inputs[i].data(),
                                           (DWORD)inputs[i].size(), &out.blob);
            if (!signedOk)
                return CadesFinish(
                    nullptr,
                    ItemFailure(i, CadesTextOf(GetLastError(), CadesStep::kSign, tsa != nullptr)));
            CString text;
            if (!EncodeBase64Text(out.blob.pbData, out.blob.cbData, &text))
                return CadesFinish(nullptr, ItemFailure(i, CadesText::kEncodeFailed));
            if (i) joined += _T(',');
            joined += text;
        }
        return CadesFinish(joined.AllocSysString(), CString());
    } catch (const Failed& f) {
        return CadesFinish(nullptr, CadesMessage(f.text));
    }
}

BSTR CMorvellCtrl::EnhanceSignature(LPCTSTR SignedMessage, LPCTSTR TSAAddress) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    try {
        DWORD type = CADES_BES;
        LPCTSTR tsa = TsaAddress(TSAAddress, &type);
        if (tsa == nullptr) throw Failed{CadesText::kTsaAddressMissing};
        std::vector<BYTE> signedBytes = Decode(SignedMessage);
        ExpectSignedMessage(signedBytes);
        BlobHolder out;
        if (!CadesEnhanceSignature(tsa, 0, signedBytes.data(), (DWORD)signedBytes.size(),
                                   &out.blob))
            throw Failed{CadesTextOf(GetLastError(), CadesStep::kTimeStamp, true)};
        return CadesFinish(EncodeResult(out.blob), CString());
    } catch (const Failed& f) {
        return CadesFinish(nullptr, CadesMessage(f.text));
    }
}

BSTR CMorvellCtrl::GetLastErrorMessage() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    return m_lastErrorMessage.AllocSysString();
}
