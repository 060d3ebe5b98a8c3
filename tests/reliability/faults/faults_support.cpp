// faults_support.cpp
#include "faults_support.h"

#include <nettle/sha2.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tuple>

#include <objbase.h>
#include <platform_host.h>
#include <platform_sqlite.h>
#include "temp_dir.h"

namespace morvell::test {

namespace {

const char* const kDatabases[] = {"registry.db", "certstore.db", "keys.db"};

// RealVfs: the VFS under ours, so that reading for a check counts as no call and meets no
// fault.
const char* RealVfs() { return faults::RealVfsName(); }

sqlite3* OpenRaw(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, RealVfs()) != SQLITE_OK) {
        ADD_FAILURE() << path << ": " << (db ? sqlite3_errmsg(db) : "cannot open");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    // Reading must change nothing: no checkpoint, no removed log when this connection is the
    // file's last one.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return db;
}

std::string ColumnText(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL:
            return "NULL";
        case SQLITE_BLOB:
            // A private key is compared by its digest, so that no failure message shows it.
            if (std::strcmp(sqlite3_column_name(st, i), "private_key") == 0) {
                uint8_t digest[SHA256_DIGEST_SIZE];
                sha256_ctx ctx;
                sha256_init(&ctx);
                sha256_update(&ctx, (size_t)sqlite3_column_bytes(st, i),
                              static_cast<const uint8_t*>(sqlite3_column_blob(st, i)));
                sha256_digest(&ctx, sizeof digest, digest);
                return "sha256:" + Hex(std::string(reinterpret_cast<char*>(digest), sizeof digest));
            }
            return "x'" +
                   Hex(std::string(static_cast<const char*>(sqlite3_column_blob(st, i)),
                                   (size_t)sqlite3_column_bytes(st, i))) +
                   "'";
        default: {
            const unsigned char* t = sqlite3_column_text(st, i);
            return t ? std::string(reinterpret_cast<const char*>(t),
                                   (size_t)sqlite3_column_bytes(st, i))
                     : "NULL";
        }
    }
}

Rows QueryOn(sqlite3* db, const std::string& sql, const char* what) {
    Rows rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << what << ": " << sql << ": " << sqlite3_errmsg(db);
        return rows;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) row.push_back(ColumnText(st, i));
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << what << ": " << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return rows;
}

DbState ReadDb(const std::string& path, const std::set<std::string>& masked) {
    DbState s;
    sqlite3* db = OpenRaw(path);
    if (db == nullptr) return s;
    s.exists = true;
    for (const auto& r : QueryOn(db, "PRAGMA integrity_check", path.c_str()))
        s.integrity += r[0] + ";";
    Rows tables = QueryOn(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                          path.c_str());
    for (const auto& t : tables) {
        sqlite3_stmt* st = nullptr;
        std::string sql = "SELECT * FROM \"" + t[0] + "\"";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
            continue;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::string row = t[0];
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                std::string col = sqlite3_column_name(st, i);
                row += "|" + col + "=";
                row += masked.count(t[0] + "." + col) ? "*" : ColumnText(st, i);
            }
            s.rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
        sqlite3_finalize(st);
    }
    std::sort(s.rows.begin(), s.rows.end());
    sqlite3_close(db);
    return s;
}

void SetHome(const std::string& dir) { setenv("MORVELL_HOME", dir.c_str(), 1); }

// Points: the N to try for an operation that makes `calls` calls of the kind: all of them
// within the budget, else the first few and then evenly spread.
std::vector<uint64_t> Points(uint64_t calls) {
    uint64_t budget = 12;
    if (const char* v = getenv("MORVELL_FAULT_POINTS")) budget = strtoull(v, nullptr, 10);
    std::vector<uint64_t> out;
    if (budget == 0 || calls <= budget) {
        for (uint64_t n = 1; n <= calls; ++n) out.push_back(n);
        return out;
    }
    const uint64_t dense = std::min<uint64_t>(8, budget);
    for (uint64_t n = 1; n <= dense; ++n) out.push_back(n);
    const uint64_t rest = budget - dense;
    for (uint64_t i = 1; i <= rest; ++i) {
        uint64_t n = dense + (calls - dense) * i / rest;
        if (n > out.back()) out.push_back(n);
    }
    return out;
}

