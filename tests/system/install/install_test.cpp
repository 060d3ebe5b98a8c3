// InstallCertToStore through IDispatch on the control from Morvell.ocx: the enrolment road
// with OpenSSL (GOST engine) as the CA, the key binding it leaves in the container and in MY,
// and the paths where no key or no certificate is found.
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <cryptuiapi.h>
#include <objbase.h>
#include <platform_host.h>
#include <winuser.h>

#include "control_fixture.h"
#include "script_host.h"
#include "test_support.h"

namespace morvell::test {
namespace {

using Bytes = std::vector<BYTE>;

std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }
std::string Utf8(const std::u16string& s) { return platform::Utf8FromWide(s); }

Bytes FromBase64(const std::u16string& text) {
    std::string bytes = ReferenceBase64Decode(text);
    return Bytes(bytes.begin(), bytes.end());
}

const char16_t kInstalled[] = u"Сертификат установлен в контейнер.";
const char16_t kNoKey[] = u"Не найден закрытый ключ";

// StoredCertificate: a certificate of MY as the store keeps it.
struct StoredCertificate {
    Bytes der;
    bool has_key_info = false;
    std::u16string container, provider;
    DWORD prov_type = 0, flags = 0, params = 0, key_spec = 0;
};

std::vector<StoredCertificate> MyStore() {
    std::vector<StoredCertificate> out;
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    if (!store) return out;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        StoredCertificate s;
        s.der.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        DWORD size = 0;
        if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
            Bytes buf(size);
            if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(),
                                                  &size)) {
                auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
                s.has_key_info = true;
                s.container = info->pwszContainerName ? info->pwszContainerName : u"";
                s.provider = info->pwszProvName ? info->pwszProvName : u"";
                s.prov_type = info->dwProvType;
                s.flags = info->dwFlags;
                s.params = info->cProvParam;
                s.key_spec = info->dwKeySpec;
            }
        }
        out.push_back(std::move(s));
    }
    CertCloseStore(store, 0);
    return out;
}

// ContainerCertificate: what KP_CERTIFICATE of the container's exchange key holds (empty when
// none is written or the container is not there).
Bytes ContainerCertificate(const std::u16string& container) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, container.c_str(), nullptr, PROV_GOST_2001_DH, 0)) return {};
    Bytes cert;
    HCRYPTKEY key = 0;
    if (CryptGetUserKey(prov, AT_KEYEXCHANGE, &key)) {
        DWORD size = 0;
        if (CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0) && size) {
            cert.resize(size);
            if (!CryptGetKeyParam(key, KP_CERTIFICATE, cert.data(), &size, 0)) cert.clear();
            cert.resize(std::min<size_t>(size, cert.size()));
        }
        CryptDestroyKey(key);
    }
    CryptReleaseContext(prov, 0);
    return cert;
}

class InstallTest : public ControlFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.available()) << "OpenSSL with the GOST engine is needed";
        ControlFixture::SetUp();
    }

    std::string Sample() const { return ReadFile(std::string(REQUEST_FIXTURES) + "/sample.xml"); }

    // GenerateAndIssue: GenerateRequest with the sample, then OpenSSL's CA issues the
    // certificate; returns its DER.
    std::string GenerateAndIssue() {
        CallOutcome req = host_->Call(u"GenerateRequest", {CallArg::String(Wide(Sample()))});
        EXPECT_EQ(req.hr, S_OK);
        Bytes der = FromBase64(req.text);
        EXPECT_FALSE(der.empty()) << Messages();
        std::string req_path = peer_.dir() + "/user.req", cert_path = peer_.dir() + "/user.der";
        WriteFile(req_path, std::string(der.begin(), der.end()));
        if (!std::ifstream(peer_.dir() + "/ca.der")) {
            EXPECT_FALSE(peer_.MakeSelfSigned("ca", "A", "/CN=OpenSSL Test CA/C=RU").empty());
        }
        CommandResult issued =
            peer_.Openssl({"x509",        "-req",   "-inform", "DER",
                           "-in",         req_path, "-CA",     peer_.dir() + "/ca.der",
                           "-CAform",     "DER",    "-CAkey",  peer_.dir() + "/ca.key",
                           "-set_serial", "4097",   "-days",   "30",
                           "-outform",    "DER",    "-out",    cert_path});
        EXPECT_EQ(issued.status, 0) << issued.err;
        ui_.boxes.clear();
        return ReadFile(cert_path);
    }

    CallOutcome Install(const std::string& der) {
        return host_->Call(u"InstallCertToStore", {CallArg::String(Wide(OpensslBase64Lines(der)))});
    }

    std::string Thumbprint(const std::string& der_path) {
        CommandResult r = peer_.Openssl(
            {"x509", "-inform", "DER", "-in", der_path, "-noout", "-fingerprint", "-sha1"});
        std::string hex;
        for (char c : r.out.substr(r.out.find('=') + 1))
            if (isxdigit((unsigned char)c)) hex += (char)tolower((unsigned char)c);
        return hex;
    }

    std::string Messages() const {
        std::string s;
        for (const auto& b : ui_.boxes) s += Utf8(b.text) + " | ";
        return s;
    }

    GostPeer peer_;
};

