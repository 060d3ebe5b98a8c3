// Which profile morvell-host works in: the one `morvell browser install --home` chose, else
// MORVELL_HOME from the browser's environment, else the user's default — seen through the
// host's pipes by an origin that only one of the profiles refuses.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "host_fixture.h"

namespace morvell::test {
namespace {

class HostProfileTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        for (const char* name : {"MORVELL_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            const char* v = std::getenv(name);
            env_.push_back({name, v != nullptr, v ? v : ""});
        }
        // The configuration goes to the throw-away home, never to the user's own.
        setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        chosen_ = MakeTempDir("morvell-chosen");
        extension_ = std::string(MORVELL_SOURCE_DIR) + "/host/browser/extension";
        // The fixture's profile allows the origin; the chosen one and the default refuse it.
        for (const std::string& dir : {chosen_, DefaultProfile()}) {
            CommandResult r =
                test::Run({MorvellBinary(), "browser", "deny", kOrigin}, {{"MORVELL_HOME", dir}});
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    void TearDown() override {
        for (const Env& e : env_) {
            if (e.had)
                setenv(e.name, e.value.c_str(), 1);
            else
                unsetenv(e.name);
        }
        test::Run({"rm", "-rf", chosen_});
        HostTest::TearDown();
    }
    std::string DefaultProfile() const { return home_ + "/.local/share/morvell"; }
    std::string ConfigFile() const { return home_ + "/.config/morvell/browser-host.conf"; }

    CommandResult Install(std::vector<std::string> args) {
        args.insert(args.begin(), {"browser", "install", "--profile", home_ + "/chromium",
                                   "--extension", extension_});
        return Morvell(args);
    }
    // Served: the answer of the host, started with `browser_home` as the browser's
    // MORVELL_HOME ("" for none), to a call from the origin: true when served, false when
    // the origin is refused.
    bool Served(const std::string& browser_home) {
        if (browser_home.empty())
            unsetenv("MORVELL_HOME");
        else
            setenv("MORVELL_HOME", browser_home.c_str(), 1);
        HostProcess host;
        host.Send(Request(1, kOrigin, "IsXMLParser", {}));
        JsonValue answer = host.ReadAnswer();
        EXPECT_EQ(host.Wait(), 0);
        setenv("MORVELL_HOME", profile_.dir().c_str(), 1);
        if (answer.Find("result")) return true;
        EXPECT_EQ(ErrorName(answer), "OriginNotAllowed");
        return false;
    }

    std::string chosen_, extension_;

private:
    struct Env {
        const char* name;
        bool had;
        std::string value;
    };
    std::vector<Env> env_;
};

TEST_F(HostProfileTest, TheChosenProfileWinsOverTheBrowsersEnvironment) {
    // Nothing chosen: the browser's MORVELL_HOME, or the user's default without it.
    EXPECT_TRUE(Served(profile_.dir()));
    EXPECT_FALSE(Served(""));

    CommandResult r = Install({"--home", chosen_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("profile:   " + chosen_), std::string::npos) << r.out;
    EXPECT_NE(ReadFile(ConfigFile()).find("home=" + chosen_ + "\n"), std::string::npos);
    // Chosen: used whether the browser passes another profile or none.
    EXPECT_FALSE(Served(profile_.dir()));
    EXPECT_FALSE(Served(""));
    // Installing again without --home keeps the choice; --default-home forgets it.
    ASSERT_EQ(Install({}).status, 0);
    EXPECT_FALSE(Served(profile_.dir()));
    r = Install({"--default-home"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
    EXPECT_NE(r.out.find("MORVELL_HOME is set here"), std::string::npos) << r.out;
    EXPECT_TRUE(Served(profile_.dir()));

    // A relative --home is recorded as the absolute directory it names.
    CommandResult relative =
        test::Run({"sh", "-c",
                   "cd \"$1\" && exec \"$2\" browser install --profile \"$1/chromium\" "
                   "--extension \"$3\" --home .",
                   "sh", chosen_, MorvellBinary(), extension_});
    ASSERT_EQ(relative.status, 0) << relative.err;
    EXPECT_NE(ReadFile(ConfigFile()).find("home=" + chosen_ + "\n"), std::string::npos);
    EXPECT_FALSE(Served(profile_.dir()));
}

TEST_F(HostProfileTest, AHomeThatCannotBeUsedIsRefusedAndChangesNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"--home", home_ + "/missing"}, 1, "is not a directory"},
        {{"--home", "/etc/hostname"}, 1, "is not a directory"},
        {{"--home"}, 2, "--home needs a folder"},
        {{"--home", chosen_, "--default-home"}, 2, "exclude each other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        CommandResult r = Install(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
        EXPECT_FALSE(std::filesystem::exists(home_ + "/chromium"));
    }
    CommandResult system = Morvell({"browser", "install", "--system", "--home", chosen_});
    EXPECT_EQ(system.status, 2);
    EXPECT_NE(system.err.find("without --system"), std::string::npos) << system.err;
}

TEST_F(HostProfileTest, TheHostRefusesAConfigurationOthersCouldHaveWritten) {
    ASSERT_EQ(Install({"--home", chosen_}).status, 0);
    ASSERT_EQ(::chmod(ConfigFile().c_str(), 0666), 0);
    HostProcess host;
    host.Send(Request(1, kOrigin, "IsXMLParser", {}));
    std::string frame;
    EXPECT_FALSE(host.ReadFrame(&frame)) << frame;
    EXPECT_EQ(host.Wait(), 1);

    // One naming no absolute directory is refused too, rather than read as the default.
    WriteFile(ConfigFile(), "home=relative/dir\n");
    ASSERT_EQ(::chmod(ConfigFile().c_str(), 0644), 0);
    HostProcess again;
    again.Send(Request(1, kOrigin, "IsXMLParser", {}));
    EXPECT_FALSE(again.ReadFrame(&frame)) << frame;
    EXPECT_EQ(again.Wait(), 1);
}

}  // namespace
}  // namespace morvell::test
