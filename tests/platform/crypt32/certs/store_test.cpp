// Stores: memory and system stores through the same cases (order, add dispositions, replace
// in place, delete, find), then what only certstore.db does: persistence across processes,
// property persistence, the stored hash, corruption, concurrent writers, open and close flags.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "crypt32_test_util.h"

using namespace crypt32_test;

namespace {

const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

HCERTSTORE OpenSystem(const char16_t* name, DWORD extra = 0) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | extra,
                         name);
}

BOOL AddEncoded(HCERTSTORE s, const Bytes& cert, DWORD disp, PCCERT_CONTEXT* out = nullptr) {
    return CertAddEncodedCertificateToStore(s, kEnc, cert.data(), (DWORD)cert.size(), disp, out);
}

// Serials of the store's certificates, in enumeration order.
std::vector<uint64_t> Serials(HCERTSTORE s) {
    std::vector<uint64_t> out;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) {
        const CRYPT_INTEGER_BLOB& sn = c->pCertInfo->SerialNumber;
        uint64_t v = 0;
        for (DWORD i = sn.cbData; i-- > 0;) v = (v << 8) | sn.pbData[i];
        out.push_back(v);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return out;
}

void SetBlobProp(PCCERT_CONTEXT c, DWORD id, const std::string& v) {
    CRYPT_DATA_BLOB b{(DWORD)v.size(), reinterpret_cast<BYTE*>(const_cast<char*>(v.data()))};
    ASSERT_TRUE(CertSetCertificateContextProperty(c, id, 0, &b)) << std::hex << GetLastError();
}

// BlobProp: the property's bytes, or "<none>".
std::string BlobProp(PCCERT_CONTEXT c, DWORD id) {
    DWORD cb = 0;
    if (!CertGetCertificateContextProperty(c, id, nullptr, &cb)) return "<none>";
    std::string v(cb, '\0');
    EXPECT_TRUE(CertGetCertificateContextProperty(c, id, v.data(), &cb));
    return v;
}

PCCERT_CONTEXT NewContext(const Bytes& der) {
    return CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
}

// RunChild: runs `body` in a child process; its return value is the exit status.
int RunChild(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

enum class Kind { Memory, System };

class AnyStore : public ::testing::TestWithParam<Kind> {
protected:
    HCERTSTORE Open() {
        if (GetParam() == Kind::Memory) {
            if (!memory_) memory_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
            return CertDuplicateStore(memory_);
        }
        return OpenSystem(u"MY");
    }
    void TearDown() override {
        if (memory_) {
            EXPECT_TRUE(CertCloseStore(memory_, CERT_CLOSE_STORE_CHECK_FLAG));
        }
    }
    TempProfile profile_;
    HCERTSTORE memory_ = nullptr;
};

}  // namespace