TEST_F(InstallTest, OpenSslIssuedCertificateIsBoundListedAndSigns) {
    std::string cert = GenerateAndIssue();
    ASSERT_FALSE(cert.empty());

    CallOutcome out = Install(cert);
    ASSERT_EQ(out.hr, S_OK);
    EXPECT_EQ(out.type, VT_BOOL);
    EXPECT_EQ(out.flag, VARIANT_TRUE);
    ASSERT_EQ(ui_.boxes.size(), 1u) << Messages();
    EXPECT_EQ(ui_.boxes[0].text, kInstalled);
    EXPECT_EQ(ui_.boxes[0].type & MB_ICONMASK, MB_ICONINFORMATION);
    EXPECT_EQ(ui_.boxes[0].caption, u"Morvell");

    // The container's exchange key carries the certificate, MY a copy with the key binding.
    EXPECT_EQ(ContainerCertificate(u"morvell-sample"), Bytes(cert.begin(), cert.end()));
    auto my = MyStore();
    ASSERT_EQ(my.size(), 1u);
    EXPECT_EQ(my[0].der, Bytes(cert.begin(), cert.end()));
    ASSERT_TRUE(my[0].has_key_info);
    EXPECT_EQ(my[0].container, u"morvell-sample");
    EXPECT_EQ(my[0].prov_type, (DWORD)PROV_GOST_2001_DH);
    CallOutcome provider = host_->Call(u"GetGOSTCryptProvName", {});
    if (provider.hr == S_OK) {
        EXPECT_EQ(my[0].provider, provider.text);
    }
    EXPECT_FALSE(my[0].provider.empty());
    EXPECT_EQ(my[0].flags, 0u);
    EXPECT_EQ(my[0].params, 0u);
    EXPECT_EQ(my[0].key_spec, (DWORD)AT_KEYEXCHANGE);

    CallOutcome listed = host_->Call(u"GetMyCertificates", {});
    EXPECT_NE(listed.text.find(u"<Certificate>" + Wide(OpensslBase64Lines(cert))),
              std::u16string::npos);

    // The bound key signs; OpenSSL and the control both verify.
    std::string cert_path = peer_.dir() + "/user.der";
    std::string thumb = Thumbprint(cert_path);
    ASSERT_EQ(thumb.size(), 40u);
    const std::string text = "Документ № 1: подписано ключом контейнера";
    CallOutcome signed_msg =
        host_->Call(u"SignUTF8TextMsg", {CallArg::String(Wide(OpensslBase64Lines(text))),
                                         CallArg::String(Wide(thumb)), CallArg::Bool(false)});
    ASSERT_EQ(signed_msg.hr, S_OK);
    Bytes cms = FromBase64(signed_msg.text);
    ASSERT_FALSE(cms.empty()) << Messages();
    std::string cms_path = peer_.dir() + "/signed.der", data_path = peer_.dir() + "/data.bin";
    WriteFile(cms_path, std::string(cms.begin(), cms.end()));
    CommandResult verified = peer_.Openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in",
                                            cms_path, "-noverify", "-out", data_path});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(ReadFile(data_path), text);
    CallOutcome checked = host_->Call(u"CheckSignature", {CallArg::String(signed_msg.text)});
    EXPECT_NE(checked.text.find(u"<Valid>true</Valid>"), std::u16string::npos)
        << Utf8(checked.text);

    // What OpenSSL encrypts for the installed certificate, its bound key decrypts.
    std::string plain_path = peer_.dir() + "/plain.bin", env_path = peer_.dir() + "/env.der";
    const std::string secret = "Конфиденциально: для владельца ключа";
    WriteFile(plain_path, secret);
    CommandResult encrypted =
        peer_.Openssl({"cms", "-encrypt", "-binary", "-gost89", "-in", plain_path, "-outform",
                       "DER", "-out", env_path, cert_path});
    ASSERT_EQ(encrypted.status, 0) << encrypted.err;
    CallOutcome decrypted = host_->Call(
        u"DecryptMessage", {CallArg::String(Wide(OpensslBase64Lines(ReadFile(env_path))))});
    ASSERT_EQ(decrypted.hr, S_OK);
    EXPECT_EQ(decrypted.text, Wide(OpensslBase64Lines(secret))) << Messages();
}

