// The image settings operations through both doors: the window's commands and the phones' routes over one
// booted state. Each door is one row; every effect on disk, in the live cell, on the phones' channel and in
// the warm-up's events is the same for both, and each row names what its door does differently on purpose.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ports.hpp"
#include "image/asset_path.hpp"
#include "image/curated.hpp"
#include "image/endpoints.hpp"
#include "image/runner/server_supervisor.hpp"
#include "image/sidecar.hpp"
#include "ipc/command_fixture.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "network/bridge/handlers/handler_fixture.hpp"
#include "support/gpu_tools.hpp"
#include "support/log_capture.hpp"
#include "support/sent_messages.hpp"

namespace quorva {
namespace {

namespace fs = std::filesystem;
using config::ImageLoraBinding;
using nlohmann::json;
using namespace std::chrono_literals;

struct DoorRow {
  const char* name;
  bool phone;
  // The refusals in the door's own vocabulary.
  const char* not_installed;
  const char* not_saved;
  // Where its records go and how its messages end.
  const char* log_target;
  const char* short_target;
  const char* over_vram;
};

void PrintTo(const DoorRow& row, std::ostream* os) { *os << row.name; }

const DoorRow kDoors[] = {
    {"window", false, "invalid_input", "io_error", "quorva_desktop_lib::ipc::commands::image", "ipc.image",
     "activate over VRAM budget \xE2\x80\x94 proceeding anyway (advisory warning, user-accepted risk)"},
    {"phone", true, "model_not_found", "io", "quorva_desktop_lib::network::bridge::handlers::image_settings",
     "bridge.image",
     "activate over VRAM budget via bridge \xE2\x80\x94 proceeding anyway (advisory, user-accepted risk)"},
};

// A door's answer: the value it carries, or its refusal.
struct Answer {
  std::optional<json> value;
  std::string refusal;
};

class ImageSettingsDoors : public testing::CommandFixture, public ::testing::WithParamInterface<DoorRow> {
 protected:
  ImageSettingsDoors() : phones_(state_->peer_broadcast.subscribe()) {
    // No resident server program is found on this port's variable: a warm-up ends at once.
    image::Endpoints& places = state_->image_context->endpoints;
    places.image_server_port = *quorva::testing::reserve_port();
    places.image_server_variable = "QUORVA_TEST_IMAGE_SETTINGS_DOORS_SERVER";
    state_->engine_options.installer.hardware = gpu_.endpoints();
  }

  const DoorRow& door() const { return GetParam(); }

  // One request through the phones' router; its one reply.
  json phone(json frame) {
    auto s = std::make_shared<testing::TestSession>();
    s->device_id = "phone-a";
    frame["request_id"] = "r1";
    auto context = state_->bridge_runtime_context();
    const std::string bytes = frame.dump();  // the task reads it when it runs
    auto task = network::bridge::router::dispatch_frame(bytes, context, s->cancel_flags, s->outbound(), s->device_id);
    EXPECT_TRUE(boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get());
    const auto text = s->inbound().try_receive();
    EXPECT_TRUE(text) << frame.dump();
    return text ? json::parse(*text) : json();
  }
  Answer window(std::string name, const json& args) {
    const auto a = call(std::move(name), args);
    const auto value = json::parse(a.json);
    if (a.ok) return {value, ""};
    return {std::nullopt, value.value("kind", "?")};
  }
  Answer phone_answer(json frame, const char* key) {
    const auto reply = phone(std::move(frame));
    if (reply.contains("reason")) return {std::nullopt, reply["reason"].get<std::string>()};
    return {key ? reply[key] : json(nullptr), ""};
  }

  Answer activate(std::optional<std::string> id) {
    const json value = id ? json(*id) : json(nullptr);
    if (door().phone) {
      auto answer = phone_answer({{"type", "set_active_image_model"}, {"model_id", value}}, "model_id");
      if (answer.value) {
        EXPECT_EQ(*answer.value, value);
      }
      return answer;
    }
    auto answer = window("set_active_image_model", {{"modelId", value}});
    if (answer.value) {
      EXPECT_EQ(*answer.value, json(nullptr));
    }
    return answer;
  }
  Answer set_loras(const json& loras) {
    if (door().phone) return phone_answer({{"type", "set_active_loras"}, {"loras", loras}}, "loras");
    return window("set_active_loras", {{"loras", loras}});
  }
  json list(const char* command, const char* frame, const char* key) {
    if (door().phone) return phone({{"type", frame}})[key];
    return ok(command);
  }

