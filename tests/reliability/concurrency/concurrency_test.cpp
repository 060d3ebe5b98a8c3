// Concurrency: workers at once on one profile — half of them run each morvell command as a
// process of its own, half are long-lived processes holding one control for their whole run,
// as a browser host does. Each enrols and installs its own certificates, lists, signs, deletes,
// and checks the others' signatures. Afterwards every completed operation shows, nothing is
// there twice, and no command met a lock or busy failure.
//
// MORVELL_CONC_PROCS workers (default 8) × MORVELL_CONC_OPS operations each (default 12).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "profile_check.h"
#include "test_support.h"
#include "worker.h"

extern char** environ;

namespace morvell::reliability {
namespace {

using test::CommandResult;
using test::EnvCount;
using test::MorvellBinary;

// The serial number of a certificate, as its DER bytes in hex ("" when it does not decode).
std::string SerialOf(const std::string& der) {
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                     reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()));
    if (cert == nullptr) return "";
    std::string out;
    char buf[3];
    const CRYPT_INTEGER_BLOB& s = cert->pCertInfo->SerialNumber;
    for (DWORD i = s.cbData; i-- > 0;) {
        std::snprintf(buf, sizeof buf, "%02x", s.pbData[i]);
        out += buf;
    }
    CertFreeCertificateContext(cert);
    return out;
}

