// keys_pubkey.cpp — SubjectPublicKeyInfo to and from the provider's PUBLICKEYBLOB.
//
// The PUBLICKEYBLOB of a GOST R 34.10-2001 or -2012 key carries the DER
// GostR3410-…-PublicKeyParameters and then LE(x)‖LE(y): exactly the SPKI's parameters and the
// content of the OCTET STRING inside its BIT STRING, so no byte is reordered either way. The
// blob's aiKeyAlg and bit length say the kind, the kind says the SPKI's key OID.
#include <cstring>
#include <string>
#include <string_view>

#include "gostblob.h"
#include "sign_core.h"

namespace platform::crypt32 {

namespace {

// SplitBlob: the table row (by aiKeyAlg, whose key length must be the blob's), the parameters
// element and the key bytes of a GOST PUBLICKEYBLOB.
bool SplitBlob(der::Bytes blob, const GostAlgorithm** row, der::Bytes* params, der::Bytes* key) {
    gostblob::PublicKey parts;
    if (!gostblob::Split(blob, &parts)) return false;
    *row = GostAlgorithmByKeyAlg(parts.alg);
    if (*row == nullptr || parts.key.size() != (*row)->key_size) return false;
    *params = parts.params;
    *key = parts.key;
    return true;
}

// CurveOf: the curve named by GostR3410-2001/2012-PublicKeyParameters, each set mapped to the
// set that names its curve (XchA and TC26-256-B are CryptoPro-A). Empty when the parameters
// are absent or not that structure; an unknown set is its own curve.
std::string CurveOf(const CRYPT_OBJID_BLOB& params) {
    if (params.cbData == 0 || params.pbData == nullptr) return {};
    der::Reader r(der::Bytes(params.pbData, params.cbData)), seq;
    der::Bytes oid;
    std::string text;
    if (!r.ReadElement(der::kSequence, &seq) || !seq.ReadOid(&oid) || !der::OidToText(oid, &text))
        return {};
    const GostParamSet* set = GostParamSetByOid(text);
    return set ? set->curve : text;
}

}  // namespace

}  // namespace platform::crypt32

using namespace platform::crypt32;
namespace der = platform::der;

