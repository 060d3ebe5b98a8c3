// `morvell demo` as a newcomer runs it: the built command, its own throw-away profile, stdin
// not a terminal.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace morvell::test {
namespace {

TEST(Demo, WalksTheRoadToTheEndAndCleansUp) {
    TestProfile outer(false);  // whatever the demo does, it must not touch the caller's profile
    CommandResult r = morvell::test::Run({MorvellBinary(), "demo"}, {{"MORVELL_HOME", outer.dir()}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAIL:"), std::string::npos) << r.out;
    // The road's landmarks: the request, the CA, the binding with its box, a verified signature.
    for (const char* landmark :
         {"> control.GenerateRequest(", "ok:   the CA verified the request and issued a certificate",
          "[message box \"Morvell\", information icon] Сертификат установлен в контейнер.",
          "> control.SignUTF8TextMsg(", "<Valid>true</Valid>", "Demo complete"})
        EXPECT_NE(r.out.find(landmark), std::string::npos) << landmark << "\n" << r.out;

    // The throw-away profile is gone, and the caller's was left alone.
    size_t at = r.out.find("/tmp/morvell-demo-");
    ASSERT_NE(at, std::string::npos);
    std::string profile = r.out.substr(at, r.out.find_first_of(" .\n", at) - at);
    EXPECT_FALSE(std::filesystem::exists(profile)) << profile;
    EXPECT_FALSE(std::filesystem::exists(outer.Path("certstore.db")));
}

}  // namespace
}  // namespace morvell::test
