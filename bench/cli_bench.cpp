// One whole command per document, as a script runs it: the built `morvell call` in a throw-away
// profile beside the same `openssl cms … -engine gost` command, each a fresh process, in one run.
//
//   Sign/N      morvell call SignUTF8TextMsg @data.b64 THUMB --bool 0
//               openssl cms -sign -binary -nodetach -noattr -signer … -inkey …
//   Verify/N    morvell call CheckSignature @signed.b64
//               openssl cms -verify -binary -noverify, no CA store loaded
//   Encrypt/N   morvell call EncryptMessage @data.b64 @cert.b64
//               openssl cms -encrypt -binary -gost89 cert.pem
//   Decrypt/N   morvell call DecryptMessage @enveloped.b64
//               openssl cms -decrypt -binary -inkey … -recip …
//   ProvName    morvell call GetGOSTCryptProvName  beside  openssl version
//
// N is 1 KiB and 500,000 bytes. Both sides use a GOST R 34.10-2012 256-bit key on the
// CryptoPro-XchA set (ours from `morvell ca enrol`, theirs from genpkey), both write their
// result to a file; ours takes and gives Base64 text, as the control's interface does, theirs
// DER. Every command's output is checked once before timing; a failing run stops the bench.
// The two commands of a row take turns; the row's time is the pair's, its counters each side's
// mean and their ratio. At the end the ratio table, with the goal of each row (≤ 0.7 at 1 KiB,
// ≤ 1.0 at 500,000 bytes and for ProvName).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base64_text.h"
#include "temp_dir.h"

extern char** environ;

namespace {

using Args = std::vector<std::string>;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Run: the command as a fresh process, stdout to `out`, stderr discarded; its exit status.
int Run(const Args& argv, const std::string& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> v;
    for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, v[0], &fa, nullptr, v.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Data(size_t n) {
    std::string d(n, '\0');
    for (size_t i = 0; i < n; ++i) d[i] = char(i * 31 + 7 + (i >> 9));
    return d;
}

using bench::Base64;

std::string WithoutLineBreaks(std::string s) {
    std::erase(s, '\r');
    std::erase(s, '\n');
    return s;
}

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "bench_cli: %s\n", why.c_str());
    std::exit(1);
}

// World: the profile with the test CA and one enrolled key, OpenSSL's key and certificate, and
// the inputs of every row, made once.
struct World {
    std::string dir, bin = MORVELL_BINARY, thumb;
    std::map<std::string, Args> ours, theirs;  // "Sign/1024" → command

    std::string P(const std::string& name) const { return dir + "/" + name; }

    void Check(const Args& argv, const std::string& what) {
        if (Run(argv, P("check.out")) != 0) Die(what + " failed");
    }

