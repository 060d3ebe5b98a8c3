// CMS SignedData at the crypt32 level against OpenSSL's CMS with the GOST engine, in one run:
// signing (CMS_BINARY | CMS_NOATTR) and verification (the signature only, no chain) of 1 KiB
// and of 500,000 bytes, each side with its key and certificate loaded once.
//
// Our verification keeps the outcome of the last message verified on the thread, since the
// control verifies each message twice (size, then content): Verify alternates two messages so
// that every call really verifies; ControlVerify makes the control's pair of calls.
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "windows.h"
#include "wincrypt.h"
#include "temp_dir.h"

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
using Bytes = std::vector<BYTE>;

Bytes Data(size_t n) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = BYTE(i * 31 + 7);
    return d;
}

// Ours: a profile with the GOST provider, a signature key and a self-signed certificate.
struct Ours {
    std::string home;
    HCRYPTPROV prov = 0;
    Bytes cert;
    PCCERT_CONTEXT ctx = nullptr;

    // The profile holds the key: it goes with the run.
    ~Ours() {
        std::error_code ec;
        if (!home.empty()) std::filesystem::remove_all(home, ec);
    }

    bool Setup() {
        std::string dir_path = morvell::test::TempPattern("morvell-bench-cms");
        char* dir = dir_path.data();
        if (!mkdtemp(dir)) return false;
        home = dir;
        setenv("MORVELL_HOME", dir, 1);
        HMODULE m = LoadLibraryW(u"gostcsp.dll");
        auto reg = m ? reinterpret_cast<HRESULT (*)()>(
                           reinterpret_cast<void*>(GetProcAddress(m, "DllRegisterServer")))
                     : nullptr;
        if (!reg || reg() != S_OK) return false;
        HCRYPTKEY key = 0;
        if (!CryptAcquireContextW(&prov, u"bench", nullptr, PROV_GOST_2001_DH, CRYPT_NEWKEYSET) ||
            !CryptGenKey(prov, AT_SIGNATURE, 0, &key))
            return false;
        CryptDestroyKey(key);
        DWORD size = 0;
        if (!CryptExportPublicKeyInfo(prov, AT_SIGNATURE, kEncoding, nullptr, &size)) return false;
        std::vector<uint64_t> spki((size + 7) / 8);
        if (!CryptExportPublicKeyInfo(prov, AT_SIGNATURE, kEncoding,
                                      reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(spki.data()), &size))
            return false;
        static BYTE name[] = {0x30, 0x10, 0x31, 0x0e, 0x30, 0x0c, 0x06, 0x03, 0x55,
                              0x04, 0x03, 0x0c, 0x05, 'b',  'e',  'n',  'c',  'h'};
        static BYTE serial[] = {1};
        char alg[] = "1.2.643.2.2.3";
        CERT_INFO info{};
        info.dwVersion = CERT_V3;
        info.SerialNumber = {1, serial};
        info.SignatureAlgorithm.pszObjId = alg;
        info.Issuer = {sizeof name, name};
        info.Subject = info.Issuer;
        GetSystemTimeAsFileTime(&info.NotBefore);
        info.NotAfter = info.NotBefore;
        info.NotAfter.dwHighDateTime += 70000;  // some years on
        info.SubjectPublicKeyInfo = *reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(spki.data());
        CRYPT_ALGORITHM_IDENTIFIER sig{alg, {0, nullptr}};
        size = 0;
        if (!CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kEncoding, X509_CERT_TO_BE_SIGNED,
                                           &info, &sig, nullptr, nullptr, &size))
            return false;
        cert.resize(size);
        if (!CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kEncoding, X509_CERT_TO_BE_SIGNED,
                                           &info, &sig, nullptr, cert.data(), &size))
            return false;
        ctx = CertCreateCertificateContext(kEncoding, cert.data(), size);
        return ctx != nullptr;
    }

    // Sign: as the control signs: the length first, then open, one update, the content.
    Bytes Sign(const Bytes& data) {
        char oid[] = "1.2.643.2.2.4";
        CMSG_SIGNER_ENCODE_INFO signer{};
        signer.cbSize = sizeof signer;
        signer.pCertInfo = ctx->pCertInfo;
        signer.hCryptProv = prov;
        signer.dwKeySpec = AT_SIGNATURE;
        signer.HashAlgorithm.pszObjId = oid;
        CERT_BLOB blob{ctx->cbCertEncoded, ctx->pbCertEncoded};
        CMSG_SIGNED_ENCODE_INFO info{};
        info.cbSize = sizeof info;
        info.cSigners = 1;
        info.rgSigners = &signer;
        info.cCertEncoded = 1;
        info.rgCertEncoded = &blob;
        DWORD length = CryptMsgCalculateEncodedLength(kEncoding, 0, CMSG_SIGNED, &info, nullptr,
                                                      DWORD(data.size()));
        Bytes out(length);
        HCRYPTMSG msg = CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &info, nullptr, nullptr);
        if (!msg || !CryptMsgUpdate(msg, data.data(), DWORD(data.size()), TRUE) ||
            !CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, out.data(), &length))
            out.clear();
        else
            out.resize(length);
        CryptMsgClose(msg);
        return out;
    }

    // Verify: one CryptVerifyMessageSignature call for the content.
    static bool Verify(const Bytes& message, Bytes* content) {
        CRYPT_VERIFY_MESSAGE_PARA para{sizeof para, kEncoding, 0, nullptr, nullptr};
        DWORD size = DWORD(content->size());
        return CryptVerifyMessageSignature(&para, 0, message.data(), DWORD(message.size()),
                                           content->data(), &size, nullptr) != FALSE;
    }
};

