// crl_encode.cpp — tbsCertList from a CRL_INFO, so that CryptSignAndEncodeCertificate signs
// X509_CERT_CRL_TO_BE_SIGNED.
#include <algorithm>

#include "sign_core.h"
#include "wincrypt_format.h"

namespace platform::crypt32 {
namespace {

der::Bytes BlobBytes(const CRYPTOAPI_BLOB& b) {
    return b.cbData && b.pbData ? der::Bytes(b.pbData, b.cbData) : der::Bytes();
}

bool ValidBlob(const CRYPTOAPI_BLOB& b) { return b.cbData == 0 || b.pbData != nullptr; }

// AddExtensions: SEQUENCE OF Extension
//   Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
bool AddExtensions(der::Writer* w, DWORD count, const CERT_EXTENSION* list) {
    if (count && list == nullptr) return false;
    w->Begin(der::kSequence);
    for (DWORD i = 0; i < count; ++i) {
        const CERT_EXTENSION& e = list[i];
        if (e.pszObjId == nullptr || !ValidBlob(e.Value)) return false;
        w->Begin(der::kSequence);
        w->AddOid(e.pszObjId);
        if (e.fCritical) w->AddBoolean(true);
        w->AddOctetString(BlobBytes(e.Value));
        w->End();
    }
    w->End();
    return true;
}

// TBSCertList ::= SEQUENCE {
//     version              Version OPTIONAL,  -- v2 when present
//     signature            AlgorithmIdentifier,
//     issuer               Name,
//     thisUpdate           Time,
//     nextUpdate           Time OPTIONAL,
//     revokedCertificates  SEQUENCE OF SEQUENCE {
//         userCertificate     CertificateSerialNumber,
//         revocationDate      Time,
//         crlEntryExtensions  Extensions OPTIONAL } OPTIONAL,
//     crlExtensions        [0] EXPLICIT Extensions OPTIONAL }
DWORD EncodeCrlToBeSigned(const void* crl_info, std::vector<uint8_t>* out) {
    const auto* info = static_cast<const CRL_INFO*>(crl_info);
    const DWORD kBad = static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
    const DWORD kInvalid = static_cast<DWORD>(E_INVALIDARG);
    if (info == nullptr || info->dwVersion > CRL_V2 || !ValidBlob(info->Issuer) ||
        info->SignatureAlgorithm.pszObjId == nullptr ||
        !ValidBlob(info->SignatureAlgorithm.Parameters) ||
        (info->cCRLEntry && info->rgCRLEntry == nullptr) ||
        (info->cExtension && info->rgExtension == nullptr))
        return kInvalid;
    // Extensions need v2.
    if (info->dwVersion == CRL_V1 && info->cExtension) return kBad;
    {
        der::Reader r(BlobBytes(info->Issuer)), inner;
        if (!r.ReadElement(der::kSequence, &inner) || !r.empty()) return kBad;
    }

    der::Writer w;
    w.Begin(der::kSequence);
    //     version
    if (info->dwVersion == CRL_V2) w.AddUint64(CRL_V2);
    //     signature (a GOST one as its row writes it, matching the outer identifier)
    if (!AddX509SignatureAlgorithm(&w, info->SignatureAlgorithm.pszObjId)) {
        der::Bytes params = BlobBytes(info->SignatureAlgorithm.Parameters);
        der::Reader pr(params);
        if (!params.empty() && (!pr.SkipElement() || !pr.empty())) return kBad;
        AddAlgorithmIdentifier(&w, info->SignatureAlgorithm.pszObjId, params, false);
    }
    //     issuer
    w.AddRaw(BlobBytes(info->Issuer));
    //     thisUpdate, nextUpdate
    w.AddTime(info->ThisUpdate);
    if (info->NextUpdate.dwLowDateTime || info->NextUpdate.dwHighDateTime)
        w.AddTime(info->NextUpdate);
    //     revokedCertificates (left out when empty)
    if (info->cCRLEntry) {
        w.Begin(der::kSequence);
        for (DWORD i = 0; i < info->cCRLEntry; ++i) {
            const CRL_ENTRY& e = info->rgCRLEntry[i];
            if (!ValidBlob(e.SerialNumber) || e.SerialNumber.cbData == 0) return kInvalid;
            w.Begin(der::kSequence);
            // The entry keeps the serial least significant byte first.
            std::vector<uint8_t> serial(e.SerialNumber.pbData,
                                        e.SerialNumber.pbData + e.SerialNumber.cbData);
            std::reverse(serial.begin(), serial.end());
            w.AddIntegerBytes(serial);
            w.AddTime(e.RevocationDate);
            if (e.cExtension && !AddExtensions(&w, e.cExtension, e.rgExtension)) return kInvalid;
            w.End();
        }
        w.End();
    }
    //     crlExtensions [0] EXPLICIT
    if (info->cExtension) {
        w.Begin(der::ContextTag(0, true));
        if (!AddExtensions(&w, info->cExtension, info->rgExtension)) return kInvalid;
        w.End();
    }
    w.End();
    return w.Finish(out) ? ERROR_SUCCESS : kBad;
}

ToBeSignedRegistration g_crl_tbs(X509_CERT_CRL_TO_BE_SIGNED, &EncodeCrlToBeSigned);

}  // namespace
}  // namespace platform::crypt32
