// CMS SignedData through the crypt32 API with real keys of the GOST provider.
#include <cstring>

#include "msg_sandbox.h"

namespace msg_test {
namespace {

class Msg : public Sandbox {};

const Bytes kDigestAlg = {0x30, 0x0a, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x09, 0x05, 0x00};
const Bytes kSignatureAlg = {0x30, 0x0a, 0x06, 0x06, 0x2a, 0x85,
                             0x03, 0x02, 0x02, 0x13, 0x05, 0x00};

Bytes Data(size_t n) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = BYTE(i * 7 + 3);
    return d;
}

TEST_F(Msg, SignedMessagesVerifyAndAreSizedExactlyForEveryLength) {
    Signer s = MakeSigner("alice");
    HCRYPTPROV prov = Open(s.container);
    for (size_t n : {0, 1, 57, 1000, 500000}) {
        SCOPED_TRACE(n);
        Bytes data = Data(n);
        DWORD predicted = 0;
        Bytes message = Sign(prov, s, data, {}, &predicted);
        ASSERT_FALSE(message.empty());
        EXPECT_GE(predicted, message.size());
        EXPECT_EQ(predicted, message.size());
        Bytes content, cert;
        ASSERT_EQ(Verify(message, &content, 0, &cert), 0u);
        EXPECT_EQ(content, data);
        EXPECT_EQ(cert, s.cert);
    }
}

TEST_F(Msg, MessageCarriesTheStandardIdentifiersAndReencodesUnchanged) {
    Signer s = MakeSigner("alice");
    Bytes message = Sign(Open(s.container), s, Data(100));
    // signedData, the digest set and the signer's identifiers as OpenSSL writes them.
    EXPECT_EQ(Find(message, {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02}),
              4u);
    EXPECT_NE(Find(message, {0x31, 0x0c, 0x30, 0x0a, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x09,
                             0x05, 0x00}),
              std::string::npos);
    EXPECT_NE(Find(message, kSignatureAlg), std::string::npos);
    EXPECT_EQ(Find(message, {0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x04}), std::string::npos);

    HCRYPTMSG msg = Decode(message);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(DwordParam(msg, CMSG_TYPE_PARAM), DWORD(CMSG_SIGNED));
    EXPECT_EQ(DwordParam(msg, CMSG_VERSION_PARAM), 1u);
    EXPECT_EQ(DwordParam(msg, CMSG_SIGNER_COUNT_PARAM), 1u);
    EXPECT_EQ(DwordParam(msg, CMSG_CERT_COUNT_PARAM), 1u);
    EXPECT_EQ(Param(msg, CMSG_CERT_PARAM, 0), s.cert);
    EXPECT_EQ(Param(msg, CMSG_CONTENT_PARAM), Data(100));
    EXPECT_EQ(Param(msg, CMSG_ENCODED_MESSAGE), message);
    Bytes type = Param(msg, CMSG_INNER_CONTENT_TYPE_PARAM);
    EXPECT_STREQ(reinterpret_cast<char*>(type.data()), "1.2.840.113549.1.7.1");

    // The signer's identification: the certificate's issuer and serial number.
    Bytes id = Param(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0);
    ASSERT_GE(id.size(), sizeof(CERT_INFO));
    PCCERT_CONTEXT c = CertCreateCertificateContext(kEncoding, s.cert.data(), DWORD(s.cert.size()));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, c->pCertInfo,
                                       reinterpret_cast<PCERT_INFO>(id.data())));
    // The message store finds it by that identification.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, msg);
    ASSERT_NE(store, nullptr) << std::hex << GetLastError();
    PCCERT_CONTEXT found = CertGetSubjectCertificateFromStore(
        store, kEncoding, reinterpret_cast<PCERT_INFO>(id.data()));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Bytes(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded), s.cert);
    CertFreeCertificateContext(found);
    CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);

    Bytes info = Param(msg, CMSG_SIGNER_INFO_PARAM, 0);
    ASSERT_GE(info.size(), sizeof(CMSG_SIGNER_INFO));
    auto* si = reinterpret_cast<CMSG_SIGNER_INFO*>(info.data());
    EXPECT_EQ(si->dwVersion, 1u);
    EXPECT_STREQ(si->HashAlgorithm.pszObjId, "1.2.643.2.2.9");
    EXPECT_STREQ(si->HashEncryptionAlgorithm.pszObjId, "1.2.643.2.2.19");
    EXPECT_EQ(si->EncryptedHash.cbData, 64u);
    EXPECT_EQ(si->AuthAttrs.cAttr, 0u);
    EXPECT_TRUE(CertCompareIntegerBlob(&si->SerialNumber, &c->pCertInfo->SerialNumber));

    // The signature checks against the certificate, and not against another key.
    EXPECT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, c->pCertInfo))
        << std::hex << GetLastError();
    Signer other = MakeSigner("mallory");
    PCCERT_CONTEXT oc =
        CertCreateCertificateContext(kEncoding, other.cert.data(), DWORD(other.cert.size()));
    CERT_INFO forged = *oc->pCertInfo;
    forged.Issuer = c->pCertInfo->Issuer;
    forged.SerialNumber = c->pCertInfo->SerialNumber;
    EXPECT_FALSE(CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, &forged));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_SIGNATURE));
    EXPECT_FALSE(CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, oc->pCertInfo));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_SIGNER_NOT_FOUND));
    CertFreeCertificateContext(oc);
    CertFreeCertificateContext(c);
    CryptMsgClose(msg);
}

