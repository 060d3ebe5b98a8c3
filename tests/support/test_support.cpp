// test_support.cpp
#include "test_support.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <platform_host.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <objbase.h>

#include "script_host.h"
#include "setup.h"

namespace morvell::test {

namespace {

RecordingUi* g_recording = nullptr;

int RecordBox(void*, LPCWSTR caption, LPCWSTR text, UINT type) {
    if (g_recording) {
        RecordedBox box;
        if (caption) box.caption = caption;
        if (text) box.text = text;
        box.type = type;
        g_recording->boxes.push_back(box);
    }
    return IDOK;
}

BOOL RecordView(void*, const BYTE* encoded, DWORD size) {
    if (g_recording) g_recording->viewed.emplace_back(encoded, encoded + size);
    return TRUE;
}

BOOL RecordPin(void*, UINT purpose, LPCWSTR container, int tries_left, char* pin, DWORD size) {
    if (!g_recording) return FALSE;
    g_recording->prompts.push_back(
        {purpose, container ? std::u16string(container) : u"", tries_left});
    PinAnswer answer{purpose != PLATFORM_PIN_NEW, ""};  // nothing queued: no PIN, or cancel
    if (!g_recording->pins.empty()) {
        answer = g_recording->pins.front();
        g_recording->pins.erase(g_recording->pins.begin());
    }
    if (answer.cancel || answer.pin.size() >= size) return FALSE;
    std::memcpy(pin, answer.pin.c_str(), answer.pin.size() + 1);
    return TRUE;
}

}  // namespace

std::string MakeTempDir(const char* prefix) {
    std::string t = TempPattern(prefix);
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

TestProfile::TestProfile(bool setup) {
    dir_ = MakeTempDir("morvell-test");
    if (const char* h = getenv("MORVELL_HOME")) {
        had_home_ = true;
        saved_home_ = h;
    }
    setenv("MORVELL_HOME", dir_.c_str(), 1);
    if (setup) {
        std::vector<SetupStep> steps;
        std::string error;
        Setup(&steps, &error);
    }
}

TestProfile::~TestProfile() {
    if (had_home_)
        setenv("MORVELL_HOME", saved_home_.c_str(), 1);
    else
        unsetenv("MORVELL_HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

RecordingUi::RecordingUi() { Install(); }

void RecordingUi::Install() {
    g_recording = this;
    PLATFORM_UI_BACKEND backend{};
    backend.ShowMessageBox = RecordBox;
    backend.ViewCertificate = RecordView;
    backend.AskPin = RecordPin;
    PlatformSetUiBackend(&backend);
}

std::string PromptText(const RecordedPrompt& prompt) {
    return std::string(prompt.purpose == PLATFORM_PIN_NEW ? "new " : "unlock ") +
           platform::Utf8FromWide(prompt.container) + " " + std::to_string(prompt.tries_left);
}

RecordingUi::~RecordingUi() {
    PlatformSetUiBackend(nullptr);
    g_recording = nullptr;
}

CommandResult Run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, const std::string& input) {
    CommandResult result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        return result;
    // Everything the child needs is made before fork: a child of a threaded process may only
    // make async-signal-safe calls (an allocation could wait forever on a lock another thread
    // held at the fork).
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (env.count(name) == 0) environment.push_back(entry);
    }
    for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    size_t written = 0;
    if (input.empty()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
    } else {
        // Never block on a full pipe while the child blocks on its full stdout.
        fcntl(in_pipe[1], F_SETFL, fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
    }
    signal(SIGPIPE, SIG_IGN);
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
    int open_fds = 2;
    while (open_fds > 0 || fds[2].fd >= 0) {
        if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buf[65536];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0)
                    (i == 0 ? result.out : result.err).append(buf, n);
                else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_fds;
                }
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
            if (n > 0) written += n;
            bool again = n < 0 && (errno == EAGAIN || errno == EINTR);
            if ((n <= 0 && !again) || written == input.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string MorvellBinary() {
#ifdef MORVELL_BINARY
    return MORVELL_BINARY;
#else
    return "morvell";
#endif
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

std::string OpensslBase64Lines(const std::string& bytes) {
    CommandResult r = Run({"openssl", "base64", "-e", "-A"}, {}, bytes);
    std::string one = r.out;
    while (!one.empty() && (one.back() == '\n' || one.back() == '\r')) one.pop_back();
    std::string out;
    for (size_t i = 0; i < one.size(); i += 76) {
        if (i) out += "\r\n";
        out += one.substr(i, 76);
    }
    // A whole number of full lines ends with a line break, as the control writes it.
    if (!bytes.empty() && bytes.size() % 57 == 0) out += "\r\n";
    return out;
}

namespace {

template <typename Text>
std::string DecodeBase64Reference(Text text) {
    static const std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (auto c : text) {
        size_t v = (c > 0 && c < 128) ? kAlphabet.find(static_cast<char>(c)) : std::string::npos;
        if (v == std::string::npos) continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

}  // namespace

std::string ReferenceBase64Decode(std::string_view text) { return DecodeBase64Reference(text); }

std::string ReferenceBase64Decode(std::u16string_view text) { return DecodeBase64Reference(text); }

std::string ReferenceBase64Encode(std::string_view bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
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

GostPeer::GostPeer() {
    dir_ = MakeTempDir("morvell-gost");
    WriteFile(dir_ + "/gost.cnf",
              "openssl_conf = openssl_def\n"
              "[openssl_def]\nengines = engine_section\n"
              "[engine_section]\ngost = gost_section\n"
              "[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n"
              "CRYPT_PARAMS = id-Gost28147-89-CryptoPro-A-ParamSet\n");
    CommandResult r = Openssl({"genpkey", "-algorithm", "gost2001", "-pkeyopt", "paramset:A",
                               "-out", dir_ + "/probe.key"});
    available_ = r.status == 0;
}

GostPeer::~GostPeer() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

CommandResult GostPeer::Openssl(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, {{"OPENSSL_CONF", dir_ + "/gost.cnf"}}, input);
}

namespace {

// SelfSigned: a key of `algorithm` on `paramset` in dir/name.key and a self-signed certificate
// for it in dir/name.der, and in dir/name.pem too when `pem`; the DER, empty on a failure.
std::string SelfSigned(GostPeer& peer, const std::string& name, const std::string& algorithm,
                       const std::string& paramset, const std::string& subject, bool pem) {
    const std::string key = peer.dir() + "/" + name + ".key",
                      der = peer.dir() + "/" + name + ".der";
    if (peer.Openssl({"genpkey", "-algorithm", algorithm, "-pkeyopt", "paramset:" + paramset,
                      "-out", key})
            .status != 0)
        return "";
    if (peer.Openssl({"req", "-new", "-x509", "-utf8", "-key", key, "-subj", subject, "-days",
                      "365", "-outform", "DER", "-out", der})
            .status != 0)
        return "";
    if (pem && peer.Openssl({"x509", "-inform", "DER", "-in", der, "-out",
                             peer.dir() + "/" + name + ".pem"})
                       .status != 0)
        return "";
    return ReadFile(der);
}

}  // namespace

std::string GostPeer::MakeSelfSigned(const std::string& name, const std::string& paramset,
                                     const std::string& subject) {
    return SelfSigned(*this, name, "gost2001", paramset, subject, false);
}

// ---- GOST R 34.10-2012 keys ----

std::string GostPeer::MakeSelfSigned2012(const std::string& name, int bits,
                                         const std::string& paramset, const std::string& subject) {
    if (bits != 256 && bits != 512) return "";
    return SelfSigned(*this, name, "gost2012_" + std::to_string(bits), paramset, subject, true);
}

std::string GostPeer::PrivateKeyDer(const std::string& name) {
    CommandResult r = Openssl({"pkey", "-in", dir_ + "/" + name + ".key", "-outform", "DER"});
    return r.status == 0 ? r.out : "";
}

bool DerElement(const std::string& in, size_t* pos, uint8_t* tag, std::string* contents,
                std::string* element) {
    size_t p = *pos;
    if (p + 2 > in.size()) return false;
    *tag = uint8_t(in[p++]);
    size_t len = uint8_t(in[p++]);
    if (len & 0x80) {
        size_t n = len & 0x7f;
        if (n == 0 || n > 3 || p + n > in.size()) return false;
        len = 0;
        while (n--) len = (len << 8) | uint8_t(in[p++]);
    }
    if (len > in.size() - p) return false;
    *contents = in.substr(p, len);
    if (element) *element = in.substr(*pos, p + len - *pos);
    *pos = p + len;
    return true;
}

bool ImportKeyPair2012(const std::u16string& container, const std::string& pkcs8, DWORD key_spec) {
    // PrivateKeyInfo { INTEGER 0, { key OID, parameters }, OCTET STRING LE(d) }
    static const std::string k256("\x06\x08\x2a\x85\x03\x07\x01\x01\x01\x01", 10);
    static const std::string k512("\x06\x08\x2a\x85\x03\x07\x01\x01\x01\x02", 10);
    uint8_t tag = 0;
    std::string info, version, alg, oid, params, params_der, secret;
    size_t pos = 0;
    if (!DerElement(pkcs8, &pos, &tag, &info, nullptr) || tag != 0x30) return false;
    pos = 0;
    bool ok = DerElement(info, &pos, &tag, &version, nullptr) && tag == 0x02 &&
              DerElement(info, &pos, &tag, &alg, nullptr) && tag == 0x30 &&
              DerElement(info, &pos, &tag, &secret, nullptr) && tag == 0x04;
    size_t at = 0;
    ok = ok && DerElement(alg, &at, &tag, &oid, &oid) &&
         DerElement(alg, &at, &tag, &params, &params_der) && tag == 0x30;
    const size_t half = oid == k256 ? 32 : oid == k512 ? 64 : 0;
    if (ok && secret.size() == half + 2 && uint8_t(secret[0]) == 0x04) secret.erase(0, 2);
    ok = ok && half != 0 && secret.size() == half;
    std::vector<BYTE> blob = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0};
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) blob.push_back(BYTE(v >> (8 * i)));
    };
    const bool exchange = key_spec == AT_KEYEXCHANGE;
    put32(half == 64 ? (exchange ? CALG_DH_GR3410_12_512_SF : CALG_GR3410_12_512)
                     : (exchange ? CALG_DH_GR3410_12_256_SF : CALG_GR3410_12_256));
    put32(GR3410_2001_PRIVATEKEY_MAGIC);
    put32(uint32_t(half * 16));
    blob.insert(blob.end(), params_der.begin(), params_der.end());
    blob.insert(blob.end(), secret.begin(), secret.end());
    SecureZeroMemory(secret.data(), secret.size());
    SecureZeroMemory(info.data(), info.size());
    HCRYPTPROV prov = 0;
    if (ok)
        ok = CryptAcquireContextW(&prov, container.c_str(), nullptr, PROV_GOST_2001_DH,
                                  CRYPT_NEWKEYSET) != FALSE;
    HCRYPTKEY key = 0;
    if (ok) ok = CryptImportKey(prov, blob.data(), (DWORD)blob.size(), 0, 0, &key) != FALSE;
    SecureZeroMemory(blob.data(), blob.size());
    if (key) CryptDestroyKey(key);
    if (prov) CryptReleaseContext(prov, 0);
    return ok;
}

long EnvCount(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == 0) return fallback;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (*end == 0 && n > 0) ? n : fallback;
}

std::vector<std::string> EnumeratedContainers(std::string* error) {
    std::vector<std::string> names;
    error->clear();
    char code[16];
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT)) {
        std::snprintf(code, sizeof code, "0x%08X", (unsigned)GetLastError());
        *error = std::string("a verification context failed: ") + code;
        return names;
    }
    std::vector<BYTE> buf(4096);
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
        DWORD size = DWORD(buf.size() - 1);
        if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, buf.data(), &size, flags)) {
            if (GetLastError() != ERROR_NO_MORE_ITEMS) {
                std::snprintf(code, sizeof code, "0x%08X", (unsigned)GetLastError());
                *error = std::string("PP_ENUMCONTAINERS failed: ") + code;
            }
            break;
        }
        buf[size] = 0;
        names.emplace_back(reinterpret_cast<const char*>(buf.data()));
    }
    CryptReleaseContext(prov, 0);
    return names;
}

