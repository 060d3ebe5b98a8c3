// Documents over the counting limits (attributes of an element, namespace declarations in
// scope, values of an enumerated type, attributes a DTD declares, nodes, depth) fail to load
// like malformed ones; documents at the limits load. The counting pass reads the text before
// libxml2 does, so the lexical cases check that both see the same markup: what hides inside a
// comment, CDATA section, PI, quoted value or DTD literal is not counted, and what follows
// them is.
#include <gtest/gtest.h>

#include <string>

#include "msxml_test_env.h"

namespace msxml_test {
namespace {

std::u16string Num(int i) {
    std::string s = std::to_string(i);
    return std::u16string(s.begin(), s.end());
}

// Attrs: n attributes a0="" a1="" …, after a space each; the first valued `first`.
std::u16string Attrs(int n, std::u16string_view first = u"") {
    std::u16string s;
    for (int i = 0; i < n; ++i) {
        s += u" a" + Num(i) + u"=\"";
        if (i == 0) s += first;
        s += u"\"";
    }
    return s;
}

std::u16string Repeat(std::u16string_view s, int n) {
    std::u16string out;
    out.reserve(s.size() * n);
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Namespaces: n declarations xmlns:<prefix>0="urn:x" …
std::u16string Namespaces(std::u16string_view prefix, int n) {
    std::u16string s;
    for (int i = 0; i < n; ++i) s += u" xmlns:" + std::u16string(prefix) + Num(i) + u"=\"urn:x\"";
    return s;
}

std::u16string Nested(int depth) { return Repeat(u"<e>", depth) + Repeat(u"</e>", depth); }

// Mixed: a root with one attribute and k runs of text, comment, PI, CDATA section and an
// element with one attribute: 2 + 6k nodes.
std::u16string Mixed(int k, std::u16string_view tail = u"") {
    return u"<r a=\"1\">" + Repeat(u"t<!--c--><?p?><![CDATA[x]]><e a=\"1\"/>", k) +
           std::u16string(tail) + u"</r>";
}

// Enumerated: an attribute type of n values.
std::u16string Enumerated(int n) {
    std::u16string values;
    for (int i = 0; i < n; ++i) values += (i ? u"|v" : u"v") + Num(i);
    return u"<!DOCTYPE r [<!ATTLIST r x (" + values + u") #IMPLIED>]><r/>";
}

// DeclaredAttrs: a DTD declaring n attributes of r, none with a default.
std::u16string DeclaredAttrs(int n) {
    std::u16string defs;
    for (int i = 0; i < n; ++i) defs += u" d" + Num(i) + u" CDATA #IMPLIED";
    return u"<!DOCTYPE r [<!ATTLIST r" + defs + u">]><r/>";
}

struct Outcome {
    LONG code;
    std::u16string reason;
    LONG line;
};

Outcome LoadOutcome(std::u16string_view text) {
    auto doc = NewDocument();
    VARIANT_BOOL ok = VARIANT_TRUE;
    HRESULT hr = Load(doc.get(), text, &ok);
    ComPtr<IXMLDOMParseError> err;
    EXPECT_EQ(doc->get_parseError(err.put()), S_OK);
    Outcome out{0x7777, {}, -1};
    Bstr reason;
    EXPECT_EQ(err->get_errorCode(&out.code), S_OK);
    EXPECT_EQ(err->get_reason(reason.put()), S_OK);
    EXPECT_EQ(err->get_line(&out.line), S_OK);
    out.reason = reason.str();
    // The control's failure path: loadXML says no and nothing is left in the document.
    EXPECT_EQ(hr == S_OK, out.code == 0);
    EXPECT_EQ(ok == VARIANT_TRUE, out.code == 0);
    if (out.code != 0) {
        EXPECT_EQ(ChildCount(doc.get()), 0);
    }
    return out;
}

struct LimitCase {
    const char* what;
    std::u16string text;
    LONG code;            // 0: loads
    const char16_t* why;  // a word the reason must hold when refused
};

TEST(Limits, AtTheLimitLoadsAndOneOverFails) {
    const std::u16string twoHundred = Namespaces(u"p", 200);
    const LimitCase cases[] = {
        {"256 attributes", u"<r" + Attrs(256) + u"/>", 0, nullptr},
        {"257 attributes", u"<r" + Attrs(257) + u"/>", MSXML_E_TOOMANYATTRS, u"attributes"},
        {"257 attributes on a nested element", u"<r><s/><s" + Attrs(257) + u"></s></r>",
         MSXML_E_TOOMANYATTRS, u"attributes"},
        // A default of the DTD is an attribute libxml2 adds to every element that lacks it.
        {"255 written + 1 defaulted",
         u"<!DOCTYPE r [<!ATTLIST r d CDATA \"v\">]><r" + Attrs(255) + u"/>", 0, nullptr},
        {"256 written + 1 defaulted",
         u"<!DOCTYPE r [<!ATTLIST r d CDATA \"v\">]><r" + Attrs(256) + u"/>", MSXML_E_TOOMANYATTRS,
         u"attributes"},
        {"256 written, the defaulted one among them",
         u"<!DOCTYPE r [<!ATTLIST r d CDATA \"v\">]><r d=\"w\"" + Attrs(255) + u"/>", 0, nullptr},
        {"default of another element",
         u"<!DOCTYPE r [<!ATTLIST q d CDATA \"v\">]><r" + Attrs(256) + u"/>", 0, nullptr},
        {"#FIXED default", u"<!DOCTYPE r [<!ATTLIST r d CDATA #FIXED 'v'>]><r" + Attrs(256) + u"/>",
         MSXML_E_TOOMANYATTRS, u"attributes"},
        {"256 declared", DeclaredAttrs(256), 0, nullptr},
        {"257 declared", DeclaredAttrs(257), MSXML_E_TOOMANYATTRS, u"declares"},
        {"256 values", Enumerated(256), 0, nullptr},
        {"257 values", Enumerated(257), MSXML_E_TOOMANYATTRS, u"values"},
        // Namespace declarations count while in scope, and only then.
        {"256 namespaces in scope", u"<r" + twoHundred + u"><s" + Namespaces(u"q", 56) + u"/></r>",
         0, nullptr},
        {"257 namespaces in scope", u"<r" + twoHundred + u"><s" + Namespaces(u"q", 57) + u"/></r>",
         MSXML_E_TOOMANYNAMESPACES, u"namespace"},
        {"200 namespaces each on siblings",
         u"<r><s" + twoHundred + u"/><s" + twoHundred + u"/><s" + twoHundred + u"/></r>", 0,
         nullptr},
        {"namespaces defaulted by the DTD",
         u"<!DOCTYPE s [<!ATTLIST s xmlns:d CDATA 'urn:d'>]><r" + twoHundred + u"><s" +
             Namespaces(u"q", 56) + u"/></r>",
         MSXML_E_TOOMANYNAMESPACES, u"namespace"},
        // Every kind of node counts toward the total.
        {"200,000 elements", u"<r>" + Repeat(u"<e/>", 199999) + u"</r>", 0, nullptr},
        {"200,001 elements", u"<r>" + Repeat(u"<e/>", 200000) + u"</r>", MSXML_E_TOOMANYNODES,
         u"nodes"},
        {"200,000 nodes of every kind", Mixed(33333), 0, nullptr},
        {"one text node more", Mixed(33333, u"x"), MSXML_E_TOOMANYNODES, u"nodes"},
        {"one comment more", Mixed(33333, u"<!---->"), MSXML_E_TOOMANYNODES, u"nodes"},
        {"one attribute more",
         u"<r a=\"1\" b=\"2\">" + Repeat(u"t<!--c--><?p?><![CDATA[x]]><e a=\"1\"/>", 33333) +
             u"</r>",
         MSXML_E_TOOMANYNODES, u"nodes"},
        {"256 deep", Nested(256), 0, nullptr},
        {"257 deep", Nested(257), MSXML_E_TOODEEP, u"nested"},
        {"257 deep, the last empty", Repeat(u"<e>", 256) + u"<e/>" + Repeat(u"</e>", 256),
         MSXML_E_TOODEEP, u"nested"},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome out = LoadOutcome(c.text);
        EXPECT_EQ(out.code, c.code);
        if (c.code != 0) {
            EXPECT_NE(out.reason.find(c.why), std::u16string::npos) << Printable(out.reason);
            EXPECT_GE(out.line, 1);
        }
    }
}

TEST(Limits, ThreeHundredThousandAttributesFailToLoad) {
    Outcome out = LoadOutcome(u"<root><Request" + Attrs(300000) + u"/></root>");
    EXPECT_EQ(out.code, MSXML_E_TOOMANYATTRS);
    EXPECT_EQ(out.reason, u"An element has too many attributes.");
    EXPECT_EQ(out.line, 1);
    // The same behind a construct that is not well formed (a PI with no target): libxml2 stops
    // at its first error, so the count is never needed past it.
    out = LoadOutcome(u"<root><? <Request" + Attrs(300000) + u"/> ?></root>");
    EXPECT_NE(out.code, 0);
}

// Each context hides a 257-attribute tag where it is not markup, then comes an element of
// `n` attributes: with 256 it loads (the hidden tag was not counted), with 257 it fails (what
// follows the context was counted).
struct LexicalCase {
    const char* what;
    std::u16string before;  // inside the root, before the counted element
    std::u16string first;   // the counted element's first attribute value
    std::u16string dtd;     // the internal subset, if any
};

TEST(Limits, CountingSeesTheMarkupLibxml2Sees) {
    const std::u16string hidden = u"<x" + Attrs(257) + u">";
    const LexicalCase cases[] = {
        {"comment", u"<!-- " + hidden + u" -->", u"", u""},
        {"comment with '>' and '-'", u"<!-- > - " + hidden + u" ->-->", u"", u""},
        {"CDATA holding a tag", u"<![CDATA[<a b=\"1\">" + hidden + u"]]>", u"", u""},
        {"CDATA with ']]' and '>'", u"<![CDATA[ ]] > ] ]>" + hidden + u"]]>", u"", u""},
        {"PI", u"<?pi " + hidden + u" ?>", u"", u""},
        {"PI with '>' and '?'", u"<?pi a > b ? c " + hidden + u"?>", u"", u""},
        {"'>' in a quoted value", u"", u">", u""},
        {"'/>' and the other quote in a value", u"", u"/>'", u""},
        {"single-quoted '\"' in the value before", u"<s a='\"' b='>\"'/>", u"", u""},
        {"text with '>' and quotes", u"a > b \" c ' =", u"", u""},
        {"DTD literals holding '>' and ']'", u"", u"",
         u"<!ATTLIST q a CDATA \"> ]>\" b CDATA '>]'><!-- > ] --><?p > ]> ?>"},
        {"DTD notation and PI before", u"", u"",
         u"<!NOTATION n SYSTEM \"> ]\"><!ELEMENT r ANY><?p <x a='1'> ?>"},
    };
    for (const LexicalCase& c : cases) {
        for (int n : {256, 257}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(n) + " attributes");
            std::u16string text;
            if (!c.dtd.empty()) text = u"<!DOCTYPE r [" + c.dtd + u"]>";
            text += u"<r>" + c.before + u"<e" + Attrs(n, c.first) + u"/></r>";
            auto doc = NewDocument();
            HRESULT hr = Load(doc.get(), text);
            if (n == 256) {
                EXPECT_EQ(hr, S_OK) << Printable(text.substr(0, 120));
                if (hr != S_OK) continue;
                // libxml2 read the same element: the last child of the root, 256 attributes,
                // the first with the tricky value.
                ComPtr<IXMLDOMElement> root;
                ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
                ComPtr<IXMLDOMNode> e;
                ASSERT_EQ(root->get_lastChild(e.put()), S_OK);
                EXPECT_EQ(Name(e.get()), u"e");
                ComPtr<IXMLDOMNamedNodeMap> attrs;
                ASSERT_EQ(e->get_attributes(attrs.put()), S_OK);
                LONG len = 0;
                EXPECT_EQ(attrs->get_length(&len), S_OK);
                EXPECT_EQ(len, 256);
                ComPtr<IXMLDOMNode> a0;
                ASSERT_EQ(attrs->get_item(0, a0.put()), S_OK);
                EXPECT_EQ(Text(a0.get()), c.first);
            } else {
                EXPECT_EQ(hr, S_FALSE);
                EXPECT_EQ(ErrorCode(doc.get()), MSXML_E_TOOMANYATTRS);
            }
        }
    }
}

TEST(Limits, ADefaultAfterTrickyDtdLiteralsIsCounted) {
    // The default sits after literals, a comment and a PI that hold '>' and ']': a pass that
    // ended the DTD there would miss it and let 256 + 1 attributes through.
    const std::u16string dtd =
        u"<!DOCTYPE r [<!ATTLIST q a CDATA \"> ]>\"><!-- > ] --><?p > ]>?>"
        u"<!ATTLIST r d CDATA '> ]'>]>";
    EXPECT_EQ(LoadOutcome(dtd + u"<r" + Attrs(255) + u"/>").code, 0);
    EXPECT_EQ(LoadOutcome(dtd + u"<r" + Attrs(256) + u"/>").code, MSXML_E_TOOMANYATTRS);
}

TEST(Limits, TheRequestDescriptionKeepsWellWithin) {
    // What request descriptions use, at a scale far past any real one, still loads.
    std::u16string rdns;
    for (int i = 0; i < 2000; ++i)
        rdns += u"\n\t\t<RDN oid=\"2.5.4.3\" name=\"CommonName\">Иванов " + Num(i) + u"</RDN>";
    std::u16string text =
        u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n\t<Request>"
        u"\n\t\t<ContainerName>c</ContainerName>" +
        rdns + u"\n\t</Request>\n</root>";
    EXPECT_EQ(LoadOutcome(text).code, 0);
}

}  // namespace
}  // namespace msxml_test
