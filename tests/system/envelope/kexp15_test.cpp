// DecryptMessage of OpenSSL's GOST R 34.12-2015 envelopes (KExp15 key transport, Kuznyechik or
// Magma in CTR-ACPKM, with and without OMAC) through IDispatch on the control: recipients with
// 2012 keys made by OpenSSL, imported into containers and put in MY with `morvell store import`.
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <objbase.h>
#include <platform_host.h>

#include "control_fixture.h"
#include "script_host.h"
#include "test_support.h"

namespace morvell::test {
namespace {

std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }

std::string Pattern(size_t n) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = char(i * 29 + (i >> 10));
    return b;
}

// Tlv: a DER element; an OCTET STRING that holds one SEQUENCE (the key transport) is opened.
struct Tlv {
    unsigned char tag = 0;
    std::string value;  // primitive contents
    std::vector<Tlv> kids;
    bool opened = false;
};

bool ParseTlv(const std::string& d, size_t* at, size_t end, Tlv* t, int depth = 0) {
    if (depth > 16 || end - *at < 2) return false;
    t->tag = static_cast<unsigned char>(d[*at]);
    size_t len = static_cast<unsigned char>(d[*at + 1]), head = 2;
    if (len & 0x80) {
        const size_t k = len & 0x7f;
        if (k == 0 || k > 3 || end - *at < 2 + k) return false;
        len = 0;
        for (size_t i = 0; i < k; ++i) len = len << 8 | static_cast<unsigned char>(d[*at + 2 + i]);
        head += k;
    }
    if (end - *at - head < len) return false;
    const size_t start = *at + head, stop = start + len;
    *at = stop;
    const bool inner = t->tag == 0x04 && len > 64 && d[start] == 0x30;
    if (!(t->tag & 0x20) && !inner) {
        t->value = d.substr(start, len);
        return true;
    }
    t->opened = inner;
    for (size_t p = start; p < stop;) {
        t->kids.emplace_back();
        if (!ParseTlv(d, &p, stop, &t->kids.back(), depth + 1)) return false;
    }
    return true;
}

std::string EncodeTlv(const Tlv& t) {
    std::string contents = t.value;
    for (const Tlv& k : t.kids) contents += EncodeTlv(k);
    std::string out(1, char(t.tag)), be;
    for (size_t v = contents.size(); v; v >>= 8) be.insert(be.begin(), char(v & 0xff));
    if (contents.size() < 0x80)
        out += char(contents.size());
    else
        out += char(0x80 | be.size()) + be;
    return out + contents;
}

Tlv& At(Tlv& root, std::initializer_list<size_t> path) {
    Tlv* t = &root;
    for (size_t i : path) {
        if (i >= t->kids.size()) {
            ADD_FAILURE() << "no element " << i;
            return root;
        }
        t = &t->kids[i];
    }
    return *t;
}

// Paths in the ContentInfo: the KExp15 transport's parts, the content's ukm, the
// EnvelopedData's fields (its last, [1], holds the -omac forms' MAC).
#define TRANSPORT 1, 0, 1, 0, 3, 0
#define ENVELOPED 1, 0

struct Form {
    const char* option;
    bool omac;
};
const Form kForms[] = {
    {"-kuznyechik-ctr-acpkm", false},
    {"-kuznyechik-ctr-acpkm-omac", true},
    {"-magma-ctr-acpkm", false},
    {"-magma-ctr-acpkm-omac", true},
};

