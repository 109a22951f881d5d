// The phones' image settings frames against a booted state: the warm state message, the read-only frames,
// the active LoRAs and image model through the settings writer with their broadcasts and window events, and
// the prompt composition's input check, swap wait and engine check.
#include "support/ports.hpp"
#include "network/bridge/handlers/image_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "config/settings.hpp"
#include "image/asset_path.hpp"
#include "image/curated.hpp"
#include "image/endpoints.hpp"
#include "image/runner/server_supervisor.hpp"
#include "image/sidecar.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "network/bridge/handlers/handler_fixture.hpp"
#include "operations/image_warm.hpp"
#include "support/engine_boot.hpp"
#include "support/gpu_tools.hpp"
#include "support/log_capture.hpp"
#include "support/sent_messages.hpp"

namespace quorva::network::bridge::handlers::image_settings {
namespace {

namespace fs = std::filesystem;
using image::runner::server_supervisor::ImageWarmState;
using quorva::operations::image_warm::broadcast_image_warm_changed;
using nlohmann::json;
using namespace std::chrono_literals;

// The function is called directly on a broadcast of the test's own, with no booted state. Messages
// are compared as dumped text, which works because nlohmann's default object keeps its keys
// sorted: model_id, type, warm, warm_state. That pins the exact wire form, not just the values.
TEST(ImageWarmBroadcast, OneMessagePerStateWithWarmTrueOnlyWhenWarm) {
  runtime::PeerBroadcast peers{runtime::kPeerBroadcastCapacity};
  broadcast_image_warm_changed(peers, "nobody-listens", ImageWarmState::warm);  // no receiver: dropped quietly

  // Subscribed only after the first send. If that message were kept for later subscribers, the
  // first try_receive in the loop would return "nobody-listens" and the idle case would fail.
  auto phone = peers.subscribe();
  const struct {
    ImageWarmState state;
    const char* text;
  } cases[] = {
      {ImageWarmState::idle, R"({"model_id":"","type":"image_model_warm_changed","warm":false,"warm_state":"idle"})"},
      {ImageWarmState::warming,
       R"({"model_id":"sdxl \"base\"","type":"image_model_warm_changed","warm":false,"warm_state":"warming"})"},
      {ImageWarmState::warm,
       R"({"model_id":"sdxl \"base\"","type":"image_model_warm_changed","warm":true,"warm_state":"warm"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The idle case goes out with an empty model id. The other two use an id with quotes in it, so
    // the expected text also shows that the id is escaped as JSON and not pasted into a string.
    broadcast_image_warm_changed(peers, c.state == ImageWarmState::idle ? "" : "sdxl \"base\"", c.state);
    const auto got = phone.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), c.text);
  }
  // One receive per call has emptied the queue. An extra message for one state would have shown up
  // as the wrong text in the following case, or here after the last one.
  EXPECT_FALSE(phone.try_receive());
}

// The GPU tools exist before the state boots, so its engine record can name them.
struct GpuTools {
  testing::GpuToolDir gpu;
  state::BootOptions boot() const {
    auto b = testing::engine_boot_on_free_port(5s);  // nothing listens on its port
    // Boot gets only where the tools are found, so a test can still put a tool's answer in place
    // afterwards, as the GPU budget test does with nvidia-smi.
    b.engine.installer.hardware = gpu.endpoints();
    return b;
  }
};

// The order of the bases matters. C++ builds bases in the order listed, so gpu is complete when
// boot() reads it for the HandlerFixture constructor, which boots the state. As a member of this
// class, gpu would not exist yet at that point.
class ImageSettingsFrames : public GpuTools, public testing::HandlerFixture {
 protected:
  // phones_ subscribes as soon as the base has booted the state and before a test body runs, so it
  // can see every message a test causes. That is what lets tests compare whole lists and totals,
  // and claim that nothing was sent.
  ImageSettingsFrames() : testing::HandlerFixture(boot()), phones_(state_->peer_broadcast.subscribe()) {
    // The resident server, should one be found, on a port of this test's own with short waits.
    image::Endpoints& places = state_->image_context->endpoints;
    // `places` is a reference into the state's own image context, so these values are in force
    // before the first frame can start a warm.
    places.image_server_port = *quorva::testing::reserve_port();
    places.image_server_variable = "QUORVA_TEST_BRIDGE_IMAGE_SETTINGS_SERVER";
    places.image_server_ready_timeout = 5s;
    places.image_server_probe_interval = 20ms;
    places.image_server_kill_wait = 3s;
  }
  // The teardown is a coroutine that needs the runtime's threads. This destructor runs before the
  // base's, which stops the runtime; moved after that stop, run() would wait on a future that
  // nobody completes.
  ~ImageSettingsFrames() override { run(image::runner::server_supervisor::teardown(state_->image_context)); }

