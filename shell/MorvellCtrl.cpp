// MorvellCtrl.cpp — the control class: maps, class factory, framework overrides.
#include "MorvellCtrl.h"

#include "Morvell.h"
#include "resource.h"

IMPLEMENT_DYNCREATE(CMorvellCtrl, COleControl)

BEGIN_MESSAGE_MAP(CMorvellCtrl, COleControl)
ON_OLEVERB(AFX_IDS_VERB_EDIT, OnEdit)
ON_OLEVERB(AFX_IDS_VERB_PROPERTIES, OnProperties)
END_MESSAGE_MAP()

BEGIN_DISPATCH_MAP(CMorvellCtrl, COleControl)
DISP_FUNCTION_ID(CMorvellCtrl, "GenerateRequest", dispidGenerateRequest, GenerateRequest, VT_BSTR,
                 VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "CheckSignature", dispidCheckSignature, CheckSignature, VT_BSTR,
                 VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "SignUTF8TextMsg", dispidSignUTF8TextMsg, SignUTF8TextMsg, VT_BSTR,
                 VTS_BSTR VTS_BSTR VTS_BOOL)
DISP_FUNCTION_ID(CMorvellCtrl, "GetCertificateByThumbprint", dispidGetCertificateByThumbprint,
                 GetCertificateByThumbprint, VT_BSTR, VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "GetMyCertificates", dispidGetMyCertificates, GetMyCertificates,
                 VT_BSTR, VTS_NONE)
DISP_FUNCTION_ID(CMorvellCtrl, "ShowCertificate", dispidShowCertificate, ShowCertificate, VT_EMPTY,
                 VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "ShowMyCertificate", dispidShowMyCertificate, ShowMyCertificate,
                 VT_EMPTY, VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "InstallCertToStore", dispidInstallCertToStore, InstallCertToStore,
                 VT_BOOL, VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "SignFile", dispidSignFile, SignFile, VT_BSTR, VTS_BSTR VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "CheckSignatureToDisk", dispidCheckSignatureToDisk,
                 CheckSignatureToDisk, VT_BSTR, VTS_BSTR VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "SaveTextToFile", dispidSaveTextToFile, SaveTextToFile, VT_BOOL,
                 VTS_BSTR VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "GetGOSTCryptProvName", dispidGetGOSTCryptProvName,
                 GetGOSTCryptProvName, VT_BSTR, VTS_NONE)
DISP_FUNCTION_ID(CMorvellCtrl, "IsXMLParser", dispidIsXMLParser, IsXMLParser, VT_BOOL, VTS_NONE)
DISP_FUNCTION_ID(CMorvellCtrl, "DecryptMessage", dispidDecryptMessage, DecryptMessage, VT_BSTR,
                 VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "EncryptMessage", dispidEncryptMessage, EncryptMessage, VT_BSTR,
                 VTS_BSTR VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "EncryptMessageTwice", dispidEncryptMessageTwice,
                 EncryptMessageTwice, VT_BSTR, VTS_BSTR VTS_BSTR VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "RequestParser", dispidRequestParser, RequestParser, VT_BSTR,
                 VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "CertChecker", dispidCertChecker, CertChecker, VT_BSTR, VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "CertPrint", dispidCertPrint, CertPrint, VT_BSTR, VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "SignCades", dispidSignCades, SignCades, VT_BSTR,
                 VTS_BSTR VTS_BSTR VTS_BOOL VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "SignHash", dispidSignHash, SignHash, VT_BSTR,
                 VTS_BSTR VTS_BSTR VTS_BSTR VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "CoSignCades", dispidCoSignCades, CoSignCades, VT_BSTR,
                 VTS_BSTR VTS_BSTR VTS_BSTR VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "CoSignHash", dispidCoSignHash, CoSignHash, VT_BSTR,
                 VTS_BSTR VTS_BSTR VTS_BSTR VTS_BSTR VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "SignBatch", dispidSignBatch, SignBatch, VT_BSTR,
                 VTS_BSTR VTS_BSTR VTS_BSTR VTS_BOOL VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "EnhanceSignature", dispidEnhanceSignature, EnhanceSignature,
                 VT_BSTR, VTS_BSTR VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "CheckCadesSignature", dispidCheckCadesSignature,
                 CheckCadesSignature, VT_BSTR, VTS_BSTR VTS_BSTR VTS_BSTR VTS_BSTR)
DISP_FUNCTION_ID(CMorvellCtrl, "GetLastErrorMessage", dispidGetLastErrorMessage,
                 GetLastErrorMessage, VT_BSTR, VTS_NONE)
END_DISPATCH_MAP()

BEGIN_EVENT_MAP(CMorvellCtrl, COleControl)
END_EVENT_MAP()

BEGIN_PROPPAGEIDS(CMorvellCtrl, 1)
PROPPAGEID(CLSID_MorvellPropPage)
END_PROPPAGEIDS(CMorvellCtrl)

IMPLEMENT_OLECREATE_EX(CMorvellCtrl, "MORVELL.MorvellCtrl.1", 0x03290E5C, 0xFEE9, 0x42E6, 0xB9,
                       0xAE, 0x14, 0x0C, 0x68, 0x2E, 0x32, 0xF5)

IMPLEMENT_OLETYPELIB(CMorvellCtrl, LIBID_MorvellLib, _wVerMajor, _wVerMinor)

// Invisible at run time, inside-out, set client site first.
static const DWORD _dwMorvellOleMisc = OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE |
                                       OLEMISC_INSIDEOUT | OLEMISC_INVISIBLEATRUNTIME |
                                       OLEMISC_SETCLIENTSITEFIRST;
static_assert(_dwMorvellOleMisc == 0x20491);

IMPLEMENT_OLECTLTYPE(CMorvellCtrl, IDS_MORVELL, _dwMorvellOleMisc)

BOOL CMorvellCtrl::CMorvellCtrlFactory::UpdateRegistry(BOOL bRegister) {
    if (bRegister)
        return AfxOleRegisterControlClass(
            AfxGetInstanceHandle(), m_clsid, m_lpszProgID, IDS_MORVELL, IDB_MORVELL,
            afxRegInsertable | afxRegApartmentThreading, _dwMorvellOleMisc, LIBID_MorvellLib,
            _wVerMajor, _wVerMinor);
    return AfxOleUnregisterClass(m_clsid, m_lpszProgID);
}

CMorvellCtrl::CMorvellCtrl() { InitializeIIDs(&DIID__DMorvell, &DIID__DMorvellEvents); }

CMorvellCtrl::~CMorvellCtrl() = default;

void CMorvellCtrl::OnDraw(CDC* pdc, const CRect& rcBounds, const CRect& rcInvalid) {
    if (!pdc) return;
    pdc->FillRect(rcBounds, CBrush::FromHandle((HBRUSH)GetStockObject(WHITE_BRUSH)));
    pdc->Ellipse(rcBounds);
}

void CMorvellCtrl::DoPropExchange(CPropExchange* pPX) {
    ExchangeVersion(pPX, MAKELONG(_wVerMinor, _wVerMajor));
    COleControl::DoPropExchange(pPX);
}

void CMorvellCtrl::OnResetState() { COleControl::OnResetState(); }

DWORD CMorvellCtrl::GetControlFlags() {
    return COleControl::GetControlFlags() | windowlessActivate;
}
