// GOST R 34.10-2012 keys and Streebog through the provider, against OpenSSL with the GOST engine
// on every parameter set: its keys and signatures here, ours there, its private keys in our
// containers, and the digests byte for byte.
#include "openssl_peer.h"

namespace provider_test {
namespace {

struct Set {
    const char* algorithm;  // OpenSSL's
    const char* name;       // its paramset option
    const char* oid;
    size_t size;         // bytes of d and of each coordinate
    const char* params;  // GostR3410-2012-PublicKeyParameters as RFC 9215 writes them
};

const Set kSets[] = {
    {"gost2012_256", "A", "1.2.643.2.2.35.1", 32, "301306072a85030202230106082a85030701010202"},
    {"gost2012_256", "XA", "1.2.643.2.2.36.0", 32, "301306072a85030202240006082a85030701010202"},
    {"gost2012_256", "TCA", "1.2.643.7.1.2.1.1.1", 32, "300b06092a8503070102010101"},
    {"gost2012_256", "TCB", "1.2.643.7.1.2.1.1.2", 32, "300b06092a8503070102010102"},
    {"gost2012_256", "TCC", "1.2.643.7.1.2.1.1.3", 32, "300b06092a8503070102010103"},
    {"gost2012_256", "TCD", "1.2.643.7.1.2.1.1.4", 32, "300b06092a8503070102010104"},
    {"gost2012_512", "A", "1.2.643.7.1.2.1.2.1", 64,
     "301506092a850307010201020106082a85030701010203"},
    {"gost2012_512", "B", "1.2.643.7.1.2.1.2.2", 64,
     "301506092a850307010201020206082a85030701010203"},
    {"gost2012_512", "C", "1.2.643.7.1.2.1.2.3", 64, "300b06092a8503070102010203"},
};

ALG_ID SignatureAlg(const Set& set) {
    return set.size == 64 ? CALG_GR3410_12_512 : CALG_GR3410_12_256;
}
ALG_ID HashAlg(const Set& set) {
    return set.size == 64 ? CALG_GR3411_2012_512 : CALG_GR3411_2012_256;
}
const char* Md(const Set& set) { return set.size == 64 ? "md_gost12_512" : "md_gost12_256"; }
const char* KeyOid(const Set& set) {
    return set.size == 64 ? "06082a85030701010102" : "06082a85030701010101";
}

// Tlv: the element at p[*pos] — its tag, and its content as [*start, *start + *length).
bool Tlv(const std::vector<BYTE>& p, size_t* pos, BYTE* tag, size_t* start, size_t* length) {
    if (*pos + 2 > p.size()) return false;
    *tag = p[*pos];
    size_t n = p[*pos + 1], at = *pos + 2;
    if (n & 0x80) {
        size_t count = n & 0x7f;
        if (count == 0 || count > 2 || at + count > p.size()) return false;
        n = 0;
        for (size_t i = 0; i < count; ++i) n = (n << 8) | p[at + i];
        at += count;
    }
    if (at + n > p.size()) return false;
    *start = at;
    *length = n;
    *pos = at + n;
    return true;
}

std::vector<BYTE> Slice(const std::vector<BYTE>& p, size_t start, size_t length) {
    return std::vector<BYTE>(p.begin() + long(start), p.begin() + long(start + length));
}

// SpkiParts: the parameters element and the key bytes of a 2012 SubjectPublicKeyInfo.
bool SpkiParts(const std::vector<BYTE>& spki, const Set& set, std::vector<BYTE>* params,
               std::vector<BYTE>* key) {
    size_t pos = 0, s, n;
    BYTE tag;
    if (!Tlv(spki, &pos, &tag, &s, &n) || tag != 0x30) return false;
    pos = s;
    size_t alg_end;
    if (!Tlv(spki, &pos, &tag, &s, &n) || tag != 0x30) return false;
    alg_end = pos;
    pos = s;
    size_t oid_at = pos;
    if (!Tlv(spki, &pos, &tag, &s, &n) || tag != 0x06) return false;
    if (ToHex(Slice(spki, oid_at, pos - oid_at)) != KeyOid(set)) return false;
    *params = Slice(spki, pos, alg_end - pos);
    pos = alg_end;
    if (!Tlv(spki, &pos, &tag, &s, &n) || tag != 0x03 || spki[s] != 0) return false;
    pos = s + 1;
    if (!Tlv(spki, &pos, &tag, &s, &n) || tag != 0x04 || n != 2 * set.size) return false;
    *key = Slice(spki, s, n);
    return true;
}

// Spki: the SubjectPublicKeyInfo for a key's parameters and LE(x) ‖ LE(y).
std::vector<BYTE> Spki(const Set& set, const std::vector<BYTE>& params,
                       const std::vector<BYTE>& key) {
    auto element = [](BYTE tag, const std::vector<BYTE>& content) {
        std::vector<BYTE> out = {tag};
        if (content.size() >= 0x80) out.push_back(0x81);
        out.push_back(BYTE(content.size()));
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    std::vector<BYTE> alg = Hex(KeyOid(set));
    alg.insert(alg.end(), params.begin(), params.end());
    std::vector<BYTE> bits = {0};
    std::vector<BYTE> octets = element(0x04, key);
    bits.insert(bits.end(), octets.begin(), octets.end());
    std::vector<BYTE> body = element(0x30, alg);
    std::vector<BYTE> b = element(0x03, bits);
    body.insert(body.end(), b.begin(), b.end());
    return element(0x30, body);
}

std::vector<BYTE> Blob(BYTE type, ALG_ID alg, DWORD magic, const Set& set,
                       const std::vector<BYTE>& params, const std::vector<BYTE>& key) {
    std::vector<BYTE> blob = {type, CUR_BLOB_VERSION, 0, 0};
    for (DWORD v : {DWORD(alg), magic, DWORD(16 * set.size)})
        for (int i = 0; i < 4; ++i) blob.push_back(BYTE(v >> (8 * i)));
    blob.insert(blob.end(), params.begin(), params.end());
    blob.insert(blob.end(), key.begin(), key.end());
    return blob;
}

std::vector<BYTE> ExportPublic(HCRYPTKEY key) {
    DWORD size = 0;
    EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size));
    std::vector<BYTE> blob(size);
    EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size));
    blob.resize(size);
    return blob;
}