  // Returns a copy, and the read lock is given back at the end of the statement. Tests can
  // therefore hold a `before` value across a request without blocking the handler's write.
  config::DesktopSettings live() { return *state_->settings->read_blocking(); }
  fs::path models() { return image::asset_path::image_models_dir(live().download_paths); }
  fs::path loras() { return image::asset_path::loras_dir(live().download_paths); }
  // A size above zero stretches the file after its few bytes are written. The tests can thus have
  // a model of several GiB without writing that much data. The file's stem becomes the id that the
  // frames use.
  static fs::path put(const fs::path& path, std::uintmax_t size = 0) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, "model\n");
    if (size > 0) fs::resize_file(path, size);
    return path;
  }
  // Saves fail from here on: a directory stands where the settings file goes.
  static void break_settings_file() {
    // The file has to go first, because a directory cannot be created over it. If there is no
    // settings file yet, remove just returns false.
    fs::remove(config::settings_path());
    fs::create_directories(config::settings_path());
  }

  // One request on a fresh session; its one reply.
  json ask(json frame, std::shared_ptr<const Endpoints> limits = nullptr) {
    // A new session for each request starts with an empty queue, so the first frame read must
    // belong to this request. Broadcasts do not get in the way: they are collected by phones_, not
    // by this queue.
    auto s = session();
    auto context = state_->bridge_runtime_context();
    context.endpoints = std::move(limits);
    // Expected replies in the tests carry "r1" because of this default. A frame that brings its
    // own id keeps it, and a frame that must go without one cannot be sent through here.
    if (!frame.contains("request_id")) frame["request_id"] = "r1";
    EXPECT_TRUE(run(router::dispatch_frame(frame.dump(), context, s->cancel_flags, s->outbound(), s->device_id)));
    auto reply = next(s);
    EXPECT_TRUE(reply);
    EXPECT_TRUE(quiet(s, 20ms)) << "one reply per request";
    // With no reply the caller gets JSON null, so its own comparison fails as well and no empty
    // optional is read.
    return reply.value_or(json());
  }

  // Every phone message so far, kept across calls.
  std::vector<json> broadcasts_of(std::string_view type) { return phones_.of(type); }
  // The states are in the order they were sent and add up over the whole test. One completed
  // activation gives two entries, a second one brings the list to four, which is the number tests
  // wait for.
  std::vector<std::string> warm_states() {
    std::vector<std::string> out;
    for (const auto& m : broadcasts_of("image_model_warm_changed")) out.push_back(m["warm_state"]);
    return out;
  }
  std::vector<json> window(std::string_view name) { return testing::window_payloads(*window_, name); }
  // Matches by prefix so that a test can rule out every stage of an event family at once, for
  // example anything starting with "image_model_warm:".
  std::vector<std::string> window_names_with(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : window_->events())
      if (e.name.starts_with(prefix)) out.push_back(e.name);
    return out;
  }

  testing::LogCapture logs_;
  testing::PhoneMessages phones_;
};

