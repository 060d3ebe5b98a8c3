// The control's type library and its dispatch map describe the same interface.
#include <gtest/gtest.h>

#include <objbase.h>
#include <oleauto.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "script_host.h"
#include "test_support.h"

namespace morvell::test {
namespace {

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

    std::set<MEMBERID> ids;
    for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* func = nullptr;
        ASSERT_EQ(info->GetFuncDesc(i, &func), S_OK);
        BSTR names[8] = {};
        UINT n = 0;
        ASSERT_EQ(info->GetNames(func->memid, names, 8, &n), S_OK);
        ASSERT_GE(n, 1u);
        std::u16string name(names[0], SysStringLen(names[0]));
        EXPECT_EQ(n, (UINT)func->cParams + 1)
            << "parameter names of " << std::string(name.begin(), name.end());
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
        for (VARIANT& v : args) {
            VariantInit(&v);
            v.vt = VT_I4;
            v.lVal = 0;
        }
        DISPPARAMS params{args.data(), nullptr, (UINT)args.size(), 0};
        VARIANT result;
        VariantInit(&result);
        EXPECT_EQ(
            disp->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);
        for (UINT k = 0; k < n; ++k) SysFreeString(names[k]);
        info->ReleaseFuncDesc(func);
    }
    info->ReleaseTypeAttr(attr);
    info->Release();
    host.reset();
    CoUninitialize();
}

// The interface scripts were written against: the 19 methods as they always were, then the
// CAdES methods 20-27, each with its id, result, parameter names and types.
struct Described {
    MEMBERID id;
    const char16_t* name;
    VARTYPE result;
    std::vector<std::pair<std::u16string, VARTYPE>> params;
};

const Described kInterface[] = {
    {1, u"GenerateRequest", VT_BSTR, {{u"requestXML", VT_BSTR}}},
    {2, u"CheckSignature", VT_BSTR, {{u"SignedMessage", VT_BSTR}}},
    {3,
     u"SignUTF8TextMsg",
     VT_BSTR,
     {{u"message", VT_BSTR}, {u"SignerThumbPrint", VT_BSTR}, {u"Detached", VT_BOOL}}},
    {4, u"DecryptMessage", VT_BSTR, {{u"message", VT_BSTR}}},
    {5, u"EncryptMessage", VT_BSTR, {{u"message", VT_BSTR}, {u"Cert", VT_BSTR}}},
    {6,
     u"EncryptMessageTwice",
     VT_BSTR,
     {{u"message", VT_BSTR}, {u"Cert1", VT_BSTR}, {u"Cert2", VT_BSTR}}},
    {7, u"GetCertificateByThumbprint", VT_BSTR, {{u"ThumbPrint", VT_BSTR}}},
    {8, u"GetMyCertificates", VT_BSTR, {}},
    {9, u"ShowCertificate", VT_EMPTY, {{u"Cert", VT_BSTR}}},
    {10, u"ShowMyCertificate", VT_EMPTY, {{u"ThumbPrint", VT_BSTR}}},
    {11, u"InstallCertToStore", VT_BOOL, {{u"Cert", VT_BSTR}}},
    {12, u"SignFile", VT_BSTR, {{u"InputFile", VT_BSTR}, {u"SignerThumbPrint", VT_BSTR}}},
    {13, u"RequestParser", VT_BSTR, {{u"request", VT_BSTR}}},
    {14, u"CertChecker", VT_BSTR, {{u"Cert", VT_BSTR}}},
    {15, u"CheckSignatureToDisk", VT_BSTR, {{u"SignedMessage", VT_BSTR}, {u"FileName", VT_BSTR}}},
    {16, u"SaveTextToFile", VT_BOOL, {{u"text", VT_BSTR}, {u"FileName", VT_BSTR}}},
    {17, u"GetGOSTCryptProvName", VT_BSTR, {}},
    {18, u"CertPrint", VT_BSTR, {{u"Certificate", VT_BSTR}}},
    {19, u"IsXMLParser", VT_BOOL, {}},
    {20,
     u"SignCades",
     VT_BSTR,
     {{u"message", VT_BSTR},
      {u"SignerThumbPrint", VT_BSTR},
      {u"Detached", VT_BOOL},
      {u"TSAAddress", VT_BSTR}}},
    {21,
     u"SignHash",
     VT_BSTR,
     {{u"hash", VT_BSTR},
      {u"HashAlgorithm", VT_BSTR},
      {u"SignerThumbPrint", VT_BSTR},
      {u"TSAAddress", VT_BSTR}}},
    {22,
     u"CoSignCades",
     VT_BSTR,
     {{u"SignedMessage", VT_BSTR},
      {u"message", VT_BSTR},
      {u"SignerThumbPrint", VT_BSTR},
      {u"TSAAddress", VT_BSTR}}},
    {23,
     u"CoSignHash",
     VT_BSTR,
     {{u"SignedMessage", VT_BSTR},
      {u"hash", VT_BSTR},
      {u"HashAlgorithm", VT_BSTR},
      {u"SignerThumbPrint", VT_BSTR},
      {u"TSAAddress", VT_BSTR}}},
    {24,
     u"SignBatch",
     VT_BSTR,
     {{u"items", VT_BSTR},
      {u"HashAlgorithm", VT_BSTR},
      {u"SignerThumbPrint", VT_BSTR},
      {u"Detached", VT_BOOL},
      {u"TSAAddress", VT_BSTR}}},
    {25, u"EnhanceSignature", VT_BSTR, {{u"SignedMessage", VT_BSTR}, {u"TSAAddress", VT_BSTR}}},
    {26,
     u"CheckCadesSignature",
     VT_BSTR,
     {{u"SignedMessage", VT_BSTR},
      {u"message", VT_BSTR},
      {u"hash", VT_BSTR},
      {u"HashAlgorithm", VT_BSTR}}},
    {27, u"GetLastErrorMessage", VT_BSTR, {}},
};

