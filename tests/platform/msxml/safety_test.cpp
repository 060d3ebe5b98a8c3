// Documents that try to reach outside their string, or to grow without bound, fail to load
// and read nothing. Entity targets are a FIFO in the test's profile that nobody writes to: a
// parser that opened it would block (the ctest timeout then fails the test), and after each
// load the FIFO must still have no reader.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <platform_host.h>

#include "msxml_test_env.h"

namespace msxml_test {
namespace {

std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }

std::u16string Replace(std::u16string s, std::u16string_view what, std::u16string_view with) {
    for (size_t at = s.find(what); at != std::u16string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
    return s;
}

class Refusal : public ::testing::Test {
protected:
    void SetUp() override {
        fifo_ = ProfileDir() + "/entity-target.fifo";
        secret_ = ProfileDir() + "/secret.txt";
        unlink(fifo_.c_str());
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        std::ofstream(secret_) << "TOP-SECRET-FILE-CONTENT";
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, (sockaddr*)&addr, sizeof addr), 0);
        ASSERT_EQ(listen(listener_, 4), 0);
        socklen_t len = sizeof addr;
        ASSERT_EQ(getsockname(listener_, (sockaddr*)&addr, &len), 0);
        port_ = ntohs(addr.sin_port);
    }
    void TearDown() override {
        if (listener_ >= 0) close(listener_);
        unlink(fifo_.c_str());
    }

    // Expand: FIFO, SECRET and PORT in a document template.
    std::u16string Expand(std::u16string_view tmpl) const {
        std::u16string s = Replace(std::u16string(tmpl), u"FIFO", Wide(fifo_));
        s = Replace(s, u"SECRET", Wide(secret_));
        return Replace(s, u"PORT", Wide(std::to_string(port_)));
    }

    // ExpectNothingReached: no reader holds the FIFO and nobody connected to the listener.
    void ExpectNothingReached() const {
        int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_EQ(fd, -1) << "the entity target FIFO has a reader";
        EXPECT_EQ(errno, ENXIO);
        if (fd >= 0) close(fd);
        int conn = accept(listener_, nullptr, nullptr);
        EXPECT_EQ(conn, -1) << "something connected to the loopback listener";
        if (conn >= 0) close(conn);
    }

    // ExpectRefused: the load fails with `code` (0: any failure), the document stays empty,
    // and nothing the parser reports carries the secret file's content.
    void ExpectRefused(std::u16string_view tmpl, LONG code) {
        std::u16string text = Expand(tmpl);
        SCOPED_TRACE(Printable(text.substr(0, 200)));
        auto doc = NewDocument();
        VARIANT_BOOL ok = VARIANT_TRUE;
        EXPECT_EQ(Load(doc.get(), text, &ok), S_FALSE);
        EXPECT_EQ(ok, VARIANT_FALSE);
        LONG got = ErrorCode(doc.get());
        if (code != 0) {
            EXPECT_EQ(got, code);
        } else {
            EXPECT_LT(got, 0);
        }
        EXPECT_EQ(ChildCount(doc.get()), 0);
        ComPtr<IXMLDOMParseError> err;
        ASSERT_EQ(doc->get_parseError(err.put()), S_OK);
        Bstr reason, src;
        EXPECT_EQ(err->get_reason(reason.put()), S_OK);
        EXPECT_EQ(err->get_srcText(src.put()), S_OK);
        EXPECT_EQ(reason.str().find(u"TOP-SECRET"), std::u16string::npos);
        EXPECT_EQ(src.str().find(u"TOP-SECRET"), std::u16string::npos);
        ExpectNothingReached();
    }

    std::string fifo_, secret_;
    int listener_ = -1;
    int port_ = 0;
};

TEST_F(Refusal, ExternalEntitiesDtdsAndEntityDeclarationsFailToLoad) {
    const char16_t* cases[] = {
        // External general entities, referenced or not.
        u"<!DOCTYPE a [<!ENTITY e SYSTEM \"file://FIFO\">]><a>&e;</a>",
        u"<!DOCTYPE a [<!ENTITY e SYSTEM \"FIFO\">]><a/>",
        u"<!DOCTYPE a [<!ENTITY e SYSTEM \"file://SECRET\">]><a>&e;</a>",
        u"<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
        u"<!DOCTYPE a [<!ENTITY e PUBLIC \"-//X//Y\" \"http://127.0.0.1:PORT/e\">]><a>&e;</a>",
        // Parameter entities, external and internal.
        u"<!DOCTYPE a [<!ENTITY % p SYSTEM \"file://FIFO\"> %p;]><a/>",
        u"<!DOCTYPE a [<!ENTITY % p \"<!ENTITY e SYSTEM 'file://SECRET'>\"> %p;]><a>&e;</a>",
        // Unparsed entities.
        u"<!DOCTYPE a [<!NOTATION n SYSTEM \"n\"><!ENTITY e SYSTEM \"file://FIFO\" NDATA n>]>"
        u"<a/>",
        // External DTDs, by system and by public identifier, over the network too.
        u"<!DOCTYPE a SYSTEM \"file://FIFO\"><a/>",
        u"<!DOCTYPE a PUBLIC \"-//X//DTD Y//EN\" \"file://FIFO\"><a/>",
        u"<!DOCTYPE a SYSTEM \"http://127.0.0.1:PORT/a.dtd\"><a/>",
        u"<!DOCTYPE a SYSTEM \"file://FIFO\" [<!ELEMENT a ANY>]><a/>",
        // Internal entities: nothing may expand.
        u"<!DOCTYPE a [<!ENTITY e \"plain\">]><a>&e;</a>",
        u"<!DOCTYPE a [<!ENTITY e \"x\">]><a/>",
    };
    for (const char16_t* c : cases) ExpectRefused(c, MSXML_E_DTDREFUSED);
}

