// The control fixture's calls and signers.
#include "control_fixture.h"

#include <platform_host.h>

namespace morvell::test {

void ControlFixture::SetUp() {
    host_ = MakeControl();
    ASSERT_NE(host_, nullptr);
}

void ControlFixture::TearDown() { ReleaseControl(&host_); }

CallOutcome ControlFixture::Call(const std::u16string& method, const std::vector<CallArg>& args) {
    return host_->Call(method, args);
}

std::u16string ControlFixture::Text(const std::u16string& method,
                                    const std::vector<CallArg>& args) {
    CallOutcome out = Call(method, args);
    EXPECT_EQ(out.hr, S_OK) << platform::Utf8FromWide(method) << ": " << HResultName(out.hr) << " "
                            << platform::Utf8FromWide(out.exception);
    EXPECT_EQ(out.type, VT_BSTR) << platform::Utf8FromWide(method);
    return out.text;
}

VARIANT_BOOL ControlFixture::Flag(const std::u16string& method, const std::vector<CallArg>& args) {
    CallOutcome out = Call(method, args);
    EXPECT_EQ(out.hr, S_OK) << platform::Utf8FromWide(method) << ": " << HResultName(out.hr) << " "
                            << platform::Utf8FromWide(out.exception);
    EXPECT_EQ(out.type, VT_BOOL) << platform::Utf8FromWide(method);
    return out.flag;
}

void ControlFixture::InitCa(const std::string& key) {
    std::vector<std::string> args = {MorvellBinary(), "ca", "init"};
    if (!key.empty()) args.insert(args.end(), {"--key", key});
    CommandResult init = test::Run(args);
    ASSERT_EQ(init.status, 0) << init.err;
}

ControlFixture::CaSigner ControlFixture::Enrol(const std::string& key, const std::string& container,
                                               const std::string& subject) {
    CaSigner s;
    CommandResult r = test::Run({MorvellBinary(), "ca", "enrol", "--key", key, "--container",
                                 container, "--subject", subject});
    EXPECT_EQ(r.status, 0) << r.err;
    s.thumb = r.out.substr(0, r.out.find_first_of("\r\n"));
    s.der = ReferenceBase64Decode(
        Text(u"GetCertificateByThumbprint", {CallArg::String(platform::WideFromUtf8(s.thumb))}));
    EXPECT_FALSE(s.der.empty()) << key << " " << subject;
    return s;
}

}  // namespace morvell::test
