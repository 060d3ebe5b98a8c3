// msg_enveloped.cpp — CMS EnvelopedData with GOST key transport (RFC 4490, RFC 4357 types).
//
// The provider does every cryptographic step: the session key (CALG_G28147), the ephemeral
// key and VKO agreement key, the CryptoPro key wrap (SIMPLEBLOB) and CFB with key meshing; for
// the GOST R 34.12-2015 envelopes read here, KEG, KImp15 and CTR-ACPKM (with OMAC).
// This file only maps between the provider's blobs and the message's DER; no key material
// passes through it in the clear.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "gostblob.h"
#include "key_id.h"
#include "msg_enveloped.h"

namespace platform::crypt32 {

namespace {

constexpr char kOidGost28147[] = "1.2.643.2.2.21";
constexpr char kOidGostR3410_94[] = "1.2.643.2.2.20";  // the control's name for the cipher
constexpr char kOidCryptoProA[] = "1.2.643.2.2.31.1";
constexpr char kOidTc26Z[] = "1.2.643.7.1.2.5.1.1";
// GOST R 34.12-2015 envelopes: KExp15 key transport and their content ciphers.
constexpr char kOidKuznyechikKexp15[] = "1.2.643.7.1.1.7.2.1";
constexpr char kOidMagmaKexp15[] = "1.2.643.7.1.1.7.1.1";
constexpr char kOidKuznyechikCtrAcpkm[] = "1.2.643.7.1.1.5.2.1";
constexpr char kOidKuznyechikCtrAcpkmOmac[] = "1.2.643.7.1.1.5.2.2";
constexpr char kOidMagmaCtrAcpkm[] = "1.2.643.7.1.1.5.1.1";
constexpr char kOidMagmaCtrAcpkmOmac[] = "1.2.643.7.1.1.5.1.2";
constexpr char kOidAgreement256[] = "1.2.643.7.1.1.6.1";
constexpr char kOidAgreement512[] = "1.2.643.7.1.1.6.2";
constexpr char kOidContentMac[] = "1.2.643.7.1.0.6.1.1";  // the -omac forms' unprotected MAC
constexpr size_t kKexp15UkmBytes = 32;
constexpr size_t kBlobHeader = 16;
constexpr size_t kMaxKeyBytes = 128;
constexpr size_t kUkmBytes = 8, kCekBytes = 32, kMacBytes = 4, kIvBytes = 8;
// Room for an ephemeral key's parameters that differ in length from the recipient's.
constexpr size_t kLengthSlack = 24;

const DWORD kInvalidArg = static_cast<DWORD>(E_INVALIDARG);
const DWORD kCorrupt = static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);

using gostblob::GetLe32;
using gostblob::PutLe32;
// Append: resize and copy (GCC 12 misreads vector::insert of a span here as out of bounds).
void Append(Der* d, der::Bytes b) {
    const size_t at = d->size();
    d->resize(at + b.size());
    if (!b.empty()) std::memcpy(d->data() + at, b.data(), b.size());
}
DWORD LastErrorOr(DWORD fallback) {
    DWORD e = GetLastError();
    return e != ERROR_SUCCESS ? e : fallback;
}

// Key: a provider key handle destroyed on every way out.
struct Key {
    HCRYPTKEY h = 0;
    ~Key() {
        if (h) CryptDestroyKey(h);
    }
};

bool IsGostCipherOid(const std::string& oid) {
    return oid == kOidGost28147 || oid == kOidGostR3410_94;
}

// The recipient's kind of key (sign_core's table) and what its key transport takes beside it:
// 2001 wraps as it always did, 2012 as OpenSSL's engine does.
const GostAlgorithm& RecipientKey(GostKind kind) { return *GostAlgorithmOf(kind); }
ALG_ID WrapAlgorithm(GostKind kind) {
    return kind == GostKind::k2001 ? CALG_PRO_EXPORT : CALG_PRO12_EXPORT;
}
const char* WrapSbox(GostKind kind) { return kind == GostKind::k2001 ? kOidCryptoProA : kOidTc26Z; }

// A 2012 recipient anywhere makes the content Z, as OpenSSL writes it; 2001 alone stays
// CryptoPro-A.
const char* ContentSbox(const std::vector<EnvelopedRecipient>& recipients) {
    for (const EnvelopedRecipient& r : recipients)
        if (r.kind != GostKind::k2001) return kOidTc26Z;
    return kOidCryptoProA;
}

bool IsKexp15Oid(const std::string& oid) {
    return oid == kOidKuznyechikKexp15 || oid == kOidMagmaKexp15;
}

// The block size of a GOST R 34.12-2015 content cipher; 0 for any other.
size_t Gost2015BlockBytes(const std::string& oid) {
    if (oid == kOidKuznyechikCtrAcpkm || oid == kOidKuznyechikCtrAcpkmOmac) return 16;
    if (oid == kOidMagmaCtrAcpkm || oid == kOidMagmaCtrAcpkmOmac) return 8;
    return 0;
}

// CurveOfParams: publicKeyParamSet of GostR3410-2001/2012-PublicKeyParameters.
bool CurveOfParams(der::Bytes params, std::string* curve) {
    der::Reader r(params), seq;
    der::Bytes oid;
    return r.ReadElement(der::kSequence, &seq) && r.empty() && seq.ReadOid(&oid) &&
           der::OidToText(oid, curve);
}

// SpkiKey: the key bytes inside a GOST SubjectPublicKeyInfo's BIT STRING
// (subjectPublicKey = DER OCTET STRING (64 or 128)).
bool SpkiKey(der::Bytes bits, size_t key_bytes, der::Bytes* key) {
    der::Reader r(bits);
    return r.ReadOctetString(key) && r.empty() && key->size() == key_bytes;
}

// ReadSpki: a GOST SubjectPublicKeyInfo's contents: its key algorithm, the parameters element
// and the key bytes. CRYPT_E_UNKNOWN_ALGO for a key that is not GOST R 34.10.
DWORD ReadSpki(der::Reader spki, const GostAlgorithm** alg_out, der::Bytes* params_element,
               der::Bytes* key) {
    der::Reader alg, params;
    der::Bytes oid, bits;
    unsigned unused = 0;
    std::string alg_oid;
    if (!spki.ReadElement(der::kSequence, &alg) || !alg.ReadOid(&oid)) return kCorrupt;
    const GostAlgorithm* a =
        der::OidToText(oid, &alg_oid) ? GostAlgorithmByKeyOid(alg_oid) : nullptr;
    if (a == nullptr) return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    if (!alg.ReadElement(der::kSequence, &params, params_element) || !alg.empty() ||
        !spki.ReadBitString(&bits, &unused) || unused != 0 || !spki.empty() ||
        !SpkiKey(bits, a->key_size, key))
        return kCorrupt;
    *alg_out = a;
    return ERROR_SUCCESS;
}

DWORD ExportBlob(HCRYPTKEY key, HCRYPTKEY exp, DWORD type, Der* out) {
    DWORD n = 0;
    if (!CryptExportKey(key, exp, type, 0, nullptr, &n)) return LastErrorOr(NTE_BAD_KEY);
    out->assign(n, 0);
    if (!CryptExportKey(key, exp, type, 0, out->data(), &n)) return LastErrorOr(NTE_BAD_KEY);
    out->resize(n);
    return ERROR_SUCCESS;
}

// The parts of one KeyTransRecipientInfo's GostR3410-KeyTransport.
struct Transport {
    der::Bytes cek_enc, cek_mac, wrap_oid_element, eph_params, eph_key, ukm;
    const GostAlgorithm* eph_alg = nullptr;
};

//   GostR3410-KeyTransport ::= SEQUENCE {
//     sessionEncryptedKey Gost28147-89-EncryptedKey,
//     transportParameters [0] IMPLICIT GostR3410-TransportParameters OPTIONAL }
//   Gost28147-89-EncryptedKey ::= SEQUENCE {
//     encryptedKey Gost28147-89-Key, maskKey [0] IMPLICIT Gost28147-89-Key OPTIONAL,
//     macKey Gost28147-89-MAC }
//   GostR3410-TransportParameters ::= SEQUENCE {
//     encryptionParamSet OBJECT IDENTIFIER,
//     ephemeralPublicKey [0] IMPLICIT SubjectPublicKeyInfo OPTIONAL,
//     ukm OCTET STRING }
void WriteTransport(der::Writer* w, const Transport& t) {
    w->Begin(der::kSequence);
    w->Begin(der::kSequence);
    w->AddOctetString(t.cek_enc);
    w->AddOctetString(t.cek_mac);
    w->End();
    w->Begin(der::ContextTag(0, true));
    w->AddRaw(t.wrap_oid_element);
    w->Begin(der::ContextTag(0, true));
    AddAlgorithmIdentifier(w, t.eph_alg->key_oids[0], t.eph_params, false);
    {
        der::Writer key;
        key.AddOctetString(t.eph_key);
        Der bits;
        if (!key.Finish(&bits)) bits.clear();
        w->AddBitString(bits);
    }
    w->End();
    w->AddOctetString(t.ukm);
    w->End();
    w->End();
}

// Only the fields and sizes that every peer accepts: no maskKey, a transport with an ephemeral
// key, 32 / 4 / 8 bytes.
DWORD ReadTransport(der::Bytes encoded, Transport* t) {
    der::Reader in(encoded), kt, ek, tp, spki;
    der::Bytes oid;
    if (!in.ReadElement(der::kSequence, &kt) || !in.empty()) return kCorrupt;
    //   sessionEncryptedKey
    if (!kt.ReadElement(der::kSequence, &ek) || !ek.ReadOctetString(&t->cek_enc) ||
        !ek.ReadOctetString(&t->cek_mac) || !ek.empty())
        return kCorrupt;
    //   transportParameters [0] IMPLICIT
    if (!kt.ReadElement(der::ContextTag(0, true), &tp) || !kt.empty()) return kCorrupt;
    der::Reader before = tp;
    if (!tp.ReadOid(&oid)) return kCorrupt;
    t->wrap_oid_element = der::Bytes(before.data(), before.size() - tp.size());
    //   ephemeralPublicKey [0] IMPLICIT SubjectPublicKeyInfo
    if (!tp.ReadElement(der::ContextTag(0, true), &spki)) return kCorrupt;
    DWORD err = ReadSpki(spki, &t->eph_alg, &t->eph_params, &t->eph_key);
    if (err != ERROR_SUCCESS) return err;
    //   ukm
    if (!tp.ReadOctetString(&t->ukm) || !tp.empty()) return kCorrupt;
    if (t->cek_enc.size() != kCekBytes || t->cek_mac.size() != kMacBytes ||
        t->ukm.size() != kUkmBytes)
        return kCorrupt;
    return ERROR_SUCCESS;
}

// The GOST R 34.12-2015 key transport (KExp15), as OpenSSL writes it:
//   PSKeyTransport ::= SEQUENCE { psexp OCTET STRING (KExp15 output: the key and its MAC,
//     48 bytes for Kuznyechik, 40 for Magma), ephemeralPublicKey SubjectPublicKeyInfo,
//     ukm OCTET STRING (32) OPTIONAL } — present in every one we open: KEG takes h from it
// with keyEncryptionAlgorithm {kexp15, SEQUENCE { id-tc26-agreement-gost-3410-2012-256/512 }}.
struct Kexp15Transport {
    der::Bytes exported, eph_params, eph_key, ukm;
    const GostAlgorithm* eph_alg = nullptr;
    std::string agreement_oid;
};

DWORD ReadKexp15Transport(const std::string& kea_oid, der::Bytes kea_params, der::Bytes encoded,
                          Kexp15Transport* t) {
    der::Reader p(kea_params), seq, in(encoded), kt, spki;
    der::Bytes oid;
    if (!p.ReadElement(der::kSequence, &seq) || !p.empty() || !seq.ReadOid(&oid) ||
        !der::OidToText(oid, &t->agreement_oid) || !seq.empty())
        return kCorrupt;
    if (!in.ReadElement(der::kSequence, &kt) || !in.empty() || !kt.ReadOctetString(&t->exported) ||
        !kt.ReadElement(der::kSequence, &spki))
        return kCorrupt;
    DWORD err = ReadSpki(spki, &t->eph_alg, &t->eph_params, &t->eph_key);
    if (err != ERROR_SUCCESS) return err;
    if (!kt.empty() && !kt.ReadOctetString(&t->ukm)) return kCorrupt;
    const size_t block = kea_oid == kOidKuznyechikKexp15 ? 16 : 8;
    if (!kt.empty() || t->exported.size() != 32 + block || t->eph_alg->kind == GostKind::k2001)
        return kCorrupt;
    // KEG takes h from the ukm: without all of it there is no key to derive.
    if (t->ukm.size() != kKexp15UkmBytes) return kCorrupt;
    const char* agreement =
        t->eph_alg->kind == GostKind::k2012_256 ? kOidAgreement256 : kOidAgreement512;
    if (t->agreement_oid != agreement) return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    return ERROR_SUCCESS;
}

// ReadContentMac: the MAC of an -omac form, the one OCTET STRING (a block) of the unprotected
// attribute kOidContentMac. CRYPT_E_ATTRIBUTES_MISSING when there is none.
DWORD ReadContentMac(const EnvelopedState& e, size_t block, der::Bytes* mac) {
    der::Reader attrs(e.unprotected_attrs);
    bool found = false;
    while (!attrs.empty()) {
        der::Reader attr, values;
        der::Bytes oid;
        std::string type;
        if (!attrs.ReadElement(der::kSequence, &attr) || !attr.ReadOid(&oid) ||
            !der::OidToText(oid, &type) || !attr.ReadElement(der::kSet, &values) || !attr.empty())
            return kCorrupt;
        if (type != kOidContentMac) continue;
        // A second MAC would leave open which one was checked.
        if (found || !values.ReadOctetString(mac) || !values.empty() || mac->size() != block)
            return kCorrupt;
        found = true;
    }
    return found ? ERROR_SUCCESS : static_cast<DWORD>(CRYPT_E_ATTRIBUTES_MISSING);
}

bool SameMac(der::Bytes a, der::Bytes b) {
    if (a.size() != b.size()) return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = uint8_t(diff | (a[i] ^ b[i]));
    return diff == 0;
}

//   KeyTransRecipientInfo ::= SEQUENCE {
//     version CMSVersion (0), rid RecipientIdentifier (issuerAndSerialNumber),
//     keyEncryptionAlgorithm {1.2.643.2.2.19 or the 2012 key's OID, the recipient's key
//       parameters},
//     encryptedKey OCTET STRING (the DER of GostR3410-KeyTransport) }
bool WriteKtri(const EnvelopedRecipient& r, const Transport& t, Der* out) {
    der::Writer kt;
    WriteTransport(&kt, t);
    Der transport;
    if (!kt.Finish(&transport)) return false;
    der::Writer w;
    w.Begin(der::kSequence);
    w.AddUint64(0);
    w.Begin(der::kSequence);
    w.AddRaw(r.issuer);
    w.AddIntegerBytes(r.serial);
    w.End();
    AddAlgorithmIdentifier(&w, RecipientKey(r.kind).key_oids[0], r.key_params, false);
    w.AddOctetString(transport);
    w.End();
    return w.Finish(out);
}

// KtriView: the parts of a KeyTransRecipientInfo.
struct KtriView {
    der::Bytes issuer, serial, encrypted_key;
    der::Bytes key_id;  // rid subjectKeyIdentifier (issuer and serial empty)
    std::string kea_oid;
    der::Bytes kea_params;  // the parameters element, or empty
};

DWORD ReadKtri(der::Bytes element, KtriView* v) {
    der::Reader in(element), ktri, rid, alg;
    der::Tag tag;
    if (!in.ReadAnyElement(&tag, &ktri) || !in.empty()) return kCorrupt;
    if (tag != der::kSequence) return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);  // not KTRI
    uint64_t version = 0;
    der::Bytes oid;
    der::Tag rid_tag;
    if (!ktri.ReadUint64(&version) || !ktri.PeekTag(&rid_tag)) return kCorrupt;
    //   rid RecipientIdentifier ::= CHOICE { issuerAndSerialNumber,
    //     subjectKeyIdentifier [0] IMPLICIT SubjectKeyIdentifier }
    if (rid_tag == der::ContextTag(0, false)) {
        der::Reader ski;
        if (!ktri.ReadElement(der::ContextTag(0, false), &ski)) return kCorrupt;
        v->key_id = ski.bytes();
    } else {
        der::Reader name;
        if (!ktri.ReadElement(der::kSequence, &rid) ||
            !rid.ReadElement(der::kSequence, &name, &v->issuer) || !rid.ReadInteger(&v->serial) ||
            !rid.empty())
            return kCorrupt;
    }
    if (!ktri.ReadElement(der::kSequence, &alg) || !alg.ReadOid(&oid) ||
        !der::OidToText(oid, &v->kea_oid) || !ktri.ReadOctetString(&v->encrypted_key) ||
        !ktri.empty())
        return kCorrupt;
    v->kea_params = alg.bytes();
    return ERROR_SUCCESS;
}

