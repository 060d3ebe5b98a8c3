// install.cpp — host manifests for Chromium, Google Chrome and Firefox.
#include "install.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <nettle/base64.h>
#include <nettle/sha2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "json.h"

namespace morvell::browser {
namespace {

bool ReadText(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// MakeDirectories: `path` and its missing parents, mode 0755.
bool MakeDirectories(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// WriteFileAtomically: a new file beside `path`, renamed over it, so a browser never reads a
// half-written manifest. The new file is made with O_EXCL under a random name, in the
// directory opened once, so nothing already at a name it uses (a link planted to make it write
// elsewhere) is opened; the rename replaces a link at `path` instead of writing through it.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* why) {
    auto failed = [&](const char* what) {
        *why = "cannot write " + path + ": " + what + std::strerror(errno);
        return false;
    };
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return failed("");
    struct CloseDir {
        int fd;
        ~CloseDir() { ::close(fd); }
    } close_dir{dfd};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        unsigned char random[8];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return failed("no random name: ");
        temp = "." + name + ".";
        for (unsigned char b : random) {
            temp += "0123456789abcdef"[b >> 4];
            temp += "0123456789abcdef"[b & 15];
        }
        fd =
            ::openat(dfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) return failed("");
    }
    if (fd < 0) return failed("");
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == text.size() && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::renameat(dfd, temp.c_str(), dfd, name.c_str()) == 0;
    if (!ok) {
        failed("");
        ::unlinkat(dfd, temp.c_str(), 0);
    }
    return ok;
}

std::string ConfigHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config";
}

std::string Home() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

// UserHome: $HOME, else the password database's entry: the host may be started with neither
// HOME nor XDG_CONFIG_HOME set.
std::string UserHome() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    const passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir && pw->pw_dir[0] == '/' ? pw->pw_dir : "";
}

constexpr char kHomeKey[] = "home=";

struct Target {
    const char* browser;
    std::string dir;
    bool firefox;
};

}  // namespace

bool ExtensionIdFromKey(std::string_view key_base64, std::string* id) {
    std::vector<uint8_t> der(BASE64_DECODE_LENGTH(key_base64.size()) + 1);
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    size_t length = der.size();
    if (!base64_decode_update(&ctx, &length, der.data(), key_base64.size(), key_base64.data()) ||
        !base64_decode_final(&ctx) || length == 0)
        return false;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_ctx sha;
    sha256_init(&sha);
    sha256_update(&sha, length, der.data());
    sha256_digest(&sha, sizeof digest, digest);
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out += static_cast<char>('a' + (digest[i] >> 4));
        out += static_cast<char>('a' + (digest[i] & 15));
    }
    *id = std::move(out);
    return true;
}

bool ReadExtension(const std::string& dir, ExtensionInfo* info, std::string* why) {
    std::string path = dir + "/manifest.json", text;
    if (!ReadText(path, &text)) {
        *why = "no extension manifest at " + path;
        return false;
    }
    JsonValue manifest;
    std::string parse_error;
    if (!ParseJson(text, &manifest, &parse_error) || manifest.type != JsonValue::kObject) {
        *why = path + " is not a JSON object: " + parse_error;
        return false;
    }
    const JsonValue* key = manifest.Find("key");
    if (key == nullptr || key->type != JsonValue::kString) {
        *why = path + " has no \"key\": the extension's id cannot be known";
        return false;
    }
    ExtensionInfo out;
    if (!ExtensionIdFromKey(key->text, &out.chrome_id)) {
        *why = "the \"key\" of " + path + " is not Base64";
        return false;
    }
    out.gecko_id = kDefaultGeckoId;
    const JsonValue* settings = manifest.Find("browser_specific_settings");
    const JsonValue* gecko = settings ? settings->Find("gecko") : nullptr;
    const JsonValue* gecko_id = gecko ? gecko->Find("id") : nullptr;
    if (gecko_id && gecko_id->type == JsonValue::kString && !gecko_id->text.empty())
        out.gecko_id = gecko_id->text;
    char resolved[PATH_MAX];
    out.dir = ::realpath(dir.c_str(), resolved) ? resolved : dir;
    *info = std::move(out);
    return true;
}

