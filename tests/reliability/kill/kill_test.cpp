// Killed writers: morvell commands doing real work on one profile are killed with SIGKILL at
// a random moment of their run; after every kill the databases are intact and every key
// container and certificate is either wholly there and usable or wholly absent.
//
// MORVELL_KILLS sets how many kills land in all (default 45, split between the tests below);
// MORVELL_KILL_SEED replays a run's choices, its kill moments as the same fractions of the run
// times measured at its start.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "profile_check.h"
#include "test_support.h"

namespace morvell::reliability {
namespace {

using test::CommandResult;
using test::EnvCount;
using test::MakeTempDir;
using test::MorvellBinary;

// How a started command ended.
struct Ending {
    bool killed = false;  // our SIGKILL ended it
    int status = -1;      // its exit status when it ended by itself
    double seconds = 0;   // from start to end
    std::string out, err;
};

// RunAndKill: starts argv (with MORVELL_HOME = home when given) and kills it with SIGKILL
// `delay` seconds later, unless it has ended by then.
Ending RunAndKill(const std::vector<std::string>& argv, double delay, const std::string& out_dir,
                  const std::string& home = "") {
    std::string out_path = out_dir + "/child.out", err_path = out_dir + "/child.err";
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (!home.empty()) setenv("MORVELL_HOME", home.c_str(), 1);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    Ending e;
    if (pid < 0) return e;
    int status = 0;
    auto deadline = start + std::chrono::duration<double>(delay);
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        timespec pause{0, 200000};  // 0.2 ms: fine enough to spread kills over a 0.1 s run
        nanosleep(&pause, nullptr);
    }
    e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        e.killed = true;
    else
        e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    e.out = test::ReadFile(out_path);
    e.err = test::ReadFile(err_path);
    return e;
}

std::string DescribeEnding(const Ending& e) {
    return (e.killed ? std::string("killed") : "exit " + std::to_string(e.status)) + " after " +
           std::to_string(e.seconds) + " s\n--- stdout ---\n" + e.out.substr(0, 2000) +
           "\n--- stderr ---\n" + e.err.substr(0, 2000);
}

// kSetup registers again in the profile in use; kFirstSetup makes a new profile ready.
enum Kind { kGenerate, kInstall, kDelete, kImport, kSetup, kFirstSetup, kKinds };
const char* const kKindNames[kKinds] = {"GenerateRequest", "InstallCertToStore",
                                        "store delete",    "store import",
                                        "setup",           "first setup"};

// A certificate issued by the profile's CA for one of its containers.
struct Issued {
    std::string container;
    std::string file;  // the certificate as Base64, as `morvell ca issue` wrote it
    std::string thumbprint;
    bool in_my = false;
};

class KilledWriters : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = MakeTempDir("morvell-kill-work");
        ASSERT_FALSE(work_.empty());
        // A 2001 CA: ContainerProblem checks key pairs by signing with GOST R 34.11-94.
        CommandResult ca = test::Run({MorvellBinary(), "ca", "init", "--key", "gost2001"});
        ASSERT_EQ(ca.status, 0) << Describe(ca);
        std::string error;
        for (const std::string& name : ContainerNames(&error)) containers_.insert(name);
        ASSERT_EQ(error, "");
        ASSERT_FALSE(containers_.empty()) << "the CA's container";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(work_, ec);
    }

    // WorkPath: a file of the run, outside the profile.
    std::string WorkPath(const std::string& name) const { return work_ + "/" + name; }

    // Generate: GenerateRequest for a new container, run to its end; the request file.
    std::string Generate(const std::string& container) {
        test::WriteFile(WorkPath(container + ".xml"), RequestDescription(container));
        Ending e = RunAndKill(
            {MorvellBinary(), "call", "GenerateRequest", "@" + WorkPath(container + ".xml")}, 1e9,
            work_);
        runs_[kGenerate].push_back(e.seconds);
        EXPECT_EQ(e.status, 0) << DescribeEnding(e);
        EXPECT_FALSE(e.out.empty()) << DescribeEnding(e);
        containers_.insert(container);
        test::WriteFile(WorkPath(container + ".req"), e.out);
        return WorkPath(container + ".req");
    }

    // Issue: the CA's certificate for a request of `container`.
    Issued Issue(const std::string& container, const std::string& request) {
        Issued c;
        c.container = container;
        CommandResult r = test::Run({MorvellBinary(), "ca", "issue", request});
        EXPECT_EQ(r.status, 0) << Describe(r);
        c.file = WorkPath(container + ".cer");
        test::WriteFile(c.file, r.out);
        c.thumbprint = Thumbprint(test::ReferenceBase64Decode(r.out));
        EXPECT_EQ(c.thumbprint.size(), 40u) << r.out;
        return c;
    }

    std::vector<std::string> Argv(Kind kind, const Issued* c, const std::string& container) {
        switch (kind) {
            case kGenerate:
                return {MorvellBinary(), "call", "GenerateRequest",
                        "@" + WorkPath(container + ".xml")};
            case kInstall:
                return {MorvellBinary(), "call", "InstallCertToStore", "@" + c->file};
            case kDelete:
                return {MorvellBinary(), "store", "delete", "MY", c->thumbprint};
            case kImport:
                return {MorvellBinary(), "store",  "import", "MY",        c->file, "--container",
                        c->container,    "--type", "75",     "--keyspec", "1"};
            default:
                return {MorvellBinary(), "setup"};
        }
    }

    // Check: the whole profile against what is known to be in it; `deep` also signs with
    // every container and binds every MY entry to its key again. "" when all is well.
    std::string Check(bool deep) {
        std::string problems = DatabaseProblems(test_profile_.dir());
        if (!problems.empty()) return problems;
        std::string error;
        std::vector<std::string> names = ContainerNames(&error);
        if (!error.empty()) return error;
        std::set<std::string> present(names.begin(), names.end());
        if (present.size() != names.size()) problems += "a container is listed twice\n";
        for (const std::string& n : containers_)
            if (!present.count(n)) problems += "container " + n + " is lost\n";
        for (const std::string& n : present) {
            if (!containers_.count(n))
                problems += "container " + n + " appeared from nowhere\n";
            else if (deep || !checked_.count(n)) {
                std::string p = ContainerProblem(n);
                if (!p.empty())
                    problems += p + "\n";
                else
                    checked_.insert(n);
            }
        }
        std::vector<StoreEntry> my = StoreEntries(u"MY", &error);
        if (!error.empty()) return problems + error;
        std::map<std::string, int> seen;
        for (const StoreEntry& e : my) {
            if (++seen[e.thumbprint] == 2) problems += e.thumbprint + " is in MY twice\n";
            // An entry is bound to its key when it first shows and at each deep check; in
            // between, its presence and its container's are checked.
            std::string binding = e.thumbprint + " " + e.container;
            if (!deep && bound_.count(binding)) continue;
            std::string p = EntryProblem(e);
            if (!p.empty())
                problems += p + "\n";
            else
                bound_.insert(binding);
        }
        std::set<std::string> known;
        for (const Issued& c : issued_) {
            known.insert(c.thumbprint);
            if (c.in_my && !seen.count(c.thumbprint))
                problems += c.thumbprint + " is lost from MY\n";
            if (!c.in_my && seen.count(c.thumbprint))
                problems += c.thumbprint + " is in MY, deleted and never put back\n";
        }
        for (const auto& [thumbprint, count] : seen)
            if (!known.count(thumbprint)) problems += thumbprint + " is in MY, never installed\n";
        return problems;
    }

    // Settle: after a kill of `kind`, the state it left is one of the two allowed ones, and
    // the operation, run again, completes. "" when so.
    std::string Settle(Kind kind, Issued* c, const std::string& container, const Ending& e) {
        std::string error;
        if (kind == kGenerate) {
            std::vector<std::string> names = ContainerNames(&error);
            if (std::find(names.begin(), names.end(), container) != names.end()) {
                std::string p = ContainerProblem(container);
                if (!p.empty()) {
                    // Kept as a failure; the container goes, so that the run goes on and
                    // tells how often a kill tears one.
                    ADD_FAILURE() << "the killed GenerateRequest left " << p;
                    ++torn_;
                    std::u16string wide(container.begin(), container.end());
                    HCRYPTPROV gone = 0;
                    CryptAcquireContextW(&gone, wide.c_str(), nullptr, PROV_GOST_2001_DH,
                                         CRYPT_DELETEKEYSET);
                    return "";
                }
                containers_.insert(container);
                ++left_new_;
            } else if (!e.killed) {
                return "GenerateRequest returned a request, and its container is not there";
            } else {
                ++left_old_;
            }
            // A request that came out whole is taken into the CA's queue.
            if (!e.killed && e.status == 0)
                ready_.push_back(Issue(container, WorkPath(container + ".gen")));
            return error;
        }
        if (kind == kSetup) {
            // Registering again over a ready profile keeps it ready at every moment: the
            // control is created, finds its parser and provider, and signs.
            CommandResult parser = test::Run({MorvellBinary(), "call", "IsXMLParser"});
            if (parser.status != 0 || parser.out != "true")
                return "IsXMLParser after a killed setup: " + Describe(parser);
            for (const Issued& i : issued_)
                if (i.in_my) {
                    std::string p = SignThroughControl(i.thumbprint, work_);
                    if (!p.empty()) return "after a killed setup: " + p;
                    break;
                }
            Ending again = RunAndKill(Argv(kSetup, nullptr, ""), 1e9, work_);
            runs_[kSetup].push_back(again.seconds);
            if (again.status != 0) return "setup after a killed setup: " + DescribeEnding(again);
            return "";
        }
        std::vector<StoreEntry> my = StoreEntries(u"MY", &error);
        if (!error.empty()) return error;
        bool there = std::any_of(my.begin(), my.end(), [&](const StoreEntry& s) {
            return s.thumbprint == c->thumbprint;
        });
        bool wanted = kind != kDelete;
        if (!e.killed && there != wanted)
            return std::string(kKindNames[kind]) + " succeeded, and MY does not show it";
        (there == c->in_my ? left_old_ : left_new_)++;
        if (there) {
            std::string p = SignThroughControl(c->thumbprint, work_);
            if (!p.empty()) return "after a killed " + std::string(kKindNames[kind]) + ": " + p;
        }
        if (there != wanted) {
            Ending again = RunAndKill(Argv(kind, c, container), 1e9, work_);
            runs_[kind].push_back(again.seconds);
            if (again.status != 0 || (kind == kInstall && again.out != "true"))
                return std::string(kKindNames[kind]) +
                       " after a killed one: " + DescribeEnding(again);
        }
        c->in_my = wanted;
        return "";
    }

    // Kills: `kills` runs of the operations of `cycle`, in turn, each killed at a random
    // moment of its run, with the profile checked after each.
    void Kills(const std::vector<Kind>& cycle, long kills) {
        const unsigned long long seed = (unsigned long long)EnvCount(
            "MORVELL_KILL_SEED", (long)(std::random_device{}() & 0x7fffffff));
        SCOPED_TRACE("MORVELL_KILL_SEED=" + std::to_string(seed));
        std::printf("killed writers: %ld kills, MORVELL_KILL_SEED=%llu\n", kills, seed);
        std::mt19937_64 rng(seed);

        // How long each operation runs here, measured on whole runs, so that kill moments spread
        // over all of it: start-up, the reads, the transactions, the exit. Runs grow slower as
        // the profile fills, so every whole run of the test keeps the measure current.
        for (int i = 0; i < 3; ++i) {
            std::string name = "prep-" + std::to_string(i);
            std::string req = Generate(name);
            Issued c = Issue(name, req);
            ASSERT_FALSE(HasFailure());
            for (Kind k : {kInstall, kDelete, kImport}) {
                Ending e = RunAndKill(Argv(k, &c, name), 1e9, work_);
                ASSERT_EQ(e.status, 0) << kKindNames[k] << ": " << DescribeEnding(e);
                runs_[k].push_back(e.seconds);
            }
            c.in_my = true;
            issued_.push_back(c);
        }
        for (int i = 0; i < 2; ++i) {
            Ending e = RunAndKill(Argv(kSetup, nullptr, ""), 1e9, work_);
            ASSERT_EQ(e.status, 0) << DescribeEnding(e);
            runs_[kSetup].push_back(e.seconds);
            std::string home = MakeTempDir("morvell-kill-setup");
            e = RunAndKill(Argv(kSetup, nullptr, ""), 1e9, work_, home);
            std::error_code ec;
            std::filesystem::remove_all(home, ec);
            ASSERT_EQ(e.status, 0) << DescribeEnding(e);
            runs_[kFirstSetup].push_back(e.seconds);
        }
        double first[kKinds];
        for (int k = 0; k < kKinds; ++k) first[k] = Duration(Kind(k));
        ASSERT_EQ(Check(true), "");

        long landed[kKinds] = {}, ended[kKinds] = {};
        long landed_total = 0, attempts = 0;
        for (size_t step = 0; landed_total < kills && attempts < 3 * kills + 20; ++step) {
            Kind kind = cycle[step % cycle.size()];
            ++attempts;
            std::string container;
            Issued* c = nullptr;
            if (kind == kGenerate) {
                container = "gen-" + std::to_string(step);
                test::WriteFile(WorkPath(container + ".xml"), RequestDescription(container));
            } else if (kind == kInstall) {
                if (ready_.empty()) {
                    std::string name = "inst-" + std::to_string(step);
                    Issued fresh = Issue(name, Generate(name));
                    ASSERT_FALSE(HasFailure());
                    ready_.push_back(fresh);
                }
                issued_.push_back(ready_.back());
                ready_.pop_back();
                c = &issued_.back();
            } else if (kind == kDelete || kind == kImport) {
                // A random certificate in the state the operation changes.
                std::vector<Issued*> candidates;
                for (Issued& i : issued_)
                    if (i.in_my == (kind == kDelete)) candidates.push_back(&i);
                ASSERT_FALSE(candidates.empty()) << kKindNames[kind];
                c = candidates[std::uniform_int_distribution<size_t>(0,
                                                                     candidates.size() - 1)(rng)];
            }
            // Every other setup is the very first one, in a profile of its own.
            bool fresh_setup = kind == kFirstSetup;
            std::string fresh_home = fresh_setup ? MakeTempDir("morvell-kill-setup") : "";

            double delay = std::uniform_real_distribution<double>(0, 1)(rng) * Duration(kind);
            Ending e = RunAndKill(Argv(kind, c, container), delay, work_, fresh_home);
            SCOPED_TRACE(std::string(kKindNames[kind]) + " at step " + std::to_string(step) +
                         ", kill delay " + std::to_string(delay) + " s");
            if (e.killed) {
                ++landed[kind];
                ++landed_total;
            } else {
                // It finished first: it must then have done its work.
                ++ended[kind];
                ASSERT_EQ(e.status, 0) << DescribeEnding(e);
                if (kind == kGenerate) test::WriteFile(WorkPath(container + ".gen"), e.out);
                if (kind == kInstall) {
                    ASSERT_EQ(e.out, "true") << DescribeEnding(e);
                }
            }

            if (fresh_setup) {
                ASSERT_EQ(DatabaseProblems(fresh_home), "");
                std::map<std::string, std::string> env = {{"MORVELL_HOME", fresh_home}};
                CommandResult again = test::Run({MorvellBinary(), "setup"}, env);
                ASSERT_EQ(again.status, 0)
                    << "setup after a killed first setup: " << Describe(again);
                CommandResult provider =
                    test::Run({MorvellBinary(), "call", "GetGOSTCryptProvName"}, env);
                ASSERT_EQ(provider.status, 0) << Describe(provider);
                ASSERT_FALSE(provider.out.empty()) << Describe(provider);
                std::error_code ec;
                std::filesystem::remove_all(fresh_home, ec);
            } else {
                ASSERT_EQ(Settle(kind, c, container, e), "");
            }
            bool deep = step % 25 == 24;
            ASSERT_EQ(Check(deep), "") << DescribeEnding(e);
        }

        // At the end every container signs, and every certificate in MY signs through the control.
        ASSERT_EQ(Check(true), "");
        long in_my = 0;
        for (const Issued& i : issued_)
            if (i.in_my) {
                ++in_my;
                ASSERT_EQ(SignThroughControl(i.thumbprint, work_), "");
            }
        std::printf("killed writers: %ld kills landed in %ld runs (seed %llu)\n", landed_total,
                    attempts, seed);
        for (int k = 0; k < kKinds; ++k)
            std::printf(
                "  %-18s %ld killed, %ld finished first; a run took %.3f s at the start, "
                "%.3f s at the end\n",
                kKindNames[k], landed[k], ended[k], first[k], Duration(Kind(k)));
        std::printf(
            "  after the kills: %d left the old state, %d the new; %zu containers, %ld "
            "certificates in MY, all of them usable\n",
            left_old_, left_new_, containers_.size(), in_my);
        if (torn_) std::printf("  %d kills left a torn container\n", torn_);
        EXPECT_EQ(landed_total, kills) << "too many runs ended before their kill";
    }

    // Duration: how long a whole run of `kind` takes now: the median of its last five.
    double Duration(Kind kind) const {
        const std::vector<double>& all = runs_[kind];
        if (all.empty()) return 0.1;
        std::vector<double> last(all.end() - (ptrdiff_t)std::min<size_t>(all.size(), 5), all.end());
        std::sort(last.begin(), last.end());
        return last[last.size() / 2];
    }

    test::TestProfile test_profile_;
    std::string work_;
    std::set<std::string> containers_;  // containers that must be there
    std::set<std::string> checked_;     // containers already signed with
    std::set<std::string> bound_;       // MY entries already found bound to their keys
    std::vector<Issued> issued_;        // every certificate issued, in MY or not
    std::vector<Issued> ready_;         // issued, never installed
    std::vector<double> runs_[kKinds];  // how long whole runs took, in order
    int left_old_ = 0, left_new_ = 0, torn_ = 0;
};

