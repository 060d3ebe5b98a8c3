// Loading XML through loadXML, as the control does. The 300,000-attribute element used to take
// minutes (libxml2 compares each attribute with every earlier one); it is now refused after a
// pass in time linear in its size, as is the same element behind a PI with no target (libxml2
// is stopped at its first error). The node-limit document loads in full.
#include <benchmark/benchmark.h>

#include <msxml2.h>
#include <platform_host.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);

namespace {

IXMLDOMDocument* NewDocument() {
    IClassFactory* factory = nullptr;
    if (DllGetClassObject(CLSID_DOMDocument40, IID_IClassFactory, (void**)&factory) != S_OK)
        std::abort();
    IXMLDOMDocument* doc = nullptr;
    if (factory->CreateInstance(nullptr, IID_IXMLDOMDocument, (void**)&doc) != S_OK) std::abort();
    factory->Release();
    return doc;
}

std::u16string ManyAttributes(int n, const char* before, const char* after) {
    std::string s = std::string("<root>") + before + "<Request";
    for (int i = 0; i < n; ++i) s += " a" + std::to_string(i) + "=\"\"";
    s += std::string("/>") + after + "</root>";
    return platform::WideFromUtf8(s.data(), s.size());
}

std::u16string Sample() {
    std::ifstream in(MORVELL_SAMPLE_REQUEST, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    if (s.empty()) std::abort();
    return platform::WideFromUtf8(s.data(), s.size());
}

std::u16string NodeLimit() {
    std::string s = "<r>";
    for (int i = 0; i < 199999; ++i) s += "<e/>";
    s += "</r>";
    return platform::WideFromUtf8(s.data(), s.size());
}

void Load(benchmark::State& state, const std::u16string& text, bool expectLoaded) {
    BSTR b = SysAllocStringLen(text.data(), (UINT)text.size());
    IXMLDOMDocument* doc = NewDocument();
    for (auto _ : state) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        doc->loadXML(b, &ok);
        if ((ok == VARIANT_TRUE) != expectLoaded) state.SkipWithError("unexpected outcome");
    }
    doc->Release();
    SysFreeString(b);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_Load_RequestDescription(benchmark::State& state) { Load(state, Sample(), true); }
void BM_Load_200000Nodes(benchmark::State& state) { Load(state, NodeLimit(), true); }
void BM_Refuse_300000Attributes(benchmark::State& state) {
    Load(state, ManyAttributes(300000, "", ""), false);
}
void BM_Refuse_300000AttributesBehindAnError(benchmark::State& state) {
    Load(state, ManyAttributes(300000, "<? ", " ?>"), false);
}

BENCHMARK(BM_Load_RequestDescription);
BENCHMARK(BM_Load_200000Nodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refuse_300000Attributes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refuse_300000AttributesBehindAnError)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
