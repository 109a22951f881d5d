/*
 * Runs the periodic system metrics task on a real runtime with a counted fake probe, and checks
 * that probing waits for the status view to be visible and that only changed samples become
 * events.
 */
#include "runtime/system_metrics.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/io_runtime.hpp"
#include "support/recording_app_handle.hpp"

namespace quorva::runtime {
namespace {

using testing::RecordingAppHandle;

TEST(SystemMetricsTask, ProbesOnlyWhileVisibleAndSendsChanges) {
  IoRuntime rt(2);
  auto app = std::make_shared<RecordingAppHandle>();
  auto pulse = std::make_shared<RuntimePulse>();
  std::atomic<int> probes{0};
  std::atomic<std::uint64_t> free_ram{8ULL << 30};
  system_metrics::spawn(
      rt, app, pulse,
      [&] {
        ++probes;
        return system_metrics::HostProbe{free_ram.load(), 16ULL << 30, {}, {}, {}, "cpu_only"};
      },
      std::chrono::milliseconds(5));
  // That is room for about twelve periods of 5 ms, none of which may probe.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(probes.load(), 0);
  EXPECT_TRUE(app->events().empty());
  pulse->status_visible->store(true);
  auto wait_for = [&](auto pred) {
    // Polls for up to 400 times 5 ms, about 2 seconds.
    for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
  };
  ASSERT_TRUE(wait_for([&] { return app->events().size() == 1; }));
  EXPECT_EQ(app->events()[0].name, "system_metrics:tick");
  ASSERT_TRUE(wait_for([&] { return probes.load() > 5; }));
  EXPECT_EQ(app->events().size(), 1u);  // same sample: no new event
  // 64 MiB is the smallest drop that counts as a change.
  free_ram = (8ULL << 30) - (64ULL << 20);
  ASSERT_TRUE(wait_for([&] { return app->events().size() == 2; }));
  // The probe refers to locals that are destroyed before rt, so the runtime is stopped while they
  // still exist.
  rt.stop();
}

}  // namespace
}  // namespace quorva::runtime
