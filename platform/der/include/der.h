// der.h — a strict DER reader and a DER writer for the platform's parsers and encoders.
//
// Reader: a non-owning view (pointer, length, nesting depth). Every read goes through one
// bounds-checked step (Reader::Take) and advances only on success; a failed read leaves the
// reader where it was. Only DER is accepted: definite lengths in their shortest form, tags in
// their shortest form, at most kMaxDepth nested elements.
//
//   der::Reader in(bytes);
//   der::Reader cert, tbs;
//   if (!in.ReadElement(der::kSequence, &cert) || !in.empty()) return false;
//   if (!cert.ReadElement(der::kSequence, &tbs)) return false;
//
// Writer: appends elements to a growing buffer, or to a caller's fixed buffer where it fails
// rather than grows. Begin/End open and close constructed elements whose lengths are filled
// on closing. The first failure is sticky: later calls do nothing and Finish fails.
//
//   der::Writer w;
//   w.Begin(der::kSequence);
//   w.AddOid("1.2.643.2.2.19");
//   w.AddNull();
//   w.End();
//   std::vector<uint8_t> out;
//   if (!w.Finish(&out)) …
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windef.h"

namespace platform::der {

using Bytes = std::span<const uint8_t>;

// Tag: class and constructed bits in the top byte, the tag number below (up to 2^29 - 1).
using Tag = uint32_t;
inline constexpr Tag kConstructed = 0x20u << 24;
inline constexpr Tag kApplication = 0x40u << 24;
inline constexpr Tag kContextSpecific = 0x80u << 24;
inline constexpr Tag kPrivate = 0xC0u << 24;
inline constexpr Tag kClassMask = 0xC0u << 24;
inline constexpr Tag kNumberMask = (1u << 29) - 1;

inline constexpr Tag kBoolean = 1;
inline constexpr Tag kInteger = 2;
inline constexpr Tag kBitString = 3;
inline constexpr Tag kOctetString = 4;
inline constexpr Tag kNull = 5;
inline constexpr Tag kOid = 6;
inline constexpr Tag kEnumerated = 10;
inline constexpr Tag kUtf8String = 12;
inline constexpr Tag kSequence = 16 | kConstructed;
inline constexpr Tag kSet = 17 | kConstructed;
inline constexpr Tag kNumericString = 18;
inline constexpr Tag kPrintableString = 19;
inline constexpr Tag kT61String = 20;
inline constexpr Tag kVideotexString = 21;
inline constexpr Tag kIa5String = 22;
inline constexpr Tag kUtcTime = 23;
inline constexpr Tag kGeneralizedTime = 24;
inline constexpr Tag kGraphicString = 25;
inline constexpr Tag kVisibleString = 26;
inline constexpr Tag kGeneralString = 27;
inline constexpr Tag kUniversalString = 28;
inline constexpr Tag kBmpString = 30;

// ContextTag: [n] — primitive (IMPLICIT of a primitive type) or constructed (EXPLICIT, or
// IMPLICIT of a constructed type).
constexpr Tag ContextTag(uint32_t n, bool constructed) {
    return kContextSpecific | (constructed ? kConstructed : 0) | n;
}

// Deeper nesting than this is refused: no certificate or message needs it.
inline constexpr int kMaxDepth = 32;

class Reader {
public:
    Reader() = default;
    explicit Reader(Bytes data) : data_(data.data()), size_(data.size()) {}
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Bytes bytes() const { return Bytes(data_, size_); }
    // depth: how many elements enclose this view.
    int depth() const { return depth_; }

    // Take: the one bounds check. Sets *out to the next n bytes and advances past them;
    // false (nothing changed) when fewer than n remain.
    [[nodiscard]] bool Take(size_t n, Bytes* out) {
        if (n > size_) return false;
        if (out) *out = Bytes(data_, n);
        data_ += n;
        size_ -= n;
        return true;
    }
    // Skip: Take without keeping the bytes.
    [[nodiscard]] bool Skip(size_t n) { return Take(n, nullptr); }
    [[nodiscard]] bool ReadU8(uint8_t* out) {
        Bytes b;
        if (!Take(1, &b)) return false;
        *out = b[0];
        return true;
    }

