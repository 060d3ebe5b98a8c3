// json.h — the small strict JSON of the native messaging frames: objects, arrays, strings,
// integers (other numbers are kept as their literal), true, false, null.
//
//   JsonValue v;
//   std::string why;
//   if (!ParseJson(frame, &v, &why)) …;          // v untouched on failure
//   const JsonValue* id = v.Find("id");
//   std::string text = SerializeJson(v);         // parses back to the same value
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvell::browser {

// kMaxJsonDepth: arrays and objects nest at most this deep (the outermost counts as 1).
inline constexpr int kMaxJsonDepth = 64;

struct JsonValue {
    enum Type { kNull, kBool, kInt, kNumber, kString, kArray, kObject };
    Type type = kNull;
    bool flag = false;             // kBool
    int64_t integer = 0;           // kInt
    std::string text;              // kString: the UTF-8 text; kNumber: the literal as written
    std::vector<JsonValue> items;  // kArray
    std::vector<std::pair<std::string, JsonValue>> members;  // kObject, in written order

    static JsonValue Null() { return {}; }
    static JsonValue Bool(bool b);
    static JsonValue Int(int64_t n);
    static JsonValue String(std::string utf8);
    static JsonValue Array();
    static JsonValue Object();

    // Find: the member `key` of an object, or NULL (also when this is not an object).
    const JsonValue* Find(std::string_view key) const;
    // Add: appends a member to an object (the caller keeps keys unique); returns *this.
    JsonValue& Add(std::string key, JsonValue value);

    bool operator==(const JsonValue& other) const = default;
};

// ParseJson: one JSON value filling all of `text` (surrounding whitespace allowed). Refuses
// invalid UTF-8 (overlong forms, encoded surrogates, code points past U+10FFFF), raw control
// characters in strings, lone surrogates in \u escapes, duplicate keys in an object, nesting
// deeper than kMaxJsonDepth, leading zeros and trailing bytes. False with *why on failure,
// *out unchanged.
[[nodiscard]] bool ParseJson(std::string_view text, JsonValue* out, std::string* why);

// SerializeJson: compact JSON text of `value` (strings escaped minimally, non-ASCII as UTF-8).
std::string SerializeJson(const JsonValue& value);

// AppendJsonString: `utf8` as a quoted JSON string, appended to *out.
void AppendJsonString(std::string* out, std::string_view utf8);

// LeadingId: the integer value of an "id" member read from the start of `prefix` — the first
// bytes of a frame that is too large or malformed — or 0 when none can be read there.
int64_t LeadingId(std::string_view prefix);

// Utf16FromUtf8: exact conversion of valid UTF-8 (as ParseJson leaves it); false on invalid input.
[[nodiscard]] bool Utf16FromUtf8(std::string_view utf8, std::u16string* out);

// Utf8FromUtf16: exact conversion; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromUtf16(std::u16string_view text);

}  // namespace morvell::browser
