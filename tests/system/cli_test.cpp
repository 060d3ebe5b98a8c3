// The morvell command as a user runs it: setup, call, store administration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <regex>
#include <string>

#include "test_support.h"

namespace morvell::test {
namespace {

// The answer whenever nothing qualifies: a fresh profile, a certificate without a container, or a
// MY store that cannot be opened. The indents are tabs here.
const char kEmptyList[] =
    "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n"
    "\t<Certificates>\r\n\t</Certificates>\r\n</root>";

// OnTerminal: runs the command with a new pseudo-terminal as its controlling terminal and its
// stdin, stdout and stderr, typing the next answer whenever it waits after a prompt (output
// ending in ": "). What the terminal showed, and the exit status.
CommandResult OnTerminal(const std::vector<std::string>& argv, const std::string& home,
                         const std::vector<std::string>& answers) {
    CommandResult result;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
    const std::string slave = ptsname(master);
    std::vector<std::string> environment = {"MORVELL_HOME=" + home};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("MORVELL_HOME=", 0) != 0) environment.push_back(*e);
    std::vector<char*> envp, args;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int fd = open(slave.c_str(), O_RDWR);  // the session's controlling terminal
        if (fd < 0) _exit(126);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    size_t typed = 0, answered_at = 0;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) break;  // hung: the test fails on what it saw
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO: the command has closed the terminal
        result.out.append(buf, size_t(n));
        const bool waiting =
            result.out.size() >= 2 && result.out.compare(result.out.size() - 2, 2, ": ") == 0;
        if (waiting && result.out.size() != answered_at && typed < answers.size()) {
            const std::string line = answers[typed++] + "\n";
            if (write(master, line.data(), line.size()) != ssize_t(line.size())) break;
            answered_at = result.out.size();
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Each command runs as its own process, so what one leaves for the next passes through the profile
// directory named by MORVELL_HOME. The profile is created with false, and each test begins by
// running setup itself.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer_.available()); }
    // Returns the result unjudged, because many tests here expect a nonzero status. args is taken
    // by value so that the binary can be put in front of it.
    CommandResult Morvell(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), MorvellBinary());
        return test::Run(args, {{"MORVELL_HOME", profile_.dir()}}, input);
    }
    // OpenSSL computes the digest, which keeps the expected value independent of the command under
    // test. With -r the digest comes first on the line, so the first 40 characters are the hex
    // digits, in lower case.
    std::string Thumbprint(const std::string& der) {
        CommandResult r = peer_.Openssl({"sha1", "-r"}, der);
        return r.out.substr(0, 40);
    }

    TestProfile profile_{false};
    GostPeer peer_;
};

TEST_F(CliTest, FreshProfileListsNothing) {
    CommandResult setup = Morvell({"setup"});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    // Running setup again on a finished profile must succeed too.
    CommandResult again = Morvell({"setup"});
    EXPECT_EQ(again.status, 0) << again.err;
    CommandResult list = Morvell({"call", "GetMyCertificates"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, kEmptyList);
}

TEST_F(CliTest, ImportedCertificateIsFoundAndListedWithAContainerOnly) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    std::string der = peer_.MakeSelfSigned("user", "XA", "/CN=Иван Петров/O=Morvell Test/C=RU");
    ASSERT_FALSE(der.empty());
    std::string thumb = Thumbprint(der);
    std::string file = profile_.Path("user.der");
    WriteFile(file, der);

    CommandResult imported = Morvell({"store", "import", "MY", file});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, thumb + "\n");

    CommandResult found = Morvell({"call", "GetCertificateByThumbprint", thumb});
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.out, OpensslBase64Lines(der));
    std::string upper = thumb;
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    CommandResult miss = Morvell({"call", "GetCertificateByThumbprint", upper});
    EXPECT_EQ(miss.status, 0);
    EXPECT_EQ(miss.out, "");
    EXPECT_EQ(Morvell({"call", "GetMyCertificates"}).out, kEmptyList);

    // The same certificate as PEM, now with a key container: replaced, and listed.
    CommandResult pem = peer_.Openssl({"x509", "-inform", "DER", "-outform", "PEM"}, der);
    WriteFile(file + ".pem", pem.out);
    CommandResult with_key =
        Morvell({"store", "import", "MY", file + ".pem", "--container", "user-key", "--provider",
                 "Some Provider", "--type", "75", "--keyspec", "1"});
    ASSERT_EQ(with_key.status, 0) << with_key.err;
    CommandResult listed = Morvell({"call", "GetMyCertificates"});
    EXPECT_NE(listed.out.find("\t\t<Certificate>" + OpensslBase64Lines(der) + "</Certificate>\r\n"),
              std::string::npos)
        << listed.out;

    CommandResult list = Morvell({"store", "list", "MY"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out.substr(0, 41), thumb + " ");
    EXPECT_NE(list.out.find("Иван Петров"), std::string::npos) << list.out;
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1);

    CommandResult exported = Morvell({"store", "export", "MY", thumb});
    EXPECT_EQ(exported.status, 0);
    // The same bytes as the control gives, its line layout and nothing added.
    EXPECT_EQ(exported.out, Morvell({"call", "GetCertificateByThumbprint", thumb}).out);
    WriteFile(file + ".b64", exported.out);
    CommandResult reread = Morvell({"store", "import", "CA", file + ".b64"});
    EXPECT_EQ(reread.status, 0) << reread.err;
    EXPECT_EQ(reread.out, thumb + "\n");

    EXPECT_EQ(Morvell({"store", "delete", "MY", thumb}).status, 0);
    EXPECT_EQ(Morvell({"store", "list", "MY"}).out, "");
    EXPECT_EQ(Morvell({"store", "delete", "MY", thumb}).status, 1);
    EXPECT_EQ(Morvell({"call", "GetCertificateByThumbprint", thumb}).out, "");
}

