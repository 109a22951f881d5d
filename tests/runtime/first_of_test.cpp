// The race of two awaitables: which ended first, with its value, the other cancelled and awaited, and no crash
// when both end at once on a run time of several threads.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "coro_util.hpp"
#include "runtime/first_of.hpp"
#include "runtime/io_runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorva::runtime::first_of;
using quorva::testing::run_coro;

namespace {

asio::awaitable<int> value_at(asio::steady_timer& timer, int value) {
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<void> ends_after(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Counts the branch's end however it ends, so a test sees that the loser was awaited, not left behind.
asio::awaitable<void> counted(std::chrono::milliseconds d, std::atomic<int>& ended) {
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  } count{ended};
  co_await ends_after(d);
}

}  // namespace

TEST(FirstOf, AnswersTheFirstWithItsValueAndAwaitsTheCancelledOther) {
  std::atomic<int> ended{0};
  run_coro([&]() -> asio::awaitable<void> {
    asio::steady_timer soon(co_await asio::this_coro::executor, 1ms);
    auto first = co_await first_of(value_at(soon, 7), counted(1h, ended));
    EXPECT_EQ(first.index(), 0u);
    EXPECT_EQ(std::get<0>(first), 7);
    EXPECT_EQ(ended.load(), 1);  // the hour's wait was cancelled and ended before the answer

    auto second = co_await first_of(counted(1h, ended), counted(1ms, ended));
    EXPECT_EQ(second.index(), 1u);
    EXPECT_EQ(ended.load(), 3);

    // A race that is itself cancelled cancels both its branches. (A variant on the left is flattened, as `||`
    // does: the 1 ms wait is the third alternative.)
    auto outer = co_await first_of(first_of(counted(1h, ended), counted(1h, ended)), ends_after(1ms));
    EXPECT_EQ(outer.index(), 2u);
    EXPECT_EQ(ended.load(), 5);
  }());
}

// Timers that expire at the same instant end on several threads at once. With Asio's `||` on the io_context's
// executor the cancellation of one branch reaches the other's handler while it is being destroyed; with the
// race on a strand but the caller's cancellation forwarded by Asio, the outer race's cancellation of the inner
// one arrives after the inner one's caller has freed it. Either way the process dies within a few hundred
// races.
TEST(FirstOf, RacesEndingAtOnceOnSeveralThreadsGiveOneAnswer) {
  quorva::runtime::IoRuntime rt(4);
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(asio::co_spawn(rt.executor(), []() -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      for (int i = 0; i < 2000; ++i) {
        const auto at = std::chrono::steady_clock::now() + 200us;
        asio::steady_timer a(executor, at);
        asio::steady_timer b(executor, at);
        asio::steady_timer c(executor, at);
        auto inner = first_of(value_at(a, 1), b.async_wait(asio::use_awaitable));
        auto first = co_await first_of(std::move(inner), c.async_wait(asio::use_awaitable));
        if (first.index() == 0) {
          EXPECT_EQ(std::get<0>(first), 1);
        }
      }
    }, asio::use_future));
  }
  for (auto& task : tasks) task.get();
}