extern "C" {

// The same key may be written with different parameters: a CA re-encodes the SPKI without
// the DEFAULT encryptionParamSet that a request listed, and a key-exchange or TC26 parameter
// set names the same curve as its CryptoPro twin. So GOST keys of one kind (2001, 2012-256,
// 2012-512) compare by their key bytes and their curve; other keys by algorithm and key bits.
DECLSPEC_EXPORT BOOL WINAPI CertComparePublicKeyInfo(DWORD dwCertEncodingType,
                                                     PCERT_PUBLIC_KEY_INFO pPublicKey1,
                                                     PCERT_PUBLIC_KEY_INFO pPublicKey2) {
    if (pPublicKey1 == nullptr || pPublicKey2 == nullptr) return FALSE;
    const char* o1 = pPublicKey1->Algorithm.pszObjId;
    const char* o2 = pPublicKey2->Algorithm.pszObjId;
    if (o1 == nullptr || o2 == nullptr) return FALSE;
    const GostAlgorithm* g1 = GostAlgorithmByKeyOid(o1);
    const GostAlgorithm* g2 = GostAlgorithmByKeyOid(o2);
    const bool gost = g1 && g2;
    if (gost ? g1 != g2 : std::strcmp(o1, o2) != 0) return FALSE;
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
                                                       void* pvAuxInfo, PCERT_PUBLIC_KEY_INFO pInfo,
                                                       DWORD* pcbInfo) {
    if (pcbInfo == nullptr || (dwCertEncodingType & X509_ASN_ENCODING) == 0 || dwFlags != 0 ||
        pvAuxInfo != nullptr)
        return Fail(E_INVALIDARG);
    // An identifier asked for must name a GOST key; the key's kind must be the identifier's.
    if (pszPublicKeyObjId && GostAlgorithmByKeyOid(pszPublicKeyObjId) == nullptr)
        return Fail(CRYPT_E_UNKNOWN_ALGO);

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
    if (!ok) return Fail(err);

    const GostAlgorithm* row = nullptr;
    der::Bytes params, bits;
    if (!SplitBlob(blob, &row, &params, &bits)) return Fail(NTE_BAD_KEY);
    // A 2001 key is written 1.2.643.2.2.19 unless .98 is asked for, as before.
    std::string_view oid = pszPublicKeyObjId ? pszPublicKeyObjId : row->key_oids[0];
    if (GostAlgorithmByKeyOid(oid) != row) return Fail(NTE_BAD_ALGID);
    // subjectPublicKey BIT STRING wraps GostR3410-PublicKey ::= OCTET STRING (SIZE (64 | 128)):
    // 04 40 or 04 81 80.
    std::vector<uint8_t> octets = {0x04};
    if (bits.size() >= 0x80) octets.push_back(0x81);
    octets.push_back(static_cast<uint8_t>(bits.size()));
    octets.insert(octets.end(), bits.begin(), bits.end());

    // One block: the structure, then the OID text, the parameters and the key bits.
    const size_t need =
        sizeof(CERT_PUBLIC_KEY_INFO) + oid.size() + 1 + params.size() + octets.size();
    if (pInfo == nullptr || *pcbInfo < need) {
        *pcbInfo = static_cast<DWORD>(need);
        return pInfo == nullptr ? TRUE : Fail(ERROR_MORE_DATA);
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
    pInfo->PublicKey.cbData = static_cast<DWORD>(octets.size());
    pInfo->PublicKey.cUnusedBits = 0;
    std::memcpy(p, octets.data(), octets.size());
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
                                                       PCERT_PUBLIC_KEY_INFO pInfo, ALG_ID aiKeyAlg,
                                                       DWORD dwFlags, void* pvAuxInfo,
                                                       HCRYPTKEY* phKey) {
    if (pInfo == nullptr || phKey == nullptr || (dwCertEncodingType & X509_ASN_ENCODING) == 0 ||
        dwFlags != 0 || pvAuxInfo != nullptr)
        return Fail(E_INVALIDARG);
    // aiKeyAlg 0 takes the SPKI's kind's signature algorithm; one given must be a signature or
    // exchange algorithm of that kind.
    const GostAlgorithm* asked = nullptr;
    if (aiKeyAlg != 0) {
        asked = GostAlgorithmByKeyAlg(aiKeyAlg);
        if (asked == nullptr || aiKeyAlg == asked->ephemeral_key_alg) return Fail(NTE_BAD_ALGID);
    }
    const GostAlgorithm* row =
        pInfo->Algorithm.pszObjId ? GostAlgorithmByKeyOid(pInfo->Algorithm.pszObjId) : nullptr;
    if (row == nullptr) return Fail(CRYPT_E_UNKNOWN_ALGO);
    if (asked != nullptr && asked != row) return Fail(NTE_BAD_ALGID);
    if (aiKeyAlg == 0) aiKeyAlg = row->signature_key_alg;
    const CRYPT_OBJID_BLOB& pb = pInfo->Algorithm.Parameters;
    const CRYPT_BIT_BLOB& kb = pInfo->PublicKey;
    if ((pb.cbData && !pb.pbData) || (kb.cbData && !kb.pbData)) return Fail(E_INVALIDARG);

    // Parameters: one SEQUENCE (absent or NULL parameters, "inherited from the issuer", name no
    // curve and cannot be imported).
    der::Bytes params(pb.pbData, pb.cbData);
    der::Reader pr(params), inner;
    if (!pr.ReadElement(der::kSequence, &inner) || !pr.empty()) return Fail(CRYPT_E_ASN1_BADTAG);
    // Key: the BIT STRING holds OCTET STRING (SIZE (64)), 128 for a 512-bit key.
    der::Reader kr(der::Bytes(kb.pbData, kb.cbData));
    der::Bytes key;
    if (kb.cUnusedBits != 0 || !kr.ReadOctetString(&key) || !kr.empty())
        return Fail(CRYPT_E_ASN1_BADTAG);
    if (key.size() != row->key_size) return Fail(CRYPT_E_ASN1_CORRUPT);

    const std::vector<uint8_t> blob = platform::gostblob::Build(aiKeyAlg, params, key);
    return CryptImportKey(hCryptProv, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, phKey);
}

DECLSPEC_EXPORT BOOL WINAPI CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv,
                                                     DWORD dwCertEncodingType,
                                                     PCERT_PUBLIC_KEY_INFO pInfo,
                                                     HCRYPTKEY* phKey) {
    return CryptImportPublicKeyInfoEx(hCryptProv, dwCertEncodingType, pInfo, 0, 0, nullptr, phKey);
}

}  // extern "C"