TEST_F(ImageSettingsFrames, SetActiveLorasCleansWhatItStoresAndRefusesWhatIsNotAList) {
  // All ten exist on disk, so the case with ten bindings loses entries only to the limit of eight
  // and not to the check for installed files.
  for (int i = 0; i < 10; ++i) put(loras() / ("l" + std::to_string(i) + ".safetensors"));
  json ten = json::array();
  for (int i = 0; i < 10; ++i) ten.push_back({{"id", "l" + std::to_string(i)}, {"weight", 0.5}});
  struct Case {
    const char* name;
    std::optional<json> loras;  // none: the key is missing
    std::optional<std::size_t> stored;  // none: refused with invalid_input
  };
  const Case cases[] = {
      {"a LoRA that is not installed is dropped", json::array({{{"id", "l1"}, {"weight", 0.5}}, {{"id", "ghost"}}}), 1},
      {"ten installed become eight", ten, 8},
      {"an empty list clears", json::array(), 0},
      {"missing key", std::nullopt, std::nullopt},
      {"null", json(nullptr), std::nullopt},
      {"one binding, not a list", json({{"id", "l1"}}), std::nullopt},
      {"an element without an id", json::array({{{"weight", 1.0}}}), std::nullopt},
      {"a weight that is text", json::array({{{"id", "l1"}, {"weight", "1"}}}), std::nullopt},
  };
  // The cases share one state, and each starts from what the previous one stored. The refused
  // cases follow the one that clears the list, so for them `before` is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Snapshots are needed because the settings, the window events and the phone messages all
    // outlive a case. A refusal must leave all three as they were; an accepted list must add
    // exactly one window event.
    const auto before = live().active_loras;
    const auto events_before = window("settings:active-loras-changed").size();
    const auto sent_before = broadcasts_of("active_loras_changed").size();
    json frame = {{"type", "set_active_loras"}};
    // Without a value the key is left out altogether, which is a different frame from one with
    // "loras" set to null. Both are refused.
    if (c.loras) frame["loras"] = *c.loras;
    const auto reply = ask(frame);
    if (!c.stored) {
      EXPECT_EQ(reply, json({{"type", "set_active_loras_error"}, {"request_id", "r1"}, {"reason", "invalid_input"}}));
      EXPECT_EQ(live().active_loras, before);
      EXPECT_EQ(broadcasts_of("active_loras_changed").size(), sent_before);
      EXPECT_EQ(window("settings:active-loras-changed").size(), events_before);
      continue;
    }
    ASSERT_EQ(reply["type"], "set_active_loras_reply");
    const json stored = reply["loras"];
    ASSERT_EQ(stored.size(), *c.stored);
    for (const auto& b : stored) EXPECT_NE(b["id"], "ghost");
    // Stored in the live record and the file, told to the phones and the window in the same form.
    EXPECT_EQ(live().active_loras.size(), *c.stored);
    // Loading from disk again proves that the list was saved and not only changed in memory.
    EXPECT_EQ(config::load().active_loras, live().active_loras);
    ASSERT_FALSE(broadcasts_of("active_loras_changed").empty());
    EXPECT_EQ(broadcasts_of("active_loras_changed").back(), json({{"type", "active_loras_changed"}, {"loras", stored}}));
    ASSERT_EQ(window("settings:active-loras-changed").size(), events_before + 1);
    EXPECT_EQ(window("settings:active-loras-changed").back(), json({{"loras", stored}}));
  }
  // Three of the eight cases are accepted (ghost dropped, ten cut to eight, empty list), with one
  // message each. The five refusals add none.
  EXPECT_EQ(broadcasts_of("active_loras_changed").size(), 3u);
}

TEST_F(ImageSettingsFrames, ActivatingAModelSavesSetsTheCellWarmsAndTellsEveryone) {
  put(models() / "sd_xl_base_1.0.safetensors");
  logs_.clear();
  // The reply does not wait for the warm. Settings, file and cell are checked right away below,
  // while the warm's messages have to be polled for.
  const auto reply = ask({{"type", "set_active_image_model"}, {"model_id", "sd_xl_base_1.0"}});
  EXPECT_EQ(reply, json({{"type", "set_active_image_model_reply"}, {"request_id", "r1"}, {"model_id", "sd_xl_base_1.0"}}));
  EXPECT_EQ(live().active_image_model_id, "sd_xl_base_1.0");
  EXPECT_EQ(config::load().active_image_model_id, "sd_xl_base_1.0");
  EXPECT_EQ(*state_->active_image_model_id->read_blocking(), "sd_xl_base_1.0");
  EXPECT_TRUE(logs_.has("active image model updated via bridge"));

  // No sd-server on this machine: the warm counts as done at once.
  ASSERT_TRUE(testing::soon([&] { return warm_states().size() == 2; }));
  EXPECT_THAT(warm_states(), ::testing::ElementsAre("warming", "warm"));
  EXPECT_EQ(broadcasts_of("image_model_warm_changed").back(),
            json({{"model_id", "sd_xl_base_1.0"}, {"type", "image_model_warm_changed"}, {"warm", true},
                  {"warm_state", "warm"}}));
  // The full list is compared, so a second announcement of the same change would fail too.
  EXPECT_EQ(broadcasts_of("active_image_model_changed"),
            std::vector<json>{json({{"type", "active_image_model_changed"}, {"model_id", "sd_xl_base_1.0"}})});
  // No LoRA was made active in this test, so the activation has nothing to prune and sends no
  // list.
  EXPECT_TRUE(broadcasts_of("active_loras_changed").empty());
  EXPECT_EQ(window("settings:active-image-model-changed"), std::vector<json>{json({{"model_id", "sd_xl_base_1.0"}})});
  // Waited for separately, because the phones having heard "warm" does not prove that the window's
  // event has been recorded already.
  ASSERT_TRUE(testing::soon([&] { return !window("image_model_warm:progress").empty(); }));
  EXPECT_EQ(window("image_model_warm:progress").back(), json({{"model_id", "sd_xl_base_1.0"}, {"stage", "warm"}}));
}

