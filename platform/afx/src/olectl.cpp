// olectl.cpp — COleControl, property exchange, the property page, and registration helpers.
#include <afxctl.h>

#include <cstdlib>
#include <string>

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)
IMPLEMENT_DYNAMIC(CDialog, CWnd)
IMPLEMENT_DYNAMIC(COleControl, CWnd)
IMPLEMENT_DYNAMIC(COlePropertyPage, CDialog)

// ---- COleControl -----------------------------------------------------------------------------

COleControl::COleControl() {
    AFX_MANAGE_STATE(m_pModuleState);
    AfxOleLockApp();
}

COleControl::~COleControl() {
    AFX_MANAGE_STATE(m_pModuleState);
    AfxOleUnlockApp();
}

void COleControl::InitializeIIDs(const IID* piidPrimary, const IID* piidEvents) {
    m_piidPrimary = piidPrimary;
    m_piidEvents = piidEvents;
}

BOOL COleControl::GetDispatchIID(IID* pIID) {
    if (!m_piidPrimary || !pIID) return FALSE;
    *pIID = *m_piidPrimary;
    return TRUE;
}

// The primary dispatch interface is the object's IDispatch. The event interface is one the
// container implements (a source): the control does not answer to it.
LPUNKNOWN COleControl::GetInterfaceHook(const void* piid) {
    const IID& iid = *static_cast<const IID*>(piid);
    if (m_piidPrimary && iid == *m_piidPrimary) return GetIDispatch(FALSE);
    return nullptr;
}

HRESULT COleControl::GetTypeInfoOfGuid(LCID lcid, REFGUID guid, LPTYPEINFO* ppTypeInfo) {
    return CCmdTarget::GetTypeInfoOfGuid(lcid, guid, ppTypeInfo);
}

void COleControl::OnDraw(CDC*, const CRect&, const CRect&) {}

void COleControl::DoPropExchange(CPropExchange*) {}

void COleControl::OnResetState() {
    // No stock properties are kept: a fresh default load is all there is to reset.
    CPropExchange px(TRUE);
    DoPropExchange(&px);
}

DWORD COleControl::GetControlFlags() { return clipPaintDC; }

DWORD COleControl::GetMiscStatus() { return 0; }

UINT COleControl::GetUserTypeNameID() { return 0; }

LPCLSID COleControl::GetPropPageIDs(ULONG& cPropPages) {
    cPropPages = 0;
    return nullptr;
}

const AFX_EVENTMAP* PASCAL COleControl::GetThisEventMap() {
    static const AFX_EVENTMAP_ENTRY entries[] = {{nullptr, 0, nullptr}};
    static const AFX_EVENTMAP map = {nullptr, entries};
    return &map;
}

const AFX_EVENTMAP* COleControl::GetEventMap() const { return GetThisEventMap(); }

BOOL COleControl::ExchangeVersion(CPropExchange* pPX, DWORD dwVersionDefault, BOOL bConvert) {
    if (!pPX) return FALSE;
    DWORD loaded = dwVersionDefault;
    BOOL ok = pPX->ExchangeVersion(loaded, dwVersionDefault, bConvert);
    m_dwVersionLoaded = loaded;
    return ok;
}

// The verbs open the control's property pages in a container; without one there is nothing
// to show.
BOOL COleControl::OnEdit(LPMSG, HWND, LPCRECT) { return TRUE; }

BOOL COleControl::OnProperties(LPMSG, HWND, LPCRECT) {
    ULONG pages = 0;
    GetPropPageIDs(pages);
    return pages > 0;
}

// ---- Property exchange -----------------------------------------------------------------------

CPropExchange::~CPropExchange() = default;

BOOL CPropExchange::HasProp(LPCTSTR pszPropName) const {
    return pszPropName && m_props.count(pszPropName) != 0;
}

