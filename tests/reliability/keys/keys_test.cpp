// Keys at rest: the profile is made private whatever the umask; a profile or keys.db that
// others can read is refused before anything is read or changed; and no private key's bytes
// appear in anything the whole road writes — outputs, message boxes, files, the other
// databases — nor, after the contexts are released, in this process's memory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <dlfcn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <objbase.h>
#include <platform_host.h>

#include "key_search.h"
#include "script_host.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace morvell::test {
namespace {

namespace fs = std::filesystem;

std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }
std::string Utf8(const std::u16string& s) { return platform::Utf8FromWide(s); }

std::string Sample() { return ReadFile(std::string(REQUEST_FIXTURES) + "/sample.xml"); }

// The sample description with another container name.
std::string SampleFor(const std::string& container) {
    std::string xml = Sample();
    const std::string from = "<ContainerName>morvell-sample</ContainerName>";
    size_t at = xml.find(from);
    if (at != std::string::npos)
        xml.replace(at, from.size(), "<ContainerName>" + container + "</ContainerName>");
    return xml;
}

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 167 + seed * 13 + (i >> 7)) & 0xff);
    return s;
}

mode_t Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
}

std::string Octal(mode_t m) {
    char b[8];
    std::snprintf(b, sizeof b, "%04o", (unsigned)m);
    return b;
}

// FileWatch: whether anything read or wrote keys.db or its WAL while it was on (inotify:
// read(2) and pread(2) of a watched file raise IN_ACCESS, writes IN_MODIFY).
class FileWatch {
public:
    explicit FileWatch(const std::vector<std::string>& paths) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const std::string& p : paths)
            if (fd_ >= 0 && fs::exists(p)) inotify_add_watch(fd_, p.c_str(), IN_ACCESS | IN_MODIFY);
    }
    ~FileWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Touched: whether any event arrived since the last call; clears them.
    bool Touched() {
        bool any = false;
        alignas(inotify_event) char buf[4096];
        while (fd_ >= 0 && ::read(fd_, buf, sizeof buf) > 0) any = true;
        return any;
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Everything one road wrote, each piece named, to be searched for key bytes.
struct Written {
    std::vector<std::pair<std::string, std::string>> pieces;
    void Add(const std::string& name, const std::string& bytes) {
        pieces.emplace_back(name, bytes);
    }
    void AddRun(const std::string& name, const CommandResult& r) {
        Add(name + " stdout", r.out);
        Add(name + " stderr", r.err);
    }
    // Every regular file under `dir` but keys.db and its WAL and shared-memory files.
    void AddFiles(const std::string& dir) {
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            std::string name = e.path().filename().string();
            if (name.rfind("keys.db", 0) == 0) continue;
            Add(e.path().string(), ReadFile(e.path().string()));
        }
    }
    // Fails the test for every piece holding a form of a key.
    void ExpectNoKey(const KeyNeedles& keys) const {
        for (const auto& [name, bytes] : pieces) {
            std::string found = FindNeedle(bytes, keys.needles);
            EXPECT_EQ(found, "") << name << " holds the private key of " << found;
        }
    }
};

class KeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("MORVELL_CODEPAGE");
        work_ = MakeTempDir("morvell-keys-work");
        ASSERT_FALSE(work_.empty());
    }
    void TearDown() override {
        host_.reset();
        if (co_) CoUninitialize();
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    CommandResult Morvell(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), MorvellBinary());
        return test::Run(args, {{"MORVELL_HOME", profile_.dir()}}, input);
    }
    // `morvell call --messages FILE …`, its outputs and its message file kept in `written`.
    CommandResult CallCli(const std::string& step, std::vector<std::string> args) {
        std::string messages = work_ + "/" + step + ".messages";
        args.insert(args.begin(), {"call", "--messages", messages});
        CommandResult r = Morvell(args);
        written_.AddRun(step, r);
        return r;
    }
    std::string File(const std::string& name, const std::string& bytes) {
        std::string path = work_ + "/" + name;
        WriteFile(path, bytes);
        return path;
    }

    void StartHost() {
        CoInitialize(nullptr);
        co_ = true;
        HRESULT hr = S_OK;
        host_ = ScriptHost::Create(&hr);
        ASSERT_NE(host_, nullptr) << HResultName(hr);
    }
    std::string Text(const char16_t* method, std::vector<CallArg> args) {
        CallOutcome out = host_->Call(method, args);
        EXPECT_EQ(out.hr, S_OK) << Utf8(method) << ": " << HResultName(out.hr);
        written_.Add(Utf8(method) + " result", Utf8(out.text));
        return Utf8(out.text);
    }
    std::vector<std::string> Boxes() {
        std::vector<std::string> texts;
        for (const RecordedBox& b : ui_.boxes) {
            texts.push_back(Utf8(b.text));
            written_.Add("message box", Utf8(b.caption) + "\n" + Utf8(b.text));
        }
        ui_.boxes.clear();
        return texts;
    }

    // Enrol: `ca enrol` of a container; the thumbprint of its certificate in MY.
    std::string Enrol(const std::string& container) {
        CommandResult r = Morvell({"ca", "enrol", "--container", container, "--subject",
                                   "CN=" + container + ",O=Morvell Test,C=RU"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, std::min<size_t>(40, r.out.size()));
    }

    TestProfile profile_;
    RecordingUi ui_;
    std::string work_;
    Written written_;
    std::unique_ptr<ScriptHost> host_;
    bool co_ = false;
};