TEST_F(InstallTest, SameCertificateTwiceKeepsOneCopy) {
    std::string cert = GenerateAndIssue();
    ASSERT_FALSE(cert.empty());
    EXPECT_EQ(Install(cert).flag, VARIANT_TRUE);
    EXPECT_EQ(Install(cert).flag, VARIANT_TRUE) << Messages();
    auto my = MyStore();
    ASSERT_EQ(my.size(), 1u);
    EXPECT_EQ(my[0].container, u"morvell-sample");
    ASSERT_EQ(ui_.boxes.size(), 2u);
    EXPECT_EQ(ui_.boxes[1].text, kInstalled);
}

TEST_F(InstallTest, CertificateWithoutKeyChangesNeitherStore) {
    // A container exists, holding another key pair.
    CallOutcome req = host_->Call(u"GenerateRequest", {CallArg::String(Wide(Sample()))});
    ASSERT_FALSE(req.text.empty());
    ui_.boxes.clear();
    std::string foreign = peer_.MakeSelfSigned("foreign", "XA", "/CN=Someone Else/C=RU");
    ASSERT_FALSE(foreign.empty());

    CallOutcome out = Install(foreign);
    ASSERT_EQ(out.hr, S_OK);
    EXPECT_EQ(out.flag, VARIANT_FALSE);
    ASSERT_EQ(ui_.boxes.size(), 1u) << Messages();
    EXPECT_EQ(ui_.boxes[0].text, kNoKey);
    EXPECT_EQ(ui_.boxes[0].type & MB_ICONMASK, MB_ICONEXCLAMATION);
    EXPECT_TRUE(MyStore().empty());
    EXPECT_TRUE(ContainerCertificate(u"morvell-sample").empty());
}

TEST_F(InstallTest, TwoContainersWithTheKeyBindTheFirstEnumerated) {
    ASSERT_EQ(peer_
                  .Openssl({"genpkey", "-algorithm", "gost2001", "-pkeyopt", "paramset:XA", "-out",
                            peer_.dir() + "/twin.key"})
                  .status,
              0);
    ASSERT_EQ(peer_
                  .Openssl({"pkey", "-in", peer_.dir() + "/twin.key", "-outform", "DER", "-out",
                            peer_.dir() + "/twin.p8"})
                  .status,
              0);
    ASSERT_EQ(peer_
                  .Openssl({"req", "-new", "-x509", "-key", peer_.dir() + "/twin.key", "-subj",
                            "/CN=Twin", "-days", "30", "-outform", "DER", "-out",
                            peer_.dir() + "/twin.der"})
                  .status,
              0);
    std::string pkcs8 = ReadFile(peer_.dir() + "/twin.p8");
    ASSERT_TRUE(ImportExchangeKey(u"twin-b", pkcs8));
    ASSERT_TRUE(ImportExchangeKey(u"twin-a", pkcs8));
    std::string first, error;
    for (const std::string& name : EnumeratedContainers(&error))
        if (name.ends_with("twin-a") || name.ends_with("twin-b")) {
            first = name.substr(name.size() - 6);
            break;
        }
    ASSERT_EQ(error, "");
    ASSERT_FALSE(first.empty());
    std::string second = first == "twin-a" ? "twin-b" : "twin-a";

    std::string cert = ReadFile(peer_.dir() + "/twin.der");
    EXPECT_EQ(Install(cert).flag, VARIANT_TRUE) << Messages();
    auto my = MyStore();
    ASSERT_EQ(my.size(), 1u);
    EXPECT_EQ(my[0].container, Wide(first));
    EXPECT_EQ(ContainerCertificate(Wide(first)), Bytes(cert.begin(), cert.end()));
    EXPECT_TRUE(ContainerCertificate(Wide(second)).empty());
}

TEST_F(InstallTest, TextThatIsNoCertificateFailsQuietlyOrWithTheDecodingMessage) {
    // Base64 of something that is not a certificate: false, no message.
    CallOutcome junk = host_->Call(u"InstallCertToStore", {CallArg::String(u"AAECAwQFBgcICQ==")});
    EXPECT_EQ(junk.flag, VARIANT_FALSE);
    CallOutcome empty = host_->Call(u"InstallCertToStore", {CallArg::Null()});
    EXPECT_EQ(empty.flag, VARIANT_FALSE);
    EXPECT_TRUE(ui_.boxes.empty()) << Messages();

    // In UTF-8, two CJK characters do not fit the narrow buffer: no text to decode.
    setenv("MORVELL_CODEPAGE", "65001", 1);
    CallOutcome undecodable = host_->Call(u"InstallCertToStore", {CallArg::String(u"中文")});
    unsetenv("MORVELL_CODEPAGE");
    EXPECT_EQ(undecodable.flag, VARIANT_FALSE);
    ASSERT_EQ(ui_.boxes.size(), 1u) << Messages();
    EXPECT_EQ(ui_.boxes[0].text, u"Ошибка декодирования BASE64");
    EXPECT_TRUE(MyStore().empty());
}

