// msxml_test_env.cpp — one throw-away profile per test program, with msxml4.dll registered.
#include "msxml_test_env.h"

#include <gtest/gtest.h>
#include <platform_host.h>
#include <stdlib.h>

#include <filesystem>
#include "temp_dir.h"

namespace msxml_test {
namespace {

std::string g_profile;
HMODULE g_module = nullptr;

class ProfileEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string pattern_path = morvell::test::TempPattern("msxml-test");
        char* pattern = pattern_path.data();
        ASSERT_NE(mkdtemp(pattern), nullptr);
        g_profile = pattern;
        setenv("MORVELL_HOME", g_profile.c_str(), 1);
        g_module = LoadLibraryW(u"msxml4.dll");
        ASSERT_NE(g_module, nullptr) << "LoadLibraryW(msxml4.dll): " << GetLastError();
        auto reg = Entry<HRESULT (*)()>("DllRegisterServer");
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
    }
    void TearDown() override {
        // The module stays loaded: objects of a failed test may still be alive.
        std::error_code ec;
        if (!g_profile.empty()) std::filesystem::remove_all(g_profile, ec);
    }
};

[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ProfileEnvironment);

}  // namespace

const std::string& ProfileDir() { return g_profile; }
HMODULE Module() { return g_module; }

ComPtr<IXMLDOMDocument> NewDocument() {
    ComPtr<IXMLDOMDocument> doc;
    auto get = Entry<LPFNGETCLASSOBJECT>("DllGetClassObject");
    EXPECT_NE(get, nullptr);
    if (!get) return doc;
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(get(CLSID_DOMDocument40, IID_IClassFactory, (void**)factory.put()), S_OK);
    if (!factory) return doc;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IXMLDOMDocument, (void**)doc.put()), S_OK);
    return doc;
}

HRESULT Load(IXMLDOMDocument* doc, std::u16string_view text, VARIANT_BOOL* ok) {
    EXPECT_EQ(doc->put_async(VARIANT_FALSE), S_OK);
    Bstr b(text);
    VARIANT_BOOL local = 7;
    HRESULT hr = doc->loadXML(b.get(), ok ? ok : &local);
    return hr;
}

LONG ErrorCode(IXMLDOMDocument* doc) {
    ComPtr<IXMLDOMParseError> err;
    EXPECT_EQ(doc->get_parseError(err.put()), S_OK);
    LONG code = 0x7777;
    EXPECT_EQ(err->get_errorCode(&code), S_OK);
    return code;
}

std::u16string Name(IXMLDOMNode* n) {
    Bstr b;
    EXPECT_EQ(n->get_nodeName(b.put()), S_OK);
    return b.str();
}

std::u16string Text(IXMLDOMNode* n) {
    Bstr b;
    EXPECT_EQ(n->get_text(b.put()), S_OK);
    return b.str();
}

std::u16string Xml(IXMLDOMNode* n) {
    Bstr b;
    EXPECT_EQ(n->get_xml(b.put()), S_OK);
    return b.str();
}

LONG ChildCount(IXMLDOMNode* n) {
    ComPtr<IXMLDOMNodeList> list;
    EXPECT_EQ(n->get_childNodes(list.put()), S_OK);
    LONG len = -1;
    if (list) {
        EXPECT_EQ(list->get_length(&len), S_OK);
    }
    return len;
}

ComPtr<IXMLDOMNode> Child(IXMLDOMNode* n, LONG i) {
    ComPtr<IXMLDOMNodeList> list;
    ComPtr<IXMLDOMNode> item;
    EXPECT_EQ(n->get_childNodes(list.put()), S_OK);
    if (list) {
        EXPECT_EQ(list->get_item(i, item.put()), S_OK) << "child " << i;
    }
    return item;
}

std::string Printable(std::u16string_view s) { return platform::Utf8FromWide(s.data(), s.size()); }

}  // namespace msxml_test
