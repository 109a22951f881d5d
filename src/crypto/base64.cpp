#include "crypto/base64.hpp"

#include "crypto/static_keypair.hpp"

namespace quorva::crypto::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

struct Table {
  std::array<std::uint8_t, 256> value{};
  constexpr explicit Table(const char* alphabet) {
    value.fill(kInvalid);
    for (std::uint8_t i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = i;
  }
};

constexpr Table kStandardTable(kStandard);
constexpr Table kUrlTable(kUrl);

std::string encode_with(const char* alphabet, const std::uint8_t* data, std::size_t n, bool pad) {
  std::string out;
  out.reserve(encoded_length(n));
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = n - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded symbols; `text` holds no "=".
std::expected<std::vector<std::uint8_t>, DecodeError> decode_symbols(const Table& table,
                                                                     std::string_view text) {
  if (text.size() % 4 == 1) return std::unexpected(DecodeError::invalid_length);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::uint8_t v = table.value[static_cast<unsigned char>(c)];
    if (v == kInvalid) return std::unexpected(DecodeError::invalid_character);
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // 2 or 4 bits left over must be zero for the text to be the canonical one.
  if (acc != 0) return std::unexpected(DecodeError::trailing_bits);
  return out;
}

}  // namespace

std::string_view error_code(DecodeError e) {
  switch (e) {
    case DecodeError::invalid_length: return "invalid_length";
    case DecodeError::invalid_character: return "invalid_character";
    case DecodeError::invalid_padding: return "invalid_padding";
    case DecodeError::trailing_bits: return "trailing_bits";
  }
  return "invalid_character";
}

std::string_view error_text(DecodeError e) {
  switch (e) {
    case DecodeError::invalid_length: return "invalid base64 length";
    case DecodeError::invalid_character: return "invalid base64 character";
    case DecodeError::invalid_padding: return "invalid base64 padding";
    case DecodeError::trailing_bits: return "non-canonical base64 trailing bits";
  }
  return "invalid base64 character";
}

std::string encode(std::span<const std::uint8_t> bytes) {
  return encode_with(kStandard, bytes.data(), bytes.size(), true);
}

std::string encode(std::string_view bytes) {
  return encode_with(kStandard, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), true);
}

std::string encode_url(std::span<const std::uint8_t> bytes) {
  return encode_with(kUrl, bytes.data(), bytes.size(), false);
}

std::string encode_url(std::string_view bytes) {
  return encode_with(kUrl, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), false);
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(DecodeError::invalid_length);
  std::size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad == 3) return std::unexpected(DecodeError::invalid_padding);
  std::string_view body = text.substr(0, text.size() - pad);
  if (body.find('=') != std::string_view::npos) return std::unexpected(DecodeError::invalid_padding);
  // A padded text must leave exactly the symbols that padding stands in for.
  std::size_t tail = body.size() % 4;
  if ((pad == 0 && tail != 0) || (pad == 1 && tail != 3) || (pad == 2 && tail != 2))
    return std::unexpected(DecodeError::invalid_padding);
  return decode_symbols(kStandardTable, body);
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode_url(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return std::unexpected(DecodeError::invalid_padding);
  return decode_symbols(kUrlTable, text);
}

std::optional<std::array<std::uint8_t, 32>> decode_key32(std::string_view text) {
  auto bytes = decode(text);
  if (!bytes) return std::nullopt;
  std::optional<std::array<std::uint8_t, 32>> key;
  if (bytes->size() == 32) {
    key.emplace();
    std::copy(bytes->begin(), bytes->end(), key->begin());
  }
  wipe(bytes->data(), bytes->size());
  return key;
}

}  // namespace quorva::crypto::base64
