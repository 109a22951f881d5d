// Choosing the active image model and LoRAs: the settings, the phones' messages and the warm-up's events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/ports.hpp"
#include "command_fixture.hpp"
#include "image/asset_path.hpp"
#include "image/endpoints.hpp"
#include "image/runner/server_supervisor.hpp"
#include "image/sidecar.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "support/paths.hpp"
#include "support/sent_messages.hpp"
#include "support/temp_home.hpp"

namespace quorva {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Checks what choosing an image model or a LoRA list sets off: the saved settings, the active id
// in state_, the messages phones receive and the warm-up events the window receives. The warm-up
// reports on its own after the command's answer, so tests wait for its closing event before they
// compare lists. wait_until does that by polling every 10 ms within a budget, and asks once more
// at the end so that a late success still counts. The fixture subscribes as a phone before any
// command runs and takes the image server down when the test ends.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds budget = 10s) {
  const auto end = std::chrono::steady_clock::now() + budget;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return done();
}

class ImageActivationTest : public testing::CommandFixture {
 protected:
  // Subscribing in the initialiser list means no message of a test can be missed. Every timeout
  // set here is shorter than the 10 s that wait_until allows by default.
  ImageActivationTest() : rx_(state_->peer_broadcast.subscribe()) {
    image::Endpoints& places = state_->image_context->endpoints;
    places.image_server_port = *quorva::testing::reserve_port();
    // The server program is looked up under a variable name of this test's own, which is set in
    // the last test alone. The others meet either no program or the failing script.
    places.image_server_variable = kVariable;
    places.image_server_ready_timeout = 5s;
    places.image_server_probe_timeout = 300ms;
    places.image_server_probe_interval = 20ms;
    places.image_server_kill_wait = 3s;
    places.image_server_switch_kill_wait = 3s;
  }
  ~ImageActivationTest() override {
    // No server may outlive the test.
    resident_teardown();
  }

  static constexpr const char* kVariable = "QUORVA_TEST_IMAGE_ACTIVATION_SERVER";

  // Blocks until the coroutine has finished. The destructor can do this because runtime_ and
  // state_ belong to the base class and are still alive while the derived destructor's body runs.
  void resident_teardown() {
    boost::asio::co_spawn(runtime_.executor(),
                          image::runner::server_supervisor::teardown(state_->image_context),
                          boost::asio::use_future)
        .get();
  }
  bool resident() {
    // The captured image lives in the lambda object, not in the coroutine's frame, so task must
    // outlive the coroutine. Waiting on the future below, within the same function, ensures that.
    auto task = [image = state_->image_context]() -> boost::asio::awaitable<bool> {
      auto slot = co_await image->server.resident.lock();
      co_return slot->has_value();
    };
    return boost::asio::co_spawn(runtime_.executor(), task(), boost::asio::use_future).get();
  }

  fs::path models() { return image::asset_path::image_models_dir(live().download_paths); }
  fs::path loras() { return image::asset_path::loras_dir(live().download_paths); }
  // The content is no real model. The name and place are enough for these tests, with a sidecar
  // added where the base model matters.
  static fs::path put(const fs::path& path) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, "model\n");
    return path;
  }
  // An sd-server that exits at once: every warm fails.
  static void failing_server() {
    const auto program = image::asset_path::image_dir() / "bin" / "sd-server";
    fs::create_directories(program.parent_path());
    testing::write_file(program, "#!/bin/sh\nexit 1\n");
    // A newly written text file is not executable, so without this step the script could not be
    // started at all.
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  // Every phone message so far, kept across calls.
  const std::vector<json>& phones() { return rx_.all(); }
  std::vector<json> phones_of(std::string_view type) { return rx_.of(type); }
  std::vector<std::string> warm_states() {
    std::vector<std::string> out;
    for (const auto& m : phones_of("image_model_warm_changed")) out.push_back(m["warm_state"]);
    return out;
  }
  std::vector<json> window_warm() {
    std::vector<json> out;
    // The prefix takes in both the progress and the failed events, in the order they were emitted.
    for (const auto& e : app_->events())
      if (e.name.starts_with("image_model_warm:")) out.push_back({{"event", e.name}, {"payload", json::parse(e.payload)}});
    return out;
  }
  // Looks through the whole event history, so once one warm-up has ended it returns true at once.
  // A test with several warm-ups must count from a starting index instead.
  bool warm_ended() {
    return wait_until([&] {
      for (const auto& e : window_warm())
        if (e["payload"]["stage"] != "warming") return true;
      return false;
    });
  }

  testing::PhoneMessages rx_;
};

TEST_F(ImageActivationTest, AnUnknownModelChangesNothing) {
  EXPECT_EQ(kind("set_active_image_model", {{"modelId", "nope"}}), "invalid_input");
  EXPECT_FALSE(live().active_image_model_id);
  // The active id is kept twice, in the settings and in this running value, and a refused id must
  // reach neither.
  EXPECT_FALSE(*state_->active_image_model_id->read_blocking());
  EXPECT_TRUE(phones().empty());
  EXPECT_TRUE(window_warm().empty());
}

