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

// ---- Type information from a description -------------------------------------------------
// CreateDispTypeInfo: a dispatch interface's type information made from a member table (the
// tables are copied; they need not outlive the call). E_INVALIDARG for a NULL table pointer.
struct PARAMDATA {
    OLECHAR* szName;  // may be NULL: the parameter has no name
    VARTYPE vt;
};
typedef PARAMDATA* LPPARAMDATA;

struct METHODDATA {
    OLECHAR* szName;
    PARAMDATA* ppdata;  // cArgs entries, in declaration order
    DISPID dispid;
    UINT iMeth;
    CALLCONV cc;
    UINT cArgs;
    WORD wFlags;  // DISPATCH_METHOD, DISPATCH_PROPERTYGET …
    VARTYPE vtReturn;
};
typedef METHODDATA* LPMETHODDATA;

struct INTERFACEDATA {
    METHODDATA* pmethdata;
    UINT cMembers;
};
typedef INTERFACEDATA* LPINTERFACEDATA;

HRESULT WINAPI CreateDispTypeInfo(INTERFACEDATA* pidata, LCID lcid, ITypeInfo** pptinfo);

// ---- Type libraries ----------------------------------------------------------------------
// A module carries its type library as resource type "TYPELIB", id 1 (the image is built at
// compile time from a table: platform_typelib.h). A library is registered under
// HKCR\TypeLib\{LIBID}\<major>.<minor> (hex) with \0\win32 = the module path, \FLAGS,
// \HELPDIR, and each of its dispatch interfaces under HKCR\Interface\{IID}.
enum REGKIND { REGKIND_DEFAULT = 0, REGKIND_REGISTER, REGKIND_NONE };

// LoadTypeLib: the library in a module (path or bare name; "path\N" picks resource id N) or in
// a file holding a bare image. TYPE_E_CANTLOADLIBRARY when neither loads, TYPE_E_INVDATAREAD
// when the image is malformed. Does not register.
HRESULT WINAPI LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
HRESULT WINAPI LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);
// LoadRegTypeLib: the registered library of that major version with the highest minor
// version >= wVerMinor, for lcid or else the neutral locale 0. TYPE_E_LIBNOTREGISTERED when
// none is registered.
HRESULT WINAPI LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                              ITypeLib** pptlib);
// RegisterTypeLib: writes the registration above. szHelpDir NULL: the module's directory.
// TYPE_E_REGISTRYACCESS when the registry cannot be written.
HRESULT WINAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
// UnRegisterTypeLib: removes that version's registration and the interfaces registered with
// it; TYPE_E_LIBNOTREGISTERED when it is not registered.
HRESULT WINAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                                 SYSKIND syskind);
}
