// The GOST R 34.12-2015 primitives under the provider: Kuznyechik and Magma, CTR, CTR-ACPKM,
// OMAC, KExp15 / KImp15 and KDF_TREE against the standards' examples, streams split anywhere,
// and OpenSSL's GOST engine as an independent peer.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "curve_test_util.h"
#include "gost_kdf.h"
#include "gost_kuznyechik.h"
#include "gost_magma.h"
#include "gost_modes.h"
#include "temp_dir.h"

using curve_test::FromHex;
using curve_test::ToHex;

namespace gostcsp {
namespace {

// RFC 7836's KDF_TREE_GOSTR3411_2012_256 example (R 50.1.113-2016): two blocks.
TEST(KdfTree256, GivesTheRfc7836Example) {
    const auto key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto label = FromHex("26bdb878"), seed = FromHex("af21434145656378");
    std::vector<uint8_t> out(64);
    ASSERT_TRUE(KdfTree256(key.data(), key.size(), label.data(), label.size(), seed.data(),
                           seed.size(), out.data(), out.size()));
    EXPECT_EQ(ToHex(out),
              "22b6837845c6bef65ea71672b265831086d3c76aebe6dae91cad51d83f79d16b"
              "074c9330599d7f8d712fca54392f4ddde93751206b3584c8f43f9e6dc51531f9");

    // L is part of every block: 32 bytes asked for are not the first half of 64.
    std::vector<uint8_t> half(32);
    ASSERT_TRUE(KdfTree256(key.data(), key.size(), label.data(), label.size(), seed.data(),
                           seed.size(), half.data(), half.size()));
    EXPECT_NE(ToHex(half), ToHex(out.data(), 32));
}

TEST(KdfTree256, RefusesLengthsOneCounterByteCannotNumber) {
    const uint8_t key[32] = {1};
    std::vector<uint8_t> out(255 * 32 + 1, 0xAA);
    EXPECT_FALSE(KdfTree256(key, sizeof key, nullptr, 0, nullptr, 0, out.data(), 0));
    EXPECT_FALSE(KdfTree256(key, sizeof key, nullptr, 0, nullptr, 0, out.data(), out.size()));
    // The longest length allowed is filled to its last byte.
    ASSERT_TRUE(KdfTree256(key, sizeof key, nullptr, 0, nullptr, 0, out.data(), 255 * 32));
    EXPECT_NE(ToHex(out.data() + 254 * 32, 32), std::string(64, '0'));
    EXPECT_EQ(out.back(), 0xAA);
}

// ---- The block ciphers ------------------------------------------------------------------------

// GOST R 34.12-2015 A.1 / RFC 7801, and GOST R 34.13-2015 A.1.1: Kuznyechik ECB, four blocks.
const char kKuzKey[] = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";
const char kKuzPlain[] =
    "1122334455667700ffeeddccbbaa9988"
    "00112233445566778899aabbcceeff0a"
    "112233445566778899aabbcceeff0a00"
    "2233445566778899aabbcceeff0a0011";
// GOST R 34.13-2015 A.2 / RFC 8891: Magma.
const char kMagmaKey[] = "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const char kMagmaPlain[] =
    "92def06b3c130a59"
    "db54c704f8189d20"
    "4a98fb2e67a8024c"
    "8912409b17b57e41";

TEST(Gost2015Cipher, EncryptsAndDecryptsTheStandardsExamples) {
    struct {
        const char* name;
        CipherKind kind;
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"Kuznyechik 34.12 A.1", CipherKind::kKuznyechik, kKuzKey,
         "1122334455667700ffeeddccbbaa9988", "7f679d90bebc24305a468d42b9d4edcd"},
        {"Kuznyechik 34.13 A.1.1", CipherKind::kKuznyechik, kKuzKey, kKuzPlain,
         "7f679d90bebc24305a468d42b9d4edcd"
         "b429912c6e0032f9285452d76718d08b"
         "f0ca33549d247ceef3f5a5313bd4b157"
         "d0b09ccde830b9eb3a02c4c5aa8ada98"},
        {"Magma 34.12 A.2", CipherKind::kMagma, kMagmaKey, "fedcba9876543210", "4ee901e5c2d8ca3d"},
        {"Magma 34.13 A.2.1", CipherKind::kMagma, kMagmaKey, kMagmaPlain,
         "2b073f0494f372a0"
         "de70e715d3556e48"
         "11d8d9e9eacfbc1e"
         "7c68260996c67efb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = FromHex(c.key), plain = FromHex(c.plain);
        auto cipher = NewCipher(c.kind, key.data());
        const size_t b = cipher->BlockSize();
        ASSERT_EQ(b, c.kind == CipherKind::kKuznyechik ? 16u : 8u);
        std::vector<uint8_t> out(plain.size()), back(plain.size());
        for (size_t i = 0; i < plain.size(); i += b) cipher->EncryptBlock(&plain[i], &out[i]);
        EXPECT_EQ(ToHex(out), c.cipher);
        for (size_t i = 0; i < out.size(); i += b) cipher->DecryptBlock(&out[i], &back[i]);
        EXPECT_EQ(ToHex(back), c.plain);
        // Side by side, in place, as CTR asks for them.
        std::vector<uint8_t> batch = plain;
        cipher->EncryptBlocks(batch.data(), batch.data(), batch.size() / b);
        EXPECT_EQ(ToHex(batch), c.cipher);
        // A clone keeps the key; a new key replaces the whole schedule.
        auto clone = cipher->Clone();
        std::vector<uint8_t> again(b);
        clone->EncryptBlock(plain.data(), again.data());
        EXPECT_EQ(ToHex(again), std::string(c.cipher).substr(0, 2 * b));
        std::vector<uint8_t> other = key;
        other[31] ^= 1;
        clone->SetKey(other.data());
        clone->EncryptBlock(plain.data(), again.data());
        EXPECT_NE(ToHex(again), std::string(c.cipher).substr(0, 2 * b));
    }
}

// Encryption and decryption undo each other on keys and blocks beyond the examples (the
// decryption tables and the moved round keys are built apart from encryption's).
TEST(Gost2015Cipher, DecryptionUndoesEncryptionOnManyKeys) {
    for (CipherKind kind : {CipherKind::kKuznyechik, CipherKind::kMagma}) {
        uint8_t key[32], block[16], enc[16], dec[16];
        for (int round = 0; round < 64; ++round) {
            for (int i = 0; i < 32; ++i)
                key[i] = uint8_t(round * 31 + i * 7 + (i == round % 32 ? 0xFF : 0));
            for (int i = 0; i < 16; ++i) block[i] = uint8_t(round * 13 + i * 29);
            auto cipher = NewCipher(kind, key);
            cipher->EncryptBlock(block, enc);
            cipher->DecryptBlock(enc, dec);
            ASSERT_EQ(ToHex(dec, cipher->BlockSize()), ToHex(block, cipher->BlockSize())) << round;
            ASSERT_NE(ToHex(enc, cipher->BlockSize()), ToHex(block, cipher->BlockSize()));
        }
    }
}

// ---- CTR and CTR-ACPKM ------------------------------------------------------------------------

// The Kuznyechik ACPKM example's plaintext: the 34.13 one and three more blocks.
const char kAcpkmPlain[] =
    "1122334455667700ffeeddccbbaa9988"
    "00112233445566778899aabbcceeff0a"
    "112233445566778899aabbcceeff0a00"
    "2233445566778899aabbcceeff0a0011"
    "33445566778899aabbcceeff0a001122"
    "445566778899aabbcceeff0a00112233"
    "5566778899aabbcceeff0a0011223344";

struct StreamCase {
    const char* name;
    CipherKind kind;
    const char* key;
    const char* iv;
    size_t section;
    std::string plain;
    const char* cipher;
};

std::vector<StreamCase> StreamCases() {
    return {
        {"Kuznyechik CTR 34.13 A.1.2", CipherKind::kKuznyechik, kKuzKey, "1234567890abcef0", 0,
         kKuzPlain,
         "f195d8bec10ed1dbd57b5fa240bda1b8"
         "85eee733f6a13e5df33ce4b33c45dee4"
         "a5eae88be6356ed3d5e877f13564a3a5"
         "cb91fab1f20cbab6d1c6d15820bdba73"},
        {"Magma CTR 34.13 A.2.2", CipherKind::kMagma, kMagmaKey, "12345678", 0, kMagmaPlain,
         "4e98110c97b7b93c"
         "3e250d93d6e85d69"
         "136d868807b2dbef"
         "568eb680ab52a12d"},
        // R 1323565.1.017-2018's CTR-ACPKM example: N = 256 bits, a new key every two blocks.
        {"Kuznyechik CTR-ACPKM, N = 32", CipherKind::kKuznyechik, kKuzKey, "1234567890abcef0", 32,
         kAcpkmPlain,
         "f195d8bec10ed1dbd57b5fa240bda1b8"
         "85eee733f6a13e5df33ce4b33c45dee4"
         "4bceeb8f646f4c55001706275e85e800"
         "587c4df568d094393e4834afd0805046"
         "cf30f57686aeece11cfc6c316b8a896e"
         "dffd07ec813636460c4f3b743423163e"
         "6409a9c282fac8d469d221e7fbd6de5d"},
        // R 1323565.1.017-2018 A.4.2: ACPKM-Master(K, 768, 3), the keystream over zeros.
        {"Kuznyechik CTR-ACPKM, N = 96", CipherKind::kKuznyechik, kKuzKey, "ffffffffffffffff", 96,
         std::string(288, '0'),
         "0cabf1f2efbc4ac16048df1a24c605b2"
         "c0d1673d7586a8ec0dd42c45a4f95bae"
         "0f2e2617e47148680fc3e6178df2c137"
         "c9dda89cffa491feadd9b3eab703bb31"
         "bc7e927f0494729f51b49d3df9c94608"
         "00fbbcf5edee610ea02f01093c7bc742"
         "d7d6271501b177775263c2a3495a8318"
         "a81c79a04f29660ea3fda874c630799e"
         "142c577914fea90d3bc2502e833685d9"},
    };
}

TEST(Gost2015Ctr, GivesTheStandardsExamples) {
    for (const auto& c : StreamCases()) {
        SCOPED_TRACE(c.name);
        const auto key = FromHex(c.key), iv = FromHex(c.iv), plain = FromHex(c.plain);
        Ctr ctr;
        ASSERT_TRUE(ctr.Start(*NewCipher(c.kind, key.data()), iv.data(), iv.size(), c.section));
        std::vector<uint8_t> out(plain.size());
        ASSERT_TRUE(ctr.Update(plain.data(), out.data(), out.size()));
        EXPECT_EQ(ToHex(out), c.cipher);
        // Decryption is the same stream, here in place.
        ASSERT_TRUE(ctr.Start(*NewCipher(c.kind, key.data()), iv.data(), iv.size(), c.section));
        ASSERT_TRUE(ctr.Update(out.data(), out.data(), out.size()));
        EXPECT_EQ(ToHex(out), ToHex(plain));
    }
}

// Magma's ACPKM key for the second section under the example key, as the engine's test has it.
TEST(Gost2015Ctr, AcpkmNextKeyOfMagmaIsTheExample) {
    const auto key = FromHex(kKuzKey);  // the example takes the Kuznyechik example's key
    uint8_t next[32];
    AcpkmNextKey(Magma(key.data()), next);
    EXPECT_EQ(ToHex(next, 32), "863ea017842c3d372b18a85a28e2317d74befc107720de0c9e8ab974abd00ca0");
}

// One call or many uneven calls give the same bytes, across block and section boundaries.
TEST(Gost2015Ctr, AStreamSplitAnywhereGivesTheSameBytes) {
    const std::vector<std::vector<size_t>> splits = {
        {1},       {7},       {15, 1, 17},  {16, 16, 32}, {31, 2},
        {4095, 2}, {4096, 1}, {1023, 1, 1}, {1024, 8, 3}, {5000},
    };
    for (CipherKind kind : {CipherKind::kKuznyechik, CipherKind::kMagma}) {
        const size_t b = kind == CipherKind::kKuznyechik ? 16 : 8;
        const size_t section = kind == CipherKind::kKuznyechik ? kKuznyechikSection : kMagmaSection;
        const auto key = FromHex(kKuzKey);
        const std::vector<uint8_t> iv(b / 2, 0x5A);
        std::vector<uint8_t> plain(3 * section + 77);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 131 + 7);
        std::vector<uint8_t> whole(plain.size());
        Ctr ctr;
        ASSERT_TRUE(ctr.Start(*NewCipher(kind, key.data()), iv.data(), iv.size(), section));
        ASSERT_TRUE(ctr.Update(plain.data(), whole.data(), plain.size()));
        for (const auto& split : splits) {
            SCOPED_TRACE(::testing::Message() << "block " << b << ", first piece " << split[0]);
            std::vector<uint8_t> pieces(plain.size());
            ASSERT_TRUE(ctr.Start(*NewCipher(kind, key.data()), iv.data(), iv.size(), section));
            size_t at = 0, k = 0;
            while (at < plain.size()) {
                const size_t n = std::min(split[k++ % split.size()], plain.size() - at);
                ASSERT_TRUE(ctr.Update(plain.data() + at, pieces.data() + at, n));
                at += n;
            }
            ASSERT_EQ(ToHex(pieces), ToHex(whole));
        }
        // The key really changes at each section: without ACPKM the sections after the first
        // differ.
        std::vector<uint8_t> plain_ctr(plain.size());
        ASSERT_TRUE(ctr.Start(*NewCipher(kind, key.data()), iv.data(), iv.size(), 0));
        ASSERT_TRUE(ctr.Update(plain.data(), plain_ctr.data(), plain.size()));
        EXPECT_EQ(ToHex(plain_ctr.data(), section), ToHex(whole.data(), section));
        EXPECT_NE(ToHex(plain_ctr.data() + section, b), ToHex(whole.data() + section, b));
    }
}

TEST(Gost2015Ctr, RefusesBadParametersAndUseBeforeStart) {
    const auto key = FromHex(kKuzKey);
    const uint8_t iv[16] = {};
    uint8_t data[16] = {};
    Ctr ctr;
    EXPECT_FALSE(ctr.Update(data, data, sizeof data));
    Kuznyechik kuz(key.data());
    Magma magma(key.data());
    EXPECT_FALSE(ctr.Start(kuz, iv, 16, 0));   // a whole block of IV
    EXPECT_FALSE(ctr.Start(kuz, iv, 4, 0));    // Magma's IV length
    EXPECT_FALSE(ctr.Start(kuz, iv, 8, 100));  // a section not of whole blocks
    EXPECT_FALSE(ctr.Start(magma, iv, 8, 0));
    EXPECT_FALSE(ctr.Start(magma, nullptr, 4, 0));
    EXPECT_FALSE(ctr.Update(data, data, sizeof data));
    ASSERT_TRUE(ctr.Start(magma, iv, 4, 1024));
    EXPECT_FALSE(ctr.Update(nullptr, data, 1));
    EXPECT_TRUE(ctr.Update(nullptr, nullptr, 0));
    ctr.Final();
    EXPECT_FALSE(ctr.Update(data, data, sizeof data));
}

// ---- OMAC -------------------------------------------------------------------------------------

TEST(Gost2015Omac, GivesTheStandardsExamplesInAnySplit) {
    struct {
        const char* name;
        CipherKind kind;
        const char* key;
        const char* data;
        const char* mac;  // the whole block; 34.13 prints its first half
    } cases[] = {
        {"Kuznyechik 34.13 A.1.6", CipherKind::kKuznyechik, kKuzKey, kKuzPlain,
         "336f4d296059fbe34ddeb35b37749c67"},
        {"Magma 34.13 A.2.6", CipherKind::kMagma, kMagmaKey, kMagmaPlain, "154e72102030c5bb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = FromHex(c.key), data = FromHex(c.data);
        auto cipher = NewCipher(c.kind, key.data());
        const size_t b = cipher->BlockSize();
        for (size_t first : {size_t(0), size_t(1), b - 1, b, b + 1, data.size() - 1, data.size()}) {
            SCOPED_TRACE(first);
            Omac omac;
            omac.Start(*cipher);
            ASSERT_TRUE(omac.Update(data.data(), first));
            ASSERT_TRUE(omac.Update(nullptr, 0));
            ASSERT_TRUE(omac.Update(data.data() + first, data.size() - first));
            std::vector<uint8_t> mac(b);
            ASSERT_TRUE(omac.Final(mac.data(), mac.size()));
            EXPECT_EQ(ToHex(mac), c.mac);
        }
        Omac omac;
        omac.Start(*cipher);
        omac.Update(data.data(), data.size());
        uint8_t half[8];
        ASSERT_TRUE(omac.Final(half, b / 2));
        EXPECT_EQ(ToHex(half, b / 2), std::string(c.mac).substr(0, b));
        uint8_t mac[17];
        EXPECT_FALSE(omac.Final(mac, b));  // Final ended it
        omac.Start(*cipher);
        EXPECT_FALSE(omac.Final(mac, 0));
        EXPECT_FALSE(omac.Final(mac, b + 1));
    }
}

// ---- KExp15 / KImp15 --------------------------------------------------------------------------

// KExp15 with Magma of a 32-byte key: the example OpenSSL's GOST engine tests against.
const char kExportKey[] = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";
const char kExportEnc[] = "202122232425262728292a2b2c2d2e2f38393a3b3c3d3e3f3031323334353637";
const char kExportMac[] = "08090a0b0c0d0e0f0001020304050607101112131415161718191a1b1c1d1e1f";
const char kExportIv[] = "67bed654";
const char kExported[] =
    "cfd5a12d5b81b6e1e99c916d07900c6ac12703fb3abded55567bf3742c899c75"
    "5dafe7b42e3a8bd9";

TEST(Gost2015KExp15, ExportsAndImportsTheMagmaExample) {
    const auto key = FromHex(kExportKey), enc = FromHex(kExportEnc), mac = FromHex(kExportMac),
               iv = FromHex(kExportIv);
    std::vector<uint8_t> out(40);
    ASSERT_TRUE(KExp15(CipherKind::kMagma, key.data(), key.size(), mac.data(), enc.data(),
                       iv.data(), iv.size(), out.data(), out.size()));
    EXPECT_EQ(ToHex(out), kExported);
    std::vector<uint8_t> back(32);
    ASSERT_TRUE(KImp15(CipherKind::kMagma, out.data(), out.size(), mac.data(), enc.data(),
                       iv.data(), iv.size(), back.data(), back.size()));
    EXPECT_EQ(ToHex(back), kExportKey);
}

// Any changed byte — of the wrapped key, of its MAC, of the IV or of either key — fails the
// import, and nothing of the key is given out.
TEST(Gost2015KExp15, ImportFailsOnAnyChangeAndOnBadLengths) {
    const auto key = FromHex(kExportKey), enc = FromHex(kExportEnc), mac = FromHex(kExportMac),
               iv = FromHex(kExportIv), wrapped = FromHex(kExported);
    struct {
        const char* what;
        int which;  // 0 wrapped, 1 iv, 2 mac key, 3 enc key
        size_t at;
    } changes[] = {{"first key byte", 0, 0},
                   {"last key byte", 0, 31},
                   {"first MAC byte", 0, 32},
                   {"last MAC byte", 0, 39},
                   {"IV", 1, 3},
                   {"MAC key", 2, 17},
                   {"encryption key", 3, 0}};
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> w = wrapped, i = iv, m = mac, e = enc;
        std::vector<uint8_t>* target[] = {&w, &i, &m, &e};
        (*target[c.which])[c.at] ^= 0x01;
        std::vector<uint8_t> out(32, 0xEE);
        EXPECT_FALSE(KImp15(CipherKind::kMagma, w.data(), w.size(), m.data(), e.data(), i.data(),
                            i.size(), out.data(), out.size()));
        EXPECT_EQ(ToHex(out), std::string(64, '0'));
    }
    std::vector<uint8_t> out(48, 0xEE);
    EXPECT_FALSE(KImp15(CipherKind::kMagma, wrapped.data(), 39, mac.data(), enc.data(), iv.data(),
                        iv.size(), out.data(), 31));
    EXPECT_FALSE(KImp15(CipherKind::kMagma, wrapped.data(), 40, mac.data(), enc.data(), iv.data(),
                        iv.size(), out.data(), 31));
    EXPECT_FALSE(KImp15(CipherKind::kMagma, wrapped.data(), 40, mac.data(), enc.data(), iv.data(),
                        8, out.data(), 32));
    EXPECT_FALSE(KImp15(CipherKind::kKuznyechik, wrapped.data(), 40, mac.data(), enc.data(),
                        iv.data(), iv.size(), out.data(), 24));
    EXPECT_FALSE(KExp15(CipherKind::kKuznyechik, key.data(), 32, mac.data(), enc.data(), iv.data(),
                        iv.size(), out.data(), 48));  // a Kuznyechik IV is 8 bytes
    EXPECT_FALSE(KExp15(CipherKind::kKuznyechik, key.data(), 32, mac.data(), enc.data(), iv.data(),
                        8, out.data(), 40));
}

// ---- The envelopes' content -------------------------------------------------------------------

// Encrypted with the MAC, content in uneven pieces, and opened again; any change to the
// content or to the attribute's MAC is refused.
TEST(Gost2015Content, OmacFormRoundTripsAndRefusesAnyChange) {
    const auto cek = FromHex(kKuzKey);
    for (CipherKind kind : {CipherKind::kKuznyechik, CipherKind::kMagma}) {
        const size_t mac_size = ContentCipher::MacSize(kind);
        SCOPED_TRACE(mac_size);
        std::vector<uint8_t> ukm(ContentCipher::UkmSize(kind));
        for (size_t i = 0; i < ukm.size(); ++i) ukm[i] = uint8_t(0xA0 + i);
        std::vector<uint8_t> plain(10000);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i ^ (i >> 8));
        ContentCipher enc;
        ASSERT_TRUE(enc.Start(kind, cek.data(), ukm.data(), ukm.size(), true, true, 1024));
        std::vector<uint8_t> sealed(plain.size()), mac(mac_size);
        for (size_t at = 0, n = 1; at < plain.size(); at += n, n = n * 3 + 1) {
            n = std::min(n, plain.size() - at);
            ASSERT_TRUE(enc.Update(plain.data() + at, sealed.data() + at, n));
        }
        ASSERT_TRUE(enc.FinalEncrypt(mac.data(), mac.size()));

        // The cipher key is not the content key: the KDF's first half is.
        uint8_t k_enc[32], k_mac[32];
        ASSERT_TRUE(OmacContentKeys(cek.data(), ukm.data() + ukm.size() - 8, k_enc, k_mac));
        EXPECT_NE(ToHex(k_enc, 32), ToHex(cek));
        EXPECT_NE(ToHex(k_enc, 32), ToHex(k_mac, 32));
        Ctr ctr;
        ASSERT_TRUE(ctr.Start(*NewCipher(kind, k_enc), ukm.data(), mac_size / 2, 1024));
        std::vector<uint8_t> stream(plain.size());
        ASSERT_TRUE(ctr.Update(sealed.data(), stream.data(), stream.size()));
        EXPECT_EQ(ToHex(stream), ToHex(plain));

        struct {
            const char* what;
            size_t content_at;  // SIZE_MAX: none
            size_t mac_at;
        } changes[] = {{"nothing", SIZE_MAX, SIZE_MAX},
                       {"first content byte", 0, SIZE_MAX},
                       {"last content byte", plain.size() - 1, SIZE_MAX},
                       {"first MAC byte", SIZE_MAX, 0},
                       {"last MAC byte", SIZE_MAX, mac_size - 1}};
        for (const auto& c : changes) {
            SCOPED_TRACE(c.what);
            std::vector<uint8_t> s = sealed, m = mac, out(plain.size());
            if (c.content_at != SIZE_MAX) s[c.content_at] ^= 0x80;
            if (c.mac_at != SIZE_MAX) m[c.mac_at] ^= 0x01;
            ContentCipher dec;
            ASSERT_TRUE(dec.Start(kind, cek.data(), ukm.data(), ukm.size(), true, false, 1024));
            ASSERT_TRUE(dec.Update(s.data(), out.data(), 4097));
            ASSERT_TRUE(dec.Update(s.data() + 4097, out.data() + 4097, s.size() - 4097));
            const bool unchanged = c.content_at == SIZE_MAX && c.mac_at == SIZE_MAX;
            EXPECT_EQ(dec.FinalDecrypt(m.data(), m.size()), unchanged);
            if (unchanged) {
                EXPECT_EQ(ToHex(out), ToHex(plain));
            }
        }
        ContentCipher dec;
        ASSERT_TRUE(dec.Start(kind, cek.data(), ukm.data(), ukm.size(), true, false, 1024));
        EXPECT_FALSE(dec.FinalDecrypt(mac.data(), mac_size - 1));  // a short MAC never matches
    }
}

