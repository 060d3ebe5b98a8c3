// browser_cli.cpp — `morvell browser allow|deny|list|install|demo`.
#include "browser_cli.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "demo_server.h"
#include "install.h"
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
    "  browser demo [--port N]        serve the demo CA page on 127.0.0.1\n";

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
            (a == "--profile" ? options.profile : a == "--home" ? options.home : options.extension_dir) =
                argv[++i];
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
    std::string bin = ProgramDirectory();
    if (bin.empty()) return Fail("the program's own folder is unknown");
    options.morvell = bin + "/morvell";
    return RunDemoServer(options);
}

}  // namespace

int RunBrowser(int argc, char** argv) {
    if (argc < 1) return Usage("browser needs a command");
    std::string cmd = argv[0];
    if ((cmd == "allow" || cmd == "deny") && argc == 2)
        return Decide(argv[1], cmd == "allow" ? Decision::kAllow : Decision::kDeny);
    if (cmd == "list" && argc == 1) return List();
    if (cmd == "install") return Install(argc, argv);
    if (cmd == "demo") return Demo(argc, argv);
    return Usage("unknown browser command " + cmd);
}

}  // namespace morvell::browser
