// CryptEncodeObject(Ex): byte-exact DER against OpenSSL's encoding of the same values (an
// independent encoder) and against hand-built bytes; string-type checks; the size protocol.
#include <gtest/gtest.h>
#include <wincrypt.h>
#include <wincrypt_encode.h>
#include <wincrypt_format.h>

#include <cstring>
#include <string>
#include <vector>

#include "openssl_ref.h"

namespace {

using Bytes = std::vector<uint8_t>;
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

Bytes Hex(const char* hex) {
    Bytes b;
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (const char* p = hex; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        b.push_back(static_cast<uint8_t>(nib(p[0]) << 4 | nib(p[1])));
        p += 2;
    }
    return b;
}

std::string ToHex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

struct Encoded {
    bool ok = false;
    DWORD error = 0;
    DWORD where = 0;  // *pcbEncoded after a failure
    Bytes der;
};

// Encode: the two-call pattern; the size query and the fill must agree.
Encoded Encode(LPCSTR type, const void* info) {
    Encoded r;
    DWORD size = 0xDEADBEEF;
    SetLastError(0);
    if (!CryptEncodeObject(kEnc, type, info, nullptr, &size)) {
        r.error = GetLastError();
        r.where = size;
        return r;
    }
    r.der.assign(size, 0xCC);
    DWORD filled = size;
    r.ok = CryptEncodeObject(kEnc, type, info, r.der.data(), &filled) != FALSE;
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(filled, size) << "size query and fill disagree";
    return r;
}

Bytes Utf16Bytes(const std::u16string& s) {
    Bytes b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}

std::string Utf8(const std::u16string& s) {
    std::string o;
    for (char16_t c : s) {
        if (c < 0x80) {
            o += static_cast<char>(c);
        } else if (c < 0x800) {
            o += static_cast<char>(0xC0 | (c >> 6));
            o += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            o += static_cast<char>(0xE0 | (c >> 12));
            o += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            o += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return o;
}

// UnicodeName: a CERT_NAME_INFO of single-attribute RDNs whose values are UTF-16, owned here.
struct UnicodeName {
    struct Attr {
        std::string oid;
        DWORD type;
        Bytes value;
        bool same_rdn = false;
    };
    std::vector<Attr> attrs;
    std::vector<CERT_RDN_ATTR> rdn_attrs;
    std::vector<CERT_RDN> rdns;
    CERT_NAME_INFO info{};

    void Add(const char* oid, DWORD type, const std::u16string& text, bool same_rdn = false) {
        attrs.push_back({oid, type, Utf16Bytes(text), same_rdn});
    }
    const CERT_NAME_INFO* Build() {
        rdn_attrs.clear();
        rdns.clear();
        for (auto& a : attrs)
            rdn_attrs.push_back({a.oid.data(), a.type, {(DWORD)a.value.size(), a.value.data()}});
        for (size_t i = 0; i < attrs.size(); ++i) {
            if (attrs[i].same_rdn && !rdns.empty())
                rdns.back().cRDNAttr++;
            else
                rdns.push_back({1, &rdn_attrs[i]});
        }
        info = {(DWORD)rdns.size(), rdns.data()};
        return &info;
    }
};

// ---- Names --------------------------------------------------------------------------------

TEST(EncodeName, UnicodeNameMatchesOpenSsl) {
    const std::u16string cn = u"Иванов Иван Иванович";
    const std::u16string org = u"ООО \"Ромашка\"";
    UnicodeName n;
    n.Add("1.2.643.100.3", CERT_RDN_NUMERIC_STRING, u"11223344595");
    n.Add("1.2.643.3.131.1.1", CERT_RDN_NUMERIC_STRING, u"007707083893");
    n.Add("1.2.840.113549.1.9.1", CERT_RDN_IA5_STRING, u"ivanov@example.ru");
    n.Add("2.5.4.6", CERT_RDN_PRINTABLE_STRING, u"RU");
    n.Add("2.5.4.10", CERT_RDN_UTF8_STRING, org);
    n.Add("2.5.4.3", CERT_RDN_UTF8_STRING, cn);
    n.Add("2.5.4.5", CERT_RDN_BMP_STRING, u"Щ1");
    Encoded got = Encode(X509_UNICODE_NAME, n.Build());
    ASSERT_TRUE(got.ok) << std::hex << got.error;
    std::string bmp = {0x04, 0x29, 0x00, 0x31};
    Bytes want = ref::Name({{"1.2.643.100.3", 18, "11223344595"},
                            {"1.2.643.3.131.1.1", 18, "007707083893"},
                            {"1.2.840.113549.1.9.1", 22, "ivanov@example.ru"},
                            {"2.5.4.6", 19, "RU"},
                            {"2.5.4.10", 12, Utf8(org)},
                            {"2.5.4.3", 12, Utf8(cn)},
                            {"2.5.4.5", 30, bmp}});
    EXPECT_EQ(ToHex(got.der), ToHex(want));
}

TEST(EncodeName, MultiValuedRdnIsSortedAsDerRequires) {
    // Given in the wrong order: the longer attribute first. DER sorts the SET OF by encoding.
    UnicodeName n;
    n.Add("2.5.4.3", CERT_RDN_UTF8_STRING, u"Long common name");
    n.Add("2.5.4.6", CERT_RDN_PRINTABLE_STRING, u"RU", true);
    n.Add("2.5.4.10", CERT_RDN_UTF8_STRING, u"Org");
    Encoded got = Encode(X509_UNICODE_NAME, n.Build());
    ASSERT_TRUE(got.ok);
    Bytes want = ref::Name({{"2.5.4.3", 12, "Long common name"},
                            {"2.5.4.6", 19, "RU", true},
                            {"2.5.4.10", 12, "Org"}});
    EXPECT_EQ(ToHex(got.der), ToHex(want));
    // The short country attribute (30 09 …) comes before the common name (30 17 …).
    EXPECT_EQ(ToHex(Bytes(got.der.begin(), got.der.begin() + 6)), "303431243009");
}

TEST(EncodeName, NarrowNameTakesContentBytes) {
    std::string ou = "Dept 7", cn = "\xd0\x98";  // UTF8String content, as given
    std::u16string cn16 = u"И";
    Bytes cn_bytes = Utf16Bytes(cn16);
    CERT_RDN_ATTR attrs[] = {
        {(LPSTR) "2.5.4.11", CERT_RDN_PRINTABLE_STRING, {(DWORD)ou.size(), (BYTE*)ou.data()}},
        {(LPSTR) "2.5.4.3", CERT_RDN_UTF8_STRING, {(DWORD)cn_bytes.size(), cn_bytes.data()}},
    };
    CERT_RDN rdns[] = {{1, &attrs[0]}, {1, &attrs[1]}};
    CERT_NAME_INFO info{2, rdns};
    Encoded got = Encode(X509_NAME, &info);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(ToHex(got.der), ToHex(ref::Name({{"2.5.4.11", 19, ou}, {"2.5.4.3", 12, cn}})));
}

TEST(EncodeName, StringTypesRefuseWhatTheyCannotHold) {
    struct Case {
        DWORD type;
        std::u16string text;
        DWORD error;      // 0: encodes
        DWORD bad_index;  // the character reported
    } cases[] = {
        {CERT_RDN_NUMERIC_STRING, u"1234 5678", 0, 0},
        {CERT_RDN_NUMERIC_STRING, u"12a4", (DWORD)CRYPT_E_INVALID_NUMERIC_STRING, 2},
        {CERT_RDN_NUMERIC_STRING, u"12-4", (DWORD)CRYPT_E_INVALID_NUMERIC_STRING, 2},
        {CERT_RDN_PRINTABLE_STRING, u"A-z 0'()+,./:=?", 0, 0},
        {CERT_RDN_PRINTABLE_STRING, u"RU*", (DWORD)CRYPT_E_INVALID_PRINTABLE_STRING, 2},
        {CERT_RDN_PRINTABLE_STRING, u"a@b", (DWORD)CRYPT_E_INVALID_PRINTABLE_STRING, 1},
        {CERT_RDN_PRINTABLE_STRING, u"РФ", (DWORD)CRYPT_E_INVALID_PRINTABLE_STRING, 0},
        {CERT_RDN_IA5_STRING, u"a@b.ru\x7f", 0, 0},
        {CERT_RDN_IA5_STRING, u"ivanov@почта.рф", (DWORD)CRYPT_E_INVALID_IA5_STRING, 7},
        {CERT_RDN_UTF8_STRING, u"Ж€𝄞", 0, 0},
    };
    for (const Case& c : cases) {
        UnicodeName n;
        n.Add("2.5.4.3", CERT_RDN_UTF8_STRING, u"first");
        n.Add("2.5.4.10", CERT_RDN_UTF8_STRING, u"x");
        n.Add("2.5.4.5", c.type, c.text, true);  // RDN 1, attribute 1
        Encoded got = Encode(X509_UNICODE_NAME, n.Build());
        std::string label = Utf8(c.text);
        if (c.error == 0) {
            EXPECT_TRUE(got.ok) << label;
            continue;
        }
        EXPECT_FALSE(got.ok) << label;
        EXPECT_EQ(got.error, c.error) << label;
        EXPECT_EQ(GET_CERT_UNICODE_RDN_ERR_INDEX(got.where), 1u) << label;
        EXPECT_EQ(GET_CERT_UNICODE_ATTR_ERR_INDEX(got.where), 1u) << label;
        EXPECT_EQ(GET_CERT_UNICODE_VALUE_ERR_INDEX(got.where), c.bad_index) << label;
    }
}

TEST(EncodeName, MalformedMembersFailCleanly) {
    UnicodeName odd;
    odd.Add("2.5.4.3", CERT_RDN_UTF8_STRING, u"ab");
    odd.Build();
    odd.rdn_attrs[0].Value.cbData = 3;  // half a UTF-16 unit
    EXPECT_EQ(Encode(X509_UNICODE_NAME, &odd.info).error, (DWORD)E_INVALIDARG);

    UnicodeName oid;
    oid.Add("2.5.x", CERT_RDN_UTF8_STRING, u"ab");
    EXPECT_EQ(Encode(X509_UNICODE_NAME, oid.Build()).error, (DWORD)E_INVALIDARG);

    UnicodeName surrogate;
    surrogate.Add("2.5.4.3", CERT_RDN_UTF8_STRING, std::u16string(1, u'\xD800'));
    EXPECT_EQ(Encode(X509_UNICODE_NAME, surrogate.Build()).error, (DWORD)E_INVALIDARG);

    CERT_RDN empty{0, nullptr};
    CERT_NAME_INFO no_attrs{1, &empty};
    EXPECT_EQ(Encode(X509_UNICODE_NAME, &no_attrs).error, (DWORD)E_INVALIDARG);

    CERT_NAME_INFO none{0, nullptr};
    EXPECT_EQ(ToHex(Encode(X509_UNICODE_NAME, &none).der), "3000");
}

// ---- Name values ---------------------------------------------------------------------------

TEST(EncodeNameValue, AnyStringAndUnicodeAnyString) {
    std::string version = "5.1.2600.2";
    CERT_NAME_VALUE ia5{CERT_RDN_IA5_STRING, {(DWORD)version.size(), (BYTE*)version.data()}};
    EXPECT_EQ(ToHex(Encode(X509_ANY_STRING, &ia5).der), "160a352e312e323630302e32");

    CERT_NAME_VALUE empty{CERT_RDN_IA5_STRING, {0, nullptr}};
    EXPECT_EQ(ToHex(Encode(X509_ANY_STRING, &empty).der), "1600");

    Bytes text = Utf16Bytes(u"Иван");
    CERT_NAME_VALUE utf8{CERT_RDN_UTF8_STRING, {(DWORD)text.size(), text.data()}};
    EXPECT_EQ(ToHex(Encode(X509_UNICODE_ANY_STRING, &utf8).der), "0c08d098d0b2d0b0d0bd");

    // A unicode value must be a character string.
    CERT_NAME_VALUE octets{CERT_RDN_OCTET_STRING, {(DWORD)text.size(), text.data()}};
    EXPECT_EQ(Encode(X509_UNICODE_ANY_STRING, &octets).error, (DWORD)CRYPT_E_NOT_CHAR_STRING);

    std::string bad = "5.1\xe9";
    CERT_NAME_VALUE bad_ia5{CERT_RDN_IA5_STRING, {(DWORD)bad.size(), (BYTE*)bad.data()}};
    Encoded got = Encode(X509_ANY_STRING, &bad_ia5);
    EXPECT_EQ(got.error, (DWORD)CRYPT_E_INVALID_IA5_STRING);
    EXPECT_EQ(got.where, 3u);
}

// ---- Key usage -----------------------------------------------------------------------------

TEST(EncodeKeyUsage, NamedBitListAsOpenSslWritesIt) {
    const Bytes cases[] = {{0x80}, {0xC0},       {0xF0},       {0x06},       {0x01},
                           {0x00}, {0xA0, 0x00}, {0x00, 0x80}, {0x80, 0x80}, {}};
    for (const Bytes& value : cases) {
        CRYPT_BIT_BLOB blob{(DWORD)value.size(), const_cast<BYTE*>(value.data()), 0};
        Encoded by_id = Encode(X509_KEY_USAGE, &blob);
        Encoded by_oid = Encode(szOID_KEY_USAGE, &blob);
        ASSERT_TRUE(by_id.ok);
        EXPECT_EQ(ToHex(by_id.der), ToHex(ref::KeyUsage(value))) << ToHex(value);
        EXPECT_EQ(by_oid.der, by_id.der);
    }
    // The two forms that matter most to a request, spelled out.
    BYTE zero = 0, c0 = 0xC0;
    CRYPT_BIT_BLOB none{1, &zero, 0}, two{1, &c0, 0};
    EXPECT_EQ(ToHex(Encode(X509_KEY_USAGE, &none).der), "030100");
    EXPECT_EQ(ToHex(Encode(X509_KEY_USAGE, &two).der), "030206c0");
    // Bits declared unused do not count even when set.
    BYTE ff = 0xFF;
    CRYPT_BIT_BLOB masked{1, &ff, 6};
    EXPECT_EQ(ToHex(Encode(X509_KEY_USAGE, &masked).der), "030206c0");
    CRYPT_BIT_BLOB bad{1, &ff, 8};
    EXPECT_EQ(Encode(X509_KEY_USAGE, &bad).error, (DWORD)E_INVALIDARG);
}

// ---- Enhanced key usage --------------------------------------------------------------------

TEST(EncodeEnhancedKeyUsage, MatchesOpenSsl) {
    std::vector<std::string> oids = {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4", "1.2.643.2.2.34.6",
                                     "1.2.643.100.113.1"};
    std::vector<LPSTR> p;
    for (auto& o : oids) p.push_back(o.data());
    CERT_ENHKEY_USAGE eku{(DWORD)p.size(), p.data()};
    Encoded got = Encode(szOID_ENHANCED_KEY_USAGE, &eku);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(ToHex(got.der), ToHex(ref::ExtendedKeyUsage(oids)));
    EXPECT_EQ(Encode(X509_ENHANCED_KEY_USAGE, &eku).der, got.der);

    std::string bad = "1.3.6.1.5.5.7.3.";
    LPSTR badp = bad.data();
    CERT_ENHKEY_USAGE bad_eku{1, &badp};
    EXPECT_EQ(Encode(szOID_ENHANCED_KEY_USAGE, &bad_eku).error, (DWORD)E_INVALIDARG);
}

// ---- Alternative names ---------------------------------------------------------------------

TEST(EncodeAltName, EveryKindMatchesOpenSsl) {
    std::u16string mail = u"ivanov@example.ru", dns = u"ivanov.example.ru",
                   url = u"https://example.ru/ivanov";
    std::string rid = "1.2.643.100.113.1";
    // The other name's value: a UTF8String, encoded here as the control does.
    Bytes other_text = Utf16Bytes(u"Иванов");
    CERT_NAME_VALUE other_value{CERT_RDN_UTF8_STRING,
                                {(DWORD)other_text.size(), other_text.data()}};
    Encoded value = Encode(X509_UNICODE_ANY_STRING, &other_value);
    ASSERT_TRUE(value.ok);
    CERT_OTHER_NAME other{(LPSTR) "1.2.643.3.7.1.1.1.1",
                          {(DWORD)value.der.size(), value.der.data()}};
    Bytes dn = ref::Name({{"2.5.4.3", 12, "CA"}});
    BYTE ip[] = {192, 168, 0, 1};

    CERT_ALT_NAME_ENTRY e[7] = {};
    e[0].dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
    e[0].pOtherName = &other;
    e[1].dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME;
    e[1].pwszRfc822Name = mail.data();
    e[2].dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
    e[2].pwszDNSName = dns.data();
    e[3].dwAltNameChoice = CERT_ALT_NAME_URL;
    e[3].pwszURL = url.data();
    e[4].dwAltNameChoice = CERT_ALT_NAME_REGISTERED_ID;
    e[4].pszRegisteredID = rid.data();
    e[5].dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
    e[5].IPAddress = {4, ip};
    e[6].dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
    e[6].DirectoryName = {(DWORD)dn.size(), dn.data()};
    CERT_ALT_NAME_INFO info{7, e};
    Encoded got = Encode(szOID_SUBJECT_ALT_NAME2, &info);
    ASSERT_TRUE(got.ok) << std::hex << got.error;
    Bytes want = ref::GeneralNames({{0, Utf8(u"Иванов"), "1.2.643.3.7.1.1.1.1"},
                                    {1, Utf8(mail)},
                                    {2, Utf8(dns)},
                                    {6, Utf8(url)},
                                    {8, rid},
                                    {7, std::string((char*)ip, 4)},
                                    {4, std::string(dn.begin(), dn.end())}});
    EXPECT_EQ(ToHex(got.der), ToHex(want));
    EXPECT_EQ(Encode(X509_ALTERNATE_NAME, &info).der, got.der);
}

TEST(EncodeAltName, TextOutsideIa5AndBadMembersFail) {
    std::u16string good = u"a@b.ru", bad = u"https://пример.рф";
    CERT_ALT_NAME_ENTRY e[3] = {};
    e[0].dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME;
    e[0].pwszRfc822Name = good.data();
    e[1].dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
    e[1].pwszDNSName = good.data();
    e[2].dwAltNameChoice = CERT_ALT_NAME_URL;
    e[2].pwszURL = bad.data();
    CERT_ALT_NAME_INFO info{3, e};
    Encoded got = Encode(szOID_SUBJECT_ALT_NAME2, &info);
    EXPECT_EQ(got.error, (DWORD)CRYPT_E_INVALID_IA5_STRING);
    EXPECT_EQ(GET_CERT_ALT_NAME_ENTRY_ERR_INDEX(got.where), 2u);
    EXPECT_EQ(GET_CERT_ALT_NAME_VALUE_ERR_INDEX(got.where), 8u);

    // An other name whose value is not one DER element; a NULL text; a choice not built.
    BYTE two_elements[] = {0x05, 0x00, 0x05, 0x00};
    CERT_OTHER_NAME other{(LPSTR) "1.2.3", {sizeof two_elements, two_elements}};
    CERT_ALT_NAME_ENTRY o{};
    o.dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
    o.pOtherName = &other;
    CERT_ALT_NAME_INFO one{1, &o};
    EXPECT_EQ(Encode(szOID_SUBJECT_ALT_NAME2, &one).error, (DWORD)E_INVALIDARG);
    o.pOtherName = nullptr;
    EXPECT_EQ(Encode(szOID_SUBJECT_ALT_NAME2, &one).error, (DWORD)E_INVALIDARG);
    o.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
    o.pwszDNSName = nullptr;
    EXPECT_EQ(Encode(szOID_SUBJECT_ALT_NAME2, &one).error, (DWORD)E_INVALIDARG);
    o.dwAltNameChoice = CERT_ALT_NAME_X400_ADDRESS;
    EXPECT_EQ(Encode(szOID_SUBJECT_ALT_NAME2, &one).error, (DWORD)E_INVALIDARG);
}

// ---- Extensions, provider information ------------------------------------------------------

// Decoding and formatting hand the names out as terminated strings, so one that holds a NUL
// is refused rather than shown as the part before it.
TEST(DecodeAltName, NamesDecodeBackAndANameHoldingNulIsRefused) {
    struct Case {
        const char* der;
        bool ok;
    } cases[] = {
        // rfc822Name "a@b.ru", dNSName "b.ru", URL "http://b"
        {"301881066140622e72758204622e72758608687474703a2f2f62", true},
        {"300c810a7573657240622e727500", false},      // rfc822Name "user@b.ru" NUL
        {"300e820c622e7275002e6576696c2e6d", false},  // dNSName "b.ru" NUL ".evil.m"
        {"300486020061", false},                      // URL NUL "a"
    };
    for (const Case& c : cases) {
        Bytes der = Hex(c.der);
        CERT_ALT_NAME_INFO* info = nullptr;
        DWORD size = 0;
        const BOOL ok =
            CryptDecodeObjectEx(kEnc, X509_ALTERNATE_NAME, der.data(), (DWORD)der.size(),
                                CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size);
        EXPECT_EQ(ok != FALSE, c.ok) << c.der;
        // The readable form refuses the same names.
        DWORD chars = 0;
        EXPECT_EQ(CryptFormatObject(kEnc, 0, 0, nullptr, szOID_SUBJECT_ALT_NAME2, der.data(),
                                    (DWORD)der.size(), nullptr, &chars) != FALSE,
                  c.ok)
            << c.der;
        if (ok) {
            ASSERT_EQ(info->cAltEntry, 3u);
            EXPECT_EQ(std::u16string(info->rgAltEntry[0].pwszRfc822Name), u"a@b.ru");
            EXPECT_EQ(std::u16string(info->rgAltEntry[1].pwszDNSName), u"b.ru");
            EXPECT_EQ(std::u16string(info->rgAltEntry[2].pwszURL), u"http://b");
            LocalFree(info);
        } else {
            EXPECT_EQ(info, nullptr);
        }
    }
}

TEST(EncodeExtensions, CriticalFlagAndEmptyList) {
    BYTE ku[] = {0x03, 0x02, 0x06, 0xC0};
    BYTE eku[] = {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
    CERT_EXTENSION ext[] = {{(LPSTR)szOID_KEY_USAGE, TRUE, {sizeof ku, ku}},
                            {(LPSTR)szOID_ENHANCED_KEY_USAGE, FALSE, {sizeof eku, eku}}};
    CERT_EXTENSIONS list{2, ext};
    // SEQUENCE { SEQUENCE { 2.5.29.15, TRUE, OCTET STRING } SEQUENCE { 2.5.29.37, OCTET STRING } }
    const char* want =
        "3025"
        "300e 0603551d0f 0101ff 0404 030206c0"
        "3013 0603551d25 040c 300a06082b06010505070302";
    EXPECT_EQ(ToHex(Encode(szOID_CERT_EXTENSIONS, &list).der), ToHex(Hex(want)));
    EXPECT_EQ(Encode(X509_EXTENSIONS, &list).der, Hex(want));

    CERT_EXTENSIONS empty{0, nullptr};
    EXPECT_EQ(ToHex(Encode(szOID_CERT_EXTENSIONS, &empty).der), "3000");
}

TEST(EncodeCspProvider, KeySpecNameAndSignature) {
    std::u16string name = u"Prov";
    BYTE sig[] = {0x4D, 0x56};
    CRYPT_CSP_PROVIDER csp{3, name.data(), {sizeof sig, sig, 0}};
    // SEQUENCE { INTEGER 3, BMPString "Prov", BIT STRING 4d56 }
    EXPECT_EQ(ToHex(Encode(szOID_ENROLLMENT_CSP_PROVIDER, &csp).der),
              "3012020103"
              "1e0800500072006f0076"
              "0303004d56");
    CRYPT_CSP_PROVIDER unnamed{0, nullptr, {0, nullptr, 0}};
    EXPECT_EQ(ToHex(Encode(szOID_ENROLLMENT_CSP_PROVIDER, &unnamed).der), "30080201001e00030100");
}

// ---- Certification request info ------------------------------------------------------------

TEST(EncodeCertRequestInfo, FieldsInOrderAndAttributesSorted) {
    Bytes subject = Hex("300d310b3009060355040313024341");  // CN=CA
    BYTE params[] = {0x30, 0x00};
    BYTE key[] = {0x04, 0x02, 0xAB, 0xCD};
    BYTE long_value[] = {0x16, 0x03, 'a', 'b', 'c'};
    BYTE short_value[] = {0x05, 0x00};
    CRYPT_ATTR_BLOB v1{sizeof long_value, long_value}, v2{sizeof short_value, short_value};
    // Given long first: DER puts the shorter encoding (30 08 …) before the longer (30 0b …).
    CRYPT_ATTRIBUTE attrs[] = {{(LPSTR) "1.2.3", 1, &v1}, {(LPSTR) "1.2.4", 1, &v2}};
    CERT_REQUEST_INFO req{};
    req.dwVersion = CERT_REQUEST_V1;
    req.Subject = {(DWORD)subject.size(), subject.data()};
    req.SubjectPublicKeyInfo.Algorithm.pszObjId = (LPSTR) "1.2.643.2.2.19";
    req.SubjectPublicKeyInfo.Algorithm.Parameters = {sizeof params, params};
    req.SubjectPublicKeyInfo.PublicKey = {sizeof key, key, 0};
    req.cAttribute = 2;
    req.rgAttribute = attrs;
    const char* want =
        "3040 020100 300d310b3009060355040313024341"
        "3013 300a 06062a8503020213 3000 0305 000402abcd"
        "a017 3008 06022a04 3102 0500 300b 06022a03 3105 1603616263";
    Encoded got = Encode(X509_CERT_REQUEST_TO_BE_SIGNED, &req);
    ASSERT_TRUE(got.ok) << std::hex << got.error;
    EXPECT_EQ(ToHex(got.der), ToHex(Hex(want)));

    // No attributes: the [0] SET is still there, empty.
    req.cAttribute = 0;
    Encoded bare = Encode(X509_CERT_REQUEST_TO_BE_SIGNED, &req);
    ASSERT_TRUE(bare.ok);
    EXPECT_EQ(ToHex(Bytes(bare.der.end() - 2, bare.der.end())), "a000");

    // A subject that is not one Name element, an attribute value that is not DER.
    req.Subject.cbData -= 1;
    EXPECT_EQ(Encode(X509_CERT_REQUEST_TO_BE_SIGNED, &req).error, (DWORD)E_INVALIDARG);
    req.Subject.cbData += 1;
    BYTE truncated[] = {0x16, 0x05, 'a'};
    CRYPT_ATTR_BLOB bad{sizeof truncated, truncated};
    CRYPT_ATTRIBUTE bad_attr{(LPSTR) "1.2.3", 1, &bad};
    req.cAttribute = 1;
    req.rgAttribute = &bad_attr;
    EXPECT_EQ(Encode(X509_CERT_REQUEST_TO_BE_SIGNED, &req).error, (DWORD)E_INVALIDARG);
}

// ---- The entry points ----------------------------------------------------------------------

TEST(EncodeObject, SizeProtocolAndAllocation) {
    BYTE c0 = 0xC0;
    CRYPT_BIT_BLOB ku{1, &c0, 0};
    // Too small: FALSE, ERROR_MORE_DATA, the size needed, nothing written.
    BYTE buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    DWORD size = 3;
    EXPECT_FALSE(CryptEncodeObject(kEnc, X509_KEY_USAGE, &ku, buf, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(buf[0], 0xEE);
    // Larger than needed: the bytes written.
    size = sizeof buf;
    EXPECT_TRUE(CryptEncodeObject(kEnc, X509_KEY_USAGE, &ku, buf, &size));
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(ToHex(Bytes(buf, buf + 4)), "030206c0");

    BYTE* out = nullptr;
    size = 0;
    ASSERT_TRUE(CryptEncodeObjectEx(kEnc, szOID_KEY_USAGE, &ku, CRYPT_ENCODE_ALLOC_FLAG, nullptr,
                                    &out, &size));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(ToHex(Bytes(out, out + size)), "030206c0");
    EXPECT_EQ(LocalFree(out), nullptr);
}

TEST(EncodeObject, BadCallsFailCleanly) {
    BYTE c0 = 0xC0;
    CRYPT_BIT_BLOB ku{1, &c0, 0};
    DWORD size = 77;
    EXPECT_FALSE(CryptEncodeObject(kEnc, (LPCSTR)1000, &ku, nullptr, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(CryptEncodeObject(kEnc, "1.2.3.4.5", &ku, nullptr, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(CryptEncodeObject(PKCS_7_ASN_ENCODING, X509_KEY_USAGE, &ku, nullptr, &size));
    EXPECT_EQ(GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_FALSE(CryptEncodeObject(kEnc, X509_KEY_USAGE, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(CryptEncodeObject(kEnc, X509_KEY_USAGE, &ku, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_FALSE(CryptEncodeObjectEx(kEnc, X509_KEY_USAGE, &ku, CRYPT_ENCODE_ALLOC_FLAG, nullptr,
                                     nullptr, &size));
    EXPECT_EQ(GetLastError(), (DWORD)E_INVALIDARG);
}

TEST(EncodeObject, UnicodeNameDecodesBack) {
    UnicodeName n;
    n.Add("1.2.643.3.131.1.1", CERT_RDN_NUMERIC_STRING, u"007707083893");
    n.Add("2.5.4.3", CERT_RDN_UTF8_STRING, u"Иванов");
    Encoded der = Encode(X509_UNICODE_NAME, n.Build());
    ASSERT_TRUE(der.ok);
    CERT_NAME_INFO* back = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(CryptDecodeObjectEx(kEnc, X509_UNICODE_NAME, der.der.data(), (DWORD)der.der.size(),
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &back, &size))
        << std::hex << GetLastError();
    ASSERT_EQ(back->cRDN, 2u);
    EXPECT_STREQ(back->rgRDN[1].rgRDNAttr[0].pszObjId, "2.5.4.3");
    EXPECT_EQ(back->rgRDN[1].rgRDNAttr[0].dwValueType, (DWORD)CERT_RDN_UTF8_STRING);
    const CERT_RDN_VALUE_BLOB& v = back->rgRDN[1].rgRDNAttr[0].Value;
    EXPECT_EQ(std::u16string((const char16_t*)v.pbData, v.cbData / 2), u"Иванов");
    LocalFree(back);

    BYTE garbage[] = {0x30, 0x05, 0x31};
    back = nullptr;
    EXPECT_FALSE(CryptDecodeObjectEx(kEnc, X509_UNICODE_NAME, garbage, sizeof garbage,
                                     CRYPT_DECODE_ALLOC_FLAG, nullptr, &back, &size));
    EXPECT_EQ(back, nullptr);
}

}  // namespace