//   ContentInfo ::= SEQUENCE { contentType envelopedData, content [0] EXPLICIT EnvelopedData }
//   EnvelopedData ::= SEQUENCE { version CMSVersion (0), recipientInfos SET OF RecipientInfo,
//     encryptedContentInfo EncryptedContentInfo }
//   EncryptedContentInfo ::= SEQUENCE { contentType, contentEncryptionAlgorithm
//     {1.2.643.2.2.21, Gost28147-89-Parameters {iv, encryptionParamSet}},
//     encryptedContent [0] IMPLICIT OCTET STRING }
bool WriteContentInfo(const std::vector<Der>& ktris, const std::string& content_type, der::Bytes iv,
                      const char* sbox_oid, der::Bytes ciphertext, Der* out) {
    // The elements around the content are about its size: their length fields are kept
    // ready, so the content is written once and never moved.
    const size_t around = ciphertext.size() + 256;
    der::Writer w;
    w.Expect(around + 1024);
    w.Begin(der::kSequence, around);
    w.AddOid(kOidEnvelopedData);
    w.Begin(der::ContextTag(0, true), around);
    w.Begin(der::kSequence, around);
    w.AddUint64(0);
    w.Begin(der::kSet);  // in the order given, as the recipients were listed
    for (const Der& k : ktris) w.AddRaw(k);
    w.End();
    w.Begin(der::kSequence, around);
    w.AddOid(content_type);
    w.Begin(der::kSequence);
    w.AddOid(kOidGost28147);
    w.Begin(der::kSequence);
    w.AddOctetString(iv);
    w.AddOid(sbox_oid);
    w.End();
    w.End();
    w.AddElement(der::ContextTag(0, false), ciphertext);
    w.End();
    w.End();
    w.End();
    w.End();
    return w.Finish(out);
}

