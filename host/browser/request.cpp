// request.cpp — frames from the extension to requests.
#include "request.h"

#include <string.h>

namespace morvell::browser {

void WipeString(std::string* s) {
    // The buffer holds capacity() + 1 bytes, the small-string one included.
    explicit_bzero(s->data(), s->capacity());
    s->clear();
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        Wipe();
        text_ = std::move(other.text_);
        other.Wipe();
    }
    return *this;
}

void Secret::Take(std::string* text) {
    Wipe();
    text_.reserve(text->size() > 16 ? text->size() : 16);  // never reallocated, never small
    text_.append(*text);
    WipeString(text);
}

void Secret::Wipe() { WipeString(&text_); }

namespace {

Incoming Bad(int64_t id, std::string why) {
    Incoming in;
    in.kind = id > 0 ? Incoming::kBad : Incoming::kSkip;
    in.id = id;
    in.why = std::move(why);
    return in;
}

// BadWithId: a parsed object with a wrong field; answered even without an id (id null).
Incoming BadWithId(int64_t id, std::string why) {
    Incoming in;
    in.kind = Incoming::kBad;
    in.id = id;
    in.why = std::move(why);
    return in;
}

}  // namespace

Incoming ParseIncoming(std::string_view frame) {
    JsonValue v;
    std::string why;
    if (!ParseJson(frame, &v, &why)) return Bad(LeadingId(frame), "the frame is not JSON: " + why);
    if (v.type != JsonValue::kObject) return Bad(0, "the frame is not a JSON object");
    const JsonValue* id = v.Find("id");
    if (id == nullptr || id->type != JsonValue::kInt || id->integer <= 0)
        return BadWithId(0, "the message has no positive integer id");

    Incoming in;
    in.id = id->integer;
    if (const JsonValue* closed = v.Find("messageBoxClosed")) {
        if (closed->type != JsonValue::kInt)
            return BadWithId(in.id, "messageBoxClosed is not a number");
        in.kind = Incoming::kMessageBoxClosed;
        in.button =
            closed->integer >= 1 && closed->integer <= 11 ? static_cast<int>(closed->integer) : 1;
        return in;
    }
    if (const JsonValue* closed = v.Find("certificateViewClosed")) {
        if (closed->type != JsonValue::kBool)
            return BadWithId(in.id, "certificateViewClosed is not a boolean");
        in.kind = Incoming::kCertificateViewClosed;
        return in;
    }
    if (const JsonValue* picked = v.Find("certificatePicked")) {
        // A thumbprint of the picker's list, or null when the user closed it.
        if (picked->type != JsonValue::kString && picked->type != JsonValue::kNull)
            return BadWithId(in.id, "certificatePicked is a string or null");
        in.kind = Incoming::kCertificatePicked;
        in.chosen = picked->type == JsonValue::kString;
        if (in.chosen) in.name = picked->text;
        return in;
    }
    if (const JsonValue* consent = v.Find("consent")) {
        if (consent->type != JsonValue::kString) return BadWithId(in.id, "consent is not a string");
        if (consent->text == "once")
            in.consent = Incoming::kOnce;
        else if (consent->text == "always")
            in.consent = Incoming::kAlways;
        else if (consent->text == "refuse")
            in.consent = Incoming::kRefuse;
        else if (consent->text == "dismiss")
            in.consent = Incoming::kDismiss;
        else
            return BadWithId(in.id, "consent is once, always, refuse or dismiss");
        in.kind = Incoming::kConsent;
        return in;
    }
    if (const JsonValue* consent = v.Find("operationConsent")) {
        if (consent->type != JsonValue::kString ||
            (consent->text != "allow" && consent->text != "cancel"))
            return BadWithId(in.id, "operationConsent is allow or cancel");
        in.allowed = consent->text == "allow";
        in.kind = Incoming::kOperationConsent;
        return in;
    }
    if (const JsonValue* list = v.Find("fileDialogList")) {
        const JsonValue* dir = list->Find("directory");
        if (dir == nullptr || dir->type != JsonValue::kString || list->members.size() != 1)
            return BadWithId(in.id, "fileDialogList is {\"directory\":D}");
        in.directory = dir->text;
        in.kind = Incoming::kFileDialogList;
        return in;
    }
    if (const JsonValue* chosen = v.Find("fileDialogChosen")) {
        in.kind = Incoming::kFileDialogChosen;
        if (chosen->type == JsonValue::kNull) return in;
        const JsonValue* dir = chosen->Find("directory");
        const JsonValue* name = chosen->Find("name");
        const JsonValue* replace = chosen->Find("replace");
        size_t fields = 2 + (replace != nullptr);
        if (dir == nullptr || dir->type != JsonValue::kString || name == nullptr ||
            name->type != JsonValue::kString ||
            (replace != nullptr && replace->type != JsonValue::kBool) ||
            chosen->members.size() != fields)
            return BadWithId(
                in.id, "fileDialogChosen is null or {\"directory\":D,\"name\":F,\"replace\":B}");
        in.chosen = true;
        in.directory = dir->text;
        in.name = name->text;
        in.replace = replace != nullptr && replace->flag;
        return in;
    }
    if (const JsonValue* hello = v.Find("hello")) {
        const JsonValue* protocol = hello->Find("protocol");
        const JsonValue* version = hello->Find("extension");
        if (protocol == nullptr || protocol->type != JsonValue::kInt ||
            (version != nullptr && version->type != JsonValue::kString))
            return BadWithId(in.id, "hello is {\"protocol\":P,\"extension\":V}");
        in.kind = Incoming::kHello;
        in.protocol = protocol->integer;
        // Only echoed in a diagnostic: a long one is cut.
        if (version != nullptr) in.version = version->text.substr(0, 64);
        return in;
    }
    for (auto& member : v.members) {
        if (member.first != "pin") continue;
        JsonValue& pin = member.second;
        if (pin.type != JsonValue::kString && pin.type != JsonValue::kNull) {
            WipeString(&pin.text);  // a number's literal may be the PIN too
            return BadWithId(in.id, "pin is a string or null");
        }
        in.kind = Incoming::kPin;
        in.chosen = pin.type == JsonValue::kString;
        in.pin.Take(&pin.text);
        return in;
    }

    const JsonValue* method = v.Find("method");
    const JsonValue* origin = v.Find("origin");
    if (method == nullptr || method->type != JsonValue::kString || method->text.empty())
        return BadWithId(in.id, "the message has no method");
    if (origin == nullptr || origin->type != JsonValue::kString)
        return BadWithId(in.id, "the message has no origin");
    in.origin = origin->text;
    const JsonValue* params = v.Find("params");
    if (method->text == "describe") {
        if (params != nullptr) return BadWithId(in.id, "describe takes no params");
        in.kind = Incoming::kDescribe;
        return in;
    }
    if (method->text == "pickCertificate") {
        if (params != nullptr) return BadWithId(in.id, "pickCertificate takes no params");
        in.kind = Incoming::kPickCertificate;
        return in;
    }
    if (!Utf16FromUtf8(method->text, &in.method))
        return BadWithId(in.id, "the method name is not UTF-8");
    if (params != nullptr && params->type != JsonValue::kArray)
        return BadWithId(in.id, "params is not an array");
    if (params != nullptr) {
        for (size_t i = 0; i < params->items.size(); ++i) {
            const JsonValue& p = params->items[i];
            std::string where = "params[" + std::to_string(i) + "]";
            switch (p.type) {
                case JsonValue::kString: {
                    std::u16string text;
                    if (!Utf16FromUtf8(p.text, &text))
                        return BadWithId(in.id, where + " is not UTF-8");
                    in.args.push_back(CallArg::String(std::move(text)));
                    break;
                }
                case JsonValue::kBool:
                    in.args.push_back(CallArg::Bool(p.flag));
                    break;
                case JsonValue::kInt:
                    in.args.push_back(CallArg::Int(p.integer));
                    break;
                case JsonValue::kNull:
                    in.args.push_back(CallArg::Null());
                    break;
                case JsonValue::kNumber:
                    return BadWithId(in.id, where + " is not an integer of 64 bits");
                case JsonValue::kObject: {
                    const JsonValue* name = p.Find("name");
                    const JsonValue* base64 = p.Find("base64");
                    if (p.members.size() != 2 || name == nullptr ||
                        name->type != JsonValue::kString || base64 == nullptr ||
                        base64->type != JsonValue::kString)
                        return BadWithId(in.id,
                                         where + " is an object but not {\"name\",\"base64\"}");
                    in.files.push_back(FileObject{i, name->text, base64->text});
                    in.args.push_back(CallArg::Null());
                    break;
                }
                default:
                    return BadWithId(in.id, where + " is not a string, boolean, integer or null");
            }
        }
    }
    in.kind = Incoming::kCall;
    return in;
}

Incoming IncomingFromFrame(FrameReader::Result result, std::string_view frame) {
    Incoming in = result == FrameReader::kOversize
                      ? Bad(LeadingId(frame), "the frame is longer than 16 MiB")
                      : ParseIncoming(frame);
    in.bytes = frame.size();
    return in;
}

}  // namespace morvell::browser
