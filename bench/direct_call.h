// direct_call.h — a method of the control invoked through its IDispatch with strings the caller
// already holds, and the string it returns handed back as it is: what a page's engine pays for
// a call without the script host's own copies of the arguments and the result.
#pragma once

#include <oaidl.h>
#include <oleauto.h>

#include <string>
#include <vector>

namespace bench {

// The method's BSTR result (the caller frees it), null when the call fails. The arguments are
// in script order; `flag`, when given, is a last VT_BOOL argument.
inline BSTR InvokeText(IDispatch* control, const char16_t* method, const std::vector<BSTR>& args,
                       const bool* flag = nullptr) {
    LPOLESTR name = const_cast<LPOLESTR>(method);
    DISPID id = 0;
    if (FAILED(control->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id)))
        return nullptr;
    std::vector<VARIANT> argv;
    if (flag) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BOOL;
        v.boolVal = *flag ? VARIANT_TRUE : VARIANT_FALSE;
        argv.push_back(v);
    }
    for (size_t i = args.size(); i-- > 0;) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = args[i];  // lent, not copied: the caller keeps it
        argv.push_back(v);
    }
    DISPPARAMS params{argv.data(), nullptr, UINT(argv.size()), 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep{};
    UINT arg_error = 0;
    HRESULT hr = control->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                 &result, &excep, &arg_error);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    if (FAILED(hr) || result.vt != VT_BSTR) {
        VariantClear(&result);
        return nullptr;
    }
    return result.bstrVal;
}

}  // namespace bench
