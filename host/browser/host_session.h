// host_session.h — one extension port: frames in, the control called through IDispatch, frames
// out. Calls run one at a time on this thread; while one waits on the user (a message box, the
// certificate view, a prompt), further requests are queued (within bounds) and run afterwards in
// order. A page names no file (the user chooses it in the file dialog), every signing and
// decryption is confirmed, and every call runs under the platform's file grant of the one file
// the user chose, or of none.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "error_codes.h"
#include "file_dialog.h"
#include "framing.h"
#include "json.h"
#include "operation.h"
#include "origins.h"
#include "request.h"
#include "script_host.h"

namespace morvell::browser {

// kSingleFrameLimit: an answer longer than this travels in parts of at most kPartSize bytes
// (the browser drops a message over 1 MiB, and escaping can double a part's text).
inline constexpr size_t kSingleFrameLimit = 512u << 10;
inline constexpr size_t kPartSize = 256u << 10;
// Requests waiting behind the running call: at most this many, of at most this many frame bytes.
inline constexpr size_t kMaxQueued = 16;
inline constexpr size_t kMaxQueuedBytes = 32u << 20;

class HostSession {
public:
    // Writer: writes one frame; false when the port is gone.
    using Writer = std::function<bool(std::string_view json)>;
    HostSession(FrameReader* reader, Writer writer);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Run (COM initialized on this thread): serves the port until its input ends (requests already
    // queued still run) or its output fails; the session is the platform's UI backend for that
    // time. Returns 0.
    int Run();

private:
    static int ShowMessageBox(void* context, LPCWSTR caption, LPCWSTR text, UINT type);
    static BOOL ViewCertificate(void* context, const BYTE* encoded, DWORD size);
    static BOOL AskPin(void* context, UINT purpose, LPCWSTR container, int triesLeft, char* pin,
                       DWORD cbPin);

    // Prompt: while it lives, a prompt of `origin` is open (its requests get PromptOpen).
    class Prompt {
    public:
        Prompt(HostSession* session, const std::string& origin);
        ~Prompt();

    private:
        HostSession* session_;
        std::string saved_;
    };

    bool Next(Incoming* in);
    // Read: the next frame as a request or answer; false at the end of input.
    bool Read(Incoming* in);
    void Handle(Incoming& in);
    void Call(Incoming& in);
    void Describe(const Incoming& in, const std::string& origin);
    void PickCertificate(const Incoming& in);
    // Standing: the origin's standing without asking anyone; false (answered OriginNotAllowed)
    // when it is not to be served.
    bool Standing(const Incoming& in, std::string* origin, Decision* decision);
    // AskConsent: the consent prompt (with the operation, if any); true when the call may go on,
    // false when it was answered (refused) or the input ended.
    bool AskConsent(int64_t id, const std::string& origin, const JsonValue* operation);
    // Confirm: the operation prompt of an allowed origin; false when answered (cancelled).
    bool Confirm(int64_t id, const std::string& origin, JsonValue operation,
                 const JsonValue& failure);
    // ChooseFile: the file dialog; true with the chosen path (and with `snapshot`, for SignFile,
    // its digest and the bytes read for it), false when answered (cancelled) or the input ended.
    bool ChooseFile(int64_t id, const std::string& origin, const std::u16string& method,
                    FileDialog::Mode mode, const std::string& suggested,
                    std::vector<BYTE>* snapshot, const JsonValue& failure, std::string* path,
                    bool* replacing, JsonValue* content);
    // StillAllowed: reads the store again after a prompt: a deny written meanwhile wins.
    bool StillAllowed(int64_t id, const std::string& origin);
    // Run: the control's call under the file grant (path NULL: no file at all).
    void Run(const Incoming& in, const std::string& origin, const std::string* path, bool write,
             bool replace, const JsonValue& failure);
    bool EnsureControl(int64_t id);
    // WaitFor: reads frames until one of `kinds` arrives for the current call; queues requests
    // (or refuses them: PromptOpen, Busy), answers bad frames. False when the input ended first.
    bool WaitFor(std::initializer_list<Incoming::Kind> kinds, Incoming* answer);
    void Queue(Incoming in);

    void Hello(const Incoming& in);
    // The code and message-box texts of call `id`, for a port that said hello (null otherwise).
    void AddStatus(int64_t id, const std::string& code, JsonValue* into) const;

    void Send(int64_t id, const JsonValue& answer, const JsonValue* status = nullptr);
    void Answering(int64_t id);
    void SendError(int64_t id, const std::string& name, const std::string& message,
                   const JsonValue* failure = nullptr);
    void Write(const std::string& json);

    FrameReader* reader_;
    Writer writer_;
    std::deque<Incoming> queue_;
    size_t queued_bytes_ = 0;
    std::unique_ptr<ScriptHost> control_;
    std::unique_ptr<OriginStore> store_;
    std::optional<JsonValue> describe_;  // the "methods" result, built once
    std::set<std::string> refused_;      // refused at a prompt of this port
    FileDialog dialog_;
    int64_t current_ = 0;  // the call that may be waiting on the user
    // A page's file bytes copied for call copy_call_: removed before that call is answered, so
    // the page never hears back while the copy still exists.
    PrivateCopy* copy_ = nullptr;
    int64_t copy_call_ = 0;
    std::string call_origin_;         // its origin
    std::u16string call_method_;      // its method, as the type library names it
    std::string prompt_origin_;       // the origin whose prompt is open, or ""
    bool pin_waiting_ = false;        // a PIN prompt is open: frames read are wiped
    bool pin_cancelled_ = false;      // the running call's PIN prompt was cancelled
    bool codes_ = false;              // the port said hello: answers carry codes
    bool mismatch_ = false;           // its hello named another protocol: everything is refused
    std::vector<std::string> boxes_;  // the texts of the message boxes of call boxes_call_
    int64_t boxes_call_ = 0;
    bool input_ended_ = false;
    bool output_failed_ = false;
};

}  // namespace morvell::browser
