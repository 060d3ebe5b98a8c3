// The handle holders: each handle is freed exactly once, whoever ends up holding it.
#include <common/Handles.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<int> freed;

struct Record {
    void operator()(int h) const { freed.push_back(h); }
};
using Counted = Handle<int, Record>;

class HandlesTest : public ::testing::Test {
protected:
    void SetUp() override { freed.clear(); }
};

TEST_F(HandlesTest, FreedOnceWhenTheHolderGoesAndNeverWhenEmpty) {
    { Counted empty; }
    EXPECT_TRUE(freed.empty());
    { Counted held{7}; }
    EXPECT_EQ(freed, std::vector<int>{7});
}

TEST_F(HandlesTest, MovingHandsOwnershipOver) {
    {
        Counted a{1};
        Counted b{std::move(a)};
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), 1);
        Counted c{2};
        c = std::move(b);  // 2 goes, 1 moves in
        EXPECT_EQ(freed, std::vector<int>{2});
        Counted& same = c;
        c = std::move(same);  // onto itself: nothing freed
        EXPECT_EQ(c.get(), 1);
    }
    EXPECT_EQ(freed, (std::vector<int>{2, 1}));
}

TEST_F(HandlesTest, PutFreesWhatWasHeldAndReleaseGivesUpWithoutFreeing) {
    Counted h{3};
    int* out = h.put();
    EXPECT_EQ(freed, std::vector<int>{3});
    EXPECT_EQ(*out, 0);
    *out = 4;  // as a call handing a handle over writes it
    EXPECT_EQ(h.release(), 4);
    EXPECT_FALSE(h);
    h.reset(5);
    h.reset();
    EXPECT_EQ(freed, (std::vector<int>{3, 5}));
}

// The named holders on real handles: a certificate taken from a store outlives the holder of
// the store (the context keeps its store), and the sanitizer's leak check sees both freed.
TEST_F(HandlesTest, NamedHoldersReleaseRealHandles) {
    std::ifstream file(std::string(COMMON_FIXTURES) + "/ca.der", std::ios::binary);
    const std::vector<BYTE> der{std::istreambuf_iterator<char>(file), {}};
    ASSERT_FALSE(der.empty());
    CertContext cert;
    {
        CertStore store{CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)};
        ASSERT_TRUE(store);
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                                     DWORD(der.size()), CERT_STORE_ADD_ALWAYS,
                                                     cert.put()));
    }
    ASSERT_TRUE(cert);
    EXPECT_EQ(cert->cbCertEncoded, der.size());
    CertContext moved{std::move(cert)};
    EXPECT_FALSE(cert);
    EXPECT_EQ(moved->cbCertEncoded, der.size());
}

}  // namespace
