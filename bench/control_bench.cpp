// Scripted calls through IDispatch on the control from Morvell.ocx, in a throw-away profile.
//
// Store size is the benchmark's argument, so the growth from 1,000 to 10,000 and 100,000
// certificates shows side by side. The certificates are one OpenSSL-made GOST certificate with
// its serial number rewritten: each has its own encoding and thumbprint, which is all a store
// needs.
//
// Goals: GetCertificateByThumbprint of 10,000 within 2 ms and of 100,000 within 5 ms in a
// process that has made calls before; GetMyCertificates of 100,000 within 1 s. As whole
// commands (BM_Command*: `morvell call` in a new process each time, so nothing is kept
// between calls), the lookup in 10,000 within 1.2 times the startup, that is
// `morvell call GetGOSTCryptProvName` in the same profile.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wincrypt.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <objbase.h>
#include <platform_host.h>

#include "script_host.h"
#include "setup.h"
#include "temp_dir.h"

namespace {

std::string Shell(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// One GOST certificate made by OpenSSL with the engine, with a 16-byte serial number.
std::string TemplateCertificate(const std::string& dir) {
    std::ofstream(dir + "/gost.cnf")
        << "openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\nengine_id = gost\n"
           "default_algorithms = ALL\n";
    std::string env = "OPENSSL_CONF=" + dir + "/gost.cnf ";
    Shell(env + "openssl genpkey -algorithm gost2001 -pkeyopt paramset:A -out " + dir +
          "/k.pem 2>/dev/null");
    Shell(env + "openssl req -new -x509 -key " + dir + "/k.pem -subj /CN=Bench/O=Morvell/C=RU " +
          "-set_serial 0x7f0102030405060708090a0b0c0d0e0f -days 30 -outform DER -out " + dir +
          "/c.der 2>/dev/null");
    std::ifstream in(dir + "/c.der", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Profile {
    std::string dir;
    std::unique_ptr<morvell::ScriptHost> host;
    std::string last_thumbprint;
};

std::map<int, Profile*> g_profiles;

std::string Hex(const BYTE* p, DWORD n) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (DWORD i = 0; i < n; ++i) {
        s += hex[p[i] >> 4];
        s += hex[p[i] & 15];
    }
    return s;
}

// A profile whose MY store holds `count` certificates, each with a key-provider property.
Profile* ProfileWith(int count) {
    auto it = g_profiles.find(count);
    if (it != g_profiles.end()) return it->second;
    auto* p = new Profile;
    std::string tmpl_path = morvell::test::TempPattern("morvell-bench");
    char* tmpl = tmpl_path.data();
    p->dir = mkdtemp(tmpl);
    setenv("MORVELL_HOME", p->dir.c_str(), 1);
    std::vector<morvell::SetupStep> steps;
    std::string error;
    morvell::Setup(&steps, &error);
    std::string der = TemplateCertificate(p->dir);
    size_t serial = der.find(std::string("\x7f\x01\x02\x03\x04\x05\x06\x07", 8));
    if (der.empty() || serial == std::string::npos) {
        std::fprintf(stderr, "bench: no template certificate (OpenSSL GOST engine?)\n");
        std::exit(1);
    }
    HCERTSTORE my =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    std::u16string container = u"bench-container";
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container.data();
    info.dwProvType = 75;
    info.dwKeySpec = AT_KEYEXCHANGE;
    for (int i = 0; i < count; ++i) {
        std::string c = der;
        for (int b = 0; b < 4; ++b) c[serial + 12 + b] = (char)((i >> (8 * (3 - b))) & 0xff);
        PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                          (const BYTE*)c.data(), (DWORD)c.size());
        CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
        CertAddCertificateContextToStore(my, ctx, CERT_STORE_ADD_ALWAYS, nullptr);
        if (i == count - 1) {
            BYTE hash[20];
            DWORD n = sizeof hash;
            CertGetCertificateContextProperty(ctx, CERT_HASH_PROP_ID, hash, &n);
            p->last_thumbprint = Hex(hash, n);
        }
        CertFreeCertificateContext(ctx);
    }
    CertCloseStore(my, 0);
    CoInitialize(nullptr);
    HRESULT hr;
    p->host = morvell::ScriptHost::Create(&hr);
    g_profiles[count] = p;
    return p;
}

// The worst case of a lookup: the wanted certificate is the last in the store.
void BM_GetCertificateByThumbprint(benchmark::State& state) {
    Profile* p = ProfileWith((int)state.range(0));
    setenv("MORVELL_HOME", p->dir.c_str(), 1);
    std::u16string thumb = platform::WideFromUtf8(p->last_thumbprint);
    for (auto _ : state) {
        morvell::CallOutcome out =
            p->host->Call(u"GetCertificateByThumbprint", {morvell::CallArg::String(thumb)});
        if (out.text.empty()) state.SkipWithError("not found");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_GetCertificateByThumbprint)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

void BM_GetMyCertificates(benchmark::State& state) {
    Profile* p = ProfileWith((int)state.range(0));
    setenv("MORVELL_HOME", p->dir.c_str(), 1);
    for (auto _ : state) {
        morvell::CallOutcome out = p->host->Call(u"GetMyCertificates", {});
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_GetMyCertificates)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// RunCommand: `morvell call ARGS…` from beside this benchmark, its output discarded; its exit
// status (-1 when it could not run).
int RunCommand(const std::vector<std::string>& args) {
    static const std::string exe = [] {
        std::error_code ec;
        return (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "morvell")
            .string();
    }();
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("call")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The whole command, a new process per call: startup, the control, the lookup of the last
// certificate.
void BM_CommandGetCertificateByThumbprint(benchmark::State& state) {
    Profile* p = ProfileWith((int)state.range(0));
    setenv("MORVELL_HOME", p->dir.c_str(), 1);
    for (auto _ : state)
        if (RunCommand({"GetCertificateByThumbprint", p->last_thumbprint}) != 0)
            state.SkipWithError("morvell call failed");
}
BENCHMARK(BM_CommandGetCertificateByThumbprint)
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The startup the lookup is measured against: a call that reads no store, in the same profile.
void BM_CommandGetGOSTCryptProvName(benchmark::State& state) {
    Profile* p = ProfileWith((int)state.range(0));
    setenv("MORVELL_HOME", p->dir.c_str(), 1);
    for (auto _ : state)
        if (RunCommand({"GetGOSTCryptProvName"}) != 0) state.SkipWithError("morvell call failed");
}
BENCHMARK(BM_CommandGetGOSTCryptProvName)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (auto& [n, p] : g_profiles) {
        p->host.reset();
        std::error_code ec;
        std::filesystem::remove_all(p->dir, ec);
    }
    return 0;
}
