// Allocation failures under the control's calls: each call of the table is made through
// IDispatch with its Nth allocation failing (operator new and SQLite's allocator), for N = 1,
// 2, … until the call completes without reaching N. Every failed run must end in the method's
// own failure value or an out-of-memory dispatch error, leave the store and keys.db as they
// were and leak nothing (LeakSanitizer, in a sanitized build); a run that completes gives a
// result as good as a clean call's.
// MORVELL_OOM_POINTS (default 600) bounds the points tried per call: every N up to 200, then
// evenly spread; 0 tries every N (./run soak). MORVELL_OOM_ONLY=N tries that point alone, and
// MORVELL_OOM_TRACE prints the stack of the allocation made to fail.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <objbase.h>
#include <platform_host.h>

#include "alloc_fault.h"
#include "script_host.h"
#include "test_support.h"

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace morvell::test {
namespace {

std::u16string Wide(const std::string& s) { return platform::WideFromUtf8(s); }
std::string Utf8(const std::u16string& s) { return platform::Utf8FromWide(s); }
CallArg S(const std::string& s) { return CallArg::String(Wide(s)); }

// ---- The profile's databases, read on connections of the test's own --------------------

using Rows = std::set<std::string>;

struct DbRows {
    bool exists = false;
    std::string integrity;
    Rows rows;
};

DbRows ReadDb(const std::string& path) {
    DbRows out;
    if (!std::filesystem::exists(path)) return out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << path << ": " << (db ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return out;
    }
    out.exists = true;
    auto each = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
            return;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
        if (rc != SQLITE_DONE) ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
        sqlite3_finalize(st);
    };
    auto text = [](sqlite3_stmt* st, int i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::string("NULL");
        const void* p = sqlite3_column_blob(st, i);
        return std::string(static_cast<const char*>(p), (size_t)sqlite3_column_bytes(st, i));
    };
    each("PRAGMA integrity_check", [&](sqlite3_stmt* st) { out.integrity += text(st, 0); });
    std::vector<std::string> tables;
    each("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'",
         [&](sqlite3_stmt* st) { tables.push_back(text(st, 0)); });
    for (const std::string& t : tables)
        each("SELECT * FROM \"" + t + "\"", [&](sqlite3_stmt* st) {
            std::string row = t;
            for (int i = 0; i < sqlite3_column_count(st); ++i)
                row += std::string("|") + sqlite3_column_name(st, i) + "=" + text(st, i);
            out.rows.insert(row);
        });
    sqlite3_close(db);
    return out;
}

// Stored: what must not be lost — the certificates and the key containers.
struct Stored {
    DbRows certstore, keys;
};

Stored Snap(const std::string& dir) {
    return {ReadDb(dir + "/certstore.db"), ReadDb(dir + "/keys.db")};
}

// Missing: the rows of `before` that `after` lost.
std::vector<std::string> Missing(const DbRows& before, const DbRows& after) {
    std::vector<std::string> out;
    std::set_difference(before.rows.begin(), before.rows.end(), after.rows.begin(),
                        after.rows.end(), std::back_inserter(out));
    return out;
}
std::vector<std::string> Added(const DbRows& before, const DbRows& after) {
    return Missing(after, before);
}

std::string Shown(std::vector<std::string> rows) {
    std::string s;
    for (std::string& r : rows) {
        if (r.size() > 160) r = r.substr(0, 160) + "…";
        for (char& c : r)
            if ((unsigned char)c < 0x20) c = '.';
        s += "\n  " + r;
    }
    return s;
}

// ---- One call through IDispatch, with only the call itself counted -----------------------

struct Result {
    HRESULT hr = E_FAIL;
    SCODE scode = 0;  // of the EXCEPINFO on DISP_E_EXCEPTION
    VARTYPE type = VT_EMPTY;
    std::u16string text;
    VARIANT_BOOL flag = VARIANT_FALSE;
    bool escaped = false;  // an exception came out of Invoke
    uint64_t allocations = 0;
    bool failed = false;                // the armed allocation was reached
    std::vector<std::u16string> boxes;  // the message boxes the call showed
};

std::string Describe(const Result& r) {
    std::string s = HResultName(r.hr);
    if (r.hr == DISP_E_EXCEPTION) s += " (" + HResultName(r.scode) + ")";
    if (r.type == VT_BSTR) s += " text \"" + Utf8(r.text).substr(0, 120) + "\"";
    if (r.type == VT_BOOL) s += r.flag ? " TRUE" : " FALSE";
    for (const std::u16string& b : r.boxes) s += " [box \"" + Utf8(b) + "\"]";
    return s;
}

Result Invoke(IDispatch* dispatch, const std::u16string& method, const std::vector<CallArg>& args,
              uint64_t fail_at) {
    Result r;
    DISPID id = 0;
    LPOLESTR name = const_cast<LPOLESTR>(method.c_str());
    r.hr = dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id);
    if (FAILED(r.hr)) return r;
    std::vector<VARIANT> v(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        VARIANT& a = v[args.size() - 1 - i];  // script order reversed
        VariantInit(&a);
        if (args[i].kind == CallArg::kBool) {
            a.vt = VT_BOOL;
            a.boolVal = args[i].flag ? VARIANT_TRUE : VARIANT_FALSE;
        } else {
            a.vt = VT_BSTR;
            a.bstrVal = SysAllocStringLen(args[i].text.data(), (UINT)args[i].text.size());
        }
    }
    DISPPARAMS params{v.data(), nullptr, (UINT)v.size(), 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO info{};
    UINT arg_error = 0;
    oom::Arm(fail_at);
    try {
        r.hr =
            dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, &info, &arg_error);
    } catch (...) {
        r.escaped = true;
    }
    r.allocations = oom::Disarm();
    r.failed = oom::Failed();
    if (r.hr == DISP_E_EXCEPTION) r.scode = info.scode;
    r.type = result.vt;
    if (result.vt == VT_BSTR && result.bstrVal) r.text = result.bstrVal;
    if (result.vt == VT_BOOL) r.flag = result.boolVal;
    VariantClear(&result);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    for (VARIANT& a : v) VariantClear(&a);
    return r;
}