TEST_P(AnyStore, KeepsInsertionOrderAndReplacesInPlace) {
    HCERTSTORE s = Open();
    ASSERT_NE(s, nullptr) << std::hex << GetLastError();
    for (uint64_t n : {50, 10, 40, 20, 30})
        ASSERT_TRUE(AddEncoded(s, MakeCertificate(n), CERT_STORE_ADD_NEW));
    EXPECT_EQ(Serials(s), (std::vector<uint64_t>{50, 10, 40, 20, 30}));

    // The third one gets a property, then is replaced: same place, the new context's properties.
    PCCERT_CONTEXT third = CertEnumCertificatesInStore(s, nullptr);
    third = CertEnumCertificatesInStore(s, third);
    third = CertEnumCertificatesInStore(s, third);
    SetBlobProp(third, CERT_FRIENDLY_NAME_PROP_ID, "old");
    CertFreeCertificateContext(third);
    PCCERT_CONTEXT fresh = NewContext(MakeCertificate(40));
    SetBlobProp(fresh, CERT_DESCRIPTION_PROP_ID, "new");
    PCCERT_CONTEXT copy = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(s, fresh, CERT_STORE_ADD_REPLACE_EXISTING, &copy));
    CertFreeCertificateContext(fresh);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->hCertStore, s);
    EXPECT_EQ(BlobProp(copy, CERT_DESCRIPTION_PROP_ID), "new");
    EXPECT_EQ(BlobProp(copy, CERT_FRIENDLY_NAME_PROP_ID), "<none>");
    CertFreeCertificateContext(copy);
    EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));

    // Seen again through a new handle (for the system store: read back from the database).
    s = Open();
    EXPECT_EQ(Serials(s), (std::vector<uint64_t>{50, 10, 40, 20, 30}));
    PCCERT_CONTEXT c = CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_ANY, nullptr, nullptr);
    c = CertEnumCertificatesInStore(s, c);
    c = CertEnumCertificatesInStore(s, c);
    EXPECT_EQ(BlobProp(c, CERT_DESCRIPTION_PROP_ID), "new");
    CertFreeCertificateContext(c);
    EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST_P(AnyStore, AddDispositionsAgainstAnEqualCertificate) {
    struct Case {
        DWORD disposition;
        bool ok;
        size_t copies;
        const char* friendly;     // CERT_FRIENDLY_NAME_PROP_ID of the first copy afterwards
        const char* description;  // CERT_DESCRIPTION_PROP_ID of the first copy afterwards
    } cases[] = {
        {CERT_STORE_ADD_NEW, false, 1, "old", "old"},
        {CERT_STORE_ADD_USE_EXISTING, true, 1, "new", "old"},
        {CERT_STORE_ADD_REPLACE_EXISTING, true, 1, "new", "<none>"},
        {CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, true, 1, "new", "old"},
        {CERT_STORE_ADD_ALWAYS, true, 2, "old", "old"},
        {CERT_STORE_ADD_NEWER, false, 1, "old", "old"},
    };
    uint64_t serial = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disposition);
        Bytes cert = MakeCertificate(++serial);
        HCERTSTORE s = Open();
        PCCERT_CONTEXT existing = nullptr;
        ASSERT_TRUE(AddEncoded(s, cert, CERT_STORE_ADD_NEW, &existing));
        SetBlobProp(existing, CERT_FRIENDLY_NAME_PROP_ID, "old");
        SetBlobProp(existing, CERT_DESCRIPTION_PROP_ID, "old");
        CertFreeCertificateContext(existing);

        PCCERT_CONTEXT incoming = NewContext(cert);
        SetBlobProp(incoming, CERT_FRIENDLY_NAME_PROP_ID, "new");
        PCCERT_CONTEXT out = reinterpret_cast<PCCERT_CONTEXT>(1);
        BOOL ok = CertAddCertificateContextToStore(s, incoming, c.disposition, &out);
        EXPECT_EQ(!!ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_EXISTS));
            EXPECT_EQ(out, nullptr);
        }
        CertFreeCertificateContext(out);
        CertFreeCertificateContext(incoming);
        CertCloseStore(s, 0);

        s = Open();
        CRYPT_HASH_BLOB want{0, nullptr};
        BYTE hash[20];
        PCCERT_CONTEXT probe = NewContext(cert);
        DWORD cb = sizeof hash;
        ASSERT_TRUE(CertGetCertificateContextProperty(probe, CERT_HASH_PROP_ID, hash, &cb));
        CertFreeCertificateContext(probe);
        want = {20, hash};
        size_t copies = 0;
        PCCERT_CONTEXT f = nullptr, first = nullptr;
        while ((f = CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SHA1_HASH, &want, f)) !=
               nullptr) {
            if (copies++ == 0) first = CertDuplicateCertificateContext(f);
        }
        EXPECT_EQ(copies, c.copies);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(BlobProp(first, CERT_FRIENDLY_NAME_PROP_ID), c.friendly);
        EXPECT_EQ(BlobProp(first, CERT_DESCRIPTION_PROP_ID), c.description);
        CertFreeCertificateContext(first);
        EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
    }
}

