// keys_pubkey.cpp — SubjectPublicKeyInfo to and from the provider's PUBLICKEYBLOB.
//
// The PUBLICKEYBLOB of a GOST R 34.10-2001 key carries the DER GostR3410-2001-PublicKeyParameters
// and then LE(x)‖LE(y): exactly the SPKI's parameters and the content of the OCTET STRING
// inside its BIT STRING, so no byte is reordered in either direction.
#include <cstring>
#include <string>
#include <string_view>

#include "sign_core.h"

namespace platform::crypt32 {

namespace {

constexpr size_t kBlobHeader = 16;  // BLOBHEADER, magic, bit length
constexpr size_t kKeyBytes = 64;

void PutLe32(uint8_t* p, DWORD v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
DWORD GetLe32(const uint8_t* p) {
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}

// SplitBlob: the parameters element and the 64 key bytes of a GOST PUBLICKEYBLOB.
bool SplitBlob(der::Bytes blob, der::Bytes* params, der::Bytes* key) {
    if (blob.size() < kBlobHeader || blob[0] != PUBLICKEYBLOB ||
        GetLe32(blob.data() + 8) != GR3410_2001_PUBLICKEY_MAGIC || GetLe32(blob.data() + 12) != 512)
        return false;
    der::Reader r(blob.subspan(kBlobHeader));
    der::Reader inner;
    if (!r.ReadElement(der::kSequence, &inner, params) || r.size() != kKeyBytes) return false;
    *key = r.bytes();
    return true;
}

// CurveOf: the curve named by GostR3410-2001-PublicKeyParameters, with each key-exchange
// set mapped to the signature set it is equal to (XchA is A, XchB is C). Empty when the
// parameters are absent or not that structure.
std::string CurveOf(const CRYPT_OBJID_BLOB& params) {
    if (params.cbData == 0 || params.pbData == nullptr) return {};
    der::Reader r(der::Bytes(params.pbData, params.cbData)), seq;
    der::Bytes oid;
    std::string text;
    if (!r.ReadElement(der::kSequence, &seq) || !seq.ReadOid(&oid) || !der::OidToText(oid, &text))
        return {};
    if (text == szOID_GostR3410_2001_CryptoPro_XchA_ParamSet) return szOID_GostR3410_2001_CryptoPro_A_ParamSet;
    if (text == szOID_GostR3410_2001_CryptoPro_XchB_ParamSet) return szOID_GostR3410_2001_CryptoPro_C_ParamSet;
    return text;
}

}  // namespace

}  // namespace platform::crypt32

using namespace platform::crypt32;
namespace der = platform::der;

extern "C" {

// The same key may be written with different parameters: a CA re-encodes the SPKI without
// the DEFAULT encryptionParamSet that a request listed, and a key-exchange parameter set names
// the same curve as its signature twin. So GOST keys compare by their 64 key bytes and their
// curve; other keys by algorithm and key bits.
DECLSPEC_EXPORT BOOL WINAPI CertComparePublicKeyInfo(DWORD dwCertEncodingType,
                                                     PCERT_PUBLIC_KEY_INFO pPublicKey1,
                                                     PCERT_PUBLIC_KEY_INFO pPublicKey2) {
    if (pPublicKey1 == nullptr || pPublicKey2 == nullptr) return FALSE;
    const char* o1 = pPublicKey1->Algorithm.pszObjId;
    const char* o2 = pPublicKey2->Algorithm.pszObjId;
    if (o1 == nullptr || o2 == nullptr) return FALSE;
    const bool gost = IsGostPublicKeyOid(o1) && IsGostPublicKeyOid(o2);
    if (!gost && std::strcmp(o1, o2) != 0) return FALSE;
    const CRYPT_BIT_BLOB& k1 = pPublicKey1->PublicKey;
    const CRYPT_BIT_BLOB& k2 = pPublicKey2->PublicKey;
    if (k1.cbData != k2.cbData || k1.cUnusedBits != k2.cUnusedBits) return FALSE;
    if (k1.cbData && (k1.pbData == nullptr || k2.pbData == nullptr ||
                      std::memcmp(k1.pbData, k2.pbData, k1.cbData) != 0))
        return FALSE;
    if (!gost) return TRUE;
    // Parameters inherited from the issuer (absent) name no curve to compare.
    std::string c1 = CurveOf(pPublicKey1->Algorithm.Parameters);
    std::string c2 = CurveOf(pPublicKey2->Algorithm.Parameters);
    return c1.empty() || c2.empty() || c1 == c2;
}

DECLSPEC_EXPORT BOOL WINAPI CryptExportPublicKeyInfoEx(HCRYPTPROV hCryptProv, DWORD dwKeySpec,
                                                       DWORD dwCertEncodingType,
                                                       LPSTR pszPublicKeyObjId, DWORD dwFlags,
                                                       void* pvAuxInfo,
                                                       PCERT_PUBLIC_KEY_INFO pInfo,
                                                       DWORD* pcbInfo) {
    if (pcbInfo == nullptr || (dwCertEncodingType & X509_ASN_ENCODING) == 0 || dwFlags != 0 ||
        pvAuxInfo != nullptr)
        return FailWith(E_INVALIDARG);
    std::string_view oid = pszPublicKeyObjId ? pszPublicKeyObjId : kOidGostR3410El;
    if (!IsGostPublicKeyOid(oid)) return FailWith(CRYPT_E_UNKNOWN_ALGO);

    HCRYPTKEY key = 0;
    // Key spec 0 names the container's own key pair: the exchange pair when it has
    // one, else the signature pair — a request description that names no key spec
    // still exports the key it generated.
    if (dwKeySpec == 0) {
        if (!CryptGetUserKey(hCryptProv, AT_KEYEXCHANGE, &key) &&
            !CryptGetUserKey(hCryptProv, AT_SIGNATURE, &key))
            return FALSE;
    } else if (!CryptGetUserKey(hCryptProv, dwKeySpec, &key)) {
        return FALSE;
    }
    DWORD size = 0;
    std::vector<uint8_t> blob;
    BOOL ok = CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size);
    if (ok) {
        blob.resize(size);
        ok = CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size);
        blob.resize(size);
    }
    DWORD err = ok ? 0 : GetLastError();
    CryptDestroyKey(key);
    if (!ok) return FailWith(err);

