#pragma once
// Byte counts for memory estimates: sums, products and conversions that stop at the largest value instead of
// wrapping, so a hostile header or a huge GPU figure reads as "too big", never as small.

#include <cstdint>
#include <limits>

namespace quorva::llm::saturating {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Negative and NaN give 0, beyond the 64-bit range the largest value.
constexpr std::uint64_t from_double(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(v);
}

constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kMax : out;
}

constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

}  // namespace quorva::llm::saturating
