// install.cpp — host manifests for Chromium, Google Chrome and Firefox.
#include "install.h"

#include <fcntl.h>
#include <limits.h>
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
        fd = ::openat(dfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0644);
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

    for (const Target& t : targets) {
        if (!MakeDirectories(t.dir))
            return fail("cannot create " + t.dir + ": " + std::strerror(errno));
        std::string path = t.dir + "/" + kHostName + ".json";
        std::string text =
            t.firefox ? FirefoxManifest(host, ext.gecko_id) : ChromiumManifest(host, ext.chrome_id);
        if (!WriteFileAtomically(path, text, &why)) return fail(why);
        std::printf("%-20s %s\n", t.browser, path.c_str());
    }
    std::printf("\nhost:      %s\nextension: %s (id %s, Firefox %s)\n\n", host.c_str(),
                ext.dir.c_str(), ext.chrome_id.c_str(), ext.gecko_id.c_str());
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
