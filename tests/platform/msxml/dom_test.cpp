// The DOM as the control's request reader and parser probe use it: loading, names, text,
// attributes, navigation and object lifetime.
#include <gtest/gtest.h>

#include "msxml_test_env.h"

#define EXPECT_FAILED(expr) EXPECT_LT((HRESULT)(expr), 0) << #expr

namespace msxml_test {
namespace {

const char16_t kProbe[] = u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><order></order>";

TEST(Load, ProbeDocumentLoadsWithDeclarationAndElement) {
    auto doc = NewDocument();
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(Load(doc.get(), kProbe, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(ErrorCode(doc.get()), 0);

    // The declaration is the document's first child, as a processing instruction "xml".
    ASSERT_EQ(ChildCount(doc.get()), 2);
    auto decl = Child(doc.get(), 0);
    DOMNodeType type = NODE_INVALID;
    EXPECT_EQ(decl->get_nodeType(&type), S_OK);
    EXPECT_EQ(type, NODE_PROCESSING_INSTRUCTION);
    EXPECT_EQ(Name(decl.get()), u"xml");
    EXPECT_EQ(ChildCount(decl.get()), 0);
    auto order = Child(doc.get(), 1);
    EXPECT_EQ(Name(order.get()), u"order");
    EXPECT_EQ(order->get_nodeType(&type), S_OK);
    EXPECT_EQ(type, NODE_ELEMENT);

    ComPtr<IXMLDOMParseError> err;
    ASSERT_EQ(doc->get_parseError(err.put()), S_OK);
    Bstr reason;
    EXPECT_EQ(err->get_reason(reason.put()), S_OK);
    EXPECT_EQ(reason.str(), u"");
}

TEST(Load, NotWellFormedFailsAndLeavesTheDocumentEmpty) {
    const std::u16string cases[] = {
        u"",                         // nothing at all
        u"   ",                      // no element
        u"<a>",                      // unclosed
        u"<a><b></a></b>",           // crossed tags
        u"<a x='1' x='2'/>",         // duplicate attribute
        u"<p:a/>",                   // undeclared prefix
        u"<a>&nbsp;</a>",            // undeclared entity
        u"<a/><b/>",                 // two document elements
        u"<a>\x01</a>",              // a control character
        {u"<a>x</a>\0<b/>", 13},     // an embedded NUL (the BSTR's length counts it)
        u"<?xml version=\"1.0\"?>",  // a declaration only
        u"<a></A>",                  // names are case-sensitive
    };
    auto doc = NewDocument();
    for (const std::u16string& s : cases) {
        SCOPED_TRACE(Printable(s));
        ASSERT_EQ(Load(doc.get(), kProbe), S_OK);  // something loaded before: must go away
        VARIANT_BOOL ok = VARIANT_TRUE;
        EXPECT_EQ(Load(doc.get(), s, &ok), S_FALSE);
        EXPECT_EQ(ok, VARIANT_FALSE);
        LONG code = ErrorCode(doc.get());
        EXPECT_NE(code, 0);
        EXPECT_LT(code, 0) << "an error code is a failure HRESULT";
        EXPECT_EQ(ChildCount(doc.get()), 0);
        ComPtr<IXMLDOMElement> root;
        EXPECT_EQ(doc->get_documentElement(root.put()), S_FALSE);
        EXPECT_FALSE(root);
        ComPtr<IXMLDOMParseError> err;
        ASSERT_EQ(doc->get_parseError(err.put()), S_OK);
        Bstr reason;
        EXPECT_EQ(err->get_reason(reason.put()), S_OK);
        EXPECT_FALSE(reason.str().empty());
    }
}

TEST(Load, ParseErrorSaysWhereAndShowsTheLine) {
    auto doc = NewDocument();
    ASSERT_EQ(Load(doc.get(), u"<root>\r\n  <item>1</itm>\r\n</root>"), S_FALSE);
    ComPtr<IXMLDOMParseError> err;
    ASSERT_EQ(doc->get_parseError(err.put()), S_OK);
    LONG line = 0, pos = 0;
    EXPECT_EQ(err->get_line(&line), S_OK);
    EXPECT_EQ(err->get_linepos(&pos), S_OK);
    EXPECT_EQ(line, 2);
    EXPECT_GT(pos, 0);
    Bstr src;
    EXPECT_EQ(err->get_srcText(src.put()), S_OK);
    EXPECT_EQ(src.str(), u"  <item>1</itm>");

    // The error object is a snapshot: a later good load does not rewrite it.
    ASSERT_EQ(Load(doc.get(), kProbe), S_OK);
    LONG code = 0;
    EXPECT_EQ(err->get_errorCode(&code), S_OK);
    EXPECT_NE(code, 0);
    EXPECT_EQ(ErrorCode(doc.get()), 0);
}

TEST(Load, Utf16TextWinsOverTheDeclaredEncoding) {
    // The string is UTF-16 whatever the declaration says; Cyrillic must come back unchanged,
    // not reinterpreted as windows-1251 bytes.
    const std::u16string cyr = u"Иванов Иван Иванович, г. Москва — ёЁ";
    for (const char16_t* decl : {u"<?xml version=\"1.0\" encoding=\"windows-1251\"?>",
                                 u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                                 u"<?xml version=\"1.0\" encoding=\"KOI8-R\"?>",
                                 u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>",
                                 u"<?xml version=\"1.0\" encoding=\"no-such-charset\"?>",
                                 u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>", u""}) {
        SCOPED_TRACE(Printable(decl));
        auto doc = NewDocument();
        std::u16string text = std::u16string(decl) + u"<Request><RDN oid=\"2.5.4.3\" name=\"" +
                              cyr + u"\">" + cyr + u"</RDN></Request>";
        ASSERT_EQ(Load(doc.get(), text), S_OK);
        ComPtr<IXMLDOMElement> root;
        ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
        auto rdn = Child(root.get(), 0);
        EXPECT_EQ(Text(rdn.get()), cyr);
        ComPtr<IXMLDOMElement> el;
        ASSERT_EQ(rdn->QueryInterface(IID_IXMLDOMElement, (void**)el.put()), S_OK);
        Bstr name(u"name");
        VARIANT v;
        ASSERT_EQ(el->getAttribute(name.get(), &v), S_OK);
        ASSERT_EQ(v.vt, VT_BSTR);
        EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)), cyr);
        VariantClear(&v);
    }
}

TEST(Load, CharactersOutsideTheBasicPlaneSurviveAndLoneSurrogatesFail) {
    auto doc = NewDocument();
    const std::u16string clef = u"\U0001D11E";  // a surrogate pair
    ASSERT_EQ(Load(doc.get(), u"<a>" + clef + u"</a>"), S_OK);
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
    EXPECT_EQ(Text(root.get()), clef);

    for (std::u16string bad : {std::u16string(u"<a>") + char16_t(0xD834) + u"</a>",
                               std::u16string(u"<a>") + char16_t(0xDD1E) + u"x</a>",
                               std::u16string(u"<a>x") + char16_t(0xD834)}) {
        EXPECT_EQ(Load(doc.get(), bad), S_FALSE);
        EXPECT_EQ(ErrorCode(doc.get()), MSXML_E_BADCHAR);
        EXPECT_EQ(ChildCount(doc.get()), 0);
    }
}

TEST(Load, TheFirstBadCharacterIsTheOneNamed) {
    // A NUL and a lone surrogate both refuse the text; the error points at whichever is first.
    const std::u16string hi(1, char16_t(0xD834)), nul(1, u'\0');
    struct Case {
        std::u16string xml;
        LONG linepos;
    } cases[] = {
        {u"<a>xy" + hi + u"z" + nul + u"</a>", 6},
        {u"<a>xy" + nul + u"z" + hi + u"</a>", 6},
        {u"<a>x" + hi + nul + u"</a>", 5},  // a high surrogate whose next unit is the NUL
        {u"<a>xyz</a>" + nul + hi, 11},
    };
    auto doc = NewDocument();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linepos);
        ASSERT_EQ(Load(doc.get(), c.xml), S_FALSE);
        EXPECT_EQ(ErrorCode(doc.get()), MSXML_E_BADCHAR);
        ComPtr<IXMLDOMParseError> err;
        ASSERT_EQ(doc->get_parseError(err.put()), S_OK);
        LONG line = 0, pos = 0;
        EXPECT_EQ(err->get_line(&line), S_OK);
        EXPECT_EQ(err->get_linepos(&pos), S_OK);
        EXPECT_EQ(line, 1);
        EXPECT_EQ(pos, c.linepos);
    }
}

