// `morvell store import MY CERT --key KEYFILE --container NAME`: key pairs made by OpenSSL's
// GOST engine, as PKCS#8 and PKCS#12, put into new containers — and nothing left behind when
// the key cannot be taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace morvell::test {
namespace {

// Tlv: one DER element with a definite length.
std::string Tlv(uint8_t tag, const std::string& content) {
    std::string out(1, char(tag));
    const size_t n = content.size();
    if (n < 0x80) {
        out += char(n);
    } else if (n < 0x100) {
        out += "\x81";
        out += char(n);
    } else {
        out += "\x82";
        out += char(n >> 8);
        out += char(n & 0xFF);
    }
    return out + content;
}

// HeaderSize: the tag and length bytes of the DER element at the start of der.
size_t HeaderSize(const std::string& der) {
    const uint8_t len = uint8_t(der[1]);
    return len < 0x80 ? 2 : 2 + (len & 0x7F);
}

class KeyImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.available());
        ASSERT_EQ(Morvell({"setup"}).status, 0);
        WriteFile(Path("pw"), "secret\n");
        WriteFile(Path("wrong-pw"), "Secret\n");
    }
    CommandResult Morvell(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), MorvellBinary());
        return test::Run(args, {{"MORVELL_HOME", profile_.dir()}}, input);
    }
    std::string Path(const std::string& name) const { return peer_.dir() + "/" + name; }
    CommandResult Openssl(const std::vector<std::string>& args) { return peer_.Openssl(args); }
    std::string Thumbprint(const std::string& der) {
        return peer_.Openssl({"sha1", "-r"}, der).out.substr(0, 40);
    }
    // Pair: a key of the engine's algorithm and set in <name>.key (PEM PKCS#8) and a
    // self-signed certificate in <name>.der / <name>.pem; the certificate's DER.
    std::string Pair(const std::string& name, const std::string& algorithm,
                     const std::string& paramset) {
        if (algorithm == "gost2001") {
            std::string der = peer_.MakeSelfSigned(name, paramset, "/CN=" + name);
            if (!der.empty()) WriteFile(Path(name + ".pem"), der);  // DER is read there too
            return der;
        }
        return peer_.MakeSelfSigned2012(name, algorithm == "gost2012_512" ? 512 : 256, paramset,
                                        "/CN=" + name);
    }
    // Pkcs12: <name>.key and its certificate as a PKCS#12 protected by `password`, with
    // OpenSSL's extra options (-keypbe, -certpbe, -macalg, -nomac …).
    std::string Pkcs12(const std::string& name, const std::vector<std::string>& options,
                       const std::string& file, const std::string& password = "secret") {
        // -in wants PEM.
        const std::string crt = Path(name + ".crt");
        Openssl({"x509", "-inform", "DER", "-in", Path(name + ".der"), "-out", crt});
        std::vector<std::string> args = {"pkcs12", "-export", "-inkey",   Path(name + ".key"),
                                         "-in",    crt,       "-passout", "pass:" + password,
                                         "-out",   Path(file)};
        args.insert(args.end(), options.begin(), options.end());
        CommandResult r = Openssl(args);
        EXPECT_EQ(r.status, 0) << file << ": " << r.err;
        return Path(file);
    }
    std::string Containers() { return Morvell({"container", "list"}).out; }
    // Signs: the control signs with the certificate's key and OpenSSL verifies it.
    void ExpectSigns(const std::string& thumb, const std::string& what) {
        CommandResult sign = Morvell({"call", "SignUTF8TextMsg", "SGVsbG8=", thumb, "--bool", "0"});
        ASSERT_EQ(sign.status, 0) << what << ": " << sign.err;
        WriteFile(Path("signed.der"), ReferenceBase64Decode(sign.out));
        CommandResult verify = Openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in",
                                        Path("signed.der"), "-noverify"});
        EXPECT_EQ(verify.status, 0) << what << ": " << verify.err;
        EXPECT_EQ(verify.out, "Hello") << what;
    }

    TestProfile profile_{false};
    GostPeer peer_;
};

