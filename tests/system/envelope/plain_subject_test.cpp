// DecryptMessage for recipients whose subject has no common name, unit, organization or
// e-mail attribute (C=RU alone): certificates and keys made by OpenSSL, the key imported into
// a container and the certificate put in MY with `morvell store import`; envelopes made by
// OpenSSL's GOST engine and by the control.
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <memory>
#include <string>
#include <vector>

#include <objbase.h>
#include <platform_host.h>

#include "control_fixture.h"
#include "script_host.h"
#include "test_support.h"

namespace morvell::test {
namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }

class PlainSubjectTest : public ControlFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.available()) << "OpenSSL with the GOST engine is needed";
        ControlFixture::SetUp();
    }
    std::u16string Call(const char16_t* method, std::vector<std::u16string> args) {
        std::vector<CallArg> a;
        for (auto& s : args) a.push_back(CallArg::String(s));
        CallOutcome out = host_->Call(method, a);
        EXPECT_EQ(out.hr, S_OK) << HResultName(out.hr);
        EXPECT_EQ(out.type, VT_BSTR);
        return out.text;
    }

    GostPeer peer_;
};

TEST_F(PlainSubjectTest, RecipientWithoutADisplayAttributeDecrypts) {
    struct Case {
        const char* name;
        const char* subject;
        const char* extension;  // -addext, or ""
        const char16_t* shown;  // the simple display name
    } cases[] = {
        {"country", "/C=RU", "", u"RU"},
        {"locality", "/L=Москва/C=RU", "", u"Москва"},
        {"alternative", "/C=RU", "subjectAltName=email:holder@example.ru", u"holder@example.ru"},
    };
    const std::string data = "a secret for a holder with a plain subject";
    const std::string data_file = peer_.dir() + "/data.bin";
    WriteFile(data_file, data);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = peer_.dir() + "/" + c.name;
        ASSERT_EQ(peer_
                      .Openssl({"genpkey", "-algorithm", "gost2001", "-pkeyopt", "paramset:XA",
                                "-out", base + ".key"})
                      .status,
                  0);
        std::vector<std::string> req = {"req",   "-new",        "-x509", "-utf8",
                                        "-key",  base + ".key", "-subj", c.subject,
                                        "-days", "365",         "-out",  base + ".pem"};
        if (*c.extension) {
            req.push_back("-addext");
            req.push_back(c.extension);
        }
        CommandResult made = peer_.Openssl(req);
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_EQ(
            peer_.Openssl({"x509", "-in", base + ".pem", "-outform", "DER", "-out", base + ".der"})
                .status,
            0);
        ASSERT_EQ(
            peer_.Openssl({"pkey", "-in", base + ".key", "-outform", "DER", "-out", base + ".p8"})
                .status,
            0);
        ASSERT_TRUE(ImportExchangeKey(Wide(c.name), ReadFile(base + ".p8")));
        CommandResult imported = test::Run(
            {MorvellBinary(), "store", "import", "MY", base + ".der", "--container", c.name},
            {{"MORVELL_HOME", profile_.dir()}});
        ASSERT_EQ(imported.status, 0) << imported.err;

        // The name the control looks for before it decrypts.
        const std::string der = ReadFile(base + ".der");
        PCCERT_CONTEXT cert = CertCreateCertificateContext(
            kEncoding, reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()));
        ASSERT_NE(cert, nullptr);
        WCHAR name[128];
        CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 128);
        EXPECT_EQ(std::u16string(name), c.shown);
        CertFreeCertificateContext(cert);

        // OpenSSL's envelope, and the control's own, open for the holder.
        CommandResult env =
            peer_.Openssl({"cms", "-encrypt", "-binary", "-gost89", "-in", data_file, "-outform",
                           "DER", "-out", base + ".env", base + ".pem"});
        ASSERT_EQ(env.status, 0) << env.err;
        const std::u16string theirs = Wide(OpensslBase64Lines(ReadFile(base + ".env")));
        EXPECT_EQ(ReferenceBase64Decode(Call(u"DecryptMessage", {theirs})), data);
        const std::u16string ours = Call(
            u"EncryptMessage", {Wide(OpensslBase64Lines(data)), Wide(OpensslBase64Lines(der))});
        ASSERT_NE(ours, u"");
        EXPECT_EQ(ReferenceBase64Decode(Call(u"DecryptMessage", {ours})), data);
    }
    EXPECT_TRUE(ui_.boxes.empty());
}

}  // namespace
}  // namespace morvell::test
