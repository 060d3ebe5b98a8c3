// Which of libgcrypt's random levels each draw of the provider reaches, counted by libgcrypt
// itself: a long-term key pair takes the very strong level; verification, signing (its nonce),
// ephemeral keys and session material take the strong level and never start the very strong
// one, whose first use costs about ten milliseconds of every process.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gost_math.h"

namespace gostcsp {
namespace {

std::string* g_log = nullptr;

void Collect(void*, int, const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    if (g_log) *g_log += line;
}

// VeryStrongRequests: how many very strong draws libgcrypt has served in this process.
unsigned long VeryStrongRequests() {
    std::string log;
    g_log = &log;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    gcry_set_log_handler(Collect, nullptr);
    gcry_control(GCRYCTL_DUMP_RANDOM_STATS);
    gcry_set_log_handler(nullptr, nullptr);
#pragma GCC diagnostic pop
    g_log = nullptr;
    const size_t at = log.find("getlvl2=");
    EXPECT_NE(at, std::string::npos) << log;
    return at == std::string::npos ? 0 : std::strtoul(log.c_str() + at + 8, nullptr, 10);
}

const Curve* const* Curves() {
    static const Curve* const curves[] = {&SignatureCurve(), &ExchangeCurve(), &Curve512A(),
                                          CurveByOidText("1.2.643.7.1.2.1.1.1"),  // libgcrypt's
                                          nullptr};
    return curves;
}

// StrongWork: what a verifying, signing or enveloping call draws, on every kind of curve; the
// number of very strong draws libgcrypt served meanwhile, or 100 when something failed.
int StrongWork() {
    InitCrypto();
    for (const Curve* const* c = Curves(); *c; ++c) {
        SecretBuffer d;
        uint8_t pub[128], sig[128], digest[64], session[32];
        if (!GenerateEphemeral(**c, &d, pub)) return 100;
        RandomBytes(digest, (*c)->size);
        if (!Sign(**c, d, digest, sig) || !Verify(**c, pub, digest, sig)) return 100;
        RandomBytes(session, sizeof session);
    }
    return int(std::min(VeryStrongRequests(), 99ul));
}

TEST(RandomLevels, OnlyALongTermKeyPairDrawsAtTheVeryStrongLevel) {
    // In a process of its own, as a call is: provider start-up, verification, signing (its
    // nonce), ephemeral keys and session bytes reach the strong level only.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(StrongWork()), ::testing::ExitedWithCode(0), "")
        << "the exit code is the number of very strong draws";

    InitCrypto();
    for (const Curve* const* c = Curves(); *c; ++c) {
        SCOPED_TRACE((*c)->oid);
        const unsigned long before = VeryStrongRequests();
        SecretBuffer d;
        uint8_t pub[128];
        ASSERT_TRUE(GenerateKeyPair(**c, &d, pub));
        EXPECT_GT(VeryStrongRequests(), before)
            << "a long-term key pair without the very strong level";
        EXPECT_TRUE(PointIsValid(**c, pub));
    }
}

}  // namespace
}  // namespace gostcsp
