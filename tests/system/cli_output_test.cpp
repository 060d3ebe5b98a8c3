// `morvell call --xml / --base64 / --binary`: results saved for the tools of a Linux system
// (xmllint, Python's XML parser, base64 -d, openssl asn1parse), read by those tools.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace morvell::test {
namespace {

// A subject with a letter windows-1251 has (Cyrillic) and one it has not (漢).
const char kName[] = "Иванов Иван 漢";

class CliOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.available());
        work_ = MakeTempDir("morvell-output");
        ASSERT_EQ(Morvell({"setup"}).status, 0);
        ASSERT_EQ(Morvell({"ca", "init"}).status, 0);
        CommandResult enrol = Morvell({"ca", "enrol", "--container", "user", "--subject",
                                       std::string("CN=") + kName + ",O=Test,C=RU"});
        ASSERT_EQ(enrol.status, 0) << enrol.err;
        thumb_ = enrol.out.substr(0, 40);
        CommandResult cert = Morvell({"store", "export", "MY", thumb_});
        ASSERT_EQ(cert.status, 0) << cert.err;
        cert_ = cert.out;
    }
    void TearDown() override { test::Run({"rm", "-rf", work_}); }

    CommandResult Morvell(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), MorvellBinary());
        return test::Run(args, {{"MORVELL_HOME", profile_.dir()}}, input);
    }
    // Saved: the command's stdout in a file of the work folder, as `> FILE` would save it.
    std::string Saved(const std::string& name, const CommandResult& r) {
        const std::string path = work_ + "/" + name;
        WriteFile(path, r.out);
        return path;
    }
    // Request: a PKCS#10 request from the sample description with our subject.
    CommandResult Request(const std::string& container, const std::string& output) {
        std::string xml = ReadFile(std::string(REQUEST_FIXTURES) + "/sample.xml");
        auto replace = [&xml](const std::string& from, const std::string& to) {
            const size_t at = xml.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            xml.replace(at, from.size(), to);
        };
        replace("morvell-sample", container);
        replace(">Иванов Иван Иванович<", std::string(">") + kName + "<");
        std::vector<std::string> args = {"call", "GenerateRequest", "@-"};
        if (!output.empty()) args.insert(args.begin() + 1, output);
        return Morvell(args, xml);
    }

    TestProfile profile_{false};
    GostPeer peer_;
    std::string work_, thumb_, cert_;
};

TEST_F(CliOutputTest, ReportsWithXmlAreInTheirDeclaredEncodingForXmllintAndPython) {
    CommandResult signed_ = Morvell({"call", "SignUTF8TextMsg", "SGVsbG8=", thumb_, "--bool", "0"});
    ASSERT_EQ(signed_.status, 0) << signed_.err;
    CommandResult request = Request("for-parser", "");
    ASSERT_FALSE(request.out.empty()) << request.err;
    struct Case {
        const char* method;
        std::string arg;
        bool names_subject;  // the report holds the certificate's or request's subject
    } cases[] = {
        {"CertPrint", cert_, true},
        {"CertChecker", cert_, true},
        {"RequestParser", request.out, true},
        {"CheckSignature", signed_.out, false},
    };
    const std::string python =
        "import sys, xml.dom.minidom\n"
        "d = xml.dom.minidom.parse(sys.argv[1])\n"
        "def text(n):\n"
        "    return n.data if n.nodeType == n.TEXT_NODE else ''.join(text(c) for c in "
        "n.childNodes)\n"
        "sys.stdout.buffer.write((d.documentElement.tagName + '\\n' + text(d)).encode('utf-8'))\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        CommandResult exact = Morvell({"call", c.method, c.arg});
        CommandResult xml = Morvell({"call", "--xml", c.method, c.arg});
        ASSERT_EQ(xml.status, 0) << xml.err;
        // The default stays the control's text as UTF-8, declaration and all.
        ASSERT_EQ(exact.out.rfind("<?xml version=\"1.0\" encoding=\"windows-1251\"?>", 0), 0u);
        EXPECT_EQ(xml.out.rfind("<?xml version=\"1.0\" encoding=\"windows-1251\"?>", 0), 0u);
        const std::string path = Saved(std::string(c.method) + ".xml", xml);
        CommandResult lint = test::Run({"xmllint", "--noout", path});
        EXPECT_EQ(lint.status, 0) << lint.err;
        CommandResult parsed = test::Run({"python3", "-c", python, path});
        ASSERT_EQ(parsed.status, 0) << parsed.err;
        EXPECT_EQ(parsed.out.rfind("root\n", 0), 0u) << parsed.out.substr(0, 200);
        if (c.names_subject) {
            EXPECT_NE(parsed.out.find(kName), std::string::npos) << parsed.out.substr(0, 400);
            // windows-1251 bytes of "Иванов", and 漢 as a character reference.
            EXPECT_NE(xml.out.find("\xC8\xE2\xE0\xED\xEE\xE2 \xC8\xE2\xE0\xED &#x6F22;"),
                      std::string::npos);
            EXPECT_NE(exact.out.find(kName), std::string::npos);
        }
        // The saved report is the exact one in other bytes, not another report: xmllint reads
        // both into the same UTF-8 document when the exact one is relabelled.
        std::string relabelled = exact.out;
        relabelled.replace(0, relabelled.find("?>") + 2,
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
        const std::string utf8 = Saved(std::string(c.method) + "-utf8.xml", {0, relabelled, ""});
        CommandResult a = test::Run({"xmllint", "--encode", "UTF-8", path});
        CommandResult b = test::Run({"xmllint", "--encode", "UTF-8", utf8});
        EXPECT_EQ(a.out, b.out);
    }
}

