#pragma once
// CRC-32 (the zip/PNG polynomial, as zlib computes it), fed piece by piece. A catalog that publishes no
// SHA-256 for a file may still publish this, and a transfer cut or corrupted on the way is caught by it.
//
//   crypto::Crc32 crc;
//   crc.update(chunk);  ...
//   std::uint32_t v = crc.value();       // 0 for no bytes
//   std::string t = crc.hex();           // "4d3bc6b4": 8 lower-case digits, most significant first

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorva::crypto {

class Crc32 {
 public:
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  std::uint32_t value() const { return value_; }
  std::string hex() const;

  static std::uint32_t of(std::string_view bytes);

 private:
  std::uint32_t value_ = 0;
};

}  // namespace quorva::crypto
