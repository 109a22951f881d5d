#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

// A blocking job the test holds until it lets it go.
struct HeldJob {
  std::latch started{1};
  std::latch release{1};
  std::atomic<bool> finished{false};
  // Set by the owner's thread once the run time's destructor has returned.
  std::atomic<bool> owner_done{false};
  bool owner_done_when_finished = false;
  // Fulfilled when the awaiting coroutine's frame is destroyed, wherever that happens.
  std::promise<void> frame_gone;
};

struct SignalOnDestroy {
  std::promise<void>* gone;
  ~SignalOnDestroy() { gone->set_value(); }
};

asio::awaitable<void> held_job(HeldJob* h) {
  SignalOnDestroy guard{&h->frame_gone};
  co_await blocking([h] {
    h->started.count_down();
    h->release.wait();
    h->owner_done_when_finished = h->owner_done.load();
    h->finished.store(true);
  });
}

}  // namespace

TEST(Blocking, ARunTimeGoingAwayLetsARunningJobHandItsCallerBackFirst) {
  // Destroying the context while the job runs would leave the job posting into freed memory.
  HeldJob h;
  std::thread owner([&] {
    {
      // A bound no loaded machine reaches: this checks the wait, not its end.
      quorva::runtime::IoRuntime rt(1, std::chrono::hours(1));
      rt.spawn(held_job(&h));
      h.started.wait();
    }
    h.owner_done.store(true);
  });
  h.started.wait();
  h.release.count_down();
  owner.join();
  EXPECT_TRUE(h.finished.load());
  EXPECT_FALSE(h.owner_done_when_finished);
  EXPECT_EQ(h.frame_gone.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(Blocking, AJobOutlastingTheRunTimesWaitKeepsItsContextUntilItEnds) {
  // The owner gives up after its bound; the job ends later and must still find a live (stopped) context to
  // hand its caller back to. Run under AddressSanitizer or valgrind this shows any touch of freed memory.
  HeldJob h;
  auto frame_gone = h.frame_gone.get_future();
  {
    quorva::runtime::IoRuntime rt(2, std::chrono::milliseconds(1));
    rt.spawn(held_job(&h));
    h.started.wait();
  }
  h.owner_done.store(true);
  // The suspended caller is held by the job's hand-back, so it outlives the run time's owner.
  EXPECT_EQ(frame_gone.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  h.release.count_down();
  // The last job releases the context, whose destruction destroys the caller that was never resumed.
  ASSERT_EQ(frame_gone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(h.finished.load());
  EXPECT_TRUE(h.owner_done_when_finished);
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