// MORVELL_KILLS kills in all: 2 in 9 of GenerateRequest, the rest of the others.
long AllKills() { return EnvCount("MORVELL_KILLS", 45); }

TEST_F(KilledWriters, InstallImportDeleteAndSetupLeaveCertificatesWholeOrAbsent) {
    long kills = AllKills() - AllKills() * 2 / 9;
    Kills({kInstall, kDelete, kImport, kSetup, kInstall, kDelete, kImport, kFirstSetup}, kills);
}

// GenerateRequest killed anywhere, between CryptAcquireContextW(CRYPT_NEWKEYSET) and
// CryptGenKey too: what its killed maker left empty is neither listed nor in the way.
TEST_F(KilledWriters, GenerateRequestLeavesContainersWholeOrAbsent) {
    Kills({kGenerate}, std::max(1L, AllKills() * 2 / 9));
}

// The same moment held open: the container is made, the key not yet. After the kill the
// container is absent or whole, and GenerateRequest for that name works.
TEST_F(KilledWriters, KilledBetweenContainerAndKeyLeavesNoEmptyContainer) {
    const std::string name = "held-open";
    CommandResult r;
    {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execl(NEW_CONTAINER, NEW_CONTAINER, name.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(out[1]);
        char said[16] = {};
        ssize_t n = read(out[0], said, sizeof said - 1);
        close(out[0]);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_GT(n, 0);
        ASSERT_EQ(std::string(said), "created\n");
    }
    ASSERT_EQ(DatabaseProblems(test_profile_.dir()), "");
    std::string error;
    std::vector<std::string> names = ContainerNames(&error);
    if (std::find(names.begin(), names.end(), name) != names.end()) {
        EXPECT_EQ(ContainerProblem(name), "");
    }
    test::WriteFile(WorkPath(name + ".xml"), RequestDescription(name));
    r = test::Run({MorvellBinary(), "call", "GenerateRequest", "@" + WorkPath(name + ".xml")});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_FALSE(r.out.empty()) << "GenerateRequest for the name of the killed container: "
                                << Describe(r);
    EXPECT_EQ(ContainerProblem(name), "");
}

}  // namespace
}  // namespace morvell::reliability
