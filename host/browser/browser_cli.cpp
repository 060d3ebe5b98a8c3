// browser_cli.cpp — `morvell browser allow|deny|list|install|demo|doctor`.
#include "browser_cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "demo_server.h"  // DemoOptions
#include "error_codes.h"
#include "install.h"
#include "json.h"
#include "origins.h"

namespace morvell::browser {

const char kBrowserUsage[] =
    "  browser allow ORIGIN           let pages of ORIGIN (https://host[:port], or\n"
    "                                 http://127.0.0.1 / http://localhost) script the control\n"
    "  browser deny ORIGIN            refuse ORIGIN without asking\n"
    "  browser list                   the decisions: \"allow ORIGIN\" / \"deny ORIGIN\"\n"
    "  browser install [--system] [--profile DIR] [--chrome] [--firefox] [--extension DIR]\n"
    "                  [--home DIR|--default-home]\n"
    "                                 write the native messaging host manifests; --home: the\n"
    "                                 profile the host uses (default: the user's default)\n"
    "  browser demo [--port N]        serve the demo CA page on 127.0.0.1\n"
    "  browser doctor [--profile DIR] check the host manifests, the extension id they admit,\n"
    "                                 that the host starts and answers, the profile it uses,\n"
    "                                 and snap/flatpak browsers; one line per check\n";

namespace {

int Usage(const std::string& why) {
    std::fprintf(stderr, "morvell: %s\nusage:\n%s", why.c_str(), kBrowserUsage);
    return 2;
}

int Fail(const std::string& why) {
    std::fprintf(stderr, "morvell: browser: %s\n", why.c_str());
    return 1;
}

int Decide(const std::string& text, Decision decision) {
    std::string origin, why;
    if (!NormalizeOrigin(text, &origin, &why)) return Fail(text + ": " + why);
    if (decision == Decision::kAllow && !MayBeAllowed(origin))
        return Fail(origin +
                    " cannot be allowed: only https origins, and http://127.0.0.1 or "
                    "http://localhost for development");
    auto store = OriginStore::Open(&why);
    if (!store) return Fail(why);
    if (!store->Set(origin, decision)) return Fail("the decision cannot be stored");
    std::printf("%s %s\n", decision == Decision::kAllow ? "allow" : "deny", origin.c_str());
    return 0;
}

int List() {
    std::string why;
    auto store = OriginStore::Open(&why);
    if (!store) return Fail(why);
    std::vector<std::pair<std::string, Decision>> all;
    if (!store->List(&all)) return Fail("the decisions cannot be read");
    for (const auto& [origin, decision] : all)
        std::printf("%s %s\n", decision == Decision::kAllow ? "allow" : "deny", origin.c_str());
    return 0;
}

int Install(int argc, char** argv) {
    InstallOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--system")
            options.system = true;
        else if (a == "--chrome")
            options.chrome = true;
        else if (a == "--firefox")
            options.firefox = true;
        else if (a == "--default-home")
            options.default_home = true;
        else if (a == "--profile" || a == "--extension" || a == "--home") {
            if (i + 1 >= argc || argv[i + 1][0] == 0) return Usage(a + " needs a folder");
            (a == "--profile" ? options.profile
             : a == "--home"  ? options.home
                              : options.extension_dir) = argv[++i];
        } else {
            return Usage("unknown option " + a);
        }
    }
    if (options.system && !options.profile.empty())
        return Usage("--system and --profile exclude each other");
    if (options.system && (!options.home.empty() || options.default_home))
        return Usage("--home is each user's own choice: give it without --system");
    if (!options.home.empty() && options.default_home)
        return Usage("--home and --default-home exclude each other");
    return RunInstall(options);
}

int Demo(int argc, char** argv) {
    DemoOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long port = std::strtol(argv[i + 1], &end, 10);
            if (argv[i + 1][0] == 0 || *end != 0 || port < 0 || port > 65535)
                return Usage("--port takes 0..65535");
            options.port = static_cast<int>(port);
            ++i;
        } else {
            return Usage("unknown option " + a);
        }
    }
    // The server is a program of its own (see host/browser/CMakeLists.txt), found as the host
    // is: beside this one. It takes this process's place, so that stopping this stops it.
    std::string bin = ProgramDirectory();
    if (bin.empty()) return Fail("the program's own folder is unknown");
    std::string server = bin + "/morvell-demo-server";
    if (::access(server.c_str(), X_OK) != 0)
        return Fail("morvell-demo-server is not beside this program (" + server + ")");
    std::string port = std::to_string(options.port);
    std::fflush(nullptr);
    ::execl(server.c_str(), server.c_str(), "--port", port.c_str(), static_cast<char*>(nullptr));
    return Fail("cannot run " + server + ": " + std::strerror(errno));
}

