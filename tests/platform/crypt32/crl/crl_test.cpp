// crl_test.cpp — CRLs: what OpenSSL (GOST engine) issues decodes to the right entries, what
// CryptSignAndEncodeCertificate signs verifies in OpenSSL, contexts in memory and system
// stores keep insertion order and the add dispositions, and malformed CRLs fail cleanly.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "msg_sandbox.h"
#include "platform_sqlite.h"
#include "test_support.h"
#include "wincrypt_format.h"

namespace {

using morvell::test::GostPeer;
using msg_test::Bytes;
using msg_test::kEncoding;

uint64_t Ticks(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }
FILETIME FromTicks(uint64_t t) { return FILETIME{DWORD(t), DWORD(t >> 32)}; }
constexpr uint64_t kDay = 86400ull * 10000000ull;

Bytes SerialOf(const CRYPT_INTEGER_BLOB& b) { return Bytes(b.pbData, b.pbData + b.cbData); }

// CrlSpec: what MakeCrl signs. Serials least significant byte first.
struct CrlSpec {
    Bytes issuer;
    std::vector<Bytes> serials;
    uint64_t this_update = Ticks(msg_test::FileTimeOfYear(2025));
    bool with_extension = true;
};

class Crl : public msg_test::Sandbox {
protected:
    // MakeCrl: a v2 CRL signed with `signer`'s key.
    Bytes MakeCrl(const msg_test::Signer& signer, const CrlSpec& spec) {
        std::vector<CRL_ENTRY> entries;
        for (const Bytes& s : spec.serials) {
            CRL_ENTRY e{};
            e.SerialNumber = {DWORD(s.size()), const_cast<BYTE*>(s.data())};
            e.RevocationDate = FromTicks(spec.this_update - kDay);
            entries.push_back(e);
        }
        // CRL number 7
        static BYTE number[] = {0x02, 0x01, 0x07};
        char number_oid[] = "2.5.29.20";
        CERT_EXTENSION ext{number_oid, FALSE, {sizeof number, number}};
        char alg[] = "1.2.643.2.2.3";
        CRL_INFO info{};
        info.dwVersion = CRL_V2;
        info.SignatureAlgorithm.pszObjId = alg;
        info.Issuer = {DWORD(spec.issuer.size()), const_cast<BYTE*>(spec.issuer.data())};
        info.ThisUpdate = FromTicks(spec.this_update);
        info.NextUpdate = FromTicks(spec.this_update + 7 * kDay);
        info.cCRLEntry = DWORD(entries.size());
        info.rgCRLEntry = entries.empty() ? nullptr : entries.data();
        info.cExtension = spec.with_extension ? 1 : 0;
        info.rgExtension = spec.with_extension ? &ext : nullptr;
        CRYPT_ALGORITHM_IDENTIFIER sig{};
        sig.pszObjId = alg;
        HCRYPTPROV prov = Open(signer.container);
        DWORD size = 0;
        EXPECT_TRUE(CryptSignAndEncodeCertificate(prov, signer.spec, kEncoding,
                                                  X509_CERT_CRL_TO_BE_SIGNED, &info, &sig, nullptr,
                                                  nullptr, &size))
            << std::hex << GetLastError();
        Bytes out(size);
        EXPECT_TRUE(CryptSignAndEncodeCertificate(prov, signer.spec, kEncoding,
                                                  X509_CERT_CRL_TO_BE_SIGNED, &info, &sig, nullptr,
                                                  out.data(), &size))
            << std::hex << GetLastError();
        out.resize(size);
        return out;
    }

    // Signers made once per test: a CA and a second, unrelated issuer.
    void MakeIssuers() {
        ca_ = MakeSigner("CRL Test CA", AT_SIGNATURE);
        other_ = MakeSigner("Other CA", AT_SIGNATURE);
        ca_name_ = IssuerName(ca_);
        other_name_ = IssuerName(other_);
    }