bool ImportExchangeKey(const std::u16string& container, const std::string& pkcs8) {
    // SEQUENCE { INTEGER 0, SEQUENCE { OID, params (20 bytes) }, OCTET STRING (32) }
    if (pkcs8.size() != 69) return false;
    std::vector<BYTE> blob = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0};
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) blob.push_back(BYTE(v >> (8 * i)));
    };
    put32(CALG_DH_EL_SF);
    put32(GR3410_2001_PRIVATEKEY_MAGIC);
    put32(512);
    blob.insert(blob.end(), pkcs8.begin() + 15, pkcs8.begin() + 35);
    blob.insert(blob.end(), pkcs8.begin() + 37, pkcs8.end());
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, container.c_str(), nullptr, PROV_GOST_2001_DH,
                              CRYPT_NEWKEYSET))
        return false;
    HCRYPTKEY key = 0;
    bool ok = CryptImportKey(prov, blob.data(), (DWORD)blob.size(), 0, 0, &key);
    if (key) CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    return ok;
}

std::unique_ptr<ScriptHost> MakeControl() {
    CoInitialize(nullptr);
    HRESULT hr = S_OK;
    std::unique_ptr<ScriptHost> control = ScriptHost::Create(&hr);
    EXPECT_NE(control, nullptr) << HResultName(hr);
    return control;
}

void ReleaseControl(std::unique_ptr<ScriptHost>* control) {
    control->reset();
    CoUninitialize();
}

}  // namespace morvell::test