// --- doctor -----------------------------------------------------------------------------------

struct Doctor {
    int failures = 0;
    std::string* out = nullptr;  // the lines go here instead of stdout when set
    void Put(const std::string& line) {
        if (out)
            *out += line;
        else
            std::fputs(line.c_str(), stdout);
    }
    void Ok(const std::string& what) { Put("ok    " + what + "\n"); }
    void Note(const std::string& what) { Put("--    " + what + "\n"); }
    void Warn(const std::string& what, const std::string& fix) {
        Put("warn  " + what + "\n      fix: " + fix + "\n");
    }
    void Fail(const std::string& what, const std::string& fix) {
        ++failures;
        Put("FAIL  " + what + "\n      fix: " + fix + "\n");
    }
};

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool ReadWhole(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    *text = s.str();
    return !in.bad();
}

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w, n -= static_cast<size_t>(w);
    }
    return true;
}

// ReadFor: n bytes from fd within the deadline (CLOCK_MONOTONIC, ms); false on end or timeout.
bool ReadFor(int fd, char* p, size_t n, int64_t deadline) {
    while (n > 0) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t left = deadline - (now.tv_sec * 1000 + now.tv_nsec / 1000000);
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got, n -= static_cast<size_t>(got);
    }
    return true;
}

// ProbeHost: starts `path` as the browser does (args) and says hello; true with *answer when
// it answered, otherwise *why says how it ended.
bool ProbeHost(const std::string& path, const std::vector<std::string>& args, JsonValue* answer,
               std::string* why) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return *why = std::strerror(errno), false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        return *why = std::strerror(errno), false;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);  // the host's diagnostics are not the doctor's lines
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]), ::close(out[0]);
        return *why = std::strerror(errno), false;
    }
    std::string hello = "{\"id\":1,\"hello\":{\"protocol\":" + std::to_string(kProtocolVersion) +
                        ",\"extension\":\"doctor\"}}";
    uint32_t length = static_cast<uint32_t>(hello.size());
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);  // a host that died at once closes the pipe
    bool sent = WriteAll(in[1], reinterpret_cast<const char*>(&length), 4) &&
                WriteAll(in[1], hello.data(), hello.size());
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t deadline = now.tv_sec * 1000 + now.tv_nsec / 1000000 + 10000;
    std::string frame;
    bool got = false;
    if (sent && ReadFor(out[0], reinterpret_cast<char*>(&length), 4, deadline) &&
        length <= (1u << 20)) {
        frame.resize(length);
        got = ReadFor(out[0], frame.data(), length, deadline);
    }
    ::close(in[1]);  // the port closes: a host that answered ends
    bool timed_out = !got;
    if (timed_out) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t t = now.tv_sec * 1000 + now.tv_nsec / 1000000;
        if (t < deadline) timed_out = false;  // it ended or closed its output first
    }
    int status = 0;
    if (timed_out) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    ::sigaction(SIGPIPE, &saved, nullptr);
    if (got) {
        std::string parse_why;
        if (ParseJson(frame, answer, &parse_why)) return true;
        *why = "answered something that is not JSON (" + parse_why + ")";
        return false;
    }
    if (timed_out)
        *why = "did not answer within 10 s";
    else if (WIFSIGNALED(status))
        *why = std::string("ended with signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ") before answering";
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        *why = "could not be started";
    else
        *why = "ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
               " before answering (did it refuse the caller?)";
    return false;
}

struct Location {
    std::string browser;
    std::string dir;
    bool firefox;
    bool system;
};

