// reliability_new_container NAME: creates the key container NAME as GenerateRequest does
// (CryptAcquireContextW with CRYPT_NEWKEYSET), says "created" on stdout, then waits to be
// killed before it generates the key — the moment between the two calls, held open.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <wincrypt_provider.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: reliability_new_container NAME\n");
        return 2;
    }
    std::string name = argv[1];
    std::u16string wide(name.begin(), name.end());
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, wide.c_str(), nullptr, PROV_GOST_2001_DH, CRYPT_NEWKEYSET)) {
        std::fprintf(stderr, "CryptAcquireContextW failed: 0x%08X\n", (unsigned)GetLastError());
        return 1;
    }
    std::printf("created\n");
    std::fflush(stdout);
    for (;;) pause();
}
