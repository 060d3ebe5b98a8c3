// The platform's own COM objects share one reference count and QueryInterface: each real
// object (the categories manager, the test server's counter, a type library and its type
// information) answers by the same rules, and the counted ones keep their module loaded.
#include <comcat.h>
#include <gtest/gtest.h>
#include <ole2.h>

#include <string>

#include "registry_util.h"
#include "temp_profile.h"
#include "test_server.h"

namespace {

// CanUnloadNow: the loaded module's own answer.
HRESULT CanUnloadNow(const char16_t* module) {
    HMODULE m = GetModuleHandleW(module);
    if (m == nullptr) return E_FAIL;
    auto entry = reinterpret_cast<HRESULT (*)()>(
        reinterpret_cast<void*>(GetProcAddress(m, "DllCanUnloadNow")));
    return entry ? entry() : E_FAIL;
}

TEST(ComObject, EveryObjectAnswersByTheSameRules) {
    TempProfile profile;
    ASSERT_TRUE(
        SetDefault(u"CLSID\\" + GuidString(CLSID_StdComponentCategoriesMgr) + u"\\InprocServer32",
                   Wide(COM_COMCAT)));
    ASSERT_TRUE(SetDefault(u"CLSID\\" + GuidString(CLSID_TestCounter) + u"\\InprocServer32",
                           Wide(COM_TEST_SERVER)));
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLib(Wide(COM_TEST_SERVER).c_str(), &lib), S_OK);

    struct Case {
        const char* what;
        IID iid;                 // the interface it is made for
        const char16_t* module;  // whose DllCanUnloadNow counts it, or null
        IUnknown* object = nullptr;
    } cases[] = {
        {"categories manager", IID_ICatRegister, u"comcat.dll"},
        {"test counter", IID_ITestCounter, u"comtestsrv.dll"},
        {"type library", IID_ITypeLib, nullptr},
        {"type information", IID_ITypeInfo, nullptr},
    };
    ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICatRegister, reinterpret_cast<void**>(&cases[0].object)),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                               reinterpret_cast<void**>(&cases[1].object)),
              S_OK);
    cases[2].object = lib;
    ITypeInfo* info = nullptr;
    ASSERT_EQ(lib->GetTypeInfo(0, &info), S_OK);
    cases[3].object = info;

    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        IUnknown* obj = c.object;
        // The references it has now (a type library also has its type information's).
        const ULONG refs = obj->AddRef() - 1;
        EXPECT_EQ(obj->Release(), refs);
        // The same pointer as IUnknown and as its own interface, each with a reference.
        for (const IID* iid : {&IID_IUnknown, static_cast<const IID*>(&c.iid)}) {
            void* p = nullptr;
            ASSERT_EQ(obj->QueryInterface(*iid, &p), S_OK);
            EXPECT_EQ(p, static_cast<void*>(obj));
            EXPECT_EQ(obj->Release(), refs);
        }
        // Anything else is refused, and the out pointer cleared.
        void* p = reinterpret_cast<void*>(uintptr_t{0x1});
        EXPECT_EQ(obj->QueryInterface(IID_IDispatch, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(obj->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
        EXPECT_EQ(obj->AddRef(), refs + 1);
        EXPECT_EQ(obj->Release(), refs);
        if (c.module) {
            EXPECT_EQ(CanUnloadNow(c.module), S_FALSE);
        }
    }
    // Type information holds a reference on its library, which outlives the caller's.
    EXPECT_EQ(lib->Release(), 1u);
    BSTR name = nullptr;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::u16string(name, SysStringLen(name)), u"_DTest");
    SysFreeString(name);
    EXPECT_EQ(info->Release(), 0u);
    for (Case& c : cases) {
        if (!c.module) continue;
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.object->Release(), 0u);
        EXPECT_EQ(CanUnloadNow(c.module), S_OK);
    }
    CoFreeUnusedLibraries();
}

}  // namespace
