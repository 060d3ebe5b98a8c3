// Fuzz target: the DOM document. Bytes become UTF-16 text (UTF-8 decoded, or raw UTF-16LE
// code units after an FF FE mark, so unpaired surrogates reach the parser too), go through
// loadXML, and every node and attribute of the result is visited with every property the
// control reads.
//
// Invariants: loadXML answers S_OK exactly when the error code is 0 (S_FALSE otherwise), the
// success flag agrees, and after a failed load the document has no children. A loaded
// document's serialization loads again, in the same white-space mode, and serializes to the
// same text: what the control writes back out (reports, saved descriptions) reads back as
// the same tree. No element of a loaded tree has more attributes than the load's limit (256,
// namespace declarations included): the count before the parse saw all that libxml2 made.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <msxml2.h>
#include <platform_host.h>

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

void Free(BSTR b) { SysFreeString(b); }

// Visit: every property of one node, then its attributes and its children; `budget` bounds
// the walk of a pathological tree.
void Visit(IXMLDOMNode* node, int depth, long* budget) {
    if (--*budget < 0) return;
    BSTR s = nullptr;
    Check(node->get_nodeName(&s) == S_OK);
    Free(s);
    Check(node->get_text(&s) == S_OK);
    Free(s);
    Check(node->get_xml(&s) == S_OK);
    Free(s);
    VARIANT v;
    Check(node->get_nodeValue(&v) == S_OK);
    Check(v.vt == VT_NULL || v.vt == VT_BSTR);
    VariantClear(&v);
    DOMNodeType type;
    Check(node->get_nodeType(&type) == S_OK);

    IXMLDOMNamedNodeMap* attrs = nullptr;
    if (node->get_attributes(&attrs) == S_OK) {
        Check(type == NODE_ELEMENT);
        LONG n = 0;
        Check(attrs->get_length(&n) == S_OK);
        Check(n <= 256);  // the load's limit: a tree with more was counted short
        for (LONG i = 0; i < n; ++i) {
            IXMLDOMNode* a = nullptr;
            Check(attrs->get_item(i, &a) == S_OK);
            Check(a->get_nodeName(&s) == S_OK);
            IXMLDOMNode* same = nullptr;
            Check(attrs->getNamedItem(s, &same) == S_OK);
            same->Release();
            Free(s);
            Check(a->get_nodeValue(&v) == S_OK && v.vt == VT_BSTR);
            VariantClear(&v);
            Visit(a, depth + 1, budget);
            a->Release();
        }
        attrs->Release();
    }

    IXMLDOMNodeList* children = nullptr;
    Check(node->get_childNodes(&children) == S_OK);
    LONG n = 0;
    Check(children->get_length(&n) == S_OK);
    for (LONG i = 0; i < n; ++i) {
        IXMLDOMNode* c = nullptr;
        Check(children->get_item(i, &c) == S_OK);
        IXMLDOMNode* parent = nullptr;
        Check(c->get_parentNode(&parent) == S_OK);
        parent->Release();
        Visit(c, depth + 1, budget);
        c->Release();
    }
    IXMLDOMNode* past = nullptr;
    Check(children->get_item(n, &past) == S_FALSE && past == nullptr);
    children->Release();
}

IXMLDOMDocument* NewDocument() {
    IClassFactory* factory = nullptr;
    Check(DllGetClassObject(CLSID_DOMDocument40, IID_IClassFactory, (void**)&factory) == S_OK);
    IXMLDOMDocument* doc = nullptr;
    Check(factory->CreateInstance(nullptr, IID_IXMLDOMDocument, (void**)&doc) == S_OK);
    factory->Release();
    return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string text;
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        for (size_t i = 2; i + 1 < size; i += 2)
            text.push_back(char16_t(data[i] | (data[i + 1] << 8)));
    } else {
        text = platform::WideFromUtf8(reinterpret_cast<const char*>(data), size);
    }

    IXMLDOMDocument* doc = NewDocument();
    // Alternate the white-space mode on the first byte, so both trees are walked.
    const VARIANT_BOOL preserve = size > 0 && (data[0] & 1) ? VARIANT_TRUE : VARIANT_FALSE;
    Check(doc->put_preserveWhiteSpace(preserve) == S_OK);

    BSTR b = SysAllocStringLen(text.data(), (UINT)text.size());
    VARIANT_BOOL ok = 7;
    HRESULT hr = doc->loadXML(b, &ok);
    SysFreeString(b);
    Check(hr == S_OK || hr == S_FALSE);
    Check((hr == S_OK) == (ok == VARIANT_TRUE) && (ok == VARIANT_TRUE || ok == VARIANT_FALSE));

    IXMLDOMParseError* err = nullptr;
    Check(doc->get_parseError(&err) == S_OK);
    LONG code = 0;
    Check(err->get_errorCode(&code) == S_OK);
    Check((hr == S_OK) == (code == 0));
    BSTR reason = nullptr;
    Check(err->get_reason(&reason) == S_OK);
    Check((code == 0) == (SysStringLen(reason) == 0));
    SysFreeString(reason);
    err->Release();

    if (hr != S_OK) {
        IXMLDOMNodeList* children = nullptr;
        Check(doc->get_childNodes(&children) == S_OK);
        LONG n = -1;
        Check(children->get_length(&n) == S_OK && n == 0);
        children->Release();
        IXMLDOMNode* first = nullptr;
        Check(doc->get_firstChild(&first) == S_FALSE && first == nullptr);
    }
    long budget = 200000;
    Visit(doc, 0, &budget);
    if (hr == S_OK) {
        BSTR first = nullptr;
        Check(doc->get_xml(&first) == S_OK && first != nullptr);
        {
            IXMLDOMDocument* again = NewDocument();
            Check(again->put_preserveWhiteSpace(preserve) == S_OK);
            VARIANT_BOOL reloaded = VARIANT_FALSE;
            Check(again->loadXML(first, &reloaded) == S_OK && reloaded == VARIANT_TRUE);
            BSTR second = nullptr;
            Check(again->get_xml(&second) == S_OK);
            Check(SysStringLen(first) == SysStringLen(second) &&
                  std::char_traits<char16_t>::compare(first, second, SysStringLen(first)) == 0);
            SysFreeString(second);
            again->Release();
        }
        SysFreeString(first);
    }
    doc->Release();
    return 0;
}
