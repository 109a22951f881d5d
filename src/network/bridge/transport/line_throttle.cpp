/*
 * A token bucket that decides whether a log line goes out, and the call that writes it. Elapsed
 * time earns tokens, a written line spends one, and lines that find none are counted until the
 * next line that passes carries the count. The mutex covers the decision alone, so writing happens
 * outside it.
 */
#include "network/bridge/transport/line_throttle.hpp"

#include <algorithm>

namespace quorva::network::bridge::transport {

// tokens_ is filled from burst_, which is declared before it and so initialised first. The minimum
// of 1 ms keeps take() from dividing by zero.
LineThrottle::LineThrottle(std::uint32_t burst, std::chrono::milliseconds every, Now now)
    : burst_(std::max<std::uint32_t>(burst, 1)),
      every_(std::max(every, std::chrono::milliseconds(1))),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      tokens_(burst_) {}

std::optional<std::uint64_t> LineThrottle::take() {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  if (!refilled_) {
    refilled_ = now;
  } else if (now - *refilled_ >= every_) {
    const auto gained = (now - *refilled_) / every_;
    if (static_cast<std::int64_t>(tokens_) + gained >= burst_) {
      tokens_ = burst_;
      refilled_ = now;
    } else {
      // The refill time moves by whole intervals, so the remainder still counts: at 500 ms per
      // token, 1200 ms earn two tokens and leave 200 ms towards the third.
      tokens_ += static_cast<std::uint32_t>(gained);
      *refilled_ += gained * every_;
    }
  }
  if (tokens_ == 0) {
    ++left_out_;
    return std::nullopt;
  }
  --tokens_;
  const auto out = left_out_;
  left_out_ = 0;
  return out;
}

void throttled_info(LineThrottle& throttle, std::string_view target, std::string_view message,
                    std::optional<log::Field> field) {
  const auto left_out = throttle.take();
  if (!left_out) return;
  if (field && *left_out != 0)
    log::info(target, message, {*field, {"left_out", *left_out}});
  else if (field)
    log::info(target, message, {*field});
  else if (*left_out != 0)
    log::info(target, message, {{"left_out", *left_out}});
  else
    log::info(target, message);
}

}  // namespace quorva::network::bridge::transport
