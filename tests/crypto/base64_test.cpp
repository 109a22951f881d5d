#include "crypto/base64.hpp"

#include <gtest/gtest.h>

namespace quorva::crypto::base64 {
namespace {

std::vector<std::uint8_t> b(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, EncodesTheRfc4648ExamplesInBothAlphabets) {
  struct Case {
    std::string_view in, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.in), c.standard);
    EXPECT_EQ(encode_url(c.in), c.url);
    EXPECT_EQ(decode(c.standard), b(c.in)) << c.standard;
    EXPECT_EQ(decode_url(c.url), b(c.in)) << c.url;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 300; ++n) {
    EXPECT_EQ(decode(encode(data)), data);
    EXPECT_EQ(decode_url(encode_url(data)), data);
    EXPECT_EQ(encode(data).size(), encoded_length(data.size()));
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalText) {
  struct Case {
    std::string_view text;
    DecodeError error;
  } standard[] = {
      {"Zg", DecodeError::invalid_length},  // padding left out
      {"Zg=", DecodeError::invalid_length},
      {"Zh==", DecodeError::trailing_bits},  // "f" with a stray bit
      {"Zm9=", DecodeError::trailing_bits},
      {"Z===", DecodeError::invalid_padding},
      {"Zg==Zg==", DecodeError::invalid_padding},  // padding inside
      {"Zm=v", DecodeError::invalid_padding},
      {"Zm9v\n", DecodeError::invalid_length},
      {"Zm 9", DecodeError::invalid_character},
      {"-_-_", DecodeError::invalid_character},  // URL-safe letters
      {"====", DecodeError::invalid_padding},
  };
  for (const auto& c : standard) {
    auto r = decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  struct Case url[] = {
      {"Zg==", DecodeError::invalid_padding},
      {"Z", DecodeError::invalid_length},
      {"Zh", DecodeError::trailing_bits},
      {"+/+/", DecodeError::invalid_character},
  };
  for (const auto& c : url) {
    auto r = decode_url(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_EQ(error_code(DecodeError::trailing_bits), "trailing_bits");
}

TEST(Base64, DecodesKeysOfExactlyThirtyTwoBytes) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5A);
  std::string text = encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(decode_key32(text), key);
  EXPECT_FALSE(decode_key32(encode(std::span(key).first(31))));
  std::vector<std::uint8_t> longer(key.begin(), key.end());
  longer.push_back(1);
  EXPECT_FALSE(decode_key32(encode(longer)));
  EXPECT_FALSE(decode_key32(text.substr(0, 43)));  // "=" missing
}

}  // namespace
}  // namespace quorva::crypto::base64
