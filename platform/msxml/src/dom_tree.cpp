// dom_tree.cpp — the libxml2 side of the DOM: a load that can read nothing but its string,
// and the node questions of the DOM.
#include "dom_tree.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <memory>
#include <mutex>

#include "dom_limits.h"
#include "msxml2.h"
#include "platform_utf.h"

namespace msxml {

namespace {

void InitLibxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

bool IsXmlSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string Trimmed(std::u16string s) {
    size_t b = 0, e = s.size();
    while (b < e && IsXmlSpace(s[b])) ++b;
    while (e > b && IsXmlSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::u16string FromXmlChars(const xmlChar* s) {
    if (s == nullptr) return {};
    return Utf16FromUtf8(reinterpret_cast<const char*>(s));
}

// ---- The load ------------------------------------------------------------------------------

// LoadState: what the SAX hooks learn during one parse (ctxt->_private points at it).
struct LoadState {
    int depth = 0;
    int32_t refusal = 0;  // one of the MSXML_E_* refusal codes, 0 when none
    const char* refusalReason = nullptr;
    int refusalLine = 0;
    int refusalColumn = 0;
    bool haveError = false;  // the first error of level XML_ERR_ERROR or worse
    int errorCode = 0;
    std::string errorMessage;
    int errorLine = 0;
    int errorColumn = 0;
};

LoadState* StateOf(void* ctx) {
    auto ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    return ctxt ? static_cast<LoadState*>(ctxt->_private) : nullptr;
}

// Refuse: records why and halts the parser; nothing after this point reaches the tree.
void Refuse(void* ctx, int32_t code, const char* reason) {
    auto ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    LoadState* st = StateOf(ctx);
    if (st && st->refusal == 0) {
        st->refusal = code;
        st->refusalReason = reason;
        if (ctxt->input) {
            st->refusalLine = ctxt->input->line;
            st->refusalColumn = ctxt->input->col;
        }
    }
    xmlStopParser(ctxt);
}

// Entity declarations of every kind are refused: with none, no reference can expand into
// anything, and no external entity can name a file or an address.
void OnEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    Refuse(ctx, MSXML_E_DTDREFUSED, "Entity declarations are not allowed.");
}

void OnUnparsedEntityDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*,
                          const xmlChar*) {
    Refuse(ctx, MSXML_E_DTDREFUSED, "Entity declarations are not allowed.");
}

// A DOCTYPE that names an external subset would need it loaded to be read faithfully.
void OnInternalSubset(void* ctx, const xmlChar* name, const xmlChar* externalId,
                      const xmlChar* systemId) {
    if (externalId != nullptr || systemId != nullptr) {
        Refuse(ctx, MSXML_E_DTDREFUSED, "External DTDs are not loaded.");
        return;
    }
    xmlSAX2InternalSubset(ctx, name, nullptr, nullptr);
}

void OnExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

// The entity loader of this parse: refuses everything.
xmlParserInputPtr OnResolveEntity(void* ctx, const xmlChar*, const xmlChar*) {
    Refuse(ctx, MSXML_E_DTDREFUSED, "External entities are not loaded.");
    return nullptr;
}

void OnStartElementNs(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                      const xmlChar* uri, int nbNamespaces, const xmlChar** namespaces,
                      int nbAttributes, int nbDefaulted, const xmlChar** attributes) {
    LoadState* st = StateOf(ctx);
    if (st && ++st->depth > kMaxDepth) {
        Refuse(ctx, MSXML_E_TOODEEP, "Elements are nested too deeply.");
        return;
    }
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes,
                          nbDefaulted, attributes);
}

void OnEndElementNs(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                    const xmlChar* uri) {
    if (LoadState* st = StateOf(ctx)) --st->depth;
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
}

#if LIBXML_VERSION >= 21200
void OnError(void* userData, const xmlError* err) {
#else
void OnError(void* userData, xmlErrorPtr err) {
#endif
    if (err == nullptr || err->level < XML_ERR_ERROR) return;
    void* ctx = err->ctxt ? err->ctxt : userData;
    LoadState* st = StateOf(ctx);
    if (st == nullptr || st->haveError) return;
    st->haveError = true;
    st->errorCode = err->code;
    st->errorMessage = err->message ? err->message : "";
    while (!st->errorMessage.empty() &&
           (st->errorMessage.back() == '\n' || st->errorMessage.back() == '\r'))
        st->errorMessage.pop_back();
    st->errorLine = err->line;
    st->errorColumn = err->int2;
    // Stop at the first error: libxml2 would go on parsing the rest, and the counting pass
    // before the parse is right only up to the first point where the text is not well formed.
    // Not xmlStopParser: it frees the input under the function that is reporting.
    static_cast<xmlParserCtxtPtr>(ctx)->instate = XML_PARSER_EOF;
}

// LineOf: line `line` (from 1) of the UTF-8 text, without its end.
std::u16string LineOf(std::string_view text, int line) {
    if (line < 1) return {};
    size_t start = 0;
    for (int l = 1; l < line; ++l) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start && text[end - 1] == '\r') --end;
    return Utf16FromUtf8(text.substr(start, end - start));
}

// Position of byte `offset` of the UTF-8 text, both from 1, the column in characters.
void PositionOfByte(std::string_view text, size_t offset, int32_t* line, int32_t* column) {
    *line = 1;
    *column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++*line;
            *column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++*column;
        }
    }
}

