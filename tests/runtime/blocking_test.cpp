#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "coro_util.hpp"
#include "runtime/atomic_write_async.hpp"
#include "runtime/blocking.hpp"
#include "runtime/io_runtime.hpp"
#include "support/temp_home.hpp"

namespace asio = boost::asio;
using quorva::runtime::blocking;
using quorva::testing::run_coro;

TEST(Blocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  run_coro([]() -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    auto value = co_await blocking([&] {
      ran_on = std::this_thread::get_id();
      return std::make_unique<int>(41);  // move-only results pass through
    });
    EXPECT_NE(ran_on, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);  // the only thread of this context
    EXPECT_EQ(*value, 41);

    int touched = 0;
    co_await blocking([&] { touched = 1; });
    EXPECT_EQ(touched, 1);
  }());
}

TEST(Blocking, ExceptionsReachTheAwaitingCoroutine) {
  run_coro([]() -> asio::awaitable<void> {
    bool caught = false;
    try {
      co_await blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "disk on fire";
    }
    EXPECT_TRUE(caught);
  }());
}

TEST(Blocking, JobsRunInParallelOnThePool) {
  // Four jobs that each wait for all four to have started: only finishes if they run at once.
  run_coro([]() -> asio::awaitable<void> {
    std::latch all_started(4);
    auto job = [&] {
      all_started.arrive_and_wait();
      return 1;
    };
    using namespace boost::asio::experimental::awaitable_operators;
    auto [a, b, c, d] = co_await (blocking(job) && blocking(job) && blocking(job) && blocking(job));
    EXPECT_EQ(a + b + c + d, 4);
  }());
}

namespace {

asio::awaitable<void> slow_job(std::atomic<bool>* started, std::atomic<bool>* finished) {
  co_await blocking([=] {
    started->store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished->store(true);
  });
}

}  // namespace

TEST(Blocking, ARunTimeGoingAwayLetsARunningJobHandItsCallerBackFirst) {
  // Destroying the context while the job runs would leave the job posting into freed memory.
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  {
    quorva::runtime::IoRuntime rt(1);
    rt.spawn(slow_job(&started, &finished));
    while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rt.stop();
  }
  EXPECT_TRUE(finished.load());
}

TEST(AtomicWriteAsync, WritesOnThePoolAndReportsErrorsAsValues) {
  quorva::testing::TempDir dir;
  run_coro([&]() -> asio::awaitable<void> {
    namespace aw = quorva::runtime::atomic_write_async;
    const auto target = dir.path() / "sub" / "settings.json";
    auto ok = co_await aw::write_atomic_async(target, "{\"a\":1}");
    EXPECT_TRUE(ok.has_value());
    EXPECT_EQ(quorva::testing::read_file(target), "{\"a\":1}");

    quorva::testing::write_file(dir.path() / "plain", "x");
    auto bad = co_await aw::write_atomic_async(dir.path() / "plain" / "child.json", "y");
    CO_ASSERT_TRUE(!bad.has_value());
    EXPECT_EQ(bad.error().code, std::errc::not_a_directory);
  }());
}