TEST(TypeLibTest, TheInterfaceIsExactlyTheDescribedMethods) {
    TestProfile profile;
    CoInitialize(nullptr);
    HRESULT hr = S_OK;
    auto host = ScriptHost::Create(&hr);
    ASSERT_NE(host, nullptr) << HResultName(hr);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(host->dispatch()->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->cFuncs, (WORD)std::size(kInterface));
    EXPECT_EQ(attr->cVars, 0);
    std::set<MEMBERID> seen;
    for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* func = nullptr;
        ASSERT_EQ(info->GetFuncDesc(i, &func), S_OK);
        const Described* want = nullptr;
        for (const Described& d : kInterface)
            if (d.id == func->memid) want = &d;
        if (want == nullptr) {
            ADD_FAILURE() << "a method with id " << func->memid << " is not described";
            info->ReleaseFuncDesc(func);
            continue;
        }
        seen.insert(func->memid);
        const std::string name(want->name,
                               want->name + std::char_traits<char16_t>::length(want->name));
        SCOPED_TRACE(name);
        EXPECT_EQ(func->invkind, INVOKE_FUNC);
        EXPECT_EQ(func->elemdescFunc.tdesc.vt, want->result);
        ASSERT_EQ((size_t)func->cParams, want->params.size());
        BSTR names[8] = {};
        UINT n = 0;
        ASSERT_EQ(info->GetNames(func->memid, names, 8, &n), S_OK);
        ASSERT_EQ(n, want->params.size() + 1);
        EXPECT_EQ(std::u16string(names[0], SysStringLen(names[0])), want->name);
        for (size_t p = 0; p < want->params.size(); ++p) {
            EXPECT_EQ(std::u16string(names[p + 1], SysStringLen(names[p + 1])),
                      want->params[p].first);
            EXPECT_EQ(func->lprgelemdescParam[p].tdesc.vt, want->params[p].second);
        }
        for (UINT k = 0; k < n; ++k) SysFreeString(names[k]);
        info->ReleaseFuncDesc(func);
    }
    EXPECT_EQ(seen.size(), std::size(kInterface));
    info->ReleaseTypeAttr(attr);
    info->Release();
    host.reset();
    CoUninitialize();
}

}  // namespace
}  // namespace morvell::test