// Position of code unit `index` of the UTF-16 text, both from 1.
void PositionOf(std::u16string_view text, size_t index, int32_t* line, int32_t* column) {
    *line = 1;
    *column = 1;
    for (size_t i = 0; i < index && i < text.size(); ++i) {
        if (text[i] == u'\n') {
            ++*line;
            *column = 1;
        } else {
            ++*column;
        }
    }
}

// StripBlanks: drops the white-space-only text children of `parent` and below, except where
// xml:space="preserve" is in force (xml:space="default" turns it off again).
void StripBlanks(xmlNodePtr parent, bool preserve) {
    for (xmlNodePtr c = parent->children; c != nullptr;) {
        xmlNodePtr next = c->next;
        if (c->type == XML_TEXT_NODE && !preserve) {
            bool blank = true;
            for (const xmlChar* p = c->content; p && *p; ++p)
                if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
                    blank = false;
                    break;
                }
            if (blank) {
                xmlUnlinkNode(c);
                xmlFreeNode(c);
            }
        } else if (c->type == XML_ELEMENT_NODE) {
            bool inner = preserve;
            if (xmlChar* space = xmlGetNsProp(c, BAD_CAST "space", XML_XML_NAMESPACE)) {
                if (xmlStrEqual(space, BAD_CAST "preserve")) inner = true;
                if (xmlStrEqual(space, BAD_CAST "default")) inner = false;
                xmlFree(space);
            }
            StripBlanks(c, inner);
        }
        c = next;
    }
}

// AddDeclarationNode: the XML declaration, which libxml2 consumes, becomes the document's
// first child as a processing instruction "xml", as the DOM shows it.
void AddDeclarationNode(xmlDocPtr doc, std::string_view utf8) {
    size_t start = 0;
    if (utf8.substr(0, 3) == "\xEF\xBB\xBF") start = 3;
    if (utf8.substr(start, 5) != "<?xml" || utf8.size() <= start + 5) return;
    char after = utf8[start + 5];
    if (after != ' ' && after != '\t' && after != '\r' && after != '\n') return;
    size_t end = utf8.find("?>", start + 5);
    if (end == std::string_view::npos) return;
    std::string_view data = utf8.substr(start + 5, end - start - 5);
    while (!data.empty() && (data.front() == ' ' || data.front() == '\t' || data.front() == '\r' ||
                             data.front() == '\n'))
        data.remove_prefix(1);
    while (!data.empty() && (data.back() == ' ' || data.back() == '\t' || data.back() == '\r' ||
                             data.back() == '\n'))
        data.remove_suffix(1);
    std::string content(data);
    xmlNodePtr pi = xmlNewDocPI(doc, BAD_CAST "xml", BAD_CAST content.c_str());
    if (pi == nullptr) return;
    if (doc->children) {
        xmlAddPrevSibling(doc->children, pi);
    } else {
        xmlAddChild(reinterpret_cast<xmlNodePtr>(doc), pi);
    }
}

// Utf8FromUtf16At: as Utf8FromUtf16, giving the index of an unpaired surrogate on failure.
// With rejectNul a U+0000 fails too: libxml2 would take it for the end of the input and load
// only what stands before it.
bool Utf8FromUtf16At(std::u16string_view in, std::string* out, size_t* badIndex, bool rejectNul) {
    // The first bad character wins: a NUL, or an unpaired surrogate before it.
    const size_t nul = rejectNul ? in.find(u'\0') : std::u16string_view::npos;
    if (!platform::utf::Utf8FromUtf16(in.substr(0, nul), platform::utf::OnBad::kRefuse, out,
                                      badIndex))
        return false;
    if (nul == std::u16string_view::npos) return true;
    *badIndex = nul;
    return false;
}

