// json.cpp — the frames' JSON: read by nlohmann::json's SAX parser under their rules.
#include "json.h"

#include <string.h>

#include <cstdio>
#include <map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include <platform_host.h>
#include <platform_utf.h>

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

using Json = nlohmann::json;

// Outsized: the literals of the numbers the library would refuse as an overflow (a double's
// range), by their place among the text's numbers. The frames' rules keep them as written: each
// is read as a 0 padded with spaces and its literal put back. The bound is loose on purpose: a
// number put back as written is the same value the library would have given.
struct Outsized {
    std::vector<std::pair<size_t, std::string>> literals;  // (index among the numbers, literal)
    std::string text;                                      // the text with those replaced
};

// NumberEnd: the end of the number literal at t[i] by the JSON grammar (i when none starts
// there), and a bound on its decimal exponent in *magnitude.
size_t NumberEnd(std::string_view t, size_t i, long* magnitude) {
    auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
    size_t p = i;
    if (p < t.size() && t[p] == '-') ++p;
    if (!digit(p)) return i;
    size_t int_start = p;
    if (t[p] == '0') {
        ++p;
    } else {
        while (digit(p)) ++p;
    }
    long mag = static_cast<long>(p - int_start);
    if (p < t.size() && t[p] == '.' && digit(p + 1)) {
        p += 2;
        while (digit(p)) ++p;
    }
    if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
        size_t q = p + 1;
        bool negative = false;
        if (q < t.size() && (t[q] == '+' || t[q] == '-')) negative = t[q++] == '-';
        if (digit(q)) {
            long exp = 0;
            while (digit(q)) {
                if (exp < 100000000) exp = exp * 10 + (t[q] - '0');
                ++q;
            }
            mag += negative ? -exp : exp;
            p = q;
        }
    }
    *magnitude = mag;
    return p;
}

// FindOutsized: true when the text holds such numbers, with *out filled.
bool FindOutsized(std::string_view t, Outsized* out) {
    size_t index = 0;
    for (size_t i = 0; i < t.size();) {
        char c = t[i];
        if (c == '"') {
            for (++i; i < t.size() && t[i] != '"';) i += t[i] == '\\' ? 2 : 1;
            ++i;
            continue;
        }
        long magnitude = 0;
        size_t end = (c == '-' || (c >= '0' && c <= '9')) ? NumberEnd(t, i, &magnitude) : i;
        if (end == i) {
            ++i;
            continue;
        }
        if (magnitude > 300) {
            if (out->text.empty()) out->text.assign(t);
            std::string literal;
            literal.reserve(end - i > 16 ? end - i : 16);  // the literal may be the PIN
            literal.append(t.substr(i, end - i));
            out->literals.emplace_back(index, std::move(literal));
            out->text.replace(i, end - i, "0" + std::string(end - i - 1, ' '));
        }
        ++index;
        i = end;
    }
    return !out->literals.empty();
}

// Reader: SAX events to a JsonValue, with the checks the library leaves to its caller: the depth
// bound and keys unique in each object. In leading-id mode it only looks for the outer "id".
class Reader final : public nlohmann::json_sax<Json> {
public:
    explicit Reader(bool leading_id) : leading_id_(leading_id) {}

    bool null() override { return Scalar(JsonValue::Null()); }
    bool boolean(bool b) override { return Scalar(JsonValue::Bool(b)); }
    bool number_integer(number_integer_t n) override {
        if (bool placed; PutBack(&placed)) return placed;
        return Scalar(JsonValue::Int(n));
    }
    bool number_unsigned(number_unsigned_t n) override {
        if (bool placed; PutBack(&placed)) return placed;
        if (n <= static_cast<uint64_t>(INT64_MAX))
            return Scalar(JsonValue::Int(static_cast<int64_t>(n)));
        JsonValue v;
        v.type = JsonValue::kNumber;
        v.text = std::to_string(n);  // the literal: digits without a leading zero
        return Scalar(std::move(v));
    }
    bool number_float(number_float_t, const string_t& literal) override {
        if (bool placed; PutBack(&placed)) return placed;
        JsonValue v;
        v.type = JsonValue::kNumber;
        v.text = literal;
        // The lexer puts the locale's decimal point in place of '.'.
        for (char& c : v.text)
            if (!(c >= '0' && c <= '9') && c != '-' && c != '+' && c != 'e' && c != 'E') c = '.';
        return Scalar(std::move(v));
    }
    bool string(string_t& text) override {
        JsonValue v;
        v.type = JsonValue::kString;
        // One buffer of the final length, never regrown and never the small inline one: a
        // string may be a PIN, and its only copy must be the one the host wipes.
        v.text.reserve(text.size() > 16 ? text.size() : 16);
        v.text.append(text);
        explicit_bzero(text.data(), text.size());
        return Scalar(std::move(v));
    }
    bool binary(binary_t&) override { return Stop("a binary value"); }

    bool start_object(std::size_t) override { return Open(JsonValue::Object()); }
    bool start_array(std::size_t) override { return Open(JsonValue::Array()); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }

    bool key(string_t& key) override {
        if (leading_id_ && stack_.size() == 1) {
            id_key_ = key == "id";
            return true;  // the outer object's keys are not checked for repeats here
        }
        if (!keys_.back().insert(key).second) return Stop("a key appears twice");
        pending_key_ = std::move(key);
        return true;
    }

    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& ex) override {
        // The library's own message quotes the input, which may hold a PIN: only the kind of
        // fault and where it is are told.
        const char* what = ex.id == 406                                  ? "a number out of range"
                           : !last_token.empty() && last_token[0] == '"' ? "a bad string"
                           : position >= size_                           ? "the text ends early"
                                                                         : "a syntax error";
        why_ = std::string(what) + " at byte " + std::to_string(position > 0 ? position - 1 : 0);
        return false;
    }

    void set_size(size_t size) { size_ = size; }
    void set_outsized(Outsized* outsized) { outsized_ = outsized; }
    JsonValue& root() { return root_; }
    const std::string& why() const { return why_; }
    int64_t id() const { return id_; }

private:
    // PutBack: whether this number is an outsized one, then placed as written (*placed: the
    // result of placing it).
    bool PutBack(bool* placed) {
        size_t index = numbers_++;
        if (outsized_ == nullptr || next_outsized_ >= outsized_->literals.size() ||
            outsized_->literals[next_outsized_].first != index)
            return false;
        JsonValue v;
        v.type = JsonValue::kNumber;
        v.text = std::move(outsized_->literals[next_outsized_++].second);
        *placed = Scalar(std::move(v));
        return true;
    }

    // Leading-id mode: the first value after the outer "id" key decides, and reading stops.
    bool Decide(const JsonValue* v) {
        id_ = v != nullptr && v->type == JsonValue::kInt && v->integer > 0 ? v->integer : 0;
        return Stop("done");
    }

    bool Scalar(JsonValue v) {
        if (leading_id_) {
            if (stack_.size() == 1 && id_key_) return Decide(&v);
            return true;
        }
        Place(std::move(v));
        return true;
    }

    bool Open(JsonValue v) {
        if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) return Stop("nesting too deep");
        if (leading_id_ && stack_.size() == 1 && id_key_) return Decide(nullptr);
        stack_.push_back(std::move(v));
        keys_.emplace_back();
        open_keys_.push_back(std::move(pending_key_));
        pending_key_.clear();
        return true;
    }

    bool Close() {
        JsonValue v = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        pending_key_ = std::move(open_keys_.back());
        open_keys_.pop_back();
        if (leading_id_) return true;
        Place(std::move(v));
        return true;
    }

    // Place: a finished value into its parent, or as the document.
    void Place(JsonValue v) {
        if (stack_.empty()) {
            root_ = std::move(v);
        } else if (stack_.back().type == JsonValue::kArray) {
            stack_.back().items.push_back(std::move(v));
        } else {
            stack_.back().members.emplace_back(std::move(pending_key_), std::move(v));
            pending_key_.clear();
        }
    }

    bool Stop(const char* what) {
        if (why_.empty()) why_ = what;
        return false;
    }

    bool leading_id_;
    Outsized* outsized_ = nullptr;
    size_t numbers_ = 0;
    size_t next_outsized_ = 0;
    bool id_key_ = false;
    int64_t id_ = 0;
    size_t size_ = 0;
    std::vector<JsonValue> stack_;  // the open arrays and objects, outermost first
    // Keys seen in each open object: a scan of the members per key would make a frame of many
    // keys take hours.
    std::vector<std::unordered_set<std::string>> keys_;
    std::vector<std::string> open_keys_;  // the key each open value will be placed under
    std::string pending_key_;
    JsonValue root_;
    std::string why_;
};

// Prechecked: what the library would let through unlike the frames' rules: it skips a leading
// byte-order mark, and it takes a NUL byte as the end of the text. Neither is ever in valid JSON.
bool Prechecked(std::string_view text, std::string* why) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        *why = "a byte-order mark at byte 0";
        return false;
    }
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos) {
        *why = "a NUL byte at byte " + std::to_string(nul);
        return false;
    }
    return true;
}

bool Read(std::string_view text, Reader* reader) {
    reader->set_size(text.size());
    Outsized outsized;
    if (FindOutsized(text, &outsized)) {
        reader->set_outsized(&outsized);
        text = outsized.text;
    }
    bool ok = Json::sax_parse(text.data(), text.data() + text.size(), reader,
                              Json::input_format_t::json, /*strict=*/true);
    // The copy may hold a PIN.
    explicit_bzero(outsized.text.data(), outsized.text.size());
    for (auto& literal : outsized.literals)
        explicit_bzero(literal.second.data(), literal.second.capacity());
    return ok;
}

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
    std::string fault;
    Reader reader(false);
    if (!Prechecked(text, &fault) || !Read(text, &reader)) {
        if (fault.empty()) fault = reader.why().empty() ? "not JSON" : reader.why();
        if (why) *why = std::move(fault);
        return false;
    }
    *out = std::move(reader.root());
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
    if (prefix.substr(0, 3) == "\xEF\xBB\xBF") return 0;
    Reader reader(true);
    (void)Read(prefix, &reader);  // stops at the id, or fails before one
    return reader.id();
}

bool Utf16FromUtf8(std::string_view utf8, std::u16string* out) {
    // A frame's text that is not UTF-8 is refused, never carried on as U+FFFD.
    std::u16string text;
    if (!platform::utf::Utf16FromUtf8(utf8, platform::utf::OnBad::kRefuse, &text)) return false;
    *out = std::move(text);
    return true;
}

std::string Utf8FromUtf16(std::u16string_view text) {
    return platform::Utf8FromWide(text.data(), text.size());
}

}  // namespace morvell::browser
