// ProviderDiscovery.cpp — FindGostProvider, GetGOSTCryptProvName and IsXMLParser.
#include "ProviderDiscovery.h"

#include <cstdio>
#include <vector>

#include <msxml2.h>
#include "MorvellCtrl.h"

namespace {

const WCHAR kParserFile[] = u"msxml4.dll";
const WCHAR kTranslationPath[] = u"\\VarFileInfo\\Translation";
const char kDescriptionPath[] = "\\StringFileInfo\\%04x%04x\\FileDescription";
const WCHAR kParserPrefix[] = u"MSXML 4.0";
const WCHAR kParserProductKey[] =
    u"SOFTWARE\\Classes\\Installer\\Products\\6030E61781384634B8F8C04C9E73B6CA";
const WCHAR kProductNameValue[] = u"ProductName";
const WCHAR kTestDocument[] = u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><order></order>";

// DescriptionIsParser: the first nine characters, upper-cased, are exactly "MSXML 4.0".
bool DescriptionIsParser(const WCHAR* text, UINT length) {
    const size_t n = sizeof(kParserPrefix) / sizeof(WCHAR) - 1;
    for (size_t i = 0; i < n; ++i) {
        if (i >= length || text[i] == 0) return false;
        WCHAR c = text[i];
        if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - u'a' + u'A');
        if (c != kParserPrefix[i]) return false;
    }
    return true;
}

// ProductKeyHasName: the parser's installer key exists and names a product. A key that the
// probe itself had to create is deleted again at once.
bool ProductKeyHasName() {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParserProductKey, 0, nullptr, 0, KEY_READ, nullptr,
                        &key, &disposition) != ERROR_SUCCESS)
        return false;
    if (disposition == REG_CREATED_NEW_KEY) {
        RegCloseKey(key);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kParserProductKey);
        return false;
    }
    bool named = false;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, kProductNameValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        size > 0) {
        std::vector<BYTE> data(size + sizeof(WCHAR), 0);
        if (RegQueryValueExW(key, kProductNameValue, nullptr, &type, data.data(), &size) ==
            ERROR_SUCCESS)
            named = reinterpret_cast<const WCHAR*>(data.data())[0] != 0;
    }
    RegCloseKey(key);
    return named;
}

// VersionSaysParser: the version-resource and registry half of the probe.
bool VersionSaysParser() {
    bool result = false;
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(kParserFile, &handle);
    if (size == 0) return false;
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(kParserFile, handle, size, block.data())) return false;
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* table = nullptr;
    UINT tableBytes = 0;
    if (!VerQueryValueW(block.data(), kTranslationPath, reinterpret_cast<LPVOID*>(&table),
                        &tableBytes))
        return false;
    for (UINT i = 0; i < tableBytes / sizeof(Translation); ++i) {
        char path[64];
        std::snprintf(path, sizeof path, kDescriptionPath, table[i].language, table[i].codePage);
        WCHAR widePath[64];
        size_t k = 0;
        for (; path[k] != 0; ++k) widePath[k] = static_cast<WCHAR>(path[k]);
        widePath[k] = 0;
        WCHAR* description = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block.data(), widePath, reinterpret_cast<LPVOID*>(&description),
                            &length))
            continue;
        if (!DescriptionIsParser(description, length)) continue;
        if (ProductKeyHasName()) result = true;
    }
    return result;
}

// ParserLoads: DOMDocument40 created in process loads the test document.
bool ParserLoads() {
    bool result = false;
    IXMLDOMDocument* doc = nullptr;
    BSTR text = nullptr;
    IXMLDOMParseError* error = nullptr;
    IXMLDOMNodeList* children = nullptr;
    try {
        if (FAILED(CoCreateInstance(CLSID_DOMDocument40, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IXMLDOMDocument, reinterpret_cast<void**>(&doc))) ||
            doc == nullptr)
            return false;
        doc->put_async(VARIANT_FALSE);
        text = SysAllocString(kTestDocument);
        VARIANT_BOOL loaded = VARIANT_FALSE;
        if (text != nullptr && doc->loadXML(text, &loaded) == S_OK &&
            doc->get_parseError(&error) == S_OK && error != nullptr) {
            LONG code = -1;
            if (SUCCEEDED(error->get_errorCode(&code)) && code == 0 &&
                doc->get_childNodes(&children) == S_OK)
                result = true;
        }
    } catch (...) {
        result = false;
    }
    if (children != nullptr) children->Release();
    if (error != nullptr) error->Release();
    if (text != nullptr) SysFreeString(text);
    if (doc != nullptr) doc->Release();
    return result;
}

}  // namespace

bool FindGostProvider(CString& providerName, DWORD& providerType) {
    DWORD size = 0;
    if (!CryptEnumProvidersW(0, nullptr, 0, nullptr, nullptr, &size)) return false;
    bool found = false;
    CString name;
    DWORD type = 0;
    for (DWORD index = 0;; ++index) {
        size = 0;
        if (!CryptEnumProvidersW(index, nullptr, 0, nullptr, nullptr, &size)) break;
        std::vector<BYTE> buffer(size + sizeof(WCHAR), 0);
        DWORD thisType = 0;
        if (!CryptEnumProvidersW(index, nullptr, 0, &thisType,
                                 reinterpret_cast<LPWSTR>(buffer.data()), &size)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
            continue;
        }
        const auto* text = reinterpret_cast<LPCWSTR>(buffer.data());
        if (thisType == PROV_RSA_SIG || thisType == PROV_GOST_94_DH) {
            name = text;
            type = thisType;
            found = true;
        } else if (thisType == PROV_GOST_2001_DH) {
            name = text;
            type = thisType;
            found = true;
            break;
        }
    }
    if (found) {
        providerName = name;
        providerType = type;
    }
    return found;
}

BSTR CMorvellCtrl::GetGOSTCryptProvName() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    CString strResult;
    CString name;
    DWORD type = 0;
    if (FindGostProvider(name, type)) strResult = name;
    return strResult.AllocSysString();
}

VARIANT_BOOL CMorvellCtrl::IsXMLParser() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());

    if (VersionSaysParser()) return VARIANT_TRUE;
    return ParserLoads() ? VARIANT_TRUE : VARIANT_FALSE;
}