// CopyRecipient: a recipient's CERT_INFO, checked to hold a GOST key with parameters.
DWORD CopyRecipient(const CERT_INFO* ci, EnvelopedRecipient* r) {
    if (ci == nullptr || ci->Issuer.cbData == 0 || ci->Issuer.pbData == nullptr ||
        ci->SerialNumber.cbData == 0 || ci->SerialNumber.pbData == nullptr)
        return kInvalidArg;
    const CERT_PUBLIC_KEY_INFO& k = ci->SubjectPublicKeyInfo;
    const GostAlgorithm* a =
        k.Algorithm.pszObjId ? GostAlgorithmByKeyOid(k.Algorithm.pszObjId) : nullptr;
    if (a == nullptr || k.Algorithm.Parameters.cbData == 0 ||
        k.Algorithm.Parameters.pbData == nullptr || k.PublicKey.pbData == nullptr ||
        k.PublicKey.cUnusedBits != 0)
        return kInvalidArg;
    der::Bytes params(k.Algorithm.Parameters.pbData, k.Algorithm.Parameters.cbData), key;
    if (!CurveOfParams(params, &r->curve_oid) ||
        !SpkiKey(der::Bytes(k.PublicKey.pbData, k.PublicKey.cbData), a->key_size, &key))
        return kInvalidArg;
    r->kind = a->kind;
    r->issuer.assign(ci->Issuer.pbData, ci->Issuer.pbData + ci->Issuer.cbData);
    // CERT_INFO keeps the serial number least significant byte first.
    r->serial.assign(ci->SerialNumber.pbData, ci->SerialNumber.pbData + ci->SerialNumber.cbData);
    std::reverse(r->serial.begin(), r->serial.end());
    r->key_params.assign(params.begin(), params.end());
    r->key.assign(key.begin(), key.end());
    return ERROR_SUCCESS;
}

DWORD ReadInfo(DWORD flags, const void* info_ptr, LPSTR inner, Message* m) {
    const auto* info = static_cast<const CMSG_ENVELOPED_ENCODE_INFO*>(info_ptr);
    if (info == nullptr ||
        info->cbSize < offsetof(CMSG_ENVELOPED_ENCODE_INFO, rgpRecipients) + sizeof(PCERT_INFO*) ||
        (info->cRecipients && info->rgpRecipients == nullptr))
        return kInvalidArg;
    auto env = std::make_shared<EnvelopedState>();
    env->prov = info->hCryptProv;
    env->release_prov = (flags & CMSG_CRYPT_RELEASE_CONTEXT_FLAG) != 0;
    m->env = env;
    const char* alg = info->ContentEncryptionAlgorithm.pszObjId;
    if (alg == nullptr) return kInvalidArg;
    if (!IsGostCipherOid(alg)) return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    m->encode = true;
    m->flags = flags;
    if (inner != nullptr) {
        std::vector<uint8_t> probe;
        if (!der::OidFromText(inner, &probe)) return kInvalidArg;
        m->content_type = inner;
    }
    for (DWORD i = 0; i < info->cRecipients; ++i) {
        EnvelopedRecipient r;
        DWORD err = CopyRecipient(info->rgpRecipients[i], &r);
        if (err != ERROR_SUCCESS) return err;
        env->recipients.push_back(std::move(r));
    }
    return ERROR_SUCCESS;
}

// Wrap: the key transport of the session key for one recipient.
DWORD WrapFor(HCRYPTPROV prov, HCRYPTKEY session, const EnvelopedRecipient& r, Der* ktri) {
    const GostAlgorithm& a = RecipientKey(r.kind);
    Key eph, agree;
    if (!CryptGenKey(prov, a.ephemeral_key_alg, 0, &eph.h)) return LastErrorOr(NTE_FAIL);
    if (!CryptSetKeyParam(eph.h, KP_DHOID, reinterpret_cast<const BYTE*>(r.curve_oid.c_str()), 0))
        return LastErrorOr(NTE_BAD_DATA);
    const Der peer = gostblob::Build(a.exchange_key_alg, r.key_params, r.key);
    if (!CryptImportKey(prov, peer.data(), static_cast<DWORD>(peer.size()), eph.h, 0, &agree.h))
        return LastErrorOr(NTE_BAD_PUBLIC_KEY);
    // 2001 keeps the provider's default (CryptoPro-A), byte for byte as before.
    if (a.kind != GostKind::k2001 &&
        !CryptSetKeyParam(agree.h, KP_CIPHEROID, reinterpret_cast<const BYTE*>(WrapSbox(a.kind)),
                          0))
        return LastErrorOr(NTE_BAD_DATA);
    Der simple, eph_blob;
    DWORD err = ExportBlob(session, agree.h, SIMPLEBLOB, &simple);
    if (err == ERROR_SUCCESS) err = ExportBlob(eph.h, 0, PUBLICKEYBLOB, &eph_blob);
    if (err != ERROR_SUCCESS) return err;
    // SIMPLEBLOB: header, magic, wrap ALG_ID, UKM, CEK_ENC, CEK_MAC, wrap S-box OID, content
    // S-box OID.
    const size_t fixed = kBlobHeader + kUkmBytes + kCekBytes + kMacBytes;
    if (simple.size() < fixed || GetLe32(simple.data() + 8) != G28147_SIMPLEBLOB_MAGIC)
        return static_cast<DWORD>(NTE_BAD_DATA);
    der::Reader tail(der::Bytes(simple).subspan(fixed));
    der::Bytes oid;
    const uint8_t* wrap_start = tail.data();
    if (!tail.ReadOid(&oid)) return static_cast<DWORD>(NTE_BAD_DATA);
    Transport t;
    t.ukm = der::Bytes(simple.data() + kBlobHeader, kUkmBytes);
    t.cek_enc = der::Bytes(simple.data() + kBlobHeader + kUkmBytes, kCekBytes);
    t.cek_mac = der::Bytes(simple.data() + kBlobHeader + kUkmBytes + kCekBytes, kMacBytes);
    t.wrap_oid_element = der::Bytes(wrap_start, static_cast<size_t>(tail.data() - wrap_start));
    gostblob::PublicKey eph_parts;
    if (!gostblob::Split(eph_blob, &eph_parts) || eph_parts.key.size() != a.key_size)
        return static_cast<DWORD>(NTE_BAD_DATA);
    t.eph_params = eph_parts.params;
    t.eph_key = eph_parts.key;
    t.eph_alg = &a;
    return WriteKtri(r, t, ktri) ? ERROR_SUCCESS : static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
}

// Block output of a CERT_INFO naming issuer and serial (little-endian), pointers inside.
BOOL OutputCertId(der::Bytes issuer, der::Bytes serial_be, void* out, DWORD* pcb) {
    const size_t size = sizeof(CERT_INFO) + issuer.size() + serial_be.size();
    if (out == nullptr || *pcb < size) {
        std::vector<uint8_t> probe(size);
        return OutputBytes(probe.data(), size, out, pcb);
    }
    auto* base = static_cast<uint8_t*>(out);
    std::memset(base, 0, size);
    auto* ci = reinterpret_cast<CERT_INFO*>(base);
    uint8_t* p = base + sizeof(CERT_INFO);
    if (!issuer.empty()) std::memcpy(p, issuer.data(), issuer.size());
    ci->Issuer.cbData = static_cast<DWORD>(issuer.size());
    ci->Issuer.pbData = p;
    p += issuer.size();
    for (size_t i = 0; i < serial_be.size(); ++i) p[i] = serial_be[serial_be.size() - 1 - i];
    ci->SerialNumber.cbData = static_cast<DWORD>(serial_be.size());
    ci->SerialNumber.pbData = p;
    *pcb = static_cast<DWORD>(size);
    return TRUE;
}

// OpenContent: decrypts e's content under `key` in one final pass. With `mac` (an -omac form)
// the stream's MAC must equal it before the plaintext is kept: the MAC comes after the content,
// so nothing is handed out until the whole of it has been checked.
DWORD OpenContent(EnvelopedState& e, HCRYPTKEY key, DWORD recipient, der::Bytes mac) {
    if (e.encrypted_content.size() > 0xFFFFFFFFu) return static_cast<DWORD>(CRYPT_E_BAD_LEN);
    // Decrypted where it lies: the ciphertext is wanted once. A provider that fails part-way
    // leaves no content to try again with, never a half-decrypted one.
    Der plain;
    plain.swap(e.encrypted_content);
    uint8_t none = 0;
    DWORD n = static_cast<DWORD>(plain.size());
    DWORD err = ERROR_SUCCESS;
    if (!CryptDecrypt(key, 0, TRUE, 0, plain.empty() ? &none : plain.data(), &n) ||
        n != plain.size()) {
        err = LastErrorOr(NTE_BAD_DATA);
    } else if (!mac.empty()) {
        uint8_t got[16] = {};
        DWORD got_len = sizeof got;
        if (!CryptGetKeyParam(key, KP_CMS_MAC, got, &got_len, 0))
            err = LastErrorOr(NTE_BAD_DATA);
        else if (!SameMac(der::Bytes(got, got_len), mac))
            err = static_cast<DWORD>(CRYPT_E_HASH_VALUE);
    }
    if (err != ERROR_SUCCESS) {
        SecureZeroMemory(plain.data(), plain.size());
        e.has_encrypted_content = false;
        return err;
    }
    e.plaintext.swap(plain);
    e.decrypted = true;
    e.recipient_index = recipient;
    return ERROR_SUCCESS;
}

// DecryptKexp15: the provider's KEG agreement with the ephemeral key, KImp15 of the content
// key, CTR-ACPKM (with OMAC for the -omac forms) over the content.
DWORD DecryptKexp15(EnvelopedState& e, const CMSG_CTRL_DECRYPT_PARA* para, const KtriView& v) {
    Kexp15Transport k;
    DWORD err = ReadKexp15Transport(v.kea_oid, v.kea_params, v.encrypted_key, &k);
    if (err != ERROR_SUCCESS) return err;
    const bool kuznyechik = v.kea_oid == kOidKuznyechikKexp15;
    const size_t block = Gost2015BlockBytes(e.cipher_oid);
    // KImp15 gives a key of the cipher it was exported under, and no other.
    if (block != (kuznyechik ? 16u : 8u)) return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    const bool omac =
        e.cipher_oid == kOidKuznyechikCtrAcpkmOmac || e.cipher_oid == kOidMagmaCtrAcpkmOmac;
    der::Bytes mac;
    if (omac) {
        err = ReadContentMac(e, block, &mac);
        if (err != ERROR_SUCCESS) return err;
    }
    const ALG_ID wrap = kuznyechik ? CALG_KEXP_2015_K : CALG_KEXP_2015_M;
    const ALG_ID content = kuznyechik ? CALG_GR3412_2015_K : CALG_GR3412_2015_M;
    // KEXP15 SIMPLEBLOB: header, magic, wrap ALG_ID, h, the KExp15 output.
    Der simple(kBlobHeader);
    simple[0] = SIMPLEBLOB;
    simple[1] = CUR_BLOB_VERSION;
    PutLe32(&simple[4], content);
    PutLe32(&simple[8], GR3412_KEXP15_MAGIC);
    PutLe32(&simple[12], wrap);
    Append(&simple, k.ukm);
    Append(&simple, k.exported);
    const Der eph = gostblob::Build(k.eph_alg->ephemeral_key_alg, k.eph_params, k.eph_key);

    Key mine, agree, cek;
    if (!CryptGetUserKey(para->hCryptProv, para->dwKeySpec, &mine.h))
        return LastErrorOr(NTE_NO_KEY);
    if (!CryptImportKey(para->hCryptProv, eph.data(), static_cast<DWORD>(eph.size()), mine.h, 0,
                        &agree.h))
        return LastErrorOr(NTE_BAD_PUBLIC_KEY);
    if (!CryptSetKeyParam(agree.h, KP_ALGID, reinterpret_cast<const BYTE*>(&wrap), 0))
        return LastErrorOr(NTE_BAD_ALGID);
    if (!CryptImportKey(para->hCryptProv, simple.data(), static_cast<DWORD>(simple.size()), agree.h,
                        0, &cek.h))
        return LastErrorOr(NTE_BAD_SIGNATURE);
    const DWORD mode = omac ? CRYPT_MODE_CTR_ACPKM_OMAC : CRYPT_MODE_CTR_ACPKM;
    if (!CryptSetKeyParam(cek.h, KP_IV, e.content_ukm.data(), 0) ||
        !CryptSetKeyParam(cek.h, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0))
        return LastErrorOr(NTE_BAD_DATA);
    return OpenContent(e, cek.h, para->dwRecipientIndex, mac);
}

