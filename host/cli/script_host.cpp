// script_host.cpp — loading the control and calling it through IDispatch.
#include "script_host.h"

#include <cstdio>

#include "MorvellIds.h"

namespace morvell {

std::string HResultName(HRESULT hr) {
    struct Named {
        HRESULT hr;
        const char* name;
    };
    static const Named kNames[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_FAIL, "E_FAIL"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {E_UNEXPECTED, "E_UNEXPECTED"},
        {E_ACCESSDENIED, "E_ACCESSDENIED"},
        {DISP_E_UNKNOWNINTERFACE, "DISP_E_UNKNOWNINTERFACE"},
        {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND"},
        {DISP_E_PARAMNOTFOUND, "DISP_E_PARAMNOTFOUND"},
        {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
        {DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME"},
        {DISP_E_NONAMEDARGS, "DISP_E_NONAMEDARGS"},
        {DISP_E_BADVARTYPE, "DISP_E_BADVARTYPE"},
        {DISP_E_EXCEPTION, "DISP_E_EXCEPTION"},
        {DISP_E_OVERFLOW, "DISP_E_OVERFLOW"},
        {DISP_E_BADINDEX, "DISP_E_BADINDEX"},
        {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT"},
        {DISP_E_PARAMNOTOPTIONAL, "DISP_E_PARAMNOTOPTIONAL"},
        {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
        {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
        {CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND"},
        {CO_E_ERRORINDLL, "CO_E_ERRORINDLL"},
        {SELFREG_E_TYPELIB, "SELFREG_E_TYPELIB"},
        {SELFREG_E_CLASS, "SELFREG_E_CLASS"},
    };
    for (const auto& n : kNames)
        if (n.hr == hr) return n.name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", (unsigned)hr);
    return buf;
}

std::unique_ptr<ScriptHost> ScriptHost::Create(HRESULT* hr) {
    HMODULE module = LoadLibraryW(u"Morvell.ocx");
    if (module == nullptr) {
        *hr = CO_E_DLLNOTFOUND;
        return nullptr;
    }
    auto get_class_object = EntryPoint<LPFNGETCLASSOBJECT>(module, "DllGetClassObject");
    if (get_class_object == nullptr) {
        FreeLibrary(module);
        *hr = CO_E_ERRORINDLL;
        return nullptr;
    }
    IClassFactory* factory = nullptr;
    *hr = get_class_object(CLSID_Morvell, IID_IClassFactory, (void**)&factory);
    if (FAILED(*hr)) {
        FreeLibrary(module);
        return nullptr;
    }
    IDispatch* dispatch = nullptr;
    *hr = factory->CreateInstance(nullptr, IID_IDispatch, (void**)&dispatch);
    factory->Release();
    if (FAILED(*hr)) {
        FreeLibrary(module);
        return nullptr;
    }
    return std::unique_ptr<ScriptHost>(new ScriptHost(module, dispatch));
}

ScriptHost::~ScriptHost() {
    dispatch_->Release();
    FreeLibrary(module_);
}

CallOutcome ScriptHost::Call(const std::u16string& method, const std::vector<CallArg>& args) {
    CallOutcome out;
    std::u16string name = method;
    LPOLESTR names[1] = {name.data()};
    DISPID dispid = DISPID_UNKNOWN;
    out.hr = dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
    if (FAILED(out.hr)) return out;

    // DISPPARAMS carries the arguments last first.
    std::vector<VARIANT> rgvarg(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        const CallArg& a = args[args.size() - 1 - i];
        VARIANT& v = rgvarg[i];
        VariantInit(&v);
        switch (a.kind) {
            case CallArg::kString:
                v.vt = VT_BSTR;
                v.bstrVal = SysAllocStringLen(a.text.data(), (UINT)a.text.size());
                break;
            case CallArg::kNull:
                v.vt = VT_BSTR;
                v.bstrVal = nullptr;
                break;
            case CallArg::kInt:
                if (a.number >= INT32_MIN && a.number <= INT32_MAX) {
                    v.vt = VT_I4;
                    v.lVal = (LONG)a.number;
                } else {
                    v.vt = VT_I8;
                    v.llVal = a.number;
                }
                break;
            case CallArg::kBool:
                v.vt = VT_BOOL;
                v.boolVal = a.flag ? VARIANT_TRUE : VARIANT_FALSE;
                break;
        }
    }
    DISPPARAMS params{rgvarg.empty() ? nullptr : rgvarg.data(), nullptr, (UINT)rgvarg.size(), 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep{};
    out.hr = dispatch_->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                               &result, &excep, &out.arg_error);
    for (VARIANT& v : rgvarg) VariantClear(&v);

    if (out.hr == DISP_E_EXCEPTION) {
        if (excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);
        if (excep.bstrDescription)
            out.exception.assign(excep.bstrDescription, SysStringLen(excep.bstrDescription));
    }
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    if (FAILED(out.hr)) {
        VariantClear(&result);
        return out;
    }
    out.type = result.vt;
    switch (result.vt) {
        case VT_BSTR:
            if (result.bstrVal) out.text.assign(result.bstrVal, SysStringLen(result.bstrVal));
            break;
        case VT_BOOL:
            out.flag = result.boolVal;
            break;
        case VT_I4:
            out.number = result.lVal;
            break;
        default:
            break;
    }
    VariantClear(&result);
    return out;
}

}  // namespace morvell
