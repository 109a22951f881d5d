#pragma once
// Keeps a log line that anyone who can reach a port can cause (one per connection, say) to a few a second:
// a burst goes through whole, then lines are let through at a steady rate, and each line let through after
// some were left out carries how many (its "left_out" field), so the log still counts them all.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "diagnostics/log.hpp"

namespace quorva::network::bridge::transport {

class LineThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::uint32_t kBurst = 20;
  static constexpr std::chrono::milliseconds kEvery{500};  // one more line may go out this often

  explicit LineThrottle(std::uint32_t burst = kBurst, std::chrono::milliseconds every = kEvery, Now now = {});

  // Whether this line is to be written: the count left out since the last one written, or none (the line is
  // left out and counted).
  std::optional<std::uint64_t> take();

 private:
  const std::uint32_t burst_;
  const std::chrono::milliseconds every_;
  Now now_;
  std::mutex mutex_;
  std::uint32_t tokens_;
  std::optional<Clock::time_point> refilled_;  // none until the first line
  std::uint64_t left_out_ = 0;
};

// Writes the INFO line when `throttle` lets it through, with "left_out" added when lines were left out before
// it; `field` is the line's own (if it has one).
void throttled_info(LineThrottle& throttle, std::string_view target, std::string_view message,
                    std::optional<log::Field> field = std::nullopt);

}  // namespace quorva::network::bridge::transport
