// The control with a key under a PIN, through IDispatch on Morvell.ocx: GenerateRequest asks for
// the new key's PIN once (its own request is signed with it), and every later use of the key
// by the installed certificate — signing, decrypting — asks to unlock: the right PIN does the
// work, a cancel or a wrong PIN gives the method's failure value (and its message box, where it
// shows one).
#include <gtest/gtest.h>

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

std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }
std::string Utf8(const std::u16string& s) { return platform::Utf8FromWide(s); }

class ControlPin : public ControlFixture {
protected:
    void SetUp() override {
        CommandResult init = test::Run({MorvellBinary(), "ca", "init"});
        ASSERT_EQ(init.status, 0) << init.err;
        ControlFixture::SetUp();
    }

    std::string Boxes() {
        std::string out;
        for (const auto& b : ui_.boxes) out += Utf8(b.text) + "; ";
        ui_.boxes.clear();
        return out;
    }

    // Enrol: GenerateRequest under `pin`, the test CA's certificate installed; its thumbprint.
    std::string Enrol(const std::string& pin) {
        ui_.QueuePin(pin);
        CallOutcome req = host_->Call(
            u"GenerateRequest",
            {CallArg::String(Wide(ReadFile(std::string(REQUEST_FIXTURES) + "/sample.xml")))});
        EXPECT_FALSE(req.text.empty()) << Boxes();
        const std::string request = profile_.Path("request.b64");
        WriteFile(request, Utf8(req.text));
        CommandResult issued = test::Run({MorvellBinary(), "ca", "issue", request});
        EXPECT_EQ(issued.status, 0) << issued.err;
        cert_ = issued.out;
        CallOutcome installed = host_->Call(u"InstallCertToStore", {CallArg::String(Wide(cert_))});
        EXPECT_EQ(installed.flag, VARIANT_TRUE) << Boxes();
        ui_.boxes.clear();
        CommandResult list = test::Run({MorvellBinary(), "store", "list", "MY"});
        return list.out.size() >= 40 ? list.out.substr(0, 40) : "";
    }

    std::string Sign(const std::string& thumb) {
        return Utf8(
            host_
                ->Call(u"SignUTF8TextMsg", {CallArg::String(u"SGVsbG8sIFBJTg=="),
                                            CallArg::String(Wide(thumb)), CallArg::Bool(false)})
                .text);
    }

    std::string Prompts() {
        std::string out;
        for (const auto& p : ui_.prompts) out += PromptText(p) + "; ";
        return out;
    }

    std::string cert_;
};

TEST_F(ControlPin, TheNewKeysPinIsAskedOnceAndEveryUseOfTheCertificateAsksToUnlock) {
    const std::string thumb = Enrol("2468");
    ASSERT_EQ(thumb.size(), 40u);
    ASSERT_EQ(ui_.prompts.size(), 1u) << Prompts();
    EXPECT_EQ(ui_.prompts[0].purpose, UINT(PLATFORM_PIN_NEW));
    EXPECT_EQ(ui_.prompts[0].container, u"morvell-sample");

    struct Case {
        const char* what;
        bool cancel;
        const char* pin;
        bool works;
        int tries_left;  // as the prompt says
    } cases[] = {
        {"right PIN", false, "2468", true, 10},
        {"cancelled", true, "", false, 10},
        {"wrong PIN", false, "1357", false, 10},
        {"right PIN after a wrong one", false, "2468", true, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui_.prompts.clear();
        if (c.cancel)
            ui_.QueueCancel();
        else
            ui_.QueuePin(c.pin);
        const std::string signed_text = Sign(thumb);
        ASSERT_EQ(ui_.prompts.size(), 1u) << Prompts();
        EXPECT_EQ(ui_.prompts[0].purpose, UINT(PLATFORM_PIN_UNLOCK));
        EXPECT_EQ(ui_.prompts[0].tries_left, c.tries_left);
        if (c.works) {
            EXPECT_NE(signed_text, "");
            EXPECT_EQ(Boxes(), "");
            CallOutcome checked =
                host_->Call(u"CheckSignature", {CallArg::String(Wide(signed_text))});
            EXPECT_NE(Utf8(checked.text).find("<Valid>true</Valid>"), std::string::npos)
                << Utf8(checked.text);
        } else {
            EXPECT_EQ(signed_text, "");
            EXPECT_EQ(Boxes(), "MsgUpdate failed; ");
        }
    }

    // Decryption opens the same key: the envelope for the certificate opens with the PIN only.
    ui_.prompts.clear();
    CallOutcome envelope = host_->Call(
        u"EncryptMessage", {CallArg::String(u"U2VjcmV0"), CallArg::String(Wide(cert_))});
    ASSERT_NE(envelope.text, u"") << Boxes();
    EXPECT_TRUE(ui_.prompts.empty()) << "encrypting for a certificate needs no PIN: " << Prompts();
    ui_.QueueCancel();
    CallOutcome refused = host_->Call(u"DecryptMessage", {CallArg::String(envelope.text)});
    EXPECT_EQ(refused.hr, S_OK);
    EXPECT_EQ(refused.text, u"");  // the method's failure value; it shows no box for it
    EXPECT_EQ(ui_.prompts.size(), 1u) << Prompts();
    ui_.QueuePin("2468");
    CallOutcome opened = host_->Call(u"DecryptMessage", {CallArg::String(envelope.text)});
    EXPECT_EQ(ReferenceBase64Decode(opened.text), "Secret") << Boxes();
    EXPECT_EQ(ui_.prompts.size(), 2u) << Prompts();
}

// Without an answer queued the recording backend behaves as a host without PINs: the new key
// gets none and is used without asking.
TEST_F(ControlPin, AnEmptyAnswerMakesAKeyWithoutAPin) {
    const std::string thumb = Enrol("");
    ASSERT_EQ(thumb.size(), 40u);
    ui_.prompts.clear();
    EXPECT_NE(Sign(thumb), "");
    EXPECT_TRUE(ui_.prompts.empty()) << Prompts();
}

}  // namespace
}  // namespace morvell::test
