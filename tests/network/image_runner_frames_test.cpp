/*
 * Checks the JSON frames that installing and uninstalling the image runner and PhotoMaker weights
 * put on a client's outbound queue. The first two tests call the frame builders directly with
 * hand-made values. The rest use a fixture that boots an application state on a temporary home and
 * runs a handler to completion on an I/O runtime. An install handler's return value says whether
 * the request was taken; the outcome arrives later as frames, so those tests poll or block on the
 * receiving end. Endpoint settings live in the shared state and must be set before the handler is
 * called.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "image/context.hpp"
#include "image/photomaker.hpp"
#include "network/bridge/handlers/image_assets/photomaker_frames.hpp"
#include "network/bridge/handlers/image_assets/runner_frames.hpp"
#include "runtime/io_runtime.hpp"
#include "state/app_state.hpp"
#include "support/fake_secret_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace quorva::network::bridge::handlers::image_assets {
namespace {

namespace asio = boost::asio;
namespace pm = image::photomaker;
using namespace std::chrono_literals;
using image::runner_install::RunnerInstallProgress;
using nlohmann::json;

TEST(ImageRunnerFrames, ProgressFramesCarryStageAndCounts) {
  // The percent is passed through from the report rather than worked out from the counts:
  // "extracting" has 1000 of 1000 and still expects 0. With no percent, as in the first row where
  // the total is 0, the key stays in the frame with a null value.
  const std::pair<RunnerInstallProgress, json> runner_cases[] = {
      {{"downloading", 7, 0, std::nullopt}, json(nullptr)},
      {{"downloading", 500, 1000, 50}, json(50)},
      {{"verifying", 1000, 1000, 100}, json(100)},
      {{"extracting", 1000, 1000, 0}, json(0)},
  };
  for (const auto& [progress, percent] : runner_cases) {
    EXPECT_EQ(runner_progress_frame("r", progress), (json{{"type", "install_image_runner_progress"},
                                                          {"request_id", "r"},
                                                          {"stage", progress.stage},
                                                          {"downloaded", progress.downloaded},
                                                          {"total", progress.total},
                                                          {"percent", percent}}))
        << progress.stage;
  }
  // PhotoMaker's reports have no percent.
  EXPECT_EQ(photomaker_progress_frame("p", {"downloading", 3, 9}),
            (json{{"type", "install_photomaker_v1_progress"},
                  {"request_id", "p"},
                  {"stage", "downloading"},
                  {"downloaded", 3},
                  {"total", 9}}));
}

TEST(ImageRunnerFrames, RunnerStatusObject) {
  image::state::ImageRunnerStatus status;
  status.source = "leejet/stable-diffusion.cpp";
  // Comparing the whole object pins the defaults: an unset path appears as null instead of being
  // left out, and the warm state starts as "idle".
  EXPECT_EQ(runner_status_json(status), (json{{"installed", false},
                                              {"path", nullptr},
                                              {"source", "leejet/stable-diffusion.cpp"},
                                              {"image_model_warm", false},
                                              {"image_warm_state", "idle"}}));
  status.installed = true;
  status.path = "/data/image/bin/t/sd-cli";
  status.image_model_warm = true;
  status.image_warm_state = image::state::ImageWarmState::Warming;
  const auto j = runner_status_json(status);
  EXPECT_EQ(j["path"], "/data/image/bin/t/sd-cli");
  EXPECT_EQ(j["image_warm_state"], "warming");
  EXPECT_EQ(j["image_model_warm"], true);
}

class InstallFrames : public ::testing::Test {
 protected:
  // The handlers reach the image context through the state, as in the program.
  InstallFrames() { context_.state = state_; }
  // Returns a reference into the shared state, so what a test assigns here is what the handlers
  // see on their next call.
  image::Endpoints& places() { return state_->image_context->endpoints; }

  // Runs a handler on the run time with this test's queue; `request_id` none: the frame had none.
  framing::Result<> call(router::Handler handler, std::optional<std::string> request_id) {
    // The request is built from these locals, the parameters and fixture members, and the task
    // captures by reference. Blocking on the future below keeps them all alive until the handler
    // finishes. Work that a handler leaves running in the background is not waited for.
    const json frame = json::object();
    const std::optional<std::string> device;
    router::SessionCancelFlags flags = std::make_shared<runtime::AsyncMutex<CancelFlags>>();
    auto task = [&]() -> asio::awaitable<framing::Result<>> {
      co_return co_await handler(router::Request{frame, request_id, context_, flags, tx_, device});
    };
    return asio::co_spawn(rt_.executor(), task(), asio::use_future).get();
  }

  // Takes what is queued now and never waits, so an empty result may mean that frames are still to
  // come. Text that isn't valid JSON makes the parse throw, which fails the test.
  std::vector<json> drain() {
    std::vector<json> out;
    while (auto text = rx_.try_receive()) out.push_back(json::parse(*text));
    return out;
  }

  // Members are built in this order: the temporary home exists before the state boots, and the
  // state before the runtime. Destruction runs in reverse, so the runtime goes before the state
  // and the home.
  testing::TempHome home_;
  std::shared_ptr<state::AppState> state_ =
      state::AppState::boot(std::make_shared<testing::FakeSecretStore>(), state::BootOptions{});
  runtime::IoRuntime rt_{2};
  BridgeRuntimeContext context_{.peer_broadcast = runtime::PeerBroadcast(runtime::kPeerBroadcastCapacity)};
  std::pair<framing::OutboundSender, framing::OutboundReceiver> channel_ =
      runtime::make_channel<std::string>(framing::kOutboundCapacity);
  // These references bind to the pair above and must stay declared after it.
  framing::OutboundSender& tx_ = channel_.first;
  framing::OutboundReceiver& rx_ = channel_.second;
};

TEST_F(InstallFrames, InstallsWithoutARequestIdSendAndStartNothing) {
  for (auto handler : {&handle_install_image_runner, &handle_install_photomaker_v1}) {
    const auto r = call(handler, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "malformed JSON frame");
  }
  // Gives a background install, had one been started by mistake, time to send a frame before the
  // queue is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(drain().empty());
}

TEST_F(InstallFrames, PhotoMakerInPlaceWithAndWithoutAWeightsHub) {
  struct Case {
    const char* hub;  // the weights hub; nothing listens on port 1
    bool weights;
    std::vector<json> want;  // after "accepted"
  };
  const json verifying = {{"type", "install_photomaker_v1_progress"}, {"request_id", "q"}, {"stage", "verifying"},
                          {"downloaded", 1}, {"total", 1}};
  const json done = {{"type", "install_photomaker_v1_done"}, {"request_id", "q"}, {"installed", true}};
  const json unreachable = {{"type", "install_photomaker_v1_failed"}, {"request_id", "q"}, {"reason", "network"}};
  // Weights already on disk give one "verifying" report of 1 out of 1 and then "done", whatever
  // the hub. Without them the install goes straight from "accepted" to a "network" failure, with
  // no progress frame between.
  const Case cases[] = {
      {"http://127.0.0.1:1", true, {verifying, done}},
      {"", true, {verifying, done}},
      {"", false, {unreachable}},
      {"http://127.0.0.1:1", false, {unreachable}},
  };
  for (const auto& c : cases) {
    places().weights_hub = c.hub;
    places().weights_hub_loopback_http = true;
    std::error_code ec;
    // Clears what the previous case left. A missing file is not an error here, and the error code
    // keeps other failures from throwing.
    std::filesystem::remove(pm::photomaker_v1_path(), ec);
    if (c.weights) testing::write_file(pm::photomaker_v1_path(), "weights");

    ASSERT_TRUE(call(&handle_install_photomaker_v1, "q"));
    std::vector<json> frames;
    // Polls for up to about 5 seconds (500 rounds of 10 ms) and stops once the newest frame is
    // neither "accepted" nor progress. The emptiness test must come first, since back() on an
    // empty vector is undefined.
    for (int i = 0; i < 500; ++i) {
      for (auto& f : drain()) frames.push_back(std::move(f));
      if (!frames.empty() && frames.back()["type"] != "install_photomaker_v1_progress" &&
          frames.back()["type"] != "install_photomaker_v1_accepted")
        break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), (json{{"type", "install_photomaker_v1_accepted"}, {"request_id", "q"}}));
    frames.erase(frames.begin());
    EXPECT_EQ(frames, c.want) << c.hub << " " << c.weights;
  }
}

// With no release API named, the runner's install ends "network" before any request: no built-in host
// stands in.
TEST_F(InstallFrames, TheRunnerWithNoReleaseApiFailsNetworkUnasked) {
  places().release_api_base.clear();
  // Must exist before the handler is called, so that the lookup failure is logged while the
  // capture is in place.
  testing::LogCapture logs;
  ASSERT_TRUE(call(&handle_install_image_runner, "r"));
  std::vector<json> frames;
  while (frames.empty() || frames.back()["type"] == "install_image_runner_accepted" ||
         frames.back()["type"] == "install_image_runner_progress") {
    // Blocks for the next frame, so the loop needs no sleep. The assertion guards the dereference
    // when the receive yields nothing.
    const auto text = rx_.receive_blocking();
    ASSERT_TRUE(text.has_value());
    frames.push_back(json::parse(*text));
  }
  EXPECT_EQ(frames, (std::vector<json>{{{"type", "install_image_runner_accepted"}, {"request_id", "r"}},
                                       {{"type", "install_image_runner_failed"}, {"request_id", "r"}, {"reason", "network"}}}));
  EXPECT_EQ(logs.field_of("runner release lookup failed", "detail"), "no release API is set");
}

TEST_F(InstallFrames, UninstallReportsWhatIsLeftAndWhyItStayed) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    void (*place)(const fs::path& weights);
    json want;
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&) {}, json{{"installed", false}}},
      {"the weights", [](const fs::path& p) { testing::write_file(p, "weights"); }, json{{"installed", false}}},
      // A directory in the file's place cannot be removed as a file: the removal fails and says so.
      {"a directory in its place",
       [](const fs::path& p) { testing::write_file(p / "inner", "x"); },
       json{{"installed", false}, {"error", "io"}}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Recursive, because a case may leave a directory behind.
    fs::remove_all(pm::photomaker_v1_path(), ec);
    c.place(pm::photomaker_v1_path());
    ASSERT_TRUE(call(&handle_uninstall_photomaker_v1, "u"));
    // No polling here: the single reply has to be queued by the time the handler returns.
    auto frames = drain();
    ASSERT_EQ(frames.size(), 1u) << c.name;
    json want = c.want;
    want["type"] = "uninstall_photomaker_v1_reply";
    want["request_id"] = "u";
    EXPECT_EQ(frames[0], want) << c.name;
  }
}

TEST_F(InstallFrames, AFullQueueDropsProgressButTheFinalFrameWaitsForRoom) {
  places().weights_hub = "";
  testing::write_file(pm::photomaker_v1_path(), "weights");
  // With room for one message, the filler alone makes the queue full.
  auto [tx, rx] = runtime::make_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("filler"));
  asio::co_spawn(rt_.executor(), run_bridge_photomaker_v1_install(tx, "q", state_->image_assets_context()),
                 asio::detached);
  // The task offers its progress frame into the full queue, then waits with the final one.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(rx.receive_blocking(), "filler");
  const auto final_frame = rx.receive_blocking();
  ASSERT_TRUE(final_frame.has_value());
  EXPECT_EQ(json::parse(*final_frame)["type"], "install_photomaker_v1_done");
  EXPECT_FALSE(rx.try_receive().has_value());
}

}  // namespace
}  // namespace quorva::network::bridge::handlers::image_assets
