// The CAdES methods through the host's pipes: each signing one is confirmed in an operation
// prompt that says what is signed (the digest and its algorithm, how many items a batch holds,
// the time-stamping service), a cancel signs nothing, what the host can check is refused before
// anyone is asked, and the methods that use no key raise no prompt, except EnhanceSignature,
// whose time stamp (a request from the user's machine to the address the page names) is
// confirmed like a signing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "tsa_server.h"

namespace morvell::test {
namespace {

std::string B64(const std::string& bytes) { return ReferenceBase64Encode(bytes); }

std::string HexOf(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
    return out;
}

JsonValue Bool(bool b) { return JsonValue::Bool(b); }

class CadesPromptTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        thumb_ = Enrol("cades-prompts", "CN=Подписант CAdES,O=Morvell,C=RU");
    }
    // Signed: the result of a CAdES signing call the user allows.
    static std::string Signed(HostProcess& host, int64_t id, const std::string& method,
                              const std::vector<JsonValue>& params) {
        host.Send(Request(id, kOrigin, method, params));
        Expect(host, id, "operationPrompt");
        Answer(host, id, "operationConsent", "allow");
        JsonValue answer = host.Read();
        const JsonValue* result = answer.Find("result");
        EXPECT_TRUE(result && result->type == JsonValue::kString && !result->text.empty())
            << Json(answer).substr(0, 300);
        return result ? result->text : "";
    }
    std::string thumb_;
};

