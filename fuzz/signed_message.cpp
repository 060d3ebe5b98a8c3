// Signed messages: arbitrary bytes through CryptMsgOpenToDecode, CryptMsgUpdate, every
// CryptMsgGetParam and CryptVerifyMessageSignature, with the GOST provider registered in a
// throw-away profile. Invariants: every FALSE comes with a last error; the content of a
// decoded message is bytes of the input, or of its DER when the input is BER (indefinite
// lengths, chunked strings); the counts agree with the indexed queries; a decoded message
// re-encodes to exactly its input when that is DER with its sets in order, else to a message
// that decodes to the same content and re-encodes to itself; the content that a
// verification returns is the decoded CMSG_CONTENT_PARAM, and a second verification of the
// same bytes (the cached one) and of a copy elsewhere agree with the first.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "der.h"
#include "windows.h"
#include "wincrypt.h"
#include "provider_profile.h"

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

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
    fuzz::ProviderProfile("morvell-fuzz-msg");
}

// Get: the two-call pattern; false (with a last error) or the bytes.
bool Get(HCRYPTMSG msg, DWORD type, DWORD index, std::vector<BYTE>* out) {
    DWORD size = 0;
    SetLastError(0);
    if (!CryptMsgGetParam(msg, type, index, nullptr, &size)) {
        Check(GetLastError() != 0, "CryptMsgGetParam size failed silently");
        return false;
    }
    std::vector<BYTE> buf(size);
    if (size > 0) {
        DWORD small = size - 1;
        Check(!CryptMsgGetParam(msg, type, index, buf.data(), &small) &&
                  GetLastError() == ERROR_MORE_DATA && small == size,
              "a buffer one byte short gives ERROR_MORE_DATA and the size");
    }
    Check(CryptMsgGetParam(msg, type, index, buf.data(), &size) != FALSE,
          "the sized call succeeds");
    out->swap(buf);
    return true;
}

DWORD Verify(const BYTE* data, size_t size, DWORD index, std::vector<BYTE>* content) {
    CRYPT_VERIFY_MESSAGE_PARA para{sizeof para, kEncoding, 0, nullptr, nullptr};
    DWORD n = 0;
    SetLastError(0);
    if (!CryptVerifyMessageSignature(&para, index, data, DWORD(size), nullptr, &n, nullptr)) {
        DWORD err = GetLastError();
        Check(err != 0, "CryptVerifyMessageSignature failed silently");
        return err;
    }
    content->assign(n, 0);
    Check(CryptVerifyMessageSignature(&para, index, data, DWORD(size), content->data(), &n,
                                      nullptr) != FALSE,
          "the second verification agrees");
    content->resize(n);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    Check(msg != nullptr, "open to decode");
    SetLastError(0);
    BOOL decoded = CryptMsgUpdate(msg, data, DWORD(size), TRUE);
    Check(decoded || GetLastError() != 0, "CryptMsgUpdate failed silently");

    std::vector<BYTE> content, reencoded, scratch;
    DWORD signers = 0;
    if (decoded) {
        // The DER of a BER input, which is what the decoder reads then.
        std::vector<uint8_t> der_form;
        const bool ber = platform::der::BerToDer(platform::der::Bytes(data, size), &der_form) &&
                         !std::equal(der_form.begin(), der_form.end(), data, data + size);
        const uint8_t* read = ber ? der_form.data() : data;
        const size_t read_size = ber ? der_form.size() : size;
        Check(Get(msg, CMSG_CONTENT_PARAM, 0, &content), "content of a decoded message");
        Check(content.empty() || std::search(read, read + read_size, content.begin(),
                                             content.end()) != read + read_size,
              "the content lies within the input or its DER");
        Check(Get(msg, CMSG_ENCODED_MESSAGE, 0, &reencoded), "re-encoding");
        if (reencoded.size() != size || std::memcmp(reencoded.data(), data, size) != 0) {
            // Not the input: BER, or sets out of DER's order. The re-encoding is stable.
            HCRYPTMSG again = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
            std::vector<BYTE> content2, reencoded2;
            Check(again != nullptr &&
                      CryptMsgUpdate(again, reencoded.data(), DWORD(reencoded.size()), TRUE) &&
                      Get(again, CMSG_CONTENT_PARAM, 0, &content2) &&
                      Get(again, CMSG_ENCODED_MESSAGE, 0, &reencoded2),
                  "a re-encoding decodes");
            CryptMsgClose(again);
            Check(content2 == content && reencoded2 == reencoded,
                  "a re-encoding keeps the content and re-encodes to itself");
        }
        Check(Get(msg, CMSG_SIGNER_COUNT_PARAM, 0, &scratch) && scratch.size() == 4,
              "signer count");
        std::memcpy(&signers, scratch.data(), 4);
        DWORD certs = 0;
        Check(Get(msg, CMSG_CERT_COUNT_PARAM, 0, &scratch) && scratch.size() == 4,
              "certificate count");
        std::memcpy(&certs, scratch.data(), 4);
        for (DWORD i = 0; i <= certs; ++i)
            Check(Get(msg, CMSG_CERT_PARAM, i, &scratch) == (i < certs), "certificates");
        for (DWORD type : {CMSG_TYPE_PARAM, CMSG_INNER_CONTENT_TYPE_PARAM, CMSG_VERSION_PARAM,
                           CMSG_CRL_COUNT_PARAM})
            Check(Get(msg, type, 0, &scratch), "message parameters");
        for (DWORD i = 0; i <= signers && i < 8; ++i) {
            for (DWORD type :
                 {CMSG_SIGNER_INFO_PARAM, CMSG_SIGNER_CERT_INFO_PARAM,
                  CMSG_SIGNER_HASH_ALGORITHM_PARAM, CMSG_ENCRYPTED_DIGEST, CMSG_ENCODED_SIGNER})
                Check(Get(msg, type, i, &scratch) == (i < signers), "signer parameters");
            (void)Get(msg, CMSG_SIGNER_AUTH_ATTR_PARAM, i, &scratch);
            (void)Get(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, i, &scratch);
        }
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, msg);
        Check(store != nullptr, "the message store opens");
        CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
    } else {
        DWORD n = 0;
        Check(!CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &n),
              "no content without a message");
    }
    CryptMsgClose(msg);

    for (DWORD index = 0; index < 2; ++index) {
        std::vector<BYTE> verified, again;
        DWORD err = Verify(data, size, index, &verified);
        Check(err == 0 ? decoded && index < signers : true, "only a decoded message verifies");
        if (err == 0) Check(verified == content, "the verified content is the decoded content");
        // The same bytes at another address: the same outcome, found again or from the cache.
        std::vector<BYTE> copy(data, data + size);
        DWORD err2 = Verify(copy.empty() ? nullptr : copy.data(), size, index, &again);
        Check(err2 == err && again == verified, "verification is repeatable");
    }
    return 0;
}
