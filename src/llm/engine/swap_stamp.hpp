#pragma once
// The swap stamp: when the last restart for a phone's model switch began. A stamp younger than the window
// refuses another switch, so two phones cannot make the server restart back and forth.

#include <atomic>
#include <cstdint>

namespace quorva::llm::engine::swap_stamp {

// A switch that began less than this long ago refuses another restart.
inline constexpr std::int64_t kWindowMs = 10'000;

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t now_unix_ms();

struct StampClaim {
  bool claimed = false;
  std::int64_t ago_ms = 0;  // since the stamp found, when refused
};

// Checks and stores the stamp in one exchange: refused while another stamp is younger than kWindowMs (one
// in the future included), else `now` is stored.
StampClaim claim(std::atomic<std::uint64_t>& stamp, std::int64_t now_ms);
// Clears the stamp only when it is still the one claimed at `claimed_ms`.
void release(std::atomic<std::uint64_t>& stamp, std::int64_t claimed_ms);

// a - b, saturating at the 64-bit limits.
std::int64_t saturating_diff(std::int64_t a, std::int64_t b);

}  // namespace quorva::llm::engine::swap_stamp
