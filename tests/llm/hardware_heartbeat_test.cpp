#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/log.hpp"
#include "llm/vram_heartbeat.hpp"
#include "runtime/coro_util.hpp"
#include "support/gpu_tools.hpp"
#include "support/recording_app_handle.hpp"
#include "support/time_scale.hpp"

namespace hb = quorva::llm::vram_heartbeat;
namespace qlog = quorva::diagnostics::log;
using quorva::testing::GpuToolDir;
using quorva::testing::RecordingAppHandle;
using quorva::testing::run_coro;
using quorva::testing::sleep_for;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::string gpus_with_free(std::uint64_t free_mib) {
  return "24576|" + std::to_string(free_mib) + "|0|NVIDIA GeForce RTX 4090\n";
}

class Heartbeat : public ::testing::Test {
 protected:
  // One check, as the task makes it.
  void tick() { run_coro(hb::tick_once(*app, peers, last, tools.endpoints(), &emit_failures)); }

  // The window events' payloads and the phone messages so far.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : app->events()) {
      EXPECT_EQ(e.name, "vram_probe:changed");
      out.push_back(e.payload);
    }
    return out;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    while (auto m = phone.try_receive()) out.push_back(m->dump());
    return out;
  }

  GpuToolDir tools;
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  hb::PeerSender peers{32};
  quorva::runtime::BroadcastReceiver<nlohmann::json> phone = peers.subscribe();
  hb::LastReading last;
  quorva::diagnostics::RepeatedWarning emit_failures;
};

}  // namespace

TEST(HeartbeatPayloads, WindowAndPhoneShapes) {
  EXPECT_EQ(hb::window_payload(7000), R"({"free_mib":7000})");
  EXPECT_EQ(hb::window_payload(std::nullopt), R"({"free_mib":null})");
  EXPECT_EQ(hb::phone_message(7000).dump(),
            R"({"free_mib":7000,"request_id":null,"type":"vram_status","verb":"vram_status"})");
  EXPECT_EQ(hb::phone_message(std::nullopt).dump(),
            R"({"free_mib":null,"request_id":null,"type":"vram_status","verb":"vram_status"})");
}

TEST_F(Heartbeat, PublishesEveryChangeAndNothingElse) {
  tools.install_answer("nvidia-smi", gpus_with_free(7000));
  tick();
  EXPECT_EQ(events(), std::vector<std::string>{R"({"free_mib":7000})"});
  EXPECT_EQ(messages(), std::vector<std::string>{hb::phone_message(7000).dump()});

  tick();  // the same reading: nothing
  EXPECT_EQ(events().size(), 1u);
  EXPECT_TRUE(messages().empty());

  tools.set_answer("nvidia-smi", gpus_with_free(6999));  // no threshold
  tick();
  tools.set_answer("nvidia-smi", "@hang\n");  // stops answering: published as null
  tick();
  tools.set_answer("nvidia-smi", gpus_with_free(7000));  // answers again
  tick();
  EXPECT_EQ(events(), (std::vector<std::string>{R"({"free_mib":7000})", R"({"free_mib":6999})",
                                                R"({"free_mib":null})", R"({"free_mib":7000})"}));
  EXPECT_EQ(messages(), (std::vector<std::string>{hb::phone_message(6999).dump(), hb::phone_message(std::nullopt).dump(),
                                                  hb::phone_message(7000).dump()}));
  EXPECT_EQ(*last.try_read().value(), 7000u);
}

TEST_F(Heartbeat, HostWithoutNvidiaSmiNeverPublishes) {
  tick();
  tick();
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(messages().empty());
}

