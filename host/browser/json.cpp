// json.cpp — the strict JSON reader and writer of the frames.
#include "json.h"

#include <cstdio>
#include <unordered_set>

#include <platform_host.h>

namespace morvell::browser {

JsonValue JsonValue::Bool(bool b) {
    JsonValue v;
    v.type = kBool;
    v.flag = b;
    return v;
}

JsonValue JsonValue::Int(int64_t n) {
    JsonValue v;
    v.type = kInt;
    v.integer = n;
    return v;
}

JsonValue JsonValue::String(std::string utf8) {
    JsonValue v;
    v.type = kString;
    v.text = std::move(utf8);
    return v;
}

JsonValue JsonValue::Array() {
    JsonValue v;
    v.type = kArray;
    return v;
}

JsonValue JsonValue::Object() {
    JsonValue v;
    v.type = kObject;
    return v;
}

const JsonValue* JsonValue::Find(std::string_view key) const {
    if (type != kObject) return nullptr;
    for (const auto& m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

JsonValue& JsonValue::Add(std::string key, JsonValue value) {
    members.emplace_back(std::move(key), std::move(value));
    return *this;
}

namespace {

void AppendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// DecodeUtf8: one code point of strict UTF-8 at text[*pos]; advances only on success.
bool DecodeUtf8(std::string_view text, size_t* pos, uint32_t* cp) {
    size_t i = *pos;
    if (i >= text.size()) return false;
    unsigned char b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        *cp = b0;
        *pos = i + 1;
        return true;
    }
    int extra;
    uint32_t min, value;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1, min = 0x80, value = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, min = 0x800, value = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, min = 0x10000, value = b0 & 0x07;
    } else {
        return false;
    }
    if (text.size() - i - 1 < static_cast<size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
        unsigned char b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        value = (value << 6) | (b & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    *cp = value;
    *pos = i + 1 + extra;
    return true;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    bool Document(JsonValue* out) {
        SkipSpace();
        if (!Value(out, 1)) return false;
        SkipSpace();
        if (pos_ != text_.size()) return Fail("bytes after the value");
        return true;
    }

    // LeadingId: see json.h. Reads members of the outer object until "id" or a failure.
    int64_t LeadingId() {
        SkipSpace();
        if (!Eat('{')) return 0;
        for (;;) {
            SkipSpace();
            std::string key;
            if (!String(&key)) return 0;
            SkipSpace();
            if (!Eat(':')) return 0;
            SkipSpace();
            JsonValue value;
            if (!Value(&value, 2)) return 0;
            if (key == "id")
                return value.type == JsonValue::kInt && value.integer > 0 ? value.integer : 0;
            SkipSpace();
            if (!Eat(',')) return 0;
        }
    }

    const std::string& why() const { return why_; }

private:
    bool Fail(const char* what) {
        if (why_.empty()) why_ = std::string(what) + " at byte " + std::to_string(pos_);
        return false;
    }
    bool Eat(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool Literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return Fail("an unknown word");
        pos_ += word.size();
        return true;
    }
    void SkipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    bool Value(JsonValue* out, int depth) {
        if (pos_ >= text_.size()) return Fail("the text ends before a value");
        switch (text_[pos_]) {
            case '{':
                return Object(out, depth);
            case '[':
                return Array(out, depth);
            case '"':
                out->type = JsonValue::kString;
                return String(&out->text);
            case 't':
                *out = JsonValue::Bool(true);
                return Literal("true");
            case 'f':
                *out = JsonValue::Bool(false);
                return Literal("false");
            case 'n':
                *out = JsonValue::Null();
                return Literal("null");
            default:
                return Number(out);
        }
    }

    bool Object(JsonValue* out, int depth) {
        if (depth > kMaxJsonDepth) return Fail("nesting too deep");
        ++pos_;  // '{'
        *out = JsonValue::Object();
        SkipSpace();
        if (Eat('}')) return true;
        // Keys seen so far: a scan of the members per key would make a frame of many keys
        // take hours.
        std::unordered_set<std::string> keys;
        for (;;) {
            SkipSpace();
            std::string key;
            if (pos_ >= text_.size() || text_[pos_] != '"')
                return Fail("an object key is not a string");
            if (!String(&key)) return false;
            if (!keys.insert(key).second) return Fail("a key appears twice");
            SkipSpace();
            if (!Eat(':')) return Fail("':' expected");
            SkipSpace();
            JsonValue value;
            if (!Value(&value, depth + 1)) return false;
            out->members.emplace_back(std::move(key), std::move(value));
            SkipSpace();
            if (Eat('}')) return true;
            if (!Eat(',')) return Fail("',' or '}' expected");
        }
    }

    bool Array(JsonValue* out, int depth) {
        if (depth > kMaxJsonDepth) return Fail("nesting too deep");
        ++pos_;  // '['
        *out = JsonValue::Array();
        SkipSpace();
        if (Eat(']')) return true;
        for (;;) {
            SkipSpace();
            JsonValue value;
            if (!Value(&value, depth + 1)) return false;
            out->items.push_back(std::move(value));
            SkipSpace();
            if (Eat(']')) return true;
            if (!Eat(',')) return Fail("',' or ']' expected");
        }
    }

    bool Hex4(uint32_t* unit) {
        if (text_.size() - pos_ < 4) return Fail("a short \\u escape");
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text_[pos_ + k];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                return Fail("a bad \\u escape");
        }
        pos_ += 4;
        *unit = v;
        return true;
    }

    bool String(std::string* out) {
        if (!Eat('"')) return Fail("'\"' expected");
        out->clear();
        // One buffer of the raw length, never regrown and never the small inline one: a string
        // may be a PIN, and its only copy must be the one the reader wipes.
        size_t end = pos_;
        while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
        out->reserve(end - pos_ > 16 ? end - pos_ : 16);
        for (;;) {
            if (pos_ >= text_.size()) return Fail("an unterminated string");
            unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return Fail("a control character in a string");
            if (c == '\\') {
                ++pos_;
                if (pos_ >= text_.size()) return Fail("an unterminated escape");
                char e = text_[pos_++];
                switch (e) {
                    case '"':
                        *out += '"';
                        break;
                    case '\\':
                        *out += '\\';
                        break;
                    case '/':
                        *out += '/';
                        break;
                    case 'b':
                        *out += '\b';
                        break;
                    case 'f':
                        *out += '\f';
                        break;
                    case 'n':
                        *out += '\n';
                        break;
                    case 'r':
                        *out += '\r';
                        break;
                    case 't':
                        *out += '\t';
                        break;
                    case 'u': {
                        uint32_t unit = 0;
                        if (!Hex4(&unit)) return false;
                        if (unit >= 0xDC00 && unit <= 0xDFFF) return Fail("a lone low surrogate");
                        if (unit >= 0xD800 && unit <= 0xDBFF) {
                            uint32_t low = 0;
                            if (text_.substr(pos_, 2) != "\\u")
                                return Fail("a lone high surrogate");
                            pos_ += 2;
                            if (!Hex4(&low)) return false;
                            if (low < 0xDC00 || low > 0xDFFF) return Fail("a lone high surrogate");
                            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        }
                        AppendUtf8(out, unit);
                        break;
                    }
                    default:
                        return Fail("an unknown escape");
                }
                continue;
            }
            size_t start = pos_;
            uint32_t cp = 0;
            if (!DecodeUtf8(text_, &pos_, &cp)) return Fail("invalid UTF-8");
            out->append(text_.substr(start, pos_ - start));
        }
    }

    bool Digits() {
        size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }

    // number = [ "-" ] ( "0" / 1-9 *DIGIT ) [ "." 1*DIGIT ] [ ( "e" / "E" ) [ "+" / "-" ] 1*DIGIT ]
    bool Number(JsonValue* out) {
        size_t start = pos_;
        bool negative = Eat('-');
        if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9')
            return Fail("a value expected");
        if (text_[pos_] == '0') {
            ++pos_;
            if (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
                return Fail("a number with a leading zero");
        } else {
            Digits();
        }
        bool integral = true;
        if (Eat('.')) {
            integral = false;
            if (!Digits()) return Fail("digits expected after '.'");
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (!Eat('+')) Eat('-');
            if (!Digits()) return Fail("digits expected in an exponent");
        }
        std::string_view literal = text_.substr(start, pos_ - start);
        if (integral) {
            // Accumulate negatively so that INT64_MIN fits.
            int64_t v = 0;
            bool fits = true;
            for (char c : literal.substr(negative ? 1 : 0)) {
                int d = c - '0';
                if (v < (INT64_MIN + d) / 10) {
                    fits = false;
                    break;
                }
                v = v * 10 - d;
            }
            if (fits && (negative || v != INT64_MIN)) {
                *out = JsonValue::Int(negative ? v : -v);
                return true;
            }
        }
        out->type = JsonValue::kNumber;
        out->text.assign(literal);
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
    std::string why_;
};

void Serialize(const JsonValue& v, std::string* out) {
    switch (v.type) {
        case JsonValue::kNull:
            *out += "null";
            break;
        case JsonValue::kBool:
            *out += v.flag ? "true" : "false";
            break;
        case JsonValue::kInt:
            *out += std::to_string(v.integer);
            break;
        case JsonValue::kNumber:
            *out += v.text;
            break;
        case JsonValue::kString:
            AppendJsonString(out, v.text);
            break;
        case JsonValue::kArray:
            *out += '[';
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i) *out += ',';
                Serialize(v.items[i], out);
            }
            *out += ']';
            break;
        case JsonValue::kObject:
            *out += '{';
            for (size_t i = 0; i < v.members.size(); ++i) {
                if (i) *out += ',';
                AppendJsonString(out, v.members[i].first);
                *out += ':';
                Serialize(v.members[i].second, out);
            }
            *out += '}';
            break;
    }
}

}  // namespace

bool ParseJson(std::string_view text, JsonValue* out, std::string* why) {
    Parser p(text);
    JsonValue v;
    if (!p.Document(&v)) {
        if (why) *why = p.why();
        return false;
    }
    *out = std::move(v);
    return true;
}

std::string SerializeJson(const JsonValue& value) {
    std::string out;
    Serialize(value, &out);
    return out;
}

void AppendJsonString(std::string* out, std::string_view utf8) {
    out->reserve(out->size() + utf8.size() + 2);
    *out += '"';
    for (char ch : utf8) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                *out += "\\\"";
                break;
            case '\\':
                *out += "\\\\";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            case '\t':
                *out += "\\t";
                break;
            case '\b':
                *out += "\\b";
                break;
            case '\f':
                *out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    *out += buf;
                } else {
                    *out += ch;
                }
        }
    }
    *out += '"';
}

int64_t LeadingId(std::string_view prefix) {
    Parser p(prefix);
    return p.LeadingId();
}

bool Utf16FromUtf8(std::string_view utf8, std::u16string* out) {
    std::u16string text;
    text.reserve(utf8.size());
    size_t pos = 0;
    while (pos < utf8.size()) {
        uint32_t cp = 0;
        if (!DecodeUtf8(utf8, &pos, &cp)) return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            text += static_cast<char16_t>(0xD800 + (cp >> 10));
            text += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            text += static_cast<char16_t>(cp);
        }
    }
    *out = std::move(text);
    return true;
}

std::string Utf8FromUtf16(std::u16string_view text) {
    return platform::Utf8FromWide(text.data(), text.size());
}

}  // namespace morvell::browser