TEST_F(Msg, CosigningAppendsTheSignerAndKeepsADuplicateCertificate) {
    Signer a = MakeSigner("alice");
    Signer b = MakeSigner("bob", AT_SIGNATURE);
    Bytes data = Data(3000);
    Bytes message = Sign(Open(a.container), a, data);

    HCRYPTMSG msg = Decode(message);
    ASSERT_NE(msg, nullptr);
    PCCERT_CONTEXT bc =
        CertCreateCertificateContext(kEncoding, b.cert.data(), DWORD(b.cert.size()));
    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = bc->pCertInfo;
    signer.hCryptProv = Open(b.container);
    signer.dwKeySpec = AT_SIGNATURE;
    char oid[] = "1.2.643.2.2.4";
    signer.HashAlgorithm.pszObjId = oid;
    ASSERT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER, &signer))
        << std::hex << GetLastError();
    CERT_BLOB blob{bc->cbCertEncoded, bc->pbCertEncoded};
    ASSERT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_ADD_CERT, &blob));
    ASSERT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_ADD_CERT, &blob));
    Bytes cosigned = Param(msg, CMSG_ENCODED_MESSAGE);
    CryptMsgClose(msg);
    CertFreeCertificateContext(bc);

    msg = Decode(cosigned);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(DwordParam(msg, CMSG_SIGNER_COUNT_PARAM), 2u);
    EXPECT_EQ(DwordParam(msg, CMSG_CERT_COUNT_PARAM), 3u);
    // Written in DER's SET OF order: by encoding, Bob's shorter certificate first.
    ASSERT_LT(b.cert.size(), a.cert.size());
    EXPECT_EQ(Param(msg, CMSG_CERT_PARAM, 0), b.cert);
    EXPECT_EQ(Param(msg, CMSG_CERT_PARAM, 1), b.cert);
    EXPECT_EQ(Param(msg, CMSG_CERT_PARAM, 2), a.cert);
    // The digest set already named GOST R 34.11-94: still one element.
    EXPECT_NE(
        Find(cosigned, {0x31, 0x0c, 0x30, 0x0a, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x09}),
        std::string::npos);
    CryptMsgClose(msg);

    Bytes content, cert;
    ASSERT_EQ(Verify(cosigned, &content, 0, &cert), 0u);
    EXPECT_EQ(cert, a.cert);
    ASSERT_EQ(Verify(cosigned, &content, 1, &cert), 0u);
    EXPECT_EQ(cert, b.cert);
    EXPECT_EQ(content, data);
    EXPECT_EQ(Verify(cosigned, &content, 2), DWORD(CRYPT_E_NO_SIGNER));
}

