/*
 * Checks that hex encoding gives lower-case pairs, that decoding takes either case, and that odd
 * lengths, spaces and prefixes are refused.
 */
#include "crypto/hex.hpp"

#include <gtest/gtest.h>

namespace quorva::crypto {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes{0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(hex::encode(bytes), "00017f80abff");
  EXPECT_EQ(hex::encode(std::string_view("\x10 ", 2)), "1020");
  EXPECT_EQ(hex::encode(std::span<const std::uint8_t>()), "");
  EXPECT_EQ(hex::decode("00017f80abff"), bytes);
  EXPECT_EQ(hex::decode("00017F80ABFF"), bytes);
  EXPECT_EQ(hex::decode(""), std::vector<std::uint8_t>{});
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "--"}) EXPECT_FALSE(hex::decode(bad)) << bad;
  for (char c : std::string("0123456789abcdefABCDEF")) EXPECT_TRUE(hex::is_digit(c)) << c;
  // The explicit 9 keeps the trailing NUL in the string; slash, colon, at sign, backtick and g sit
  // just outside the accepted ranges.
  for (char c : std::string("gG/:@`x \0", 9)) EXPECT_FALSE(hex::is_digit(c)) << int(c);
}

}  // namespace
}  // namespace quorva::crypto