// ---- Text --------------------------------------------------------------------------------

TEST(Text, ConcatenatesTextAndCdataBelowTheNodeInDocumentOrder) {
    struct Case {
        const char16_t* xml;
        const char16_t* text;  // of the document element, white space not preserved
    } cases[] = {
        {u"<a>plain</a>", u"plain"},
        {u"<a>x<b>y<c>z</c></b>w</a>", u"xyzw"},
        {u"<a>1 &lt; 2 &amp;&#x416;&#1046;</a>", u"1 < 2 &ЖЖ"},
        {u"<a><![CDATA[<not> & markup]]></a>", u"<not> & markup"},
        {u"<a>pre<![CDATA[ mid ]]>post</a>", u"pre mid post"},
        {u"<a>t<!-- comment --><?pi data?>u</a>", u"tu"},  // comments and PIs hold no text
        {u"<a>\r\n  padded both ends \t\r\n</a>", u"padded both ends"},
        {u"<a>inner   spaces\r\nkept</a>", u"inner   spaces\nkept"},  // line ends normalised
        {u"<a><b>1</b>\r\n  <c>2</c></a>", u"12"},  // the blank between elements is dropped
        {u"<a/>", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Printable(c.xml));
        auto doc = NewDocument();
        ASSERT_EQ(Load(doc.get(), c.xml), S_OK);
        ComPtr<IXMLDOMElement> root;
        ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
        EXPECT_EQ(Text(root.get()), c.text);
        EXPECT_EQ(Text(doc.get()), c.text);
    }
}

