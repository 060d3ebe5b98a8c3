// RequestAttributes.cpp — the attribute values of a request: the operating-system version,
// the provider information and the extension request.
#include <afxwin.h>
#include <common/TextConv.h>
#include <wincrypt_encode.h>
#include <winreg.h>

#include <cstring>
#include <memory>

#include "CertRequest.h"

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// OSVERSIONINFOEXW's layout: OSVERSIONINFOW and five service-pack and product fields.
struct OsVersionInfoEx {
    OSVERSIONINFOW base;
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOW) == 276 && sizeof(OsVersionInfoEx) == 284);

// EncodeTwice: the size of `type`'s encoding of `info`, then the encoding itself.
bool EncodeTwice(LPCSTR type, const void* info, std::vector<BYTE>* out) {
    DWORD size = 0;
    if (!CryptEncodeObject(kEncoding, type, info, nullptr, &size)) return false;
    out->resize(size);
    if (!CryptEncodeObject(kEncoding, type, info, out->data(), &size)) return false;
    out->resize(size);
    return true;
}

// GetProvParam: the size of a provider parameter, then its value.
bool GetProvParam(HCRYPTPROV prov, DWORD param, std::vector<BYTE>* out) {
    DWORD size = 0;
    if (!CryptGetProvParam(prov, param, nullptr, &size, 0)) return false;
    out->assign(size + 1, 0);  // a terminator past what the provider writes
    if (!CryptGetProvParam(prov, param, out->data(), &size, 0)) return false;
    return true;
}

// ProviderSignature: the provider module's signature resource (666, RT_RCDATA), found
// through the provider's registry entry.
bool ProviderSignature(const CString& providerName, std::vector<BYTE>* signature) {
    CString keyName;
    keyName.Format(_T("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\%s"),
                   static_cast<LPCTSTR>(providerName));
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyName, 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = false;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, _T("Image Path"), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        size > 0) {
        // Room for a terminator the stored value may lack: the path ends at its first NUL.
        std::vector<BYTE> path(size + sizeof(WCHAR) * 2, 0);
        if (RegQueryValueExW(key, _T("Image Path"), nullptr, &type, path.data(), &size) ==
            ERROR_SUCCESS) {
            std::u16string modulePath;
            for (size_t i = 0; i + 1 < path.size(); i += 2) {
                WCHAR c = static_cast<WCHAR>(path[i] | (path[i + 1] << 8));
                if (c == 0) break;
                modulePath.push_back(c);
            }
            HMODULE module = LoadLibraryW(modulePath.c_str());
            if (module != nullptr) {
                HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(666), RT_RCDATA);
                HGLOBAL loadedRes = found ? LoadResource(module, found) : nullptr;
                DWORD bytes = found ? SizeofResource(module, found) : 0;
                const BYTE* data =
                    loadedRes ? static_cast<const BYTE*>(LockResource(loadedRes)) : nullptr;
                if (data != nullptr) {
                    signature->assign(data, data + bytes);
                    ok = true;
                }
                FreeLibrary(module);
            }
        }
    }
    RegCloseKey(key);
    return ok;
}

}  // namespace

BOOL EncodeOsVersion(BYTE* buffer, DWORD* size) {
    OsVersionInfoEx info{};
    info.base.dwOSVersionInfoSize = sizeof(OsVersionInfoEx);
    BOOL got = GetVersionExW(&info.base);
    if (!got) {
        info = OsVersionInfoEx{};
        info.base.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        got = GetVersionExW(&info.base);
    }
    CString text;
    if (got)
        text.Format(_T("%d.%d.%d.%d"), static_cast<int>(info.base.dwMajorVersion),
                    static_cast<int>(info.base.dwMinorVersion),
                    static_cast<int>(info.base.dwBuildNumber),
                    static_cast<int>(info.base.dwPlatformId));
    std::unique_ptr<char[]> narrow = AnsiFromWide(text);
    if (!narrow) return FALSE;
    CERT_NAME_VALUE value{
        CERT_RDN_IA5_STRING,
        {static_cast<DWORD>(std::strlen(narrow.get())), reinterpret_cast<BYTE*>(narrow.get())}};
    return CryptEncodeObject(kEncoding, X509_ANY_STRING, &value, buffer, size);
}

BOOL EncodeCspInfo(HCRYPTPROV prov, BYTE* buffer, DWORD* size) {
    std::vector<BYTE> keySpec, name, signature;
    if (!GetProvParam(prov, PP_KEYSPEC, &keySpec) || keySpec.size() < sizeof(DWORD) + 1)
        return FALSE;
    if (!GetProvParam(prov, PP_NAME, &name)) return FALSE;
    CString providerName = WideFromAnsi(reinterpret_cast<const char*>(name.data()));
    if (!ProviderSignature(providerName, &signature)) return FALSE;
    DWORD spec = 0;
    std::memcpy(&spec, keySpec.data(), sizeof spec);
    CString nameCopy(providerName);
    CRYPT_CSP_PROVIDER csp{};
    csp.dwKeySpec = spec;
    csp.pwszProviderName = nameCopy.GetBuffer();
    csp.Signature.cbData = static_cast<DWORD>(signature.size());
    csp.Signature.pbData = signature.empty() ? nullptr : signature.data();
    csp.Signature.cUnusedBits = 0;
    BOOL ok = CryptEncodeObject(kEncoding, szOID_ENROLLMENT_CSP_PROVIDER, &csp, buffer, size);
    nameCopy.ReleaseBuffer();
    return ok;
}

