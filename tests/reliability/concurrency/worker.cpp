// worker.cpp
#include "worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "profile_check.h"

extern char** environ;

namespace morvell::reliability {

using test::CommandResult;

const char* const kOpNames[kOps] = {"enrol and install", "sign", "list",
                                    "check another's signature", "delete"};

namespace {

const std::string kInstalledBox = "Сертификат установлен в контейнер.";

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

// Publish: a file that others may read appears whole or not at all.
void Publish(const std::string& path, const std::string& bytes) {
    test::WriteFile(path + ".part", bytes);
    std::rename((path + ".part").c_str(), path.c_str());
}

}  // namespace

CommandResult SpawnMorvell(const std::vector<std::string>& args, const std::string& dir,
                           const std::string& tag) {
    CommandResult r;
    std::string binary = test::MorvellBinary();
    std::vector<std::string> copy = args;
    std::vector<char*> argv = {binary.data()};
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

Worker::Worker(int id, long ops, const std::string& profile_dir, Executor* executor, unsigned seed)
    : id_(id),
      ops_(ops),
      profile_dir_(profile_dir),
      dir_(profile_dir + "/work-" + std::to_string(id)),
      executor_(executor),
      rng_(seed) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
}

void Worker::Go() {
    static const Op kCycle[] = {kInstall, kSign, kList, kInstall, kCheckOther, kDelete};
    for (long k = 0; k < ops_ && failures.empty(); ++k) {
        Op op = kCycle[k % 6];
        bool ok = false;
        switch (op) {
            case kInstall:
                ok = Install(k);
                break;
            case kSign:
                ok = Sign(k);
                break;
            case kList:
                ok = List();
                break;
            case kCheckOther:
                ok = CheckOther();
                break;
            default:
                ok = Delete();
                break;
        }
        if (ok) ++completed[op];
    }
}

// Command: one morvell command; false (with the failure kept) unless it exits 0 with no
// message box beyond `allowed_box`, and nothing it prints speaks of a lock or a busy wait.
bool Worker::Command(const std::vector<std::string>& args, CommandResult* r,
                     const std::string& allowed_box) {
    *r = executor_->Morvell(args, dir_);
    ++commands;
    std::string what = "worker " + std::to_string(id_) + ": morvell";
    for (const std::string& a : args) what += " " + a.substr(0, 60);
    std::string busy = BusyText(r->err);
    if (busy.empty()) busy = BusyText(r->out, true);
    if (!busy.empty()) {
        failures.push_back(what + ": shows a lock or busy failure: \"" + busy + "\"\n" +
                           Describe(*r));
        return false;
    }
    std::string err = r->err;
    if (!allowed_box.empty()) {
        size_t at = err.find(allowed_box);
        if (at != std::string::npos) {
            size_t begin = err.rfind('\n', at);
            begin = begin == std::string::npos ? 0 : begin + 1;
            size_t end = err.find('\n', at);
            err.erase(begin, (end == std::string::npos ? err.size() : end + 1) - begin);
        }
    }
    if (r->status != 0 || err.find_first_not_of("\n") != std::string::npos) {
        failures.push_back(what + ": failed\n" + Describe(*r));
        return false;
    }
    return true;
}

bool Worker::Fail(const std::string& why, const CommandResult& r) {
    failures.push_back("worker " + std::to_string(id_) + ": " + why + "\n" + Describe(r));
    return false;
}

Cert* Worker::OwnInMy() {
    std::vector<Cert*> mine;
    for (Cert& c : certs)
        if (c.in_my) mine.push_back(&c);
    if (mine.empty()) return nullptr;
    return mine[std::uniform_int_distribution<size_t>(0, mine.size() - 1)(rng_)];
}

// Install: a new container and request (GenerateRequest), the CA's certificate for it,
// installed with InstallCertToStore.
bool Worker::Install(long k) {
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
    Cert c{Thumbprint(test::ReferenceBase64Decode(r.out)), name, cer, false};
    if (c.thumbprint.empty()) return Fail("ca issue gave no certificate", r);
    certs.push_back(c);
    if (!Command({"call", "InstallCertToStore", "@" + cer}, &r, kInstalledBox)) return false;
    if (r.out != "true") return Fail("InstallCertToStore did not install", r);
    certs.back().in_my = true;
    return true;
}

bool Worker::Sign(long k) {
    Cert* c = OwnInMy();
    if (c == nullptr) return false;
    Signed s;
    s.text = "Документ " + std::to_string(k) + " работника " + std::to_string(id_);
    s.signer = c->thumbprint;
    std::string text = dir_ + "/text-" + std::to_string(k) + ".b64";
    test::WriteFile(text, test::ReferenceBase64Encode(s.text));
    CommandResult r;
    if (!Command({"call", "SignUTF8TextMsg", "@" + text, c->thumbprint, "--bool", "0"}, &r))
        return false;
    if (r.out.empty()) return Fail("SignUTF8TextMsg gave no message", r);
    s.file = dir_ + "/signed-" + std::to_string(k) + ".b64";
    test::WriteFile(s.file, r.out);
    Publish(s.file + ".txt", s.text);
    signatures.push_back(s);
    return true;
}

// List: GetMyCertificates shows every certificate of this worker's still in MY, and no
// certificate twice.
bool Worker::List() {
    CommandResult r;
    if (!Command({"call", "GetMyCertificates"}, &r)) return false;
    std::vector<std::string> listed = ListedThumbprints(r.out);
    std::set<std::string> unique(listed.begin(), listed.end());
    if (unique.size() != listed.size())
        return Fail("GetMyCertificates lists a certificate twice", r);
    for (const Cert& c : certs)
        if (c.in_my && !unique.count(c.thumbprint))
            return Fail("GetMyCertificates does not list installed " + c.thumbprint, r);
    return true;
}

// CheckOther: a signature another worker made verifies and gives back its text. Early on the
// others may not have signed yet: then one of this worker's own.
bool Worker::CheckOther() {
    std::vector<std::string> others, own;
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator(profile_dir_, ec)) {
        if (d.path().filename().string().rfind("work-", 0) != 0) continue;
        std::error_code ec2;
        for (const auto& f : std::filesystem::directory_iterator(d.path(), ec2)) {
            std::string p = f.path().string();
            if (p.size() > 8 && p.compare(p.size() - 8, 8, ".b64.txt") == 0)
                (d.path().string() == dir_ ? own : others).push_back(p.substr(0, p.size() - 4));
        }
    }
    std::vector<std::string>& pool = others.empty() ? own : others;
    if (pool.empty()) return false;
    std::string file = pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng_)];
    std::string text = test::ReadFile(file + ".txt");
    CommandResult r;
    if (!Command({"call", "CheckSignature", "@" + file}, &r)) return false;
    if (!VerifiedContent(r.out, text)) return Fail("the signature " + file + " does not verify", r);
    return true;
}

