// CertRequest.h — request generation: the request model CCertRequest, the description
// reader, the subject and attribute encoders, and the steps GenerateRequest runs.
//
// GenerateRequest (GenerateRequest.cpp) loads the description into the XML parser, walks it
// into one CCertRequest (ReadRequestTree), then GenerateKeyAndRequest makes the key container
// and key pair and BuildSignedRequest puts the PKCS#10 request together and has it signed.
#pragma once

#include <afx.h>
#include <msxml2.h>
#include <wincrypt.h>
#include <wincrypt_encode.h>

#include <vector>

// The 22 subject attributes the system knows.
const int RDN_COUNT = 22;

// RDN_NAME: one row of RdnNameTable.
struct RDN_NAME {
    LPCSTR pszObjId;    // attribute OID
    LPCTSTR pszName;    // its name in the request report
    int nModelIndex;    // its place in CCertRequest::m_Subject
    DWORD dwValueType;  // CERT_RDN_… string type of the value
};

// RdnNameTable: the attributes in the order they appear in the encoded name.
extern const RDN_NAME RdnNameTable[RDN_COUNT];

// ALT_NAME: one subject alternative name: the platform's choice (CERT_ALT_NAME_…) and text.
struct ALT_NAME {
    DWORD dwKind;
    CString strName;
};

class CCertExtensions {
public:
    std::vector<CString> m_EnhKeyUsage;
    std::vector<DWORD> m_KeyUsage;
    std::vector<ALT_NAME> m_AltNames;
    BOOL m_EnhKeyUsageCritical = FALSE;
    BOOL m_KeyUsageCritical = FALSE;
    BOOL m_AltNameCritical = FALSE;
};

// CCertRequest: what one GenerateRequest call read from its description. Validates nothing;
// the steps that use a value check it. Lists never hold two equal entries, and
// m_ExtensionCount is the number of them that are not empty.
class CCertRequest {
public:
    CString m_Subject[RDN_COUNT];
    int m_ExtensionCount = 0;
    CCertExtensions m_Extensions;
    CString m_SignAlgorithm;
    int m_KeySpec = 0;
    CString m_ContainerName;
    int m_ProviderType = 0;
    int m_KeyFlags = 0;
    int m_AlgId = 0;

    // SetSubjectValue: stores `text` as the attribute whose OID equals `oid` exactly; false
    // (nothing stored) when the OID is not one of RdnNameTable's.
    bool SetSubjectValue(const CString& oid, const CString& text);
    // GetSubjectValues: copies of the 22 texts in model order.
    std::vector<CString> GetSubjectValues() const;
    void SetContainerName(const CString& name) { m_ContainerName = name; }
    CString GetContainerName() const { return m_ContainerName; }
    void SetSignAlgorithm(const CString& oid) { m_SignAlgorithm = oid; }
    CString GetSignAlgorithm() const { return m_SignAlgorithm; }
    void SetProvider(int type) { m_ProviderType = type; }

    void AddKeyUsage(DWORD value);
    void AddEnhKeyUsage(const CString& oid);
    void AddAltName(DWORD kind, const CString& name);

    // GenerateKeyAndRequest: creates the container m_ContainerName in the default provider of
    // m_ProviderType, generates the key pair and builds the signed request into `result`
    // (Base64). False, `result` unchanged, after a failure (its message shown).
    BOOL GenerateKeyAndRequest(CString& result);
    // BuildSignedRequest: subject, attributes and public key of the key m_KeySpec in `prov`,
    // signed by it; `result` the Base64 request. False after a failure.
    BOOL BuildSignedRequest(HCRYPTPROV prov, CString& result);
};

// ---- Reading the description (RequestReader.cpp) ------------------------------------------

// LoadRequestDescription: creates the parser document and loads `requestXML` into it; on
// success sets *document and *nodes (the document's children), which the caller releases.
// After a failure shows its message and returns false with nothing held.
bool LoadRequestDescription(LPCTSTR requestXML, IXMLDOMDocument** document,
                            IXMLDOMNodeList** nodes);
// ReadRequestTree: finds the Request elements under `nodes` and reads them into `request`.
void ReadRequestTree(IXMLDOMNodeList* nodes, CCertRequest& request);
// ReadRequestElement: reads the children of one Request element.
void ReadRequestElement(IXMLDOMNode* element, CCertRequest& request);
// ParseDecimal: optional white space, sign and decimal digits; 0 without digits; clamped to
// the 32-bit range.
int ParseDecimal(const CString& text);

// ---- Encoders (SubjectName.cpp, RequestAttributes.cpp) ---------------------------------------
// Each writes its DER into `buffer`, or with `buffer` NULL reports the size in *size.

// EncodeSubjectName: the Name of the 22 values (model order), in RdnNameTable order. Shows
// "Поле CN не заполнено!" and fails when the common name is empty.
BOOL EncodeSubjectName(const std::vector<CString>& values, BYTE* buffer, DWORD* size);
// EncodeOsVersion: the operating-system version as an IA5String.
BOOL EncodeOsVersion(BYTE* buffer, DWORD* size);
// EncodeCspInfo: the provider information of `prov` (key specifications, name, module
// signature resource).
BOOL EncodeCspInfo(HCRYPTPROV prov, BYTE* buffer, DWORD* size);
// EncodeExtensions: the extension request of `request` (an empty list when it has none).
BOOL EncodeExtensions(const CCertRequest& request, BYTE* buffer, DWORD* size);

// SignRequest: signs `info` with key `keySpec` of `prov` under `algorithm`; `result` the
// Base64 of the signed request. No message of its own.
BOOL SignRequest(HCRYPTPROV prov, DWORD keySpec, const CERT_REQUEST_INFO& info,
                 const CRYPT_ALGORITHM_IDENTIFIER& algorithm, CString& result);