TEST_F(ImageSettingsFrames, AnythingButTextClearsTheModelWithATeardownThatTellsNoWarmState) {
  put(models() / "sd_xl_base_1.0.safetensors");
  struct Case {
    const char* name;
    std::optional<json> model_id;
  };
  // The last case wraps a valid, installed id in a list. It still clears the model, since only a
  // JSON string counts as an id.
  const Case cases[] = {{"null", json(nullptr)}, {"a number", json(5)}, {"missing", std::nullopt}, {"a list", json::array({"sd_xl_base_1.0"})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case clears both the live record and the cell, so both are filled again here.
    // Otherwise the later cases would pass without having cleared anything.
    state_->settings->write_blocking()->active_image_model_id = "sd_xl_base_1.0";
    *state_->active_image_model_id->write_blocking() = "sd_xl_base_1.0";
    const auto changes = broadcasts_of("active_image_model_changed").size();
    json frame = {{"type", "set_active_image_model"}};
    if (c.model_id) frame["model_id"] = *c.model_id;
    // Clearing is answered as a success with a null model_id, unlike an unknown id, which gets an
    // error reply.
    EXPECT_EQ(ask(frame), json({{"type", "set_active_image_model_reply"}, {"request_id", "r1"}, {"model_id", nullptr}}));
    EXPECT_FALSE(live().active_image_model_id);
    EXPECT_FALSE(config::load().active_image_model_id);
    EXPECT_FALSE(*state_->active_image_model_id->read_blocking());
    ASSERT_EQ(broadcasts_of("active_image_model_changed").size(), changes + 1);
    EXPECT_EQ(broadcasts_of("active_image_model_changed").back(),
              json({{"type", "active_image_model_changed"}, {"model_id", nullptr}}));
    EXPECT_EQ(window("settings:active-image-model-changed").back(), json({{"model_id", nullptr}}));
  }
  // That something does not happen cannot be polled for, so the test allows time for background
  // work to send a wrong message before it looks.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(warm_states().empty());
  EXPECT_TRUE(window_names_with("image_model_warm:").empty());
}

TEST_F(ImageSettingsFrames, AnUnknownModelChangesNothing) {
  // "kept" is written straight into the live record and needs no file behind it: the refused
  // request must not touch the old choice, whatever it is.
  state_->settings->write_blocking()->active_image_model_id = "kept";
  EXPECT_EQ(ask({{"type", "set_active_image_model"}, {"model_id", "nope"}}),
            json({{"type", "set_active_image_model_error"}, {"request_id", "r1"}, {"reason", "model_not_found"}}));
  EXPECT_EQ(live().active_image_model_id, "kept");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(phones_.all().empty());
  EXPECT_TRUE(window_->events().empty());
}

TEST_F(ImageSettingsFrames, PruningTellsThePhonesTheRemainingLorasButNotTheWindow) {
  const auto model = put(models() / "sd_xl_base_1.0.safetensors");
  // The base model named in the sidecars decides what is pruned. The model and "new" both say
  // "SDXL 1.0"; "old" says "SD 1.5" and is dropped when the model becomes active.
  ASSERT_TRUE(image::sidecar::write_civitai_sidecar(model, {1, 2, std::string("SDXL 1.0"), std::nullopt, {}}));
  const auto old = put(loras() / "old.safetensors");
  ASSERT_TRUE(image::sidecar::write_civitai_sidecar(old, {3, 4, std::string("SD 1.5"), std::nullopt, {}}));
  const auto fresh = put(loras() / "new.safetensors");
  ASSERT_TRUE(image::sidecar::write_civitai_sidecar(fresh, {5, 6, std::string("SDXL 1.0"), std::nullopt, {}}));
  // 0.5 and 0.75 have exact binary forms, so the stored floats equal the doubles in the expected
  // JSON. A weight such as 0.1F would not compare equal to 0.1.
  state_->settings->write_blocking()->active_loras = {{"old", 0.5F}, {"new", 0.75F}};

  EXPECT_EQ(ask({{"type", "set_active_image_model"}, {"model_id", "sd_xl_base_1.0"}})["type"],
            "set_active_image_model_reply");
  // The braces around the binding are doubled on purpose: the inner pair makes the object, the
  // outer one makes it a list of one.
  EXPECT_EQ(broadcasts_of("active_loras_changed"),
            std::vector<json>{json({{"type", "active_loras_changed"}, {"loras", {{{"id", "new"}, {"weight", 0.75}}}}})});
  EXPECT_EQ(config::load().active_loras, (std::vector<config::ImageLoraBinding>{{"new", 0.75F}}));
  EXPECT_TRUE(window("settings:active-loras-changed").empty());

  // Nothing left to prune: only the model change goes out.
  ask({{"type", "set_active_image_model"}, {"model_id", "sd_xl_base_1.0"}});
  EXPECT_EQ(broadcasts_of("active_loras_changed").size(), 1u);
  EXPECT_EQ(broadcasts_of("active_image_model_changed").size(), 2u);
  // The result is not checked. This only lets both warms finish, two states each, before the
  // fixture is taken down.
  testing::soon([&] { return warm_states().size() == 4; });
}

TEST_F(ImageSettingsFrames, AFailedSaveAnswersIoAndTellsNobody) {
  put(models() / "sd_xl_base_1.0.safetensors");
  put(loras() / "glow.safetensors");
  // Comes after the model and LoRA files are in place, so the requests pass their checks for
  // installed files and fail only at the save.
  break_settings_file();
  EXPECT_EQ(ask({{"type", "set_active_image_model"}, {"model_id", "sd_xl_base_1.0"}}),
            json({{"type", "set_active_image_model_error"}, {"request_id", "r1"}, {"reason", "io"}}));
  EXPECT_EQ(ask({{"type", "set_active_loras"}, {"loras", {{{"id", "glow"}}}}}),
            json({{"type", "set_active_loras_error"}, {"request_id", "r1"}, {"reason", "io"}}));
  std::this_thread::sleep_for(100ms);
  // The writer's rule: the live record keeps what could not be saved. The cell, the phones and the window
  // hear nothing, and no warm starts.
  EXPECT_EQ(live().active_image_model_id, "sd_xl_base_1.0");
  // The request gave no weight and the record holds 1.0: a missing weight gets that default,
  // whereas a missing id is refused.
  EXPECT_EQ(live().active_loras, (std::vector<config::ImageLoraBinding>{{"glow", 1.0F}}));
  EXPECT_FALSE(*state_->active_image_model_id->read_blocking());
  EXPECT_TRUE(phones_.all().empty());
  EXPECT_TRUE(window_->events().empty());
}

// Both frames change the live record through the settings writer, so a change made there by someone else
// (not in the file yet) is neither lost nor hidden from the window.
TEST_F(ImageSettingsFrames, TheSettingFramesChangeTheLiveRecordAndSaveItWhole) {
  put(models() / "sd_xl_base_1.0.safetensors");
  put(loras() / "glow.safetensors");
  // The file starts out with true, so a false found there later can only have come from the live
  // record.
  ASSERT_TRUE(config::load().bridge_auto_start);
  state_->settings->write_blocking()->bridge_auto_start = false;

  EXPECT_EQ(ask({{"type", "set_active_loras"}, {"loras", {{{"id", "glow"}, {"weight", 0.5}}}}})["type"],
            "set_active_loras_reply");
  EXPECT_EQ(live().active_loras, (std::vector<config::ImageLoraBinding>{{"glow", 0.5F}}));
  auto file = config::load();
  EXPECT_EQ(file.active_loras, live().active_loras);
  // The LoRA request never mentioned this setting. It reaches the file because the whole live
  // record is written, not just the field that changed.
  EXPECT_FALSE(file.bridge_auto_start);

  // The same check for the other frame, with a second unsaved change. The file must then hold both
  // outside changes and both frames' own.
  state_->settings->write_blocking()->locale = "de";
  EXPECT_EQ(ask({{"type", "set_active_image_model"}, {"model_id", "sd_xl_base_1.0"}})["type"],
            "set_active_image_model_reply");
  file = config::load();
  EXPECT_EQ(file.locale, "de");
  EXPECT_FALSE(file.bridge_auto_start);
  EXPECT_EQ(file.active_image_model_id, "sd_xl_base_1.0");
  EXPECT_EQ(file.active_loras, live().active_loras);
  testing::soon([&] { return warm_states().size() == 2; });
}

TEST_F(ImageSettingsFrames, AModelOverTheGpuBudgetIsActivatedWithAWarning) {
  gpu.install_answer("nvidia-smi", "1024|1000|24|Tiny GPU\n");
  // 6ULL << 30 is 6 GiB, or 6442450944 bytes. The suffix is needed because the value does not fit
  // in a 32-bit int.
  put(models() / "sdxl-base.safetensors", 6ULL << 30);
  const auto reply = ask({{"type", "set_active_image_model"}, {"model_id", "sdxl-base"}});
  EXPECT_EQ(reply["type"], "set_active_image_model_reply");
  // \xE2\x80\x94 is an em dash in UTF-8. The space after it also ends the last hex escape, which
  // would otherwise swallow following hex digits.
  const auto warned = logs_.with_message(
      "activate over VRAM budget via bridge \xE2\x80\x94 proceeding anyway (advisory, user-accepted risk)");
  ASSERT_EQ(warned.size(), 1u);
  // A log record has its own target and may also carry a field named "target". The two differ
  // here, so both are checked.
  EXPECT_EQ(warned[0].target, kTarget);
  EXPECT_EQ(testing::LogCapture::field(warned[0], "reason"), "image_warm_oom_llm_too_large");
  EXPECT_EQ(testing::LogCapture::field(warned[0], "target"), "bridge.image");
  EXPECT_EQ(live().active_image_model_id, "sdxl-base");
  testing::soon([&] { return warm_states().size() == 2; });
}

TEST_F(ImageSettingsFrames, AFailedWarmEndsIdleForThePhonesAndFailedForTheWindow) {
  put(models() / "sd_xl_base_1.0.safetensors");
  // An sd-server that exits at once.
  const auto program = image::asset_path::image_dir() / "bin" / "sd-server";
  fs::create_directories(program.parent_path());
  testing::write_file(program, "#!/bin/sh\nexit 1\n");
  // A newly written file is normally not executable. Without this permission the script could not
  // be started, and the test would not reach the case of a program that starts and then quits.
  fs::permissions(program, fs::perms::owner_all);
  ask({{"type", "set_active_image_model"}, {"model_id", "sd_xl_base_1.0"}});
  ASSERT_TRUE(testing::soon([&] { return warm_states().size() == 2; }));
  // Phones have no "failed" state: they see "warming" go back to "idle". Only the window is told
  // of the failure as such.
  EXPECT_THAT(warm_states(), ::testing::ElementsAre("warming", "idle"));
  ASSERT_TRUE(testing::soon([&] { return !window("image_model_warm:failed").empty(); }));
  EXPECT_EQ(window("image_model_warm:failed"), std::vector<json>{json({{"model_id", "sd_xl_base_1.0"}, {"stage", "failed"}})});
  // The line is written just after the window and the phones are told.
  const std::string line =
      "resident image-server warm did not complete (binary absent / timeout) \xE2\x80\x94 CLI lane will be used";
  ASSERT_TRUE(testing::soon([&] { return !logs_.with_message(line).empty(); }));
  const auto logged = logs_.with_message(line);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, kTarget);
  EXPECT_EQ(testing::LogCapture::field(logged[0], "target"), "bridge.image");
  EXPECT_NE(testing::LogCapture::field(logged[0], "reason"), "<absent>");
  // A failed warm keeps the model active.
  EXPECT_EQ(*state_->active_image_model_id->read_blocking(), "sd_xl_base_1.0");
}

