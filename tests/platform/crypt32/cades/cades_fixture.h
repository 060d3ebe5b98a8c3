// cades_fixture.h — keys of the three kinds (2001, 2012-256, 2012-512) with self-signed
// certificates in a throw-away profile, and the CAdES calls as a caller makes them.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cades.h"
#include "msg_sandbox.h"

namespace cades_test {

using msg_test::Bytes;
using msg_test::kEncoding;

inline constexpr char kOid94[] = "1.2.643.2.2.9";
inline constexpr char kOid256[] = "1.2.643.7.1.1.2.2";
inline constexpr char kOid512[] = "1.2.643.7.1.1.2.3";

struct KeyKind {
    const char* what;
    ALG_ID alg;
    const char* paramset;    // PP_KEY_PARAMSET (one GnuTLS knows for the 2012 ones)
    const char* digest_oid;  // the digest that fits the key
    size_t digest_size;
    const char* ess_oid;  // ESSCertIDv2's hash
};
inline const KeyKind kKinds[] = {
    {"2001", CALG_GR3410EL, "", kOid94, 32, kOid94},
    {"2012-256", CALG_GR3410_12_256, "1.2.643.2.2.35.1", kOid256, 32, kOid256},
    {"2012-512", CALG_GR3410_12_512, "1.2.643.7.1.2.1.2.1", kOid512, 64, kOid256},
};

// Key: a container's signature key and a certificate for it.
struct Key {
    const KeyKind* kind = nullptr;
    std::string name;
    HCRYPTPROV prov = 0;
    Bytes cert;
    PCCERT_CONTEXT ctx = nullptr;
};

// Blob: a CadesSign… result, freed with CadesFreeBlob.
inline Bytes Take(CRYPT_DATA_BLOB* blob) {
    Bytes out(blob->pbData, blob->pbData + blob->cbData);
    CadesFreeBlob(blob);
    return out;
}

struct InfoDeleter {
    void operator()(CADES_VERIFICATION_INFO* p) const { CadesFreeVerificationInfo(p); }
};
using Info = std::unique_ptr<CADES_VERIFICATION_INFO, InfoDeleter>;

class CadesFixture : public msg_test::Sandbox {
protected:
    void TearDown() override {
        for (Key& k : keys_)
            if (k.ctx) CertFreeCertificateContext(k.ctx);
        Sandbox::TearDown();
    }

    // MakeKey: a new container `name` with a signature key of `kind` and a self-signed
    // certificate (serial `serial`, valid 2024–2040).
    const Key& MakeKey(const std::string& name, const KeyKind& kind, BYTE serial = 1) {
        Key k;
        k.kind = &kind;
        k.name = name;
        std::u16string container(name.begin(), name.end());
        EXPECT_TRUE(CryptAcquireContextW(&k.prov, container.c_str(), nullptr, PROV_GOST_2001_DH,
                                         CRYPT_NEWKEYSET))
            << std::hex << GetLastError();
        if (k.prov) provs_.push_back(k.prov);
        if (*kind.paramset) {
            EXPECT_TRUE(CryptSetProvParam(k.prov, PP_KEY_PARAMSET,
                                          reinterpret_cast<const BYTE*>(kind.paramset), 0));
        }
        HCRYPTKEY key = 0;
        EXPECT_TRUE(
            CryptGenKey(k.prov, kind.alg == CALG_GR3410EL ? AT_SIGNATURE : kind.alg, 0, &key))
            << std::hex << GetLastError();
        if (key) CryptDestroyKey(key);
        k.cert = Certificate(k.prov, kind, name, serial, 2040);
        k.ctx = CertCreateCertificateContext(kEncoding, k.cert.data(), DWORD(k.cert.size()));
        EXPECT_NE(k.ctx, nullptr);
        keys_.push_back(k);
        return keys_.back();
    }

