// The list a closed system-store handle leaves in the process for the next handle of the same
// store: whatever changed the store since (another process, one killed after or during its
// change, sqlite3 on the file, an older copy of the file put back), the next handle lists the
// database's state; what a handle kept in memory only stays with that handle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypt32_test_util.h"

using namespace crypt32_test;

namespace {

const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const DWORD kTag = CERT_FIRST_USER_PROP_ID;

HCERTSTORE OpenMy() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
}

uint64_t Serial(PCCERT_CONTEXT c) {
    const CRYPT_INTEGER_BLOB& sn = c->pCertInfo->SerialNumber;
    uint64_t v = 0;
    for (DWORD i = sn.cbData; i-- > 0;) v = (v << 8) | sn.pbData[i];
    return v;
}

std::string Prop(PCCERT_CONTEXT c, DWORD id) {
    DWORD cb = 0;
    if (!CertGetCertificateContextProperty(c, id, nullptr, &cb)) return "-";
    std::string v(cb, '\0');
    if (!CertGetCertificateContextProperty(c, id, v.data(), &cb)) return "?";
    return v;
}

bool SetProp(PCCERT_CONTEXT c, DWORD id, const char* value, DWORD flags = 0) {
    CRYPT_DATA_BLOB b{value ? (DWORD)std::strlen(value) : 0,
                      reinterpret_cast<BYTE*>(const_cast<char*>(value ? value : ""))};
    return CertSetCertificateContextProperty(c, id, flags, value ? &b : nullptr);
}

// Listing: MY as a walk sees it, "serial=tag" per certificate in enumeration order.
std::vector<std::string> Listing() {
    std::vector<std::string> out;
    HCERTSTORE s = OpenMy();
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(s, c)) != nullptr)
        out.push_back(std::to_string(Serial(c)) + "=" + Prop(c, kTag));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
    return out;
}

// WithCert: runs `f` on MY's certificate of `serial` (false when there is none).
bool WithCert(uint64_t serial, const std::function<bool(PCCERT_CONTEXT)>& f) {
    HCERTSTORE s = OpenMy();
    PCCERT_CONTEXT c = nullptr;
    bool ok = false;
    while ((c = CertEnumCertificatesInStore(s, c)) != nullptr)
        if (Serial(c) == serial) {
            ok = f(c);
            CertFreeCertificateContext(c);
            break;
        }
    CertCloseStore(s, 0);
    return ok;
}

bool AddTagged(uint64_t serial, const char* tag) {
    Bytes der = MakeCertificate(serial);
    PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
    HCERTSTORE s = OpenMy();
    bool ok = c && SetProp(c, kTag, tag) &&
              CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_NEW, nullptr);
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
    return ok;
}

bool Sql(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// RunChild: `body` in a child process; its exit status (128 + signal when killed).
int RunChild(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class StoreCache : public ::testing::Test {
protected:
    void SetUp() override {
        for (uint64_t i = 1; i <= 6; ++i) {
            std::string tag = "t" + std::to_string(i);
            ASSERT_TRUE(AddTagged(i, tag.c_str()));
            expected_.push_back(std::to_string(i) + "=" + tag);
        }
    }
    // Warm: two walks, so the list this process keeps is the one read.
    void Warm() {
        ASSERT_EQ(Listing(), expected_);
        ASSERT_EQ(Listing(), expected_);
    }
    std::string Db() const { return profile_.Path("certstore.db"); }

    TempProfile profile_;
    std::vector<std::string> expected_;
};

TEST_F(StoreCache, AnotherProcessChangeShowsAtTheNextWalk) {
    struct Case {
        const char* what;
        std::function<int(const std::string& db)> child;  // 0 once it made its change
        int status;                                       // the child's exit status
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"adds a certificate",
         [](const std::string&) { return AddTagged(7, "t7") ? 0 : 1; },
         0,
         {"1=t1", "2=t2", "3=t3", "4=t4", "5=t5", "6=t6", "7=t7"}},
        {"deletes one",
         [](const std::string&) {
             return WithCert(3,
                             [](PCCERT_CONTEXT c) {
                                 return CertDeleteCertificateFromStore(
                                            CertDuplicateCertificateContext(c)) != FALSE;
                             })
                        ? 0
                        : 1;
         },
         0,
         {"1=t1", "2=t2", "4=t4", "5=t5", "6=t6", "7=t7"}},
        {"changes a property",
         [](const std::string&) {
             return WithCert(2, [](PCCERT_CONTEXT c) { return SetProp(c, kTag, "new"); }) ? 0 : 1;
         },
         0,
         {"1=t1", "2=new", "4=t4", "5=t5", "6=t6", "7=t7"}},
        {"removes a property",
         [](const std::string&) {
             return WithCert(4, [](PCCERT_CONTEXT c) { return SetProp(c, kTag, nullptr); }) ? 0 : 1;
         },
         0,
         {"1=t1", "2=new", "4=-", "5=t5", "6=t6", "7=t7"}},
        {"deletes a row with sqlite3",
         [](const std::string& db) {
             return Sql(db,
                        "DELETE FROM store_certificates WHERE id = (SELECT min(id) FROM "
                        "store_certificates)")
                        ? 0
                        : 1;
         },
         0,
         {"2=new", "4=-", "5=t5", "6=t6", "7=t7"}},
        {"adds, then is killed",
         [](const std::string&) {
             if (!AddTagged(8, "t8")) return 1;
             ::raise(SIGKILL);
             return 2;
         },
         128 + SIGKILL,
         {"2=new", "4=-", "5=t5", "6=t6", "7=t7", "8=t8"}},
        {"is killed in the middle of its change",
         [](const std::string& db) {
             sqlite3* h = nullptr;
             if (sqlite3_open(db.c_str(), &h) != SQLITE_OK ||
                 sqlite3_exec(h, "BEGIN IMMEDIATE; DELETE FROM store_certificates;", nullptr,
                              nullptr, nullptr) != SQLITE_OK)
                 return 1;
             ::raise(SIGKILL);
             return 2;
         },
         128 + SIGKILL,
         {"2=new", "4=-", "5=t5", "6=t6", "7=t7", "8=t8"}},
    };
    Warm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(RunChild([&] { return c.child(Db()); }), c.status);
        EXPECT_EQ(Listing(), c.after);
        EXPECT_EQ(Listing(), c.after);  // and again, from what this process kept
    }
}

