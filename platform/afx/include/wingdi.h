// wingdi.h — the few drawing objects a control's OnDraw uses: colours, brushes, pens and the
// stock objects. Drawing itself is recorded by CDC (afxwin.h).
#pragma once

#include <windows.h>

typedef DWORD COLORREF;
#define RGB(r, g, b) \
    ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(rgb) ((BYTE)(rgb))
#define GetGValue(rgb) ((BYTE)(((WORD)(rgb)) >> 8))
#define GetBValue(rgb) ((BYTE)((rgb) >> 16))

#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define HOLLOW_BRUSH NULL_BRUSH
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8

#define PS_SOLID 0
#define PS_NULL 5

// What a brush or pen handle stands for; stock objects are never deleted.
struct GDI_OBJECT_INFO {
    enum Kind { Brush, Pen } kind;
    COLORREF color;
    BOOL isNull;  // NULL_BRUSH / NULL_PEN: draws nothing
    BOOL isStock;
};

// GetStockObject: the stock brush or pen; NULL for an unknown index.
HGDIOBJ WINAPI GetStockObject(int i);
HBRUSH WINAPI CreateSolidBrush(COLORREF color);
HPEN WINAPI CreatePen(int iStyle, int cWidth, COLORREF color);
// DeleteObject: FALSE for a stock object or a handle this module did not make.
BOOL WINAPI DeleteObject(HGDIOBJ ho);
// GdiObjectInfo: what the handle stands for; FALSE for an unknown handle.
BOOL GdiObjectInfo(HGDIOBJ ho, GDI_OBJECT_INFO* pInfo);
