// Certificate lookup and listing, through IDispatch on the control from Morvell.ocx.
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <memory>
#include <string>

#include <objbase.h>
#include <platform_host.h>

#include "control_fixture.h"
#include "script_host.h"
#include "test_support.h"

namespace morvell::test {
namespace {

const char16_t kHead[] = u"<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n";
const char16_t kEmptyList[] =
    u"<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n"
    u"\t<Certificates>\r\n\t</Certificates>\r\n</root>";

std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }

// Adds a certificate to the current user's MY store, with a key-provider property naming
// `container` unless it is null.
std::string AddToMy(const std::string& der, const char16_t* container) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                       (const BYTE*)der.data(), (DWORD)der.size());
    EXPECT_NE(cert, nullptr);
    if (!cert) return "";
    if (container) {
        std::u16string name = container,
                       provider = u"Morvell GOST R 34.10-2001 Cryptographic Service Provider";
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = name.data();
        info.pwszProvName = provider.data();
        info.dwProvType = 75;
        info.dwKeySpec = AT_KEYEXCHANGE;
        EXPECT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }
    HCERTSTORE my =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    EXPECT_NE(my, nullptr);
    EXPECT_TRUE(
        CertAddCertificateContextToStore(my, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    BYTE hash[20];
    DWORD size = sizeof hash;
    EXPECT_TRUE(CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &size));
    CertFreeCertificateContext(cert);
    CertCloseStore(my, 0);
    static const char* hex = "0123456789abcdef";
    std::string thumb;
    for (BYTE b : hash) {
        thumb += hex[b >> 4];
        thumb += hex[b & 15];
    }
    return thumb;
}

std::u16string Listed(const std::string& der) {
    return u"\t\t<Certificate>" + Wide(OpensslBase64Lines(der)) + u"</Certificate>\r\n";
}

class LookupTest : public ControlFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.available()) << "OpenSSL with the GOST engine is needed";
        ControlFixture::SetUp();
    }

    GostPeer peer_;
};