class Gost2012 : public OpenSslPeer {
protected:
    // KeyParam: a content key's KP_CMS_MAC.
    std::vector<BYTE> KeyParam(HCRYPTKEY key) {
        DWORD size = 0;
        if (!CryptGetKeyParam(key, KP_CMS_MAC, nullptr, &size, 0)) return {};
        std::vector<BYTE> out(size);
        if (!CryptGetKeyParam(key, KP_CMS_MAC, out.data(), &size, 0)) return {};
        return out;
    }
    // Hash: a Streebog hash of `data` in `prov` (its handle, to sign or verify with).
    HCRYPTHASH Hash(HCRYPTPROV prov, ALG_ID alg, const std::vector<BYTE>& data) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, &h));
        EXPECT_TRUE(CryptHashData(h, data.data(), DWORD(data.size()), 0));
        return h;
    }
    DWORD VerifyData(const Set& set, const std::vector<BYTE>& data, const std::vector<BYTE>& sig,
                     HCRYPTKEY key, ALG_ID alg = 0) {
        HCRYPTHASH h = Hash(verify_, alg ? alg : HashAlg(set), data);
        BOOL ok = CryptVerifySignatureW(h, sig.data(), DWORD(sig.size()), key, nullptr, 0);
        DWORD error = ok ? 0 : GetLastError();
        CryptDestroyHash(h);
        return error;
    }
    // SignData: our signature of `data` by the container key `spec`, in the wire form s ‖ r.
    std::vector<BYTE> SignData(HCRYPTPROV prov, DWORD spec, const Set& set,
                               const std::vector<BYTE>& data) {
        HCRYPTHASH h = Hash(prov, HashAlg(set), data);
        DWORD size = 0;
        EXPECT_TRUE(CryptSignHashW(h, spec, nullptr, 0, nullptr, &size));
        EXPECT_EQ(size, 2 * set.size);
        std::vector<BYTE> sig(size);
        EXPECT_TRUE(CryptSignHashW(h, spec, nullptr, 0, sig.data(), &size))
            << std::hex << GetLastError();
        CryptDestroyHash(h);
        return Reversed(sig);
    }
    // GenKey: OpenSSL's new key on `set` in the profile's file `out`; the exit status.
    int GenKey(const Set& set, const std::string& out) {
        return OpenSsl(std::string("genpkey -algorithm ") + set.algorithm +
                       " -pkeyopt paramset:" + set.name + " -out " + out);
    }
    bool OpensslVerifies(const Set& set, const std::vector<BYTE>& data,
                         const std::vector<BYTE>& wire) {
        WriteFile("data.bin", data);
        WriteFile("sig.bin", wire);
        if (OpenSsl(std::string("dgst -") + Md(set) +
                    " -verify ours.pem -signature sig.bin data.bin") != 0)
            return false;
        std::vector<BYTE> out = ReadFile("out.txt");
        return std::string(out.begin(), out.end()).find("Verified OK") != std::string::npos;
    }
};

