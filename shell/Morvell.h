// Morvell.h — the module object of Morvell.ocx.
#pragma once

#include <afxctl.h>

#include "MorvellIds.h"

class CMorvellApp : public COleControlModule {
public:
    BOOL InitInstance() override;
    int ExitInstance() override;
};

extern CMorvellApp theApp;
