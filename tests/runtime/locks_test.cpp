#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "coro_util.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/async_rwlock.hpp"
#include "runtime/io_runtime.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using quorva::runtime::AsyncMutex;
using quorva::runtime::AsyncRwLock;
using quorva::runtime::IoRuntime;
using quorva::testing::run_coro;
using quorva::testing::sleep_for;
using quorva::testing::yield;

namespace {

bool is_aborted(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace

TEST(AsyncMutex, HeldAcrossSuspensionExcludesOtherTasksOnManyThreads) {
  IoRuntime rt(4);
  AsyncMutex<int> counter(0);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto g = co_await counter.lock();
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            const int seen = *g;
            co_await yield();  // another task would interleave here without the lock
            *g = seen + 1;
            inside.fetch_sub(1);
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(*counter.lock_blocking(), kTasks * kRounds);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  run_coro([]() -> asio::awaitable<void> {
    AsyncMutex<std::vector<int>> m;
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await m.lock();
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(
          ex, [&m, i]() -> asio::awaitable<void> { (co_await m.lock())->push_back(i); }, asio::detached);
      co_await yield();  // queue them one after another
    }
    EXPECT_FALSE(m.try_lock());
    held.unlock();
    co_await sleep_for(10ms);
    auto g = co_await m.lock();
    EXPECT_EQ(*g, (std::vector<int>{0, 1, 2, 3}));
  }());
}

TEST(AsyncMutex, CancelledWaitDoesNotTakeTheLock) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex<int> m(0);
    auto held = co_await m.lock();

    // A time-out through the awaitable operators...
    auto raced = co_await (m.lock() || sleep_for(20ms));
    EXPECT_EQ(raced.index(), 1u);

    // ...and an explicit cancellation signal.
    asio::cancellation_signal sig;
    std::promise<std::exception_ptr> outcome;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { co_await m.lock(); },
        asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) { outcome.set_value(e); }));
    co_await yield();
    sig.emit(asio::cancellation_type::terminal);
    co_await sleep_for(5ms);
    EXPECT_TRUE(is_aborted(outcome.get_future().get()));

    held.unlock();
    EXPECT_FALSE(m.is_locked());  // nobody left in the queue to hand it to
    EXPECT_TRUE(m.try_lock().has_value());
  }());
}

TEST(AsyncMutex, LockHandedOverBeforeCancellationIsKeptThenReleased) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex<int> m(0);
    auto held = co_await m.lock();
    asio::cancellation_signal sig;
    bool got_lock = false;
    std::promise<std::exception_ptr> outcome;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto g = co_await m.lock();
          got_lock = true;
          *g = 7;
          co_await yield();  // throws: cancelled meanwhile
          *g = 8;
        },
        asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) { outcome.set_value(e); }));
    co_await yield();
    held.unlock();                                // hands the lock to the waiter...
    sig.emit(asio::cancellation_type::terminal);  // ...which is cancelled before it resumes
    co_await sleep_for(5ms);
    EXPECT_TRUE(got_lock);
    EXPECT_TRUE(is_aborted(outcome.get_future().get()));
    EXPECT_FALSE(m.is_locked());
    EXPECT_EQ(**m.try_lock(), 7);
  }());
}

TEST(AsyncMutex, BlockingLockInterleavesWithTasks) {
  IoRuntime rt(2);
  AsyncMutex<std::vector<std::string>> m;
  std::promise<void> task_holds;
  auto first = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        task_holds.set_value();
        co_await sleep_for(50ms);
        g->push_back("task");
      },
      asio::use_future);
  task_holds.get_future().wait();
  std::future<void> second;
  {
    auto g = m.lock_blocking();  // waits for the task's guard
    g->push_back("thread");
    second = asio::co_spawn(
        rt.executor(), [&]() -> asio::awaitable<void> { (co_await m.lock())->push_back("after"); },
        asio::use_future);
    EXPECT_EQ(second.wait_for(30ms), std::future_status::timeout);  // waits for this thread
  }
  first.get();
  second.get();
  EXPECT_EQ(*m.lock_blocking(), (std::vector<std::string>{"task", "thread", "after"}));
}

TEST(AsyncMutexDeathTest, BlockingLockOnAnIoWorkerAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        IoRuntime rt(1);
        AsyncMutex<> m;
        std::promise<void> never;
        rt.post([&] { m.lock_blocking(); });
        never.get_future().wait_for(5s);
      },
      "io_context worker");
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterIsNotStarved) {
  run_coro([]() -> asio::awaitable<void> {
    AsyncRwLock<std::vector<std::string>> lock;
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> order;

    auto r1 = co_await lock.read();
    auto r2 = lock.try_read();
    EXPECT_TRUE(r2.has_value());  // readers share
    EXPECT_FALSE(lock.try_write());

    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto w = co_await lock.write();
          order.push_back("writer");
          w->push_back("written");
        },
        asio::detached);
    co_await yield();
    // A reader arriving after the writer queues behind it.
    EXPECT_FALSE(lock.try_read());
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto r = co_await lock.read();
          order.push_back("late reader saw " + std::to_string(r->size()));
        },
        asio::detached);
    co_await yield();
    EXPECT_TRUE(order.empty());

    r2.reset();
    r1.unlock();
    co_await sleep_for(5ms);
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader saw 1"}));
  }());
}

TEST(AsyncRwLock, CancellingTheQueuedWriterAdmitsTheReadersBehindIt) {
  run_coro([]() -> asio::awaitable<void> {
    AsyncRwLock<int> lock(1);
    auto ex = co_await asio::this_coro::executor;
    auto r1 = co_await lock.read();

    asio::cancellation_signal sig;
    std::promise<std::exception_ptr> writer_outcome;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { *(co_await lock.write()) = 2; },
        asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) { writer_outcome.set_value(e); }));
    co_await yield();

    bool reader_in = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto r = co_await lock.read();
          reader_in = true;
          EXPECT_EQ(*r, 1);
        },
        asio::detached);
    co_await yield();
    EXPECT_FALSE(reader_in);

    sig.emit(asio::cancellation_type::terminal);
    co_await sleep_for(5ms);
    EXPECT_TRUE(is_aborted(writer_outcome.get_future().get()));
    EXPECT_TRUE(reader_in);  // while r1 still holds its read lock

    // A time-out while waiting to read behind a writer.
    r1.unlock();
    auto w = co_await lock.write();
    auto raced = co_await (lock.read() || sleep_for(10ms));
    EXPECT_EQ(raced.index(), 1u);
    w.unlock();
    EXPECT_TRUE(lock.try_write().has_value());
  }());
}

TEST(AsyncRwLock, BlockingFormsWaitForTasks) {
  IoRuntime rt(2);
  AsyncRwLock<int> lock(0);
  std::promise<void> task_writes;
  auto task = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        auto w = co_await lock.write();
        task_writes.set_value();
        co_await sleep_for(30ms);
        *w = 5;
      },
      asio::use_future);
  task_writes.get_future().wait();
  EXPECT_EQ(*lock.read_blocking(), 5);
  *lock.write_blocking() = 6;
  task.get();
  EXPECT_EQ(*lock.read_blocking(), 6);
}