TEST_F(Gost2012, OpensslKeysAndSignaturesVerifyHereOnEverySet) {
    for (const Set& set : kSets) {
        SCOPED_TRACE(std::string(set.algorithm) + " " + set.name);
        ASSERT_EQ(GenKey(set, "key.pem"), 0);
        ASSERT_EQ(OpenSsl("pkey -in key.pem -pubout -outform DER -out pub.der"), 0);
        std::vector<BYTE> params, key_bytes;
        ASSERT_TRUE(SpkiParts(ReadFile("pub.der"), set, &params, &key_bytes));
        EXPECT_EQ(ToHex(params), set.params);  // what RFC 9215 gives, as OpenSSL writes it
        std::vector<BYTE> blob = Blob(PUBLICKEYBLOB, SignatureAlg(set), GR3410_2001_PUBLICKEY_MAGIC,
                                      set, params, key_bytes);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptImportKey(verify_, blob.data(), DWORD(blob.size()), 0, 0, &key))
            << std::hex << GetLastError();
        EXPECT_EQ(ExportPublic(key), blob);
        DWORD bits = 0, size = sizeof bits;
        ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0));
        EXPECT_EQ(bits, 16 * set.size);

        for (size_t n : {size_t(1), size_t(64), size_t(3000)}) {
            std::vector<BYTE> data = Random(DWORD(n));
            WriteFile("data.bin", data);
            ASSERT_EQ(
                OpenSsl(std::string("dgst -") + Md(set) + " -sign key.pem -out sig.bin data.bin"),
                0);
            std::vector<BYTE> ours = Reversed(ReadFile("sig.bin"));
            ASSERT_EQ(ours.size(), 2 * set.size);
            EXPECT_EQ(VerifyData(set, data, ours, key), 0u) << n;
            // The other Streebog does not fit the key; a flipped bit does not verify.
            EXPECT_EQ(VerifyData(set, data, ours, key,
                                 set.size == 64 ? CALG_GR3411_2012_256 : CALG_GR3411_2012_512),
                      DWORD(NTE_BAD_ALGID));
            EXPECT_EQ(VerifyData(set, data, ours, key, CALG_GR3411), DWORD(NTE_BAD_ALGID));
            ours[set.size / 2] ^= 0x04;
            EXPECT_EQ(VerifyData(set, data, ours, key), DWORD(NTE_BAD_SIGNATURE));
        }
        CryptDestroyKey(key);
    }
}