  fs::path models() { return image::asset_path::image_models_dir(live().download_paths); }
  fs::path loras() { return image::asset_path::loras_dir(live().download_paths); }
  static fs::path put(const fs::path& path, std::uintmax_t size = 0) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, "model\n");
    if (size > 0) fs::resize_file(path, size);
    return path;
  }
  // An SDXL model with one SD 1.5 LoRA and one SDXL LoRA, both active: activating the model prunes the first.
  void model_with_mixed_loras() {
    const auto model = put(models() / "sd_xl_base_1.0.safetensors");
    ASSERT_TRUE(image::sidecar::write_civitai_sidecar(model, {1, 2, std::string("SDXL 1.0"), std::nullopt, {}}));
    const auto old = put(loras() / "old.safetensors");
    ASSERT_TRUE(image::sidecar::write_civitai_sidecar(old, {3, 4, std::string("SD 1.5"), std::nullopt, {}}));
    const auto fresh = put(loras() / "new.safetensors");
    ASSERT_TRUE(image::sidecar::write_civitai_sidecar(fresh, {5, 6, std::string("SDXL 1.0"), std::nullopt, {}}));
    state_->settings->write_blocking()->active_loras = {{"old", 0.5F}, {"new", 0.75F}};
  }

  std::vector<json> broadcasts_of(std::string_view type) { return phones_.of(type); }
  std::vector<std::string> warm_states() {
    std::vector<std::string> out;
    for (const auto& m : broadcasts_of("image_model_warm_changed")) out.push_back(m["warm_state"]);
    return out;
  }
  std::vector<json> window_events(std::string_view name) { return testing::window_payloads(*app_, name); }

  testing::LogCapture logs_;
  testing::GpuToolDir gpu_;
  testing::PhoneMessages phones_;
};

TEST_P(ImageSettingsDoors, ListsAnswerTheSameRecords) {
  put(models() / "sd_xl_base_1.0.safetensors");
  put(loras() / "glow.safetensors");
  state_->settings->write_blocking()->active_loras = {{"glow", 0.5F}};

  const auto listed_models = list("list_image_models", "list_image_models", "models");
  ASSERT_EQ(listed_models.size(), 1u);
  EXPECT_EQ(listed_models[0]["id"], "sd_xl_base_1.0");
  for (const char* frame : {"list_loras", "list_image_loras"}) {
    SCOPED_TRACE(frame);
    const auto listed = list("list_image_loras", frame, "loras");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "glow");
    EXPECT_EQ(listed[0]["active"], true);
  }
  const auto curated = list("list_curated_image_models", "list_curated_image_models", "models");
  ASSERT_EQ(curated.size(), image::curated::list().size());
  EXPECT_EQ(curated[0]["id"], image::curated::list()[0].id);
}

TEST_P(ImageSettingsDoors, ActivatingSavesPrunesWarmsAndTellsThePhones) {
  model_with_mixed_loras();
  const auto answer = activate("sd_xl_base_1.0");
  ASSERT_TRUE(answer.value) << answer.refusal;

  const std::vector<ImageLoraBinding> kept{{"new", 0.75F}};
  EXPECT_EQ(config::load().active_image_model_id, "sd_xl_base_1.0");
  EXPECT_EQ(config::load().active_loras, kept);
  EXPECT_EQ(live().active_loras, kept);
  EXPECT_EQ(*state_->active_image_model_id->read_blocking(), "sd_xl_base_1.0");
  EXPECT_EQ(logs_.with_message(door().phone ? "active image model updated via bridge" : "active image model updated")
                .at(0)
                .target,
            door().log_target);

  // Announced before the window's answer and after the phone's reply: both are out once the door answered.
  EXPECT_EQ(broadcasts_of("active_image_model_changed"),
            std::vector<json>{json({{"type", "active_image_model_changed"}, {"model_id", "sd_xl_base_1.0"}})});
  EXPECT_EQ(broadcasts_of("active_loras_changed"),
            std::vector<json>{json({{"type", "active_loras_changed"}, {"loras", {{{"id", "new"}, {"weight", 0.75}}}}})});
  ASSERT_TRUE(testing::soon([&] { return warm_states().size() == 2; }));
  EXPECT_THAT(warm_states(), ::testing::ElementsAre("warming", "warm"));
  ASSERT_TRUE(testing::soon([&] { return !window_events("image_model_warm:progress").empty(); }));
  EXPECT_EQ(window_events("image_model_warm:progress"),
            std::vector<json>{json({{"model_id", "sd_xl_base_1.0"}, {"stage", "warm"}})});

  // Only a phone's change is shown to the window as a settings event; the pruned LoRAs never are.
  EXPECT_EQ(window_events("settings:active-image-model-changed").size(), door().phone ? 1u : 0u);
  EXPECT_TRUE(window_events("settings:active-loras-changed").empty());
}