// A loopback listener that stands for a host on the user's network: it only tells whether
// anyone connected.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tsa"; }
    // Connected: whether a connection waits within `ms`; it is accepted and closed at once.
    bool Connected(int ms) {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, ms) <= 0) return false;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
        return c >= 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(CadesPromptTest, EachSigningIsConfirmedWithWhatIsSignedAndACancelSignsNothing) {
    const std::string digest(32, '\x5a');
    const std::string digest512 = std::string(63, '\x01') + '\xfe';
    const std::string text = "Договор № 5";
    const std::string text_sha256 =
        "483848687a8cee3a1d50ce4ca1af09f1922aa12208171a4c592eb076c2507994";
    struct Case {
        const char* name;
        std::string method;
        std::vector<JsonValue> params;
        std::string content;   // the operation's content, as JSON
        const char* detached;  // "true", "false" or nullptr: absent
        std::string service;   // "" when the operation names none
    } cases[] = {
        {"a digest",
         "SignHash",
         {Str(B64(digest)), Str("1.2.643.7.1.1.2.2"), Str(thumb_), Str("")},
         R"({"type":"digest","algorithm":"1.2.643.7.1.1.2.2","digest":")" + HexOf(digest) +
             R"(","truncated":false,"size":32})",
         nullptr,
         ""},
        {"a digest time-stamped",
         "SignHash",
         {Str(B64(digest512)), Str("1.2.643.7.1.1.2.3"), Str(thumb_),
          Str("http://127.0.0.1:9/tsa?policy=1")},
         R"({"type":"digest","algorithm":"1.2.643.7.1.1.2.3","digest":")" + HexOf(digest512) +
             R"(","truncated":false,"size":64})",
         nullptr,
         "http://127.0.0.1:9/tsa?policy=1"},
        // What no digest is long enough to be is cut for the prompt, and said so.
        {"an overlong digest",
         "SignHash",
         {Str(B64(std::string(100, 'x'))), Str("1.2.643.7.1.1.2.2"), Str(thumb_), Str("")},
         R"({"type":"digest","algorithm":"1.2.643.7.1.1.2.2","digest":")" +
             HexOf(std::string(64, 'x')) + R"(","truncated":true,"size":100})",
         nullptr,
         ""},
        {"data, attached",
         "SignCades",
         {Str(B64(text)), Str(thumb_), Bool(false), Str("HTTPS://tsa.example/")},
         R"({"type":"text","text":"Договор № 5","truncated":false,"size":)" +
             std::to_string(text.size()) + R"(,"sha256":")" + text_sha256 + "\"}",
         "false",
         "HTTPS://tsa.example/"},
        {"a batch of data",
         "SignBatch",
         {Str(B64("one") + "," + B64("two") + "," + B64("three")), Str(""), Str(thumb_), Bool(true),
          Str("")},
         R"({"type":"batch","count":3,"items":"data","size":11})",
         "true",
         ""},
        {"a batch of digests",
         "SignBatch",
         {Str(B64(digest) + "," + B64(digest)), Str("1.2.643.7.1.1.2.2"), Str(thumb_), Bool(true),
          Str("https://tsa.example/")},
         R"({"type":"batch","count":2,"items":"digest","algorithm":"1.2.643.7.1.1.2.2","size":64})",
         "true",
         "https://tsa.example/"},
        {"a co-signature of a detached signature's content",
         "CoSignCades",
         {Str(B64("not a signature")), Str(B64(text)), Str(thumb_), Str("")},
         R"({"type":"text","text":"Договор № 5","truncated":false,"size":)" +
             std::to_string(text.size()) + R"(,"sha256":")" + text_sha256 + "\"}",
         nullptr,
         ""},
        // Nothing to show of a message that is no signed message: only what it is.
        {"a co-signature of a broken message",
         "CoSignCades",
         {Str(B64("not a signature")), Str(""), Str(thumb_), Str("")},
         R"({"type":"signedMessage","size":15})",
         nullptr,
         ""},
        {"a co-signature by the digest",
         "CoSignHash",
         {Str(B64("sig")), Str(B64(digest)), Str("1.2.643.7.1.1.2.2"), Str(thumb_),
          Str("http://tsa.example:8080/")},
         R"({"type":"digest","algorithm":"1.2.643.7.1.1.2.2","digest":")" + HexOf(digest) +
             R"(","truncated":false,"size":32})",
         nullptr,
         "http://tsa.example:8080/"},
    };
    HostProcess host;
    int64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.Send(Request(++id, kOrigin, c.method, c.params));
        JsonValue prompt = Expect(host, id, "operationPrompt");
        EXPECT_EQ(Text(prompt, "origin"), kOrigin);
        const JsonValue* op = prompt.Find("operation");
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(Text(*op, "kind"), "sign");
        EXPECT_EQ(Text(*op, "method"), c.method);
        const JsonValue* cert = op->Find("certificate");
        ASSERT_TRUE(cert && cert->type == JsonValue::kObject) << Json(*op);
        EXPECT_EQ(Text(*cert, "thumbprint"), thumb_);
        EXPECT_NE(Text(*cert, "subject").find("Подписант CAdES"), std::string::npos);
        const JsonValue* content = op->Find("content");
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(Json(*content), c.content);
        const JsonValue* detached = op->Find("detached");
        EXPECT_EQ(detached ? Json(*detached) : std::string("absent"),
                  c.detached ? c.detached : "absent");
        const JsonValue* stamp = op->Find("timeStamp");
        if (c.service.empty())
            EXPECT_EQ(stamp, nullptr) << Json(*op);
        else
            EXPECT_EQ(stamp ? Json(*stamp) : "absent", R"({"service":")" + c.service + "\"}");

        Answer(host, id, "operationConsent", "cancel");
        JsonValue answer = host.Read();
        EXPECT_EQ(ErrorName(answer), "UserCancelled");
        const JsonValue* failure = Error(answer) ? Error(answer)->Find("failureValue") : nullptr;
        EXPECT_EQ(failure ? Json(*failure) : "absent", R"("")");
    }
    // The cancels ran nothing: the control has no failure of these methods to tell.
    host.Send(Request(++id, kOrigin, "GetLastErrorMessage", {}));
    EXPECT_EQ(Json(host.Read()), "{\"id\":" + std::to_string(id) + ",\"result\":\"\"}");
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(CadesPromptTest, ANewSiteIsAskedOnceWithTheOperationAndTheBatchLimitIsExact) {
    const std::string other = "https://ca-cades.example";
    std::string items;
    for (int i = 0; i < 10000; ++i) items += (i ? "," : "") + B64(std::string(32, '\x11'));
    HostProcess host;
    host.Send(Request(1, other, "SignBatch",
                      {Str(items), Str("1.2.643.7.1.1.2.2"), Str(thumb_), Bool(true), Str("")}));
    // One dialog both admits the site and confirms the whole batch.
    JsonValue prompt = Expect(host, 1, "consentPrompt");
    const JsonValue* op = prompt.Find("operation");
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(
        Json(*op->Find("content")),
        R"({"type":"batch","count":10000,"items":"digest","algorithm":"1.2.643.7.1.1.2.2","size":320000})");
    Answer(host, 1, "consent", "refuse");
    EXPECT_EQ(ErrorName(host.Read()), "OriginNotAllowed");
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(CadesPromptTest, WhatTheHostCanCheckIsRefusedBeforeAnyoneIsAsked) {
    std::string many;
    for (int i = 0; i < 10001; ++i) many += (i ? "," : "") + B64("x");
    const std::string digest = B64(std::string(32, '\x22'));
    struct Case {
        const char* why;
        std::string method;
        std::vector<JsonValue> params;
    } cases[] = {
        {"a service of another scheme",
         "SignHash",
         {Str(digest), Str("1.2.643.7.1.1.2.2"), Str(thumb_), Str("ftp://tsa.example/")}},
        {"a script for a service",
         "SignCades",
         {Str(B64("x")), Str(thumb_), Bool(true), Str("javascript:alert(1)")}},
        {"a service with no host",
         "CoSignHash",
         {Str(B64("s")), Str(digest), Str("1.2.643.7.1.1.2.2"), Str(thumb_), Str("https:///x")}},
        {"a space in the address",
         "SignBatch",
         {Str(digest), Str("1.2.643.7.1.1.2.2"), Str(thumb_), Bool(true),
          Str("http://tsa.example/a b")}},
        {"a line break in the address",
         "CoSignCades",
         {Str(B64("s")), Str(B64("x")), Str(thumb_), Str("http://tsa.example/\nhttp://x")}},
        {"a non-ASCII address",
         "SignHash",
         {Str(digest), Str("1.2.643.7.1.1.2.2"), Str(thumb_), Str("http://штамп.рф/")}},
        {"an address over 2048 characters",
         "SignHash",
         {Str(digest), Str("1.2.643.7.1.1.2.2"), Str(thumb_),
          Str("http://tsa.example/" + std::string(2048 - 18, 'a'))}},
        {"a file for the service of EnhanceSignature",
         "EnhanceSignature",
         {Str(B64("s")), Str("file:///etc/passwd")}},
        {"a batch of 10001 items",
         "SignBatch",
         {Str(many), Str(""), Str(thumb_), Bool(true), Str("")}},
    };
    for (const std::string& origin : {std::string(kOrigin), std::string("https://new.example")}) {
        HostProcess host;
        int64_t id = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.why) + " from " + origin);
            host.Send(Request(++id, origin, c.method, c.params));
            JsonValue answer = host.Read();  // no prompt first, of either kind
            EXPECT_EQ(Id(answer), id);
            EXPECT_EQ(ErrorName(answer), "BadRequest");
        }
        // The longest address taken is 2048 characters.
        host.Send(Request(++id, kOrigin, "SignHash",
                          {Str(digest), Str("1.2.643.7.1.1.2.2"), Str(thumb_),
                           Str("http://tsa.example/" + std::string(2048 - 19, 'a'))}));
        Expect(host, id, "operationPrompt");
        Answer(host, id, "operationConsent", "cancel");
        EXPECT_EQ(ErrorName(host.Read()), "UserCancelled");
        EXPECT_EQ(host.Wait(), 0);
    }
}

