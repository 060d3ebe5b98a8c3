// gostcsp_pin_probe: signs with a container's signature key in a process of its own, the PIN
// given in advance, so tests can kill it while the PIN is being tried.
// Usage: gostcsp_pin_probe CONTAINER PIN. Prints "signed" or "error <code>".
#include <cstdio>
#include <string>

#include "platform_host.h"
#include "wincrypt_provider.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::u16string name = platform::WideFromUtf8(argv[1]);
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    BYTE sig[64];
    DWORD size = sizeof sig;
    const BYTE data[] = "probe";
    if (!CryptAcquireContextW(&prov, name.c_str(), nullptr, PROV_GOST_2001_DH, 0) ||
        !CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(argv[2]), 0) ||
        !CryptCreateHash(prov, CALG_GR3411, 0, 0, &hash) ||
        !CryptHashData(hash, data, sizeof data, 0) ||
        !CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, sig, &size)) {
        std::printf("error %08x\n", unsigned(GetLastError()));
        return 1;
    }
    std::printf("signed\n");
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
    return 0;
}
