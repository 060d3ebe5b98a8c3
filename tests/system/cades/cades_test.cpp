// The CAdES methods through IDispatch on the control from Morvell.ocx, in throw-away profiles
// with the test CA (2012-256, 2012-512 and 2001 signers); OpenSSL with the GOST engine verifies
// what they make and signs what they check.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wincrypt.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <objbase.h>
#include <platform_host.h>

#include "cades_fixture.h"

namespace morvell::test {
namespace {

TEST_F(CadesTest, SignCadesAttachedAndDetachedVerifyWithOpenssl) {
    const std::string data = Pattern(1000, 1);
    const std::string file = Path("data.bin");
    WriteFile(file, data);
    for (const Signer* s : {&s256_, &s512_, &s2001_}) {
        for (bool detached : {false, true}) {
            SCOPED_TRACE(s->name + (detached ? " detached" : " attached"));
            const std::string sig = SignCades(B64(data), s->thumb, detached);
            ASSERT_FALSE(sig.empty()) << LastError();
            EXPECT_EQ(LastError(), "");
            const std::string der = FromBase64(sig);
            EXPECT_EQ(sig, B64(der));  // the control's layout
            EXPECT_EQ(der.find(data) != std::string::npos, !detached);
            std::string got;
            ASSERT_TRUE(OpensslVerify(der, detached ? file : "", &got));
            EXPECT_EQ(got, data);
            // The CAdES-BES attributes, as OpenSSL reads them.
            const std::string printed = Print(der);
            EXPECT_NE(printed.find("signingTime"), std::string::npos) << printed;
            EXPECT_NE(printed.find("signingCertificateV2"), std::string::npos) << printed;

            const std::string report = detached ? Check(sig, B64(data)) : Check(sig);
            EXPECT_EQ(Tag(report, "Valid"), "true") << report;
            EXPECT_EQ(Tag(report, "Detached"), detached ? "true" : "false");
            EXPECT_EQ(Tag(report, "Content"), detached ? "" : B64(data));
            const std::vector<std::string> signers = Signers(report);
            ASSERT_EQ(signers.size(), 1u) << report;
            EXPECT_EQ(Tag(signers[0], "Type"), "CAdES-BES");
            EXPECT_EQ(Tag(signers[0], "SigningCertificate"), "valid");
            EXPECT_EQ(Tag(signers[0], "TimeStamp"), "absent");
            EXPECT_EQ(Tag(signers[0], "SignerCert"), B64(s->der));
            ExpectRecentIsoTime(Tag(signers[0], "SigningTime"));
        }
    }
    ExpectNoBoxes();
}

// The whole report, element by element, for one attached signature: the frame SignRes has.
TEST_F(CadesTest, TheCadesResReportHasItsExactForm) {
    const std::string data = Pattern(57, 2);  // Base64 of a multiple of 57 ends in CR LF
    const std::string sig = SignCades(B64(data), s256_.thumb, false);
    ASSERT_FALSE(sig.empty()) << LastError();
    const std::string report = Check(sig);
    const std::string time = Tag(Signers(report).at(0), "SigningTime");
    ExpectRecentIsoTime(time);
    EXPECT_EQ(report,
              "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n"
              "\t<CadesRes>\r\n"
              "\t\t<Valid>true</Valid>\r\n"
              "\t\t<Error></Error>\r\n"
              "\t\t<Detached>false</Detached>\r\n"
              "\t\t<Content>" +
                  B64(data) +
                  "</Content>\r\n"
                  "\t\t<Signers>\r\n"
                  "\t\t\t<Signer>\r\n"
                  "\t\t\t\t<Valid>true</Valid>\r\n"
                  "\t\t\t\t<Type>CAdES-BES</Type>\r\n"
                  "\t\t\t\t<SigningTime>" +
                  time +
                  "</SigningTime>\r\n"
                  "\t\t\t\t<SigningCertificate>valid</SigningCertificate>\r\n"
                  "\t\t\t\t<TimeStamp>absent</TimeStamp>\r\n"
                  "\t\t\t\t<TimeStampTime></TimeStampTime>\r\n"
                  "\t\t\t\t<SignerCert>" +
                  B64(s256_.der) +
                  "</SignerCert>\r\n"
                  "\t\t\t\t<Error></Error>\r\n"
                  "\t\t\t</Signer>\r\n"
                  "\t\t</Signers>\r\n"
                  "\t</CadesRes>\r\n"
                  "</root>");
    EXPECT_EQ(B64(data).substr(B64(data).size() - 2), "\r\n");
    // A message that cannot be read: the frame, Valid false, the reason, no signer.
    EXPECT_EQ(Check(B64("not a signed message")),
              "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n"
              "\t<CadesRes>\r\n"
              "\t\t<Valid>false</Valid>\r\n"
              "\t\t<Error>Данные не являются подписанным сообщением</Error>\r\n"
              "\t\t<Detached></Detached>\r\n"
              "\t\t<Content></Content>\r\n"
              "\t\t<Signers>\r\n"
              "\t\t</Signers>\r\n"
              "\t</CadesRes>\r\n"
              "</root>");
    EXPECT_EQ(LastError(), "Данные не являются подписанным сообщением");
    ExpectNoBoxes();
}

TEST_F(CadesTest, SignHashVerifiesAgainstTheWholeFile) {
    const std::string data = Pattern(5000, 3), other = Pattern(5000, 4);
    const std::string file = Path("doc.bin");
    WriteFile(file, data);
    for (const Signer* s : {&s256_, &s512_, &s2001_}) {
        SCOPED_TRACE(s->name);
        const std::string digest = Digest(data, s->digest);
        ASSERT_EQ(digest.size(), s->digest == kStreebog512 ? 64u : 32u);
        const std::string sig = SignHash(B64(digest), s->digest, s->thumb);
        ASSERT_FALSE(sig.empty()) << LastError();
        const std::string der = FromBase64(sig);
        EXPECT_EQ(der.find(data.substr(0, 64)), std::string::npos);  // detached
        std::string got;
        EXPECT_TRUE(OpensslVerify(der, file, &got));

        // Checked by the digest, by the content, and against other content.
        EXPECT_EQ(Tag(Check(sig, "", B64(digest), s->digest), "Valid"), "true");
        EXPECT_EQ(Tag(Check(sig, B64(data)), "Valid"), "true");
        const std::string bad = Check(sig, B64(other));
        EXPECT_EQ(Tag(bad, "Valid"), "false");
        EXPECT_EQ(Tag(Signers(bad).at(0), "Error"), "Данные не соответствуют подписи");
        EXPECT_EQ(LastError(), "Подпись 1: Данные не соответствуют подписи");
        EXPECT_EQ(Tag(Check(sig, "", B64(Digest(other, s->digest)), s->digest), "Valid"), "false");
    }
    ExpectNoBoxes();
}

TEST_F(CadesTest, CoSigningKeepsTheFirstSignerAndBothVerify) {
    const std::string data = Pattern(700, 5);
    const std::string file = Path("co.bin");
    WriteFile(file, data);
    struct Case {
        const char* name;
        bool detached;
    } cases[] = {{"attached", false}, {"detached", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = SignCades(B64(data), s256_.thumb, c.detached);
        ASSERT_FALSE(first.empty()) << LastError();
        const std::string both = CoSignCades(first, c.detached ? B64(data) : "", s2001_.thumb);
        ASSERT_FALSE(both.empty()) << LastError();
        const std::string der = FromBase64(both);
        const std::vector<std::string> before = SignatureValues(FromBase64(first));
        const std::vector<std::string> after = SignatureValues(der);
        ASSERT_EQ(after.size(), 2u);
        EXPECT_EQ(after[0], before.at(0));  // the first signer's bytes stay
        std::string got;
        EXPECT_TRUE(OpensslVerify(der, c.detached ? file : "", &got));
        EXPECT_EQ(got, data);
        const std::string report = c.detached ? Check(both, B64(data)) : Check(both);
        EXPECT_EQ(Tag(report, "Valid"), "true") << report;
        const std::vector<std::string> signers = Signers(report);
        ASSERT_EQ(signers.size(), 2u);
        EXPECT_EQ(Tag(signers[0], "SignerCert"), B64(s256_.der));
        EXPECT_EQ(Tag(signers[1], "SignerCert"), B64(s2001_.der));
    }

    // A detached signature co-signed by digest, of the co-signer's own algorithm.
    const std::string first = SignHash(B64(Digest(data, kStreebog256)), kStreebog256, s256_.thumb);
    ASSERT_FALSE(first.empty()) << LastError();
    const std::string both =
        CoSignHash(first, B64(Digest(data, kStreebog512)), kStreebog512, s512_.thumb);
    ASSERT_FALSE(both.empty()) << LastError();
    std::string got;
    EXPECT_TRUE(OpensslVerify(FromBase64(both), file, &got));
    EXPECT_EQ(SignatureValues(FromBase64(both)).size(), 2u);
    EXPECT_EQ(Tag(Check(both, B64(data)), "Valid"), "true");
    ExpectNoBoxes();
}

TEST_F(CadesTest, CoSigningRefusesOtherContentAndTheWrongForm) {
    const std::string data = Pattern(300, 6), other = Pattern(300, 7);
    const std::string detached = SignCades(B64(data), s256_.thumb, true);
    const std::string attached = SignCades(B64(data), s256_.thumb, false);
    ASSERT_FALSE(detached.empty());
    ASSERT_FALSE(attached.empty());
    struct Case {
        const char* name;
        std::string signed_message, message;
        const char* why;
    } cases[] = {
        {"other content", detached, B64(other), "Данные не совпадают с подписанными ранее"},
        {"no content for a detached one", detached, "",
         "Подпись отсоединённая: не переданы подписанные данные или их хэш-значение"},
        {"content for an attached one", attached, B64(data),
         "Сообщение содержит подписанные данные: передавать их не следует"},
        {"not a signed message", B64(data), "", "Данные не являются подписанным сообщением"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CoSignCades(c.signed_message, c.message, s2001_.thumb), "");
        EXPECT_EQ(LastError(), c.why);
    }
    // Other content's digest, co-signed by digest.
    EXPECT_EQ(CoSignHash(detached, B64(Digest(other, kStreebog256)), kStreebog256, s256_.thumb),
              "");
    EXPECT_EQ(LastError(), "Данные не совпадают с подписанными ранее");
    ExpectNoBoxes();
}

TEST_F(CadesTest, SignBatchSignsEveryItemInOrder) {
    const std::vector<std::string> items = {Pattern(10, 8), Pattern(200, 9), Pattern(3000, 10)};
    std::string data_items, digest_items;
    for (size_t i = 0; i < items.size(); ++i) {
        WriteFile(Path("item" + std::to_string(i)), items[i]);
        data_items += (i ? "," : "") + B64(items[i]);
        digest_items += (i ? "," : "") + B64(Digest(items[i], kStreebog256));
    }
    struct Case {
        const char* name;
        const std::string& items;
        const char* algorithm;
        bool detached;
    } cases[] = {
        {"data, detached", data_items, "", true},
        {"data, attached", data_items, "", false},
        {"digests", digest_items, kStreebog256, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = SignBatch(c.items, c.algorithm, s256_.thumb, c.detached);
        ASSERT_FALSE(out.empty()) << LastError();
        EXPECT_EQ(LastError(), "");
        const std::vector<std::string> sigs = Split(out, ',');
        ASSERT_EQ(sigs.size(), items.size());
        for (size_t i = 0; i < sigs.size(); ++i) {
            SCOPED_TRACE(i);
            const std::string der = FromBase64(sigs[i]);
            EXPECT_EQ(sigs[i], B64(der));
            const bool carried = c.detached == false && *c.algorithm == 0;
            std::string got;
            EXPECT_TRUE(OpensslVerify(der, carried ? "" : Path("item" + std::to_string(i)), &got));
            EXPECT_EQ(got, items[i]);
        }
    }
    ExpectNoBoxes();
}

TEST_F(CadesTest, SignBatchFailsWholeOnOneBadItem) {
    const std::string good = B64(Digest(Pattern(50, 11), kStreebog256));
    std::string many, most;
    for (int i = 0; i < 10001; ++i) many += i ? ",AA==" : "AA==";
    // 10,000 items are allowed: the last one, short, is what fails (nothing is signed first).
    for (int i = 0; i < 9999; ++i) most += good + ",";
    most += "AA==";
    struct Case {
        const char* name;
        std::string items;
        const char* algorithm;
        const char* why;
    } cases[] = {
        {"a short digest second", good + "," + B64(std::string(31, 'x')) + "," + good, kStreebog256,
         "Элемент 2 пакета: Длина хэш-значения не соответствует алгоритму хэширования"},
        {"an empty item", B64("one") + ",," + B64("three"), "",
         "Элемент 2 пакета: Пустой элемент пакета"},
        {"a trailing comma", good + ",", kStreebog256, "Элемент 2 пакета: Пустой элемент пакета"},
        {"no items", "", "", "Нет данных для подписи"},
        {"10,001 items", many, "", "Превышено допустимое число элементов пакета 10 000"},
        {"10,000 items, the last short", most, kStreebog256,
         "Элемент 10000 пакета: Длина хэш-значения не соответствует алгоритму хэширования"},
        {"an algorithm not of the key", good, kStreebog512,
         "Алгоритм хэширования не соответствует ключу подписчика"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SignBatch(c.items, c.algorithm, s256_.thumb, true), "");
        EXPECT_EQ(LastError(), c.why);
    }
    // A success clears the text again.
    EXPECT_NE(SignBatch(good, kStreebog256, s256_.thumb, true), "");
    EXPECT_EQ(LastError(), "");
    ExpectNoBoxes();
}

// One key acquisition for the batch: a key with a PIN asks for it once, however many items.
TEST_F(CadesTest, SignBatchAsksThePinOnceAndACancelledPinFailsIt) {
    const std::string thumb = EnrolWithPin("4321");
    ASSERT_EQ(thumb.size(), 40u);
    ui_.prompts.clear();
    ui_.QueuePin("4321");
    const std::string out = SignBatch(
        B64("a") + "," + B64("bb") + "," + B64("ccc") + "," + B64("dddd"), "", thumb, true);
    EXPECT_EQ(Split(out, ',').size(), 4u) << LastError();
    EXPECT_EQ(ui_.prompts.size(), 1u);

    ui_.prompts.clear();
    ui_.QueueCancel();
    EXPECT_EQ(SignBatch(B64("a") + "," + B64("bb"), "", thumb, true), "");
    EXPECT_EQ(LastError(), "Ввод PIN-кода отменён");
    EXPECT_EQ(ui_.prompts.size(), 1u);

    ui_.QueuePin("0000");
    EXPECT_EQ(SignCades(B64("a"), thumb, false), "");
    EXPECT_EQ(LastError(), "Неверный PIN-код");
    ExpectNoBoxes();
}

// Bad input: "" and a clear text, no message box, nothing asked of the key.
TEST_F(CadesTest, BadInputGivesEmptyAndItsReason) {
    const std::string digest = B64(Digest("x", kStreebog256));
    const std::string good = SignCades(B64("x"), s256_.thumb, true);
    ASSERT_FALSE(good.empty());
    std::string unknown = s256_.thumb;
    unknown[0] = unknown[0] == '0' ? '1' : '0';
    const std::string not_signed = "это не подпись";
    struct Case {
        const char* name;
        const char16_t* method;
        std::vector<CallArg> args;
        const char* why;
    } cases[] = {
        {"digest too short",
         u"SignHash",
         {S(B64(std::string(31, 'a'))), S(kStreebog256), S(s256_.thumb), S("")},
         "Длина хэш-значения не соответствует алгоритму хэширования"},
        {"512-bit digest with its algorithm for a 256-bit key",
         u"SignHash",
         {S(B64(std::string(64, 'a'))), S(kStreebog512), S(s256_.thumb), S("")},
         "Алгоритм хэширования не соответствует ключу подписчика"},
        {"34.11-94 for a 2012 key",
         u"SignHash",
         {S(digest), S(kGost94), S(s256_.thumb), S("")},
         "Алгоритм хэширования не соответствует ключу подписчика"},
        {"Streebog for a 2001 key",
         u"SignHash",
         {S(digest), S(kStreebog256), S(s2001_.thumb), S("")},
         "Алгоритм хэширования не соответствует ключу подписчика"},
        {"unknown algorithm",
         u"SignHash",
         {S(digest), S("1.2.3.4"), S(s256_.thumb), S("")},
         "Неизвестный алгоритм хэширования"},
        {"no algorithm",
         u"SignHash",
         {S(digest), S(""), S(s256_.thumb), S("")},
         "Не указан алгоритм хэширования"},
        {"unknown thumbprint",
         u"SignCades",
         {S(B64("x")), S(unknown), CallArg::Bool(false), S("")},
         "Не найден сертификат подписчика"},
        {"null thumbprint",
         u"SignHash",
         {S(digest), S(kStreebog256), CallArg::Null(), S("")},
         "Не найден сертификат подписчика"},
        {"not Base64 to co-sign",
         u"CoSignCades",
         {S(not_signed), S(""), S(s256_.thumb), S("")},
         "Данные не являются подписанным сообщением"},
        {"not Base64 digest",
         u"CoSignHash",
         {S(good), S(not_signed), S(kStreebog256), S(s256_.thumb), S("")},
         "Длина хэш-значения не соответствует алгоритму хэширования"},
        {"data, not a signed message, to co-sign",
         u"CoSignHash",
         {S(B64("plain data")), S(digest), S(kStreebog256), S(s256_.thumb), S("")},
         "Данные не являются подписанным сообщением"},
        {"not a signed message to enhance",
         u"EnhanceSignature",
         {S(not_signed), S("http://127.0.0.1:1/")},
         "Данные не являются подписанным сообщением"},
        {"no address to enhance",
         u"EnhanceSignature",
         {S(good), S("")},
         "Не указан адрес службы штампов времени"},
        {"not an http address",
         u"SignCades",
         {S(B64("x")), S(s256_.thumb), CallArg::Bool(false), S("ftp://127.0.0.1/tsa")},
         "Неверный адрес службы штампов времени"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui_.prompts.clear();
        CallOutcome out = host_->Call(c.method, c.args);
        EXPECT_EQ(out.hr, S_OK);
        EXPECT_EQ(out.type, VT_BSTR);
        EXPECT_EQ(Utf8(out.text), "");
        EXPECT_EQ(LastError(), c.why);
        EXPECT_TRUE(ui_.prompts.empty());
    }
    // CheckCadesSignature never returns "": a report with Valid false and the reason.
    struct CheckCase {
        const char* name;
        std::vector<std::string> args;
        const char* why;
    } checks[] = {
        {"not Base64", {not_signed, "", "", ""}, "Данные не являются подписанным сообщением"},
        {"empty", {"", "", "", ""}, "Данные не являются подписанным сообщением"},
        {"content and digest",
         {good, B64("x"), digest, kStreebog256},
         "Следует передать либо данные, либо их хэш-значение"},
        {"digest without algorithm", {good, "", digest, ""}, "Не указан алгоритм хэширования"},
        {"digest too long",
         {good, "", B64(std::string(33, 'a')), kStreebog256},
         "Длина хэш-значения не соответствует алгоритму хэширования"},
        {"detached, nothing given",
         {good, "", "", ""},
         "Подпись отсоединённая: не переданы подписанные данные или их хэш-значение"},
    };
    for (const CheckCase& c : checks) {
        SCOPED_TRACE(c.name);
        const std::string report = Check(c.args[0], c.args[1], c.args[2], c.args[3]);
        EXPECT_EQ(Tag(report, "Valid"), "false") << report;
        EXPECT_EQ(Tag(report, "Error"), c.why);
        EXPECT_TRUE(Signers(report).empty());
        EXPECT_EQ(report.substr(report.size() - 7), "</root>");
        EXPECT_EQ(LastError(), c.why);
    }
    ExpectNoBoxes();
}

TEST_F(CadesTest, CheckReadsOpensslSignaturesAndFindsTampering) {
    const std::string cert = peer_.MakeSelfSigned2012("peer", 256, "A", "/CN=Peer Signer/C=RU");
    ASSERT_FALSE(cert.empty());
    const std::string data = Pattern(900, 12);
    const std::string in = Path("peer.bin");
    WriteFile(in, data);
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool detached;
        const char* type;
        const char* binding;
    } cases[] = {
        {"-cades attached", {"-nodetach", "-cades"}, false, "CAdES-BES", "valid"},
        {"-cades detached", {"-cades"}, true, "CAdES-BES", "valid"},
        {"plain CMS with attributes", {"-nodetach"}, false, "CMS", "absent"},
        {"plain CMS without attributes", {"-nodetach", "-noattr"}, false, "CMS", "absent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"cms",
                                         "-sign",
                                         "-binary",
                                         "-md",
                                         "md_gost12_256",
                                         "-signer",
                                         peer_.dir() + "/peer.pem",
                                         "-inkey",
                                         peer_.dir() + "/peer.key",
                                         "-in",
                                         in,
                                         "-outform",
                                         "DER",
                                         "-out",
                                         Path("peer.der")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CommandResult r = peer_.Openssl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string der = ReadFile(Path("peer.der"));
        const std::string report = c.detached ? Check(B64(der), B64(data)) : Check(B64(der));
        EXPECT_EQ(Tag(report, "Valid"), "true") << report;
        EXPECT_EQ(Tag(report, "Content"), c.detached ? "" : B64(data));
        const std::vector<std::string> signers = Signers(report);
        ASSERT_EQ(signers.size(), 1u);
        EXPECT_EQ(Tag(signers[0], "Type"), c.type);
        EXPECT_EQ(Tag(signers[0], "SigningCertificate"), c.binding);
        EXPECT_EQ(Tag(signers[0], "SignerCert"), B64(cert));
        if (std::string(c.name) == "plain CMS without attributes") {
            EXPECT_EQ(Tag(signers[0], "SigningTime"), "");
        } else {
            ExpectRecentIsoTime(Tag(signers[0], "SigningTime"));
        }
        if (c.detached) continue;

        // A content byte changed, and a signature byte changed: the signer fails, why is said.
        std::string content = der, signature = der;
        content[der.find(data) + 450] ^= 0x01;
        signature[der.size() - 5] ^= 0x01;  // the SignerInfo's signature ends the message
        for (const std::string& bad : {content, signature}) {
            const std::string tampered = Check(B64(bad));
            EXPECT_EQ(Tag(tampered, "Valid"), "false") << tampered;
            EXPECT_EQ(Tag(tampered, "Content"), "");
            ASSERT_EQ(Signers(tampered).size(), 1u);
            EXPECT_EQ(Tag(Signers(tampered)[0], "Valid"), "false");
            EXPECT_NE(Tag(Signers(tampered)[0], "Error"), "");
            EXPECT_EQ(LastError(), "Подпись 1: " + Tag(Signers(tampered)[0], "Error"));
        }
        // With signed attributes the content is caught by its messageDigest; without, by the
        // signature itself.
        EXPECT_EQ(
            Tag(Signers(Check(B64(content)))[0], "Error"),
            c.extra.back() == "-noattr" ? "Подпись неверна" : "Данные не соответствуют подписи");
    }
    // A signer whose certificate the message does not carry (nor MY): named, not verified.
    std::vector<std::string> nocerts = {"cms",      "-sign",
                                        "-binary",  "-nodetach",
                                        "-cades",   "-nocerts",
                                        "-md",      "md_gost12_256",
                                        "-signer",  peer_.dir() + "/peer.pem",
                                        "-inkey",   peer_.dir() + "/peer.key",
                                        "-in",      in,
                                        "-outform", "DER",
                                        "-out",     Path("nocerts.der")};
    ASSERT_EQ(peer_.Openssl(nocerts).status, 0);
    const std::string missing = Check(B64(ReadFile(Path("nocerts.der"))));
    EXPECT_EQ(Tag(missing, "Valid"), "false") << missing;
    ASSERT_EQ(Signers(missing).size(), 1u);
    EXPECT_EQ(Tag(Signers(missing)[0], "SignerCert"), "");
    EXPECT_EQ(Tag(Signers(missing)[0], "Error"), "Не найден сертификат подписчика");

    // Co-signed by the control, an OpenSSL CAdES message stays valid for both signers.
    std::vector<std::string> args = {"cms",
                                     "-sign",
                                     "-binary",
                                     "-nodetach",
                                     "-cades",
                                     "-md",
                                     "md_gost12_256",
                                     "-signer",
                                     peer_.dir() + "/peer.pem",
                                     "-inkey",
                                     peer_.dir() + "/peer.key",
                                     "-in",
                                     in,
                                     "-outform",
                                     "DER",
                                     "-out",
                                     Path("peer.der")};
    ASSERT_EQ(peer_.Openssl(args).status, 0);
    const std::string both = CoSignCades(B64(ReadFile(Path("peer.der"))), "", s512_.thumb);
    ASSERT_FALSE(both.empty()) << LastError();
    std::string got;
    EXPECT_TRUE(OpensslVerify(FromBase64(both), "", &got));
    const std::string report = Check(both);
    EXPECT_EQ(Tag(report, "Valid"), "true") << report;
    EXPECT_EQ(Signers(report).size(), 2u);
    ExpectNoBoxes();
}

}  // namespace
}  // namespace morvell::test