const char* ModeName(faults::Mode m) {
    return m == faults::Mode::kTransient ? "once" : "from then on";
}

std::string PlanName(const faults::Plan& p) {
    std::string s = std::string(faults::KindName(p.kind)) + " #" + std::to_string(p.nth) + " " +
                    ModeName(p.mode);
    if (p.code == SQLITE_FULL) s += " (disk full)";
    return s;
}

int FailedParts() {
    const ::testing::TestResult* r =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i)
        if (r->GetTestPartResult(i).failed()) ++n;
    return n;
}

struct CallRun {
    Outcome out;
    Snapshot before, after;
    uint64_t injected = 0;
    uint64_t calls[static_cast<int>(faults::Kind::kCount)] = {};
};

}  // namespace

// ---- Reading ---------------------------------------------------------------------------

Snapshot Snap(const std::string& dir) {
    Snapshot s;
    s.dir = dir;
    s.registry = ReadDb(dir + "/registry.db", {"reg_keys.written"});
    s.certstore = ReadDb(dir + "/certstore.db", {});
    s.keys = ReadDb(dir + "/keys.db", {});
    return s;
}

void ExpectIntact(const Snapshot& s) {
    for (const DbState* d : {&s.registry, &s.certstore, &s.keys})
        if (d->exists) {
            EXPECT_EQ(d->integrity, "ok;");
        }
}

Rows Query(const std::string& path, const std::string& sql) {
    sqlite3* db = OpenRaw(path);
    if (db == nullptr) return {};
    Rows rows = QueryOn(db, sql, path.c_str());
    sqlite3_close(db);
    return rows;
}

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string Unhex(const std::string& hex) {
    std::string out;
    auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(v(hex[i]) << 4 | v(hex[i + 1]));
    return out;
}

std::string Join(const Rows& rows) {
    std::string s;
    for (const auto& r : rows) {
        for (const auto& c : r) s += c + ",";
        s += "; ";
    }
    return s;
}

std::string Messages(const std::vector<std::u16string>& boxes) {
    std::string s = std::to_string(boxes.size()) + " box(es): ";
    for (const auto& b : boxes) s += platform::Utf8FromWide(b) + " | ";
    return s;
}

bool SameOrEmpty(const DbState& before, const DbState& after) {
    if (after.rows == before.rows) return true;
    if (before.exists) return false;
    // What opening makes: the predefined stores, the registry's hives, their counters.
    for (const auto& r : after.rows)
        if (r.rfind("cert_stores|", 0) != 0 && r.rfind("sqlite_sequence|", 0) != 0) return false;
    return true;
}

std::vector<std::string> WithoutSequence(const std::vector<std::string>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        if (r.rfind("sqlite_sequence|", 0) != 0) out.push_back(r);
    return out;
}

std::string PemBody(const std::string& pem) {
    size_t begin = pem.find('\n'), end = pem.find("-----END");
    if (begin == std::string::npos || end == std::string::npos) return {};
    return ReferenceBase64Decode(std::string_view(pem).substr(begin, end - begin));
}

// ---- Platform reads --------------------------------------------------------------------

std::vector<std::string> EnumeratedContainers() {
    std::string error;
    std::vector<std::string> names = EnumeratedContainers(&error);
    EXPECT_EQ(error, "");
    return names;
}

