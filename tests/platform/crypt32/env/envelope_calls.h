// envelope_calls.h — an EnvelopedData made and opened through the calls the control makes
// (CryptMsgOpenToEncode / OpenToDecode / Update / Control / GetParam), for the envelope tests
// of both key generations.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "msg_sandbox.h"

namespace env_test {

using msg_test::Bytes;
using msg_test::kEncoding;

// n bytes of a pattern that repeats only every 64 KiB.
inline Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = BYTE(i * 131 + (i >> 8));
    return b;
}

// Envelope: data for the certificates with content algorithm `alg`; empty (and *err) on
// failure, which is itself a test failure where no err is asked for. The size asked for first
// bounds the message, with 24 bytes of slack a recipient for a provider that writes the
// ephemeral key's parameters otherwise.
inline Bytes Envelope(const Bytes& data, const std::vector<const Bytes*>& certs,
                      const char* alg = "1.2.643.2.2.20", DWORD* err = nullptr) {
    std::vector<PCCERT_CONTEXT> contexts;
    std::vector<PCERT_INFO> infos;
    for (const Bytes* c : certs) {
        PCCERT_CONTEXT ctx = CertCreateCertificateContext(kEncoding, c->data(), DWORD(c->size()));
        EXPECT_NE(ctx, nullptr);
        if (!ctx) {
            for (PCCERT_CONTEXT made : contexts) CertFreeCertificateContext(made);
            return {};
        }
        contexts.push_back(ctx);
        infos.push_back(ctx->pCertInfo);
    }
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(
        CryptAcquireContextW(&prov, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
    CMSG_ENVELOPED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.hCryptProv = prov;
    info.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(alg);
    info.cRecipients = DWORD(infos.size());
    info.rgpRecipients = infos.data();
    Bytes out;
    const DWORD bound = CryptMsgCalculateEncodedLength(kEncoding, 0, CMSG_ENVELOPED, &info, nullptr,
                                                       DWORD(data.size()));
    HCRYPTMSG msg = CryptMsgOpenToEncode(kEncoding, 0, CMSG_ENVELOPED, &info, nullptr, nullptr);
    if (msg && CryptMsgUpdate(msg, data.data(), DWORD(data.size()), TRUE)) {
        DWORD n = bound;
        out.resize(n);
        EXPECT_TRUE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, out.data(), &n))
            << std::hex << GetLastError();
        out.resize(n);
        EXPECT_GE(bound, n);  // the length asked for first is never too small
        EXPECT_EQ(bound - n, 24u * certs.size()) << "for " << data.size() << " bytes";
    } else {
        if (err) *err = GetLastError();
        EXPECT_NE(err, nullptr) << "the envelope failed: " << std::hex << GetLastError();
    }
    if (msg) CryptMsgClose(msg);
    for (PCCERT_CONTEXT c : contexts) CertFreeCertificateContext(c);
    CryptReleaseContext(prov, 0);
    return out;
}

struct Opened {
    bool ok = false;
    DWORD error = 0;
    Bytes data;
};

// OpenEnvelope: decodes and decrypts recipient `index` with the exchange key of `prov`. An
// enveloped message that failed to decrypt must give no content.
inline Opened OpenEnvelope(const Bytes& message, HCRYPTPROV prov, DWORD index = 0) {
    Opened r;
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (!CryptMsgUpdate(msg, message.data(), DWORD(message.size()), TRUE)) {
        r.error = GetLastError();
        CryptMsgClose(msg);
        return r;
    }
    CMSG_CTRL_DECRYPT_PARA para{};
    para.cbSize = sizeof para;
    para.hCryptProv = prov;
    para.dwKeySpec = AT_KEYEXCHANGE;
    para.dwRecipientIndex = index;
    if (!CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &para)) {
        r.error = GetLastError();
        DWORD type = 0, n = sizeof type;
        if (CryptMsgGetParam(msg, CMSG_TYPE_PARAM, 0, &type, &n) && type == CMSG_ENVELOPED) {
            EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &n))
                << type << " " << std::hex << r.error;
        }
        CryptMsgClose(msg);
        return r;
    }
    DWORD n = 0;
    EXPECT_TRUE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &n));
    r.data.resize(n);
    EXPECT_TRUE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, r.data.data(), &n));
    r.data.resize(n);
    r.ok = true;
    CryptMsgClose(msg);
    return r;
}

}  // namespace env_test
