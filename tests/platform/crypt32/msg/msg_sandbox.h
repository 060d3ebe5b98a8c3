// msg_sandbox.h — a throw-away profile with the GOST provider registered for real, and
// signers made the way a CA makes them: a key in a container, a certificate for it signed with
// CryptSignAndEncodeCertificate, installed in MY with its key-provider property.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "windows.h"
#include "wincrypt.h"
#include "temp_dir.h"

namespace msg_test {

inline constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
using Bytes = std::vector<BYTE>;

// NameCn: the DER Name { CN = text } (UTF8String).
inline Bytes NameCn(const std::string& cn) {
    Bytes value = {0x0c, BYTE(cn.size())};
    value.insert(value.end(), cn.begin(), cn.end());
    Bytes atv = {0x30, BYTE(5 + value.size()), 0x06, 0x03, 0x55, 0x04, 0x03};
    atv.insert(atv.end(), value.begin(), value.end());
    Bytes rdn = {0x31, BYTE(atv.size())};
    rdn.insert(rdn.end(), atv.begin(), atv.end());
    Bytes name = {0x30, BYTE(rdn.size())};
    name.insert(name.end(), rdn.begin(), rdn.end());
    return name;
}

inline FILETIME FileTimeOfYear(int year) {
    // 1 January of `year`, 00:00 UTC.
    int64_t days = 0;
    for (int y = 1601; y < year; ++y)
        days += (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 366 : 365;
    uint64_t t = uint64_t(days) * 86400ull * 10000000ull;
    return FILETIME{DWORD(t), DWORD(t >> 32)};
}

// ExportSpki: the container key's CERT_PUBLIC_KEY_INFO as one block.
inline Bytes ExportSpki(HCRYPTPROV prov, DWORD spec) {
    DWORD size = 0;
    EXPECT_TRUE(CryptExportPublicKeyInfo(prov, spec, kEncoding, nullptr, &size)) << GetLastError();
    Bytes block(size);
    EXPECT_TRUE(CryptExportPublicKeyInfo(
        prov, spec, kEncoding, reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(block.data()), &size));
    return block;
}
inline PCERT_PUBLIC_KEY_INFO Spki(Bytes& block) {
    return reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(block.data());
}

// Signer: a container with a key pair and a certificate for it.
struct Signer {
    std::u16string container;
    DWORD spec = AT_KEYEXCHANGE;
    Bytes cert;
};

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern_path = morvell::test::TempPattern("morvell-msg");
        char* pattern = pattern_path.data();
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        setenv("MORVELL_HOME", home_.c_str(), 1);
        module_ = LoadLibraryW(u"gostcsp.dll");
        ASSERT_NE(module_, nullptr) << "gostcsp.dll not found, error " << GetLastError();
        auto reg = reinterpret_cast<HRESULT (*)()>(
            reinterpret_cast<void*>(GetProcAddress(module_, "DllRegisterServer")));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
    }
    void TearDown() override {
        for (HCRYPTPROV p : provs_) CryptReleaseContext(p, 0);
        if (module_) FreeLibrary(module_);
        std::error_code ec;
        if (!home_.empty()) std::filesystem::remove_all(home_, ec);
    }

    // Open: a context on an existing container, released at the end of the test.
    HCRYPTPROV Open(const std::u16string& container) {
        HCRYPTPROV h = 0;
        EXPECT_TRUE(CryptAcquireContextW(&h, container.c_str(), nullptr, PROV_GOST_2001_DH, 0))
            << GetLastError();
        if (h) provs_.push_back(h);
        return h;
    }

