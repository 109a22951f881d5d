/*
 * Checks the random source by two signs: repeated 16-byte draws must all differ, and a large
 * buffer must be filled right to its end.
 */
#include "crypto/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace quorva::crypto {
namespace {

TEST(Random, FillsWholeBuffersWithFreshBytes) {
  std::set<std::array<std::uint8_t, 16>> seen;
  for (int i = 0; i < 64; ++i) {
    auto b = random::bytes<16>();
    ASSERT_TRUE(b);
    seen.insert(*b);
  }
  EXPECT_EQ(seen.size(), 64u);
  // Every position gets written, not only a prefix.
  std::vector<std::uint8_t> big(100'000, 0);
  ASSERT_TRUE(random::fill(big));
  std::size_t zeros_in_tail = 0;
  for (std::size_t i = big.size() - 1000; i < big.size(); ++i) zeros_in_tail += big[i] == 0;
  // Uniform bytes give about 1000 / 256, so 4 zeros here.
  EXPECT_LT(zeros_in_tail, 30u);
  EXPECT_TRUE(random::fill({}));
}

}  // namespace
}  // namespace quorva::crypto
