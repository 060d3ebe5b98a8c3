// MorvellPropPage.cpp — the property page class and its factory.
#include "MorvellPropPage.h"

#include "MorvellIds.h"
#include "resource.h"

IMPLEMENT_DYNCREATE(CMorvellPropPage, COlePropertyPage)

IMPLEMENT_OLECREATE_EX(CMorvellPropPage, "MORVELL.MorvellPropPage.1", 0xEDDFA452, 0xA123, 0x465F,
                       0xA0, 0x15, 0xB3, 0xB4, 0x1A, 0xEF, 0x95, 0xB8)

BOOL CMorvellPropPage::CMorvellPropPageFactory::UpdateRegistry(BOOL bRegister) {
    if (bRegister)
        return AfxOleRegisterPropertyPageClass(AfxGetInstanceHandle(), m_clsid, IDS_MORVELL_PPG, 0);
    return AfxOleUnregisterClass(m_clsid, nullptr);
}

CMorvellPropPage::CMorvellPropPage()
    : COlePropertyPage(IDD_PROPPAGE_MORVELL, IDS_MORVELL_PPG_CAPTION) {}

void CMorvellPropPage::DoDataExchange(CDataExchange* pDX) { DDP_PostProcessing(pDX); }
