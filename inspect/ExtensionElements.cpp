// ExtensionElements.cpp — the renderers of X.509 extensions shared by the three reports.
#include <afxwin.h>
#include <common/TextConv.h>

#include <cstdint>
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

// Value: a text taken from the extension, escaped when the report inserts the element as
// markup; the print report escapes the whole element itself.
CString Value(const CString& text, bool escape) { return escape ? ReportEscape(text) : text; }

// EnhKeyUsageItem: a line "Name (OID)" as an item; nothing for a line without "(".
CString EnhKeyUsageItem(const CString& line, bool escape) {
    int q = line.ReverseFind(_T('('));
    if (q < 0) return CString();
    CString name = line.Left(q > 0 ? q - 1 : 0);
    CString rest = line.Mid(q + 1);
    CString oid = rest.Left(rest.GetLength() > 0 ? rest.GetLength() - 1 : 0);
    return _T("        <EnhKeyUsageItem name=\"") + Value(name, escape) + _T("\">") +
           Value(oid, escape) + _T("</EnhKeyUsageItem>\r\n");
}

// DerString: the tag and contents of one whole DER value with a definite length; false when
// the bytes are not exactly one such value.
bool DerString(const BYTE* p, DWORD n, BYTE* tag, const BYTE** body, DWORD* size) {
    if (n < 2) return false;
    DWORD len = p[1], at = 2;
    if (len & 0x80) {
        const DWORD octets = len & 0x7f;
        if (octets == 0 || octets > 3 || n < 2 + octets) return false;
        len = 0;
        for (DWORD i = 0; i < octets; ++i) len = len << 8 | p[2 + i];
        at += octets;
    }
    if (n - at != len) return false;
    *tag = p[0];
    *body = p + at;
    *size = len;
    return true;
}

// OtherNameText: the string an other name holds, read by its string type (UTF8String, the
// single-byte types as UTF-8 as before, BMPString, UniversalString). A value that is no
// string keeps the old reading: its bytes as UTF-8 less the first two characters.
CString OtherNameText(const CRYPT_OBJID_BLOB& value) {
    BYTE tag = 0;
    const BYTE* body = nullptr;
    DWORD size = 0;
    if (DerString(value.pbData, value.cbData, &tag, &body, &size)) {
        switch (tag) {
            case 0x0C:  // UTF8String
            case 0x12:  // NumericString
            case 0x13:  // PrintableString
            case 0x16:  // IA5String
            case 0x1A:  // VisibleString
                return WideFromUtf8(body, (int)size);
            case 0x1E: {  // BMPString: UTF-16, big-endian
                CString text;
                for (DWORD i = 0; i + 1 < size; i += 2) {
                    WCHAR c = WCHAR(body[i] << 8 | body[i + 1]);
                    if (c == 0) break;
                    text.AppendChar(c);
                }
                return text;
            }
            case 0x1C: {  // UniversalString: UCS-4, big-endian
                CString text;
                for (DWORD i = 0; i + 3 < size; i += 4) {
                    uint32_t c = uint32_t(body[i]) << 24 | uint32_t(body[i + 1]) << 16 |
                                 uint32_t(body[i + 2]) << 8 | body[i + 3];
                    if (c == 0) break;
                    if (c > 0x10FFFF) {
                        text.AppendChar(WCHAR(0xFFFD));
                    } else if (c >= 0x10000) {
                        text.AppendChar(WCHAR(0xD800 + ((c - 0x10000) >> 10)));
                        text.AppendChar(WCHAR(0xDC00 + ((c - 0x10000) & 0x3FF)));
                    } else {
                        text.AppendChar(WCHAR(c));
                    }
                }
                return text;
            }
            default:
                break;
        }
    }
    int n = (int)value.cbData;
    CString text = WideFromUtf8(value.pbData, n);
    int keep = n > 2 ? n - 2 : 0;
    if (keep < text.GetLength()) text = text.Right(keep);
    return text;
}

}  // namespace