TEST(Gost2015Content, RefusesBadUkmsAndMisuse) {
    const auto cek = FromHex(kKuzKey);
    const std::vector<uint8_t> ukm(16, 1);
    uint8_t data[8] = {}, mac[16] = {};
    ContentCipher c;
    EXPECT_FALSE(c.Update(data, data, sizeof data));
    EXPECT_FALSE(c.FinalDecrypt(nullptr, 0));
    EXPECT_FALSE(c.Start(CipherKind::kKuznyechik, cek.data(), ukm.data(), 12, false, false, 4096));
    EXPECT_FALSE(c.Start(CipherKind::kMagma, cek.data(), ukm.data(), 16, false, false, 1024));
    EXPECT_FALSE(c.Start(CipherKind::kKuznyechik, cek.data(), nullptr, 16, false, false, 4096));
    EXPECT_FALSE(c.Start(CipherKind::kKuznyechik, cek.data(), ukm.data(), 16, false, false, 100));
    EXPECT_FALSE(c.Update(data, data, sizeof data));
    // Without the MAC there is none to take or give.
    ASSERT_TRUE(c.Start(CipherKind::kMagma, cek.data(), ukm.data(), 12, false, false, 1024));
    EXPECT_FALSE(c.FinalDecrypt(mac, 8));
    ASSERT_TRUE(c.Start(CipherKind::kMagma, cek.data(), ukm.data(), 12, false, false, 1024));
    EXPECT_FALSE(c.FinalEncrypt(mac, 0));  // started to decrypt
    ASSERT_TRUE(c.Start(CipherKind::kMagma, cek.data(), ukm.data(), 12, false, true, 1024));
    EXPECT_TRUE(c.FinalEncrypt(nullptr, 0));
    ASSERT_TRUE(c.Start(CipherKind::kKuznyechik, cek.data(), ukm.data(), 16, true, true, 4096));
    EXPECT_FALSE(c.FinalEncrypt(mac, 8));
}

