// morvell-host — the native messaging host a browser extension starts: frames on stdin and
// stdout, the control called through IDispatch.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <objbase.h>
#include <platform_host.h>

#include "framing.h"
#include "host_session.h"
#include "install.h"

namespace {

// CallerAdmitted: Chromium names the extension as argv[1] ("chrome-extension://ID/"), Firefox
// gives the manifest path and the add-on id. The host manifest already admits only ours; this
// refuses a start that names another extension. When ours cannot be found there is nothing to
// compare with, and every caller is refused: a host that admitted anyone then would be one
// broken install away from serving any extension.
bool CallerAdmitted(int argc, char** argv, std::string* why) {
    morvell::browser::ExtensionInfo ext;
    if (!morvell::browser::FindExtension(&ext, why)) {
        *why = "no caller is admitted while our extension is unknown: " + *why;
        return false;
    }
    if (argc >= 2 && std::strncmp(argv[1], "chrome-extension://", 19) == 0) {
        if (std::string(argv[1]) == "chrome-extension://" + ext.chrome_id + "/") return true;
        *why = std::string("started for another extension (") + argv[1] + ")";
        return false;
    }
    if (argc >= 3 && std::strchr(argv[2], '@') != nullptr) {
        if (std::string(argv[2]) == ext.gecko_id) return true;
        *why = std::string("started for another extension (") + argv[2] + ")";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything can hold a key: no core file, no tracing by another process.
    if (!PlatformHardenProcess()) {
        std::perror("morvell-host: cannot harden the process");
        return 1;
    }
    // The frames get private descriptors; fd 1 becomes stderr and fd 0 /dev/null, so that no
    // stray print or read anywhere in the process can corrupt the port.
    int frames_out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    int frames_in = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (frames_out < 0 || frames_in < 0 || ::dup2(2, 1) < 0) {
        std::perror("morvell-host");
        return 1;
    }
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::close(null_fd);
    }
    ::signal(SIGPIPE, SIG_IGN);  // a closed port is a failed write, not a signal

    std::string why;
    // The profile chosen with `morvell browser install --home` wins over what the browser's
    // environment says; without one, MORVELL_HOME or the user's default as everywhere.
    std::string home;
    if (!morvell::browser::ConfiguredProfile(&home, &why)) {
        std::fprintf(stderr, "morvell-host: %s\n", why.c_str());
        return 1;
    }
    if (!home.empty() && ::setenv("MORVELL_HOME", home.c_str(), 1) != 0) {
        std::perror("morvell-host");
        return 1;
    }
    if (!CallerAdmitted(argc, argv, &why)) {
        std::fprintf(stderr, "morvell-host: %s\n", why.c_str());
        return 1;
    }
    morvell::browser::FrameReader reader(morvell::browser::FdSource(frames_in));
    morvell::browser::HostSession session(&reader, [frames_out](std::string_view json) {
        return morvell::browser::WriteFrame(frames_out, json);
    });
    CoInitialize(nullptr);
    int status = session.Run();
    CoUninitialize();
    return status;
}
