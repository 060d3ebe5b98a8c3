// Fuzz target: the request description reader. Bytes become UTF-16 text (UTF-8 decoded, or
// raw UTF-16LE code units after an FF FE mark, so unpaired surrogates reach the parser too) and
// go through GenerateRequest's path: the parser class created through the registry of a
// throw-away profile, loadXML, the walk into a CCertRequest. No key is generated.
//
// Invariants: loading fails exactly when the parser itself rejects the text (up to its first
// NUL), and a failure shows exactly one message — a reading error's — while a success shows
// none and hands back both the document and its children; the model keeps its own rules
// whatever the description — no list holds two equal entries, m_ExtensionCount is the
// number of non-empty lists, the provider type set before the walk is untouched — and
// nothing but the framework's exceptions leaves the reader.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <string>

#include <afx.h>
#include <objbase.h>
#include <platform_host.h>
#include <unistd.h>

#include "CertRequest.h"
#include "temp_dir.h"

namespace {

// The throw-away profile goes when the process ends.
std::string g_home;
void RemoveHome() {
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
}

void Check(bool ok, const char* what = "the model's rules") {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

int g_boxes = 0;
std::u16string g_last_box;

int CountingBox(void*, LPCWSTR, LPCWSTR text, UINT) {
    ++g_boxes;
    g_last_box = text ? text : u"";
    return IDOK;
}

// ParserAccepts: the parser's own verdict on the text, through a document of its own.
bool ParserAccepts(const char16_t* text) {
    IXMLDOMDocument* doc = nullptr;
    const HRESULT made = CoCreateInstance(CLSID_DOMDocument40, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IXMLDOMDocument, reinterpret_cast<void**>(&doc));
    if (FAILED(made))
        std::fprintf(stderr, "CoCreateInstance: 0x%08X, last error %u\n", unsigned(made),
                     unsigned(GetLastError()));
    Check(SUCCEEDED(made) && doc != nullptr, "the parser class is created");
    BSTR b = SysAllocString(text);
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = doc->loadXML(b, &ok);
    SysFreeString(b);
    doc->Release();
    Check((hr == S_OK) == (ok == VARIANT_TRUE), "loadXML's result agrees with its flag");
    return hr == S_OK;
}

// Setup: a private profile where the parser class is registered, as `morvell setup` does.
void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    g_home = morvell::test::TempPattern("morvell-fuzz-request");
    Check(mkdtemp(g_home.data()) != nullptr);
    atexit(RemoveHome);
    setenv("MORVELL_HOME", g_home.c_str(), 1);
    static const PLATFORM_UI_BACKEND counting{nullptr, CountingBox, nullptr, nullptr};
    PlatformSetUiBackend(&counting);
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
    const bool parses = ParserAccepts(text.c_str());
    IXMLDOMDocument* document = nullptr;
    IXMLDOMNodeList* nodes = nullptr;
    g_boxes = 0;
    const bool loaded = LoadRequestDescription(text.c_str(), &document, &nodes);
    Check(loaded == parses, "loading fails exactly when the parser refuses");
    if (!loaded) {
        Check(document == nullptr && nodes == nullptr, "nothing held after a failed load");
        Check(g_boxes == 1 && (g_last_box == u"Ошибка чтения XML" ||
                               g_last_box == u"Ошибка чтения параметров XML"));
        return 0;
    }
    Check(g_boxes == 0 && document != nullptr && nodes != nullptr,
          "a load shows nothing and holds both");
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