std::vector<std::string> MyHashes() {
    std::vector<std::string> out;
    HCERTSTORE my =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    if (my == nullptr) {
        ADD_FAILURE() << "MY does not open: " << GetLastError();
        return out;
    }
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(my, c)) != nullptr) {
        BYTE hash[20];
        DWORD size = sizeof hash;
        EXPECT_TRUE(CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &size));
        out.push_back(Hex(std::string(reinterpret_cast<char*>(hash), size)));
    }
    EXPECT_EQ(GetLastError(), (DWORD)CRYPT_E_NOT_FOUND) << "the list ended early";
    CertCloseStore(my, 0);
    return out;
}

int CountInStore(HCERTSTORE store) {
    int n = 0;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) ++n;
    return n;
}

void AddToMy(const std::string& der) {
    HCERTSTORE my =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    ASSERT_NE(my, nullptr);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                 reinterpret_cast<const BYTE*>(der.data()),
                                                 (DWORD)der.size(), CERT_STORE_ADD_NEW, nullptr));
    CertCloseStore(my, 0);
}

bool KeyPairWorks(const std::u16string& container) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, container.c_str(), nullptr, PROV_GOST_2001_DH, 0))
        return false;
    bool ok = false;
    HCRYPTHASH h = 0, h2 = 0;
    HCRYPTKEY key = 0;
    BYTE sig[64];
    DWORD len = sizeof sig;
    const BYTE data[] = "what the key signs";
    if (CryptCreateHash(prov, CALG_GR3411, 0, 0, &h) && CryptHashData(h, data, sizeof data, 0) &&
        CryptSignHashW(h, AT_KEYEXCHANGE, nullptr, 0, sig, &len) &&
        CryptGetUserKey(prov, AT_KEYEXCHANGE, &key) &&
        CryptCreateHash(prov, CALG_GR3411, 0, 0, &h2) && CryptHashData(h2, data, sizeof data, 0))
        ok = CryptVerifySignatureW(h2, sig, len, key, nullptr, 0) != FALSE;
    if (h) CryptDestroyHash(h);
    if (h2) CryptDestroyHash(h2);
    if (key) CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    return ok;
}

// ---- Judging ---------------------------------------------------------------------------

void Operation::CheckPlatformCall(const Outcome& out, const DbState& before, const DbState& after,
                                  const DbState& clean) const {
    if (out.success) {
        EXPECT_EQ(after.rows, clean.rows) << "success, but the change is not what was stored";
        return;
    }
    EXPECT_EQ(after.rows, before.rows) << "failure, but the database changed";
    EXPECT_NE(out.error, (DWORD)ERROR_SUCCESS) << "failure without an error code";
    if (plan && plan->code == SQLITE_FULL) {
        EXPECT_EQ(out.error, (DWORD)ERROR_DISK_FULL) << "a full disk reported as " << out.error;
    }
}

// ---- The loops -------------------------------------------------------------------------

void FaultFixture::SetUp() {
    ASSERT_TRUE(faults::Installed()) << "the fault VFS must be the default before any open";
    CoInitialize(nullptr);
    template_ = std::make_unique<TestProfile>(true);
    ui_ = std::make_unique<RecordingUi>();
}

void FaultFixture::TearDown() {
    faults::Disarm();
    if (!seed_.empty()) Drop(seed_);
    ui_.reset();
    SetHome(template_->dir());
    template_.reset();  // restores MORVELL_HOME
    CoUninitialize();
}

