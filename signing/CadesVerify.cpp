// CadesVerify.cpp — CheckCadesSignature and its CadesRes report.
#include <common/ScriptData.h>
#include <common/TextConv.h>

#include <string>
#include <vector>

#include "Cades.h"
#include "MorvellCtrl.h"

namespace {

CString Ascii(const char* text) { return WideFromAnsi(text); }

void Element(CString* report, const char* indent, const char* name, const CString& value) {
    *report += Ascii(indent);
    *report += Ascii("<");
    *report += Ascii(name);
    *report += Ascii(">");
    *report += value;
    *report += Ascii("</");
    *report += Ascii(name);
    *report += Ascii(">\r\n");
}

CString TrueFalse(bool value) { return Ascii(value ? "true" : "false"); }

CString TypeName(DWORD type) {
    if (type == CADES_T) return Ascii("CAdES-T");
    if (type == CADES_BES) return Ascii("CAdES-BES");
    return Ascii("CMS");
}

CString BindingName(DWORD binding) {
    if (binding == CADES_BINDING_VALID) return Ascii("valid");
    if (binding == CADES_BINDING_INVALID) return Ascii("invalid");
    return Ascii("absent");
}

CadesText SignatureText(HRESULT hr) {
    switch (hr) {
        case CRYPT_E_HASH_VALUE:
            return CadesText::kContentChanged;
        case NTE_BAD_SIGNATURE:
            return CadesText::kSignatureBad;
        case CRYPT_E_SIGNER_NOT_FOUND:
            return CadesText::kSignerCertMissing;
        case CRYPT_E_UNKNOWN_ALGO:
        case NTE_BAD_ALGID:
            return CadesText::kUnknownAlgorithm;
        default:
            return CadesText::kSignatureBad;
    }
}

CString Base64Of(const BYTE* data, DWORD size) {
    CString text;
    if (!EncodeBase64Text(data, size, &text)) text.Empty();
    return text;
}

// The first failing signer's reason, for GetLastErrorMessage and the report's Error.
CString FirstFailure(const CADES_VERIFICATION_INFO& info) {
    if (info.cSigners == 0) return CadesMessage(CadesText::kNoSigner);
    for (DWORD i = 0; i < info.cSigners; ++i) {
        if (CadesSignerValid(info.rgSigners[i])) continue;
        CString text;
        text.Format(_T("Подпись %u: %s"), unsigned(i + 1),
                    CadesSignerError(info.rgSigners[i]).GetString());
        return text;
    }
    return CString();
}

CString Report(const CADES_VERIFICATION_INFO* info, bool valid, const CString& error) {
    CString r = Ascii("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n");
    r += Ascii("\t<CadesRes>\r\n");
    Element(&r, "\t\t", "Valid", TrueFalse(valid));
    Element(&r, "\t\t", "Error", XmlEscape(error));
    Element(&r, "\t\t", "Detached", info ? TrueFalse(info->fDetached != FALSE) : CString());
    Element(&r, "\t\t", "Content",
            info && valid && !info->fDetached ? Base64Of(info->Content.pbData, info->Content.cbData)
                                              : CString());
    r += Ascii("\t\t<Signers>\r\n");
    for (DWORD i = 0; info && i < info->cSigners; ++i) {
        const CADES_SIGNER_STATUS& s = info->rgSigners[i];
        const bool timeStampValid = s.fHasTimeStamp && s.hrTimeStamp == S_OK;
        r += Ascii("\t\t\t<Signer>\r\n");
        Element(&r, "\t\t\t\t", "Valid", TrueFalse(CadesSignerValid(s)));
        Element(&r, "\t\t\t\t", "Type", TypeName(s.dwCadesType));
        Element(&r, "\t\t\t\t", "SigningTime",
                s.fHasSigningTime ? CadesIsoTime(s.ftSigningTime) : CString());
        Element(&r, "\t\t\t\t", "SigningCertificate", BindingName(s.dwSigningCertBinding));
        Element(&r, "\t\t\t\t", "TimeStamp",
                Ascii(!s.fHasTimeStamp ? "absent"
                      : timeStampValid ? "valid"
                                       : "invalid"));
        Element(&r, "\t\t\t\t", "TimeStampTime",
                timeStampValid ? CadesIsoTime(s.ftTimeStamp) : CString());
        Element(&r, "\t\t\t\t", "SignerCert",
                s.pSignerCert ? Base64Of(s.pSignerCert->pbCertEncoded, s.pSignerCert->cbCertEncoded)
                              : CString());
        Element(&r, "\t\t\t\t", "Error", XmlEscape(CadesSignerError(s)));
        r += Ascii("\t\t\t</Signer>\r\n");
    }
    r += Ascii("\t\t</Signers>\r\n");
    r += Ascii("\t</CadesRes>\r\n");
    r += Ascii("</root>");
    return r;
}

}  // namespace