// The exit codes separate two cases: 1 when the control refuses the call, with the HRESULT's name
// on stderr, and 2 when the command line itself is unusable, as with no method name, a bad boolean
// or an unreadable argument file.
TEST_F(CliTest, RefusedCallsExitOneWithTheDispatchError) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    CommandResult missing = Morvell({"call", "GetCertificateByThumbprint"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("DISP_E_BADPARAMCOUNT"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.out, "");
    CommandResult unknown = Morvell({"call", "NoSuchMethod"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("DISP_E_UNKNOWNNAME"), std::string::npos) << unknown.err;
    // An integer where a string is expected is not a dispatch error; it simply matches no
    // thumbprint.
    CommandResult number = Morvell({"call", "GetCertificateByThumbprint", "--int", "5"});
    EXPECT_EQ(number.status, 0) << number.err;
    EXPECT_EQ(number.out, "");
    EXPECT_EQ(Morvell({"call"}).status, 2);
    EXPECT_EQ(Morvell({"call", "GetMyCertificates", "--bool", "7"}).status, 2);
    EXPECT_EQ(Morvell({"call", "GetCertificateByThumbprint", "@/nonexistent/file"}).status, 2);
}

TEST_F(CliTest, ArgumentsFromFilesAndStdin) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    std::string der = peer_.MakeSelfSigned("f", "A", "/CN=Files/C=RU");
    WriteFile(profile_.Path("f.der"), der);
    ASSERT_EQ(Morvell({"store", "import", "MY", profile_.Path("f.der")}).status, 0);
    std::string thumb = Thumbprint(der);
    WriteFile(profile_.Path("thumb.txt"), thumb);
    // A leading @ makes the command read the argument from a file, and @- from standard input.
    EXPECT_EQ(Morvell({"call", "GetCertificateByThumbprint", "@" + profile_.Path("thumb.txt")}).out,
              OpensslBase64Lines(der));
    EXPECT_EQ(Morvell({"call", "GetCertificateByThumbprint", "@-"}, thumb).out,
              OpensslBase64Lines(der));
    // A trailing newline is part of the argument, so nothing matches.
    EXPECT_EQ(Morvell({"call", "GetCertificateByThumbprint", "@-"}, thumb + "\n").out, "");
}

// An argument read from a file or stdin arrives whole, byte for byte, however long (here
// several reads' worth, not a multiple of any buffer); a directory is no file to read.
TEST_F(CliTest, LongArgumentsFromFilesAndStdinArriveWhole) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    std::string text;
    for (size_t i = 0; text.size() < 300001; ++i)
        text += "line " + std::to_string(i * 7919) + ";\t";
    text.resize(300001);
    WriteFile(profile_.Path("long.txt"), text);
    const std::string saved = ::testing::TempDir() + "cli-long-" + std::to_string(getpid());
    for (const std::string& from : {"@" + profile_.Path("long.txt"), std::string("@-")}) {
        ::unlink(saved.c_str());
        CommandResult r =
            Morvell({"call", "SaveTextToFile", from, saved}, from == "@-" ? text : "");
        EXPECT_EQ(r.status, 0) << from << ": " << r.err;
        EXPECT_EQ(r.out, "true") << from;
        EXPECT_TRUE(ReadFile(saved) == text) << from << ": " << ReadFile(saved).size() << " bytes";
    }
    ::unlink(saved.c_str());
    CommandResult dir = Morvell({"call", "SaveTextToFile", "@" + profile_.dir(), saved});
    EXPECT_EQ(dir.status, 2);
    EXPECT_NE(dir.err.find("cannot read"), std::string::npos) << dir.err;
    EXPECT_NE(::access(saved.c_str(), F_OK), 0);
}