void Fail(LoadOutcome* outcome, int32_t code, std::u16string reason, std::u16string srcText,
          int32_t line, int32_t linepos) {
    outcome->code = code;
    outcome->reason = std::move(reason);
    outcome->srcText = std::move(srcText);
    outcome->line = line;
    outcome->linepos = linepos;
}

// ---- Node questions ------------------------------------------------------------------------

xmlAttrPtr AsAttr(const NodeRef& n) { return reinterpret_cast<xmlAttrPtr>(n.node); }

std::u16string QualifiedName(const xmlNs* ns, const xmlChar* name) {
    std::u16string out;
    if (ns && ns->prefix) {
        out = FromXmlChars(ns->prefix);
        out += u':';
    }
    out += FromXmlChars(name);
    return out;
}

std::u16string XmlCharsToString(xmlChar* owned) {
    // Freed when the conversion throws too.
    std::unique_ptr<xmlChar, void (*)(void*)> held(owned, [](void* p) { xmlFree(p); });
    return FromXmlChars(owned);
}

void EscapeAttributeValue(std::u16string_view in, std::u16string* out) {
    for (char16_t c : in) {
        switch (c) {
            case u'&':
                *out += u"&amp;";
                break;
            case u'<':
                *out += u"&lt;";
                break;
            case u'"':
                *out += u"&quot;";
                break;
            default:
                out->push_back(c);
        }
    }
}

}  // namespace

Tree::~Tree() {
    if (doc_) xmlFreeDoc(doc_);
}

std::shared_ptr<const Tree> LoadTree(std::u16string_view text, bool preserveWhiteSpace,
                                     LoadOutcome* outcome) {
    *outcome = LoadOutcome{};
    // Every UTF-16 unit is at least one UTF-8 byte: refuse before converting anything huge.
    if (text.size() > kMaxInputBytes) {
        Fail(outcome, MSXML_E_TOOLARGE, u"The document is too large.", {}, 0, 0);
        return nullptr;
    }
    std::string utf8;
    size_t bad = 0;
    if (!Utf8FromUtf16At(text, &utf8, &bad, true)) {
        int32_t line, column;
        PositionOf(text, bad, &line, &column);
        Fail(outcome, MSXML_E_BADCHAR, u"An invalid character was found in text content.", {}, line,
             column);
        return nullptr;
    }
    if (utf8.size() > kMaxInputBytes) {
        Fail(outcome, MSXML_E_TOOLARGE, u"The document is too large.", {}, 0, 0);
        return nullptr;
    }
    // libxml2 checks none of these before work that grows with their square.
    if (LimitRefusal over = ScanLimits(utf8); over.code != 0) {
        int32_t line, column;
        PositionOfByte(utf8, over.offset, &line, &column);
        Fail(outcome, over.code, Utf16FromUtf8(over.reason), LineOf(utf8, line), line, column);
        return nullptr;
    }

    InitLibxml();
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr || ctxt->sax == nullptr) {
        if (ctxt) xmlFreeParserCtxt(ctxt);
        Fail(outcome, MSXML_E_PARSEFAILED, u"Out of memory.", {}, 0, 0);
        return nullptr;
    }
    LoadState state;
    ctxt->_private = &state;
    xmlSAXHandler* sax = ctxt->sax;
    sax->entityDecl = OnEntityDecl;
    sax->unparsedEntityDecl = OnUnparsedEntityDecl;
    sax->internalSubset = OnInternalSubset;
    sax->externalSubset = OnExternalSubset;
    sax->resolveEntity = OnResolveEntity;
    sax->startElementNs = OnStartElementNs;
    sax->endElementNs = OnEndElementNs;
    sax->serror = OnError;

    // No NOENT, DTDLOAD, DTDATTR, DTDVALID, XINCLUDE or HUGE: nothing is substituted, loaded or
    // unbounded. IGNORE_ENC with "UTF-8": the text is ours, whatever its declaration claims.
    const int options = XML_PARSE_NONET | XML_PARSE_IGNORE_ENC;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, utf8.empty() ? "" : utf8.data(),
                                      static_cast<int>(utf8.size()), nullptr, "UTF-8", options);
    const bool wellFormed = ctxt->wellFormed && ctxt->nsWellFormed;
    ctxt->_private = nullptr;
    xmlFreeParserCtxt(ctxt);

    if (state.refusal != 0 || doc == nullptr || !wellFormed || state.haveError ||
        xmlDocGetRootElement(doc) == nullptr) {
        if (doc) xmlFreeDoc(doc);
        if (state.refusal != 0) {
            Fail(outcome, state.refusal, Utf16FromUtf8(state.refusalReason),
                 LineOf(utf8, state.refusalLine), state.refusalLine, state.refusalColumn);
        } else if (state.haveError) {
            int32_t code = state.errorCode >= 1 && state.errorCode <= 0xEFF
                               ? MSXML_E_PARSE_BASE + state.errorCode
                               : MSXML_E_PARSEFAILED;
            std::u16string reason = Utf16FromUtf8(state.errorMessage);
            if (reason.empty()) reason = u"The document is not well formed.";
            Fail(outcome, code, std::move(reason), LineOf(utf8, state.errorLine), state.errorLine,
                 state.errorColumn);
        } else {
            Fail(outcome, MSXML_E_PARSEFAILED, u"The document could not be loaded.", {}, 0, 0);
        }
        return nullptr;
    }

    // Freed here when what follows throws, until the tree has it.
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> held(doc, xmlFreeDoc);
    AddDeclarationNode(doc, utf8);
    if (!preserveWhiteSpace) StripBlanks(reinterpret_cast<xmlNodePtr>(doc), false);
    auto tree = std::make_shared<const Tree>(doc, preserveWhiteSpace);
    held.release();
    return tree;
}