BOOL EncodeExtensions(const CCertRequest& request, BYTE* buffer, DWORD* size) {
    const CCertExtensions& ext = request.m_Extensions;
    // Values live until the list is encoded; an extension that fails to encode is left out.
    std::vector<std::vector<BYTE>> values;
    std::vector<CERT_EXTENSION> list;
    values.reserve(3);
    list.reserve(request.m_ExtensionCount > 0 ? request.m_ExtensionCount : 0);

    if (!ext.m_KeyUsage.empty()) {
        DWORD bits = 0;
        for (DWORD v : ext.m_KeyUsage) bits |= v;
        BYTE byte = static_cast<BYTE>(bits & 0xFF);
        CRYPT_BIT_BLOB usage{1, &byte, 0};
        std::vector<BYTE> der;
        if (EncodeTwice(szOID_KEY_USAGE, &usage, &der)) {
            values.push_back(std::move(der));
            list.push_back({const_cast<LPSTR>(szOID_KEY_USAGE),
                            ext.m_KeyUsageCritical,
                            {static_cast<DWORD>(values.back().size()), values.back().data()}});
        }
    }

    if (!ext.m_EnhKeyUsage.empty()) {
        std::vector<std::unique_ptr<char[]>> oids;
        std::vector<LPSTR> pointers;
        bool ok = true;
        for (const CString& oid : ext.m_EnhKeyUsage) {
            std::unique_ptr<char[]> narrow = AnsiFromWide(oid);
            if (!narrow) {
                ok = false;
                break;
            }
            pointers.push_back(narrow.get());
            oids.push_back(std::move(narrow));
        }
        CERT_ENHKEY_USAGE usage{static_cast<DWORD>(pointers.size()), pointers.data()};
        std::vector<BYTE> der;
        if (ok && EncodeTwice(szOID_ENHANCED_KEY_USAGE, &usage, &der)) {
            values.push_back(std::move(der));
            list.push_back({const_cast<LPSTR>(szOID_ENHANCED_KEY_USAGE),
                            ext.m_EnhKeyUsageCritical,
                            {static_cast<DWORD>(values.back().size()), values.back().data()}});
        }
    }

    if (!ext.m_AltNames.empty()) {
        size_t n = ext.m_AltNames.size();
        std::vector<CERT_ALT_NAME_ENTRY> entries(n);
        std::vector<CString> texts(n);
        std::vector<std::unique_ptr<char[]>> narrow(n);
        std::vector<std::vector<BYTE>> otherValues(n);
        std::vector<CERT_OTHER_NAME> others(n);
        bool ok = true;
        for (size_t i = 0; i < n && ok; ++i) {
            const ALT_NAME& alt = ext.m_AltNames[i];
            texts[i] = alt.strName;
            CERT_ALT_NAME_ENTRY& e = entries[i];
            e.dwAltNameChoice = alt.dwKind;
            switch (alt.dwKind) {
                case CERT_ALT_NAME_OTHER_NAME: {
                    LPCTSTR chars = texts[i];
                    DWORD units = 0;
                    while (chars[units] != 0) ++units;
                    CERT_NAME_VALUE value{CERT_RDN_UTF8_STRING,
                                          {units * static_cast<DWORD>(sizeof(WCHAR)),
                                           reinterpret_cast<BYTE*>(const_cast<LPTSTR>(chars))}};
                    // An other name is never written without its value: if the value cannot
                    // be encoded, the whole extension is left out.
                    ok = EncodeTwice(X509_UNICODE_ANY_STRING, &value, &otherValues[i]);
                    others[i].pszObjId = const_cast<LPSTR>("1.2.643.3.7.1.1.1.1");
                    others[i].Value = {static_cast<DWORD>(otherValues[i].size()),
                                       otherValues[i].data()};
                    e.pOtherName = &others[i];
                    break;
                }
                case CERT_ALT_NAME_REGISTERED_ID:
                    narrow[i] = AnsiFromWide(texts[i]);
                    ok = narrow[i] != nullptr;
                    e.pszRegisteredID = narrow[i].get();
                    break;
                default:  // RFC 822 name, DNS name, URL: the UTF-16 text
                    e.pwszURL = texts[i].GetBuffer();
                    break;
            }
        }
        CERT_ALT_NAME_INFO info{static_cast<DWORD>(n), entries.data()};
        std::vector<BYTE> der;
        if (ok && EncodeTwice(szOID_SUBJECT_ALT_NAME2, &info, &der)) {
            values.push_back(std::move(der));
            list.push_back({const_cast<LPSTR>(szOID_SUBJECT_ALT_NAME2),
                            ext.m_AltNameCritical,
                            {static_cast<DWORD>(values.back().size()), values.back().data()}});
        }
        for (CString& t : texts) t.ReleaseBuffer();
    }

    CERT_EXTENSIONS extensions{static_cast<DWORD>(list.size()),
                               list.empty() ? nullptr : list.data()};
    return CryptEncodeObject(kEncoding, szOID_CERT_EXTENSIONS, &extensions, buffer, size);
}
