// The codes a page reads beside each result, the version handshake, and the page author's kit
// (morvell.d.ts, docs/api.md) held against the control's type library and the host's table.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "error_codes.h"
#include "host_fixture.h"

namespace morvell::test {
namespace {

std::string Hello(int64_t id, int64_t protocol) {
    return Json(JsonValue::Object()
                    .Add("id", JsonValue::Int(id))
                    .Add("hello", JsonValue::Object()
                                      .Add("extension", JsonValue::String("1.0.0"))
                                      .Add("protocol", JsonValue::Int(protocol))));
}

std::string SourceFile(const std::string& path) {
    std::ifstream in(std::string(MORVELL_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(in.good() || in.eof()) << path;
    return text.str();
}

class CodesTest : public HostTest {
protected:
    // Settle: the answer of call `id`, its message boxes closed and its prompt allowed.
    static JsonValue Settle(HostProcess& host, int64_t id) {
        for (int frames = 0; frames < 20; ++frames) {
            JsonValue v = host.Read();
            if (v.type != JsonValue::kObject) return v;
            if (v.Find("messageBox"))
                host.Send("{\"id\":" + std::to_string(id) + ",\"messageBoxClosed\":1}");
            else if (v.Find("operationPrompt"))
                Answer(host, id, "operationConsent", "allow");
            else
                return v;
        }
        ADD_FAILURE() << "call " << id << " never answered";
        return {};
    }
    static std::vector<std::string> Messages(const JsonValue& status) {
        std::vector<std::string> texts;
        const JsonValue* m = status.Find("messages");
        if (m == nullptr) return {"(no messages)"};
        for (const JsonValue& t : m->items) texts.push_back(t.text);
        return texts;
    }
};

TEST_F(CodesTest, TheHandshakeAcceptsItsProtocolAndRefusesAnyOtherForTheWholePort) {
    {
        HostProcess host;
        host.Send(Hello(1, browser::kProtocolVersion));
        JsonValue hello = Expect(host, 1, "result");
        EXPECT_EQ(Text(hello, "host"), MORVELL_VERSION_TEXT);
        EXPECT_EQ(*hello.Find("protocol"), JsonValue::Int(browser::kProtocolVersion));
        EXPECT_EQ(host.Wait(), 0);
    }
    for (int64_t other : {int64_t{1}, int64_t{browser::kProtocolVersion + 1}}) {
        HostProcess host;
        host.Send(Hello(1, other));
        JsonValue refused = host.Read();
        EXPECT_EQ(ErrorName(refused), "VersionMismatch");
        EXPECT_NE(Text(*Error(refused), "message").find(std::to_string(other)), std::string::npos);
        // Nothing of the control is served on that port, but every frame is still answered.
        host.Send(R"({"id":2,"origin":"http://127.0.0.1:8000","method":"describe"})");
        host.Send(Request(3, kOrigin, "IsXMLParser", {}));
        host.Send(R"({"id":4,"hello":"two"})");
        host.Send(Hello(5, browser::kProtocolVersion));
        EXPECT_EQ(ErrorName(host.Read()), "VersionMismatch");
        EXPECT_EQ(ErrorName(host.Read()), "VersionMismatch");
        EXPECT_EQ(ErrorName(host.Read()), "BadRequest");
        EXPECT_EQ(ErrorName(host.Read()), "VersionMismatch");
        EXPECT_EQ(host.Wait(), 0);
    }
}

TEST_F(CodesTest, EachAnswerCarriesItsCodeAndBoxesBesideAnUnchangedResult) {
    std::string ca = CaCertificate();
    struct Case {
        const char* what;
        std::string method;
        std::vector<JsonValue> params;
        std::string result;  // the answer's result, or the error's name
        std::string code;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"a call that works", "IsXMLParser", {}, "true", "Ok", {}},
        {"no certificate and no box", "InstallCertToStore", {Str("")}, "false", "Failed", {}},
        {"a message that is not signed",
         "CheckSignature",
         {Str("aGVsbG8=")},
         "",
         "SignatureInvalid",
         {"Подпись отсутствует или искажена."}},
        {"a signer nobody has",
         "SignUTF8TextMsg",
         {Str("text"), Str(std::string(40, 'a')), JsonValue::Bool(false)},
         "\"\"",
         "CertificateNotFound",
         {}},
        // The CAdES methods show no box: the cause is found as for SignUTF8TextMsg.
        {"a CAdES signer nobody has",
         "SignHash",
         {Str(ReferenceBase64Encode(std::string(32, 'd'))), Str("1.2.643.7.1.1.2.2"),
          Str(std::string(40, 'a')), Str("")},
         "\"\"",
         "CertificateNotFound",
         {}},
        {"a batch signer nobody has",
         "SignBatch",
         {Str("aGVsbG8="), Str(""), Str(std::string(40, 'b')), JsonValue::Bool(true), Str("")},
         "\"\"",
         "CertificateNotFound",
         {}},
        {"a certificate with no key here",
         "InstallCertToStore",
         {Str(ca)},
         "false",
         "PrivateKeyNotFound",
         {"Не найден закрытый ключ"}},
        {"an envelope for nobody",
         "EncryptMessage",
         {Str("aGVsbG8="), Str("")},
         "\"\"",
         "NoRecipient",
         {}},
        {"an envelope for a certificate",
         "EncryptMessage",
         {Str("aGVsbG8="), Str(ca)},
         "",
         "Ok",
         {}},
        {"an unknown method", "NoSuchMethod", {}, "DISP_E_UNKNOWNNAME", "UnknownMethod", {}},
        {"a parameter short", "CertPrint", {}, "DISP_E_BADPARAMCOUNT", "WrongArgumentCount", {}},
        {"a path from the page",
         "SaveTextToFile",
         {Str("x"), Str("/etc/passwd")},
         "PathNotAllowed",
         "PathNotAllowed",
         {}},
    };
    HostProcess host;
    host.Send(Hello(1, browser::kProtocolVersion));
    Expect(host, 1, "result");
    int64_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.Send(Request(++id, kOrigin, c.method, c.params));
        JsonValue answer = Settle(host, id);
        ASSERT_EQ(Id(answer), id) << Json(answer).substr(0, 300);
        const JsonValue* status;
        if (const JsonValue* result = answer.Find("result")) {
            // The result is the control's, whatever the code says.
            if (!c.result.empty()) {
                EXPECT_EQ(Json(*result), c.result);
            }
            status = answer.Find("status");
        } else {
            EXPECT_EQ(ErrorName(answer), c.result);
            status = Error(answer);
        }
        ASSERT_NE(status, nullptr) << Json(answer).substr(0, 300);
        EXPECT_EQ(Text(*status, "code"), c.code) << Json(answer).substr(0, 300);
        EXPECT_EQ(Messages(*status), c.messages);
    }
    EXPECT_EQ(host.Wait(), 0);
}

// What a page may do wrong ends in a code, nothing is stored, and the host goes on serving.
TEST_F(CodesTest, BadInputAndRefusedPromptsEndInTheirCodesAndTheHostGoesOn) {
    std::string thumb = Enrol("codes-signer", "CN=Codes Signer,O=Morvell,C=RU");
    std::string mine = Morvell({"store", "list", "MY"}).out;
    HostProcess host;
    host.Send(Hello(1, browser::kProtocolVersion));
    Expect(host, 1, "result");
    auto code = [](const JsonValue& answer) {
        const JsonValue* e = answer.Find("error");
        return e ? Text(*e, "code") : "(no error: " + Json(answer).substr(0, 200) + ")";
    };

    host.Send(Request(2, kOrigin, "CertPrint", {Str(std::string((16u << 20) + 10, 'A'))}));
    EXPECT_EQ(code(host.Read()), "BadRequest");
    host.Send(R"({"id":3,"origin":"http://127.0.0.1:8000","method":"CertPrint","params":[1.5]})");
    EXPECT_EQ(code(host.Read()), "BadRequest");
    host.Send(Request(4, kOrigin, "CertPrint", {JsonValue::Bool(true), Str("x")}));
    EXPECT_EQ(code(host.Read()), "WrongArgumentCount");

    // An operation prompt open: a second request of the origin is refused, not queued; the
    // dialog closed without a choice cancels the call with the method's failure value.
    host.Send(Request(5, kOrigin, "SignUTF8TextMsg",
                      {Str("aGVsbG8="), Str(thumb), JsonValue::Bool(false)}));
    Expect(host, 5, "operationPrompt");
    host.Send(Request(6, kOrigin, "GetMyCertificates", {}));
    JsonValue second = host.Read();
    EXPECT_EQ(Id(second), 6);
    EXPECT_EQ(code(second), "PromptOpen");
    Answer(host, 5, "operationConsent", "cancel");
    JsonValue cancelled = host.Read();
    EXPECT_EQ(code(cancelled), "UserCancelled");
    EXPECT_EQ(*Error(cancelled)->Find("failureValue"), JsonValue::String(""));

    host.Send(Request(7, kOrigin, "IsXMLParser", {}));
    JsonValue after = host.Read();
    EXPECT_EQ(Json(after), R"({"id":7,"result":true,"status":{"code":"Ok","messages":[]}})");
    EXPECT_EQ(host.Wait(), 0);
    EXPECT_EQ(Morvell({"store", "list", "MY"}).out, mine);
}

TEST(PageCodes, EveryCodeTheHostGivesIsDocumentedOnce) {
    std::set<std::string> documented;
    for (const browser::PageCode& c : browser::PageCodes()) {
        EXPECT_TRUE(documented.insert(c.code).second) << c.code << " twice";
        if (std::string(c.code) != "Ok") {
            EXPECT_NE(std::string(c.resolve), "") << c.code;
        }
    }
    const std::vector<std::vector<std::string>> boxes = {
        {"Не найден сертификат подписчика"},         {"Ошибка открытия файла\nФайл не найден"},
        {"Превышен допустимый размер файла 500 КБ"}, {"a box nobody knows"},
        {"Сертификат установлен в контейнер."},      {}};
    for (const auto& b : boxes) {
        for (bool failed : {false, true})
            EXPECT_TRUE(documented.count(browser::CodeForResult(b, failed, ""))) << b.size();
        for (const char* name : {"DISP_E_EXCEPTION", "UserCancelled", "E_FAIL", "Busy",
                                 "DISP_E_TYPEMISMATCH", "VersionMismatch", "OriginNotAllowed"})
            EXPECT_TRUE(documented.count(browser::CodeForError(name, b))) << name;
    }
    // The box that announces success is no failure; a box the table lacks still is one.
    EXPECT_EQ(browser::CodeForResult({"Сертификат установлен в контейнер."}, false, ""), "Ok");
    EXPECT_EQ(browser::CodeForResult({"a box nobody knows"}, true, ""), "ControlError");
    EXPECT_EQ(browser::CodeForResult({"Ошибка открытия файла\nДоступ запрещён"}, true, ""),
              "FileUnreadable");
    EXPECT_EQ(browser::CodeForError("DISP_E_EXCEPTION", {"Ошибка декодирования BASE64"}),
              "InvalidBase64");
    for (const char* extension_only : {"ExtensionUnavailable", "HostUnavailable", "HostCrashed"})
        EXPECT_TRUE(documented.count(extension_only)) << extension_only;
}

// The kit's declarations and the type library: a method added to or changed in one alone fails.
TEST_F(HostTest, TheKitDeclaresEveryMethodOfTheTypeLibraryAndEveryCode) {
    CommandResult methods = Morvell({"methods"});
    ASSERT_EQ(methods.status, 0) << methods.err;
    // "12 string SignFile(string InputFile, string SignerThumbPrint)  …"
    std::map<std::string, std::string> library;
    std::regex line(R"(^\d+ (\w+) (\w+)\(([^)]*)\))");
    std::istringstream lines(methods.out);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, line)) << l;
        std::string params = std::regex_replace(m[3].str(), std::regex(R"((\w+) (\w+))"), "$2: $1");
        library[m[2]] = "(" + params + "): " + m[1].str();
    }
    ASSERT_FALSE(library.empty());

