// error_codes.h — the stable codes a page branches on, beside the results the control gives
// unchanged: what the message boxes of a call said and the host's own error names, mapped in
// one table (docs/api.md lists the codes, when each is given and what to do).
#pragma once

#include <string>
#include <vector>

namespace morvell::browser {

// The protocol this host speaks: a port that says hello with another one is refused with
// VersionMismatch (answers carry codes only on a port that said hello).
inline constexpr int kProtocolVersion = 2;

// PageCode: one code with what the page author's documentation says of it.
struct PageCode {
    const char* code;
    const char* when;     // thrown when
    const char* cause;    // likely cause
    const char* resolve;  // how to resolve
};

// PageCodes: every code a host, extension or page may give, in documentation order.
const std::vector<PageCode>& PageCodes();

// CodeForError: the code of a call the host refused or the dispatch layer failed (an error
// name of the protocol or an HRESULT's name); `boxes` the texts of the call's message boxes.
std::string CodeForError(const std::string& name, const std::vector<std::string>& boxes);

// CodeForResult: the code of a call that returned: "Ok" unless a message box of the call said
// why it failed, or the result is the method's failure value ("" or false), then `inferred`
// when the host found the cause itself, otherwise "Failed".
std::string CodeForResult(const std::vector<std::string>& boxes, bool failure_value,
                          const std::string& inferred);

}  // namespace morvell::browser
