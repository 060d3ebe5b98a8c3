// ExtensionElements.cpp — the renderers of X.509 extensions shared by the three reports.
#include <afxwin.h>
#include <common/TextConv.h>

#include <vector>

#include "Inspect.h"

namespace {

CString CriticalLine(const CERT_EXTENSION& ext) {
    return ext.fCritical ? _T("true\">\r\n") : _T("false\">\r\n");
}

CString CriticalInline(const CERT_EXTENSION& ext) {
    return ext.fCritical ? _T("true\">") : _T("false\">");
}

struct KeyUsageItem {
    BYTE bit;
    LPCTSTR line;  // up to the value
};

const KeyUsageItem kKeyUsageItems[] = {
    {1, _T("        <KeyUsageItem name=\"Только шифрование\" value=\"1\">")},
    {2, _T("        <KeyUsageItem name=\"Подписывание списков отзыва\" value=\"2\">")},
    {4, _T("        <KeyUsageItem name=\"Подпись сертификатов\" value=\"4\">")},
    {8, _T("        <KeyUsageItem name=\"Согласование ключей\" value=\"8\">")},
    {16, _T("        <KeyUsageItem name=\"Шифрование данных\" value=\"16\">")},
    {32, _T("        <KeyUsageItem name=\"Шифрование ключей\" value=\"32\">")},
    {64, _T("        <KeyUsageItem name=\"Неотрекаемость\" value=\"64\">")},
    {128, _T("        <KeyUsageItem name=\"Цифровая подпись\" value=\"128\">")},
};

// EnhKeyUsageItem: a line "Name (OID)" as an item; nothing for a line without "(".
CString EnhKeyUsageItem(const CString& line) {
    int q = line.ReverseFind(_T('('));
    if (q < 0) return CString();
    CString name = line.Left(q > 0 ? q - 1 : 0);
    CString rest = line.Mid(q + 1);
    CString oid = rest.Left(rest.GetLength() > 0 ? rest.GetLength() - 1 : 0);
    return _T("        <EnhKeyUsageItem name=\"") + name + _T("\">") + oid +
           _T("</EnhKeyUsageItem>\r\n");
}

}  // namespace

bool FormatObject(LPCSTR structType, DWORD strType, const BYTE* data, DWORD size,
                  CString* text) {
    DWORD need = 0;
    if (!CryptFormatObject(INSPECT_ENCODING, 0, strType, nullptr, structType, data, size,
                           nullptr, &need))
        return false;
    std::vector<WCHAR> buffer(need / sizeof(WCHAR) + 1, 0);
    if (!CryptFormatObject(INSPECT_ENCODING, 0, strType, nullptr, structType, data, size,
                           buffer.data(), &need))
        return false;
    *text = CString(buffer.data());
    return true;
}

CString KeyUsageElement(const CERT_EXTENSION& ext) {
    CString text = _T("      <KeyUsage critical=\"") + CriticalLine(ext);
    // The last byte of the bit string holds the eight bits; a value of no bytes has none set.
    BYTE b = ext.Value.cbData ? ext.Value.pbData[ext.Value.cbData - 1] : 0;
    for (const KeyUsageItem& item : kKeyUsageItems) {
        text += item.line;
        text += (b & item.bit) ? _T("1</KeyUsageItem>\r\n") : _T("0</KeyUsageItem>\r\n");
    }
    text += _T("      </KeyUsage>\r\n");
    return text;
}

CString EnhKeyUsageElement(const CERT_EXTENSION& ext) {
    CString text = _T("      <EnhKeyUsage critical=\"") + CriticalLine(ext);
    CString formatted;
    if (!FormatObject(ext.pszObjId, CRYPT_FORMAT_STR_MULTI_LINE, ext.Value.pbData,
                      ext.Value.cbData, &formatted)) {
        AfxMessageBox(_T("Ошибка декодирования улучшенного ключа"), MB_OK, 0);
    } else {
        for (int crlf = formatted.Find(_T("\r\n")); crlf >= 0; crlf = formatted.Find(_T("\r\n"))) {
            text += EnhKeyUsageItem(formatted.Left(crlf));
            formatted = formatted.Mid(crlf + 2);
        }
        // A last line without CR LF is read like the others.
        text += EnhKeyUsageItem(formatted);
    }
    text += _T("      </EnhKeyUsage>\r\n");
    return text;
}

CString SubjectAltName2Element(const CERT_EXTENSION& ext) {
    CString text = _T("      <SubjectAltName2 critical=\"") + CriticalLine(ext);
    DWORD need = 0;
    std::vector<BYTE> buffer;
    bool ok = CryptDecodeObject(INSPECT_ENCODING, ext.pszObjId, ext.Value.pbData,
                                ext.Value.cbData, 0, nullptr, &need) != FALSE;
    if (ok) {
        buffer.assign(need ? need : 1, 0);
        ok = CryptDecodeObject(INSPECT_ENCODING, ext.pszObjId, ext.Value.pbData,
                               ext.Value.cbData, 0, buffer.data(), &need) != FALSE;
    }
    if (!ok) {
        AfxMessageBox(_T("Ошибка декодирования дополнительного имени"), MB_OK, 0);
    } else {
        auto* info = reinterpret_cast<const CERT_ALT_NAME_INFO*>(buffer.data());
        for (DWORD i = 0; i < info->cAltEntry; ++i) {
            const CERT_ALT_NAME_ENTRY& e = info->rgAltEntry[i];
            if (e.dwAltNameChoice == CERT_ALT_NAME_OTHER_NAME) {
                int n = (int)e.pOtherName->Value.cbData;
                CString value = WideFromUtf8(e.pOtherName->Value.pbData, n);
                // The value's tag and length come first: keep the last n - 2 characters.
                int keep = n > 2 ? n - 2 : 0;
                if (keep < value.GetLength()) value = value.Right(keep);
                text += _T("        <CERT_ALT_NAME_OTHER_NAME>") + value +
                        _T("</CERT_ALT_NAME_OTHER_NAME>\r\n");
            } else if (e.dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME) {
                text += _T("        <CERT_ALT_NAME_RFC822_NAME>") + CString(e.pwszRfc822Name) +
                        _T("</CERT_ALT_NAME_RFC822_NAME>\r\n");
            }
        }
    }
    text += _T("      </SubjectAltName2>\r\n");
    return text;
}

CString FormattedExtensionElement(LPCTSTR name, const CERT_EXTENSION& ext) {
    CString text = _T("      <") + CString(name) + _T(" critical=\"") + CriticalInline(ext);
    CString formatted;
    if (FormatObject(ext.pszObjId, 0, ext.Value.pbData, ext.Value.cbData, &formatted))
        text += formatted;
    text += _T("</") + CString(name) + _T(">\r\n");
    return text;
}