// ---- Viewing --------------------------------------------------------------------------------

TEST_F(InstallTest, ShowCertificateViewsItsDerAndNothingElse) {
    std::string cert = peer_.MakeSelfSigned("shown", "A", "/CN=Shown/C=RU");
    ASSERT_FALSE(cert.empty());
    CallOutcome out =
        host_->Call(u"ShowCertificate", {CallArg::String(Wide(OpensslBase64Lines(cert)))});
    EXPECT_EQ(out.hr, S_OK);
    EXPECT_EQ(out.type, VT_EMPTY);
    ASSERT_EQ(ui_.viewed.size(), 1u);
    EXPECT_EQ(ui_.viewed[0], Bytes(cert.begin(), cert.end()));

    // Base64 of bytes that are no certificate, or text that is no Base64 at all: no view, no box.
    for (const char16_t* text : {u"AAECAwQFBgcICQ==", u"это не сертификат", u""})
        EXPECT_EQ(host_->Call(u"ShowCertificate", {CallArg::String(text)}).hr, S_OK);
    EXPECT_EQ(host_->Call(u"ShowCertificate", {CallArg::Null()}).hr, S_OK);
    EXPECT_EQ(ui_.viewed.size(), 1u);
    EXPECT_TRUE(ui_.boxes.empty()) << Messages();

    setenv("MORVELL_CODEPAGE", "65001", 1);
    host_->Call(u"ShowCertificate", {CallArg::String(u"中文")});
    unsetenv("MORVELL_CODEPAGE");
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes[0].text, u"Ошибка декодирования BASE64");
    EXPECT_EQ(ui_.viewed.size(), 1u);
}

TEST_F(InstallTest, ShowMyCertificateViewsOnlyAnExactThumbprint) {
    std::string cert = GenerateAndIssue();
    ASSERT_EQ(Install(cert).flag, VARIANT_TRUE);
    ui_.boxes.clear();
    std::string thumb = Thumbprint(peer_.dir() + "/user.der");
    std::string upper = thumb;
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    for (const std::string& miss : {upper, " " + thumb, thumb.substr(0, 39), std::string()})
        EXPECT_EQ(host_->Call(u"ShowMyCertificate", {CallArg::String(Wide(miss))}).hr, S_OK);
    EXPECT_TRUE(ui_.viewed.empty());
    EXPECT_EQ(host_->Call(u"ShowMyCertificate", {CallArg::String(Wide(thumb))}).hr, S_OK);
    ASSERT_EQ(ui_.viewed.size(), 1u);
    EXPECT_EQ(ui_.viewed[0], Bytes(cert.begin(), cert.end()));
    EXPECT_TRUE(ui_.boxes.empty()) << Messages();
}

TEST(CryptUIDlgViewContext, RefusesWhatItCannotShow) {
    std::string der;
    {
        GostPeer peer;
        ASSERT_TRUE(peer.available());
        der = peer.MakeSelfSigned("v", "A", "/CN=V");
    }
    PCCERT_CONTEXT cert = CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), (DWORD)der.size());
    ASSERT_NE(cert, nullptr);
    {
        RecordingUi ui;
        EXPECT_FALSE(
            CryptUIDlgViewContext(CERT_STORE_CRL_CONTEXT, cert, nullptr, nullptr, 0, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
        EXPECT_FALSE(CryptUIDlgViewContext(CERT_STORE_CERTIFICATE_CONTEXT, nullptr, nullptr,
                                           nullptr, 0, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(ui.viewed.empty());
        EXPECT_TRUE(CryptUIDlgViewContext(CERT_STORE_CERTIFICATE_CONTEXT, cert, nullptr, u"title",
                                          0, nullptr));
        ASSERT_EQ(ui.viewed.size(), 1u);
        EXPECT_EQ(ui.viewed[0], Bytes(der.begin(), der.end()));
    }
    // A backend without a certificate view, and no backend at all.
    PLATFORM_UI_BACKEND boxes_only{};
    PlatformSetUiBackend(&boxes_only);
    EXPECT_FALSE(
        CryptUIDlgViewContext(CERT_STORE_CERTIFICATE_CONTEXT, cert, nullptr, nullptr, 0, nullptr));
    PlatformSetUiBackend(nullptr);
    EXPECT_FALSE(
        CryptUIDlgViewContext(CERT_STORE_CERTIFICATE_CONTEXT, cert, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CANCELLED);
    CertFreeCertificateContext(cert);
}

}  // namespace
}  // namespace morvell::test