TEST_F(Gost2012, OurKeysOnEverySetSignWhatOpensslVerifies) {
    int index = 0;
    for (const Set& set : kSets) {
        SCOPED_TRACE(std::string(set.algorithm) + " " + set.name);
        std::u16string name = u"k" + std::u16string(1, char16_t(u'a' + index++));
        HCRYPTPROV prov = Acquire(name.c_str(), CRYPT_NEWKEYSET);
        ASSERT_NE(prov, 0u);
        ASSERT_TRUE(
            CryptSetProvParam(prov, PP_KEY_PARAMSET, reinterpret_cast<const BYTE*>(set.oid), 0));
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGenKey(prov, SignatureAlg(set), 0, &key)) << std::hex << GetLastError();
        std::vector<BYTE> blob = ExportPublic(key);
        const std::vector<BYTE> params = Hex(set.params);
        ASSERT_EQ(blob.size(), 16 + params.size() + 2 * set.size);
        EXPECT_EQ(ToHex(std::vector<BYTE>(blob.begin(), blob.begin() + 16 + long(params.size()))),
                  ToHex(Blob(PUBLICKEYBLOB, SignatureAlg(set), GR3410_2001_PUBLICKEY_MAGIC, set,
                             params, {})));
        char oid[64] = {};
        DWORD size = sizeof oid;
        ASSERT_TRUE(CryptGetKeyParam(key, KP_DHOID, reinterpret_cast<BYTE*>(oid), &size, 0));
        EXPECT_STREQ(oid, set.oid);
        CryptDestroyKey(key);
        WriteFile("ours.der",
                  Spki(set, params,
                       std::vector<BYTE>(blob.begin() + 16 + long(params.size()), blob.end())));
        ASSERT_EQ(OpenSsl("pkey -pubin -inform DER -in ours.der -out ours.pem"), 0);

        std::vector<BYTE> data = Random(777);
        std::vector<BYTE> wire = SignData(prov, AT_SIGNATURE, set, data);
        EXPECT_TRUE(OpensslVerifies(set, data, wire));
        data[0] ^= 1;
        EXPECT_FALSE(OpensslVerifies(set, data, wire));
        CryptReleaseContext(prov, 0);
    }
}

// PKCS#8 of OpenSSL's GOST keys: SEQUENCE { INTEGER 0, AlgorithmIdentifier, OCTET STRING { the key
// as an OCTET STRING of LE(d), or an INTEGER } }. Sets LE(d) and the parameters.
bool PrivateKeyOf(const std::vector<BYTE>& pkcs8, std::vector<BYTE>* params,
                  std::vector<BYTE>* d_le) {
    size_t pos = 0, s, n;
    BYTE tag;
    if (!Tlv(pkcs8, &pos, &tag, &s, &n) || tag != 0x30) return false;
    pos = s;
    if (!Tlv(pkcs8, &pos, &tag, &s, &n) || tag != 0x02) return false;
    if (!Tlv(pkcs8, &pos, &tag, &s, &n) || tag != 0x30) return false;
    size_t alg_end = pos;
    pos = s;
    if (!Tlv(pkcs8, &pos, &tag, &s, &n) || tag != 0x06) return false;
    *params = Slice(pkcs8, pos, alg_end - pos);
    pos = alg_end;
    if (!Tlv(pkcs8, &pos, &tag, &s, &n) || tag != 0x04) return false;
    size_t inner = s, is, in;
    if (Tlv(pkcs8, &inner, &tag, &is, &in) && inner == pos && (tag == 0x04 || tag == 0x02)) {
        std::vector<BYTE> v = Slice(pkcs8, is, in);
        if (tag == 0x02) {  // big-endian, perhaps with a leading zero
            while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
            v = Reversed(v);
        }
        *d_le = v;
        return true;
    }
    *d_le = Slice(pkcs8, s, n);  // the bare LE(d)
    return true;
}