    der::Bytes params, bits;
    if (!SplitBlob(blob, &params, &bits)) return FailWith(NTE_BAD_KEY);
    // subjectPublicKey BIT STRING wraps GostR3410-2001-PublicKey ::= OCTET STRING (SIZE (64))
    uint8_t octets[2 + kKeyBytes] = {0x04, 0x40};
    std::memcpy(octets + 2, bits.data(), kKeyBytes);

    // One block: the structure, then the OID text, the parameters and the key bits.
    const size_t need = sizeof(CERT_PUBLIC_KEY_INFO) + oid.size() + 1 + params.size() + sizeof octets;
    if (pInfo == nullptr || *pcbInfo < need) {
        *pcbInfo = static_cast<DWORD>(need);
        return pInfo == nullptr ? TRUE : FailWith(ERROR_MORE_DATA);
    }
    auto* base = reinterpret_cast<uint8_t*>(pInfo);
    uint8_t* p = base + sizeof(CERT_PUBLIC_KEY_INFO);
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->Algorithm.pszObjId = reinterpret_cast<LPSTR>(p);
    std::memcpy(p, oid.data(), oid.size());
    p[oid.size()] = 0;
    p += oid.size() + 1;
    pInfo->Algorithm.Parameters.pbData = p;
    pInfo->Algorithm.Parameters.cbData = static_cast<DWORD>(params.size());
    std::memcpy(p, params.data(), params.size());
    p += params.size();
    pInfo->PublicKey.pbData = p;
    pInfo->PublicKey.cbData = sizeof octets;
    pInfo->PublicKey.cUnusedBits = 0;
    std::memcpy(p, octets, sizeof octets);
    *pcbInfo = static_cast<DWORD>(need);
    return TRUE;
}