TEST_F(ImageActivationTest, WithoutTheServerProgramTheWarmEndsAtOnce) {
  put(models() / "sd_xl_base_1.0.safetensors");
  EXPECT_EQ(ok("set_active_image_model", {{"modelId", "sd_xl_base_1.0"}}), json(nullptr));
  EXPECT_EQ(stored().active_image_model_id, "sd_xl_base_1.0");
  EXPECT_EQ(*state_->active_image_model_id->read_blocking(), "sd_xl_base_1.0");
  ASSERT_TRUE(warm_ended());
  // The window's events and the phones' messages are collected separately, so the end of one does
  // not mean the other is complete.
  ASSERT_TRUE(wait_until([&] { return warm_states().size() == 2; }));
  // No "warming" for the window: nothing was loaded.
  EXPECT_EQ(window_warm(), json::array({{{"event", "image_model_warm:progress"},
                                         {"payload", {{"model_id", "sd_xl_base_1.0"}, {"stage", "warm"}}}}}));
  // Phones are told of both states even though the window gets only the closing one.
  EXPECT_THAT(warm_states(), ::testing::ElementsAre("warming", "warm"));
  EXPECT_EQ(phones_of("active_image_model_changed"),
            std::vector<json>{json({{"type", "active_image_model_changed"}, {"model_id", "sd_xl_base_1.0"}})});
  EXPECT_TRUE(phones_of("active_loras_changed").empty());
}

TEST_F(ImageActivationTest, AFailedWarmKeepsTheModelActive) {
  put(models() / "sd_xl_base_1.0.safetensors");
  failing_server();
  EXPECT_EQ(ok("set_active_image_model", {{"modelId", "sd_xl_base_1.0"}}), json(nullptr));
  ASSERT_TRUE(warm_ended());
  ASSERT_TRUE(wait_until([&] { return warm_states().size() == 2; }));
  const json id = "sd_xl_base_1.0";
  EXPECT_EQ(window_warm(),
            json::array({{{"event", "image_model_warm:progress"}, {"payload", {{"model_id", id}, {"stage", "warming"}}}},
                         {{"event", "image_model_warm:failed"}, {"payload", {{"model_id", id}, {"stage", "failed"}}}}}));
  // A failed warm-up reaches the phones as idle, while the window gets a failed event. The chosen
  // model stays active either way.
  EXPECT_THAT(warm_states(), ::testing::ElementsAre("warming", "idle"));
  EXPECT_EQ(*state_->active_image_model_id->read_blocking(), "sd_xl_base_1.0");
}

TEST_F(ImageActivationTest, ClearingTearsDownAndTellsNoWarmState) {
  put(models() / "sd_xl_base_1.0.safetensors");
  // Leaving out modelId is how the choice is cleared.
  EXPECT_EQ(ok("set_active_image_model", json::object()), json(nullptr));
  EXPECT_FALSE(stored().active_image_model_id);
  ASSERT_TRUE(warm_ended());
  EXPECT_EQ(window_warm(), json::array({{{"event", "image_model_warm:progress"},
                                         {"payload", {{"model_id", nullptr}, {"stage", "warm"}}}}}));
  // That something does not happen cannot be waited for, so a late message is given a short time
  // to turn up.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(warm_states().empty());
  EXPECT_EQ(phones_of("active_image_model_changed"),
            std::vector<json>{json({{"type", "active_image_model_changed"}, {"model_id", nullptr}})});
}

TEST_F(ImageActivationTest, PruningTellsThePhonesTheRemainingLoras) {
  const auto model = put(models() / "sd_xl_base_1.0.safetensors");
  // The third value is the base model. Pruning compares it with the LoRAs' own, so old, made for
  // SD 1.5, goes and new stays.
  ASSERT_TRUE(image::sidecar::write_civitai_sidecar(model, {1, 2, std::string("SDXL 1.0"), std::nullopt, {}}));
  const auto old = put(loras() / "old.safetensors");
  ASSERT_TRUE(image::sidecar::write_civitai_sidecar(old, {3, 4, std::string("SD 1.5"), std::nullopt, {}}));
  const auto fresh = put(loras() / "new.safetensors");
  ASSERT_TRUE(image::sidecar::write_civitai_sidecar(fresh, {5, 6, std::string("SDXL 1.0"), std::nullopt, {}}));
  // Both weights are exact in binary, so the float 0.75F equals the 0.75 in the expected JSON.
  state_->settings->write_blocking()->active_loras = {{"old", 0.5F}, {"new", 0.75F}};

  EXPECT_EQ(ok("set_active_image_model", {{"modelId", "sd_xl_base_1.0"}}), json(nullptr));
  EXPECT_EQ(phones_of("active_loras_changed"),
            std::vector<json>{json({{"type", "active_loras_changed"}, {"loras", {{{"id", "new"}, {"weight", 0.75}}}}})});
  EXPECT_EQ(stored().active_loras, (std::vector<config::ImageLoraBinding>{{"new", 0.75F}}));
  ASSERT_TRUE(warm_ended());

  // Nothing left to prune: only the model change goes out.
  EXPECT_EQ(ok("set_active_image_model", {{"modelId", "sd_xl_base_1.0"}}), json(nullptr));
  // phones() keeps everything since the start, so this 1 is the message of the first choice. The
  // model change is sent again even though the id is the same.
  EXPECT_EQ(phones_of("active_loras_changed").size(), 1u);
  EXPECT_EQ(phones_of("active_image_model_changed").size(), 2u);
  // Two warm-ups with two states each make four messages. The result is not checked; the wait lets
  // the second warm-up finish before the fixture is taken down.
  wait_until([&] { return warm_states().size() == 4; });
}