    // MakeSigner: a new container with a key of `spec` and a certificate for it, signed by
    // `issuer` (itself when null), serial `serial`, subject CN=`cn`.
    Signer MakeSigner(const std::string& name, DWORD spec = AT_KEYEXCHANGE,
                      const Signer* issuer = nullptr, BYTE serial = 1) {
        Signer s;
        s.container = std::u16string(name.begin(), name.end());
        s.spec = spec;
        HCRYPTPROV prov = 0;
        EXPECT_TRUE(CryptAcquireContextW(&prov, s.container.c_str(), nullptr, PROV_GOST_2001_DH,
                                         CRYPT_NEWKEYSET))
            << GetLastError();
        HCRYPTKEY key = 0;
        EXPECT_TRUE(CryptGenKey(prov, spec, 0, &key)) << GetLastError();
        CryptDestroyKey(key);
        Bytes spki = ExportSpki(prov, spec);
        Bytes subject = NameCn(name);
        Bytes issuer_name = issuer ? IssuerName(*issuer) : subject;
        BYTE serial_le[] = {serial};
        char alg[] = "1.2.643.2.2.3";
        CERT_INFO info{};
        info.dwVersion = CERT_V3;
        info.SerialNumber = {1, serial_le};
        info.SignatureAlgorithm.pszObjId = alg;
        info.Issuer = {DWORD(issuer_name.size()), issuer_name.data()};
        info.NotBefore = FileTimeOfYear(2024);
        info.NotAfter = FileTimeOfYear(2040);
        info.Subject = {DWORD(subject.size()), subject.data()};
        info.SubjectPublicKeyInfo = *Spki(spki);
        CRYPT_ALGORITHM_IDENTIFIER sig{};
        sig.pszObjId = alg;
        HCRYPTPROV signer_prov = issuer ? Open(issuer->container) : prov;
        DWORD signer_spec = issuer ? issuer->spec : spec;
        DWORD size = 0;
        EXPECT_TRUE(CryptSignAndEncodeCertificate(signer_prov, signer_spec, kEncoding,
                                                  X509_CERT_TO_BE_SIGNED, &info, &sig, nullptr,
                                                  nullptr, &size))
            << std::hex << GetLastError();
        s.cert.resize(size);
        EXPECT_TRUE(CryptSignAndEncodeCertificate(signer_prov, signer_spec, kEncoding,
                                                  X509_CERT_TO_BE_SIGNED, &info, &sig, nullptr,
                                                  s.cert.data(), &size))
            << std::hex << GetLastError();
        s.cert.resize(size);
        CryptReleaseContext(prov, 0);
        return s;
    }

    // Install: the certificate into MY with its key-provider property.
    void Install(const Signer& s) {
        HCERTSTORE my =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
        ASSERT_NE(my, nullptr);
        PCCERT_CONTEXT c =
            CertCreateCertificateContext(kEncoding, s.cert.data(), DWORD(s.cert.size()));
        ASSERT_NE(c, nullptr);
        std::u16string container = s.container;
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = container.data();
        info.dwProvType = PROV_GOST_2001_DH;
        info.dwKeySpec = s.spec;
        ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        ASSERT_TRUE(
            CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        CertFreeCertificateContext(c);
        CertCloseStore(my, 0);
    }

    static Bytes IssuerName(const Signer& s) {
        PCCERT_CONTEXT c =
            CertCreateCertificateContext(kEncoding, s.cert.data(), DWORD(s.cert.size()));
        Bytes name;
        if (c) {
            name.assign(c->pCertInfo->Subject.pbData,
                        c->pCertInfo->Subject.pbData + c->pCertInfo->Subject.cbData);
            CertFreeCertificateContext(c);
        }
        return name;
    }

    std::string home_;
    HMODULE module_ = nullptr;
    std::vector<HCRYPTPROV> provs_;
};

// Sign: a new signed message over `data` by each signer (the control's description: hash
// "1.2.643.2.2.4" without parameters, the signer's certificate carried), with `auth` signed
// attributes when non-zero.
struct SignOptions {
    bool carry_cert = true;
    DWORD auth_attrs = 0;
    const char* hash_oid = "1.2.643.2.2.4";
};

inline Bytes Sign(HCRYPTPROV prov, const Signer& s, const Bytes& data, SignOptions opt = {},
                  DWORD* length_guess = nullptr) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(kEncoding, s.cert.data(), DWORD(s.cert.size()));
    EXPECT_NE(c, nullptr);
    if (!c) return {};
    // An extra signed attribute: signingTime 2024-01-01.
    static BYTE time_der[] = {0x17, 0x0d, '2', '4', '0', '1', '0', '1',
                              '0',  '0',  '0', '0', '0', '0', 'Z'};
    CRYPT_ATTR_BLOB time_value{sizeof time_der, time_der};
    char time_oid[] = "1.2.840.113549.1.9.5";
    CRYPT_ATTRIBUTE attr{time_oid, 1, &time_value};

    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = c->pCertInfo;
    signer.hCryptProv = prov;
    signer.dwKeySpec = s.spec;
    signer.HashAlgorithm.pszObjId = const_cast<LPSTR>(opt.hash_oid);
    signer.cAuthAttr = opt.auth_attrs;
    signer.rgAuthAttr = opt.auth_attrs ? &attr : nullptr;
    CERT_BLOB cert{c->cbCertEncoded, c->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &signer;
    info.cCertEncoded = opt.carry_cert ? 1 : 0;
    info.rgCertEncoded = opt.carry_cert ? &cert : nullptr;

    DWORD length = CryptMsgCalculateEncodedLength(kEncoding, 0, CMSG_SIGNED, &info, nullptr,
                                                  DWORD(data.size()));
    if (length_guess) *length_guess = length;
    Bytes out;
    HCRYPTMSG msg = CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &info, nullptr, nullptr);
    EXPECT_NE(msg, nullptr) << std::hex << GetLastError();
    if (msg) {
        EXPECT_TRUE(CryptMsgUpdate(msg, data.data(), DWORD(data.size()), TRUE))
            << std::hex << GetLastError();
        DWORD size = 0;
        EXPECT_TRUE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size));
        out.resize(size);
        EXPECT_TRUE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, out.data(), &size));
        out.resize(size);
        CryptMsgClose(msg);
    }
    CertFreeCertificateContext(c);
    return out;
}