bool Worker::Delete() {
    Cert* c = OwnInMy();
    if (c == nullptr) return false;
    CommandResult r;
    if (!Command({"store", "delete", "MY", c->thumbprint}, &r)) return false;
    c->in_my = false;
    return true;
}

// The report: one record a line, fields separated by tabs; texts that may hold anything
// (failures, signed texts) go to files of their own.
bool Worker::WriteReport(const std::string& path) const {
    std::ostringstream out;
    for (const std::string& c : containers) out << "container\t" << c << "\n";
    for (const Cert& c : certs)
        out << "cert\t" << c.thumbprint << "\t" << c.container << "\t" << c.file << "\t"
            << (c.in_my ? 1 : 0) << "\n";
    for (const Signed& s : signatures) out << "signed\t" << s.file << "\t" << s.signer << "\n";
    for (int op = 0; op < kOps; ++op) out << "completed\t" << op << "\t" << completed[op] << "\n";
    out << "commands\t" << commands << "\n";
    for (size_t i = 0; i < failures.size(); ++i) {
        std::string file = dir_ + "/failure-" + std::to_string(i) + ".txt";
        test::WriteFile(file, failures[i]);
        out << "failure\t" << file << "\n";
    }
    Publish(path, out.str());
    return true;
}

bool Worker::ReadReport(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        if (f.empty()) continue;
        if (f[0] == "container" && f.size() == 2)
            containers.push_back(f[1]);
        else if (f[0] == "cert" && f.size() == 5)
            certs.push_back({f[1], f[2], f[3], f[4] == "1"});
        else if (f[0] == "signed" && f.size() == 3)
            signatures.push_back({f[1], test::ReadFile(f[1] + ".txt"), f[2]});
        else if (f[0] == "completed" && f.size() == 3)
            completed[std::stoi(f[1]) % kOps] = std::stol(f[2]);
        else if (f[0] == "commands" && f.size() == 2)
            commands = std::stol(f[1]);
        else if (f[0] == "failure" && f.size() == 2)
            failures.push_back(test::ReadFile(f[1]));
        else
            return false;
    }
    return true;
}

}  // namespace morvell::reliability
