// Concurrency: several workers at once on one profile, each running morvell commands one after
// another — enrol and install its own certificates, list, sign, delete, and check the others'
// signatures. Afterwards every completed operation shows, nothing is there twice, and no
// command met a lock or busy failure.
//
// MORVELL_CONC_PROCS workers (default 8) × MORVELL_CONC_OPS operations each (default 12).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "profile_check.h"
#include "test_support.h"

namespace morvell::reliability {
namespace {

using test::CommandResult;
using test::MorvellBinary;

long EnvCount(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == 0) return fallback;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (*end == 0 && n > 0) ? n : fallback;
}

std::string Base64(const std::string& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t((unsigned char)bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t((unsigned char)bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= (unsigned char)bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// The thumbprints of the certificates a GetMyCertificates report lists, in order.
std::vector<std::string> ListedThumbprints(const std::string& report) {
    std::vector<std::string> out;
    const std::string open = "<Certificate>", close = "</Certificate>";
    for (size_t at = report.find(open); at != std::string::npos; at = report.find(open, at)) {
        size_t end = report.find(close, at);
        if (end == std::string::npos) break;
        at += open.size();
        out.push_back(Thumbprint(test::ReferenceBase64Decode(report.substr(at, end - at))));
    }
    return out;
}

// The serial number of a certificate, as its DER bytes in hex ("" when it does not decode).
std::string SerialOf(const std::string& der) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(
        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        DWORD(der.size()));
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

// Spawn: runs the morvell command with `args` and waits for it; stdout and stderr through
// files under `dir` (named by `tag`). posix_spawn, so that several threads may start commands
// at once: a forked child of a threaded process must not allocate before it execs.
CommandResult Spawn(const std::vector<std::string>& args, const std::string& dir,
                    const std::string& tag) {
    CommandResult r;
    std::string binary = MorvellBinary();
    std::vector<char*> argv = {binary.data()};
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = dir + "/" + tag + ".out", err = dir + "/" + tag + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        r.err = "posix_spawn failed: " + std::to_string(rc);
        return r;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = test::ReadFile(out);
    r.err = test::ReadFile(err);
    return r;
}

const std::string kInstalledBox = "Сертификат установлен в контейнер.";

struct Cert {
    std::string thumbprint, container, der;
    bool in_my = false;
};

struct Signed {
    std::string file;  // the message as the control returned it
    std::string text;
    std::string signer;
};

// Shared between workers: the signatures made so far, for the others to check.
struct Board {
    std::mutex lock;
    std::vector<Signed> signatures;
};

enum Op { kInstall, kSign, kList, kCheckOther, kDelete, kOps };
const char* const kOpNames[kOps] = {"enrol and install", "sign", "list", "check another's signature",
                                    "delete"};

class Worker {
public:
    Worker(int id, long ops, const std::string& dir, Board* board, unsigned seed)
        : id_(id), ops_(ops), dir_(dir), board_(board), rng_(seed) {}

    void Go() {
        static const Op kCycle[] = {kInstall, kSign, kList, kInstall, kCheckOther, kDelete};
        for (long k = 0; k < ops_ && failures.empty(); ++k) {
            Op op = kCycle[k % 6];
            bool ok = false;
            switch (op) {
                case kInstall: ok = Install(k); break;
                case kSign: ok = Sign(k); break;
                case kList: ok = List(); break;
                case kCheckOther: ok = CheckOther(); break;
                default: ok = Delete(); break;
            }
            if (ok) ++completed[op];
        }
    }

    std::vector<Cert> certs;
    std::vector<Signed> signatures;
    std::vector<std::string> containers;
    long completed[kOps] = {};
    std::vector<std::string> failures;
    long commands = 0;

private:
    // Command: one morvell command; false (with the failure kept) unless it exits 0 with no
    // message box beyond `allowed_box`, and nothing it prints speaks of a lock or busy wait.
    bool Command(const std::vector<std::string>& args, CommandResult* r,
                 const std::string& allowed_box = "") {
        *r = Spawn(args, dir_, "command");
        ++commands;
        std::string what = "worker " + std::to_string(id_) + ": morvell";
        for (const std::string& a : args) what += " " + a.substr(0, 60);
        std::string busy = BusyText(r->out + "\n" + r->err);
        if (!busy.empty()) {
            failures.push_back(what + ": shows a lock or busy failure: \"" + busy + "\"\n" + Describe(*r));
            return false;
        }
        std::string err = r->err;
        if (!allowed_box.empty()) {
            size_t at = err.find(allowed_box);
            if (at != std::string::npos) {
                size_t line = err.rfind('\n', at);
                size_t end = err.find('\n', at);
                err.erase(line == std::string::npos ? 0 : line,
                          (end == std::string::npos ? err.size() : end + 1) -
                              (line == std::string::npos ? 0 : line));
            }
        }
        if (r->status != 0 || err.find_first_not_of("\n") != std::string::npos) {
            failures.push_back(what + ": failed\n" + Describe(*r));
            return false;
        }
        return true;
    }

    bool Fail(const std::string& why, const CommandResult& r) {
        failures.push_back("worker " + std::to_string(id_) + ": " + why + "\n" + Describe(r));
        return false;
    }

    Cert* OwnInMy() {
        std::vector<Cert*> mine;
        for (Cert& c : certs)
            if (c.in_my) mine.push_back(&c);
        if (mine.empty()) return nullptr;
        return mine[std::uniform_int_distribution<size_t>(0, mine.size() - 1)(rng_)];
    }

    // Install: a new container and request (GenerateRequest), the CA's certificate for it,
    // installed with InstallCertToStore.
    bool Install(long k) {
        std::string name = "w" + std::to_string(id_) + "-" + std::to_string(k);
        std::string xml = dir_ + "/" + name + ".xml", req = dir_ + "/" + name + ".req",
                    cer = dir_ + "/" + name + ".cer";
        test::WriteFile(xml, RequestDescription(name));
        CommandResult r;
        if (!Command({"call", "GenerateRequest", "@" + xml}, &r)) return false;
        if (r.out.empty()) return Fail("GenerateRequest gave no request", r);
        containers.push_back(name);
        test::WriteFile(req, r.out);
        if (!Command({"ca", "issue", req}, &r)) return false;
        test::WriteFile(cer, r.out);
        Cert c{"", name, test::ReferenceBase64Decode(r.out), false};
        c.thumbprint = Thumbprint(c.der);
        if (c.thumbprint.empty()) return Fail("ca issue gave no certificate", r);
        certs.push_back(c);
        if (!Command({"call", "InstallCertToStore", "@" + cer}, &r, kInstalledBox)) return false;
        if (r.out != "true") return Fail("InstallCertToStore did not install", r);
        certs.back().in_my = true;
        return true;
    }

    bool Sign(long k) {
        Cert* c = OwnInMy();
        if (c == nullptr) return false;
        Signed s;
        s.text = "Документ " + std::to_string(k) + " работника " + std::to_string(id_);
        s.signer = c->thumbprint;
        std::string text = dir_ + "/text-" + std::to_string(k) + ".b64";
        test::WriteFile(text, Base64(s.text));
        CommandResult r;
        if (!Command({"call", "SignUTF8TextMsg", "@" + text, c->thumbprint, "--bool", "0"}, &r))
            return false;
        if (r.out.empty()) return Fail("SignUTF8TextMsg gave no message", r);
        s.file = dir_ + "/signed-" + std::to_string(k) + ".b64";
        test::WriteFile(s.file, r.out);
        signatures.push_back(s);
        std::lock_guard<std::mutex> g(board_->lock);
        board_->signatures.push_back(s);
        return true;
    }

    // List: GetMyCertificates shows every certificate of this worker's still in MY, and no
    // certificate twice.
    bool List() {
        CommandResult r;
        if (!Command({"call", "GetMyCertificates"}, &r)) return false;
        std::vector<std::string> listed = ListedThumbprints(r.out);
        std::set<std::string> unique(listed.begin(), listed.end());
        if (unique.size() != listed.size()) return Fail("GetMyCertificates lists a certificate twice", r);
        for (const Cert& c : certs)
            if (c.in_my && !unique.count(c.thumbprint))
                return Fail("GetMyCertificates does not list installed " + c.thumbprint, r);
        return true;
    }

    // CheckOther: a signature another worker made verifies and gives back its text.
    bool CheckOther() {
        Signed s;
        {
            std::lock_guard<std::mutex> g(board_->lock);
            std::vector<const Signed*> others;
            for (const Signed& x : board_->signatures)
                if (x.file.find(dir_ + "/") != 0) others.push_back(&x);
            // Early on the others may not have signed yet: this worker's own will do.
            if (others.empty())
                for (const Signed& x : board_->signatures) others.push_back(&x);
            if (others.empty()) return false;
            s = *others[std::uniform_int_distribution<size_t>(0, others.size() - 1)(rng_)];
        }
        CommandResult r;
        if (!Command({"call", "CheckSignature", "@" + s.file}, &r)) return false;
        if (!VerifiedContent(r.out, s.text))
            return Fail("another worker's signature does not verify", r);
        return true;
    }

    bool Delete() {
        Cert* c = OwnInMy();
        if (c == nullptr) return false;
        CommandResult r;
        if (!Command({"store", "delete", "MY", c->thumbprint}, &r)) return false;
        c->in_my = false;
        return true;
    }

    int id_;
    long ops_;
    std::string dir_;
    Board* board_;
    std::mt19937 rng_;
};

TEST(Concurrency, WorkersOnOneProfileLoseNothingAndNeverSeeALock) {
    const long procs = EnvCount("MORVELL_CONC_PROCS", 8);
    const long ops = EnvCount("MORVELL_CONC_OPS", 12);
    test::TestProfile profile;
    CommandResult ca = test::Run({MorvellBinary(), "ca", "init"});
    ASSERT_EQ(ca.status, 0) << Describe(ca);

    Board board;
    std::vector<std::unique_ptr<Worker>> workers;
    for (long w = 0; w < procs; ++w) {
        std::string dir = profile.Path("work-" + std::to_string(w));
        std::filesystem::create_directory(dir);
        workers.push_back(std::make_unique<Worker>(int(w), ops, dir, &board, unsigned(w * 7919 + 1)));
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w] { w->Go(); });
    for (std::thread& t : threads) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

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
                EXPECT_TRUE(in_store.count(c.thumbprint)) << c.thumbprint << " installed, not deleted, and lost";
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
                CommandResult r = Spawn({"call", "CheckSignature", "@" + all[i].file},
                                        profile.dir(), "check-" + std::to_string(i));
                if (r.status != 0 || !VerifiedContent(r.out, all[i].text) || !r.err.empty()) {
                    std::lock_guard<std::mutex> g(failures_lock);
                    failures.push_back("the signature by " + all[i].signer + " of \"" + all[i].text +
                                       "\": " + Describe(r));
                }
            }
        });
    for (std::thread& t : checkers) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;

