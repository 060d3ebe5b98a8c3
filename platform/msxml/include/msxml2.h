// msxml2.h — the MSXML 4.0 DOM as the control uses it: the DOMDocument40 class, nodes, node
// lists, attribute maps and the parse error, served in process by msxml4.dll.
//
// Usage:
//   IXMLDOMDocument* doc = nullptr;
//   CoCreateInstance(CLSID_DOMDocument40, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
//                    (void**)&doc);
//   doc->put_async(VARIANT_FALSE);
//   VARIANT_BOOL ok;
//   if (doc->loadXML(text, &ok) == S_OK) { IXMLDOMNodeList* list; doc->get_childNodes(&list); … }
//
// Conventions of every method here:
// - Out-parameters are checked: a NULL one gives E_INVALIDARG (E_POINTER for the interface
//   ones), and an out-parameter is always written (NULL / 0 / VT_EMPTY) before a failure.
// - "No such node" is S_FALSE with a NULL result (a parent of the document, the sibling past
//   the last one, an item past the end of a list).
// - Returned BSTRs are the caller's to free with SysFreeString; returned interfaces carry one
//   reference for the caller. Every node object keeps the parsed tree it belongs to alive, so
//   nodes may outlive their document object and a later load.
// - The IDispatch part answers GetTypeInfoCount with 0 and E_NOTIMPL for the rest: callers
//   use the methods below directly.
//
// The document never fetches anything: it parses only the string it is given, resolves no
// external entity, loads no DTD and touches no network. A document that declares an entity,
// names an external DTD, nests elements deeper than 256 levels or is larger than 16 MiB (as
// UTF-8) fails to load.
//
// White space (preserveWhiteSpace false, the default): text nodes made only of white space
// (space, tab, CR, LF) are dropped from the tree unless an xml:space="preserve" is in force, and
// the text property of a node has the white space at its two ends trimmed (inner white space
// stays as written). With preserveWhiteSpace true the tree and the text are as written.
#pragma once

#include "oaidl.h"
#include "objbase.h"
#include "oleauto.h"

// {88D969C0-F192-11D4-A65F-0040963251E5}
DEFINE_GUID(CLSID_DOMDocument40, 0x88D969C0, 0xF192, 0x11D4, 0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32,
            0x51, 0xE5);
DEFINE_GUID(IID_IXMLDOMNode, 0x2933BF80, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E,
            0x60);
DEFINE_GUID(IID_IXMLDOMDocument, 0x2933BF81, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98,
            0x3E, 0x60);
DEFINE_GUID(IID_IXMLDOMNodeList, 0x2933BF82, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98,
            0x3E, 0x60);
DEFINE_GUID(IID_IXMLDOMNamedNodeMap, 0x2933BF83, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98,
            0x3E, 0x60);
DEFINE_GUID(IID_IXMLDOMElement, 0x2933BF86, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98,
            0x3E, 0x60);
DEFINE_GUID(IID_IXMLDOMParseError, 0x3EFAA426, 0x272F, 0x11D2, 0x83, 0x6F, 0x00, 0x00, 0xF8, 0x7A,
            0x77, 0x82);

typedef enum tagDOMNodeType {
    NODE_INVALID = 0,
    NODE_ELEMENT = 1,
    NODE_ATTRIBUTE = 2,
    NODE_TEXT = 3,
    NODE_CDATA_SECTION = 4,
    NODE_ENTITY_REFERENCE = 5,
    NODE_ENTITY = 6,
    NODE_PROCESSING_INSTRUCTION = 7,
    NODE_COMMENT = 8,
    NODE_DOCUMENT = 9,
    NODE_DOCUMENT_TYPE = 10,
    NODE_DOCUMENT_FRAGMENT = 11,
    NODE_NOTATION = 12
} DOMNodeType;

struct IXMLDOMNode;
struct IXMLDOMNodeList;
struct IXMLDOMNamedNodeMap;
struct IXMLDOMDocument;
struct IXMLDOMElement;
struct IXMLDOMParseError;

