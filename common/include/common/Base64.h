// Base64.h — the codec for every byte string that crosses the scripting interface.
//
// Text is narrow ASCII in the standard alphabet (A–Z a–z 0–9 + /) with "=" as the pad, laid out
// in lines of 76 characters separated by CR LF. The encoder fixes that layout exactly; the
// decoder accepts any layout and skips every character outside the alphabet. Nothing here keeps
// state or allocates: the caller sizes the buffer once.
//
//   int need = Base64RequiredLength(n);            // raises E_FAIL for n >= 536,870,912
//   std::unique_ptr<char[]> text(new char[need]);
//   int written = need;
//   if (Base64Encode(bytes, n, text.get(), &written)) { ... text[0 .. written) ... }
//
//   int got = 2 * characters;                      // what the handlers give the decoder
//   if (Base64Decode(narrow, length, buffer, &got)) { ... buffer[0 .. got) ... }
#pragma once

#include <windef.h>

// Base64RequiredLength: the capacity, in characters, that Base64Encode needs for n input bytes.
// It exceeds the encoded length by at least 2: the encoder writes a last CR LF and takes it back.
// For n >= 536,870,912 (4n beyond 32 bits) it does not return: it raises the framework's
// COleException with E_FAIL (AfxThrowOleException). A negative n counts as 0.
int Base64RequiredLength(int n);

// Base64Encode: encodes data[0 .. n) into out. *capacity is the size of out on entry and the
// number of characters written on success; the text is not NUL-terminated. Lines hold 19 groups
// (76 characters) and are separated by CR LF; the padded group follows the last full groups
// directly, so an input of a positive multiple of 57 bytes ends in CR LF. Returns false and
// writes nothing when data, out or capacity is null, n is negative, or *capacity is smaller
// than Base64RequiredLength(n) (for n too large for that, it never is).
[[nodiscard]] bool Base64Encode(const BYTE* data, int n, char* out, int* capacity);

// Base64Decode: decodes text[0 .. length), which ends earlier at its first NUL, into out; all
// length bytes must be readable.
// Characters outside the alphabet ("=", CR, LF, space, bytes of 128 and above, …) are skipped
// and do not count; every four alphabet characters give three bytes, a last group of two or
// three gives one or two, a single trailing one gives nothing. "=" does not end a group, so
// joined encodings decode as one stream. *capacity is the size of out on entry and the full
// number of decoded bytes on return. Returns false when text or capacity is null (nothing
// changes), or when the bytes did not fit: then every group that fitted has been written, no
// byte past *capacity on entry, and *capacity holds the full count. A null out has no room.
// A negative length is an empty text.
[[nodiscard]] bool Base64Decode(const char* text, int length, BYTE* out, int* capacity);

// Base64EncodeWide: Base64Encode writing UTF-16 units (the same ASCII characters).
[[nodiscard]] bool Base64EncodeWide(const BYTE* data, int n, char16_t* out, int* capacity);

// Base64EncodedLength: the exact number of characters Base64Encode writes for n bytes; for
// n >= 536,870,912 it raises E_FAIL as Base64RequiredLength does.
int Base64EncodedLength(int n);

// Base64EncodeWideExact: Base64EncodeWide into a buffer that needs only
// Base64EncodedLength(n) characters (a string allocated at its final length).
[[nodiscard]] bool Base64EncodeWideExact(const BYTE* data, int n, char16_t* out, int* capacity);

// Base64DecodeAsciiWide: Base64Decode of UTF-16 text all of whose length units are below
// 0x80 (so that any code page would give the same bytes); false, nothing written, when one is
// not — the caller then converts the text and uses Base64Decode.
[[nodiscard]] bool Base64DecodeAsciiWide(const char16_t* text, int length, BYTE* out,
                                         int* capacity);
