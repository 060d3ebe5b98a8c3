// setup.h — making a profile ready, as installing the platform would.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace morvell {

struct SetupStep {
    std::string module;   // bare module name
    bool found = false;   // the module is in the module directory
    HRESULT hr = E_FAIL;  // its DllRegisterServer
};

// The modules registered, in order: the categories manager before the control, which uses it.
extern const char* const kSetupModules[];

// Setup: creates the profile and registers every module by calling its DllRegisterServer.
// Idempotent. True when the profile exists and every module registered.
bool Setup(std::vector<SetupStep>* steps, std::string* error);

// Unregister: the control's DllUnregisterServer.
HRESULT UnregisterControl();

}  // namespace morvell
