// request.cpp — frames from the extension to requests.
#include "request.h"

namespace morvell::browser {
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
    if (const JsonValue* consent = v.Find("consent")) {
        if (consent->type != JsonValue::kString) return BadWithId(in.id, "consent is not a string");
        if (consent->text == "once")
            in.consent = Incoming::kOnce;
        else if (consent->text == "always")
            in.consent = Incoming::kAlways;
        else if (consent->text == "refuse")
            in.consent = Incoming::kRefuse;
        else
            return BadWithId(in.id, "consent is once, always or refuse");
        in.kind = Incoming::kConsent;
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
                default:
                    return BadWithId(in.id, where + " is not a string, boolean, integer or null");
            }
        }
    }
    in.kind = Incoming::kCall;
    return in;
}

Incoming IncomingFromFrame(FrameReader::Result result, std::string_view frame) {
    if (result == FrameReader::kOversize)
        return Bad(LeadingId(frame), "the frame is longer than 16 MiB");
    return ParseIncoming(frame);
}

}  // namespace morvell::browser
