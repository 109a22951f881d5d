// A warning met on every tick of a periodic service: said once, then every ten minutes with its count, and
// once more when it clears.
#include <gtest/gtest.h>

#include "diagnostics/repeated_warning.hpp"
#include "support/log_capture.hpp"

namespace quorva::diagnostics {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatedWarning::Clock;

TEST(RepeatedWarning, SaysTheFirstThenOneCountedLineEveryTenMinutesThenTheClearing) {
  testing::LogCapture logs;
  RepeatedWarning warning;
  const Clock::time_point t0{};
  // (time after the first, cause, the "repeated" field of the line said, or "" when none is said)
  struct Tick {
    std::chrono::seconds at;
    std::string cause;
    std::string said;
  } ticks[] = {
      {0s, "down", "<absent>"},  // the first: said as it is
      {5s, "down", ""},
      {10s, "down", ""},
      {9min + 59s, "down", ""},
      {10min, "down", "4"},      // ten minutes after the last line: the four since, this one with them
      {10min + 5s, "down", ""},
      {20min, "down", "2"},
      {20min + 5s, "refused", "<absent>"},  // another cause: said at once, counted afresh
      {20min + 10s, "refused", ""},
  };
  for (const auto& t : ticks) {
    SCOPED_TRACE(t.at.count());
    logs.clear();
    warning.occurred("test.target", t.cause, "probe failed", {{"port", 11435}}, t0 + t.at);
    const auto lines = logs.with_message("probe failed");
    if (t.said.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_EQ(lines[0].target, "test.target");
    EXPECT_EQ(testing::LogCapture::field(lines[0], "port"), "11435");
    EXPECT_EQ(testing::LogCapture::field(lines[0], "repeated"), t.said);
  }
  EXPECT_EQ(warning.outstanding(), "refused");

  logs.clear();
  warning.cleared("test.target", "probe recovered");
  ASSERT_EQ(logs.count("probe recovered"), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::info);
  EXPECT_EQ(logs.field_of("probe recovered", "cause"), "refused");
  EXPECT_EQ(logs.field_of("probe recovered", "occurrences"), "2");
  EXPECT_FALSE(warning.outstanding());

  // Nothing outstanding: clearing says nothing, and the next failure is a first again.
  warning.cleared("test.target", "probe recovered");
  EXPECT_EQ(logs.count("probe recovered"), 1u);
  warning.occurred("test.target", "down", "probe failed", {}, t0 + 21min);
  EXPECT_EQ(logs.field_of("probe failed", "repeated"), std::nullopt);
  EXPECT_EQ(logs.count("probe failed"), 1u);
}

}  // namespace
}  // namespace quorva::diagnostics