// ---- The table of calls -----------------------------------------------------------------

class OomTest;

// What a call is allowed to change in the profile when it completes.
enum class Change { kNothing, kInstall, kNewContainer };

struct OomCase {
    const char* name;
    const char16_t* method;
    std::function<std::vector<CallArg>(const OomTest&)> args;
    Change change;
    // Completed: whether a result is the call's success (a failure value otherwise).
    std::function<bool(const Result&)> completed;
    // Good: a completed result made under a fault is as good as the clean one (`clean`);
    // may make calls of its own, without faults.
    std::function<void(OomTest&, const Result& clean, const Result& got)> good;
    // Failure: a result of the same type that is the method's own failure value (null: the
    // empty text, FALSE).
    std::function<bool(const Result&)> failure = nullptr;
};

void PrintTo(const OomCase& c, std::ostream* os) { *os << c.name; }

bool NonEmptyText(const Result& r) { return r.type == VT_BSTR && !r.text.empty(); }
bool IsTrue(const Result& r) { return r.type == VT_BOOL && r.flag == VARIANT_TRUE; }
bool ValidReport(const Result& r) {
    return r.type == VT_BSTR && Utf8(r.text).find("<Valid>true</Valid>") != std::string::npos;
}
// FalseReport: a check's own failure: the verdict false, with the reason shown or written.
bool FalseReport(const Result& r) {
    const std::string text = Utf8(r.text);
    return text.find("<Valid>false</Valid>") != std::string::npos &&
           (!r.boxes.empty() || text.find("<Error>") != std::string::npos);
}
void SameAsClean(OomTest&, const Result& clean, const Result& got) {
    EXPECT_EQ(Utf8(got.text), Utf8(clean.text));
}

