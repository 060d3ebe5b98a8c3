// gostcsp_probe: reads a container's certificate in a process of its own, so tests can check
// what another process finds in keys.db. Usage: gostcsp_probe CONTAINER SPEC
// Prints the certificate as hex, or "error <code>".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform_host.h"
#include "wincrypt_provider.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::u16string name = platform::WideFromUtf8(argv[1]);
    DWORD spec = DWORD(std::atoi(argv[2]));
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    DWORD size = 0;
    if (!CryptAcquireContextW(&prov, name.c_str(), nullptr, PROV_GOST_2001_DH, 0) ||
        !CryptGetUserKey(prov, spec, &key) ||
        !CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0)) {
        std::printf("error %08x\n", unsigned(GetLastError()));
        return 1;
    }
    std::vector<BYTE> der(size);
    if (!CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &size, 0)) {
        std::printf("error %08x\n", unsigned(GetLastError()));
        return 1;
    }
    for (DWORD i = 0; i < size; ++i) std::printf("%02x", der[i]);
    std::printf("\n");
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    return 0;
}