// A request description as pages write it, in windows-1251 with a declaration naming it, is
// read in that encoding: the request's subject is the Cyrillic name. Text that is not UTF-8 and
// names no encoding morvell reads is refused with exit 2 before any call, never passed on with
// its bytes replaced.
TEST_F(CliTest, ArgumentFilesThatAreNotUtf8AreReadAsDeclaredOrRefused) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    auto description = [](const std::string& declaration, const std::string& container) {
        return declaration + "\r\n<root><Request><ContainerName>" + container +
               "</ContainerName><OpenKey><ALG_ID>2</ALG_ID><Flags>0</Flags></OpenKey><DN>"
               "<RDN oid=\"2.5.4.3\">\xC8\xE2\xE0\xED\xEE\xE2</RDN><RDN oid=\"2.5.4.6\">RU</RDN>"
               "</DN><SignAlgorithm><OID>1.2.643.2.2.3</OID><KeySpec>2</KeySpec></SignAlgorithm>"
               "</Request></root>";
    };
    const std::string cp1251 = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";
    WriteFile(profile_.Path("cp1251.xml"), description(cp1251, "cp1251"));
    CommandResult request = Morvell({"call", "GenerateRequest", "@" + profile_.Path("cp1251.xml")});
    ASSERT_EQ(request.status, 0) << request.err;
    ASSERT_FALSE(request.out.empty()) << request.err;
    WriteFile(profile_.Path("request.b64"), request.out);
    CommandResult report = Morvell({"call", "RequestParser", "@" + profile_.Path("request.b64")});
    EXPECT_NE(report.out.find("<Value>2.5.4.6=RU, 2.5.4.3=Иванов</Value>"), std::string::npos)
        << report.out;

    struct Refused {
        const char* what;
        std::string bytes;
        const char* why;
    };
    const Refused refused[] = {
        {"no declaration", "\xC8\xE2\xE0\xED\xEE\xE2",
         "and has no XML declaration naming its encoding"},
        {"declared UTF-8", description("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "u8"),
         "its XML declaration names utf-8"},
        {"declared KOI8-R", description("<?xml version='1.0' encoding='KOI8-R'?>", "koi"),
         "its XML declaration names koi8-r"},
        {"declaration not at the start", " " + description(cp1251, "late"),
         "has no XML declaration naming its encoding"},
    };
    for (const Refused& r : refused) {
        WriteFile(profile_.Path("bad.xml"), r.bytes);
        CommandResult file = Morvell({"call", "GenerateRequest", "@" + profile_.Path("bad.xml")});
        EXPECT_EQ(file.status, 2) << r.what;
        EXPECT_EQ(file.out, "") << r.what;
        EXPECT_NE(file.err.find(profile_.Path("bad.xml") + " is not UTF-8"), std::string::npos)
            << r.what << ": " << file.err;
        EXPECT_NE(file.err.find(r.why), std::string::npos) << r.what << ": " << file.err;
        CommandResult in = Morvell({"call", "GenerateRequest", "@-"}, r.bytes);
        EXPECT_EQ(in.status, 2) << r.what;
        EXPECT_NE(in.err.find("stdin is not UTF-8"), std::string::npos) << in.err;
        EXPECT_NE(in.err.find(r.why), std::string::npos) << r.what << ": " << in.err;
    }
    CommandResult plain = Morvell({"call", "GenerateRequest", "\xC8\xE2"});
    EXPECT_EQ(plain.status, 2);
    EXPECT_NE(plain.err.find("argument 1 is not UTF-8"), std::string::npos) << plain.err;
    // None of the refused descriptions reached the control: no container was made for them.
    CommandResult containers = Morvell({"container", "list"});
    EXPECT_NE(containers.out.find("cp1251"), std::string::npos) << containers.out;
    for (const char* name : {"u8", "koi", "late"})
        EXPECT_EQ(containers.out.find(name), std::string::npos) << name << containers.out;
}