// ---- OpenSSL's GOST engine as the peer --------------------------------------------------------

class Gost2015OpenSsl : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir_path = morvell::test::TempPattern("gost2015");
        char* dir = dir_path.data();
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        std::ofstream(dir_ + "/gost.cnf") << "openssl_conf = openssl_def\n"
                                             "[openssl_def]\nengines = engine_section\n"
                                             "[engine_section]\ngost = gost_section\n"
                                             "[gost_section]\nengine_id = gost\n"
                                             "default_algorithms = ALL\n";
        if (OpenSsl("enc -kuznyechik-ctr-acpkm -K " + std::string(kKuzKey) +
                    " -iv 0000000000000000 -in gost.cnf -out probe") != 0)
            GTEST_SKIP() << "openssl with the GOST engine's kuznyechik-ctr-acpkm is not here";
    }
    void TearDown() override {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    int OpenSsl(const std::string& args) {
        const std::string command = "cd '" + dir_ + "' && OPENSSL_CONF='" + dir_ +
                                    "/gost.cnf' openssl " + args + " >out.txt 2>err.txt";
        return std::system(command.c_str());
    }
    std::vector<uint8_t> Read(const std::string& name) {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    std::string Text(const std::string& name) {
        const auto bytes = Read(name);
        return std::string(bytes.begin(), bytes.end());
    }
    void Write(const std::string& name, const std::vector<uint8_t>& data) {
        std::ofstream(dir_ + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
    static std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 167 + seed + (i >> 7));
        return v;
    }
    std::string dir_;
};

// `openssl enc` keeps its sections (4 KiB, 1 KiB) right across many key changes.
TEST_F(Gost2015OpenSsl, CtrAcpkmMatchesOpenSslEnc) {
    struct {
        const char* name;
        CipherKind kind;
        const char* iv;
        size_t section;
    } modes[] = {
        {"kuznyechik-ctr-acpkm", CipherKind::kKuznyechik, "1234567890abcef0", kKuznyechikSection},
        {"magma-ctr-acpkm", CipherKind::kMagma, "12345678", kMagmaSection},
        {"kuznyechik-ctr", CipherKind::kKuznyechik, "0102030405060708", 0},
        {"magma-ctr", CipherKind::kMagma, "a1b2c3d4", 0}};
    const auto key = FromHex(kKuzKey);
    for (const auto& m : modes) {
        for (size_t n : {size_t(1), size_t(15), size_t(1024), size_t(1025), size_t(4096),
                         size_t(4097), size_t(20000)}) {
            SCOPED_TRACE(::testing::Message() << m.name << ", " << n << " bytes");
            const auto plain = Bytes(n, uint8_t(n));
            Write("plain", plain);
            ASSERT_EQ(OpenSsl(std::string("enc -") + m.name + " -K " + kKuzKey + " -iv " + m.iv +
                              " -in plain -out sealed"),
                      0);
            const auto iv = FromHex(m.iv);
            Ctr ctr;
            ASSERT_TRUE(ctr.Start(*NewCipher(m.kind, key.data()), iv.data(), iv.size(), m.section));
            std::vector<uint8_t> ours(n);
            ASSERT_TRUE(ctr.Update(plain.data(), ours.data(), n));
            ASSERT_EQ(ToHex(ours), ToHex(Read("sealed")));
        }
    }
}

TEST_F(Gost2015OpenSsl, OmacMatchesOpenSslMac) {
    for (CipherKind kind : {CipherKind::kKuznyechik, CipherKind::kMagma}) {
        const bool kuz = kind == CipherKind::kKuznyechik;
        const std::string key = kuz ? kKuzKey : kMagmaKey;
        for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(16),
                         size_t(17), size_t(1000)}) {
            SCOPED_TRACE(::testing::Message() << (kuz ? "kuznyechik" : "magma") << ", " << n);
            const auto data = Bytes(n, 3);
            Write("data", data);
            ASSERT_EQ(OpenSsl(std::string("dgst -mac ") + (kuz ? "kuznyechik-mac" : "magma-mac") +
                              " -macopt hexkey:" + key + " -r data"),
                      0);
            const auto out = Read("out.txt");
            const std::string theirs(out.begin(),
                                     out.begin() + std::min<size_t>(out.size(), kuz ? 32 : 16));
            Omac omac;
            omac.Start(*NewCipher(kind, FromHex(key).data()));
            omac.Update(data.data(), data.size());
            uint8_t mac[16];
            ASSERT_TRUE(omac.Final(mac, kuz ? 16 : 8));
            EXPECT_EQ(ToHex(mac, kuz ? 16 : 8), theirs);
        }
    }
}

