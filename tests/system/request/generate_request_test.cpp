// GenerateRequest through IDispatch on the control from Morvell.ocx: the request it returns
// (read here with a small DER walker of the test's own, verified and issued by OpenSSL with
// the GOST engine), the key container it leaves, and every failure path with its messages.
#include <gtest/gtest.h>
#include <wincrypt.h>
#include <winreg.h>

#include <cstring>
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

using Bytes = std::vector<uint8_t>;

std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }
std::string Utf8(const std::u16string& s) { return platform::Utf8FromWide(s); }

// ---- A DER walker of the test's own: tag, contents, and the element's bytes ---------------

struct Tlv {
    // One byte, so tag numbers are limited to the single-byte form, which is all that the
    // structures read here use.
    uint8_t tag = 0;
    // The value alone, without tag and length; nested elements are reached by passing this to
    // Children.
    Bytes contents;
    // The full encoding with tag and length bytes. The SET ordering check compares these, since
    // DER sorts by the whole encoding and not by the value.
    Bytes element;
};

// Reads one element at *pos and moves *pos past it. On failure neither *pos nor *out is changed,
// so the caller can compare *pos with the input size to tell a clean end from damaged data.
bool NextTlv(const Bytes& in, size_t* pos, Tlv* out) {
    size_t p = *pos;
    // An element needs at least a tag and a length byte. Reaching the end of the input also
    // returns false here, which is how the loop in Children normally stops.
    if (p + 2 > in.size()) return false;
    uint8_t tag = in[p++];
    size_t len = in[p++];
    // Long form of the length: the low seven bits give the number of length bytes that follow,
    // high byte first. For 82 01 2C, n is 2 and len becomes 1 << 8 | 0x2C = 300.
    if (len & 0x80) {
        size_t n = len & 0x7F;
        // A count of 0 is the indefinite form, which DER does not allow. The limit of three bytes
        // keeps len below 16 MiB, and the last test keeps the loop below from reading past the
        // input.
        if (n == 0 || n > 3 || p + n > in.size()) return false;
        len = 0;
        while (n--) len = len << 8 | in[p++];
    }
    // Must come before the copies below, which build iterators from p + len.
    if (p + len > in.size()) return false;
    out->tag = tag;
    out->contents.assign(in.begin() + p, in.begin() + p + len);
    // Starts at the old *pos, where the tag is, so *pos may move only after this copy.
    out->element.assign(in.begin() + *pos, in.begin() + p + len);
    *pos = p + len;
    return true;
}

// Splits the contents of a constructed element into its direct children. Empty contents give an
// empty list. Undecodable bytes fail the test through EXPECT_EQ but do not stop it: the elements
// read so far are returned, which is why Parse still checks the counts.
std::vector<Tlv> Children(const Bytes& contents) {
    std::vector<Tlv> out;
    size_t pos = 0;
    Tlv t;
    while (NextTlv(contents, &pos, &t)) out.push_back(t);
    EXPECT_EQ(pos, contents.size()) << "trailing bytes";
    return out;
}

// Turns the contents of an OBJECT IDENTIFIER into dotted text. The first byte packs two arcs as 40
// * first + second: 0x2A is 42 and gives 1.2, 0x55 is 85 and gives 2.5. This split holds while the
// second arc is below 40, as it is for the OIDs compared in these tests.
std::string OidText(const Bytes& c) {
    if (c.empty()) return "";
    std::string s = std::to_string(c[0] / 40) + "." + std::to_string(c[0] % 40);
    uint64_t arc = 0;
    for (size_t i = 1; i < c.size(); ++i) {
        // Later arcs are base 128, high group first, with the top bit set on every byte but the
        // last. 86 48 gives 6 << 7 | 0x48 = 840.
        arc = arc << 7 | (c[i] & 0x7F);
        if (!(c[i] & 0x80)) {
            s += "." + std::to_string(arc);
            arc = 0;
        }
    }
    return s;
}

// The decoder returns its bytes in a std::string; the copy gives them the unsigned element type
// that the walker and the comparisons use.
Bytes FromBase64(const std::u16string& text) {
    std::string bytes = ReferenceBase64Decode(text);
    return Bytes(bytes.begin(), bytes.end());
}

// ParsedRequest: what a CertificationRequest holds, as far as these tests look.
struct ParsedRequest {
    // Set as the last step of Parse. While it is false the other fields may be partly filled, so
    // tests check it before they look at them.
    bool ok = false;
    Bytes der, version;
    // The three subject vectors run in parallel: index i in each describes the same RDN, in the
    // order of the encoding.
    std::vector<std::string> subject_oids;
    std::vector<uint8_t> subject_tags;
    std::vector<Bytes> subject_values;
    std::string key_algorithm;
    // The BIT STRING without its leading count of unused bits, so that it compares directly with
    // the bytes ContainerKey returns.
    Bytes key_bits;
    // Parallel to the two vectors below, one entry for each attribute in encoded order.
    std::vector<std::string> attribute_oids;
    std::vector<Bytes> attribute_elements;
    // The single value of each attribute as a full element, its own tag and length included,
    // unlike subject_values, which hold contents only.
    std::vector<Bytes> attribute_values;
    std::string signature_algorithm;
    struct Extension {
        std::string oid;
        // Stays false when the extension carries no BOOLEAN, matching the default of the X.509
        // definition.
        bool critical = false;
        Bytes value;
    };
    std::vector<Extension> extensions;
    // Tells an extension attribute with an empty list from a request without that attribute; the
    // extensions vector is empty in both cases.
    bool has_extension_request = false;
};