TEST_F(Msg, AlteredContentFailsWhileTheSignersStayReadable) {
    Signer s = MakeSigner("alice");
    Bytes data = Data(200);
    Bytes message = Sign(Open(s.container), s, data);
    size_t at = Find(message, data);
    ASSERT_NE(at, std::string::npos);
    message[at + 10] ^= 1;
    Bytes content;
    EXPECT_EQ(Verify(message, &content), DWORD(NTE_BAD_SIGNATURE));
    HCRYPTMSG msg = Decode(message);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(DwordParam(msg, CMSG_SIGNER_COUNT_PARAM), 1u);
    EXPECT_FALSE(Param(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0).empty());
    CryptMsgClose(msg);

    // The same buffer, put back: the earlier failure is not reused for other bytes.
    message[at + 10] ^= 1;
    EXPECT_EQ(Verify(message, &content), 0u);
    message[at + 11] ^= 0x80;
    EXPECT_EQ(Verify(message, &content), DWORD(NTE_BAD_SIGNATURE));
}

TEST_F(Msg, MessageWithoutTheSignersCertificateNeverVerifies) {
    Signer s = MakeSigner("alice");
    Signer other = MakeSigner("bob");
    HCRYPTPROV prov = Open(s.container);
    Bytes content;
    EXPECT_EQ(Verify(Sign(prov, s, Data(10), {.carry_cert = false}), &content),
              DWORD(CRYPT_E_SIGNER_NOT_FOUND));

    // Only another signer's certificate in its place.
    Bytes message = Sign(prov, s, Data(10));
    HCRYPTMSG msg = Decode(message);
    ASSERT_NE(msg, nullptr);
    DWORD index = 0;
    ASSERT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_DEL_CERT, &index));
    CERT_BLOB blob{DWORD(other.cert.size()), other.cert.data()};
    ASSERT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_ADD_CERT, &blob));
    Bytes swapped = Param(msg, CMSG_ENCODED_MESSAGE);
    CryptMsgClose(msg);
    EXPECT_EQ(Verify(swapped, &content), DWORD(CRYPT_E_SIGNER_NOT_FOUND));
}

TEST_F(Msg, SignedAttributesAreWrittenSortedAndCheckedOnInput) {
    Signer s = MakeSigner("alice");
    Bytes data = Data(500);
    Bytes message = Sign(Open(s.container), s, data, {.auth_attrs = 1});
    Bytes content;
    ASSERT_EQ(Verify(message, &content), 0u);
    EXPECT_EQ(content, data);

    HCRYPTMSG msg = Decode(message);
    ASSERT_NE(msg, nullptr);
    Bytes attrs = Param(msg, CMSG_SIGNER_AUTH_ATTR_PARAM, 0);
    ASSERT_GE(attrs.size(), sizeof(CRYPT_ATTRIBUTES));
    auto* a = reinterpret_cast<CRYPT_ATTRIBUTES*>(attrs.data());
    ASSERT_EQ(a->cAttr, 3u);
    // DER order of the encodings, which begin with their lengths: contentType (24 bytes),
    // signingTime (28), messageDigest (47).
    EXPECT_STREQ(a->rgAttr[0].pszObjId, "1.2.840.113549.1.9.3");
    EXPECT_STREQ(a->rgAttr[1].pszObjId, "1.2.840.113549.1.9.5");
    EXPECT_STREQ(a->rgAttr[2].pszObjId, "1.2.840.113549.1.9.4");
    ASSERT_EQ(a->rgAttr[2].cValue, 1u);
    ASSERT_EQ(a->rgAttr[2].rgValue[0].cbData, 34u);
    Bytes digest(a->rgAttr[2].rgValue[0].pbData + 2, a->rgAttr[2].rgValue[0].pbData + 34);
    CryptMsgClose(msg);

    // Content changed: messageDigest no longer matches.
    Bytes altered = message;
    altered[Find(altered, data) + 5] ^= 1;
    EXPECT_EQ(Verify(altered, &content), DWORD(CRYPT_E_HASH_VALUE));
    // messageDigest changed: the digest check fails first.
    Bytes forged = message;
    forged[Find(forged, digest)] ^= 1;
    EXPECT_EQ(Verify(forged, &content), DWORD(CRYPT_E_HASH_VALUE));
    // Another signed attribute changed: the signature over the attributes fails.
    Bytes retimed = message;
    // (The certificate, earlier in the message, holds the same date: take the last one.)
    const Bytes date = {'2', '4', '0', '1', '0', '1'};
    auto last = std::find_end(retimed.begin(), retimed.end(), date.begin(), date.end());
    ASSERT_NE(last, retimed.end());
    size_t at = size_t(last - retimed.begin());
    retimed[at + 1] = '5';
    EXPECT_EQ(Verify(retimed, &content), DWORD(NTE_BAD_SIGNATURE));
}