DECLSPEC_EXPORT BOOL WINAPI CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec,
                                                     DWORD dwCertEncodingType,
                                                     PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo) {
    return CryptExportPublicKeyInfoEx(hCryptProv, dwKeySpec, dwCertEncodingType, nullptr, 0,
                                      nullptr, pInfo, pcbInfo);
}

DECLSPEC_EXPORT BOOL WINAPI CryptImportPublicKeyInfoEx(HCRYPTPROV hCryptProv,
                                                       DWORD dwCertEncodingType,
                                                       PCERT_PUBLIC_KEY_INFO pInfo,
                                                       ALG_ID aiKeyAlg, DWORD dwFlags,
                                                       void* pvAuxInfo, HCRYPTKEY* phKey) {
    if (pInfo == nullptr || phKey == nullptr || (dwCertEncodingType & X509_ASN_ENCODING) == 0 ||
        dwFlags != 0 || pvAuxInfo != nullptr)
        return FailWith(E_INVALIDARG);
    if (aiKeyAlg == 0) aiKeyAlg = CALG_GR3410EL;
    if (aiKeyAlg != CALG_GR3410EL && aiKeyAlg != CALG_DH_EL_SF) return FailWith(NTE_BAD_ALGID);
    if (pInfo->Algorithm.pszObjId == nullptr || !IsGostPublicKeyOid(pInfo->Algorithm.pszObjId))
        return FailWith(CRYPT_E_UNKNOWN_ALGO);
    const CRYPT_OBJID_BLOB& pb = pInfo->Algorithm.Parameters;
    const CRYPT_BIT_BLOB& kb = pInfo->PublicKey;
    if ((pb.cbData && !pb.pbData) || (kb.cbData && !kb.pbData)) return FailWith(E_INVALIDARG);

    // Parameters: one SEQUENCE (absent or NULL parameters, "inherited from the issuer", name no
    // curve and cannot be imported).
    der::Bytes params(pb.pbData, pb.cbData);
    der::Reader pr(params), inner;
    if (!pr.ReadElement(der::kSequence, &inner) || !pr.empty()) return FailWith(CRYPT_E_ASN1_BADTAG);
    // Key: the BIT STRING holds OCTET STRING (SIZE (64)).
    der::Reader kr(der::Bytes(kb.pbData, kb.cbData));
    der::Bytes key;
    if (kb.cUnusedBits != 0 || !kr.ReadOctetString(&key) || !kr.empty())
        return FailWith(CRYPT_E_ASN1_BADTAG);
    if (key.size() != kKeyBytes) return FailWith(CRYPT_E_ASN1_CORRUPT);

    std::vector<uint8_t> blob(kBlobHeader);
    blob[0] = PUBLICKEYBLOB;
    blob[1] = CUR_BLOB_VERSION;
    PutLe32(&blob[4], aiKeyAlg);
    PutLe32(&blob[8], GR3410_2001_PUBLICKEY_MAGIC);
    PutLe32(&blob[12], 512);
    blob.insert(blob.end(), params.begin(), params.end());
    blob.insert(blob.end(), key.begin(), key.end());
    return CryptImportKey(hCryptProv, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, phKey);
}

DECLSPEC_EXPORT BOOL WINAPI CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv,
                                                     DWORD dwCertEncodingType,
                                                     PCERT_PUBLIC_KEY_INFO pInfo,
                                                     HCRYPTKEY* phKey) {
    return CryptImportPublicKeyInfoEx(hCryptProv, dwCertEncodingType, pInfo, 0, 0, nullptr, phKey);
}

}  // extern "C"