TEST_F(ImageActivationTest, ActiveLorasAreCleanedStoredAndSent) {
  put(loras() / "glow.safetensors");
  // glow has its weight of 9 brought down to at most 4, and gone is dropped because no such file
  // is installed. The answer is the cleaned list, not the one given.
  const auto answer = ok("set_active_loras", {{"loras", {{{"id", "glow"}, {"weight", 9.0}}, {{"id", "gone"}}}}});
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["id"], "glow");
  EXPECT_LE(answer[0]["weight"].get<double>(), 4.0);
  EXPECT_EQ(stored().active_loras.size(), 1u);

  EXPECT_EQ(ok("set_active_loras", {{"loras", json::array()}}), json::array());
  EXPECT_TRUE(stored().active_loras.empty());
  const auto sent = phones_of("active_loras_changed");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], json({{"type", "active_loras_changed"}, {"loras", json::array()}}));
}

TEST_F(ImageActivationTest, AFailedSaveAnswersIoErrorAndGoesNoFurther) {
  put(models() / "sd_xl_base_1.0.safetensors");
  put(loras() / "glow.safetensors");
  fs::remove(config::settings_path());
  // A directory in the place of the settings file makes every save fail. The file has to be
  // removed first, since a directory cannot be created over it.
  fs::create_directories(config::settings_path());
  EXPECT_EQ(kind("set_active_image_model", {{"modelId", "sd_xl_base_1.0"}}), "io_error");
  EXPECT_EQ(kind("set_active_loras", {{"loras", {{{"id", "glow"}}}}}), "io_error");
  std::this_thread::sleep_for(100ms);
  // The running value is still empty, so the save comes before any change the rest of the program
  // could see.
  EXPECT_FALSE(*state_->active_image_model_id->read_blocking());
  EXPECT_TRUE(phones().empty());
  EXPECT_TRUE(window_warm().empty());
}

TEST_F(ImageActivationTest, ActivateThenClearAtOnceLeavesNoResidentServer) {
  testing::ScopedEnv server(kVariable, (testing::standin_dir() / "sd-server").string());
  // The 200 ms load gives the clear a chance to arrive while the activation is still loading, and
  // three rounds give the race more than one try.
  testing::ScopedEnv load("QUORVA_STANDIN_LOAD_MS", "200");
  put(models() / "v1-5-pruned-emaonly.safetensors");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Events pile up over the rounds, so only those from this index on belong to the current one.
    const auto start = window_warm().size();
    EXPECT_EQ(ok("set_active_image_model", {{"modelId", "v1-5-pruned-emaonly"}}), json(nullptr));
    EXPECT_EQ(ok("set_active_image_model", json::object()), json(nullptr));
    // Both warm-ups have reported: the activation's ended one way or the other, the clear's with a null id.
    ASSERT_TRUE(wait_until([&] {
      const auto events = window_warm();
      int ended = 0;
      for (std::size_t i = start; i < events.size(); ++i)
        if (events[i]["payload"]["stage"] != "warming") ++ended;
      return ended == 2;
    }));
    EXPECT_FALSE(resident());
    EXPECT_EQ(image::runner::server_supervisor::warm_state(*state_->image_context),
              image::runner::server_supervisor::ImageWarmState::idle);
    EXPECT_FALSE(*state_->active_image_model_id->read_blocking());
  }
  // The same activation alone does load it (the stand-in works here).
  const auto start = window_warm().size();
  EXPECT_EQ(ok("set_active_image_model", {{"modelId", "v1-5-pruned-emaonly"}}), json(nullptr));
  ASSERT_TRUE(wait_until([&] {
    const auto events = window_warm();
    // Without the size check, the closing event of the last round would satisfy this wait at once.
    return events.size() > start && events.back()["payload"]["stage"] != "warming";
  }));
  EXPECT_EQ(window_warm().back()["payload"]["stage"], "warm");
  EXPECT_TRUE(resident());
}

}  // namespace
}  // namespace quorva