// Walks the PKCS #10 structure from the outside in and returns early, with ok still false, when
// the layout differs from what is expected. It checks structure only; whether the signature is
// right is left to OpenSSL.
ParsedRequest Parse(const Bytes& der) {
    ParsedRequest r;
    r.der = der;
    size_t pos = 0;
    Tlv outer;
    // The input must be exactly one SEQUENCE; a byte after it makes pos differ from the size and
    // the parse fails.
    if (!NextTlv(der, &pos, &outer) || pos != der.size() || outer.tag != 0x30) return r;
    auto top = Children(outer.contents);
    // The three parts are the signed request information, the signature algorithm and the
    // signature.
    if (top.size() != 3) return r;
    auto info = Children(top[0].contents);
    // Version as INTEGER, subject, public key, and the attributes under the context tag [0],
    // encoded as 0xA0. The count is tested first, so the indexing after it stays in range.
    if (info.size() != 4 || info[0].tag != 0x02 || info[3].tag != 0xA0) return r;
    r.version = info[0].contents;
    for (const Tlv& rdn : Children(info[1].contents)) {
        auto atvs = Children(rdn.contents);
        // One attribute per RDN is required, which lets the subject be kept as flat parallel
        // vectors.
        if (atvs.size() != 1) return r;
        auto tv = Children(atvs[0].contents);
        if (tv.size() != 2) return r;
        r.subject_oids.push_back(OidText(tv[0].contents));
        r.subject_tags.push_back(tv[1].tag);
        r.subject_values.push_back(tv[1].contents);
    }
    auto spki = Children(info[2].contents);
    if (spki.size() != 2) return r;
    r.key_algorithm = OidText(Children(spki[0].contents)[0].contents);
    // The first content byte of a BIT STRING counts its unused bits and is not part of the key.
    r.key_bits = Bytes(spki[1].contents.begin() + 1, spki[1].contents.end());
    for (const Tlv& attr : Children(info[3].contents)) {
        auto parts = Children(attr.contents);
        if (parts.size() != 2) return r;
        auto values = Children(parts[1].contents);
        // An attribute holds a SET of values; exactly one is expected, so attribute_values keeps
        // one entry per attribute.
        if (values.size() != 1) return r;
        r.attribute_oids.push_back(OidText(parts[0].contents));
        r.attribute_elements.push_back(attr.element);
        r.attribute_values.push_back(values[0].element);
        // The value of this attribute is the list of requested extensions, so it is opened one
        // level further than the others.
        if (r.attribute_oids.back() == "1.3.6.1.4.1.311.2.1.14") {
            r.has_extension_request = true;
            for (const Tlv& ext : Children(values[0].contents)) {
                auto f = Children(ext.contents);
                ParsedRequest::Extension e;
                e.oid = OidText(f[0].contents);
                // An extension is an OID, an optional BOOLEAN and an OCTET STRING. Three children
                // mean that the BOOLEAN is present, and DER encodes true as the byte FF.
                e.critical = f.size() == 3 && f[1].tag == 0x01 && f[1].contents == Bytes{0xFF};
                // The OCTET STRING comes last with or without the BOOLEAN, so back() finds it in
                // both layouts. Its contents are themselves the DER encoding of the extension's
                // value.
                e.value = f.back().contents;
                r.extensions.push_back(e);
            }
        }
    }
    r.signature_algorithm = OidText(Children(top[1].contents)[0].contents);
    r.ok = true;
    return r;
}

// Returns the first match or null. The pointer leads into r.extensions, so r has to outlive it.
const ParsedRequest::Extension* FindExtension(const ParsedRequest& r, const std::string& oid) {
    for (const auto& e : r.extensions)
        if (e.oid == oid) return &e;
    return nullptr;
}

// ---- Descriptions --------------------------------------------------------------------------

std::string Sample() { return ReadFile(std::string(REQUEST_FIXTURES) + "/sample.xml"); }

// ALG_ID 1 makes the key exchange pair and 2 the signature pair, as the container checks in the
// tests show. It has to agree with the KeySpec in kSign, or the export of the public key fails.
const char kOpenKey[] = "<OpenKey><ALG_ID>1</ALG_ID><Flags>0</Flags></OpenKey>";
const char kSign[] = "<SignAlgorithm><OID>1.2.643.2.2.3</OID><KeySpec>1</KeySpec></SignAlgorithm>";
// The smallest subject that is accepted: a description without a common name is refused.
const char kCn[] = "<RDN oid=\"2.5.4.3\">Тест</RDN>";

