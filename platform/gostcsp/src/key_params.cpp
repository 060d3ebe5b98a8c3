// key_params.cpp — the provider's public key parameters (DER) for 2001 and 2012 keys, the key
// algorithms of blobs and of CryptGenKey, public key blobs, and container keys as handles.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "der.h"
#include "provider.h"

namespace gostcsp {

namespace der = platform::der;

// ---- Public key parameters (DER) -----------------------------------------------------------
//   GostR3410-2001-PublicKeyParameters ::= SEQUENCE {
//       publicKeyParamSet  OBJECT IDENTIFIER,
//       digestParamSet     OBJECT IDENTIFIER,
//       encryptionParamSet OBJECT IDENTIFIER OPTIONAL }

const uint8_t kDigestParamSet[] = {0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};      // 30.1
const uint8_t kDigestParamSetTest[] = {0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x00};  // 30.0
const uint8_t kEncryptionParamPrefix[] = {0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f};     // 31.x

// ---- 2001 and 2012 keys ---------------------------------------------------------------------
//   GostR3410-2012-PublicKeyParameters ::= SEQUENCE {
//       publicKeyParamSet OBJECT IDENTIFIER,
//       digestParamSet    OBJECT IDENTIFIER OPTIONAL }
const uint8_t kStreebog256[] = {0x2a, 0x85, 0x03, 0x07,
                                0x01, 0x01, 0x02, 0x02};  // 1.2.643.7.1.1.2.2
const uint8_t kStreebog512[] = {0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};  // .2.3

namespace {

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}
bool IsCryptoProSet(const Curve& c) { return StartsWith(c.oid, "1.2.643.2.2."); }
bool IsTc26Set(const Curve& c) { return StartsWith(c.oid, "1.2.643.7.1.2.1."); }

}  // namespace

// CurveFits: a key of that algorithm and size may be on `c` — a 2001 key on the CryptoPro
// sets, a 256-bit 2012 key on those (but the test set) and TC26-256 A–D, a 512-bit one on
// TC26-512 A–C.
bool CurveFits(const Curve& c, bool gost2012, size_t size) {
    if (!gost2012) return IsCryptoProSet(c) && c.size == 32;
    if (c.size != size) return false;
    return IsTc26Set(c) || (IsCryptoProSet(c) && std::strcmp(c.oid, "1.2.643.2.2.35.0") != 0);
}

namespace {

// The digest parameter RFC 9215 writes for a 2012 key on `c`, or null where it writes none.
const uint8_t* DigestParamOf(const Curve& c) {
    if (IsCryptoProSet(c)) return kStreebog256;
    if (std::strcmp(c.oid, "1.2.643.7.1.2.1.2.1") == 0 ||
        std::strcmp(c.oid, "1.2.643.7.1.2.1.2.2") == 0)
        return kStreebog512;
    return nullptr;
}

}  // namespace

std::vector<uint8_t> EncodeParams(const Curve& curve, bool gost2012) {
    const size_t oid_len = std::min<size_t>(curve.oid_der_len, sizeof curve.oid_der);
    der::Writer w;
    w.Begin(der::kSequence);
    w.AddElement(der::kOid, der::Bytes(curve.oid_der, oid_len));
    if (!gost2012)
        w.AddElement(der::kOid, kDigestParamSet);
    else if (const uint8_t* digest = DigestParamOf(curve))
        w.AddElement(der::kOid, der::Bytes(digest, sizeof kStreebog256));
    w.End();
    std::vector<uint8_t> der;
    // A growing writer fails only when memory does; the caller then sees no parameters.
    if (!w.Finish(&der)) der.clear();
    return der;
}

namespace {

bool SameOid(der::Bytes oid, der::Bytes want) {
    return oid.size() == want.size() && std::memcmp(oid.data(), want.data(), want.size()) == 0;
}

}  // namespace

// DecodeParams: the parameters of a key of that algorithm and size at the start of
// p[0..size); sets the curve and the length used. Every OID taken here is a few bytes long,
// so a long-form length (128 bytes and more) never gets past the comparisons.
bool DecodeParams(const uint8_t* p, size_t size, bool gost2012, size_t key_size,
                  const Curve** curve, size_t* used) {
    der::Reader in(p, size), seq;
    der::Bytes element, oid;
    //   publicKeyParamSet
    if (!in.ReadElement(der::kSequence, &seq, &element) || !seq.ReadOid(&oid) ||
        !(*curve = CurveByOid(oid.data(), oid.size())) || !CurveFits(**curve, gost2012, key_size))
        return false;
    if (gost2012) {
        //   digestParamSet OPTIONAL: the Streebog of the key's size
        const der::Bytes want(key_size == 64 ? kStreebog512 : kStreebog256, sizeof kStreebog256);
        if (!seq.empty() && (!seq.ReadOid(&oid) || !SameOid(oid, want))) return false;
    } else {
        //   digestParamSet
        if (!seq.ReadOid(&oid) ||
            !(SameOid(oid, kDigestParamSet) || SameOid(oid, kDigestParamSetTest)))
            return false;
        //   encryptionParamSet OPTIONAL
        if (!seq.empty() && (!seq.ReadOid(&oid) || oid.size() != 7 ||
                             std::memcmp(oid.data(), kEncryptionParamPrefix, 6) != 0 || oid[6] > 4))
            return false;
    }
    if (!seq.empty()) return false;
    *used = element.size();
    return true;
}