// CheckManifest: one manifest file; the host it names (to be probed) when it is usable.
void CheckManifest(Doctor& doc, const Location& at, const ExtensionInfo& ext,
                   std::vector<std::pair<std::string, std::vector<std::string>>>* hosts) {
    std::string path = at.dir + "/" + kHostName + ".json";
    std::string install =
        at.system ? "run `sudo morvell browser install --system`" : "run `morvell browser install`";
    if (at.browser.find("profile") != std::string::npos)
        install =
            "run `morvell browser install --profile " + at.dir.substr(0, at.dir.rfind('/')) + "`";
    std::string text;
    if (!Exists(path)) {
        doc.Note(at.browser + ": no manifest at " + path);
        return;
    }
    JsonValue m;
    std::string why;
    if (!ReadWhole(path, &text) || !ParseJson(text, &m, &why) || m.type != JsonValue::kObject) {
        doc.Fail(at.browser + ": " + path + " cannot be read as JSON" +
                     (why.empty() ? "" : " (" + why + ")"),
                 install);
        return;
    }
    const JsonValue* name = m.Find("name");
    if (!name || name->type != JsonValue::kString || name->text != kHostName) {
        doc.Fail(at.browser + ": " + path + " names the host \"" +
                     (name && name->type == JsonValue::kString ? name->text : "") + "\", not \"" +
                     kHostName + "\" (the browser ignores it)",
                 install);
        return;
    }
    const JsonValue* type = m.Find("type");
    if (!type || type->type != JsonValue::kString || type->text != "stdio") {
        doc.Fail(at.browser + ": " + path + " is not of type \"stdio\"", install);
        return;
    }
    const JsonValue* host = m.Find("path");
    if (!host || host->type != JsonValue::kString || host->text.empty() || host->text[0] != '/') {
        doc.Fail(at.browser + ": " + path + " gives no absolute path of the host", install);
        return;
    }
    if (::access(host->text.c_str(), X_OK) != 0) {
        doc.Fail(at.browser + ": the host " + host->text + " that " + path + " names " +
                     (Exists(host->text) ? "is not executable" : "does not exist"),
                 install + " (from the morvell that sits beside morvell-host)");
        return;
    }
    std::string wanted = at.firefox ? ext.gecko_id : "chrome-extension://" + ext.chrome_id + "/";
    const JsonValue* allowed = m.Find(at.firefox ? "allowed_extensions" : "allowed_origins");
    bool admits = false;
    if (allowed && allowed->type == JsonValue::kArray)
        for (const JsonValue& a : allowed->items)
            admits |= a.type == JsonValue::kString && a.text == wanted;
    if (!admits) {
        doc.Fail(at.browser + ": " + path + " does not admit the extension " + wanted + " in " +
                     (at.firefox ? "allowed_extensions" : "allowed_origins"),
                 install + " (it writes the id of the extension in " + ext.dir + ")");
        return;
    }
    doc.Ok(at.browser + ": " + path + " names " + host->text + " for " + wanted);
    std::vector<std::string> args = at.firefox ? std::vector<std::string>{path, ext.gecko_id}
                                               : std::vector<std::string>{wanted};
    hosts->push_back({host->text, args});
}

// Browsers in a sandbox cannot start a native host whatever the manifests say.
int CheckSandboxes(Doctor& doc, const std::string& root, const std::string& user) {
    struct Sandboxed {
        const char* browser;
        std::string path;
        const char* kind;
    };
    std::string home = user.empty() || user[0] != '/' ? "" : user;
    std::vector<Sandboxed> found = {
        {"Chromium", root + "/snap/bin/chromium", "snap"},
        {"Firefox", root + "/snap/bin/firefox", "snap"},
        {"Chromium", root + "/var/lib/flatpak/app/org.chromium.Chromium", "flatpak"},
        {"Google Chrome", root + "/var/lib/flatpak/app/com.google.Chrome", "flatpak"},
        {"Firefox", root + "/var/lib/flatpak/app/org.mozilla.firefox", "flatpak"},
    };
    if (!home.empty())
        for (auto [browser, app] : {std::pair{"Chromium", "org.chromium.Chromium"},
                                    std::pair{"Google Chrome", "com.google.Chrome"},
                                    std::pair{"Firefox", "org.mozilla.firefox"}})
            found.push_back({browser, home + "/.local/share/flatpak/app/" + app, "flatpak"});
    int any = 0;
    for (const Sandboxed& s : found) {
        if (s.path.empty() || s.path[0] != '/' || !Exists(s.path)) continue;
        ++any;
        doc.Warn(std::string(s.browser) + " is a " + s.kind + " (" + s.path +
                     "): it cannot start native hosts, so pages in it cannot reach Morvell",
                 std::string("use a ") + s.browser + " installed from the distribution's packages");
    }
    if (!any) doc.Ok("no snap or flatpak browser found");
    return any;
}