TEST_F(ImageSettingsFrames, CapabilitiesFillTheEmptyCellFromTheLiveSettings) {
  put(models() / "sd_xl_base_1.0.safetensors");
  // As right after start-up: nothing filled the cell yet.
  *state_->active_image_model_id->write_blocking() = std::nullopt;
  // Cell and live settings are both empty at this point, so the reply says null, the log says
  // "none", and the cell stays empty.
  auto reply = ask({{"type", "image_capabilities"}});
  EXPECT_EQ(reply["type"], "image_capabilities_reply");
  EXPECT_EQ(reply["active_image_model_id"], nullptr);
  EXPECT_TRUE(reply["capabilities"].contains("defaults"));
  EXPECT_EQ(logs_.field_of("image capabilities resolved", "active_image_model_id"), "none");
  EXPECT_FALSE(*state_->active_image_model_id->read_blocking());

  state_->settings->write_blocking()->active_image_model_id = "sd_xl_base_1.0";
  // The first request logged the same message. Without clearing, the count of one below would not
  // hold.
  logs_.clear();
  reply = ask({{"type", "image_capabilities"}});
  EXPECT_EQ(reply["active_image_model_id"], "sd_xl_base_1.0");
  EXPECT_EQ(*state_->active_image_model_id->read_blocking(), "sd_xl_base_1.0");
  const auto resolved = logs_.with_message("image capabilities resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].target, "bridge.image");
  const auto& defaults = reply["capabilities"]["defaults"];
  EXPECT_EQ(testing::LogCapture::field(resolved[0], "active_image_model_id"), "sd_xl_base_1.0");
  EXPECT_EQ(testing::LogCapture::field(resolved[0], "width"), std::to_string(defaults["width"].get<int>()));
  EXPECT_EQ(testing::LogCapture::field(resolved[0], "sampler"), defaults["sampler"].get<std::string>());
  EXPECT_EQ(testing::LogCapture::field(resolved[0], "scheduler"), defaults["scheduler"].get<std::string>());

  // The cell, once filled, is what counts.
  state_->settings->write_blocking()->active_image_model_id = "elsewhere";
  // The live record now names another model, yet the answer is unchanged. The settings are
  // consulted only while the cell is empty, so code that changes the active model must update the
  // cell too.
  EXPECT_EQ(ask({{"type", "image_capabilities"}})["active_image_model_id"], "sd_xl_base_1.0");
}

TEST_F(ImageSettingsFrames, ListsAnswerWithTheCatalogsRecords) {
  put(models() / "sd_xl_base_1.0.safetensors");
  put(loras() / "glow.safetensors");
  state_->settings->write_blocking()->active_loras = {{"glow", 0.5F}};

  const auto models_reply = ask({{"type", "list_image_models"}});
  EXPECT_EQ(models_reply["type"], "list_image_models_reply");
  ASSERT_EQ(models_reply["models"].size(), 1u);
  EXPECT_EQ(models_reply["models"][0]["id"], "sd_xl_base_1.0");
  EXPECT_EQ(logs_.field_of("list_image_models reply pushed", "count"), "1");

  const auto loras_reply = ask({{"type", "list_loras"}});
  const auto alias_reply = ask({{"type", "list_image_loras"}});
  EXPECT_EQ(loras_reply["type"], "list_loras_reply");
  // Both requests carry the id "r1", so the replies can be compared whole. The alias is answered
  // under the type list_loras_reply, not under a type of its own.
  EXPECT_EQ(alias_reply, loras_reply);
  ASSERT_EQ(loras_reply["loras"].size(), 1u);
  EXPECT_EQ(loras_reply["loras"][0]["id"], "glow");
  EXPECT_EQ(loras_reply["loras"][0]["active"], true);
  EXPECT_EQ(logs_.count("list_loras reply pushed"), 2u);

  // Without a request id: null in the reply, "-" in the log.
  auto s = session();
  // Dispatched by hand because ask() would add a request id.
  auto context = state_->bridge_runtime_context();
  ASSERT_TRUE(run(router::dispatch_frame(R"({"type":"list_curated_image_models"})", context, s->cancel_flags,
                                         s->outbound(), s->device_id)));
  const auto curated = next(s);
  ASSERT_TRUE(curated);
  EXPECT_EQ((*curated)["type"], "list_curated_image_models_reply");
  EXPECT_EQ((*curated)["request_id"], nullptr);
  EXPECT_EQ((*curated)["models"].size(), image::curated::list().size());
  const auto logged = logs_.with_message("bridge: list_curated_image_models reply");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, kTarget);
  EXPECT_EQ(testing::LogCapture::field(logged[0], "rid"), "-");
}

