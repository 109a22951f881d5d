/*
 * Raises real signals in the test's own process and waits, through promises that the watcher's two
 * callbacks fill, to see which callback each signal reaches.
 */
#include "shell/exit_signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <mutex>
#include <vector>

#include "runtime/io_runtime.hpp"
#include "support/log_capture.hpp"

namespace quorva::shell {
namespace {

using namespace std::chrono_literals;

// Each of the three signals: the first one quits once, logging which; any later one ends at once.
TEST(ExitSignals, TheFirstSignalQuitsOnceAndASecondEndsAtOnce) {
  for (const int first : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_name(first));
    runtime::IoRuntime rt(1);
    testing::LogCapture logs;
    std::mutex mutex;
    std::vector<std::string> quits;
    std::promise<void> quit_seen;
    std::promise<int> ended;
    // Declared after what its callbacks capture by reference, so it is destroyed before them. It
    // must exist before the first raise, since these signals end a process by default.
    auto watch = watch_exit_signals(rt.executor(), {.quit =
                                                        [&](std::string_view name) {
                                                          std::lock_guard lock(mutex);
                                                          quits.emplace_back(name);
                                                          quit_seen.set_value();
                                                        },
                                                    .end_now = [&](int signal) { ended.set_value(signal); }});
    ASSERT_EQ(::raise(first), 0);
    // Waiting for the quit callback before raising again keeps the two signals in a known order.
    ASSERT_EQ(quit_seen.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(logs.has("quitting on " + std::string(signal_name(first))));
    // Differs from the first, so the number end_now receives tells them apart: SIGTERM is followed
    // by SIGINT, SIGINT and SIGHUP by SIGTERM.
    const int second = first == SIGTERM ? SIGINT : SIGTERM;
    ASSERT_EQ(::raise(second), 0);
    auto end = ended.get_future();
    ASSERT_EQ(end.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(end.get(), second);
    std::lock_guard lock(mutex);
    EXPECT_EQ(quits, std::vector<std::string>{std::string(signal_name(first))});
  }
}

}  // namespace
}  // namespace quorva::shell