// Verify: CryptVerifyMessageSignature of signer `index` as the control calls it (size, then
// data). Returns 0 and the content, or the error.
inline DWORD Verify(const Bytes& message, Bytes* content, DWORD index = 0,
                    Bytes* signer_cert = nullptr) {
    CRYPT_VERIFY_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = kEncoding;
    DWORD size = 0;
    if (!CryptVerifyMessageSignature(&para, index, message.data(), DWORD(message.size()), nullptr,
                                     &size, nullptr))
        return GetLastError();
    content->assign(size, 0);
    PCCERT_CONTEXT cert = nullptr;
    if (!CryptVerifyMessageSignature(&para, index, message.data(), DWORD(message.size()),
                                     content->data(), &size, &cert))
        return GetLastError();
    content->resize(size);
    if (signer_cert && cert)
        signer_cert->assign(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
    CertFreeCertificateContext(cert);
    return 0;
}

// Decoded: a message opened to decode and updated with `bytes`; null when the update fails.
inline HCRYPTMSG Decode(const Bytes& bytes, DWORD* error = nullptr) {
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (!msg) return nullptr;
    if (!CryptMsgUpdate(msg, bytes.data(), DWORD(bytes.size()), TRUE)) {
        if (error) *error = GetLastError();
        CryptMsgClose(msg);
        return nullptr;
    }
    return msg;
}

inline Bytes Param(HCRYPTMSG msg, DWORD type, DWORD index = 0) {
    DWORD size = 0;
    if (!CryptMsgGetParam(msg, type, index, nullptr, &size)) return {};
    Bytes out(size);
    if (!CryptMsgGetParam(msg, type, index, out.data(), &size)) return {};
    out.resize(size);
    return out;
}

inline DWORD DwordParam(HCRYPTMSG msg, DWORD type) {
    Bytes b = Param(msg, type);
    DWORD v = 0xFFFFFFFF;
    if (b.size() == 4) std::memcpy(&v, b.data(), 4);
    return v;
}

// Find: the offset of `needle` in `hay`, or npos.
inline size_t Find(const Bytes& hay, const Bytes& needle) {
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? std::string::npos : size_t(it - hay.begin());
}

}  // namespace msg_test
