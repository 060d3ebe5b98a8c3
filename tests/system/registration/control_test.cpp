// The control and property-page classes of Morvell.ocx, compiled here from shell/: what a
// design-time container sees (the drawing, the status bits, the one property page) and the
// page's template and data exchange.
#include <gtest/gtest.h>

#include "MorvellCtrl.h"
#include "MorvellIds.h"
#include "MorvellPropPage.h"
#include "resource.h"

namespace {

// Probe: the framework overrides a container reaches through the control's interfaces.
class Probe : public CMorvellCtrl {
public:
    using CMorvellCtrl::GetMiscStatus;
    using CMorvellCtrl::GetPropPageIDs;
};

TEST(MorvellControl, DrawsAnEllipseOnWhiteAndNothingWithoutAContext) {
    auto* ctl = new Probe;
    CDC dc;
    CRect bounds(3, 4, 203, 84);
    ctl->OnDraw(&dc, bounds, bounds);
    ctl->OnDraw(nullptr, bounds, bounds);
    const auto& ops = dc.GetOperations();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].kind, CDC::Operation::FillRect);
    EXPECT_EQ(ops[0].rect, bounds);
    GDI_OBJECT_INFO info;
    ASSERT_TRUE(GdiObjectInfo(ops[0].object, &info));
    EXPECT_EQ(info.kind, GDI_OBJECT_INFO::Brush);
    EXPECT_EQ(info.color, RGB(255, 255, 255));
    EXPECT_EQ(ops[1].kind, CDC::Operation::Ellipse);
    EXPECT_EQ(ops[1].rect, bounds);

    EXPECT_EQ(ctl->GetMiscStatus(), 0x20491u);
    EXPECT_EQ(ctl->GetControlFlags() & COleControl::windowlessActivate,
              DWORD(COleControl::windowlessActivate));
    ULONG count = 0;
    LPCLSID pages = ctl->GetPropPageIDs(count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(pages[0], CLSID_MorvellPropPage);

    CPropExchange px(TRUE);  // nothing saved: the default version 1.0
    ctl->DoPropExchange(&px);
    EXPECT_EQ(ctl->GetLoadedVersion(), 0x00010000u);
    ctl->InternalRelease();
}

TEST(MorvellPropertyPage, IsDialog200WithCaption200AndExchangesNothing) {
    auto* page = new CMorvellPropPage;
    EXPECT_EQ(page->GetDialogID(), (UINT)IDD_PROPPAGE_MORVELL);
    EXPECT_EQ(page->GetCaptionID(), (UINT)IDS_MORVELL_PPG_CAPTION);
    EXPECT_TRUE(page->UpdateData(TRUE));
    EXPECT_TRUE(page->UpdateData(FALSE));
    EXPECT_EQ(CMorvellPropPage::guid, CLSID_MorvellPropPage);
    delete page;
}

}  // namespace
