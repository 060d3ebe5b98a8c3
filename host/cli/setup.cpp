// setup.cpp — profile creation and module registration.
#include "setup.h"

#include <objbase.h>
#include <platform_host.h>

#include "script_host.h"

namespace morvell {

const char* const kSetupModules[] = {"comcat.dll", "gostcsp.dll", "msxml4.dll", "Morvell.ocx",
                                     nullptr};

namespace {

HRESULT CallModuleEntry(const char* module, const char* entry, bool* found) {
    std::u16string name = platform::WideFromUtf8(module);
    HMODULE h = LoadLibraryW(name.c_str());
    *found = h != nullptr;
    if (h == nullptr) return CO_E_DLLNOTFOUND;
    auto fn = EntryPoint<HRESULT (*)()>(h, entry);
    HRESULT hr = fn ? fn() : CO_E_ERRORINDLL;
    FreeLibrary(h);
    return hr;
}

}  // namespace

bool Setup(std::vector<SetupStep>* steps, std::string* error) {
    if (platform::ProfileDirectory().empty()) {
        DWORD err = GetLastError();
        *error = err == ERROR_ACCESS_DENIED
                     ? "the profile directory is open to other users; make it private (chmod 700)"
                     : "the profile directory cannot be created";
        return false;
    }
    bool ok = true;
    for (const char* const* m = kSetupModules; *m; ++m) {
        SetupStep step;
        step.module = *m;
        step.hr = CallModuleEntry(*m, "DllRegisterServer", &step.found);
        ok = ok && step.found && SUCCEEDED(step.hr);
        steps->push_back(step);
    }
    if (!ok) *error = "a module could not be registered";
    return ok;
}

HRESULT UnregisterControl() {
    bool found = false;
    return CallModuleEntry("Morvell.ocx", "DllUnregisterServer", &found);
}

}  // namespace morvell
