#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "coro_util.hpp"
#include "diagnostics/log.hpp"
#include "runtime/io_runtime.hpp"

namespace asio = boost::asio;
using quorva::runtime::IoRuntime;
using quorva::runtime::on_io_worker;

TEST(IoRuntime, WorkersRunConcurrentlyAndStopJoinsThem) {
  EXPECT_FALSE(on_io_worker());
  IoRuntime rt(3);
  EXPECT_EQ(rt.worker_count(), 3u);
  // Three posted jobs that wait for each other finish only if three workers run them at once.
  std::latch together(3);
  std::atomic<int> on_worker{0};
  std::promise<void> all_done;
  std::atomic<int> left{3};
  for (int i = 0; i < 3; ++i) {
    rt.post([&] {
      if (on_io_worker()) on_worker.fetch_add(1);
      together.arrive_and_wait();
      if (left.fetch_sub(1) == 1) all_done.set_value();
    });
  }
  all_done.get_future().wait();
  EXPECT_EQ(on_worker.load(), 3);

  // co_spawn onto it through its executor.
  auto answer = asio::co_spawn(
      rt.executor(), []() -> asio::awaitable<int> { co_return on_io_worker() ? 42 : 0; }, asio::use_future);
  EXPECT_EQ(answer.get(), 42);

  rt.stop();
  rt.stop();  // idempotent
}

TEST(IoRuntime, DetachedTaskFailureIsLoggedAndTheRuntimeGoesOn) {
  std::mutex m;
  std::vector<std::string> messages;
  quorva::log::set_capture_hook([&](const quorva::log::Record& r) {
    std::lock_guard lk(m);
    messages.push_back(r.message + (r.fields.empty() ? "" : ": " + r.fields[0].second));
  });
  auto logged = [&] {
    std::lock_guard lk(m);
    return std::find(messages.begin(), messages.end(), "task failed: boom") != messages.end();
  };
  {
    IoRuntime rt(2);
    rt.spawn([]() -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    }());
    for (int i = 0; i < 200 && !logged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::promise<void> ran;
    rt.spawn([](std::promise<void>& p) -> asio::awaitable<void> {
      p.set_value();
      co_return;
    }(ran));
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  quorva::log::set_capture_hook(nullptr);
  EXPECT_TRUE(logged());
}