    msg_test::Signer ca_, other_;
    Bytes ca_name_, other_name_;
};

// ---- OpenSSL's CRLs ------------------------------------------------------------------------

TEST(CrlOpenssl, DecodesEntriesDatesAndExtensionsOfGencrl) {
    GostPeer peer;
    if (!peer.available()) GTEST_SKIP() << "OpenSSL GOST engine not available";
    std::string ca_der = peer.MakeSelfSigned("ca", "A", "/CN=Peer CA/O=Interop/C=RU");
    ASSERT_FALSE(ca_der.empty());
    const std::string d = peer.dir();
    ASSERT_EQ(peer.Openssl({"x509", "-inform", "DER", "-in", d + "/ca.der", "-out", d + "/ca.pem"})
                  .status,
              0);
    // Two revoked serials, one with the high bit set (an INTEGER with a leading zero byte).
    morvell::test::WriteFile(d + "/index.txt",
                             "R\t301231235959Z\t240305213000Z\t1001\tunknown\t/CN=One\n"
                             "V\t301231235959Z\t\t1002\tunknown\t/CN=Valid\n"
                             "R\t301231235959Z\t250101000000Z\t80FF\tunknown\t/CN=Two\n");
    morvell::test::WriteFile(d + "/crlnumber", "05\n");
    morvell::test::WriteFile(
        d + "/ca_openssl.cnf",
        "[ca]\ndefault_ca = CA_default\n[CA_default]\ndir = " + d +
            "\ndatabase = $dir/index.txt\ncrlnumber = $dir/crlnumber\ncertificate = $dir/ca.pem\n"
            "private_key = $dir/ca.key\ndefault_md = md_gost94\ndefault_crl_days = 30\n");
    auto r =
        peer.Openssl({"ca", "-config", d + "/ca_openssl.cnf", "-gencrl", "-out", d + "/ca.crl"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(
        peer.Openssl({"crl", "-in", d + "/ca.crl", "-outform", "DER", "-out", d + "/ca.der.crl"})
            .status,
        0);
    std::string der = morvell::test::ReadFile(d + "/ca.der.crl");
    ASSERT_FALSE(der.empty());

    PCCRL_CONTEXT crl = CertCreateCRLContext(kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                             DWORD(der.size()));
    ASSERT_NE(crl, nullptr) << std::hex << GetLastError();
    const CRL_INFO* info = crl->pCrlInfo;
    EXPECT_EQ(info->dwVersion, DWORD(CRL_V2));
    EXPECT_STREQ(info->SignatureAlgorithm.pszObjId, "1.2.643.2.2.3");
    EXPECT_EQ(Ticks(info->NextUpdate) - Ticks(info->ThisUpdate), 30 * kDay);

    // The issuer is the CA certificate's subject, byte for byte.
    PCCERT_CONTEXT ca = CertCreateCertificateContext(
        kEncoding, reinterpret_cast<const BYTE*>(ca_der.data()), DWORD(ca_der.size()));
    ASSERT_NE(ca, nullptr);
    EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &ca->pCertInfo->Subject,
                                           &crl->pCrlInfo->Issuer));
    CertFreeCertificateContext(ca);

    ASSERT_EQ(info->cCRLEntry, 2u);
    EXPECT_EQ(SerialOf(info->rgCRLEntry[0].SerialNumber), (Bytes{0x01, 0x10}));
    EXPECT_EQ(SerialOf(info->rgCRLEntry[1].SerialNumber), (Bytes{0xFF, 0x80, 0x00}));
    SYSTEMTIME st{};
    st.wYear = 2024;
    st.wMonth = 3;
    st.wDay = 5;
    st.wHour = 21;
    st.wMinute = 30;
    FILETIME when{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &when));
    EXPECT_EQ(Ticks(info->rgCRLEntry[0].RevocationDate), Ticks(when));
    // CRL number 5, and authorityKeyIdentifier when OpenSSL adds it.
    bool number = false;
    for (DWORD i = 0; i < info->cExtension; ++i)
        if (std::string(info->rgExtension[i].pszObjId) == "2.5.29.20") {
            number = true;
            EXPECT_EQ(Bytes(info->rgExtension[i].Value.pbData,
                            info->rgExtension[i].Value.pbData + info->rgExtension[i].Value.cbData),
                      (Bytes{0x02, 0x01, 0x05}));
        }
    EXPECT_TRUE(number);