// StartSession: a long-lived worker process; its pid, or -1.
pid_t StartSession(int id, long ops, unsigned seed, const std::string& log) {
    std::vector<std::string> args = {SESSION_BINARY, std::to_string(id), std::to_string(ops),
                                     std::to_string(seed)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

TEST(Concurrency, WorkersOnOneProfileLoseNothingAndNeverSeeALock) {
    const long procs = EnvCount("MORVELL_CONC_PROCS", 8);
    const long ops = EnvCount("MORVELL_CONC_OPS", 12);
    test::TestProfile profile;
    CommandResult ca = test::Run({MorvellBinary(), "ca", "init"});
    ASSERT_EQ(ca.status, 0) << Describe(ca);

    // Odd workers are long-lived processes; even ones run a process per command, from threads.
    ProcessExecutor processes;
    std::vector<std::unique_ptr<Worker>> workers;
    std::map<long, pid_t> sessions;
    auto start = std::chrono::steady_clock::now();
    for (long w = 0; w < procs; ++w) {
        unsigned seed = unsigned(w * 7919 + 1);
        workers.push_back(std::make_unique<Worker>(int(w), ops, profile.dir(), &processes, seed));
        if (w % 2 == 1) {
            pid_t pid = StartSession(int(w), ops, seed,
                                     profile.Path("session-" + std::to_string(w) + ".log"));
            ASSERT_GT(pid, 0);
            sessions[w] = pid;
        }
    }
    std::vector<std::thread> threads;
    for (long w = 0; w < procs; ++w)
        if (!sessions.count(w)) threads.emplace_back([&workers, w] { workers[w]->Go(); });
    for (std::thread& t : threads) t.join();
    for (const auto& [w, pid] : sessions) {
        int status = 0;
        waitpid(pid, &status, 0);
        std::string log = test::ReadFile(profile.Path("session-" + std::to_string(w) + ".log"));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "long-lived worker " << w << " ended with status " << status << "\n"
            << log;
        EXPECT_TRUE(workers[w]->ReadReport(workers[w]->dir() + "/report.txt"))
            << "long-lived worker " << w << " left no report\n"
            << log;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    long completed[kOps] = {}, commands = 0;
    for (auto& w : workers) {
        for (const std::string& f : w->failures) ADD_FAILURE() << f;
        for (int op = 0; op < kOps; ++op) completed[op] += w->completed[op];
        commands += w->commands;
    }
    ASSERT_FALSE(HasFailure());

    // What the workers did is what the profile holds.
    ASSERT_EQ(DatabaseProblems(profile.dir()), "");
    std::string error;
    std::vector<StoreEntry> my = StoreEntries(u"MY", &error);
    ASSERT_EQ(error, "");
    std::map<std::string, int> in_store;
    for (const StoreEntry& e : my) {
        EXPECT_EQ(++in_store[e.thumbprint], 1) << e.thumbprint << " is in MY twice";
        EXPECT_EQ(EntryProblem(e), "");
    }
    std::set<std::string> expected;
    for (auto& w : workers)
        for (const Cert& c : w->certs) {
            if (c.in_my) {
                expected.insert(c.thumbprint);
                EXPECT_TRUE(in_store.count(c.thumbprint))
                    << c.thumbprint << " installed, not deleted, and lost";
            } else {
                EXPECT_FALSE(in_store.count(c.thumbprint)) << c.thumbprint << " deleted, and back";
            }
        }
    EXPECT_EQ(in_store.size(), expected.size()) << "MY holds certificates nobody left there";

    std::vector<std::string> names = ContainerNames(&error);
    ASSERT_EQ(error, "");
    std::set<std::string> present(names.begin(), names.end());
    size_t containers = 0;
    for (auto& w : workers)
        for (const std::string& n : w->containers) {
            ++containers;
            EXPECT_TRUE(present.count(n)) << "container " << n << " is lost";
            EXPECT_EQ(ContainerProblem(n), "");
        }

    // Every signature made verifies, checked by as many workers at once.
    std::vector<Signed> all;
    for (auto& w : workers) all.insert(all.end(), w->signatures.begin(), w->signatures.end());
    std::atomic<size_t> next{0};
    std::mutex failures_lock;
    std::vector<std::string> failures;
    std::vector<std::thread> checkers;
    for (long w = 0; w < procs; ++w)
        checkers.emplace_back([&] {
            for (size_t i; (i = next++) < all.size();) {
                CommandResult r = SpawnMorvell({"call", "CheckSignature", "@" + all[i].file},
                                               profile.dir(), "check-" + std::to_string(i));
                if (r.status != 0 || !VerifiedContent(r.out, all[i].text) || !r.err.empty()) {
                    std::lock_guard<std::mutex> g(failures_lock);
                    failures.push_back("the signature by " + all[i].signer + " of \"" +
                                       all[i].text + "\": " + Describe(r));
                }
            }
        });
    for (std::thread& t : checkers) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;

    long total = 0;
    for (int op = 0; op < kOps; ++op) total += completed[op];
    std::printf(
        "concurrency: %ld workers (%zu long-lived) x %ld operations: %ld completed "
        "(%ld morvell commands and calls) in %.1f s\n",
        procs, sessions.size(), ops, total, commands, seconds);
    for (int op = 0; op < kOps; ++op) std::printf("  %-26s %ld\n", kOpNames[op], completed[op]);
    std::printf(
        "  afterwards: %zu containers, %zu certificates in MY, %zu signatures, all verified\n",
        containers, in_store.size(), all.size());
    EXPECT_EQ(total, procs * ops) << "an operation found nothing to work on";
}

// A fresh profile used by many at once from the first moment: its databases are created by
// whichever process comes first while the others open them.
TEST(Concurrency, FirstUseOfAFreshProfileByManyAtOnce) {
    const long procs = EnvCount("MORVELL_CONC_PROCS", 8);
    test::TestProfile profile(false);
    auto at_once = [&](const std::string& what,
                       const std::function<std::vector<std::string>(long)>& args,
                       const std::function<bool(const CommandResult&)>& good) {
        std::vector<CommandResult> results(procs);
        std::vector<std::thread> threads;
        for (long w = 0; w < procs; ++w)
            threads.emplace_back([&, w] {
                results[w] = SpawnMorvell(args(w), profile.dir(), what + "-" + std::to_string(w));
            });
        for (std::thread& t : threads) t.join();
        for (long w = 0; w < procs; ++w) {
            EXPECT_TRUE(good(results[w]) && BusyText(results[w].err).empty() &&
                        BusyText(results[w].out, true).empty())
                << what << " " << w << ": " << Describe(results[w]);
        }
    };
    at_once(
        "setup", [](long) { return std::vector<std::string>{"setup"}; },
        [](const CommandResult& r) { return r.status == 0; });
    for (long w = 0; w < procs; ++w)
        test::WriteFile(profile.Path("first-" + std::to_string(w) + ".xml"),
                        RequestDescription("first-" + std::to_string(w)));
    at_once(
        "generate",
        [&](long w) {
            return std::vector<std::string>{
                "call", "GenerateRequest",
                "@" + profile.Path("first-" + std::to_string(w) + ".xml")};
        },
        [](const CommandResult& r) { return r.status == 0 && !r.out.empty() && r.err.empty(); });
    at_once(
        "list",
        [](long) {
            return std::vector<std::string>{"store", "list", "MY"};
        },
        [](const CommandResult& r) { return r.status == 0 && r.err.empty(); });
    ASSERT_EQ(DatabaseProblems(profile.dir()), "");
    for (long w = 0; w < procs; ++w) EXPECT_EQ(ContainerProblem("first-" + std::to_string(w)), "");
}

// One certificate installed by many at once, through the control and through the command:
// every one of them succeeds, and MY holds it once, bound to its container.
TEST(Concurrency, OneCertificateInstalledByManyAtOnceIsInMyOnce) {
    const long procs = EnvCount("MORVELL_CONC_PROCS", 8);
    test::TestProfile profile;
    CommandResult ca = test::Run({MorvellBinary(), "ca", "init"});
    ASSERT_EQ(ca.status, 0) << Describe(ca);
    test::WriteFile(profile.Path("shared.xml"), RequestDescription("shared"));
    CommandResult request =
        test::Run({MorvellBinary(), "call", "GenerateRequest", "@" + profile.Path("shared.xml")});
    ASSERT_EQ(request.status, 0) << Describe(request);
    test::WriteFile(profile.Path("shared.req"), request.out);
    CommandResult issued = test::Run({MorvellBinary(), "ca", "issue", profile.Path("shared.req")});
    ASSERT_EQ(issued.status, 0) << Describe(issued);
    test::WriteFile(profile.Path("shared.cer"), issued.out);
    const std::string thumbprint = Thumbprint(test::ReferenceBase64Decode(issued.out));
    ASSERT_EQ(thumbprint.size(), 40u);

    std::vector<CommandResult> results(2 * procs);
    std::vector<std::thread> threads;
    for (long w = 0; w < 2 * procs; ++w)
        threads.emplace_back([&, w] {
            std::vector<std::string> args =
                w % 2 ? std::vector<std::string>{"store",       "import",
                                                 "MY",          profile.Path("shared.cer"),
                                                 "--container", "shared",
                                                 "--type",      "75",
                                                 "--keyspec",   "1"}
                      : std::vector<std::string>{"call", "InstallCertToStore",
                                                 "@" + profile.Path("shared.cer")};
            results[w] = SpawnMorvell(args, profile.dir(), "install-" + std::to_string(w));
        });
    for (std::thread& t : threads) t.join();
    for (long w = 0; w < 2 * procs; ++w) {
        const CommandResult& r = results[w];
        bool ok = r.status == 0 && (w % 2 ? r.out == thumbprint + "\n" : r.out == "true");
        EXPECT_TRUE(ok && BusyText(r.err).empty()) << Describe(r);
    }
    ASSERT_EQ(DatabaseProblems(profile.dir()), "");
    std::string error;
    std::vector<StoreEntry> my = StoreEntries(u"MY", &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(my.size(), 1u);
    EXPECT_EQ(my[0].thumbprint, thumbprint);
    EXPECT_EQ(EntryProblem(my[0]), "");
    EXPECT_EQ(SignThroughControl(thumbprint, profile.dir()), "");
}

// Issues at once by many processes: no two certificates of the CA share a serial number.
TEST(Concurrency, CertificatesIssuedAtOnceHaveDistinctSerialNumbers) {
    const long procs = EnvCount("MORVELL_CONC_PROCS", 8);
    const long ops = EnvCount("MORVELL_CONC_OPS", 12);
    test::TestProfile profile;
    CommandResult ca = test::Run({MorvellBinary(), "ca", "init"});
    ASSERT_EQ(ca.status, 0) << Describe(ca);
    test::WriteFile(profile.Path("request.xml"), RequestDescription("serials"));
    CommandResult request =
        test::Run({MorvellBinary(), "call", "GenerateRequest", "@" + profile.Path("request.xml")});
    ASSERT_EQ(request.status, 0) << Describe(request);
    test::WriteFile(profile.Path("request.b64"), request.out);

    std::mutex lock;
    std::map<std::string, int> serials;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (long w = 0; w < procs; ++w)
        threads.emplace_back([&, w] {
            for (long k = 0; k < ops; ++k) {
                CommandResult r = SpawnMorvell({"ca", "issue", profile.Path("request.b64")},
                                               profile.dir(), "issue-" + std::to_string(w));
                std::lock_guard<std::mutex> g(lock);
                if (r.status != 0)
                    failures.push_back(Describe(r));
                else
                    ++serials[SerialOf(test::ReferenceBase64Decode(r.out))];
            }
        });
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;
    for (const auto& [serial, count] : serials)
        EXPECT_EQ(count, 1) << "serial number " << serial << " given " << count << " times";
}

}  // namespace
}  // namespace morvell::reliability
