/*
 * Writes each byte as two lower-case hex digits and reads such pairs back, giving no result at all
 * if one character is wrong.
 */
#include "crypto/hex.hpp"

namespace quorva::crypto::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The digit's value, 0 to 15, or -1 for any other character.
int value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = value(text[i]);
    const int lo = value(text[i + 1]);
    // Checked before the shift, so that a -1 never reaches the result.
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4d" gives 4 << 4 | 13 = 77.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace quorva::crypto::hex
