/*
 * Drives LineThrottle with a clock the tests move by hand, so refills are exact and nothing
 * sleeps. take() gives an empty optional when a line must be dropped, and otherwise the number
 * dropped since the last line let through. throttled_info builds on it and adds that number to the
 * log line as `left_out`.
 */
#include "network/bridge/transport/line_throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "support/log_capture.hpp"

namespace quorva::network::bridge::transport {
namespace {

using namespace std::chrono_literals;
using Clock = LineThrottle::Clock;

// A burst goes through whole, then one line per period; each line after a gap says how many were left out.
TEST(LineThrottle, ABurstThenASteadyRateWithTheLeftOutCounted) {
  auto now = Clock::time_point{} + 1s;  // a clock just started
  LineThrottle throttle(3, 500ms, [&] { return now; });
  std::vector<std::optional<std::uint64_t>> taken;
  for (int i = 0; i < 10; ++i) taken.push_back(throttle.take());
  ASSERT_EQ(taken.size(), 10u);
  // Zero here is a granted line with nothing left out before it, unlike the empty optional of a
  // refusal.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(taken[i], 0u) << i;
  for (int i = 3; i < 10; ++i) EXPECT_FALSE(taken[i]) << i;

  now += 499ms;
  EXPECT_FALSE(throttle.take());
  now += 1ms;
  EXPECT_EQ(throttle.take(), 8u) << "seven of the burst and one since";
  EXPECT_FALSE(throttle.take());

  // A long quiet spell refills the burst, no more.
  now += std::chrono::hours(24 * 365);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(throttle.take()) << i;
  EXPECT_FALSE(throttle.take());
}

TEST(LineThrottle, ThrottledLinesCarryTheirFieldAndTheCountLeftOut) {
  auto now = Clock::time_point{} + 1s;
  LineThrottle throttle(1, 1s, [&] { return now; });
  testing::LogCapture logs;
  // All five calls fall in the same instant: the first uses up the burst of one, and the other
  // four are counted for the line after the gap.
  for (int i = 0; i < 5; ++i) throttled_info(throttle, "test", "bridge connection accepted", log::Field{"peer", "127.0.0.2:1"});
  now += 1s;
  throttled_info(throttle, "test", "bridge connection accepted", log::Field{"peer", "127.0.0.3:1"});
  const auto lines = logs.with_message("bridge connection accepted");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(testing::LogCapture::field(lines[0], "peer"), "127.0.0.2:1");
  EXPECT_EQ(testing::LogCapture::field(lines[0], "left_out"), "<absent>");
  EXPECT_EQ(testing::LogCapture::field(lines[1], "peer"), "127.0.0.3:1");
  EXPECT_EQ(testing::LogCapture::field(lines[1], "left_out"), "4");
}

}  // namespace
}  // namespace quorva::network::bridge::transport