void FaultFixture::Seal() {
    // Fold each database's log into its file (unless the logs are kept), then keep a copy of
    // the files that no connection ever opens: the platform may close an idle connection to
    // the template at any time, and the last one to close folds the log itself.
    for (const char* name : kDatabases) {
        if (keep_log_) break;
        std::string path = template_->Path(name);
        // Nothing to fold when the log is empty (each fold syncs the file).
        std::error_code ec;
        if (!std::filesystem::exists(path + "-wal") ||
            std::filesystem::file_size(path + "-wal", ec) == 0)
            continue;
        sqlite3* db = OpenRaw(path);
        if (db == nullptr) continue;
        // A connection learns that the file is in WAL mode at its first read.
        (void)QueryOn(db, "SELECT count(*) FROM sqlite_master", path.c_str());
        int log = -1, done = -1;
        int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
        EXPECT_EQ(rc, SQLITE_OK) << path << ": " << sqlite3_errmsg(db);
        EXPECT_EQ(log, done) << path << ": the log is not all in the file";
        sqlite3_close(db);
    }
    if (!seed_.empty()) Drop(seed_);
    std::string buf_path = morvell::test::TempPattern("morvell-faults-seed");
    char* buf = buf_path.data();
    ASSERT_NE(mkdtemp(buf), nullptr);
    seed_ = buf;
    for (const char* name : kDatabases)
        for (const char* suffix : {"", "-wal"}) {
            if (*suffix && !keep_log_) continue;
            std::string from = template_->Path(name) + suffix;
            if (!std::filesystem::exists(from)) continue;
            std::error_code ec;
            std::filesystem::copy_file(from, seed_ + "/" + name + suffix, ec);
            EXPECT_FALSE(ec) << from << ": " << ec.message();
        }
}

std::string FaultFixture::Fresh(const std::string& into) {
    std::string dir = into;
    if (dir.empty()) {
        std::string buf_path = morvell::test::TempPattern("morvell-faults");
        char* buf = buf_path.data();
        if (mkdtemp(buf) == nullptr) {
            ADD_FAILURE() << "mkdtemp";
            return {};
        }
        dir = buf;
    }
    for (const char* name : kDatabases)
        for (const char* suffix : {"", "-wal"}) {
            std::string from = seed_ + "/" + name + suffix, to = dir + "/" + name + suffix;
            if (!std::filesystem::exists(from)) continue;
            std::error_code ec;
            std::filesystem::copy_file(from, to, ec);
            EXPECT_FALSE(ec) << from << ": " << ec.message();
            ::chmod(to.c_str(), 0600);
        }
    SetHome(dir);
    return dir;
}

Snapshot FaultFixture::Restarted(const std::string& dir) {
    std::string buf_path = morvell::test::TempPattern("morvell-faults-next");
    char* buf = buf_path.data();
    if (mkdtemp(buf) == nullptr) {
        ADD_FAILURE() << "mkdtemp";
        return {};
    }
    for (const char* name : kDatabases)
        for (const char* suffix : {"", "-wal"}) {
            std::string from = dir + "/" + name + suffix;
            if (!std::filesystem::exists(from)) continue;
            std::error_code ec;
            std::filesystem::copy_file(from, std::string(buf) + "/" + name + suffix, ec);
            EXPECT_FALSE(ec) << from << ": " << ec.message();
        }
    Snapshot s = Snap(buf);
    Drop(buf);
    return s;
}

void FaultFixture::Drop(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

uint64_t LogFrames(const std::string& db_path) {
    // The frames the log holds for its readers: mxFrame of the log index's header (a u32 in
    // the machine's byte order at offset 16 of the -shm file), not the file's size, which
    // keeps old frames after a restart of the log.
    std::string shm = ReadFile(db_path + "-shm");
    if (shm.size() < 20) return 0;
    uint32_t frames = 0;
    std::memcpy(&frames, shm.data() + 16, sizeof frames);
    return frames;
}

uint64_t AutoCheckpointFrames() {
    auto db =
        platform::sqlite::Database::OpenPath(platform::ProfilePath("registry.db"), 0600, nullptr);
    if (!db) return 0;
    platform::sqlite::Statement st(*db, "PRAGMA wal_autocheckpoint");
    return st.Step() == SQLITE_ROW ? static_cast<uint64_t>(st.Int(0)) : 0;
}

void FillRegistryLog(uint64_t short_by) {
    const uint64_t mark = AutoCheckpointFrames();
    ASSERT_GT(mark, short_by + 1) << "no automatic checkpoint to come near";
    const uint64_t frames = mark - short_by;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Morvell Filler", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::string path = platform::ProfilePath("registry.db");
    for (DWORD i = 0; LogFrames(path) < frames; ++i) {
        ASSERT_LT(i, 100000u) << "the log does not grow";
        ASSERT_EQ(
            RegSetValueExW(key, u"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i),
            ERROR_SUCCESS);
        ASSERT_LT(LogFrames(path), mark) << "checkpointed before the mark";
    }
    RegCloseKey(key);
}

void WarmUp() {
    (void)MyHashes();
    (void)EnumeratedContainers();
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &key), ERROR_SUCCESS);
    if (key) RegCloseKey(key);
}

