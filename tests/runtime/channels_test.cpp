#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coro_util.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/io_runtime.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using quorva::runtime::BroadcastError;
using quorva::runtime::BroadcastSender;
using quorva::runtime::ChannelError;
using quorva::runtime::make_channel;
using quorva::testing::run_coro;
using quorva::testing::sleep_for;
using quorva::testing::yield;

// ---- bounded channel ----

TEST(Channel, BackPressureHoldsTheSenderUntilTheConsumerTakes) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(2);
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)));
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)));
    EXPECT_EQ(tx.try_send(std::make_unique<int>(99)).error(), ChannelError::full);

    bool sent = false;
    asio::co_spawn(
        ex,
        [&, tx = tx]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await tx.send(std::make_unique<int>(3)));
          sent = true;
        },
        asio::detached);
    co_await sleep_for(5ms);
    EXPECT_FALSE(sent);

    EXPECT_EQ(**co_await rx.receive(), 1);
    co_await sleep_for(1ms);
    EXPECT_TRUE(sent);
    EXPECT_EQ(**co_await rx.receive(), 2);
    EXPECT_EQ(**co_await rx.receive(), 3);
    EXPECT_FALSE(rx.try_receive().has_value());
  }());
}

TEST(Channel, ClosingDrainsThenEndsAndDroppingEitherSideCloses) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto [tx, rx] = make_channel<int>(4);
      co_await tx.send(1);
      co_await tx.send(2);
      tx = {};  // the last sender goes
      EXPECT_EQ(co_await rx.receive(), 1);
      EXPECT_EQ(co_await rx.receive(), 2);
      EXPECT_EQ(co_await rx.receive(), std::nullopt);
    }
    {
      // A sender waiting on a full channel learns of the close; so does a later one.
      auto [tx, rx] = make_channel<int>(1);
      co_await tx.send(1);
      std::optional<std::expected<void, ChannelError>> waiting;
      asio::co_spawn(
          ex, [&, tx = tx]() -> asio::awaitable<void> { waiting = co_await tx.send(2); }, asio::detached);
      co_await yield();
      rx = {};  // the consumer goes away
      co_await sleep_for(1ms);
      CO_ASSERT_TRUE(waiting.has_value());
      EXPECT_EQ(waiting->error(), ChannelError::closed);
      EXPECT_EQ((co_await tx.send(3)).error(), ChannelError::closed);
      EXPECT_EQ(tx.try_send(4).error(), ChannelError::closed);
    }
    {
      // A receiver waiting on an empty channel is woken by close().
      auto [tx, rx] = make_channel<int>(1);
      std::optional<std::optional<int>> got;
      asio::co_spawn(
          ex, [&, rx = rx]() -> asio::awaitable<void> { got = co_await rx.receive(); }, asio::detached);
      co_await yield();
      tx.close();
      co_await sleep_for(1ms);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, std::nullopt);
    }
  }());
}

TEST(Channel, CancelledWaitsLoseNothingThatWasNotTheirs) {
  run_coro([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<int>(1);
    // A receive that times out does not swallow the value sent afterwards.
    auto raced = co_await (rx.receive() || sleep_for(10ms));
    EXPECT_EQ(raced.index(), 1u);
    co_await tx.send(5);
    EXPECT_EQ(co_await rx.receive(), 5);

    // A send that times out drops its own value and leaves the buffer as it was.
    co_await tx.send(6);
    auto raced_send = co_await (tx.send(7) || sleep_for(10ms));
    EXPECT_EQ(raced_send.index(), 1u);
    EXPECT_EQ(tx.size(), 1u);
    EXPECT_EQ(co_await rx.receive(), 6);
    EXPECT_FALSE(rx.try_receive().has_value());
  }());
}

TEST(Channel, TimedWaitsEndAtTheirDeadlineAndLeaveTheChannelAsItWas) {
  run_coro([]() -> asio::awaitable<void> {
    using Clock = std::chrono::steady_clock;
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(1);

    // Nothing came: timed out, and the value sent afterwards goes to the next receive.
    EXPECT_EQ((co_await rx.receive_until(Clock::now() + 5ms)).error(), ChannelError::timed_out);
    co_await tx.send(5);
    EXPECT_EQ(co_await rx.receive(), 5);

    // A value already there is taken even with a deadline long past.
    co_await tx.send(1);
    EXPECT_EQ(co_await rx.receive_until(Clock::now() - 1s), 1);

    // A full channel: the timed-out send drops only its own value.
    co_await tx.send(6);
    EXPECT_EQ((co_await tx.send_until(7, Clock::now() + 5ms)).error(), ChannelError::timed_out);
    EXPECT_EQ(tx.size(), 1u);
    EXPECT_EQ(co_await rx.receive(), 6);
    EXPECT_TRUE(co_await tx.send_until(8, Clock::now() - 1s));  // room: accepted at once
    EXPECT_EQ(co_await rx.receive(), 8);

    // Caught up only once a receiver waits on the empty channel.
    EXPECT_EQ((co_await tx.wait_caught_up_until(Clock::now() + 5ms)).error(), ChannelError::timed_out);
    std::optional<std::optional<int>> got;
    asio::co_spawn(
        ex, [&, rx = rx]() -> asio::awaitable<void> { got = co_await rx.receive(); }, asio::detached);
    EXPECT_TRUE(co_await tx.wait_caught_up_until(Clock::now() + 1h));
    co_await tx.send(9);
    co_await yield();
    co_await yield();
    EXPECT_EQ(got, std::optional<std::optional<int>>(9));

    // Closed and drained: closed, not timed out, on every form.
    tx.close();
    EXPECT_EQ((co_await rx.receive_until(Clock::now() + 1h)).error(), ChannelError::closed);
    EXPECT_EQ((co_await tx.send_until(10, Clock::now() + 1h)).error(), ChannelError::closed);
    EXPECT_EQ((co_await tx.wait_caught_up_until(Clock::now() + 1h)).error(), ChannelError::closed);
  }());
}