int NodeTypeOf(const NodeRef& n) {
    if (n.node == nullptr) return NODE_INVALID;
    if (n.IsNamespaceDecl()) return NODE_ATTRIBUTE;
    switch (n.node->type) {
        case XML_ELEMENT_NODE:
            return NODE_ELEMENT;
        case XML_ATTRIBUTE_NODE:
            return NODE_ATTRIBUTE;
        case XML_TEXT_NODE:
            return NODE_TEXT;
        case XML_CDATA_SECTION_NODE:
            return NODE_CDATA_SECTION;
        case XML_ENTITY_REF_NODE:
            return NODE_ENTITY_REFERENCE;
        case XML_ENTITY_NODE:
        case XML_ENTITY_DECL:
            return NODE_ENTITY;
        case XML_PI_NODE:
            return NODE_PROCESSING_INSTRUCTION;
        case XML_COMMENT_NODE:
            return NODE_COMMENT;
        case XML_DOCUMENT_NODE:
            return NODE_DOCUMENT;
        case XML_DOCUMENT_TYPE_NODE:
        case XML_DTD_NODE:
            return NODE_DOCUMENT_TYPE;
        case XML_DOCUMENT_FRAG_NODE:
            return NODE_DOCUMENT_FRAGMENT;
        case XML_NOTATION_NODE:
            return NODE_NOTATION;
        default:
            return NODE_INVALID;
    }
}

std::u16string NodeNameOf(const NodeRef& n) {
    if (n.node == nullptr) return {};
    if (n.IsNamespaceDecl())
        return n.ns->prefix ? u"xmlns:" + FromXmlChars(n.ns->prefix) : u"xmlns";
    switch (n.node->type) {
        case XML_ELEMENT_NODE:
            return QualifiedName(n.node->ns, n.node->name);
        case XML_ATTRIBUTE_NODE:
            return QualifiedName(AsAttr(n)->ns, n.node->name);
        case XML_TEXT_NODE:
            return u"#text";
        case XML_CDATA_SECTION_NODE:
            return u"#cdata-section";
        case XML_COMMENT_NODE:
            return u"#comment";
        case XML_DOCUMENT_NODE:
            return u"#document";
        case XML_DOCUMENT_FRAG_NODE:
            return u"#document-fragment";
        default:
            return FromXmlChars(n.node->name);
    }
}

bool NodeValueOf(const NodeRef& n, std::u16string* value) {
    value->clear();
    if (n.node == nullptr) return false;
    if (n.IsNamespaceDecl()) {
        *value = FromXmlChars(n.ns->href);
        return true;
    }
    switch (n.node->type) {
        case XML_ATTRIBUTE_NODE:
            *value = XmlCharsToString(xmlNodeGetContent(n.node));
            return true;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            *value = FromXmlChars(n.node->content);
            return true;
        default:
            return false;
    }
}