bool CadesSignerValid(const CADES_SIGNER_STATUS& s) {
    return s.hrSignature == S_OK && s.dwSigningCertBinding != CADES_BINDING_INVALID &&
           (!s.fHasTimeStamp || s.hrTimeStamp == S_OK);
}

CString CadesSignerError(const CADES_SIGNER_STATUS& s) {
    CString text;
    auto add = [&text](const CString& part) {
        if (!text.IsEmpty()) text += _T("; ");
        text += part;
    };
    if (s.hrSignature != S_OK) add(CadesMessage(SignatureText(s.hrSignature)));
    // Without the signer's certificate there is nothing the binding could name: the missing
    // certificate is the reason.
    if (s.dwSigningCertBinding == CADES_BINDING_INVALID && s.pSignerCert != nullptr)
        add(CadesMessage(CadesText::kBindingInvalid));
    if (s.fHasTimeStamp && s.hrTimeStamp != S_OK) {
        CadesText why = TimeStampTextOf((DWORD)s.hrTimeStamp);
        if (static_cast<HRESULT>(s.hrTimeStamp) == CRYPT_E_HASH_VALUE)
            why = CadesText::kTsaMismatch;
        else if (static_cast<HRESULT>(s.hrTimeStamp) == CRYPT_E_SIGNER_NOT_FOUND)
            why = CadesText::kTsaSignerNotFound;
        CString part = CadesMessage(CadesText::kTimeStampInvalid);
        if (why != CadesText::kNone) {
            part += _T(": ");
            part += CadesMessage(why);
        }
        add(part);
    }
    return text;
}

CString CadesResReport(const CADES_VERIFICATION_INFO* info, bool valid) {
    return Report(info, valid, info ? FirstFailure(*info) : CString());
}

BSTR CMorvellCtrl::CheckCadesSignature(LPCTSTR SignedMessage, LPCTSTR message, LPCTSTR hash,
                                       LPCTSTR HashAlgorithm) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    // Every way out is a complete report; a failure's text is also in its Error element.
    auto fail = [this](CadesText why) {
        m_lastErrorMessage = CadesMessage(why);
        return Report(nullptr, false, m_lastErrorMessage).AllocSysString();
    };
    const CString messageText(message ? message : _T(""));
    const CString hashText(hash ? hash : _T(""));
    const CString algorithmText(HashAlgorithm ? HashAlgorithm : _T(""));
    if (!messageText.IsEmpty() && !hashText.IsEmpty()) return fail(CadesText::kContentAndHash);

    std::vector<BYTE> signedBytes, data;
    if (!DecodeBase64Text(SignedMessage, &signedBytes)) return fail(CadesText::kBadBase64);
    CADES_CONTENT content{sizeof content, nullptr, 0, nullptr};
    std::string oid;
    const bool hasContent = !messageText.IsEmpty() || !hashText.IsEmpty();
    if (!hashText.IsEmpty()) {
        auto narrow = AnsiFromWide(algorithmText);
        oid = narrow ? narrow.get() : "";
        if (oid.empty()) return fail(CadesText::kHashWithoutAlgorithm);
        if (CadesDigestLength(oid.c_str()) == 0) return fail(CadesText::kUnknownHashAlgorithm);
        if (!DecodeBase64Text(hashText, &data)) return fail(CadesText::kBadBase64);
        if (data.size() != CadesDigestLength(oid.c_str())) return fail(CadesText::kHashLength);
        content.szHashAlgorithm = oid.c_str();
    } else if (hasContent && !DecodeBase64Text(messageText, &data)) {
        return fail(CadesText::kBadBase64);
    }
    content.pbData = data.data();
    content.cbData = (DWORD)data.size();

    PCADES_VERIFICATION_INFO info = nullptr;
    if (!CadesVerifyMessage(signedBytes.data(), (DWORD)signedBytes.size(),
                            hasContent ? &content : nullptr, nullptr, &info)) {
        const DWORD error = GetLastError();
        if (static_cast<HRESULT>(error) == E_INVALIDARG)
            return fail(hasContent ? CadesText::kContentNotExpected : CadesText::kContentMissing);
        return fail(CadesTextOf(error, CadesStep::kReadMessage));
    }
    bool valid = info->cSigners > 0;
    for (DWORD i = 0; i < info->cSigners; ++i)
        if (!CadesSignerValid(info->rgSigners[i])) valid = false;
    m_lastErrorMessage = valid ? CString() : FirstFailure(*info);
    CString report;
    try {
        report = CadesResReport(info, valid);
    } catch (...) {
        CadesFreeVerificationInfo(info);
        throw;
    }
    CadesFreeVerificationInfo(info);
    return report.AllocSysString();
}
