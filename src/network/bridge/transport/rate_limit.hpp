#pragma once
// Slows down guessing at the bridge port: an address whose handshakes fail three times within a minute is
// refused for 30 seconds. One table for the whole process, kept across stops and starts of the bridge.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace quorva::network::bridge::transport::rate_limit {

inline constexpr std::chrono::seconds kWindow{60};
inline constexpr std::uint32_t kThreshold = 3;
inline constexpr std::chrono::seconds kCooldown{30};
// Above this many addresses, stale entries are pruned (never one whose cooldown still runs).
inline constexpr std::size_t kPruneAbove = 1024;

class HandshakeRateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit HandshakeRateLimiter(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // True while the address is in cooldown; forgets the address once its cooldown or window is over.
  bool blocked(const boost::asio::ip::address& ip);
  // Counts one failed handshake; the third within the window starts the cooldown.
  void record_failure(const boost::asio::ip::address& ip);
  // After a successful handshake.
  void clear(const boost::asio::ip::address& ip);

  std::size_t size() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point window_start;
    std::uint32_t failures = 0;
    std::optional<std::chrono::steady_clock::time_point> blocked_until;
  };

  void prune(std::chrono::steady_clock::time_point now);

  Clock clock_;
  mutable std::mutex mutex_;
  std::map<boost::asio::ip::address, Entry> entries_;
  std::size_t prune_above_ = kPruneAbove;
};

// The process-wide table behind the three calls below.
HandshakeRateLimiter& handshake_rate_limit_map();

bool handshake_rate_limit_blocked(const boost::asio::ip::address& ip);
void handshake_rate_limit_record_failure(const boost::asio::ip::address& ip);
void handshake_rate_limit_clear(const boost::asio::ip::address& ip);

}  // namespace quorva::network::bridge::transport::rate_limit
