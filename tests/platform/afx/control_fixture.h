// control_fixture.h — the test control registered (by its own DllRegisterServer) in a
// throw-away profile, created through CoCreateInstance, and called by name.
#pragma once

#include <gtest/gtest.h>
#include <ole2.h>
#include <platform_host.h>

#include <string>
#include <vector>

#include "temp_profile.h"
#include "test_ctl_ids.h"

inline std::u16string Wide(const char* s) { return std::u16string(s, s + std::strlen(s)); }

template <class F>
F Entry(HMODULE m, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

struct RecordedBox {
    std::u16string caption, text;
    UINT type;
};

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryW(Wide(AFX_TEST_CTL).c_str());
        ASSERT_NE(module_, nullptr);
        auto reg = Entry<LPFNREGISTERSERVER>(module_, "DllRegisterServer");
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_AfxTestCtl, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                   reinterpret_cast<void**>(&disp_)),
                  S_OK);
        PLATFORM_UI_BACKEND ui{this, &ControlTest::Record, nullptr, nullptr};
        PlatformSetUiBackend(&ui);
    }
    void TearDown() override {
        PlatformSetUiBackend(nullptr);
        if (disp_) disp_->Release();
        if (module_) FreeLibrary(module_);
        // Each test starts from a freshly loaded module (its state, caches and counts).
        CoFreeUnusedLibraries();
        EXPECT_EQ(GetModuleHandleW(u"afxtestctl.ocx"), nullptr);
    }

    static int Record(void* context, LPCWSTR caption, LPCWSTR text, UINT type) {
        static_cast<ControlTest*>(context)->boxes_.push_back({caption, text, type});
        return IDOK;
    }

    DISPID Id(const char16_t* name) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = 0;
        EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
        return id;
    }

    // Call: Invoke by dispatch id with `args` in the script's order (reversed into rgvarg).
    HRESULT Call(DISPID id, std::vector<VARIANT> args, VARIANT* result, EXCEPINFO* info = nullptr,
                 UINT* argErr = nullptr) {
        std::vector<VARIANT> rg(args.rbegin(), args.rend());
        DISPPARAMS params{rg.data(), nullptr, static_cast<UINT>(rg.size()), 0};
        if (result) VariantInit(result);
        HRESULT hr = disp_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, info, argErr);
        for (VARIANT& v : rg) VariantClear(&v);
        return hr;
    }

    LONG Calls() {
        VARIANT r;
        EXPECT_EQ(Call(dispidCalls, {}, &r), S_OK);
        return r.lVal;
    }

    static VARIANT Str(const char16_t* s) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = s ? SysAllocString(s) : nullptr;
        return v;
    }
    static VARIANT Of(VARTYPE vt, LONGLONG value) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        if (vt == VT_BOOL)
            v.boolVal = static_cast<VARIANT_BOOL>(value);
        else if (vt == VT_I2)
            v.iVal = static_cast<SHORT>(value);
        else if (vt == VT_R8)
            v.dblVal = static_cast<double>(value);
        else
            v.lVal = static_cast<LONG>(value);
        return v;
    }
    static std::u16string Text(const VARIANT& v) {
        return std::u16string(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal));
    }

    TempProfile profile_;
    HMODULE module_ = nullptr;
    IDispatch* disp_ = nullptr;
    std::vector<RecordedBox> boxes_;
};
