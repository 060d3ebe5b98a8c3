// RequestParser and CertPrint through IDispatch: whole reports of requests and certificates
// made by OpenSSL with the GOST engine, compared byte for byte with the text built here from
// the inputs and from OpenSSL's own view of them; the reduced reports of bad input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <objbase.h>
#include <platform_host.h>

#include "control_fixture.h"
#include "script_host.h"
#include "test_support.h"

namespace morvell::test {
namespace {

std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }
std::string Utf8(const std::u16string& s) { return platform::Utf8FromWide(s); }

std::string Hex(const std::string& bytes, const char* sep = " ") {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += sep;
        out += kHex[(unsigned char)bytes[i] >> 4];
        out += kHex[(unsigned char)bytes[i] & 15];
    }
    return out;
}

std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// Field: the text after "key=" on OpenSSL's output line, up to its end.
std::string Field(const std::string& out, const std::string& key) {
    size_t p = out.find(key + "=");
    if (p == std::string::npos) return "";
    p += key.size() + 1;
    return out.substr(p, out.find('\n', p) - p);
}

const std::string kRequestHead =
    "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n  <Request>\r\n"
    "    <ContainerName></ContainerName>\r\n    <OpenKey>\r\n      <ALG_ID></ALG_ID>\r\n"
    "      <Flags></Flags>\r\n    </OpenKey>\r\n";
const std::string kRequestTail = "  </Request>\r\n</root>";
const std::string kCertHead =
    "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n  <Certificate>\r\n";

std::string KeyUsageLines(int bits, const std::string& indent_open) {
    static const char* kNames[] = {"Только шифрование",    "Подписывание списков отзыва",
                                   "Подпись сертификатов", "Согласование ключей",
                                   "Шифрование данных",    "Шифрование ключей",
                                   "Неотрекаемость",       "Цифровая подпись"};
    std::string s;
    for (int i = 0; i < 8; ++i)
        s += "        <KeyUsageItem name=\"" + std::string(kNames[i]) + "\" value=\"" +
             std::to_string(1 << i) + "\">" + ((bits >> i) & 1 ? "1" : "0") + "</KeyUsageItem>\r\n";
    return s;
}

class InspectTest : public ControlFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.available()) << "OpenSSL with the GOST engine is needed";
        ControlFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(peer_
                      .Openssl({"genpkey", "-algorithm", "gost2001", "-pkeyopt", "paramset:A",
                                "-out", peer_.dir() + "/k.pem"})
                      .status,
                  0);
    }
    std::string Call(const std::u16string& method, const CallArg& arg) {
        CallOutcome out = host_->Call(method, {arg});
        EXPECT_EQ(out.hr, S_OK) << HResultName(out.hr);
        EXPECT_EQ(out.type, VT_BSTR);
        return Utf8(out.text);
    }
    std::vector<std::string> Boxes() const {
        std::vector<std::string> t;
        for (const auto& b : ui_.boxes) t.push_back(Utf8(b.text));
        return t;
    }
    // Make: `openssl req` with the key, subject and -addext lines; DER of the request or
    // (x509) of a self-signed certificate. `config`, when given, is a configuration file whose
    // section [ext] holds the extensions (for values -addext cannot write).
    std::string Make(bool x509, const std::string& subject, const std::vector<std::string>& ext,
                     const std::string& config = "") {
        std::string out = peer_.dir() + (x509 ? "/c.der" : "/r.der");
        std::vector<std::string> args = {
            "req",      "-new", "-utf8", "-key", peer_.dir() + "/k.pem", "-subj", subject,
            "-outform", "DER",  "-out",  out};
        if (x509) {
            args.insert(args.end(), {"-x509", "-days", "30", "-set_serial", "0x01A2"});
        }
        if (!config.empty())
            args.insert(args.end(), {"-config", config, x509 ? "-extensions" : "-reqexts", "ext"});
        for (const std::string& e : ext) args.insert(args.end(), {"-addext", e});
        CommandResult r = peer_.Openssl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return ReadFile(out);
    }

    GostPeer peer_;
};

