// Enveloped messages: arbitrary bytes through CryptMsgOpenToDecode, CryptMsgUpdate, the
// recipient parameters and CMSG_CTRL_DECRYPT with three real exchange keys of the GOST provider
// (the RFC 4491 example key, so the RFC 4490 envelope in the corpus opens, a fresh one, and a
// fixed GOST R 34.10-2012 key, so that OpenSSL's -gost89 and KExp15 envelopes in the corpus open).
// Invariants: every FALSE comes with a last error; the recipient count agrees with the
// recipient queries (the index at the count is an invalid index; one below it answers unless
// its own recipient info is malformed, and then it cannot be decrypted either; the size query
// and a one-byte-short buffer agree with the sized call); no content is readable before a
// decryption; a decryption succeeds with at most one of the keys (the wrap's MAC binds the
// key transport to one key), gives no more bytes than the input holds, and gives the same
// bytes again when the message is decoded and decrypted a second time.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include "windows.h"
#include "wincrypt.h"
#include "provider_profile.h"

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr int kKeys = 3;
HCRYPTPROV g_keys[kKeys];

// The 2012-256 key on XchA: a PRIVATEKEYBLOB, d little-endian.
const char kKey2012[] =
    "0702000046aa00004d41473200020000301306072a85030202240006082a85030701010202"
    "1e831aa6530ad0f64ca47385e4be39bb292250c4ffb11600a2a0aa667c1be1bc";

std::vector<BYTE> Hex(const char* hex) {
    std::vector<BYTE> out;
    for (; hex[0] && hex[1]; hex += 2)
        out.push_back(BYTE(std::stoi(std::string(hex, 2), nullptr, 16)));
    return out;
}

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    fuzz::ProviderProfile("morvell-fuzz-env");
    // The RFC 4491 key: XchA parameters, d little-endian.
    const char* d_hex = "0B293BE050D0082BDAE785631A6BAB68F35B42786D6DDA56AFAF169891040F77";
    std::vector<BYTE> blob = {PRIVATEKEYBLOB,
                              CUR_BLOB_VERSION,
                              0,
                              0,
                              0x24,
                              0xaa,
                              0,
                              0,
                              'M',
                              'A',
                              'G',
                              '2',
                              0,
                              2,
                              0,
                              0,
                              0x30,
                              0x12,
                              0x06,
                              0x07,
                              0x2a,
                              0x85,
                              0x03,
                              0x02,
                              0x02,
                              0x24,
                              0x00,
                              0x06,
                              0x07,
                              0x2a,
                              0x85,
                              0x03,
                              0x02,
                              0x02,
                              0x1e,
                              0x01};
    for (int i = 62; i >= 0; i -= 2)
        blob.push_back(BYTE(std::stoi(std::string(d_hex + i, 2), nullptr, 16)));
    HCRYPTKEY k = 0;
    Check(
        CryptAcquireContextW(&g_keys[0], u"rfc4491", nullptr, PROV_GOST_2001_DH, CRYPT_NEWKEYSET) &&
            CryptImportKey(g_keys[0], blob.data(), DWORD(blob.size()), 0, 0, &k),
        "the example key imports");
    CryptDestroyKey(k);
    Check(CryptAcquireContextW(&g_keys[1], u"fresh", nullptr, PROV_GOST_2001_DH, CRYPT_NEWKEYSET) &&
              CryptGenKey(g_keys[1], AT_KEYEXCHANGE, 0, &k),
          "a fresh key is made");
    CryptDestroyKey(k);
    const std::vector<BYTE> key2012 = Hex(kKey2012);
    Check(CryptAcquireContextW(&g_keys[2], u"gost2012", nullptr, PROV_GOST_2001_DH,
                               CRYPT_NEWKEYSET) &&
              CryptImportKey(g_keys[2], key2012.data(), DWORD(key2012.size()), 0, 0, &k),
          "the 2012 key imports");
    CryptDestroyKey(k);
}

