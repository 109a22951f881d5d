/*
 * Keeps a running CRC-32 through zlib and prints it as eight hex digits.
 */
#include "crypto/crc32.hpp"

#include <zlib.h>

namespace quorva::crypto {

void Crc32::update(std::span<const std::uint8_t> bytes) {
  // An empty view may hold a null pointer, for which zlib returns its start value; the running
  // checksum would be lost.
  if (bytes.empty()) return;
  value_ = static_cast<std::uint32_t>(crc32_z(value_, bytes.data(), bytes.size()));
}

void Crc32::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string Crc32::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(8, '0');
  // Shifts run from 28 down to 0, most significant digit first.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = kDigits[(value_ >> (28 - 4 * i)) & 0xF];
  return out;
}

std::uint32_t Crc32::of(std::string_view bytes) {
  Crc32 crc;
  crc.update(bytes);
  return crc.value();
}

}  // namespace quorva::crypto