TEST_F(LookupTest, EmptyStoreGivesTheBareDocument) {
    CallOutcome out = Call(u"GetMyCertificates");
    ASSERT_EQ(out.hr, S_OK);
    EXPECT_EQ(out.type, VT_BSTR);
    EXPECT_EQ(out.text, kEmptyList);
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(LookupTest, ListsOnlyCertificatesWithAKeyContainerInStoreOrder) {
    std::string a = peer_.MakeSelfSigned("a", "A", "/CN=First/O=Morvell Test/C=RU");
    std::string b = peer_.MakeSelfSigned("b", "XA", "/CN=Second/O=Morvell Test/C=RU");
    std::string c = peer_.MakeSelfSigned("c", "A", "/CN=Third/O=Morvell Test/C=RU");
    std::string d = peer_.MakeSelfSigned("d", "B", "/CN=Fourth/O=Morvell Test/C=RU");
    ASSERT_FALSE(a.empty() || b.empty() || c.empty() || d.empty());
    AddToMy(b, u"container-b");
    AddToMy(a, nullptr);  // no key-provider property
    AddToMy(c, u"");      // property with an empty container name
    AddToMy(d, u"container-d");

    CallOutcome out = Call(u"GetMyCertificates");
    ASSERT_EQ(out.hr, S_OK);
    EXPECT_EQ(out.text, kHead + std::u16string(u"\t<Certificates>\r\n") + Listed(b) + Listed(d) +
                            u"\t</Certificates>\r\n</root>");
}

TEST_F(LookupTest, ThumbprintIsComparedExactly) {
    std::string der = peer_.MakeSelfSigned("t", "A", "/CN=Lookup/O=Morvell Test/C=RU");
    ASSERT_FALSE(der.empty());
    std::string thumb = AddToMy(der, nullptr);
    ASSERT_EQ(thumb.size(), 40u);

    CallOutcome found = Call(u"GetCertificateByThumbprint", {CallArg::String(Wide(thumb))});
    ASSERT_EQ(found.hr, S_OK);
    EXPECT_EQ(found.text, Wide(OpensslBase64Lines(der)));

    std::string upper = thumb, spaced, prefixed = "0x" + thumb;
    for (char& ch : upper) ch = (char)toupper((unsigned char)ch);
    for (size_t i = 0; i < thumb.size(); i += 2) spaced += (i ? " " : "") + thumb.substr(i, 2);
    for (const std::string& miss :
         {upper, spaced, prefixed, " " + thumb, thumb + " ", thumb.substr(0, 39), std::string()}) {
        CallOutcome out = Call(u"GetCertificateByThumbprint", {CallArg::String(Wide(miss))});
        EXPECT_EQ(out.hr, S_OK) << miss;
        EXPECT_EQ(out.type, VT_BSTR) << miss;
        EXPECT_TRUE(out.text.empty()) << miss;
    }
    CallOutcome null_arg = Call(u"GetCertificateByThumbprint", {CallArg::Null()});
    EXPECT_EQ(null_arg.hr, S_OK);
    EXPECT_TRUE(null_arg.text.empty());
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(LookupTest, CertificateOfAMultipleOf57BytesEndsWithALineBreakInTheList) {
    // Vary the subject until the DER length is a multiple of 57, so that the Base64 text ends
    // with CR LF inside the element. OpenSSL's random serial is now and then a byte shorter,
    // which can step over a multiple: room for the next one too.
    std::string der;
    for (int pad = 1; pad <= 160 && (der.empty() || der.size() % 57 != 0); ++pad) {
        der = peer_.MakeSelfSigned("p", "A", "/CN=Padded/OU=" + std::string(pad, 'x') + "/C=RU");
        ASSERT_FALSE(der.empty());
    }
    ASSERT_EQ(der.size() % 57, 0u);
    AddToMy(der, u"padded");
    CallOutcome out = Call(u"GetMyCertificates");
    EXPECT_NE(out.text.find(u"\r\n</Certificate>\r\n"), std::u16string::npos);
    EXPECT_EQ(out.text, kHead + std::u16string(u"\t<Certificates>\r\n") + Listed(der) +
                            u"\t</Certificates>\r\n</root>");
}

TEST_F(LookupTest, UnopenableStoreShowsItsMessageAndAnEmptyList) {
    // A corrupt store database cannot be opened; it must be reported, not replaced.
    std::string garbage(4096, '\x5a');
    WriteFile(profile_.Path("certstore.db"), garbage);
    CallOutcome out = Call(u"GetMyCertificates");
    ASSERT_EQ(out.hr, S_OK);
    EXPECT_EQ(out.text, kEmptyList);
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes[0].text, u"The MY store could not be opened.");
    EXPECT_EQ(ui_.boxes[0].caption, u"Morvell");
    EXPECT_EQ(ui_.boxes[0].type & MB_ICONMASK, (UINT)MB_ICONEXCLAMATION);
    EXPECT_EQ(ReadFile(profile_.Path("certstore.db")), garbage);

    CallOutcome lookup = Call(u"GetCertificateByThumbprint", {CallArg::String(u"00")});
    EXPECT_EQ(lookup.hr, S_OK);
    EXPECT_TRUE(lookup.text.empty());
    EXPECT_EQ(ui_.boxes.size(), 1u);
}

TEST_F(LookupTest, DispatchLayerRefusesBadCallsBeforeAnyHandlerRuns) {
    EXPECT_EQ(Call(u"GetCertificateByThumbprint").hr, DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Call(u"GetMyCertificates", {CallArg::String(u"x")}).hr, DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Call(u"NoSuchMethod").hr, DISP_E_UNKNOWNNAME);
    // Names are case-insensitive; a number for a string parameter arrives as text.
    EXPECT_EQ(Call(u"getmycertificates").hr, S_OK);
    CallOutcome number = Call(u"GetCertificateByThumbprint", {CallArg::Int(5)});
    EXPECT_EQ(number.hr, S_OK);
    EXPECT_TRUE(number.text.empty());
    EXPECT_TRUE(ui_.boxes.empty());
}

}  // namespace
}  // namespace morvell::test
