// host_session.h — one extension port: frames in, the control called through IDispatch, frames
// out. Calls run one at a time on this thread; while one waits on the user (a message box, the
// certificate view, a consent prompt), further requests are queued and run afterwards in order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "framing.h"
#include "json.h"
#include "origins.h"
#include "request.h"
#include "script_host.h"

namespace morvell::browser {

// kSingleFrameLimit: an answer longer than this travels in parts of at most kPartSize bytes
// (the browser drops a message over 1 MiB, and escaping can double a part's text).
inline constexpr size_t kSingleFrameLimit = 512u << 10;
inline constexpr size_t kPartSize = 256u << 10;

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

    bool Next(Incoming* in);
    void Handle(const Incoming& in);
    void Call(const Incoming& in);
    void Describe(const Incoming& in);
    bool Admit(const Incoming& in);
    bool EnsureControl(int64_t id);
    // WaitFor: reads frames until `kind` arrives for the current call; queues requests, answers
    // bad frames. False when the input ended first.
    bool WaitFor(Incoming::Kind kind, Incoming* answer);

    void Send(int64_t id, const JsonValue& answer);
    void SendError(int64_t id, const std::string& name, const std::string& message);
    void Write(const std::string& json);

    FrameReader* reader_;
    Writer writer_;
    std::deque<Incoming> queue_;
    std::unique_ptr<ScriptHost> control_;
    std::unique_ptr<OriginStore> store_;
    std::optional<JsonValue> describe_;  // the "methods" result, built once
    std::set<std::string> once_;     // allowed for this port only
    std::set<std::string> refused_;  // refused at a prompt of this port
    int64_t current_ = 0;            // the call that may be waiting on the user
    bool input_ended_ = false;
    bool output_failed_ = false;
};

}  // namespace morvell::browser
