// Signing.h — signing, co-signing and verification of CMS SignedData, and saving to disk.
#pragma once

#include <afx.h>
#include <wincrypt.h>

#include <vector>

// SignedMessageDescription: the signer and message descriptions every signature is made with:
// hash algorithm "1.2.643.2.2.4" without parameters, no attributes, the signer's certificate,
// no CRLs. The descriptions point into the certificate context and each other: keep the
// object where it is while they are used.
struct SignedMessageDescription {
    CMSG_SIGNER_ENCODE_INFO signer;
    CERT_BLOB certificate;
    CMSG_SIGNED_ENCODE_INFO message;
};

// BuildSignerInfo: fills `d` for the signer certificate, its provider handle and key spec.
void BuildSignerInfo(PCCERT_CONTEXT cert, HCRYPTPROV prov, DWORD keySpec,
                     SignedMessageDescription* d);

// SignNewMessage: a new signed message carrying `data`, as Base64 text, or "" after a failure
// (with its message box). `encodeFailedMessage` is shown when only the Base64 step fails.
// With `script_text`, the text is written there instead (null after a failure) as the string
// for the script, and "" is returned: a message of megabytes is not copied out of a CString.
CString SignNewMessage(PCCERT_CONTEXT cert, const BYTE* data, DWORD size,
                       LPCTSTR encodeFailedMessage, BSTR* script_text = nullptr);

// SignFileNew / AddSignerToMessage: the two cases of file signing.
CString SignFileNew(PCCERT_CONTEXT cert, const BYTE* data, DWORD size);
CString AddSignerToMessage(PCCERT_CONTEXT cert, const BYTE* message, DWORD size);

// GetSignerCount: the signer count of a decoded message, 0 when it cannot be read.
DWORD GetSignerCount(HCRYPTMSG msg);

// VerifySignedMessage: checks every signer; on success `data` holds the signed data.
bool VerifySignedMessage(const BYTE* message, DWORD size, std::vector<BYTE>* data);

// CollectSignerCertificates: the Base64 texts of the signers' certificates found in the
// message, in signer order; shows a message for each signer whose certificate is missing.
std::vector<CString> CollectSignerCertificates(const BYTE* message, DWORD size);

// SignResReport: the verification report.
CString SignResReport(const CString& verdict, const CString& content,
                      const std::vector<CString>& signerCerts);

// MakeParentDirectory: creates the directory before the name's last backslash (one level).
void MakeParentDirectory(const CString& fileName);