TEST_F(Refusal, BillionLaughsFailsToLoad) {
    std::u16string dtd = u"<!DOCTYPE lolz [<!ENTITY lol0 \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        dtd += u"<!ENTITY lol" + Wide(std::to_string(i)) + u" \"";
        for (int k = 0; k < 10; ++k) dtd += u"&lol" + Wide(std::to_string(i - 1)) + u";";
        dtd += u"\">";
    }
    ExpectRefused(dtd + u"]><lolz>&lol9;</lolz>", MSXML_E_DTDREFUSED);
    // The same growth through parameter entities.
    ExpectRefused(
        u"<!DOCTYPE a [<!ENTITY % x0 \"<!ENTITY y 'z'>\"><!ENTITY % x1 \"%x0;%x0;\">"
        u"%x1;]><a/>",
        MSXML_E_DTDREFUSED);
}

TEST_F(Refusal, UndeclaredParameterEntityFailsToLoad) {
    ExpectRefused(u"<!DOCTYPE a [%p;]><a/>", 0);
    ExpectRefused(u"<!DOCTYPE a [<!ELEMENT a ANY> %missing; ]><a>&e;</a>", 0);
}

TEST_F(Refusal, DeepNestingFailsAtTheBound) {
    auto nested = [](int depth) {
        std::u16string s;
        for (int i = 0; i < depth; ++i) s += u"<e>";
        for (int i = 0; i < depth; ++i) s += u"</e>";
        return s;
    };
    auto doc = NewDocument();
    ASSERT_EQ(Load(doc.get(), nested(256)), S_OK);
    EXPECT_EQ(ErrorCode(doc.get()), 0);
    ExpectRefused(nested(257), MSXML_E_TOODEEP);
    ExpectRefused(nested(10000), MSXML_E_TOODEEP);
    // Unclosed nesting is refused the same way before the end is reached.
    std::u16string unclosed;
    for (int i = 0; i < 100000; ++i) unclosed += u"<e>";
    ExpectRefused(unclosed, MSXML_E_TOODEEP);
}

TEST_F(Refusal, OversizeInputFailsToLoad) {
    // Over 16 MiB of characters, and a text under 16 Mi characters that is over 16 MiB once
    // in UTF-8 (two bytes a Cyrillic letter).
    const size_t limit = size_t{16} << 20;
    std::u16string ascii = u"<a>" + std::u16string(limit, u'x') + u"</a>";
    ExpectRefused(ascii, MSXML_E_TOOLARGE);
    std::u16string cyrillic = u"<a>" + std::u16string(limit / 2 + 1, u'Ж') + u"</a>";
    ASSERT_LT(cyrillic.size(), limit);
    ExpectRefused(cyrillic, MSXML_E_TOOLARGE);
}

TEST_F(Refusal, ReferencesThatAreOnlyDataAreNotFollowed) {
    // XInclude, stylesheet PIs, xml:base and an internal subset without entities load as plain
    // data: nothing they name is opened.
    const char16_t* cases[] = {
        u"<a xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"file://FIFO\""
        u" parse=\"text\"/></a>",
        u"<?xml-stylesheet type=\"text/xsl\" href=\"file://FIFO\"?><a xml:base=\"file://FIFO\"/>",
        u"<!DOCTYPE a [<!ELEMENT a (#PCDATA)><!ATTLIST a x CDATA \"default\">]><a>t</a>",
    };
    for (const char16_t* c : cases) {
        std::u16string text = Expand(c);
        SCOPED_TRACE(Printable(text));
        auto doc = NewDocument();
        EXPECT_EQ(Load(doc.get(), text), S_OK);
        EXPECT_EQ(ErrorCode(doc.get()), 0);
        ExpectNothingReached();
    }
    // The DTD's attribute default is not applied: no DTD attributes are loaded.
    auto doc = NewDocument();
    ASSERT_EQ(Load(doc.get(), Expand(cases[2])), S_OK);
    auto doctype = Child(doc.get(), 0);
    DOMNodeType type = NODE_INVALID;
    EXPECT_EQ(doctype->get_nodeType(&type), S_OK);
    EXPECT_EQ(type, NODE_DOCUMENT_TYPE);
    EXPECT_EQ(Name(doctype.get()), u"a");
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
    ComPtr<IXMLDOMNamedNodeMap> attrs;
    ASSERT_EQ(root->get_attributes(attrs.put()), S_OK);
    LONG len = -1;
    EXPECT_EQ(attrs->get_length(&len), S_OK);
    EXPECT_EQ(len, 0);
}

}  // namespace
}  // namespace msxml_test
