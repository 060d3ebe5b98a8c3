// encode_internal.h — crypt32's encoders behind CryptEncodeObject(Ex). Internal.
//
// An encoder appends the DER of one structure to a growing writer. It returns 0, or the
// last-error code of the failure with *where set to the error location that CryptEncodeObject
// reports in *pcbEncoded (0 where the code has none). The writer's contents are then
// undefined; the entry point discards them.
#pragma once

#include <string_view>
#include <vector>

#include "der.h"
#include "wincrypt_encode.h"

namespace platform::crypt32::encode {

using Encoder = DWORD (*)(const void* info, DWORD flags, der::Writer& out, DWORD* where);

// FindEncoder: the encoder of a structure type (small integer or OID text), or null.
Encoder FindEncoder(LPCSTR struct_type);

// IsOneElement: `bytes` hold exactly one well-formed DER element (of `tag` when given).
[[nodiscard]] bool IsOneElement(der::Bytes bytes, const der::Tag* tag = nullptr);

// AddSetOf: a SET OF (or an IMPLICIT [n] SET OF under `tag`) of already encoded elements,
// sorted as DER requires: by their encodings compared as octet strings.
bool AddSetOf(der::Writer& out, der::Tag tag, std::vector<std::vector<uint8_t>> elements);

// The encoders (encode_name.cpp, encode_ext.cpp, encode_request.cpp).
DWORD EncodeName(const void* info, DWORD flags, der::Writer& out, DWORD* where);
DWORD EncodeUnicodeName(const void* info, DWORD flags, der::Writer& out, DWORD* where);
DWORD EncodeNameValue(const void* info, DWORD flags, der::Writer& out, DWORD* where);
DWORD EncodeUnicodeNameValue(const void* info, DWORD flags, der::Writer& out, DWORD* where);
DWORD EncodeKeyUsage(const void* info, DWORD flags, der::Writer& out, DWORD* where);
DWORD EncodeBits(const void* info, DWORD flags, der::Writer& out, DWORD* where);
DWORD EncodeEnhancedKeyUsage(const void* info, DWORD flags, der::Writer& out, DWORD* where);
DWORD EncodeAltName(const void* info, DWORD flags, der::Writer& out, DWORD* where);
DWORD EncodeExtensions(const void* info, DWORD flags, der::Writer& out, DWORD* where);
DWORD EncodeCspProvider(const void* info, DWORD flags, der::Writer& out, DWORD* where);
DWORD EncodeCertRequestInfo(const void* info, DWORD flags, der::Writer& out, DWORD* where);
// EncodeCertInfo: X509_CERT_TO_BE_SIGNED through the signing code's tbsCertificate encoder
// (encode_sign.cpp, which also lets CryptSignAndEncodeCertificate sign requests).
DWORD EncodeCertInfo(const void* info, DWORD flags, der::Writer& out, DWORD* where);

// EncodeToVector: runs the encoder of `struct_type` into *der; 0 or the error as above.
DWORD EncodeToVector(LPCSTR struct_type, const void* info, DWORD flags, std::vector<uint8_t>* der,
                     DWORD* where);

}  // namespace platform::crypt32::encode
