// dom_objects.cpp — the COM objects of the DOM. Every node object holds the tree it came from
// (shared) and a reference on its document object, so it stays valid whatever happens to the
// document afterwards; the tree is never changed once loaded, so objects need no locking
// beyond their own cursors.
#include "dom_objects.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "dom_tree.h"
#include "platform_com_object.h"

namespace msxml {

std::atomic<long> g_liveObjects{0};
std::atomic<long> g_serverLocks{0};

namespace {

HRESULT ReturnBstr(const std::u16string& s, BSTR* out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT ReturnLong(LONG v, LONG* out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = v;
    return S_OK;
}

HRESULT ReturnBool(bool v, VARIANT_BOOL* out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = v ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// DomObject: a counted COM object with the IDispatch part every interface here carries
// (none of them has type information).
template <class I>
class DomObject : public platform::com::ComObject<I, &g_liveObjects> {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
        if (pctinfo == nullptr) return E_INVALIDARG;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
        if (ppTInfo) *ppTInfo = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
};

class CDomDocument;

// MakeNode: the object for `ref` (the document object itself for the document node), or S_FALSE
// with NULL when ref is null.
HRESULT MakeNode(const std::shared_ptr<const Tree>& tree, const NodeRef& ref, CDomDocument* owner,
                 IXMLDOMNode** out);

// ---- Parse error ---------------------------------------------------------------------------

class CDomParseError final : public DomObject<IXMLDOMParseError> {
public:
    explicit CDomParseError(std::shared_ptr<const LoadOutcome> outcome)
        : outcome_(std::move(outcome)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IXMLDOMParseError)
            return Answer(static_cast<IXMLDOMParseError*>(this), ppv);
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE get_errorCode(LONG* v) override {
        return ReturnLong(outcome_->code, v);
    }
    HRESULT STDMETHODCALLTYPE get_reason(BSTR* v) override {
        return ReturnBstr(outcome_->reason, v);
    }
    HRESULT STDMETHODCALLTYPE get_srcText(BSTR* v) override {
        return ReturnBstr(outcome_->srcText, v);
    }
    HRESULT STDMETHODCALLTYPE get_line(LONG* v) override { return ReturnLong(outcome_->line, v); }
    HRESULT STDMETHODCALLTYPE get_linepos(LONG* v) override {
        return ReturnLong(outcome_->linepos, v);
    }

private:
    std::shared_ptr<const LoadOutcome> outcome_;
};

// ---- Node behaviour shared by the document and the node objects ----------------------------

template <class I>
class NodeBase : public DomObject<I> {
public:
    HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* name) override {
        Snapshot s = Take();
        return ReturnBstr(NodeNameOf(s.ref), name);
    }
    HRESULT STDMETHODCALLTYPE get_nodeValue(VARIANT* value) override {
        if (value == nullptr) return E_INVALIDARG;
        VariantInit(value);
        Snapshot s = Take();
        std::u16string text;
        if (!NodeValueOf(s.ref, &text)) {
            value->vt = VT_NULL;
            return S_OK;
        }
        BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (b == nullptr) return E_OUTOFMEMORY;
        value->vt = VT_BSTR;
        value->bstrVal = b;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_nodeType(DOMNodeType* type) override {
        if (type == nullptr) return E_INVALIDARG;
        *type = static_cast<DOMNodeType>(NodeTypeOf(Take().ref));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_parentNode(IXMLDOMNode** parent) override {
        if (parent == nullptr) return E_INVALIDARG;
        Snapshot s = Take();
        return MakeNode(s.tree, ParentOf(s.ref), Owner(), parent);
    }
    HRESULT STDMETHODCALLTYPE get_childNodes(IXMLDOMNodeList** childList) override;
    HRESULT STDMETHODCALLTYPE get_firstChild(IXMLDOMNode** child) override {
        if (child == nullptr) return E_INVALIDARG;
        Snapshot s = Take();
        return MakeNode(s.tree, FirstChildOf(s.ref), Owner(), child);
    }
    HRESULT STDMETHODCALLTYPE get_lastChild(IXMLDOMNode** child) override {
        if (child == nullptr) return E_INVALIDARG;
        Snapshot s = Take();
        return MakeNode(s.tree, LastChildOf(s.ref), Owner(), child);
    }
    HRESULT STDMETHODCALLTYPE get_previousSibling(IXMLDOMNode** sibling) override {
        if (sibling == nullptr) return E_INVALIDARG;
        Snapshot s = Take();
        return MakeNode(s.tree, PreviousSiblingOf(s.ref), Owner(), sibling);
    }
    HRESULT STDMETHODCALLTYPE get_nextSibling(IXMLDOMNode** sibling) override {
        if (sibling == nullptr) return E_INVALIDARG;
        Snapshot s = Take();
        return MakeNode(s.tree, NextSiblingOf(s.ref), Owner(), sibling);
    }
    HRESULT STDMETHODCALLTYPE get_attributes(IXMLDOMNamedNodeMap** map) override;
    HRESULT STDMETHODCALLTYPE hasChildNodes(VARIANT_BOOL* hasChild) override {
        if (hasChild == nullptr) return E_INVALIDARG;
        bool has = !IsNull(FirstChildOf(Take().ref));
        *hasChild = has ? VARIANT_TRUE : VARIANT_FALSE;
        return has ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_text(BSTR* text) override {
        Snapshot s = Take();
        return ReturnBstr(TextOf(s.ref, s.tree ? s.tree->preserveWhiteSpace() : false), text);
    }
    HRESULT STDMETHODCALLTYPE get_xml(BSTR* xml) override {
        Snapshot s = Take();
        return ReturnBstr(XmlOf(s.ref), xml);
    }

protected:
    struct Snapshot {
        std::shared_ptr<const Tree> tree;
        NodeRef ref;
    };
    // Take: the tree and node this object stands for now.
    virtual Snapshot Take() = 0;
    virtual CDomDocument* Owner() = 0;
};

// ---- Node lists ----------------------------------------------------------------------------

class CDomNodeList final : public DomObject<IXMLDOMNodeList> {
public:
    CDomNodeList(std::shared_ptr<const Tree> tree, NodeRef parent, CDomDocument* owner);
    ~CDomNodeList() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IXMLDOMNodeList)
            return Answer(static_cast<IXMLDOMNodeList*>(this), ppv);
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE get_item(LONG index, IXMLDOMNode** item) override {
        if (item == nullptr) return E_INVALIDARG;
        *item = nullptr;
        NodeRef ref;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ref = Seek(index);
        }
        return MakeNode(tree_, ref, owner_, item);
    }
    HRESULT STDMETHODCALLTYPE get_length(LONG* length) override {
        return ReturnLong(length_, length);
    }
    HRESULT STDMETHODCALLTYPE nextNode(IXMLDOMNode** item) override {
        if (item == nullptr) return E_INVALIDARG;
        *item = nullptr;
        NodeRef ref;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (next_ < length_) ref = Seek(next_++);
        }
        return MakeNode(tree_, ref, owner_, item);
    }
    HRESULT STDMETHODCALLTYPE reset() override {
        std::lock_guard<std::mutex> lock(mu_);
        next_ = 0;
        return S_OK;
    }

private:
    // Seek: the child at index. Children are a linked list; remembering the last position makes
    // the usual front-to-back walk by index linear instead of quadratic.
    NodeRef Seek(LONG index) {
        if (index < 0 || index >= length_) return {};
        if (IsNull(at_) || index < atIndex_) {
            at_ = FirstChildOf(parent_);
            atIndex_ = 0;
        }
        while (atIndex_ < index) {
            at_ = NextSiblingOf(at_);
            ++atIndex_;
        }
        return at_;
    }

    std::shared_ptr<const Tree> tree_;
    NodeRef parent_;
    CDomDocument* owner_;
    LONG length_ = 0;
    std::mutex mu_;
    NodeRef at_;
    LONG atIndex_ = 0;
    LONG next_ = 0;
};

// ---- Attribute maps ------------------------------------------------------------------------

class CDomNamedNodeMap final : public DomObject<IXMLDOMNamedNodeMap> {
public:
    CDomNamedNodeMap(std::shared_ptr<const Tree> tree, const NodeRef& element, CDomDocument* owner);
    ~CDomNamedNodeMap() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IXMLDOMNamedNodeMap)
            return Answer(static_cast<IXMLDOMNamedNodeMap*>(this), ppv);
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE getNamedItem(BSTR name, IXMLDOMNode** item) override {
        if (item == nullptr) return E_INVALIDARG;
        *item = nullptr;
        std::u16string_view wanted(name ? name : u"", name ? SysStringLen(name) : 0);
        for (const NodeRef& a : attrs_)
            if (NodeNameOf(a) == wanted) return MakeNode(tree_, a, owner_, item);
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_item(LONG index, IXMLDOMNode** item) override {
        if (item == nullptr) return E_INVALIDARG;
        *item = nullptr;
        if (index < 0 || static_cast<size_t>(index) >= attrs_.size()) return S_FALSE;
        return MakeNode(tree_, attrs_[static_cast<size_t>(index)], owner_, item);
    }
    HRESULT STDMETHODCALLTYPE get_length(LONG* length) override {
        return ReturnLong(static_cast<LONG>(attrs_.size()), length);
    }

private:
    std::shared_ptr<const Tree> tree_;
    std::vector<NodeRef> attrs_;
    CDomDocument* owner_;
};

// ---- Nodes ---------------------------------------------------------------------------------

class CDomNode final : public NodeBase<IXMLDOMElement> {
public:
    CDomNode(std::shared_ptr<const Tree> tree, const NodeRef& ref, CDomDocument* owner);
    ~CDomNode() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IXMLDOMNode)
            return Answer(static_cast<IXMLDOMNode*>(this), ppv);
        if (riid == IID_IXMLDOMElement && NodeTypeOf(ref_) == NODE_ELEMENT)
            return Answer(static_cast<IXMLDOMElement*>(this), ppv);
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE get_ownerDocument(IXMLDOMDocument** document) override;
    HRESULT STDMETHODCALLTYPE get_tagName(BSTR* tagName) override {
        return ReturnBstr(NodeNameOf(ref_), tagName);
    }
    HRESULT STDMETHODCALLTYPE getAttribute(BSTR name, VARIANT* value) override {
        if (value == nullptr) return E_INVALIDARG;
        VariantInit(value);
        value->vt = VT_NULL;
        std::u16string_view wanted(name ? name : u"", name ? SysStringLen(name) : 0);
        for (const NodeRef& a : AttributesOf(ref_)) {
            if (NodeNameOf(a) != wanted) continue;
            std::u16string text;
            NodeValueOf(a, &text);
            BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
            if (b == nullptr) return E_OUTOFMEMORY;
            value->vt = VT_BSTR;
            value->bstrVal = b;
            return S_OK;
        }
        return S_FALSE;
    }

protected:
    Snapshot Take() override { return {tree_, ref_}; }
    CDomDocument* Owner() override { return owner_; }

private:
    std::shared_ptr<const Tree> tree_;
    NodeRef ref_;
    CDomDocument* owner_;
};

// ---- The document --------------------------------------------------------------------------

class CDomDocument final : public NodeBase<IXMLDOMDocument> {
public:
    CDomDocument() : outcome_(std::make_shared<const LoadOutcome>()) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IXMLDOMNode ||
            riid == IID_IXMLDOMDocument)
            return Answer(static_cast<IXMLDOMDocument*>(this), ppv);
        return E_NOINTERFACE;
    }

