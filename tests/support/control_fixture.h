// control_fixture.h — the fixture of the tests that script the control: a throw-away profile,
// the recording UI backend and the control made from Morvell.ocx for each test, calls by name,
// and signers of the test CA.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "script_host.h"
#include "test_support.h"

namespace morvell::test {

class ControlFixture : public ::testing::Test {
protected:
    // SetUp makes the control (a fatal failure when it cannot be made); TearDown releases it.
    void SetUp() override;
    void TearDown() override;

    // Call: the method by name with the arguments in script order, as Invoke answered.
    CallOutcome Call(const std::u16string& method, const std::vector<CallArg>& args = {});
    // Text / Flag: a call that must answer S_OK with a string / a VARIANT_BOOL (checked); the
    // value it gave.
    std::u16string Text(const std::u16string& method, const std::vector<CallArg>& args = {});
    VARIANT_BOOL Flag(const std::u16string& method, const std::vector<CallArg>& args = {});

    // CaSigner: a key pair of the test CA's making in its container, its certificate in MY.
    struct CaSigner {
        std::string thumb;  // SHA-1, 40 lower-case hex digits
        std::string der;
    };
    // InitCa: `morvell ca init` in this profile (`key`: its --key, "" for the default).
    void InitCa(const std::string& key = "");
    // Enrol: `morvell ca enrol` of a `key` kind (gost2001, gost2012-256, gost2012-512) into
    // `container` for `subject`; the certificate read back through the control.
    CaSigner Enrol(const std::string& key, const std::string& container,
                   const std::string& subject);

    TestProfile profile_;
    RecordingUi ui_;
    std::unique_ptr<ScriptHost> host_;
};

}  // namespace morvell::test
