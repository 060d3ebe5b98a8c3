// dom_limits.cpp — the counting pass before the parse. It knows only the lexical shapes that
// decide where markup is: comments, CDATA sections, PIs, the DOCTYPE and its internal subset,
// tags and quoted attribute values. Everything else is skipped, so it accepts whatever
// libxml2 accepts; where the text is not well formed libxml2 stops at its first error (the
// load makes it), so only the well-formed part before that needs to be counted right.
#include "dom_limits.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "dom_tree.h"
#include "msxml2.h"

namespace msxml {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A name in a tag ends at any of these; none of them can be part of a well-formed name.
bool EndsName(char c) {
    return IsSpace(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' || c == '\'';
}

bool IsNamespaceDecl(std::string_view attr) {
    return attr == "xmlns" || attr.substr(0, 6) == "xmlns:";
}

// What the internal subset says about one element name: how many attributes it declares and
// the names of those with a default value, which libxml2 adds to every such element that
// does not write them.
struct Declared {
    int count = 0;
    std::vector<std::string_view> defaults;
};

class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    LimitRefusal Run() {
        while (pos_ < s_.size() && refusal_.code == 0) {
            if (s_[pos_] != '<') {
                size_t next = s_.find('<', pos_);
                if (depth_ > 0) CountNode(pos_);
                pos_ = next == std::string_view::npos ? s_.size() : next;
                continue;
            }
            const size_t at = pos_;
            if (At(at, "<!--")) {
                CountNode(at);
                pos_ = After("-->", at + 4);
            } else if (At(at, "<![CDATA[")) {
                CountNode(at);
                pos_ = After("]]>", at + 9);
            } else if (At(at, "<?")) {
                CountNode(at);
                pos_ = After("?>", at + 2);
            } else if (At(at, "<!DOCTYPE")) {
                CountNode(at);
                pos_ = at + 9;
                Doctype();
            } else if (At(at, "</")) {
                pos_ = After(">", at + 2);
                if (depth_ > 0) {
                    --depth_;
                    namespaces_ -= opened_.back();
                    opened_.pop_back();
                }
            } else if (At(at, "<!")) {
                pos_ = at + 2;  // no such markup: libxml2 stops here
            } else {
                StartTag();
            }
        }
        return refusal_;
    }

private:
    bool At(size_t p, std::string_view literal) const {
        return p <= s_.size() && s_.substr(p, literal.size()) == literal;
    }

    // After: the position just past the first `terminator` at or after `from`, or the end.
    size_t After(std::string_view terminator, size_t from) const {
        size_t at = s_.find(terminator, from);
        return at == std::string_view::npos ? s_.size() : at + terminator.size();
    }

    // PastQuoted: `p` is at a quote; the position past the one that closes it, or the end.
    size_t PastQuoted(size_t p) const {
        size_t close = s_.find(s_[p], p + 1);
        return close == std::string_view::npos ? s_.size() : close + 1;
    }

    size_t SkipSpace(size_t p) const {
        while (p < s_.size() && IsSpace(s_[p])) ++p;
        return p;
    }

    void Refuse(int32_t code, const char* reason, size_t at) {
        if (refusal_.code != 0) return;
        refusal_.code = code;
        refusal_.reason = reason;
        refusal_.offset = at;
    }

    bool CountNode(size_t at) {
        if (++nodes_ > kMaxNodes)
            Refuse(MSXML_E_TOOMANYNODES, "The document has too many nodes.", at);
        return refusal_.code == 0;
    }

    void StartTag() {
        const size_t at = pos_;
        size_t p = at + 1;
        while (p < s_.size() && !EndsName(s_[p])) ++p;
        const std::string_view name = s_.substr(at + 1, p - at - 1);
        if (!CountNode(at)) return;
        if (depth_ >= kMaxDepth)
            return Refuse(MSXML_E_TOODEEP, "Elements are nested too deeply.", at);

        const Declared* declared = nullptr;
        if (!dtd_.empty()) {
            auto found = dtd_.find(name);
            if (found != dtd_.end() && !found->second.defaults.empty()) declared = &found->second;
        }
        std::vector<std::string_view> written;  // kept only to match the DTD's defaults
        int attributes = 0, namespaces = 0;
        bool open = true;
        for (;;) {
            p = SkipSpace(p);
            if (p >= s_.size() || s_[p] == '<') break;
            if (s_[p] == '>') {
                ++p;
                break;
            }
            if (s_[p] == '/' && p + 1 < s_.size() && s_[p + 1] == '>') {
                p += 2;
                open = false;
                break;
            }
            const size_t a = p;
            while (p < s_.size() && !EndsName(s_[p])) ++p;
            const std::string_view attr = s_.substr(a, p - a);
            p = SkipSpace(p);
            if (p < s_.size() && s_[p] == '=') {
                p = SkipSpace(p + 1);
                if (p < s_.size() && (s_[p] == '"' || s_[p] == '\'')) {
                    p = PastQuoted(p);
                    if (++attributes > kMaxAttributes)
                        return Refuse(MSXML_E_TOOMANYATTRS, "An element has too many attributes.",
                                      at);
                    if (!CountNode(a)) return;
                    if (IsNamespaceDecl(attr)) ++namespaces;
                    if (declared) written.push_back(attr);
                }
            } else if (attr.empty()) {
                ++p;  // a stray '/', '=' or quote: not well formed, but go on
            }
        }
        if (declared) {
            for (std::string_view d : declared->defaults) {
                bool given = false;
                for (std::string_view w : written)
                    if (w == d) {
                        given = true;
                        break;
                    }
                if (given) continue;
                if (++attributes > kMaxAttributes)
                    return Refuse(MSXML_E_TOOMANYATTRS, "An element has too many attributes.", at);
                if (!CountNode(at)) return;
                if (IsNamespaceDecl(d)) ++namespaces;
            }
        }
        if (namespaces_ + namespaces > kMaxNamespacesInScope)
            return Refuse(MSXML_E_TOOMANYNAMESPACES,
                          "Too many namespace declarations are in scope.", at);
        if (open) {
            ++depth_;
            namespaces_ += namespaces;
            opened_.push_back(namespaces);
        }
        pos_ = p;
    }

    // Doctype: from just past "<!DOCTYPE" to just past its '>'.
    void Doctype() {
        while (pos_ < s_.size() && refusal_.code == 0) {
            const char c = s_[pos_];
            if (c == '"' || c == '\'') {
                pos_ = PastQuoted(pos_);
            } else if (c == '[') {
                ++pos_;
                InternalSubset();
            } else if (c == '>') {
                ++pos_;
                return;
            } else if (c == '<') {
                return;  // not well formed; libxml2 stops here
            } else {
                ++pos_;
            }
        }
    }

    // InternalSubset: from just past '[' to just past its ']'.
    void InternalSubset() {
        while (pos_ < s_.size() && refusal_.code == 0) {
            const size_t at = pos_;
            if (s_[at] == ']') {
                ++pos_;
                return;
            }
            if (At(at, "<!--")) {
                CountNode(at);
                pos_ = After("-->", at + 4);
            } else if (At(at, "<?")) {
                CountNode(at);
                pos_ = After("?>", at + 2);
            } else if (At(at, "<!")) {
                // A markup declaration ends at the first '>' outside its literals.
                size_t p = at + 2;
                while (p < s_.size() && s_[p] != '>')
                    p = s_[p] == '"' || s_[p] == '\'' ? PastQuoted(p) : p + 1;
                const size_t end = p;
                pos_ = p < s_.size() ? p + 1 : p;
                if (!CountNode(at)) return;
                if (At(at, "<!ATTLIST")) AttributeList(at + 9, end);
            } else {
                ++pos_;  // white space and parameter entity references
            }
        }
    }

    // AttributeList: the inside of <!ATTLIST … >, [p, end). Each definition is a name, a type
    // (a word, or a parenthesised list of values) and a default that ends it: #REQUIRED,
    // #IMPLIED, or a quoted value (after #FIXED or not).
    void AttributeList(size_t p, size_t end) {
        std::string_view element;
        std::string_view attr;
        bool expectName = true;
        while (refusal_.code == 0) {
            while (p < end && IsSpace(s_[p])) ++p;
            if (p >= end) return;
            const size_t at = p;
            const char c = s_[p];
            if (c == '"' || c == '\'') {
                p = PastQuoted(p);
                if (element.empty()) return;
                Define(element, attr, true, at);
                expectName = true;
            } else if (c == '(') {
                int values = 1;
                while (p < end && s_[p] != ')')
                    if (s_[p++] == '|' && ++values > kMaxEnumeration)
                        return Refuse(MSXML_E_TOOMANYATTRS,
                                      "An attribute type lists too many values.", at);
                if (p < end) ++p;
            } else {
                while (p < end && !IsSpace(s_[p]) && s_[p] != '"' && s_[p] != '\'' && s_[p] != '(')
                    ++p;
                const std::string_view word = s_.substr(at, p - at);
                if (element.empty()) {
                    element = word;
                } else if (word == "#REQUIRED" || word == "#IMPLIED") {
                    Define(element, attr, false, at);
                    expectName = true;
                } else if (expectName) {
                    attr = word;
                    expectName = false;
                }
            }
        }
    }

    void Define(std::string_view element, std::string_view attr, bool withDefault, size_t at) {
        if (!CountNode(at)) return;
        Declared& d = dtd_[element];
        if (++d.count > kMaxAttributes)
            return Refuse(MSXML_E_TOOMANYATTRS,
                          "The DTD declares too many attributes for one element.", at);
        if (withDefault) d.defaults.push_back(attr);
    }

    std::string_view s_;
    size_t pos_ = 0;
    int nodes_ = 0;
    int depth_ = 0;
    int namespaces_ = 0;       // declarations in scope
    std::vector<int> opened_;  // declarations made by each open element
    std::unordered_map<std::string_view, Declared> dtd_;
    LimitRefusal refusal_;
};

}  // namespace

LimitRefusal ScanLimits(std::string_view utf8) { return Scanner(utf8).Run(); }

}  // namespace msxml