    // CryptDecodeObject of the tbsCertList gives the same entries.
    CERT_SIGNED_CONTENT_INFO* outer = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(CryptDecodeObject(kEncoding, X509_CERT, crl->pbCrlEncoded, crl->cbCrlEncoded,
                                  CRYPT_DECODE_NOCOPY_FLAG, nullptr, &size));
    Bytes block(size);
    outer = reinterpret_cast<CERT_SIGNED_CONTENT_INFO*>(block.data());
    ASSERT_TRUE(CryptDecodeObject(kEncoding, X509_CERT, crl->pbCrlEncoded, crl->cbCrlEncoded,
                                  CRYPT_DECODE_NOCOPY_FLAG, outer, &size));
    DWORD tbs_size = 0;
    ASSERT_TRUE(CryptDecodeObject(kEncoding, X509_CERT_CRL_TO_BE_SIGNED, outer->ToBeSigned.pbData,
                                  outer->ToBeSigned.cbData, 0, nullptr, &tbs_size));
    Bytes tbs_block(tbs_size);
    auto* tbs = reinterpret_cast<CRL_INFO*>(tbs_block.data());
    ASSERT_TRUE(CryptDecodeObject(kEncoding, X509_CERT_CRL_TO_BE_SIGNED, outer->ToBeSigned.pbData,
                                  outer->ToBeSigned.cbData, 0, tbs, &tbs_size));
    ASSERT_EQ(tbs->cCRLEntry, 2u);
    EXPECT_EQ(SerialOf(tbs->rgCRLEntry[1].SerialNumber), (Bytes{0xFF, 0x80, 0x00}));
    EXPECT_TRUE(CertFreeCRLContext(crl));
}

// ---- Our CRLs in OpenSSL -------------------------------------------------------------------