// Every set the provider takes, each key both as OpenSSL writes it and in the older
// encodings of the secret; every protection of a PKCS#12 or encrypted PKCS#8 that OpenSSL
// makes with the engine. The key goes in, matches, and signs what OpenSSL verifies.
TEST_F(KeyImportTest, KeysOfEverySetAndFormGoIntoANewContainerAndSign) {
    struct Case {
        const char* algorithm;
        const char* paramset;
        const char* form;  // pem, der, nested, integer, p8-kuznyechik, p12-…
        const char* keyspec;
    };
    const std::vector<Case> cases = {
        {"gost2001", "A", "pem", "1"},
        {"gost2001", "XA", "der", "1"},
        {"gost2001", "XA", "integer", "2"},
        {"gost2012_256", "A", "nested", "1"},
        {"gost2012_256", "XA", "pem", "2"},
        {"gost2012_256", "TCA", "der", "1"},
        {"gost2012_256", "TCB", "p12-default", "1"},
        {"gost2012_256", "TCC", "integer", "1"},
        {"gost2012_256", "TCD", "p12-gost89", "1"},
        {"gost2012_512", "A", "p12-kuznyechik", "1"},
        {"gost2012_512", "B", "p12-magma", "1"},
        {"gost2012_512", "C", "p8-kuznyechik", "1"},
        {"gost2012_512", "A", "nested", "2"},
        {"gost2001", "A", "p12-gost89", "1"},
        {"gost2001", "XA", "p12-nomac", "1"},
        {"gost2001", "XA", "p12-gost94", "1"},
        {"gost2012_256", "A", "p8-gost89", "1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = std::string("k") + std::to_string(n++);
        const std::string what = std::string(c.algorithm) + " " + c.paramset + " " + c.form;
        const std::string cert = Pair(name, c.algorithm, c.paramset);
        ASSERT_FALSE(cert.empty()) << what;
        const std::string form = c.form;
        std::string key = Path(name + ".key");
        std::vector<std::string> extra;
        if (form == "der" || form == "nested" || form == "integer") {
            std::string der = peer_.PrivateKeyDer(name);
            ASSERT_FALSE(der.empty()) << what;
            if (form != "der") {
                const size_t half = std::string(c.algorithm) == "gost2012_512" ? 64 : 32;
                const std::string body = der.substr(HeaderSize(der));
                ASSERT_EQ(uint8_t(body[body.size() - half - 2]), 0x04) << what;
                const std::string secret = body.substr(body.size() - half);
                std::string inner;
                if (form == "nested") {
                    inner = Tlv(0x04, secret);
                } else {
                    std::string be(secret.rbegin(), secret.rend());
                    while (be.size() > 1 && be[0] == 0) be.erase(0, 1);
                    if (uint8_t(be[0]) & 0x80) be.insert(0, 1, '\0');
                    inner = Tlv(0x02, be);
                }
                der = Tlv(0x30, body.substr(0, body.size() - half - 2) + Tlv(0x04, inner));
            }
            key = Path(name + ".p8.der");
            WriteFile(key, der);
        } else if (form.rfind("p8-", 0) == 0) {
            // Kuznyechik with the PRF TC26 recommends, HMAC-Streebog-512 (OpenSSL's pkcs12
            // gives it HMAC-SHA256).
            std::vector<std::string> args = {
                "pkcs8",    "-topk8",      "-in",  key,
                "-passout", "pass:secret", "-out", Path(name + ".p8.pem"),
                "-v2"};
            if (form == "p8-kuznyechik")
                args.insert(args.end(),
                            {"kuznyechik-ctr-acpkm", "-v2prf", "id-tc26-hmac-gost-3411-2012-512"});
            else
                args.push_back("gost89");
            ASSERT_EQ(Openssl(args).status, 0) << what;
            key = Path(name + ".p8.pem");
            extra = {"--password-file", Path("pw")};
        } else if (form.rfind("p12-", 0) == 0) {
            std::vector<std::string> options;
            if (form == "p12-gost89")
                options = {"-keypbe", "gost89", "-certpbe", "gost89", "-macalg", "md_gost12_512"};
            else if (form == "p12-kuznyechik")
                options = {"-keypbe", "kuznyechik-ctr-acpkm", "-certpbe", "kuznyechik-ctr-acpkm",
                           "-macalg", "md_gost12_512"};
            else if (form == "p12-magma")
                options = {"-keypbe",         "magma-ctr-acpkm", "-certpbe",
                           "magma-ctr-acpkm", "-macalg",         "md_gost12_256"};
            else if (form == "p12-gost94")
                options = {"-keypbe", "gost89", "-certpbe", "gost89", "-macalg", "md_gost94"};
            else if (form == "p12-nomac")
                options = {"-keypbe", "gost89", "-certpbe", "gost89", "-nomac"};
            key = Pkcs12(name, options, name + ".p12");
            extra = {"--password-file", Path("pw")};
        }
        std::vector<std::string> args = {"store",     "import", "MY",          Path(name + ".pem"),
                                         "--key",     key,      "--container", "c-" + name,
                                         "--keyspec", c.keyspec};
        args.insert(args.end(), extra.begin(), extra.end());
        CommandResult imported = Morvell(args);
        ASSERT_EQ(imported.status, 0) << what << ": " << imported.err;
        const std::string thumb = Thumbprint(cert);
        EXPECT_EQ(imported.out, thumb + "\n") << what;
        EXPECT_NE(Containers().find("c-" + name + "\tno PIN\n"), std::string::npos) << what;
        ExpectSigns(thumb, what);
    }
}

// Every refusal exits 1 with the reason in words, and leaves no container and no certificate.
TEST_F(KeyImportTest, RefusedKeysLeaveNothingBehind) {
    ASSERT_FALSE(Pair("user", "gost2012_256", "A").empty());
    ASSERT_FALSE(Pair("other", "gost2012_256", "A").empty());
    ASSERT_FALSE(Pair("oldset", "gost2001", "B").empty());
    const std::string p12 =
        Pkcs12("user", {"-keypbe", "gost89", "-certpbe", "gost89", "-macalg", "md_gost12_512"},
               "user.p12");
    const std::string nomac = Pkcs12(
        "user", {"-keypbe", "kuznyechik-ctr-acpkm", "-certpbe", "kuznyechik-ctr-acpkm", "-nomac"},
        "nomac.p12");
    ASSERT_EQ(Openssl({"pkcs8", "-topk8", "-in", Path("user.key"), "-v2", "gost89", "-passout",
                       "pass:secret", "-out", Path("user.p8")})
                  .status,
              0);
    ASSERT_EQ(Openssl({"genpkey", "-algorithm", "ed25519", "-out", Path("ed.key")}).status, 0);
    std::string bytes = ReadFile(p12);
    // A byte of the shrouded key bag's ciphertext: the MAC no longer holds.
    std::string damaged = bytes;
    damaged[damaged.size() / 2] ^= 0x01;
    WriteFile(Path("damaged.p12"), damaged);
    WriteFile(Path("truncated.p12"), bytes.substr(0, bytes.size() - 20));
    // A PKCS#8 whose secret is 31 bytes: no key of any size.
    std::string der = peer_.PrivateKeyDer("user");
    std::string body = der.substr(HeaderSize(der));
    WriteFile(Path("short.der"), Tlv(0x30, body.substr(0, body.size() - 34) +
                                               Tlv(0x04, body.substr(body.size() - 31))));
    WriteFile(Path("empty-pw"), "");

    struct Case {
        const char* what;
        std::string cert;
        std::string key;
        std::vector<std::string> extra;
        std::string input;
        const char* message;
    };
    const std::string pw = Path("pw"), wrong = Path("wrong-pw");
    const std::vector<Case> cases = {
        {"wrong password, MAC",
         "user.pem",
         p12,
         {"--password-file", wrong},
         "",
         "the password is wrong, or the file is damaged (its MAC does not hold)"},
        {"wrong password, no MAC",
         "user.pem",
         nomac,
         {"--password-file", wrong},
         "",
         "the password is wrong, or the file is damaged"},
        {"wrong password, PKCS#8",
         "user.pem",
         Path("user.p8"),
         {"--password-file", wrong},
         "",
         "the password is wrong, or the file is damaged"},
        {"empty password",
         "user.pem",
         p12,
         {"--password-file", Path("empty-pw")},
         "",
         "the password is wrong"},
        {"no password given",
         "user.pem",
         p12,
         {},
         "",
         "is protected by a password and none was given"},
        {"no password file",
         "user.pem",
         p12,
         {"--password-file", Path("nosuch")},
         "",
         "cannot read the password file"},
        {"another certificate's key",
         "other.pem",
         Path("user.key"),
         {},
         "",
         "is not the certificate's: its public key differs"},
        {"another certificate's PKCS#12",
         "other.pem",
         p12,
         {"--password-file", pw},
         "",
         "is not the certificate's"},
        {"damaged",
         "user.pem",
         Path("damaged.p12"),
         {"--password-file", pw},
         "",
         "the file is damaged"},
        {"truncated",
         "user.pem",
         Path("truncated.p12"),
         {"--password-file", pw},
         "",
         "holds no private key this command reads"},
        {"a certificate for a key",
         "user.pem",
         Path("user.der"),
         {},
         "",
         "holds no private key this command reads"},
        {"secret of no size",
         "user.pem",
         Path("short.der"),
         {},
         "",
         "it is not a PKCS#8 private key"},
        {"not GOST",
         "user.pem",
         Path("ed.key"),
         {},
         "",
         "is not a GOST R 34.10-2001 or 34.10-2012 key"},
        {"2001 set not taken",
         "oldset.pem",
         Path("oldset.key"),
         {},
         "",
         "parameter set 1.2.643.2.2.35.2 is not one the provider takes"},
        {"no key file", "user.pem", Path("nosuch.key"), {}, "", "cannot read"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"store", "import", "MY",          Path(c.cert),
                                         "--key", c.key,    "--container", "refused"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CommandResult r = Morvell(args, c.input);
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(Containers().find("refused"), std::string::npos) << c.what;
        EXPECT_EQ(Morvell({"store", "list", "MY"}).out, "") << c.what;
    }
    // A container of that name already there is kept as it was, and its name refused.
    ASSERT_EQ(Morvell({"store", "import", "MY", Path("other.pem"), "--key", Path("other.key"),
                       "--container", "taken"})
                  .status,
              0);
    CommandResult taken = Morvell({"store", "import", "MY", Path("user.pem"), "--key",
                                   Path("user.key"), "--container", "taken"});
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.err.find("key container taken exists already"), std::string::npos) << taken.err;
    EXPECT_NE(Containers().find("taken\tno PIN\n"), std::string::npos);
    ExpectSigns(Thumbprint(ReadFile(Path("other.der"))), "the kept container");
    EXPECT_EQ(Morvell({"store", "list", "MY"}).out.find(Thumbprint(ReadFile(Path("user.der")))),
              std::string::npos);

    // Usage: --key wants the new container's name; the password and PIN files want --key.
    EXPECT_EQ(Morvell({"store", "import", "MY", Path("user.pem"), "--key", p12}).status, 2);
    EXPECT_EQ(Morvell({"store", "import", "MY", Path("user.pem"), "--container", "x",
                       "--password-file", pw})
                  .status,
              2);
    EXPECT_EQ(Morvell({"store", "import", "MY", Path("user.pem"), "--key", p12, "--container", "x",
                       "--keyspec", "3"})
                  .status,
              2);
}

// The password comes from stdin when there is no terminal; the PIN file gives the new
// container its PIN (an empty first line: none).
TEST_F(KeyImportTest, PasswordFromStdinAndPinFromAFile) {
    ASSERT_FALSE(Pair("user", "gost2012_256", "TCA").empty());
    // OpenSSL's default protection, whose MAC key is derived from the password as UTF-16.
    const std::string p12 = Pkcs12("user", {}, "user.p12", "пароль €𝄞");
    WriteFile(Path("pin"), "4321\nignored\n");
    WriteFile(Path("no-pin"), "\n");
    CommandResult pinned = Morvell({"store", "import", "MY", Path("user.pem"), "--key", p12,
                                    "--container", "pinned", "--pin-file", Path("pin")},
                                   "пароль €𝄞\n");
    ASSERT_EQ(pinned.status, 0) << pinned.err;
    // The same password but for its last character, on stdin: refused by the MAC.
    CommandResult wrong =
        Morvell({"store", "import", "MY", Path("user.pem"), "--key", p12, "--container", "wrong"},
                "пароль €𝄟\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("its MAC does not hold"), std::string::npos) << wrong.err;
    EXPECT_NE(Containers().find("pinned\tprotected\n"), std::string::npos) << Containers();
    // The PIN is the file's first line: it unlocks the container, "ignored" would not.
    EXPECT_EQ(Morvell({"container", "unlock", "pinned"}, "ignored\n").status, 1);
    CommandResult unlock = Morvell({"container", "passwd", "pinned"}, "4321\n\n\n");
    EXPECT_EQ(unlock.status, 0) << unlock.err;
    EXPECT_NE(Containers().find("pinned\tno PIN\n"), std::string::npos) << Containers();

    CommandResult plain = Morvell({"store", "import", "MY", Path("user.pem"), "--key", p12,
                                   "--container", "plain", "--pin-file", Path("no-pin")},
                                  "пароль €𝄞\r\n");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(Containers().find("plain\tno PIN\n"), std::string::npos) << Containers();
    ExpectSigns(Thumbprint(ReadFile(Path("user.der"))), "plain");
    // Nothing of the password or the PIN reaches the output.
    for (const CommandResult* r : {&pinned, &plain}) {
        EXPECT_EQ(r->err.find("пароль"), std::string::npos) << r->err;
        EXPECT_EQ(r->err.find("4321"), std::string::npos) << r->err;
    }
}

}  // namespace
}  // namespace morvell::test
