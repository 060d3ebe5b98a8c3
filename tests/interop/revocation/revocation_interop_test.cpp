// CertChecker against CRLs made by OpenSSL's CA: the CA's certificate re-issued with another
// string_mask spells its name as PrintableString where the certificates it issued earlier
// carry UTF8String, and its CRL, signed with the same key, still revokes them — as OpenSSL
// itself says.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <objbase.h>
#include <platform_host.h>
#include <wincrypt.h>

#include "control_fixture.h"
#include "script_host.h"
#include "test_support.h"

namespace morvell::test {
namespace {

std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }
std::string Utf8(const std::u16string& s) { return platform::Utf8FromWide(s); }

std::string CrlLine(const std::string& store, const std::string& text) {
    return "<CRL address=\"" + store + "\" type=\"LocalStore\">" + text + "</CRL>";
}

class RevocationTest : public ControlFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.available()) << "OpenSSL with the GOST engine is needed";
        ControlFixture::SetUp();
    }

    std::string P(const std::string& name) { return peer_.dir() + "/" + name; }
    void Openssl(const std::vector<std::string>& args) {
        CommandResult r = peer_.Openssl(args);
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
    // CaCertificate: a CA certificate for ca.key with this string_mask in its request config.
    void CaCertificate(const std::string& file, const std::string& mask) {
        WriteFile(P(file + ".cnf"), "[req]\ndistinguished_name = dn\nstring_mask = " + mask +
                                        "\n[dn]\n[v3_ca]\nbasicConstraints = critical,CA:true\n"
                                        "keyUsage = critical,keyCertSign,cRLSign\n"
                                        "subjectKeyIdentifier = hash\n");
        Openssl({"req", "-new", "-x509", "-key", P("ca.key"), "-subj", "/CN=Interop CA/O=Peer/C=RU",
                 "-days", "3650", "-config", P(file + ".cnf"), "-extensions", "v3_ca", "-out",
                 P(file + ".pem")});
    }
    // User: a certificate with this serial, issued by the UTF8String CA certificate.
    void User(const std::string& name, const std::string& serial) {
        Openssl({"genpkey", "-algorithm", "gost2001", "-pkeyopt", "paramset:A", "-out",
                 P(name + ".key")});
        Openssl({"req", "-new", "-key", P(name + ".key"), "-subj", "/CN=" + name + "/C=RU",
                 "-config", P("utf8.cnf"), "-out", P(name + ".csr")});
        Openssl({"x509", "-req", "-in", P(name + ".csr"), "-CA", P("utf8.pem"), "-CAkey",
                 P("ca.key"), "-set_serial", serial, "-days", "365", "-out", P(name + ".pem")});
        Openssl({"x509", "-in", P(name + ".pem"), "-outform", "DER", "-out", P(name + ".der")});
    }
    std::string CheckOf(const std::string& name) {
        CallOutcome out =
            host_->Call(u"CertChecker",
                        {CallArg::String(Wide(OpensslBase64Lines(ReadFile(P(name + ".der")))))});
        EXPECT_EQ(out.hr, S_OK) << HResultName(out.hr);
        return Utf8(out.text);
    }

    GostPeer peer_;
};

TEST_F(RevocationTest, CrlOfTheReissuedCaRevokesWhateverItsNameStringTypes) {
    Openssl({"genpkey", "-algorithm", "gost2001", "-pkeyopt", "paramset:A", "-out", P("ca.key")});
    CaCertificate("utf8", "utf8only");
    CaCertificate("printable", "default");
    User("revoked", "0x1001");
    User("kept", "0x1002");

    // OpenSSL's CA with the re-issued certificate revokes the first user and publishes.
    WriteFile(P("index.txt"), "");
    WriteFile(P("crlnumber"), "01\n");
    WriteFile(P("ca.cnf"),
              "[ca]\ndefault_ca = ca_default\n[ca_default]\ndatabase = " + P("index.txt") +
                  "\ncrlnumber = " + P("crlnumber") + "\ncertificate = " + P("printable.pem") +
                  "\nprivate_key = " + P("ca.key") +
                  "\ndefault_md = md_gost94\ndefault_crl_days = 30\n");
    Openssl({"ca", "-config", P("ca.cnf"), "-revoke", P("revoked.pem")});
    Openssl({"ca", "-config", P("ca.cnf"), "-gencrl", "-out", P("ca.crl")});
    Openssl({"crl", "-in", P("ca.crl"), "-outform", "DER", "-out", P("ca.crl.der")});

    // The fixture is what it should be: the CRL's issuer is PrintableString, the certificate's
    // issuer UTF8String, and OpenSSL finds the first user revoked, the second not.
    const std::string printable = std::string("\x13\x0aInterop CA", 12);
    const std::string utf8 = std::string("\x0c\x0aInterop CA", 12);
    EXPECT_NE(ReadFile(P("ca.crl.der")).find(printable), std::string::npos);
    EXPECT_EQ(ReadFile(P("ca.crl.der")).find(utf8), std::string::npos);
    EXPECT_NE(ReadFile(P("revoked.der")).find(utf8), std::string::npos);
    EXPECT_EQ(ReadFile(P("revoked.der")).find(printable), std::string::npos);
    CommandResult revoked = peer_.Openssl({"verify", "-crl_check", "-CAfile", P("utf8.pem"),
                                           "-CRLfile", P("ca.crl"), P("revoked.pem")});
    EXPECT_NE((revoked.out + revoked.err).find("certificate revoked"), std::string::npos)
        << revoked.out << revoked.err;
    CommandResult kept = peer_.Openssl(
        {"verify", "-crl_check", "-CAfile", P("utf8.pem"), "-CRLfile", P("ca.crl"), P("kept.pem")});
    EXPECT_EQ(kept.status, 0) << kept.out << kept.err;

    // The CRL in each store in turn, the last first searched: each time the store that holds
    // it speaks, and it revokes the first user only.
    for (const char* store : {"ROOT", "CA", "MY"}) {
        SCOPED_TRACE(store);
        CommandResult imported =
            test::Run({MorvellBinary(), "store", "import-crl", store, P("ca.crl")},
                      {{"MORVELL_HOME", profile_.dir()}});
        ASSERT_EQ(imported.status, 0) << imported.err;
        EXPECT_NE(CheckOf("revoked").find(CrlLine(store, "СЕРТИФИКАТ ОТОЗВАН")), std::string::npos)
            << CheckOf("revoked");
        EXPECT_NE(CheckOf("kept").find(CrlLine(store, "Сертификат не найден в CRL")),
                  std::string::npos)
            << CheckOf("kept");
    }
    EXPECT_TRUE(ui_.boxes.empty());
}

}  // namespace
}  // namespace morvell::test