TEST_F(Heartbeat, FailedEmitIsLoggedAndThePhonesStillHear) {
  std::mutex m;
  std::vector<std::string> warnings;
  qlog::set_capture_hook([&](const qlog::Record& r) {
    if (r.level != qlog::Level::warn || r.target != "quorva_desktop_lib::llm::vram_heartbeat") return;
    std::lock_guard lk(m);
    warnings.push_back(r.message + " error=" + (r.fields.empty() ? "" : r.fields[0].second));
  });
  tools.install_answer("nvidia-smi", gpus_with_free(5000));
  app->fail_next(1);
  tick();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(messages(), std::vector<std::string>{hb::phone_message(5000).dump()});
  EXPECT_THAT(warnings, ::testing::ElementsAre("vram_heartbeat: emit failed error=window is gone"));

  // The same failure on the next changes is not said again (within ten minutes).
  qlog::set_capture_hook([&](const qlog::Record& r) {
    if (r.target != "quorva_desktop_lib::llm::vram_heartbeat" || r.level < qlog::Level::info) return;
    std::lock_guard lk(m);
    warnings.push_back(r.message);
  });
  app->fail_next(2);
  for (std::uint64_t mib : {4900, 4800}) {
    tools.set_answer("nvidia-smi", gpus_with_free(mib));
    tick();
  }
  EXPECT_EQ(warnings.size(), 1u);

  // The reading counts as published: the next change goes out normally, and the failure has cleared.
  tools.set_answer("nvidia-smi", gpus_with_free(4000));
  tick();
  qlog::set_capture_hook(nullptr);
  EXPECT_EQ(events(), std::vector<std::string>{R"({"free_mib":4000})"});
  EXPECT_THAT(warnings, ::testing::ElementsAre("vram_heartbeat: emit failed error=window is gone",
                                               "vram_heartbeat: emit recovered"));
}

TEST_F(Heartbeat, NoPhoneConnectedStillEmits) {
  phone = {};  // the only receiver leaves
  tools.install_answer("nvidia-smi", gpus_with_free(1234));
  tick();
  EXPECT_EQ(events(), std::vector<std::string>{R"({"free_mib":1234})"});
}

TEST_F(Heartbeat, TaskChecksAtOnceThenEveryPeriod) {
  tools.install_answer("nvidia-smi", gpus_with_free(3000));
  // A period far longer than one check takes, and each step waits for its event instead of a fixed time, so a
  // loaded machine cannot blur "at once" and "one period later".
  hb::Options options{.period = 3000ms, .endpoints = tools.endpoints()};
  std::vector<std::size_t> seen_at;  // events seen at each of the steps below
  std::chrono::steady_clock::duration first_after{};
  run_coro([&]() -> boost::asio::awaitable<void> {
    auto wait_for_events = [&](std::size_t count) -> boost::asio::awaitable<void> {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (app->events().size() < count && std::chrono::steady_clock::now() < deadline) {
        co_await sleep_for(10ms);
      }
    };
    auto watch = [&]() -> boost::asio::awaitable<void> {
      const auto start = std::chrono::steady_clock::now();
      co_await wait_for_events(1);
      first_after = std::chrono::steady_clock::now() - start;
      seen_at.push_back(app->events().size());
      tools.set_answer("nvidia-smi", gpus_with_free(2000));
      co_await wait_for_events(2);  // the next check has seen the change
      seen_at.push_back(app->events().size());
      co_await sleep_for(3500ms);  // the check after that saw no change
      seen_at.push_back(app->events().size());
    };
    co_await (hb::run(app, peers, options) || watch());
  }());
  EXPECT_LT(first_after, 3000ms);  // the first check came at once, not after one period
  EXPECT_THAT(seen_at, ::testing::ElementsAre(1u, 2u, 2u));
  EXPECT_EQ(events(), (std::vector<std::string>{R"({"free_mib":3000})", R"({"free_mib":2000})"}));
}

TEST_F(Heartbeat, SpawnedOnTheRunTime) {
  tools.install_answer("nvidia-smi", gpus_with_free(4321));
  {
    quorva::runtime::IoRuntime runtime(2);
    hb::spawn_heartbeat(runtime, app, peers, {.period = 10s, .endpoints = tools.endpoints()});
    // The event follows the check's blocking part, so the run time may go away once it is seen.
    quorva::testing::eventually([&] { return !app->events().empty(); }, 30s, 10ms);
  }
  EXPECT_EQ(events(), std::vector<std::string>{R"({"free_mib":4321})"});
}