int RunDoctor(int argc, char** argv) {
    std::string profile;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--profile" && i + 1 < argc && argv[i + 1][0] != 0)
            profile = argv[++i];
        else
            return Usage("unknown option " + a);
    }
    Doctor doc;
    ExtensionInfo ext;
    std::string why;
    if (!FindExtension(&ext, &why)) {
        doc.Fail("the extension cannot be found: " + why, "reinstall Morvell");
        return 1;
    }
    doc.Ok("extension " + ext.dir + " (id " + ext.chrome_id + ", Firefox " + ext.gecko_id + ")");

    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    std::string config = xdg && xdg[0] == '/' ? xdg : std::string(home ? home : "") + "/.config";
    std::vector<Location> locations;
    if (!profile.empty())
        locations.push_back(
            {"Chromium (profile)", profile + "/NativeMessagingHosts", false, false});
    locations.push_back(
        {"Chromium (user)", config + "/chromium/NativeMessagingHosts", false, false});
    locations.push_back(
        {"Google Chrome (user)", config + "/google-chrome/NativeMessagingHosts", false, false});
    if (home && home[0] == '/')
        locations.push_back({"Firefox (user)",
                             std::string(home) + "/.mozilla/native-messaging-hosts", true, false});
    locations.push_back({"Chromium (system)", "/etc/chromium/native-messaging-hosts", false, true});
    locations.push_back(
        {"Google Chrome (system)", "/etc/opt/chrome/native-messaging-hosts", false, true});
    locations.push_back(
        {"Firefox (system)", "/usr/lib/mozilla/native-messaging-hosts", true, true});

    std::vector<std::pair<std::string, std::vector<std::string>>> hosts;
    int failed_before = doc.failures;
    for (const Location& at : locations) CheckManifest(doc, at, ext, &hosts);
    if (hosts.empty() && doc.failures == failed_before)
        doc.Fail("no browser has a manifest of " + std::string(kHostName),
                 "run `morvell browser install`");

    std::set<std::string> probed;
    for (const auto& [path, args] : hosts) {
        if (!probed.insert(path + "\n" + args[0]).second) continue;
        JsonValue answer;
        if (!ProbeHost(path, args, &answer, &why)) {
            doc.Fail("the host " + path + " " + why,
                     "run `morvell browser install` again from this Morvell; if it still fails, "
                     "run the host by hand: " +
                         path + " " + args[0]);
            continue;
        }
        const JsonValue* result = answer.Find("result");
        const JsonValue* error = answer.Find("error");
        if (result && result->Find("protocol") &&
            result->Find("protocol")->type == JsonValue::kInt &&
            result->Find("protocol")->integer == kProtocolVersion) {
            const JsonValue* version = result->Find("host");
            doc.Ok("the host " + path + " answers: morvell-host " +
                   (version && version->type == JsonValue::kString ? version->text : "?") +
                   ", protocol " + std::to_string(kProtocolVersion));
        } else {
            const JsonValue* message = error ? error->Find("message") : nullptr;
            doc.Fail("the host " + path + " answers, but not to this protocol (" +
                         (message && message->type == JsonValue::kString ? message->text
                                                                         : SerializeJson(answer)) +
                         ")",
                     "install the extension and morvell-host of the same release");
        }
    }

    std::string dir;
    if (!ConfiguredProfile(&dir, &why))
        doc.Fail("the profile the host uses: " + why,
                 "run `morvell browser install --home DIR` or `--default-home`");
    else if (dir.empty())
        doc.Ok("the host uses the user's default profile (no " + BrowserConfigPath() + ")");
    else if (!Exists(dir + "/."))
        doc.Fail("the host uses the profile " + dir + " (" + BrowserConfigPath() +
                     "), which does not exist",
                 "run `MORVELL_HOME=" + dir +
                     " morvell setup`, or `morvell browser install "
                     "--default-home`");
    else
        doc.Ok("the host uses the profile " + dir + " (" + BrowserConfigPath() + ")");

    const char* user = std::getenv("HOME");
    CheckSandboxes(doc, "", user ? user : "");
    return doc.failures == 0 ? 0 : 1;
}

}  // namespace

int CheckSandboxedBrowsers(const std::string& root, const std::string& home, std::string* lines) {
    Doctor doc;
    doc.out = lines;
    return CheckSandboxes(doc, root, home);
}

int RunBrowser(int argc, char** argv) {
    if (argc < 1) return Usage("browser needs a command");
    std::string cmd = argv[0];
    if ((cmd == "allow" || cmd == "deny") && argc == 2)
        return Decide(argv[1], cmd == "allow" ? Decision::kAllow : Decision::kDeny);
    if (cmd == "list" && argc == 1) return List();
    if (cmd == "install") return Install(argc, argv);
    if (cmd == "demo") return Demo(argc, argv);
    if (cmd == "doctor") return RunDoctor(argc, argv);
    return Usage("unknown browser command " + cmd);
}

}  // namespace morvell::browser