TEST_P(AnyStore, DeleteDuringEnumeration) {
    HCERTSTORE s = Open();
    for (uint64_t n = 1; n <= 5; ++n)
        ASSERT_TRUE(AddEncoded(s, MakeCertificate(n), CERT_STORE_ADD_NEW));
    // The usual idiom: delete a duplicate of the current context and go on enumerating.
    std::vector<uint64_t> seen;
    PCCERT_CONTEXT c = nullptr, kept = nullptr;
    while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) {
        uint64_t n = c->pCertInfo->SerialNumber.pbData[0];
        seen.push_back(n);
        if (n == 2 || n == 4) {
            if (n == 2) kept = CertDuplicateCertificateContext(c);
            ASSERT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c)));
        }
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(Serials(s), (std::vector<uint64_t>{1, 3, 5}));
    // A reference held elsewhere stays valid but no longer belongs to the store.
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->hCertStore, nullptr);
    EXPECT_EQ(kept->pCertInfo->SerialNumber.pbData[0], 2);
    CertFreeCertificateContext(kept);
    EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
    s = Open();
    EXPECT_EQ(Serials(s), (std::vector<uint64_t>{1, 3, 5}));
    CertCloseStore(s, 0);
}

TEST_P(AnyStore, FindAndSubjectLookup) {
    HCERTSTORE s = Open();
    Bytes a = MakeCertificate(7, u"Alpha"), b = MakeCertificate(8, u"Beta");
    PCCERT_CONTEXT in_store = nullptr;
    ASSERT_TRUE(AddEncoded(s, a, CERT_STORE_ADD_NEW));
    ASSERT_TRUE(AddEncoded(s, b, CERT_STORE_ADD_NEW, &in_store));
    SetBlobProp(in_store, CERT_FRIENDLY_NAME_PROP_ID, "beta");
    CertFreeCertificateContext(in_store);

    PCCERT_CONTEXT probe = NewContext(b);
    auto expect_beta = [&](PCCERT_CONTEXT found) {
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->pCertInfo->SerialNumber.pbData[0], 8);
        EXPECT_EQ(found->hCertStore, s);
        CertFreeCertificateContext(found);
    };
    BYTE hash[20];
    DWORD cb = sizeof hash;
    ASSERT_TRUE(CertGetCertificateContextProperty(probe, CERT_HASH_PROP_ID, hash, &cb));
    CRYPT_HASH_BLOB hb{20, hash};
    expect_beta(CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_HASH, &hb, nullptr));
    expect_beta(
        CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SUBJECT_CERT, probe->pCertInfo, nullptr));
    expect_beta(CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_EXISTING, probe, nullptr));
    expect_beta(CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SUBJECT_NAME,
                                           &probe->pCertInfo->Subject, nullptr));
    DWORD prop = CERT_FRIENDLY_NAME_PROP_ID;
    expect_beta(CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_PROPERTY, &prop, nullptr));
    expect_beta(CertGetSubjectCertificateFromStore(s, kEnc, probe->pCertInfo));

    // Issuer and serial are what CERT_FIND_SUBJECT_CERT matches; a serial given without its
    // sign byte still matches.
    CERT_INFO id{};
    id.Issuer = probe->pCertInfo->Issuer;
    BYTE serial8[] = {8, 0, 0};
    id.SerialNumber = {3, serial8};
    expect_beta(CertGetSubjectCertificateFromStore(s, kEnc, &id));
    serial8[0] = 9;
    EXPECT_EQ(CertGetSubjectCertificateFromStore(s, kEnc, &id), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));

    hash[0] ^= 1;
    EXPECT_EQ(CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_HASH, &hb, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    EXPECT_EQ(CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_HASH, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    EXPECT_EQ(CertFindCertificateInStore(s, kEnc, 0, 0x12345678, &hb, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));

    // A previous context that is not from this store is refused (and freed).
    EXPECT_EQ(CertEnumCertificatesInStore(s, CertDuplicateCertificateContext(probe)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    CertFreeCertificateContext(probe);
    EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
}

INSTANTIATE_TEST_SUITE_P(Kinds, AnyStore, ::testing::Values(Kind::Memory, Kind::System),
                         [](const auto& kind) {
                             return kind.param == Kind::Memory ? "Memory" : "System";
                         });

TEST(StoreClose, CheckAndForceFlags) {
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    PCCERT_CONTEXT held = nullptr;
    ASSERT_TRUE(AddEncoded(s, MakeCertificate(1), CERT_STORE_ADD_NEW, &held));
    // A second handle keeps the store open.
    HCERTSTORE dup = CertDuplicateStore(s);
    EXPECT_EQ(dup, s);
    EXPECT_TRUE(CertCloseStore(dup, CERT_CLOSE_STORE_CHECK_FLAG));
    // The last handle with a context still held: reported, and the context stays usable.
    EXPECT_FALSE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_PENDING_CLOSE));
    EXPECT_EQ(held->pCertInfo->SerialNumber.pbData[0], 1);
    SetBlobProp(held, CERT_FRIENDLY_NAME_PROP_ID, "still here");
    EXPECT_FALSE(CertCloseStore(s, 0));  // the handle is closed already
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    EXPECT_TRUE(CertFreeCertificateContext(held));  // the store goes with it

    // FORCE frees the contexts with the store.
    s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(AddEncoded(s, MakeCertificate(2), CERT_STORE_ADD_NEW, &held));
    EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_FORCE_FLAG));
    EXPECT_FALSE(CertFreeCertificateContext(held));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));

    EXPECT_TRUE(CertCloseStore(nullptr, 0));
    int not_a_store = 0;
    EXPECT_FALSE(CertCloseStore(&not_a_store, 0));
    EXPECT_EQ(CertEnumCertificatesInStore(&not_a_store, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

class SystemStore : public ::testing::Test {
protected:
    TempProfile profile_;
};

TEST_F(SystemStore, OpenFlagsAndNames) {
    // Predefined stores exist on first open, even when asked to open an existing one.
    HCERTSTORE s = OpenSystem(u"Root", CERT_STORE_OPEN_EXISTING_FLAG);
    ASSERT_NE(s, nullptr) << std::hex << GetLastError();
    CertCloseStore(s, 0);

    // Names compare case-insensitively (Cyrillic too).
    s = OpenSystem(u"my");
    ASSERT_TRUE(AddEncoded(s, MakeCertificate(1), CERT_STORE_ADD_NEW));
    CertCloseStore(s, 0);
    s = OpenSystem(u"MY");
    EXPECT_EQ(Serials(s), std::vector<uint64_t>{1});
    CertCloseStore(s, 0);
    s = OpenSystem(u"Личное");
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(AddEncoded(s, MakeCertificate(9), CERT_STORE_ADD_NEW));
    CertCloseStore(s, 0);
    s = OpenSystem(u"ЛИЧНОЕ", CERT_STORE_OPEN_EXISTING_FLAG);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Serials(s), std::vector<uint64_t>{9});
    CertCloseStore(s, 0);

    EXPECT_EQ(OpenSystem(u"Other", CERT_STORE_OPEN_EXISTING_FLAG), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    s = OpenSystem(u"Other", CERT_STORE_CREATE_NEW_FLAG);
    ASSERT_NE(s, nullptr);
    CertCloseStore(s, 0);
    EXPECT_EQ(OpenSystem(u"Other", CERT_STORE_CREATE_NEW_FLAG), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    SetLastError(1);
    EXPECT_EQ(OpenSystem(u"Other", CERT_STORE_DELETE_FLAG), nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(OpenSystem(u"Other", CERT_STORE_OPEN_EXISTING_FLAG), nullptr);

    // Bad arguments.
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY"),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    EXPECT_EQ(OpenSystem(nullptr), nullptr);
    EXPECT_EQ(OpenSystem(u""), nullptr);
    EXPECT_EQ(CertOpenStore(nullptr, 0, 0, 0, nullptr), nullptr);
    // A provider named by its text.
    s = CertOpenStore("system", 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    ASSERT_NE(s, nullptr);
    CertCloseStore(s, 0);
}

TEST_F(SystemStore, ReadOnlyRefusesChanges) {
    HCERTSTORE s = OpenSystem(u"MY");
    ASSERT_TRUE(AddEncoded(s, MakeCertificate(1), CERT_STORE_ADD_NEW));
    CertCloseStore(s, 0);
    s = OpenSystem(u"MY", CERT_STORE_READONLY_FLAG);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(AddEncoded(s, MakeCertificate(2), CERT_STORE_ADD_NEW));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
    ASSERT_NE(c, nullptr);
    CRYPT_DATA_BLOB b{1, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("x"))};
    EXPECT_FALSE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &b));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CertDeleteCertificateFromStore(c));  // frees c all the same
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
    s = OpenSystem(u"MY");
    EXPECT_EQ(Serials(s), std::vector<uint64_t>{1});
    CertCloseStore(s, 0);
}

TEST_F(SystemStore, PersistsAcrossProcessesWithProperties) {
    HCERTSTORE s = OpenSystem(u"MY");
    for (uint64_t n : {3, 1, 2}) ASSERT_TRUE(AddEncoded(s, MakeCertificate(n), CERT_STORE_ADD_NEW));
    // A key-provider property set on a store's context is written to the store.
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
    BYTE param[] = {1, 2, 3};
    CRYPT_KEY_PROV_PARAM pp{5, param, sizeof param, 0};
    CRYPT_KEY_PROV_INFO kpi{const_cast<LPWSTR>(u"контейнер-1"),
                            const_cast<LPWSTR>(u"GOST CSP"),
                            75,
                            0,
                            1,
                            &pp,
                            AT_KEYEXCHANGE};
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &kpi));
    c = CertEnumCertificatesInStore(s, c);
    SetBlobProp(c, CERT_FRIENDLY_NAME_PROP_ID, "to be removed");
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, nullptr));
    CertFreeCertificateContext(c);
    EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));

    int status = RunChild([] {
        HCERTSTORE my = OpenSystem(u"MY");
        if (!my) return 10;
        if (Serials(my) != std::vector<uint64_t>{3, 1, 2}) return 11;
        PCCERT_CONTEXT cert = CertEnumCertificatesInStore(my, nullptr);
        DWORD cb = 0;
        if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb))
            return 12;
        std::vector<uint64_t> buf(cb / 8 + 1);
        if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &cb))
            return 13;
        auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
        if (std::u16string(info->pwszContainerName) != u"контейнер-1" || info->dwProvType != 75 ||
            info->cProvParam != 1 || info->rgProvParam[0].cbData != 3 ||
            info->rgProvParam[0].pbData[2] != 3 || info->dwKeySpec != AT_KEYEXCHANGE)
            return 14;
        cert = CertEnumCertificatesInStore(my, cert);
        if (BlobProp(cert, CERT_FRIENDLY_NAME_PROP_ID) != "<none>") return 15;
        if (BlobProp(cert, CERT_KEY_PROV_INFO_PROP_ID) != "<none>") return 16;
        CertFreeCertificateContext(cert);
        return CertCloseStore(my, CERT_CLOSE_STORE_CHECK_FLAG) ? 0 : 17;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(SystemStore, HashIsKeptWithTheCertificate) {
    Bytes cert = MakeCertificate(77);
    HCERTSTORE s = OpenSystem(u"MY");
    ASSERT_TRUE(AddEncoded(s, cert, CERT_STORE_ADD_NEW));
    CertCloseStore(s, 0);

    // Change the stored hash behind the store's back: a reader that recomputed it would not
    // see the change, one that reads what is stored does.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(profile_.Path("certstore.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE store_certificates SET sha1 = zeroblob(20)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    s = OpenSystem(u"MY");
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
    ASSERT_NE(c, nullptr);
    // Present before anyone asked for it.
    EXPECT_EQ(CertEnumCertificateContextProperties(c, 0), (DWORD)CERT_SHA1_HASH_PROP_ID);
    EXPECT_EQ(BlobProp(c, CERT_HASH_PROP_ID), std::string(20, '\0'));
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
}