class OomTest : public ::testing::TestWithParam<OomCase> {
public:
    // Prepared once for the suite: a profile with the test CA, a GOST 2001 signer, a 2012-256
    // signer, a container with a certificate issued for it but not installed, and a message
    // and an envelope for the checks.
    static void SetUpTestSuite() {
        if (!oom::SqliteWrapped()) return;
        prepared_ = new Prepared;
        prepared_->Make();
    }
    static void TearDownTestSuite() {
        delete prepared_;
        prepared_ = nullptr;
    }

    struct Signer {
        std::string thumb, b64;
    };
    struct Prepared {
        TestProfile profile;
        std::unique_ptr<RecordingUi> ui = std::make_unique<RecordingUi>();
        Signer s2001, s256;
        std::string data_b64, signed_b64, envelope_b64, issued_b64, cades_b64, sample;

        Signer Enrol(const std::string& key, const std::string& container,
                     const std::string& subject) {
            Signer s;
            CommandResult r = test::Run({MorvellBinary(), "ca", "enrol", "--key", key,
                                         "--container", container, "--subject", subject});
            EXPECT_EQ(r.status, 0) << r.err;
            s.thumb = r.out.substr(0, r.out.find_first_of("\r\n"));
            s.b64 = test::Run({MorvellBinary(), "store", "export", "MY", s.thumb}).out;
            EXPECT_FALSE(s.b64.empty()) << key;
            return s;
        }
        std::string Text(ScriptHost* host, const char16_t* method, std::vector<CallArg> args) {
            CallOutcome out = host->Call(method, args);
            EXPECT_EQ(out.hr, S_OK) << HResultName(out.hr) << " " << Utf8(out.exception);
            EXPECT_EQ(out.type, VT_BSTR);
            EXPECT_FALSE(out.text.empty()) << Utf8(method);
            return Utf8(out.text);
        }
        void Make() {
            unsetenv("MORVELL_CODEPAGE");
            CommandResult init = test::Run({MorvellBinary(), "ca", "init", "--key", "gost2001"});
            ASSERT_EQ(init.status, 0) << init.err;
            s2001 = Enrol("gost2001", "s2001", "CN=Signer 2001,O=Morvell Test,C=RU");
            s256 = Enrol("gost2012-256", "s256", "CN=Signer 256,O=Morvell Test,C=RU");
            ASSERT_EQ(s2001.thumb.size(), 40u);
            ASSERT_EQ(s256.thumb.size(), 40u);
            sample = ReadFile(std::string(REQUEST_FIXTURES) + "/sample.xml");
            data_b64 = OpensslBase64Lines("A document to sign, encrypt and check.\n");
            std::unique_ptr<ScriptHost> host = MakeControl();
            ASSERT_NE(host, nullptr);
            signed_b64 = Text(host.get(), u"SignUTF8TextMsg",
                              {S(data_b64), S(s2001.thumb), CallArg::Bool(false)});
            envelope_b64 = Text(host.get(), u"EncryptMessage", {S(data_b64), S(s2001.b64)});
            cades_b64 = Text(host.get(), u"SignCades",
                             {S(data_b64), S(s256.thumb), CallArg::Bool(false), S("")});
            // A container with its key and a certificate for it that InstallCertToStore binds.
            const std::string request =
                Text(host.get(), u"GenerateRequest",
                     {S(ReadFile(std::string(REQUEST_FIXTURES) + "/sample-2012.xml"))});
            WriteFile(profile.Path("request.b64"), request);
            CommandResult issued =
                test::Run({MorvellBinary(), "ca", "issue", profile.Path("request.b64")});
            ASSERT_EQ(issued.status, 0) << issued.err;
            issued_b64 = issued.out;
            KeepModulesMapped();
            ReleaseControl(&host);
            ui->boxes.clear();
        }
        // KeepModulesMapped: the modules the control loaded stay mapped after it goes, so that
        // a leak report made later still names their functions.
        void KeepModulesMapped() {
            std::set<std::string> paths;
            std::string maps = ReadFile("/proc/self/maps");
            for (size_t at = 0; at < maps.size();) {
                size_t end = maps.find('\n', at);
                if (end == std::string::npos) end = maps.size();
                const std::string line = maps.substr(at, end - at);
                const size_t slash = line.find('/');
                if (slash != std::string::npos) {
                    const std::string path = line.substr(slash);
                    for (const char* ext : {".ocx", ".dll"})
                        if (path.size() > 4 && path.compare(path.size() - 4, 4, ext) == 0)
                            paths.insert(path);
                }
                at = end + 1;
            }
            for (const std::string& path : paths)
                if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) kept.push_back(h);
        }
        std::vector<void*> kept;
    };

    const Prepared& prepared() const { return *prepared_; }