    std::string dts = SourceFile("host/browser/sdk/morvell.d.ts");
    size_t begin = dts.find("export interface MorvellControl {");
    ASSERT_NE(begin, std::string::npos);
    std::string control = dts.substr(begin, dts.find("\n}", begin) - begin);
    // "  SignFile(InputFile: string | File | Blob | null, SignerThumbPrint: string):
    // Promise<string>;"
    std::map<std::string, std::string> declared;
    std::regex decl(R"(\n  (\w+)\(([^)]*)\): Promise<(\w+)>;)");
    for (std::sregex_iterator it(control.begin(), control.end(), decl), end; it != end; ++it) {
        // The first type of each parameter is the library's; the kit may widen it (a File).
        std::string params =
            std::regex_replace((*it)[2].str(), std::regex(R"((\w+): (\w+)[^,]*)"), "$1: $2");
        declared[(*it)[1]] = "(" + params + "): " + (*it)[3].str();
    }
    EXPECT_EQ(declared, library);

    std::string api = SourceFile("docs/api.md");
    for (const auto& [name, signature] : library)
        EXPECT_NE(api.find("### " + name), std::string::npos) << name << " in docs/api.md";
    size_t codes_at = dts.find("export type ErrorCode =");
    ASSERT_NE(codes_at, std::string::npos);
    std::string union_text = dts.substr(codes_at, dts.find(';', codes_at) - codes_at);
    std::set<std::string> in_dts;
    std::regex quoted("\"(\\w+)\"");
    for (std::sregex_iterator it(union_text.begin(), union_text.end(), quoted), end; it != end;
         ++it)
        in_dts.insert((*it)[1]);
    std::set<std::string> in_host;
    for (const browser::PageCode& c : browser::PageCodes()) {
        in_host.insert(c.code);
        EXPECT_NE(api.find("`" + std::string(c.code) + "`"), std::string::npos)
            << c.code << " in docs/api.md";
    }
    EXPECT_EQ(in_dts, in_host);
}

}  // namespace
}  // namespace morvell::test
