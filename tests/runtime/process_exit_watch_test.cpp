// The exit watch: another task learns that a child has exited without holding (or reaping) the Child.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <csignal>

#include "coro_util.hpp"
#include "runtime/process.hpp"
#include "support/paths.hpp"

namespace asio = boost::asio;
namespace process = quorva::runtime::process;
using namespace std::chrono_literals;
using quorva::testing::run_coro;
using quorva::testing::sleep_for;

namespace {

process::Command probe(std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = (quorva::testing::standin_dir() / "child_probe").string();
  cmd.args = std::move(args);
  return cmd;
}

}  // namespace

TEST(ExitWatch, TellsAnExitWithoutReapingAndOutlivesTheChild) {
  process::ExitWatch kept;
  // Built outside the coroutine: g++ 12 miscompiles braced lists of string literals inside one.
  auto cmd = probe({"sleep", "30000"});
  run_coro([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto child = co_await process::spawn(std::move(cmd));
    CO_ASSERT_TRUE(child.has_value());
    const auto watch = child->exit_watch();
    EXPECT_TRUE(watch.valid());
    EXPECT_EQ(watch.pid(), child->pid());
    EXPECT_FALSE(watch.exited());

    // A wait on a running child does not return.
    auto first = co_await (watch.wait() || sleep_for(100ms));
    EXPECT_EQ(first.index(), 1u);

    child->signal(SIGKILL);
    co_await watch.wait();
    EXPECT_TRUE(watch.exited());
    // The status is still the Child's to collect.
    auto status = child->try_wait();
    CO_ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal(), SIGKILL);
    kept = watch;
  }());
  EXPECT_TRUE(kept.exited());
  EXPECT_TRUE(process::ExitWatch().exited());
}

TEST(ExitWatch, SeesAChildThatExitsOnItsOwn) {
  auto cmd = probe({"sleep", "100", "exit", "4"});
  run_coro([&]() -> asio::awaitable<void> {
    auto child = co_await process::spawn(std::move(cmd));
    CO_ASSERT_TRUE(child.has_value());
    const auto watch = child->exit_watch();
    co_await watch.wait();
    EXPECT_TRUE(watch.exited());
    EXPECT_EQ((co_await child->wait()).code(), 4);
  }());
}