TEST_F(Crl, SignedCrlVerifiesInOpensslAndReadsBack) {
    GostPeer peer;
    if (!peer.available()) GTEST_SKIP() << "OpenSSL GOST engine not available";
    MakeIssuers();
    CrlSpec spec{ca_name_, {{0x01, 0x10}, {0xFF, 0x80, 0x00}}};
    Bytes crl = MakeCrl(ca_, spec);
    ASSERT_FALSE(crl.empty());
    const std::string d = peer.dir();
    morvell::test::WriteFile(d + "/ours.crl", std::string(crl.begin(), crl.end()));
    morvell::test::WriteFile(d + "/ca.der", std::string(ca_.cert.begin(), ca_.cert.end()));
    ASSERT_EQ(peer.Openssl({"x509", "-inform", "DER", "-in", d + "/ca.der", "-out", d + "/ca.pem"})
                  .status,
              0);
    auto r = peer.Openssl(
        {"crl", "-inform", "DER", "-in", d + "/ours.crl", "-CAfile", d + "/ca.pem", "-noout"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE((r.out + r.err).find("verify OK"), std::string::npos) << r.out << r.err;
    // A CRL claiming the CA's name but signed by another key must not verify.
    Bytes forged = MakeCrl(other_, spec);
    morvell::test::WriteFile(d + "/forged.crl", std::string(forged.begin(), forged.end()));
    r = peer.Openssl(
        {"crl", "-inform", "DER", "-in", d + "/forged.crl", "-CAfile", d + "/ca.pem", "-noout"});
    EXPECT_EQ((r.out + r.err).find("verify OK"), std::string::npos) << r.out << r.err;

    // OpenSSL reads the serials as big-endian numbers.
    r = peer.Openssl({"crl", "-inform", "DER", "-in", d + "/ours.crl", "-noout", "-text"});
    EXPECT_NE(r.out.find("Serial Number: 1001"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Serial Number: 80FF"), std::string::npos) << r.out;

    // And our own decoder gives back what was signed.
    PCCRL_CONTEXT ctx = CertCreateCRLContext(kEncoding, crl.data(), DWORD(crl.size()));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ctx->pCrlInfo->cCRLEntry, 2u);
    EXPECT_EQ(SerialOf(ctx->pCrlInfo->rgCRLEntry[1].SerialNumber), spec.serials[1]);
    EXPECT_EQ(Ticks(ctx->pCrlInfo->ThisUpdate), spec.this_update);
    EXPECT_EQ(Ticks(ctx->pCrlInfo->NextUpdate), spec.this_update + 7 * kDay);
    ASSERT_EQ(ctx->pCrlInfo->cExtension, 1u);
    EXPECT_STREQ(ctx->pCrlInfo->rgExtension[0].pszObjId, "2.5.29.20");
    CertFreeCRLContext(ctx);
}

// ---- Revocation lookup ---------------------------------------------------------------------

TEST_F(Crl, FindCertificateInCrlMatchesTheSerialOnly) {
    MakeIssuers();
    msg_test::Signer revoked = MakeSigner("Revoked", AT_KEYEXCHANGE, &ca_, 0x21);
    msg_test::Signer kept = MakeSigner("Kept", AT_KEYEXCHANGE, &ca_, 0x22);
    // Same serial as the revoked one, from another issuer: choosing the issuer's CRL is the
    // caller's part, so the serial alone decides.
    msg_test::Signer stranger = MakeSigner("Stranger", AT_KEYEXCHANGE, &other_, 0x21);
    Bytes der = MakeCrl(ca_, CrlSpec{ca_name_, {{0x20}, {0x21}}});
    PCCRL_CONTEXT crl = CertCreateCRLContext(kEncoding, der.data(), DWORD(der.size()));
    ASSERT_NE(crl, nullptr);

    struct Case {
        const msg_test::Signer* who;
        bool listed;
    } cases[] = {{&revoked, true}, {&kept, false}, {&stranger, true}};
    for (const Case& c : cases) {
        PCCERT_CONTEXT cert =
            CertCreateCertificateContext(kEncoding, c.who->cert.data(), DWORD(c.who->cert.size()));
        ASSERT_NE(cert, nullptr);
        PCRL_ENTRY entry = reinterpret_cast<PCRL_ENTRY>(1);
        EXPECT_TRUE(CertFindCertificateInCRL(cert, crl, 0, nullptr, &entry));
        if (c.listed) {
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry, &crl->pCrlInfo->rgCRLEntry[1]);
        } else {
            EXPECT_EQ(entry, nullptr);
        }
        // Bad arguments fail cleanly.
        EXPECT_FALSE(CertFindCertificateInCRL(cert, crl, 0, nullptr, nullptr));
        EXPECT_FALSE(CertFindCertificateInCRL(cert, reinterpret_cast<PCCRL_CONTEXT>(cert), 0,
                                              nullptr, &entry));
        EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
        CertFreeCertificateContext(cert);
    }
    // A duplicate is the same context and keeps it alive after one free.
    PCCRL_CONTEXT dup = CertDuplicateCRLContext(crl);
    EXPECT_EQ(dup, crl);
    EXPECT_TRUE(CertFreeCRLContext(crl));
    EXPECT_EQ(dup->pCrlInfo->cCRLEntry, 2u);
    EXPECT_TRUE(CertFreeCRLContext(dup));
    EXPECT_FALSE(CertFreeCRLContext(dup));
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
}

// ---- Stores --------------------------------------------------------------------------------

// Encodings of the CRLs in the store, in enumeration order.
std::vector<Bytes> List(HCERTSTORE store) {
    std::vector<Bytes> out;
    PCCRL_CONTEXT c = nullptr;
    while ((c = CertEnumCRLsInStore(store, c)) != nullptr) {
        EXPECT_EQ(c->hCertStore, store);
        out.emplace_back(c->pbCrlEncoded, c->pbCrlEncoded + c->cbCrlEncoded);
    }
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NOT_FOUND));
    return out;
}

HCERTSTORE OpenCa() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"CA");
}

