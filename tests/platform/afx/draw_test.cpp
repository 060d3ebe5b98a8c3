// The recording drawing context and the control framework's persistence hooks.
#include <afxctl.h>
#include <gtest/gtest.h>

namespace {

class CDrawCtrl : public COleControl {
public:
    void OnDraw(CDC* pdc, const CRect& rcBounds, const CRect&) override {
        if (!pdc) return;
        pdc->FillRect(rcBounds, CBrush::FromHandle((HBRUSH)GetStockObject(WHITE_BRUSH)));
        pdc->Ellipse(rcBounds);
    }
    void DoPropExchange(CPropExchange* pPX) override {
        ExchangeVersion(pPX, MAKELONG(0, 1));
        COleControl::DoPropExchange(pPX);
    }
    DWORD GetControlFlags() override { return COleControl::GetControlFlags() | windowlessActivate; }
};

// What the control's own drawing is checked against (tests/system/registration): the
// recording context keeps the brush selected when a shape is drawn, and stock objects stay.
TEST(Drawing, RecordsTheSelectedBrushAndKeepsStockObjects) {
    CDC dc;
    CBrush red(RGB(255, 0, 0));
    dc.SelectObject(&red);
    dc.Ellipse(1, 2, 3, 4);
    ASSERT_FALSE(dc.GetOperations().empty());
    EXPECT_EQ(dc.GetOperations().back().kind, CDC::Operation::Ellipse);
    EXPECT_EQ(dc.GetOperations().back().object, red.m_hObject);
    EXPECT_FALSE(DeleteObject(GetStockObject(WHITE_BRUSH)));  // stock objects stay
}

TEST(PropExchange, VersionIsSavedAndLoadedBack) {
    CDrawCtrl* ctl = new CDrawCtrl;
    CPropExchange save(FALSE);
    ctl->DoPropExchange(&save);
    EXPECT_TRUE(save.HasProp(u"_Version"));
    save.SetLoading(TRUE);
    ctl->DoPropExchange(&save);
    EXPECT_EQ(ctl->GetLoadedVersion(), 0x00010000u);
    CPropExchange fresh(TRUE);  // nothing saved: the default
    ctl->DoPropExchange(&fresh);
    EXPECT_EQ(ctl->GetLoadedVersion(), 0x00010000u);
    long n = 0;
    CString s;
    CPropExchange px(FALSE);
    n = -12;
    s = u"текст";
    PX_Long(&px, u"N", n);
    PX_String(&px, u"S", s);
    px.SetLoading(TRUE);
    n = 0;
    s.Empty();
    EXPECT_TRUE(PX_Long(&px, u"N", n, 5));
    EXPECT_TRUE(PX_String(&px, u"S", s, u"default"));
    EXPECT_EQ(n, -12);
    EXPECT_EQ(s, u"текст");
    ctl->InternalRelease();
}

}  // namespace
