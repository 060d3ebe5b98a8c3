// worker.h — one worker of the concurrency test: a run of operations on the shared profile
// (enrol and install its own certificates, sign, list, check another worker's signature,
// delete), through an Executor that runs each morvell command either as its own process or
// inside one long-lived process.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace morvell::reliability {

// SpawnMorvell: runs the built morvell command with `args` and waits for it; stdout and stderr
// pass through files under `dir` named by `tag`. posix_spawn, so that several threads may
// start commands at once (a forked child of a threaded process must not allocate before exec).
test::CommandResult SpawnMorvell(const std::vector<std::string>& args, const std::string& dir,
                                 const std::string& tag);

class Executor {
public:
    virtual ~Executor() = default;
    // Morvell: what `morvell args…` gives: exit status, stdout, stderr (message boxes as the
    // command prints them, "[message box] caption (icon): text").
    virtual test::CommandResult Morvell(const std::vector<std::string>& args,
                                        const std::string& dir) = 0;
};

// The commands as separate processes.
class ProcessExecutor : public Executor {
public:
    test::CommandResult Morvell(const std::vector<std::string>& args,
                                const std::string& dir) override {
        return SpawnMorvell(args, dir, "command");
    }
};

enum Op { kInstall, kSign, kList, kCheckOther, kDelete, kOps };
extern const char* const kOpNames[kOps];

struct Cert {
    std::string thumbprint, container, file;  // file: the certificate as `ca issue` gave it
    bool in_my = false;
};

struct Signed {
    std::string file;  // the message as the control returned it; the text is in file + ".txt"
    std::string text;
    std::string signer;
};

class Worker {
public:
    // The worker's files go to profile_dir/work-<id>; others' signatures are found there too.
    Worker(int id, long ops, const std::string& profile_dir, Executor* executor, unsigned seed);

    void Go();

    // WriteReport / ReadReport: the outcome, for a worker that ran in another process.
    bool WriteReport(const std::string& path) const;
    bool ReadReport(const std::string& path);

    const std::string& dir() const { return dir_; }

    std::vector<Cert> certs;
    std::vector<Signed> signatures;
    std::vector<std::string> containers;
    long completed[kOps] = {};
    std::vector<std::string> failures;
    long commands = 0;

private:
    bool Command(const std::vector<std::string>& args, test::CommandResult* r,
                 const std::string& allowed_box = "");
    bool Fail(const std::string& why, const test::CommandResult& r);
    Cert* OwnInMy();
    bool Install(long k);
    bool Sign(long k);
    bool List();
    bool CheckOther();
    bool Delete();

    int id_;
    long ops_;
    std::string profile_dir_, dir_;
    Executor* executor_;
    std::mt19937 rng_;
};

}  // namespace morvell::reliability