// Deadlines that pass while values cross threads: a value handed to a timed receive is returned, and a timed
// send reports exactly what the consumer got. A race of the wait against a timer loses values here.
TEST(Channel, ADeadlinePassingAsAValueIsHandedOverLosesNothing) {
  using Clock = std::chrono::steady_clock;
  quorva::runtime::IoRuntime rt(4);
  constexpr int kCount = 20000;
  {
    auto [tx, rx] = make_channel<int>(1);
    std::thread producer([tx = tx] {
      for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.send_blocking(i));
    });
    tx = {};
    auto consumer = asio::co_spawn(
        rt.executor(),
        [rx = rx]() -> asio::awaitable<std::pair<std::vector<int>, int>> {
          std::vector<int> got;
          int timeouts = 0;
          for (int round = 0;; ++round) {
            auto v = co_await rx.receive_until(Clock::now() + std::chrono::microseconds(round % 40));
            if (v) {
              got.push_back(*v);
            } else if (v.error() == ChannelError::timed_out) {
              ++timeouts;
            } else {
              break;
            }
          }
          co_return std::pair{std::move(got), timeouts};
        },
        asio::use_future);
    producer.join();
    auto [got, timeouts] = consumer.get();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount)) << timeouts << " timeouts";
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
  }
  {
    auto [tx, rx] = make_channel<int>(1);
    std::vector<int> got;
    std::thread consumer([&got, rx = rx] {
      while (auto v = rx.receive_blocking()) got.push_back(*v);
    });
    rx = {};
    auto producer = asio::co_spawn(
        rt.executor(),
        [tx = tx]() -> asio::awaitable<std::vector<int>> {
          std::vector<int> accepted;
          for (int i = 0; i < kCount; ++i) {
            auto sent = co_await tx.send_until(i, Clock::now() + std::chrono::microseconds(i % 40));
            if (sent) accepted.push_back(i);
            else EXPECT_EQ(sent.error(), ChannelError::timed_out);
          }
          co_return accepted;
        },
        asio::use_future);
    auto accepted = producer.get();
    tx = {};
    consumer.join();
    EXPECT_EQ(got, accepted);
  }
}

TEST(Channel, ThreadProducerFeedsTaskConsumerInOrder) {
  quorva::runtime::IoRuntime rt(2);
  auto [tx, rx] = make_channel<int>(1);
  constexpr int kCount = 2000;
  std::thread producer([tx = tx] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.send_blocking(i));
  });
  tx = {};
  auto consumer = asio::co_spawn(
      rt.executor(),
      [rx = rx]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto v = co_await rx.receive()) got.push_back(*v);
        co_return got;
      },
      asio::use_future);
  producer.join();  // its copy of the sender goes with it: the channel closes after the last value
  auto got = consumer.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);

  auto [tx2, rx2] = make_channel<std::string>(2);
  asio::co_spawn(
      rt.executor(), [tx2 = tx2]() -> asio::awaitable<void> { co_await tx2.send("from a task"); },
      asio::detached);
  tx2 = {};
  EXPECT_EQ(rx2.receive_blocking(), "from a task");
  EXPECT_EQ(rx2.receive_blocking(), std::nullopt);
}