TEST(Text, PreserveWhiteSpaceKeepsBlankNodesAndTheEnds) {
    const char16_t xml[] = u"<a>\n  <b> x </b>\n  <c/>\n</a>";
    auto doc = NewDocument();
    VARIANT_BOOL preserve = VARIANT_TRUE;
    EXPECT_EQ(doc->get_preserveWhiteSpace(&preserve), S_OK);
    EXPECT_EQ(preserve, VARIANT_FALSE);  // the default
    ASSERT_EQ(Load(doc.get(), xml), S_OK);
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
    EXPECT_EQ(ChildCount(root.get()), 2);  // b and c only
    EXPECT_EQ(Text(root.get()), u"x");

    ASSERT_EQ(doc->put_preserveWhiteSpace(VARIANT_TRUE), S_OK);
    ASSERT_EQ(Load(doc.get(), xml), S_OK);
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
    EXPECT_EQ(ChildCount(root.get()), 5);  // text, b, text, c, text
    EXPECT_EQ(Text(root.get()), u"\n   x \n  \n");
}

TEST(Text, XmlSpacePreserveKeepsBlankNodesBelowIt) {
    auto doc = NewDocument();
    ASSERT_EQ(Load(doc.get(), u"<a><p xml:space=\"preserve\"> <q> </q></p><r> </r></a>"), S_OK);
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
    auto p = Child(root.get(), 0);
    EXPECT_EQ(ChildCount(p.get()), 2);  // " " and q
    auto q = Child(p.get(), 1);
    EXPECT_EQ(ChildCount(q.get()), 1);  // inherited
    auto r = Child(root.get(), 1);
    EXPECT_EQ(ChildCount(r.get()), 0);
}

// ---- Names, values, attributes -----------------------------------------------------------

