// gdi.cpp — brushes, pens, stock objects and the recording drawing context.
#include <afxwin.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>

namespace {

GDI_OBJECT_INFO g_stock[] = {
    {GDI_OBJECT_INFO::Brush, RGB(255, 255, 255), FALSE, TRUE},  // WHITE_BRUSH
    {GDI_OBJECT_INFO::Brush, RGB(192, 192, 192), FALSE, TRUE},  // LTGRAY_BRUSH
    {GDI_OBJECT_INFO::Brush, RGB(128, 128, 128), FALSE, TRUE},  // GRAY_BRUSH
    {GDI_OBJECT_INFO::Brush, RGB(64, 64, 64), FALSE, TRUE},     // DKGRAY_BRUSH
    {GDI_OBJECT_INFO::Brush, RGB(0, 0, 0), FALSE, TRUE},        // BLACK_BRUSH
    {GDI_OBJECT_INFO::Brush, 0, TRUE, TRUE},                    // NULL_BRUSH
    {GDI_OBJECT_INFO::Pen, RGB(255, 255, 255), FALSE, TRUE},    // WHITE_PEN
    {GDI_OBJECT_INFO::Pen, RGB(0, 0, 0), FALSE, TRUE},          // BLACK_PEN
    {GDI_OBJECT_INFO::Pen, 0, TRUE, TRUE},                      // NULL_PEN
};

std::mutex g_lock;
std::set<GDI_OBJECT_INFO*>& Made() {
    static auto* made = new std::set<GDI_OBJECT_INFO*>();
    return *made;
}

// Wrappers handed out by FromHandle, kept per handle for the module's life.
template <class T>
T* Wrapper(HGDIOBJ h) {
    static auto* wrappers = new std::map<HGDIOBJ, std::unique_ptr<T>>();
    std::lock_guard<std::mutex> lock(g_lock);
    auto& slot = (*wrappers)[h];
    if (!slot) {
        slot = std::make_unique<T>();
        slot->m_hObject = h;
    }
    return slot.get();
}

HGDIOBJ Make(GDI_OBJECT_INFO::Kind kind, COLORREF color, BOOL isNull) {
    auto* info = new (std::nothrow) GDI_OBJECT_INFO{kind, color, isNull, FALSE};
    if (!info) return nullptr;
    std::lock_guard<std::mutex> lock(g_lock);
    Made().insert(info);
    return reinterpret_cast<HGDIOBJ>(info);
}

}  // namespace

HGDIOBJ WINAPI GetStockObject(int i) {
    if (i < 0 || i >= static_cast<int>(sizeof g_stock / sizeof g_stock[0])) return nullptr;
    return reinterpret_cast<HGDIOBJ>(&g_stock[i]);
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color) {
    return reinterpret_cast<HBRUSH>(Make(GDI_OBJECT_INFO::Brush, color, FALSE));
}

HPEN WINAPI CreatePen(int iStyle, int, COLORREF color) {
    return reinterpret_cast<HPEN>(Make(GDI_OBJECT_INFO::Pen, color, iStyle == PS_NULL));
}

BOOL WINAPI DeleteObject(HGDIOBJ ho) {
    auto* info = reinterpret_cast<GDI_OBJECT_INFO*>(ho);
    std::lock_guard<std::mutex> lock(g_lock);
    if (!Made().erase(info)) return FALSE;  // stock, foreign or already deleted
    delete info;
    return TRUE;
}

BOOL GdiObjectInfo(HGDIOBJ ho, GDI_OBJECT_INFO* pInfo) {
    if (!ho || !pInfo) return FALSE;
    for (GDI_OBJECT_INFO& s : g_stock)
        if (ho == reinterpret_cast<HGDIOBJ>(&s)) {
            *pInfo = s;
            return TRUE;
        }
    std::lock_guard<std::mutex> lock(g_lock);
    auto* info = reinterpret_cast<GDI_OBJECT_INFO*>(ho);
    if (!Made().count(info)) return FALSE;
    *pInfo = *info;
    return TRUE;
}

IMPLEMENT_DYNAMIC(CGdiObject, CObject)
IMPLEMENT_DYNAMIC(CBrush, CGdiObject)
IMPLEMENT_DYNAMIC(CPen, CGdiObject)
IMPLEMENT_DYNAMIC(CDC, CObject)

CGdiObject::~CGdiObject() {
    if (m_bOwned) DeleteObject();
}