TEST_F(CliTest, MessageBoxesGoToStderrAndTheMessagesFile) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    // Overwrites the store's file with bytes that are no database, which makes opening MY fail.
    WriteFile(profile_.Path("certstore.db"), std::string(4096, 'x'));
    std::string messages = profile_.Path("boxes.jsonl");
    CommandResult r = Morvell({"call", "--messages", messages, "GetMyCertificates"});
    // The failure reaches the user as a message box only: the call still succeeds and returns the
    // empty list.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kEmptyList);
    EXPECT_NE(r.err.find("The MY store could not be opened."), std::string::npos) << r.err;
    // Compared whole, so exactly one box was recorded, as one JSON object on one line.
    EXPECT_EQ(ReadFile(messages),
              "{\"caption\":\"Morvell\",\"icon\":\"exclamation\","
              "\"text\":\"The MY store could not be opened.\"}\n");
}

TEST_F(CliTest, StoreImportRefusesWhatIsNotACertificate) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    for (const std::string& bytes :
         {std::string("not a certificate"), std::string("\x30\x03\x02\x01\x00", 5),
          std::string("-----BEGIN CERTIFICATE-----\nAAAA\n")}) {
        WriteFile(profile_.Path("bad"), bytes);
        CommandResult r = Morvell({"store", "import", "MY", profile_.Path("bad")});
        EXPECT_EQ(r.status, 1) << bytes;
    }
    EXPECT_EQ(Morvell({"store", "list", "MY"}).out, "");
}

// The test CA's commands in a profile that has none say so and how to make one.
TEST_F(CliTest, CaCommandsWithoutATestCaSayHowToMakeOne) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"ca", "enrol", "--container", "bob", "--subject", "CN=Bob"},
          std::vector<std::string>{"ca", "crl"}}) {
        CommandResult r = Morvell(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_NE(r.err.find("there is no test CA in this profile (morvell ca init)"),
                  std::string::npos)
            << args[1] << ": " << r.err;
    }
}

