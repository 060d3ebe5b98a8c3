// `morvell demo` as a newcomer runs it: the built command, its own throw-away profile, stdin
// not a terminal.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace morvell::test {
namespace {

TEST(Demo, WalksTheRoadToTheEndAndCleansUp) {
    TestProfile outer(false);  // whatever the demo does, it must not touch the caller's profile
    CommandResult r =
        morvell::test::Run({MorvellBinary(), "demo"}, {{"MORVELL_HOME", outer.dir()}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAIL:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Demo complete"), std::string::npos) << r.out;
    // Each road's landmarks, in its own part of the output: the request, the CA, the key and
    // signature the certificate carries, the binding with its box, a verified signature, the
    // text decrypted.
    struct Road {
        const char* title;
        const char* algorithms;
    };
    const Road roads[] = {
        {"======== The road with a GOST R 34.10-2001 key\n",
         "its key 1.2.643.2.2.19, signed by the CA with 1.2.643.7.1.1.3.2"},
        {"======== The road with a GOST R 34.10-2012 256-bit key\n",
         "its key 1.2.643.7.1.1.1.1, signed by the CA with 1.2.643.7.1.1.3.2"},
    };
    const size_t second = r.out.find(roads[1].title);
    ASSERT_NE(second, std::string::npos) << r.out;
    const size_t first = r.out.find(roads[0].title);
    ASSERT_LT(first, second) << r.out;
    for (const Road& road : roads) {
        const std::string part =
            &road == &roads[0] ? r.out.substr(first, second - first) : r.out.substr(second);
        SCOPED_TRACE(road.title);
        for (const char* landmark :
             {"> control.GenerateRequest(",
              "ok:   the CA verified the request and issued a certificate", road.algorithms,
              "[message box \"Morvell\", information icon] Сертификат установлен в контейнер.",
              "> control.SignUTF8TextMsg(", "<Valid>true</Valid>",
              "ok:   it verifies against the whole file, and its signing certificate is bound",
              "decrypted: Заявление № 1: прошу выдать сертификат."})
            EXPECT_NE(part.find(landmark), std::string::npos) << landmark << "\n" << part;
    }

    // The throw-away profile is gone, and the caller's was left alone.
    size_t at = r.out.find("/morvell-demo-");
    ASSERT_NE(at, std::string::npos);
    at = r.out.rfind(' ', at) + 1;  // the path starts after the word before it
    std::string profile = r.out.substr(at, r.out.find_first_of(" .\n", at) - at);
    EXPECT_FALSE(std::filesystem::exists(profile)) << profile;
    EXPECT_FALSE(std::filesystem::exists(outer.Path("certstore.db")));
}

}  // namespace
}  // namespace morvell::test