TEST_F(CliOutputTest, Base64ResultsGoStraightIntoBase64DecodeAndAsn1parse) {
    struct Case {
        const char* what;
        CommandResult exact, lf, binary;
        const char* asn1;  // what asn1parse shows of the decoded bytes
    } cases[] = {
        {"GenerateRequest", Request("exact", ""), Request("lf", "--base64"),
         Request("binary", "--binary"), ":GOST R 34.10-2001"},
        {"SignUTF8TextMsg", Morvell({"call", "SignUTF8TextMsg", "SGVsbG8=", thumb_, "--bool", "1"}),
         Morvell({"call", "--base64", "SignUTF8TextMsg", "SGVsbG8=", thumb_, "--bool", "1"}),
         Morvell({"call", "SignUTF8TextMsg", "--binary", "SGVsbG8=", thumb_, "--bool", "1"}),
         ":pkcs7-signedData"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.lf.status, 0) << c.lf.err;
        ASSERT_EQ(c.binary.status, 0) << c.binary.err;
        // The control's own layout has CR LF; the default keeps it, --base64 has LF only.
        EXPECT_NE(c.exact.out.find("\r\n"), std::string::npos);
        EXPECT_EQ(c.lf.out.find('\r'), std::string::npos);
        ASSERT_FALSE(c.lf.out.empty());
        EXPECT_EQ(c.lf.out.back(), '\n');
        const std::string saved = Saved(std::string(c.what) + ".b64", c.lf);
        const std::string der = work_ + "/" + c.what + ".der";
        CommandResult decoded = test::Run({"sh", "-c", "base64 -d < \"$0\" > \"$1\"", saved, der});
        ASSERT_EQ(decoded.status, 0) << decoded.err;
        const std::string binary = Saved(std::string(c.what) + ".bin", c.binary);
        for (const std::string& file : {der, binary}) {
            CommandResult asn1 = test::Run({"openssl", "asn1parse", "-inform", "DER", "-in", file});
            EXPECT_EQ(asn1.status, 0) << file << ": " << asn1.err;
            EXPECT_NE(asn1.out.find(c.asn1), std::string::npos) << asn1.out.substr(0, 300);
        }
    }
    // The request decoded by base64 -d is one OpenSSL's GOST engine verifies.
    CommandResult verify = peer_.Openssl(
        {"req", "-inform", "DER", "-in", work_ + "/GenerateRequest.der", "-verify", "-noout"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

    // On a result that is the same every time, the three forms hold the same bytes.
    CommandResult exact = Morvell({"call", "GetCertificateByThumbprint", thumb_});
    CommandResult lf = Morvell({"call", "GetCertificateByThumbprint", "--base64", thumb_});
    CommandResult bytes = Morvell({"call", "--binary", "GetCertificateByThumbprint", thumb_});
    std::string stripped;
    for (char ch : exact.out)
        if (ch != '\r') stripped += ch;
    EXPECT_EQ(lf.out, stripped + "\n");
    EXPECT_EQ(bytes.out, ReferenceBase64Decode(exact.out));
    EXPECT_EQ(bytes.out, ReferenceBase64Decode(cert_));
}

TEST_F(CliOutputTest, AResultNotOfTheFormAskedIsRefusedAndAFailureStaysEmpty) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;  // in stderr; nullptr: the result is printed
    } cases[] = {
        {{"call", "--xml", "GetCertificateByThumbprint", thumb_},
         1,
         "--xml: the result is not an XML document"},
        {{"call", "--base64", "CertPrint", cert_}, 1, "--base64: the result is not Base64"},
        {{"call", "--binary", "CertPrint", cert_}, 1, "--binary: the result is not Base64"},
        {{"call", "--xml", "CertChecker", "--base64", cert_}, 2, "exclude each other"},
        // The control's failure result, "", is written as it is, whatever the form.
        {{"call", "--base64", "GetCertificateByThumbprint", std::string(40, '0')}, 0, nullptr},
        {{"call", "--xml", "--xml", "IsXMLParser"}, 0, nullptr},
        // A form is asked of a string result only; a boolean prints as ever.
        {{"call", "--base64", "InstallCertToStore", "x"}, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        CommandResult r = Morvell(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.err) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_EQ(Morvell({"call", "--base64", "GetCertificateByThumbprint", std::string(40, '0')}).out,
              "");
    // Bytes are not written to a terminal (script(1) gives the command one).
    CommandResult tty = test::Run(
        {"script", "-qec", MorvellBinary() + " call --binary GetCertificateByThumbprint " + thumb_,
         "/dev/null"},
        {{"MORVELL_HOME", profile_.dir()}});
    EXPECT_EQ(tty.status, 2) << tty.out;
    EXPECT_NE(tty.out.find("--binary writes bytes"), std::string::npos) << tty.out;
    EXPECT_EQ(tty.out.find("0\x82"), std::string::npos);
    EXPECT_EQ(Morvell({"call", "--xml", "IsXMLParser"}).out, "true");
    EXPECT_EQ(Morvell({"call", "--base64", "InstallCertToStore", "x"}).out, "false");
}

}  // namespace
}  // namespace morvell::test
