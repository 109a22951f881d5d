/*
 * Drives the handshake rate limiter with a clock moved by hand, so minutes of failures pass
 * without any real waiting. The fixture's tests place failures at chosen seconds and then ask
 * whether the address is blocked. Three failures inside one sixty-second window start a
 * thirty-second cooldown, and the cases probe the edges of both spans. The last test goes through
 * the free functions and the table they share instead of a limiter of its own.
 */
#include "network/bridge/transport/rate_limit.hpp"

#include <gtest/gtest.h>

#include "network/net_test_util.hpp"

namespace quorva::network::bridge::transport::rate_limit {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

struct RateLimit : ::testing::Test {
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration offset{};
  // The clock reads `offset` at every call, so at() takes effect on the existing limiter and its
  // stored windows.
  HandshakeRateLimiter limiter{[this] { return t0 + offset; }};
  boost::asio::ip::address ip = make_address("192.0.2.7");

  // Sets seconds since t0, not a step forward, so a test can also move time back.
  void at(std::chrono::seconds s) { offset = s; }
  void fail_at(std::chrono::seconds s) {
    at(s);
    limiter.record_failure(ip);
  }
  bool blocked_at(std::chrono::seconds s) {
    at(s);
    return limiter.blocked(ip);
  }
};

TEST_F(RateLimit, ThreeFailuresWithinAMinuteBlockForThirtySeconds) {
  testing::LogCapture logs;
  fail_at(0s);
  fail_at(10s);
  EXPECT_FALSE(blocked_at(15s));
  fail_at(20s);
  EXPECT_TRUE(blocked_at(20s));
  fail_at(25s);  // a running cooldown is not extended
  EXPECT_TRUE(blocked_at(49s));
  // Tripped at 20 s, the cooldown ends at 20 + 30 = 50 s, and that second is already free.
  EXPECT_FALSE(blocked_at(50s));
  EXPECT_EQ(limiter.size(), 0u);  // counting starts afresh
  fail_at(51s);
  EXPECT_FALSE(blocked_at(51s));
  auto tripped = logs.with_message("bridge: handshake rate limit tripped for source ip");
  ASSERT_EQ(tripped.size(), 1u);
  EXPECT_EQ(testing::LogCapture::field(tripped[0], "fails"), "3");
  EXPECT_EQ(testing::LogCapture::field(tripped[0], "cooldown_secs"), "30");
}

TEST_F(RateLimit, TheWindowIncludesItsSixtiethSecondAndRestartsAfterIt) {
  fail_at(0s);
  fail_at(10s);
  fail_at(61s);  // a new window with one failure
  EXPECT_FALSE(blocked_at(61s));
  fail_at(62s);
  EXPECT_FALSE(blocked_at(62s));

  // Without this, the failure at 100 s would be the third in the window that began at 61 s.
  limiter.clear(ip);
  fail_at(100s);
  fail_at(110s);
  fail_at(160s);  // exactly 60 s after the window began: still the same window
  EXPECT_TRUE(blocked_at(160s));
}

TEST_F(RateLimit, SuccessClearsAndAddressesCountSeparately) {
  auto v6 = make_address("2001:db8::7");
  fail_at(0s);
  fail_at(1s);
  limiter.clear(ip);
  fail_at(2s);
  EXPECT_FALSE(blocked_at(2s));
  // Only the second failure since the clear; those at 0 s and 1 s no longer count.
  fail_at(3s);
  at(3s);
  limiter.record_failure(v6);
  limiter.record_failure(v6);
  EXPECT_FALSE(limiter.blocked(v6));
  EXPECT_FALSE(blocked_at(3s));
  fail_at(4s);
  EXPECT_TRUE(blocked_at(4s));
  EXPECT_FALSE(limiter.blocked(v6));
}

TEST_F(RateLimit, AStaleWindowLiftsEvenARunningCooldown) {
  fail_at(0s);
  fail_at(10s);
  fail_at(59s);  // cooldown until 89 s
  EXPECT_TRUE(blocked_at(70s));
  fail_at(70s);  // a connection accepted earlier fails after the window: new window, cooldown lifted
  EXPECT_FALSE(blocked_at(71s));
}

TEST_F(RateLimit, BlockedForgetsAnAddressWhoseWindowIsOver) {
  fail_at(0s);
  EXPECT_FALSE(blocked_at(60s));
  EXPECT_EQ(limiter.size(), 1u);
  // At 60 s the window still held; one second later the query itself drops the entry.
  EXPECT_FALSE(blocked_at(61s));
  EXPECT_EQ(limiter.size(), 0u);
}

TEST_F(RateLimit, ManyAddressesNeverFlushOneInCooldown) {
  fail_at(0s);
  fail_at(10s);
  fail_at(59s);  // in cooldown until 89 s; its window is stale from 60 s on
  // Back to 1 s, so that these windows are 69 s old, and therefore stale, at 70 s.
  at(1s);
  for (std::uint32_t i = 0; i < 600; ++i)
    limiter.record_failure(boost::asio::ip::address_v4(0x0A000000u + i));
  at(70s);
  for (std::uint32_t i = 0; i < 3000; ++i)
    limiter.record_failure(boost::asio::ip::address_v4(0x0B000000u + i));
  // The 600 stale single failures went; the address in cooldown and the fresh ones stayed.
  EXPECT_EQ(limiter.size(), 3001u);
  EXPECT_TRUE(blocked_at(88s));
  EXPECT_FALSE(blocked_at(89s));
}

TEST(ProcessWideTable, IsSharedByTheFreeFunctions) {
  auto ip = make_address("198.51.100.200");
  // The table outlives the test, so the address is cleared before and after to keep counts from
  // leaking into another run in the same process.
  handshake_rate_limit_clear(ip);
  handshake_rate_limit_record_failure(ip);
  handshake_rate_limit_record_failure(ip);
  EXPECT_FALSE(handshake_rate_limit_blocked(ip));
  handshake_rate_limit_record_failure(ip);
  EXPECT_TRUE(handshake_rate_limit_blocked(ip));
  EXPECT_TRUE(handshake_rate_limit_map().blocked(ip));
  handshake_rate_limit_clear(ip);
  EXPECT_FALSE(handshake_rate_limit_blocked(ip));
}

}  // namespace
}  // namespace quorva::network::bridge::transport::rate_limit