TEST_F(StoreCache, LookupByHashFindsWhatAnotherProcessAdded) {
    Warm();
    Bytes der = MakeCertificate(42);
    PCCERT_CONTEXT made = CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
    ASSERT_NE(made, nullptr);
    std::string hash = Prop(made, CERT_HASH_PROP_ID);
    CertFreeCertificateContext(made);
    ASSERT_EQ(hash.size(), 20u);
    CRYPT_HASH_BLOB blob{20, reinterpret_cast<BYTE*>(hash.data())};
    auto find = [&] {
        HCERTSTORE s = OpenMy();
        PCCERT_CONTEXT c =
            CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
        uint64_t serial = c ? Serial(c) : 0;
        CertFreeCertificateContext(c);
        CertCloseStore(s, 0);
        return serial;
    };
    EXPECT_EQ(find(), 0u);
    ASSERT_EQ(RunChild([] { return AddTagged(42, "t42") ? 0 : 1; }), 0);
    EXPECT_EQ(find(), 42u);
    ASSERT_EQ(RunChild([] {
                  return WithCert(42,
                                  [](PCCERT_CONTEXT c) {
                                      return CertDeleteCertificateFromStore(
                                                 CertDuplicateCertificateContext(c)) != FALSE;
                                  })
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(find(), 0u);
}

TEST_F(StoreCache, MemoryOnlyPropertiesStayWithTheirHandle) {
    // Each kept in memory only, by the context of one handle.
    struct Case {
        const char* what;
        std::function<bool(PCCERT_CONTEXT)> change;
    };
    const Case cases[] = {
        {"an inhibited write over a stored value",
         [](PCCERT_CONTEXT c) {
             return SetProp(c, kTag, "memory", CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG) &&
                    Prop(c, kTag) == "memory";
         }},
        {"an inhibited removal",
         [](PCCERT_CONTEXT c) {
             return SetProp(c, kTag, nullptr, CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG) &&
                    Prop(c, kTag) == "-";
         }},
        {"an inhibited new property",
         [](PCCERT_CONTEXT c) {
             return SetProp(c, kTag + 1, "memory", CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG);
         }},
        {"a hash computed on request",
         [](PCCERT_CONTEXT c) { return Prop(c, CERT_MD5_HASH_PROP_ID).size() == 16; }},
    };
    auto ids = [](PCCERT_CONTEXT c) {
        std::vector<DWORD> out;
        for (DWORD id = 0; (id = CertEnumCertificateContextProperties(c, id)) != 0;)
            out.push_back(id);
        return out;
    };
    Warm();
    std::vector<DWORD> ids_read;
    ASSERT_TRUE(WithCert(1, [&](PCCERT_CONTEXT c) { return ids_read = ids(c), true; }));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(WithCert(1, k.change));
        EXPECT_TRUE(WithCert(1, [&](PCCERT_CONTEXT c) {
            return ids(c) == ids_read && Prop(c, kTag) == "t1" && Prop(c, kTag + 1) == "-";
        }));
        EXPECT_EQ(Listing(), expected_);
    }
}

TEST_F(StoreCache, OlderCopyOfTheFilePutBack) {
    Warm();
    // A consistent copy of this state, then a change and a walk that keeps the new list.
    const std::string copy = profile_.Path("copy.db");
    ASSERT_TRUE(Sql(Db(), ("VACUUM INTO '" + copy + "'").c_str()));
    ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
    ASSERT_TRUE(AddTagged(300, "t300"));
    std::vector<std::string> with300 = expected_;
    with300.push_back("300=t300");
    ASSERT_EQ(Listing(), with300);

    // The copy put back in place of the file, then another process makes a different change:
    // the store is back at the copy's state plus that change, whatever was listed before.
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((Db() + suffix).c_str());
    ASSERT_EQ(::rename(copy.c_str(), Db().c_str()), 0);
    ASSERT_EQ(RunChild([] { return AddTagged(301, "t301") ? 0 : 1; }), 0);
    std::vector<std::string> with301 = expected_;
    with301.push_back("301=t301");
    EXPECT_EQ(Listing(), with301);
    EXPECT_EQ(Listing(), with301);
}

TEST_F(StoreCache, ContextHeldPastCloseStaysValidAndIsRefusedOnceFreed) {
    Warm();
    HCERTSTORE s = OpenMy();
    PCCERT_CONTEXT held = CertEnumCertificatesInStore(s, nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_PENDING_CLOSE));
    // The next handle lists the store while the old one waits for its context.
    EXPECT_EQ(Listing(), expected_);
    EXPECT_EQ(Serial(held), 1u);
    EXPECT_EQ(Prop(held, kTag), "t1");
    EXPECT_TRUE(CertFreeCertificateContext(held));  // the old store goes with it
    EXPECT_FALSE(CertFreeCertificateContext(held));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    EXPECT_EQ(Listing(), expected_);
}

}  // namespace