// A container's PIN through the command, PINs one per line on stdin: set, refused when the two
// new ones differ, wrong current PINs counted to the lock, unlocked, changed, removed; `store
// list` marks the certificate, `container list` the container, and a call that needs the key
// with nobody at a terminal fails as the method fails.
TEST_F(CliTest, ContainerPinsThroughStdin) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    ASSERT_EQ(Morvell({"ca", "init"}).status, 0);
    CommandResult enrol =
        Morvell({"ca", "enrol", "--container", "alice", "--subject", "CN=Alice Pin,C=RU"});
    ASSERT_EQ(enrol.status, 0) << enrol.err;
    const std::string thumb = enrol.out.substr(0, 40);
    const std::string line = thumb + " CN=Alice Pin, C=RU";

    struct Step {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out;  // exactly, or the start of stderr when the step fails
    };
    // clang-format off
    std::vector<Step> steps = {
        {"list before", {"container", "list"}, "", 0, "morvell-test-ca\tno PIN\nalice\tno PIN\n"},
        {"store list before", {"store", "list", "MY"}, "", 0, line + "\n"},
        {"set", {"container", "passwd", "alice"}, "1234\n1234\n", 0, "PIN of container alice set\n"},
        {"list protected", {"container", "list"}, "", 0, "morvell-test-ca\tno PIN\nalice\tprotected\n"},
        {"store list marks it", {"store", "list", "MY"}, "", 0, line + " [PIN]\n"},
        {"nobody to ask", {"call", "SignUTF8TextMsg", "SGVsbG8=", thumb, "--bool", "0"}, "", 0, ""},
        {"new PINs differ", {"container", "passwd", "alice"}, "1234\nabcd\nabce\n", 1,
         "morvell: the two new PINs differ; nothing changed"},
        {"no PIN on stdin", {"container", "passwd", "alice"}, "", 1, "morvell: no PIN was given"},
        {"too long", {"container", "passwd", "alice"}, std::string(300, '7') + "\n", 1, "morvell: a PIN is at most 256 bytes"},
    };
    for (int i = 0; i < 9; ++i)
        steps.push_back({"wrong current PIN", {"container", "passwd", "alice"}, "0000\nx\nx\n", 1,
                         "morvell: wrong PIN for container alice (" + std::to_string(9 - i) + " tries left)"});
    std::vector<Step> rest = {
        {"the tenth locks", {"container", "passwd", "alice"}, "0000\nx\nx\n", 1,
         "morvell: wrong PIN for container alice; it is now locked (morvell container unlock alice)"},
        {"list locked", {"container", "list"}, "", 0, "morvell-test-ca\tno PIN\nalice\tlocked\n"},
        {"store list locked", {"store", "list", "MY"}, "", 0, line + " [PIN, locked]\n"},
        {"locked refuses passwd", {"container", "passwd", "alice"}, "1234\nx\nx\n", 1,
         "morvell: container alice is locked after 10 wrong PINs"},
        {"unlock wrong", {"container", "unlock", "alice"}, "4321\n", 1, "morvell: wrong PIN for container alice; it stays locked"},
        {"unlock", {"container", "unlock", "alice"}, "1234\n", 0, "container alice unlocked (10 tries)\n"},
        {"change", {"container", "passwd", "alice"}, "1234\nnew pin\nnew pin\n", 0, "PIN of container alice changed\n"},
        {"old PIN gone", {"container", "unlock", "alice"}, "1234\n", 1, "morvell: wrong PIN for container alice"},
        {"remove", {"container", "passwd", "alice"}, "new pin\n\n\n", 0, "PIN of container alice removed\n"},
        {"list after", {"container", "list"}, "", 0, "morvell-test-ca\tno PIN\nalice\tno PIN\n"},
        {"unlock without PIN", {"container", "unlock", "alice"}, "", 0, "container alice has no PIN; nothing to unlock\n"},
        {"no such container", {"container", "passwd", "nobody"}, "", 1, "morvell: there is no key container nobody"},
        {"usage", {"container", "frob"}, "", 2, "morvell: unknown container command frob"},
    };
    steps.insert(steps.end(), rest.begin(), rest.end());
    // clang-format on
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        CommandResult r = Morvell(step.args, step.input);
        EXPECT_EQ(r.status, step.status) << r.err;
        if (step.status == 0)
            EXPECT_EQ(r.out, step.out) << r.err;
        else
            EXPECT_EQ(r.err.substr(0, step.out.size()), step.out) << r.err;
        EXPECT_EQ(r.err.find("1234"), std::string::npos) << "a PIN in the output";
    }
    // The call that found nobody to ask failed as the method does, and asked nothing.
    CommandResult sign = Morvell({"call", "SignUTF8TextMsg", "SGVsbG8=", thumb, "--bool", "0"});
    EXPECT_NE(sign.out, "") << "without its PIN the key signs again: " << sign.err;
}

// On a terminal the command asks for PINs itself, with echo off: twice for a new key (again
// when the two differ), once to use it, and the administration's own prompts.
TEST_F(CliTest, PinsAreAskedOnTheTerminalWithoutEcho) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    ASSERT_EQ(Morvell({"ca", "init"}).status, 0);
    const std::string sample = std::string(REQUEST_FIXTURES) + "/sample.xml";
    CommandResult made = OnTerminal({MorvellBinary(), "call", "GenerateRequest", "@" + sample},
                                    profile_.dir(), {"97531", "97532", "97531", "97531"});
    EXPECT_EQ(made.status, 0) << made.out;
    const std::string ask_new = "PIN for container morvell-sample (empty for none): ";
    EXPECT_EQ(made.out.rfind(ask_new + "\r\n" + ask_new + "\r\nThe PINs differ.\r\n" + ask_new +
                                 "\r\n" + ask_new + "\r\nMII",
                             0),
              0u)
        << made.out;
    EXPECT_EQ(made.out.find("9753"), std::string::npos) << "the PIN was echoed: " << made.out;
    EXPECT_EQ(Morvell({"container", "list"}).out,
              "morvell-test-ca\tno PIN\nmorvell-sample\tprotected\n");

    const size_t begin = made.out.find("MII");
    ASSERT_NE(begin, std::string::npos) << made.out;
    WriteFile(profile_.Path("request.b64"), made.out.substr(begin));
    CommandResult issued = Morvell({"ca", "issue", profile_.Path("request.b64")});
    ASSERT_EQ(issued.status, 0) << issued.err;
    WriteFile(profile_.Path("cert.b64"), issued.out);
    ASSERT_EQ(Morvell({"call", "InstallCertToStore", "@" + profile_.Path("cert.b64")}).out, "true");
    const std::string thumb = Morvell({"store", "list", "MY"}).out.substr(0, 40);

    CommandResult sign =
        OnTerminal({MorvellBinary(), "call", "SignUTF8TextMsg", "SGVsbG8=", thumb, "--bool", "0"},
                   profile_.dir(), {"97531"});
    EXPECT_EQ(sign.status, 0) << sign.out;
    EXPECT_EQ(sign.out.rfind("PIN for container morvell-sample (10 tries left): \r\nMII", 0), 0u)
        << sign.out;
    EXPECT_EQ(sign.out.find("97531"), std::string::npos) << sign.out;

    CommandResult removed = OnTerminal({MorvellBinary(), "container", "passwd", "morvell-sample"},
                                       profile_.dir(), {"97531", "", ""});
    EXPECT_EQ(removed.status, 0) << removed.out;
    EXPECT_EQ(removed.out,
              "Current PIN for container morvell-sample: \r\n"
              "New PIN for container morvell-sample (empty for none): \r\n"
              "Remove the PIN: enter nothing again to confirm: \r\n"
              "PIN of container morvell-sample removed\r\n");
}