    void Setup() {
        std::string d_path = morvell::test::TempPattern("morvell-bench-cli");
        char* d = d_path.data();
        if (!mkdtemp(d)) Die("no temporary directory");
        dir = d;
        setenv("MORVELL_HOME", P("profile").c_str(), 1);
        std::ofstream(P("gost.cnf")) << "openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\n"
                                        "engine_id = gost\ndefault_algorithms = ALL\n";
        setenv("OPENSSL_CONF", P("gost.cnf").c_str(), 1);

        Check({bin, "setup"}, "morvell setup");
        Check({bin, "ca", "init"}, "morvell ca init");
        Check({bin, "ca", "enrol", "--container", "bench", "--subject", "CN=Bench Signer,C=RU"},
              "morvell ca enrol");
        thumb = ReadAll(P("check.out")).substr(0, 40);
        if (Run({bin, "call", "GetCertificateByThumbprint", thumb}, P("cert.b64")) != 0 ||
            ReadAll(P("cert.b64")).empty())
            Die("the enrolled certificate is not in MY");

        Check({"openssl", "genpkey", "-engine", "gost", "-algorithm", "gost2012_256", "-pkeyopt",
               "paramset:XA", "-out", P("k.pem")},
              "openssl genpkey");
        Check({"openssl", "req", "-engine", "gost", "-new", "-x509", "-key", P("k.pem"), "-subj",
               "/CN=bench", "-days", "30", "-out", P("c.pem")},
              "openssl req");

        for (size_t n : {size_t(1024), size_t(500000)}) {
            const std::string s = std::to_string(n), data = Data(n);
            const std::string bin_in = P("d" + s + ".bin"), b64_in = P("d" + s + ".b64");
            WriteAll(bin_in, data);
            WriteAll(b64_in, Base64(data));
            const std::string signed_b64 = P("s" + s + ".b64"), env_b64 = P("e" + s + ".b64");
            const std::string signed_der = P("s" + s + ".der"), env_der = P("e" + s + ".der");

            ours["Sign/" + s] = {bin,      "call", "SignUTF8TextMsg", "@" + b64_in, thumb,
                                 "--bool", "0"};
            ours["Verify/" + s] = {bin, "call", "CheckSignature", "@" + signed_b64};
            ours["Encrypt/" + s] = {bin, "call", "EncryptMessage", "@" + b64_in,
                                    "@" + P("cert.b64")};
            ours["Decrypt/" + s] = {bin, "call", "DecryptMessage", "@" + env_b64};
            theirs["Sign/" + s] = {"openssl", "cms",       "-sign",        "-engine",  "gost",
                                   "-binary", "-nodetach", "-noattr",      "-in",      bin_in,
                                   "-signer", P("c.pem"),  "-inkey",       P("k.pem"), "-outform",
                                   "DER",     "-out",      P("theirs.out")};
            theirs["Verify/" + s] = {"openssl",    "cms",         "-verify",   "-engine",
                                     "gost",       "-binary",     "-noverify", "-no-CAfile",
                                     "-no-CApath", "-no-CAstore", "-inform",   "DER",
                                     "-in",        signed_der,    "-out",      P("theirs.out")};
            theirs["Encrypt/" + s] = {"openssl", "cms",     "-encrypt",      "-engine", "gost",
                                      "-binary", "-gost89", "-in",           bin_in,    "-outform",
                                      "DER",     "-out",    P("theirs.out"), P("c.pem")};
            theirs["Decrypt/" + s] = {"openssl", "cms",      "-decrypt", "-engine",
                                      "gost",    "-binary",  "-inform",  "DER",
                                      "-in",     env_der,    "-inkey",   P("k.pem"),
                                      "-recip",  P("c.pem"), "-out",     P("theirs.out")};

            // The inputs of Verify and Decrypt, each side's from its own Sign and Encrypt; then
            // every command's output checked once.
            if (Run(ours["Sign/" + s], signed_b64) != 0) Die("morvell SignUTF8TextMsg failed");
            if (Run(ours["Encrypt/" + s], env_b64) != 0) Die("morvell EncryptMessage failed");
            Check(theirs["Sign/" + s], "openssl cms -sign");
            std::filesystem::copy_file(P("theirs.out"), signed_der,
                                       std::filesystem::copy_options::overwrite_existing);
            Check(theirs["Encrypt/" + s], "openssl cms -encrypt");
            std::filesystem::copy_file(P("theirs.out"), env_der,
                                       std::filesystem::copy_options::overwrite_existing);
            if (Run(ours["Verify/" + s], P("check.out")) != 0 ||
                ReadAll(P("check.out")).find("<Valid>true</Valid>") == std::string::npos)
                Die("morvell CheckSignature does not find the message valid");
            if (Run(ours["Decrypt/" + s], P("check.out")) != 0 ||
                WithoutLineBreaks(ReadAll(P("check.out"))) != Base64(data))
                Die("morvell DecryptMessage does not give the data back");
            Check(theirs["Verify/" + s], "openssl cms -verify");
            if (ReadAll(P("theirs.out")) != data) Die("openssl cms -verify gives other content");
            Check(theirs["Decrypt/" + s], "openssl cms -decrypt");
            if (ReadAll(P("theirs.out")) != data) Die("openssl cms -decrypt gives other content");
        }
        ours["ProvName"] = {bin, "call", "GetGOSTCryptProvName"};
        theirs["ProvName"] = {"openssl", "version"};
        if (Run(ours["ProvName"], P("check.out")) != 0 || ReadAll(P("check.out")).empty())
            Die("morvell GetGOSTCryptProvName failed");
        Check(theirs["ProvName"], "openssl version");
    }

    ~World() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

World& TheWorld() {
    static World w;
    static bool ready = (w.Setup(), true);
    (void)ready;
    return w;
}

std::map<std::string, std::pair<double, double>> g_mean_ms;  // row → (ours, theirs) per command

// Measure: one row, the two commands taking turns, so that a machine busy with other work slows
// both alike; each side's wall time is summed on its own.
void Measure(benchmark::State& state, const std::string& row) {
    World& w = TheWorld();
    const Args& mine = w.ours.at(row);
    const Args& theirs = w.theirs.at(row);
    const std::string out_mine = w.P("ours.out"), out_theirs = w.P("theirs.out");
    using Clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> ours_ms{0}, theirs_ms{0};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const int a = Run(mine, out_mine);
        const auto t1 = Clock::now();
        const int b = Run(theirs, out_theirs);
        const auto t2 = Clock::now();
        if (a != 0 || b != 0) {
            state.SkipWithError(a != 0 ? "morvell failed" : "openssl failed");
            return;
        }
        ours_ms += t1 - t0;
        theirs_ms += t2 - t1;
    }
    const double n = double(state.iterations());
    state.counters["morvell_ms"] = ours_ms.count() / n;
    state.counters["openssl_ms"] = theirs_ms.count() / n;
    state.counters["ratio"] = ours_ms.count() / theirs_ms.count();
    g_mean_ms[row] = {ours_ms.count() / n, theirs_ms.count() / n};
}

const char* const kRows[] = {"ProvName",      "Sign/1024",      "Verify/1024",
                             "Encrypt/1024",  "Decrypt/1024",   "Sign/500000",
                             "Verify/500000", "Encrypt/500000", "Decrypt/500000"};

double Goal(const std::string& row) { return row.ends_with("/1024") ? 0.7 : 1.0; }

void PrintRatios() {
    std::printf("\n%-16s %12s %12s %8s %6s\n", "command", "morvell ms", "openssl ms", "ratio",
                "goal");
    for (const char* r : kRows) {
        const std::string row = r;
        auto it = g_mean_ms.find(row);
        if (it == g_mean_ms.end()) continue;
        const double ratio = it->second.first / it->second.second;
        std::printf("%-16s %12.2f %12.2f %8.2f %6.1f%s\n", r, it->second.first, it->second.second,
                    ratio, Goal(row), ratio <= Goal(row) ? "" : "  missed");
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const char* r : kRows) {
        const std::string row = r;
        benchmark::RegisterBenchmark(row.c_str(), [row](benchmark::State& s) { Measure(s, row); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    PrintRatios();
    benchmark::Shutdown();
    return 0;
}
