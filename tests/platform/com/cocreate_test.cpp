// CoCreateInstance / CoGetClassObject through HKCR\CLSID\{clsid}\InprocServer32 of a
// throw-away profile, with real modules.
#include <gtest/gtest.h>
#include <ole2.h>

#include "registry_util.h"
#include "temp_profile.h"
#include "test_server.h"

namespace {

void RegisterServer(REFCLSID clsid, const std::u16string& module) {
    ASSERT_TRUE(SetDefault(u"CLSID\\" + GuidString(clsid) + u"\\InprocServer32", module));
}

TEST(CoCreateInstance, FailuresNameTheirCause) {
    TempProfile profile;
    struct Case {
        const char* what;
        std::u16string module;  // empty: not registered
        HRESULT hr;
    } cases[] = {
        {"class not registered", u"", REGDB_E_CLASSNOTREG},
        {"module missing", Wide(profile.dir().c_str()) + u"/missing.dll", CO_E_DLLNOTFOUND},
        {"module without DllGetClassObject", Wide(COM_TEST_NOENTRY), CO_E_ERRORINDLL},
    };
    for (const Case& c : cases) {
        if (!c.module.empty()) RegisterServer(CLSID_TestCounter, c.module);
        IUnknown* unk = reinterpret_cast<IUnknown*>(1);
        EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&unk)),
                  c.hr)
            << c.what;
        EXPECT_EQ(unk, nullptr) << c.what;
    }
    // A good module that does not serve the class.
    RegisterServer(CLSID_TestUnserved, Wide(COM_TEST_SERVER));
    IUnknown* unk = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestUnserved, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&unk)),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(
        CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
        E_POINTER);
}

TEST(CoCreateInstance, CreatesFromARegisteredModuleByPathOrBareName) {
    TempProfile profile;
    for (std::u16string module : {Wide(COM_TEST_SERVER), std::u16string(u"comtestsrv.dll")}) {
        RegisterServer(CLSID_TestCounter, module);
        ITestCounter* counter = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ITestCounter, reinterpret_cast<void**>(&counter)),
                  S_OK);
        ASSERT_NE(counter, nullptr);
        EXPECT_EQ(counter->Increment(), 1);
        EXPECT_EQ(counter->Increment(), 2);
        IUnknown* other = nullptr;
        EXPECT_EQ(counter->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&other)),
                  E_NOINTERFACE);
        counter->Release();
    }
    IUnknown* unk = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&unk)),
              REGDB_E_CLASSNOTREG);
}

TEST(CoFreeUnusedLibraries, UnloadsOnlyModulesWithoutObjects) {
    TempProfile profile;
    RegisterServer(CLSID_TestCounter, Wide(COM_TEST_SERVER));
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    ITestCounter* counter = nullptr;
    ASSERT_EQ(
        factory->CreateInstance(nullptr, IID_ITestCounter, reinterpret_cast<void**>(&counter)),
        S_OK);
    factory->Release();
    CoFreeUnusedLibraries();
    ASSERT_NE(GetModuleHandleW(u"comtestsrv.dll"), nullptr);  // an object is alive
    EXPECT_EQ(counter->Increment(), 1);
    counter->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleW(u"comtestsrv.dll"), nullptr);
}

TEST(CoInitialize, CountsPerThreadAndRefusesAModelChange) {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
    CoUninitialize();  // one too many is harmless
}

}  // namespace