BOOL CPropExchange::ExchangeVersion(DWORD& dwVersionLoaded, DWORD dwVersionDefault, BOOL bConvert) {
    long version = static_cast<long>(dwVersionDefault);
    if (m_bLoading) {
        PX_Long(this, u"_Version", version, static_cast<long>(dwVersionDefault));
        dwVersionLoaded = static_cast<DWORD>(version);
        m_dwVersion = dwVersionLoaded;
        return bConvert || dwVersionLoaded == dwVersionDefault;
    }
    PX_Long(this, u"_Version", version);
    dwVersionLoaded = dwVersionDefault;
    m_dwVersion = dwVersionDefault;
    return TRUE;
}

BOOL CPropExchange::ExchangeProp(LPCTSTR pszPropName, VARTYPE vtProp, void* pvProp,
                                 const void* pvDefault) {
    if (!pszPropName || !pvProp) return FALSE;
    std::u16string name = pszPropName;
    if (!m_bLoading) {
        CString text;
        switch (vtProp) {
            case VT_BOOL:
                text = *static_cast<BOOL*>(pvProp) ? CString(u"1") : CString(u"0");
                break;
            case VT_I2:
                text.Format(u"%d", *static_cast<short*>(pvProp));
                break;
            case VT_I4:
                text.Format(u"%ld", *static_cast<long*>(pvProp));
                break;
            case VT_BSTR:
                text = *static_cast<CString*>(pvProp);
                break;
            default:
                return FALSE;
        }
        m_props[name] = text.str();
        return TRUE;
    }
    auto it = m_props.find(name);
    if (it == m_props.end()) {
        if (!pvDefault) return FALSE;
        switch (vtProp) {
            case VT_BOOL:
                *static_cast<BOOL*>(pvProp) = *static_cast<const BOOL*>(pvDefault);
                break;
            case VT_I2:
                *static_cast<short*>(pvProp) = *static_cast<const short*>(pvDefault);
                break;
            case VT_I4:
                *static_cast<long*>(pvProp) = *static_cast<const long*>(pvDefault);
                break;
            case VT_BSTR:
                *static_cast<CString*>(pvProp) = static_cast<LPCTSTR>(pvDefault);
                break;
            default:
                return FALSE;
        }
        return TRUE;
    }
    // Stored text back to the property's type through the automation conversions.
    VARIANT text, value;
    VariantInit(&text);
    VariantInit(&value);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocStringLen(it->second.data(), static_cast<UINT>(it->second.size()));
    HRESULT hr = VariantChangeType(&value, &text, 0,
                                   vtProp == VT_BOOL ? static_cast<VARTYPE>(VT_I4) : vtProp);
    VariantClear(&text);
    if (FAILED(hr)) return FALSE;
    switch (vtProp) {
        case VT_BOOL:
            *static_cast<BOOL*>(pvProp) = value.lVal != 0;
            break;
        case VT_I2:
            *static_cast<short*>(pvProp) = value.iVal;
            break;
        case VT_I4:
            *static_cast<long*>(pvProp) = value.lVal;
            break;
        case VT_BSTR:
            static_cast<CString*>(pvProp)->SetString(value.bstrVal,
                                                     (int)SysStringLen(value.bstrVal));
            break;
        default:
            break;
    }
    VariantClear(&value);
    return TRUE;
}

BOOL AFXAPI PX_Bool(CPropExchange* pPX, LPCTSTR pszPropName, BOOL& bValue) {
    return pPX && pPX->ExchangeProp(pszPropName, VT_BOOL, &bValue);
}
BOOL AFXAPI PX_Bool(CPropExchange* pPX, LPCTSTR pszPropName, BOOL& bValue, BOOL bDefault) {
    return pPX && pPX->ExchangeProp(pszPropName, VT_BOOL, &bValue, &bDefault);
}
BOOL AFXAPI PX_Short(CPropExchange* pPX, LPCTSTR pszPropName, short& sValue) {
    return pPX && pPX->ExchangeProp(pszPropName, VT_I2, &sValue);
}
BOOL AFXAPI PX_Short(CPropExchange* pPX, LPCTSTR pszPropName, short& sValue, short sDefault) {
    return pPX && pPX->ExchangeProp(pszPropName, VT_I2, &sValue, &sDefault);
}
BOOL AFXAPI PX_Long(CPropExchange* pPX, LPCTSTR pszPropName, long& lValue) {
    return pPX && pPX->ExchangeProp(pszPropName, VT_I4, &lValue);
}
BOOL AFXAPI PX_Long(CPropExchange* pPX, LPCTSTR pszPropName, long& lValue, long lDefault) {
    return pPX && pPX->ExchangeProp(pszPropName, VT_I4, &lValue, &lDefault);
}
BOOL AFXAPI PX_String(CPropExchange* pPX, LPCTSTR pszPropName, CString& strValue) {
    return pPX && pPX->ExchangeProp(pszPropName, VT_BSTR, &strValue);
}
BOOL AFXAPI PX_String(CPropExchange* pPX, LPCTSTR pszPropName, CString& strValue,
                      LPCTSTR lpszDefault) {
    return pPX &&
           pPX->ExchangeProp(pszPropName, VT_BSTR, &strValue, lpszDefault ? lpszDefault : u"");
}