// ---- modes ---------------------------------------------------------------------------------

TEST_F(KeysTest, ProfileAndDatabasesArePrivateWhateverTheUmask) {
    // A profile that does not exist yet, two levels down, made under the widest umask.
    std::string home = work_ + "/nested/profile";
    mode_t saved = ::umask(0);
    CommandResult setup = test::Run({MorvellBinary(), "setup"}, {{"MORVELL_HOME", home}});
    CommandResult ca = test::Run({MorvellBinary(), "ca", "init"}, {{"MORVELL_HOME", home}});
    CommandResult request =
        test::Run({MorvellBinary(), "call", "GenerateRequest", "@" + File("req.xml", Sample())},
                  {{"MORVELL_HOME", home}});
    ::umask(saved);
    ASSERT_EQ(setup.status, 0) << setup.err;
    ASSERT_EQ(ca.status, 0) << ca.err;  // a container of its own, and ROOT in certstore.db
    ASSERT_EQ(request.status, 0) << request.err;
    ASSERT_GT(request.out.size(), 100u) << request.err;  // a request: the key pair was made

    EXPECT_EQ(Octal(Mode(home)), "0700");
    EXPECT_EQ(Octal(Mode(work_ + "/nested")), "0700");
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(home))
        files.push_back(e.path().filename().string());
    for (const char* must : {"keys.db", "certstore.db", "registry.db"})
        EXPECT_NE(std::find(files.begin(), files.end(), must), files.end()) << must;
    for (const std::string& f : files) EXPECT_EQ(Octal(Mode(home + "/" + f)), "0600") << f;
}

// ---- refusal -------------------------------------------------------------------------------