TEST_F(Gost2012, OpensslPrivateKeysGoIntoContainersOnEverySet) {
    int index = 0;
    for (const Set& set : kSets) {
        SCOPED_TRACE(std::string(set.algorithm) + " " + set.name);
        ASSERT_EQ(GenKey(set, "key.pem"), 0);
        ASSERT_EQ(OpenSsl("pkey -in key.pem -outform DER -out key.der"), 0);
        ASSERT_EQ(OpenSsl("pkey -in key.pem -pubout -out ours.pem"), 0);
        ASSERT_EQ(OpenSsl("pkey -in key.pem -pubout -outform DER -out pub.der"), 0);
        std::vector<BYTE> params, d, pub_params, pub;
        ASSERT_TRUE(PrivateKeyOf(ReadFile("key.der"), &params, &d));
        ASSERT_TRUE(SpkiParts(ReadFile("pub.der"), set, &pub_params, &pub));
        d.resize(set.size, 0);  // a short INTEGER's high zero bytes

        std::u16string name = u"i" + std::u16string(1, char16_t(u'a' + index++));
        HCRYPTPROV prov = Acquire(name.c_str(), CRYPT_NEWKEYSET);
        ASSERT_NE(prov, 0u);
        std::vector<BYTE> blob =
            Blob(PRIVATEKEYBLOB, SignatureAlg(set), GR3410_2001_PRIVATEKEY_MAGIC, set, params, d);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptImportKey(prov, blob.data(), DWORD(blob.size()), 0, 0, &key))
            << std::hex << GetLastError();
        std::vector<BYTE> exported = ExportPublic(key);
        EXPECT_EQ(ToHex(std::vector<BYTE>(exported.end() - long(2 * set.size), exported.end())),
                  ToHex(pub));
        CryptDestroyKey(key);

        std::vector<BYTE> data = Random(100);
        EXPECT_TRUE(OpensslVerifies(set, data, SignData(prov, AT_SIGNATURE, set, data)));
        CryptReleaseContext(prov, 0);
    }
}

TEST_F(Gost2012, StreebogAgreesWithTheEngine) {
    for (ALG_ID alg : {ALG_ID(CALG_GR3411_2012_256), ALG_ID(CALG_GR3411_2012_512)}) {
        const bool wide = alg == CALG_GR3411_2012_512;
        for (DWORD length : {1u, 63u, 64u, 65u, 5000u}) {
            SCOPED_TRACE(length);
            std::vector<BYTE> data = Random(length);
            WriteFile("data.bin", data);
            ASSERT_EQ(OpenSsl(std::string("dgst -") + (wide ? "md_gost12_512" : "md_gost12_256") +
                              " -binary -out digest.bin data.bin"),
                      0);
            HCRYPTHASH h = 0;
            ASSERT_TRUE(CryptCreateHash(verify_, alg, 0, 0, &h));
            // In two pieces: the state carries over.
            ASSERT_TRUE(CryptHashData(h, data.data(), length / 3, 0));
            ASSERT_TRUE(CryptHashData(h, data.data() + length / 3, length - length / 3, 0));
            DWORD size = 0, hash_size = 0, n = sizeof hash_size;
            ASSERT_TRUE(
                CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hash_size), &n, 0));
            EXPECT_EQ(hash_size, wide ? 64u : 32u);
            BYTE value[64];
            size = sizeof value;
            ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value, &size, 0));
            CryptDestroyHash(h);
            EXPECT_EQ(ToHex(value, size), ToHex(ReadFile("digest.bin")));
        }
    }
}

// Children: the elements inside the constructed element whose content is [start, start+length).
struct Element {
    BYTE tag;
    size_t at, start, length;  // its first byte, its content
};
std::vector<Element> Children(const std::vector<BYTE>& p, size_t start, size_t length) {
    std::vector<Element> out;
    size_t pos = start;
    while (pos < start + length) {
        Element e{0, pos, 0, 0};
        if (!Tlv(p, &pos, &e.tag, &e.start, &e.length)) return {};
        out.push_back(e);
    }
    return out;
}