std::u16string TextOf(const NodeRef& n, bool preserveWhiteSpace) {
    if (n.node == nullptr) return {};
    std::u16string text;
    if (n.IsNamespaceDecl() || n.node->type == XML_ATTRIBUTE_NODE) {
        NodeValueOf(n, &text);
        return text;
    }
    switch (n.node->type) {
        case XML_ELEMENT_NODE:
        case XML_DOCUMENT_NODE:
        case XML_DOCUMENT_FRAG_NODE: {
            // Document order without recursion; the inside of a DTD holds no character data.
            std::string utf8;
            xmlNodePtr top = n.node;
            xmlNodePtr c = top->children;
            while (c != nullptr) {
                if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
                    utf8 += reinterpret_cast<const char*>(c->content);
                if (c->type == XML_ELEMENT_NODE && c->children) {
                    c = c->children;
                    continue;
                }
                while (c != nullptr && c->next == nullptr) {
                    c = c->parent;
                    if (c == top) c = nullptr;
                }
                if (c) c = c->next;
            }
            text = Utf16FromUtf8(utf8);
            break;
        }
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            text = FromXmlChars(n.node->content);
            break;
        default:
            return {};
    }
    return preserveWhiteSpace ? text : Trimmed(std::move(text));
}

std::u16string XmlOf(const NodeRef& n) {
    if (n.node == nullptr) return {};
    if (n.IsNamespaceDecl()) {
        std::u16string out = NodeNameOf(n) + u"=\"";
        EscapeAttributeValue(FromXmlChars(n.ns->href), &out);
        return out + u"\"";
    }
    if (n.node->type == XML_DOCUMENT_NODE) {
        std::u16string out;
        for (NodeRef c = FirstChildOf(n); !IsNull(c); c = NextSiblingOf(c)) {
            if (!out.empty()) out += u"\r\n";
            out += XmlOf(c);
        }
        return out;
    }
    xmlBufferPtr buf = xmlBufferCreate();
    if (buf == nullptr) return {};
    std::u16string out;
    if (xmlNodeDump(buf, n.node->doc, n.node, 0, 0) >= 0) out = FromXmlChars(xmlBufferContent(buf));
    xmlBufferFree(buf);
    if (n.node->type == XML_ATTRIBUTE_NODE && !out.empty() && out[0] == u' ') out.erase(0, 1);
    return out;
}

NodeRef ParentOf(const NodeRef& n) {
    if (n.node == nullptr || n.IsNamespaceDecl()) return {};
    switch (n.node->type) {
        case XML_ATTRIBUTE_NODE:
        case XML_DOCUMENT_NODE:
            return {};
        default:
            return {n.node->parent, nullptr};
    }
}

namespace {

bool ShowsChildren(const xmlNode* node) {
    switch (node->type) {
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE:
        case XML_DOCUMENT_NODE:
        case XML_DOCUMENT_FRAG_NODE:
            return true;
        default:
            return false;
    }
}

bool IsSiblingKind(const NodeRef& n) {
    return n.node != nullptr && !n.IsNamespaceDecl() && n.node->type != XML_ATTRIBUTE_NODE &&
           n.node->type != XML_DOCUMENT_NODE;
}

}  // namespace

NodeRef FirstChildOf(const NodeRef& n) {
    if (n.node == nullptr || n.IsNamespaceDecl() || !ShowsChildren(n.node)) return {};
    return {n.node->children, nullptr};
}

NodeRef LastChildOf(const NodeRef& n) {
    if (n.node == nullptr || n.IsNamespaceDecl() || !ShowsChildren(n.node)) return {};
    return {n.node->last, nullptr};
}

NodeRef NextSiblingOf(const NodeRef& n) {
    if (!IsSiblingKind(n)) return {};
    return {n.node->next, nullptr};
}

NodeRef PreviousSiblingOf(const NodeRef& n) {
    if (!IsSiblingKind(n)) return {};
    return {n.node->prev, nullptr};
}

std::vector<NodeRef> AttributesOf(const NodeRef& element) {
    std::vector<NodeRef> out;
    if (element.node == nullptr || element.IsNamespaceDecl() ||
        element.node->type != XML_ELEMENT_NODE)
        return out;
    for (xmlNsPtr ns = element.node->nsDef; ns != nullptr; ns = ns->next)
        out.push_back({element.node, ns});
    for (xmlAttrPtr a = element.node->properties; a != nullptr; a = a->next)
        out.push_back({reinterpret_cast<xmlNodePtr>(a), nullptr});
    return out;
}

bool Utf8FromUtf16(std::u16string_view in, std::string* out) {
    size_t bad = 0;
    return Utf8FromUtf16At(in, out, &bad, false);
}

std::u16string Utf16FromUtf8(std::string_view in) {
    // libxml2's strings and our own messages: a bad byte, were there one, becomes U+FFFD.
    std::u16string out;
    platform::utf::Utf16FromUtf8(in, platform::utf::OnBad::kReplace, &out);
    return out;
}

}  // namespace msxml
