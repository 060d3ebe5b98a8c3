// test_server.cpp — comtestsrv.dll: a minimal in-process server (one class, a counter) that
// also carries a type library, for the class-object and type-library tests.
#include <objbase.h>
#include <platform_com_object.h>
#include <platform_resources.h>
#include <platform_typelib.h>

#include <atomic>
#include <new>

#include "test_server.h"

namespace {

std::atomic<long> g_objects{0};

class Counter final : public platform::com::ComObject<ITestCounter, &g_objects> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return Query<IID_ITestCounter>(riid, ppv);
    }
    LONG STDMETHODCALLTYPE Increment() override { return ++value_; }

private:
    LONG value_ = 0;
};

class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            AddRef();
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++g_objects); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--g_objects); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* c = new (std::nothrow) Counter;
        if (!c) return E_OUTOFMEMORY;
        HRESULT hr = c->QueryInterface(riid, ppv);
        c->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
} g_factory;

namespace tl = platform::typelib;
constexpr tl::Param kSignParams[] = {{u"message", VT_BSTR}, {u"Detached", VT_BOOL}};
constexpr tl::Param kShowParams[] = {{u"Cert", VT_BSTR}};
constexpr tl::Func kFuncs[] = {
    {.memid = 3, .name = u"Sign", .vtRet = VT_BSTR, .params = kSignParams, .doc = u"метод Sign"},
    {.memid = 9, .name = u"Show", .vtRet = VT_EMPTY, .params = kShowParams, .doc = u"метод Show"},
    {.memid = 19, .name = u"IsReady", .vtRet = VT_BOOL, .doc = u"метод IsReady"},
};
constexpr tl::Impl kImpls[] = {{0, IMPLTYPEFLAG_FDEFAULT},
                               {2, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
constexpr tl::Type kTypes[] = {
    {.kind = TKIND_DISPATCH,
     .guid = DIID_DTest,
     .name = u"_DTest",
     .doc = u"Test dispatch",
     .flags = TYPEFLAG_FDISPATCHABLE,
     .funcs = kFuncs},
    {.kind = TKIND_COCLASS,
     .guid = CLSID_TestCounter,
     .name = u"Test",
     .doc = u"Test Control",
     .flags = TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL,
     .impls = kImpls},
    {.kind = TKIND_DISPATCH, .guid = IID_ITestCounter, .name = u"_DTestEvents", .doc = u"Events"},
};
constexpr tl::Library kLib = {.guid = LIBID_TestLib,
                              .major = 1,
                              .minor = 0,
                              .lcid = 0x409,
                              .name = u"TestLib",
                              .doc = u"Модуль теста",
                              .helpfile = u"Test.hlp",
                              .types = kTypes};
constexpr auto kImage = tl::BuildImage<kLib>();

}  // namespace

PLATFORM_RESOURCE_TABLE = {
    PLATFORM_DATA_RESOURCE(u"TYPELIB", 1, kImage.data(), kImage.size()),
    PLATFORM_RESOURCE_END,
};

STDAPI DECLSPEC_EXPORT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_TestCounter) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

STDAPI DECLSPEC_EXPORT DllCanUnloadNow() { return g_objects == 0 ? S_OK : S_FALSE; }
