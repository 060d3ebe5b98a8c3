// The morvell command as a user runs it: setup, call, store administration.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace morvell::test {
namespace {

const char kEmptyList[] =
    "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n"
    "\t<Certificates>\r\n\t</Certificates>\r\n</root>";

class CliTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer_.available()); }
    CommandResult Morvell(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), MorvellBinary());
        return test::Run(args, {{"MORVELL_HOME", profile_.dir()}}, input);
    }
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
    CommandResult with_key = Morvell({"store", "import", "MY", file + ".pem", "--container",
                                      "user-key", "--provider", "Some Provider", "--type", "75",
                                      "--keyspec", "1"});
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
    WriteFile(file + ".b64", exported.out);
    CommandResult reread = Morvell({"store", "import", "CA", file + ".b64"});
    EXPECT_EQ(reread.status, 0) << reread.err;
    EXPECT_EQ(reread.out, thumb + "\n");

    EXPECT_EQ(Morvell({"store", "delete", "MY", thumb}).status, 0);
    EXPECT_EQ(Morvell({"store", "list", "MY"}).out, "");
    EXPECT_EQ(Morvell({"store", "delete", "MY", thumb}).status, 1);
    EXPECT_EQ(Morvell({"call", "GetCertificateByThumbprint", thumb}).out, "");
}

TEST_F(CliTest, RefusedCallsExitOneWithTheDispatchError) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    CommandResult missing = Morvell({"call", "GetCertificateByThumbprint"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("DISP_E_BADPARAMCOUNT"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.out, "");
    CommandResult unknown = Morvell({"call", "NoSuchMethod"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("DISP_E_UNKNOWNNAME"), std::string::npos) << unknown.err;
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
    EXPECT_EQ(Morvell({"call", "GetCertificateByThumbprint", "@" + profile_.Path("thumb.txt")}).out,
              OpensslBase64Lines(der));
    EXPECT_EQ(Morvell({"call", "GetCertificateByThumbprint", "@-"}, thumb).out,
              OpensslBase64Lines(der));
    // A trailing newline is part of the argument, so nothing matches.
    EXPECT_EQ(Morvell({"call", "GetCertificateByThumbprint", "@-"}, thumb + "\n").out, "");
}

TEST_F(CliTest, MessageBoxesGoToStderrAndTheMessagesFile) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    WriteFile(profile_.Path("certstore.db"), std::string(4096, 'x'));
    std::string messages = profile_.Path("boxes.jsonl");
    CommandResult r = Morvell({"call", "--messages", messages, "GetMyCertificates"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kEmptyList);
    EXPECT_NE(r.err.find("The MY store could not be opened."), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(messages),
              "{\"caption\":\"Morvell\",\"icon\":\"exclamation\","
              "\"text\":\"The MY store could not be opened.\"}\n");
}

TEST_F(CliTest, StoreImportRefusesWhatIsNotACertificate) {
    ASSERT_EQ(Morvell({"setup"}).status, 0);
    for (const std::string& bytes : {std::string("not a certificate"), std::string("\x30\x03\x02\x01\x00", 5),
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
    for (std::vector<std::string> args : {std::vector<std::string>{"ca", "enrol", "--container", "bob",
                                                                   "--subject", "CN=Bob"},
                                          std::vector<std::string>{"ca", "crl"}}) {
        CommandResult r = Morvell(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_NE(r.err.find("there is no test CA in this profile (morvell ca init)"), std::string::npos)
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
    CommandResult enrol = Morvell({"ca", "enrol", "--container", "alice", "--subject", "CN=Alice Pin,C=RU"});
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

}  // namespace
}  // namespace morvell::test