bool ClassifyKeyAlg(ALG_ID alg, KeyAlg* out) {
    switch (alg) {
        case CALG_GR3410EL:
            *out = {false, 32, AT_SIGNATURE};
            return true;
        case CALG_DH_EL_SF:
            *out = {false, 32, AT_KEYEXCHANGE};
            return true;
        case CALG_DH_EL_EPHEM:
            *out = {false, 32, 0};
            return true;
        case CALG_GR3410_12_256:
            *out = {true, 32, AT_SIGNATURE};
            return true;
        case CALG_DH_GR3410_12_256_SF:
            *out = {true, 32, AT_KEYEXCHANGE};
            return true;
        case CALG_DH_GR3410_12_256_EPHEM:
            *out = {true, 32, 0};
            return true;
        case CALG_GR3410_12_512:
            *out = {true, 64, AT_SIGNATURE};
            return true;
        case CALG_DH_GR3410_12_512_SF:
            *out = {true, 64, AT_KEYEXCHANGE};
            return true;
        case CALG_DH_GR3410_12_512_EPHEM:
            *out = {true, 64, 0};
            return true;
        default:
            return false;
    }
}

// AlgOf: the algorithm of a key of that kind (spec 0: an ephemeral key).
ALG_ID AlgOf(DWORD spec, bool gost2012, size_t size) {
    if (!gost2012)
        return spec == AT_KEYEXCHANGE ? CALG_DH_EL_SF
               : spec == AT_SIGNATURE ? CALG_GR3410EL
                                      : CALG_DH_EL_EPHEM;
    if (size == 64)
        return spec == AT_KEYEXCHANGE ? CALG_DH_GR3410_12_512_SF
               : spec == AT_SIGNATURE ? CALG_GR3410_12_512
                                      : CALG_DH_GR3410_12_512_EPHEM;
    return spec == AT_KEYEXCHANGE ? CALG_DH_GR3410_12_256_SF
           : spec == AT_SIGNATURE ? CALG_GR3410_12_256
                                  : CALG_DH_GR3410_12_256_EPHEM;
}

// HashAlgOf: the hash a signature by a key of that kind takes.
ALG_ID HashAlgOf(bool gost2012, size_t size) {
    if (!gost2012) return CALG_GR3411;
    return size == 64 ? CALG_GR3411_2012_512 : CALG_GR3411_2012_256;
}

std::vector<uint8_t> PublicKeyBlob(const Key& key) {
    return gostblob::Build(key.alg, key.params, gostblob::Bytes(key.pub, 2 * key.size()));
}

std::shared_ptr<Key> KeyFromStore(const std::shared_ptr<Context>& context,
                                  const StoredKey& stored) {
    const Curve* curve = CurveByOidText(stored.paramset);
    if (!curve || stored.pub_size != 2 * curve->size ||
        !CurveFits(*curve, stored.gost2012, curve->size)) {
        SetLastError(DWORD(NTE_BAD_KEYSET));
        return nullptr;
    }
    auto key = std::make_shared<Key>();
    key->context = context;
    key->kind = KeyKind::kContainer;
    key->spec = stored.spec;
    key->gost2012 = stored.gost2012;
    key->alg = AlgOf(stored.spec, stored.gost2012, curve->size);
    key->curve = curve;
    key->params = EncodeParams(*curve, stored.gost2012);
    std::memcpy(key->pub, stored.pub, stored.pub_size);
    return key;
}

BOOL AddKeyHandle(std::shared_ptr<Key> key, HCRYPTKEY* out) {
    ULONG_PTR h = Keys().Add(std::move(key));
    if (h == 0) return Fail(NTE_NO_MEMORY);
    *out = h;
    return TRUE;
}

// DerLength: the length of the DER element at p (a certificate) from its own header, or 0 when
// the header is not a definite-length SEQUENCE of a sane size. KP_CERTIFICATE hands over no
// length, so each step reads only the bytes the ones before it announce (five at most).
size_t DerLength(const uint8_t* p) {
    der::Reader head(p, 2);
    uint8_t tag, first;
    if (!head.ReadU8(&tag) || tag != 0x30 || !head.ReadU8(&first)) return 0;
    if (first < 0x80) return 2 + first;
    const size_t count = first & 0x7f;
    if (count == 0 || count > 3) return 0;
    der::Reader digits(p + 2, count);
    size_t length = 0;
    for (uint8_t b; digits.ReadU8(&b);) length = (length << 8) | b;
    if (length < 0x80) return 0;  // not minimal: not DER
    return 2 + count + length;
}

}  // namespace gostcsp
