#pragma once
// The program's one Base64 codec, strict in both directions.
//
// Standard: alphabet A-Z a-z 0-9 + /, always padded with "=" to a multiple of four characters. Keys, one-time
// secrets, secret-store values and chunked uploads use it.
// URL-safe: alphabet A-Z a-z 0-9 - _, never padded. The pairing QR text uses it.
//
// Decoding refuses anything another encoder would not have produced: characters outside the alphabet (white
// space included), the wrong padding, and leftover bits that are not zero, so every byte string has exactly
// one accepted text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::crypto::base64 {

enum class DecodeError : std::uint8_t {
  invalid_length,     // standard: not a multiple of 4; URL-safe: one character left over
  invalid_character,  // outside the alphabet, or "=" where it does not belong
  invalid_padding,    // missing, extra or misplaced "="
  trailing_bits,      // the last character carries bits beyond the data
};

std::string_view error_code(DecodeError e);  // "invalid_length", ...
std::string_view error_text(DecodeError e);  // "invalid base64 length", ...

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);

std::string encode_url(std::span<const std::uint8_t> bytes);
std::string encode_url(std::string_view bytes);
std::expected<std::vector<std::uint8_t>, DecodeError> decode_url(std::string_view text);

// Standard text of exactly 32 bytes (a key): anything else is none. The decoded copy is wiped.
std::optional<std::array<std::uint8_t, 32>> decode_key32(std::string_view text);

// Length of the standard (padded) text for `n` bytes.
constexpr std::size_t encoded_length(std::size_t n) {
  return (n + 2) / 3 * 4;
}

}  // namespace quorva::crypto::base64