    // PeekTag: the tag of the next element without advancing; false when none can be read.
    [[nodiscard]] bool PeekTag(Tag* tag) const;
    // ReadAnyElement: reads the next element. Sets *tag, *contents (a view of its contents,
    // one level deeper) and, if asked, *element (tag, length and contents). False, nothing
    // changed, on a malformed header, a length past the input, or nesting beyond kMaxDepth.
    [[nodiscard]] bool ReadAnyElement(Tag* tag, Reader* contents, Bytes* element = nullptr);
    // ReadElement: ReadAnyElement that also requires the tag to be `tag`.
    [[nodiscard]] bool ReadElement(Tag tag, Reader* contents, Bytes* element = nullptr);
    // ReadOptionalElement: when the next element has tag `tag`, reads it and sets *present;
    // otherwise sets *present to false and reads nothing. False only for a malformed element.
    [[nodiscard]] bool ReadOptionalElement(Tag tag, Reader* contents, bool* present,
                                           Bytes* element = nullptr);
    // SkipElement: reads past the next element, whatever it is.
    [[nodiscard]] bool SkipElement();

    // The helpers below read one universal element, check its DER form and advance past it.
    // ReadInteger: an INTEGER in its minimal two's-complement form; *contents is big-endian.
    [[nodiscard]] bool ReadInteger(Bytes* contents);
    // ReadUint64: a non-negative INTEGER that fits in 64 bits.
    [[nodiscard]] bool ReadUint64(uint64_t* value);
    // ReadBoolean: 0x00 (false) or 0xFF (true); other contents are not DER.
    [[nodiscard]] bool ReadBoolean(bool* value);
    // ReadBitString: *bits are the content after the unused-bits byte; the unused bits (0…7,
    // 0 when empty) must be zero.
    [[nodiscard]] bool ReadBitString(Bytes* bits, unsigned* unused_bits);
    [[nodiscard]] bool ReadOctetString(Bytes* contents);
    [[nodiscard]] bool ReadNull();
    // ReadOid: an OBJECT IDENTIFIER whose arcs are well-formed (see OidToText).
    [[nodiscard]] bool ReadOid(Bytes* contents);
    // ReadTime: a UTCTime or GeneralizedTime (see ParseUtcTime / ParseGeneralizedTime).
    [[nodiscard]] bool ReadTime(FILETIME* time);

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    int depth_ = 0;
};

// BerToDer: one BER element (indefinite lengths closed by end-of-contents, long-form lengths
// that are not the shortest, universal strings split into constructed chunks of any depth)
// written as DER: definite shortest lengths, each such string one primitive element. For the
// message decoders only, when a peer's CMS is not DER; everything else reads strict DER.
// Tags must still be in their shortest form; nesting (chunks included) is bounded by
// kMaxDepth. Constructed context-specific elements are kept constructed: whether one is an
// IMPLICIT string is for the caller's schema to say (see JoinChunks). False for malformed
// input or anything after the element.
[[nodiscard]] bool BerToDer(Bytes ber, std::vector<uint8_t>* der);
// JoinChunks: the contents of a constructed IMPLICIT OCTET STRING as BerToDer leaves it (a
// run of primitive OCTET STRINGs), concatenated. False when anything else is in it.
[[nodiscard]] bool JoinChunks(Bytes contents, std::vector<uint8_t>* out);

// BitStringContents: splits the contents of a BIT STRING (universal or IMPLICIT) into the
// bits and the count of unused bits, with the DER rules of ReadBitString.
[[nodiscard]] bool BitStringContents(Bytes contents, Bytes* bits, unsigned* unused_bits);

// OidIsValid: whether OID contents are well-formed (the rules of OidToText), without
// making the text.
[[nodiscard]] bool OidIsValid(Bytes contents);
// OidToText: dotted text of an OID's contents. False for empty contents, an arc with a
// leading 0x80 byte, a last byte with the continuation bit, or an arc beyond 64 bits.
[[nodiscard]] bool OidToText(Bytes contents, std::string* text);
// OidFromText: the contents of the OID written as dotted text: two arcs at least, the first
// 0…2, the second below 40 unless the first is 2, decimal arcs without leading zeros that fit
// in 64 bits.
[[nodiscard]] bool OidFromText(std::string_view text, std::vector<uint8_t>* contents);

// ParseUtcTime: "YYMMDDHHMMSSZ" (years 50–99 are 19xx, 00–49 are 20xx) to a FILETIME.
[[nodiscard]] bool ParseUtcTime(Bytes contents, FILETIME* time);
// ParseGeneralizedTime: "YYYYMMDDHHMMSS[.f…]Z" (fraction without trailing zeros, year from
// 1601) to a FILETIME; digits below 100 ns are dropped.
[[nodiscard]] bool ParseGeneralizedTime(Bytes contents, FILETIME* time);
// FileTimeFromFields / FieldsFromFileTime: calendar fields (UTC) and FILETIME, both ways;
// false for fields out of range or a time before 1601 or after 9999.
[[nodiscard]] bool FileTimeFromFields(int year, int month, int day, int hour, int minute,
                                      int second, uint32_t ticks, FILETIME* time);
[[nodiscard]] bool FieldsFromFileTime(const FILETIME& time, int* year, int* month, int* day,
                                      int* hour, int* minute, int* second, uint32_t* ticks);

// IsStringTag: whether `tag` is one of the character string types DecodeString reads.
bool IsStringTag(Tag tag);
// DecodeString: the text of a character string to UTF-16. PrintableString, NumericString,
// IA5String and VisibleString must be 7-bit; UTF8String must be valid UTF-8; BMPString is
// UTF-16BE (even length, no unpaired surrogates); UniversalString UCS-4BE; T61String,
// VideotexString, GraphicString and GeneralString are read as UTF-8 when valid, else Latin-1.
[[nodiscard]] bool DecodeString(Tag tag, Bytes contents, std::u16string* text);
// DecodeIa5Name: the IA5String of a GeneralName (rfc822Name, dNSName, URI). Names are handed
// out as terminated strings, so one holding a NUL is refused: it would be read as the part
// before it ("user@bank.ru\0.evil.example" as "user@bank.ru").
[[nodiscard]] bool DecodeIa5Name(Bytes contents, std::u16string* text);
// EncodeString: UTF-16 text as the contents of a string of type `tag` (UTF8String,
// BMPString, UniversalString, or one of the 7-bit types when every character fits).
[[nodiscard]] bool EncodeString(Tag tag, std::u16string_view text, std::vector<uint8_t>* out);

class Writer {
public:
    // Writer(): grows as needed.
    Writer() = default;
    // Writer(buffer, capacity): writes into the caller's buffer; exceeding it is an error.
    Writer(uint8_t* buffer, size_t capacity) : fixed_(buffer), capacity_(capacity) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // ok: no error so far.
    bool ok() const { return ok_; }
    // size: bytes written so far (lengths of open elements not yet counted).
    size_t size() const { return size_; }

