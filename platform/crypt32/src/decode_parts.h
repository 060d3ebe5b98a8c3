// decode_parts.h — pieces the structure decoders share: blobs laid out under the no-copy
// rule, OIDs, algorithm identifiers, names and extension lists. Internal to crypt32.
//
// Every reader here takes a der::Reader, advances it only on success and writes into the
// arena only in its filling pass (Arena::writing()); on failure what it set is undefined and
// the caller returns the error.
#pragma once

#include "decode.h"
#include "wincrypt_format.h"

namespace platform::crypt32::parts {

inline const DWORD kBadTag = static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
inline const DWORD kCorrupt = static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);

// Blob: `b` as a blob — pointing into the input with CRYPT_DECODE_NOCOPY_FLAG, else copied
// into the arena. An empty `b` gives {0, NULL}.
CRYPTOAPI_BLOB Blob(der::Bytes b, DWORD flags, Arena& arena);

// Oid: reads an OBJECT IDENTIFIER and sets *text to its dotted text in the arena.
[[nodiscard]] bool Oid(der::Reader& r, Arena& arena, LPSTR* text);

// Algorithm: AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER,
//                                              parameters ANY OPTIONAL }
[[nodiscard]] bool Algorithm(der::Reader& r, DWORD flags, Arena& arena,
                             CRYPT_ALGORITHM_IDENTIFIER* alg);

// Name: one Name element, kept encoded (its shape checked as ParseName does).
[[nodiscard]] bool Name(der::Reader& r, DWORD flags, Arena& arena, CERT_NAME_BLOB* name);

// Extensions: the contents of an Extensions SEQUENCE (`list`, the SEQUENCE's contents) into a
// new array; sets *count and *array (NULL when empty).
[[nodiscard]] bool Extensions(der::Reader list, DWORD flags, Arena& arena, DWORD* count,
                              PCERT_EXTENSION* array);

// BitBlob: BIT STRING contents (after the tag and length) as a CRYPT_BIT_BLOB.
[[nodiscard]] bool BitBlob(der::Bytes contents, DWORD flags, Arena& arena, CRYPT_BIT_BLOB* out);

// Whole: `encoded` is one element of `tag` with nothing after it; *contents is its inside.
[[nodiscard]] bool Whole(der::Bytes encoded, der::Tag tag, der::Reader* contents,
                         der::Bytes* element = nullptr);

}  // namespace platform::crypt32::parts
