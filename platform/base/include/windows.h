// windows.h — the base platform: types, errors, kernel32, code pages, registry, message boxes.
#pragma once

#include "windef.h"
#include "winerror.h"
#include "winbase.h"
#include "winnls.h"
#include "winreg.h"
#include "winuser.h"
#include "winver.h"