HCRYPTMSG Decode(const uint8_t* data, size_t size) {
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    Check(msg != nullptr, "a decoder opens");
    SetLastError(0);
    if (!CryptMsgUpdate(msg, data, DWORD(size), TRUE)) {
        Check(GetLastError() != 0, "CryptMsgUpdate failed silently");
        CryptMsgClose(msg);
        return nullptr;
    }
    return msg;
}

// Decrypt: recipient `index` with key `which`; true with the plaintext.
bool Decrypt(HCRYPTMSG msg, DWORD index, int which, std::vector<BYTE>* out) {
    CMSG_CTRL_DECRYPT_PARA para{sizeof para, g_keys[which], AT_KEYEXCHANGE, index};
    SetLastError(0);
    if (!CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &para)) {
        Check(GetLastError() != 0, "CMSG_CTRL_DECRYPT failed silently");
        DWORD n = 0;
        Check(!CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &n),
              "no content without decryption");
        return false;
    }
    DWORD n = 0;
    Check(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &n) != FALSE, "the content size");
    out->assign(n, 0);
    Check(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, out->data(), &n) != FALSE, "the content");
    out->resize(n);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    HCRYPTMSG msg = Decode(data, size);
    if (msg == nullptr) return 0;
    DWORD type = 0, count = 0, n = sizeof type;
    Check(CryptMsgGetParam(msg, CMSG_TYPE_PARAM, 0, &type, &n) != FALSE, "the type");
    n = sizeof count;
    if (type != CMSG_ENVELOPED ||
        !CryptMsgGetParam(msg, CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &n)) {
        CryptMsgClose(msg);
        return 0;
    }
    bool info_ok[8] = {};
    for (DWORD index = 0; index <= count && index < 8; ++index) {
        DWORD cb = 0;
        SetLastError(0);
        const BOOL sized = CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, index, nullptr, &cb);
        if (!sized) {
            const DWORD err = GetLastError();
            Check(err != 0, "a recipient query failed silently");
            Check((err == static_cast<DWORD>(CRYPT_E_INVALID_INDEX)) == (index >= count),
                  "an invalid index exactly at the count");
            continue;
        }
        Check(index < count, "no recipient past the count");
        info_ok[index] = true;
        std::vector<BYTE> info(cb);
        if (cb > 0) {
            DWORD small = cb - 1;
            Check(!CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, index, info.data(), &small) &&
                      GetLastError() == ERROR_MORE_DATA && small == cb,
                  "a buffer one byte short gives ERROR_MORE_DATA and the size");
        }
        Check(CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, index, info.data(), &cb) != FALSE,
              "the sized recipient query succeeds");
    }
    CryptMsgClose(msg);
    for (DWORD index = 0; index < count && index < 4; ++index) {
        std::vector<BYTE> plain[kKeys];
        bool ok[kKeys];
        size_t cipher_len = 0;
        for (int which = 0; which < kKeys; ++which) {
            HCRYPTMSG m = Decode(data, size);
            Check(m != nullptr, "the same bytes decode again");
            DWORD cb = 0;
            if (CryptMsgGetParam(m, CMSG_RECIPIENT_INFO_PARAM, index, nullptr, &cb)) {
                std::vector<BYTE> id(cb);
                Check(
                    CryptMsgGetParam(m, CMSG_RECIPIENT_INFO_PARAM, index, id.data(), &cb) != FALSE,
                    "the recipient info");
            }
            ok[which] = Decrypt(m, index, which, &plain[which]);
            CryptMsgClose(m);
        }
        Check(int(ok[0]) + int(ok[1]) + int(ok[2]) <= 1, "one key transport opened by two keys");
        Check(info_ok[index] || !(ok[0] || ok[1] || ok[2]), "a malformed recipient is decrypted");
        for (int which = 0; which < kKeys; ++which) {
            if (!ok[which]) continue;
            HCRYPTMSG m = Decode(data, size);
            std::vector<BYTE> again;
            Check(Decrypt(m, index, which, &again) && again == plain[which],
                  "a second decryption agrees");
            CryptMsgClose(m);
            cipher_len = plain[which].size();
            Check(cipher_len <= size, "no more content than input");
        }
    }
    return 0;
}