protected:
    void SetUp() override {
        ASSERT_TRUE(oom::SqliteWrapped()) << "SQLite was in use before its allocator was wrapped";
        ASSERT_NE(prepared_, nullptr);
        if (HasFatalFailure()) return;
        template_dir_ = prepared_->profile.dir();
        before_ = Snap(template_dir_);
        ASSERT_TRUE(before_.certstore.exists && before_.keys.exists);
        // The recording backend, with the test's own allocations in it left uncounted.
        recording_ = *PlatformGetUiBackend();
        PLATFORM_UI_BACKEND counted = recording_;
        counted.ShowMessageBox = [](void* c, LPCWSTR caption, LPCWSTR text, UINT type) {
            oom::Pause p;
            return recording_.ShowMessageBox(c, caption, text, type);
        };
        counted.ViewCertificate = [](void* c, const BYTE* der, DWORD size) {
            oom::Pause p;
            return recording_.ViewCertificate(c, der, size);
        };
        counted.AskPin = [](void* c, UINT purpose, LPCWSTR container, int tries, char* pin,
                            DWORD n) {
            oom::Pause p;
            return recording_.AskPin(c, purpose, container, tries, pin, n);
        };
        PlatformSetUiBackend(&counted);
    }
    void TearDown() override {
        if (prepared_) prepared_->ui->Install();
        setenv("MORVELL_HOME", template_dir_.c_str(), 1);
        std::error_code ec;
        for (const std::string& d : dirs_) std::filesystem::remove_all(d, ec);
    }

    // Fresh: a copy of the prepared profile (its databases with their logs, not the
    // connections' shared memory), made the current one.
    std::string Fresh() {
        std::string dir = MakeTempDir("morvell-oom");
        dirs_.push_back(dir);
        for (const auto& e : std::filesystem::directory_iterator(template_dir_)) {
            const std::string name = e.path().filename().string();
            if (name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0) continue;
            std::filesystem::copy(e.path(), dir + "/" + name,
                                  std::filesystem::copy_options::recursive);
        }
        setenv("MORVELL_HOME", dir.c_str(), 1);
        return dir;
    }
    void Drop(const std::string& dir) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        dirs_.erase(std::remove(dirs_.begin(), dirs_.end(), dir), dirs_.end());
    }

    // Run: one call of the case in a fresh profile, its `fail_at`th allocation failing; the
    // state it leaves in *after.
    Result Run(const OomCase& c, uint64_t fail_at, Stored* after, std::string* dir_out = nullptr) {
        const std::string dir = Fresh();
        std::unique_ptr<ScriptHost> host = MakeControl();
        Result r;
        prepared_->ui->boxes.clear();
        if (host) r = Invoke(host->dispatch(), c.method, c.args(*this), fail_at);
        ReleaseControl(&host);
        for (const RecordedBox& b : prepared_->ui->boxes) r.boxes.push_back(b.text);
        prepared_->ui->boxes.clear();
        *after = Snap(dir);
        if (dir_out)
            *dir_out = dir;
        else
            Drop(dir);
        setenv("MORVELL_HOME", template_dir_.c_str(), 1);
        return r;
    }