TEST_F(KeysTest, ProfileOrKeysOpenToOthersAreRefusedAndLeftUnchanged) {
    ASSERT_EQ(Morvell({"ca", "init"}).status, 0);
    std::string thumb = Enrol("alice");
    ASSERT_EQ(thumb.size(), 40u);
    std::string cert = Morvell({"store", "export", "MY", thumb}).out;
    ASSERT_FALSE(cert.empty());
    StartHost();
    const std::string data = OpensslBase64Lines(Pattern(300, 1));
    std::string envelope =
        Text(u"EncryptMessage", {CallArg::String(Wide(data)), CallArg::String(Wide(cert))});
    ASSERT_FALSE(envelope.empty());
    Boxes();

    auto sign = [&] {
        return Text(u"SignUTF8TextMsg", {CallArg::String(Wide(data)), CallArg::String(Wide(thumb)),
                                         CallArg::Bool(false)});
    };
    const std::string snap = work_ + "/snap";
    fs::create_directory(snap);
    const std::vector<std::string> kept = {"keys.db", "keys.db-wal", "certstore.db",
                                           "certstore.db-wal"};

    struct Case {
        const char* name;
        const char* target;  // "" is the profile directory
        mode_t mode;
    } cases[] = {
        {"keys.db group-readable", "keys.db", 0640},
        {"keys.db world-readable", "keys.db", 0604},
        {"profile group-accessible", "", 0750},
        {"profile world-accessible", "", 0705},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool whole_profile = *c.target == '\0';
        const std::string target = whole_profile ? profile_.dir() : profile_.Path(c.target);
        const mode_t good = whole_profile ? 0700 : 0600;

        // The key was just used in this process, so an open connection to keys.db may be kept:
        // the refusal must not be bypassed by it.
        ASSERT_FALSE(sign().empty());
        ASSERT_EQ(Boxes(), std::vector<std::string>{});
        for (const std::string& f : kept)
            if (fs::exists(profile_.Path(f)))
                fs::copy_file(profile_.Path(f), snap + "/" + f,
                              fs::copy_options::overwrite_existing);
        FileWatch watch({profile_.Path("keys.db"), profile_.Path("keys.db-wal")});
        ASSERT_TRUE(watch.ok());
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);

        // In process: every call that needs a key fails with its own failure value and message.
        EXPECT_EQ(sign(), "");
        EXPECT_EQ(Boxes(), whole_profile ? std::vector<std::string>{}
                                         : std::vector<std::string>{"CryptAcquireContext failed"});
        EXPECT_EQ(Text(u"DecryptMessage", {CallArg::String(Wide(envelope))}), "");
        EXPECT_EQ(Boxes(), std::vector<std::string>{});
        EXPECT_EQ(Text(u"GenerateRequest", {CallArg::String(Wide(SampleFor("intruder")))}), "");
        EXPECT_EQ(Boxes().size(), 1u);

        // Through the command: the same failure values; administration exits 1 with a reason.
        CommandResult signed_cli = Morvell({"call", "SignUTF8TextMsg", data, thumb, "--bool", "0"});
        written_.AddRun(std::string(c.name) + " call", signed_cli);
        EXPECT_EQ(signed_cli.status, 0);
        EXPECT_EQ(signed_cli.out, "");
        CommandResult enrol =
            Morvell({"ca", "enrol", "--container", "intruder2", "--subject", "CN=x"});
        written_.AddRun(std::string(c.name) + " enrol", enrol);
        EXPECT_EQ(enrol.status, 1);
        EXPECT_NE(enrol.err, "");
        if (whole_profile) {
            CommandResult list = Morvell({"store", "list", "MY"});
            EXPECT_EQ(list.status, 1);
            EXPECT_EQ(list.out, "");
            EXPECT_NE(list.err, "");
        }

        // Not a byte of keys.db was read or written by any of them, in process or not.
        EXPECT_FALSE(watch.Touched());
        ASSERT_EQ(::chmod(target.c_str(), good), 0);
        // Nothing stored changed, byte for byte, WAL included.
        for (const std::string& f : kept) {
            if (!fs::exists(snap + "/" + f)) continue;
            EXPECT_EQ(test::Run({"cmp", "-s", snap + "/" + f, profile_.Path(f)}).status, 0)
                << f << " changed";
        }
        // And with the mode put right, the same key signs again.
        std::string again = sign();
        EXPECT_NE(again, "");
        EXPECT_TRUE(watch.Touched());  // the watch sees a real read
        Boxes();
    }
    CommandResult containers = Morvell({"store", "list", "MY"});
    EXPECT_EQ(containers.out.find("intruder"), std::string::npos);
    KeyNeedles keys = ReadKeyNeedles(profile_.Path("keys.db"));
    for (const std::string& k : keys.keys) EXPECT_EQ(k.find("intruder"), std::string::npos) << k;
    written_.ExpectNoKey(keys);
}

