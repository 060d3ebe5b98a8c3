// decode_parts.cpp — the shared pieces of the structure decoders.
#include "decode_parts.h"

namespace platform::crypt32::parts {

CRYPTOAPI_BLOB Blob(der::Bytes b, DWORD flags, Arena& arena) {
    CRYPTOAPI_BLOB out{static_cast<DWORD>(b.size()), nullptr};
    if (b.empty()) return out;
    if (flags & CRYPT_DECODE_NOCOPY_FLAG)
        out.pbData = const_cast<BYTE*>(b.data());
    else
        out.pbData = arena.CopyBytes(b, 0, 1);
    return out;
}

bool Oid(der::Reader& r, Arena& arena, LPSTR* text) {
    der::Bytes contents;
    std::string dotted;
    if (!r.ReadOid(&contents) || !der::OidToText(contents, &dotted)) return false;
    *text = arena.CopyString(dotted);
    return true;
}

bool Algorithm(der::Reader& r, DWORD flags, Arena& arena, CRYPT_ALGORITHM_IDENTIFIER* alg) {
    der::Reader seq;
    if (!r.ReadElement(der::kSequence, &seq) || !Oid(seq, arena, &alg->pszObjId)) return false;
    alg->Parameters = CRYPTOAPI_BLOB{0, nullptr};
    if (!seq.empty()) {
        der::Bytes params;
        if (!seq.ReadAnyElement(nullptr, nullptr, &params)) return false;
        alg->Parameters = Blob(params, flags, arena);
    }
    return seq.empty();
}

bool Name(der::Reader& r, DWORD flags, Arena& arena, CERT_NAME_BLOB* name) {
    der::Reader probe = r, inner;
    der::Bytes whole;
    std::vector<NameRdn> rdns;
    if (!probe.ReadElement(der::kSequence, &inner, &whole) || !ParseName(whole, &rdns))
        return false;
    r = probe;
    *name = Blob(whole, flags, arena);
    return true;
}

bool Extensions(der::Reader list, DWORD flags, Arena& arena, DWORD* count, PCERT_EXTENSION* array) {
    // Count first: the array is laid out before the values it points to.
    size_t n = 0;
    for (der::Reader probe = list; !probe.empty(); ++n)
        if (!probe.SkipElement()) return false;
    auto* exts = arena.AllocArray<CERT_EXTENSION>(n);
    *count = static_cast<DWORD>(n);
    *array = n ? exts : nullptr;
    for (size_t i = 0; i < n; ++i) {
        // Extension ::= SEQUENCE {
        //     extnID      OBJECT IDENTIFIER,
        //     critical    BOOLEAN DEFAULT FALSE,
        //     extnValue   OCTET STRING }
        der::Reader ext;
        CERT_EXTENSION e{};
        if (!list.ReadElement(der::kSequence, &ext) || !Oid(ext, arena, &e.pszObjId)) return false;
        der::Tag tag;
        if (ext.PeekTag(&tag) && tag == der::kBoolean) {
            bool critical;
            if (!ext.ReadBoolean(&critical)) return false;
            e.fCritical = critical ? TRUE : FALSE;
        }
        der::Bytes value;
        if (!ext.ReadOctetString(&value) || !ext.empty()) return false;
        e.Value = Blob(value, flags, arena);
        if (arena.writing()) exts[i] = e;
    }
    return true;
}

bool BitBlob(der::Bytes contents, DWORD flags, Arena& arena, CRYPT_BIT_BLOB* out) {
    der::Bytes bits;
    unsigned unused;
    if (!der::BitStringContents(contents, &bits, &unused)) return false;
    CRYPTOAPI_BLOB b = Blob(bits, flags, arena);
    *out = CRYPT_BIT_BLOB{b.cbData, b.pbData, unused};
    return true;
}

bool Whole(der::Bytes encoded, der::Tag tag, der::Reader* contents, der::Bytes* element) {
    der::Reader in(encoded);
    return in.ReadElement(tag, contents, element) && in.empty();
}

}  // namespace platform::crypt32::parts