class Kexp15DecryptTest : public ControlFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.available()) << "OpenSSL with the GOST engine is needed";
        ControlFixture::SetUp();
    }

    std::string Path(const std::string& name) const { return peer_.dir() + "/" + name; }

    // Recipient: OpenSSL's key on `paramset`, its key in container `name` and its certificate
    // in MY bound to it.
    void Recipient(const std::string& name, int bits, const std::string& paramset) {
        ASSERT_FALSE(peer_
                         .MakeSelfSigned2012(name, bits, paramset,
                                             "/CN=Holder " + name + "/O=Morvell Test/C=RU")
                         .empty());
        std::string pkcs8 = peer_.PrivateKeyDer(name);
        const bool imported = ImportKeyPair2012(Wide(name), pkcs8);
        SecureZeroMemory(pkcs8.data(), pkcs8.size());
        ASSERT_TRUE(imported) << name;
        CommandResult r = test::Run(
            {MorvellBinary(), "store", "import", "MY", Path(name + ".der"), "--container", name},
            {{"MORVELL_HOME", profile_.dir()}});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string TheirEnvelope(const std::string& data, const std::string& to, const char* option) {
        WriteFile(Path("plain.bin"), data);
        CommandResult r =
            peer_.Openssl({"cms", "-encrypt", "-binary", option, "-in", Path("plain.bin"),
                           "-outform", "DER", "-out", Path("env.der"), Path(to + ".pem")});
        EXPECT_EQ(r.status, 0) << r.err;
        return ReadFile(Path("env.der"));
    }
    // Decrypt: DecryptMessage's text for the envelope's DER.
    std::u16string Decrypt(const std::string& der) {
        CallOutcome out =
            host_->Call(u"DecryptMessage", {CallArg::String(Wide(OpensslBase64Lines(der)))});
        EXPECT_EQ(out.hr, S_OK) << HResultName(out.hr);
        EXPECT_EQ(out.type, VT_BSTR);
        return out.text;
    }

    GostPeer peer_;
};

// Each form for a CryptoPro-A and a TC26-256-A key and a TC26-512-A one, at 1 byte, 1000 and
// 300,000 (more than one Kuznyechik section of 256 KiB, many Magma ones of 8 KiB): the control
// gives back the very bytes OpenSSL encrypted.
TEST_F(Kexp15DecryptTest, EveryFormOpensByteForByte) {
    Recipient("cpa", 256, "A");
    Recipient("tca", 256, "TCA");
    Recipient("tc512", 512, "A");
    for (const Form& f : kForms) {
        for (const char* who : {"cpa", "tca", "tc512"}) {
            for (size_t size : {size_t(1), size_t(1000), size_t(300000)}) {
                SCOPED_TRACE(std::string(f.option) + " " + who + " " + std::to_string(size));
                const std::string data = Pattern(size);
                const std::string env = TheirEnvelope(data, who, f.option);
                ASSERT_FALSE(env.empty());
                EXPECT_TRUE(ReferenceBase64Decode(Decrypt(env)) == data);
            }
        }
    }
    EXPECT_TRUE(ui_.boxes.empty());
}

// A damaged envelope gives the control's failure result, an empty text, and nothing of the
// content: above all when the -omac forms' MAC does not hold or is missing, although the
// whole content has been decrypted before the MAC is reached.
TEST_F(Kexp15DecryptTest, DamagedEnvelopesGiveNothing) {
    Recipient("holder", 256, "TCA");
    const std::string data = Pattern(5000);
    struct Case {
        const char* what;
        bool omac_only;
        void (*alter)(Tlv& env);
    };
    const Case cases[] = {
        {"MAC altered", true,
         [](Tlv& n) {
             At(n, {ENVELOPED, 3, 0, 1, 0}).value[0] ^= 1;
         }},
        {"MAC missing", true, [](Tlv& n) { At(n, {ENVELOPED}).kids.pop_back(); }},
        {"ciphertext altered", true,
         [](Tlv& n) {
             At(n, {ENVELOPED, 2, 2}).value[4321] ^= 0x20;
         }},
        {"psexp altered", false,
         [](Tlv& n) {
             At(n, {TRANSPORT, 0}).value[9] ^= 4;
         }},
        {"transport ukm cut short", false,
         [](Tlv& n) {
             At(n, {TRANSPORT, 2}).value.pop_back();
         }},
        {"content ukm cut short", false,
         [](Tlv& n) {
             At(n, {ENVELOPED, 2, 1, 1, 0}).value.pop_back();
         }},
    };
    for (const Form& f : kForms) {
        const std::string good = TheirEnvelope(data, "holder", f.option);
        ASSERT_TRUE(ReferenceBase64Decode(Decrypt(good)) == data) << f.option;
        for (const Case& c : cases) {
            if (c.omac_only && !f.omac) continue;
            SCOPED_TRACE(std::string(f.option) + ": " + c.what);
            Tlv n;
            size_t at = 0;
            ASSERT_TRUE(ParseTlv(good, &at, good.size(), &n) && at == good.size());
            c.alter(n);
            const std::string bad = EncodeTlv(n);
            ASSERT_NE(bad, good);
            EXPECT_EQ(Decrypt(bad), u"");
        }
    }
    EXPECT_TRUE(ui_.boxes.empty());
}

}  // namespace
}  // namespace morvell::test