// Builds a complete description in which each part can be replaced. The arguments are inserted as
// raw XML without escaping, so a test can pass several elements, malformed values or entity
// references. An empty sign or open_key leaves that element out altogether.
std::string Request(const std::string& container, const std::string& dn = kCn,
                    const std::string& extensions = "", const std::string& sign = kSign,
                    const std::string& open_key = kOpenKey) {
    return "<Request><ContainerName>" + container + "</ContainerName>" + open_key + "<DN>" + dn +
           "</DN><CertExtensions>" + extensions + "</CertExtensions>" + sign + "</Request>";
}

// The one box shown when the named container already exists.
const char16_t kContextMessage[] =
    u"Ошибка получения контекста криптопровайдера.\nПопробуйте выполнить генерацию через минуту.";

class GenerateRequestTest : public ControlFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.available()) << "OpenSSL with the GOST engine is needed";
        ControlFixture::SetUp();
    }

    // Generate: GenerateRequest with the description; the call itself must succeed and
    // give a string.
    std::u16string Generate(const std::string& xml) {
        // A refused description is still S_OK with a string result; the failure shows as empty
        // text. An HRESULT other than S_OK therefore always fails the test.
        CallOutcome out = host_->Call(u"GenerateRequest", {CallArg::String(Wide(xml))});
        EXPECT_EQ(out.hr, S_OK) << HResultName(out.hr);
        EXPECT_EQ(out.type, VT_BSTR);
        return out.text;
    }
    // For descriptions that should succeed. The ASSERT macros need a void function, so only EXPECT
    // is used here and a failed parse is still returned; callers assert r.ok before they index
    // into the result.
    ParsedRequest GenerateParsed(const std::string& xml) {
        std::u16string text = Generate(xml);
        EXPECT_FALSE(text.empty()) << Messages();
        ParsedRequest r = Parse(FromBase64(text));
        EXPECT_TRUE(r.ok);
        return r;
    }
    // Texts in the order shown. Comparing the whole vector also catches a missing, additional or
    // reordered box.
    std::vector<std::u16string> Boxes() const {
        std::vector<std::u16string> t;
        for (const auto& b : ui_.boxes) t.push_back(b.text);
        return t;
    }
    // The same texts joined in UTF-8 for failure output, so a failed test shows what the control
    // reported.
    std::string Messages() const {
        std::string s;
        for (const auto& b : ui_.boxes) s += Utf8(b.text) + " | ";
        return s;
    }

    GostPeer peer_;
};

// ContainerKey: the public key bits of the container's key pair `spec`, or empty when the
// container or the key is not there.
Bytes ContainerKey(const std::u16string& container, DWORD spec) {
    // With flags 0 the call opens an existing container and does not create one, so looking for a
    // key leaves no trace.
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, container.c_str(), nullptr, PROV_GOST_2001_DH, 0)) return {};
    Bytes bits;
    DWORD size = 0;
    // Called first without a buffer to learn the size, then with one. A missing key pair fails
    // this first call and leaves bits empty.
    if (CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, nullptr,
                                 &size)) {
        std::vector<BYTE> buf(size);
        // The buffer holds the structure followed by the data its pointers refer to, so the key
        // bytes must be copied out before buf goes away.
        auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
        if (CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, info,
                                     &size))
            bits.assign(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData);
    }
    // Reached whether or not the export succeeded, so the context is released on both ways.
    CryptReleaseContext(prov, 0);
    return bits;
}

// Asks for the container alone. A container can exist without a key pair, as after a failed key
// generation, and ContainerKey could not tell that from a missing container.
bool ContainerExists(const std::u16string& container) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, container.c_str(), nullptr, PROV_GOST_2001_DH, 0))
        return false;
    CryptReleaseContext(prov, 0);
    return true;
}

// ---- The complete road ---------------------------------------------------------------------

