// CAdES-T: the CAdES methods with the loopback time-stamping service of tests/support/tsa,
// which answers well or badly as the address's path asks.
#include "cades_fixture.h"
#include "tsa_server.h"

namespace morvell::test {
namespace {

class CadesTTest : public CadesTest {
protected:
    void SetUp() override {
        CadesTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(tsa_.ok()) << tsa_.error();
    }
    TsaServer tsa_;
};

TEST_F(CadesTTest, SignaturesWithATimeStampVerify) {
    const std::string data = Pattern(800, 21);
    const std::string file = Path("t.bin");
    WriteFile(file, data);
    struct Case {
        const Signer* signer;
        const char* path;  // which of the service's keys stamps
        bool by_digest;
    } cases[] = {
        {&s256_, "/ok", false},
        {&s512_, "/tsa512", true},
        {&s2001_, "/tsa2001", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signer->name + " " + c.path);
        const std::string url = tsa_.Url(c.path);
        const std::string sig = c.by_digest ? SignHash(B64(Digest(data, c.signer->digest)),
                                                       c.signer->digest, c.signer->thumb, url)
                                            : SignCades(B64(data), c.signer->thumb, true, url);
        ASSERT_FALSE(sig.empty()) << LastError();
        EXPECT_EQ(LastError(), "");
        std::string got;
        EXPECT_TRUE(OpensslVerify(FromBase64(sig), file, &got));
        EXPECT_NE(Print(FromBase64(sig)).find("timeStampToken"), std::string::npos);
        const std::string report = Check(sig, B64(data));
        EXPECT_EQ(Tag(report, "Valid"), "true") << report;
        const std::vector<std::string> signers = Signers(report);
        ASSERT_EQ(signers.size(), 1u);
        EXPECT_EQ(Tag(signers[0], "Type"), "CAdES-T");
        EXPECT_EQ(Tag(signers[0], "TimeStamp"), "valid");
        ExpectRecentIsoTime(Tag(signers[0], "TimeStampTime"));
    }
    ExpectNoBoxes();
}

TEST_F(CadesTTest, EnhanceStampsEverySignerAndKeepsTheirSignatures) {
    const std::string data = Pattern(400, 22);
    const std::string bes = SignCades(B64(data), s256_.thumb, false);
    ASSERT_FALSE(bes.empty()) << LastError();
    const std::string two = CoSignCades(bes, "", s2001_.thumb);
    ASSERT_FALSE(two.empty()) << LastError();
    const std::string t = Enhance(two, tsa_.Url());
    ASSERT_FALSE(t.empty()) << LastError();
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(SignatureValues(FromBase64(t)), SignatureValues(FromBase64(two)));
    std::string got;
    EXPECT_TRUE(OpensslVerify(FromBase64(t), "", &got));
    EXPECT_EQ(got, data);
    const std::string report = Check(t);
    EXPECT_EQ(Tag(report, "Valid"), "true") << report;
    const std::vector<std::string> signers = Signers(report);
    ASSERT_EQ(signers.size(), 2u);
    for (const std::string& s : signers) {
        EXPECT_EQ(Tag(s, "Type"), "CAdES-T");
        EXPECT_EQ(Tag(s, "TimeStamp"), "valid");
    }
    // The token's own signature ends the message: changed, the time stamp (and so the signer
    // and the message) fails while the signer's signature still verifies.
    std::string der = FromBase64(t);
    der[der.size() - 5] ^= 0x01;
    const std::string stamped = Check(B64(der));
    EXPECT_EQ(Tag(stamped, "Valid"), "false") << stamped;
    const std::vector<std::string> after = Signers(stamped);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(Tag(after[0], "Valid"), "true");
    EXPECT_EQ(Tag(after[1], "Valid"), "false");
    EXPECT_EQ(Tag(after[1], "TimeStamp"), "invalid");
    EXPECT_EQ(Tag(after[1], "TimeStampTime"), "");
    EXPECT_EQ(Tag(after[1], "Error"), "Штамп времени неверен: Подпись штампа времени неверна");
    EXPECT_EQ(LastError(), "Подпись 2: Штамп времени неверен: Подпись штампа времени неверна");

    // Signers that have a time stamp get no second one.
    const std::string again = Enhance(t, tsa_.Url());
    ASSERT_FALSE(again.empty()) << LastError();
    EXPECT_EQ(FromBase64(again), FromBase64(t));
    ExpectNoBoxes();
}

TEST_F(CadesTTest, ABatchAndACoSignerAreStampedToo) {
    const std::string out =
        SignBatch(B64("one") + "," + B64("two"), "", s512_.thumb, false, tsa_.Url("/tsa512"));
    const std::vector<std::string> sigs = Split(out, ',');
    ASSERT_EQ(sigs.size(), 2u) << LastError();
    for (const std::string& sig : sigs) {
        const std::string report = Check(sig);
        EXPECT_EQ(Tag(report, "Valid"), "true") << report;
        EXPECT_EQ(Tag(Signers(report).at(0), "Type"), "CAdES-T");
    }
    const std::string both = CoSignCades(sigs[0], "", s2001_.thumb, tsa_.Url("/tsa2001"));
    ASSERT_FALSE(both.empty()) << LastError();
    const std::string report = Check(both);
    EXPECT_EQ(Tag(report, "Valid"), "true") << report;
    const std::vector<std::string> signers = Signers(report);
    ASSERT_EQ(signers.size(), 2u);
    EXPECT_EQ(Tag(signers[0], "Type"), "CAdES-T");
    EXPECT_EQ(Tag(signers[1], "Type"), "CAdES-T");
    ExpectNoBoxes();
}

// Each way the service can fail: "" and a text that says which, no message box.
TEST_F(CadesTTest, AServiceThatFailsGivesEmptyAndWhy) {
    const std::string bes = SignCades(B64("stamp me"), s256_.thumb, true);
    ASSERT_FALSE(bes.empty());
    const std::string refused = "Служба штампов времени отказала в выдаче штампа";
    const std::string mismatch = "Штамп времени не соответствует запросу";
    const std::string bad_answer = "Служба штампов времени вернула неверный ответ";
    struct Case {
        std::string url;
        std::string why;
    } cases[] = {
        {tsa_.Url("/reject"), refused},
        {tsa_.Url("/wrong-imprint"), mismatch},
        {tsa_.Url("/wrong-nonce"), mismatch},
        {tsa_.Url("/bad-signature"), "Подпись штампа времени неверна"},
        {tsa_.Url("/no-eku"),
         "Штамп времени подписан сертификатом, не предназначенным для штампов времени"},
        {tsa_.Url("/garbage"), bad_answer},
        {tsa_.Url("/http500"), bad_answer},
        {tsa_.Url("/huge"), bad_answer},
        {"http://127.0.0.1:1/tsa", "Служба штампов времени недоступна"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(SignCades(B64("data"), s256_.thumb, false, c.url), "");
        EXPECT_EQ(LastError(), c.why);
        EXPECT_EQ(Enhance(bes, c.url), "");
        EXPECT_EQ(LastError(), c.why);
        EXPECT_EQ(SignBatch(B64("a") + "," + B64("b"), "", s256_.thumb, true, c.url), "");
        EXPECT_EQ(LastError(), c.why);
    }
    ExpectNoBoxes();
}

// The client waits 30 s in all: a service slower than that is a timeout.
TEST_F(CadesTTest, ASlowServiceTimesOut) {
    EXPECT_EQ(SignCades(B64("data"), s256_.thumb, true, tsa_.Url("/slow?s=45")), "");
    EXPECT_EQ(LastError(), "Служба штампов времени не ответила вовремя");
    ExpectNoBoxes();
}

}  // namespace
}  // namespace morvell::test