// --version and every command's help go to stdout with exit 0; each names its usage and gives an
// example, and `help CMD` says the same as `CMD --help`.
TEST_F(CliTest, VersionAndHelpOfEveryCommand) {
    CommandResult version = Morvell({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("morvell [0-9]+(\\.[0-9]+)+\n")))
        << version.out;
    EXPECT_EQ(Morvell({"version"}).out, version.out);

    const std::vector<std::vector<std::string>> commands = {{"setup"},
                                                            {"unregister"},
                                                            {"call"},
                                                            {"methods"},
                                                            {"demo"},
                                                            {"version"},
                                                            {"store", "list"},
                                                            {"store", "import"},
                                                            {"store", "export"},
                                                            {"store", "delete"},
                                                            {"store", "import-crl"},
                                                            {"container", "list"},
                                                            {"container", "passwd"},
                                                            {"container", "unlock"},
                                                            {"ca", "init"},
                                                            {"ca", "enrol"},
                                                            {"ca", "issue"},
                                                            {"ca", "revoke"},
                                                            {"ca", "crl"},
                                                            {"ca", "tsa"},
                                                            {"browser", "allow"},
                                                            {"browser", "deny"},
                                                            {"browser", "list"},
                                                            {"browser", "install"},
                                                            {"browser", "demo"}};
    CommandResult top = Morvell({"--help"});
    EXPECT_EQ(top.status, 0);
    for (const auto& c : commands) {
        std::string name = c[0] + (c.size() > 1 ? " " + c[1] : "");
        for (const char* flag : {"--help", "-h"}) {
            std::vector<std::string> args = c;
            args.push_back(flag);
            CommandResult r = Morvell(args);
            EXPECT_EQ(r.status, 0) << name << " " << flag << ": " << r.err;
            EXPECT_EQ(r.out.rfind("usage: morvell " + name, 0), 0u) << name << ": " << r.out;
            EXPECT_NE(r.out.find("example: morvell"), std::string::npos) << name;
            std::vector<std::string> help = {"help"};
            help.insert(help.end(), c.begin(), c.end());
            EXPECT_EQ(Morvell(help).out, r.out) << name;
        }
        EXPECT_NE(top.out.find("  " + name), std::string::npos) << name << " missing from the list";
    }
    // A group lists all of its subcommands.
    CommandResult store = Morvell({"store", "--help"});
    EXPECT_EQ(store.status, 0);
    EXPECT_NE(store.out.find("usage: morvell store import-crl"), std::string::npos) << store.out;
    CommandResult none = Morvell({"help", "nosuch"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    // Usage errors stay on stderr, with the command's own usage.
    CommandResult extra = Morvell({"setup", "now"});
    EXPECT_EQ(extra.status, 2);
    EXPECT_NE(extra.err.find("usage: morvell setup"), std::string::npos) << extra.err;
}

// A method's parameters come from the type library, for --help and when the count is wrong.
TEST_F(CliTest, CallNamesTheMethodsParameters) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    CommandResult help = Morvell({"call", "SignUTF8TextMsg", "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("string SignUTF8TextMsg(string message, string SignerThumbPrint, "
                            "boolean Detached)"),
              std::string::npos)
        << help.out;
    // The CAdES methods after the 19, as `methods` lists them and their help gives them.
    const std::string listed = Morvell({"methods"}).out;
    for (const char* line :
         {"19 boolean IsXMLParser()  метод IsXMLParser\n",
          "20 string SignCades(string message, string SignerThumbPrint, boolean Detached, string "
          "TSAAddress)  метод SignCades\n",
          "24 string SignBatch(string items, string HashAlgorithm, string SignerThumbPrint, "
          "boolean Detached, string TSAAddress)  метод SignBatch\n",
          "27 string GetLastErrorMessage()  метод GetLastErrorMessage\n"})
        EXPECT_NE(listed.find(line), std::string::npos) << line << listed;
    EXPECT_EQ(Morvell({"call", "CoSignHash", "--help"}).out,
              "23 string CoSignHash(string SignedMessage, string hash, string HashAlgorithm, "
              "string SignerThumbPrint, string TSAAddress)  метод CoSignHash\n");
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"call", "SignUTF8TextMsg"},
         "morvell: DISP_E_BADPARAMCOUNT: SignUTF8TextMsg(message, SignerThumbPrint, Detached): 3 "
         "arguments, 0 given\n"},
        {{"call", "getcertificatebythumbprint", "a", "b"},
         "morvell: DISP_E_BADPARAMCOUNT: GetCertificateByThumbprint(ThumbPrint): 1 argument, 2 "
         "given\n"},
        {{"call", "GetMyCertificates", "x"},
         "morvell: DISP_E_BADPARAMCOUNT: GetMyCertificates(): 0 arguments, 1 given\n"},
        {{"call", "CheckCadesSignature", "x"},
         "morvell: DISP_E_BADPARAMCOUNT: CheckCadesSignature(SignedMessage, message, hash, "
         "HashAlgorithm): 4 arguments, 1 given\n"},
    };
    for (const auto& c : cases) {
        CommandResult r = Morvell(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(r.err, c.says);
        EXPECT_EQ(r.out, "");
    }
    CommandResult unknown = Morvell({"call", "NoSuchMethod", "--help"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("morvell methods"), std::string::npos) << unknown.err;
}

// Options are taken before the method name and directly after it; "--" ends them, so words
// that look like options reach the method as data.
TEST_F(CliTest, CallOptionsBeforeAndAfterTheMethodAndDataAfterTheDoubleDash) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    // Outside the profile: the control writes no file into it.
    const std::string saved = ::testing::TempDir() + "cli-saved-" + std::to_string(getpid());
    for (std::string word : {"--messages", "--help", "--"}) {
        CommandResult data = Morvell({"call", "SaveTextToFile", "--", word, saved});
        EXPECT_EQ(data.status, 0) << word << ": " << data.err;
        EXPECT_EQ(data.out, "true") << word;
        EXPECT_EQ(ReadFile(saved), word);
    }
    // After the first argument every word is data: "--help" is a second argument here.
    CommandResult later = Morvell({"call", "GetCertificateByThumbprint", "x", "--help"});
    EXPECT_EQ(later.status, 1);
    EXPECT_NE(later.err.find("1 argument, 2 given"), std::string::npos) << later.err;
    ::unlink(saved.c_str());

    WriteFile(profile_.Path("certstore.db"), std::string(4096, 'x'));  // every call shows a box
    const std::string box =
        "{\"caption\":\"Morvell\",\"icon\":\"exclamation\","
        "\"text\":\"The MY store could not be opened.\"}\n";
    const std::string before = profile_.Path("before.jsonl"), after = profile_.Path("after.jsonl");
    EXPECT_EQ(Morvell({"call", "--messages", before, "GetMyCertificates"}).status, 0);
    EXPECT_EQ(ReadFile(before), box);
    CommandResult r = Morvell({"call", "GetMyCertificates", "--messages", after});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kEmptyList);
    EXPECT_EQ(ReadFile(after), box);

    EXPECT_EQ(Morvell({"call", "GetMyCertificates", "--messages"}).status, 2);
}

