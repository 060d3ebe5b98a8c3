// CAdES-BES through crypt32's Cades… functions, with keys of the three kinds in a throw-away
// profile: the form written, verification outcomes, refused inputs, co-signing.
#include <nettle/sha1.h>

#include <cstring>
#include <functional>

#include "cades_fixture.h"

namespace cades_test {
namespace {

using msg_test::FileTimeOfYear;

const Bytes kData = {'C',  'A',  'd', 'E', 'S', ' ', 0x00, 0x01,
                     0xfe, 0xff, ' ', 'b', 'y', 't', 'e',  's'};

Bytes Hash(HCRYPTPROV prov, ALG_ID alg, const Bytes& data) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, &h));
    EXPECT_TRUE(CryptHashData(h, data.data(), DWORD(data.size()), 0));
    Bytes out(64);
    DWORD size = DWORD(out.size());
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, out.data(), &size, 0));
    out.resize(size);
    CryptDestroyHash(h);
    return out;
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

Bytes CertOf(PCCERT_CONTEXT c) {
    return c ? Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) : Bytes();
}

class Cades : public CadesFixture {};

TEST_F(Cades, EachKeyKindSignsAttachedDetachedAndByHashInTheBesForm) {
    const FILETIME when = FileTimeOfYear(2026);
    for (const KeyKind& kind : kKinds) {
        SCOPED_TRACE(kind.what);
        const Key& k = MakeKey(std::string("k") + kind.what, kind, 0x7f);
        const CADES_SIGN_PARA para = Para(k, &when);
        const Bytes digest = Digest(k, kData);
        ASSERT_EQ(digest.size(), kind.digest_size);

        Bytes attached, detached, by_hash;
        ASSERT_EQ(SignMessage(para, kData, false, &attached), 0u);
        ASSERT_EQ(SignMessage(para, kData, true, &detached), 0u);
        ASSERT_EQ(SignHash(para, kind.digest_oid, digest, &by_hash), 0u);

        // The form: version 1, the key's digest, the certificate carried, the signer by issuer
        // and serial, the four attributes in DER's order, ESSCertIDv2 of the certificate.
        Node ci = Tree(attached);
        Node& sd = SignedDataOf(ci);
        EXPECT_EQ(sd.kids.at(0).content, Bytes{1});
        ASSERT_EQ(sd.kids.at(1).kids.size(), 1u);
        EXPECT_EQ(OidText(sd.kids[1].kids[0].kids.at(0)), kind.digest_oid);
        EXPECT_EQ(sd.kids[1].kids[0].kids.at(1).tag, 0x05);  // NULL parameters
        EXPECT_EQ(sd.kids.at(2).kids.at(1).kids.at(0).content, kData);
        ASSERT_EQ(sd.kids.at(3).tag, 0xA0);
        EXPECT_EQ(sd.kids[3].kids.size(), 1u);
        EXPECT_EQ(sd.kids[3].kids.at(0).raw, k.cert);
        Node& si = SignerOf(ci, 0);
        EXPECT_EQ(si.kids.at(0).content, Bytes{1});
        EXPECT_EQ(si.kids.at(1).kids.at(0).raw,
                  Bytes(k.ctx->pCertInfo->Issuer.pbData,
                        k.ctx->pCertInfo->Issuer.pbData + k.ctx->pCertInfo->Issuer.cbData));
        EXPECT_EQ(si.kids[1].kids.at(1).content, Bytes{0x7f});
        Node* attrs = SignedAttrs(si);
        EXPECT_EQ(AttrOids(attrs), kBesAttrs);
        EXPECT_EQ(UnsignedAttrs(si), nullptr);
        ASSERT_NE(AttrValue(attrs, "1.2.840.113549.1.9.4"), nullptr);
        EXPECT_EQ(AttrValue(attrs, "1.2.840.113549.1.9.4")->content, digest);
        EXPECT_EQ(
            AttrValue(attrs, "1.2.840.113549.1.9.5")->raw,
            Bytes({0x17, 0x0d, '2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}));
        Node* ess = AttrValue(attrs, "1.2.840.113549.1.9.16.2.47");
        ASSERT_NE(ess, nullptr);
        ASSERT_EQ(ess->kids.size(), 1u);          // certs, no policies
        ASSERT_EQ(ess->kids[0].kids.size(), 1u);  // one ESSCertIDv2
        Node& id = ess->kids[0].kids[0];
        ASSERT_EQ(id.kids.size(), 3u);
        EXPECT_EQ(OidText(id.kids[0].kids.at(0)), kind.ess_oid);
        ASSERT_EQ(id.kids[0].kids.size(), 2u);
        EXPECT_EQ(id.kids[0].kids[1].raw, Bytes({0x05, 0x00}));
        const ALG_ID ess_hash = kind.alg == CALG_GR3410EL ? CALG_GR3411 : CALG_GR3411_2012_256;
        EXPECT_EQ(id.kids[1].content, Hash(k.prov, ess_hash, k.cert));
        Node& issuer_serial = id.kids[2];
        ASSERT_EQ(issuer_serial.kids.size(), 2u);
        ASSERT_EQ(issuer_serial.kids[0].kids.size(), 1u);
        EXPECT_EQ(issuer_serial.kids[0].kids[0].tag, 0xA4);
        EXPECT_EQ(issuer_serial.kids[0].kids[0].kids.at(0).raw, si.kids[1].kids[0].raw);
        EXPECT_EQ(issuer_serial.kids[1].content, Bytes{0x7f});

        // Detached leaves the content out; by hash signs the very same attributes.
        Node dci = Tree(detached), hci = Tree(by_hash);
        EXPECT_EQ(SignedDataOf(dci).kids.at(2).kids.size(), 1u);
        EXPECT_EQ(SignedDataOf(hci).kids.at(2).kids.size(), 1u);
        EXPECT_EQ(SignedAttrs(SignerOf(hci, 0))->raw, SignedAttrs(SignerOf(dci, 0))->raw);
        EXPECT_EQ(SignedAttrs(SignerOf(dci, 0))->raw, attrs->raw);

        // Each verifies here: against its content, and the detached ones against the digest.
        const CADES_CONTENT whole = Content(kData), hashed = Content(digest, kind.digest_oid);
        struct Check {
            const char* what;
            const Bytes* message;
            const CADES_CONTENT* content;
        } checks[] = {{"attached", &attached, nullptr},
                      {"detached", &detached, &whole},
                      {"detached by digest", &detached, &hashed},
                      {"by hash", &by_hash, &whole},
                      {"by hash by digest", &by_hash, &hashed}};
        for (const Check& c : checks) {
            SCOPED_TRACE(c.what);
            Info info = Verify(*c.message, c.content);
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->fDetached, c.content != nullptr);
            EXPECT_EQ(Bytes(info->Content.pbData, info->Content.pbData + info->Content.cbData),
                      c.content ? Bytes() : kData);
            ASSERT_EQ(info->cSigners, 1u);
            const CADES_SIGNER_STATUS& s = info->rgSigners[0];
            EXPECT_EQ(s.hrSignature, S_OK);
            EXPECT_EQ(s.dwCadesType, DWORD(CADES_BES));
            EXPECT_EQ(s.dwSigningCertBinding, DWORD(CADES_BINDING_VALID));
            EXPECT_TRUE(s.fHasSigningTime);
            EXPECT_TRUE(SameTime(s.ftSigningTime, when));
            EXPECT_FALSE(s.fHasTimeStamp);
            EXPECT_EQ(CertOf(s.pSignerCert), k.cert);
        }
    }
}

TEST_F(Cades, SigningTimeIsUtcTimeFrom1950To2049AndGeneralizedTimeOutside) {
    const Key& k = MakeKey("times", kKinds[1]);
    struct Case {
        int year;
        BYTE tag;
    } cases[] = {{1949, 0x18}, {1950, 0x17}, {2049, 0x17}, {2050, 0x18}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.year);
        FILETIME when = FileTimeOfYear(c.year);
        when.dwLowDateTime += 1234567;  // a fraction of a second, not written
        Bytes message;
        ASSERT_EQ(SignMessage(Para(k, &when), kData, false, &message), 0u);
        Node ci = Tree(message);
        Node* time = AttrValue(SignedAttrs(SignerOf(ci, 0)), "1.2.840.113549.1.9.5");
        ASSERT_NE(time, nullptr);
        EXPECT_EQ(time->tag, c.tag);
        EXPECT_EQ(time->content.back(), 'Z');
        EXPECT_EQ(time->content.size(), c.tag == 0x17 ? 13u : 15u);
        Info info = Verify(message);
        ASSERT_NE(info, nullptr);
        EXPECT_TRUE(SameTime(info->rgSigners[0].ftSigningTime, FileTimeOfYear(c.year)));
    }
    // Without a time given, the time of signing.
    FILETIME before, after;
    GetSystemTimeAsFileTime(&before);
    Bytes message;
    ASSERT_EQ(SignMessage(Para(k), kData, false, &message), 0u);
    GetSystemTimeAsFileTime(&after);
    Info info = Verify(message);
    ASSERT_NE(info, nullptr);
    auto ticks = [](const FILETIME& t) {
        return uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime;
    };
    EXPECT_GE(ticks(info->rgSigners[0].ftSigningTime) + 10000000, ticks(before));
    EXPECT_LE(ticks(info->rgSigners[0].ftSigningTime), ticks(after));
}

TEST_F(Cades, RefusedInputsFailWithTheirErrorAndGiveNothing) {
    const Key& k2001 = MakeKey("r2001", kKinds[0]);
    const Key& k256 = MakeKey("r256", kKinds[1]);
    const Key& k512 = MakeKey("r512", kKinds[2]);
    const Key& other256 = MakeKey("o256", kKinds[1], 2);
    Bytes detached, attached, out;
    ASSERT_EQ(SignMessage(Para(k256), kData, true, &detached), 0u);
    ASSERT_EQ(SignMessage(Para(k256), kData, false, &attached), 0u);
    const Bytes d256 = Digest(k256, kData), d512 = Digest(k512, kData);
    Bytes other_data = kData;
    other_data[0] ^= 1;
    const Bytes other_d256 = Digest(k256, other_data);
    const CADES_CONTENT other_content = Content(other_data),
                        other_digest = Content(other_d256, kOid256);
    const CADES_CONTENT right_content = Content(kData), wrong_alg = Content(d512, kOid512);
    const Bytes short_d256(31, 1);
    const CADES_CONTENT short_digest = Content(short_d256, kOid256);
    const Bytes enveloped = {0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48,
                             0x86, 0xf7, 0x0d, 0x01, 0x07, 0x03};
    auto with = [](CADES_SIGN_PARA p, auto change) {
        change(&p);
        return p;
    };
    // A signed message without signers.
    Bytes no_signers;
    {
        CMSG_SIGNED_ENCODE_INFO info{};
        info.cbSize = sizeof info;
        HCRYPTMSG msg = CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &info, nullptr, nullptr);
        ASSERT_NE(msg, nullptr);
        ASSERT_TRUE(CryptMsgUpdate(msg, kData.data(), DWORD(kData.size()), TRUE));
        no_signers = msg_test::Param(msg, CMSG_CONTENT_PARAM);
        CryptMsgClose(msg);
    }

    struct Case {
        const char* what;
        std::function<DWORD()> call;
        DWORD error;
    } cases[] = {
        {"a digest a byte short", [&] { return SignHash(Para(k256), kOid256, Bytes(31, 1), &out); },
         DWORD(NTE_BAD_HASH)},
        {"a 32-byte Streebog-512 digest", [&] { return SignHash(Para(k512), kOid512, d256, &out); },
         DWORD(NTE_BAD_HASH)},
        {"GOST R 34.11-94 for a 2012 key", [&] { return SignHash(Para(k256), kOid94, d256, &out); },
         DWORD(NTE_BAD_ALGID)},
        {"Streebog-256 for a 2001 key", [&] { return SignHash(Para(k2001), kOid256, d256, &out); },
         DWORD(NTE_BAD_ALGID)},
        {"Streebog-256 for a 512-bit key",
         [&] { return SignHash(Para(k512), kOid256, d256, &out); }, DWORD(NTE_BAD_ALGID)},
        {"no digest identifier", [&] { return SignHash(Para(k256), nullptr, d256, &out); },
         DWORD(NTE_BAD_ALGID)},
        {"a certificate of another key",
         [&] {
             return SignMessage(
                 with(Para(k256), [&](CADES_SIGN_PARA* p) { p->pSignerCert = other256.ctx; }),
                 kData, false, &out);
         },
         DWORD(NTE_BAD_PUBLIC_KEY)},
        {"an unknown CAdES type",
         [&] {
             return SignMessage(with(Para(k256), [](CADES_SIGN_PARA* p) { p->dwCadesType = 2; }),
                                kData, false, &out);
         },
         DWORD(E_INVALIDARG)},
        {"CAdES-T from an ftp:// service",
         [&] {
             return SignMessage(with(Para(k256),
                                     [](CADES_SIGN_PARA* p) {
                                         p->dwCadesType = CADES_T;
                                         p->wszTspAddress = u"ftp://tsa.example/";
                                     }),
                                kData, false, &out);
         },
         DWORD(E_INVALIDARG)},
        {"CAdES-T without a service",
         [&] {
             return SignMessage(
                 with(Para(k256), [](CADES_SIGN_PARA* p) { p->dwCadesType = CADES_T; }), kData,
                 false, &out);
         },
         DWORD(E_INVALIDARG)},
        {"a short structure",
         [&] {
             return SignMessage(with(Para(k256), [](CADES_SIGN_PARA* p) { p->dwSize = 8; }), kData,
                                false, &out);
         },
         DWORD(E_INVALIDARG)},
        {"no key",
         [&] {
             return SignMessage(with(Para(k256), [](CADES_SIGN_PARA* p) { p->hCryptProv = 0; }),
                                kData, false, &out);
         },
         DWORD(E_INVALIDARG)},
        {"co-signing other content",
         [&] { return AddSigner(Para(k512), detached, &other_content, &out); },
         DWORD(CRYPT_E_HASH_VALUE)},
        {"co-signing another digest",
         [&] { return AddSigner(Para(other256), detached, &other_digest, &out); },
         DWORD(CRYPT_E_HASH_VALUE)},
        {"co-signing a digest that is not the key's",
         [&] { return AddSigner(Para(other256), detached, &wrong_alg, &out); },
         DWORD(NTE_BAD_ALGID)},
        {"co-signing a short digest",
         [&] { return AddSigner(Para(other256), detached, &short_digest, &out); },
         DWORD(NTE_BAD_HASH)},
        {"co-signing a detached message without its content",
         [&] { return AddSigner(Para(k512), detached, nullptr, &out); }, DWORD(E_INVALIDARG)},
        {"co-signing an attached message with content given",
         [&] { return AddSigner(Para(k512), attached, &right_content, &out); },
         DWORD(E_INVALIDARG)},
        {"co-signing an enveloped message",
         [&] { return AddSigner(Para(k512), enveloped, nullptr, &out); },
         DWORD(CRYPT_E_INVALID_MSG_TYPE)},
        {"co-signing bytes that are no message",
         [&] {
             return AddSigner(Para(k512), Bytes{0x04, 0x00}, nullptr, &out);
         },
         DWORD(CRYPT_E_ASN1_BADTAG)},
        {"enhancing a message without signers",
         [&]() -> DWORD {
             CRYPT_DATA_BLOB blob{};
             if (CadesEnhanceSignature(u"http://127.0.0.1:1/", 1000, no_signers.data(),
                                       DWORD(no_signers.size()), &blob))
                 return 0;
             EXPECT_EQ(blob.pbData, nullptr);
             return GetLastError();
         },
         DWORD(CRYPT_E_NO_SIGNER)},
        {"verifying an enveloped message",
         [&]() -> DWORD {
             DWORD err = 0;
             return Verify(enveloped, nullptr, nullptr, &err) ? 0 : err;
         },
         DWORD(CRYPT_E_INVALID_MSG_TYPE)},
        {"verifying a detached message without its content",
         [&]() -> DWORD {
             DWORD err = 0;
             return Verify(detached, nullptr, nullptr, &err) ? 0 : err;
         },
         DWORD(E_INVALIDARG)},
        {"verifying an attached message with content given",
         [&]() -> DWORD {
             DWORD err = 0;
             return Verify(attached, &right_content, nullptr, &err) ? 0 : err;
         },
         DWORD(E_INVALIDARG)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.error);
    }
    PCADES_VERIFICATION_INFO none = nullptr;
    EXPECT_FALSE(
        CadesVerifyMessage(attached.data(), DWORD(attached.size()), nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
    EXPECT_FALSE(CadesVerifyMessage(nullptr, 0, nullptr, nullptr, &none));
    EXPECT_EQ(none, nullptr);
}

TEST_F(Cades, CoSigningKeepsEarlierSignersByteForByteAndEveryoneVerifies) {
    const Key& k2001 = MakeKey("c2001", kKinds[0]);
    const Key& k256 = MakeKey("c256", kKinds[1]);
    const Key& k512 = MakeKey("c512", kKinds[2]);
    const Key& again256 = MakeKey("c256b", kKinds[1], 2);

    // Attached: 2001, then 2012-256, then 2012-512, then the first key again.
    Bytes m1, m2, m3, m4;
    ASSERT_EQ(SignMessage(Para(k2001), kData, false, &m1), 0u);
    ASSERT_EQ(AddSigner(Para(k256), m1, nullptr, &m2), 0u);
    ASSERT_EQ(AddSigner(Para(k512), m2, nullptr, &m3), 0u);
    ASSERT_EQ(AddSigner(Para(k2001), m3, nullptr, &m4), 0u);
    Node t1 = Tree(m1), t2 = Tree(m2), t4 = Tree(m4);
    EXPECT_EQ(SignerOf(t4, 0).raw, SignerOf(t1, 0).raw);
    EXPECT_EQ(SignerOf(t4, 1).raw, SignerOf(t2, 1).raw);
    ASSERT_EQ(SignersOf(t4).kids.size(), 4u);
    EXPECT_EQ(SignedDataOf(t4).kids.at(1).kids.size(), 3u);  // three digests
    EXPECT_EQ(SignedDataOf(t4).kids.at(3).kids.size(), 3u);  // a certificate carried once
    Info info = Verify(m4);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(Bytes(info->Content.pbData, info->Content.pbData + info->Content.cbData), kData);
    ASSERT_EQ(info->cSigners, 4u);
    const Key* order[] = {&k2001, &k256, &k512, &k2001};
    for (DWORD i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(info->rgSigners[i].hrSignature, S_OK);
        EXPECT_EQ(info->rgSigners[i].dwSigningCertBinding, DWORD(CADES_BINDING_VALID));
        EXPECT_EQ(CertOf(info->rgSigners[i].pSignerCert), order[i]->cert);
    }

    // Detached: co-signed over the content and over its digest, it stays detached.
    Bytes d1, d2, d3;
    ASSERT_EQ(SignMessage(Para(k256), kData, true, &d1), 0u);
    const CADES_CONTENT whole = Content(kData);
    ASSERT_EQ(AddSigner(Para(k512), d1, &whole, &d2), 0u);
    const Bytes d256 = Digest(k256, kData);
    const CADES_CONTENT hashed = Content(d256, kOid256);
    ASSERT_EQ(AddSigner(Para(again256), d2, &hashed, &d3), 0u);
    Node t3 = Tree(d3), td1 = Tree(d1);
    EXPECT_EQ(SignedDataOf(t3).kids.at(2).kids.size(), 1u);
    EXPECT_EQ(SignerOf(t3, 0).raw, SignerOf(td1, 0).raw);
    info = Verify(d3, &whole);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->fDetached);
    ASSERT_EQ(info->cSigners, 3u);
    for (DWORD i = 0; i < 3; ++i) EXPECT_EQ(info->rgSigners[i].hrSignature, S_OK) << i;
    // Against the Streebog-256 digest only the 256-bit signers can be checked.
    info = Verify(d3, &hashed);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->rgSigners[0].hrSignature, S_OK);
    EXPECT_EQ(info->rgSigners[1].hrSignature, NTE_BAD_ALGID);
    EXPECT_EQ(info->rgSigners[2].hrSignature, S_OK);
}

