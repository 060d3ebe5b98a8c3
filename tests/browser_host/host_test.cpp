// morvell-host through its pipes: the control's methods, results and errors, the origin rules
// and the consent prompt, message boxes and the certificate view as round trips, large answers
// in parts, and frames that are not requests. (What a page may not do: page_boundary_test.cpp.)
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "MorvellTypeLib.h"
#include "host_fixture.h"

namespace morvell::test {
namespace {

TEST_F(HostTest, DescribeGivesEveryMethodOfTheTypeLibraryInOrder) {
    HostProcess host;
    host.Send(R"({"id":1,"origin":"http://127.0.0.1:8000","method":"describe"})");
    JsonValue answer = host.ReadAnswer();
    EXPECT_EQ(Id(answer), 1);
    const JsonValue* result = answer.Find("result");
    ASSERT_NE(result, nullptr) << browser::SerializeJson(answer);
    const JsonValue* methods = result->Find("methods");
    ASSERT_NE(methods, nullptr);
    ASSERT_EQ(methods->items.size(), std::size(morvell_typelib::kMethods));
    for (size_t i = 0; i < methods->items.size(); ++i) {
        const auto& expected = morvell_typelib::kMethods[i];
        const JsonValue& m = methods->items[i];
        std::u16string name;
        ASSERT_TRUE(browser::Utf16FromUtf8(m.Find("name")->text, &name));
        EXPECT_EQ(name, expected.name);
        const JsonValue* params = m.Find("params");
        ASSERT_NE(params, nullptr);
        ASSERT_EQ(params->items.size(), expected.params.size()) << m.Find("name")->text;
        for (size_t p = 0; p < expected.params.size(); ++p) {
            std::u16string param;
            ASSERT_TRUE(browser::Utf16FromUtf8(params->items[p].text, &param));
            EXPECT_EQ(param, expected.params[p].name);
        }
    }
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, CallsReturnTheControlsResultsWithTheirTypes) {
    CommandResult provider = Morvell({"call", "GetGOSTCryptProvName"});
    ASSERT_EQ(provider.status, 0) << provider.err;
    ASSERT_FALSE(provider.out.empty());

    HostProcess host;
    host.Send(Request(1, kOrigin, "GetGOSTCryptProvName", {}));
    host.Send(Request(2, kOrigin, "IsXMLParser", {}));
    JsonValue a1 = host.ReadAnswer(), a2 = host.ReadAnswer();
    EXPECT_EQ(Id(a1), 1);
    ASSERT_NE(a1.Find("result"), nullptr) << browser::SerializeJson(a1);
    EXPECT_EQ(*a1.Find("result"), JsonValue::String(provider.out));
    EXPECT_EQ(Id(a2), 2);
    ASSERT_NE(a2.Find("result"), nullptr);
    EXPECT_EQ(*a2.Find("result"), JsonValue::Bool(true));
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, NumbersAndNullsArriveAsTheDispatchLayerConvertsThem) {
    // SaveTextToFile writes its text parameter: what a number or null became shows in the file.
    struct Case {
        JsonValue param;
        std::string written;
    } cases[] = {
        {JsonValue::Int(12345), "12345"},
        {JsonValue::Int(-7), "-7"},
        {JsonValue::Int(4294967296LL), "4294967296"},  // past 32 bits: still exact
        {JsonValue::Null(), ""},                       // a null string is the empty string
    };
    HostProcess host;
    int64_t id = 1;
    for (const Case& c : cases) {
        std::string name = "param-" + std::to_string(id);
        host.Send(Request(id, kOrigin, "SaveTextToFile", {c.param, Str(name)}));
        Save(host, id, name);
        EXPECT_EQ(Json(host.Read()), "{\"id\":" + std::to_string(id) + ",\"result\":true}");
        EXPECT_EQ(ReadFile(Home(name)), c.written) << Json(c.param);
        ++id;
    }
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, NonAsciiTextReachesTheControlAndComesBackExactly) {
    // The request description names its subject in Cyrillic; the request report shows it back.
    std::string xml =
        ReadFile(std::string(MORVELL_SOURCE_DIR) + "/tests/fixtures/requests/sample.xml");
    ASSERT_NE(xml.find("Иванов Иван Иванович"), std::string::npos);
    HostProcess host;
    host.Send(Request(1, kOrigin, "GenerateRequest", {Str(xml)}));
    JsonValue request = host.ReadAnswer();
    if (const JsonValue* pin = request.Find("pinPrompt")) {
        // The provider asks for the new key's PIN: none.
        EXPECT_EQ(Text(*pin, "purpose"), "new");
        Answer(host, 1, "pin", "");
        request = host.ReadAnswer();
    }
    ASSERT_NE(request.Find("result"), nullptr) << browser::SerializeJson(request);
    ASSERT_EQ(request.Find("result")->type, JsonValue::kString);
    ASSERT_FALSE(request.Find("result")->text.empty());
    host.Send(Request(2, kOrigin, "RequestParser", {*request.Find("result")}));
    JsonValue report = host.ReadAnswer();
    ASSERT_NE(report.Find("result"), nullptr) << browser::SerializeJson(report);
    EXPECT_NE(report.Find("result")->text.find("Иванов Иван Иванович"), std::string::npos)
        << report.Find("result")->text.substr(0, 2000);
    EXPECT_NE(report.Find("result")->text.find("ООО"), std::string::npos);
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, ARefusedCallCarriesTheDispatchErrorAndRunsNothing) {
    struct Case {
        std::string method;
        std::vector<JsonValue> params;
        std::string name;
        std::string text;  // part of the message
    } cases[] = {
        {"NoSuchMethod", {}, "DISP_E_UNKNOWNNAME", "NoSuchMethod"},
        {"SignUTF8TextMsg", {Str("YQ==")}, "DISP_E_BADPARAMCOUNT", "SignUTF8TextMsg"},
        {"SignUTF8TextMsg",
         {Str("YQ=="), Str("00"), Str("not a boolean")},
         "DISP_E_TYPEMISMATCH",
         "argument 3"},
        {"describe2", {}, "DISP_E_UNKNOWNNAME", "describe2"},
        // A name of 2 MiB: the answer still fits the browser's 1 MiB message.
        {std::string(2u << 20, 'X'), {}, "DISP_E_UNKNOWNNAME", "XXXX"},
    };
    HostProcess host;
    int64_t id = 1;
    for (const Case& c : cases) {
        host.Send(Request(id, kOrigin, c.method, c.params));
        // The error is the very next frame: no message box came first.
        JsonValue answer = host.Read();
        EXPECT_EQ(Id(answer), id);
        EXPECT_EQ(ErrorName(answer), c.name) << c.method;
        const JsonValue* e = Error(answer);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->Find("message")->text.find(c.text), std::string::npos)
            << e->Find("message")->text;
        ++id;
    }
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, OriginsThatAreNotAllowedGetNoCallAndNoPrompt) {
    ASSERT_EQ(Morvell({"browser", "deny", "https://denied.example"}).status, 0);
    const char* origins[] = {
        "http://example.com",          // plain http elsewhere can never be allowed
        "http://127.0.0.2:8000",       // nor another loopback address
        "https://denied.example",      // denied by the user
        "HTTPS://DENIED.example:443",  // the same origin, written otherwise
        "https://ca.example/path",     // not an origin
        "null",                        // an opaque origin
        "",
    };
    HostProcess host;
    int64_t id = 1;
    for (const char* origin : origins) {
        // A call with an effect: no dialog, no prompt, the error at once.
        host.Send(Request(id, origin, "SaveTextToFile", {Str("text"), Str("written")}));
        JsonValue answer = host.Read();
        EXPECT_EQ(Id(answer), id) << origin;
        EXPECT_EQ(ErrorName(answer), "OriginNotAllowed") << origin;
        ++id;
    }
    // describe is refused the same way.
    host.Send(R"({"id":99,"origin":"http://example.com","method":"describe"})");
    EXPECT_EQ(ErrorName(host.Read()), "OriginNotAllowed");
    // The allowed origin is served, with its default port written or not.
    host.Send(Request(100, "http://127.0.0.1:8000", "SaveTextToFile", {Str("text"), Str("x")}));
    Save(host, 100, "allowed");
    JsonValue answer = host.Read();
    ASSERT_NE(answer.Find("result"), nullptr) << Json(answer);
    EXPECT_EQ(*answer.Find("result"), JsonValue::Bool(true));
    EXPECT_EQ(ReadFile(Home("allowed")), "text");
    struct stat st {};
    EXPECT_NE(::stat(Home("written").c_str(), &st), 0) << "a refused call ran";
    EXPECT_EQ(host.Wait(), 0);
}

// An origins store that cannot be read may hold the user's denial: the request is refused and
// no prompt offers to allow it.
TEST_F(HostTest, AnOriginsStoreThatCannotBeReadRefusesWithoutAPrompt) {
    ASSERT_EQ(Morvell({"browser", "deny", "https://denied.example"}).status, 0);
    // No database any more: the file overwritten, its log (which holds the denial) gone.
    for (const char* suffix : {"-wal", "-shm"})
        std::remove(profile_.Path(std::string("browser.db") + suffix).c_str());
    WriteFile(profile_.Path("browser.db"), std::string(8192, 'x'));
    HostProcess host;
    int64_t id = 1;
    for (const char* origin : {"https://denied.example", "https://undecided.example", kOrigin}) {
        host.Send(Request(id, origin, "SaveTextToFile", {Str("text"), Str("written")}));
        JsonValue answer = host.Read();
        EXPECT_EQ(Id(answer), id) << origin;
        EXPECT_EQ(ErrorName(answer), "OriginNotAllowed") << origin;
        ++id;
    }
    // describe as well: a denial may be what cannot be read.
    host.Send(R"({"id":9,"origin":"https://denied.example","method":"describe"})");
    EXPECT_EQ(ErrorName(host.Read()), "OriginNotAllowed");
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, AnUndecidedOriginIsAskedForEachCallUnlessItIsAllowedAlways) {
    struct Case {
        const char* consent;
        bool served;
        bool kept;  // listed in the profile, so a new port is not asked again
        const char* error = "OriginNotAllowed";  // when not served
    } cases[] = {{"once", true, false},
                 {"always", true, true},
                 {"refuse", false, false},
                 // The page that asked went away: that call ends, the origin stays undecided.
                 {"dismiss", false, false, "UserCancelled"}};
    int n = 0;
    for (const Case& c : cases) {
        std::string origin = "https://ca" + std::to_string(++n) + ".example";
        {
            HostProcess host;
            // describe raises no prompt for an origin that may yet be allowed.
            host.Send(Json(JsonValue::Object()
                               .Add("id", JsonValue::Int(9))
                               .Add("origin", JsonValue::String(origin))
                               .Add("method", JsonValue::String("describe"))));
            EXPECT_NE(host.ReadAnswer().Find("result"), nullptr) << c.consent;

            host.Send(Request(1, origin, "IsXMLParser", {}));
            JsonValue prompt = Expect(host, 1, "consentPrompt");
            EXPECT_EQ(Text(prompt, "origin"), origin);
            EXPECT_EQ(prompt.Find("operation"), nullptr) << "a call that signs nothing";
            // A request of that origin while its prompt is up is refused at once.
            host.Send(Request(2, origin, "IsXMLParser", {}));
            JsonValue busy = host.Read();
            EXPECT_EQ(Id(busy), 2);
            EXPECT_EQ(ErrorName(busy), "PromptOpen");
            Answer(host, 1, "consent", c.consent);
            JsonValue answer = host.Read();
            if (c.served)
                EXPECT_EQ(Json(answer), R"({"id":1,"result":true})") << c.consent;
            else
                EXPECT_EQ(ErrorName(answer), c.error) << c.consent;
            // The next call: "once" admitted only the one before; a refusal holds for the port.
            host.Send(Request(3, origin, "IsXMLParser", {}));
            JsonValue next = host.Read();
            if (c.kept)
                EXPECT_EQ(Json(next), R"({"id":3,"result":true})");
            else if (c.served || std::string(c.error) == "UserCancelled")
                EXPECT_NE(next.Find("consentPrompt"), nullptr) << Json(next);
            else
                EXPECT_EQ(ErrorName(next), "OriginNotAllowed");
            EXPECT_EQ(host.Wait(), 0);
        }
        CommandResult list = Morvell({"browser", "list"});
        EXPECT_EQ(list.out.find("allow " + origin + "\n") != std::string::npos, c.kept) << list.out;
        // A new port: asked again unless the answer was kept.
        HostProcess again;
        again.Send(Request(5, origin, "IsXMLParser", {}));
        JsonValue first = again.Read();
        EXPECT_EQ(first.Find("consentPrompt") != nullptr, !c.kept) << c.consent;
        EXPECT_EQ(again.Wait(), 0);
    }
}

TEST_F(HostTest, AMessageBoxWaitsForTheBrowserWhileOtherRequestsQueue) {
    std::string ca = CaCertificate();
    HostProcess host;
    // The CA's certificate has no exchange key in any container: the control says so in a box.
    host.Send(Request(1, kOrigin, "InstallCertToStore", {Str(ca)}));
    JsonValue box = host.Read();
    EXPECT_EQ(Id(box), 1);
    const JsonValue* b = box.Find("messageBox");
    ASSERT_NE(b, nullptr) << browser::SerializeJson(box);
    EXPECT_EQ(*b->Find("caption"), JsonValue::String("Morvell"));
    EXPECT_EQ(*b->Find("icon"), JsonValue::String("exclamation"));
    EXPECT_EQ(*b->Find("text"), JsonValue::String("Не найден закрытый ключ"));
    EXPECT_EQ(*b->Find("buttons"), JsonValue::String("ok"));
    EXPECT_EQ(*b->Find("origin"), JsonValue::String(kOrigin));

    // While the box is up: a call is queued, a bad frame answered at once, a stray close for
    // another call ignored.
    host.Send(Request(2, kOrigin, "IsXMLParser", {}));
    host.Send("{\"id\":3,\"method\":\"\xFF\"}");
    host.Send(R"({"id":2,"messageBoxClosed":1})");
    JsonValue bad = host.Read();
    EXPECT_EQ(Id(bad), 3);
    EXPECT_EQ(ErrorName(bad), "BadRequest");

    host.Send(R"({"id":1,"messageBoxClosed":1})");
    JsonValue first = host.Read();
    EXPECT_EQ(browser::SerializeJson(first), R"({"id":1,"result":false})");
    JsonValue second = host.Read();
    EXPECT_EQ(browser::SerializeJson(second), R"({"id":2,"result":true})");
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, TheCertificateViewIsSentAndTheCallReturnsWhenItCloses) {
    std::string ca = CaCertificate();
    std::string der = ReferenceBase64Decode(ca);
    CommandResult root = Morvell({"store", "list", "ROOT"});
    std::string thumb = root.out.substr(0, 40);

    HostProcess host;
    host.Send(Request(1, kOrigin, "ShowCertificate", {Str(ca)}));
    JsonValue view = host.Read();
    EXPECT_EQ(Id(view), 1);
    const JsonValue* v = view.Find("certificateView");
    ASSERT_NE(v, nullptr) << browser::SerializeJson(view);
    EXPECT_EQ(Text(*v, "origin"), kOrigin);
    EXPECT_EQ(Text(*v, "source"), "page") << "the certificate the page passed";
    EXPECT_EQ(v->Find("subject")->text, "CN=Morvell Test CA");
    EXPECT_EQ(v->Find("issuer")->text, "CN=Morvell Test CA");
    EXPECT_EQ(v->Find("thumbprint")->text, thumb);
    EXPECT_EQ(ReferenceBase64Decode(v->Find("base64")->text), der);
    std::regex instant(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    EXPECT_TRUE(std::regex_match(v->Find("notBefore")->text, instant))
        << v->Find("notBefore")->text;
    EXPECT_TRUE(std::regex_match(v->Find("notAfter")->text, instant));
    EXPECT_LT(v->Find("notBefore")->text, v->Find("notAfter")->text);
    EXPECT_FALSE(v->Find("serialNumber")->text.empty());

    host.Send(R"({"id":1,"certificateViewClosed":true})");
    EXPECT_EQ(browser::SerializeJson(host.Read()), R"({"id":1,"result":null})");

    // One of the user's own: the view says it comes from the store.
    std::string mine = Enrol("viewed", "CN=Viewed");
    host.Send(Request(2, kOrigin, "ShowMyCertificate", {Str(mine)}));
    JsonValue own = Expect(host, 2, "certificateView");
    EXPECT_EQ(Text(own, "source"), "store");
    EXPECT_EQ(Text(own, "origin"), kOrigin);
    EXPECT_EQ(Text(own, "thumbprint"), mine);
    host.Send(R"({"id":2,"certificateViewClosed":true})");
    EXPECT_EQ(Json(host.Read()), R"({"id":2,"result":null})");
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, AHugeCertificateIsViewedByItsFieldsWithinOneMessage) {
    // 700 000 bytes of extension: its Base64 alone would pass the browser's message limit.
    std::string dir = profile_.dir();
    WriteFile(dir + "/big.cnf",
              "[req]\ndistinguished_name = dn\nx509_extensions = ext\nprompt = no\n"
              "[dn]\nCN = Big\n[ext]\n1.2.3.4 = ASN1:FORMAT:HEX,OCTETSTRING:" +
                  std::string(1400000, 'a') + "\n");
    CommandResult made = test::Run({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes",
                                    "-keyout", dir + "/big.key", "-config", dir + "/big.cnf",
                                    "-days", "1", "-outform", "DER", "-out", dir + "/big.der"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string der = ReadFile(dir + "/big.der");
    ASSERT_GT(der.size(), 700000u);
    CommandResult b64 = test::Run({"base64", "-w", "0", dir + "/big.der"});

    HostProcess host;
    host.Send(Request(1, kOrigin, "ShowCertificate", {Str(b64.out)}));
    JsonValue view = host.Read();  // checks the frame is within 1 MiB
    const JsonValue* v = view.Find("certificateView");
    ASSERT_NE(v, nullptr) << browser::SerializeJson(view).substr(0, 300);
    EXPECT_EQ(v->Find("subject")->text, "CN=Big");
    EXPECT_EQ(v->Find("base64"), nullptr);
    host.Send(R"({"id":1,"certificateViewClosed":true})");
    EXPECT_EQ(browser::SerializeJson(host.Read()), R"({"id":1,"result":null})");
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, AnswersOverHalfAMebibyteArriveInPartsAndWhole) {
    ASSERT_EQ(Morvell({"ca", "init"}).status, 0);
    CommandResult enrol = Morvell({"ca", "enrol", "--container", "large", "--subject", "CN=Large"});
    ASSERT_EQ(enrol.status, 0) << enrol.err;
    std::string thumb = Trimmed(enrol.out);

    // 800 000 bytes of every value: the signed message's Base64 is over 1 MiB.
    std::string data(800000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    CommandResult b64 = test::Run({"base64", "-w", "0"}, {}, data);
    ASSERT_EQ(b64.status, 0);

    HostProcess host;
    host.Send(
        Request(1, kOrigin, "SignUTF8TextMsg", {Str(b64.out), Str(thumb), JsonValue::Bool(false)}));
    JsonValue prompt = Expect(host, 1, "operationPrompt");  // one frame, well under 1 MiB
    EXPECT_EQ(Text(*prompt.Find("operation")->Find("content"), "type"), "data");
    Answer(host, 1, "operationConsent", "allow");
    int parts = 0;
    JsonValue signed_answer = host.ReadAnswer(&parts);
    EXPECT_EQ(Id(signed_answer), 1);
    ASSERT_NE(signed_answer.Find("result"), nullptr)
        << browser::SerializeJson(signed_answer).substr(0, 300);
    const std::string& signed_text = signed_answer.Find("result")->text;
    EXPECT_GT(signed_text.size(), 1u << 20);
    EXPECT_GE(parts, 4);

    host.Send(Request(2, kOrigin, "CheckSignature", {Str(signed_text)}));
    JsonValue report = host.ReadAnswer(&parts);
    EXPECT_EQ(Id(report), 2);
    ASSERT_NE(report.Find("result"), nullptr);
    const std::string& text = report.Find("result")->text;
    EXPECT_NE(text.find("<Valid>true</Valid>"), std::string::npos) << text.substr(0, 300);
    size_t start = text.find("<Content>"), end = text.find("</Content>");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(ReferenceBase64Decode(std::string_view(text).substr(start + 9, end - start - 9)),
              data);
    // A small answer after the parts is a plain one again.
    host.Send(Request(3, kOrigin, "IsXMLParser", {}));
    EXPECT_EQ(browser::SerializeJson(host.Read()), R"({"id":3,"result":true})");
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, FramesThatAreNotRequestsAreAnsweredOrSkippedAndTheHostGoesOn) {
    struct Case {
        std::string frame;
        const char* answer;  // the expected answer's id, "null", or nullptr when skipped
    } cases[] = {
        {R"({"id":5,"origin":"http://127.0.0.1:8000","method":"IsXMLParser","params":[)", "5"},
        {"{\"id\":6,\"origin\":\"http://127.0.0.1:8000\",\"method\":\"A\xC0\xAF\"}", "6"},
        {R"({"id":7,"origin":"http://127.0.0.1:8000","method":"CertPrint","params":["\ud800"]})",
         "7"},
        {R"({"id":8,"a":)" + std::string(80, '[') + std::string(80, ']') + "}", "8"},
        {R"({"id":9,"origin":"http://127.0.0.1:8000","method":"IsXMLParser","params":[1.5]})", "9"},
        {R"({"id":10,"origin":"http://127.0.0.1:8000","method":"IsXMLParser","params":"x"})", "10"},
        {R"({"origin":"http://127.0.0.1:8000","method":"IsXMLParser"})", "null"},
        {R"({"id":"11","origin":"http://127.0.0.1:8000","method":"IsXMLParser"})", "null"},
        {"[1,2,3]", nullptr},
        {"not json at all", nullptr},
        {"", nullptr},
        {R"({"id":12,"messageBoxClosed":1})", nullptr},  // closes nothing
        // Answers of the wrong shape.
        {R"({"id":13,"pin":1234})", "13"},
        {R"({"id":14,"operationConsent":"maybe"})", "14"},
        {R"({"id":15,"fileDialogList":{}})", "15"},
        {R"({"id":16,"fileDialogChosen":{"directory":"/tmp"}})", "16"},
        {R"({"id":17,"fileDialogChosen":{"directory":"/tmp","name":"a","replace":1}})", "17"},
        {R"({"id":18,"fileDialogChosen":{"directory":"/tmp","name":"a","path":"/etc"}})", "18"},
        {R"({"id":19,"origin":"http://127.0.0.1:8000","method":"SignFile","params":[{"name":1,"base64":""},"x"]})",
         "19"},
        {R"({"id":20,"pin":"1234"})", nullptr},  // a PIN nothing asked for
    };
    HostProcess host;
    int64_t good = 100;
    for (const Case& c : cases) {
        host.Send(c.frame);
        host.Send(Request(good, kOrigin, "IsXMLParser", {}));
        if (c.answer) {
            JsonValue bad = host.Read();
            EXPECT_EQ(ErrorName(bad), "BadRequest") << c.frame;
            EXPECT_EQ(browser::SerializeJson(*bad.Find("id")), c.answer) << c.frame;
        }
        EXPECT_EQ(browser::SerializeJson(host.Read()),
                  "{\"id\":" + std::to_string(good) + ",\"result\":true}")
            << c.frame;
        ++good;
    }
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, AFrameOver16MiBIsRefusedByItsIdAndSkipped) {
    std::string big = Request(21, kOrigin, "CertPrint", {Str(std::string((16u << 20) + 10, 'A'))});
    HostProcess host;
    host.Send(big);
    host.Send(Request(22, kOrigin, "IsXMLParser", {}));
    JsonValue refused = host.Read();
    EXPECT_EQ(Id(refused), 21);
    EXPECT_EQ(ErrorName(refused), "BadRequest");
    EXPECT_EQ(browser::SerializeJson(host.Read()), R"({"id":22,"result":true})");
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, ATruncatedFrameEndsTheHostAfterWhatCameBefore) {
    HostProcess host;
    host.Send(Request(1, kOrigin, "IsXMLParser", {}));
    host.SendRaw(std::string("\x40\x00\x00\x00", 4) + R"({"id":2,"ori)");  // 64 announced
    host.CloseInput();
    EXPECT_EQ(browser::SerializeJson(host.Read()), R"({"id":1,"result":true})");
    std::string frame;
    EXPECT_FALSE(host.ReadFrame(&frame)) << frame;
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, NothingButTheFramesCanReachTheBrowsersPipes) {
    HostProcess host;
    host.Send(Request(1, kOrigin, "IsXMLParser", {}));
    EXPECT_EQ(browser::SerializeJson(host.Read()), R"({"id":1,"result":true})");
    // While it runs: its fd 1 (where any print goes) is not the pipe the browser reads, and its
    // fd 0 is not the pipe the browser writes, so no stray read or write touches the frames.
    struct stat frames {};
    ASSERT_EQ(::fstat(host.output(), &frames), 0);
    std::string proc = "/proc/" + std::to_string(host.pid()) + "/fd/";
    struct stat fd1 {
    }, fd0{};
    ASSERT_EQ(::stat((proc + "1").c_str(), &fd1), 0);
    ASSERT_EQ(::stat((proc + "0").c_str(), &fd0), 0);
    EXPECT_FALSE(fd1.st_dev == frames.st_dev && fd1.st_ino == frames.st_ino);
    EXPECT_TRUE(S_ISCHR(fd0.st_mode)) << "fd 0 is /dev/null";
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, TheBrowserStartsItForOurExtensionOnly) {
    std::string id =
        Trimmed(ReadFile(std::string(MORVELL_SOURCE_DIR) + "/host/browser/extension/EXTENSION_ID"));
    if (id.size() != 32) GTEST_SKIP() << "the extension's id is not known in this tree";
    std::string manifest = "/home/u/.mozilla/native-messaging-hosts/ru.morvell.host.json";
    struct Case {
        std::vector<std::string> argv;  // as Chromium or Firefox passes it
        bool admitted;
    } cases[] = {
        {{"chrome-extension://" + id + "/"}, true},
        {{"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"}, false},
        {{manifest, "morvell@morvell.ru"}, true},
        {{manifest, "other@example.org"}, false},
    };
    for (const Case& c : cases) {
        HostProcess host(c.argv);
        if (c.admitted) {
            host.Send(Request(1, kOrigin, "IsXMLParser", {}));
            EXPECT_EQ(browser::SerializeJson(host.Read()), R"({"id":1,"result":true})");
            EXPECT_EQ(host.Wait(), 0);
        } else {
            std::string frame;
            EXPECT_FALSE(host.ReadFrame(&frame)) << c.argv.back();
            EXPECT_EQ(host.Wait(), 1) << c.argv.back();
        }
    }
}

TEST_F(HostTest, TheHostLeavesNoCoreFile) {
    HostProcess host;
    host.Send(Request(1, kOrigin, "IsXMLParser", {}));
    EXPECT_EQ(Json(host.Read()), R"({"id":1,"result":true})");
    // Both limits 0: a crash of a process that held a key writes nothing, and the process
    // cannot raise the limit again.
    std::string limits = ReadFile("/proc/" + std::to_string(host.pid()) + "/limits");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(limits, m, std::regex("Max core file size +(\\S+) +(\\S+)")))
        << limits;
    EXPECT_EQ(m[1].str(), "0");
    EXPECT_EQ(m[2].str(), "0");
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, WithOurExtensionUnknownNoCallerIsAdmitted) {
    // An install whose extension manifest has no key: the host looks there first (the share
    // folder beside its bin/), so it cannot know our extension's ids.
    const std::string root = MakeTempDir("morvell-install");
    const std::string bin = root + "/bin", ext = root + "/share/morvell/extension";
    ASSERT_TRUE(std::filesystem::create_directories(bin));
    ASSERT_TRUE(std::filesystem::create_directories(ext));
    std::filesystem::copy_file(MORVELL_HOST_BINARY, bin + "/morvell-host");
    const std::string host = bin + "/morvell-host";
    const std::string tree_manifest =
        ReadFile(std::string(MORVELL_SOURCE_DIR) + "/host/browser/extension/manifest.json");
    std::string id =
        Trimmed(ReadFile(std::string(MORVELL_SOURCE_DIR) + "/host/browser/extension/EXTENSION_ID"));
    if (id.size() != 32) GTEST_SKIP() << "the extension's id is not known in this tree";
    const std::string manifest = "/home/u/.mozilla/native-messaging-hosts/ru.morvell.host.json";
    const std::vector<std::string> callers[] = {
        {"chrome-extension://" + id + "/"},
        {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"},
        {manifest, "morvell@morvell.ru"},
        {manifest, "other@example.org"},
        {},
    };
    const std::string ask = [] {
        std::string json = Request(1, kOrigin, "IsXMLParser", {});
        uint32_t n = static_cast<uint32_t>(json.size());
        return std::string(reinterpret_cast<const char*>(&n), 4) + json;
    }();
    for (const char* text : {"{\"manifest_version\": 3}", "not json"}) {
        WriteFile(ext + "/manifest.json", text);
        for (const auto& args : callers) {
            std::vector<std::string> argv = {host};
            argv.insert(argv.end(), args.begin(), args.end());
            CommandResult r = morvell::test::Run(argv, {}, ask);
            SCOPED_TRACE(std::string(text) + " " + (args.empty() ? "(no arguments)" : args.back()));
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.out.empty()) << "answered: " << r.out.size() << " bytes";
            EXPECT_NE(r.err.find("morvell-host: no caller is admitted"), std::string::npos)
                << r.err;
        }
    }
    // The same copy with the extension's real manifest there admits ours again.
    WriteFile(ext + "/manifest.json", tree_manifest);
    CommandResult ours = morvell::test::Run({host, "chrome-extension://" + id + "/"}, {}, ask);
    EXPECT_EQ(ours.status, 0) << ours.err;
    EXPECT_NE(ours.out.find(R"({"id":1,"result":true})"), std::string::npos) << ours.err;
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace morvell::test
