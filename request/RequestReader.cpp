// RequestReader.cpp — the request description: loading it into the parser, the walk to the
// Request elements, and the reading of their children into CCertRequest.
#include <afxdisp.h>
#include <afxwin.h>
#include <common/Handles.h>
#include <oleauto.h>
#include <wincrypt_encode.h>

#include <climits>

#include "CertRequest.h"

namespace {

// LowerAscii: names and the critical value are compared after lower-casing A to Z only.
CString LowerAscii(const CString& s) {
    CString out(s);
    for (int i = 0; i < out.GetLength(); ++i) {
        WCHAR c = out.GetAt(i);
        if (c >= u'A' && c <= u'Z') out.SetAt(i, static_cast<WCHAR>(c - u'A' + u'a'));
    }
    return out;
}

CString TextOf(BSTR b) { return b ? CString(b, static_cast<int>(SysStringLen(b))) : CString(); }

bool NodeName(IXMLDOMNode* node, CString* name) {
    Bstr b;
    if (FAILED(node->get_nodeName(b.put()))) return false;
    *name = LowerAscii(TextOf(b.get()));
    return true;
}

bool NodeText(IXMLDOMNode* node, CString* text) {
    Bstr b;
    if (FAILED(node->get_text(b.put()))) return false;
    *text = TextOf(b.get());
    return true;
}

// AttributeValue: an attribute's value as text. False when the value cannot be had (E_FAIL);
// a value that cannot be turned into text raises the framework's exception.
bool AttributeValue(IXMLDOMNode* attribute, CString* text) {
    // Cleared on every way out: the conversion and the copy may throw.
    struct Variant {
        VARIANT v;
        Variant() { VariantInit(&v); }
        ~Variant() { VariantClear(&v); }
    } value, str;
    if (FAILED(attribute->get_nodeValue(&value.v))) return false;
    HRESULT hr = VariantChangeType(&str.v, &value.v, 0, VT_BSTR);
    VariantClear(&value.v);
    if (FAILED(hr)) AfxThrowOleException(hr);
    *text = TextOf(str.v.bstrVal);
    return true;
}

// ForEachChild / ForEachAttribute: calls f(node, lower-cased name) for each child (attribute)
// whose name can be had; items that cannot be had are skipped.
template <typename F>
void ForEachChild(IXMLDOMNode* parent, F f) {
    ComPtr<IXMLDOMNodeList> children;
    LONG count = 0;
    if (FAILED(parent->get_childNodes(children.put())) || !children ||
        FAILED(children->get_length(&count)))
        return;
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IXMLDOMNode> child;
        CString name;
        if (children->get_item(i, child.put()) != S_OK || !child || !NodeName(child.get(), &name))
            continue;
        f(child.get(), name);
    }
}

template <typename F>
void ForEachAttribute(IXMLDOMNode* element, F f) {
    ComPtr<IXMLDOMNamedNodeMap> attributes;
    LONG count = 0;
    if (element->get_attributes(attributes.put()) != S_OK || !attributes ||
        FAILED(attributes->get_length(&count)))
        return;
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IXMLDOMNode> attribute;
        CString name;
        if (attributes->get_item(i, attribute.put()) != S_OK || !attribute ||
            !NodeName(attribute.get(), &name))
            continue;
        f(attribute.get(), name);
    }
}

struct AltNameKind {
    LPCTSTR name;
    DWORD kind;
};
const AltNameKind kAltNameKinds[] = {
    {_T("cert_alt_name_other_name"), CERT_ALT_NAME_OTHER_NAME},
    {_T("cert_alt_name_rfc822_name"), CERT_ALT_NAME_RFC822_NAME},
    {_T("cert_alt_name_dns_name"), CERT_ALT_NAME_DNS_NAME},
    {_T("cert_alt_name_url"), CERT_ALT_NAME_URL},
    {_T("cert_alt_name_registered_id"), CERT_ALT_NAME_REGISTERED_ID},
};

void ReadRdn(IXMLDOMNode* rdn, CCertRequest& request) {
    CString text;
    if (!NodeText(rdn, &text)) return;
    ForEachAttribute(rdn, [&](IXMLDOMNode* attribute, const CString& name) {
        CString oid;
        if (name == _T("oid") && AttributeValue(attribute, &oid))
            request.SetSubjectValue(oid, text);
    });
}

// ReadExtension: one child of CertExtensions. Its criticality goes to the extension each time
// one of its items is taken.
void ReadExtension(IXMLDOMNode* container, const CString& name, CCertRequest& request) {
    BOOL critical = FALSE;
    ForEachAttribute(container, [&](IXMLDOMNode* attribute, const CString& attr) {
        CString value;
        if (attr != _T("critical") || !AttributeValue(attribute, &value)) return;
        value = LowerAscii(value);
        if (value == _T("true")) critical = TRUE;
        if (value == _T("false")) critical = FALSE;
    });
    CCertExtensions& ext = request.m_Extensions;
    if (name == _T("keyusage")) {
        ForEachChild(container, [&](IXMLDOMNode* item, const CString& child) {
            CString text;
            if (child != _T("keyusageitem") || !NodeText(item, &text)) return;
            ForEachAttribute(item, [&](IXMLDOMNode* attribute, const CString& attr) {
                CString value;
                if (attr != _T("value") || !AttributeValue(attribute, &value)) return;
                if (text == _T("1")) {
                    request.AddKeyUsage(static_cast<DWORD>(ParseDecimal(value)));
                    ext.m_KeyUsageCritical = critical;
                }
            });
        });
    } else if (name == _T("enhkeyusage")) {
        ForEachChild(container, [&](IXMLDOMNode* item, const CString& child) {
            CString text;
            if (child != _T("enhkeyusageitem") || !NodeText(item, &text)) return;
            request.AddEnhKeyUsage(text);
            ext.m_EnhKeyUsageCritical = critical;
        });
    } else if (name == _T("subjectaltname2")) {
        ForEachChild(container, [&](IXMLDOMNode* item, const CString& child) {
            CString text;
            if (!NodeText(item, &text)) return;
            for (const AltNameKind& k : kAltNameKinds)
                if (child == k.name) request.AddAltName(k.kind, text);
            ext.m_AltNameCritical = critical;
        });
    }
}

}  // namespace

