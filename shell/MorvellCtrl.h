// MorvellCtrl.h — the Morvell control: its dispatch interface _DMorvell and the handlers.
//
// Every handler acquires what it needs and releases it before returning. The one thing the
// control keeps between calls is the text of why the last CAdES method (ids 20-26) failed on
// this object, for GetLastErrorMessage: those methods show no message box. Handlers live in
// the folders of their subsystems.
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
        dispidSignCades = 20L,
        dispidSignHash = 21L,
        dispidCoSignCades = 22L,
        dispidCoSignHash = 23L,
        dispidSignBatch = 24L,
        dispidEnhanceSignature = 25L,
        dispidCheckCadesSignature = 26L,
        dispidGetLastErrorMessage = 27L,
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

    // CAdES signing, co-signing, time stamps and verification (signing/Cades*.cpp). They show
    // no message box: a failure leaves its text for GetLastErrorMessage.
    BSTR SignCades(LPCTSTR message, LPCTSTR SignerThumbPrint, BOOL Detached, LPCTSTR TSAAddress);
    BSTR SignHash(LPCTSTR hash, LPCTSTR HashAlgorithm, LPCTSTR SignerThumbPrint,
                  LPCTSTR TSAAddress);
    BSTR CoSignCades(LPCTSTR SignedMessage, LPCTSTR message, LPCTSTR SignerThumbPrint,
                     LPCTSTR TSAAddress);
    BSTR CoSignHash(LPCTSTR SignedMessage, LPCTSTR hash, LPCTSTR HashAlgorithm,
                    LPCTSTR SignerThumbPrint, LPCTSTR TSAAddress);
    BSTR SignBatch(LPCTSTR items, LPCTSTR HashAlgorithm, LPCTSTR SignerThumbPrint, BOOL Detached,
                   LPCTSTR TSAAddress);
    BSTR EnhanceSignature(LPCTSTR SignedMessage, LPCTSTR TSAAddress);
    BSTR CheckCadesSignature(LPCTSTR SignedMessage, LPCTSTR message, LPCTSTR hash,
                             LPCTSTR HashAlgorithm);
    BSTR GetLastErrorMessage();

private:
    // CadesFinish: keeps `failure` ("" after a success) and returns `result`, or "" for null.
    BSTR CadesFinish(BSTR result, const CString& failure);
    CString m_lastErrorMessage;
};