TEST(Nodes, NamesAreAsWrittenAndValuesFollowTheNodeKind) {
    auto doc = NewDocument();
    ASSERT_EQ(Load(doc.get(),
                   u"<x:Request xmlns:x=\"urn:x\"><CertExtensions>t</CertExtensions>"
                   u"<!--c--><![CDATA[d]]><?target some data?></x:Request>"),
              S_OK);
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
    EXPECT_EQ(Name(root.get()), u"x:Request");
    Bstr tag;
    EXPECT_EQ(root->get_tagName(tag.put()), S_OK);
    EXPECT_EQ(tag.str(), u"x:Request");

    struct Expect {
        DOMNodeType type;
        const char16_t* name;
        VARTYPE vt;
        const char16_t* value;
    } expect[] = {
        {NODE_ELEMENT, u"CertExtensions", VT_NULL, nullptr},
        {NODE_COMMENT, u"#comment", VT_BSTR, u"c"},
        {NODE_CDATA_SECTION, u"#cdata-section", VT_BSTR, u"d"},
        {NODE_PROCESSING_INSTRUCTION, u"target", VT_BSTR, u"some data"},
    };
    ASSERT_EQ(ChildCount(root.get()), 4);
    for (LONG i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto n = Child(root.get(), i);
        DOMNodeType type = NODE_INVALID;
        EXPECT_EQ(n->get_nodeType(&type), S_OK);
        EXPECT_EQ(type, expect[i].type);
        EXPECT_EQ(Name(n.get()), expect[i].name);
        VARIANT v;
        EXPECT_EQ(n->get_nodeValue(&v), S_OK);
        EXPECT_EQ(v.vt, expect[i].vt);
        if (v.vt == VT_BSTR) {
            EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)), expect[i].value);
        }
        VariantClear(&v);
    }
    auto text = Child(Child(root.get(), 0).get(), 0);
    EXPECT_EQ(Name(text.get()), u"#text");
    VARIANT v;
    EXPECT_EQ(text->get_nodeValue(&v), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)), u"t");
    VariantClear(&v);
    EXPECT_EQ(Name(doc.get()), u"#document");
    EXPECT_EQ(doc->get_nodeValue(&v), S_OK);
    EXPECT_EQ(v.vt, VT_NULL);
}

TEST(Nodes, AttributesInOrderWithDecodedValues) {
    auto doc = NewDocument();
    ASSERT_EQ(Load(doc.get(),
                   u"<KeyUsage xmlns:p=\"urn:p\" Critical=\"TRUE\" p:value='1&amp;2&#x416;'"
                   u" oid=\" 2.5.4.3 \" empty=\"\"/>"),
              S_OK);
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
    ComPtr<IXMLDOMNamedNodeMap> attrs;
    ASSERT_EQ(root->get_attributes(attrs.put()), S_OK);
    LONG len = 0;
    ASSERT_EQ(attrs->get_length(&len), S_OK);
    struct Expect {
        const char16_t* name;
        const char16_t* value;
    } expect[] = {{u"xmlns:p", u"urn:p"},
                  {u"Critical", u"TRUE"},
                  {u"p:value", u"1&2Ж"},
                  {u"oid", u" 2.5.4.3 "},  // attribute values are never trimmed
                  {u"empty", u""}};
    ASSERT_EQ(len, 5);
    for (LONG i = 0; i < len; ++i) {
        SCOPED_TRACE(i);
        ComPtr<IXMLDOMNode> a;
        ASSERT_EQ(attrs->get_item(i, a.put()), S_OK);
        DOMNodeType type = NODE_INVALID;
        EXPECT_EQ(a->get_nodeType(&type), S_OK);
        EXPECT_EQ(type, NODE_ATTRIBUTE);
        EXPECT_EQ(Name(a.get()), expect[i].name);
        VARIANT v;
        ASSERT_EQ(a->get_nodeValue(&v), S_OK);
        ASSERT_EQ(v.vt, VT_BSTR);  // what the reader hands to VariantChangeType
        EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)), expect[i].value);
        VariantClear(&v);
        EXPECT_EQ(Text(a.get()), expect[i].value);
        ComPtr<IXMLDOMNode> parent;
        EXPECT_EQ(a->get_parentNode(parent.put()), S_FALSE);  // attributes have no parent
        EXPECT_FALSE(parent);
    }
    ComPtr<IXMLDOMNode> a;
    EXPECT_EQ(attrs->get_item(5, a.put()), S_FALSE);
    EXPECT_EQ(attrs->get_item(-1, a.put()), S_FALSE);
    Bstr name(u"oid"), missing(u"OID");
    ASSERT_EQ(attrs->getNamedItem(name.get(), a.put()), S_OK);
    EXPECT_EQ(Text(a.get()), u" 2.5.4.3 ");
    EXPECT_EQ(attrs->getNamedItem(missing.get(), a.put()), S_FALSE);  // exact names only
    EXPECT_FALSE(a);

    // Only elements have attribute maps.
    ComPtr<IXMLDOMNamedNodeMap> none;
    EXPECT_EQ(doc->get_attributes(none.put()), S_FALSE);
    EXPECT_FALSE(none);
}