// The command's errors for a profile or keys.db open to others name the cause, rather than
// sending the user to re-create the CA ("there is no test CA in this profile") or giving a
// bare code ("store MY cannot be opened (0x00000005)").
TEST_F(KeysTest, CommandSaysWhyAProfileOpenToOthersIsRefused) {
    ASSERT_EQ(Morvell({"ca", "init"}).status, 0);
    ASSERT_EQ(::chmod(profile_.Path("keys.db").c_str(), 0640), 0);
    CommandResult enrol = Morvell({"ca", "enrol", "--container", "bob", "--subject", "CN=Bob"});
    EXPECT_EQ(enrol.status, 1);
    EXPECT_NE(enrol.err.find("keys.db"), std::string::npos) << enrol.err;
    ASSERT_EQ(::chmod(profile_.Path("keys.db").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(profile_.dir().c_str(), 0750), 0);
    CommandResult list = Morvell({"store", "list", "MY"});
    EXPECT_EQ(list.status, 1);
    EXPECT_NE(list.err.find("chmod 700"), std::string::npos) << list.err;
    ::chmod(profile_.dir().c_str(), 0700);
}

// ---- the whole road, through the command ----------------------------------------------------

TEST_F(KeysTest, CommandRoadWritesNoKeyBytesAnywhere) {
    written_.AddRun("setup", Morvell({"setup"}));
    CommandResult init = Morvell({"ca", "init"});
    written_.AddRun("ca init", init);
    ASSERT_EQ(init.status, 0) << init.err;

    CommandResult request =
        CallCli("generate", {"GenerateRequest", "@" + File("request.xml", Sample())});
    ASSERT_EQ(request.status, 0);
    ASSERT_GT(request.out.size(), 100u) << request.err;
    CommandResult issued = Morvell({"ca", "issue", File("request.b64", request.out)});
    written_.AddRun("ca issue", issued);
    ASSERT_EQ(issued.status, 0) << issued.err;
    const std::string cert = File("cert.b64", issued.out);
    EXPECT_EQ(CallCli("install", {"InstallCertToStore", "@" + cert}).out, "true");
    // Its box went to the message file, which is searched with the rest.
    EXPECT_NE(ReadFile(work_ + "/install.messages").find("\"information\""), std::string::npos);
    EXPECT_NE(CallCli("list", {"GetMyCertificates"}).out.find("<Certificate"), std::string::npos);
    CommandResult list = Morvell({"store", "list", "MY"});
    written_.AddRun("store list", list);
    ASSERT_GE(list.out.size(), 40u);
    const std::string thumb = list.out.substr(0, 40);

    const std::string bytes = Pattern(5000, 2), text = OpensslBase64Lines(bytes);
    const std::string data = File("data.b64", text);
    CommandResult signed_text =
        CallCli("sign text", {"SignUTF8TextMsg", "@" + data, thumb, "--bool", "0"});
    ASSERT_FALSE(signed_text.out.empty()) << signed_text.err;
    CommandResult signed_file =
        CallCli("sign file", {"SignFile", File("document.bin", bytes), thumb});
    ASSERT_FALSE(signed_file.out.empty()) << signed_file.err;
    for (const auto& [step, message] :
         {std::pair<const char*, std::string>{"check text", signed_text.out},
          {"check file", signed_file.out}}) {
        CommandResult checked =
            CallCli(step, {"CheckSignature", "@" + File(std::string(step) + ".b64", message)});
        EXPECT_NE(checked.out.find("<Valid>true</Valid>"), std::string::npos) << step;
    }
    CommandResult to_disk = CallCli(
        "check to disk",
        {"CheckSignatureToDisk", "@" + File("st.b64", signed_text.out), work_ + "/recovered.bin"});
    EXPECT_EQ(ReadFile(work_ + "/recovered.bin"), bytes);
    EXPECT_EQ(CallCli("save", {"SaveTextToFile", signed_file.out, work_ + "/saved.txt"}).out,
              "true");
    CommandResult envelope = CallCli("encrypt", {"EncryptMessage", "@" + data, "@" + cert});
    ASSERT_FALSE(envelope.out.empty()) << envelope.err;
    CommandResult opened =
        CallCli("decrypt", {"DecryptMessage", "@" + File("envelope.b64", envelope.out)});
    EXPECT_EQ(ReferenceBase64Decode(opened.out), bytes);
    CallCli("print", {"CertPrint", "@" + cert});
    CallCli("check certificate", {"CertChecker", "@" + cert});
    CallCli("parse request", {"RequestParser", "@" + work_ + "/request.b64"});
    CommandResult exported = Morvell({"store", "export", "MY", thumb});
    written_.AddRun("store export", exported);
    EXPECT_FALSE(exported.out.empty());

    KeyNeedles keys = ReadKeyNeedles(profile_.Path("keys.db"));
    ASSERT_TRUE(keys.self_check) << "the search did not find the keys where they are";
    // The CA's signature key and the enrolled exchange key at least.
    ASSERT_GE(keys.keys.size(), 2u);
    written_.AddFiles(profile_.dir());  // certstore.db, registry.db and their WAL files
    written_.AddFiles(work_);           // messages, exported, signed, recovered and saved files
    written_.ExpectNoKey(keys);
}

// ---- the whole road, in process --------------------------------------------------------------

class InProcessRoad : public KeysTest {
protected:
    // Enrolment and every key-using call through IDispatch, with the recording UI; the issuing
    // CA runs as a command. Leaves the host released.
    void Road() {
        ASSERT_EQ(Morvell({"ca", "init"}).status, 0);
        StartHost();
        std::string request = Text(u"GenerateRequest", {CallArg::String(Wide(Sample()))});
        ASSERT_GT(request.size(), 100u);
        CommandResult issued = Morvell({"ca", "issue", File("request.b64", request)});
        ASSERT_EQ(issued.status, 0) << issued.err;
        written_.AddRun("ca issue", issued);
        const std::string cert = issued.out;
        CallOutcome installed = host_->Call(u"InstallCertToStore", {CallArg::String(Wide(cert))});
        EXPECT_EQ(installed.flag, VARIANT_TRUE);
        EXPECT_EQ(Boxes(), std::vector<std::string>{"Сертификат установлен в контейнер."});
        std::string listed = Text(u"GetMyCertificates", {});
        CommandResult list = Morvell({"store", "list", "MY"});
        ASSERT_GE(list.out.size(), 40u);
        const std::string thumb = list.out.substr(0, 40);

        const std::string bytes = Pattern(4000, 3), text = OpensslBase64Lines(bytes);
        std::string signed_text =
            Text(u"SignUTF8TextMsg",
                 {CallArg::String(Wide(text)), CallArg::String(Wide(thumb)), CallArg::Bool(true)});
        ASSERT_FALSE(signed_text.empty());
        std::string signed_file = Text(u"SignFile", {CallArg::String(Wide(File("doc.bin", bytes))),
                                                     CallArg::String(Wide(thumb))});
        ASSERT_FALSE(signed_file.empty());
        // Co-signing: the signed file signed again.
        std::string cosigned =
            Text(u"SignFile",
                 {CallArg::String(Wide(File("signed.der", ReferenceBase64Decode(signed_file)))),
                  CallArg::String(Wide(thumb))});
        ASSERT_FALSE(cosigned.empty());
        for (const std::string* m : {&signed_text, &signed_file, &cosigned})
            EXPECT_NE(
                Text(u"CheckSignature", {CallArg::String(Wide(*m))}).find("<Valid>true</Valid>"),
                std::string::npos);
        std::string envelope =
            Text(u"EncryptMessage", {CallArg::String(Wide(text)), CallArg::String(Wide(cert))});
        ASSERT_FALSE(envelope.empty());
        EXPECT_EQ(ReferenceBase64Decode(Text(u"DecryptMessage", {CallArg::String(Wide(envelope))})),
                  bytes);
        EXPECT_EQ(Boxes(), std::vector<std::string>{});
        // A failed key use shows its message: the message must not carry the key either.
        EXPECT_EQ(Text(u"GenerateRequest", {CallArg::String(Wide(Sample()))}), "");
        EXPECT_EQ(Boxes().size(), 1u);

        host_.reset();
        CoUninitialize();
        co_ = false;
    }
};

TEST_F(InProcessRoad, ResultsAndMessagesHoldNoKeyBytes) {
    Road();
    if (HasFatalFailure()) return;
    KeyNeedles keys = ReadKeyNeedles(profile_.Path("keys.db"));
    ASSERT_TRUE(keys.self_check);
    ASSERT_GE(keys.keys.size(), 2u);
    written_.AddFiles(profile_.dir());
    written_.AddFiles(work_);
    written_.ExpectNoKey(keys);
}

// Describes where each hit lies: the mapping, and under AddressSanitizer, for a heap block,
// the frames that allocated it and freed it (module and offset: the modules may be unloaded).
[[maybe_unused]] std::string Frames(void** pcs, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        Dl_info info{};
        char b[256];
        if (dladdr(pcs[i], &info) && info.dli_fname)
            std::snprintf(b, sizeof b, "    %s+%#lx %s\n", info.dli_fname,
                          (unsigned long)((char*)pcs[i] - (char*)info.dli_fbase),
                          info.dli_sname ? info.dli_sname : "");
        else
            std::snprintf(b, sizeof b, "    %p\n", pcs[i]);
        s += b;
    }
    return s;
}