TEST_P(ImageSettingsDoors, ClearingTearsDownWithNoWarmState) {
  put(models() / "sd_xl_base_1.0.safetensors");
  state_->settings->write_blocking()->active_image_model_id = "sd_xl_base_1.0";
  *state_->active_image_model_id->write_blocking() = "sd_xl_base_1.0";
  auto& epoch = state_->image_context->server.activation_epoch;
  const auto epoch_before = epoch.load();

  ASSERT_TRUE(activate(std::nullopt).value);
  // The teardown moves the epoch; what the warm-up reports follows it at once.
  ASSERT_TRUE(testing::soon([&] { return epoch.load() != epoch_before; }));
  EXPECT_FALSE(config::load().active_image_model_id);
  EXPECT_FALSE(*state_->active_image_model_id->read_blocking());
  EXPECT_EQ(broadcasts_of("active_image_model_changed"),
            std::vector<json>{json({{"type", "active_image_model_changed"}, {"model_id", nullptr}})});
  if (door().phone) {
    // A phone's clear only tears down: the window hears of the change, not of a warm-up.
    EXPECT_EQ(window_events("settings:active-image-model-changed"), std::vector<json>{json({{"model_id", nullptr}})});
    EXPECT_TRUE(window_events("image_model_warm:progress").empty());
  } else {
    ASSERT_TRUE(testing::soon([&] { return !window_events("image_model_warm:progress").empty(); }));
    EXPECT_EQ(window_events("image_model_warm:progress"),
              std::vector<json>{json({{"model_id", nullptr}, {"stage", "warm"}})});
  }
  EXPECT_TRUE(warm_states().empty());
}

TEST_P(ImageSettingsDoors, RefusalsChangeNothingAndTellNobody) {
  put(models() / "sd_xl_base_1.0.safetensors");
  put(loras() / "glow.safetensors");
  state_->settings->write_blocking()->active_image_model_id = "kept";

  EXPECT_EQ(activate("nope").refusal, door().not_installed);
  EXPECT_EQ(live().active_image_model_id, "kept");
  EXPECT_FALSE(*state_->active_image_model_id->read_blocking());

  // Saves fail from here on: the live record keeps the change, nothing else happens.
  fs::remove(config::settings_path());
  fs::create_directories(config::settings_path());
  EXPECT_EQ(activate("sd_xl_base_1.0").refusal, door().not_saved);
  EXPECT_EQ(set_loras({{{"id", "glow"}}}).refusal, door().not_saved);
  EXPECT_EQ(live().active_image_model_id, "sd_xl_base_1.0");
  EXPECT_EQ(live().active_loras, (std::vector<ImageLoraBinding>{{"glow", 1.0F}}));
  // Refused before any warm-up starts: nothing can follow.
  EXPECT_FALSE(*state_->active_image_model_id->read_blocking());
  EXPECT_TRUE(phones_.all().empty());
  EXPECT_TRUE(app_->events().empty());
}

TEST_P(ImageSettingsDoors, ActiveLorasAreCleanedStoredAnsweredAndSent) {
  put(loras() / "glow.safetensors");
  const struct {
    const char* name;
    json given;
    json stored;
  } cases[] = {
      {"a LoRA not installed is dropped, a weight clamped", json::array({{{"id", "glow"}, {"weight", 9.0}}, {{"id", "gone"}}}),
       json::array({{{"id", "glow"}, {"weight", 4.0}}})},
      {"an empty list clears", json::array(), json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = set_loras(c.given);
    ASSERT_TRUE(answer.value) << answer.refusal;
    EXPECT_EQ(*answer.value, c.stored);
    EXPECT_EQ(broadcasts_of("active_loras_changed").back(), json({{"type", "active_loras_changed"}, {"loras", c.stored}}));
    EXPECT_EQ(config::load().active_loras, live().active_loras);
    EXPECT_EQ(live().active_loras.size(), c.stored.size());
    // Only a phone's change is shown to the window.
    if (door().phone) {
      EXPECT_EQ(window_events("settings:active-loras-changed").back(), json({{"loras", c.stored}}));
    } else {
      EXPECT_TRUE(window_events("settings:active-loras-changed").empty());
    }
  }
}

// Both doors ask the state's GPU tools; the verdict is a warning in the door's own words, never a refusal.
TEST_P(ImageSettingsDoors, AModelOverTheGpuBudgetIsActivatedWithTheDoorsWarning) {
  gpu_.install_answer("nvidia-smi", "1024|1000|24|Tiny GPU\n");
  put(models() / "sdxl-base.safetensors", 6ULL << 30);
  ASSERT_TRUE(activate("sdxl-base").value);
  const auto warned = logs_.with_message(door().over_vram);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, door().log_target);
  EXPECT_EQ(testing::LogCapture::field(warned[0], "target"), door().short_target);
  EXPECT_EQ(testing::LogCapture::field(warned[0], "reason"), "image_warm_oom_llm_too_large");
  EXPECT_EQ(config::load().active_image_model_id, "sdxl-base");
  ASSERT_TRUE(testing::soon([&] { return warm_states().size() == 2; }));
}

INSTANTIATE_TEST_SUITE_P(BothDoors, ImageSettingsDoors, ::testing::ValuesIn(kDoors),
                         [](const ::testing::TestParamInfo<DoorRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorva
