// decode_signed.cpp — X509_CERT (any signed structure) and X509_CERT_REQUEST_TO_BE_SIGNED.
#include "decode_parts.h"

namespace platform::crypt32 {
namespace {

using namespace parts;

// SignedContent ::= SEQUENCE {
//     toBeSigned          ANY (a SEQUENCE),
//     signatureAlgorithm  AlgorithmIdentifier,
//     signature           BIT STRING }
DWORD DecodeSignedContent(der::Bytes encoded, DWORD flags, Arena& arena) {
    der::Reader seq;
    if (!Whole(encoded, der::kSequence, &seq)) {
        der::Reader in(encoded);
        der::Tag tag;
        return in.PeekTag(&tag) && tag == der::kSequence ? static_cast<DWORD>(CRYPT_E_ASN1_EOD)
                                                         : kBadTag;
    }
    auto* info = arena.AllocArray<CERT_SIGNED_CONTENT_INFO>(1);
    CERT_SIGNED_CONTENT_INFO out{};
    der::Reader tbs;
    der::Bytes tbs_element;
    //     toBeSigned
    if (!seq.ReadElement(der::kSequence, &tbs, &tbs_element)) return kBadTag;
    out.ToBeSigned = Blob(tbs_element, flags, arena);
    //     signatureAlgorithm
    if (!Algorithm(seq, flags, arena, &out.SignatureAlgorithm)) return kBadTag;
    //     signature
    der::Reader sig;
    if (!seq.ReadElement(der::kBitString, &sig) ||
        !BitBlob(sig.bytes(), flags, arena, &out.Signature) || !seq.empty())
        return kBadTag;
    if (info) *info = out;
    return 0;
}

// CertificationRequestInfo ::= SEQUENCE {
//     version       INTEGER { v1(0) },
//     subject       Name,
//     subjectPKInfo SubjectPublicKeyInfo,
//     attributes    [0] IMPLICIT SET OF Attribute }
// Attribute ::= SEQUENCE { type OBJECT IDENTIFIER, values SET OF AttributeValue }
DWORD DecodeRequestInfo(der::Bytes encoded, DWORD flags, Arena& arena) {
    der::Reader seq;
    if (!Whole(encoded, der::kSequence, &seq)) return kBadTag;
    auto* info = arena.AllocArray<CERT_REQUEST_INFO>(1);
    CERT_REQUEST_INFO out{};
    //     version
    uint64_t version;
    if (!seq.ReadUint64(&version) || version > 0xFFFFFFFFu) return kBadTag;
    out.dwVersion = static_cast<DWORD>(version);
    //     subject
    if (!Name(seq, flags, arena, &out.Subject)) return kBadTag;
    //     subjectPKInfo
    der::Reader spki, key;
    if (!seq.ReadElement(der::kSequence, &spki) ||
        !Algorithm(spki, flags, arena, &out.SubjectPublicKeyInfo.Algorithm) ||
        !spki.ReadElement(der::kBitString, &key) ||
        !BitBlob(key.bytes(), flags, arena, &out.SubjectPublicKeyInfo.PublicKey) || !spki.empty())
        return kBadTag;
    //     attributes [0] IMPLICIT SET OF Attribute
    der::Reader attrs;
    if (!seq.ReadElement(der::ContextTag(0, true), &attrs) || !seq.empty()) return kBadTag;
    size_t n = 0;
    for (der::Reader probe = attrs; !probe.empty(); ++n)
        if (!probe.SkipElement()) return kBadTag;
    auto* array = arena.AllocArray<CRYPT_ATTRIBUTE>(n);
    out.cAttribute = static_cast<DWORD>(n);
    out.rgAttribute = n ? array : nullptr;
    for (size_t i = 0; i < n; ++i) {
        der::Reader attr, values;
        CRYPT_ATTRIBUTE a{};
        if (!attrs.ReadElement(der::kSequence, &attr) || !Oid(attr, arena, &a.pszObjId) ||
            !attr.ReadElement(der::kSet, &values) || !attr.empty())
            return kBadTag;
        size_t m = 0;
        for (der::Reader probe = values; !probe.empty(); ++m)
            if (!probe.SkipElement()) return kBadTag;
        auto* blobs = arena.AllocArray<CRYPT_ATTR_BLOB>(m);
        a.cValue = static_cast<DWORD>(m);
        a.rgValue = m ? blobs : nullptr;
        for (size_t k = 0; k < m; ++k) {
            der::Bytes element;
            if (!values.ReadAnyElement(nullptr, nullptr, &element)) return kBadTag;
            CRYPTOAPI_BLOB b = Blob(element, flags, arena);
            if (arena.writing()) blobs[k] = b;
        }
        if (arena.writing()) array[i] = a;
    }
    if (info) *info = out;
    return 0;
}

const bool kRegistered = RegisterDecoder(X509_CERT, DecodeSignedContent) &&
                         RegisterDecoder(X509_CERT_REQUEST_TO_BE_SIGNED, DecodeRequestInfo);

}  // namespace
}  // namespace platform::crypt32