DWORD Decrypt(Message& m, const CMSG_CTRL_DECRYPT_PARA* para) {
    EnvelopedState& e = *m.env;
    if (para == nullptr || para->cbSize < sizeof(CMSG_CTRL_DECRYPT_PARA) || para->hCryptProv == 0)
        return kInvalidArg;
    if (e.decrypted) return static_cast<DWORD>(CRYPT_E_ALREADY_DECRYPTED);
    if (para->dwRecipientIndex >= e.recipient_infos.size())
        return static_cast<DWORD>(CRYPT_E_INVALID_INDEX);
    const bool gost89 = IsGostCipherOid(e.cipher_oid);
    if (!gost89 && Gost2015BlockBytes(e.cipher_oid) == 0)
        return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    if (!e.has_encrypted_content) return static_cast<DWORD>(CRYPT_E_MSG_ERROR);
    KtriView v;
    DWORD err = ReadKtri(e.recipient_infos[para->dwRecipientIndex], &v);
    if (err != ERROR_SUCCESS) return err;
    if (IsKexp15Oid(v.kea_oid)) return DecryptKexp15(e, para, v);
    const GostAlgorithm* kea = GostAlgorithmByKeyOid(v.kea_oid);
    if (!gost89 || kea == nullptr) return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    Transport t;
    err = ReadTransport(v.encrypted_key, &t);
    if (err != ERROR_SUCCESS) return err;
    // The peer must send a key of the recipient's kind (OpenSSL refuses others too).
    if (t.eph_alg->kind != kea->kind) return static_cast<DWORD>(NTE_BAD_PUBLIC_KEY);

    Der simple(kBlobHeader);
    simple[0] = SIMPLEBLOB;
    simple[1] = CUR_BLOB_VERSION;
    PutLe32(&simple[4], CALG_G28147);
    PutLe32(&simple[8], G28147_SIMPLEBLOB_MAGIC);
    PutLe32(&simple[12], WrapAlgorithm(kea->kind));
    Append(&simple, t.ukm);
    Append(&simple, t.cek_enc);
    Append(&simple, t.cek_mac);
    Append(&simple, t.wrap_oid_element);
    der::Writer sbox;
    sbox.AddOid(e.sbox_oid);
    Der sbox_element;
    if (!sbox.Finish(&sbox_element)) return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    Append(&simple, sbox_element);
    const Der eph = gostblob::Build(kea->exchange_key_alg, t.eph_params, t.eph_key);

    Key mine, agree, session;
    if (!CryptGetUserKey(para->hCryptProv, para->dwKeySpec, &mine.h))
        return LastErrorOr(NTE_NO_KEY);
    if (!CryptImportKey(para->hCryptProv, eph.data(), static_cast<DWORD>(eph.size()), mine.h, 0,
                        &agree.h))
        return LastErrorOr(NTE_BAD_PUBLIC_KEY);
    if (!CryptImportKey(para->hCryptProv, simple.data(), static_cast<DWORD>(simple.size()), agree.h,
                        0, &session.h))
        return LastErrorOr(NTE_BAD_SIGNATURE);
    if (!CryptSetKeyParam(session.h, KP_IV, e.iv.data(), 0)) return LastErrorOr(NTE_BAD_DATA);
    return OpenContent(e, session.h, para->dwRecipientIndex, der::Bytes());
}

}  // namespace

EnvelopedState::~EnvelopedState() {
    if (!plaintext.empty()) SecureZeroMemory(plaintext.data(), plaintext.size());
}

DWORD OpenEnveloped(DWORD flags, const void* info, LPSTR inner, Message* m) {
    if ((flags & ~DWORD(CMSG_CRYPT_RELEASE_CONTEXT_FLAG)) != 0) {
        const auto* i = static_cast<const CMSG_ENVELOPED_ENCODE_INFO*>(info);
        if ((flags & CMSG_CRYPT_RELEASE_CONTEXT_FLAG) && i && i->hCryptProv)
            CryptReleaseContext(i->hCryptProv, 0);
        return kInvalidArg;
    }
    DWORD err = ReadInfo(flags, info, inner, m);
    if (err != ERROR_SUCCESS) {
        const auto* i = static_cast<const CMSG_ENVELOPED_ENCODE_INFO*>(info);
        if ((flags & CMSG_CRYPT_RELEASE_CONTEXT_FLAG) && i && i->hCryptProv)
            CryptReleaseContext(i->hCryptProv, 0);
        if (m->env) m->env->release_prov = false;
    }
    return err;
}

namespace {

// The size of an element of one-byte tag with `contents` bytes of contents.
size_t ElementSize(size_t contents) {
    size_t length_bytes = 1;
    if (contents >= 0x80)
        for (size_t v = contents; v != 0; v >>= 8) ++length_bytes;
    return 1 + length_bytes + contents;
}

// GrownSize: the size `empty` (a ContentInfo of EnvelopedData whose encrypted content is empty)
// has with n bytes of encrypted content: ContentInfo, [0], EnvelopedData,
// EncryptedContentInfo and the [0] of the content each grow by the content and by the longer
// length fields inside them.
bool GrownSize(const Der& empty, size_t n, size_t* size) {
    der::Reader all(empty), ci, x, ed, eci, content;
    size_t contents[5];
    if (!all.ReadElement(der::kSequence, &ci) || !all.empty()) return false;
    contents[4] = ci.size();
    if (!ci.SkipElement() || !ci.ReadElement(der::ContextTag(0, true), &x)) return false;
    contents[3] = x.size();
    if (!x.ReadElement(der::kSequence, &ed)) return false;
    contents[2] = ed.size();
    if (!ed.SkipElement() || !ed.SkipElement() || !ed.ReadElement(der::kSequence, &eci))
        return false;
    contents[1] = eci.size();
    if (!eci.SkipElement() || !eci.SkipElement() ||
        !eci.ReadElement(der::ContextTag(0, false), &content) || !content.empty())
        return false;
    contents[0] = 0;
    size_t before = ElementSize(0), after = ElementSize(n);
    for (int i = 1; i < 5; ++i) {
        const size_t c = contents[i] - before + after;
        before = ElementSize(contents[i]);
        after = ElementSize(c);
    }
    if (before != empty.size()) return false;  // the reading above went astray
    *size = after;
    return true;
}

}  // namespace

