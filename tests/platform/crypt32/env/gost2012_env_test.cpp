// crypt32 EnvelopedData for GOST R 34.10-2012 recipients (VKO 2012 key transport, the
// CryptoPro key wrap and GOST 28147-89 content with the TC26 Z S-box), against OpenSSL with
// the GOST engine both ways: its keys go into our containers as 2012 PRIVATEKEYBLOBs; and
// OpenSSL's GOST R 34.12-2015 envelopes (KExp15, Kuznyechik / Magma CTR-ACPKM, ±OMAC) open.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "envelope_calls.h"
#include "msg_sandbox.h"
#include "test_support.h"

namespace {

using msg_test::Bytes;
using msg_test::kEncoding;

// ---- A small DER tree, to compare messages field by field and to alter one field --------------

struct Node {
    BYTE tag = 0;
    Bytes value;             // contents of a primitive element
    std::vector<Node> kids;  // elements of a constructed one, or of an OCTET STRING read as DER
    bool nested = false;     // an OCTET STRING whose contents are DER (a key transport)
};

bool ParseList(const BYTE* p, size_t n, std::vector<Node>* out);

bool ParseOne(const BYTE* p, size_t n, size_t* used, Node* node) {
    if (n < 2) return false;
    node->tag = p[0];
    size_t len = p[1], head = 2;
    if (len & 0x80) {
        const size_t k = len & 0x7f;
        if (k == 0 || k > 3 || n < 2 + k) return false;
        len = 0;
        for (size_t i = 0; i < k; ++i) len = (len << 8) | p[2 + i];
        head += k;
    }
    if (n - head < len) return false;
    const BYTE* c = p + head;
    if (node->tag & 0x20) {
        if (!ParseList(c, len, &node->kids)) return false;
    } else {
        node->value.assign(c, c + len);
        // The encryptedKey of a key transport: an OCTET STRING that holds a whole SEQUENCE.
        if (node->tag == 0x04 && len > 64 && c[0] == 0x30) {
            std::vector<Node> inner;
            if (ParseList(c, len, &inner) && inner.size() == 1) {
                node->kids = std::move(inner);
                node->nested = true;
            }
        }
    }
    *used = head + len;
    return true;
}

bool ParseList(const BYTE* p, size_t n, std::vector<Node>* out) {
    while (n > 0) {
        Node node;
        size_t used = 0;
        if (!ParseOne(p, n, &used, &node)) return false;
        out->push_back(std::move(node));
        p += used;
        n -= used;
    }
    return true;
}

Node Parse(const Bytes& der) {
    Node root;
    size_t used = 0;
    EXPECT_TRUE(ParseOne(der.data(), der.size(), &used, &root) && used == der.size());
    return root;
}

void PutLength(Bytes* out, size_t n) {
    if (n < 0x80) {
        out->push_back(BYTE(n));
        return;
    }
    Bytes be;
    for (size_t v = n; v; v >>= 8) be.insert(be.begin(), BYTE(v));
    out->push_back(BYTE(0x80 | be.size()));
    out->insert(out->end(), be.begin(), be.end());
}

Bytes Encode(const Node& node) {
    Bytes contents;
    if ((node.tag & 0x20) || node.nested) {
        for (const Node& k : node.kids) {
            Bytes e = Encode(k);
            contents.insert(contents.end(), e.begin(), e.end());
        }
    } else {
        contents = node.value;
    }
    Bytes out = {node.tag};
    PutLength(&out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Node& At(Node& root, std::initializer_list<size_t> path) {
    Node* n = &root;
    for (size_t i : path) {
        if (i >= n->kids.size()) {
            ADD_FAILURE() << "no element " << i;
            return root;
        }
        n = &n->kids[i];
    }
    return *n;
}

// Skeleton: every tag and length, and every value except those a sender picks at random
// (OCTET STRINGs: IV, wrapped key, MAC, UKM; BIT STRINGs: the ephemeral key; [0] primitive:
// the ciphertext). Two messages with one skeleton differ only in those values.
void Skeleton(const Node& n, std::string* out) {
    char head[32];
    std::snprintf(head, sizeof head, "%02x:%zu", n.tag, Encode(n).size());
    *out += head;
    if (!n.kids.empty()) {
        *out += "{";
        for (const Node& k : n.kids) Skeleton(k, out);
        *out += "}";
    } else if (n.tag != 0x04 && n.tag != 0x03 && n.tag != 0x80) {
        *out += "=";
        for (BYTE b : n.value) {
            std::snprintf(head, sizeof head, "%02x", b);
            *out += head;
        }
    }
    *out += " ";
}
std::string Skeleton(const Bytes& der) {
    std::string s;
    Skeleton(Parse(der), &s);
    return s;
}

Bytes OidDer(const std::string& hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(BYTE(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}
const Bytes kZ = OidDer("06092a8503070102050101");       // TC26 Z S-box
const Bytes kCryptoProA = OidDer("06072a850302021f01");  // CryptoPro-A S-box
const Bytes kKey2001 = OidDer("06062a8503020213");       // GOST R 34.10-2001 key
const Bytes kKey256 = OidDer("06082a85030701010101");    // 2012 256-bit key

// Paths in an EnvelopedData ContentInfo: recipient i's KeyTransRecipientInfo, its
// GostR3410-KeyTransport, the ephemeral SubjectPublicKeyInfo; the content's algorithm.
#define KTRI(i) 1, 0, 1, i
#define TRANSPORT(i) KTRI(i), 3, 0
#define EPH_SPKI(i) TRANSPORT(i), 1, 1
#define CONTENT_ALG 1, 0, 2, 1

// ---- Envelopes through the calls the control makes ---------------------------------------------

using env_test::Opened;
using env_test::OpenEnvelope;
using env_test::Pattern;

Bytes Envelope(const Bytes& data, const std::vector<const Bytes*>& certs, DWORD* err = nullptr) {
    return env_test::Envelope(data, certs, "1.2.643.2.2.20", err);
}

// ---- OpenSSL's keys in our containers ----------------------------------------------------------

struct Peer {
    std::string name;  // files dir/name.{key,pem}; container `name`
    Bytes cert;
};

struct KeySet {
    const char* algorithm;  // genpkey -algorithm
    const char* paramset;
};

constexpr KeySet kSets2012[] = {
    {"gost2012_256", "A"},   {"gost2012_256", "XA"},  {"gost2012_256", "TCA"},
    {"gost2012_256", "TCB"}, {"gost2012_256", "TCC"}, {"gost2012_256", "TCD"},
    {"gost2012_512", "A"},   {"gost2012_512", "B"},   {"gost2012_512", "C"},
};

class Gost2012EnvelopeTest : public msg_test::Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        ASSERT_TRUE(peer_.available()) << "OpenSSL with the GOST engine is needed";
        // The engine's defaults (no CRYPT_PARAMS): what it writes for 2012 keys.
        conf_ = peer_.dir() + "/default.cnf";
        morvell::test::WriteFile(conf_,
                                 "openssl_conf = openssl_def\n[openssl_def]\n"
                                 "engines = engine_section\n[engine_section]\n"
                                 "gost = gost_section\n[gost_section]\n"
                                 "engine_id = gost\ndefault_algorithms = ALL\n");
    }

    morvell::test::CommandResult Openssl(const std::vector<std::string>& args,
                                         const std::string& conf = "") {
        std::vector<std::string> argv = {"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return morvell::test::Run(argv, {{"OPENSSL_CONF", conf.empty() ? conf_ : conf}});
    }
    std::string File(const std::string& name) const { return peer_.dir() + "/" + name; }

    // MakePeer: an OpenSSL key and self-signed certificate; the key imported as container
    // `name` through a PRIVATEKEYBLOB.
    Peer MakePeer(const std::string& name, const KeySet& set, bool key_id = false) {
        Peer p{name, {}};
        const std::string key = File(name + ".key"), der = File(name + ".der");
        auto r = Openssl({"genpkey", "-algorithm", set.algorithm, "-pkeyopt",
                          std::string("paramset:") + set.paramset, "-out", key});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> req = {"req",
                                        "-new",
                                        "-x509",
                                        "-key",
                                        key,
                                        "-subj",
                                        "/CN=" + name + "/O=Morvell Test/C=RU",
                                        "-days",
                                        "365",
                                        "-outform",
                                        "DER",
                                        "-out",
                                        der};
        if (key_id) req.insert(req.end(), {"-addext", "subjectKeyIdentifier=hash"});
        r = Openssl(req);
        EXPECT_EQ(r.status, 0) << r.err;
        r = Openssl({"x509", "-inform", "DER", "-in", der, "-out", File(name + ".pem")});
        EXPECT_EQ(r.status, 0) << r.err;
        r = Openssl({"pkey", "-in", key, "-outform", "DER", "-out", File(name + ".p8")});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string cert = morvell::test::ReadFile(der);
        p.cert.assign(cert.begin(), cert.end());
        std::string p8 = morvell::test::ReadFile(File(name + ".p8"));
        ImportKey(name, Bytes(p8.begin(), p8.end()));
        SecureZeroMemory(p8.data(), p8.size());
        return p;
    }

    // ImportKey: PKCS#8 { 0, {key OID, parameters}, OCTET STRING LE(d) } as the engine writes
    // it → PRIVATEKEYBLOB of an exchange key.
    void ImportKey(const std::string& name, Bytes p8) {
        Node root = Parse(p8);
        SecureZeroMemory(p8.data(), p8.size());
        ASSERT_EQ(root.kids.size(), 3u);
        const Node& alg = root.kids[1];
        Node& d = root.kids[2];
        ASSERT_EQ(alg.kids.size(), 2u);
        const Bytes oid = Encode(alg.kids[0]);
        ALG_ID key_alg = CALG_DH_EL_SF;
        DWORD bitlen = 512;
        if (oid == kKey256) {
            key_alg = CALG_DH_GR3410_12_256_SF;
        } else if (oid != kKey2001) {
            key_alg = CALG_DH_GR3410_12_512_SF;
            bitlen = 1024;
        }
        ASSERT_EQ(d.value.size(), bitlen / 16);
        Bytes blob = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0};
        for (DWORD v : {DWORD(key_alg), DWORD(GR3410_2001_PRIVATEKEY_MAGIC), bitlen})
            for (int i = 0; i < 4; ++i) blob.push_back(BYTE(v >> (8 * i)));
        const Bytes params = Encode(alg.kids[1]);
        blob.insert(blob.end(), params.begin(), params.end());
        blob.insert(blob.end(), d.value.begin(), d.value.end());
        SecureZeroMemory(d.value.data(), d.value.size());
        HCRYPTPROV prov = 0;
        const std::u16string container(name.begin(), name.end());
        ASSERT_TRUE(CryptAcquireContextW(&prov, container.c_str(), nullptr, PROV_GOST_2001_DH,
                                         CRYPT_NEWKEYSET));
        HCRYPTKEY k = 0;
        EXPECT_TRUE(CryptImportKey(prov, blob.data(), DWORD(blob.size()), 0, 0, &k))
            << name << " " << std::hex << GetLastError();
        SecureZeroMemory(blob.data(), blob.size());
        if (k) CryptDestroyKey(k);
        CryptReleaseContext(prov, 0);
    }

    HCRYPTPROV Container(const Peer& p) {
        return Open(std::u16string(p.name.begin(), p.name.end()));
    }

    // TheirEnvelope: `openssl cms -encrypt -gost89` (or `cipher`) of data for the peers.
    Bytes TheirEnvelope(const Bytes& data, const std::vector<const Peer*>& to,
                        const std::string& cipher = "-gost89", const std::string& conf = "",
                        const std::vector<std::string>& extra = {}) {
        morvell::test::WriteFile(File("plain.bin"), std::string(data.begin(), data.end()));
        std::vector<std::string> args = {"cms",  "-encrypt",        "-binary",  cipher,
                                         "-in",  File("plain.bin"), "-outform", "DER",
                                         "-out", File("theirs.der")};
        args.insert(args.end(), extra.begin(), extra.end());
        for (const Peer* p : to) args.push_back(File(p->name + ".pem"));
        auto r = Openssl(args, conf);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string e = morvell::test::ReadFile(File("theirs.der"));
        return Bytes(e.begin(), e.end());
    }

    // TheyOpen: `openssl cms -decrypt` of our envelope as `p`; the plaintext, or "" with a
    // failure recorded.
    std::string TheyOpen(const Bytes& env, const Peer& p) {
        morvell::test::WriteFile(File("ours.der"), std::string(env.begin(), env.end()));
        const std::string out = File(p.name + ".out");
        std::remove(out.c_str());
        auto r = Openssl({"cms", "-decrypt", "-binary", "-debug_decrypt", "-inform", "DER", "-in",
                          File("ours.der"), "-recip", File(p.name + ".pem"), "-inkey",
                          File(p.name + ".key"), "-out", out});
        EXPECT_EQ(r.status, 0) << p.name << ": " << r.err;
        return morvell::test::ReadFile(out);
    }

    morvell::test::GostPeer peer_;
    std::string conf_;
};

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Every set both ways, and what we write is what OpenSSL writes, field for field: the same
// tags, lengths, identifiers and parameters (the recipient's key OID and parameters, the Z
// wrap, the ephemeral key on the recipient's set, Z for the content), only the random values
// differ.
TEST_F(Gost2012EnvelopeTest, EverySetBothWaysInOpensslsForm) {
    const Bytes data = Pattern(1000);
    for (const KeySet& set : kSets2012) {
        const std::string label = std::string(set.algorithm) + "/" + set.paramset;
        Peer p = MakePeer(std::string("p") + set.algorithm[9] + set.paramset, set);
        ASSERT_FALSE(p.cert.empty()) << label;
        const Bytes ours = Envelope(data, {&p.cert});
        ASSERT_FALSE(ours.empty()) << label;
        EXPECT_EQ(TheyOpen(ours, p), Str(data)) << label;

        const Bytes theirs = TheirEnvelope(data, {&p});
        ASSERT_FALSE(theirs.empty()) << label;
        EXPECT_EQ(Skeleton(ours), Skeleton(theirs)) << label;
        Node n = Parse(ours);
        EXPECT_EQ(Encode(At(n, {TRANSPORT(0), 1, 0})), kZ) << label;
        EXPECT_EQ(Encode(At(n, {CONTENT_ALG, 1, 1})), kZ) << label;

        Opened o = OpenEnvelope(theirs, Container(p));
        ASSERT_TRUE(o.ok) << label << " " << std::hex << o.error;
        EXPECT_EQ(o.data, data) << label;
        o = OpenEnvelope(ours, Container(p));
        EXPECT_TRUE(o.ok && o.data == data) << label << " " << std::hex << o.error;
    }
}

// Sizes across the 1024-byte key meshing, on a 256-bit and a 512-bit key, both ways; and
// OpenSSL's envelope with CryptoPro-A content (its CRYPT_PARAMS) opens too.
TEST_F(Gost2012EnvelopeTest, SizesBothWaysAndEitherContentSbox) {
    Peer small = MakePeer("s256", {"gost2012_256", "TCA"});
    Peer large = MakePeer("s512", {"gost2012_512", "A"});
    for (const Peer* p : {&small, &large}) {
        for (size_t size : {size_t(0), size_t(1), size_t(1000), size_t(500000)}) {
            const Bytes data = Pattern(size);
            const Bytes ours = Envelope(data, {&p->cert});
            ASSERT_FALSE(ours.empty()) << p->name << " " << size;
            EXPECT_TRUE(TheyOpen(ours, *p) == Str(data)) << p->name << " " << size;
            Opened o = OpenEnvelope(TheirEnvelope(data, {p}), Container(*p));
            EXPECT_TRUE(o.ok && o.data == data) << p->name << " " << size << std::hex << o.error;
        }
    }
    const std::string crypto_pro = File("cryptopro.cnf");
    morvell::test::WriteFile(
        crypto_pro,
        morvell::test::ReadFile(conf_) + "CRYPT_PARAMS = id-Gost28147-89-CryptoPro-A-ParamSet\n");
    const Bytes data = Pattern(3000);
    const Bytes theirs = TheirEnvelope(data, {&large}, "-gost89", crypto_pro);
    Node n = Parse(theirs);
    EXPECT_EQ(Encode(At(n, {CONTENT_ALG, 1, 1})), kCryptoProA);
    EXPECT_EQ(Encode(At(n, {TRANSPORT(0), 1, 0})), kZ);
    Opened o = OpenEnvelope(theirs, Container(large));
    EXPECT_TRUE(o.ok && o.data == data) << std::hex << o.error;
}

// One 2001 and one 2012 recipient: each opens ours and OpenSSL's. In ours the 2001 entry is
// as a 2001-only envelope writes it (its key OID, CryptoPro-A wrap), the content is Z.
TEST_F(Gost2012EnvelopeTest, MixedRecipientsBothOpenBothWays) {
    Peer old_key = MakePeer("m2001", {"gost2001", "XA"});
    Peer new_key = MakePeer("m2012", {"gost2012_512", "B"});
    const Bytes data = Pattern(5000);
    const Bytes ours = Envelope(data, {&old_key.cert, &new_key.cert});
    ASSERT_FALSE(ours.empty());
    Node n = Parse(ours);
    EXPECT_EQ(Encode(At(n, {KTRI(0), 2, 0})), kKey2001);
    EXPECT_EQ(Encode(At(n, {TRANSPORT(0), 1, 0})), kCryptoProA);
    EXPECT_EQ(Encode(At(n, {EPH_SPKI(0), 0, 0})), kKey2001);
    EXPECT_EQ(Encode(At(n, {TRANSPORT(1), 1, 0})), kZ);
    EXPECT_EQ(Encode(At(n, {CONTENT_ALG, 1, 1})), kZ);
    const Bytes theirs = TheirEnvelope(data, {&old_key, &new_key});
    EXPECT_EQ(Skeleton(ours), Skeleton(theirs));
    for (DWORD i = 0; i < 2; ++i) {
        const Peer& p = i == 0 ? old_key : new_key;
        EXPECT_EQ(TheyOpen(ours, p), Str(data)) << p.name;
        for (const Bytes* env : {&ours, &theirs}) {
            Opened o = OpenEnvelope(*env, Container(p), i);
            EXPECT_TRUE(o.ok && o.data == data) << p.name << " " << std::hex << o.error;
        }
    }
    // Each key opens only its own entry: the other's is another kind of key.
    EXPECT_FALSE(OpenEnvelope(ours, Container(old_key), 1).ok);
    EXPECT_FALSE(OpenEnvelope(ours, Container(new_key), 0).ok);
}

// A recipient named by its key identifier (openssl cms -keyid) is found in MY by the
// identifier the message gives, as the control looks it up, and opens.
TEST_F(Gost2012EnvelopeTest, RecipientNamedByKeyIdIsFoundAndOpens) {
    Peer p = MakePeer("kid", {"gost2012_256", "TCB"}, true);
    const Bytes data = Pattern(700);
    morvell::test::WriteFile(File("plain.bin"), Str(data));
    auto r = Openssl({"cms", "-encrypt", "-binary", "-gost89", "-keyid", "-in", File("plain.bin"),
                      "-outform", "DER", "-out", File("keyid.der"), File("kid.pem")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string e = morvell::test::ReadFile(File("keyid.der"));
    const Bytes env(e.begin(), e.end());
    Node n = Parse(env);
    ASSERT_EQ(At(n, {KTRI(0), 1}).tag, 0x80) << "rid subjectKeyIdentifier";

    msg_test::Signer s{u"kid", AT_KEYEXCHANGE, p.cert};
    Install(s);
    HCRYPTMSG msg = msg_test::Decode(env);
    ASSERT_NE(msg, nullptr);
    Bytes id = msg_test::Param(msg, CMSG_RECIPIENT_INFO_PARAM, 0);
    ASSERT_FALSE(id.empty());
    HCERTSTORE my =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    PCCERT_CONTEXT found =
        CertGetSubjectCertificateFromStore(my, kEncoding, reinterpret_cast<PCERT_INFO>(id.data()));
    ASSERT_NE(found, nullptr) << std::hex << GetLastError();
    EXPECT_EQ(Bytes(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded), p.cert);
    CertFreeCertificateContext(found);
    CertCloseStore(my, 0);
    CryptMsgClose(msg);
    Opened o = OpenEnvelope(env, Container(p));
    EXPECT_TRUE(o.ok && o.data == data) << std::hex << o.error;
}

// Altered key transports of an OpenSSL envelope for a TC26-256-A key: each fails with its
// error, and nothing is presented.
TEST_F(Gost2012EnvelopeTest, AlteredKeyTransportsFailWithTheirErrors) {
    Peer p = MakePeer("bad", {"gost2012_256", "TCA"});
    Peer other_curve = MakePeer("other", {"gost2012_256", "TCB"});
    Peer wider = MakePeer("wider", {"gost2012_512", "A"});
    const Bytes data = Pattern(100);
    const Bytes good = TheirEnvelope(data, {&p});
    // Valid ephemeral keys of other envelopes: on another 256-bit curve, and a 512-bit one.
    Node other_env = Parse(TheirEnvelope(data, {&other_curve}));
    Node wider_env = Parse(TheirEnvelope(data, {&wider}));
    const Node other_spki = At(other_env, {EPH_SPKI(0)});
    const Node wider_spki = At(wider_env, {EPH_SPKI(0)});

    struct Case {
        const char* what;
        void (*alter)(Node& env, const Node& other, const Node& wider);
        DWORD error;
    };
    const Case cases[] = {
        {"transport parameters missing",
         [](Node& n, const Node&, const Node&) { At(n, {TRANSPORT(0)}).kids.pop_back(); },
         DWORD(CRYPT_E_ASN1_CORRUPT)},
        {"key transport cut short",
         [](Node& n, const Node&, const Node&) {
             Node& ek = At(n, {KTRI(0), 3});
             Bytes enc = Encode(ek.kids[0]);
             ek.nested = false;
             ek.kids.clear();
             ek.value.assign(enc.begin(), enc.end() - 9);
         },
         DWORD(CRYPT_E_ASN1_CORRUPT)},
        {"3-byte MAC",
         [](Node& n, const Node&, const Node&) {
             At(n, {TRANSPORT(0), 0, 1}).value.pop_back();
         },
         DWORD(CRYPT_E_ASN1_CORRUPT)},
        {"7-byte UKM",
         [](Node& n, const Node&, const Node&) {
             At(n, {TRANSPORT(0), 1, 2}).value.pop_back();
         },
         DWORD(CRYPT_E_ASN1_CORRUPT)},
        {"wrapped key altered",
         [](Node& n, const Node&, const Node&) {
             At(n, {TRANSPORT(0), 0, 0}).value[5] ^= 1;
         },
         DWORD(NTE_BAD_SIGNATURE)},
        {"MAC altered",
         [](Node& n, const Node&, const Node&) {
             At(n, {TRANSPORT(0), 0, 1}).value[0] ^= 1;
         },
         DWORD(NTE_BAD_SIGNATURE)},
        {"UKM altered",
         [](Node& n, const Node&, const Node&) {
             At(n, {TRANSPORT(0), 1, 2}).value[7] ^= 1;
         },
         DWORD(NTE_BAD_SIGNATURE)},
        {"ephemeral key off the curve",
         [](Node& n, const Node&, const Node&) {
             At(n, {EPH_SPKI(0), 1}).value[40] ^= 1;
         },
         DWORD(NTE_BAD_PUBLIC_KEY)},
        {"ephemeral key on another curve",
         [](Node& n, const Node& other, const Node&) { At(n, {EPH_SPKI(0)}) = other; },
         DWORD(NTE_BAD_PUBLIC_KEY)},
        {"512-bit ephemeral key for a 256-bit recipient",
         [](Node& n, const Node&, const Node& wide) { At(n, {EPH_SPKI(0)}) = wide; },
         DWORD(NTE_BAD_PUBLIC_KEY)},
        {"ephemeral key labelled 2001",
         [](Node& n, const Node&, const Node&) {
             At(n, {EPH_SPKI(0), 0, 0}).value = Bytes(kKey2001.begin() + 2, kKey2001.end());
         },
         DWORD(NTE_BAD_PUBLIC_KEY)},
        {"ephemeral key of 63 bytes",
         [](Node& n, const Node&, const Node&) {
             Bytes& bits = At(n, {EPH_SPKI(0), 1}).value;  // 00 04 40 key
             bits[2] = 0x3f;
             bits.pop_back();
         },
         DWORD(CRYPT_E_ASN1_CORRUPT)},
        {"ephemeral key of an unknown algorithm",
         [](Node& n, const Node&, const Node&) {
             At(n, {EPH_SPKI(0), 0, 0}).value.back() ^= 0x40;
         },
         DWORD(CRYPT_E_UNKNOWN_ALGO)},
        {"recipient key algorithm unknown",
         [](Node& n, const Node&, const Node&) {
             At(n, {KTRI(0), 2, 0}).value.back() ^= 0x40;
         },
         DWORD(CRYPT_E_UNKNOWN_ALGO)},
    };
    HCRYPTPROV key = Container(p);
    ASSERT_TRUE(OpenEnvelope(good, key).ok);
    for (const Case& c : cases) {
        Node n = Parse(good);
        c.alter(n, other_spki, wider_spki);
        Opened o = OpenEnvelope(Encode(n), key);
        EXPECT_FALSE(o.ok) << c.what;
        EXPECT_EQ(o.error, c.error) << c.what << ": " << std::hex << o.error;
    }
}

// Every byte flipped in turn: a change in the key transport never decrypts; only the content
// part (IV, parameters, ciphertext) may give other bytes.
TEST_F(Gost2012EnvelopeTest, FlippedBytesNeverCrashAndTheTransportIsAuthenticated) {
    Peer p = MakePeer("flip", {"gost2012_512", "C"});
    const Bytes data = Pattern(16);
    const Bytes env = Envelope(data, {&p.cert});
    ASSERT_FALSE(env.empty());
    Node n = Parse(env);
    const size_t content_part = Encode(At(n, {1, 0, 2})).size();
    HCRYPTPROV key = Container(p);
    for (size_t at = 0; at < env.size(); ++at) {
        Bytes bad = env;
        bad[at] ^= 0x10;
        Opened o = OpenEnvelope(bad, key);
        if (!o.ok || o.data == data) continue;
        EXPECT_GE(at, env.size() - content_part) << "altered data presented from byte " << at;
    }
}

// ---- GOST R 34.12-2015 envelopes: KExp15 key transport, CTR-ACPKM content ----------------------

struct Kexp15Form {
    const char* option;  // openssl cms -encrypt
    const char* content_oid;
    const char* kexp_oid_der;
    bool omac;
};
const Kexp15Form kKexp15Forms[] = {
    {"-kuznyechik-ctr-acpkm", "1.2.643.7.1.1.5.2.1", "06092a8503070101070201", false},
    {"-kuznyechik-ctr-acpkm-omac", "1.2.643.7.1.1.5.2.2", "06092a8503070101070201", true},
    {"-magma-ctr-acpkm", "1.2.643.7.1.1.5.1.1", "06092a8503070101070101", false},
    {"-magma-ctr-acpkm-omac", "1.2.643.7.1.1.5.1.2", "06092a8503070101070101", true},
};

// Paths in a KExp15 envelope: the transport's psexp, ephemeral key and ukm; the content's ukm,
// ciphertext and unprotected attributes.
#define KEXP15(i) KTRI(0), 3, 0, i
#define CONTENT_UKM CONTENT_ALG, 1, 0
#define CIPHERTEXT 1, 0, 2, 2
#define ATTRS 1, 0, 3

// Every form on CryptoPro-A and TC26-256-A and on TC26-512-A opens byte for byte: empty, 1 byte,
// 1000, and 300,000 (past a Kuznyechik section of 256 KiB and many Magma ones of 8 KiB),
// DER and streamed BER. The recipient and content algorithm read as the message names them.
TEST_F(Gost2012EnvelopeTest, OpensslsKexp15EnvelopesOpenByteForByte) {
    const Peer peers[] = {MakePeer("k15a", {"gost2012_256", "A"}),
                          MakePeer("k15t", {"gost2012_256", "TCA"}),
                          MakePeer("k15w", {"gost2012_512", "A"})};
    for (const Kexp15Form& f : kKexp15Forms) {
        for (const Peer& who : peers) {
            for (size_t size : {size_t(0), size_t(1), size_t(1000), size_t(300000)}) {
                const std::string label =
                    std::string(f.option) + " " + who.name + " " + std::to_string(size);
                const Bytes data = Pattern(size);
                const Bytes env = TheirEnvelope(data, {&who}, f.option);
                ASSERT_FALSE(env.empty()) << label;
                Opened o = OpenEnvelope(env, Container(who));
                ASSERT_TRUE(o.ok) << label << " " << std::hex << o.error;
                EXPECT_TRUE(o.data == data) << label;
            }
            const std::string label = std::string(f.option) + " " + who.name;
            const Bytes data = Pattern(20000);
            const Bytes env = TheirEnvelope(data, {&who}, f.option, "", {"-stream"});
            ASSERT_GT(env.size(), 2u) << label;
            EXPECT_EQ(env[1], 0x80) << label << ": streamed, indefinite lengths";
            Opened o = OpenEnvelope(env, Container(who));
            EXPECT_TRUE(o.ok && o.data == data) << label << " streamed " << std::hex << o.error;

            const Bytes der = TheirEnvelope(data, {&who}, f.option);
            HCRYPTMSG msg = msg_test::Decode(der);
            ASSERT_NE(msg, nullptr) << label;
            Bytes id = msg_test::Param(msg, CMSG_RECIPIENT_INFO_PARAM, 0);
            PCCERT_CONTEXT cert =
                CertCreateCertificateContext(kEncoding, who.cert.data(), DWORD(who.cert.size()));
            ASSERT_FALSE(id.empty()) << label;
            EXPECT_TRUE(CertCompareCertificate(kEncoding, reinterpret_cast<PCERT_INFO>(id.data()),
                                               cert->pCertInfo))
                << label;
            CertFreeCertificateContext(cert);
            Bytes alg = msg_test::Param(msg, CMSG_ENVELOPE_ALGORITHM_PARAM, 0);
            ASSERT_FALSE(alg.empty()) << label;
            EXPECT_STREQ(reinterpret_cast<CRYPT_ALGORITHM_IDENTIFIER*>(alg.data())->pszObjId,
                         f.content_oid)
                << label;
            CryptMsgClose(msg);
            Node n = Parse(der);
            EXPECT_EQ(Encode(At(n, {KTRI(0), 2, 0})), OidDer(f.kexp_oid_der)) << label;
        }
    }
}

// Damaged KExp15 envelopes of a TC26-256-A recipient, each form the case applies to: every
// one fails with its error and presents nothing — above all, content whose MAC does not hold,
// or that has none, is not given out.
TEST_F(Gost2012EnvelopeTest, DamagedKexp15EnvelopesFailWithTheirErrors) {
    Peer p = MakePeer("d15", {"gost2012_256", "TCA"});
    Peer wider = MakePeer("d15w", {"gost2012_512", "A"});
    const Bytes data = Pattern(1000);
    Bytes good[4];
    for (int i = 0; i < 4; ++i) good[i] = TheirEnvelope(data, {&p}, kKexp15Forms[i].option);
    enum : unsigned { kAll = 0xf, kOmac = 0xa, kMagma = 0xc };
    struct Case {
        const char* what;
        unsigned forms;  // bit i: kKexp15Forms[i]
        void (*alter)(Node& env);
        DWORD error;
    };
    const Case cases[] = {
        {"psexp altered", kAll, [](Node& n) { At(n, {KEXP15(0)}).value[7] ^= 1; },
         DWORD(NTE_BAD_SIGNATURE)},
        {"psexp's MAC altered", kAll, [](Node& n) { At(n, {KEXP15(0)}).value.back() ^= 1; },
         DWORD(NTE_BAD_SIGNATURE)},
        {"psexp a byte short", kAll, [](Node& n) { At(n, {KEXP15(0)}).value.pop_back(); },
         DWORD(CRYPT_E_ASN1_CORRUPT)},
        {"transport ukm altered", kAll, [](Node& n) { At(n, {KEXP15(2)}).value[3] ^= 1; },
         DWORD(NTE_BAD_SIGNATURE)},
        {"transport ukm of 31 bytes", kAll, [](Node& n) { At(n, {KEXP15(2)}).value.pop_back(); },
         DWORD(CRYPT_E_ASN1_CORRUPT)},
        {"transport ukm missing", kAll,
         [](Node& n) {
             At(n, {KTRI(0), 3, 0}).kids.pop_back();
         },
         DWORD(CRYPT_E_ASN1_CORRUPT)},
        {"content ukm a byte short", kAll, [](Node& n) { At(n, {CONTENT_UKM}).value.pop_back(); },
         DWORD(CRYPT_E_ASN1_CORRUPT)},
        {"ephemeral key off the curve", kAll,
         [](Node& n) {
             At(n, {KEXP15(1), 1}).value[40] ^= 1;
         },
         DWORD(NTE_BAD_PUBLIC_KEY)},
        {"agreement named for 512-bit keys", kAll,
         [](Node& n) {
             At(n, {KTRI(0), 2, 1, 0}).value.back() ^= 3;
         },
         DWORD(CRYPT_E_UNKNOWN_ALGO)},
        {"Magma's key for Kuznyechik content", kMagma,
         [](Node& n) {
             Bytes& oid = At(n, {CONTENT_ALG, 0}).value;
             oid[oid.size() - 2] = 2;
             At(n, {CONTENT_UKM}).value.resize(16);
         },
         DWORD(CRYPT_E_UNKNOWN_ALGO)},
        {"ciphertext altered", kOmac, [](Node& n) { At(n, {CIPHERTEXT}).value[500] ^= 1; },
         DWORD(CRYPT_E_HASH_VALUE)},
        {"MAC altered", kOmac,
         [](Node& n) {
             At(n, {ATTRS, 0, 1, 0}).value[3] ^= 0x80;
         },
         DWORD(CRYPT_E_HASH_VALUE)},
        {"MAC missing", kOmac,
         [](Node& n) {
             At(n, {1, 0}).kids.pop_back();
         },
         DWORD(CRYPT_E_ATTRIBUTES_MISSING)},
        {"MAC under another attribute type", kOmac,
         [](Node& n) {
             At(n, {ATTRS, 0, 0}).value.back() ^= 3;
         },
         DWORD(CRYPT_E_ATTRIBUTES_MISSING)},
        {"MAC a byte short", kOmac,
         [](Node& n) {
             At(n, {ATTRS, 0, 1, 0}).value.pop_back();
         },
         DWORD(CRYPT_E_ASN1_CORRUPT)},
        {"MAC given twice", kOmac,
         [](Node& n) {
             Node& attrs = At(n, {ATTRS});
             attrs.kids.push_back(attrs.kids[0]);
         },
         DWORD(CRYPT_E_ASN1_CORRUPT)},
    };
    HCRYPTPROV key = Container(p);
    for (int i = 0; i < 4; ++i) {
        Opened o = OpenEnvelope(good[i], key);
        ASSERT_TRUE(o.ok && o.data == data) << kKexp15Forms[i].option << std::hex << o.error;
        // Another recipient's key: a 512-bit one for this 256-bit transport.
        o = OpenEnvelope(good[i], Container(wider));
        EXPECT_FALSE(o.ok) << kKexp15Forms[i].option;
    }
    for (const Case& c : cases) {
        for (int i = 0; i < 4; ++i) {
            if (!(c.forms & (1u << i))) continue;
            Node n = Parse(good[i]);
            c.alter(n);
            Opened o = OpenEnvelope(Encode(n), key);
            EXPECT_FALSE(o.ok) << c.what << " " << kKexp15Forms[i].option;
            EXPECT_EQ(o.error, c.error)
                << c.what << " " << kKexp15Forms[i].option << ": " << std::hex << o.error;
        }
    }
    // An -omac envelope relabelled as the form without a MAC, its MAC dropped: the content key
    // is then used as it is, not through the KDF, so the content does not come out.
    for (int i : {1, 3}) {
        Node n = Parse(good[i]);
        At(n, {CONTENT_ALG, 0}).value.back() = 1;
        At(n, {1, 0}).kids.pop_back();
        Opened o = OpenEnvelope(Encode(n), key);
        EXPECT_FALSE(o.ok && o.data == data) << kKexp15Forms[i].option;
        EXPECT_TRUE(o.ok) << kKexp15Forms[i].option << std::hex << o.error;
    }
}

}  // namespace
