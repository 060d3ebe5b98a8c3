// CertRequest.cpp — the request model: subject texts and the extension lists.
#include "CertRequest.h"

bool CCertRequest::SetSubjectValue(const CString& oid, const CString& text) {
    for (const RDN_NAME& rdn : RdnNameTable) {
        if (oid == CString(rdn.pszObjId)) {
            m_Subject[rdn.nModelIndex] = text;
            return true;
        }
    }
    return false;
}

std::vector<CString> CCertRequest::GetSubjectValues() const {
    return std::vector<CString>(m_Subject, m_Subject + RDN_COUNT);
}

// The three lists follow one rule: the first entry makes the list count as an extension,
// later entries are appended only when no equal one is there.
void CCertRequest::AddKeyUsage(DWORD value) {
    std::vector<DWORD>& list = m_Extensions.m_KeyUsage;
    if (list.empty()) {
        ++m_ExtensionCount;
    } else {
        for (DWORD v : list)
            if (v == value) return;
    }
    list.push_back(value);
}

void CCertRequest::AddEnhKeyUsage(const CString& oid) {
    std::vector<CString>& list = m_Extensions.m_EnhKeyUsage;
    if (list.empty()) {
        ++m_ExtensionCount;
    } else {
        for (const CString& v : list)
            if (v == oid) return;
    }
    list.push_back(oid);
}

void CCertRequest::AddAltName(DWORD kind, const CString& name) {
    std::vector<ALT_NAME>& list = m_Extensions.m_AltNames;
    if (list.empty()) {
        ++m_ExtensionCount;
    } else {
        for (const ALT_NAME& v : list)
            if (v.dwKind == kind && v.strName == name) return;
    }
    list.push_back(ALT_NAME{kind, name});
}