DWORD EnvelopedEncodedLength(DWORD flags, const void* info, LPSTR inner, DWORD cb_data) {
    Message m;
    DWORD err = ReadInfo(flags & ~DWORD(CMSG_CRYPT_RELEASE_CONTEXT_FLAG), info, inner, &m);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return 0;
    }
    // The message with placeholders of the real sizes; the ephemeral key's parameters are
    // taken as the recipient's, with slack for a provider that writes them differently.
    const uint8_t zeros[kMaxKeyBytes] = {};
    std::vector<Der> ktris;
    size_t slack = 0;
    for (const EnvelopedRecipient& r : m.env->recipients) {
        const GostAlgorithm& a = RecipientKey(r.kind);
        der::Writer oid;
        oid.AddOid(WrapSbox(a.kind));
        Der wrap_oid;
        if (!oid.Finish(&wrap_oid)) return 0;
        Transport t;
        t.cek_enc = der::Bytes(zeros, kCekBytes);
        t.cek_mac = der::Bytes(zeros, kMacBytes);
        t.ukm = der::Bytes(zeros, kUkmBytes);
        t.wrap_oid_element = wrap_oid;
        t.eph_params = r.key_params;
        t.eph_key = der::Bytes(zeros, a.key_size);
        t.eph_alg = &a;
        Der k;
        if (!WriteKtri(r, t, &k)) {
            SetLastError(static_cast<DWORD>(CRYPT_E_BAD_ENCODE));
            return 0;
        }
        ktris.push_back(std::move(k));
        slack += kLengthSlack;
    }
    // The content length decides only the length fields: the message is made with no content,
    // and the lengths of the five elements around it grown by cb_data.
    Der out;
    size_t size = 0;
    if (!WriteContentInfo(ktris, m.content_type, der::Bytes(zeros, kIvBytes),
                          ContentSbox(m.env->recipients), der::Bytes(), &out) ||
        !GrownSize(out, cb_data, &size) || size + slack > 0xFFFFFFFFu) {
        SetLastError(static_cast<DWORD>(CRYPT_E_BAD_LEN));
        return 0;
    }
    return static_cast<DWORD>(size + slack);
}

DWORD FinishEnveloped(Message* m) {
    EnvelopedState& e = *m->env;
    struct Wipe {
        Der& d;
        ~Wipe() {
            if (!d.empty()) SecureZeroMemory(d.data(), d.size());
            Der().swap(d);
        }
    } wipe{m->content};
    VerifyContext ctx;
    DWORD err = 0;
    HCRYPTPROV prov = ctx.Get(e.prov, &err);
    if (prov == 0) return err;
    if (m->content.size() > 0xFFFFFFFFu) return static_cast<DWORD>(CRYPT_E_BAD_LEN);
    Key session;
    if (!CryptGenKey(prov, CALG_G28147, CRYPT_EXPORTABLE, &session.h)) return LastErrorOr(NTE_FAIL);
    const char* sbox = ContentSbox(e.recipients);
    if (!CryptSetKeyParam(session.h, KP_CIPHEROID, reinterpret_cast<const BYTE*>(sbox), 0))
        return LastErrorOr(NTE_BAD_DATA);
    uint8_t iv[kIvBytes];
    DWORD iv_len = sizeof iv;
    if (!CryptGetKeyParam(session.h, KP_IV, iv, &iv_len, 0) || iv_len != kIvBytes)
        return LastErrorOr(NTE_BAD_DATA);
    std::vector<Der> ktris;
    for (const EnvelopedRecipient& r : e.recipients) {
        Der k;
        err = WrapFor(prov, session.h, r, &k);
        if (err != ERROR_SUCCESS) return err;
        ktris.push_back(std::move(k));
    }
    // Encrypted where it lies: the plaintext is not needed again (and is wiped either way).
    Der& ciphertext = m->content;
    uint8_t none = 0;
    DWORD n = static_cast<DWORD>(ciphertext.size());
    if (!CryptEncrypt(session.h, 0, TRUE, 0, ciphertext.empty() ? &none : ciphertext.data(), &n,
                      n) ||
        n != ciphertext.size())
        return LastErrorOr(NTE_BAD_DATA);
    return WriteContentInfo(ktris, m->content_type, der::Bytes(iv, kIvBytes), sbox, ciphertext,
                            &m->encoded)
               ? ERROR_SUCCESS
               : static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
}

DWORD ParseEnvelopedContentInfo(der::Bytes bytes, Message* m, bool from_ber) {
    der::Reader in(bytes), ci, x, ed;
    der::Bytes oid;
    std::string type;
    if (!in.ReadElement(der::kSequence, &ci) || !in.empty()) return kCorrupt;
    if (!ci.ReadOid(&oid) || !der::OidToText(oid, &type)) return kCorrupt;
    if (type != kOidEnvelopedData) return static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE);
    if (!ci.ReadElement(der::ContextTag(0, true), &x) || !ci.empty() ||
        !x.ReadElement(der::kSequence, &ed) || !x.empty())
        return kCorrupt;
    auto e = std::make_shared<EnvelopedState>();
    //   version CMSVersion
    if (!ed.ReadUint64(&e->version)) return kCorrupt;
    //   originatorInfo [0] IMPLICIT OriginatorInfo OPTIONAL
    der::Reader skip;
    bool present = false;
    if (!ed.ReadOptionalElement(der::ContextTag(0, true), &skip, &present)) return kCorrupt;
    //   recipientInfos RecipientInfos (SET SIZE (1..MAX) OF RecipientInfo)
    der::Reader ris;
    if (!ed.ReadElement(der::kSet, &ris) || ris.empty()) return kCorrupt;
    while (!ris.empty()) {
        der::Tag tag;
        der::Reader contents;
        der::Bytes element;
        if (!ris.ReadAnyElement(&tag, &contents, &element)) return kCorrupt;
        e->recipient_infos.emplace_back(element.begin(), element.end());
    }
    //   encryptedContentInfo EncryptedContentInfo
    der::Reader eci, alg;
    if (!ed.ReadElement(der::kSequence, &eci) || !eci.ReadOid(&oid) ||
        !der::OidToText(oid, &e->content_type) || !eci.ReadElement(der::kSequence, &alg) ||
        !alg.ReadOid(&oid) || !der::OidToText(oid, &e->cipher_oid))
        return kCorrupt;
    e->cipher_params.assign(alg.data(), alg.data() + alg.size());
    if (IsGostCipherOid(e->cipher_oid)) {
        //   Gost28147-89-Parameters ::= SEQUENCE { iv OCTET STRING (SIZE (8)),
        //     encryptionParamSet OBJECT IDENTIFIER }
        der::Reader params;
        der::Bytes iv;
        if (!alg.ReadElement(der::kSequence, &params) || !alg.empty() ||
            !params.ReadOctetString(&iv) || iv.size() != kIvBytes || !params.ReadOid(&oid) ||
            !der::OidToText(oid, &e->sbox_oid) || !params.empty())
            return kCorrupt;
        e->iv.assign(iv.begin(), iv.end());
    } else if (const size_t block = Gost2015BlockBytes(e->cipher_oid)) {
        //   GostR3412-15-Encryption-Parameters ::= SEQUENCE { ukm OCTET STRING } — the IV
        //   (half a block) and 8 bytes for the key's diversification.
        der::Reader params;
        der::Bytes ukm;
        if (!alg.ReadElement(der::kSequence, &params) || !alg.empty() ||
            !params.ReadOctetString(&ukm) || ukm.size() != block / 2 + 8 || !params.empty())
            return kCorrupt;
        e->content_ukm.assign(ukm.begin(), ukm.end());
    }
    //   encryptedContent [0] IMPLICIT EncryptedContent OPTIONAL
    der::Reader content;
    if (!eci.ReadOptionalElement(der::ContextTag(0, false), &content, &e->has_encrypted_content))
        return kCorrupt;
    if (e->has_encrypted_content) {
        e->encrypted_content.assign(content.data(), content.data() + content.size());
    } else if (from_ber) {
        // Streamed: the IMPLICIT OCTET STRING in chunks.
        if (!eci.ReadOptionalElement(der::ContextTag(0, true), &content,
                                     &e->has_encrypted_content) ||
            (e->has_encrypted_content && !der::JoinChunks(content.bytes(), &e->encrypted_content)))
            return kCorrupt;
    }
    if (!eci.empty()) return kCorrupt;
    //   unprotectedAttrs [1] IMPLICIT UnprotectedAttributes OPTIONAL (read when a MAC is wanted)
    der::Reader attrs;
    if (!ed.ReadOptionalElement(der::ContextTag(1, true), &attrs, &e->has_unprotected_attrs) ||
        !ed.empty())
        return kCorrupt;
    e->unprotected_attrs.assign(attrs.data(), attrs.data() + attrs.size());
    m->content_type = e->content_type;
    m->env = std::move(e);
    return ERROR_SUCCESS;
}