// The admin commands take the stores the platform has (MY, CA, ROOT in any case) and refuse
// another name with exit 2, creating nothing.
TEST_F(CliTest, UnknownStoreNamesAreRefusedAndNotCreated) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    const std::string file = profile_.Path("none");
    WriteFile(file, "x");
    const std::vector<std::vector<std::string>> commands = {
        {"store", "list", "FOO"},
        {"store", "import", "FOO", file},
        {"store", "export", "FOO", std::string(40, '0')},
        {"store", "delete", "FOO", std::string(40, '0')},
        {"store", "import-crl", "FOO", file},
        {"store", "list", "FOO"},  // again: the first refusal made no store
    };
    for (const auto& c : commands) {
        CommandResult r = Morvell(c);
        EXPECT_EQ(r.status, 2) << c[1];
        EXPECT_EQ(r.err,
                  "morvell: there is no store \"FOO\": the stores are MY, CA and ROOT (in "
                  "any case), and any other the control has opened in this profile\n")
            << c[1];
    }
    for (const char* name : {"MY", "my", "Ca", "root"}) {
        CommandResult r = Morvell({"store", "list", name});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    }
}

// Errors say what failed in words, the code only after them in parentheses.
TEST_F(CliTest, ErrorsSayWhatFailedAndWhatToDo) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    ASSERT_EQ(Morvell({"ca", "init"}).status, 0);
    ASSERT_EQ(Morvell({"ca", "enrol", "--container", "test1", "--subject", "CN=T"}).status, 0);
    WriteFile(profile_.Path("bad.crl"), "MIIB");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"ca", "enrol", "--container", "test1", "--subject", "CN=T"},
         1,
         "morvell: cannot create container test1: a container of that name already exists; "
         "choose another name (0x8009000F)\n"},
        {{"store", "export", "MY", std::string(40, '0')},
         1,
         "morvell: no certificate " + std::string(40, '0') +
             " in MY (morvell store list MY shows its thumbprints)\n"},
        {{"store", "import", "MY", profile_.Path("missing.der")},
         1,
         "morvell: cannot read " + profile_.Path("missing.der") + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        CommandResult r = Morvell(c.args, "");
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.err, c.says) << c.args[1];
    }
    // A damaged store database is named as such, and left for the user to move aside.
    for (const char* log : {"certstore.db-wal", "certstore.db-shm"})
        ::unlink(profile_.Path(log).c_str());
    WriteFile(profile_.Path("certstore.db"), std::string(4096, 'x'));
    ::chmod(profile_.Path("certstore.db").c_str(), 0600);
    CommandResult damaged = Morvell({"store", "list", "MY"});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.err,
              "morvell: store MY cannot be opened: a database of the profile is "
              "damaged; it is left as it is: move it aside to start afresh "
              "(0x00000570)\n");
}

