// Fuzz target: the request description reader. Bytes become UTF-16 text (UTF-8 decoded, or
// raw UTF-16LE code units after an FF FE mark, so unpaired surrogates reach the parser too) and
// go through GenerateRequest's path: the parser class created through the registry of a
// throw-away profile, loadXML, the walk into a CCertRequest. No key is generated.
//
// Invariants: the model keeps its own rules whatever the description — no list holds two
// equal entries, m_ExtensionCount is the number of non-empty lists, the provider type set
// before the walk is untouched — and nothing but the framework's exceptions leaves the reader.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <afx.h>
#include <objbase.h>
#include <platform_host.h>
#include <unistd.h>

#include "CertRequest.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

int QuietBox(void*, LPCWSTR, LPCWSTR, UINT) { return IDOK; }

// Setup: a private profile where the parser class is registered, as `morvell setup` does.
void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    char dir[] = "/tmp/morvell-fuzz-request-XXXXXX";
    Check(mkdtemp(dir) != nullptr);
    setenv("MORVELL_HOME", dir, 1);
    static const PLATFORM_UI_BACKEND quiet{nullptr, QuietBox, nullptr};
    PlatformSetUiBackend(&quiet);
    CoInitialize(nullptr);
    HMODULE msxml = LoadLibraryW(u"msxml4.dll");
    Check(msxml != nullptr);
    auto reg = reinterpret_cast<HRESULT (*)()>(
        reinterpret_cast<void*>(GetProcAddress(msxml, "DllRegisterServer")));
    Check(reg != nullptr && SUCCEEDED(reg()));
}

std::u16string Text(const uint8_t* data, size_t size) {
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        std::u16string t;
        for (size_t i = 2; i + 1 < size; i += 2)
            t.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
        return t;
    }
    return platform::WideFromUtf8(reinterpret_cast<const char*>(data), size);
}

template <typename T, typename Eq>
void CheckUnique(const std::vector<T>& list, Eq eq) {
    for (size_t i = 0; i < list.size(); ++i)
        for (size_t j = i + 1; j < list.size(); ++j) Check(!eq(list[i], list[j]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    std::u16string text = Text(data, size);
    IXMLDOMDocument* document = nullptr;
    IXMLDOMNodeList* nodes = nullptr;
    if (!LoadRequestDescription(text.c_str(), &document, &nodes)) {
        Check(document == nullptr && nodes == nullptr);
        return 0;
    }
    CCertRequest request;
    request.SetProvider(PROV_GOST_2001_DH);
    try {
        ReadRequestTree(nodes, request);
    } catch (CException* e) {
        e->Delete();  // GenerateRequest's "Ошибка обработки XML"
    }
    nodes->Release();
    document->Release();

    const CCertExtensions& ext = request.m_Extensions;
    int lists = !ext.m_KeyUsage.empty() + !ext.m_EnhKeyUsage.empty() + !ext.m_AltNames.empty();
    Check(request.m_ExtensionCount == lists);
    Check(request.m_ProviderType == PROV_GOST_2001_DH);
    CheckUnique(ext.m_KeyUsage, [](DWORD a, DWORD b) { return a == b; });
    CheckUnique(ext.m_EnhKeyUsage, [](const CString& a, const CString& b) { return a == b; });
    CheckUnique(ext.m_AltNames, [](const ALT_NAME& a, const ALT_NAME& b) {
        return a.dwKind == b.dwKind && a.strName == b.strName;
    });
    for (const ALT_NAME& a : ext.m_AltNames)
        Check(a.dwKind == 1 || a.dwKind == 2 || a.dwKind == 3 || a.dwKind == 7 || a.dwKind == 9);
    return 0;
}
