// MorvellCtrl.h — the Morvell control: its dispatch interface _DMorvell and the handlers.
//
// The control keeps no data between calls; every handler acquires what it needs and
// releases it before returning. Handlers live in the folders of their subsystems.
#pragma once

#include <afxctl.h>

class CMorvellCtrl : public COleControl {
    DECLARE_DYNCREATE(CMorvellCtrl)

public:
    CMorvellCtrl();

    void OnDraw(CDC* pdc, const CRect& rcBounds, const CRect& rcInvalid) override;
    void DoPropExchange(CPropExchange* pPX) override;
    void OnResetState() override;
    DWORD GetControlFlags() override;

protected:
    ~CMorvellCtrl() override;

    DECLARE_OLECREATE_EX(CMorvellCtrl)
    DECLARE_OLETYPELIB(CMorvellCtrl)
    DECLARE_PROPPAGEIDS(CMorvellCtrl)
    DECLARE_OLECTLTYPE(CMorvellCtrl)

    DECLARE_MESSAGE_MAP()
    DECLARE_DISPATCH_MAP()
    DECLARE_EVENT_MAP()

public:
    // Dispatch identifiers of _DMorvell.
    enum {
        dispidGenerateRequest = 1L,
        dispidCheckSignature = 2L,
        dispidSignUTF8TextMsg = 3L,
        dispidDecryptMessage = 4L,
        dispidEncryptMessage = 5L,
        dispidEncryptMessageTwice = 6L,
        dispidGetCertificateByThumbprint = 7L,
        dispidGetMyCertificates = 8L,
        dispidShowCertificate = 9L,
        dispidShowMyCertificate = 10L,
        dispidInstallCertToStore = 11L,
        dispidSignFile = 12L,
        dispidRequestParser = 13L,
        dispidCertChecker = 14L,
        dispidCheckSignatureToDisk = 15L,
        dispidSaveTextToFile = 16L,
        dispidGetGOSTCryptProvName = 17L,
        dispidCertPrint = 18L,
        dispidIsXMLParser = 19L,
    };

    // Certificate lookup and listing (store/).
    BSTR GetCertificateByThumbprint(LPCTSTR ThumbPrint);
    BSTR GetMyCertificates();
    // Request generation (request/).
    BSTR GenerateRequest(LPCTSTR requestXML);

    // Signing and verification (signing/).
    BSTR CheckSignature(LPCTSTR SignedMessage);
    BSTR SignUTF8TextMsg(LPCTSTR message, LPCTSTR SignerThumbPrint, BOOL Detached);
    BSTR SignFile(LPCTSTR InputFile, LPCTSTR SignerThumbPrint);
    BSTR CheckSignatureToDisk(LPCTSTR SignedMessage, LPCTSTR FileName);
    VARIANT_BOOL SaveTextToFile(LPCTSTR text, LPCTSTR FileName);

    // Certificate viewing and installation with key binding (store/).
    void ShowCertificate(LPCTSTR Cert);
    void ShowMyCertificate(LPCTSTR ThumbPrint);
    VARIANT_BOOL InstallCertToStore(LPCTSTR Cert);

    // Provider discovery and the parser probe (store/).
    BSTR GetGOSTCryptProvName();
    VARIANT_BOOL IsXMLParser();

    // Encryption and decryption (envelope/).
    BSTR DecryptMessage(LPCTSTR message);
    BSTR EncryptMessage(LPCTSTR message, LPCTSTR Cert);
    BSTR EncryptMessageTwice(LPCTSTR message, LPCTSTR Cert1, LPCTSTR Cert2);

    // Request and certificate inspection (inspect/).
    BSTR RequestParser(LPCTSTR request);
    BSTR CertPrint(LPCTSTR Certificate);
    BSTR CertChecker(LPCTSTR Cert);
};
