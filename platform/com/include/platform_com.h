// platform_com.h — what the COM layer offers the platform's other areas beyond the emulated
// API. Not part of the platform's API.
#pragma once

#include "windef.h"

extern "C" {
// PlatformFrameworkStateSlot: the calling thread's slot for the control framework's current
// module state. The framework is linked statically into each module, so the one slot that
// all modules of a process share lives here (as it lives in the framework's DLL on the home
// platform). Never NULL; the slot itself starts out NULL on every thread.
void** PlatformFrameworkStateSlot();
}
