// A certificate in MY bound to a container that holds another key: signing and co-signing
// through the control fail with its own message before anything is signed, and a binding put
// right signs again.
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <filesystem>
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
std::string Utf8(const std::u16string& s) { return platform::Utf8FromWide(s); }

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

class SignerKeyTest : public ControlFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(Morvell({"ca", "init", "--key", "gost2001"}).status, 0);
        alice_ = Trim(Morvell({"ca", "enrol", "--key", "gost2001", "--container", "alice",
                               "--subject", "CN=Alice,C=RU"})
                          .out);
        mallory_ = Trim(Morvell({"ca", "enrol", "--key", "gost2001", "--container", "mallory",
                                 "--subject", "CN=Mallory,C=RU"})
                            .out);
        ASSERT_EQ(alice_.size(), 40u);
        ASSERT_EQ(mallory_.size(), 40u);
        alice_b64_ = Morvell({"store", "export", "MY", alice_}).out;
        ASSERT_FALSE(alice_b64_.empty());
        WriteFile(Path("alice.der"), ReferenceBase64Decode(alice_b64_));
        ControlFixture::SetUp();
    }
    void TearDown() override {
        ControlFixture::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(files_, ec);
    }

    CommandResult Morvell(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {MorvellBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        CommandResult r = test::Run(argv, {{"MORVELL_HOME", profile_.dir()}});
        EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
        return r;
    }

    // Bind: Alice's certificate in MY again, its key-provider property naming `container`
    // with key spec `spec`.
    void Bind(const std::string& container, int spec = AT_KEYEXCHANGE) {
        Morvell({"store", "delete", "MY", alice_});
        Morvell({"store", "import", "MY", Path("alice.der"), "--container", container, "--keyspec",
                 std::to_string(spec)});
    }

    std::string Text(const char16_t* method, std::vector<CallArg> args) {
        CallOutcome out = host_->Call(method, args);
        EXPECT_EQ(out.hr, S_OK) << HResultName(out.hr) << " " << Utf8(out.exception);
        EXPECT_EQ(out.type, VT_BSTR);
        return Utf8(out.text);
    }
    std::string SignText(const std::string& thumb) {
        return Text(u"SignUTF8TextMsg", {CallArg::String(u"SGVsbG8sIHdvcmxkIQ=="),
                                         CallArg::String(Wide(thumb)), CallArg::Bool(false)});
    }
    std::string SignFile(const std::string& path, const std::string& thumb) {
        return Text(u"SignFile", {CallArg::String(Wide(path)), CallArg::String(Wide(thumb))});
    }
    bool Valid(const std::string& signed_b64) {
        std::string report = Text(u"CheckSignature", {CallArg::String(Wide(signed_b64))});
        return report.find("<Valid>true</Valid>") != std::string::npos;
    }
    // The texts of the boxes shown since the last call.
    std::vector<std::string> Boxes() {
        std::vector<std::string> texts;
        for (const RecordedBox& b : ui_.boxes) texts.push_back(Utf8(b.text));
        ui_.boxes.clear();
        return texts;
    }
    std::string Path(const std::string& name) { return files_ + "/" + name; }

    std::string files_ = MakeTempDir("morvell-signer-key");
    std::string alice_, mallory_, alice_b64_;
};

TEST_F(SignerKeyTest, AnotherKeyInTheContainerSignsNothing) {
    const std::vector<std::string> refused = {"CryptAcquireContext failed"};
    WriteFile(Path("plain.bin"), "plain data to sign");
    // A message Mallory signed with her own key, to co-sign.
    const std::string mallorys = SignText(mallory_);
    ASSERT_TRUE(Valid(mallorys));
    WriteFile(Path("signed.p7s"), ReferenceBase64Decode(mallorys));
    ASSERT_EQ(Boxes(), std::vector<std::string>{});

    Bind("mallory");
    EXPECT_EQ(SignText(alice_), "");
    EXPECT_EQ(Boxes(), refused);
    EXPECT_EQ(SignFile(Path("plain.bin"), alice_), "");
    EXPECT_EQ(Boxes(), refused);
    EXPECT_EQ(SignFile(Path("signed.p7s"), alice_), "");
    EXPECT_EQ(Boxes(), refused);
    EXPECT_EQ(ReadFile(Path("signed.p7s")), ReferenceBase64Decode(mallorys));

    // The platform's reason, on the certificate as the control finds it.
    std::string der = ReadFile(Path("alice.der"));
    PCCERT_CONTEXT cert = CertCreateCertificateContext(
        kEncoding, reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()));
    ASSERT_NE(cert, nullptr);
    HCRYPTPROV prov = 1;
    DWORD spec = 0;
    BOOL free_it = TRUE;
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &free_it));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_PUBLIC_KEY));
    EXPECT_EQ(prov, 0u);
    EXPECT_FALSE(free_it);

    // Mallory's own certificate still signs; Alice's, bound to her own container again, too.
    EXPECT_TRUE(Valid(SignText(mallory_)));
    Bind("alice");
    EXPECT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &free_it))
        << std::hex << GetLastError();
    EXPECT_TRUE(free_it);
    if (free_it) CryptReleaseContext(prov, 0);
    CertFreeCertificateContext(cert);
    EXPECT_TRUE(Valid(SignText(alice_)));
    const std::string cosigned = SignFile(Path("signed.p7s"), alice_);
    EXPECT_TRUE(Valid(cosigned));
    EXPECT_EQ(Boxes(), std::vector<std::string>{});
}

TEST_F(SignerKeyTest, AContainerWithoutTheKeySpecFailsWhereItAlwaysDid) {
    // Alice's container holds an exchange key only: the signature key named is not there, so
    // nothing is compared, and signing fails at the signature with the provider's error.
    Bind("alice", AT_SIGNATURE);
    EXPECT_EQ(SignText(alice_), "");
    EXPECT_EQ(Boxes(), std::vector<std::string>{"MsgUpdate failed"});
}

}  // namespace
}  // namespace morvell::test