std::string Describe(const std::vector<MemoryHit>& hits) {
    std::string s;
    for (const MemoryHit& h : hits) {
        char line[64];
        std::snprintf(line, sizeof line, "%#lx ", (unsigned long)h.address);
        s += line + h.needle + " in " + h.mapping + "\n";
#if defined(__SANITIZE_ADDRESS__)
        void* pcs[12];
        int thread = 0;
        size_t n = __asan_get_alloc_stack((void*)h.address, pcs, 12, &thread);
        if (n) s += "  allocated at:\n" + Frames(pcs, n);
        n = __asan_get_free_stack((void*)h.address, pcs, 12, &thread);
        if (n) s += "  freed at:\n" + Frames(pcs, n);
#endif
    }
    return s;
}

// AllocatedBySqlite: the hit lies in a heap block that SQLite allocated (its page cache, a
// page buffer, a statement's value); false when that cannot be told (no AddressSanitizer).
bool AllocatedBySqlite(const MemoryHit& h) {
#if defined(__SANITIZE_ADDRESS__)
    void* pcs[12];
    int thread = 0;
    size_t n = __asan_get_alloc_stack((void*)h.address, pcs, 12, &thread);
    for (size_t i = 0; i < n; ++i) {
        Dl_info info{};
        if (dladdr(pcs[i], &info) && info.dli_fname && std::strstr(info.dli_fname, "libsqlite3"))
            return true;
    }
#endif
    return false;
}