// SignV1: a message signed through CryptMsg with signed attributes of the caller's.
Bytes SignWithAttrs(const Key& k, const Bytes& data, std::vector<CRYPT_ATTRIBUTE> attrs) {
    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = k.ctx->pCertInfo;
    signer.hCryptProv = k.prov;
    signer.dwKeySpec = AT_SIGNATURE;
    signer.HashAlgorithm.pszObjId = const_cast<LPSTR>(k.kind->digest_oid);
    signer.cAuthAttr = DWORD(attrs.size());
    signer.rgAuthAttr = attrs.data();
    CERT_BLOB cert{k.ctx->cbCertEncoded, k.ctx->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &signer;
    info.cCertEncoded = 1;
    info.rgCertEncoded = &cert;
    HCRYPTMSG msg = CryptMsgOpenToEncode(kEncoding, CMSG_AUTHENTICATED_ATTRIBUTES_FLAG, CMSG_SIGNED,
                                         &info, nullptr, nullptr);
    EXPECT_NE(msg, nullptr);
    if (!msg) return {};
    EXPECT_TRUE(CryptMsgUpdate(msg, data.data(), DWORD(data.size()), TRUE));
    Bytes out = msg_test::Param(msg, CMSG_CONTENT_PARAM);
    CryptMsgClose(msg);
    return out;
}

// SigningCertificateV1: SEQUENCE { SEQUENCE { ESSCertID { certHash (SHA-1) } } }.
Bytes SigningCertificateV1(const Bytes& cert, bool wrong) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, cert.size(), cert.data());
    Bytes v = {0x30, 0x1a, 0x30, 0x18, 0x30, 0x16, 0x04, 0x14};
    v.resize(v.size() + SHA1_DIGEST_SIZE);
    sha1_digest(&ctx, SHA1_DIGEST_SIZE, v.data() + 8);
    if (wrong) v.back() ^= 1;
    return v;
}

