// The loopback servers that stand in for the hubs downloads come from stop at any moment: right after their
// start (before their accept loop may have run), twice, and when their loop never started. A stop that is
// lost would hang the test that owns the server, so each stop here must return within a deadline.

#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <functional>
#include <future>

#include "support/fake_hub.hpp"
#include "support/release_host.hpp"
#include "support/server_thread.hpp"
#include "support/time_scale.hpp"

namespace quorva::testing {
namespace {

using namespace std::chrono_literals;

// Runs `stop` on a thread of its own; false when it has not returned in time (the thread is left behind).
bool returns_in_time(std::function<void()> stop) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([stop = std::move(stop), done] {
    stop();
    done->set_value();
  }).detach();
  return ended.wait_for(scaled(10s)) == std::future_status::ready;
}

TEST(ServerThread, StopsRightAfterItsStartTwiceAndWithoutALoop) {
  for (int round = 0; round < 50; ++round) {
    auto server = std::make_shared<httplib::Server>();
    ASSERT_GT(server->bind_to_any_port("127.0.0.1"), 0);
    auto loop = std::make_shared<ServerThread>();
    loop->start(*server);
    ASSERT_TRUE(returns_in_time([server, loop] {
      loop->stop();
      loop->stop();
    })) << "round " << round;
  }
  // Never bound: the loop gives up at once, and stopping it must not wait for it to run.
  auto unbound = std::make_shared<httplib::Server>();
  auto loop = std::make_shared<ServerThread>();
  loop->start(*unbound);
  EXPECT_TRUE(returns_in_time([unbound, loop] { loop->stop(); }));
  // Never started.
  EXPECT_TRUE(returns_in_time([] { ServerThread().stop(); }));
}

TEST(StandInHubs, StopTwiceAndStillAnswerNothingAfterwards) {
  auto hub = std::make_shared<FakeHub>();
  const std::string origin = hub->origin(FakeHub::Host::hub);
  ASSERT_TRUE(httplib::Client(origin).Get("/api/models"));
  EXPECT_TRUE(returns_in_time([hub] {
    hub->stop();
    hub->stop();
  }));
  httplib::Client after(origin);
  after.set_connection_timeout(scaled(2s));
  EXPECT_FALSE(after.Get("/api/models"));

  auto host = std::make_shared<FakeReleaseHost>();
  EXPECT_TRUE(returns_in_time([host] {
    host->stop();
    host->stop();
  }));
  // Built and ended at once, many times over.
  EXPECT_TRUE(returns_in_time([] {
    for (int i = 0; i < 20; ++i) FakeHub();
  }));
}

}  // namespace
}  // namespace quorva::testing