// Kuznyechik's KExp15 from OpenSSL's parts: OMAC of IV || key, then CTR over key || MAC.
TEST_F(Gost2015OpenSsl, KuznyechikKExp15IsOpenSslsMacThenCtr) {
    const auto key = Bytes(32, 0x11), k_mac = Bytes(32, 0x22), k_enc = Bytes(32, 0x33),
               iv = FromHex("0f1e2d3c4b5a6978");
    std::vector<uint8_t> mac_input = iv;
    mac_input.insert(mac_input.end(), key.begin(), key.end());
    Write("mac_input", mac_input);
    ASSERT_EQ(OpenSsl("dgst -mac kuznyechik-mac -macopt hexkey:" + ToHex(k_mac) + " -r mac_input"),
              0);
    const auto out = Read("out.txt");
    ASSERT_GE(out.size(), 32u);
    std::vector<uint8_t> wrapped_input = key;
    const auto mac = FromHex(std::string(out.begin(), out.begin() + 32));
    wrapped_input.insert(wrapped_input.end(), mac.begin(), mac.end());
    Write("wrap_input", wrapped_input);
    ASSERT_EQ(OpenSsl("enc -kuznyechik-ctr -K " + ToHex(k_enc) + " -iv " + ToHex(iv) +
                      " -in wrap_input -out wrapped"),
              0);
    std::vector<uint8_t> ours(48);
    ASSERT_TRUE(KExp15(CipherKind::kKuznyechik, key.data(), key.size(), k_mac.data(), k_enc.data(),
                       iv.data(), iv.size(), ours.data(), ours.size()));
    EXPECT_EQ(ToHex(ours), ToHex(Read("wrapped")));
    std::vector<uint8_t> back(32);
    ASSERT_TRUE(KImp15(CipherKind::kKuznyechik, ours.data(), ours.size(), k_mac.data(),
                       k_enc.data(), iv.data(), iv.size(), back.data(), back.size()));
    EXPECT_EQ(ToHex(back), ToHex(key));
}