// ---- Navigation and lifetime -------------------------------------------------------------

TEST(Nodes, NavigationMatchesTheChildList) {
    auto doc = NewDocument();
    ASSERT_EQ(Load(doc.get(), u"<root><a/><b/><c/></root>"), S_OK);
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);

    ComPtr<IXMLDOMNode> parent;
    ASSERT_EQ(root->get_parentNode(parent.put()), S_OK);
    DOMNodeType type = NODE_INVALID;
    EXPECT_EQ(parent->get_nodeType(&type), S_OK);
    EXPECT_EQ(type, NODE_DOCUMENT);
    EXPECT_EQ(doc->get_parentNode(parent.put()), S_FALSE);

    ComPtr<IXMLDOMNode> n, next;
    ASSERT_EQ(root->get_firstChild(n.put()), S_OK);
    EXPECT_EQ(Name(n.get()), u"a");
    ASSERT_EQ(n->get_nextSibling(next.put()), S_OK);
    EXPECT_EQ(Name(next.get()), u"b");
    ASSERT_EQ(next->get_previousSibling(n.put()), S_OK);
    EXPECT_EQ(Name(n.get()), u"a");
    EXPECT_EQ(n->get_previousSibling(next.put()), S_FALSE);
    ASSERT_EQ(root->get_lastChild(n.put()), S_OK);
    EXPECT_EQ(Name(n.get()), u"c");
    EXPECT_EQ(n->get_nextSibling(next.put()), S_FALSE);
    EXPECT_FALSE(next);
    VARIANT_BOOL has = VARIANT_FALSE;
    EXPECT_EQ(root->hasChildNodes(&has), S_OK);
    EXPECT_EQ(has, VARIANT_TRUE);
    EXPECT_EQ(n->hasChildNodes(&has), S_FALSE);
    EXPECT_EQ(has, VARIANT_FALSE);

    // Index access in any order, nextNode and reset.
    ComPtr<IXMLDOMNodeList> list;
    ASSERT_EQ(root->get_childNodes(list.put()), S_OK);
    for (LONG i : {2, 0, 1, 2, 1}) {
        ASSERT_EQ(list->get_item(i, n.put()), S_OK);
        EXPECT_EQ(Name(n.get()), std::u16string(1, char16_t(u'a' + i)));
    }
    EXPECT_EQ(list->get_item(3, n.put()), S_FALSE);
    EXPECT_EQ(list->get_item(-1, n.put()), S_FALSE);
    EXPECT_FALSE(n);
    std::u16string walked;
    for (int pass = 0; pass < 2; ++pass) {
        while (list->nextNode(n.put()) == S_OK) walked += Name(n.get());
        EXPECT_FALSE(n);
        EXPECT_EQ(list->reset(), S_OK);
    }
    EXPECT_EQ(walked, u"abcabc");
}