public:
    // Points: the N tried after the clean count: every N up to 200, then spread so that about
    // `budget` are tried; the last allocation always among them.
    static std::vector<uint64_t> Points(uint64_t count, long budget) {
        std::vector<uint64_t> out;
        const uint64_t dense = budget == 0 ? count : std::min<uint64_t>(count, 200);
        for (uint64_t n = 1; n <= dense; ++n) out.push_back(n);
        if (dense < count) {
            const uint64_t rest = budget > 200 ? (uint64_t)budget - 200 : 1;
            const uint64_t step = std::max<uint64_t>(1, (count - dense + rest - 1) / rest);
            for (uint64_t n = dense + step; n < count; n += step) out.push_back(n);
            out.push_back(count);
        }
        return out;
    }

    // CheckState: nothing stored lost; changes only as the call allows.
    void CheckState(const OomCase& c, const Stored& after, const Stored& clean_after,
                    bool completed, const std::string& where) {
        for (const DbRows* d : {&after.certstore, &after.keys}) {
            if (d->exists) {
                EXPECT_EQ(d->integrity, "ok") << where;
            }
        }
        const auto new_certs = Added(before_.certstore, after.certstore);
        const auto new_keys = Added(before_.keys, after.keys);
        const auto lost_certs = Missing(before_.certstore, after.certstore);
        const auto lost_keys = Missing(before_.keys, after.keys);
        switch (c.change) {
            case Change::kNothing:
                EXPECT_TRUE(lost_certs.empty())
                    << where << ": certstore.db lost" << Shown(lost_certs);
                EXPECT_TRUE(lost_keys.empty()) << where << ": keys.db lost" << Shown(lost_keys);
                EXPECT_TRUE(new_certs.empty())
                    << where << ": certstore.db gained" << Shown(new_certs);
                EXPECT_TRUE(new_keys.empty()) << where << ": keys.db gained" << Shown(new_keys);
                break;
            case Change::kInstall: {
                // Two changes, each whole: the certificate into its container, and into MY;
                // true exactly when MY has it.
                const bool stored = after.certstore.rows == clean_after.certstore.rows;
                const bool bound = after.keys.rows == clean_after.keys.rows;
                EXPECT_TRUE(stored || after.certstore.rows == before_.certstore.rows)
                    << where << ": certstore.db torn; lost" << Shown(lost_certs) << "\ngained"
                    << Shown(new_certs);
                EXPECT_TRUE(bound || after.keys.rows == before_.keys.rows)
                    << where << ": keys.db torn; lost" << Shown(lost_keys) << "\ngained"
                    << Shown(new_keys);
                // An answer lost after both changes were made (out of memory) leaves either.
                if (!where_dispatch_failed_) {
                    EXPECT_EQ(completed, stored)
                        << where << ": true exactly when MY has the certificate";
                }
                break;
            }
            case Change::kNewContainer: {
                // A new container only: nothing lost, and only that container's rows added
                // (all of them when the request was made).
                EXPECT_TRUE(lost_certs.empty())
                    << where << ": certstore.db lost" << Shown(lost_certs);
                EXPECT_TRUE(lost_keys.empty()) << where << ": keys.db lost" << Shown(lost_keys);
                EXPECT_TRUE(new_certs.empty())
                    << where << ": certstore.db gained" << Shown(new_certs);
                for (const std::string& r : new_keys) {
                    if (r.rfind("containers|", 0) == 0) {
                        EXPECT_NE(r.find("morvell-sample"), std::string::npos)
                            << where << Shown({r});
                    }
                }
                if (completed) {
                    EXPECT_EQ(new_keys.size(), Added(before_.keys, clean_after.keys).size())
                        << where << Shown(new_keys);
                }
                break;
            }
        }
    }

    static Prepared* prepared_;
    static PLATFORM_UI_BACKEND recording_;
    std::string template_dir_;
    Stored before_;
    bool where_dispatch_failed_ = false;  // the call being judged ended in a dispatch error
    std::vector<std::string> dirs_;
};

OomTest::Prepared* OomTest::prepared_ = nullptr;
PLATFORM_UI_BACKEND OomTest::recording_{};

