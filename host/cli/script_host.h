// script_host.h — what a host does to script the control: load Morvell.ocx, create the
// control through its class factory, and call methods by name through IDispatch.
#pragma once

#include <ole2.h>

#include <memory>
#include <string>
#include <vector>

namespace morvell {

// CallArg: one scripted argument.
struct CallArg {
    enum Kind { kString, kInt, kBool, kNull } kind = kString;
    std::u16string text;  // kString
    int64_t number = 0;   // kInt
    bool flag = false;    // kBool

    static CallArg String(std::u16string t) { return {kString, std::move(t), 0, false}; }
    static CallArg Int(int64_t n) { return {kInt, {}, n, false}; }
    static CallArg Bool(bool b) { return {kBool, {}, 0, b}; }
    static CallArg Null() { return {kNull, {}, 0, false}; }
};

// CallOutcome: what Invoke gave back.
struct CallOutcome {
    HRESULT hr = E_FAIL;
    VARTYPE type = VT_EMPTY;   // of the result
    std::u16string text;       // VT_BSTR result
    VARIANT_BOOL flag = 0;     // VT_BOOL result, as returned
    int64_t number = 0;        // integer results
    std::u16string exception;  // EXCEPINFO description on DISP_E_EXCEPTION
    UINT arg_error = 0;        // puArgErr on a conversion failure
};

// EntryPoint: a module's export as the function type it has.
template <typename Fn>
Fn EntryPoint(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// HResultName: "DISP_E_BADPARAMCOUNT", "E_FAIL", … or "0x%08X" for codes without a name.
std::string HResultName(HRESULT hr);

// ScriptHost: one control instance, created from Morvell.ocx in the module directory.
class ScriptHost {
public:
    // Create: loads the module and creates the control; NULL with *hr set on failure.
    static std::unique_ptr<ScriptHost> Create(HRESULT* hr);
    ~ScriptHost();
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    // Call: GetIDsOfNames + Invoke(DISPATCH_METHOD) with the arguments in script order.
    CallOutcome Call(const std::u16string& method, const std::vector<CallArg>& args);
    IDispatch* dispatch() const { return dispatch_; }

private:
    ScriptHost(HMODULE module, IDispatch* dispatch) : module_(module), dispatch_(dispatch) {}
    HMODULE module_;
    IDispatch* dispatch_;
};

}  // namespace morvell
