// RequestReport.cpp — the request decoding report, and the DN element every report uses.
#include <common/ScriptData.h>
#include <common/TextConv.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "CertRequest.h"
#include "Inspect.h"
#include "MorvellCtrl.h"

namespace {

const DWORD kValueForm = CERT_OID_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG;
const DWORD kLineForm = kValueForm | CERT_NAME_STR_CRLF_FLAG;

CString NameToStr(const CERT_NAME_BLOB& name, DWORD strType) {
    CERT_NAME_BLOB blob = name;
    DWORD length = CertNameToStrW(INSPECT_ENCODING, &blob, strType, nullptr, 0);
    if (length == 0) return CString();
    std::vector<WCHAR> text(length);
    CertNameToStrW(INSPECT_ENCODING, &blob, strType, text.data(), length);
    return CString(text.data());
}

// Decoded: one CryptDecodeObject result, size first, then the structure.
bool Decode(LPCSTR structType, const BYTE* data, DWORD size, std::vector<BYTE>* out) {
    DWORD need = 0;
    if (!CryptDecodeObject(INSPECT_ENCODING, structType, data, size, CRYPT_DECODE_NOCOPY_FLAG,
                           nullptr, &need))
        return false;
    out->assign(need ? need : 1, 0);
    return CryptDecodeObject(INSPECT_ENCODING, structType, data, size, CRYPT_DECODE_NOCOPY_FLAG,
                             out->data(), &need) != FALSE;
}

bool IsExtensionsAttribute(LPCSTR oid) {
    return oid != nullptr && (std::strcmp(oid, "1.3.6.1.4.1.311.2.1.14") == 0 ||
                              std::strcmp(oid, "1.2.840.113549.1.9.14") == 0);
}

// RequestExtensionsElement: the extension elements of both extension-request attributes.
// The decoded lists live in `keep` to the end of the report, as the no-copy rule asks.
CString RequestExtensionsElement(const CERT_REQUEST_INFO& info,
                                 std::vector<std::vector<BYTE>>* keep) {
    CString text = _T("    <CertExtensions>\r\n");
    for (DWORD i = 0; i < info.cAttribute; ++i) {
        const CRYPT_ATTRIBUTE& attr = info.rgAttribute[i];
        if (!IsExtensionsAttribute(attr.pszObjId) || attr.cValue == 0) continue;
        keep->emplace_back();
        if (!Decode(attr.pszObjId, attr.rgValue[0].pbData, attr.rgValue[0].cbData, &keep->back())) {
            AfxMessageBox(_T("Ошибка декодирования расширений запроса"), MB_OK, 0);
            continue;
        }
        auto* exts = reinterpret_cast<const CERT_EXTENSIONS*>(keep->back().data());
        for (DWORD k = 0; k < exts->cExtension; ++k) {
            const CERT_EXTENSION& ext = exts->rgExtension[k];
            if (std::strcmp(ext.pszObjId, szOID_KEY_USAGE) == 0)
                text += KeyUsageElement(ext);
            else if (std::strcmp(ext.pszObjId, szOID_ENHANCED_KEY_USAGE) == 0)
                text += EnhKeyUsageElement(ext, true);
            else if (std::strcmp(ext.pszObjId, szOID_SUBJECT_ALT_NAME2) == 0)
                text += SubjectAltName2Element(ext, true);
        }
    }
    text += _T("    </CertExtensions>\r\n");
    return text;
}

}  // namespace

CString NameText(const CERT_NAME_BLOB& name) { return NameToStr(name, kValueForm); }

CString RdnElement(const CString& oid, const CString& value) {
    CString name;
    for (const RDN_NAME& row : RdnNameTable)
        if (oid.Compare(WideFromAnsi(row.pszObjId)) == 0) name = row.pszName;
    // The OID is the text before the line's "=": from a name whose value holds a line break
    // it can be any text, so it is escaped like the value (a real OID is left as it is).
    return _T("      <RDN name=\"") + name + _T("\" oid=\"") + ReportEscape(oid) + _T("\">") +
           ReportEscape(value) + _T("</RDN>\r\n");
}

CString DnElement(const CERT_NAME_BLOB& name) {
    CString text = _T("    <DN>\r\n");
    text += _T("      <Value>") + ReportEscape(NameText(name)) + _T("</Value>\r\n");
    CString lines = NameToStr(name, kLineForm);
    auto render = [&text](const CString& line) {
        int eq = line.Find(_T('='));
        if (eq >= 0) text += RdnElement(line.Left(eq), line.Mid(eq + 1));
    };
    // From the end: each line after the last LF, then the text before its CR.
    for (int lf = lines.ReverseFind(_T('\n')); lf >= 0; lf = lines.ReverseFind(_T('\n'))) {
        render(lines.Mid(lf + 1));
        lines = lines.Left(lf > 0 ? lf - 1 : 0);
    }
    render(lines);
    text += _T("    </DN>\r\n");
    return text;
}

CString RequestSignAlgorithmElement(LPCSTR oid) {
    return _T("    <SignAlgorithm>\r\n      <OID>") + WideFromAnsi(oid) +
           _T("</OID>\r\n      <KeySpec>") + _T("</KeySpec>\r\n") + _T("    </SignAlgorithm>\r\n");
}

BSTR CMorvellCtrl::RequestParser(LPCTSTR request) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    CString report =
        _T("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n  <Request>\r\n")
        _T("    <ContainerName></ContainerName>\r\n    <OpenKey>\r\n      <ALG_ID></ALG_ID>\r\n")
        _T("      <Flags></Flags>\r\n    </OpenKey>\r\n");
    std::vector<BYTE> bytes, signedInfo, requestInfo;
    std::vector<std::vector<BYTE>> extensionLists;
    if (!DecodeBase64Text(request, &bytes)) {
        AfxMessageBox(_T("Ошибка декодирования BASE64"), MB_OK, 0);
    } else if (!Decode(X509_CERT, bytes.data(), (DWORD)bytes.size(), &signedInfo)) {
        AfxMessageBox(_T("Ошибка декодирования запроса"), MB_OK, 0);
    } else {
        auto* envelope = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO*>(signedInfo.data());
        if (!Decode(X509_CERT_REQUEST_TO_BE_SIGNED, envelope->ToBeSigned.pbData,
                    envelope->ToBeSigned.cbData, &requestInfo)) {
            AfxMessageBox(_T("Ошибка декодирования содержимого запроса"), MB_OK, 0);
        } else {
            auto* info = reinterpret_cast<const CERT_REQUEST_INFO*>(requestInfo.data());
            if (info->dwVersion <= 3) {
                report += DnElement(info->Subject);
                report += RequestExtensionsElement(*info, &extensionLists);
                report += RequestSignAlgorithmElement(envelope->SignatureAlgorithm.pszObjId);
            }
        }
    }
    report += _T("  </Request>\r\n</root>");
    return report.AllocSysString();
}