// A producer pacing itself by the consumer: wait_caught_up() settles only when everything sent was taken and
// the consumer is back in receive(), whatever room the buffer has.
TEST(Channel, CaughtUpMeansTheConsumerTookEverythingAndWaitsAgain) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(8);

    // No consumer waiting yet: an empty buffer alone is not caught up.
    bool caught_up = false;
    asio::co_spawn(
        ex,
        [&, tx = tx]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await tx.wait_caught_up());
          caught_up = true;
        },
        asio::detached);
    co_await yield();
    EXPECT_FALSE(caught_up);

    // The consumer takes two values; the wait settles only once it is waiting for a third.
    co_await tx.send(1);
    co_await tx.send(2);
    std::vector<int> got;
    bool consumer_done = false;
    asio::co_spawn(
        ex,
        [&, rx = rx]() -> asio::awaitable<void> {
          while (auto v = co_await rx.receive()) {
            got.push_back(*v);
            co_await yield();  // busy with the value before asking for the next
            if (got.size() <= 2) { EXPECT_FALSE(caught_up); }
          }
          consumer_done = true;
        },
        asio::detached);
    for (int i = 0; i < 100 && !caught_up; ++i) co_await yield();
    EXPECT_TRUE(caught_up);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));

    // Caught up already: at once, and again for a later value once it was taken.
    EXPECT_TRUE(co_await tx.wait_caught_up());
    co_await tx.send(3);
    EXPECT_TRUE(co_await tx.wait_caught_up());
    EXPECT_EQ(got.back(), 3);

    // Closing settles a waiting producer with `closed`, and every later call too.
    co_await tx.send(4);
    std::optional<std::expected<void, ChannelError>> after_close;
    asio::co_spawn(
        ex, [&, tx = tx]() -> asio::awaitable<void> { after_close = co_await tx.wait_caught_up(); },
        asio::detached);
    tx.close();
    for (int i = 0; i < 100 && !(after_close && consumer_done); ++i) co_await yield();
    CO_ASSERT_TRUE(after_close.has_value());
    EXPECT_EQ(after_close->error(), ChannelError::closed);
    EXPECT_EQ((co_await tx.wait_caught_up()).error(), ChannelError::closed);
    EXPECT_TRUE(consumer_done);
  }());
}

TEST(Channel, ACancelledCatchUpWaitLeavesTheChannelAsItWas) {
  run_coro([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<int>(2);
    co_await tx.send(1);
    auto raced = co_await (tx.wait_caught_up() || sleep_for(5ms));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_EQ(co_await rx.receive(), 1);
    co_await tx.send(2);
    EXPECT_EQ(co_await rx.receive(), 2);
  }());
}

// ---- broadcast ----

TEST(Broadcast, EveryReceiverGetsWhatWasSentAfterItSubscribed) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BroadcastSender<std::string> tx(32);
    EXPECT_EQ(tx.send("nobody listens"), 0u);  // dropped; the sender stays usable
    auto a = tx.subscribe();
    EXPECT_EQ(tx.send("one"), 1u);
    auto b = tx.subscribe();
    auto second_sender = tx;
    EXPECT_EQ(second_sender.send("two"), 2u);
    EXPECT_EQ(*co_await a.receive(), "one");
    EXPECT_EQ(*co_await a.receive(), "two");
    EXPECT_EQ(*co_await b.receive(), "two");
    EXPECT_EQ(b.try_receive().error().kind, BroadcastError::Kind::empty);

    // A receiver waiting for the next value is woken by it.
    std::string got;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { got = *co_await b.receive(); }, asio::detached);
    co_await yield();
    tx.send("three");
    co_await sleep_for(1ms);
    EXPECT_EQ(got, "three");
  }());
}

TEST(Broadcast, ALaggingReceiverLearnsHowFarThenGoesOnWithTheOldestHeld) {
  run_coro([]() -> asio::awaitable<void> {
    BroadcastSender<int> tx(4);
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    for (int i = 0; i < 10; ++i) {
      tx.send(i);
      EXPECT_EQ(*co_await fast.receive(), i);
    }
    auto lag = co_await slow.receive();
    CO_ASSERT_TRUE(!lag.has_value());
    EXPECT_EQ(lag.error().kind, BroadcastError::Kind::lagged);
    EXPECT_EQ(lag.error().skipped, 6u);
    for (int i = 6; i < 10; ++i) EXPECT_EQ(*co_await slow.receive(), i);
    EXPECT_EQ(slow.try_receive().error().kind, BroadcastError::Kind::empty);
  }());
}

TEST(Broadcast, CloseEndsReceiversAfterWhatIsHeld) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<BroadcastSender<int>> tx(std::in_place, 8);
    auto idle = tx->subscribe();
    auto waiting = tx->subscribe();
    tx->send(1);
    EXPECT_EQ(*co_await waiting.receive(), 1);
    std::optional<quorva::runtime::BroadcastResult<int>> woke;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { woke = co_await waiting.receive(); }, asio::detached);
    co_await yield();
    tx.reset();  // the last sender goes
    co_await sleep_for(1ms);
    CO_ASSERT_TRUE(woke.has_value());
    EXPECT_EQ(woke->error().kind, BroadcastError::Kind::closed);
    EXPECT_EQ(*co_await idle.receive(), 1);  // still held
    EXPECT_EQ((co_await idle.receive()).error().kind, BroadcastError::Kind::closed);
  }());
}

TEST(Broadcast, CancelledReceiveKeepsTheReceiverUsable) {
  run_coro([]() -> asio::awaitable<void> {
    BroadcastSender<int> tx(2);
    auto rx = tx.subscribe();
    auto raced = co_await (rx.receive() || sleep_for(10ms));
    EXPECT_EQ(raced.index(), 1u);
    tx.send(3);
    EXPECT_EQ(*co_await rx.receive(), 3);
  }());
}
