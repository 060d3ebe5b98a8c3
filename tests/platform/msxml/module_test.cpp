// msxml4.dll as a COM server: its class object, unloading, self-registration and creation
// through CoCreateInstance, and its version resource.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "msxml_test_env.h"

namespace msxml_test {
namespace {

std::u16string RegString(const std::u16string& key, const char16_t* value) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return u"<no key>";
    char16_t buf[1024] = {};
    DWORD type = 0, size = sizeof buf;
    LSTATUS rc = RegQueryValueExW(h, value, nullptr, &type, (BYTE*)buf, &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return u"<no value>";
    EXPECT_EQ(type, (DWORD)REG_SZ);
    std::u16string s(buf, size / sizeof(char16_t));
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    return s;
}

HRESULT CallEntry(const char* name) {
    auto fn = Entry<HRESULT (*)()>(name);
    EXPECT_NE(fn, nullptr) << name;
    return fn ? fn() : E_FAIL;
}

const std::u16string kClsidKey = u"CLSID\\{88D969C0-F192-11D4-A65F-0040963251E5}";

TEST(Module, RegistrationNamesTheModuleAndCoCreateInstanceUsesIt) {
    // Registered by the test environment's DllRegisterServer.
    std::u16string path = RegString(kClsidKey + u"\\InprocServer32", nullptr);
    char16_t self[4096];
    DWORD n = GetModuleFileNameW(Module(), self, 4096);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(path, std::u16string(self, n));
    struct stat st;
    EXPECT_EQ(stat(Printable(path).c_str(), &st), 0) << "the registered path is the module's file";
    EXPECT_EQ(RegString(kClsidKey + u"\\InprocServer32", u"ThreadingModel"), u"Both");
    EXPECT_EQ(RegString(kClsidKey + u"\\ProgID", nullptr), u"Msxml2.DOMDocument.4.0");
    EXPECT_EQ(RegString(u"Msxml2.DOMDocument.4.0\\CLSID", nullptr),
              u"{88D969C0-F192-11D4-A65F-0040963251E5}");

    // The parser probe, exactly as the control makes it.
    ComPtr<IXMLDOMDocument> doc;
    ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument40, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IXMLDOMDocument, (void**)doc.put()),
              S_OK);
    ASSERT_EQ(doc->put_async(VARIANT_FALSE), S_OK);
    Bstr probe(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><order></order>");
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(doc->loadXML(probe.get(), &ok), S_OK);
    EXPECT_EQ(ErrorCode(doc.get()), 0);
    ComPtr<IXMLDOMNodeList> children;
    EXPECT_EQ(doc->get_childNodes(children.put()), S_OK);
    doc.Reset();
    children.Reset();

    // Registering again is harmless; unregistering makes the class unknown; and back.
    EXPECT_EQ(CallEntry("DllRegisterServer"), S_OK);
    EXPECT_EQ(CallEntry("DllUnregisterServer"), S_OK);
    EXPECT_EQ(RegString(kClsidKey + u"\\InprocServer32", nullptr), u"<no key>");
    EXPECT_EQ(RegString(u"Msxml2.DOMDocument.4.0", nullptr), u"<no key>");
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument40, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IXMLDOMDocument, (void**)doc.put()),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CallEntry("DllUnregisterServer"), S_OK);
    EXPECT_EQ(CallEntry("DllRegisterServer"), S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument40, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IXMLDOMDocument, (void**)doc.put()),
              S_OK);
}

