// What a page may not do through morvell-host, driven through its pipes as the extension drives
// it: name a file, read the profile, write through a link, sign without the user seeing what,
// outlast a deny, or make the host grow while a prompt is open.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "host_fixture.h"

namespace morvell::test {
namespace {

std::string Sha256(const std::string& bytes) {
    CommandResult r = Run({"sha256sum"}, {}, bytes);
    return r.out.substr(0, 64);
}

std::string Canon(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? buf : "";
}

std::vector<std::string> Names(const JsonValue& listing) {
    std::vector<std::string> names;
    if (const JsonValue* entries = listing.Find("entries"))
        for (const JsonValue& e : entries->items) names.push_back(e.Find("name")->text);
    return names;
}

std::vector<std::string> DirEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

JsonValue FileObject(const std::string& name, const std::string& base64) {
    return JsonValue::Object()
        .Add("name", JsonValue::String(name))
        .Add("base64", JsonValue::String(base64));
}

class PageBoundaryTest : public HostTest {
protected:
    // Signed: SignUTF8TextMsg of `bytes`, confirmed; the signed message.
    std::string Signed(HostProcess& host, int64_t id, const std::string& thumb,
                       const std::string& bytes) {
        host.Send(Request(id, kOrigin, "SignUTF8TextMsg",
                          {Str(ReferenceBase64Encode(bytes)), Str(thumb), JsonValue::Bool(false)}));
        Expect(host, id, "operationPrompt");
        Answer(host, id, "operationConsent", "allow");
        JsonValue answer = host.ReadAnswer();
        return Text(answer, "result");
    }
    // SignedContent: what CheckSignature finds signed in `message`, or "(invalid)".
    std::string SignedContent(HostProcess& host, int64_t id, const std::string& message) {
        host.Send(Request(id, kOrigin, "CheckSignature", {Str(message)}));
        std::string report = Text(host.ReadAnswer(), "result");
        if (report.find("<Valid>true</Valid>") == std::string::npos) return "(invalid) " + report;
        size_t start = report.find("<Content>"), end = report.find("</Content>");
        if (start == std::string::npos || end == std::string::npos) return "(no content)";
        return ReferenceBase64Decode(std::string_view(report).substr(start + 9, end - start - 9));
    }
};

TEST_F(PageBoundaryTest, APageNamesNoFileAndHandsNoFileObjectWhereNoneIsTaken) {
    std::string thumb = Enrol("signer", "CN=Signer");
    const std::string paths[] = {
        profile_.Path("keys.db"),
        "../keys.db",
        "..\\keys.db",
        "/proc/self/fd/3",
        "~/.bashrc",
        ".bashrc",  // hidden: never offered by the dialog
        "..",
        ".",
        std::string("a\0b", 3),
        std::string(256, 'a'),
        Home("x"),
    };
    struct Method {
        const char* name;
        int file;  // the file position
    } methods[] = {{"SignFile", 0}, {"SaveTextToFile", 1}, {"CheckSignatureToDisk", 1}};
    HostProcess host;
    int64_t id = 1;
    for (const Method& m : methods) {
        for (const std::string& path : paths) {
            std::vector<JsonValue> params = {Str(thumb), Str(thumb)};
            params[m.file] = Str(path);
            host.Send(Request(id, kOrigin, m.name, params));
            JsonValue answer = host.Read();  // no dialog first
            EXPECT_EQ(Id(answer), id);
            EXPECT_EQ(ErrorName(answer), "PathNotAllowed") << m.name << " " << path;
            ++id;
        }
    }
    // File objects: only as SignFile's file, and only well formed.
    JsonValue good = FileObject("a.txt", "YQ==");
    struct Case {
        const char* method;
        std::vector<JsonValue> params;
        const char* error;
    } cases[] = {
        {"SaveTextToFile", {good, Str("n")}, "PathNotAllowed"},
        {"SaveTextToFile", {Str("t"), good}, "PathNotAllowed"},
        {"CheckSignatureToDisk", {Str("t"), good}, "PathNotAllowed"},
        {"SignFile", {Str("n"), good}, "PathNotAllowed"},
        {"SignUTF8TextMsg", {good, Str(thumb), JsonValue::Bool(false)}, "PathNotAllowed"},
        {"SignFile", {FileObject("../a.txt", "YQ=="), Str(thumb)}, "PathNotAllowed"},
        {"SignFile", {FileObject("a.txt", "Y Q=="), Str(thumb)}, "BadRequest"},
        {"SignFile", {FileObject("a.txt", "YR=="), Str(thumb)}, "BadRequest"},  // not canonical
        {"SignFile", {FileObject("a.txt", "YQ"), Str(thumb)}, "BadRequest"},
        {"SignFile", {JsonValue::Object().Add("name", Str("a")), Str(thumb)}, "BadRequest"},
        {"SignFile",
         {FileObject("a.txt", "YQ==").Add("path", Str("/etc/passwd")), Str(thumb)},
         "BadRequest"},
    };
    for (const Case& c : cases) {
        host.Send(Request(id, kOrigin, c.method, c.params));
        JsonValue answer = host.Read();
        EXPECT_EQ(Id(answer), id);
        EXPECT_EQ(ErrorName(answer), c.error) << c.method << " " << Json(c.params[0]).substr(0, 80);
        ++id;
    }
    host.Send(Request(id, kOrigin, "IsXMLParser", {}));
    EXPECT_EQ(Json(host.Read()), "{\"id\":" + std::to_string(id) + ",\"result\":true}");
    EXPECT_EQ(host.Wait(), 0);
    EXPECT_TRUE(DirEntries(home_).empty()) << "nothing is written in the home folder";
    EXPECT_TRUE(DirEntries(runtime_).empty()) << "no private copy is left";
}

// The file is signed as it was read for the prompt, and the control's size limit still holds:
// a file one byte over it is refused by the control with its own message.
TEST_F(PageBoundaryTest, AChosenFileKeepsTheControlsSizeLimit) {
    std::string thumb = Enrol("signer", "CN=Signer");
    struct Case {
        size_t size;
        bool signs;
    } cases[] = {{500000, true}, {500001, false}, {2000000, false}};
    HostProcess host;
    int64_t id = 1;
    for (const Case& c : cases) {
        const std::string name = "file" + std::to_string(c.size) + ".bin";
        WriteFile(Home(name), std::string(c.size, 'x'));
        host.Send(Request(id, kOrigin, "SignFile", {Str(name), Str(thumb)}));
        Expect(host, id, "fileDialog");
        Choose(host, id, Canon(home_), name);
        JsonValue prompt = Expect(host, id, "operationPrompt");
        EXPECT_EQ(prompt.Find("operation")->Find("content")->Find("size")->integer,
                  int64_t(c.size));
        Answer(host, id, "operationConsent", "allow");
        if (c.signs) {
            // Compared whole, not printed: half a megabyte.
            EXPECT_TRUE(SignedContent(host, id + 1, Text(host.ReadAnswer(), "result")) ==
                        std::string(c.size, 'x'));
        } else {
            JsonValue v = host.Read();
            ASSERT_NE(v.Find("messageBox"), nullptr) << Json(v).substr(0, 200);
            EXPECT_EQ(Text(*v.Find("messageBox"), "text"),
                      "Превышен допустимый размер файла 500 КБ");
            host.Send("{\"id\":" + std::to_string(id) + ",\"messageBoxClosed\":1}");
            EXPECT_EQ(Text(host.ReadAnswer(), "result"), "");
        }
        EXPECT_TRUE(DirEntries(runtime_).empty()) << "no private copy is left";
        id += 2;
    }
    host.CloseInput();
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(PageBoundaryTest, TheOpenDialogOffersOnlyWhatMayBeOpenedAndSignsExactlyTheChoice) {
    std::string thumb = Enrol("signer", "CN=Signer");
    const std::string doc = "Договор №1\r\nподписан\n";
    WriteFile(Home("doc.txt"), doc);
    WriteFile(Home("zlast.txt"), "z");
    WriteFile(Home(".hidden"), "h");
    ASSERT_EQ(::mkdir(Home("docs").c_str(), 0700), 0);
    WriteFile(Home("docs/inner.txt"), "inner");
    ASSERT_EQ(::symlink(profile_.dir().c_str(), Home("profile").c_str()), 0);
    ASSERT_EQ(::symlink(profile_.Path("keys.db").c_str(), Home("keysdb").c_str()), 0);
    ASSERT_EQ(::symlink("/proc/self/environ", Home("environ").c_str()), 0);
    ASSERT_EQ(::mkfifo(Home("fifo").c_str(), 0600), 0);
    const std::string home = Canon(home_);

    HostProcess host;
    host.Send(Request(1, kOrigin, "SignFile", {Str("doc.txt"), Str(thumb)}));
    JsonValue dialog = Expect(host, 1, "fileDialog");
    EXPECT_EQ(Text(dialog, "origin"), kOrigin);
    EXPECT_EQ(Text(dialog, "method"), "SignFile");
    EXPECT_EQ(Text(dialog, "mode"), "open");
    EXPECT_EQ(Text(dialog, "suggestedName"), "doc.txt");
    const JsonValue& listing = *dialog.Find("listing");
    EXPECT_EQ(Text(listing, "directory"), home);
    EXPECT_EQ(Text(listing, "parent"), home.substr(0, home.rfind('/')));
    // Directories first, then by name; hidden names, the profile, a link into it or into
    // /proc, and a pipe left out.
    EXPECT_EQ(Names(listing), (std::vector<std::string>{"docs", "doc.txt", "zlast.txt"}));
    EXPECT_EQ(
        Json(listing.Find("entries")->items[1]),
        "{\"name\":\"doc.txt\",\"kind\":\"file\",\"size\":" + std::to_string(doc.size()) + "}");

    // Listings the dialog asks for: / without the process file systems; what may not be offered
    // is answered with the home folder and an error.
    host.Send(R"({"id":1,"fileDialogList":{"directory":"/"}})");
    JsonValue root = Expect(host, 1, "fileDialogListing");
    EXPECT_EQ(Text(root, "directory"), "/");
    EXPECT_EQ(root.Find("error"), nullptr);
    EXPECT_EQ(*root.Find("parent"), JsonValue::Null());
    for (const std::string& name : Names(root))
        EXPECT_TRUE(name != "proc" && name != "sys" && name != "dev") << name;
    for (const std::string& dir :
         {std::string("/proc"), std::string("/proc/self/fd"), profile_.dir(), Home("profile"),
          std::string("relative"), Home("nowhere")}) {
        host.Send(Json(JsonValue::Object()
                           .Add("id", JsonValue::Int(1))
                           .Add("fileDialogList",
                                JsonValue::Object().Add("directory", JsonValue::String(dir)))));
        JsonValue refused = Expect(host, 1, "fileDialogListing");
        EXPECT_EQ(Text(refused, "directory"), home) << dir;
        EXPECT_NE(refused.Find("error"), nullptr) << dir;
    }
    host.Send(Json(
        JsonValue::Object()
            .Add("id", JsonValue::Int(1))
            .Add("fileDialogList",
                 JsonValue::Object().Add("directory", JsonValue::String(home + "/docs/../docs")))));
    EXPECT_EQ(Text(Expect(host, 1, "fileDialogListing"), "directory"), home + "/docs");
    // A directory that cannot be read (its mode hides it from anyone but root).
    if (::geteuid() != 0) {
        ASSERT_EQ(::mkdir(Home("locked").c_str(), 0), 0);
        host.Send(
            Json(JsonValue::Object()
                     .Add("id", JsonValue::Int(1))
                     .Add("fileDialogList", JsonValue::Object().Add(
                                                "directory", JsonValue::String(Home("locked"))))));
        JsonValue locked = Expect(host, 1, "fileDialogListing");
        EXPECT_EQ(Text(locked, "directory"), home);
        EXPECT_NE(Text(locked, "error").find("cannot be read"), std::string::npos) << Json(locked);
        ::rmdir(Home("locked").c_str());
    }

    // Forged choices: each answered with a listing and its error; the dialog stays open.
    struct Choice {
        std::string dir, name;
    } forged[] = {
        {Canon(profile_.dir()), "keys.db"},
        {home, "keysdb"},   // a link into the profile
        {home, "environ"},  // a link into /proc
        {home, "profile"},  // a directory
        {home, ".."},
        {home, "../x"},
        {home, ".hidden"},
        {home, "fifo"},
        {home, "missing.txt"},
        {home + "/docs/..", "doc.txt"},  // not canonical
        {"/proc/self", "environ"},
        {"relative", "doc.txt"},
    };
    for (const Choice& c : forged) {
        Choose(host, 1, c.dir, c.name);
        JsonValue again = Expect(host, 1, "fileDialogListing");
        EXPECT_NE(again.Find("error"), nullptr) << c.dir << " " << c.name;
    }
    // The user's own choice: the prompt shows that file, and exactly its bytes are signed.
    Choose(host, 1, home, "doc.txt");
    JsonValue prompt = Expect(host, 1, "operationPrompt");
    EXPECT_EQ(Text(prompt, "origin"), kOrigin);
    const JsonValue& op = *prompt.Find("operation");
    EXPECT_EQ(Text(op, "kind"), "sign");
    EXPECT_EQ(Text(*op.Find("certificate"), "thumbprint"), thumb);
    EXPECT_EQ(Json(*op.Find("content")),
              "{\"type\":\"file\",\"name\":\"doc.txt\",\"size\":" + std::to_string(doc.size()) +
                  ",\"sha256\":\"" + Sha256(doc) + "\"}");
    // A change made to the file behind the open prompt is not what gets signed.
    WriteFile(Home("doc.txt"), "changed behind the prompt");
    Answer(host, 1, "operationConsent", "allow");
    std::string signed_doc = Text(host.ReadAnswer(), "result");
    EXPECT_EQ(SignedContent(host, 2, signed_doc), doc);
    WriteFile(Home("doc.txt"), doc);

    // The next dialog starts where the last choice was made; a cancelled dialog or prompt
    // answers the method's failure value and signs nothing.
    host.Send(Request(3, kOrigin, "SignFile", {JsonValue::Null(), Str(thumb)}));
    JsonValue next = Expect(host, 3, "fileDialog");
    EXPECT_EQ(Text(*next.Find("listing"), "directory"), home);
    EXPECT_EQ(Text(next, "suggestedName"), "");
    Choose(host, 3, home + "/docs", "inner.txt");
    Expect(host, 3, "operationPrompt");
    Answer(host, 3, "operationConsent", "cancel");
    EXPECT_EQ(
        Json(host.Read()),
        R"({"id":3,"error":{"name":"UserCancelled","message":"the user cancelled the operation","failureValue":""}})");
    host.Send(Request(4, kOrigin, "SignFile", {Str("inner.txt"), Str(thumb)}));
    EXPECT_EQ(Text(*Expect(host, 4, "fileDialog").Find("listing"), "directory"), home + "/docs");
    host.Send(R"({"id":4,"fileDialogChosen":null})");
    JsonValue cancelled = host.Read();
    EXPECT_EQ(ErrorName(cancelled), "UserCancelled");
    EXPECT_EQ(Json(*Error(cancelled)->Find("failureValue")), "\"\"");
    host.Send(Request(5, kOrigin, "IsXMLParser", {}));
    EXPECT_EQ(Json(host.Read()), R"({"id":5,"result":true})");
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(PageBoundaryTest, AHugeDirectoryIsListedInPartWithinOneMessage) {
    // Names that JSON writes six times as long (\u0001): 1500 of them make megabytes.
    ASSERT_EQ(::mkdir(Home("many").c_str(), 0700), 0);
    for (int i = 0; i < 1500; ++i)
        WriteFile(Home("many/" + std::string(250, '\x01') + std::to_string(10000 + i)), "");
    HostProcess host;
    host.Send(Request(1, kOrigin, "SaveTextToFile", {Str("t"), Str("")}));
    Expect(host, 1, "fileDialog");
    host.Send(Json(JsonValue::Object()
                       .Add("id", JsonValue::Int(1))
                       .Add("fileDialogList", JsonValue::Object().Add(
                                                  "directory", JsonValue::String(Home("many"))))));
    std::string frame;
    ASSERT_TRUE(host.ReadFrame(&frame));
    EXPECT_LE(frame.size(), 512u << 10) << "a browser drops a message over 1 MiB";
    JsonValue v;
    std::string why;
    ASSERT_TRUE(browser::ParseJson(frame, &v, &why)) << why;
    const JsonValue& listing = *v.Find("fileDialogListing");
    EXPECT_EQ(*listing.Find("truncated"), JsonValue::Bool(true));
    size_t shown = listing.Find("entries")->items.size();
    EXPECT_GT(shown, 100u);
    EXPECT_LT(shown, 1500u);
    host.Send(R"({"id":1,"fileDialogChosen":null})");
    EXPECT_EQ(ErrorName(host.Read()), "UserCancelled");
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(PageBoundaryTest, SavingNeverFollowsALinkNorReplacesAFileUnasked) {
    std::string thumb = Enrol("signer", "CN=Signer");
    WriteFile(Home("target.txt"), "original");
    WriteFile(Home("exists.txt"), "old");
    ASSERT_EQ(::symlink(Home("target.txt").c_str(), Home("planted").c_str()), 0);
    ASSERT_EQ(::symlink(Home("nowhere").c_str(), Home("dangling").c_str()), 0);
    const std::string home = Canon(home_);

    HostProcess host;
    host.Send(Request(1, kOrigin, "SaveTextToFile", {Str("new text"), Str("exists.txt")}));
    JsonValue dialog = Expect(host, 1, "fileDialog");
    EXPECT_EQ(Text(dialog, "mode"), "save");
    EXPECT_EQ(Text(dialog, "suggestedName"), "exists.txt");
    struct Choice {
        const char* name;
        bool replace;
    } refused[] = {{"exists.txt", false},
                   {"planted", true},
                   {"planted", false},
                   {"dangling", true},
                   {".profile", false}};
    for (const Choice& c : refused) {
        Choose(host, 1, home, c.name, c.replace);
        JsonValue again = Expect(host, 1, "fileDialogListing");
        EXPECT_NE(again.Find("error"), nullptr) << c.name;
    }
    Choose(host, 1, home, "exists.txt", true);
    EXPECT_EQ(Json(host.Read()), R"({"id":1,"result":true})");
    EXPECT_EQ(ReadFile(Home("exists.txt")), "new text");
    EXPECT_EQ(ReadFile(Home("target.txt")), "original");
    struct stat st {};
    EXPECT_NE(::lstat(Home("nowhere").c_str(), &st), 0) << "written through a dangling link";
    EXPECT_NE(::lstat(Home(".profile").c_str(), &st), 0);

    // replace on a name that is free creates the file; the signed content goes to the file the
    // user chose, never through the link planted under its name.
    std::string message = Signed(host, 2, thumb, "payload");
    ASSERT_FALSE(message.empty());
    host.Send(Request(3, kOrigin, "CheckSignatureToDisk", {Str(message), Str("out.bin")}));
    Expect(host, 3, "fileDialog");
    Choose(host, 3, home, "planted", true);
    EXPECT_NE(Expect(host, 3, "fileDialogListing").Find("error"), nullptr);
    Choose(host, 3, home, "out.bin", true);
    JsonValue report = host.ReadAnswer();
    EXPECT_NE(Text(report, "result").find("<Valid>true</Valid>"), std::string::npos)
        << Json(report).substr(0, 300);
    EXPECT_EQ(ReadFile(Home("out.bin")), "payload");
    EXPECT_EQ(ReadFile(Home("target.txt")), "original");
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(PageBoundaryTest, AFileObjectIsSignedFromAPrivateCopyThatIsGoneAfterwards) {
    std::string thumb = Enrol("signer", "CN=Signer");
    std::string bytes(3000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 11);
    for (const char* answer : {"allow", "cancel"}) {
        HostProcess host;
        host.Send(Request(1, kOrigin, "SignFile",
                          {FileObject("scan.pdf", ReferenceBase64Encode(bytes)), Str(thumb)}));
        JsonValue prompt = Expect(host, 1, "operationPrompt");  // no file dialog
        EXPECT_EQ(Json(*prompt.Find("operation")->Find("content")),
                  "{\"type\":\"file\",\"name\":\"scan.pdf\",\"size\":3000,\"sha256\":\"" +
                      Sha256(bytes) + "\"}");
        // While the prompt is open the copy exists, the user's alone.
        std::vector<std::string> dirs = DirEntries(runtime_);
        ASSERT_EQ(dirs.size(), 1u);
        struct stat dst {
        }, fst{};
        std::string dir = runtime_ + "/" + dirs[0];
        ASSERT_EQ(::lstat(dir.c_str(), &dst), 0);
        EXPECT_EQ(dst.st_mode & 07777, 0700u);
        std::vector<std::string> files = DirEntries(dir);
        ASSERT_EQ(files.size(), 1u);
        ASSERT_EQ(::lstat((dir + "/" + files[0]).c_str(), &fst), 0);
        EXPECT_TRUE(S_ISREG(fst.st_mode));
        EXPECT_EQ(fst.st_mode & 07777, 0600u);
        EXPECT_EQ(ReadFile(dir + "/" + files[0]), bytes);

        Answer(host, 1, "operationConsent", answer);
        JsonValue result = host.ReadAnswer();
        if (std::string(answer) == "allow")
            EXPECT_EQ(SignedContent(host, 2, Text(result, "result")), bytes);
        else
            EXPECT_EQ(ErrorName(result), "UserCancelled");
        EXPECT_TRUE(DirEntries(runtime_).empty()) << "the private copy is left after " << answer;
        EXPECT_EQ(host.Wait(), 0);
    }
}

TEST_F(PageBoundaryTest, EverySigningShowsTheCertificateAndWhatTheControlSigns) {
    std::string thumb = Enrol("signer", "CN=Signer");
    std::string upper = thumb;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string long_text(70000, 'x');
    struct Case {
        const char* what;
        std::string method;
        std::string base64;  // the page's text
        std::string thumb;
        std::string bytes;  // what the control decodes from it
        const char* type;
    } cases[] = {
        {"text", "SignUTF8TextMsg", ReferenceBase64Encode("Привет, мир\r\n\tитог"), thumb,
         "Привет, мир\r\n\tитог", "text"},
        // The control's decoder skips what is not in the alphabet after narrowing the text to
        // windows-1251, where "é" has no place and becomes its best fit "e": the prompt shows
        // the same bytes.
        {"stray characters", "SignUTF8TextMsg", "SGVs\r\n bG8é=", thumb,
         ReferenceBase64Decode(std::string_view("SGVsbG8e")), "data"},
        {"binary", "SignUTF8TextMsg", ReferenceBase64Encode(std::string("\x30\x82\x00\xff", 4)),
         thumb, std::string("\x30\x82\x00\xff", 4), "data"},
        {"a NUL", "SignUTF8TextMsg", ReferenceBase64Encode(std::string("a\0b", 3)), thumb,
         std::string("a\0b", 3), "data"},
        {"an override", "SignUTF8TextMsg", ReferenceBase64Encode("\u202Egnp.exe"), thumb,
         "\u202Egnp.exe", "data"},
        {"long", "SignUTF8TextMsg", ReferenceBase64Encode(long_text), thumb, long_text, "text"},
        // The dispatch layer finds methods without case and up to a NUL: still confirmed.
        {"folded name", "signutf8textmsg", ReferenceBase64Encode("folded"), thumb, "folded",
         "text"},
        {"NUL in the name", std::string("SignUTF8TextMsg\0x", 17), ReferenceBase64Encode("nul"),
         thumb, "nul", "text"},
        // The control matches lower-case digits exactly: no certificate, nothing signed.
        {"upper-case thumbprint", "SignUTF8TextMsg", ReferenceBase64Encode("u"), upper, "u",
         "text"},
    };
    HostProcess host;
    int64_t id = 1;
    for (const Case& c : cases) {
        host.Send(
            Request(id, kOrigin, c.method, {Str(c.base64), Str(c.thumb), JsonValue::Bool(false)}));
        JsonValue prompt = Expect(host, id, "operationPrompt");
        EXPECT_EQ(Text(prompt, "origin"), kOrigin) << c.what;
        const JsonValue* op = prompt.Find("operation");
        ASSERT_NE(op, nullptr) << c.what;
        EXPECT_EQ(Text(*op, "kind"), "sign");
        EXPECT_EQ(Text(*op, "method"), "SignUTF8TextMsg") << c.what;
        const JsonValue& content = *op->Find("content");
        EXPECT_EQ(Text(content, "type"), c.type) << c.what;
        EXPECT_EQ(Json(*content.Find("size")), std::to_string(c.bytes.size())) << c.what;
        EXPECT_EQ(Text(content, "sha256"), Sha256(c.bytes)) << c.what;
        if (std::string(c.type) == "text") {
            bool cut = c.bytes.size() > (64u << 10);
            EXPECT_EQ(Text(content, "text"), cut ? c.bytes.substr(0, 64u << 10) : c.bytes);
            EXPECT_EQ(*content.Find("truncated"), JsonValue::Bool(cut));
        } else {
            EXPECT_EQ(content.Find("text"), nullptr) << c.what;
        }
        const JsonValue& cert = *op->Find("certificate");
        Answer(host, id, "operationConsent", "allow");
        std::string message = Text(host.ReadAnswer(), "result");
        if (c.thumb == thumb) {
            EXPECT_EQ(Text(cert, "thumbprint"), thumb);
            EXPECT_EQ(Text(cert, "subject"), "CN=Signer");
            EXPECT_EQ(Text(cert, "issuer"), "CN=Morvell Test CA");
            EXPECT_EQ(SignedContent(host, id + 1000, message), c.bytes) << c.what;
        } else {
            EXPECT_EQ(Json(cert), "null");
            EXPECT_EQ(message, "") << c.what;
        }
        ++id;
    }
    // Cancelled: the method's failure value, and no signature.
    host.Send(Request(id, kOrigin, "SignUTF8TextMsg",
                      {Str(ReferenceBase64Encode("no")), Str(thumb), JsonValue::Bool(false)}));
    Expect(host, id, "operationPrompt");
    Answer(host, id, "operationConsent", "cancel");
    JsonValue cancelled = host.Read();
    EXPECT_EQ(ErrorName(cancelled), "UserCancelled");
    EXPECT_EQ(Json(*Error(cancelled)->Find("failureValue")), "\"\"");
    host.Send(Request(id + 1, kOrigin, "IsXMLParser", {}));
    EXPECT_EQ(Json(host.Read()), "{\"id\":" + std::to_string(id + 1) + ",\"result\":true}");
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(PageBoundaryTest, DecryptionIsConfirmedWithTheRecipientsCertificate) {
    std::string other = Enrol("other", "CN=Other");
    std::string thumb = Enrol("recipient", "CN=Recipient");
    HostProcess host;
    host.Send(Request(1, kOrigin, "GetCertificateByThumbprint", {Str(thumb)}));
    std::string cert = Text(host.ReadAnswer(), "result");
    ASSERT_FALSE(cert.empty());
    host.Send(Request(2, kOrigin, "EncryptMessage",
                      {Str(ReferenceBase64Encode("secret text")), Str(cert)}));
    std::string envelope = Text(host.ReadAnswer(), "result");
    ASSERT_FALSE(envelope.empty());
    for (const char* answer : {"allow", "cancel"}) {
        host.Send(Request(3, kOrigin, "DecryptMessage", {Str(envelope)}));
        JsonValue prompt = Expect(host, 3, "operationPrompt");
        const JsonValue& op = *prompt.Find("operation");
        EXPECT_EQ(Text(op, "kind"), "decrypt");
        EXPECT_EQ(Text(op, "method"), "DecryptMessage");
        EXPECT_EQ(Text(*op.Find("certificate"), "thumbprint"), thumb);
        EXPECT_EQ(Text(*op.Find("certificate"), "subject"), "CN=Recipient");
        EXPECT_EQ(Json(*op.Find("content")),
                  "{\"type\":\"message\",\"size\":" +
                      std::to_string(ReferenceBase64Decode(envelope).size()) + "}");
        Answer(host, 3, "operationConsent", answer);
        JsonValue result = host.ReadAnswer();
        if (std::string(answer) == "allow")
            EXPECT_EQ(ReferenceBase64Decode(Text(result, "result")), "secret text");
        else
            EXPECT_EQ(ErrorName(result), "UserCancelled");
    }
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(PageBoundaryTest, AnUndecidedOriginSignsAfterOneDialogAndOnceAdmitsOneCall) {
    std::string thumb = Enrol("signer", "CN=Signer");
    const std::string origin = "https://undecided.example";
    HostProcess host;
    for (int64_t id : {1, 2}) {
        host.Send(
            Request(id, origin, "SignUTF8TextMsg",
                    {Str(ReferenceBase64Encode("once")), Str(thumb), JsonValue::Bool(false)}));
        // Every time the one dialog that admits the site names what it signs, with which key.
        JsonValue prompt = Expect(host, id, "consentPrompt");
        EXPECT_EQ(Text(prompt, "origin"), origin);
        const JsonValue& op = *prompt.Find("operation");
        EXPECT_EQ(Text(*op.Find("content"), "text"), "once");
        EXPECT_EQ(Text(*op.Find("certificate"), "thumbprint"), thumb);
        Answer(host, id, "consent", "once");
        JsonValue answer = host.ReadAnswer();
        EXPECT_EQ(SignedContent(host, 100 + id, Text(answer, "result")), "once") << id;
    }
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(PageBoundaryTest, ADenyWrittenWhileThePromptIsOpenWinsOverTheAnswer) {
    std::string thumb = Enrol("signer", "CN=Signer");
    struct Case {
        bool allowed;  // before the prompt
        const char* prompt;
        const char* key;
        const char* answer;
    } cases[] = {
        {false, "consentPrompt", "consent", "always"},
        {false, "consentPrompt", "consent", "once"},
        {true, "operationPrompt", "operationConsent", "allow"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string origin = "https://late" + std::to_string(++n) + ".example";
        if (c.allowed) {
            ASSERT_EQ(Morvell({"browser", "allow", origin}).status, 0);
        }
        HostProcess host;
        host.Send(Request(1, origin, "SignUTF8TextMsg",
                          {Str(ReferenceBase64Encode("x")), Str(thumb), JsonValue::Bool(false)}));
        JsonValue prompt = Expect(host, 1, c.prompt);
        // One dialog admits the site and confirms the operation.
        EXPECT_EQ(Text(*prompt.Find("operation"), "kind"), "sign") << c.answer;
        ASSERT_EQ(Morvell({"browser", "deny", origin}).status, 0);
        Answer(host, 1, c.key, c.answer);
        JsonValue answer = host.Read();
        EXPECT_EQ(ErrorName(answer), "OriginNotAllowed") << c.answer;
        EXPECT_EQ(answer.Find("result"), nullptr);
        EXPECT_EQ(host.Wait(), 0);
        CommandResult list = Morvell({"browser", "list"});
        EXPECT_NE(list.out.find("deny " + origin + "\n"), std::string::npos) << list.out;
    }
}

TEST_F(PageBoundaryTest, WaitingRequestsAreBoundedAndAPromptsOriginWaitsForIt) {
    std::string ca = CaCertificate();
    std::string thumb = Enrol("signer", "CN=Signer");
    HostProcess host;
    // A message box holds the call: 16 requests wait, the 17th is refused at once.
    host.Send(Request(1, kOrigin, "InstallCertToStore", {Str(ca)}));
    Expect(host, 1, "messageBox");
    for (int64_t id = 2; id <= 18; ++id) host.Send(Request(id, kOrigin, "IsXMLParser", {}));
    JsonValue busy = host.Read();
    EXPECT_EQ(Id(busy), 18);
    EXPECT_EQ(ErrorName(busy), "Busy");
    host.Send(R"({"id":1,"messageBoxClosed":1})");
    EXPECT_EQ(Json(host.Read()), R"({"id":1,"result":false})");
    for (int64_t id = 2; id <= 17; ++id)
        EXPECT_EQ(Json(host.Read()), "{\"id\":" + std::to_string(id) + ",\"result\":true}");

    // 32 MiB of frames wait at most.
    std::string big(15u << 20, 'A');
    host.Send(Request(20, kOrigin, "InstallCertToStore", {Str(ca)}));
    Expect(host, 20, "messageBox");
    for (int64_t id = 21; id <= 23; ++id) host.Send(Request(id, kOrigin, "CertPrint", {Str(big)}));
    busy = host.Read();
    EXPECT_EQ(Id(busy), 23);
    EXPECT_EQ(ErrorName(busy), "Busy");
    host.Send(R"({"id":20,"messageBoxClosed":1})");
    EXPECT_EQ(Id(host.Read()), 20);
    for (int64_t id = 21; id <= 22; ++id) {
        JsonValue v = host.ReadAnswer();
        while (v.Find("messageBox")) {  // what CertPrint says of bytes that are no certificate
            host.Send("{\"id\":" + std::to_string(id) + ",\"messageBoxClosed\":1}");
            v = host.ReadAnswer();
        }
        EXPECT_EQ(Id(v), id);
    }

    // A never-allowed origin's prompt: its further requests are refused, not kept, however many;
    // another origin's wait and run afterwards.
    const std::string stranger = "https://stranger.example";
    host.Send(Request(30, stranger, "SignUTF8TextMsg",
                      {Str(ReferenceBase64Encode("x")), Str(thumb), JsonValue::Bool(false)}));
    Expect(host, 30, "consentPrompt");
    auto rss = [&] {
        std::ifstream status("/proc/" + std::to_string(host.pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return 0L;
    };
    long before = rss();
    std::string filler(256u << 10, 'A');
    for (int64_t id = 31; id <= 230; ++id) {
        host.Send(Request(id, stranger, "CertPrint", {Str(filler)}));
        JsonValue refused = host.Read();
        ASSERT_EQ(Id(refused), id);
        ASSERT_EQ(ErrorName(refused), "PromptOpen");
    }
    host.Send(R"({"id":231,"origin":"https://stranger.example","method":"describe"})");
    EXPECT_EQ(ErrorName(host.Read()), "PromptOpen");
    EXPECT_LT(rss() - before, 64L << 10) << "kB grown while 50 MiB of requests were refused";
    host.Send(Request(232, kOrigin, "IsXMLParser", {}));
    Answer(host, 30, "consent", "refuse");
    EXPECT_EQ(ErrorName(host.Read()), "OriginNotAllowed");
    EXPECT_EQ(Json(host.Read()), R"({"id":232,"result":true})");
    EXPECT_EQ(host.Wait(), 0);
}

// Occurrences of `needle` in the writable private mappings of process `pid`; -1 when its memory
// cannot be read (a process that is not dumpable).
int CountInMemory(pid_t pid, const std::string& needle) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string mem_path = "/proc/" + std::to_string(pid) + "/mem";
    FILE* mem = std::fopen(mem_path.c_str(), "rb");
    if (mem == nullptr) return -1;
    int found = 0;
    std::string line;
    bool read_any = false;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
        if (end - start > (16ul << 30)) continue;  // sanitizer shadow and reservations
        std::string chunk(1u << 20, '\0');
        for (unsigned long at = start; at < end; at += chunk.size() - needle.size()) {
            size_t want = std::min<unsigned long>(chunk.size(), end - at);
            if (::fseek(mem, static_cast<long>(at), SEEK_SET) != 0) break;
            size_t got = std::fread(chunk.data(), 1, want, mem);
            if (got == 0) break;
            read_any = true;
            std::string_view view(chunk.data(), got);
            for (size_t pos = view.find(needle); pos != std::string_view::npos;
                 pos = view.find(needle, pos + 1))
                if (pos + needle.size() <= got && at + pos + needle.size() <= end) ++found;
            if (want < chunk.size()) break;
        }
    }
    std::fclose(mem);
    return read_any ? found : -1;
}

TEST_F(PageBoundaryTest, AProtectedKeyAsksItsPinOfTheUserForTheCallsOrigin) {
    const std::string kPin = "pin-7Hq2-needle";
    ASSERT_EQ(Morvell({"ca", "init"}).status, 0);
    std::string xml =
        ReadFile(std::string(MORVELL_SOURCE_DIR) + "/tests/fixtures/requests/sample.xml");
    HostProcess host;
    host.Send(Request(1, kOrigin, "GenerateRequest", {Str(xml)}));
    JsonValue first = host.ReadAnswer();
    const JsonValue* made = first.Find("pinPrompt");
    if (made == nullptr)
        GTEST_SKIP() << "the provider asks no PIN yet: " << Json(first).substr(0, 200);
    EXPECT_EQ(Text(*made, "origin"), kOrigin);
    EXPECT_EQ(Text(*made, "purpose"), "new");
    std::string container = Text(*made, "container");
    EXPECT_FALSE(container.empty());
    // A request of the same origin while the PIN prompt is open.
    host.Send(Request(2, kOrigin, "IsXMLParser", {}));
    EXPECT_EQ(ErrorName(host.Read()), "PromptOpen");
    Answer(host, 1, "pin", kPin);
    std::string request = Text(host.ReadAnswer(), "result");
    ASSERT_FALSE(request.empty());
    WriteFile(profile_.Path("request.b64"), request);
    CommandResult issued = Morvell({"ca", "issue", profile_.Path("request.b64")});
    ASSERT_EQ(issued.status, 0) << issued.err;
    host.Send(Request(3, kOrigin, "InstallCertToStore", {Str(issued.out)}));
    JsonValue installed = host.ReadAnswer();
    for (;;) {
        if (const JsonValue* p = installed.Find("pinPrompt")) {
            EXPECT_EQ(Text(*p, "purpose"), "unlock");
            Answer(host, 3, "pin", kPin);
        } else if (installed.Find("messageBox")) {
            host.Send(R"({"id":3,"messageBoxClosed":1})");
        } else {
            break;
        }
        installed = host.ReadAnswer();
    }
    ASSERT_EQ(Json(installed), R"({"id":3,"result":true})");
    CommandResult my = Morvell({"store", "list", "MY"});
    std::string thumb = my.out.substr(0, 40);

    // Each in a new process, so that no unlock is kept from the one before.
    enum Outcome { kSigned, kFailed, kCancelled };
    struct Case {
        JsonValue pin;
        int tries;  // triesLeft, from the first prompt's
        Outcome outcome;
    } cases[] = {
        {Str("0000"), 0, kFailed},                    // wrong: counted
        {Str(kPin), -1, kSigned},                     // one try less left; right: reset
        {JsonValue::Null(), 0, kCancelled},           // cancelled
        {Str(std::string(300, '7')), 0, kCancelled},  // longer than any PIN: not passed on
    };
    int first_left = -1;
    int64_t id = 10;
    for (const Case& c : cases) {
        HostProcess session;
        session.Send(
            Request(id, kOrigin, "SignUTF8TextMsg",
                    {Str(ReferenceBase64Encode("pin")), Str(thumb), JsonValue::Bool(false)}));
        Expect(session, id, "operationPrompt");
        Answer(session, id, "operationConsent", "allow");
        JsonValue ask = Expect(session, id, "pinPrompt");
        EXPECT_EQ(Text(ask, "origin"), kOrigin);
        EXPECT_EQ(Text(ask, "purpose"), "unlock");
        EXPECT_EQ(Text(ask, "container"), container);
        int left = static_cast<int>(ask.Find("triesLeft")->integer);
        if (first_left < 0) first_left = left;
        EXPECT_EQ(left, first_left + c.tries) << Json(c.pin).substr(0, 20);
        session.Send(Json(JsonValue::Object().Add("id", JsonValue::Int(id)).Add("pin", c.pin)));
        JsonValue result = session.ReadAnswer();
        while (result.Find("messageBox")) {
            session.Send("{\"id\":" + std::to_string(id) + ",\"messageBoxClosed\":1}");
            result = session.ReadAnswer();
        }
        switch (c.outcome) {
            case kSigned: {
                EXPECT_EQ(SignedContent(session, id + 100, Text(result, "result")), "pin");
                // Nothing of the PIN is left in the session: not its frame, not its JSON.
                int copies = CountInMemory(session.pid(), kPin);
                if (copies < 0)
                    std::fprintf(stderr, "the host's memory cannot be read: not scanned\n");
                else
                    EXPECT_EQ(copies, 0) << "copies of the PIN in the host's memory";
                break;
            }
            case kFailed:
                EXPECT_EQ(Json(result), "{\"id\":" + std::to_string(id) + ",\"result\":\"\"}");
                break;
            case kCancelled:
                EXPECT_EQ(ErrorName(result), "UserCancelled");
                break;
        }
        EXPECT_EQ(session.Wait(), 0);
        ++id;
    }
}

}  // namespace
}  // namespace morvell::test