TEST_F(Cades, VerificationReportsDamageSubstitutionAndEachBinding) {
    const KeyKind& kind = kKinds[1];
    const Key& k = MakeKey("v256", kind, 5);
    Bytes attached, detached;
    ASSERT_EQ(SignMessage(Para(k), kData, false, &attached), 0u);
    ASSERT_EQ(SignMessage(Para(k), kData, true, &detached), 0u);
    auto changed = [](const Bytes& message, auto change) {
        Node ci = Tree(message);
        change(ci);
        return WriteNode(ci);
    };
    // A second certificate of the same key, issuer and serial: the signature still verifies
    // with it, the binding names the first.
    const Bytes twin = Certificate(k.prov, kind, k.name, 5, 2041);
    ASSERT_NE(twin, k.cert);
    Bytes other_data = kData;
    other_data.back() ^= 1;
    const Bytes v1_right = SigningCertificateV1(k.cert, false),
                v1_wrong = SigningCertificateV1(k.cert, true);
    auto v1 = [&](const Bytes& value) {
        CRYPT_ATTR_BLOB blob{DWORD(value.size()), const_cast<BYTE*>(value.data())};
        return SignWithAttrs(
            k, kData, {CRYPT_ATTRIBUTE{const_cast<LPSTR>("1.2.840.113549.1.9.16.2.12"), 1, &blob}});
    };
    const Bytes other_d256 = Digest(k, other_data);
    const CADES_CONTENT whole = Content(kData), other = Content(other_data),
                        other_digest = Content(other_d256, kOid256);
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(
        extra, kEncoding, k.cert.data(), DWORD(k.cert.size()), CERT_STORE_ADD_ALWAYS, nullptr));
    const Bytes no_cert = changed(attached, [](Node& ci) {
        Node& sd = SignedDataOf(ci);
        sd.kids.erase(sd.kids.begin() + 3);
    });

    struct Case {
        const char* what;
        Bytes message;
        const CADES_CONTENT* content;
        HCERTSTORE store;
        HRESULT signature;
        DWORD binding;
        DWORD type;
    } cases[] = {
        {"intact", attached, nullptr, nullptr, S_OK, CADES_BINDING_VALID, CADES_BES},
        {"a signed attribute changed",
         changed(attached,
                 [](Node& ci) {
                     AttrValue(SignedAttrs(SignerOf(ci, 0)), "1.2.840.113549.1.9.5")->content[1] ^=
                         1;
                 }),
         nullptr, nullptr, NTE_BAD_SIGNATURE, CADES_BINDING_VALID, CADES_BES},
        {"signingCertificateV2's hash changed",
         changed(attached,
                 [](Node& ci) {
                     AttrValue(SignedAttrs(SignerOf(ci, 0)), "1.2.840.113549.1.9.16.2.47")
                         ->kids[0]
                         .kids[0]
                         .kids[1]
                         .content[0] ^= 1;
                 }),
         nullptr, nullptr, NTE_BAD_SIGNATURE, CADES_BINDING_INVALID, CADES_BES},
        {"the certificate swapped for its twin",
         changed(attached, [&](Node& ci) { SignedDataOf(ci).kids.at(3).kids.at(0) = Tree(twin); }),
         nullptr, nullptr, S_OK, CADES_BINDING_INVALID, CADES_BES},
        {"the content changed",
         changed(
             attached,
             [](Node& ci) { SignedDataOf(ci).kids.at(2).kids.at(1).kids.at(0).content[0] ^= 1; }),
         nullptr, nullptr, CRYPT_E_HASH_VALUE, CADES_BINDING_VALID, CADES_BES},
        {"detached against other content", detached, &other, nullptr, CRYPT_E_HASH_VALUE,
         CADES_BINDING_VALID, CADES_BES},
        {"detached against another digest", detached, &other_digest, nullptr, CRYPT_E_HASH_VALUE,
         CADES_BINDING_VALID, CADES_BES},
        {"detached against its content", detached, &whole, nullptr, S_OK, CADES_BINDING_VALID,
         CADES_BES},
        {"no certificate carried", no_cert, nullptr, nullptr, CRYPT_E_SIGNER_NOT_FOUND,
         CADES_BINDING_INVALID, CADES_BES},
        {"no certificate carried, one in the store", no_cert, nullptr, extra, S_OK,
         CADES_BINDING_VALID, CADES_BES},
        {"signingCertificate (SHA-1)", v1(v1_right), nullptr, nullptr, S_OK, CADES_BINDING_VALID,
         CADES_BES},
        {"signingCertificate of another hash", v1(v1_wrong), nullptr, nullptr, S_OK,
         CADES_BINDING_INVALID, CADES_BES},
        {"plain CMS with signed attributes", SignWithAttrs(k, kData, {}), nullptr, nullptr, S_OK,
         CADES_BINDING_ABSENT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Info info = Verify(c.message, c.content, c.store);
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(info->cSigners, 1u);
        const CADES_SIGNER_STATUS& s = info->rgSigners[0];
        EXPECT_EQ(s.hrSignature, c.signature);
        EXPECT_EQ(s.dwSigningCertBinding, c.binding);
        EXPECT_EQ(s.dwCadesType, c.type);
        EXPECT_EQ(s.pSignerCert != nullptr, c.signature != CRYPT_E_SIGNER_NOT_FOUND);
    }
    CertCloseStore(extra, 0);
}

}  // namespace
}  // namespace cades_test
