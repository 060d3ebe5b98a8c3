// limit_cases.h — the control's inputs at and over its limits, each run in a forked child that
// reports what the call gave and its peak memory. Shared by the limits test and the limits
// benchmark program, so that the sizes the report gives are those the test asserts on.
//
//   LimitBench bench;                       // a throw-away profile with one enrolled user
//   if (!bench.Ready(&error)) …
//   for (const LimitCase& c : bench.Cases(Scale::kTest)) {
//       CaseResult r = bench.Measure(c);     // r.verdict "" when the stated result came back
//   }
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "script_host.h"

namespace morvell::limits {

// What the call gave: its result text or flag and the message boxes it showed.
struct Outcome {
    HRESULT hr = E_FAIL;
    std::string text;   // UTF-8 of a string result
    bool flag = false;  // a boolean result
    std::vector<std::string> boxes;
};

// Input: one scripted call.
struct Input {
    std::u16string method;
    std::vector<CallArg> args;
};

// LimitCase: one input and the check of its stated result. `check` returns "" when the
// outcome is the stated one, else what differs.
struct LimitCase {
    std::string group;  // "file", "base64", "nesting", "many"
    std::string name;
    size_t input_bytes = 0;       // the length of the text (or file) the script hands over
    std::function<Input()> make;  // run in the child, before its peak is counted
    std::function<std::string(const Outcome&)> check;
};

// CaseResult: what the child reported.
struct CaseResult {
    bool finished = false;  // the child exited normally (no crash, no kill)
    int signal = 0;         // the signal that ended it, if any
    std::string verdict;    // "" for the stated result
    size_t peak_bytes = 0;  // peak resident memory of the call above the child's start
    double seconds = 0;
};

enum class Scale {
    kTest,   // what CI runs: 16 MiB of Base64
    kBench,  // the full sizes: 64 MiB of Base64
};

class LimitBench {
public:
    LimitBench();
    ~LimitBench();
    LimitBench(const LimitBench&) = delete;
    LimitBench& operator=(const LimitBench&) = delete;

    // Ready: makes the profile (setup, the test CA, one user enrolled, a signed message and an
    // envelope for the user made by the control). False with *error otherwise.
    bool Ready(std::string* error);

    std::vector<LimitCase> Cases(Scale scale);

    // Measure: runs the case in a forked child and reports.
    CaseResult Measure(const LimitCase& c);

    // Call: a scripted call with string arguments (and the one boolean of SignUTF8TextMsg).
    Outcome Call(const std::u16string& method, const std::vector<CallArg>& args);

    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string saved_home_;
    bool had_home_ = false;
    std::unique_ptr<ScriptHost> host_;
    std::string thumb_;
    std::string cert_der_;
    std::string signed_der_;    // one signer, the user, over kSignedData
    std::string envelope_der_;  // one recipient, the user, over kSignedData
};

// Bound: the memory a case may take: 64 bytes per input byte and 64 MiB.
inline size_t Bound(size_t input_bytes) { return 64 * input_bytes + (64u << 20); }

}  // namespace morvell::limits