TEST(Nodes, NodesKeepTheirTreeAfterTheDocumentIsReloadedOrReleased) {
    ComPtr<IXMLDOMNode> item;
    ComPtr<IXMLDOMNodeList> list;
    {
        auto doc = NewDocument();
        ASSERT_EQ(Load(doc.get(), u"<root><item k=\"v\">first</item></root>"), S_OK);
        ComPtr<IXMLDOMElement> root;
        ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
        ASSERT_EQ(root->get_childNodes(list.put()), S_OK);
        ASSERT_EQ(list->get_item(0, item.put()), S_OK);
        // A reload and a failed load replace the document's tree, not the old nodes'.
        ASSERT_EQ(Load(doc.get(), u"<other/>"), S_OK);
        ASSERT_EQ(Load(doc.get(), u"<broken"), S_FALSE);
    }
    EXPECT_EQ(Text(item.get()), u"first");
    EXPECT_EQ(Xml(item.get()), u"<item k=\"v\">first</item>");
    LONG len = 0;
    EXPECT_EQ(list->get_length(&len), S_OK);
    EXPECT_EQ(len, 1);
    ComPtr<IXMLDOMDocument> owner;
    ASSERT_EQ(item->get_ownerDocument(owner.put()), S_OK);
    ASSERT_TRUE(owner);
    EXPECT_EQ(ChildCount(owner.get()), 0);  // the owner itself now holds the failed load
}

TEST(Nodes, XmlWritesTheNodeBack) {
    auto doc = NewDocument();
    ASSERT_EQ(Load(doc.get(),
                   u"<?xml version=\"1.0\" encoding=\"windows-1251\"?>"
                   u"<a x=\"1&amp;&quot;\"><b>Ж &lt;</b><![CDATA[<c>]]></a>"),
              S_OK);
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
    EXPECT_EQ(Xml(root.get()), u"<a x=\"1&amp;&quot;\"><b>Ж &lt;</b><![CDATA[<c>]]></a>");
    EXPECT_EQ(Xml(doc.get()),
              u"<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n"
              u"<a x=\"1&amp;&quot;\"><b>Ж &lt;</b><![CDATA[<c>]]></a>");
    ComPtr<IXMLDOMNamedNodeMap> attrs;
    ASSERT_EQ(root->get_attributes(attrs.put()), S_OK);
    ComPtr<IXMLDOMNode> x;
    ASSERT_EQ(attrs->get_item(0, x.put()), S_OK);
    EXPECT_EQ(Xml(x.get()), u"x=\"1&amp;&quot;\"");
}

TEST(Nodes, EmptyDocumentAnswersEverything) {
    auto doc = NewDocument();
    EXPECT_EQ(ChildCount(doc.get()), 0);
    EXPECT_EQ(Text(doc.get()), u"");
    EXPECT_EQ(Xml(doc.get()), u"");
    EXPECT_EQ(ErrorCode(doc.get()), 0);
    ComPtr<IXMLDOMNode> n;
    EXPECT_EQ(doc->get_firstChild(n.put()), S_FALSE);
    ComPtr<IXMLDOMElement> root;
    EXPECT_EQ(doc->get_documentElement(root.put()), S_FALSE);
    VARIANT_BOOL b = VARIANT_FALSE;
    EXPECT_EQ(doc->get_async(&b), S_OK);
    EXPECT_EQ(b, VARIANT_TRUE);  // the default, turned off by the control
    EXPECT_EQ(doc->put_validateOnParse(VARIANT_FALSE), S_OK);
    EXPECT_EQ(doc->put_resolveExternals(VARIANT_TRUE), S_OK);
    EXPECT_EQ(doc->get_validateOnParse(&b), S_OK);
    EXPECT_EQ(b, VARIANT_FALSE);
}