void FaultFixture::PrepareTemplate(Operation& op) {
    SetHome(template_->dir());
    op.PrepareTemplate();
    if (!HasFatalFailure()) Seal();
}

Outcome FaultFixture::Call(Operation& op, const std::string& dir, const faults::Plan* plan,
                           Snapshot* after) {
    ui_->boxes.clear();
    op.Begin();
    if (plan)
        faults::Arm(*plan);
    else
        faults::ResetCounters();
    Outcome out = op.Call();
    faults::Disarm();
    for (const auto& b : ui_->boxes) out.boxes.push_back(b.text);
    op.End();
    if (after) *after = Snap(dir);
    return out;
}

Snapshot FaultFixture::CleanCall(Operation& op) {
    std::string dir = Fresh();
    Snapshot before = Snap(dir), after;
    op.plan = nullptr;
    Outcome out = Call(op, dir, nullptr, &after);
    EXPECT_TRUE(out.success) << op.Name() << " fails without faults: " << Messages(out.boxes)
                             << " error " << out.error;
    ExpectIntact(after);
    op.Check(out, before, after, after);
    Drop(dir);
    return after;
}

void FaultFixture::RunLoops(Operation& op, const LoopPlan* begin, const LoopPlan* end) {
    const std::string name = std::string(op.Name()) + (warm_ ? " (warm)" : "");
    SetHome(template_->dir());
    op.PrepareTemplate();
    if (HasFailure()) return;
    Seal();

    auto run = [&](const std::string& dir, const faults::Plan* plan) {
        CallRun r;
        ui_->boxes.clear();
        op.Begin();
        if (warm_) WarmUp();
        r.before = Snap(dir);
        if (plan)
            faults::Arm(*plan);
        else
            faults::ResetCounters();
        r.out = op.Call();
        faults::Disarm();
        r.injected = faults::Injected();
        for (int k = 0; k < static_cast<int>(faults::Kind::kCount); ++k)
            r.calls[k] = faults::Calls(static_cast<faults::Kind>(k));
        for (const auto& b : ui_->boxes) r.out.boxes.push_back(b.text);
        op.End();
        r.after = Snap(dir);
        return r;
    };
    auto intact = [](const Snapshot& s) { ExpectIntact(s); };

    // The clean call: the state a success leaves, and how many calls of each kind it makes.
    std::string dir = Fresh();
    CallRun clean = run(dir, nullptr);
    op.plan = nullptr;
    ASSERT_TRUE(clean.out.success)
        << op.Name() << " fails without faults: " << Messages(clean.out.boxes) << " error "
        << clean.out.error;
    intact(clean.after);
    op.Check(clean.out, clean.before, clean.after, clean.after);
    Drop(dir);
    if (HasFailure()) return;

    std::printf("%s, a clean call:", name.c_str());
    for (int k = 0; k < static_cast<int>(faults::Kind::kCount); ++k)
        std::printf(" %s %llu", faults::KindName(static_cast<faults::Kind>(k)),
                    (unsigned long long)clean.calls[k]);
    std::printf("\n");

    for (const LoopPlan* loop = begin; loop != end; ++loop) {
        const uint64_t calls = clean.calls[static_cast<int>(loop->kind)];
        if (calls == 0) {
            // Its first iteration would hit nothing and pass: a loop that tests nothing.
            ADD_FAILURE() << name << ": no " << faults::KindName(loop->kind)
                          << " calls to fail, the loop would test nothing";
            continue;
        }
        std::vector<uint64_t> points = Points(calls);
        uint64_t iterations = 0, injected = 0, failures = 0, retried = 0;
        int bad = 0;
        bool done = false;
        for (size_t i = 0; !done && bad < 3; ++i) {
            faults::Plan plan;
            plan.kind = loop->kind;
            plan.mode = loop->mode;
            plan.code = loop->code;
            plan.nth = i < points.size()
                           ? points[i]
                           : (points.empty() ? 1 : points.back()) + (i - points.size() + 1);
            if (plan.nth > calls + 64) {
                ADD_FAILURE() << name << ": " << PlanName(plan) << " is still hit";
                break;
            }
            SCOPED_TRACE(name + ", " + PlanName(plan));
            const int failed_before = FailedParts();
            std::string d = Fresh();
            op.plan = &plan;
            CallRun r = run(d, &plan);
            ++iterations;
            injected += r.injected;
            if (!r.out.success) ++failures;
            intact(r.after);
            // What the next process sees: the files and their logs without this process's
            // shared memory, so that SQLite rebuilds its index from the log.
            Snapshot restarted = Restarted(d);
            intact(restarted);
            for (auto [was, now, ok] :
                 {std::tuple{&r.after.registry, &restarted.registry, &clean.after.registry},
                  std::tuple{&r.after.certstore, &restarted.certstore, &clean.after.certstore},
                  std::tuple{&r.after.keys, &restarted.keys, &clean.after.keys}}) {
                // A failed sync may still have put a committed transaction in the log.
                bool synced_anyway = loop->kind == faults::Kind::kSync && now->rows == ok->rows;
                EXPECT_TRUE(now->rows == was->rows || synced_anyway)
                    << "the next process sees another state than this one";
            }
            if (getenv("MORVELL_FAULT_VERBOSE"))
                std::printf("  %s: %s hit %llu error %lu %s\n", PlanName(plan).c_str(),
                            r.out.success ? "success" : "failure", (unsigned long long)r.injected,
                            (unsigned long)r.out.error, Messages(r.out.boxes).c_str());
            op.Check(r.out, r.before, r.after, clean.after);
            if (r.injected == 0) {
                EXPECT_TRUE(r.out.success) << "no fault hit, yet the call failed";
                done = true;
            }
            if (!r.out.success && op.Retriable() && !HasFatalFailure()) {
                // The same call again, no faults, in the same process and profile.
                ++retried;
                op.plan = nullptr;
                CallRun again = run(d, nullptr);
                EXPECT_TRUE(again.out.success)
                    << "the call fails again without faults: " << Messages(again.out.boxes)
                    << " error " << again.out.error << " hr " << std::hex << again.out.hr;
                intact(again.after);
                op.Check(again.out, again.before, again.after, clean.after);
            }
            op.plan = nullptr;
            Drop(d);
            if (FailedParts() > failed_before) ++bad;
        }
        std::printf(
            "%s, %s %s%s: %llu iterations, %llu faults injected, %llu failures "
            "reported, %llu retried\n",
            name.c_str(), faults::KindName(loop->kind), ModeName(loop->mode),
            loop->code == SQLITE_FULL ? " (disk full)" : "", (unsigned long long)iterations,
            (unsigned long long)injected, (unsigned long long)failures,
            (unsigned long long)retried);
        std::fflush(stdout);
    }
}

}  // namespace morvell::test

// The fault VFS goes in before anything can open a database.
int main(int argc, char** argv) {
    if (!morvell::test::faults::Install()) {
        std::fprintf(stderr, "the fault VFS could not be registered\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