TEST_P(OomTest, EveryAllocationFailsCleanly) {
    const OomCase& c = GetParam();
    // The clean call: its allocations counted, its result and state the reference.
    Stored clean_after;
    const Result clean = Run(c, UINT64_MAX, &clean_after);
    ASSERT_EQ(clean.hr, S_OK) << Describe(clean);
    ASSERT_TRUE(c.completed(clean)) << Describe(clean);
    ASSERT_GT(clean.allocations, 0u) << "no allocation counted: the replacements are not in use";
    CheckState(c, clean_after, clean_after, true, "the clean call");
    if (__lsan_do_recoverable_leak_check) {
        ASSERT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the clean call leaks";
    }

    const long budget = EnvCount("MORVELL_OOM_POINTS", 600);
    const long every =
        getenv("MORVELL_OOM_POINTS") && std::string(getenv("MORVELL_OOM_POINTS")) == "0";
    std::vector<uint64_t> points = Points(clean.allocations, every ? 0 : budget);
    // MORVELL_OOM_ONLY: that one point (with MORVELL_OOM_TRACE, to see where it fails).
    if (const long only = EnvCount("MORVELL_OOM_ONLY", 0)) points = {(uint64_t)only};
    std::map<std::string, int> outcomes;  // how the failed runs ended, for the log
    uint64_t tried = 0, completed_runs = 0;
    for (uint64_t n : points) {
        Stored after;
        const Result r = Run(c, n, &after);
        ++tried;
        const std::string where = std::string(c.name) + " with allocation " + std::to_string(n) +
                                  " of " + std::to_string(clean.allocations) +
                                  " failing: " + Describe(r);
        ASSERT_FALSE(r.escaped) << where << ": an exception came out of Invoke";
        const bool done = r.hr == S_OK && c.completed(r) && !(c.failure && c.failure(r));
        if (!r.failed) {
            // The call no longer reaches N: the loop is over.
            EXPECT_TRUE(done) << where;
            break;
        }
        if (done) {
            ++completed_runs;
            SCOPED_TRACE(where);
            c.good(*this, clean, r);
        } else {
            const bool dispatch_oom =
                (r.hr == DISP_E_EXCEPTION && r.scode == E_OUTOFMEMORY) || r.hr == E_OUTOFMEMORY;
            const bool failure_value = r.hr == S_OK && r.type == clean.type &&
                                       (c.failure           ? c.failure(r)
                                        : r.type == VT_BSTR ? r.text.empty()
                                                            : r.flag == VARIANT_FALSE);
            EXPECT_TRUE(dispatch_oom || failure_value) << where;
            ++outcomes[dispatch_oom ? "out of memory" : "failure value"];
        }
        where_dispatch_failed_ = r.hr != S_OK;
        CheckState(c, after, clean_after, done, where);
        if (HasFailure()) break;  // one fault shown, not hundreds of its echoes
    }
    if (__lsan_do_recoverable_leak_check) {
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the failed calls leak";
    }
    std::string summary;
    for (const auto& [k, v] : outcomes) summary += " " + k + " " + std::to_string(v) + ";";
    std::printf("%s: %llu allocations, %llu points tried, %llu completed under a fault;%s\n",
                c.name, (unsigned long long)clean.allocations, (unsigned long long)tried,
                (unsigned long long)completed_runs, summary.c_str());
}

