// crl_decode.cpp — X509_CERT_CRL_TO_BE_SIGNED: a tbsCertList into CRL_INFO.
#include "crl.h"
#include "decode_parts.h"

namespace platform::crypt32 {
namespace {

using namespace parts;

// Count: how many elements `list` holds; false when one is malformed.
bool Count(der::Reader list, size_t* n) {
    *n = 0;
    while (!list.empty()) {
        if (!list.SkipElement()) return false;
        ++*n;
    }
    return true;
}

// ReverseBlob: the integer's big-endian contents least significant byte first, always copied
// (the order differs from the input's, so there is nothing to point at).
CRYPTOAPI_BLOB ReverseBlob(der::Bytes big_endian, Arena& arena) {
    CRYPTOAPI_BLOB out{static_cast<DWORD>(big_endian.size()), nullptr};
    auto* p = static_cast<BYTE*>(arena.Alloc(big_endian.size(), 1));
    if (p)
        for (size_t i = 0; i < big_endian.size(); ++i) p[i] = big_endian[big_endian.size() - 1 - i];
    out.pbData = p;
    return out;
}

bool IsTime(der::Tag tag) { return tag == der::kUtcTime || tag == der::kGeneralizedTime; }

}  // namespace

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
DWORD DecodeCrlInfo(der::Bytes encoded, DWORD flags, Arena& arena) {
    der::Reader seq;
    if (!Whole(encoded, der::kSequence, &seq)) {
        der::Reader in(encoded);
        der::Tag tag;
        return in.PeekTag(&tag) && tag == der::kSequence ? static_cast<DWORD>(CRYPT_E_ASN1_EOD)
                                                         : kBadTag;
    }
    auto* info = arena.AllocArray<CRL_INFO>(1);
    CRL_INFO out{};
    der::Tag tag;
    //     version Version OPTIONAL
    if (seq.PeekTag(&tag) && tag == der::kInteger) {
        uint64_t version;
        if (!seq.ReadUint64(&version) || version != CRL_V2) return kBadTag;
        out.dwVersion = CRL_V2;
    }
    //     signature
    if (!Algorithm(seq, flags, arena, &out.SignatureAlgorithm)) return kBadTag;
    //     issuer
    if (!Name(seq, flags, arena, &out.Issuer)) return kBadTag;
    //     thisUpdate
    if (!seq.ReadTime(&out.ThisUpdate)) return kBadTag;
    //     nextUpdate Time OPTIONAL
    if (seq.PeekTag(&tag) && IsTime(tag) && !seq.ReadTime(&out.NextUpdate)) return kBadTag;
    //     revokedCertificates SEQUENCE OF … OPTIONAL
    bool present = false;
    der::Reader revoked;
    if (!seq.ReadOptionalElement(der::kSequence, &revoked, &present)) return kBadTag;
    if (present) {
        size_t n;
        // An empty list is not DER: the field is left out instead.
        if (!Count(revoked, &n) || n == 0) return kBadTag;
        auto* entries = arena.AllocArray<CRL_ENTRY>(n);
        out.cCRLEntry = static_cast<DWORD>(n);
        out.rgCRLEntry = entries;
        for (size_t i = 0; i < n; ++i) {
            der::Reader entry;
            CRL_ENTRY e{};
            der::Bytes serial;
            //         userCertificate, revocationDate
            if (!revoked.ReadElement(der::kSequence, &entry) || !entry.ReadInteger(&serial) ||
                !entry.ReadTime(&e.RevocationDate))
                return kBadTag;
            e.SerialNumber = ReverseBlob(serial, arena);
            //         crlEntryExtensions Extensions OPTIONAL
            if (!entry.empty()) {
                der::Reader exts;
                if (!entry.ReadElement(der::kSequence, &exts) || !entry.empty() ||
                    !Extensions(exts, flags, arena, &e.cExtension, &e.rgExtension))
                    return kBadTag;
            }
            if (arena.writing()) entries[i] = e;
        }
    }
    //     crlExtensions [0] EXPLICIT Extensions OPTIONAL
    der::Reader wrapper;
    if (!seq.ReadOptionalElement(der::ContextTag(0, true), &wrapper, &present)) return kBadTag;
    if (present) {
        // Extensions belong to v2 only.
        der::Reader exts;
        if (out.dwVersion != CRL_V2 || !wrapper.ReadElement(der::kSequence, &exts) ||
            !wrapper.empty() || !Extensions(exts, flags, arena, &out.cExtension, &out.rgExtension))
            return kBadTag;
    }
    if (!seq.empty()) return kBadTag;
    if (info) *info = out;
    return 0;
}

namespace {
const bool kRegistered = RegisterDecoder(X509_CERT_CRL_TO_BE_SIGNED, DecodeCrlInfo);
}  // namespace

}  // namespace platform::crypt32
