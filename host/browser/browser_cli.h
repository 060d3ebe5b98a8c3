// browser_cli.h — `morvell browser …`: the origins a user allows, the host manifests, the demo.
#pragma once

#include <string>

namespace morvell::browser {

// RunBrowser: argv[0] is allow|deny|list|install|demo. Returns the exit status: 0 done, 1
// failed (the reason on stderr), 2 usage.
int RunBrowser(int argc, char** argv);

// kBrowserUsage: the usage lines of the browser commands.
extern const char kBrowserUsage[];

// CheckSandboxedBrowsers: doctor's lines on the snap and flatpak browsers, appended to `lines`;
// how many were found. Doctor passes root "" (the system's own paths) and the user's HOME; only
// code that calls this can move them, so nothing in a user's environment changes the report.
int CheckSandboxedBrowsers(const std::string& root, const std::string& home, std::string* lines);

}  // namespace morvell::browser