TEST_F(CadesPromptTest, ATimeStampIsConfirmedWithTheServiceAndTheSignaturesItIsFor) {
    TsaServer tsa;
    if (!tsa.ok()) GTEST_SKIP() << "no time-stamping service: " << tsa.error();
    HostProcess host;
    int64_t id = 0;
    const std::string one =
        Signed(host, ++id, "SignCades", {Str(B64("Акт № 7")), Str(thumb_), Bool(false), Str("")});
    const std::string stamped = Signed(
        host, ++id, "SignCades", {Str(B64("Акт № 8")), Str(thumb_), Bool(false), Str(tsa.Url())});
    // Two signers, the first of them time-stamped already.
    const std::string two =
        Signed(host, ++id, "CoSignCades", {Str(stamped), Str(""), Str(thumb_), Str("")});
    struct Case {
        const char* name;
        std::string message;
        int signers, unstamped;
    } cases[] = {
        {"one signer", one, 1, 1},
        {"a signer stamped already", stamped, 1, 0},
        {"two signers, one stamped", two, 2, 1},
        {"no signed message", B64("not a signature"), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string service = tsa.Url() + "?case=" + std::to_string(id + 1);
        host.Send(Request(++id, kOrigin, "EnhanceSignature", {Str(c.message), Str(service)}));
        JsonValue prompt = Expect(host, id, "operationPrompt");
        EXPECT_EQ(Text(prompt, "origin"), kOrigin);
        const JsonValue* op = prompt.Find("operation");
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(Text(*op, "kind"), "timeStamp");
        EXPECT_EQ(Text(*op, "method"), "EnhanceSignature");
        EXPECT_EQ(op->Find("certificate"), nullptr) << "no key is used: " << Json(*op);
        const JsonValue* content = op->Find("content");
        ASSERT_NE(content, nullptr);
        const size_t size = ReferenceBase64Decode(c.message).size();
        EXPECT_EQ(Json(*content), R"({"type":"signatures","signers":)" + std::to_string(c.signers) +
                                      R"(,"unstamped":)" + std::to_string(c.unstamped) +
                                      R"(,"size":)" + std::to_string(size) + "}");
        const JsonValue* stamp = op->Find("timeStamp");
        EXPECT_EQ(stamp ? Json(*stamp) : "absent", R"({"service":")" + service + "\"}");
        Answer(host, id, "operationConsent", "cancel");
        JsonValue answer = host.Read();
        EXPECT_EQ(ErrorName(answer), "UserCancelled");
        const JsonValue* failure = Error(answer) ? Error(answer)->Find("failureValue") : nullptr;
        EXPECT_EQ(failure ? Json(*failure) : "absent", R"("")");
    }
    const std::string before = tsa.LastRequest();
    // Allowed, the signer without a stamp gets one and the stamped one keeps its own.
    host.Send(Request(++id, kOrigin, "EnhanceSignature", {Str(two), Str(tsa.Url())}));
    Expect(host, id, "operationPrompt");
    Answer(host, id, "operationConsent", "allow");
    JsonValue answer = host.Read();
    const JsonValue* result = answer.Find("result");
    ASSERT_TRUE(result && result->type == JsonValue::kString && !result->text.empty())
        << Json(answer).substr(0, 300);
    EXPECT_NE(tsa.LastRequest(), before) << "the service was asked";
    host.Send(Request(++id, kOrigin, "EnhanceSignature", {Str(result->text), Str(tsa.Url())}));
    JsonValue prompt = Expect(host, id, "operationPrompt");
    const JsonValue* op = prompt.Find("operation");
    ASSERT_NE(op, nullptr);
    const JsonValue* content = op->Find("content");
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(Json(*content->Find("signers")), "2");
    EXPECT_EQ(Json(*content->Find("unstamped")), "0");
    Answer(host, id, "operationConsent", "cancel");
    EXPECT_EQ(ErrorName(host.Read()), "UserCancelled");
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(CadesPromptTest, ACancelledTimeStampSendsNothingToTheAddressThePageNames) {
    HostProcess host;
    int64_t id = 0;
    const std::string message =
        Signed(host, ++id, "SignCades", {Str(B64("x")), Str(thumb_), Bool(true), Str("")});
    Listener local;  // a service of the user's own network, which the page cannot reach itself
    struct Case {
        const char* how;
        std::string origin;
        const char* prompt;
        const char* key;
        const char* value;
        const char* error;
    } cases[] = {
        {"cancelled", kOrigin, "operationPrompt", "operationConsent", "cancel", "UserCancelled"},
        {"a new site refused", "https://scan.example", "consentPrompt", "consent", "refuse",
         "OriginNotAllowed"},
        {"a new site dismissed", "https://gone.example", "consentPrompt", "consent", "dismiss",
         "UserCancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        host.Send(Request(++id, c.origin, "EnhanceSignature", {Str(message), Str(local.Url())}));
        JsonValue prompt = Expect(host, id, c.prompt);
        const JsonValue* op = prompt.Find("operation");
        ASSERT_NE(op, nullptr) << "one dialog admits the site and confirms the time stamp";
        EXPECT_EQ(Text(*op, "kind"), "timeStamp");
        EXPECT_EQ(Json(*op->Find("timeStamp")), R"({"service":")" + local.Url() + "\"}");
        Answer(host, id, c.key, c.value);
        EXPECT_EQ(ErrorName(host.Read()), c.error);
        EXPECT_FALSE(local.Connected(300)) << "a request reached " << local.Url();
    }
    // The listener does see the request the user allows, and the page learns only that it failed.
    host.Send(Request(++id, kOrigin, "EnhanceSignature", {Str(message), Str(local.Url())}));
    Expect(host, id, "operationPrompt");
    Answer(host, id, "operationConsent", "allow");
    EXPECT_TRUE(local.Connected(30000));
    JsonValue answer = host.Read();
    EXPECT_EQ(Json(answer), "{\"id\":" + std::to_string(id) + ",\"result\":\"\"}");
    EXPECT_EQ(host.Wait(), 0);
}

TEST_F(CadesPromptTest, TheMethodsThatUseNoKeyRaiseNoPromptButNeedTheSite) {
    struct Case {
        std::string method;
        std::vector<JsonValue> params;
    } cases[] = {
        {"CheckCadesSignature", {Str(B64("not a signature")), Str(""), Str(""), Str("")}},
        // Without an address nothing is sent: the control refuses it on its own.
        {"EnhanceSignature", {Str(B64("not a signature")), Str("")}},
        {"GetLastErrorMessage", {}},
    };
    HostProcess host;
    int64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        host.Send(Request(++id, kOrigin, c.method, c.params));
        JsonValue answer = host.Read();
        EXPECT_EQ(Id(answer), id);
        const JsonValue* result = answer.Find("result");
        ASSERT_TRUE(result && result->type == JsonValue::kString) << Json(answer).substr(0, 300);
    }
    // A site not decided yet is asked to be admitted, with no operation to confirm.
    host.Send(Request(++id, "https://new.example", "EnhanceSignature", {Str(B64("s")), Str("")}));
    JsonValue prompt = Expect(host, id, "consentPrompt");
    EXPECT_EQ(prompt.Find("operation"), nullptr) << Json(prompt);
    Answer(host, id, "consent", "refuse");
    EXPECT_EQ(ErrorName(host.Read()), "OriginNotAllowed");
    EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
}  // namespace morvell::test