TEST_F(InspectTest, RequestReportOfAnOpenSslRequestIsExact) {
    std::string der = Make(false, "/C=RU/O=Tom & \"Jerry\" <Co>/CN=It's me/2.5.4.17=123456",
                           {"keyUsage=critical,digitalSignature,keyEncipherment",
                            "extendedKeyUsage=clientAuth,emailProtection",
                            "subjectAltName=email:a&b@example.ru,DNS:host.example,"
                            "otherName:1.2.643.100.1;UTF8:hello"});
    ASSERT_FALSE(der.empty());
    std::string report = Call(u"RequestParser", CallArg::String(Wide(OpensslBase64Lines(der))));
    std::string expected =
        kRequestHead + "    <DN>\r\n" +
        "      <Value>2.5.4.6=RU, 2.5.4.10=Tom &amp; &quot;Jerry&quot; &lt;Co&gt;, "
        "2.5.4.3=It's me, 2.5.4.17=123456</Value>\r\n" +
        "      <RDN name=\"\" oid=\"2.5.4.17\">123456</RDN>\r\n" +
        "      <RDN name=\"CommonName\" oid=\"2.5.4.3\">It's me</RDN>\r\n" +
        "      <RDN name=\"Organization\" oid=\"2.5.4.10\">Tom &amp; &quot;Jerry&quot; "
        "&lt;Co&gt;</RDN>\r\n" +
        "      <RDN name=\"Country\" oid=\"2.5.4.6\">RU</RDN>\r\n" + "    </DN>\r\n" +
        "    <CertExtensions>\r\n" + "      <KeyUsage critical=\"true\">\r\n" +
        KeyUsageLines(128 | 32, "") + "      </KeyUsage>\r\n" +
        "      <EnhKeyUsage critical=\"false\">\r\n" +
        "        <EnhKeyUsageItem name=\"Client Authentication\">1.3.6.1.5.5.7.3.2"
        "</EnhKeyUsageItem>\r\n" +
        "        <EnhKeyUsageItem name=\"Secure Email\">1.3.6.1.5.5.7.3.4</EnhKeyUsageItem>\r\n" +
        "      </EnhKeyUsage>\r\n" + "      <SubjectAltName2 critical=\"false\">\r\n" +
        "        <CERT_ALT_NAME_RFC822_NAME>a&amp;b@example.ru</CERT_ALT_NAME_RFC822_NAME>\r\n" +
        "        <CERT_ALT_NAME_OTHER_NAME>hello</CERT_ALT_NAME_OTHER_NAME>\r\n" +
        "      </SubjectAltName2>\r\n" + "    </CertExtensions>\r\n" +
        "    <SignAlgorithm>\r\n      <OID>1.2.643.2.2.3</OID>\r\n      <KeySpec></KeySpec>\r\n"
        "    </SignAlgorithm>\r\n" +
        kRequestTail;
    EXPECT_EQ(report, expected);
    EXPECT_TRUE(Boxes().empty());
}

// Xml: a report parsed by libxml2 as a page's parser reads it (its text is UTF-16 whatever its
// declaration says), or null when it is not well-formed XML.
struct Xml {
    explicit Xml(const std::string& utf8)
        : doc(xmlReadMemory(
              utf8.data(), int(utf8.size()), "report.xml", "UTF-8",
              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC)) {}
    ~Xml() { xmlFreeDoc(doc); }
    // Texts: the text of every element of this name, in document order.
    std::vector<std::string> Texts(const char* name) const {
        std::vector<std::string> out;
        Walk(xmlDocGetRootElement(doc), name, &out);
        return out;
    }
    static void Walk(xmlNodePtr n, const char* name, std::vector<std::string>* out) {
        for (; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            if (xmlStrcmp(n->name, BAD_CAST name) == 0) {
                xmlChar* t = xmlNodeGetContent(n);
                out->push_back(reinterpret_cast<const char*>(t));
                xmlFree(t);
            }
            Walk(n->children, name, out);
        }
    }
    xmlDocPtr doc;
};

