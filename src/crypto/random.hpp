#pragma once
// Random bytes from OpenSSL's generator (seeded by the kernel), for keys, pre-shared secrets and
// identifiers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quorva::crypto::random {

// Fills `out`; false when the generator failed (its error queue is cleared), and then `out` is undefined.
[[nodiscard]] bool fill(std::span<std::uint8_t> out);

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> bytes() {
  std::array<std::uint8_t, N> out{};
  if (!fill(out)) return std::nullopt;
  return out;
}

}  // namespace quorva::crypto::random