const OomCase kCases[] = {
    {"GenerateRequest", u"GenerateRequest",
     [](const OomTest& t) { return std::vector<CallArg>{S(t.prepared().sample)}; },
     Change::kNewContainer, NonEmptyText,
     [](OomTest&, const Result&, const Result& got) {
         const std::string der = ReferenceBase64Decode(got.text);
         ASSERT_FALSE(der.empty());
         EXPECT_EQ((unsigned char)der[0], 0x30) << "not a DER request";
     }},
    {"InstallCertToStore", u"InstallCertToStore",
     [](const OomTest& t) { return std::vector<CallArg>{S(t.prepared().issued_b64)}; },
     Change::kInstall, IsTrue, [](OomTest&, const Result&, const Result&) {}},
    {"SignUTF8TextMsg", u"SignUTF8TextMsg",
     [](const OomTest& t) {
         return std::vector<CallArg>{S(t.prepared().data_b64), S(t.prepared().s2001.thumb),
                                     CallArg::Bool(false)};
     },
     Change::kNothing, NonEmptyText,
     [](OomTest& t, const Result&, const Result& got) {
         // The signature made under the fault checks as the prepared one does.
         std::unique_ptr<ScriptHost> host = MakeControl();
         CallOutcome mine = host->Call(u"CheckSignature", {CallArg::String(got.text)});
         CallOutcome theirs = host->Call(u"CheckSignature", {S(t.prepared().signed_b64)});
         ReleaseControl(&host);
         EXPECT_EQ(Utf8(mine.text), Utf8(theirs.text));
     }},
    {"CheckSignature", u"CheckSignature",
     [](const OomTest& t) { return std::vector<CallArg>{S(t.prepared().signed_b64)}; },
     Change::kNothing, ValidReport, SameAsClean, FalseReport},
    {"EncryptMessage", u"EncryptMessage",
     [](const OomTest& t) {
         return std::vector<CallArg>{S(t.prepared().data_b64), S(t.prepared().s2001.b64)};
     },
     Change::kNothing, NonEmptyText,
     [](OomTest& t, const Result&, const Result& got) {
         std::unique_ptr<ScriptHost> host = MakeControl();
         CallOutcome opened = host->Call(u"DecryptMessage", {CallArg::String(got.text)});
         ReleaseControl(&host);
         EXPECT_EQ(ReferenceBase64Decode(opened.text),
                   ReferenceBase64Decode(t.prepared().data_b64));
     }},
    {"DecryptMessage", u"DecryptMessage",
     [](const OomTest& t) { return std::vector<CallArg>{S(t.prepared().envelope_b64)}; },
     Change::kNothing, NonEmptyText, SameAsClean},
    {"GetMyCertificates", u"GetMyCertificates",
     [](const OomTest&) { return std::vector<CallArg>{}; }, Change::kNothing, NonEmptyText,
     SameAsClean,
     // An empty list, said to be one: the store could not be opened.
     [](const Result& r) {
         return Utf8(r.text).find("<Certificate>") == std::string::npos &&
                r.boxes == std::vector<std::u16string>{u"The MY store could not be opened."};
     }},
    {"CertPrint", u"CertPrint",
     [](const OomTest& t) { return std::vector<CallArg>{S(t.prepared().s2001.b64)}; },
     Change::kNothing, NonEmptyText, SameAsClean},
    {"SignCades", u"SignCades",
     [](const OomTest& t) {
         return std::vector<CallArg>{S(t.prepared().data_b64), S(t.prepared().s256.thumb),
                                     CallArg::Bool(false), S("")};
     },
     Change::kNothing, NonEmptyText,
     [](OomTest&, const Result&, const Result& got) {
         std::unique_ptr<ScriptHost> host = MakeControl();
         CallOutcome checked =
             host->Call(u"CheckCadesSignature", {CallArg::String(got.text), S(""), S(""), S("")});
         ReleaseControl(&host);
         EXPECT_NE(Utf8(checked.text).find("<Valid>true</Valid>"), std::string::npos)
             << Utf8(checked.text);
     }},
    {"CheckCadesSignature", u"CheckCadesSignature",
     [](const OomTest& t) {
         return std::vector<CallArg>{S(t.prepared().cades_b64), S(""), S(""), S("")};
     },
     Change::kNothing, ValidReport, SameAsClean, FalseReport},
};

INSTANTIATE_TEST_SUITE_P(Calls, OomTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OomCase>& call) {
                             return std::string(call.param.name);
                         });

}  // namespace
}  // namespace morvell::test

int main(int argc, char** argv) {
    // Before anything opens a database: SQLite's allocator can be wrapped only then.
    const bool wrapped = morvell::test::oom::InstallSqlite();
    ::testing::InitGoogleTest(&argc, argv);
    if (!wrapped) std::fprintf(stderr, "oom: SQLite was initialized before main\n");
    return RUN_ALL_TESTS();
}
