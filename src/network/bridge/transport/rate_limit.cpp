#include "network/bridge/transport/rate_limit.hpp"

#include <algorithm>
#include <limits>

#include "diagnostics/log.hpp"
#include "network/bridge/transport/line_throttle.hpp"

namespace quorva::network::bridge::transport::rate_limit {
namespace {
constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::transport::rate_limit";
// One line per cooldown, and a crowd of addresses starts many: a few a second, the rest counted.
LineThrottle tripped_lines;
}

HandshakeRateLimiter::HandshakeRateLimiter(Clock clock) : clock_(std::move(clock)) {}

bool HandshakeRateLimiter::blocked(const boost::asio::ip::address& ip) {
  std::lock_guard lock(mutex_);
  auto now = clock_();
  auto it = entries_.find(ip);
  if (it == entries_.end()) return false;
  if (it->second.blocked_until) {
    if (now < *it->second.blocked_until) return true;
    entries_.erase(it);  // cooldown over: counting starts afresh
    return false;
  }
  if (now - it->second.window_start > kWindow) entries_.erase(it);
  return false;
}

void HandshakeRateLimiter::record_failure(const boost::asio::ip::address& ip) {
  std::lock_guard lock(mutex_);
  auto now = clock_();
  auto [it, inserted] = entries_.try_emplace(ip, Entry{now, 0, std::nullopt});
  Entry& e = it->second;
  // Exactly 60 seconds still counts as inside the window.
  if (now - e.window_start > kWindow) {
    e.failures = 0;
    e.window_start = now;
    e.blocked_until.reset();
  }
  if (e.failures < std::numeric_limits<std::uint32_t>::max()) ++e.failures;
  if (e.failures >= kThreshold && !e.blocked_until) {
    e.blocked_until = now + kCooldown;
    if (auto left_out = tripped_lines.take()) {
      if (*left_out == 0)
        log::info(kTarget, "bridge: handshake rate limit tripped for source ip",
                  {{"fails", e.failures}, {"cooldown_secs", static_cast<std::uint64_t>(kCooldown.count())}});
      else
        log::info(kTarget, "bridge: handshake rate limit tripped for source ip",
                  {{"fails", e.failures},
                   {"cooldown_secs", static_cast<std::uint64_t>(kCooldown.count())},
                   {"left_out", *left_out}});
    }
  }
  if (inserted && entries_.size() > prune_above_) prune(now);
}

void HandshakeRateLimiter::prune(std::chrono::steady_clock::time_point now) {
  // Only what blocked() would drop anyway: a window over 60 s old with no cooldown running. An address in
  // cooldown stays, so many addresses cannot flush one of them out of its cooldown.
  std::erase_if(entries_, [now](const auto& kv) {
    const Entry& e = kv.second;
    bool cooling = e.blocked_until && now < *e.blocked_until;
    return !cooling && now - e.window_start > kWindow;
  });
  // Scan again only after the table has doubled, so a flood of fresh addresses costs linear time overall.
  prune_above_ = std::max(kPruneAbove, entries_.size() * 2);
}

void HandshakeRateLimiter::clear(const boost::asio::ip::address& ip) {
  std::lock_guard lock(mutex_);
  entries_.erase(ip);
}

std::size_t HandshakeRateLimiter::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

HandshakeRateLimiter& handshake_rate_limit_map() {
  static HandshakeRateLimiter map;
  return map;
}

bool handshake_rate_limit_blocked(const boost::asio::ip::address& ip) {
  return handshake_rate_limit_map().blocked(ip);
}

void handshake_rate_limit_record_failure(const boost::asio::ip::address& ip) {
  handshake_rate_limit_map().record_failure(ip);
}

void handshake_rate_limit_clear(const boost::asio::ip::address& ip) {
  handshake_rate_limit_map().clear(ip);
}

}  // namespace quorva::network::bridge::transport::rate_limit