TEST_F(Gost2012, OpensslKexp15EnvelopesOpenWithTheirContentKey) {
    struct Form {
        const char* option;
        ALG_ID wrap, content;
        DWORD mode;
        size_t block;
    };
    const Form forms[] = {
        {"-kuznyechik-ctr-acpkm", CALG_KEXP_2015_K, CALG_GR3412_2015_K, CRYPT_MODE_CTR_ACPKM, 16},
        {"-kuznyechik-ctr-acpkm-omac", CALG_KEXP_2015_K, CALG_GR3412_2015_K,
         CRYPT_MODE_CTR_ACPKM_OMAC, 16},
        {"-magma-ctr-acpkm", CALG_KEXP_2015_M, CALG_GR3412_2015_M, CRYPT_MODE_CTR_ACPKM, 8},
        {"-magma-ctr-acpkm-omac", CALG_KEXP_2015_M, CALG_GR3412_2015_M, CRYPT_MODE_CTR_ACPKM_OMAC,
         8},
    };
    int index = 0;
    for (const Set* set : {&kSets[0], &kSets[2], &kSets[6]}) {
        SCOPED_TRACE(std::string(set->algorithm) + " " + set->name);
        const ALG_ID exchange_alg =
            set->size == 64 ? CALG_DH_GR3410_12_512_SF : CALG_DH_GR3410_12_256_SF;
        ASSERT_EQ(GenKey(*set, "u.key"), 0);
        ASSERT_EQ(OpenSsl(std::string("req -new -x509 -key u.key -subj /CN=U -days 30 -") +
                          Md(*set) + " -out u.pem"),
                  0);
        ASSERT_EQ(OpenSsl("pkey -in u.key -outform DER -out u.der"), 0);
        std::vector<BYTE> params, d;
        ASSERT_TRUE(PrivateKeyOf(ReadFile("u.der"), &params, &d));
        d.resize(set->size, 0);
        std::u16string name = u"e" + std::u16string(1, char16_t(u'a' + index++));
        HCRYPTPROV prov = Acquire(name.c_str(), CRYPT_NEWKEYSET);
        ASSERT_NE(prov, 0u);
        std::vector<BYTE> blob =
            Blob(PRIVATEKEYBLOB, exchange_alg, GR3410_2001_PRIVATEKEY_MAGIC, *set, params, d);
        HCRYPTKEY mine = 0;
        ASSERT_TRUE(CryptImportKey(prov, blob.data(), DWORD(blob.size()), 0, 0, &mine))
            << std::hex << GetLastError();

        for (const Form& form : forms) {
            for (size_t n : {size_t(1000), size_t(20000)}) {
                SCOPED_TRACE(std::string(form.option) + " " + std::to_string(n));
                std::vector<BYTE> data = Random(DWORD(n));
                WriteFile("m.bin", data);
                ASSERT_EQ(OpenSsl(std::string("cms -encrypt -binary ") + form.option +
                                  " -in m.bin -outform DER -out e.der u.pem"),
                          0);
                const std::vector<BYTE> e = ReadFile("e.der");
                // ContentInfo { OID, [0] EnvelopedData { version, SET { KTRI },
                // EncryptedContentInfo, [1] attrs } }
                auto top = Children(e, 0, e.size());
                ASSERT_EQ(top.size(), 1u);
                auto info = Children(e, top[0].start, top[0].length);
                ASSERT_EQ(info.size(), 2u);
                auto outer = Children(e, info[1].start, info[1].length);
                ASSERT_EQ(outer.size(), 1u);
                auto env = Children(e, outer[0].start, outer[0].length);
                ASSERT_GE(env.size(), 3u);
                auto ktri = Children(e, Children(e, env[1].start, env[1].length)[0].start,
                                     Children(e, env[1].start, env[1].length)[0].length);
                ASSERT_EQ(ktri.size(), 4u);
                // encryptedKey: SEQUENCE { OCTET STRING KExp15 output, SubjectPublicKeyInfo, OCTET
                // STRING ukm }
                const std::vector<BYTE> transport = Slice(e, ktri[3].start, ktri[3].length);
                auto seq = Children(transport, 0, transport.size());
                ASSERT_EQ(seq.size(), 1u);
                auto parts = Children(transport, seq[0].start, seq[0].length);
                ASSERT_EQ(parts.size(), 3u);
                const std::vector<BYTE> psexp = Slice(transport, parts[0].start, parts[0].length);
                const std::vector<BYTE> h = Slice(transport, parts[2].start, parts[2].length);
                ASSERT_EQ(psexp.size(), 32 + form.block);
                ASSERT_EQ(h.size(), 32u);
                std::vector<BYTE> eph_params, eph_key;
                ASSERT_TRUE(SpkiParts(
                    Slice(transport, parts[1].at, parts[1].start + parts[1].length - parts[1].at),
                    *set, &eph_params, &eph_key));
                auto content = Children(e, env[2].start, env[2].length);
                ASSERT_EQ(content.size(), 3u);
                auto alg = Children(e, content[1].start, content[1].length);
                auto alg_params = Children(e, alg[1].start, alg[1].length);
                const std::vector<BYTE> ukm = Slice(e, alg_params[0].start, alg_params[0].length);
                ASSERT_EQ(ukm.size(), form.block / 2 + 8);
                std::vector<BYTE> cipher = Slice(e, content[2].start, content[2].length);
                ASSERT_EQ(cipher.size(), n);

                // The provider: agreement with the ephemeral key under KEG, KImp15, CTR-ACPKM.
                const ALG_ID eph_alg =
                    set->size == 64 ? CALG_DH_GR3410_12_512_EPHEM : CALG_DH_GR3410_12_256_EPHEM;
                std::vector<BYTE> eph = Blob(PUBLICKEYBLOB, eph_alg, GR3410_2001_PUBLICKEY_MAGIC,
                                             *set, eph_params, eph_key);
                HCRYPTKEY agree = 0;
                ASSERT_TRUE(CryptImportKey(prov, eph.data(), DWORD(eph.size()), mine, 0, &agree))
                    << std::hex << GetLastError();
                ASSERT_TRUE(CryptSetKeyParam(agree, KP_ALGID,
                                             reinterpret_cast<const BYTE*>(&form.wrap), 0));
                std::vector<BYTE> kexp = {SIMPLEBLOB, CUR_BLOB_VERSION, 0, 0};
                for (DWORD v : {DWORD(form.content), DWORD(GR3412_KEXP15_MAGIC), DWORD(form.wrap)})
                    for (int i = 0; i < 4; ++i) kexp.push_back(BYTE(v >> (8 * i)));
                kexp.insert(kexp.end(), h.begin(), h.end());
                kexp.insert(kexp.end(), psexp.begin(), psexp.end());
                HCRYPTKEY cek = 0;
                ASSERT_TRUE(CryptImportKey(prov, kexp.data(), DWORD(kexp.size()), agree, 0, &cek))
                    << std::hex << GetLastError();
                ASSERT_TRUE(CryptSetKeyParam(cek, KP_IV, ukm.data(), 0));
                ASSERT_TRUE(
                    CryptSetKeyParam(cek, KP_MODE, reinterpret_cast<const BYTE*>(&form.mode), 0));
                // In two pieces: the stream carries over a section's end.
                DWORD first = DWORD(n / 2 + 3), rest = DWORD(n) - first;
                ASSERT_TRUE(CryptDecrypt(cek, 0, FALSE, 0, cipher.data(), &first));
                ASSERT_TRUE(CryptDecrypt(cek, 0, TRUE, 0, cipher.data() + first, &rest));
                EXPECT_EQ(cipher, data);
                if (form.mode == CRYPT_MODE_CTR_ACPKM_OMAC) {
                    ASSERT_GE(env.size(), 4u);
                    auto attr = Children(e, env[3].start, env[3].length);
                    auto fields = Children(e, attr[0].start, attr[0].length);
                    auto values = Children(e, fields[1].start, fields[1].length);
                    EXPECT_EQ(ToHex(KeyParam(cek)),
                              ToHex(Slice(e, values[0].start, values[0].length)));
                }
                // The KExp15 output altered, or cut short: no key.
                kexp[60] ^= 1;
                HCRYPTKEY none = 0;
                EXPECT_FALSE(
                    CryptImportKey(prov, kexp.data(), DWORD(kexp.size()), agree, 0, &none));
                EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_SIGNATURE));
                EXPECT_FALSE(
                    CryptImportKey(prov, kexp.data(), DWORD(kexp.size() - 1), agree, 0, &none));
                EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_DATA));
                CryptDestroyKey(cek);
                CryptDestroyKey(agree);
            }
        }
        CryptDestroyKey(mine);
        CryptReleaseContext(prov, 0);
    }
}

}  // namespace
}  // namespace provider_test