TEST(Nodes, NullOutParametersAreRefused) {
    auto doc = NewDocument();
    ASSERT_EQ(Load(doc.get(), u"<a x=\"1\">t</a>"), S_OK);
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
    ComPtr<IXMLDOMNodeList> list;
    ASSERT_EQ(root->get_childNodes(list.put()), S_OK);
    ComPtr<IXMLDOMNamedNodeMap> attrs;
    ASSERT_EQ(root->get_attributes(attrs.put()), S_OK);
    ComPtr<IXMLDOMParseError> err;
    ASSERT_EQ(doc->get_parseError(err.put()), S_OK);

    EXPECT_FAILED(root->get_nodeName(nullptr));
    EXPECT_FAILED(root->get_nodeValue(nullptr));
    EXPECT_FAILED(root->get_nodeType(nullptr));
    EXPECT_FAILED(root->get_parentNode(nullptr));
    EXPECT_FAILED(root->get_childNodes(nullptr));
    EXPECT_FAILED(root->get_firstChild(nullptr));
    EXPECT_FAILED(root->get_attributes(nullptr));
    EXPECT_FAILED(root->get_text(nullptr));
    EXPECT_FAILED(root->get_xml(nullptr));
    EXPECT_FAILED(root->hasChildNodes(nullptr));
    EXPECT_FAILED(root->get_ownerDocument(nullptr));
    EXPECT_FAILED(root->QueryInterface(IID_IXMLDOMNode, nullptr));
    EXPECT_FAILED(list->get_item(0, nullptr));
    EXPECT_FAILED(list->get_length(nullptr));
    EXPECT_FAILED(list->nextNode(nullptr));
    EXPECT_FAILED(attrs->getNamedItem(nullptr, nullptr));
    EXPECT_FAILED(attrs->get_length(nullptr));
    EXPECT_FAILED(err->get_errorCode(nullptr));
    EXPECT_FAILED(err->get_reason(nullptr));
    EXPECT_FAILED(doc->get_parseError(nullptr));
    EXPECT_FAILED(doc->get_documentElement(nullptr));
    // loadXML with a NULL BSTR is the empty string; a NULL success flag is allowed.
    EXPECT_EQ(doc->loadXML(nullptr, nullptr), S_FALSE);
    ComPtr<IXMLDOMNode> n;
    EXPECT_EQ(attrs->getNamedItem(nullptr, n.put()), S_FALSE);

    // Interfaces a node does not have.
    auto text = Child(root.get(), 0);
    ComPtr<IXMLDOMElement> notElement;
    EXPECT_EQ(text->QueryInterface(IID_IXMLDOMElement, (void**)notElement.put()), E_NOINTERFACE);
    EXPECT_FALSE(notElement);
    ComPtr<IXMLDOMDocument> notDoc;
    EXPECT_EQ(root->QueryInterface(IID_IXMLDOMDocument, (void**)notDoc.put()), E_NOINTERFACE);
}

TEST(Nodes, TheReaderWalkFindsRequestAtAnyDepth) {
    // The shape of the request report: declaration, root, Request with mixed-case names.
    auto doc = NewDocument();
    ASSERT_EQ(Load(doc.get(),
                   u"<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n"
                   u"\t<Request>\r\n\t\t<ContainerName>cont-1</ContainerName>\r\n"
                   u"\t\t<OpenKey><ALG_ID>  26142</ALG_ID><Flags/></OpenKey>\r\n"
                   u"\t</Request>\r\n</root>"),
              S_OK);
    ASSERT_EQ(ErrorCode(doc.get()), 0);
    ASSERT_EQ(ChildCount(doc.get()), 2);
    auto root = Child(doc.get(), 1);
    EXPECT_EQ(Name(root.get()), u"root");
    ASSERT_EQ(ChildCount(root.get()), 1);  // the line breaks and tabs are not nodes
    auto request = Child(root.get(), 0);
    EXPECT_EQ(Name(request.get()), u"Request");
    ASSERT_EQ(ChildCount(request.get()), 2);
    EXPECT_EQ(Text(Child(request.get(), 0).get()), u"cont-1");
    auto openKey = Child(request.get(), 1);
    EXPECT_EQ(Text(Child(openKey.get(), 0).get()), u"26142");
    EXPECT_EQ(Text(Child(openKey.get(), 1).get()), u"");
}

}  // namespace
}  // namespace msxml_test