struct IXMLDOMNode : IDispatch {
    // get_nodeName: the name as written ("prefix:local" for a prefixed element or attribute);
    // "#text", "#cdata-section", "#comment", "#document" for those nodes; a processing
    // instruction's target ("xml" for the XML declaration, which the document lists as its
    // first child when the text has one).
    virtual HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* name) = 0;
    // get_nodeValue: VT_NULL for an element, the document and a document type; VT_BSTR with
    // the value of an attribute, the content of a text, CDATA or comment node, or the data of a
    // processing instruction.
    virtual HRESULT STDMETHODCALLTYPE get_nodeValue(VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_nodeType(DOMNodeType* type) = 0;
    // get_parentNode: the document for the document element and its siblings; S_FALSE + NULL
    // for the document itself and for an attribute.
    virtual HRESULT STDMETHODCALLTYPE get_parentNode(IXMLDOMNode** parent) = 0;
    // get_childNodes: always a list (possibly empty), never S_FALSE. Attributes are not
    // children; an attribute's children are its text.
    virtual HRESULT STDMETHODCALLTYPE get_childNodes(IXMLDOMNodeList** childList) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_firstChild(IXMLDOMNode** firstChild) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_lastChild(IXMLDOMNode** lastChild) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_previousSibling(IXMLDOMNode** previousSibling) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_nextSibling(IXMLDOMNode** nextSibling) = 0;
    // get_attributes: the attribute map of an element (namespace declarations first, then the
    // attributes, each in the order written); S_FALSE + NULL for every other kind of node.
    virtual HRESULT STDMETHODCALLTYPE get_attributes(IXMLDOMNamedNodeMap** attributeMap) = 0;
    virtual HRESULT STDMETHODCALLTYPE hasChildNodes(VARIANT_BOOL* hasChild) = 0;
    // get_ownerDocument: the document object the node came from; S_FALSE + NULL on the
    // document itself.
    virtual HRESULT STDMETHODCALLTYPE get_ownerDocument(IXMLDOMDocument** document) = 0;
    // get_text: all character data (text and CDATA) below the node in document order, joined;
    // trimmed at both ends unless white space is preserved (see above). An attribute's text is
    // its value as written.
    virtual HRESULT STDMETHODCALLTYPE get_text(BSTR* text) = 0;
    // get_xml: the node written as XML text (the document: each of its children, CR LF between).
    virtual HRESULT STDMETHODCALLTYPE get_xml(BSTR* xmlString) = 0;

protected:
    ~IXMLDOMNode() = default;
};