BOOL EnvelopedGetParam(Message& m, DWORD type, DWORD index, void* out, DWORD* pcb) {
    const DWORD kEnveloped = CMSG_ENVELOPED;
    if (type == CMSG_TYPE_PARAM) return OutputBytes(&kEnveloped, sizeof kEnveloped, out, pcb);
    if (!m.final || m.broken) return Fail(CRYPT_E_MSG_ERROR);
    EnvelopedState& e = *m.env;
    switch (type) {
        case CMSG_CONTENT_PARAM:
            if (m.encode) return OutputBytes(m.encoded.data(), m.encoded.size(), out, pcb);
            if (!e.decrypted) return Fail(CRYPT_E_NOT_DECRYPTED);
            return OutputBytes(e.plaintext.data(), e.plaintext.size(), out, pcb);
        case CMSG_INNER_CONTENT_TYPE_PARAM:
            return OutputBytes(m.content_type.c_str(), m.content_type.size() + 1, out, pcb);
        case CMSG_RECIPIENT_COUNT_PARAM: {
            DWORD n = static_cast<DWORD>(m.encode ? e.recipients.size() : e.recipient_infos.size());
            return OutputBytes(&n, sizeof n, out, pcb);
        }
        case CMSG_RECIPIENT_INDEX_PARAM:
            if (m.encode || !e.decrypted) return Fail(CRYPT_E_NOT_DECRYPTED);
            return OutputBytes(&e.recipient_index, sizeof e.recipient_index, out, pcb);
        case CMSG_RECIPIENT_INFO_PARAM: {
            if (m.encode) {
                if (index >= e.recipients.size()) return Fail(CRYPT_E_INVALID_INDEX);
                return OutputCertId(e.recipients[index].issuer, e.recipients[index].serial, out,
                                    pcb);
            }
            if (index >= e.recipient_infos.size()) return Fail(CRYPT_E_INVALID_INDEX);
            KtriView v;
            DWORD err = ReadKtri(e.recipient_infos[index], &v);
            if (err != ERROR_SUCCESS) return Fail(err);
            Der key_id_issuer;
            return OutputCertId(CertIdIssuer(v.issuer, v.key_id, &key_id_issuer), v.serial, out,
                                pcb);
        }
        case CMSG_ENVELOPE_ALGORITHM_PARAM: {
            const std::string oid = m.encode ? std::string(kOidGost28147) : e.cipher_oid;
            const size_t size =
                sizeof(CRYPT_ALGORITHM_IDENTIFIER) + oid.size() + 1 + e.cipher_params.size();
            if (out == nullptr || *pcb < size) {
                std::vector<uint8_t> probe(size);
                return OutputBytes(probe.data(), size, out, pcb);
            }
            auto* base = static_cast<uint8_t*>(out);
            auto* a = reinterpret_cast<CRYPT_ALGORITHM_IDENTIFIER*>(base);
            uint8_t* p = base + sizeof(CRYPT_ALGORITHM_IDENTIFIER);
            std::memcpy(p, oid.c_str(), oid.size() + 1);
            a->pszObjId = reinterpret_cast<LPSTR>(p);
            p += oid.size() + 1;
            if (!e.cipher_params.empty())
                std::memcpy(p, e.cipher_params.data(), e.cipher_params.size());
            a->Parameters.cbData = static_cast<DWORD>(e.cipher_params.size());
            a->Parameters.pbData = e.cipher_params.empty() ? nullptr : p;
            *pcb = static_cast<DWORD>(size);
            return TRUE;
        }
        default:
            return Fail(CRYPT_E_INVALID_MSG_TYPE);
    }
}

BOOL EnvelopedControl(Message& m, DWORD type, const void* para) {
    if (type != CMSG_CTRL_DECRYPT) return Fail(CRYPT_E_CONTROL_TYPE);
    DWORD err = Decrypt(m, static_cast<const CMSG_CTRL_DECRYPT_PARA*>(para));
    return err == ERROR_SUCCESS ? TRUE : Fail(err);
}

void ReleaseEnveloped(Message* m) {
    if (!m->env || !m->env->release_prov) return;
    if (m->env->prov) CryptReleaseContext(m->env->prov, 0);
    m->env->release_prov = false;
}

}  // namespace platform::crypt32
