// `morvell browser doctor`: a line per check, and what to do when one fails.
#include <sys/stat.h>

#include <fstream>

#include "browser_cli.h"
#include "host_fixture.h"

namespace morvell::test {
namespace {

class DoctorTest : public HostTest {
protected:
    std::string ChromiumManifest() const {
        return home_ + "/.config/chromium/NativeMessagingHosts/ru.morvell.host.json";
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
        std::ofstream(path, std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
    }
    static std::string Replace(std::string text, const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from << " in " << text;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    }
    // The line of the doctor's output that starts with `tag` and mentions `about`.
    static std::string Line(const std::string& out, const std::string& tag,
                            const std::string& about) {
        std::istringstream lines(out);
        for (std::string l; std::getline(lines, l);)
            if (l.rfind(tag, 0) == 0 && l.find(about) != std::string::npos) return l;
        return "";
    }
};

TEST_F(DoctorTest, AnInstalledHostPassesEveryCheck) {
    ASSERT_EQ(Morvell({"browser", "install"}).status, 0);
    CommandResult r = Morvell({"browser", "doctor"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* browser : {"Chromium (user)", "Google Chrome (user)", "Firefox (user)"})
        EXPECT_NE(Line(r.out, "ok    ", browser), "") << browser << "\n" << r.out;
    EXPECT_NE(Line(r.out, "ok    ", "answers: morvell-host " MORVELL_VERSION_TEXT ", protocol 2"),
              "")
        << r.out;
    EXPECT_NE(Line(r.out, "ok    ", "default profile"), "") << r.out;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
}

TEST_F(DoctorTest, AChromiumUserDataDirIsCheckedWhenNamed) {
    std::string dir = home_ + "/chromium-data";
    ASSERT_EQ(Morvell({"browser", "install", "--profile", dir}).status, 0);
    CommandResult r = Morvell({"browser", "doctor", "--profile", dir});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(Line(r.out, "ok    ", "Chromium (profile): " + dir + "/NativeMessagingHosts/"), "")
        << r.out;
    // Without the folder named, its manifest is none of the usual places.
    r = Morvell({"browser", "doctor"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(Line(r.out, "FAIL  ", "no browser has a manifest"), "") << r.out;
}

TEST_F(DoctorTest, NothingInstalledIsAFailureWithItsRemedy) {
    CommandResult r = Morvell({"browser", "doctor"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(Line(r.out, "--    ", "Chromium (user): no manifest"), "") << r.out;
    EXPECT_NE(Line(r.out, "FAIL  ", "no browser has a manifest"), "") << r.out;
    EXPECT_NE(r.out.find("fix: run `morvell browser install`"), std::string::npos) << r.out;
}

// Each fault in the Chromium manifest, or in the host it names, is found and named.
TEST_F(DoctorTest, ABrokenManifestOrHostIsNamedWithWhatToDo) {
    ASSERT_EQ(Morvell({"browser", "install", "--chrome"}).status, 0);
    const std::string original = Read(ChromiumManifest());
    std::string host_path = MORVELL_HOST_BINARY;
    std::string crasher = home_ + "/crashing-host";
    Write(crasher, "#!/bin/sh\nkill -SEGV $$\n", 0755);
    struct Case {
        const char* what;
        std::string manifest;
        std::string expected;  // in the FAIL line
    };
    const Case cases[] = {
        {"the host removed", Replace(original, host_path, home_ + "/gone/morvell-host"),
         "does not exist"},
        {"the host renamed in the manifest",
         Replace(original, "\"ru.morvell.host\"", "\"ru.morvell.other\""),
         "names the host \"ru.morvell.other\""},
        {"a wrong extension id", Replace(original, "chrome-extension://", "chrome-extension://x"),
         "does not admit the extension"},
        {"a crashing host", Replace(original, host_path, crasher), "ended with signal 11"},
        {"not JSON", "{\"name\":", "cannot be read as JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write(ChromiumManifest(), c.manifest);
        CommandResult r = Morvell({"browser", "doctor"});
        EXPECT_EQ(r.status, 1) << r.out;
        std::string line = Line(r.out, "FAIL  ", c.expected);
        EXPECT_NE(line, "") << r.out;
        // The remedy follows its failure.
        size_t at = r.out.find(line);
        EXPECT_EQ(r.out.compare(at + line.size(), 12, "\n      fix: "), 0) << r.out;
    }
    Write(ChromiumManifest(), original);
    EXPECT_EQ(Morvell({"browser", "doctor"}).status, 0);
}

TEST_F(DoctorTest, AProfileThatCannotBeUsedFails) {
    ASSERT_EQ(Morvell({"browser", "install", "--firefox"}).status, 0);
    std::string conf = home_ + "/.config/morvell/browser-host.conf";
    ASSERT_EQ(Run({"mkdir", "-p", "-m", "700", home_ + "/.config/morvell"}).status, 0);
    Write(conf, "home=relative/dir\n", 0600);
    CommandResult r = Morvell({"browser", "doctor"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(Line(r.out, "FAIL  ", "the profile the host uses"), "") << r.out;
    Write(conf, "home=" + home_ + "/no-such-profile\n", 0600);
    r = Morvell({"browser", "doctor"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(Line(r.out, "FAIL  ", "does not exist"), "") << r.out;
}

// The sandbox check, pointed at a made-up system root and home.
TEST_F(DoctorTest, SnapAndFlatpakBrowsersAreWarnedAbout) {
    const std::string root = home_ + "/root";
    struct Case {
        const char* what;
        std::vector<std::string> present;  // made under root, or home when it starts with ~
        std::vector<std::string> warned;   // in a warn line each
    };
    const Case cases[] = {
        {"neither", {}, {}},
        {"a snap Chromium",
         {"/snap/bin/chromium"},
         {"Chromium is a snap (" + root + "/snap/bin/chromium)"}},
        {"a flatpak Firefox for the user",
         {"~/.local/share/flatpak/app/org.mozilla.firefox"},
         {"Firefox is a flatpak (" + home_ + "/.local/share/flatpak/app/org.mozilla.firefox)"}},
        {"a system flatpak Firefox beside a snap Chromium",
         {"/var/lib/flatpak/app/org.mozilla.firefox", "/snap/bin/chromium"},
         {"Chromium is a snap", "Firefox is a flatpak (" + root + "/var/lib/flatpak/app/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Run({"rm", "-rf", root, home_ + "/.local"}).status, 0);
        for (const std::string& p : c.present) {
            std::string path = p[0] == '~' ? home_ + p.substr(1) : root + p;
            ASSERT_EQ(Run({"mkdir", "-p", path.substr(0, path.rfind('/'))}).status, 0);
            Write(path, "");
        }
        std::string out;
        EXPECT_EQ(morvell::browser::CheckSandboxedBrowsers(root, home_, &out),
                  static_cast<int>(c.present.size()))
            << out;
        for (const std::string& w : c.warned) {
            std::string line = Line(out, "warn  ", w);
            EXPECT_NE(line, "") << out;
            // What to do follows the warning.
            size_t at = out.find(line);
            EXPECT_EQ(out.compare(at + line.size(), 12, "\n      fix: "), 0) << out;
        }
        EXPECT_EQ(Line(out, "ok    ", "no snap or flatpak browser found") != "", c.present.empty())
            << out;
    }
}

}  // namespace
}  // namespace morvell::test