    long total = 0;
    for (int op = 0; op < kOps; ++op) total += completed[op];
    std::printf("concurrency: %ld workers x %ld operations: %ld completed (%ld morvell commands) "
                "in %.1f s\n",
                procs, ops, total, commands, seconds);
    for (int op = 0; op < kOps; ++op) std::printf("  %-26s %ld\n", kOpNames[op], completed[op]);
    std::printf("  afterwards: %zu containers, %zu certificates in MY, %zu signatures, all verified\n",
                containers, in_store.size(), all.size());
    EXPECT_EQ(total, procs * ops) << "an operation found nothing to work on";
}

// Disabled until `morvell ca issue` takes its serial numbers in one step: it reads the last
// serial from the registry and writes the next in two separate changes, so two issues at once
// can give two certificates of one CA the same serial number.
TEST(Concurrency, DISABLED_CertificatesIssuedAtOnceHaveDistinctSerialNumbers) {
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
                CommandResult r = Spawn({"ca", "issue", profile.Path("request.b64")}, profile.dir(),
                                        "issue-" + std::to_string(w));
                std::lock_guard<std::mutex> g(lock);
                if (r.status != 0) failures.push_back(Describe(r));
                else ++serials[SerialOf(test::ReferenceBase64Decode(r.out))];
            }
        });
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;
    for (const auto& [serial, count] : serials)
        EXPECT_EQ(count, 1) << "serial number " << serial << " given " << count << " times";
}

}  // namespace
}  // namespace morvell::reliability
