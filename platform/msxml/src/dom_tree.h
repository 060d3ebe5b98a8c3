// dom_tree.h — the parsed tree under the DOM objects: a safe libxml2 load of UTF-16 text and
// the read-only questions the DOM asks of a node. No COM here, so it can be reasoned about
// (and fuzzed) on its own.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace msxml {

// Limits of a load. The input bound is on the UTF-8 form handed to libxml2.
inline constexpr size_t kMaxInputBytes = size_t{16} << 20;
inline constexpr int kMaxDepth = 256;

// LoadOutcome: what IXMLDOMParseError reports. code 0 means loaded.
struct LoadOutcome {
    int32_t code = 0;
    std::u16string reason;
    std::u16string srcText;
    int32_t line = 0;
    int32_t linepos = 0;
};

// Tree: one loaded document, immutable once made; node objects share it.
class Tree {
public:
    Tree(xmlDocPtr doc, bool preserveWhiteSpace) : doc_(doc), preserve_(preserveWhiteSpace) {}
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    xmlDocPtr doc() const { return doc_; }
    bool preserveWhiteSpace() const { return preserve_; }

private:
    xmlDocPtr doc_;
    bool preserve_;
};

// LoadTree: parses `text` (UTF-16, whatever its declaration says) into a tree. Returns null
// and fills *outcome with a non-zero code when the text is not well formed or is refused (an
// entity declaration, an external DTD, too deep, too large, a NUL or an unpaired surrogate);
// on success *outcome is all zero. Reads nothing but `text`.
std::shared_ptr<const Tree> LoadTree(std::u16string_view text, bool preserveWhiteSpace,
                                     LoadOutcome* outcome);

// NodeRef: a node of a tree. Namespace declarations are not libxml2 nodes, so an xmlns
// attribute is its xmlNs with the element that declares it.
struct NodeRef {
    xmlNodePtr node = nullptr;  // any node, an xmlAttr (cast), or the xmlDoc (cast)
    xmlNsPtr ns = nullptr;      // set for an xmlns attribute; node is then its element
    bool IsNamespaceDecl() const { return ns != nullptr; }
    bool operator==(const NodeRef&) const = default;
};

// DOMNodeType of a node, as int (the values of msxml2.h).
int NodeTypeOf(const NodeRef& n);
std::u16string NodeNameOf(const NodeRef& n);
// NodeValueOf: false when the node has a null value (element, document, document type).
bool NodeValueOf(const NodeRef& n, std::u16string* value);
std::u16string TextOf(const NodeRef& n, bool preserveWhiteSpace);
std::u16string XmlOf(const NodeRef& n);

// Navigation over the nodes the DOM shows (the inside of a DTD is not shown). Each returns an
// empty NodeRef when there is no such node.
NodeRef ParentOf(const NodeRef& n);
NodeRef FirstChildOf(const NodeRef& n);
NodeRef LastChildOf(const NodeRef& n);
NodeRef NextSiblingOf(const NodeRef& n);
NodeRef PreviousSiblingOf(const NodeRef& n);
inline bool IsNull(const NodeRef& n) { return n.node == nullptr; }

// AttributesOf: an element's namespace declarations, then its attributes; empty for others.
std::vector<NodeRef> AttributesOf(const NodeRef& element);

// Strict UTF-16 → UTF-8 (false on an unpaired surrogate) and lenient UTF-8 → UTF-16 (invalid
// bytes become U+FFFD).
bool Utf8FromUtf16(std::u16string_view in, std::string* out);
std::u16string Utf16FromUtf8(std::string_view in);

}  // namespace msxml
