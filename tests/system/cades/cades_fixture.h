// cades_fixture.h — the CAdES tests' fixture: a throw-away profile with the test CA and three
// signers (2012-256, 2012-512, 2001), the control, the recording UI, OpenSSL as the peer, and
// small readers of what the control returns.
#pragma once

#include <gtest/gtest.h>
#include <wincrypt.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <objbase.h>
#include <platform_host.h>

#include "control_fixture.h"
#include "script_host.h"
#include "test_support.h"

namespace morvell::test {

inline constexpr char kGost94[] = "1.2.643.2.2.9";
inline constexpr char kStreebog256[] = "1.2.643.7.1.1.2.2";
inline constexpr char kStreebog512[] = "1.2.643.7.1.1.2.3";

inline std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }
inline std::string Utf8(const std::u16string& s) { return platform::Utf8FromWide(s); }
inline CallArg S(const std::string& s) { return CallArg::String(Wide(s)); }

inline std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return s;
}

// B64: the control's layout (76-character lines joined by CR LF, a final CR LF after a
// multiple of 57 bytes), made without the control.
inline std::string B64(const std::string& bytes) {
    const std::string one = ReferenceBase64Encode(bytes);
    std::string out;
    for (size_t i = 0; i < one.size(); i += 76) {
        if (i) out += "\r\n";
        out += one.substr(i, 76);
    }
    if (!bytes.empty() && bytes.size() % 57 == 0) out += "\r\n";
    return out;
}
inline std::string FromBase64(const std::string& text) { return ReferenceBase64Decode(text); }

// Tag: the text of the first <name>…</name> in `xml` ("" when there is none).
inline std::string Tag(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    const size_t at = xml.find(open);
    if (at == std::string::npos) return "";
    const size_t end = xml.find(close, at);
    if (end == std::string::npos) return "";
    return xml.substr(at + open.size(), end - at - open.size());
}

// Signers: each <Signer> block of a CadesRes report, in order.
inline std::vector<std::string> Signers(const std::string& report) {
    std::vector<std::string> out;
    for (size_t at = report.find("<Signer>"); at != std::string::npos;
         at = report.find("<Signer>", at + 1)) {
        const size_t end = report.find("</Signer>", at);
        if (end == std::string::npos) break;
        out.push_back(report.substr(at, end - at));
    }
    return out;
}

inline std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return out;
}

// SignatureValues: each signer's signature value, as the platform's own decoder reads them.
inline std::vector<std::string> SignatureValues(const std::string& der) {
    const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    std::vector<std::string> out;
    HCRYPTMSG msg = CryptMsgOpenToDecode(encoding, 0, 0, 0, nullptr, nullptr);
    if (!msg) return out;
    DWORD count = 0, size = sizeof count;
    if (CryptMsgUpdate(msg, (const BYTE*)der.data(), (DWORD)der.size(), TRUE) &&
        CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size)) {
        for (DWORD i = 0; i < count; ++i) {
            DWORD n = 0;
            CryptMsgGetParam(msg, CMSG_ENCRYPTED_DIGEST, i, nullptr, &n);
            std::string s(n, '\0');
            if (CryptMsgGetParam(msg, CMSG_ENCRYPTED_DIGEST, i, s.data(), &n)) s.resize(n);
            out.push_back(s);
        }
    }
    CryptMsgClose(msg);
    return out;
}

// An ISO 8601 UTC time of now (within ten minutes).
inline void ExpectRecentIsoTime(const std::string& text) {
    std::smatch m;
    static const std::regex form(
        "([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})Z");
    ASSERT_TRUE(std::regex_match(text, m, form)) << "not an ISO 8601 UTC time: " << text;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    const long long diff = (long long)timegm(&tm) - (long long)std::time(nullptr);
    EXPECT_LT(diff < 0 ? -diff : diff, 600) << text;
}

struct Signer {
    std::string name;
    std::string thumb;
    std::string der;
    const char* digest;  // the digest that fits its key
};