// DER: the element at p (tag, header and content spans), within end.
struct Tlv {
    uint8_t tag = 0;
    const uint8_t* content = nullptr;
    size_t length = 0;
};
bool ReadTlv(const uint8_t*& p, const uint8_t* end, Tlv* tlv) {
    if (end - p < 2) return false;
    tlv->tag = *p++;
    size_t len = *p++;
    if (len & 0x80) {
        const size_t bytes = len & 0x7F;
        if (bytes == 0 || bytes > 4 || size_t(end - p) < bytes) return false;
        len = 0;
        for (size_t i = 0; i < bytes; ++i) len = len << 8 | *p++;
    }
    if (size_t(end - p) < len) return false;
    tlv->content = p;
    tlv->length = len;
    p += len;
    return true;
}

// The engine's envelopes (here EncryptedData under a content key we choose, the same content
// encryption EnvelopedData carries) open with the sections it writes, past its own bug's
// 4 KiB / 1 KiB, and for the -omac form through the KDF's cipher key.
TEST_F(Gost2015OpenSsl, EnginesCmsContentOpensWithItsSections) {
    struct {
        const char* cipher;
        CipherKind kind;
        bool omac;
        size_t section;
    } forms[] = {
        {"kuznyechik-ctr-acpkm", CipherKind::kKuznyechik, false, kKuznyechikCmsSection},
        {"kuznyechik-ctr-acpkm-omac", CipherKind::kKuznyechik, true, kKuznyechikCmsSection},
        {"magma-ctr-acpkm", CipherKind::kMagma, false, kMagmaCmsSection},
        {"magma-ctr-acpkm-omac", CipherKind::kMagma, true, kMagmaCmsSection}};
    const auto cek = FromHex(kKuzKey);
    const auto plain = Bytes(20000, 9);
    Write("plain", plain);
    for (const auto& f : forms) {
        SCOPED_TRACE(f.cipher);
        ASSERT_EQ(OpenSsl(std::string("cms -EncryptedData_encrypt -binary -") + f.cipher +
                          " -secretkey " + kKuzKey + " -in plain -outform DER -out sealed.der"),
                  0);
        const auto der = Read("sealed.der");
        // ContentInfo { oid, [0] { EncryptedData { version, EncryptedContentInfo {
        //   oid, AlgorithmIdentifier { oid, SEQUENCE { ukm } }, [0] content } } } }
        const uint8_t* p = der.data();
        const uint8_t* end = der.data() + der.size();
        Tlv info, oid, explicit0, encrypted, version, eci, type, alg, alg_oid, params, ukm, content;
        ASSERT_TRUE(ReadTlv(p, end, &info));
        p = info.content;
        ASSERT_TRUE(ReadTlv(p, end, &oid) && ReadTlv(p, end, &explicit0));
        p = explicit0.content;
        ASSERT_TRUE(ReadTlv(p, end, &encrypted));
        p = encrypted.content;
        ASSERT_TRUE(ReadTlv(p, end, &version) && ReadTlv(p, end, &eci));
        p = eci.content;
        ASSERT_TRUE(ReadTlv(p, end, &type) && ReadTlv(p, end, &alg) && ReadTlv(p, end, &content));
        ASSERT_EQ(content.tag, 0x80);
        ASSERT_EQ(content.length, plain.size());
        p = alg.content;
        ASSERT_TRUE(ReadTlv(p, end, &alg_oid) && ReadTlv(p, end, &params));
        p = params.content;
        ASSERT_TRUE(ReadTlv(p, end, &ukm));
        ASSERT_EQ(ukm.tag, 0x04);
        ASSERT_EQ(ukm.length, ContentCipher::UkmSize(f.kind));

        for (size_t section :
             {f.section, f.kind == CipherKind::kKuznyechik ? kKuznyechikSection : kMagmaSection}) {
            ContentCipher c;
            ASSERT_TRUE(
                c.Start(f.kind, cek.data(), ukm.content, ukm.length, f.omac, false, section));
            std::vector<uint8_t> out(plain.size());
            ASSERT_TRUE(c.Update(content.content, out.data(), 5000));
            ASSERT_TRUE(c.Update(content.content + 5000, out.data() + 5000, out.size() - 5000));
            if (section == f.section) {
                EXPECT_EQ(ToHex(out), ToHex(plain));
            } else {
                // The engine's decryption sections: the first agrees, the next does not.
                EXPECT_EQ(ToHex(out.data(), section), ToHex(plain.data(), section));
                EXPECT_NE(ToHex(out.data() + section, 16), ToHex(plain.data() + section, 16));
            }
        }
    }
}

