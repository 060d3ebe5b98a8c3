// Fuzz target: morvell-host's input. The bytes are read twice: as one frame's JSON, and as a
// stream of length-prefixed frames.
//
// Invariants: a frame that parses writes back to text that parses to the same value and writes
// back to the same text; a frame that does not parse, or is too long, never becomes a call, a
// describe or an answer to a box; a call's arguments are exactly the strings, booleans,
// integers and nulls of its params, in order; the id read from a frame's start is the id the
// whole parse finds; splitting an answer into parts never changes or cuts its UTF-8.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "framing.h"
#include "json.h"
#include "request.h"

namespace {

using morvell::CallArg;
using namespace morvell::browser;

void Check(bool ok) {
    if (!ok) abort();
}

// CheckParts: parts at a small limit rejoin to the text, each whole UTF-8.
void CheckParts(std::string_view text) {
    std::string joined;
    for (std::string_view part : SplitUtf8(text, 7)) {
        Check(!part.empty() && part.size() <= 7);
        std::u16string check;
        Check(Utf16FromUtf8(part, &check));
        joined += part;
    }
    Check(joined == text);
}

void CheckFrame(std::string_view frame) {
    JsonValue v;
    std::string why;
    bool parsed = ParseJson(frame, &v, &why);
    Incoming in = ParseIncoming(frame);
    if (!parsed) {
        Check(!why.empty());
        Check(in.kind == Incoming::kBad || in.kind == Incoming::kSkip);
        Check(in.id == LeadingId(frame));
        return;
    }
    std::string text = SerializeJson(v);
    JsonValue again;
    Check(ParseJson(text, &again, &why));
    Check(again == v);
    Check(SerializeJson(again) == text);

    const JsonValue* id = v.Find("id");
    if (id != nullptr)
        Check(LeadingId(frame) ==
              (id->type == JsonValue::kInt && id->integer > 0 ? id->integer : 0));
    if (in.kind == Incoming::kSkip) Check(v.type != JsonValue::kObject);
    if (in.kind != Incoming::kSkip && in.kind != Incoming::kBad) {
        Check(id != nullptr && id->type == JsonValue::kInt && id->integer == in.id && in.id > 0);
    }
    if (in.kind == Incoming::kCall) {
        const JsonValue* params = v.Find("params");
        size_t count = params ? params->items.size() : 0;
        Check(in.args.size() == count);
        for (size_t i = 0; i < count; ++i) {
            const JsonValue& p = params->items[i];
            const CallArg& a = in.args[i];
            switch (p.type) {
                case JsonValue::kString:
                    Check(a.kind == CallArg::kString && Utf8FromUtf16(a.text) == p.text);
                    CheckParts(p.text);
                    break;
                case JsonValue::kBool:
                    Check(a.kind == CallArg::kBool && a.flag == p.flag);
                    break;
                case JsonValue::kInt:
                    Check(a.kind == CallArg::kInt && a.number == p.integer);
                    break;
                case JsonValue::kNull:
                    Check(a.kind == CallArg::kNull);
                    break;
                case JsonValue::kObject: {
                    // A file object: its place holds null, its fields are kept apart.
                    Check(a.kind == CallArg::kNull && p.members.size() == 2);
                    bool kept = false;
                    for (const FileObject& f : in.files)
                        kept |= f.index == i && f.name == p.Find("name")->text &&
                                f.base64 == p.Find("base64")->text;
                    Check(kept);
                    break;
                }
                default:
                    Check(false);  // anything else is a bad request
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CheckFrame(bytes);

    size_t pos = 0;
    FrameReader reader([&](void* buffer, size_t want) -> ssize_t {
        size_t n = want < size - pos ? want : size - pos;
        if (n) std::memcpy(buffer, data + pos, n);
        pos += n;
        return static_cast<ssize_t>(n);
    });
    std::string frame;
    for (;;) {
        FrameReader::Result r = reader.Next(&frame);
        if (r == FrameReader::kEnd) break;
        if (r == FrameReader::kOversize) {
            Incoming in = IncomingFromFrame(r, frame);
            Check(in.kind == Incoming::kBad || in.kind == Incoming::kSkip);
            continue;
        }
        CheckFrame(frame);
    }
    return 0;
}