class CadesTest : public ControlFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.available()) << "OpenSSL with the GOST engine is needed";
        unsetenv("MORVELL_CODEPAGE");
        InitCa();
        if (HasFatalFailure()) return;
        ControlFixture::SetUp();
        if (HasFatalFailure()) return;
        s256_ = Enrol("gost2012-256", "s256", "CN=Signer 256,O=Morvell Test,C=RU", kStreebog256);
        s512_ = Enrol("gost2012-512", "s512", "CN=Signer 512,O=Morvell Test,C=RU", kStreebog512);
        s2001_ = Enrol("gost2001", "s2001", "CN=Signer 2001,O=Morvell Test,C=RU", kGost94);
        ASSERT_EQ(s256_.thumb.size(), 40u);
        ASSERT_EQ(s512_.thumb.size(), 40u);
        ASSERT_EQ(s2001_.thumb.size(), 40u);
    }
    void TearDown() override {
        ControlFixture::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(files_, ec);
    }

    Signer Enrol(const std::string& key, const std::string& container, const std::string& subject,
                 const char* digest) {
        const CaSigner made = ControlFixture::Enrol(key, container, subject);
        return Signer{key, made.thumb, made.der, digest};
    }

    // EnrolWithPin: a 2012 key made by GenerateRequest under `pin`, its certificate from the test
    // CA installed; its thumbprint.
    std::string EnrolWithPin(const std::string& pin) {
        ui_.QueuePin(pin);
        const std::string request = Text(
            u"GenerateRequest", {S(ReadFile(std::string(REQUEST_FIXTURES) + "/sample-2012.xml"))});
        EXPECT_FALSE(request.empty());
        WriteFile(Path("request.b64"), request);
        CommandResult issued = test::Run({MorvellBinary(), "ca", "issue", Path("request.b64")});
        EXPECT_EQ(issued.status, 0) << issued.err;
        CallOutcome installed = host_->Call(u"InstallCertToStore", {S(issued.out)});
        EXPECT_EQ(installed.flag, VARIANT_TRUE);
        ui_.boxes.clear();
        WriteFile(Path("pin.der"), FromBase64(issued.out));
        CommandResult print = peer_.Openssl(
            {"x509", "-inform", "DER", "-in", Path("pin.der"), "-noout", "-fingerprint", "-sha1"});
        std::string thumb;
        const size_t eq = print.out.find('=');
        for (size_t i = eq == std::string::npos ? print.out.size() : eq + 1; i < print.out.size();
             ++i)
            if (std::isxdigit((unsigned char)print.out[i]))
                thumb += (char)std::tolower((unsigned char)print.out[i]);
        return thumb;
    }

    std::string Text(const char16_t* method, std::vector<CallArg> args) {
        CallOutcome out = host_->Call(method, args);
        EXPECT_EQ(out.hr, S_OK) << HResultName(out.hr) << " " << Utf8(out.exception);
        EXPECT_EQ(out.type, VT_BSTR);
        return Utf8(out.text);
    }
    std::string SignCades(const std::string& b64, const std::string& thumb, bool detached,
                          const std::string& tsa = "") {
        return Text(u"SignCades", {S(b64), S(thumb), CallArg::Bool(detached), S(tsa)});
    }
    std::string SignHash(const std::string& hash, const std::string& alg, const std::string& thumb,
                         const std::string& tsa = "") {
        return Text(u"SignHash", {S(hash), S(alg), S(thumb), S(tsa)});
    }
    std::string CoSignCades(const std::string& sig, const std::string& message,
                            const std::string& thumb, const std::string& tsa = "") {
        return Text(u"CoSignCades", {S(sig), S(message), S(thumb), S(tsa)});
    }
    std::string CoSignHash(const std::string& sig, const std::string& hash, const std::string& alg,
                           const std::string& thumb, const std::string& tsa = "") {
        return Text(u"CoSignHash", {S(sig), S(hash), S(alg), S(thumb), S(tsa)});
    }
    std::string SignBatch(const std::string& items, const std::string& alg,
                          const std::string& thumb, bool detached, const std::string& tsa = "") {
        return Text(u"SignBatch", {S(items), S(alg), S(thumb), CallArg::Bool(detached), S(tsa)});
    }
    std::string Enhance(const std::string& sig, const std::string& tsa) {
        return Text(u"EnhanceSignature", {S(sig), S(tsa)});
    }
    std::string Check(const std::string& sig, const std::string& message = "",
                      const std::string& hash = "", const std::string& alg = "") {
        return Text(u"CheckCadesSignature", {S(sig), S(message), S(hash), S(alg)});
    }
    std::string LastError() { return Text(u"GetLastErrorMessage", {}); }

    // OpensslVerify: `openssl cms -verify` of a DER message (against `content`, a file, for a
    // detached one); the recovered data in *data.
    bool OpensslVerify(const std::string& der, const std::string& content, std::string* data) {
        const std::string in = Path("verify.der"), out = Path("verify.out");
        WriteFile(in, der);
        std::filesystem::remove(out);
        std::vector<std::string> args = {"cms", "-verify", "-binary", "-noverify", "-inform",
                                         "DER", "-in",     in,        "-out",      out};
        if (!content.empty()) {
            args.push_back("-content");
            args.push_back(content);
        }
        CommandResult r = peer_.Openssl(args);
        *data = ReadFile(out);
        if (r.status != 0) ADD_FAILURE() << r.err;
        return r.status == 0;
    }
    std::string Print(const std::string& der) {
        WriteFile(Path("print.der"), der);
        return peer_
            .Openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", Path("print.der")})
            .out;
    }
    // Digest: OpenSSL's digest of `data` with the algorithm of that OID.
    std::string Digest(const std::string& data, const std::string& oid) {
        WriteFile(Path("digest.in"), data);
        const char* md = oid == kStreebog512 ? "-md_gost12_512"
                         : oid == kGost94    ? "-md_gost94"
                                             : "-md_gost12_256";
        CommandResult r = peer_.Openssl({"dgst", md, "-binary", Path("digest.in")});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    void ExpectNoBoxes() {
        for (const RecordedBox& b : ui_.boxes) ADD_FAILURE() << "a message box: " << Utf8(b.text);
        ui_.boxes.clear();
    }

    // The files a test writes: beside the profile, never in it.
    std::string Path(const std::string& name) { return files_ + "/" + name; }

    std::string files_ = MakeTempDir("morvell-cades-files");
    GostPeer peer_;
    Signer s256_, s512_, s2001_;
};

}  // namespace morvell::test
