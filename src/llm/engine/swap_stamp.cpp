/*
 * Limits how often a restart may begin through a single atomic: zero means no claim, other values
 * are the claim's time in milliseconds, and a compare-exchange settles races between callers.
 */
#include "llm/engine/swap_stamp.hpp"

#include <chrono>
#include <limits>

namespace quorva::llm::engine::swap_stamp {

std::int64_t saturating_diff(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Only a negative b can overflow upwards: a = 1 with b at the minimum gives the maximum.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                        : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::int64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ms);
}

StampClaim claim(std::atomic<std::uint64_t>& stamp, std::int64_t now_ms) {
  std::uint64_t seen = stamp.load();
  for (;;) {
    if (seen != 0) {
      const auto ago = saturating_diff(now_ms, static_cast<std::int64_t>(seen));
      if (ago < kWindowMs) return {false, ago};
    }
    // A failed exchange puts the current stamp in seen, so the next pass judges the winner's.
    if (stamp.compare_exchange_weak(seen, static_cast<std::uint64_t>(now_ms))) return {true, 0};
  }
}

void release(std::atomic<std::uint64_t>& stamp, std::int64_t claimed_ms) {
  auto expected = static_cast<std::uint64_t>(claimed_ms);
  (void)stamp.compare_exchange_strong(expected, 0);
}

}  // namespace quorva::llm::engine::swap_stamp
