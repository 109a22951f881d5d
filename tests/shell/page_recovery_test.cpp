#include "shell/page_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorva::shell::page_recovery {
namespace {

using namespace std::chrono_literals;
using Clock = PageEnds::Clock;

std::string name(Next next) { return next == Next::ask ? "ask" : "reload"; }

// The page's ends at these offsets from `base`; what each one led to.
std::vector<std::string> ends_at(Clock::time_point base, const std::vector<std::chrono::milliseconds>& offsets) {
  PageEnds ends;
  std::vector<std::string> out;
  for (const auto offset : offsets) out.push_back(name(ends.on_end(base + offset)));
  return out;
}

TEST(PageEnds, TheThirdEndWithinAMinuteAsksInsteadOfReloading) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> offsets;
    V expected;
  } cases[] = {
      {"one end", {0s}, V{"reload"}},
      {"two at once", {0s, 0s}, V{"reload", "reload"}},
      {"three at once", {0s, 0s, 0s}, V{"reload", "reload", "ask"}},
      {"three within the minute", {0s, 20s, 59'999ms}, V{"reload", "reload", "ask"}},
      {"the third a minute after the first", {0s, 30s, 60s}, V{"reload", "reload", "reload"}},
      // The first has left the minute, the second and third are still in it with the fourth.
      {"a fourth", {0s, 30s, 61s, 62s}, V{"reload", "reload", "reload", "ask"}},
      {"an end every 40 s never asks", {0s, 40s, 80s, 120s, 160s}, V(5, "reload")},
  };
  // Now, a clock that started a second ago (a machine just booted) and one that has run for 400 days.
  const Clock::time_point bases[] = {Clock::now(), Clock::time_point(1s), Clock::time_point(400 * 24h)};
  for (const auto& c : cases)
    for (const auto base : bases) {
      SCOPED_TRACE(std::string(c.what) + " at " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(base.time_since_epoch()).count()));
      EXPECT_EQ(ends_at(base, c.offsets), c.expected);
    }
}

TEST(PageEnds, ReloadChosenAfterBeingAskedStartsTheCountAfresh) {
  PageEnds ends;
  const auto base = Clock::time_point(1s);
  ends.on_end(base);
  ends.on_end(base + 1s);
  ASSERT_EQ(ends.on_end(base + 2s), Next::ask);
  ends.forget();
  EXPECT_EQ(ends.on_end(base + 3s), Next::reload);
  EXPECT_EQ(ends.on_end(base + 4s), Next::reload);
  EXPECT_EQ(ends.on_end(base + 5s), Next::ask);
}

}  // namespace
}  // namespace quorva::shell::page_recovery