std::string ProgramDirectory() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool FindExtension(ExtensionInfo* info, std::string* why) {
    std::vector<std::string> candidates;
    std::string bin = ProgramDirectory();
    if (!bin.empty()) candidates.push_back(bin + "/../share/morvell/extension");
#ifdef MORVELL_SOURCE_DIR
    candidates.push_back(std::string(MORVELL_SOURCE_DIR) + "/host/browser/extension");
#endif
    for (const std::string& dir : candidates) {
        struct stat st {};
        if (::stat((dir + "/manifest.json").c_str(), &st) != 0) continue;
        return ReadExtension(dir, info, why);
    }
    *why = "the extension is not found (looked in";
    for (const std::string& dir : candidates) *why += " " + dir;
    *why += ")";
    return false;
}

namespace {

// The host manifest both browsers read; they differ in the key naming who may start the host.
std::string Manifest(const std::string& host_path, const char* allowed_key, std::string allowed) {
    JsonValue list = JsonValue::Array();
    list.items.push_back(JsonValue::String(std::move(allowed)));
    JsonValue m = JsonValue::Object();
    m.Add("name", JsonValue::String(kHostName))
        .Add("description",
             JsonValue::String("Morvell: GOST keys, requests and signatures for web pages"))
        .Add("path", JsonValue::String(host_path))
        .Add("type", JsonValue::String("stdio"))
        .Add(allowed_key, std::move(list));
    return SerializeJson(m) + "\n";
}

}  // namespace

std::string ChromiumManifest(const std::string& host_path, const std::string& extension_id) {
    return Manifest(host_path, "allowed_origins", "chrome-extension://" + extension_id + "/");
}

std::string FirefoxManifest(const std::string& host_path, const std::string& gecko_id) {
    return Manifest(host_path, "allowed_extensions", gecko_id);
}

std::string BrowserConfigPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string dir = xdg && xdg[0] == '/' ? std::string(xdg) : UserHome();
    if (dir.empty()) return "";
    if (!(xdg && xdg[0] == '/')) dir += "/.config";
    return dir + "/morvell/browser-host.conf";
}

bool ConfiguredProfile(std::string* dir, std::string* why) {
    dir->clear();
    const std::string path = BrowserConfigPath();
    if (path.empty()) return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    const bool stat_ok = ::fstat(fd, &st) == 0;
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while (stat_ok && S_ISREG(st.st_mode) && text.size() < 65536 &&
           ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // The file chooses where keys are used from: only the user may have written it.
    if (!stat_ok || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        *why = path + " is not a file of this user's alone (it must not be writable by others)";
        return false;
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind(kHomeKey, 0) == 0) *dir = line.substr(sizeof kHomeKey - 1);
    }
    if (dir->empty() || (*dir)[0] != '/') {
        *why = path +
               " names no absolute profile directory (home=/…); morvell browser install "
               "--home DIR writes it";
        dir->clear();
        return false;
    }
    return true;
}

