// Fuzz target: key blobs from outside. Bytes go to CryptImportKey of the GOST provider three
// ways: in a verify context alone (a PUBLICKEYBLOB; a PRIVATEKEYBLOB is refused there) and with
// an ephemeral key as hPubKey (a peer's key becomes an agreement key), and with an agreement
// key as hPubKey (a SIMPLEBLOB is unwrapped). That agreement key is the RFC 4491 key's with
// the RFC 4490 9.3 sender, in a container, so the example's wrapped key really unwraps.
//
// Invariants: a failed import leaves no handle (the out-parameter stays 0); an accepted public
// key exports back to exactly the bytes that came in; what is accepted is the kind of key that
// way of importing makes.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform_host.h"
#include "wincrypt_provider.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

struct Provider {
    std::string home;
    HCRYPTPROV prov = 0;       // a verify context
    HCRYPTKEY ephemeral = 0;
    HCRYPTPROV recipient = 0;  // container "fuzz" with the RFC 4491 key
    HCRYPTKEY agreement = 0;
};

std::vector<BYTE> Hex(const char* hex) {
    std::vector<BYTE> out;
    for (; hex[0] && hex[1]; hex += 2) out.push_back(BYTE(std::stoi(std::string(hex, 2), nullptr, 16)));
    return out;
}

// The RFC 4491 key on CryptoPro-XchA (PRIVATEKEYBLOB: d little-endian) and the RFC 4490 9.3
// sender's ephemeral key (PUBLICKEYBLOB).
const char kRfcPrivate[] =
    "0702000024aa00004d41473200020000301206072a85030202240006072a850302021e01"
    "770f04919816afaf56da6d6d78425bf368ab6b1a6385e7da2b08d050e03b290b";
const char kSender[] =
    "0602000025aa00004d41473100020000301206072a85030202240006072a850302021e01"
    "4d2b2f3390e6dca3dd552acddfe0effb31f7737e4effbf78898a2bc3cd319404"
    "4b0e6048961fdbc75d126fdab2408a77b5bdeaf2ec34cb239f9b8bdd9e12c0f6";

void RemoveHome();

Provider& Setup() {
    static Provider* p = [] {
        auto* s = new Provider;
        char pattern[] = "/tmp/morvell-fuzz-csp-XXXXXX";
        Check(mkdtemp(pattern) != nullptr);
        s->home = pattern;
        setenv("MORVELL_HOME", s->home.c_str(), 1);
        atexit(RemoveHome);
        HMODULE module = LoadLibraryW(u"gostcsp.dll");
        Check(module != nullptr);
        auto reg = reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
        Check(reg != nullptr && reg() == S_OK);
        Check(CryptAcquireContextW(&s->prov, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
        Check(CryptGenKey(s->prov, CALG_DH_EL_EPHEM, 0, &s->ephemeral));
        Check(CryptAcquireContextW(&s->recipient, u"fuzz", nullptr, PROV_GOST_2001_DH, CRYPT_NEWKEYSET));
        std::vector<BYTE> priv = Hex(kRfcPrivate), sender = Hex(kSender);
        HCRYPTKEY exchange = 0;
        Check(CryptImportKey(s->recipient, priv.data(), DWORD(priv.size()), 0, 0, &exchange));
        Check(CryptImportKey(s->recipient, sender.data(), DWORD(sender.size()), exchange, 0, &s->agreement));
        Check(CryptDestroyKey(exchange));
        return s;
    }();
    return *p;
}

void RemoveHome() {
    std::error_code ec;
    std::filesystem::remove_all(Setup().home, ec);
}

DWORD AlgOf(HCRYPTKEY key) {
    DWORD alg = 0, size = sizeof(alg);
    Check(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &size, 0));
    return alg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Provider& p = Setup();
    if (size > 4096) return 0;
    for (HCRYPTKEY with : {HCRYPTKEY(0), p.ephemeral, p.agreement}) {
        HCRYPTKEY key = 0;
        HCRYPTPROV prov = with == p.agreement ? p.recipient : p.prov;
        if (!CryptImportKey(prov, data, DWORD(size), with, 0, &key)) {
            Check(key == 0);
            continue;
        }
        Check(key != 0);
        if (with == 0) {
            DWORD n = 0;
            Check(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &n));
            std::vector<BYTE> out(n);
            Check(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, out.data(), &n));
            Check(n == size && std::equal(out.begin(), out.end(), data));
        } else if (with == p.ephemeral) {
            DWORD alg = AlgOf(key);
            Check(alg == CALG_PRO_EXPORT);
        } else {
            Check(AlgOf(key) == CALG_G28147);
        }
        Check(CryptDestroyKey(key));
    }
    return 0;
}