    // Certificate: a self-signed certificate of `prov`'s signature key.
    static Bytes Certificate(HCRYPTPROV prov, const KeyKind& kind, const std::string& cn,
                             BYTE serial, int until) {
        Bytes spki = msg_test::ExportSpki(prov, AT_SIGNATURE);
        Bytes subject = msg_test::NameCn(cn);
        BYTE serial_le[] = {serial};
        const char* sig = kind.alg == CALG_GR3410EL        ? "1.2.643.2.2.3"
                          : kind.alg == CALG_GR3410_12_512 ? "1.2.643.7.1.1.3.3"
                                                           : "1.2.643.7.1.1.3.2";
        CERT_INFO info{};
        info.dwVersion = CERT_V3;
        info.SerialNumber = {1, serial_le};
        info.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(sig);
        info.Issuer = {DWORD(subject.size()), subject.data()};
        info.NotBefore = msg_test::FileTimeOfYear(2024);
        info.NotAfter = msg_test::FileTimeOfYear(until);
        info.Subject = {DWORD(subject.size()), subject.data()};
        info.SubjectPublicKeyInfo = *msg_test::Spki(spki);
        CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(sig), {0, nullptr}};
        DWORD size = 0;
        EXPECT_TRUE(CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kEncoding,
                                                  X509_CERT_TO_BE_SIGNED, &info, &alg, nullptr,
                                                  nullptr, &size));
        Bytes out(size);
        EXPECT_TRUE(CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kEncoding,
                                                  X509_CERT_TO_BE_SIGNED, &info, &alg, nullptr,
                                                  out.data(), &size));
        out.resize(size);
        return out;
    }

    static CADES_SIGN_PARA Para(const Key& k, const FILETIME* when = nullptr) {
        CADES_SIGN_PARA p{};
        p.dwSize = sizeof p;
        p.dwCadesType = CADES_BES;
        p.pSignerCert = k.ctx;
        p.hCryptProv = k.prov;
        p.dwKeySpec = AT_SIGNATURE;
        p.pSigningTime = when;
        return p;
    }

    // The calls: 0 and the message, or the error (and nothing in the blob).
    static DWORD SignMessage(const CADES_SIGN_PARA& p, const Bytes& data, bool detached,
                             Bytes* out) {
        CRYPT_DATA_BLOB blob{};
        if (!CadesSignMessage(&p, detached, data.data(), DWORD(data.size()), &blob))
            return Failed(blob);
        *out = Take(&blob);
        return 0;
    }
    static DWORD SignHash(const CADES_SIGN_PARA& p, const char* oid, const Bytes& digest,
                          Bytes* out) {
        CRYPT_DATA_BLOB blob{};
        if (!CadesSignHash(&p, oid, digest.data(), DWORD(digest.size()), &blob))
            return Failed(blob);
        *out = Take(&blob);
        return 0;
    }
    static DWORD AddSigner(const CADES_SIGN_PARA& p, const Bytes& message,
                           const CADES_CONTENT* content, Bytes* out) {
        CRYPT_DATA_BLOB blob{};
        if (!CadesAddSigner(&p, message.data(), DWORD(message.size()), content, &blob))
            return Failed(blob);
        *out = Take(&blob);
        return 0;
    }
    static Info Verify(const Bytes& message, const CADES_CONTENT* content = nullptr,
                       HCERTSTORE extra = nullptr, DWORD* error = nullptr) {
        PCADES_VERIFICATION_INFO info = nullptr;
        if (!CadesVerifyMessage(message.data(), DWORD(message.size()), content, extra, &info)) {
            if (error) *error = GetLastError();
            EXPECT_EQ(info, nullptr);
            return nullptr;
        }
        return Info(info);
    }
    // Content: points into `data`, which must outlive it.
    static CADES_CONTENT Content(const Bytes& data, const char* digest_oid = nullptr) {
        return CADES_CONTENT{sizeof(CADES_CONTENT), data.data(), DWORD(data.size()), digest_oid};
    }

    // Digest: the provider's digest of `data` by the key's algorithm.
    static Bytes Digest(const Key& k, const Bytes& data) {
        ALG_ID alg = k.kind->alg == CALG_GR3410EL        ? CALG_GR3411
                     : k.kind->alg == CALG_GR3410_12_256 ? CALG_GR3411_2012_256
                                                         : CALG_GR3411_2012_512;
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(k.prov, alg, 0, 0, &h));
        EXPECT_TRUE(CryptHashData(h, data.data(), DWORD(data.size()), 0));
        Bytes out(64);
        DWORD size = DWORD(out.size());
        EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, out.data(), &size, 0));
        out.resize(size);
        CryptDestroyHash(h);
        return out;
    }

private:
    static DWORD Failed(const CRYPT_DATA_BLOB& blob) {
        DWORD err = GetLastError();
        // Nothing partial: the blob stays as the caller left it.
        EXPECT_EQ(blob.pbData, nullptr);
        EXPECT_EQ(blob.cbData, 0u);
        return err;
    }

    std::deque<Key> keys_;  // references to its keys stay valid as it grows
};