namespace {

// ChooseProfile: records (or, for the default, removes) the profile the host is to use, and
// says which one it will use.
bool ChooseProfile(const InstallOptions& options, std::string* why) {
    const std::string path = BrowserConfigPath();
    if ((!options.home.empty() || options.default_home) && path.empty()) {
        *why = "HOME is not set: there is nowhere to record the profile";
        return false;
    }
    if (!options.home.empty()) {
        char resolved[PATH_MAX];
        struct stat st {};
        if (::realpath(options.home.c_str(), resolved) == nullptr || ::stat(resolved, &st) != 0 ||
            !S_ISDIR(st.st_mode)) {
            *why = options.home + " is not a directory (MORVELL_HOME=" + options.home +
                   " morvell setup makes a profile there)";
            return false;
        }
        if (::access((std::string(resolved) + "/registry.db").c_str(), F_OK) != 0)
            std::fprintf(stderr,
                         "morvell: browser install: %s has no registry yet; run MORVELL_HOME=%s "
                         "morvell setup before the browser uses it\n",
                         resolved, resolved);
        const std::string dir = path.substr(0, path.rfind('/'));
        if (!MakeDirectories(dir)) {
            *why = "cannot create " + dir + ": " + std::strerror(errno);
            return false;
        }
        const std::string text =
            "# the profile morvell-host uses (morvell browser install --home)\n" +
            std::string(kHomeKey) + resolved + "\n";
        if (!WriteFileAtomically(path, text, why)) return false;
    } else if (options.default_home && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        *why = "cannot remove " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string configured;
    if (!ConfiguredProfile(&configured, why)) return false;
    if (!configured.empty()) {
        std::printf("profile:   %s (chosen in %s)\n", configured.c_str(), path.c_str());
        return true;
    }
    const char* env = std::getenv("MORVELL_HOME");
    std::printf("profile:   the default, $XDG_DATA_HOME/morvell or ~/.local/share/morvell\n");
    if (env && *env)
        std::printf(
            "           (MORVELL_HOME is set here, but a browser started from the desktop does\n"
            "           not pass it: --home \"$MORVELL_HOME\" makes the host use that profile)\n");
    return true;
}

}  // namespace

int RunInstall(const InstallOptions& options) {
    auto fail = [](const std::string& why) {
        std::fprintf(stderr, "morvell: browser install: %s\n", why.c_str());
        return 1;
    };
    std::string bin = ProgramDirectory();
    std::string host = bin + "/morvell-host";
    if (bin.empty() || ::access(host.c_str(), X_OK) != 0)
        return fail("morvell-host is not beside this program (" + host + ")");
    char resolved[PATH_MAX];
    if (::realpath(host.c_str(), resolved)) host = resolved;

    ExtensionInfo ext;
    std::string why;
    bool found = options.extension_dir.empty() ? FindExtension(&ext, &why)
                                               : ReadExtension(options.extension_dir, &ext, &why);
    if (!found) return fail(why);

    // With neither flag, every browser; a Chromium profile folder alone means Chromium only.
    bool all = !options.chrome && !options.firefox;
    bool chrome = options.chrome || all;
    bool firefox = options.firefox || (all && options.profile.empty());

    std::vector<Target> targets;
    if (chrome) {
        if (!options.profile.empty()) {
            targets.push_back(
                {"Chromium (profile)", options.profile + "/NativeMessagingHosts", false});
        } else if (options.system) {
            targets.push_back({"Chromium", "/etc/chromium/native-messaging-hosts", false});
            targets.push_back({"Google Chrome", "/etc/opt/chrome/native-messaging-hosts", false});
        } else {
            targets.push_back({"Chromium", ConfigHome() + "/chromium/NativeMessagingHosts", false});
            targets.push_back(
                {"Google Chrome", ConfigHome() + "/google-chrome/NativeMessagingHosts", false});
        }
    }
    if (firefox) {
        if (options.system)
            targets.push_back({"Firefox", "/usr/lib/mozilla/native-messaging-hosts", true});
        else if (Home().empty())
            return fail("HOME is not set");
        else
            targets.push_back({"Firefox", Home() + "/.mozilla/native-messaging-hosts", true});
    }

    if (options.system && (!options.home.empty() || options.default_home))
        return fail("--home is each user's own choice: give it without --system");
    // The profile first: a --home that cannot be used leaves the manifests as they were.
    if (!options.system && !ChooseProfile(options, &why)) return fail(why);

    for (const Target& t : targets) {
        if (!MakeDirectories(t.dir))
            return fail("cannot create " + t.dir + ": " + std::strerror(errno));
        std::string path = t.dir + "/" + kHostName + ".json";
        std::string text =
            t.firefox ? FirefoxManifest(host, ext.gecko_id) : ChromiumManifest(host, ext.chrome_id);
        if (!WriteFileAtomically(path, text, &why)) return fail(why);
        std::printf("%-20s %s\n", t.browser, path.c_str());
    }
    std::printf("\nhost:      %s\nextension: %s (id %s, Firefox %s)\n", host.c_str(),
                ext.dir.c_str(), ext.chrome_id.c_str(), ext.gecko_id.c_str());
    std::printf("\n");
    if (chrome)
        std::printf(
            "Chromium / Chrome: open chrome://extensions, turn on Developer mode, choose\n"
            "  \"Load unpacked\" and pick %s\n",
            ext.dir.c_str());
    if (firefox)
        std::printf(
            "Firefox: open about:debugging#/runtime/this-firefox, choose \"Load Temporary\n"
            "  Add-on…\" and pick %s/manifest.json\n",
            ext.dir.c_str());
    std::printf(
        "Then allow the pages that may use it: morvell browser allow https://ca.example.ru\n");
    return 0;
}

}  // namespace morvell::browser
