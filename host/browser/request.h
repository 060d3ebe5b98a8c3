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

// Secret: text wiped before its memory is given back (a PIN). Move-only.
class Secret {
public:
    Secret() = default;
    ~Secret() { Wipe(); }
    Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.Wipe(); }
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    // Take: copies `text` and wipes its buffer (all of its capacity).
    void Take(std::string* text);
    void Wipe();
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// WipeString: zeroes the whole buffer of *s (its capacity) and empties it.
void WipeString(std::string* s);

// FileObject: {"name":F,"base64":B} in params: bytes a page hands over in place of a file.
struct FileObject {
    size_t index = 0;  // its position in params
    std::string name;
    std::string base64;
};

struct Incoming {
    enum Kind {
        kCall,                   // method + args (+ files)
        kDescribe,               // the control's methods
        kPickCertificate,        // the user picks one of the certificates in MY
        kCertificatePicked,      // chosen, name (the thumbprint picked)
        kMessageBoxClosed,       // button
        kCertificateViewClosed,  //
        kConsent,                // consent
        kOperationConsent,       // allowed
        kFileDialogList,         // directory
        kFileDialogChosen,       // chosen, directory, name, replace
        kPin,                    // pin (when not cancelled)
        kHello,                  // protocol, version: the extension's handshake
        kBad,                    // why; id when it could be read (0 when not)
        kSkip,                   // unreadable, no id: nothing is answered
    };
    // kDismiss: the page that asked is gone; the call ends as cancelled, the origin undecided.
    enum Consent { kOnce, kAlways, kRefuse, kDismiss };

    Kind kind = kSkip;
    int64_t id = 0;
    size_t bytes = 0;               // the frame's length
    std::string origin;             // kCall, kDescribe: as the browser gave it
    std::u16string method;          // kCall
    std::vector<CallArg> args;      // kCall, in script order; a file object's place holds null
    std::vector<FileObject> files;  // kCall
    int button = 0;                 // kMessageBoxClosed
    Consent consent = kRefuse;      // kConsent
    bool allowed = false;           // kOperationConsent: "allow"
    bool chosen = false;            // kFileDialogChosen: not cancelled; kPin: not cancelled
    std::string directory;          // kFileDialogList, kFileDialogChosen
    std::string name;               // kFileDialogChosen
    bool replace = false;           // kFileDialogChosen
    Secret pin;                     // kPin
    int64_t protocol = 0;           // kHello
    std::string version;            // kHello: the extension's version, as it says
    std::string why;                // kBad
};

// ParseIncoming: one frame's request. A frame that does not parse as a JSON object, or whose
// fields have the wrong shape, is kBad (with the id when one is readable) or kSkip.
Incoming ParseIncoming(std::string_view frame);

// IncomingFromFrame: as ParseIncoming for a whole frame; an oversize frame (its prefix) is kBad
// with its leading id, or kSkip.
Incoming IncomingFromFrame(FrameReader::Result result, std::string_view frame);

}  // namespace morvell::browser
