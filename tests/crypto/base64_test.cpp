/*
 * Holds the base64 codec to strict, canonical text in two alphabets: the standard one with
 * required padding and the URL-safe one that refuses padding. Fixed tables pin known texts and the
 * error chosen when several rules are broken at once. reference_decode is a slow second decoder;
 * the edge-case table is run through it as well, and the randomized test then uses it to judge
 * damaged long texts. b() turns expected text into bytes for the table comparisons.
 */
#include "crypto/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quorva::crypto::base64 {
namespace {

std::vector<std::uint8_t> b(std::string_view s) {
  return {s.begin(), s.end()};
}

// The last row is there for the two letters that differ: FB FF BF splits into the six-bit values
// 62, 63, 62, 63, giving +/+/ in one alphabet and -_-_ in the other.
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
    // 37 is odd, so n * 37 + 11 modulo 256 takes 256 different values in a row, and every byte
    // value is in the data once it is 256 long.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

// In "Zh==" the letter h is 33, binary 100001, and only its top two bits belong to the byte; the
// low 0001 must be zero. "Zg=" and "Zm9v\n" fail on length rather than on padding or character,
// while "Zm 9" has a good length and so fails on the space.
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

// The codec's definition written the slow, obvious way: six bits at a time, each rule checked on its own.
std::expected<std::vector<std::uint8_t>, DecodeError> reference_decode(std::string_view text, bool url) {
  const std::string_view alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string_view body = text;
  if (url) {
    // Comes before the length check below, so a lone "=" is a padding error here but a length
    // error in the standard form.
    if (text.find('=') != std::string_view::npos) return std::unexpected(DecodeError::invalid_padding);
  } else {
    if (text.size() % 4 != 0) return std::unexpected(DecodeError::invalid_length);
    std::size_t pad = 0;
    while (pad < 3 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    body = text.substr(0, text.size() - pad);
    // With "Zm=v" no '=' is trailing, so pad is 0 and the '=' stays in body, where it is refused.
    if (pad == 3 || body.find('=') != std::string_view::npos || (pad == 1 && body.size() % 4 != 3) ||
        (pad == 2 && body.size() % 4 != 2))
      return std::unexpected(DecodeError::invalid_padding);
  }
  // Only the URL form can get here with a remainder of 1: the standard form has a total length
  // divisible by four and at most two '=' removed, which leaves 0, 3 or 2.
  if (body.size() % 4 == 1) return std::unexpected(DecodeError::invalid_length);
  std::vector<std::uint8_t> out;
  // acc keeps just the bits not yet written out, at most 12 of them, so the shift cannot overflow.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const auto at = alphabet.find(c);
    if (at == std::string_view::npos) return std::unexpected(DecodeError::invalid_character);
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For "Zg", acc is 25 * 64 + 32 = 1632 with 12 bits; shifting right by 4 gives 102, the
      // letter f, and the mask leaves 0. With h in place of g it would leave 1.
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Tested after the loop, so a bad character anywhere is reported in preference to stray bits.
  if (acc != 0) return std::unexpected(DecodeError::trailing_bits);
  return out;
}

TEST(Base64, EdgeCasesOfEveryLengthModFour) {
  struct Case {
    std::string_view text;
    // Views are compared by length, so results with zero bytes need an explicit size; a bare
    // literal would end at the first NUL.
    std::expected<std::string_view, DecodeError> standard;
    std::expected<std::string_view, DecodeError> url;
  } cases[] = {
      // length 0 mod 4
      {"", "", ""},
      {"AAAA", std::string_view("\0\0\0", 3), std::string_view("\0\0\0", 3)},
      {"////", "\xff\xff\xff", std::unexpected(DecodeError::invalid_character)},
      {"____", std::unexpected(DecodeError::invalid_character), "\xff\xff\xff"},
      {"Zm9vYg==", "foob", std::unexpected(DecodeError::invalid_padding)},
      {"Zm9vYmE=", "fooba", std::unexpected(DecodeError::invalid_padding)},
      {"Zm9vYh==", std::unexpected(DecodeError::trailing_bits), std::unexpected(DecodeError::invalid_padding)},
      {"Zm9vYmF=", std::unexpected(DecodeError::trailing_bits), std::unexpected(DecodeError::invalid_padding)},
      {"Zm9v====", std::unexpected(DecodeError::invalid_padding), std::unexpected(DecodeError::invalid_padding)},
      {"Zm9=Zm9v", std::unexpected(DecodeError::invalid_padding), std::unexpected(DecodeError::invalid_padding)},
      {"=Zm9", std::unexpected(DecodeError::invalid_padding), std::unexpected(DecodeError::invalid_padding)},
      {"Zm9v\x80m9v", std::unexpected(DecodeError::invalid_character), std::unexpected(DecodeError::invalid_character)},
      {std::string_view("Zm9v\0m9v", 8), std::unexpected(DecodeError::invalid_character),
       std::unexpected(DecodeError::invalid_character)},
      {"Zm9vZm9\xff", std::unexpected(DecodeError::invalid_character), std::unexpected(DecodeError::invalid_character)},
      {"Zm9vZm9.", std::unexpected(DecodeError::invalid_character), std::unexpected(DecodeError::invalid_character)},
      // a bad character wins over stray bits and the URL form's bad length
      {"Zh*=", std::unexpected(DecodeError::invalid_character), std::unexpected(DecodeError::invalid_padding)},
      // length 1 mod 4
      {"Z", std::unexpected(DecodeError::invalid_length), std::unexpected(DecodeError::invalid_length)},
      {"Zm9vY", std::unexpected(DecodeError::invalid_length), std::unexpected(DecodeError::invalid_length)},
      {"Zm9v*", std::unexpected(DecodeError::invalid_length), std::unexpected(DecodeError::invalid_length)},
      {"=", std::unexpected(DecodeError::invalid_length), std::unexpected(DecodeError::invalid_padding)},
      // length 2 mod 4
      {"Zm9vYg", std::unexpected(DecodeError::invalid_length), "foob"},
      {"Zm9vYh", std::unexpected(DecodeError::invalid_length), std::unexpected(DecodeError::trailing_bits)},
      {"Zm9vY*", std::unexpected(DecodeError::invalid_length), std::unexpected(DecodeError::invalid_character)},
      {"Zm9v*g", std::unexpected(DecodeError::invalid_length), std::unexpected(DecodeError::invalid_character)},
      {"==", std::unexpected(DecodeError::invalid_length), std::unexpected(DecodeError::invalid_padding)},
      // length 3 mod 4
      {"Zm9vYmE", std::unexpected(DecodeError::invalid_length), "fooba"},
      {"Zm9vYmF", std::unexpected(DecodeError::invalid_length), std::unexpected(DecodeError::trailing_bits)},
      {"Zm9vYm*", std::unexpected(DecodeError::invalid_length), std::unexpected(DecodeError::invalid_character)},
      {"Zm9vYm=", std::unexpected(DecodeError::invalid_length), std::unexpected(DecodeError::invalid_padding)},
  };
  const auto as_result = [](const std::expected<std::string_view, DecodeError>& e)
      -> std::expected<std::vector<std::uint8_t>, DecodeError> {
    if (!e) return std::unexpected(e.error());
    return b(*e);
  };
  for (const auto& c : cases) {
    const std::string shown = ::testing::PrintToString(std::string(c.text));
    EXPECT_EQ(decode(c.text), as_result(c.standard)) << shown;
    EXPECT_EQ(decode_url(c.text), as_result(c.url)) << shown;
    // The table itself is checked against the slow definition.
    EXPECT_EQ(reference_decode(c.text, false), as_result(c.standard)) << shown;
    EXPECT_EQ(reference_decode(c.text, true), as_result(c.url)) << shown;
  }
}

// Long texts go through the fast path in blocks: a fault at any place of a block or of the tail, at every
// length mod 4, is judged as the slow definition judges it.
TEST(Base64, LongTextsWithOneFaultAnywhereMatchTheDefinition) {
  // The fixed seed makes a failing trial come back on the next run.
  std::mt19937 rng(7);
  // Some of these are real letters in one of the alphabets, so a changed text may still decode;
  // the reference decides, not the test.
  const std::string_view faults = "=*\n -_+/\x80\xff";
  // 300, 301 and 302 leave 0, 1 and 2 bytes over after groups of three, so each padding shape
  // occurs; 766 to 768 do the same for longer texts.
  for (std::size_t n : {300u, 301u, 302u, 766u, 767u, 768u, 1000u}) {
    std::vector<std::uint8_t> data(n);
    for (auto& x : data) x = static_cast<std::uint8_t>(rng());
    for (const bool url : {false, true}) {
      const std::string good = url ? encode_url(data) : encode(data);
      ASSERT_EQ(url ? decode_url(good) : decode(good), data);
      for (int trial = 0; trial < 200; ++trial) {
        std::string text = good;
        // The first eight trials walk back from the last character to cover padding and tail; the
        // rest pick a random place.
        const std::size_t at = trial < 8 ? text.size() - 1 - static_cast<std::size_t>(trial) % text.size()
                                         : rng() % text.size();
        text[at] = faults[rng() % faults.size()];
        // Now and then also cut the text, so every length mod 4 meets every fault.
        if (trial % 3 == 0) text.resize(text.size() - rng() % 4);
        // Computed from the final text, because the cut above may have removed the fault.
        const auto expected = reference_decode(text, url);
        EXPECT_EQ(url ? decode_url(text) : decode(text), expected)
            << "length " << text.size() << ", fault at " << at << ", url " << url;
      }
    }
  }
}

TEST(Base64, DecodesKeysOfExactlyThirtyTwoBytes) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5A);
  std::string text = encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(decode_key32(text), key);
  // 31 and 33 bytes also encode to 44 characters, so the text's length cannot reveal a wrong key
  // size; the decoded size has to be checked.
  EXPECT_FALSE(decode_key32(encode(std::span(key).first(31))));
  std::vector<std::uint8_t> longer(key.begin(), key.end());
  longer.push_back(1);
  EXPECT_FALSE(decode_key32(encode(longer)));
  EXPECT_FALSE(decode_key32(text.substr(0, 43)));  // "=" missing
}

}  // namespace
}  // namespace quorva::crypto::base64
