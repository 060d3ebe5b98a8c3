// The control's type library and its dispatch map describe the same interface.
#include <gtest/gtest.h>

#include <objbase.h>
#include <oleauto.h>

#include <memory>
#include <set>
#include <string>

#include "script_host.h"
#include "test_support.h"

namespace morvell::test {
namespace {

// Walks through the functions in the control's type information and asks IDispatch about each one
// by name. Identifier, parameter count and help text must agree, so a method added or renumbered
// on one side only is caught if the type library describes it.
TEST(TypeLibTest, EveryDescribedMethodIsDispatchedUnderItsIdAndArity) {
    TestProfile profile;
    CoInitialize(nullptr);
    HRESULT hr = S_OK;
    auto host = ScriptHost::Create(&hr);
    ASSERT_NE(host, nullptr) << HResultName(hr);
    IDispatch* disp = host->dispatch();

    UINT count = 0;
    ASSERT_EQ(disp->GetTypeInfoCount(&count), S_OK);
    ASSERT_EQ(count, 1u);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(disp->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_GT(attr->cFuncs, 0);

    // Collects the identifiers seen so far; a failed insert means that two methods share one.
    std::set<MEMBERID> ids;
    for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* func = nullptr;
        ASSERT_EQ(info->GetFuncDesc(i, &func), S_OK);
        // Room for the method's name and up to seven parameter names. The name comes first, hence
        // the expected count of cParams + 1.
        BSTR names[8] = {};
        UINT n = 0;
        ASSERT_EQ(info->GetNames(func->memid, names, 8, &n), S_OK);
        ASSERT_GE(n, 1u);
        std::u16string name(names[0], SysStringLen(names[0]));
        EXPECT_EQ(n, (UINT)func->cParams + 1) << "parameter names of " << std::string(name.begin(), name.end());
        EXPECT_TRUE(ids.insert(func->memid).second);

        BSTR doc = nullptr;
        ASSERT_EQ(info->GetDocumentation(func->memid, nullptr, &doc, nullptr, nullptr), S_OK);
        EXPECT_EQ(std::u16string(doc, SysStringLen(doc)), u"метод " + name);
        SysFreeString(doc);

        // The dispatch map answers the name with the same id ...
        LPOLESTR rg[1] = {name.data()};
        DISPID dispid = DISPID_UNKNOWN;
        EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, rg, 1, LOCALE_USER_DEFAULT, &dispid), S_OK);
        EXPECT_EQ(dispid, func->memid);
        // ... and refuses a call with one argument too many before any handler runs.
        std::vector<VARIANT> args(func->cParams + 1);
        // Plain integers own no memory, so these arguments need no clearing after the call.
        for (VARIANT& v : args) {
            VariantInit(&v);
            v.vt = VT_I4;
            v.lVal = 0;
        }
        DISPPARAMS params{args.data(), nullptr, (UINT)args.size(), 0};
        VARIANT result;
        VariantInit(&result);
        // For a method with two parameters this passes three.
        EXPECT_EQ(disp->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr,
                               nullptr),
                  DISP_E_BADPARAMCOUNT);
        // The caller owns the strings from GetNames.
        for (UINT k = 0; k < n; ++k) SysFreeString(names[k]);
        info->ReleaseFuncDesc(func);
    }
    info->ReleaseTypeAttr(attr);
    info->Release();
    // The control must go before COM is shut down; disp is borrowed from the host and is not
    // released separately.
    host.reset();
    CoUninitialize();
}

}  // namespace
}  // namespace morvell::test