// Theirs: OpenSSL with the GOST engine, a key on paramset A and its certificate, loaded once.
struct Theirs {
    std::string dir;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;

    ~Theirs() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    bool Setup() {
        std::string d_path = morvell::test::TempPattern("morvell-bench-ossl");
        char* d = d_path.data();
        if (!mkdtemp(d)) return false;
        dir = d;
        std::string cnf = dir + "/gost.cnf";
        FILE* f = std::fopen(cnf.c_str(), "w");
        if (!f) return false;
        std::fputs(
            "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
            "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
            "default_algorithms = ALL\n",
            f);
        std::fclose(f);
        setenv("OPENSSL_CONF", cnf.c_str(), 1);
        std::string cmd = "openssl genpkey -algorithm gost2001 -pkeyopt paramset:A -out " + dir +
                          "/k.pem 2>/dev/null && openssl req -new -x509 -key " + dir +
                          "/k.pem -subj /CN=bench -days 30 -out " + dir + "/c.pem 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) return false;
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        FILE* kf = std::fopen((dir + "/k.pem").c_str(), "r");
        FILE* cf = std::fopen((dir + "/c.pem").c_str(), "r");
        if (kf) key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
        if (cf) cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
        if (kf) std::fclose(kf);
        if (cf) std::fclose(cf);
        return key && cert;
    }

    Bytes Sign(const Bytes& data) {
        BIO* in = BIO_new_mem_buf(data.data(), int(data.size()));
        CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, CMS_BINARY | CMS_NOATTR);
        Bytes out;
        if (cms) {
            unsigned char* der = nullptr;
            int n = i2d_CMS_ContentInfo(cms, &der);
            if (n > 0) out.assign(der, der + n);
            OPENSSL_free(der);
            CMS_ContentInfo_free(cms);
        }
        BIO_free(in);
        return out;
    }

    static bool Verify(const Bytes& message, Bytes* content) {
        const unsigned char* p = message.data();
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(message.size()));
        if (!cms) return false;
        BIO* out = BIO_new(BIO_s_mem());
        bool ok = CMS_verify(cms, nullptr, nullptr, nullptr, out,
                             CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
        BUF_MEM* mem = nullptr;
        BIO_get_mem_ptr(out, &mem);
        if (ok && mem) content->assign(mem->data, mem->data + mem->length);
        BIO_free(out);
        CMS_ContentInfo_free(cms);
        return ok;
    }
};

Ours& OurSide() {
    static Ours o;
    static bool ready = o.Setup();
    if (!ready) std::fprintf(stderr, "our side cannot be set up\n");
    return o;
}

Theirs& TheirSide() {
    static Theirs t;
    static bool ready = t.Setup();
    if (!ready) std::fprintf(stderr, "OpenSSL with the GOST engine cannot be set up\n");
    return t;
}

void BM_OursSign(benchmark::State& state) {
    Bytes data = Data(size_t(state.range(0)));
    Ours& o = OurSide();
    for (auto _ : state) benchmark::DoNotOptimize(o.Sign(data));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_OpensslSign(benchmark::State& state) {
    Bytes data = Data(size_t(state.range(0)));
    Theirs& t = TheirSide();
    for (auto _ : state) benchmark::DoNotOptimize(t.Sign(data));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_OursVerify(benchmark::State& state) {
    Ours& o = OurSide();
    Bytes messages[2] = {o.Sign(Data(size_t(state.range(0)))),
                         o.Sign(Data(size_t(state.range(0))))};
    Bytes content(size_t(state.range(0)));
    size_t i = 0;
    for (auto _ : state)
        if (!Ours::Verify(messages[i++ & 1], &content)) state.SkipWithError("does not verify");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_OursControlVerify(benchmark::State& state) {
    Ours& o = OurSide();
    Bytes messages[2] = {o.Sign(Data(size_t(state.range(0)))),
                         o.Sign(Data(size_t(state.range(0))))};
    CRYPT_VERIFY_MESSAGE_PARA para{sizeof para, kEncoding, 0, nullptr, nullptr};
    size_t i = 0;
    for (auto _ : state) {
        const Bytes& m = messages[i++ & 1];
        DWORD size = 0;
        CryptVerifyMessageSignature(&para, 0, m.data(), DWORD(m.size()), nullptr, &size, nullptr);
        Bytes content(size);
        if (!CryptVerifyMessageSignature(&para, 0, m.data(), DWORD(m.size()), content.data(), &size,
                                         nullptr))
            state.SkipWithError("does not verify");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_OpensslVerify(benchmark::State& state) {
    Theirs& t = TheirSide();
    Bytes message = t.Sign(Data(size_t(state.range(0))));
    Bytes content;
    for (auto _ : state)
        if (!Theirs::Verify(message, &content)) state.SkipWithError("does not verify");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_OursSign)->Arg(1024)->Arg(500000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslSign)->Arg(1024)->Arg(500000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OursVerify)->Arg(1024)->Arg(500000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OursControlVerify)->Arg(1024)->Arg(500000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslVerify)->Arg(1024)->Arg(500000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