// ---- Property page ---------------------------------------------------------------------------

COlePropertyPage::COlePropertyPage(UINT idDlg, UINT idCaption)
    : CDialog(idDlg), m_idDlg(idDlg), m_idCaption(idCaption) {
    AFX_MANAGE_STATE(m_pModuleState);
    AfxOleLockApp();
}

COlePropertyPage::~COlePropertyPage() {
    AFX_MANAGE_STATE(m_pModuleState);
    AfxOleUnlockApp();
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange dx(this, bSaveAndValidate);
    try {
        DoDataExchange(&dx);
    } catch (CException* e) {
        e->Delete();
        return FALSE;
    }
    return TRUE;
}

void AFXAPI DDP_PostProcessing(CDataExchange*) {}

// ---- Registration ----------------------------------------------------------------------------

namespace {

std::u16string GuidText(REFGUID g) {
    OLECHAR buf[40];
    StringFromGUID2(g, buf, 40);
    return buf;
}

// SetKey: HKCR\<path> with its default value (when given) and an optional named value.
bool SetKey(const std::u16string& path, const std::u16string* value, LPCWSTR name = nullptr,
            const std::u16string* named = nullptr) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    auto set = [&](LPCWSTR n, const std::u16string& v) {
        ok = ok &&
             RegSetValueExW(key, n, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                            static_cast<DWORD>((v.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
    };
    if (value) set(nullptr, *value);
    if (name && named) set(name, *named);
    RegCloseKey(key);
    return ok;
}

bool DeleteKey(const std::u16string& path) {
    LSTATUS st = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    return st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND;
}

bool ModulePath(HINSTANCE h, std::u16string* out) {
    WCHAR path[1024];
    DWORD n = GetModuleFileNameW(h, path, 1024);
    if (n == 0 || n >= 1024) return false;
    out->assign(path, n);
    return true;
}

std::u16string Decimal(unsigned long long v) {
    std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

}  // namespace

BOOL AFXAPI AfxOleRegisterControlClass(HINSTANCE hInstance, REFCLSID clsid, LPCTSTR pszProgID,
                                       UINT idTypeName, UINT idBitmap, int nRegFlags,
                                       DWORD dwMiscStatus, REFGUID tlid, WORD wVerMajor,
                                       WORD wVerMinor) {
    CString typeName;
    if (!typeName.LoadString(hInstance, idTypeName)) return FALSE;
    std::u16string path;
    if (!ModulePath(hInstance, &path)) return FALSE;
    const std::u16string name = typeName.str();
    const std::u16string key = u"CLSID\\" + GuidText(clsid);
    const std::u16string clsidText = GuidText(clsid);
    const std::u16string apartment = u"Apartment";
    const std::u16string empty;
    bool ok = SetKey(key, &name);
    if (nRegFlags & afxRegApartmentThreading)
        ok = ok && SetKey(key + u"\\InprocServer32", &path, u"ThreadingModel", &apartment);
    else
        ok = ok && SetKey(key + u"\\InprocServer32", &path);
    if (pszProgID && pszProgID[0]) {
        const std::u16string progid = pszProgID;
        ok = ok && SetKey(key + u"\\ProgID", &progid);
        ok = ok && SetKey(progid, &name) && SetKey(progid + u"\\CLSID", &clsidText);
        if (nRegFlags & afxRegInsertable) ok = ok && SetKey(progid + u"\\Insertable", nullptr);
    }
    ok = ok && SetKey(key + u"\\Control", nullptr);
    if (nRegFlags & afxRegInsertable) ok = ok && SetKey(key + u"\\Insertable", nullptr);
    const std::u16string bitmap = path + u", " + Decimal(idBitmap);
    ok = ok && SetKey(key + u"\\ToolboxBitmap32", &bitmap);
    const std::u16string zero = u"0", status = Decimal(dwMiscStatus);
    ok = ok && SetKey(key + u"\\MiscStatus", &zero) && SetKey(key + u"\\MiscStatus\\1", &status);
    const std::u16string lib = GuidText(tlid);
    const std::u16string version = Decimal(wVerMajor) + u"." + Decimal(wVerMinor);
    ok = ok && SetKey(key + u"\\TypeLib", &lib) && SetKey(key + u"\\Version", &version);
    return ok;
}

BOOL AFXAPI AfxOleRegisterPropertyPageClass(HINSTANCE hInstance, REFCLSID clsid, UINT idTypeName,
                                            int nRegFlags) {
    CString typeName;
    if (!typeName.LoadString(hInstance, idTypeName)) return FALSE;
    std::u16string path;
    if (!ModulePath(hInstance, &path)) return FALSE;
    const std::u16string name = typeName.str();
    const std::u16string key = u"CLSID\\" + GuidText(clsid);
    const std::u16string apartment = u"Apartment";
    bool ok = SetKey(key, &name);
    if (nRegFlags & afxRegApartmentThreading)
        ok = ok && SetKey(key + u"\\InprocServer32", &path, u"ThreadingModel", &apartment);
    else
        ok = ok && SetKey(key + u"\\InprocServer32", &path);
    return ok;
}

BOOL AFXAPI AfxOleUnregisterClass(REFCLSID clsid, LPCTSTR pszProgID) {
    bool ok = DeleteKey(u"CLSID\\" + GuidText(clsid));
    // A ProgID is one key name: a separator would reach elsewhere in the hive.
    if (pszProgID && pszProgID[0] && std::u16string(pszProgID).find(u'\\') == std::u16string::npos)
        ok = DeleteKey(pszProgID) && ok;
    return ok;
}

BOOL AFXAPI AfxOleRegisterTypeLib(HINSTANCE hInstance, REFGUID tlid, LPCTSTR pszFileName,
                                  LPCTSTR pszHelpDir) {
    std::u16string path;
    if (pszFileName && pszFileName[0])
        path = pszFileName;
    else if (!ModulePath(hInstance, &path))
        return FALSE;
    ITypeLib* lib = nullptr;
    if (FAILED(LoadTypeLib(path.c_str(), &lib))) return FALSE;
    TLIBATTR* attr = nullptr;
    bool ok = SUCCEEDED(lib->GetLibAttr(&attr)) && attr->guid == tlid;
    if (attr) lib->ReleaseTLibAttr(attr);
    ok = ok && SUCCEEDED(RegisterTypeLib(lib, path.c_str(), pszHelpDir));
    lib->Release();
    return ok;
}

BOOL AFXAPI AfxOleUnregisterTypeLib(REFGUID tlid, WORD wVerMajor, WORD wVerMinor, LCID lcid) {
    if (wVerMajor == 0) {
        ITypeLib* lib = nullptr;
        if (FAILED(LoadRegTypeLib(tlid, 1, 0, lcid, &lib))) return FALSE;
        TLIBATTR* attr = nullptr;
        if (SUCCEEDED(lib->GetLibAttr(&attr))) {
            wVerMajor = attr->wMajorVerNum;
            wVerMinor = attr->wMinorVerNum;
            lib->ReleaseTLibAttr(attr);
        }
        lib->Release();
    }
    return SUCCEEDED(UnRegisterTypeLib(tlid, wVerMajor, wVerMinor, lcid, SYS_WIN32));
}