    // The document node answers for itself even when nothing is loaded.
    HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* name) override {
        return ReturnBstr(u"#document", name);
    }
    HRESULT STDMETHODCALLTYPE get_nodeType(DOMNodeType* type) override {
        if (type == nullptr) return E_INVALIDARG;
        *type = NODE_DOCUMENT;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ownerDocument(IXMLDOMDocument** document) override {
        if (document == nullptr) return E_INVALIDARG;
        *document = nullptr;
        return S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE get_documentElement(IXMLDOMElement** element) override {
        if (element == nullptr) return E_INVALIDARG;
        *element = nullptr;
        Snapshot s = Take();
        NodeRef root;
        for (NodeRef c = FirstChildOf(s.ref); !IsNull(c); c = NextSiblingOf(c))
            if (NodeTypeOf(c) == NODE_ELEMENT) {
                root = c;
                break;
            }
        if (IsNull(root)) return S_FALSE;
        IXMLDOMNode* node = nullptr;
        HRESULT hr = MakeNode(s.tree, root, this, &node);
        if (hr != S_OK) return hr;
        hr = node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(element));
        node->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE get_parseError(IXMLDOMParseError** errorObj) override {
        if (errorObj == nullptr) return E_INVALIDARG;
        std::shared_ptr<const LoadOutcome> outcome;
        {
            std::lock_guard<std::mutex> lock(mu_);
            outcome = outcome_;
        }
        *errorObj = new (std::nothrow) CDomParseError(std::move(outcome));
        return *errorObj ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE get_async(VARIANT_BOOL* v) override { return ReturnBool(async_, v); }
    HRESULT STDMETHODCALLTYPE put_async(VARIANT_BOOL v) override {
        async_ = v != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE loadXML(BSTR bstrXML, VARIANT_BOOL* isSuccessful) override {
        if (isSuccessful) *isSuccessful = VARIANT_FALSE;
        std::u16string_view text(bstrXML ? bstrXML : u"", bstrXML ? SysStringLen(bstrXML) : 0);
        auto outcome = std::make_shared<LoadOutcome>();
        std::shared_ptr<const Tree> tree = LoadTree(text, preserve_, outcome.get());
        {
            // A failed load leaves the document empty, as the DOM does.
            std::lock_guard<std::mutex> lock(mu_);
            tree_ = tree;
            outcome_ = std::move(outcome);
        }
        if (!tree) return S_FALSE;
        if (isSuccessful) *isSuccessful = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_validateOnParse(VARIANT_BOOL* v) override {
        return ReturnBool(validate_, v);
    }
    HRESULT STDMETHODCALLTYPE put_validateOnParse(VARIANT_BOOL v) override {
        validate_ = v != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_resolveExternals(VARIANT_BOOL* v) override {
        return ReturnBool(resolve_, v);
    }
    HRESULT STDMETHODCALLTYPE put_resolveExternals(VARIANT_BOOL v) override {
        resolve_ = v != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_preserveWhiteSpace(VARIANT_BOOL* v) override {
        return ReturnBool(preserve_, v);
    }
    HRESULT STDMETHODCALLTYPE put_preserveWhiteSpace(VARIANT_BOOL v) override {
        preserve_ = v != VARIANT_FALSE;
        return S_OK;
    }

protected:
    Snapshot Take() override {
        std::lock_guard<std::mutex> lock(mu_);
        if (!tree_) return {};
        return {tree_, {reinterpret_cast<xmlNodePtr>(tree_->doc()), nullptr}};
    }
    CDomDocument* Owner() override { return this; }

private:
    std::mutex mu_;
    std::shared_ptr<const Tree> tree_;
    std::shared_ptr<const LoadOutcome> outcome_;
    // The MSXML 4.0 defaults; only preserveWhiteSpace changes what a load does.
    std::atomic<bool> async_{true};
    std::atomic<bool> validate_{true};
    std::atomic<bool> resolve_{true};
    std::atomic<bool> preserve_{false};
};

// ---- Out-of-line parts that need the document's definition ---------------------------------

template <class I>
HRESULT NodeBase<I>::get_childNodes(IXMLDOMNodeList** childList) {
    if (childList == nullptr) return E_INVALIDARG;
    Snapshot s = Take();
    *childList = new (std::nothrow) CDomNodeList(s.tree, s.ref, Owner());
    return *childList ? S_OK : E_OUTOFMEMORY;
}

template <class I>
HRESULT NodeBase<I>::get_attributes(IXMLDOMNamedNodeMap** map) {
    if (map == nullptr) return E_INVALIDARG;
    *map = nullptr;
    Snapshot s = Take();
    if (NodeTypeOf(s.ref) != NODE_ELEMENT) return S_FALSE;
    *map = new (std::nothrow) CDomNamedNodeMap(s.tree, s.ref, Owner());
    return *map ? S_OK : E_OUTOFMEMORY;
}

CDomNodeList::CDomNodeList(std::shared_ptr<const Tree> tree, NodeRef parent, CDomDocument* owner)
    : tree_(std::move(tree)), parent_(parent), owner_(owner) {
    owner_->AddRef();
    for (NodeRef c = FirstChildOf(parent_); !IsNull(c); c = NextSiblingOf(c)) ++length_;
}

CDomNodeList::~CDomNodeList() { owner_->Release(); }

CDomNamedNodeMap::CDomNamedNodeMap(std::shared_ptr<const Tree> tree, const NodeRef& element,
                                   CDomDocument* owner)
    : tree_(std::move(tree)), attrs_(AttributesOf(element)), owner_(owner) {
    owner_->AddRef();
}

CDomNamedNodeMap::~CDomNamedNodeMap() { owner_->Release(); }

CDomNode::CDomNode(std::shared_ptr<const Tree> tree, const NodeRef& ref, CDomDocument* owner)
    : tree_(std::move(tree)), ref_(ref), owner_(owner) {
    owner_->AddRef();
}

CDomNode::~CDomNode() { owner_->Release(); }

HRESULT CDomNode::get_ownerDocument(IXMLDOMDocument** document) {
    if (document == nullptr) return E_INVALIDARG;
    owner_->AddRef();
    *document = owner_;
    return S_OK;
}

HRESULT MakeNode(const std::shared_ptr<const Tree>& tree, const NodeRef& ref, CDomDocument* owner,
                 IXMLDOMNode** out) {
    *out = nullptr;
    if (IsNull(ref)) return S_FALSE;
    if (!ref.IsNamespaceDecl() && ref.node->type == XML_DOCUMENT_NODE) {
        owner->AddRef();
        *out = owner;
        return S_OK;
    }
    CDomNode* node = new (std::nothrow) CDomNode(tree, ref, owner);
    if (node == nullptr) return E_OUTOFMEMORY;
    *out = static_cast<IXMLDOMNode*>(node);
    return S_OK;
}

}  // namespace

HRESULT CreateDocument(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    CDomDocument* doc = new (std::nothrow) CDomDocument();
    if (doc == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = doc->QueryInterface(riid, ppv);
    doc->Release();
    return hr;
}

}  // namespace msxml
