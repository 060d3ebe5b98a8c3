// host_fixture.h — a throw-away profile, home folder and runtime directory for morvell-host
// driven through its pipes, an allowed origin, and the answers the extension's dialogs give.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "host_process.h"
#include "json.h"
#include "test_support.h"

namespace morvell::test {

using browser::JsonValue;

inline constexpr char kOrigin[] = "http://127.0.0.1:8000";

inline std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

inline std::string Json(const JsonValue& v) { return browser::SerializeJson(v); }

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The file dialog starts in the home folder and private copies go to the runtime
        // directory: both throw-away, so that what the host leaves behind can be seen.
        home_ = MakeTempDir("morvell-home");
        runtime_ = MakeTempDir("morvell-run");
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR"}) {
            const char* v = std::getenv(name);
            saved_.push_back({name, v != nullptr, v ? v : ""});
        }
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        CommandResult r = Morvell({"browser", "allow", kOrigin});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override {
        for (const Saved& s : saved_) {
            if (s.had)
                setenv(s.name, s.value.c_str(), 1);
            else
                unsetenv(s.name);
        }
        test::Run({"rm", "-rf", home_, runtime_});
    }

    // Run: test::Run, visible by its short name in the tests (gtest's own Run is private).
    static CommandResult Run(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env = {},
                             const std::string& input = "") {
        return test::Run(argv, env, input);
    }

    CommandResult Morvell(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv = {MorvellBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::Run(argv, {}, input);
    }

    // CaCertificate: the profile's test CA certificate as Base64 text (made on first use).
    std::string CaCertificate() {
        CommandResult init = Morvell({"ca", "init"});
        EXPECT_EQ(init.status, 0) << init.err;
        std::string thumb = Trimmed(init.out);
        CommandResult exported = Morvell({"store", "export", "ROOT", thumb});
        EXPECT_EQ(exported.status, 0) << exported.err;
        return exported.out;
    }

    // Enrol: a key pair in `container` with a certificate from the test CA in MY; its thumbprint.
    std::string Enrol(const std::string& container, const std::string& subject) {
        EXPECT_EQ(Morvell({"ca", "init"}).status, 0);
        CommandResult enrol =
            Morvell({"ca", "enrol", "--container", container, "--subject", subject});
        EXPECT_EQ(enrol.status, 0) << enrol.err;
        return Trimmed(enrol.out);
    }

    static const JsonValue* Error(const JsonValue& answer) {
        const JsonValue* e = answer.Find("error");
        return e && e->type == JsonValue::kObject ? e : nullptr;
    }
    static std::string ErrorName(const JsonValue& answer) {
        const JsonValue* e = Error(answer);
        const JsonValue* name = e ? e->Find("name") : nullptr;
        return name ? name->text : "(no error: " + Json(answer).substr(0, 300) + ")";
    }
    static int64_t Id(const JsonValue& answer) {
        const JsonValue* id = answer.Find("id");
        return id && id->type == JsonValue::kInt ? id->integer : 0;
    }
    // Expect: the next frame, which must carry `member` for call `id`; that member.
    static JsonValue Expect(HostProcess& host, int64_t id, const char* member) {
        JsonValue v = host.Read();
        EXPECT_EQ(Id(v), id) << Json(v).substr(0, 300);
        const JsonValue* m = v.Find(member);
        if (m == nullptr) {
            ADD_FAILURE() << "expected " << member << ", got " << Json(v).substr(0, 300);
            return {};
        }
        return *m;
    }
    static std::string Text(const JsonValue& v, const char* key) {
        const JsonValue* m = v.Find(key);
        return m && m->type == JsonValue::kString ? m->text : "(no " + std::string(key) + ")";
    }

    // The extension's answers.
    static void Choose(HostProcess& host, int64_t id, const std::string& dir,
                       const std::string& name, bool replace = false) {
        JsonValue chosen = JsonValue::Object()
                               .Add("directory", JsonValue::String(dir))
                               .Add("name", JsonValue::String(name))
                               .Add("replace", JsonValue::Bool(replace));
        host.Send(Json(JsonValue::Object()
                           .Add("id", JsonValue::Int(id))
                           .Add("fileDialogChosen", std::move(chosen))));
    }
    static void Answer(HostProcess& host, int64_t id, const char* key, const std::string& value) {
        host.Send(Json(
            JsonValue::Object().Add("id", JsonValue::Int(id)).Add(key, JsonValue::String(value))));
    }
    // Save: answers the save dialog of call `id` with `name` in the home folder.
    void Save(HostProcess& host, int64_t id, const std::string& name) {
        JsonValue dialog = Expect(host, id, "fileDialog");
        EXPECT_EQ(Text(dialog, "mode"), "save");
        Choose(host, id, home_, name);
    }
    std::string Home(const std::string& name) const { return home_ + "/" + name; }

    TestProfile profile_;
    std::string home_;
    std::string runtime_;

private:
    struct Saved {
        const char* name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved_;
};

}  // namespace morvell::test
