// Fuzz target: key blobs from outside. Bytes go to CryptImportKey of the GOST provider five
// ways: in a verify context alone (a PUBLICKEYBLOB; a PRIVATEKEYBLOB is refused there), with a
// 2001 or a 2012 ephemeral key as hPubKey (a peer's key becomes an agreement key), and with an
// agreement key as hPubKey (a SIMPLEBLOB is unwrapped): the RFC 4491 key's with the RFC 4490
// 9.3 sender, in a container, so the example's wrapped key really unwraps; and a 2012 key's
// under KEG, which takes KExp15 blobs.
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
#include "temp_dir.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

struct Provider {
    std::string home;
    HCRYPTPROV prov = 0;  // a verify context
    HCRYPTKEY ephemeral = 0;
    HCRYPTPROV recipient = 0;  // container "fuzz" with the RFC 4491 key
    HCRYPTKEY agreement = 0;
    HCRYPTKEY ephemeral12 = 0;   // a 2012-256 ephemeral key
    HCRYPTPROV recipient12 = 0;  // container "fuzz12" with a fixed 2012-256 XchA key
    HCRYPTKEY keg = 0;           // its agreement with a fixed peer, switched to KEG
};

std::vector<BYTE> Hex(const char* hex) {
    std::vector<BYTE> out;
    for (; hex[0] && hex[1]; hex += 2)
        out.push_back(BYTE(std::stoi(std::string(hex, 2), nullptr, 16)));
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

// A fixed 2012-256 exchange key on XchA (PRIVATEKEYBLOB) and a peer's public key on the same set.
const char kPrivate2012[] =
    "0702000046aa00004d41473200020000301306072a85030202240006082a85030701010202"
    "1e831aa6530ad0f64ca47385e4be39bb292250c4ffb11600a2a0aa667c1be1bc";
const char kPeer2012[] =
    "0602000047aa00004d41473100020000301306072a85030202240006082a85030701010202"
    "67098011066fe4e17024369e5ce44c7fab3a035dbb0ff41421a2a16a87acf8150e384ef5923a5ced0941c07e3b39e7"
    "4a"
    "4629e0d86c6c142a2c457b43e4bf8933";

void RemoveHome();

Provider& Setup() {
    static Provider* p = [] {
        auto* s = new Provider;
        std::string pattern_path = morvell::test::TempPattern("morvell-fuzz-csp");
        char* pattern = pattern_path.data();
        Check(mkdtemp(pattern) != nullptr);
        s->home = pattern;
        setenv("MORVELL_HOME", s->home.c_str(), 1);
        atexit(RemoveHome);
        HMODULE module = LoadLibraryW(u"gostcsp.dll");
        Check(module != nullptr);
        auto reg = reinterpret_cast<HRESULT (*)()>(
            reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
        Check(reg != nullptr && reg() == S_OK);
        Check(CryptAcquireContextW(&s->prov, nullptr, nullptr, PROV_GOST_2001_DH,
                                   CRYPT_VERIFYCONTEXT));
        Check(CryptGenKey(s->prov, CALG_DH_EL_EPHEM, 0, &s->ephemeral));
        Check(CryptAcquireContextW(&s->recipient, u"fuzz", nullptr, PROV_GOST_2001_DH,
                                   CRYPT_NEWKEYSET));
        std::vector<BYTE> priv = Hex(kRfcPrivate), sender = Hex(kSender);
        HCRYPTKEY exchange = 0;
        Check(CryptImportKey(s->recipient, priv.data(), DWORD(priv.size()), 0, 0, &exchange));
        Check(CryptImportKey(s->recipient, sender.data(), DWORD(sender.size()), exchange, 0,
                             &s->agreement));
        Check(CryptDestroyKey(exchange));
        Check(CryptGenKey(s->prov, CALG_DH_GR3410_12_256_EPHEM, 0, &s->ephemeral12));
        Check(CryptAcquireContextW(&s->recipient12, u"fuzz12", nullptr, PROV_GOST_2001_DH,
                                   CRYPT_NEWKEYSET));
        std::vector<BYTE> priv12 = Hex(kPrivate2012), peer12 = Hex(kPeer2012);
        Check(CryptImportKey(s->recipient12, priv12.data(), DWORD(priv12.size()), 0, 0, &exchange));
        Check(CryptImportKey(s->recipient12, peer12.data(), DWORD(peer12.size()), exchange, 0,
                             &s->keg));
        Check(CryptDestroyKey(exchange));
        const ALG_ID kexp = CALG_KEXP_2015_K;
        Check(CryptSetKeyParam(s->keg, KP_ALGID, reinterpret_cast<const BYTE*>(&kexp), 0));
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
    for (HCRYPTKEY with : {HCRYPTKEY(0), p.ephemeral, p.ephemeral12, p.agreement, p.keg}) {
        HCRYPTKEY key = 0;
        HCRYPTPROV prov = with == p.agreement ? p.recipient
                          : with == p.keg     ? p.recipient12
                                              : p.prov;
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
            Check(AlgOf(key) == CALG_PRO_EXPORT);
        } else if (with == p.ephemeral12) {
            Check(AlgOf(key) == CALG_PRO12_EXPORT);
        } else if (with == p.keg) {
            // A blob names its own wrap: KExp15 gives a 2015 content key, a CryptoPro wrap a
            // GOST 28147-89 one.
            const DWORD alg = AlgOf(key);
            Check(alg == CALG_GR3412_2015_K || alg == CALG_GR3412_2015_M || alg == CALG_G28147);
        } else {
            Check(AlgOf(key) == CALG_G28147);
        }
        Check(CryptDestroyKey(key));
    }
    return 0;
}
