#pragma once
// The PNG the stable-diffusion.cpp programs write: signature, IHDR (8-bit RGB), one tEXt chunk "parameters"
// before the image data, IDAT, IEND. The image data is a zlib stream of stored blocks, so no compressor is
// needed; readers accept it like any other.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorva::testing::sd_png {

inline std::uint32_t crc32(std::string_view a, std::string_view b = {}) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFU;
  for (std::string_view part : {a, b})
    for (unsigned char ch : part) c = table[(c ^ ch) & 0xFFU] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

inline void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

inline void chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out.append(type);
  out.append(data);
  put_u32(out, crc32(type, data));
}

// A `width` × `height` gradient with the "parameters" text.
inline std::string encode(std::uint32_t width, std::uint32_t height, std::string_view parameters) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + static_cast<std::size_t>(width) * 3));
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter: none
    for (std::uint32_t x = 0; x < width; ++x) {
      raw.push_back(static_cast<char>(x & 0xFFU));
      raw.push_back(static_cast<char>(y & 0xFFU));
      raw.push_back(static_cast<char>((x + y) & 0xFFU));
    }
  }
  std::string z{"\x78\x01", 2};
  constexpr std::size_t kBlock = 65535;
  for (std::size_t pos = 0; pos < raw.size() || pos == 0; pos += kBlock) {
    const std::size_t n = std::min(kBlock, raw.size() - pos);
    const bool last = pos + n >= raw.size();
    z.push_back(last ? '\x01' : '\x00');
    z.push_back(static_cast<char>(n & 0xFFU));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFFU));
    z.push_back(static_cast<char>((~n >> 8) & 0xFFU));
    z.append(raw, pos, n);
    if (raw.empty()) break;
  }
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521U;
    b = (b + a) % 65521U;
  }
  put_u32(z, (b << 16) | a);

  std::string out{"\x89PNG\r\n\x1a\n", 8};
  std::string ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr.append({'\x08', '\x02', '\x00', '\x00', '\x00'});
  chunk(out, "IHDR", ihdr);
  std::string text{"parameters"};
  text.push_back('\0');
  text.append(parameters);
  chunk(out, "tEXt", text);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace quorva::testing::sd_png