// ---- A small DER reader for the tests' own checks --------------------------------------------

struct Node {
    BYTE tag = 0;
    Bytes content;  // primitive
    std::vector<Node> kids;
    Bytes raw;  // the whole element as read
};

inline bool ParseNode(const Bytes& d, size_t* pos, Node* n) {
    size_t start = *pos;
    if (*pos + 2 > d.size()) return false;
    n->tag = d[(*pos)++];
    size_t len = d[(*pos)++];
    if (len & 0x80) {
        size_t k = len & 0x7f;
        if (k == 0 || k > 3 || *pos + k > d.size()) return false;
        len = 0;
        while (k--) len = len << 8 | d[(*pos)++];
    }
    if (len > d.size() - *pos) return false;
    if (n->tag & 0x20) {
        Bytes inner(d.begin() + long(*pos), d.begin() + long(*pos + len));
        size_t at = 0;
        while (at < inner.size()) {
            n->kids.emplace_back();
            if (!ParseNode(inner, &at, &n->kids.back())) return false;
        }
    } else {
        n->content.assign(d.begin() + long(*pos), d.begin() + long(*pos + len));
    }
    *pos += len;
    n->raw.assign(d.begin() + long(start), d.begin() + long(*pos));
    return true;
}

inline Node Tree(const Bytes& d) {
    Node n;
    size_t pos = 0;
    EXPECT_TRUE(ParseNode(d, &pos, &n) && pos == d.size());
    return n;
}

inline Bytes WriteNode(const Node& n) {
    Bytes body = n.content;
    if (n.tag & 0x20) {
        body.clear();
        for (const Node& k : n.kids) {
            Bytes b = WriteNode(k);
            body.insert(body.end(), b.begin(), b.end());
        }
    }
    Bytes out = {n.tag};
    if (body.size() < 0x80) {
        out.push_back(BYTE(body.size()));
    } else if (body.size() < 0x100) {
        out.insert(out.end(), {0x81, BYTE(body.size())});
    } else {
        out.insert(out.end(), {0x82, BYTE(body.size() >> 8), BYTE(body.size())});
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// OidText: the dotted text of an OBJECT IDENTIFIER node.
inline std::string OidText(const Node& oid) {
    std::string text;
    uint64_t arc = 0;
    bool first = true;
    for (BYTE b : oid.content) {
        arc = arc << 7 | (b & 0x7f);
        if (b & 0x80) continue;
        if (first) {
            text = arc < 80 ? std::to_string(arc / 40) + "." + std::to_string(arc % 40)
                            : "2." + std::to_string(arc - 80);
            first = false;
        } else {
            text += "." + std::to_string(arc);
        }
        arc = 0;
    }
    return text;
}

// The parts of ContentInfo { signedData, [0] SignedData }.
inline Node& SignedDataOf(Node& ci) { return ci.kids.at(1).kids.at(0); }
inline Node& SignersOf(Node& ci) { return SignedDataOf(ci).kids.back(); }
inline Node& SignerOf(Node& ci, size_t i) { return SignersOf(ci).kids.at(i); }
// SignedAttrs: the [0] of a SignerInfo (null without).
inline Node* SignedAttrs(Node& si) { return si.kids.at(3).tag == 0xA0 ? &si.kids[3] : nullptr; }
inline Node* UnsignedAttrs(Node& si) {
    return si.kids.back().tag == 0xA1 ? &si.kids.back() : nullptr;
}
inline std::vector<std::string> AttrOids(const Node* attrs) {
    std::vector<std::string> out;
    if (attrs)
        for (const Node& a : attrs->kids) out.push_back(OidText(a.kids.at(0)));
    return out;
}
// AttrValue: the first value of attribute `oid` (null when absent).
inline Node* AttrValue(Node* attrs, const std::string& oid) {
    if (attrs)
        for (Node& a : attrs->kids)
            if (OidText(a.kids.at(0)) == oid) return &a.kids.at(1).kids.at(0);
    return nullptr;
}

inline const std::vector<std::string> kBesAttrs = {"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.5",
                                                   "1.2.840.113549.1.9.4",
                                                   "1.2.840.113549.1.9.16.2.47"};

}  // namespace cades_test