// store import --key on a terminal: the key file's password is asked with echo off, then the
// new container's PIN as for any new key.
TEST_F(CliTest, AKeyFilesPasswordAndTheNewPinAreAskedOnTheTerminal) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    const std::string der = peer_.MakeSelfSigned2012("tty", 256, "TCB", "/CN=tty");
    ASSERT_FALSE(der.empty());
    const std::string p12 = peer_.dir() + "/tty.p12";
    ASSERT_EQ(peer_
                  .Openssl({"pkcs12", "-export", "-inkey", peer_.dir() + "/tty.key", "-in",
                            peer_.dir() + "/tty.pem", "-keypbe", "gost89", "-certpbe", "gost89",
                            "-macalg", "md_gost12_512", "-passout", "pass:7531-pass", "-out", p12})
                  .status,
              0);
    CommandResult r = OnTerminal({MorvellBinary(), "store", "import", "MY",
                                  peer_.dir() + "/tty.pem", "--key", p12, "--container", "tty-key"},
                                 profile_.dir(), {"7531-pass", "2468", "2468"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string ask_pin = "PIN for container tty-key (empty for none): ";
    EXPECT_EQ(r.out, "Password for " + p12 + ": \r\n" + ask_pin + "\r\n" + ask_pin + "\r\n" +
                         Thumbprint(der) + "\r\n");
    EXPECT_EQ(r.out.find("7531"), std::string::npos) << "the password was echoed";
    EXPECT_EQ(r.out.find("2468"), std::string::npos) << "the PIN was echoed";
    EXPECT_EQ(Morvell({"container", "list"}).out, "tty-key\tprotected\n");
}

}  // namespace
}  // namespace morvell::test