struct IXMLDOMNodeList : IDispatch {
    // get_item: the node at index (from 0); S_FALSE + NULL outside 0..length-1.
    virtual HRESULT STDMETHODCALLTYPE get_item(LONG index, IXMLDOMNode** listItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_length(LONG* listLength) = 0;
    // nextNode: the node after the one nextNode last gave (the first after reset or creation);
    // S_FALSE + NULL past the end.
    virtual HRESULT STDMETHODCALLTYPE nextNode(IXMLDOMNode** nextItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE reset() = 0;

protected:
    ~IXMLDOMNodeList() = default;
};

struct IXMLDOMNamedNodeMap : IDispatch {
    // getNamedItem: the attribute whose name, as written, equals `name` exactly; S_FALSE + NULL
    // when there is none.
    virtual HRESULT STDMETHODCALLTYPE getNamedItem(BSTR name, IXMLDOMNode** namedItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_item(LONG index, IXMLDOMNode** listItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_length(LONG* listLength) = 0;

protected:
    ~IXMLDOMNamedNodeMap() = default;
};

struct IXMLDOMElement : IXMLDOMNode {
    virtual HRESULT STDMETHODCALLTYPE get_tagName(BSTR* tagName) = 0;
    // getAttribute: VT_BSTR with the value, or S_FALSE with VT_NULL when there is no such
    // attribute.
    virtual HRESULT STDMETHODCALLTYPE getAttribute(BSTR name, VARIANT* value) = 0;

protected:
    ~IXMLDOMElement() = default;
};

struct IXMLDOMParseError : IDispatch {
    // get_errorCode: 0 when the last load succeeded; otherwise a failure HRESULT in the parse
    // error range 0xC00CE000..0xC00CEFFF (see MSXML_E_* below).
    virtual HRESULT STDMETHODCALLTYPE get_errorCode(LONG* errorCode) = 0;
    // get_reason: one line saying what was wrong; empty after a good load.
    virtual HRESULT STDMETHODCALLTYPE get_reason(BSTR* reason) = 0;
    // get_srcText: the full line of the input on which the error was found.
    virtual HRESULT STDMETHODCALLTYPE get_srcText(BSTR* srcText) = 0;
    // get_line / get_linepos: where the error was found, from 1; 0 when not known.
    virtual HRESULT STDMETHODCALLTYPE get_line(LONG* lineNumber) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_linepos(LONG* linePosition) = 0;

protected:
    ~IXMLDOMParseError() = default;
};

struct IXMLDOMDocument : IXMLDOMNode {
    // get_documentElement: the root element; S_FALSE + NULL when nothing is loaded.
    virtual HRESULT STDMETHODCALLTYPE get_documentElement(IXMLDOMElement** element) = 0;
    // get_parseError: the outcome of the last load (a snapshot: a later load does not change
    // an object already handed out).
    virtual HRESULT STDMETHODCALLTYPE get_parseError(IXMLDOMParseError** errorObj) = 0;
    // async: accepted and remembered; loading is always synchronous.
    virtual HRESULT STDMETHODCALLTYPE get_async(VARIANT_BOOL* isAsync) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_async(VARIANT_BOOL isAsync) = 0;
    // loadXML: parses `bstrXML` as UTF-16 text, whatever its XML declaration says about the
    // encoding. S_OK with VARIANT_TRUE when it loaded; S_FALSE with VARIANT_FALSE when it did
    // not, and then the document is empty (no children) and the parse error says why.
    // isSuccessful may be NULL.
    virtual HRESULT STDMETHODCALLTYPE loadXML(BSTR bstrXML, VARIANT_BOOL* isSuccessful) = 0;
    // validateOnParse, resolveExternals: accepted and remembered; the document never
    // validates and never resolves anything outside the string.
    virtual HRESULT STDMETHODCALLTYPE get_validateOnParse(VARIANT_BOOL* isValidating) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_validateOnParse(VARIANT_BOOL isValidating) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_resolveExternals(VARIANT_BOOL* isResolving) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_resolveExternals(VARIANT_BOOL isResolving) = 0;
    // preserveWhiteSpace (default VARIANT_FALSE): applies from the next load on, to the tree
    // it makes and to the text of its nodes.
    virtual HRESULT STDMETHODCALLTYPE get_preserveWhiteSpace(VARIANT_BOOL* isPreserving) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_preserveWhiteSpace(VARIANT_BOOL isPreserving) = 0;

protected:
    ~IXMLDOMDocument() = default;
};

// Parse error codes (IXMLDOMParseError::get_errorCode). A document that is not well formed
// gives MSXML_E_PARSE_BASE + the libxml2 parser's error number (1..0xEFF); the refusals of
// this implementation have their own codes.
#define MSXML_E_PARSE_BASE ((LONG)0xC00CE000L)
#define MSXML_E_TOOLARGE ((LONG)0xC00CEF01L)    // input over 16 MiB
#define MSXML_E_TOODEEP ((LONG)0xC00CEF02L)     // elements nested deeper than 256
#define MSXML_E_DTDREFUSED ((LONG)0xC00CEF03L)  // an entity declaration or external DTD
#define MSXML_E_BADCHAR ((LONG)0xC00CEF04L)     // a NUL or an unpaired surrogate in the text
// An element with over 256 attributes (those the DTD defaults for it included), a DTD that
// declares over 256 for one element, or an enumerated attribute type of over 256 values.
#define MSXML_E_TOOMANYATTRS ((LONG)0xC00CEF05L)
// Over 200,000 nodes: elements, attributes, text, comments, PIs, CDATA sections and DTD
// declarations together.
#define MSXML_E_TOOMANYNODES ((LONG)0xC00CEF06L)
#define MSXML_E_TOOMANYNAMESPACES ((LONG)0xC00CEF07L)  // over 256 namespace declarations in scope
#define MSXML_E_PARSEFAILED ((LONG)0xC00CEFFFL)        // not loaded, no more precise reason