CString XmlChars(const CString& text) {
    CString out;
    const int n = text.GetLength();
    for (int i = 0; i < n; ++i) {
        const WCHAR c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            out.AppendChar(c);
            out.AppendChar(text[++i]);
            continue;
        }
        const bool held = c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c < 0xD800) ||
                          (c >= 0xE000 && c <= 0xFFFD);
        out.AppendChar(held ? c : WCHAR(0xFFFD));
    }
    return out;
}

CString ReportEscape(const CString& text) { return XmlEscape(XmlChars(text)); }

bool FormatObject(LPCSTR structType, DWORD strType, const BYTE* data, DWORD size, CString* text) {
    DWORD need = 0;
    if (!CryptFormatObject(INSPECT_ENCODING, 0, strType, nullptr, structType, data, size, nullptr,
                           &need))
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

CString EnhKeyUsageElement(const CERT_EXTENSION& ext, bool escape) {
    CString text = _T("      <EnhKeyUsage critical=\"") + CriticalLine(ext);
    CString formatted;
    if (!FormatObject(ext.pszObjId, CRYPT_FORMAT_STR_MULTI_LINE, ext.Value.pbData, ext.Value.cbData,
                      &formatted)) {
        AfxMessageBox(_T("Ошибка декодирования улучшенного ключа"), MB_OK, 0);
    } else {
        for (int crlf = formatted.Find(_T("\r\n")); crlf >= 0; crlf = formatted.Find(_T("\r\n"))) {
            text += EnhKeyUsageItem(formatted.Left(crlf), escape);
            formatted = formatted.Mid(crlf + 2);
        }
        // A last line without CR LF is read like the others.
        text += EnhKeyUsageItem(formatted, escape);
    }
    text += _T("      </EnhKeyUsage>\r\n");
    return text;
}

CString SubjectAltName2Element(const CERT_EXTENSION& ext, bool escape) {
    CString text = _T("      <SubjectAltName2 critical=\"") + CriticalLine(ext);
    DWORD need = 0;
    std::vector<BYTE> buffer;
    bool ok = CryptDecodeObject(INSPECT_ENCODING, ext.pszObjId, ext.Value.pbData, ext.Value.cbData,
                                0, nullptr, &need) != FALSE;
    if (ok) {
        buffer.assign(need ? need : 1, 0);
        ok = CryptDecodeObject(INSPECT_ENCODING, ext.pszObjId, ext.Value.pbData, ext.Value.cbData,
                               0, buffer.data(), &need) != FALSE;
    }
    if (!ok) {
        AfxMessageBox(_T("Ошибка декодирования дополнительного имени"), MB_OK, 0);
    } else {
        auto* info = reinterpret_cast<const CERT_ALT_NAME_INFO*>(buffer.data());
        for (DWORD i = 0; i < info->cAltEntry; ++i) {
            const CERT_ALT_NAME_ENTRY& e = info->rgAltEntry[i];
            if (e.dwAltNameChoice == CERT_ALT_NAME_OTHER_NAME) {
                text += _T("        <CERT_ALT_NAME_OTHER_NAME>") +
                        Value(OtherNameText(e.pOtherName->Value), escape) +
                        _T("</CERT_ALT_NAME_OTHER_NAME>\r\n");
            } else if (e.dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME) {
                text += _T("        <CERT_ALT_NAME_RFC822_NAME>") +
                        Value(CString(e.pwszRfc822Name), escape) +
                        _T("</CERT_ALT_NAME_RFC822_NAME>\r\n");
            }
        }
    }
    text += _T("      </SubjectAltName2>\r\n");
    return text;
}

CString FormattedExtensionElement(LPCTSTR name, const CERT_EXTENSION& ext, bool escape) {
    CString text = _T("      <") + CString(name) + _T(" critical=\"") + CriticalInline(ext);
    CString formatted;
    if (FormatObject(ext.pszObjId, 0, ext.Value.pbData, ext.Value.cbData, &formatted))
        text += Value(formatted, escape);
    text += _T("</") + CString(name) + _T(">\r\n");
    return text;
}
