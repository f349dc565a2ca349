#include <gtest/gtest.h>

#include "platform/Crypto.h"

using namespace platform;

namespace {

TEST(Crypto, Sha256OfKnownText) {
  auto digest = crypto::sha256("abc");
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[1], 0x78);
  EXPECT_EQ(digest[31], 0xad);
}

TEST(Crypto, SealedBoxOpensOnlyWhenIntactAndUnderItsKey) {
  Bytes key = *crypto::secureRandom(crypto::kKeyBytes);
  auto box = crypto::seal(key, "通话记录");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->size(), crypto::kNonceBytes + std::string("通话记录").size() + crypto::kTagBytes);
  auto text = crypto::open(key, *box);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text->begin(), text->end()), "通话记录");

  for (std::size_t at : {std::size_t{0}, crypto::kNonceBytes, box->size() - 1}) {
    Bytes tampered = *box;
    tampered[at] ^= 0x01;
    EXPECT_FALSE(crypto::open(key, tampered)) << "byte " << at;
  }
  Bytes otherKey = *crypto::secureRandom(crypto::kKeyBytes);
  EXPECT_FALSE(crypto::open(otherKey, *box));
  EXPECT_FALSE(crypto::open(key, Bytes(box->begin(), box->begin() + 27)));
  EXPECT_FALSE(crypto::seal(Bytes(16), "short key"));

  auto empty = crypto::seal(key, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(crypto::open(key, *empty), Bytes{});
}

}  // namespace