TEST_F(GenerateRequestTest, SampleGivesARequestOpenSslVerifiesAndIssues) {
    std::u16string text = Generate(Sample());
    ASSERT_FALSE(text.empty()) << Messages();
    EXPECT_TRUE(ui_.boxes.empty()) << Messages();

    // Layout: Base64 lines of 76 characters joined by CR LF, nothing else.
    Bytes der = FromBase64(text);
    EXPECT_EQ(Wide(OpensslBase64Lines(std::string(der.begin(), der.end()))), text);

    ParsedRequest r = Parse(der);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.version, Bytes{0x00});
    // The subject in the table's order, whatever the order in the description.
    const std::vector<std::string> order = {
        "1.2.643.100.3", "1.2.643.100.1", "1.2.643.3.131.1.1", "1.2.840.113549.1.9.1",
        "2.5.4.6",       "2.5.4.8",       "2.5.4.7",           "2.5.4.10",
        "2.5.4.11",      "2.5.4.3",       "2.5.4.9",           "2.5.4.12",
        "2.5.4.42",      "2.5.4.4"};
    EXPECT_EQ(r.subject_oids, order);
    const std::vector<uint8_t> tags = {0x12, 0x12, 0x12, 0x16, 0x13, 0x0C, 0x0C,
                                       0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C};
    EXPECT_EQ(r.subject_tags, tags);
    std::string cn = "Иванов Иван Иванович";
    EXPECT_EQ(r.subject_values[9], Bytes(cn.begin(), cn.end()));
    EXPECT_EQ(r.key_algorithm, "1.2.643.2.2.19");
    EXPECT_EQ(r.signature_algorithm, "1.2.643.2.2.3");
    const std::vector<std::string> attributes = {"1.3.6.1.4.1.311.13.2.3", "1.3.6.1.4.1.311.2.1.14",
                                                 "1.3.6.1.4.1.311.13.2.2"};
    EXPECT_EQ(r.attribute_oids, attributes);

    // Extensions as asked: key usage 0xF0 critical, two key purposes, five alternative names.
    const auto* ku = FindExtension(r, "2.5.29.15");
    ASSERT_NE(ku, nullptr);
    EXPECT_TRUE(ku->critical);
    EXPECT_EQ(ku->value, (Bytes{0x03, 0x02, 0x04, 0xF0}));
    ASSERT_NE(FindExtension(r, "2.5.29.37"), nullptr);
    ASSERT_NE(FindExtension(r, "2.5.29.17"), nullptr);
    EXPECT_FALSE(FindExtension(r, "2.5.29.17")->critical);

    std::string req = peer_.dir() + "/sample.req";
    WriteFile(req, std::string(der.begin(), der.end()));
    CommandResult verify =
        peer_.Openssl({"req", "-inform", "DER", "-in", req, "-verify", "-noout"});
    EXPECT_NE((verify.out + verify.err).find("verify OK"), std::string::npos) << verify.err;
    CommandResult shown = peer_.Openssl({"req", "-inform", "DER", "-in", req, "-noout", "-text"});
    for (const char* expected :
         {"Key Usage: critical",
          "Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment",
          "TLS Web Client Authentication, E-mail Protection", "email:ivanov@example.ru",
          "DNS:ivanov.example.ru", "URI:http://example.ru/", "Registered ID:"})
        EXPECT_NE(shown.out.find(expected), std::string::npos) << expected << "\n" << shown.out;

    // OpenSSL as the CA issues a certificate for the request's key.
    ASSERT_FALSE(peer_.MakeSelfSigned("ca", "A", "/CN=Morvell Test CA/C=RU").empty());
    std::string cert = peer_.dir() + "/sample.der";
    CommandResult issued = peer_.Openssl({"x509",        "-req", "-inform", "DER",
                                          "-in",         req,    "-CA",     peer_.dir() + "/ca.der",
                                          "-CAform",     "DER",  "-CAkey",  peer_.dir() + "/ca.key",
                                          "-set_serial", "4097", "-days",   "30",
                                          "-outform",    "DER",  "-out",    cert});
    ASSERT_EQ(issued.status, 0) << issued.err;
    CommandResult cert_key =
        peer_.Openssl({"x509", "-inform", "DER", "-in", cert, "-noout", "-pubkey"});
    CommandResult req_key =
        peer_.Openssl({"req", "-inform", "DER", "-in", req, "-noout", "-pubkey"});
    EXPECT_FALSE(cert_key.out.empty());
    EXPECT_EQ(cert_key.out, req_key.out);

    // The container stays, holding the key pair the request carries.
    EXPECT_EQ(ContainerKey(u"morvell-sample", AT_KEYEXCHANGE), r.key_bits);
}

TEST_F(GenerateRequestTest, ExistingContainerIsRefusedAndLeftAsItWas) {
    ASSERT_FALSE(Generate(Sample()).empty()) << Messages();
    // Kept to show that the refused second call neither replaces nor deletes the existing key
    // pair.
    Bytes first = ContainerKey(u"morvell-sample", AT_KEYEXCHANGE);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(Generate(Sample()), u"");
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{kContextMessage});
    EXPECT_EQ(ContainerKey(u"morvell-sample", AT_KEYEXCHANGE), first);
}

// ---- Failures after the key pair exists ----------------------------------------------------