TEST_F(SystemStore, CorruptDatabaseIsReportedAndLeftAlone) {
    std::string path = profile_.Path("certstore.db");
    {
        std::ofstream f(path, std::ios::binary);
        f << std::string(4096, 'x');
    }
    ::chmod(path.c_str(), 0600);
    Bytes before = ReadBytes(path);
    EXPECT_EQ(OpenSystem(u"MY"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT));
    EXPECT_EQ(ReadBytes(path), before);
}

TEST_F(SystemStore, CorruptRowIsReportedAndLeftAlone) {
    HCERTSTORE s = OpenSystem(u"MY");
    ASSERT_TRUE(AddEncoded(s, MakeCertificate(1), CERT_STORE_ADD_NEW));
    ASSERT_TRUE(AddEncoded(s, MakeCertificate(2), CERT_STORE_ADD_NEW));
    CertCloseStore(s, 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(profile_.Path("certstore.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE store_certificates SET encoded = x'3003020101' "
                           "WHERE id = (SELECT max(id) FROM store_certificates)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    s = OpenSystem(u"MY");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CertEnumCertificatesInStore(s, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT));
    CertCloseStore(s, 0);
    // The first certificate is still stored as it was.
    ASSERT_EQ(sqlite3_open(profile_.Path("certstore.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM store_certificates", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 2);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(SystemStore, TwoProcessesAddingAtOnceLoseNothing) {
    // Both start together, each adds its own 40 certificates and the same shared one.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    auto writer = [&](uint64_t base) {
        pid_t pid = ::fork();
        if (pid == 0) {
            char byte;
            if (::read(go[0], &byte, 1) != 1) ::_exit(20);
            int failures = 0;
            for (uint64_t i = 0; i < 40; ++i) {
                HCERTSTORE s = OpenSystem(u"MY");
                if (!s || !AddEncoded(s, MakeCertificate(base + i), CERT_STORE_ADD_NEW)) {
                    std::fprintf(stderr, "writer %llu: %s failed, error 0x%lx\n",
                                 static_cast<unsigned long long>(base + i), s ? "add" : "open",
                                 static_cast<unsigned long>(GetLastError()));
                    ++failures;
                }
                CertCloseStore(s, 0);
                if (i == 20) {
                    HCERTSTORE s2 = OpenSystem(u"MY");
                    BOOL ok = AddEncoded(s2, MakeCertificate(999999), CERT_STORE_ADD_NEW);
                    if (!ok && GetLastError() != static_cast<DWORD>(CRYPT_E_EXISTS)) ++failures;
                    CertCloseStore(s2, 0);
                }
            }
            ::_exit(failures);
        }
        return pid;
    };
    pid_t a = writer(1000), b = writer(2000);
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    int sa = 0, sb = 0;
    ::waitpid(a, &sa, 0);
    ::waitpid(b, &sb, 0);
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << sa;
    EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << sb;

    HCERTSTORE s = OpenSystem(u"MY");
    std::vector<uint64_t> serials = Serials(s);
    CertCloseStore(s, 0);
    std::sort(serials.begin(), serials.end());
    std::vector<uint64_t> expected;
    for (uint64_t i = 0; i < 40; ++i) expected.push_back(1000 + i);
    for (uint64_t i = 0; i < 40; ++i) expected.push_back(2000 + i);
    expected.push_back(999999);
    EXPECT_EQ(serials, expected);
}

TEST_F(SystemStore, ListIsTheHandlesSnapshot) {
    HCERTSTORE a = OpenSystem(u"CA");
    ASSERT_TRUE(AddEncoded(a, MakeCertificate(1), CERT_STORE_ADD_NEW));
    EXPECT_EQ(Serials(a), std::vector<uint64_t>{1});
    // Another handle's change shows on the next open, not in the list already read.
    HCERTSTORE b = OpenSystem(u"CA");
    ASSERT_TRUE(AddEncoded(b, MakeCertificate(2), CERT_STORE_ADD_NEW));
    CertCloseStore(b, 0);
    EXPECT_EQ(Serials(a), std::vector<uint64_t>{1});
    // This handle's own change does show, after what it already lists.
    ASSERT_TRUE(AddEncoded(a, MakeCertificate(3), CERT_STORE_ADD_NEW));
    EXPECT_EQ(Serials(a), (std::vector<uint64_t>{1, 3}));
    CertCloseStore(a, 0);
    a = OpenSystem(u"CA");
    EXPECT_EQ(Serials(a), (std::vector<uint64_t>{1, 2, 3}));
    CertCloseStore(a, 0);
}
