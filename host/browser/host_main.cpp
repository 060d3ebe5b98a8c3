// morvell-host — the native messaging host a browser extension starts: frames on stdin and
// stdout, the control called through IDispatch.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <objbase.h>

#include "framing.h"
#include "host_session.h"
#include "install.h"

namespace {

// CallerAdmitted: Chromium names the extension as argv[1] ("chrome-extension://ID/"), Firefox
// gives the manifest path and the add-on id. The host manifest already admits only ours; this
// refuses a start that names another extension when ours is known.
bool CallerAdmitted(int argc, char** argv) {
    morvell::browser::ExtensionInfo ext;
    std::string why;
    bool known = morvell::browser::FindExtension(&ext, &why);
    if (argc >= 2 && std::strncmp(argv[1], "chrome-extension://", 19) == 0)
        return !known || std::string(argv[1]) == "chrome-extension://" + ext.chrome_id + "/";
    if (argc >= 3 && std::strchr(argv[2], '@') != nullptr)
        return std::string(argv[2]) == (known ? ext.gecko_id : morvell::browser::kDefaultGeckoId);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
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

    if (!CallerAdmitted(argc, argv)) {
        std::fprintf(stderr, "morvell-host: started for another extension (%s)\n",
                     argc > 1 ? argv[1] : "");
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