TEST_F(GenerateRequestTest, FailuresShowTheirMessagesAndGiveTheEmptyString) {
    struct Case {
        const char* what;
        std::string xml;
        std::vector<std::u16string> boxes;
    } cases[] = {
        {"no common name",
         Request("no-cn", "<RDN oid=\"2.5.4.10\">Org</RDN>"),
         {u"Поле CN не заполнено!", u"Ошибка получения имени субъекта."}},
        {"Cyrillic country",
         Request("ru-country", std::string(kCn) + "<RDN oid=\"2.5.4.6\">РФ</RDN>"),
         {u"Ошибка получения имени субъекта."}},
        {"letter in the INN",
         Request("inn-letter", std::string(kCn) + "<RDN oid=\"1.2.643.3.131.1.1\">77O7</RDN>"),
         {u"Ошибка получения имени субъекта."}},
        {"no signature algorithm",
         Request("no-alg", kCn, "", "<SignAlgorithm><KeySpec>1</KeySpec></SignAlgorithm>"),
         {}},
        // A key spec that names neither pair (0: empty, as the request report writes it, or
        // missing) stops at the export, before anything is signed.
        {"no SignAlgorithm element",
         Request("no-sign", kCn, "", ""),
         {u"Ошибка экспорта открытого ключа"}},
        {"empty KeySpec",
         Request("empty-spec", kCn, "",
                 "<SignAlgorithm><OID>1.2.643.2.2.3</OID><KeySpec></KeySpec></SignAlgorithm>"),
         {u"Ошибка экспорта открытого ключа"}},
        {"no KeySpec element",
         Request("no-spec", kCn, "", "<SignAlgorithm><OID>1.2.643.2.2.3</OID></SignAlgorithm>"),
         {u"Ошибка экспорта открытого ключа"}},
        {"KeySpec 0",
         Request("zero-spec", kCn, "",
                 "<SignAlgorithm><OID>1.2.643.2.2.3</OID><KeySpec>0</KeySpec></SignAlgorithm>"),
         {u"Ошибка экспорта открытого ключа"}},
        {"KeySpec of no pair",
         Request("spec-3", kCn, "",
                 "<SignAlgorithm><OID>1.2.643.2.2.3</OID><KeySpec>3</KeySpec></SignAlgorithm>"),
         {u"Ошибка экспорта открытого ключа"}},
        {"unknown signature algorithm",
         Request(
             "bad-alg", kCn, "",
             "<SignAlgorithm><OID>1.2.840.113549.1.1.5</OID><KeySpec>1</KeySpec></SignAlgorithm>"),
         {}},
        {"key spec of the other pair",
         Request("other-pair", kCn, "",
                 "<SignAlgorithm><OID>1.2.643.2.2.3</OID><KeySpec>2</KeySpec></SignAlgorithm>"),
         {u"Ошибка экспорта открытого ключа"}},
        {"hexadecimal ALG_ID reads as 0",
         Request("hex-alg", kCn, "", kSign, "<OpenKey><ALG_ID>0x1</ALG_ID></OpenKey>"),
         {u"Ошибка генерации ключей.\nАлгоритм не поддерживается криптопровайдером."}},
    };
    for (const Case& c : cases) {
        ui_.boxes.clear();
        EXPECT_EQ(Generate(c.xml), u"") << c.what;
        EXPECT_EQ(Boxes(), c.boxes) << c.what << ": " << Messages();
    }
    // Each of them got past the container's creation, and the container stays.
    for (const char16_t* name : {u"no-cn", u"no-alg", u"other-pair", u"hex-alg"})
        EXPECT_TRUE(ContainerExists(name)) << Utf8(name);
    EXPECT_FALSE(ContainerKey(u"no-cn", AT_KEYEXCHANGE).empty());
    EXPECT_TRUE(ContainerKey(u"hex-alg", AT_KEYEXCHANGE).empty());
}

// A container name the code page cannot hold is enumerated as another name, and the issued
// certificate could never find its key: refused before any container is made. A name the code
// page holds gets its request, and its certificate installs against the container.
TEST_F(GenerateRequestTest, ContainerNamesTheCodePageCannotHoldAreRefused) {
    ASSERT_EQ(test::Run({MorvellBinary(), "ca", "init"}).status, 0);
    struct Case {
        const char* what;
        const char* codepage;  // null: the default, 1251
        std::string name;
        bool made;
    } cases[] = {
        {"CJK in 1251", nullptr, "鍵-2027", false},
        {"a best-fit letter in 1251", nullptr, "café", false},
        {"Cyrillic and a letter 1251 lacks", nullptr, "Ключ-ā", false},
        {"Cyrillic in 1252", "1252", "Ключ", false},
        {"Cyrillic in 1251", nullptr, "Ключ-2027", true},
        {"CJK in UTF-8", "65001", "鍵-2027", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.codepage)
            setenv("MORVELL_CODEPAGE", c.codepage, 1);
        else
            unsetenv("MORVELL_CODEPAGE");
        ui_.boxes.clear();
        std::string error;
        const std::vector<std::string> before = EnumeratedContainers(&error);
        ASSERT_EQ(error, "");
        std::u16string text = Generate(Request(c.name));
        if (!c.made) {
            EXPECT_EQ(text, u"");
            EXPECT_EQ(Boxes(), std::vector<std::u16string>{kContextMessage});
            EXPECT_FALSE(ContainerExists(Wide(c.name)));
            EXPECT_EQ(EnumeratedContainers(&error), before);
            continue;
        }
        ASSERT_FALSE(text.empty()) << Messages();
        std::string path = profile_.Path("named.b64");
        WriteFile(path, Utf8(text));
        CommandResult issued = test::Run({MorvellBinary(), "ca", "issue", path});
        ASSERT_EQ(issued.status, 0) << issued.err;
        ui_.boxes.clear();
        CallOutcome installed =
            host_->Call(u"InstallCertToStore", {CallArg::String(Wide(issued.out))});
        EXPECT_EQ(installed.flag, VARIANT_TRUE) << Messages();
    }
    unsetenv("MORVELL_CODEPAGE");
}

TEST_F(GenerateRequestTest, NoContainerNameCreatesNothing) {
    // Everything but the name is valid, so the single box can come only from the empty name.
    EXPECT_EQ(Generate(Request("")), u"");
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{u"Не указано имя контейнера"});
}