int ParseDecimal(const CString& text) {
    LPCTSTR p = text;
    while (*p == u' ' || *p == u'\t' || *p == u'\r' || *p == u'\n' || *p == u'\v' || *p == u'\f')
        ++p;
    bool negative = false;
    if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
    long long value = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        value = value * 10 + (*p - u'0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

void ReadRequestElement(IXMLDOMNode* element, CCertRequest& request) {
    ForEachChild(element, [&](IXMLDOMNode* child, const CString& name) {
        CString text;
        if (name == _T("containername")) {
            if (NodeText(child, &text)) request.SetContainerName(text);
        } else if (name == _T("openkey")) {
            ForEachChild(child, [&](IXMLDOMNode* item, const CString& key) {
                CString value;
                if (key == _T("alg_id") && NodeText(item, &value))
                    request.m_AlgId = ParseDecimal(value);
                if (key == _T("flags") && NodeText(item, &value))
                    request.m_KeyFlags = ParseDecimal(value);
            });
        } else if (name == _T("dn")) {
            ForEachChild(child, [&](IXMLDOMNode* rdn, const CString& key) {
                if (key == _T("rdn")) ReadRdn(rdn, request);
            });
        } else if (name == _T("certextensions")) {
            ForEachChild(child, [&](IXMLDOMNode* ext, const CString& key) {
                ReadExtension(ext, key, request);
            });
        } else if (name == _T("signalgorithm")) {
            ForEachChild(child, [&](IXMLDOMNode* item, const CString& key) {
                CString value;
                if (key == _T("oid") && NodeText(item, &value)) request.SetSignAlgorithm(value);
                if (key == _T("keyspec") && NodeText(item, &value))
                    request.m_KeySpec = ParseDecimal(value);
            });
        }
    });
}

void ReadRequestTree(IXMLDOMNodeList* nodes, CCertRequest& request) {
    LONG count = 0;
    if (FAILED(nodes->get_length(&count))) {
        AfxMessageBox(_T("Ошибка получения длины тэга XML"), MB_OK, 0);
        return;
    }
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IXMLDOMNode> item;
        if (nodes->get_item(i, item.put()) != S_OK || !item) {
            AfxMessageBox(_T("Ошибка получения тэга XML"), MB_OK, 0);
            continue;
        }
        CString name;
        if (!NodeName(item.get(), &name)) {
            AfxMessageBox(_T("Ошибка получения имени тэга XML"), MB_OK, 0);
            continue;
        }
        if (name == _T("request")) {
            // The first Request among siblings is read; the ones after it are not visited.
            ReadRequestElement(item.get(), request);
            return;
        }
        ComPtr<IXMLDOMNodeList> children;
        if (SUCCEEDED(item->get_childNodes(children.put())) && children)
            ReadRequestTree(children.get(), request);
    }
}

bool LoadRequestDescription(LPCTSTR requestXML, IXMLDOMDocument** document,
                            IXMLDOMNodeList** nodes) {
    *document = nullptr;
    *nodes = nullptr;
    ComPtr<IXMLDOMDocument> doc;
    HRESULT hr = CoCreateInstance(CLSID_DOMDocument40, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IXMLDOMDocument, reinterpret_cast<void**>(doc.put()));
    if (FAILED(hr) || !doc) {
        AfxMessageBox(_T("Не установлен парсер XML 4"), MB_OK, 0);
        return false;
    }
    // The script's string up to its first NUL, as a string the parser owns for the call.
    Bstr text(SysAllocString(requestXML ? requestXML : _T("")));
    if (!text) AfxThrowMemoryException();
    doc->put_async(VARIANT_FALSE);
    VARIANT_BOOL loaded = VARIANT_FALSE;
    hr = doc->loadXML(text.get(), &loaded);
    text.reset();
    if (hr != S_OK) {
        AfxMessageBox(_T("Ошибка чтения XML"), MB_OK, 0);
        return false;
    }
    ComPtr<IXMLDOMParseError> error;
    LONG code = -1;
    if (FAILED(doc->get_parseError(error.put())) || !error || FAILED(error->get_errorCode(&code)) ||
        code != 0) {
        error.reset();
        AfxMessageBox(_T("Ошибка чтения параметров XML"), MB_OK, 0);
        return false;
    }
    error.reset();
    ComPtr<IXMLDOMNodeList> list;
    if (FAILED(doc->get_childNodes(list.put())) || !list) {
        AfxMessageBox(_T("Ошибка получения тэгов XML"), MB_OK, 0);
        return false;
    }
    *document = doc.release();
    *nodes = list.release();
    return true;
}