TEST_F(Msg, BadInputFailsCleanly) {
    Signer s = MakeSigner("alice");
    Bytes good = Sign(Open(s.container), s, Data(64));
    struct Case {
        const char* what;
        Bytes bytes;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0x30}},
        {"garbage", {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}},
        {"a SEQUENCE with nothing in it", {0x30, 0x00}},
        {"data, not signedData",
         {0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01}},
        {"indefinite length", {0x30, 0x80, 0x00, 0x00}},
    };
    Bytes trailing = good;
    trailing.push_back(0);
    cases.push_back({"a byte after the message", trailing});
    for (size_t cut = 1; cut < good.size(); cut += 7)
        cases.push_back({"truncated", Bytes(good.begin(), good.begin() + cut)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + std::string(" ") + std::to_string(c.bytes.size()));
        DWORD err = 0;
        HCRYPTMSG msg = Decode(c.bytes, &err);
        EXPECT_EQ(msg, nullptr);
        EXPECT_NE(err, 0u);
        Bytes content;
        EXPECT_NE(Verify(c.bytes, &content), 0u);
    }

    // The handle itself: bad handles, parameters before the final update, updates after it.
    EXPECT_FALSE(CryptMsgUpdate(reinterpret_cast<HCRYPTMSG>(0x1234), good.data(), 1, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
    EXPECT_FALSE(CryptMsgClose(reinterpret_cast<HCRYPTMSG>(0x1234)));
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    ASSERT_NE(msg, nullptr);
    DWORD size = 0;
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_MSG_ERROR));
    ASSERT_TRUE(CryptMsgUpdate(msg, good.data(), 10, FALSE));
    ASSERT_TRUE(CryptMsgUpdate(msg, good.data() + 10, DWORD(good.size() - 10), TRUE));
    EXPECT_FALSE(CryptMsgUpdate(msg, good.data(), 1, TRUE));
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_CERT_PARAM, 1, nullptr, &size));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_INVALID_INDEX));
    // A buffer one byte short: ERROR_MORE_DATA with the size.
    Bytes cert(s.cert.size() - 1);
    size = DWORD(cert.size());
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_CERT_PARAM, 0, cert.data(), &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(size, s.cert.size());
    CryptMsgClose(msg);

    CRYPT_VERIFY_MESSAGE_PARA para{sizeof para, kEncoding, 0, nullptr, nullptr};
    size = 10;
    Bytes small(10);
    EXPECT_FALSE(CryptVerifyMessageSignature(&para, 0, good.data(), DWORD(good.size()),
                                             small.data(), &size, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(size, 64u);
}

TEST_F(Msg, SignerDescriptionsAreChecked) {
    Signer s = MakeSigner("alice");
    HCRYPTPROV prov = Open(s.container);
    PCCERT_CONTEXT c = CertCreateCertificateContext(kEncoding, s.cert.data(), DWORD(s.cert.size()));
    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = c->pCertInfo;
    signer.hCryptProv = prov;
    signer.dwKeySpec = AT_KEYEXCHANGE;
    char sha1[] = "1.3.14.3.2.26";
    signer.HashAlgorithm.pszObjId = sha1;
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &signer;
    EXPECT_EQ(CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &info, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_UNKNOWN_ALGO));
    EXPECT_EQ(CryptMsgCalculateEncodedLength(kEncoding, 0, CMSG_SIGNED, &info, nullptr, 10), 0u);

    // The signer's container holds no signature key: the final update reports the provider's
    // error and the message stays unusable.
    char gost[] = "1.2.643.2.2.9";
    signer.HashAlgorithm.pszObjId = gost;
    signer.dwKeySpec = AT_SIGNATURE;
    HCRYPTMSG msg = CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &info, nullptr, nullptr);
    ASSERT_NE(msg, nullptr);
    EXPECT_FALSE(CryptMsgUpdate(msg, s.cert.data(), 10, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(NTE_NO_KEY));
    DWORD size = 0;
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size));
    CryptMsgClose(msg);
    // A message type the platform does not make.
    EXPECT_EQ(CryptMsgOpenToEncode(kEncoding, 0, CMSG_HASHED, &info, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_INVALID_MSG_TYPE));
    CertFreeCertificateContext(c);
}

}  // namespace
}  // namespace msg_test