    // Begin: opens a constructed (or, for IMPLICIT OCTET STRING wrappers, any) element.
    bool Begin(Tag tag);
    // Begin with the length its contents will about have: room is kept for that length's
    // field, so that End moves no contents (it still does when the guess was off).
    bool Begin(Tag tag, size_t expected_length);
    // Expect: about this many bytes will be written (a growing writer takes the room at once).
    void Expect(size_t total);
    // End: closes the innermost open element and writes its length.
    bool End();
    // AddElement: a whole element with the given contents.
    bool AddElement(Tag tag, Bytes contents);
    // AddRaw: bytes that are already DER (an element or several).
    bool AddRaw(Bytes der);
    // AddInteger: the INTEGER of a big-endian two's-complement value, shortened to its
    // minimal form; an empty value is an error.
    bool AddIntegerBytes(Bytes big_endian);
    // AddUnsignedIntegerBytes: the INTEGER of a big-endian unsigned magnitude (a 0x00 is put
    // in front when its top bit is set).
    bool AddUnsignedIntegerBytes(Bytes big_endian);
    bool AddUint64(uint64_t value);
    bool AddBoolean(bool value);
    bool AddNull();
    bool AddOid(std::string_view dotted);
    bool AddOctetString(Bytes contents);
    // AddBitString: unused_bits (0…7) of the last byte are cleared.
    bool AddBitString(Bytes bits, unsigned unused_bits = 0);
    bool AddString(Tag tag, std::u16string_view text);
    // AddUtcTime / AddGeneralizedTime: "…Z" with whole seconds (GeneralizedTime keeps a
    // fraction when the time has one). AddTime picks UTCTime for 1950–2049, else
    // GeneralizedTime, as X.509 requires.
    bool AddUtcTime(const FILETIME& time);
    bool AddGeneralizedTime(const FILETIME& time);
    bool AddTime(const FILETIME& time);

    // Finish: the finished encoding. False when an element is still open or an error
    // happened; *out is then left as it was.
    [[nodiscard]] bool Finish(std::vector<uint8_t>* out);
    // Finish (fixed buffer): the number of bytes written into the caller's buffer.
    [[nodiscard]] bool Finish(size_t* written);

private:
    bool Fail() { return ok_ = false; }
    uint8_t* Reserve(size_t n);
    bool AddTag(Tag tag);
    uint8_t* buffer() { return fixed_ ? fixed_ : grow_.data(); }

    std::vector<uint8_t> grow_;
    uint8_t* fixed_ = nullptr;
    size_t capacity_ = 0;
    size_t size_ = 0;
    // Offsets where each open element's contents begin, and the length bytes kept before.
    std::vector<size_t> open_;
    std::vector<uint8_t> reserved_;
    bool ok_ = true;
};

}  // namespace platform::der
