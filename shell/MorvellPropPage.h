// MorvellPropPage.h — the control's property page: dialog 200 with caption string 200. The
// control has no properties, so the page only shows its one static text.
#pragma once

#include <afxctl.h>

class CMorvellPropPage : public COlePropertyPage {
    DECLARE_DYNCREATE(CMorvellPropPage)
    DECLARE_OLECREATE_EX(CMorvellPropPage)

public:
    CMorvellPropPage();

protected:
    void DoDataExchange(CDataExchange* pDX) override;
};
