// The GOST PUBLICKEYBLOB: the bytes Build writes, and every way Split refuses a blob that is
// not exactly that layout.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gostblob.h"

namespace gostblob = platform::gostblob;
using Bytes = std::vector<uint8_t>;

namespace {

// GostR3410-2001-PublicKeyParameters { CryptoPro-XchA, GOST R 34.11-94 CryptoPro }.
const Bytes kParams = {0x30, 0x12, 0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24,
                       0x00, 0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};

Bytes Key(size_t n) {
    Bytes key(n);
    for (size_t i = 0; i < n; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    return key;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(GostBlob, BuildWritesTheLayoutAndSplitGivesItBack) {
    struct Case {
        ALG_ID alg;
        size_t key_bytes;
        Bytes header;
    } cases[] = {
        {CALG_DH_EL_SF,
         64,
         {0x06, 0x02, 0x00, 0x00, 0x24, 0xAA, 0x00, 0x00,  //
          0x4D, 0x41, 0x47, 0x31, 0x00, 0x02, 0x00, 0x00}},
        {CALG_GR3410_12_512,
         128,
         {0x06, 0x02, 0x00, 0x00, 0x3D, 0x2E, 0x00, 0x00,  //
          0x4D, 0x41, 0x47, 0x31, 0x00, 0x04, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key_bytes);
        const Bytes key = Key(c.key_bytes);
        const Bytes blob = gostblob::Build(c.alg, kParams, key);
        EXPECT_EQ(blob, Cat({c.header, kParams, key}));
        gostblob::PublicKey parts;
        ASSERT_TRUE(gostblob::Split(blob, &parts));
        EXPECT_EQ(parts.alg, c.alg);
        EXPECT_EQ(Bytes(parts.params.begin(), parts.params.end()), kParams);
        EXPECT_EQ(Bytes(parts.key.begin(), parts.key.end()), key);
        // The parts are views of the blob, not copies.
        EXPECT_EQ(parts.key.data(), blob.data() + blob.size() - c.key_bytes);
    }
}

TEST(GostBlob, SplitRefusesWhatIsNotTheLayout) {
    const Bytes good = gostblob::Build(CALG_GR3410EL, kParams, Key(64));
    const Bytes good1024 = gostblob::Build(CALG_GR3410_12_512, kParams, Key(128));
    auto with = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    struct Case {
        const char* what;
        Bytes blob;
    } cases[] = {
        {"empty", {}},
        {"a header short", Bytes(good.begin(), good.begin() + 15)},
        {"the header alone", Bytes(good.begin(), good.begin() + 16)},
        {"type SIMPLEBLOB", with(good, 0, SIMPLEBLOB)},
        {"version 1", with(good, 1, 1)},
        {"private key magic", with(good, 11, 0x32)},
        {"bit length 256", with(with(good, 12, 0x00), 13, 0x01)},
        {"bit length 0", with(with(good, 12, 0x00), 13, 0x00)},
        {"bit length 2048", with(with(good, 12, 0x00), 13, 0x08)},
        {"bit length 513", with(good, 12, 0x01)},
        {"1024 bits, 64 key bytes", with(good, 13, 0x04)},
        {"512 bits, 128 key bytes", with(good1024, 13, 0x02)},
        {"a trailing byte", Cat({good, {0x00}})},
        {"a key byte missing", Bytes(good.begin(), good.end() - 1)},
        {"parameters not a SEQUENCE", with(good, 16, 0x04)},
        {"parameters longer than the blob", with(good, 17, 0x7F)},
        {"parameters of indefinite length", with(good, 17, 0x80)},
        {"no parameters", Cat({Bytes(good.begin(), good.begin() + 16), Key(64)})},
    };
    for (const Case& c : cases) {
        gostblob::PublicKey parts;
        EXPECT_FALSE(gostblob::Split(c.blob, &parts)) << c.what;
    }
}