// Alternative names as OpenSSL writes them, with an e-mail holding markup and other names that
// hold non-ASCII UTF8String values (one long enough for a two-byte length): in the request and
// check reports each is the element's text as written, so a parser reads the e-mail back and
// the other names' strings; the print report, which holds its extensions as escaped text,
// stays well-formed and carries the same values.
TEST_F(InspectTest, AlternativeNamesWithMarkupAndNonAsciiOtherNamesGiveWellFormedReports) {
    const std::string email = "a</Email><Value>x&y</Value>@example.ru";
    const std::string cyrillic = "Иванов Иван";
    std::string long_name;
    for (int i = 0; i < 12; ++i) long_name += "Длинное имя";
    // FORMAT:UTF8 makes OpenSSL take the text as UTF-8 (without it, it encodes each byte).
    const std::string config = peer_.dir() + "/alt.cnf";
    WriteFile(config,
              "[req]\ndistinguished_name = dn\n[dn]\n"
              "[ext]\nsubjectAltName = @alt\nextendedKeyUsage = clientAuth\n"
              "[alt]\nemail.1 = " +
                  email + "\notherName.1 = 1.2.643.100.1;FORMAT:UTF8,UTF8:" + cyrillic +
                  "\notherName.2 = 1.2.643.100.3;FORMAT:UTF8,UTF8:" + long_name + "\n");
    const std::string request = Make(false, "/C=RU/CN=Alt", {}, config);
    const std::string cert = Make(true, "/C=RU/CN=Alt", {}, config);
    ASSERT_FALSE(request.empty());
    ASSERT_FALSE(cert.empty());
    ASSERT_GT(long_name.size(), 127u);

    struct Case {
        const char16_t* method;
        const std::string* der;
    };
    for (const Case& c : {Case{u"RequestParser", &request}, Case{u"CertChecker", &cert}}) {
        SCOPED_TRACE(Utf8(c.method));
        const std::string report =
            Call(c.method, CallArg::String(Wide(OpensslBase64Lines(*c.der))));
        Xml xml(report);
        ASSERT_NE(xml.doc, nullptr) << report;
        EXPECT_EQ(xml.Texts("CERT_ALT_NAME_RFC822_NAME"), std::vector<std::string>{email});
        EXPECT_EQ(xml.Texts("CERT_ALT_NAME_OTHER_NAME"),
                  (std::vector<std::string>{cyrillic, long_name}));
        EXPECT_EQ(xml.Texts("EnhKeyUsageItem"), std::vector<std::string>{"1.3.6.1.5.5.7.3.2"});
        EXPECT_NE(report.find("        <CERT_ALT_NAME_RFC822_NAME>a&lt;/Email&gt;&lt;Value&gt;"
                              "x&amp;y&lt;/Value&gt;@example.ru"
                              "</CERT_ALT_NAME_RFC822_NAME>\r\n"),
                  std::string::npos)
            << report;
        // The subject's DN only: the e-mail wrote no Value element of its own.
        EXPECT_EQ(xml.Texts("Value").size(), c.method == std::u16string(u"CertChecker") ? 2u : 1u);
    }

    const std::string print = Call(u"CertPrint", CallArg::String(Wide(OpensslBase64Lines(cert))));
    Xml xml(print);
    ASSERT_NE(xml.doc, nullptr) << print;
    // The parser reads the CR LF of the escaped text back as LF.
    const std::vector<std::string> extensions = xml.Texts("CertExtensions");
    ASSERT_EQ(extensions.size(), 1u);
    EXPECT_NE(extensions[0].find("<CERT_ALT_NAME_RFC822_NAME>" + email +
                                 "</CERT_ALT_NAME_RFC822_NAME>\n"),
              std::string::npos)
        << extensions[0];
    EXPECT_NE(extensions[0].find("<CERT_ALT_NAME_OTHER_NAME>" + cyrillic +
                                 "</CERT_ALT_NAME_OTHER_NAME>\n"),
              std::string::npos)
        << extensions[0];
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(InspectTest, RequestReportOfAGeneratedRequestHasItsSubjectAndSignature) {
    std::string xml = ReadFile(std::string(REQUEST_FIXTURES) + "/sample.xml");
    ASSERT_FALSE(xml.empty());
    CallOutcome gen = host_->Call(u"GenerateRequest", {CallArg::String(Wide(xml))});
    ASSERT_FALSE(gen.text.empty());
    std::string report = Call(u"RequestParser", CallArg::String(gen.text));
    EXPECT_EQ(report.rfind(kRequestHead + "    <DN>\r\n      <Value>", 0), 0u) << report;
    EXPECT_NE(report.find("oid=\"2.5.4.3\""), std::string::npos) << report;
    std::string tail =
        "    <SignAlgorithm>\r\n      <OID>1.2.643.2.2.3</OID>\r\n"
        "      <KeySpec></KeySpec>\r\n    </SignAlgorithm>\r\n" +
        kRequestTail;
    EXPECT_EQ(report.substr(report.size() - std::min(report.size(), tail.size())), tail);
    // The RDN lines come in the reverse of the name's order: CommonName before Country.
    size_t cn = report.find("name=\"CommonName\""), c = report.find("name=\"Country\"");
    if (c != std::string::npos) {
        EXPECT_LT(cn, c);
    }
}

TEST_F(InspectTest, RequestParserOfBadInputGivesTheReducedReport) {
    struct Case {
        CallArg arg;
        const char* message;
    } cases[] = {
        {CallArg::String(u""), "Ошибка декодирования запроса"},
        {CallArg::Null(), "Ошибка декодирования запроса"},
        {CallArg::String(u"not base64 at all!"), "Ошибка декодирования запроса"},
        // A signed structure whose inner part is not request information.
        {CallArg::String(Wide(OpensslBase64Lines(std::string("\x30\x0b\x30\x03\x02\x01\x00"
                                                             "\x30\x02\x06\x00\x03\x00",
                                                             13)))),
         "Ошибка декодирования запроса"},
    };
    for (const Case& c : cases) {
        ui_.boxes.clear();
        EXPECT_EQ(Call(u"RequestParser", c.arg), kRequestHead + kRequestTail);
        EXPECT_EQ(Boxes(), std::vector<std::string>{c.message});
    }
    // A certificate is a signed structure too, but its content is no request.
    std::string cert = Make(true, "/CN=x", {});
    ui_.boxes.clear();
    EXPECT_EQ(Call(u"RequestParser", CallArg::String(Wide(OpensslBase64Lines(cert)))),
              kRequestHead + kRequestTail);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Ошибка декодирования содержимого запроса"});
}

TEST_F(InspectTest, PrintReportOfAnOpenSslCertificateIsExact) {
    setenv("TZ", "UTC", 1);
    tzset();
    std::string der = Make(true, "/C=RU/CN=Print & <Test>",
                           {"subjectKeyIdentifier=hash", "authorityKeyIdentifier=keyid:always",
                            "extendedKeyUsage=emailProtection", "keyUsage=digitalSignature",
                            "crlDistributionPoints=URI:http://ca.example/crl?a=1&b=2",
                            "authorityInfoAccess=caIssuers;URI:http://ca.example/ca.crt",
                            "certificatePolicies=1.2.643.100.113.1", "basicConstraints=CA:FALSE"});
    ASSERT_FALSE(der.empty());
    std::string pem_path = peer_.dir() + "/c.der";
    CommandResult view =
        peer_.Openssl({"x509", "-inform", "DER", "-in", pem_path, "-noout", "-fingerprint", "-sha1",
                       "-ext", "subjectKeyIdentifier,authorityKeyIdentifier"});
    ASSERT_EQ(view.status, 0) << view.err;
    std::string fp = Field(view.out, "sha1 Fingerprint");
    std::string thumb;
    for (char ch : fp)
        if (ch != ':') thumb += (char)std::tolower((unsigned char)ch);
    ASSERT_EQ(thumb.size(), 40u);
    // The key identifier lines of OpenSSL's view: "AB:CD:…" (after "keyid:" for the AKI).
    auto id_after = [&](const std::string& label) {
        size_t p = view.out.find(label);
        p = view.out.find('\n', p) + 1;
        std::string line = view.out.substr(p, view.out.find('\n', p) - p);
        std::string hex;
        for (char ch : line)
            if (std::isxdigit((unsigned char)ch)) hex += (char)std::tolower((unsigned char)ch);
        if (hex.rfind("keyid", 0) == 0) hex = hex.substr(0);
        return hex;
    };
    std::string ski = id_after("Subject Key Identifier");
    ASSERT_EQ(ski.size(), 40u) << view.out;
    std::string pairs;
    for (size_t i = 0; i < ski.size(); i += 2) pairs += (i ? " " : "") + ski.substr(i, 2);

    CommandResult dates = peer_.Openssl(
        {"x509", "-inform", "DER", "-in", pem_path, "-noout", "-dates", "-dateopt", "iso_8601"});
    ASSERT_EQ(dates.status, 0) << dates.err;
    // "2026-12-22 15:54:13Z" → "22.12.2026 15:54:13"
    auto report_time = [](const std::string& iso) {
        return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4) + " " +
               iso.substr(11, 8);
    };
    std::string not_before = report_time(Field(dates.out, "notBefore"));
    std::string not_after = report_time(Field(dates.out, "notAfter"));
    // The signature and the key: the last 64 bytes of the certificate and of the key's info.
    std::string signature = Hex(der.substr(der.size() - 64));
    CommandResult pub =
        peer_.Openssl({"pkey", "-in", peer_.dir() + "/k.pem", "-pubout", "-outform", "DER"});
    ASSERT_EQ(pub.status, 0);
    std::string key = Hex(pub.out.substr(pub.out.size() - 64));

    std::string ku = "      <KeyUsage critical=\"false\">\r\n" + KeyUsageLines(128, "") +
                     "      </KeyUsage>\r\n";
    std::string extensions =
        "      <SubjectKeyIdentifier critical=\"false\">" + pairs + "</SubjectKeyIdentifier>\r\n" +
        "      <AuthorityKeyIdentifier2 critical=\"false\">KeyID=" + pairs +
        "</AuthorityKeyIdentifier2>\r\n" +
        "      <EnhKeyUsage critical=\"false\">\r\n"
        "        <EnhKeyUsageItem name=\"Secure Email\">1.3.6.1.5.5.7.3.4</EnhKeyUsageItem>\r\n"
        "      </EnhKeyUsage>\r\n" +
        ku +
        "      <CRLDistPoints critical=\"false\">[1]CRL Distribution Point, Distribution Point "
        "Name: Full Name: URL=http://ca.example/crl?a=1&b=2</CRLDistPoints>\r\n" +
        "      <AuthorityInfoAccess critical=\"false\">[1]Authority Info Access, Access "
        "Method=Certification Authority Issuer (1.3.6.1.5.5.7.48.2), Alternative Name: "
        "URL=http://ca.example/ca.crt</AuthorityInfoAccess>\r\n" +
        "      <CertPolicies critical=\"false\">[1]Certificate Policy: Policy Identifier=Class "
        "KC1 (1.2.643.100.113.1)</CertPolicies>\r\n";
    std::string dn =
        "    <DN>\r\n      <Value>2.5.4.6=RU, 2.5.4.3=Print &amp; &lt;Test&gt;"
        "</Value>\r\n      <RDN name=\"CommonName\" oid=\"2.5.4.3\">Print &amp; "
        "&lt;Test&gt;</RDN>\r\n      <RDN name=\"Country\" oid=\"2.5.4.6\">RU</RDN>\r\n"
        "    </DN>\r\n";
    std::string expected =
        kCertHead + "    <Version>3</Version>\r\n" + "    <DateTime>\r\n      <NotBefore>" +
        not_before + "</NotBefore>\r\n      <NotAfter>" + not_after +
        "</NotAfter>\r\n    </DateTime>\r\n" + "    <SerialNumber>01 a2</SerialNumber>\r\n" + dn +
        "    <CertExtensions>\r\n" + Escape(extensions) + "  </CertExtensions>\r\n" +
        "    <CertThumbPrint>" + thumb + "</CertThumbPrint>\r\n" +
        "    <OpenKey OID=\"1.2.643.2.2.19\" Name=\"GOST R 34.10-2001\">" + key + "</OpenKey>\r\n" +
        "    <SignAlgorithm OID=\"1.2.643.2.2.3\" Name=\"GOST R 34.11/34.10-2001\">" + signature +
        "</SignAlgorithm>\r\n" + "  </Certificate>\r\n" + "  <Issuer>\r\n" + dn +
        "    <CertThumbPrint>" + ski + "</CertThumbPrint>\r\n" + "  </Issuer>\r\n" + "</root>";
    std::string report = Call(u"CertPrint", CallArg::String(Wide(OpensslBase64Lines(der))));
    EXPECT_EQ(report, expected);
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(InspectTest, CertPrintOfBadInputGivesTheReducedReport) {
    for (const CallArg& arg : {CallArg::String(u""), CallArg::Null(), CallArg::String(u"MIIB")}) {
        ui_.boxes.clear();
        EXPECT_EQ(Call(u"CertPrint", arg), kCertHead + "  </Certificate>\r\n</root>");
        EXPECT_EQ(Boxes(), std::vector<std::string>{"Ошибка получения сонтекста сертификата"});
    }
}

}  // namespace
}  // namespace morvell::test
