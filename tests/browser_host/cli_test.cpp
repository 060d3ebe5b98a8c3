// `morvell browser allow|deny|list|install|demo`, run as the built command in throw-away
// profiles and homes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host_process.h"
#include "json.h"
#include "test_support.h"

extern char** environ;

namespace morvell::test {
namespace {

using browser::JsonValue;

CommandResult Morvell(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {MorvellBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, env);
}

std::string TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "morvell-browser-XXXXXX").string();
    EXPECT_NE(::mkdtemp(t.data()), nullptr);
    return t;
}

TEST(BrowserCli, AllowKeepsOriginsInCanonicalFormAndRefusesOthers) {
    TestProfile profile(false);
    struct Case {
        const char* input;
        const char* stored;  // nullptr: refused
    } cases[] = {
        {"HTTPS://CA.Example.RU:443", "https://ca.example.ru"},
        {"https://ca.example.ru:8443", "https://ca.example.ru:8443"},
        {"http://LOCALHOST:8080", "http://localhost:8080"},
        {"http://127.0.0.1:80", "http://127.0.0.1"},
        {"https://[::1]:8443", "https://[::1]:8443"},
        {"http://example.com", nullptr},  // plain http is only for this machine
        {"http://127.0.0.1.example.com", nullptr},
        {"ftp://ca.example.ru", nullptr},
        {"https://ca.example.ru/", nullptr},
        {"https://ca.example.ru/enrol", nullptr},
        {"https://ca.example.ru?x=1", nullptr},
        {"https://user@ca.example.ru", nullptr},
        {"https://ca.example.ru:0", nullptr},
        {"https://ca.example.ru:65536", nullptr},
        {"https://ca.example.ru:", nullptr},
        {"https://ca..example.ru", nullptr},
        {"https://", nullptr},
        {"ca.example.ru", nullptr},
        {"https://ca.example.ru'); DROP TABLE origins; --", nullptr},
        {"https://центр.рф", nullptr},  // a browser gives the ASCII form
    };
    for (const Case& c : cases) {
        CommandResult r = Morvell({"browser", "allow", c.input});
        if (c.stored) {
            EXPECT_EQ(r.status, 0) << c.input << ": " << r.err;
            EXPECT_EQ(r.out, std::string("allow ") + c.stored + "\n");
        } else {
            EXPECT_EQ(r.status, 1) << c.input;
            EXPECT_NE(r.err.find("morvell: browser:"), std::string::npos) << r.err;
        }
    }
    CommandResult list = Morvell({"browser", "list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out,
              "allow http://127.0.0.1\n"
              "allow http://localhost:8080\n"
              "allow https://[::1]:8443\n"
              "allow https://ca.example.ru\n"
              "allow https://ca.example.ru:8443\n");
    struct stat st {};
    ASSERT_EQ(::stat(profile.Path("browser.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(BrowserCli, DenyReplacesAnAllowAndTakesAnyOrigin) {
    TestProfile profile(false);
    ASSERT_EQ(Morvell({"browser", "allow", "https://ca.example.ru"}).status, 0);
    CommandResult deny = Morvell({"browser", "deny", "https://CA.example.ru"});
    EXPECT_EQ(deny.status, 0) << deny.err;
    EXPECT_EQ(deny.out, "deny https://ca.example.ru\n");
    // An origin that could never be allowed can still be denied outright.
    EXPECT_EQ(Morvell({"browser", "deny", "http://example.com"}).status, 0);
    EXPECT_EQ(Morvell({"browser", "deny", "example.com"}).status, 1);
    EXPECT_EQ(Morvell({"browser", "list"}).out,
              "deny http://example.com\ndeny https://ca.example.ru\n");
    ASSERT_EQ(Morvell({"browser", "allow", "https://ca.example.ru"}).status, 0);
    EXPECT_EQ(Morvell({"browser", "list"}).out,
              "deny http://example.com\nallow https://ca.example.ru\n");
    // Usage errors.
    EXPECT_EQ(Morvell({"browser"}).status, 2);
    EXPECT_EQ(Morvell({"browser", "allow"}).status, 2);
    EXPECT_EQ(Morvell({"browser", "list", "extra"}).status, 2);
}

// TestExtension: an unpacked extension folder whose manifest carries a fresh public key, and
// the id Chromium gives it, worked out with OpenSSL.
struct TestExtension {
    std::string dir;
    std::string id;
    explicit TestExtension(const std::string& gecko_id) {
        dir = TempDir();
        CommandResult key = Run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                 "rsa_keygen_bits:1024", "-out", dir + "/key.pem"});
        EXPECT_EQ(key.status, 0) << key.err;
        CommandResult der = Run({"openssl", "pkey", "-in", dir + "/key.pem", "-pubout", "-outform",
                                 "DER", "-out", dir + "/pub.der"});
        EXPECT_EQ(der.status, 0) << der.err;
        CommandResult b64 = Run({"openssl", "base64", "-A", "-in", dir + "/pub.der"});
        CommandResult digest = Run({"openssl", "dgst", "-sha256", "-r", dir + "/pub.der"});
        EXPECT_EQ(digest.status, 0);
        for (char c : digest.out.substr(0, 32))
            id += static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
        std::string manifest = "{\n  \"manifest_version\": 3,\n  \"name\": \"t\",\n  \"key\": \"" +
                               b64.out +
                               "\",\n  \"browser_specific_settings\": {\"gecko\": {\"id\": \"" +
                               gecko_id + "\"}}\n}\n";
        WriteFile(dir + "/manifest.json", manifest);
    }
    ~TestExtension() { std::filesystem::remove_all(dir); }
};

JsonValue ReadManifest(const std::string& path) {
    JsonValue v;
    std::string why;
    std::string text = ReadFile(path);
    EXPECT_TRUE(browser::ParseJson(text, &v, &why)) << path << ": " << why << " in " << text;
    return v;
}

std::string HostPath() {
    std::error_code ec;
    return std::filesystem::canonical(MORVELL_HOST_BINARY, ec).string();
}

TEST(BrowserCli, InstallForOneChromiumProfileNamesTheHostAndTheExtensionById) {
    TestExtension ext("probe@example.org");
    std::string profile_dir = TempDir();
    std::string home = TempDir();
    CommandResult r =
        Morvell({"browser", "install", "--profile", profile_dir, "--extension", ext.dir},
                {{"HOME", home}, {"XDG_CONFIG_HOME", ""}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Load unpacked"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(ext.dir), std::string::npos);

    std::string path = profile_dir + "/NativeMessagingHosts/ru.morvell.host.json";
    JsonValue m = ReadManifest(path);
    EXPECT_EQ(m.Find("name")->text, "ru.morvell.host");
    EXPECT_EQ(m.Find("type")->text, "stdio");
    EXPECT_EQ(m.Find("path")->text, HostPath());
    const JsonValue* origins = m.Find("allowed_origins");
    ASSERT_NE(origins, nullptr);
    ASSERT_EQ(origins->items.size(), 1u);
    EXPECT_EQ(origins->items[0].text, "chrome-extension://" + ext.id + "/");
    EXPECT_EQ(m.Find("allowed_extensions"), nullptr);
    // Only that profile: no Firefox manifest, nothing in the user's folders.
    EXPECT_TRUE(std::filesystem::is_empty(home)) << "written into the user's home";
    std::filesystem::remove_all(profile_dir);
    std::filesystem::remove_all(home);
}

TEST(BrowserCli, InstallPerUserWritesChromiumChromeAndFirefoxManifests) {
    TestExtension ext("morvell@morvell.ru");
    std::string home = TempDir();
    std::map<std::string, std::string> env = {{"HOME", home}, {"XDG_CONFIG_HOME", ""}};
    CommandResult r = Morvell({"browser", "install", "--extension", ext.dir}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* dir : {"/.config/chromium/NativeMessagingHosts",
                            "/.config/google-chrome/NativeMessagingHosts"}) {
        JsonValue m = ReadManifest(home + dir + "/ru.morvell.host.json");
        ASSERT_NE(m.Find("allowed_origins"), nullptr) << dir;
        EXPECT_EQ(m.Find("allowed_origins")->items[0].text, "chrome-extension://" + ext.id + "/");
        EXPECT_EQ(m.Find("path")->text, HostPath());
    }
    JsonValue ff = ReadManifest(home + "/.mozilla/native-messaging-hosts/ru.morvell.host.json");
    ASSERT_NE(ff.Find("allowed_extensions"), nullptr);
    ASSERT_EQ(ff.Find("allowed_extensions")->items.size(), 1u);
    EXPECT_EQ(ff.Find("allowed_extensions")->items[0].text, "morvell@morvell.ru");
    EXPECT_EQ(ff.Find("allowed_origins"), nullptr);
    EXPECT_EQ(ff.Find("path")->text, HostPath());

    // --firefox alone rewrites only Firefox's, with the add-on id of the extension's manifest.
    TestExtension other("other@example.org");
    std::filesystem::remove_all(home + "/.config");
    ASSERT_EQ(Morvell({"browser", "install", "--firefox", "--extension", other.dir}, env).status,
              0);
    EXPECT_EQ(ReadManifest(home + "/.mozilla/native-messaging-hosts/ru.morvell.host.json")
                  .Find("allowed_extensions")
                  ->items[0]
                  .text,
              "other@example.org");
    EXPECT_FALSE(std::filesystem::exists(home + "/.config"));
    std::filesystem::remove_all(home);
}

TEST(BrowserCli, InstallWritesThroughNoLinkPlantedAtItsNames) {
    TestExtension ext("probe@example.org");
    std::string profile_dir = TempDir(), outside = TempDir();
    const std::string dir = profile_dir + "/NativeMessagingHosts";
    const std::string name = "ru.morvell.host.json";
    ASSERT_TRUE(std::filesystem::create_directories(dir));
    WriteFile(outside + "/victim", "untouched");
    // The manifest's own name, and names a temporary file beside it could have: the usual
    // suffixes, and ".tmp" with each process id the command is likely to get.
    std::filesystem::create_symlink(outside + "/victim", dir + "/" + name);
    std::vector<std::string> temps = {name + ".tmp", "." + name + ".tmp", name + "~", name + ".new",
                                      "." + name};
    long last_pid = std::atol(ReadFile("/proc/sys/kernel/ns_last_pid").c_str());
    for (long pid = last_pid + 1; last_pid > 0 && pid <= last_pid + 512; ++pid)
        temps.push_back(name + ".tmp" + std::to_string(pid));
    for (size_t i = 0; i < temps.size(); ++i)
        std::filesystem::create_symlink(
            i % 2 ? outside + "/victim" : outside + "/made-" + std::to_string(i),
            dir + "/" + temps[i]);

    CommandResult r =
        Morvell({"browser", "install", "--profile", profile_dir, "--extension", ext.dir});
    ASSERT_EQ(r.status, 0) << r.err;
    // Nothing outside was written or made.
    EXPECT_EQ(ReadFile(outside + "/victim"), "untouched");
    size_t outside_files = 0;
    for (const auto& e : std::filesystem::directory_iterator(outside)) {
        ++outside_files;
        EXPECT_EQ(e.path().filename(), "victim");
    }
    EXPECT_EQ(outside_files, 1u);
    // The manifest is a regular file in place of the link, with the extension's id; the only
    // regular file there (no temporary left behind).
    struct stat st {};
    ASSERT_EQ(::lstat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    JsonValue m = ReadManifest(dir + "/" + name);
    ASSERT_NE(m.Find("allowed_origins"), nullptr);
    EXPECT_EQ(m.Find("allowed_origins")->items[0].text, "chrome-extension://" + ext.id + "/");
    size_t regular = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file() && !e.is_symlink()) ++regular;
    EXPECT_EQ(regular, 1u);
    std::filesystem::remove_all(profile_dir);
    std::filesystem::remove_all(outside);
}

TEST(BrowserCli, InstallRefusesAnExtensionWithoutAKeyAndWritesNothing) {
    std::string dir = TempDir(), profile_dir = TempDir();
    struct Case {
        const char* manifest;
    } cases[] = {{"{\"manifest_version\": 3}"}, {"{\"key\": \"***\"}"}, {"not json"}};
    for (const Case& c : cases) {
        WriteFile(dir + "/manifest.json", c.manifest);
        CommandResult r =
            Morvell({"browser", "install", "--profile", profile_dir, "--extension", dir});
        EXPECT_EQ(r.status, 1) << c.manifest;
        EXPECT_FALSE(r.err.empty());
        EXPECT_FALSE(
            std::filesystem::exists(profile_dir + "/NativeMessagingHosts/ru.morvell.host.json"));
    }
    EXPECT_EQ(Morvell({"browser", "install", "--profile"}).status, 2);
    EXPECT_EQ(Morvell({"browser", "install", "--bogus"}).status, 2);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(profile_dir);
}

TEST(BrowserCli, InstallFindsTheExtensionOfThisTreeByItself) {
    std::string manifest =
        std::string(MORVELL_SOURCE_DIR) + "/host/browser/extension/manifest.json";
    if (!std::filesystem::exists(manifest)) GTEST_SKIP() << "no extension in this tree";
    std::string profile_dir = TempDir();
    CommandResult r = Morvell({"browser", "install", "--profile", profile_dir});
    ASSERT_EQ(r.status, 0) << r.err;
    JsonValue m = ReadManifest(profile_dir + "/NativeMessagingHosts/ru.morvell.host.json");
    // The same id the extension's own folder records.
    std::string id =
        ReadFile(std::string(MORVELL_SOURCE_DIR) + "/host/browser/extension/EXTENSION_ID");
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    ASSERT_EQ(id.size(), 32u) << id;
    ASSERT_NE(m.Find("allowed_origins"), nullptr);
    EXPECT_EQ(m.Find("allowed_origins")->items[0].text, "chrome-extension://" + id + "/");
    std::filesystem::remove_all(profile_dir);
}

// DemoServer: `morvell browser demo --port 0` in the background; the port from its first line.
class DemoServer {
public:
    DemoServer() {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = MorvellBinary();
        std::vector<std::string> args = {program, "browser", "demo", "--port", "0"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        url_ = line;
        size_t colon = line.rfind(':');
        if (line.rfind("http://127.0.0.1:", 0) == 0 && colon != std::string::npos)
            port_ = std::atoi(line.c_str() + colon + 1);
    }
    ~DemoServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int ws;
            ::waitpid(pid_, &ws, 0);
        }
    }
    int port() const { return port_; }
    const std::string& url() const { return url_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string url_;
};

std::string Get(const std::string& target, int port, const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n\r\n";
}

TEST(BrowserDemo, ServesThePageAndIssuesCertificatesForRequests) {
    TestProfile profile;
    DemoServer server;  // makes the profile's CA
    ASSERT_GT(server.port(), 0) << "first line: " << server.url();
    EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");
    int port = server.port();

    HttpResponse page = Http(port, Get("/", port));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.head.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(page.body.find("<script src=\"demo.js\">"), std::string::npos);
    HttpResponse script = Http(port, Get("/demo.js", port));
    EXPECT_EQ(script.status, 200);
    EXPECT_NE(script.body.find("Morvell.create("), std::string::npos);

    // The page's own road: a request from the control, issued by the CA, installed.
    std::string xml =
        ReadFile(std::string(MORVELL_SOURCE_DIR) + "/tests/fixtures/requests/sample.xml");
    std::string xml_path = profile.Path("request.xml");
    WriteFile(xml_path, xml);
    CommandResult request = Morvell({"call", "GenerateRequest", "@" + xml_path});
    ASSERT_EQ(request.status, 0) << request.err;
    ASSERT_FALSE(request.out.empty());
    HttpResponse issued =
        Http(port, "POST /issue HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                       "\r\nContent-Length: " + std::to_string(request.out.size()) + "\r\n\r\n" +
                       request.out);
    ASSERT_EQ(issued.status, 200) << issued.body;
    std::string der = ReferenceBase64Decode(issued.body);
    ASSERT_GT(der.size(), 100u);
    GostPeer peer;
    if (peer.available()) {
        WriteFile(profile.Path("cert.der"), der);
        CommandResult subject =
            peer.Openssl({"x509", "-inform", "DER", "-in", profile.Path("cert.der"), "-noout",
                          "-subject", "-issuer", "-nameopt", "utf8"});
        EXPECT_EQ(subject.status, 0) << subject.err;
        EXPECT_NE(subject.out.find("Иванов Иван Иванович"), std::string::npos) << subject.out;
        EXPECT_NE(subject.out.find("Morvell Test CA"), std::string::npos) << subject.out;
    }
    CommandResult installed = Morvell({"call", "InstallCertToStore", issued.body});
    EXPECT_EQ(installed.out, "true") << installed.err;
}

TEST(BrowserDemo, RefusesWhatItDoesNotServe) {
    TestProfile profile;
    DemoServer server;
    int port = server.port();
    ASSERT_GT(port, 0);
    std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {Get("/../../etc/passwd", port), 404},
        {Get("/%2e%2e/etc/passwd", port), 404},
        {Get("/demo/../index.html", port), 404},
        {Get("/profile/keys.db", port), 404},
        {Get("/issue", port), 405},
        {Get("/", port, "POST"), 405},
        {"POST /issue HTTP/1.1\r\n" + host + "\r\n", 411},
        {"POST /issue HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n" +
             std::string(1048577, 'A'),
         413},
        {"POST /issue HTTP/1.1\r\n" + host + "Content-Length: 4\r\n\r\n<a/>", 400},
        {"POST /issue HTTP/1.1\r\n" + host + "Content-Length: 8\r\n\r\nAAAAAAAA", 422},
        {"GET / HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) + "\r\n\r\n", 403},
        {"GET / HTTP/1.1\r\n\r\n", 403},
        {"nonsense\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        HttpResponse r = Http(port, c.request);
        EXPECT_EQ(r.status, c.status) << c.request.substr(0, 80);
    }
    // Still serving after all of them.
    EXPECT_EQ(Http(port, Get("/", port)).status, 200);
}

// Serial: the serial number of a Base64 certificate, as OpenSSL prints it.
std::string Serial(const TestProfile& profile, const std::string& base64) {
    WriteFile(profile.Path("serial.der"), ReferenceBase64Decode(base64));
    CommandResult r = Run({"openssl", "x509", "-inform", "DER", "-in", profile.Path("serial.der"),
                           "-noout", "-serial"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(BrowserDemo, IssuesOnlyForItsOwnPage) {
    TestProfile profile;
    DemoServer server;
    const int port = server.port();
    ASSERT_GT(port, 0);
    const std::string p = std::to_string(port);
    std::string xml_path = profile.Path("request.xml");
    WriteFile(xml_path,
              ReadFile(std::string(MORVELL_SOURCE_DIR) + "/tests/fixtures/requests/sample.xml"));
    CommandResult request = Morvell({"call", "GenerateRequest", "@" + xml_path});
    ASSERT_EQ(request.status, 0) << request.err;
    // Post: a well-formed issue request with `headers`; only where it comes from varies.
    auto post = [&](const std::string& headers, const std::string& method = "POST") {
        return Http(port, method + " /issue HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + headers +
                              "Content-Type: text/plain\r\nContent-Length: " +
                              std::to_string(request.out.size()) + "\r\n\r\n" + request.out);
    };
    HttpResponse first =
        post("Origin: http://127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-origin\r\n");
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string first_serial = Serial(profile, first.body);

    const std::string refused[] = {
        "Origin: http://attacker.example\r\n",
        "Origin: null\r\n",
        "Origin: http://127.0.0.1:" + std::to_string(port + 1) + "\r\n",
        "Origin: https://127.0.0.1:" + p + "\r\n",
        "Origin: http://127.0.0.1:" + p + ".attacker.example\r\n",
        "Origin: http://127.0.0.1:" + p + "/\r\n",
        "Origin: http://127.0.0.1:" + p + "\r\nOrigin: http://attacker.example\r\n",
        "Origin: http://attacker.example\r\nSec-Fetch-Site: same-origin\r\n",
        "Sec-Fetch-Site: cross-site\r\n",
        "Sec-Fetch-Site: same-site\r\n",
        "Sec-Fetch-Site: Cross-Site\r\n",
    };
    for (const std::string& headers : refused) {
        HttpResponse r = post(headers);
        EXPECT_EQ(r.status, 403) << headers;
        EXPECT_EQ(r.body.find("MII"), std::string::npos) << headers;
    }
    // Another method from another site is refused before it is told the method is wrong.
    EXPECT_EQ(post("Origin: http://attacker.example\r\n", "PUT").status, 403);
    EXPECT_EQ(post("Origin: http://attacker.example\r\n", "DELETE").status, 403);

    // None of those issued anything: the next certificate has the next serial number.
    HttpResponse second = post("Origin: http://localhost:" + p + "\r\n");
    ASSERT_EQ(second.status, 200) << second.body;
    std::string second_serial = Serial(profile, second.body);
    ASSERT_EQ(first_serial.rfind("serial=", 0), 0u) << first_serial;
    EXPECT_EQ(std::stoull(second_serial.substr(7), nullptr, 16),
              std::stoull(first_serial.substr(7), nullptr, 16) + 1)
        << first_serial << second_serial;
    // Tools that send neither header, and a navigation the user typed, still work.
    EXPECT_EQ(post("").status, 200);
    EXPECT_EQ(post("Sec-Fetch-Site: none\r\n").status, 200);
    // Reading the page from anywhere is no change: a cross-site GET is served.
    EXPECT_EQ(Http(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                             "\r\nOrigin: http://attacker.example\r\n"
                             "Sec-Fetch-Site: cross-site\r\n\r\n")
                  .status,
              200);
}

// The control's time-stamp requests: POST /tsa answered by the profile's service (made at the
// server's start), which OpenSSL reads as granted; what is not a time-stamp request of the
// demo's own page is refused; HEAD tells the page there is a service.
TEST(BrowserDemo, AnswersTheControlsTimeStampRequests) {
    TestProfile profile;
    DemoServer server;  // makes the profile's CA and time-stamping service
    const int port = server.port();
    ASSERT_GT(port, 0);
    const std::string p = std::to_string(port);
    // A TimeStampReq (version 1, a Streebog-256 imprint, certReq), written out by hand.
    std::string query =
        std::string(
            "\x30\x36\x02\x01\x01\x30\x2e\x30\x0a\x06\x08\x2a\x85\x03\x07\x01\x01\x02\x02"
            "\x04\x20",
            21) +
        std::string(32, '\x5a') + std::string("\x01\x01\xff", 3);
    ASSERT_EQ(query.size(), 56u);
    auto post = [&](const std::string& headers, const std::string& body) {
        return Http(port, "POST /tsa HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + headers +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    const std::string kind = "Content-Type: application/timestamp-query\r\n";

    HttpResponse head = Http(port, Get("/tsa", port, "HEAD"));
    EXPECT_EQ(head.status, 405);
    EXPECT_NE(head.head.find("Allow: POST"), std::string::npos) << head.head;

    HttpResponse answer = post(kind, query);  // as the control posts it: no Origin
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.head.find("Content-Type: application/timestamp-reply"), std::string::npos);
    GostPeer peer;
    ASSERT_TRUE(peer.available());
    WriteFile(peer.dir() + "/reply.der", answer.body);
    CommandResult text = peer.Openssl({"ts", "-reply", "-in", peer.dir() + "/reply.der", "-text"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("Status: Granted."), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("5a 5a 5a 5a 5a 5a 5a 5a"), std::string::npos)
        << "the imprint is the request's: " << text.out;

    struct Refused {
        const char* why;
        std::string headers, body;
        int status;
    } refused[] = {
        {"another site's page", kind + "Origin: http://attacker.example\r\n", query, 403},
        {"a cross-site form",
         "Content-Type: application/timestamp-query\r\nSec-Fetch-Site: cross-site\r\n", query, 403},
        {"another media type", "Content-Type: text/plain\r\n", query, 415},
        {"no media type", "", query, 415},
        {"over 16 KiB", kind, std::string((16u << 10) + 1, '\x30'), 413},
    };
    for (const Refused& r : refused) {
        HttpResponse got = post(r.headers, r.body);
        EXPECT_EQ(got.status, r.status) << r.why << ": " << got.body;
        EXPECT_EQ(got.head.find("timestamp-reply"), std::string::npos) << r.why;
    }
    // What is not a time-stamp request gets the service's rejection, which is an answer too.
    HttpResponse rejected = post(kind, "not DER");
    EXPECT_EQ(rejected.status, 200);
    WriteFile(peer.dir() + "/rejected.der", rejected.body);
    CommandResult why =
        peer.Openssl({"ts", "-reply", "-in", peer.dir() + "/rejected.der", "-text"});
    EXPECT_NE(why.out.find("Status: Rejected."), std::string::npos) << why.out << why.err;
}

TEST(BrowserDemo, SendsEveryBodyWholeAndAsItIs) {
    TestProfile profile;
    DemoServer server;
    int port = server.port();
    ASSERT_GT(port, 0);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    HttpResponse plain = Http(port, Get("/", port));
    ASSERT_EQ(plain.status, 200);
    for (const char* header : {"Range: bytes=0-10\r\n", "Accept-Encoding: gzip, br\r\n"}) {
        HttpResponse r = Http(port, "GET / HTTP/1.1\r\n" + host + header + "\r\n");
        EXPECT_EQ(r.status, 200) << header;
        EXPECT_EQ(r.body, plain.body) << header;
        EXPECT_EQ(r.head.find("Content-Encoding"), std::string::npos) << r.head;
        EXPECT_EQ(r.head.find("Content-Range"), std::string::npos) << r.head;
    }
    // A body that the server would have to decode first is not taken.
    HttpResponse encoded =
        Http(port, "POST /issue HTTP/1.1\r\n" + host +
                       "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\nAAAA");
    EXPECT_EQ(encoded.status, 415) << encoded.body;
    for (const char* name :
         {"Cache-Control: no-store", "X-Content-Type-Options: nosniff", "Connection: close"})
        EXPECT_NE(plain.head.find(name), std::string::npos) << name << "\n" << plain.head;
}

TEST(BrowserDemo, AnIdleConnectionDoesNotHoldUpThePage) {
    TestProfile profile;
    DemoServer server;
    int port = server.port();
    ASSERT_GT(port, 0);
    // A browser's speculative connection: opened, nothing sent.
    int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(Http(port, Get("/", port)).status, 200);
    // The page was served while the idle connection is still open (a server that took the
    // connections in turn would have had to give up on it first).
    char c;
    EXPECT_EQ(::recv(idle, &c, 1, MSG_DONTWAIT), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    ::close(idle);
}

}  // namespace
}  // namespace morvell::test
