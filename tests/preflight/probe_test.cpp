// The pre-flight probe and the start-up snapshot of its result.
#include <gtest/gtest.h>

#include <vector>

#include "diagnostics/log.hpp"
#include "preflight/probe.hpp"

namespace quorva::preflight {
namespace {

TEST(Preflight, ProbeAnswersTrueTrueAndLogsOnce) {
  std::vector<log::Record> events;
  log::set_capture_hook([&](const log::Record& r) { events.push_back(r); });
  const auto result = probe();
  log::set_capture_hook(nullptr);
  EXPECT_EQ(result, (PreflightResult{true, true}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::info);
  EXPECT_EQ(events[0].target, "quorva_desktop_lib::preflight");
  EXPECT_EQ(events[0].message, "preflight prereq probe complete");
  const std::vector<std::pair<std::string, std::string>> fields{{"webview2", "true"}, {"vcredist", "true"}};
  EXPECT_EQ(events[0].fields, fields);
}

// One process-wide record: empty until start-up stores the probe's result.
TEST(Preflight, SnapshotIsEmptyUntilStoredThenHoldsTheResult) {
  EXPECT_FALSE(preflight_snapshot().has_value());
  store_snapshot(probe());
  EXPECT_EQ(preflight_snapshot(), (PreflightResult{true, true}));
}

}  // namespace
}  // namespace quorva::preflight
