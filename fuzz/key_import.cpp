// Fuzz target: key files from outside, as `morvell store import --key` reads them. Bytes go
// through DetectKeyFile (PEM or DER; PKCS#8, encrypted PKCS#8, PKCS#12) and ReadKeyFile with a
// fixed password, then PrivateKeyBlob.
// Invariants: a key read is a GOST key with d of 32 or 64 bytes whose blob can be made, both
// as an exchange and as a signature key; a failure says in words what was wrong.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "key_import.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvell;
    if (size > 65536) return 0;
    const std::string contents(reinterpret_cast<const char*>(data), size);
    std::vector<uint8_t> der;
    const KeyFileKind kind = DetectKeyFile(contents, &der);
    if (kind == KeyFileKind::kNone) return 0;
    const SecretBytes password(reinterpret_cast<const uint8_t*>("fuzz"), 4);
    GostPrivateKey key;
    std::string detail;
    const KeyReadError err = ReadKeyFile(kind, der, password, &key, &detail);
    if (err != KeyReadError::kOk) {
        Check(!detail.empty(), "a refusal without words");
        return 0;
    }
    Check(key.d.size() == 32 || key.d.size() == 64, "a key of another size");
    for (bool exchange : {true, false}) {
        SecretBytes blob;
        Check(PrivateKeyBlob(key, exchange, &blob) && !blob.empty(), "a key read makes no blob");
    }
    return 0;
}
