/*
 * Checks two single-value cells that coroutines wait on: WatchCell, where a watcher wakes on a
 * change and gets the newest value, and SetOnce, which keeps the first value it is given. Each
 * test runs as one coroutine under run_coro on a single thread, so a spawned waiter advances only
 * while the test body is suspended. Hence the yield or short sleep between spawning a waiter,
 * changing the cell and checking the outcome.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <string>

#include "coro_util.hpp"
#include "runtime/set_once.hpp"
#include "runtime/watch.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using quorva::runtime::SetOnce;
using quorva::runtime::WatchCell;
using quorva::testing::run_coro;
using quorva::testing::sleep_for;
using quorva::testing::yield;

TEST(WatchCell, WatcherWakesOnChangeAndSeesTheLatestValue) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    WatchCell<std::string> cell("probing");
    auto w = cell.watch();
    EXPECT_FALSE(w.has_changed());

    std::optional<std::string> seen;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { seen = co_await w.changed(); }, asio::detached);
    // Lets the spawned watcher reach changed() and suspend, so that the set below has to wake a
    // waiting coroutine.
    co_await yield();
    EXPECT_FALSE(seen.has_value());
    cell.set("starting");
    co_await sleep_for(1ms);
    EXPECT_EQ(seen, "starting");
    EXPECT_EQ(cell.get(), "starting");

    // Several changes while nobody waits: one wake-up with the latest value.
    cell.set("warming");
    cell.set("ready");
    EXPECT_TRUE(w.has_changed());
    EXPECT_EQ(co_await w.changed(), "ready");
    EXPECT_FALSE(w.has_changed());
  }());
}

TEST(WatchCell, CancelledWaitLeavesTheChangeUnseenAndAGoneCellEndsWatchers) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto cell = std::make_unique<WatchCell<int>>(0);
    auto w = cell->watch();
    // Nobody sets the cell, so the timer, the second operand, wins with index 1. The losing
    // changed() is cancelled and must not use up the set that follows.
    auto raced = co_await (w.changed() || sleep_for(10ms));
    EXPECT_EQ(raced.index(), 1u);
    cell->set(1);
    EXPECT_EQ(co_await w.changed(), 1);

    // The outer optional says whether the wait ended at all, the inner one what it returned: empty
    // once the cell is destroyed.
    std::optional<std::optional<int>> last;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { last = co_await w.changed(); }, asio::detached);
    co_await yield();
    cell.reset();
    co_await sleep_for(1ms);
    CO_ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, std::nullopt);
  }());
}

TEST(SetOnce, SetOnceGetAndAwait) {
  run_coro([]() -> asio::awaitable<void> {
    SetOnce<std::string> cell;
    EXPECT_EQ(cell.get(), std::nullopt);

    std::string first_waiter, second_waiter;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { first_waiter = co_await cell.wait(); }, asio::detached);
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { second_waiter = co_await cell.wait(); }, asio::detached);
    co_await yield();
    EXPECT_TRUE(first_waiter.empty());

    EXPECT_TRUE(cell.set("/opt/resources"));
    EXPECT_FALSE(cell.set("/elsewhere"));  // dropped
    co_await sleep_for(1ms);
    EXPECT_EQ(first_waiter, "/opt/resources");
    EXPECT_EQ(second_waiter, "/opt/resources");
    EXPECT_EQ(cell.get(), "/opt/resources");
    EXPECT_EQ(co_await cell.wait(), "/opt/resources");  // already set: at once
  }());
}

TEST(SetOnce, CancelledWaitThrowsAndTheCellStillWorks) {
  run_coro([]() -> asio::awaitable<void> {
    SetOnce<int> cell;
    auto raced = co_await (cell.wait() || sleep_for(10ms));
    EXPECT_EQ(raced.index(), 1u);
    bool threw = false;
    try {
      asio::cancellation_signal sig;
      auto ex = co_await asio::this_coro::executor;
      // The bound slot lets the signal cancel this one wait, and the future keeps the exception
      // until get() rethrows it.
      auto fut = asio::co_spawn(ex, cell.wait(), asio::bind_cancellation_slot(sig.slot(), asio::use_future));
      co_await yield();
      sig.emit(asio::cancellation_type::terminal);
      // The context's only thread runs this body, so get() on an unfinished future would block it
      // forever; the sleep lets the cancelled wait end first.
      co_await sleep_for(1ms);
      fut.get();
    } catch (const boost::system::system_error& e) {
      threw = e.code() == asio::error::operation_aborted;
    }
    EXPECT_TRUE(threw);
    cell.set(4);
    EXPECT_EQ(co_await cell.wait(), 4);
  }());
}
