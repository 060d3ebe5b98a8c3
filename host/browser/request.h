// request.h — what one frame from the extension asks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framing.h"
#include "json.h"
#include "script_host.h"

namespace morvell::browser {

struct Incoming {
    enum Kind {
        kCall,                   // method + args
        kDescribe,               // the control's methods
        kMessageBoxClosed,       // button
        kCertificateViewClosed,  //
        kConsent,                // consent
        kBad,                    // why; id when it could be read (0 when not)
        kSkip,                   // unreadable, no id: nothing is answered
    };
    enum Consent { kOnce, kAlways, kRefuse };

    Kind kind = kSkip;
    int64_t id = 0;
    std::string origin;         // kCall, kDescribe: as the browser gave it
    std::u16string method;      // kCall
    std::vector<CallArg> args;  // kCall, in script order
    int button = 0;             // kMessageBoxClosed
    Consent consent = kRefuse;  // kConsent
    std::string why;            // kBad
};

// ParseIncoming: one frame's request. A frame that does not parse as a JSON object, or whose
// fields have the wrong shape, is kBad (with the id when one is readable) or kSkip.
Incoming ParseIncoming(std::string_view frame);

// IncomingFromFrame: as ParseIncoming for a whole frame; an oversize frame (its prefix) is kBad
// with its leading id, or kSkip.
Incoming IncomingFromFrame(FrameReader::Result result, std::string_view frame);

}  // namespace morvell::browser
