// Inputs at and over the control's limits through IDispatch on Morvell.ocx: each case runs in
// a child process, must give its stated result (value and message boxes), must not crash or
// hang, and must stay within 64 bytes of memory per input byte plus 64 MiB. The peak of each
// case is printed; bench_limits reports the same cases at full size.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "limit_cases.h"

namespace morvell::limits {
namespace {

class LimitsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bench_ = new LimitBench;
        if (!bench_->Ready(&error_)) return;
        cases_ = new std::vector<LimitCase>(bench_->Cases(Scale::kTest));
    }
    static void TearDownTestSuite() {
        delete cases_;
        cases_ = nullptr;
        delete bench_;
        bench_ = nullptr;
    }

    void RunGroup(const std::string& group) {
        ASSERT_NE(cases_, nullptr) << error_;
        size_t ran = 0;
        for (const LimitCase& c : *cases_) {
            if (c.group != group) continue;
            ++ran;
            SCOPED_TRACE(c.name);
            CaseResult r = bench_->Measure(c);
            ASSERT_TRUE(r.finished) << "the call did not return (signal " << r.signal << ")";
            EXPECT_EQ(r.verdict, "");
            EXPECT_LT(r.peak_bytes, Bound(c.input_bytes));
            std::printf("[ peak     ] %-58s input %10zu  peak %8.1f MiB  %6.2f s\n", c.name.c_str(),
                        c.input_bytes, double(r.peak_bytes) / (1 << 20), r.seconds);
        }
        EXPECT_GT(ran, 0u) << group;
    }

    static LimitBench* bench_;
    static std::vector<LimitCase>* cases_;
    static std::string error_;
};

LimitBench* LimitsTest::bench_ = nullptr;
std::vector<LimitCase>* LimitsTest::cases_ = nullptr;
std::string LimitsTest::error_;

// SignFile signs 500000 bytes and refuses 500001 with its message.
TEST_F(LimitsTest, FileAtAndOverTheSizeLimit) { RunGroup("file"); }

// Huge Base64 to signing, verification and decryption: the stated results, memory linear.
TEST_F(LimitsTest, HugeBase64Strings) { RunGroup("base64"); }

// Deeply nested DER and XML are refused with each method's stated failure, or wrapped as data
// by SignFile, without exhausting the stack.
TEST_F(LimitsTest, DeeplyNestedDerAndXml) { RunGroup("nesting"); }

// Thousands of signers and recipients: every signer's certificate listed, the last recipient
// found.
TEST_F(LimitsTest, ThousandsOfSignersAndRecipients) { RunGroup("many"); }

}  // namespace
}  // namespace morvell::limits
