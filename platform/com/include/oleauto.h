// oleauto.h — BSTR and VARIANT functions.
//
// A BSTR is a length-prefixed UTF-16 string: the 32-bit byte length sits just before the
// characters, a terminator after them. NULL is a valid BSTR meaning the empty string.
#pragma once

#include "oaidl.h"

#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10

extern "C" {
// SysAllocString / SysAllocStringLen: a new BSTR (NULL when out of memory). SysAllocStringLen
// with psz NULL leaves the characters uninitialised (terminated).
BSTR WINAPI SysAllocString(const OLECHAR* psz);
BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui);
BSTR WINAPI SysAllocStringByteLen(LPCSTR psz, UINT len);
INT WINAPI SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
void WINAPI SysFreeString(BSTR bstrString);
UINT WINAPI SysStringLen(BSTR pbstr);
UINT WINAPI SysStringByteLen(BSTR bstr);

void WINAPI VariantInit(VARIANTARG* pvarg);
// VariantClear: frees what the variant owns (BSTR, interface reference) and sets VT_EMPTY.
HRESULT WINAPI VariantClear(VARIANTARG* pvarg);
HRESULT WINAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// VariantChangeType: converts between the scalar types, VT_BSTR and VT_BOOL as OLE Automation
// does (a number to its decimal text, text to a number when it parses, VT_BOOL to "True"/
// "False" or -1/0). DISP_E_TYPEMISMATCH when no conversion exists, DISP_E_OVERFLOW when the
// value does not fit, DISP_E_BADVARTYPE for an unknown type. Source and destination may be
// the same variant.
HRESULT WINAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                                 VARTYPE vt);
HRESULT WINAPI VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid,
                                   USHORT wFlags, VARTYPE vt);
}
