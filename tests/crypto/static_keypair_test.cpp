/*
 * Checks that two generated pairs differ, that the public half can be derived again from the
 * private one, and that destruction clears the private bytes.
 */
#include "crypto/static_keypair.hpp"

#include <gtest/gtest.h>

namespace quorva::crypto {
namespace {

TEST(StaticKeypair, GeneratedPairsAreDistinctAndConsistent) {
  auto a = StaticKeypair::generate();
  auto b = StaticKeypair::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key, b->public_key);
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_EQ(StaticKeypair::public_of(a->private_key), a->public_key);
}

TEST(StaticKeypair, PrivateHalfIsWipedOnDestruction) {
  // This buffer outlives the object built in it, so the bytes can be inspected after the
  // destructor.
  alignas(StaticKeypair) unsigned char storage[sizeof(StaticKeypair)];
  auto* pair = new (storage) StaticKeypair(*StaticKeypair::generate());
  pair->~StaticKeypair();
  Key32 after;
  std::memcpy(after.data(), storage + offsetof(StaticKeypair, private_key), after.size());
  EXPECT_EQ(after, Key32{});
}

}  // namespace
}  // namespace quorva::crypto