TEST_F(Crl, StoresKeepInsertionOrderDispositionsAndDeletes) {
    MakeIssuers();
    const uint64_t t0 = Ticks(msg_test::FileTimeOfYear(2025));
    Bytes a = MakeCrl(ca_, CrlSpec{ca_name_, {{0x01}}, t0});
    Bytes b = MakeCrl(other_, CrlSpec{other_name_, {{0x02}}, t0});
    Bytes a_newer = MakeCrl(ca_, CrlSpec{ca_name_, {{0x01}, {0x03}}, t0 + kDay});

    for (bool system : {false, true}) {
        SCOPED_TRACE(system ? "system store" : "memory store");
        HCERTSTORE s = system ? OpenCa() : CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(CertAddEncodedCRLToStore(s, kEncoding, a.data(), DWORD(a.size()),
                                             CERT_STORE_ADD_NEW, nullptr));
        PCCRL_CONTEXT added = nullptr;
        ASSERT_TRUE(CertAddEncodedCRLToStore(s, kEncoding, b.data(), DWORD(b.size()),
                                             CERT_STORE_ADD_NEW, &added));
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(added->hCertStore, s);
        CertFreeCRLContext(added);
        EXPECT_EQ(List(s), (std::vector<Bytes>{a, b}));

        // The same encoding again.
        EXPECT_FALSE(CertAddEncodedCRLToStore(s, kEncoding, a.data(), DWORD(a.size()),
                                              CERT_STORE_ADD_NEW, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_EXISTS));
        EXPECT_TRUE(CertAddEncodedCRLToStore(s, kEncoding, a.data(), DWORD(a.size()),
                                             CERT_STORE_ADD_USE_EXISTING, nullptr));
        EXPECT_TRUE(CertAddEncodedCRLToStore(s, kEncoding, a.data(), DWORD(a.size()),
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        EXPECT_EQ(List(s), (std::vector<Bytes>{a, b}));
        // _NEWER: an older or equal one of the same issuer is refused; a later one takes the
        // old one's place.
        EXPECT_FALSE(CertAddEncodedCRLToStore(s, kEncoding, a.data(), DWORD(a.size()),
                                              CERT_STORE_ADD_NEWER, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_EXISTS));
        EXPECT_TRUE(CertAddEncodedCRLToStore(s, kEncoding, a_newer.data(), DWORD(a_newer.size()),
                                             CERT_STORE_ADD_NEWER, nullptr));
        EXPECT_EQ(List(s), (std::vector<Bytes>{a_newer, b}));
        // _ALWAYS adds a second copy, at the end.
        PCCRL_CONTEXT ctx = CertCreateCRLContext(kEncoding, b.data(), DWORD(b.size()));
        ASSERT_NE(ctx, nullptr);
        EXPECT_TRUE(CertAddCRLContextToStore(s, ctx, CERT_STORE_ADD_ALWAYS, nullptr));
        CertFreeCRLContext(ctx);
        EXPECT_EQ(List(s), (std::vector<Bytes>{a_newer, b, b}));

        // Delete the first during a walk: the walk goes on with the rest.
        PCCRL_CONTEXT first = CertEnumCRLsInStore(s, nullptr);
        ASSERT_NE(first, nullptr);
        PCCRL_CONTEXT keep = CertDuplicateCRLContext(first);
        EXPECT_TRUE(CertDeleteCRLFromStore(first));
        PCCRL_CONTEXT next = CertEnumCRLsInStore(s, keep);  // frees keep
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(Bytes(next->pbCrlEncoded, next->pbCrlEncoded + next->cbCrlEncoded), b);
        CertFreeCRLContext(next);
        EXPECT_EQ(List(s), (std::vector<Bytes>{b, b}));

        // A previous context of another store is refused.
        HCERTSTORE mem2 = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        PCCRL_CONTEXT foreign = nullptr;
        ASSERT_TRUE(CertAddEncodedCRLToStore(mem2, kEncoding, a.data(), DWORD(a.size()),
                                             CERT_STORE_ADD_NEW, &foreign));
        EXPECT_EQ(CertEnumCRLsInStore(s, foreign), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
        CertCloseStore(mem2, 0);

        // A context outlives its closed store.
        PCCRL_CONTEXT held = CertEnumCRLsInStore(s, nullptr);
        ASSERT_NE(held, nullptr);
        EXPECT_FALSE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
        EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_PENDING_CLOSE));
        EXPECT_EQ(held->pCrlInfo->cCRLEntry, 1u);
        EXPECT_TRUE(CertFreeCRLContext(held));
    }

    // The system store's CRLs are on disk: a new handle sees them, in order.
    HCERTSTORE again = OpenCa();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(List(again), (std::vector<Bytes>{b, b}));
    EXPECT_TRUE(CertCloseStore(again, CERT_CLOSE_STORE_CHECK_FLAG));
    // Other stores are unaffected.
    HCERTSTORE root =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"ROOT");
    EXPECT_TRUE(List(root).empty());
    CertCloseStore(root, 0);

    // Read-only handles refuse changes.
    HCERTSTORE ro = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                  CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"CA");
    ASSERT_NE(ro, nullptr);
    EXPECT_FALSE(CertAddEncodedCRLToStore(ro, kEncoding, a.data(), DWORD(a.size()),
                                          CERT_STORE_ADD_ALWAYS, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    PCCRL_CONTEXT c = CertEnumCRLsInStore(ro, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(CertDeleteCRLFromStore(c));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    CertCloseStore(ro, 0);
    EXPECT_EQ(List(again = OpenCa()).size(), 2u);
    CertCloseStore(again, 0);
}

// Two processes adding to one profile's store at once lose nothing: every add is its own
// transaction.
TEST_F(Crl, ConcurrentAddsFromTwoProcessesAreAllKept) {
    MakeIssuers();
    constexpr int kEach = 15;
    std::vector<Bytes> crls[2];
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < kEach; ++i)
            crls[p].push_back(MakeCrl(ca_, CrlSpec{ca_name_, {{BYTE(p), BYTE(i + 1)}}}));
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        children[p] = fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            int failures = 0;
            for (const Bytes& c : crls[p]) {
                HCERTSTORE s = OpenCa();
                if (!s || !CertAddEncodedCRLToStore(s, kEncoding, c.data(), DWORD(c.size()),
                                                    CERT_STORE_ADD_NEW, nullptr))
                    ++failures;
                CertCloseStore(s, 0);
            }
            _exit(failures);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    HCERTSTORE s = OpenCa();
    std::vector<Bytes> listed = List(s);
    CertCloseStore(s, 0);
    ASSERT_EQ(listed.size(), size_t(2 * kEach));
    // Each process's CRLs keep their own order.
    for (int p = 0; p < 2; ++p) {
        std::vector<Bytes> mine;
        for (const Bytes& b : listed)
            if (std::find(crls[p].begin(), crls[p].end(), b) != crls[p].end()) mine.push_back(b);
        EXPECT_EQ(mine, crls[p]);
    }
}

// A CRL row damaged on disk gives a clean error and changes nothing else.
TEST_F(Crl, DamagedRowOnDiskFailsCleanly) {
    MakeIssuers();
    Bytes a = MakeCrl(ca_, CrlSpec{ca_name_, {{0x01}}});
    Bytes b = MakeCrl(other_, CrlSpec{other_name_, {{0x02}}});
    HCERTSTORE s = OpenCa();
    ASSERT_TRUE(CertAddEncodedCRLToStore(s, kEncoding, a.data(), DWORD(a.size()),
                                         CERT_STORE_ADD_NEW, nullptr));
    ASSERT_TRUE(CertAddEncodedCRLToStore(s, kEncoding, b.data(), DWORD(b.size()),
                                         CERT_STORE_ADD_NEW, nullptr));
    CertCloseStore(s, 0);
    {
        auto db = platform::sqlite::Database::OpenPath(home_ + "/certstore.db", 0600, "");
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(db->Exec("UPDATE store_crls SET encoded = x'300302010a' WHERE id = "
                           "(SELECT min(id) FROM store_crls)"),
                  DWORD(ERROR_SUCCESS));
    }
    s = OpenCa();
    EXPECT_EQ(CertEnumCRLsInStore(s, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_CORRUPT));
    EXPECT_FALSE(CertAddEncodedCRLToStore(s, kEncoding, a.data(), DWORD(a.size()),
                                          CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_CORRUPT));
    CertCloseStore(s, 0);
    // The intact row is still there.
    auto db = platform::sqlite::Database::OpenPath(home_ + "/certstore.db", 0600, "");
    ASSERT_NE(db, nullptr);
    platform::sqlite::Statement st(*db, "SELECT encoded FROM store_crls ORDER BY id");
    ASSERT_EQ(st.Step(), SQLITE_ROW);
    ASSERT_EQ(st.Step(), SQLITE_ROW);
    const BYTE* p = static_cast<const BYTE*>(st.Blob(0));
    EXPECT_EQ(Bytes(p, p + st.Size(0)), b);
}

// ---- Malformed input -----------------------------------------------------------------------

TEST_F(Crl, MalformedCrlsFailCleanly) {
    MakeIssuers();
    Bytes good = MakeCrl(ca_, CrlSpec{ca_name_, {{0x01}, {0x02}}});
    ASSERT_GT(good.size(), 100u);
    auto fails = [](const Bytes& bytes) {
        SetLastError(0);
        PCCRL_CONTEXT c = CertCreateCRLContext(kEncoding, bytes.data(), DWORD(bytes.size()));
        DWORD err = GetLastError();
        if (c) CertFreeCRLContext(c);
        return c == nullptr &&
               (err == DWORD(CRYPT_E_ASN1_BADTAG) || err == DWORD(CRYPT_E_ASN1_CORRUPT) ||
                err == DWORD(CRYPT_E_ASN1_EOD));
    };
    // Every truncation.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_TRUE(fails(Bytes(good.begin(), good.begin() + n))) << "prefix " << n;
    Bytes trailing = good;
    trailing.push_back(0);
    EXPECT_TRUE(fails(trailing));
    EXPECT_TRUE(fails(Bytes{0x30, 0x03, 0x02, 0x01, 0x00}));
    EXPECT_TRUE(fails(Bytes(64, 0xFF)));
    // A certificate is not a CRL.
    EXPECT_TRUE(fails(ca_.cert));

    // Hand-made tbsCertLists through CryptDecodeObject.
    const Bytes alg = {0x30, 0x0a, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x03, 0x05, 0x00};
    const Bytes name = msg_test::NameCn("X");
    const Bytes time = {0x17, 0x0d, '2', '5', '0', '1', '0', '1',
                        '0',  '0',  '0', '0', '0', '0', 'Z'};
    auto tbs = [&](const Bytes& version, const Bytes& tail) {
        Bytes body = version;
        body.insert(body.end(), alg.begin(), alg.end());
        body.insert(body.end(), name.begin(), name.end());
        body.insert(body.end(), time.begin(), time.end());
        body.insert(body.end(), tail.begin(), tail.end());
        Bytes out = {0x30, BYTE(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    auto decodes = [](const Bytes& der) {
        DWORD size = 0;
        return CryptDecodeObject(kEncoding, X509_CERT_CRL_TO_BE_SIGNED, der.data(),
                                 DWORD(der.size()), 0, nullptr, &size) != FALSE;
    };
    const Bytes v2 = {0x02, 0x01, 0x01};
    const Bytes exts = {0xa0, 0x0d, 0x30, 0x0b, 0x30, 0x09, 0x06, 0x03,
                        0x55, 0x1d, 0x14, 0x04, 0x02, 0x02, 0x00};
    struct Case {
        const char* what;
        Bytes der;
        bool ok;
    } cases[] = {
        {"v1, no entries", tbs({}, {}), true},
        {"v2 with extensions", tbs(v2, exts), true},
        {"version 0 written out", tbs({0x02, 0x01, 0x00}, {}), false},
        {"extensions in v1", tbs({}, exts), false},
        {"empty revokedCertificates", tbs({}, {0x30, 0x00}), false},
        {"entry without a date", tbs({}, {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x07}), false},
        {"unknown field after", tbs({}, {0x05, 0x00}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(decodes(c.der), c.ok) << c.what;

    // The decoded extension value of the v2 case points into the input with NOCOPY.
    Bytes der = tbs(v2, exts);
    DWORD size = 0;
    ASSERT_TRUE(CryptDecodeObject(kEncoding, X509_CERT_CRL_TO_BE_SIGNED, der.data(),
                                  DWORD(der.size()), CRYPT_DECODE_NOCOPY_FLAG, nullptr, &size));
    Bytes block(size);
    auto* info = reinterpret_cast<CRL_INFO*>(block.data());
    ASSERT_TRUE(CryptDecodeObject(kEncoding, X509_CERT_CRL_TO_BE_SIGNED, der.data(),
                                  DWORD(der.size()), CRYPT_DECODE_NOCOPY_FLAG, info, &size));
    ASSERT_EQ(info->cExtension, 1u);
    EXPECT_GE(info->rgExtension[0].Value.pbData, der.data());
    EXPECT_LE(info->rgExtension[0].Value.pbData + info->rgExtension[0].Value.cbData,
              der.data() + der.size());
    EXPECT_EQ(info->dwVersion, DWORD(CRL_V2));
    EXPECT_EQ(Ticks(info->NextUpdate), 0u);
}

}  // namespace