// After the road, with every context released, no copy of a key outside SQLite's memory (the
// provider's key buffers are libgcrypt secure memory, wiped on release, and the curve
// arithmetic wipes its scratch) and none in the other byte order (the platform never stores
// one, so a hit is a converted key nobody wiped). Any copy SQLite still holds is printed; the
// test below asserts there is none.
TEST_F(InProcessRoad, NoKeyCopiesInMemoryButSqlitesOwn) {
    Road();
    if (HasFatalFailure()) return;
    KeyNeedles keys = ReadKeyNeedles(profile_.Path("keys.db"));
    ASSERT_TRUE(keys.self_check);
    std::vector<MemoryHit> hits = ScanOwnMemory(keys.needles);
    std::vector<MemoryHit> sqlite, other;
    for (const MemoryHit& h : hits) {
        bool le = h.needle.find(" LE ") != std::string::npos;
        (le && AllocatedBySqlite(h) ? sqlite : other).push_back(h);
    }
    if (!sqlite.empty())
        std::printf("[ finding  ] %zu copies of private keys left in SQLite's memory:\n%s",
                    sqlite.size(), Describe(sqlite).c_str());
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(other.empty()) << Describe(other);
#else
    for (const MemoryHit& h : other)
        EXPECT_EQ(h.needle.find(" BE "), std::string::npos) << Describe({h});
#endif
}

// The scan itself is not blind: bytes left in a heap block are found where they lie.
TEST(MemoryScan, FindsBytesLeftInTheHeap) {
    std::vector<unsigned char> left(32);
    for (size_t i = 0; i < left.size(); ++i) left[i] = (unsigned char)(i * 73 + 0x5b);
    std::string masked(left.begin(), left.end());
    for (char& c : masked) c = char((unsigned char)c ^ 0xa5);  // needles are held masked
    std::vector<MemoryHit> hits = ScanOwnMemory({Needle{"canary", masked, false}});
    bool found = false;
    for (const MemoryHit& h : hits) found = found || h.address == (uintptr_t)left.data();
    EXPECT_TRUE(found) << hits.size() << " hits, none at the block";
}

// The full promise: nothing of any key is left anywhere in the process once the contexts are
// released — SQLite's memory included (its freed blocks are wiped, and keys.db's connections
// drop their pages before they are kept for reuse).
TEST_F(InProcessRoad, NoKeyBytesInMemoryAfterRelease) {
    Road();
    if (HasFatalFailure()) return;
    KeyNeedles keys = ReadKeyNeedles(profile_.Path("keys.db"));
    ASSERT_TRUE(keys.self_check);
    std::vector<MemoryHit> hits = ScanOwnMemory(keys.needles);
    EXPECT_TRUE(hits.empty()) << Describe(hits);
}

}  // namespace
}  // namespace morvell::test