// ---- Before the key pair: the parser and the description -----------------------------------

TEST_F(GenerateRequestTest, MissingParserIsReportedAndNothingIsCreated) {
    // Removes the COM registration of the parser. The assertion is fatal because with the key
    // still in place the request would simply succeed.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{88D969C0-F192-11D4-A65F-0040963251E5}"),
              ERROR_SUCCESS);
    EXPECT_EQ(Generate(Request("no-parser")), u"");
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{u"Не установлен парсер XML 4"});
    // The parser is needed before anything is created, so this failure leaves no container, unlike
    // the failures after key generation.
    EXPECT_FALSE(ContainerExists(u"no-parser"));
}

TEST_F(GenerateRequestTest, HostileOrBrokenDescriptionsEndWithTheirMessage) {
    // A local file that an external entity would read, were anything ever resolved.
    std::string secret = profile_.Path("secret.txt");
    WriteFile(secret, "leaked");
    std::string deep;
    for (int i = 0; i < 400; ++i) deep += "<a>";
    deep += Request("deep");
    for (int i = 0; i < 400; ++i) deep += "</a>";
    std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
        "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>" +
        Request("laughs&d;");
    std::string external = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://" +
                           secret + "\">]>" + Request("ext-&x;");
    std::string dtd = "<!DOCTYPE r SYSTEM \"file://" + secret + "\">" + Request("dtd");
    std::string huge =
        "<root><!--" + std::string(17 << 20, 'x') + "-->" + Request("huge") + "</root>";
    struct Case {
        const char* what;
        std::string xml;
    } cases[] = {
        {"not well-formed", "<Request><ContainerName>broken</Request>"},
        {"empty", ""},
        {"text only", "Request"},
        {"too deep", deep},
        {"billion laughs", laughs},
        {"external entity", external},
        {"external DTD", dtd},
        {"huge", huge},
    };
    for (const Case& c : cases) {
        ui_.boxes.clear();
        EXPECT_EQ(Generate(c.xml), u"") << c.what;
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{u"Ошибка чтения XML"}) << c.what;
    }
    for (const char16_t* name : {u"broken", u"deep", u"ext-leaked", u"ext-", u"dtd", u"huge"})
        EXPECT_FALSE(ContainerExists(name)) << Utf8(name);

    // A null string is the empty description.
    ui_.boxes.clear();
    CallOutcome null_arg = host_->Call(u"GenerateRequest", {CallArg::Null()});
    EXPECT_EQ(null_arg.hr, S_OK);
    EXPECT_EQ(null_arg.text, u"");
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{u"Ошибка чтения XML"});
}

// ---- What the reader takes from a description ----------------------------------------------

TEST_F(GenerateRequestTest, NamesAreMatchedWithoutLetterCase) {
    // The document element is the request itself, every name in capitals.
    ParsedRequest r = GenerateParsed(
        "<REQUEST><CONTAINERNAME>caps</CONTAINERNAME><OPENKEY><Alg_Id>1</Alg_Id></OPENKEY>"
        "<dn><rdn OID=\"2.5.4.3\">Caps</rdn></dn><CERTEXTENSIONS><KEYUSAGE CRITICAL=\"TRUE\">"
        "<KEYUSAGEITEM VALUE=\"128\">1</KEYUSAGEITEM></KEYUSAGE></CERTEXTENSIONS>"
        "<SIGNALGORITHM><oid>1.2.643.2.2.3</oid><KEYSPEC>1</KEYSPEC></SIGNALGORITHM></REQUEST>");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.subject_oids, std::vector<std::string>{"2.5.4.3"});
    const auto* ku = FindExtension(r, "2.5.29.15");
    ASSERT_NE(ku, nullptr);
    // The attribute value TRUE is matched without letter case too, not just the names.
    EXPECT_TRUE(ku->critical);
    // 128 is 0x80, a single top bit, which leaves seven unused bits: 03 02 07 80.
    EXPECT_EQ(ku->value, (Bytes{0x03, 0x02, 0x07, 0x80}));
}

TEST_F(GenerateRequestTest, OnlyTheFirstOfSiblingRequestsIsRead) {
    // Two sibling requests under root, then one in another branch: the second sibling adds
    // nothing, the request in the other branch adds its key purpose.
    std::string eku =
        "<EnhKeyUsage><EnhKeyUsageItem>1.3.6.1.5.5.7.3.2</EnhKeyUsageItem></EnhKeyUsage>";
    std::string xml = "<root><a>" + Request("first") +
                      Request("second", "<RDN oid=\"2.5.4.3\">Second</RDN>", eku) +
                      "</a><b><Request><CertExtensions><EnhKeyUsage><EnhKeyUsageItem>"
                      "1.3.6.1.5.5.7.3.4</EnhKeyUsageItem></EnhKeyUsage></CertExtensions>"
                      "</Request></b></root>";
    ParsedRequest r = GenerateParsed(xml);
    ASSERT_TRUE(r.ok);
    std::string cn = "Тест";
    ASSERT_EQ(r.subject_values.size(), 1u);
    EXPECT_EQ(r.subject_values[0], Bytes(cn.begin(), cn.end()));
    const auto* ext = FindExtension(r, "2.5.29.37");
    ASSERT_NE(ext, nullptr);
    // SEQUENCE { 1.3.6.1.5.5.7.3.4 } only.
    EXPECT_EQ(ext->value,
              (Bytes{0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x04}));
    EXPECT_TRUE(ContainerExists(u"first"));
    EXPECT_FALSE(ContainerExists(u"second"));
}

