// The certificate picker through morvell-host's pipes: what the extension's window lists, and
// that the page's answer holds the one certificate picked, a refusal, or nothing it was not
// shown.
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace morvell::test {
namespace {

std::string Pick(int64_t id, const char* origin = kOrigin) {
    return Json(JsonValue::Object()
                    .Add("id", JsonValue::Int(id))
                    .Add("origin", JsonValue::String(origin))
                    .Add("method", JsonValue::String("pickCertificate")));
}

std::string Picked(int64_t id, JsonValue thumbprint) {
    return Json(JsonValue::Object()
                    .Add("id", JsonValue::Int(id))
                    .Add("certificatePicked", std::move(thumbprint)));
}

const JsonValue* Listed(const JsonValue& picker, const std::string& thumbprint) {
    const JsonValue* list = picker.Find("certificates");
    if (list == nullptr) return nullptr;
    for (const JsonValue& c : list->items) {
        const JsonValue* t = c.Find("thumbprint");
        if (t && t->text == thumbprint) return &c;
    }
    return nullptr;
}

TEST_F(HostTest, ThePickerListsMyCertificatesAndAnswersWithTheOnePicked) {
    std::string first = Enrol("picked-1", "CN=First");
    std::string second = Enrol("picked-2", "CN=Second");
    CommandResult exported = Morvell({"store", "export", "MY", second});
    ASSERT_EQ(exported.status, 0) << exported.err;
    std::string base64;
    for (char c : exported.out)
        if (c != '\n' && c != '\r') base64 += c;

    HostProcess host;
    host.Send(Pick(1));
    JsonValue picker = Expect(host, 1, "certificatePicker");
    EXPECT_EQ(Text(picker, "origin"), kOrigin);
    ASSERT_EQ(picker.Find("certificates")->items.size(), 2u) << Json(picker);
    const JsonValue* listed = Listed(picker, second);
    ASSERT_NE(listed, nullptr) << Json(picker);
    EXPECT_EQ(Text(*listed, "subject"), "CN=Second");
    EXPECT_EQ(Text(*listed, "state"), "valid");
    EXPECT_EQ(*listed->Find("privateKey"), JsonValue::Bool(true));
    EXPECT_EQ(listed->Find("base64"), nullptr) << "the list carries no certificate's bytes";
    ASSERT_NE(Listed(picker, first), nullptr);

    host.Send(Picked(1, JsonValue::String(second)));
    JsonValue answer = host.ReadAnswer();
    ASSERT_NE(answer.Find("result"), nullptr) << Json(answer);
    const JsonValue& result = *answer.Find("result");
    EXPECT_EQ(Text(result, "certificate"), base64);
    EXPECT_EQ(Text(result, "thumbprint"), second);
    EXPECT_EQ(result.members.size(), 2u) << Json(result);
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, ThePickerClosedUnlistedOrMalformedGivesThePageNothing) {
    Enrol("picker-only", "CN=Only");
    struct Case {
        const char* what;
        std::string answer;  // for request 1
        const char* error;
    } cases[] = {
        {"closed", Picked(1, JsonValue::Null()), "UserCancelled"},
        {"a thumbprint it did not list", Picked(1, JsonValue::String(std::string(40, 'a'))),
         "BadRequest"},
    };
    for (const Case& c : cases) {
        HostProcess host;
        host.Send(Pick(1));
        Expect(host, 1, "certificatePicker");
        host.Send(c.answer);
        JsonValue answer = host.ReadAnswer();
        EXPECT_EQ(ErrorName(answer), c.error) << c.what;
        EXPECT_EQ(answer.Find("result"), nullptr) << c.what;
        EXPECT_EQ(host.Wait(), 0);
    }

    // A picker takes no params, and its answer is a string or null.
    HostProcess host;
    host.Send(
        R"({"id":1,"origin":"http://127.0.0.1:8000","method":"pickCertificate","params":[]})");
    EXPECT_EQ(ErrorName(host.ReadAnswer()), "BadRequest");
    host.Send(Pick(2));
    Expect(host, 2, "certificatePicker");
    host.Send(R"({"id":2,"certificatePicked":1})");
    EXPECT_EQ(ErrorName(host.ReadAnswer()), "BadRequest") << "the malformed answer itself";
    host.Send(Picked(2, JsonValue::Null()));
    EXPECT_EQ(ErrorName(host.ReadAnswer()), "UserCancelled");
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, AnOriginNotDecidedIsAskedBeforeThePickerAndARefusalListsNothing) {
    Enrol("picker-guest", "CN=Guest");
    const char* guest = "http://127.0.0.1:9001";
    HostProcess host;
    host.Send(Pick(1, guest));
    Expect(host, 1, "consentPrompt");
    Answer(host, 1, "consent", "refuse");
    JsonValue answer = host.Read();
    EXPECT_EQ(ErrorName(answer), "OriginNotAllowed") << Json(answer);
    EXPECT_EQ(answer.Find("certificatePicker"), nullptr);

    host.Send(Pick(2, "http://127.0.0.1:9002"));
    Expect(host, 2, "consentPrompt");
    Answer(host, 2, "consent", "once");
    JsonValue picker = Expect(host, 2, "certificatePicker");
    EXPECT_EQ(picker.Find("certificates")->items.size(), 1u);
    host.Send(Picked(2, JsonValue::Null()));
    EXPECT_EQ(ErrorName(host.ReadAnswer()), "UserCancelled");
    EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
}  // namespace morvell::test
