// GOST R 34.10-2012 under the provider's API: every parameter set's curve, the standard's
// signature examples, the VKO and KEG values of R 50.1.113-2016 and OpenSSL's engine, the fast
// CryptoPro-A code and Nettle held against libgcrypt, and OpenSSL's engine as a peer on every set.
#include <gcrypt.h>
#include <gmp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "curve_test_util.h"
#include "gost_keg.h"
#include "gost_math.h"
#include "temp_dir.h"

using curve_test::FromHex;
using curve_test::ToHex;

namespace gostcsp {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Reversed(Bytes b) { return Bytes(b.rbegin(), b.rend()); }
Bytes Random(size_t n) {
    Bytes b(n);
    RandomBytes(b.data(), n);
    return b;
}
SecretBuffer Secret(const Bytes& bytes) {
    SecretBuffer b(bytes.size());
    std::memcpy(b.data(), bytes.data(), bytes.size());
    return b;
}
Bytes Copy(const SecretBuffer& b) { return Bytes(b.data(), b.data() + b.size()); }

// Le: a hex integer as n little-endian bytes (empty when it does not fit).
Bytes Le(const std::string& hex, size_t n) {
    mpz_t v;
    mpz_init_set_str(v, hex.c_str(), 16);
    Bytes out(n, 0);
    if (mpz_sizeinbase(v, 256) > n)
        out.clear();
    else
        mpz_export(out.data(), nullptr, -1, 1, 0, 0, v);
    mpz_clear(v);
    return out;
}
// LeSum: LE(hex_a + hex_b) in n bytes, empty when it does not fit.
Bytes LeSum(const std::string& a, const std::string& b, size_t n) {
    mpz_t x, y;
    mpz_init_set_str(x, a.c_str(), 16);
    mpz_init_set_str(y, b.c_str(), 16);
    mpz_add(x, x, y);
    char* hex = mpz_get_str(nullptr, 16, x);
    Bytes out = Le(hex, n);
    free(hex);
    mpz_clear(x);
    mpz_clear(y);
    return out;
}
Bytes Point(const Curve& c, const std::string& x, const std::string& y) {
    Bytes p = Le(x, c.size), q = Le(y, c.size);
    p.insert(p.end(), q.begin(), q.end());
    return p;
}
std::string NegHex(const Curve& c, const std::string& y) {  // p - y
    mpz_t p, v;
    mpz_init_set_str(p, c.p, 16);
    mpz_init_set_str(v, y.c_str(), 16);
    mpz_sub(v, p, v);
    char* hex = mpz_get_str(nullptr, 16, v);
    std::string s = hex;
    free(hex);
    mpz_clear(p);
    mpz_clear(v);
    return s;
}
std::string MinusOne(const char* hex) {
    mpz_t v;
    mpz_init_set_str(v, hex, 16);
    mpz_sub_ui(v, v, 1);
    char* out = mpz_get_str(nullptr, 16, v);
    std::string s = out;
    free(out);
    mpz_clear(v);
    return s;
}

// ---- libgcrypt as the reference for the Nettle and fast paths ------------------------------

struct Sexp {
    gcry_sexp_t s = nullptr;
    ~Sexp() { gcry_sexp_release(s); }
};

// GcryVerify / GcrySign: libgcrypt's own GOST signature, e = value mod q.
bool GcryVerify(const Curve& c, const Bytes& pub, const Bytes& digest, const Bytes& sig) {
    const size_t n = c.size;
    Bytes q = {0x04}, x = Reversed(Bytes(pub.begin(), pub.begin() + n)),
          y = Reversed(Bytes(pub.begin() + n, pub.end()));
    q.insert(q.end(), x.begin(), x.end());
    q.insert(q.end(), y.begin(), y.end());
    Bytes value = Reversed(digest), r = Reversed(Bytes(sig.begin(), sig.begin() + n)),
          s = Reversed(Bytes(sig.begin() + n, sig.end()));
    Sexp key, data, sv;
    return gcry_sexp_build(&key.s, nullptr, "(public-key(ecc(curve %s)(q %b)))", c.gcrypt_name,
                           int(q.size()), q.data()) == 0 &&
           gcry_sexp_build(&data.s, nullptr, "(data(flags gost)(value %b))", int(n),
                           value.data()) == 0 &&
           gcry_sexp_build(&sv.s, nullptr, "(sig-val(gost(r %b)(s %b)))", int(n), r.data(), int(n),
                           s.data()) == 0 &&
           gcry_pk_verify(sv.s, data.s, key.s) == 0;
}
Bytes GcrySign(const Curve& c, const Bytes& d_le, const Bytes& digest) {
    const size_t n = c.size;
    Bytes d = Reversed(d_le), value = Reversed(digest);
    Sexp key, data, sig;
    if (gcry_sexp_build(&key.s, nullptr, "(private-key(ecc(curve %s)(d %b)))", c.gcrypt_name,
                        int(n), d.data()) != 0 ||
        gcry_sexp_build(&data.s, nullptr, "(data(flags gost)(value %b))", int(n), value.data()) !=
            0 ||
        gcry_pk_sign(&sig.s, data.s, key.s) != 0)
        return {};
    Bytes out;
    for (const char* part : {"r", "s"}) {
        Sexp t;
        t.s = gcry_sexp_find_token(sig.s, part, 0);
        size_t len = 0;
        const char* bytes = t.s ? gcry_sexp_nth_data(t.s, 1, &len) : nullptr;
        if (!bytes || len > n) return {};
        Bytes be(n - len, 0);
        be.insert(be.end(), bytes, bytes + len);
        Bytes le = Reversed(be);
        out.insert(out.end(), le.begin(), le.end());
    }
    return out;
}

// GcryMul: k·P (k hex) by libgcrypt, LE(x) ‖ LE(y); empty for the point at infinity.
Bytes GcryMul(const Curve& c, const std::string& k_hex, const Bytes& point) {
    gcry_ctx_t ctx = nullptr;
    if (gcry_mpi_ec_new(&ctx, nullptr, c.gcrypt_name) != 0) return {};
    const size_t n = c.size;
    Bytes xb = Reversed(Bytes(point.begin(), point.begin() + n)),
          yb = Reversed(Bytes(point.begin() + n, point.end()));
    gcry_mpi_t x = nullptr, y = nullptr, k = nullptr;
    gcry_mpi_scan(&x, GCRYMPI_FMT_USG, xb.data(), n, nullptr);
    gcry_mpi_scan(&y, GCRYMPI_FMT_USG, yb.data(), n, nullptr);
    gcry_mpi_scan(&k, GCRYMPI_FMT_HEX, k_hex.c_str(), 0, nullptr);
    gcry_mpi_t one = gcry_mpi_set_ui(nullptr, 1);
    gcry_mpi_point_t p = gcry_mpi_point_set(nullptr, x, y, one), r = gcry_mpi_point_new(0);
    gcry_mpi_ec_mul(r, k, p, ctx);
    gcry_mpi_t rx = gcry_mpi_new(0), ry = gcry_mpi_new(0);
    Bytes out;
    if (gcry_mpi_ec_get_affine(rx, ry, r, ctx) == 0) {
        out.assign(2 * n, 0);
        for (int i = 0; i < 2; ++i) {
            Bytes be(n, 0);
            size_t written = 0;
            gcry_mpi_print(GCRYMPI_FMT_USG, be.data(), n, &written, i ? ry : rx);
            for (size_t j = 0; j < written; ++j) out[i * n + j] = be[written - 1 - j];
        }
    }
    for (gcry_mpi_t m : {x, y, k, one, rx, ry}) gcry_mpi_release(m);
    gcry_mpi_point_release(p);
    gcry_mpi_point_release(r);
    gcry_ctx_release(ctx);
    return out;
}

// AnyPoint: some point of the whole curve (order q·h), found from x = start upwards; every p
// here is 3 mod 4, so y = rhs^((p+1)/4).
Bytes AnyPoint(const Curve& c, unsigned long start) {
    mpz_t p, a, b, x, rhs, y, e, t;
    mpz_init_set_str(p, c.p, 16);
    mpz_init_set_str(a, c.a, 16);
    mpz_init_set_str(b, c.b, 16);
    for (mpz_t* m : {&x, &rhs, &y, &e, &t}) mpz_init(*m);
    mpz_set_ui(x, start);
    mpz_add_ui(e, p, 1);
    mpz_fdiv_q_2exp(e, e, 2);
    Bytes out;
    for (int i = 0; i < 1000 && out.empty(); ++i, mpz_add_ui(x, x, 1)) {
        mpz_mul(rhs, x, x);
        mpz_add(rhs, rhs, a);
        mpz_mul(rhs, rhs, x);
        mpz_add(rhs, rhs, b);
        mpz_mod(rhs, rhs, p);
        mpz_powm(y, rhs, e, p);
        mpz_mul(t, y, y);
        mpz_mod(t, t, p);
        if (mpz_cmp(t, rhs) != 0) continue;
        out.assign(2 * c.size, 0);
        mpz_export(out.data(), nullptr, -1, 1, 0, 0, x);
        mpz_export(out.data() + c.size, nullptr, -1, 1, 0, 0, y);
    }
    for (mpz_t* m : {&p, &a, &b, &x, &rhs, &y, &e, &t}) mpz_clear(*m);
    return out;
}

class Curves2012 : public ::testing::Test {
protected:
    void SetUp() override { InitCrypto(); }
};

const char* const kAllSets[] = {"1.2.643.2.2.35.0",    "1.2.643.2.2.35.1",    "1.2.643.2.2.35.2",
                                "1.2.643.2.2.35.3",    "1.2.643.2.2.36.0",    "1.2.643.2.2.36.1",
                                "1.2.643.7.1.2.1.1.1", "1.2.643.7.1.2.1.1.2", "1.2.643.7.1.2.1.1.3",
                                "1.2.643.7.1.2.1.1.4", "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.2.1.2.2",
                                "1.2.643.7.1.2.1.2.3"};

// ---- The table -------------------------------------------------------------------------------

TEST_F(Curves2012, EverySetIsFoundAndItsCurveIsLibgcryptsAndItsBasePointHasOrderQ) {
    struct {
        const char* oid;
        const char* der;
        size_t size;
        unsigned cofactor;
        bool nettle;
        const char* same_as;  // the set whose curve it shares, if any
    } sets[] = {
        {"1.2.643.2.2.35.0", "2a850302022300", 32, 1, false, nullptr},
        {"1.2.643.2.2.35.1", "2a850302022301", 32, 1, true, nullptr},
        {"1.2.643.2.2.35.2", "2a850302022302", 32, 1, false, nullptr},
        {"1.2.643.2.2.35.3", "2a850302022303", 32, 1, false, nullptr},
        {"1.2.643.2.2.36.0", "2a850302022400", 32, 1, true, "1.2.643.2.2.35.1"},
        {"1.2.643.2.2.36.1", "2a850302022401", 32, 1, false, "1.2.643.2.2.35.3"},
        {"1.2.643.7.1.2.1.1.1", "2a8503070102010101", 32, 4, false, nullptr},
        {"1.2.643.7.1.2.1.1.2", "2a8503070102010102", 32, 1, true, "1.2.643.2.2.35.1"},
        {"1.2.643.7.1.2.1.1.3", "2a8503070102010103", 32, 1, false, "1.2.643.2.2.35.2"},
        {"1.2.643.7.1.2.1.1.4", "2a8503070102010104", 32, 1, false, "1.2.643.2.2.35.3"},
        {"1.2.643.7.1.2.1.2.1", "2a8503070102010201", 64, 1, true, nullptr},
        {"1.2.643.7.1.2.1.2.2", "2a8503070102010202", 64, 1, false, nullptr},
        {"1.2.643.7.1.2.1.2.3", "2a8503070102010203", 64, 4, false, nullptr},
    };
    for (const auto& s : sets) {
        SCOPED_TRACE(s.oid);
        const Curve* c = CurveByOidText(s.oid);
        ASSERT_NE(c, nullptr);
        Bytes der = FromHex(s.der);
        EXPECT_EQ(CurveByOid(der.data(), der.size()), c);
        EXPECT_EQ(ToHex(c->oid_der, c->oid_der_len), s.der);
        // A prefix or an extension of the OID names no set.
        EXPECT_EQ(CurveByOid(der.data(), der.size() - 1), nullptr);
        der.push_back(0x01);
        EXPECT_EQ(CurveByOid(der.data(), der.size()), nullptr);
        EXPECT_EQ(c->size, s.size);
        EXPECT_EQ(c->cofactor, s.cofactor);
        EXPECT_EQ(c->nettle, s.nettle);
        if (s.same_as) {
            EXPECT_TRUE(SameCurve(*c, *CurveByOidText(s.same_as)));
        }
        EXPECT_EQ(SameCurve(*c, SignatureCurve()), std::string(c->p) == SignatureCurve().p &&
                                                       std::string(c->b) == SignatureCurve().b);

        // The numbers are those libgcrypt has under the name.
        gcry_ctx_t ctx = nullptr;
        ASSERT_EQ(gcry_mpi_ec_new(&ctx, nullptr, c->gcrypt_name), 0u) << c->gcrypt_name;
        auto lib = [&](const char* name) {
            gcry_mpi_t m = gcry_mpi_ec_get_mpi(name, ctx, 1);
            unsigned char* hex = nullptr;
            gcry_mpi_aprint(GCRYMPI_FMT_HEX, &hex, nullptr, m);
            std::string text = reinterpret_cast<char*>(hex);
            gcry_free(hex);
            gcry_mpi_release(m);
            return text;
        };
        auto same = [](const std::string& a, const char* b) {
            mpz_t x, y;
            mpz_init_set_str(x, a.c_str(), 16);
            mpz_init_set_str(y, b, 16);
            const bool eq = mpz_cmp(x, y) == 0;
            mpz_clear(x);
            mpz_clear(y);
            return eq;
        };
        EXPECT_TRUE(same(lib("p"), c->p));
        EXPECT_TRUE(same(lib("a"), c->a));
        EXPECT_TRUE(same(lib("b"), c->b));
        EXPECT_TRUE(same(lib("n"), c->q));
        EXPECT_TRUE(same(lib("g.x"), c->gx));
        EXPECT_TRUE(same(lib("g.y"), c->gy));
        EXPECT_TRUE(same(lib("h"), std::to_string(c->cofactor).c_str()));
        gcry_ctx_release(ctx);

        // G lies on the curve and in the subgroup; 1·G = G and (q-1)·G = -G, so q·G = O.
        Bytes g = Point(*c, c->gx, c->gy);
        EXPECT_TRUE(PointIsValid(*c, g.data()));
        uint8_t pub[128];
        ASSERT_TRUE(PublicFromPrivate(*c, Secret(Le("1", c->size)), pub));
        EXPECT_EQ(ToHex(pub, 2 * c->size), ToHex(g));
        ASSERT_TRUE(PublicFromPrivate(*c, Secret(Le(MinusOne(c->q), c->size)), pub));
        EXPECT_EQ(ToHex(pub, 2 * c->size), ToHex(Point(*c, c->gx, NegHex(*c, c->gy))));
        EXPECT_TRUE(GcryMul(*c, c->q, g).empty());
    }
    EXPECT_EQ(std::string(Curve512A().oid), "1.2.643.7.1.2.1.2.1");
    EXPECT_EQ(CurveByOidText("1.2.643.7.1.2.1.1.5"), nullptr);
    EXPECT_EQ(CurveByOidText("1.2.643.7.1.2.1.2.0"), nullptr);
    EXPECT_EQ(CurveByOid(nullptr, 0), nullptr);
}

// ---- Known answers ---------------------------------------------------------------------------

// GOST R 34.10-2012 appendix A: example 1 on the 256-bit test curve (the 2001 test set) and
// example 2 on the 512-bit test curve, which no parameter set names: it is written out here.
const Curve kTest512 = {"",
                        {},
                        0,
                        "GOST2012-512-test",
                        "4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15D"
                        "F1D852741AF4704A0458047E80E4546D35B8336FAC224DD81664BBF528BE6373",
                        "7",
                        "1CFF0806A31116DA29D8CFA54E57EB748BC5F377E49400FDD788B649ECA1AC43"
                        "61834013B2AD7322480A89CA58E0CF74BC9E540C2ADD6897FAD0A3084F302ADC",
                        "4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15D"
                        "A82F2D7ECB1DBAC719905C5EECC423F1D86E25EDBE23C595D644AAF187E6E6DF",
                        "24D19CC64572EE30F396BF6EBBFD7A6C5213B3B3D7057CC825F91093A68CD762"
                        "FD60611262CD838DC6B60AA7EEE804E28BC849977FAC33B4B530F1B120248A9A",
                        "2BB312A43BD2CE6E0D020613C857ACDDCFBF061E91E5F2C3F32447C259F39B2C"
                        "83AB156D77F1496BF7EB3351E1EE4E43DC1A18B91B24640B6DBB92CB1ADD371E",
                        64,
                        1,
                        false};

TEST_F(Curves2012, TheStandardsSignatureExamplesVerifyAndTheirKeysDerive) {
    struct {
        const Curve* curve;
        const char *d, *x, *y, *e, *r, *s;
    } examples[] = {
        {CurveByOidText("1.2.643.2.2.35.0"),
         "7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28",
         "7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B",
         "26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA",
         "2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5",
         "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493",
         "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40"},
        {&kTest512,
         "0BA6048AADAE241BA40936D47756D7C93091A0E8514669700EE7508E508B1020"
         "72E8123B2200A0563322DAD2827E2714A2636B7BFD18AADFC62967821FA18DD4",
         "115DC5BC96760C7B48598D8AB9E740D4C4A85A65BE33C1815B5C320C854621DD"
         "5A515856D13314AF69BC5B924C8B4DDFF75C45415C1D9DD9DD33612CD530EFE1",
         "37C7C90CD40B0F5621DC3AC1B751CFA0E2634FA0503B3D52639F5D7FB72AFD61"
         "EA199441D943FFE7F0C70A2759A3CDB84C114E1F9339FDF27F35ECA93677BEEC",
         "3754F3CFACC9E0615C4F4A7C4D8DAB531B09B6F9C170C533A71D147035B0C591"
         "7184EE536593F4414339976C647C5D5A407ADEDB1D560C4FC6777D2972075B8C",
         "2F86FA60A081091A23DD795E1E3C689EE512A3C82EE0DCC2643C78EEA8FCACD3"
         "5492558486B20F1C9EC197C90699850260C93BCBCD9C5C3317E19344E173AE36",
         "1081B394696FFE8E6585E7A9362D26B6325F56778AADBC081C0BFBE933D52FF5"
         "823CE288E8C4F362526080DF7F70CE406A6EEB1F56919CB92A9853BDE73E5B4A"},
    };
    for (const auto& ex : examples) {
        const Curve& c = *ex.curve;
        SCOPED_TRACE(c.gcrypt_name);
        const size_t n = c.size;
        SecretBuffer d = Secret(Le(ex.d, n));
        Bytes pub = Point(c, ex.x, ex.y), digest = Le(ex.e, n), sig = Le(ex.r, n), s = Le(ex.s, n);
        sig.insert(sig.end(), s.begin(), s.end());
        uint8_t derived[128];
        ASSERT_TRUE(PublicFromPrivate(c, d, derived));
        EXPECT_EQ(ToHex(derived, 2 * n), ToHex(pub));
        EXPECT_TRUE(PointIsValid(c, pub.data()));
        EXPECT_TRUE(Verify(c, pub.data(), digest.data(), sig.data()));
        // Each half of the signature, the digest and the key matter.
        for (size_t at : {size_t(0), n, size_t(2 * n - 1)}) {
            Bytes bad = sig;
            bad[at] ^= 0x01;
            EXPECT_FALSE(Verify(c, pub.data(), digest.data(), bad.data())) << at;
        }
        Bytes other = digest;
        other[0] ^= 0x01;
        EXPECT_FALSE(Verify(c, pub.data(), other.data(), sig.data()));
        // Our own signature on the example's digest verifies there and at libgcrypt.
        uint8_t ours[128];
        ASSERT_TRUE(Sign(c, d, digest.data(), ours));
        EXPECT_TRUE(Verify(c, pub.data(), digest.data(), ours));
        EXPECT_TRUE(GcryVerify(c, pub, digest, Bytes(ours, ours + 2 * n)));
    }
}

// R 50.1.113-2016 A.9 and A.10 (as OpenSSL's engine tests them): two 512-bit keys on
// TC26-512-A, UKM 1d80603c8544c727.
const char kPartyA[] =
    "c990ecd972fce84ec4db022778f50fcac726f46708384b8d458304962d7147f8"
    "c2db41cef22c90b102f2968404f9b9be6d47c79692d81826b32b8daca43cb667";
const char kPartyAPublic[] =
    "aab0eda4abff21208d18799fb9a8556654ba783070eba10cb9abb253ec56dcf5"
    "d3ccba6192e464e6e5bcb6dea137792f2431f6c897eb1b3c0cc14327b1adc0a7"
    "914613a3074e363aedb204d38d3563971bd8758e878c9db11403721b48002d38"
    "461f92472d40ea92f9958c0ffa4c93756401b97f89fdbe0b5e46e4a4631cdb5a";
const char kPartyB[] =
    "48c859f7b6f11585887cc05ec6ef1390cfea739b1a18c0d4662293ef63b79e3b"
    "8014070b44918590b4b996acfea4edfbbbcccc8c06edd8bf5bda92a51392d0db";
const char kPartyBPublic[] =
    "192fe183b9713a077253c72c8735de2ea42a3dbc66ea317838b65fa32523cd5e"
    "fca974eda7c863f4954d1147f1f2b25c395fce1c129175e876d132e94ed5a651"
    "04883b414c9b592ec4dc84826f07d0b6d9006dda176ce48c391e3f97d102e03b"
    "b598bf132a228a45f7201aba08fc524a2d77e43a362ab022ad4028f75bde3b79";

TEST_F(Curves2012, VkoExamplesOfR5011132016GiveTheirKeysFromEitherSide) {
    const Curve& c = Curve512A();
    SecretBuffer a = Secret(FromHex(kPartyA)), b = Secret(FromHex(kPartyB));
    Bytes pa = FromHex(kPartyAPublic), pb = FromHex(kPartyBPublic),
          ukm = FromHex("1d80603c8544c727");
    uint8_t pub[128];
    ASSERT_TRUE(PublicFromPrivate(c, a, pub));
    EXPECT_EQ(ToHex(pub, 128), kPartyAPublic);
    ASSERT_TRUE(PublicFromPrivate(c, b, pub));
    EXPECT_EQ(ToHex(pub, 128), kPartyBPublic);
    struct {
        const SecretBuffer* d;
        const Bytes* peer;
    } sides[] = {{&a, &pb}, {&b, &pa}};
    for (const auto& side : sides) {
        uint8_t k256[32], k512[64];
        ASSERT_TRUE(Vko2012_256(c, *side.d, side.peer->data(), ukm.data(), k256));
        EXPECT_EQ(ToHex(k256, 32),
                  "c9a9a77320e2cc559ed72dce6f47e2192ccea95fa648670582c054c0ef36c221");
        ASSERT_TRUE(Vko2012_512(c, *side.d, side.peer->data(), ukm.data(), ukm.size(), k512));
        EXPECT_EQ(ToHex(k512, 64),
                  "79f002a96940ce7bde3259a52e015297adaad84597a0d205b50e3e1719f97bfa"
                  "7ee1d2661fa9979a5aa235b558a7e6d9f88f982dd63fc35a8ec0dd5e242d3bdf");
        // libgcrypt's point under the same key and UKM is Nettle's.
        uint8_t nettle[128], gcrypt[128];
        ASSERT_TRUE(AgreedPoint(c, *side.d, side.peer->data(), ukm.data(), 8, nettle));
        ASSERT_TRUE(AgreedPointGcrypt(c, *side.d, side.peer->data(), ukm.data(), 8, gcrypt));
        EXPECT_EQ(ToHex(nettle, 128), ToHex(gcrypt, 128));
    }
    // A reversed UKM is another key.
    uint8_t k[32];
    ASSERT_TRUE(Vko2012_256(c, a, pb.data(), Reversed(ukm).data(), k));
    EXPECT_NE(ToHex(k, 32), "c9a9a77320e2cc559ed72dce6f47e2192ccea95fa648670582c054c0ef36c221");
}

// KEG with fixed keys as OpenSSL's engine 3.0.1 derives it (pkeyutl -derive with a 32-byte
// ukmhex): TC26-512-A with the keys above, and TC26-256-A with d = 0x201f…0201 and
// 0x303f3e…2221; h = a0 a1 … bf, and h with its first half zero (u = 2^120 at the engine).
TEST_F(Curves2012, KegGivesTheEnginesKeysFromEitherSide) {
    const char kH[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
    const char kHZero[] = "00000000000000000000000000000000b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
    struct {
        const char *oid, *a, *a_pub, *b, *b_pub, *keg, *keg_zero;
    } cases[] = {
        {"1.2.643.7.1.2.1.2.1", kPartyA, kPartyAPublic, kPartyB, kPartyBPublic,
         "6f0eea97c3e14c6df259ae55f4c0f20d269f2af18503dde4a6c5e38dd6ed0c4f"
         "65b2536b5c6fb99ff67e5d555a26070785bafa4176ca0da64bb5f0685f3e52d3",
         "0f650db61de6f5431461b5146f3b0f5236e9d6ce0405c5bb82b2ab0166e6f400"
         "bae6bbaa3cf1149e1a4c7d9ea216eccdb52634d20449c81d6304da5f6474cdf5"},
        {"1.2.643.7.1.2.1.1.1", "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
         "000ad8811b8280e56a2c9b37b7170a3de04039df9151482097e3cc0669ecb7a0"
         "623f29508cc68b124c3d15a4e2a26e3e71dc391fb2c62d558071878e6814f9a3",
         "2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f30",
         "b15223dcd8803709f5ad1b50e848011408e28768cdf1cdefa8d5333eda54fb2b"
         "6500118a871a13b168b3180f38990520b80e9ace6acd63f7ded74404805d8d12",
         "6b2f3788665f341222d9ccf2ff4de1428e448e02a5619c1ccf520467b5b57d0c"
         "a0d7a3097a697e36fb07bbf802d156a24bcf1db9b9f45c7a8aaa8f8d24d67227",
         "0bb64fc284f95be4c05dc35704f01cea39a7e535d5ccea89a4fe7878c08dd5b9"
         "7b53bc6a9c4038d0ca274b66c01391abadb339943d65a2aa46824deb65b3bb8e"},
    };
    for (const auto& t : cases) {
        const Curve& c = *CurveByOidText(t.oid);
        SCOPED_TRACE(t.oid);
        SecretBuffer a = Secret(FromHex(t.a)), b = Secret(FromHex(t.b));
        Bytes pa = FromHex(t.a_pub), pb = FromHex(t.b_pub);
        uint8_t pub[128];
        ASSERT_TRUE(PublicFromPrivate(c, a, pub));
        EXPECT_EQ(ToHex(pub, 2 * c.size), t.a_pub);
        ASSERT_TRUE(PublicFromPrivate(c, b, pub));
        EXPECT_EQ(ToHex(pub, 2 * c.size), t.b_pub);
        for (const auto& [h, expected] : {std::pair{kH, t.keg}, std::pair{kHZero, t.keg_zero}}) {
            uint8_t ours[64], theirs[64];
            ASSERT_TRUE(Keg(c, a, pb.data(), FromHex(h).data(), ours));
            ASSERT_TRUE(Keg(c, b, pa.data(), FromHex(h).data(), theirs));
            EXPECT_EQ(ToHex(ours, 64), expected) << h;
            EXPECT_EQ(ToHex(theirs, 64), expected) << h;
        }
        // The seed half of h matters for 256-bit keys, where it feeds KDF_TREE.
        Bytes h = FromHex(kH);
        h[20] ^= 1;
        uint8_t out[64];
        ASSERT_TRUE(Keg(c, a, pb.data(), h.data(), out));
        EXPECT_EQ(ToHex(out, 64) == t.keg, c.size == 64);
    }
    // A point of the other size's curve, or none, gives nothing.
    uint8_t out[64];
    const uint8_t h[32] = {1};
    SecretBuffer a = Secret(FromHex(kPartyA));
    EXPECT_FALSE(Keg(Curve512A(), a, nullptr, h, out));
    EXPECT_FALSE(Keg(SignatureCurve(), a, FromHex(kPartyBPublic).data(), h, out));
}

// ---- Differential: the fast and Nettle paths against libgcrypt -------------------------------

TEST_F(Curves2012, NettleAndTheFastCodeAgreeWithLibgcryptOnTheirCurves) {
    // The three names of CryptoPro-A's curve (the fast verification and agreement) and
    // TC26-512-A (Nettle's gostdsa and VKO).
    for (const char* oid :
         {"1.2.643.2.2.35.1", "1.2.643.2.2.36.0", "1.2.643.7.1.2.1.1.2", "1.2.643.7.1.2.1.2.1"}) {
        const Curve& c = *CurveByOidText(oid);
        SCOPED_TRACE(oid);
        const size_t n = c.size;
        // The digests whose e is an edge: 0, q (e = 0 → 1 both), 1, and all ones.
        std::vector<Bytes> digests = {Bytes(n, 0), Le(c.q, n), Le("1", n), Bytes(n, 0xff)};
        for (int i = 0; i < 4; ++i) digests.push_back(Random(n));
        for (size_t round = 0; round < digests.size(); ++round) {
            const Bytes& digest = digests[round];
            SCOPED_TRACE(ToHex(digest));
            SecretBuffer d, peer_d;
            uint8_t pub[128], peer[128], sig[128];
            ASSERT_TRUE(round % 2 ? GenerateKeyPair(c, &d, pub) : GenerateEphemeral(c, &d, pub));
            ASSERT_TRUE(GenerateEphemeral(c, &peer_d, peer));
            ASSERT_EQ(d.size(), n);
            // Ours verified by libgcrypt, libgcrypt's verified by ours, and a changed one by
            // neither.
            ASSERT_TRUE(Sign(c, d, digest.data(), sig));
            Bytes ours(sig, sig + 2 * n), pubv(pub, pub + 2 * n);
            EXPECT_TRUE(GcryVerify(c, pubv, digest, ours));
            EXPECT_TRUE(Verify(c, pub, digest.data(), sig));
            Bytes theirs = GcrySign(c, Copy(d), digest);
            ASSERT_EQ(theirs.size(), 2 * n);
            EXPECT_TRUE(Verify(c, pub, digest.data(), theirs.data()));
            Bytes altered = theirs;
            altered[round % (2 * n)] ^= uint8_t(1 << (round % 8));
            EXPECT_EQ(Verify(c, pub, digest.data(), altered.data()),
                      GcryVerify(c, pubv, digest, altered));
            EXPECT_FALSE(Verify(c, pub, digest.data(), altered.data()));

            // The agreed point, with the 8-byte UKM of VKO and the 16-byte one of KEG.
            for (size_t ukm_len : {size_t(8), size_t(16)}) {
                Bytes ukm = Random(ukm_len);
                if (round == 0) ukm.assign(ukm_len, 0), ukm[0] = 1;  // u = 1
                if (round == 1) ukm.assign(ukm_len, 0xff);           // u at its top
                uint8_t fast[128], lib[128];
                ASSERT_TRUE(AgreedPoint(c, d, peer, ukm.data(), ukm_len, fast));
                ASSERT_TRUE(AgreedPointGcrypt(c, d, peer, ukm.data(), ukm_len, lib));
                EXPECT_EQ(ToHex(fast, 2 * n), ToHex(lib, 2 * n)) << ukm_len;
            }
        }
    }
}

// ---- Bad input -------------------------------------------------------------------------------

TEST_F(Curves2012, PointsOffTheCurveOrOutsideTheFieldOrOfSmallOrderAreRefused) {
    for (const char* oid : kAllSets) {
        const Curve& c = *CurveByOidText(oid);
        SCOPED_TRACE(oid);
        const size_t n = c.size;
        SecretBuffer d;
        uint8_t pub[128], out[128];
        ASSERT_TRUE(GenerateEphemeral(c, &d, pub));
        ASSERT_TRUE(PointIsValid(c, pub));
        const uint8_t ukm[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

        std::vector<Bytes> bad;
        Bytes off(pub, pub + 2 * n);
        off[n] ^= 0x01;  // y changed: off the curve
        bad.push_back(off);
        bad.push_back(Bytes(2 * n, 0));  // (0, 0) is on none of these curves
        // G with a coordinate raised by p, which is the same point mod p, and x = p itself.
        for (const Bytes& x : {LeSum(c.gx, c.p, n), Le(c.p, n)})
            if (!x.empty()) {
                Bytes p = x, y = Le(c.gy, n);
                p.insert(p.end(), y.begin(), y.end());
                bad.push_back(p);
            }
        Bytes y_plus_p = LeSum(c.gy, c.p, n);
        if (!y_plus_p.empty()) {
            Bytes p = Le(c.gx, n);
            p.insert(p.end(), y_plus_p.begin(), y_plus_p.end());
            bad.push_back(p);
        }
        for (const Bytes& p : bad) {
            SCOPED_TRACE(ToHex(p));
            EXPECT_FALSE(PointIsValid(c, p.data()));
            // Nothing is agreed with such a point, on any path.
            EXPECT_FALSE(AgreedPoint(c, d, p.data(), ukm, 8, out));
            EXPECT_FALSE(AgreedPoint(c, d, p.data(), ukm, 16, out));
            EXPECT_FALSE(AgreedPointGcrypt(c, d, p.data(), ukm, 8, out));
            uint8_t digest[64] = {1}, sig[128];
            ASSERT_TRUE(Sign(c, d, digest, sig));
            EXPECT_FALSE(Verify(c, p.data(), digest, sig));
        }
    }
}

TEST_F(Curves2012, OnTheCofactorCurvesOnlyPointsOfTheSubgroupAreValid) {
    for (const char* oid : {"1.2.643.7.1.2.1.1.1", "1.2.643.7.1.2.1.2.3"}) {
        const Curve& c = *CurveByOidText(oid);
        SCOPED_TRACE(oid);
        const size_t n = c.size;
        int small_seen = 0;
        for (unsigned long x = 1; small_seen < 3 && x < 400;) {
            Bytes r = AnyPoint(c, x);
            ASSERT_FALSE(r.empty());
            mpz_t next;
            mpz_init(next);
            mpz_import(next, n, -1, 1, 0, 0, r.data());
            x = mpz_get_ui(next) + 1;
            mpz_clear(next);
            // t = q·R has order 1, 2 or 4; R lies in the subgroup exactly when t = O.
            Bytes t = GcryMul(c, c.q, r);
            EXPECT_EQ(PointIsValid(c, r.data()), t.empty()) << ToHex(r);
            if (t.empty()) continue;
            ++small_seen;
            EXPECT_TRUE(GcryMul(c, "4", t).empty());
            EXPECT_FALSE(PointIsValid(c, t.data())) << ToHex(t);
            // R itself has a part in the subgroup and a part outside it; 4·R only the first.
            EXPECT_FALSE(PointIsValid(c, r.data()));
            Bytes four_r = GcryMul(c, "4", r);
            ASSERT_FALSE(four_r.empty());
            EXPECT_TRUE(PointIsValid(c, four_r.data()));
            // Nothing is agreed with a point of small order.
            SecretBuffer d;
            uint8_t pub[128], out[128];
            const uint8_t ukm[8] = {7};
            ASSERT_TRUE(GenerateEphemeral(c, &d, pub));
            EXPECT_FALSE(AgreedPoint(c, d, t.data(), ukm, 8, out));
        }
        EXPECT_GE(small_seen, 1);
    }
    // On a cofactor-1 curve every point of the curve is in the group.
    const Curve& b = *CurveByOidText("1.2.643.7.1.2.1.2.2");
    Bytes r = AnyPoint(b, 5);
    ASSERT_FALSE(r.empty());
    EXPECT_TRUE(PointIsValid(b, r.data()));
}

TEST_F(Curves2012, ScalarsAndSignatureHalvesOutOfRangeAreRefused) {
    for (const char* oid : kAllSets) {
        const Curve& c = *CurveByOidText(oid);
        SCOPED_TRACE(oid);
        const size_t n = c.size;
        SecretBuffer d;
        uint8_t pub[128], sig[128], out[128];
        ASSERT_TRUE(GenerateKeyPair(c, &d, pub));
        Bytes digest = Random(n);
        ASSERT_TRUE(Sign(c, d, digest.data(), sig));
        ASSERT_TRUE(Verify(c, pub, digest.data(), sig));
        const Bytes zero(n, 0), q = Le(c.q, n), ones(n, 0xff);
        Bytes r_plus_q = LeSum(ToHex(Reversed(Bytes(sig, sig + n))).c_str(), c.q, n);
        Bytes s_plus_q = LeSum(ToHex(Reversed(Bytes(sig + n, sig + 2 * n))).c_str(), c.q, n);
        struct {
            bool s_half;
            Bytes value;
        } halves[] = {{false, zero}, {false, q}, {false, ones}, {false, r_plus_q},
                      {true, zero},  {true, q},  {true, ones},  {true, s_plus_q}};
        for (const auto& h : halves) {
            if (h.value.empty()) continue;  // r + q does not fit
            Bytes bad(sig, sig + 2 * n);
            std::copy(h.value.begin(), h.value.end(), bad.begin() + (h.s_half ? n : 0));
            EXPECT_FALSE(Verify(c, pub, digest.data(), bad.data()))
                << (h.s_half ? "s = " : "r = ") << ToHex(h.value);
        }
        // d = 0, d = q and a d of the other size are no private keys.
        SecretBuffer zero_d = Secret(zero), q_d = Secret(q), other;
        ASSERT_TRUE(other.Allocate(n == 32 ? 64 : 32));
        other.data()[0] = 1;
        for (const SecretBuffer* bad : {&zero_d, &q_d, &other}) {
            const uint8_t ukm[8] = {1};
            EXPECT_FALSE(PublicFromPrivate(c, *bad, out));
            EXPECT_FALSE(Sign(c, *bad, digest.data(), out));
            EXPECT_FALSE(AgreedPoint(c, *bad, pub, ukm, 8, out));
            EXPECT_FALSE(AgreedPointGcrypt(c, *bad, pub, ukm, 8, out));
        }
        // u = 0 is refused however long the UKM, and a UKM of no bytes too.
        const uint8_t zeros[16] = {};
        EXPECT_FALSE(AgreedPoint(c, d, pub, zeros, 8, out));
        EXPECT_FALSE(AgreedPoint(c, d, pub, zeros, 16, out));
        EXPECT_FALSE(AgreedPointGcrypt(c, d, pub, zeros, 16, out));
        EXPECT_FALSE(AgreedPoint(c, d, pub, zeros, 0, out));
        uint8_t kek[64];
        EXPECT_FALSE(Vko2012_256(c, d, pub, zeros, kek));
        EXPECT_FALSE(Vko2012_512(c, d, pub, zeros, 8, kek));
    }
}

// ---- OpenSSL's engine as the peer on every set ----------------------------------------------

class Peer {
public:
    Peer() {
        std::string tmpl_path = morvell::test::TempPattern("morvell-curves");
        char* tmpl = tmpl_path.data();
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        Write("gost.cnf",
              "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
              "[engine_section]\ngost = gost_section\n"
              "[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n");
        available_ =
            Run("genpkey -algorithm gost2012_256 -pkeyopt paramset:TCA -out probe.pem") == 0;
    }
    ~Peer() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    bool available() const { return available_; }
    int Run(const std::string& args) {
        const std::string cmd = "cd '" + dir_ + "' && OPENSSL_CONF='" + dir_ +
                                "/gost.cnf' openssl " + args + " >out.txt 2>err.txt";
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Errors() { return ReadText("err.txt"); }
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }
    void Write(const std::string& name, const Bytes& b) {
        Write(name, std::string(b.begin(), b.end()));
    }
    Bytes Read(const std::string& name) {
        std::string s = ReadText(name);
        return Bytes(s.begin(), s.end());
    }

private:
    std::string ReadText(const std::string& name) {
        std::ifstream f(dir_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::string dir_;
    bool available_ = false;
};

Bytes Tlv(uint8_t tag, const Bytes& content) {
    Bytes out = {tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(uint8_t(n));
    } else {
        out.push_back(0x82);
        out.push_back(uint8_t(n >> 8));
        out.push_back(uint8_t(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct PeerSet {
    const char* oid;
    const char* key_oid;     // content bytes
    const char* digest_oid;  // content bytes of the parameters' digestParamSet, or ""
    bool is2001;
};

Bytes AlgorithmId(const Curve& c, const PeerSet& s) {
    Bytes params = Tlv(0x06, Bytes(c.oid_der, c.oid_der + c.oid_der_len));
    if (*s.digest_oid) params = Cat({params, Tlv(0x06, FromHex(s.digest_oid))});
    return Tlv(0x30, Cat({Tlv(0x06, FromHex(s.key_oid)), Tlv(0x30, params)}));
}
Bytes Pkcs8(const Curve& c, const PeerSet& s, const SecretBuffer& d) {
    return Tlv(0x30, Cat({FromHex("020100"), AlgorithmId(c, s), Tlv(0x04, Copy(d))}));
}
Bytes Spki(const Curve& c, const PeerSet& s, const uint8_t* pub) {
    Bytes key = Tlv(0x04, Bytes(pub, pub + 2 * c.size));
    return Tlv(0x30, Cat({AlgorithmId(c, s), Tlv(0x03, Cat({Bytes{0x00}, key}))}));
}

const char kKey2001[] = "2a8503020213";
const char kKey256[] = "2a85030701010101";
const char kKey512[] = "2a85030701010102";
const char kDigest94[] = "2a850302021e01";
const char kDigest256[] = "2a85030701010202";
const char kDigest512[] = "2a85030701010203";

TEST_F(Curves2012, OpenSslsEngineVerifiesAgreesAndDerivesWithUsOnEverySet) {
    Peer peer;
    if (!peer.available()) GTEST_SKIP() << "OpenSSL's GOST engine is not installed";
    const PeerSet sets[] = {
        {"1.2.643.2.2.35.0", kKey2001, kDigest94, true},
        {"1.2.643.2.2.35.1", kKey2001, kDigest94, true},
        {"1.2.643.2.2.35.2", kKey2001, kDigest94, true},
        {"1.2.643.2.2.35.3", kKey2001, kDigest94, true},
        {"1.2.643.2.2.36.0", kKey2001, kDigest94, true},
        {"1.2.643.2.2.36.1", kKey2001, kDigest94, true},
        // 256-bit 2012 keys on the CryptoPro sets, and on the TC26 ones.
        {"1.2.643.2.2.35.1", kKey256, kDigest256, false},
        {"1.2.643.2.2.36.0", kKey256, kDigest256, false},
        {"1.2.643.2.2.35.3", kKey256, kDigest256, false},
        {"1.2.643.7.1.2.1.1.1", kKey256, "", false},
        {"1.2.643.7.1.2.1.1.2", kKey256, "", false},
        {"1.2.643.7.1.2.1.1.3", kKey256, "", false},
        {"1.2.643.7.1.2.1.1.4", kKey256, "", false},
        {"1.2.643.7.1.2.1.2.1", kKey512, kDigest512, false},
        {"1.2.643.7.1.2.1.2.2", kKey512, kDigest512, false},
        {"1.2.643.7.1.2.1.2.3", kKey512, "", false},
    };
    for (const PeerSet& s : sets) {
        const Curve& c = *CurveByOidText(s.oid);
        SCOPED_TRACE(std::string(s.oid) + (s.is2001 ? " (2001 key)" : " (2012 key)"));
        const size_t n = c.size;
        SecretBuffer a, b;
        uint8_t pa[128], pb[128], sig[128];
        ASSERT_TRUE(GenerateKeyPair(c, &a, pa));
        ASSERT_TRUE(GenerateEphemeral(c, &b, pb));
        peer.Write("a.der", Pkcs8(c, s, a));
        peer.Write("a_pub.der", Spki(c, s, pa));
        peer.Write("b_pub.der", Spki(c, s, pb));
        // The engine reads our key and finds our public key in it.
        ASSERT_EQ(peer.Run("pkey -inform DER -in a.der -pubout -outform DER -out a_pub2.der"), 0)
            << peer.Errors();
        EXPECT_EQ(ToHex(peer.Read("a_pub2.der")), ToHex(Spki(c, s, pa)));

        // Our signature verifies there (the wire form s ‖ r is our bytes reversed); a changed
        // one does not.
        Bytes digest = Random(n);
        ASSERT_TRUE(Sign(c, a, digest.data(), sig));
        peer.Write("digest.bin", digest);
        peer.Write("sig.bin", Reversed(Bytes(sig, sig + 2 * n)));
        EXPECT_EQ(peer.Run("pkeyutl -verify -pubin -inkey a_pub.der -keyform DER -in digest.bin "
                           "-sigfile sig.bin"),
                  0)
            << peer.Errors();
        sig[3] ^= 0x10;
        peer.Write("sig.bin", Reversed(Bytes(sig, sig + 2 * n)));
        EXPECT_NE(peer.Run("pkeyutl -verify -pubin -inkey a_pub.der -keyform DER -in digest.bin "
                           "-sigfile sig.bin"),
                  0);
        // Its signature with our key verifies here.
        ASSERT_EQ(
            peer.Run("pkeyutl -sign -inkey a.der -keyform DER -in digest.bin -out theirs.bin"), 0)
            << peer.Errors();
        Bytes theirs = Reversed(peer.Read("theirs.bin"));
        ASSERT_EQ(theirs.size(), 2 * n);
        EXPECT_TRUE(Verify(c, pa, digest.data(), theirs.data()));

        // VKO with an 8-byte UKM: GOST R 34.11-94 for a 2001 key, Streebog-256 for a 2012 one
        // (512-bit keys too), and Streebog-512 when asked (vko:512).
        Bytes ukm = Random(8);
        ASSERT_EQ(peer.Run("pkeyutl -derive -inkey a.der -keyform DER -peerkey b_pub.der "
                           "-peerform DER -pkeyopt ukmhex:" +
                           ToHex(ukm) + " -out kek.bin"),
                  0)
            << peer.Errors();
        uint8_t kek[64];
        if (s.is2001) {
            ASSERT_TRUE(Vko(c, b, pa, ukm.data(), kek));
            EXPECT_EQ(ToHex(kek, 32), ToHex(peer.Read("kek.bin"))) << "VKO 2001";
            continue;
        }
        ASSERT_TRUE(Vko2012_256(c, b, pa, ukm.data(), kek));
        EXPECT_EQ(ToHex(kek, 32), ToHex(peer.Read("kek.bin"))) << "VKO_256";
        ASSERT_EQ(peer.Run("pkeyutl -derive -inkey a.der -keyform DER -peerkey b_pub.der "
                           "-peerform DER -pkeyopt vko:512 -pkeyopt ukmhex:" +
                           ToHex(ukm) + " -out kek.bin"),
                  0)
            << peer.Errors();
        ASSERT_TRUE(Vko2012_512(c, b, pa, ukm.data(), ukm.size(), kek));
        EXPECT_EQ(ToHex(kek, 64), ToHex(peer.Read("kek.bin"))) << "VKO_512";

        // KEG from a 32-byte h, also one whose first half is zero.
        for (bool zero_half : {false, true}) {
            Bytes h = Random(32);
            if (zero_half) std::fill(h.begin(), h.begin() + 16, 0);
            ASSERT_EQ(peer.Run("pkeyutl -derive -inkey a.der -keyform DER -peerkey b_pub.der "
                               "-peerform DER -pkeyopt ukmhex:" +
                               ToHex(h) + " -out keg.bin"),
                      0)
                << peer.Errors();
            uint8_t keg[64];
            ASSERT_TRUE(Keg(c, b, pa, h.data(), keg));
            EXPECT_EQ(ToHex(keg, 64), ToHex(peer.Read("keg.bin"))) << "KEG h = " << ToHex(h);
        }
    }
}

}  // namespace
}  // namespace gostcsp
