// no_entry.cpp — comtestnoentry.dll: a loadable module that is not a COM server.
#include <windows.h>

extern "C" DECLSPEC_EXPORT int NotAServer() { return 1; }