BOOL CGdiObject::DeleteObject() {
    if (!m_hObject) return FALSE;
    HGDIOBJ h = Detach();
    return ::DeleteObject(h);
}

BOOL CGdiObject::Attach(HGDIOBJ h) {
    if (!h || m_hObject) return FALSE;
    m_hObject = h;
    m_bOwned = TRUE;
    return TRUE;
}

HGDIOBJ CGdiObject::Detach() {
    HGDIOBJ h = m_hObject;
    m_hObject = nullptr;
    m_bOwned = FALSE;
    return h;
}

CBrush::CBrush(COLORREF crColor) {
    if (!CreateSolidBrush(crColor)) AfxThrowMemoryException();
}

BOOL CBrush::CreateSolidBrush(COLORREF crColor) {
    return Attach(reinterpret_cast<HGDIOBJ>(::CreateSolidBrush(crColor)));
}

CBrush* PASCAL CBrush::FromHandle(HBRUSH hBrush) {
    return hBrush ? Wrapper<CBrush>(reinterpret_cast<HGDIOBJ>(hBrush)) : nullptr;
}

CPen::CPen(int nPenStyle, int nWidth, COLORREF crColor) {
    if (!CreatePen(nPenStyle, nWidth, crColor)) AfxThrowMemoryException();
}

BOOL CPen::CreatePen(int nPenStyle, int nWidth, COLORREF crColor) {
    return Attach(reinterpret_cast<HGDIOBJ>(::CreatePen(nPenStyle, nWidth, crColor)));
}

CPen* PASCAL CPen::FromHandle(HPEN hPen) {
    return hPen ? Wrapper<CPen>(reinterpret_cast<HGDIOBJ>(hPen)) : nullptr;
}

// A new context draws with the white brush and the black pen, as a screen context does.
CDC::CDC() : m_hBrush(GetStockObject(WHITE_BRUSH)), m_hPen(GetStockObject(BLACK_PEN)) {}

void CDC::FillRect(LPCRECT lpRect, CBrush* pBrush) {
    if (!lpRect || !pBrush || !pBrush->m_hObject) return;
    m_ops.push_back({Operation::FillRect, CRect(*lpRect), pBrush->m_hObject, nullptr});
}

BOOL CDC::Ellipse(int x1, int y1, int x2, int y2) {
    m_ops.push_back({Operation::Ellipse, CRect(x1, y1, x2, y2), m_hBrush, m_hPen});
    return TRUE;
}

BOOL CDC::Ellipse(LPCRECT lpRect) {
    if (!lpRect) return FALSE;
    return Ellipse(lpRect->left, lpRect->top, lpRect->right, lpRect->bottom);
}

BOOL CDC::Rectangle(int x1, int y1, int x2, int y2) {
    m_ops.push_back({Operation::Rectangle, CRect(x1, y1, x2, y2), m_hBrush, m_hPen});
    return TRUE;
}

BOOL CDC::Rectangle(LPCRECT lpRect) {
    if (!lpRect) return FALSE;
    return Rectangle(lpRect->left, lpRect->top, lpRect->right, lpRect->bottom);
}

CBrush* CDC::SelectObject(CBrush* pBrush) {
    if (!pBrush || !pBrush->m_hObject) return nullptr;
    CBrush* old = CBrush::FromHandle(reinterpret_cast<HBRUSH>(m_hBrush));
    m_hBrush = pBrush->m_hObject;
    m_ops.push_back({Operation::SelectBrush, CRect(), m_hBrush, nullptr});
    return old;
}

CPen* CDC::SelectObject(CPen* pPen) {
    if (!pPen || !pPen->m_hObject) return nullptr;
    CPen* old = CPen::FromHandle(reinterpret_cast<HPEN>(m_hPen));
    m_hPen = pPen->m_hObject;
    m_ops.push_back({Operation::SelectPen, CRect(), m_hPen, nullptr});
    return old;
}

CGdiObject* CDC::SelectStockObject(int nIndex) {
    HGDIOBJ h = GetStockObject(nIndex);
    GDI_OBJECT_INFO info;
    if (!GdiObjectInfo(h, &info)) return nullptr;
    if (info.kind == GDI_OBJECT_INFO::Brush)
        return SelectObject(CBrush::FromHandle(reinterpret_cast<HBRUSH>(h)));
    return SelectObject(CPen::FromHandle(reinterpret_cast<HPEN>(h)));
}