TEST_F(GenerateRequestTest, RdnOidsMatchExactlyAndTheLastValueWins) {
    ParsedRequest r = GenerateParsed(Request(
        "rdns",
        "<RDN oid=\"2.5.4.3\">First</RDN><RDN oid=\"2.5.4.3\">Second</RDN>"
        "<RDN oid=\" 2.5.4.10\">Spaced</RDN><RDN>No oid</RDN><RDN oid=\"2.5.4.99\">Unknown</RDN>"
        "<RDN name=\"INN\" oid=\"1.2.643.3.131.1.1\">7707 0838</RDN>"));
    ASSERT_TRUE(r.ok);
    // The INN comes first although it is last in the description, because the subject follows the
    // fixed table. The OID with a leading space, the missing one and the unknown one are dropped
    // without an error.
    EXPECT_EQ(r.subject_oids, (std::vector<std::string>{"1.2.643.3.131.1.1", "2.5.4.3"}));
    EXPECT_EQ(r.subject_values[1], (Bytes{'S', 'e', 'c', 'o', 'n', 'd'}));
}

TEST_F(GenerateRequestTest, ExtensionItemsAndCriticality) {
    std::string extensions =
        // Only items whose text is exactly "1" count; 384 contributes 128; critical "yes" is
        // neither true nor false.
        "<KeyUsage critical=\"yes\"><KeyUsageItem value=\"64\">0</KeyUsageItem>"
        "<KeyUsageItem value=\"384\">1</KeyUsageItem><KeyUsageItem value=\"8\">1</KeyUsageItem>"
        "<KeyUsageItem value=\"8\">1</KeyUsageItem></KeyUsage>"
        // The same key purpose twice is one entry; letter case makes two.
        "<EnhKeyUsage critical=\"true\"><EnhKeyUsageItem>1.3.6.1.5.5.7.3.2</EnhKeyUsageItem>"
        "<EnhKeyUsageItem>1.3.6.1.5.5.7.3.2</EnhKeyUsageItem></EnhKeyUsage>"
        // The same text under two kinds is two names, twice under one kind one name. The
        // second container supplies only an unknown child, and its criticality (none:
        // false) is the one that stays.
        "<SubjectAltName2 critical=\"true\"><CERT_ALT_NAME_DNS_NAME>a.ru</CERT_ALT_NAME_DNS_NAME>"
        "<CERT_ALT_NAME_RFC822_NAME>a.ru</CERT_ALT_NAME_RFC822_NAME>"
        "<CERT_ALT_NAME_DNS_NAME>a.ru</CERT_ALT_NAME_DNS_NAME></SubjectAltName2>"
        "<SubjectAltName2><Unknown>x</Unknown></SubjectAltName2>";
    ParsedRequest r = GenerateParsed(Request("items", kCn, extensions));
    ASSERT_TRUE(r.ok);
    const auto* ku = FindExtension(r, "2.5.29.15");
    ASSERT_NE(ku, nullptr);
    EXPECT_FALSE(ku->critical);
    EXPECT_EQ(ku->value, (Bytes{0x03, 0x02, 0x03, 0x88}));
    const auto* eku = FindExtension(r, "2.5.29.37");
    ASSERT_NE(eku, nullptr);
    EXPECT_TRUE(eku->critical);
    EXPECT_EQ(eku->value.size(), 12u);  // one OID
    const auto* san = FindExtension(r, "2.5.29.17");
    ASSERT_NE(san, nullptr);
    EXPECT_FALSE(san->critical);
    EXPECT_EQ(san->value,
              (Bytes{0x30, 0x0C, 0x82, 0x04, 'a', '.', 'r', 'u', 0x81, 0x04, 'a', '.', 'r', 'u'}));
}

TEST_F(GenerateRequestTest, AlternativeNameOutsideIa5IsLeftOutAndNoExtensionsGiveAnEmptyList) {
    std::string extensions =
        "<KeyUsage><KeyUsageItem value=\"128\">1</KeyUsageItem></KeyUsage>"
        "<SubjectAltName2><CERT_ALT_NAME_URL>http://пример.рф/</CERT_ALT_NAME_URL></"
        "SubjectAltName2>";
    ParsedRequest r = GenerateParsed(Request("cyrillic-url", kCn, extensions));
    ASSERT_TRUE(r.ok);
    EXPECT_NE(FindExtension(r, "2.5.29.15"), nullptr);
    EXPECT_EQ(FindExtension(r, "2.5.29.17"), nullptr);

    ParsedRequest bare = GenerateParsed(Request("bare"));
    ASSERT_TRUE(bare.ok);
    ASSERT_TRUE(bare.has_extension_request);
    EXPECT_TRUE(bare.extensions.empty());
    // The attributes form a DER SET OF: sorted by their encodings.
    for (size_t i = 1; i < bare.attribute_elements.size(); ++i)
        EXPECT_LE(bare.attribute_elements[i - 1], bare.attribute_elements[i]);
    ASSERT_EQ(bare.attribute_oids.size(), 3u);
}

