#pragma once
// The program's one hex codec for byte strings: digests, random identifiers.
//
// Encoding is lower-case, two digits a byte. Decoding takes either letter case and refuses an odd length or
// any other character.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::crypto::hex {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// Whether `c` is a hex digit of either case.
constexpr bool is_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace quorva::crypto::hex
