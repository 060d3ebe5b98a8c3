// test_support.h — the sandbox profile, the recording UI backend, running commands, and the
// OpenSSL GOST peer, for tests of the whole system.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvell {
class ScriptHost;
}

namespace morvell::test {

// MakeControl: COM initialized on this thread and the control made from its module through its
// class factory, as a script host makes it; null, with a test failure naming the HRESULT, when
// it cannot be made. ReleaseControl releases it, then COM.
std::unique_ptr<ScriptHost> MakeControl();
void ReleaseControl(std::unique_ptr<ScriptHost>* control);

// MakeTempDir: a new directory /tmp/<prefix>-XXXXXX of this user's alone (mkdtemp); throws
// when it cannot be made.
std::string MakeTempDir(const char* prefix);

// TestProfile: a throw-away MORVELL_HOME for the life of the object (restored afterwards).
class TestProfile {
public:
    // setup: also register every platform module, as `morvell setup` does.
    explicit TestProfile(bool setup = true);
    ~TestProfile();
    TestProfile(const TestProfile&) = delete;
    TestProfile& operator=(const TestProfile&) = delete;
    const std::string& dir() const { return dir_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    std::string saved_home_;
    bool had_home_ = false;
};

struct RecordedBox {
    std::u16string caption;
    std::u16string text;
    UINT type = 0;
};

// RecordedPrompt: one PIN prompt (never the PIN given).
struct RecordedPrompt {
    UINT purpose = 0;  // PLATFORM_PIN_NEW / PLATFORM_PIN_UNLOCK
    std::u16string container;
    int tries_left = 0;
};

// PinAnswer: what the recording backend answers to one PIN prompt.
struct PinAnswer {
    bool cancel = false;
    std::string pin;  // UTF-8; "" is no PIN (for a new key)
};

// RecordingUi: installs a UI backend that records every message box (answering IDOK),
// certificate view and PIN prompt; uninstalls it on destruction. PIN prompts take the answers
// queued in `pins`, first first; with none queued, a new key gets no PIN and an unlock is
// cancelled.
class RecordingUi {
public:
    RecordingUi();
    ~RecordingUi();
    // Install: installs the backend again (after a test put another in its place).
    void Install();
    void QueuePin(const std::string& pin) { pins.push_back({false, pin}); }
    void QueueCancel() { pins.push_back({true, ""}); }
    std::vector<RecordedBox> boxes;
    std::vector<std::vector<BYTE>> viewed;
    std::vector<PinAnswer> pins;
    std::vector<RecordedPrompt> prompts;
};

// PromptText: a prompt as "new container 3" / "unlock container 9", for failure messages.
std::string PromptText(const RecordedPrompt& prompt);

struct CommandResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Run: runs argv[0] (a path, or a name looked up in PATH) with extra environment, feeding
// `input` on stdin; captures stdout and stderr.
CommandResult Run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env = {},
                  const std::string& input = "");

// MorvellBinary: the built morvell command.
std::string MorvellBinary();

// ReadFile / WriteFile: whole files as bytes.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Base64Lines: Base64 in 76-character lines joined by CR LF, made by OpenSSL — an
// independent reference for the control's layout.
std::string OpensslBase64Lines(const std::string& bytes);

// ReferenceBase64Decode: the bytes of Base64 text, read independently of the control's codec:
// every alphabet character gives six bits, everything else is skipped.
std::string ReferenceBase64Decode(std::string_view text);
std::string ReferenceBase64Decode(std::u16string_view text);
// ReferenceBase64Encode: the bytes as one line of Base64 with padding, made without OpenSSL or
// the control (for child processes and loops where running a command would cost too much).
std::string ReferenceBase64Encode(std::string_view bytes);

// GostPeer: OpenSSL with the GOST engine, configured in its own directory.
class GostPeer {
public:
    GostPeer();
    ~GostPeer();
    bool available() const { return available_; }
    const std::string& dir() const { return dir_; }
    // Openssl: runs `openssl args…` with OPENSSL_CONF set to the engine configuration.
    CommandResult Openssl(const std::vector<std::string>& args, const std::string& input = "");
    // MakeSelfSigned: a GOST key (paramset A/XA/B/C/XB) and a self-signed certificate for
    // `subject` ("/CN=…"); returns the certificate DER (empty on failure).
    std::string MakeSelfSigned(const std::string& name, const std::string& paramset,
                               const std::string& subject);

    // ---- GOST R 34.10-2012 keys ----
    // MakeSelfSigned2012: a 2012 key of `bits` (256 or 512) on the engine's `paramset`
    // (256: A, XA, TCA…TCD; 512: A, B, C) in <name>.key and a self-signed certificate in
    // <name>.der and <name>.pem; returns the certificate DER (empty on failure).
    std::string MakeSelfSigned2012(const std::string& name, int bits, const std::string& paramset,
                                   const std::string& subject);
    // PrivateKeyDer: the PKCS#8 DER of <name>.key (empty on failure).
    std::string PrivateKeyDer(const std::string& name);

private:
    std::string dir_;
    bool available_ = false;
};

// EnvCount: a positive count from the environment variable `name`, else `fallback` (unset,
// empty, not a number or not above 0).
long EnvCount(const char* name, long fallback);

// EnumeratedContainers: the GOST provider's PP_ENUMCONTAINERS, in its order, as it gives them.
// *error says what failed when the enumeration did not end with ERROR_NO_MORE_ITEMS.
std::vector<std::string> EnumeratedContainers(std::string* error);

// ImportExchangeKey: puts the key pair of an OpenSSL PKCS#8 file (XchA, raw little-endian
// scalar, DER) into a new container as its exchange key.
bool ImportExchangeKey(const std::u16string& container, const std::string& pkcs8);

// ImportKeyPair2012: puts the key pair of an OpenSSL PKCS#8 file holding a GOST R 34.10-2012
// key (256 or 512 bits, any parameter set) into a new container as its `key_spec` key
// (1 AT_KEYEXCHANGE, 2 AT_SIGNATURE), through the 2012 PRIVATEKEYBLOB. False when the file is
// not such a key or the provider refuses it.
bool ImportKeyPair2012(const std::u16string& container, const std::string& pkcs8,
                       DWORD key_spec = 1);

// DerElement: the DER element at *pos (one-byte tag, definite length of up to three bytes):
// its tag, its contents and, where `element` is given, the whole of it; *pos moves past it.
// False when it does not fit in `in`.
bool DerElement(const std::string& in, size_t* pos, uint8_t* tag, std::string* contents,
                std::string* element);

}  // namespace morvell::test