TEST_F(GenerateRequestTest, DecimalTextIsReadAsTheReaderSays) {
    // White space and a sign before the digits; KeySpec with trailing text.
    ParsedRequest r = GenerateParsed(Request(
        "decimal", kCn, "",
        "<SignAlgorithm><OID>1.2.643.2.2.3</OID><KeySpec>+2 signature</KeySpec></SignAlgorithm>",
        "<OpenKey><ALG_ID>\t+2</ALG_ID><Flags>-0</Flags></OpenKey>"));
    ASSERT_TRUE(r.ok);
    // Both numbers must have been read as 2: ALG_ID creates the signature pair and KeySpec exports
    // it. If only one were 2, the export would find no such pair.
    EXPECT_EQ(ContainerKey(u"decimal", AT_SIGNATURE), r.key_bits);
    EXPECT_TRUE(ContainerKey(u"decimal", AT_KEYEXCHANGE).empty());
}

}  // namespace
}  // namespace morvell::test

// ---- `morvell ca issue`: the profile's CA issues for a request -----------------------------

namespace morvell::test {
namespace {

TEST_F(GenerateRequestTest, ProfileCaIssuesForTheRequestAndRefusesATamperedOne) {
    std::string morvell = MorvellBinary();
    CommandResult init = test::Run({morvell, "ca", "init"});
    ASSERT_EQ(init.status, 0) << init.err;
    std::string ca_thumb = init.out.substr(0, 40);

    std::u16string text = Generate(Sample());
    ASSERT_FALSE(text.empty()) << Messages();
    Bytes der = FromBase64(text);
    std::string b64_path = profile_.Path("req.b64"), der_path = profile_.Path("req.der");
    WriteFile(b64_path, Utf8(text));
    WriteFile(der_path, std::string(der.begin(), der.end()));

    CommandResult issued = test::Run({morvell, "ca", "issue", b64_path});
    ASSERT_EQ(issued.status, 0) << issued.err;
    Bytes cert = FromBase64(Wide(issued.out));
    std::string cert_path = peer_.dir() + "/issued.der";
    WriteFile(cert_path, std::string(cert.begin(), cert.end()));

    // OpenSSL checks the chain to the CA exported from ROOT, and sees the request's subject
    // and key in the certificate.
    CommandResult ca = test::Run({morvell, "store", "export", "ROOT", ca_thumb});
    ASSERT_EQ(ca.status, 0) << ca.err;
    Bytes ca_der = FromBase64(Wide(ca.out));
    std::string ca_path = peer_.dir() + "/profile-ca.der", ca_pem = peer_.dir() + "/profile-ca.pem";
    WriteFile(ca_path, std::string(ca_der.begin(), ca_der.end()));
    ASSERT_EQ(peer_.Openssl({"x509", "-inform", "DER", "-in", ca_path, "-out", ca_pem}).status, 0);
    std::string cert_pem = peer_.dir() + "/issued.pem";
    ASSERT_EQ(peer_.Openssl({"x509", "-inform", "DER", "-in", cert_path, "-out", cert_pem}).status,
              0);
    CommandResult verified = peer_.Openssl({"verify", "-CAfile", ca_pem, cert_pem});
    EXPECT_NE(verified.out.find(": OK"), std::string::npos) << verified.out << verified.err;
    auto field = [&](const std::vector<std::string>& args) { return peer_.Openssl(args).out; };
    EXPECT_EQ(field({"x509", "-inform", "DER", "-in", cert_path, "-noout", "-pubkey"}),
              field({"req", "-inform", "DER", "-in", der_path, "-noout", "-pubkey"}));
    EXPECT_EQ(field({"x509", "-inform", "DER", "-in", cert_path, "-noout", "-subject", "-nameopt",
                     "RFC2253"}),
              field({"req", "-inform", "DER", "-in", der_path, "-noout", "-subject", "-nameopt",
                     "RFC2253"}));

    // The DER form is read as well.
    EXPECT_EQ(test::Run({morvell, "ca", "issue", der_path}).status, 0);

    // One bit of the signature changed: refused, nothing printed.
    Bytes tampered = der;
    tampered[tampered.size() - 5] ^= 0x01;
    std::string bad_path = profile_.Path("tampered.der");
    WriteFile(bad_path, std::string(tampered.begin(), tampered.end()));
    CommandResult refused = test::Run({morvell, "ca", "issue", bad_path});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.out.empty());
    EXPECT_NE(refused.err.find("does not verify"), std::string::npos) << refused.err;

    WriteFile(bad_path, "not a request");
    EXPECT_EQ(test::Run({morvell, "ca", "issue", bad_path}).status, 1);
    EXPECT_EQ(test::Run({morvell, "ca", "issue"}).status, 2);
}

}  // namespace
}  // namespace morvell::test