TEST_F(ImageSettingsFrames, AListReplyThatCannotBePushedIsLogged) {
  auto s = session();
  // Closing the receiving end before the request makes the handler's push fail, as when a phone
  // has gone.
  s->queue.second.close();
  auto context = state_->bridge_runtime_context();
  const auto pushed = run(router::dispatch_frame(R"({"type":"list_image_models","request_id":"x"})", context,
                                                 s->cancel_flags, s->outbound(), s->device_id));
  (void)pushed;  // the router logs the error; the handler's own record says which reply
  // The count is "0" because this test installs no model; the failed push is logged with the size
  // of the list it tried to send.
  EXPECT_EQ(logs_.field_of("list_image_models reply push failed", "count"), "0");
}

TEST_F(ImageSettingsFrames, ComposeChecksItsInputWaitsForTheSwapAndNeedsTheEngine) {
  auto limits = std::make_shared<Endpoints>();
  limits->compose_swap_wait = 300ms;
  limits->compose_swap_poll = 20ms;
  // A discarded JSON value stands for "no payload key", since null is itself one of the payloads
  // under test.
  auto compose = [&](json payload) {
    json frame = {{"type", "compose_image_prompt"}};
    if (!payload.is_discarded()) frame["payload"] = std::move(payload);
    return ask(frame, limits);
  };
  auto refused = [](const char* reason) {
    return json({{"type", "compose_image_prompt_error"}, {"request_id", "r1"}, {"reason", reason}});
  };
  // Nothing to write about: refused before any waiting or engine traffic.
  state_->image_jobs_in_flight->store(1);
  // The job counter is already 1 here. If the input were checked after the wait, these would end
  // in llm_suspended_swap after 300 ms instead of invalid_input.
  for (const json& payload : {json(" \t\n "), json(""), json(42), json(nullptr), json(json::value_t::discarded)})
    EXPECT_EQ(compose(payload), refused("invalid_input")) << payload.dump();
  EXPECT_FALSE(logs_.has("compose_image_prompt: waiting for image-gen swap to finish"));

  // An image job keeps the language model stopped past the wait.
  EXPECT_EQ(compose("a fox"), refused("llm_suspended_swap"));
  // One line per wait, not per poll: 300 ms at 20 ms steps is about fifteen polls.
  EXPECT_EQ(logs_.count("compose_image_prompt: waiting for image-gen swap to finish"), 1u);
  EXPECT_EQ(logs_.count("compose_image_prompt: swap-wait timed out"), 1u);

  // The job ends while the composition waits: it goes on, and finds no language model.
  limits->compose_swap_wait = 10s;
  // A second thread has to end the job because compose() blocks this one until the reply is there.
  // 150 ms is well inside the new 10 s limit, which takes effect because ask() is handed the same
  // limits object.
  std::thread ending([&] {
    std::this_thread::sleep_for(150ms);
    state_->image_jobs_in_flight->store(0);
  });
  // The reason has changed from llm_suspended_swap, so the wait did end early. No engine listens
  // on the port chosen at boot, which gives this refusal.
  EXPECT_EQ(compose("a fox"), refused("engine_unavailable"));
  // Needed before the test returns: destroying a std::thread that is still joinable terminates the
  // program.
  ending.join();
  // Still the single timeout from the earlier request; the wait that was cut short by the job's
  // end adds none.
  EXPECT_EQ(logs_.count("compose_image_prompt: swap-wait timed out"), 1u);
}

TEST_F(ImageSettingsFrames, TheSwapWaitUsesTheBridgesLimitsAndReturnsAtOnceWithNoJob) {
  auto context = state_->bridge_runtime_context();
  // The return value tells the caller whether to go on: true when no job is running, false when
  // the limit passed with jobs still in flight.
  EXPECT_TRUE(run(wait_for_llm_swap_to_finish(context)));
  EXPECT_FALSE(logs_.has("compose_image_prompt: waiting for image-gen swap to finish"));
  auto limits = std::make_shared<Endpoints>();
  limits->compose_swap_wait = 100ms;
  limits->compose_swap_poll = 10ms;
  context.endpoints = limits;
  // Two jobs, so the wait is shown to depend on the counter being above zero and not on its being
  // exactly one.
  state_->image_jobs_in_flight->store(2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(wait_for_llm_swap_to_finish(context)));
  // Only the lower bound is checked. How much longer the wait takes depends on the poll step and
  // the machine's load, so an upper bound could fail at random.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

}  // namespace
}  // namespace quorva::network::bridge::handlers::image_settings
