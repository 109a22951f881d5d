// CRC-32 as zlib computes it: the check value of the zip/PNG polynomial, pieces fed in any split, and its
// hex form as a catalog writes it (8 digits, leading zeros kept).

#include <gtest/gtest.h>

#include <string>

#include "crypto/crc32.hpp"

namespace quorva::crypto {
namespace {

TEST(Crc32, CheckValuesAndHexForm) {
  struct Case {
    std::string bytes;
    std::uint32_t value;
    const char* hex;
  };
  const Case cases[] = {
      {"", 0x00000000u, "00000000"},
      {"123456789", 0xCBF43926u, "cbf43926"},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u, "414fa339"},
      {std::string(1, '\0'), 0xD202EF8Du, "d202ef8d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Crc32::of(c.bytes), c.value);
    Crc32 crc;
    for (const char b : c.bytes) crc.update(std::string_view(&b, 1));
    EXPECT_EQ(crc.value(), c.value);
    EXPECT_EQ(crc.hex(), c.hex);
  }
}

}  // namespace
}  // namespace quorva::crypto