TEST(Module, ClassObjectServesOnlyTheDocumentClass) {
    auto get = Entry<LPFNGETCLASSOBJECT>("DllGetClassObject");
    ASSERT_NE(get, nullptr);
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(get(IID_IXMLDOMDocument, IID_IClassFactory, (void**)factory.put()),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_FALSE(factory);
    ASSERT_EQ(get(CLSID_DOMDocument40, IID_IClassFactory, (void**)factory.put()), S_OK);

    ComPtr<IUnknown> unk;
    EXPECT_EQ(factory->CreateInstance((IUnknown*)factory.get(), IID_IUnknown, (void**)unk.put()),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, (void**)unk.put()),
              E_NOINTERFACE);
    EXPECT_FALSE(unk);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, (void**)unk.put()), S_OK);
    for (const IID* iid : {&IID_IDispatch, &IID_IXMLDOMNode, &IID_IXMLDOMDocument}) {
        ComPtr<IUnknown> other;
        EXPECT_EQ(unk->QueryInterface(*iid, (void**)other.put()), S_OK);
    }
    ComPtr<IDispatch> disp;
    ASSERT_EQ(unk->QueryInterface(IID_IDispatch, (void**)disp.put()), S_OK);
    UINT count = 9;
    EXPECT_EQ(disp->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

TEST(Module, CanUnloadOnlyWhenNoObjectOrLockIsLeft) {
    auto doc = NewDocument();
    Bstr text(u"<a><b/></a>");
    ASSERT_EQ(doc->loadXML(text.get(), nullptr), S_OK);
    ComPtr<IXMLDOMNode> b;
    {
        ComPtr<IXMLDOMElement> root;
        ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
        ASSERT_EQ(root->get_firstChild(b.put()), S_OK);
    }
    doc.Reset();
    EXPECT_EQ(CallEntry("DllCanUnloadNow"), S_FALSE);  // a node keeps the module busy
    b.Reset();
    EXPECT_EQ(CallEntry("DllCanUnloadNow"), S_OK);

    auto get = Entry<LPFNGETCLASSOBJECT>("DllGetClassObject");
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(get(CLSID_DOMDocument40, IID_IClassFactory, (void**)factory.put()), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(CallEntry("DllCanUnloadNow"), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(CallEntry("DllCanUnloadNow"), S_OK);
}

// Walks the version resource's blocks (wLength, wValueLength, wType, key, value, children)
// down key1\key2\key3 to a text value, as a reader of the standard layout would.
bool FindVersionString(const BYTE* p, size_t size, const std::u16string& key1,
                       const std::u16string& key2, const std::u16string& key3,
                       std::u16string* value) {
    auto word = [&](size_t at) { return (WORD)(p[at] | (p[at + 1] << 8)); };
    auto align = [](size_t x) { return (x + 3) & ~size_t{3}; };
    auto keyAt = [&](size_t at, size_t end, size_t* after) {
        std::u16string k;
        size_t i = at;
        while (i + 1 < end && word(i) != 0) {
            k.push_back(word(i));
            i += 2;
        }
        *after = align(i + 2);
        return k;
    };
    // Root block.
    if (size < 6 || word(0) > size) return false;
    size_t rootEnd = word(0), at;
    if (keyAt(6, rootEnd, &at) != u"VS_VERSION_INFO") return false;
    at = align(at + word(2));
    const std::u16string keys[] = {key1, key2, key3};
    size_t level = 0, end = rootEnd;
    while (at + 6 <= end) {
        size_t len = word(at), valueLen = word(at + 2), after;
        if (len < 6 || at + len > end) return false;
        std::u16string k = keyAt(at + 6, at + len, &after);
        if (k == keys[level]) {
            if (level == 2) {
                value->assign(reinterpret_cast<const char16_t*>(p + after),
                              valueLen ? valueLen - 1 : 0);
                return true;
            }
            end = at + len;
            at = after;
            ++level;
            continue;
        }
        at = align(at + len);
    }
    return false;
}

TEST(Module, VersionResourceDescribesTheParser) {
    HRSRC res = FindResourceW(Module(), MAKEINTRESOURCEW(1), RT_VERSION);
    ASSERT_NE(res, nullptr);
    HGLOBAL loaded = LoadResource(Module(), res);
    ASSERT_NE(loaded, nullptr);
    const BYTE* bytes = (const BYTE*)LockResource(loaded);
    DWORD size = SizeofResource(Module(), res);
    ASSERT_NE(bytes, nullptr);
    std::u16string value;
    ASSERT_TRUE(
        FindVersionString(bytes, size, u"StringFileInfo", u"040904b0", u"FileDescription", &value));
    EXPECT_EQ(value, u"MSXML 4.0 SP3 Parser");
    ASSERT_TRUE(FindVersionString(bytes, size, u"StringFileInfo", u"040904b0", u"OriginalFilename",
                                  &value));
    EXPECT_EQ(value, u"MSXML4.DLL");
}

}  // namespace
}  // namespace msxml_test