// DER: tag, definite length, content.
std::vector<uint8_t> Der(uint8_t tag, const std::vector<uint8_t>& content) {
    std::vector<uint8_t> out = {tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else {
        std::vector<uint8_t> len;
        for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), uint8_t(v));
        out.push_back(uint8_t(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The other way: content we encrypt, in an EncryptedData of our making, opens in the engine.
// Its decryption keeps 4 KiB / 1 KiB sections (see gost_modes.h), so one section's worth of
// content is as far as it reads anyone's right.
TEST_F(Gost2015OpenSsl, EngineOpensContentWeEncrypt) {
    struct {
        const char* oid;  // DER content of the OBJECT IDENTIFIER
        CipherKind kind;
        size_t n;
    } forms[] = {{"2a8503070101050201", CipherKind::kKuznyechik, 4096},
                 {"2a8503070101050201", CipherKind::kKuznyechik, 100},
                 {"2a8503070101050101", CipherKind::kMagma, 1024},
                 {"2a8503070101050101", CipherKind::kMagma, 1}};
    const auto cek = FromHex(kKuzKey);
    for (const auto& f : forms) {
        SCOPED_TRACE(::testing::Message() << f.oid << ", " << f.n << " bytes");
        const auto plain = Bytes(f.n, 5);
        std::vector<uint8_t> ukm(ContentCipher::UkmSize(f.kind));
        for (size_t i = 0; i < ukm.size(); ++i) ukm[i] = uint8_t(0x31 * i + 1);
        ContentCipher c;
        ASSERT_TRUE(
            c.Start(f.kind, cek.data(), ukm.data(), ukm.size(), false, true,
                    f.kind == CipherKind::kKuznyechik ? kKuznyechikCmsSection : kMagmaCmsSection));
        std::vector<uint8_t> sealed(plain.size());
        ASSERT_TRUE(c.Update(plain.data(), sealed.data(), plain.size()));
        ASSERT_TRUE(c.FinalEncrypt(nullptr, 0));
        const auto alg = Der(0x30, Cat({Der(0x06, FromHex(f.oid)), Der(0x30, Der(0x04, ukm))}));
        const auto eci =
            Der(0x30, Cat({Der(0x06, FromHex("2a864886f70d010701")), alg, Der(0x80, sealed)}));
        const auto encrypted = Der(0x30, Cat({Der(0x02, {0}), eci}));
        Write("ours.der",
              Der(0x30, Cat({Der(0x06, FromHex("2a864886f70d010706")), Der(0xA0, encrypted)})));
        ASSERT_EQ(OpenSsl(std::string("cms -EncryptedData_decrypt -binary -inform DER -in ours.der "
                                      "-secretkey ") +
                          kKuzKey + " -out opened"),
                  0)
            << Text("err.txt");
        EXPECT_EQ(ToHex(Read("opened")), ToHex(plain));
    }
}

}  // namespace
}  // namespace gostcsp
