// browser_cli.h — `morvell browser …`: the origins a user allows, the host manifests, the demo.
#pragma once

namespace morvell::browser {

// RunBrowser: argv[0] is allow|deny|list|install|demo. Returns the exit status: 0 done, 1
// failed (the reason on stderr), 2 usage.
int RunBrowser(int argc, char** argv);

// kBrowserUsage: the usage lines of the browser commands.
extern const char kBrowserUsage[];

}  // namespace morvell::browser
