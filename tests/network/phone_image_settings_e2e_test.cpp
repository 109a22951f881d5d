// The phones' image settings end to end: the core on a temporary home with the bridge on a free loopback
// port and two paired test phones. One phone activates an image model, which the stand-in sd-server loads;
// the other phone sees the change and the warm state, the window its events; LoRAs likewise; a clear tears
// the server down unannounced. A prompt composition reaches the stand-in llama-server, waits for an image
// job that holds the language model stopped, and finds no engine when none runs.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>

#include "support/ports.hpp"
#include "image/asset_path.hpp"
#include "image/endpoints.hpp"
#include "image/runner/server_supervisor.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "network/bridge_harness.hpp"
#include "support/engine_boot.hpp"
#include "support/llama_standin.hpp"
#include "support/paths.hpp"

namespace quorva::network {
namespace {

namespace fs = std::filesystem;
namespace supervisor = image::runner::server_supervisor;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::BridgeHarness;
using testing::TestPhone;

// Reads a phone's frames until `done` says the ones read so far are enough; all of them, in order.
std::vector<json> read_while(TestPhone& phone, const std::function<bool(const std::vector<json>&)>& done,
                             std::chrono::milliseconds wait = 30s) {
  std::vector<json> frames;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done(frames) && std::chrono::steady_clock::now() < deadline) {
    if (auto f = phone.read_json(200ms)) frames.push_back(*f);
  }
  return frames;
}

std::vector<json> of_type(const std::vector<json>& frames, std::string_view type) {
  std::vector<json> out;
  for (const auto& f : frames)
    if (f.value("type", "") == type) out.push_back(f);
  return out;
}

std::vector<std::string> warm_states(const std::vector<json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : of_type(frames, "image_model_warm_changed")) out.push_back(f["warm_state"]);
  return out;
}

// The stand-in sd-server as the resident program, on a port of this test's own; the resident slot is torn
// down at the end.
class ResidentStandIn {
 public:
  explicit ResidentStandIn(BridgeHarness& h) : h_(h) {
    image::Endpoints& places = h_.state->image_context->endpoints;
    places.image_server_port = *quorva::testing::reserve_port();
    places.image_server_variable = kVariable;
    places.image_server_ready_timeout = 10s;
    places.image_server_probe_interval = 20ms;
    places.image_server_kill_wait = 3s;
    places.image_server_switch_kill_wait = 3s;
  }
  ~ResidentStandIn() { h_.run(supervisor::teardown(h_.state->image_context)); }

  bool resident() {
    return h_.run([](image::ImageHandle image) -> boost::asio::awaitable<bool> {
      auto slot = co_await image->server.resident.lock();
      co_return slot->has_value();
    }(h_.state->image_context));
  }

 private:
  static constexpr const char* kVariable = "QUORVA_TEST_PHONE_IMAGE_SETTINGS_SERVER";
  BridgeHarness& h_;
  testing::ScopedEnv program_{kVariable, (testing::standin_dir() / "sd-server").string()};
  testing::ScopedEnv load_{"QUORVA_STANDIN_LOAD_MS", "100"};
};

TEST(PhoneImageSettingsE2E, OnePhoneActivatesTheOtherAndTheWindowSeeTheChangeAndTheWarm) {
  BridgeHarness h;
  ResidentStandIn server(h);
  const auto paths = h.state->settings->read_blocking()->download_paths;
  const auto model = image::asset_path::image_models_dir(paths) / "v1-5-pruned-emaonly.safetensors";
  fs::create_directories(model.parent_path());
  std::ofstream(model) << "model\n";
  const auto lora = image::asset_path::loras_dir(paths) / "glow.safetensors";
  fs::create_directories(lora.parent_path());
  std::ofstream(lora) << "lora\n";
  ASSERT_TRUE(h.start());

  TestPhone a;
  h.pair(a);
  h.confirm_pairing();
  TestPhone b;
  h.pair(b);
  h.confirm_pairing();

  // Phone A activates the model; both phones hear the change and the warm, which the stand-in completes.
  ASSERT_TRUE(a.send_json({{"type", "set_active_image_model"}, {"request_id", "m1"}, {"model_id", "v1-5-pruned-emaonly"}}));
  auto until_warm = [](const std::vector<json>& frames) {
    return !of_type(frames, "active_image_model_changed").empty() && warm_states(frames).size() >= 2;
  };
  const auto a_frames = read_while(a, until_warm);
  const auto b_frames = read_while(b, until_warm);
  const auto reply = of_type(a_frames, "set_active_image_model_reply");
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0], json({{"type", "set_active_image_model_reply"}, {"request_id", "m1"},
                            {"model_id", "v1-5-pruned-emaonly"}}));
  EXPECT_TRUE(of_type(b_frames, "set_active_image_model_reply").empty());
  for (const auto* frames : {&a_frames, &b_frames}) {
    EXPECT_EQ(of_type(*frames, "active_image_model_changed"),
              std::vector<json>{json({{"type", "active_image_model_changed"}, {"model_id", "v1-5-pruned-emaonly"}})});
    EXPECT_EQ(warm_states(*frames), (std::vector<std::string>{"warming", "warm"}));
    EXPECT_EQ(of_type(*frames, "image_model_warm_changed").back(),
              json({{"type", "image_model_warm_changed"}, {"model_id", "v1-5-pruned-emaonly"}, {"warm", true},
                    {"warm_state", "warm"}}));
  }
  EXPECT_TRUE(server.resident());
  EXPECT_EQ(supervisor::warm_state(*h.state->image_context), supervisor::ImageWarmState::warm);
  EXPECT_EQ(h.state->settings->read_blocking()->active_image_model_id, "v1-5-pruned-emaonly");
  EXPECT_EQ(config::load().active_image_model_id, "v1-5-pruned-emaonly");

  // The window: the setting, then the warm's progress.
  ASSERT_TRUE(h.wait_event("image_model_warm:progress", 2));
  EXPECT_EQ(h.payload("settings:active-image-model-changed"), json({{"model_id", "v1-5-pruned-emaonly"}}));
  EXPECT_EQ(h.payload("image_model_warm:progress", 0), json({{"model_id", "v1-5-pruned-emaonly"}, {"stage", "warming"}}));
  EXPECT_EQ(h.payload("image_model_warm:progress", 1), json({{"model_id", "v1-5-pruned-emaonly"}, {"stage", "warm"}}));
  EXPECT_EQ(h.count("image_model_warm:failed"), 0u);

  // Phone B picks a LoRA; phone A and the window are told the list as stored.
  ASSERT_TRUE(b.send_json({{"type", "set_active_loras"}, {"request_id", "l1"},
                           {"loras", {{{"id", "glow"}, {"weight", 0.5}}, {{"id", "not-installed"}}}}}));
  const auto stored = json::array({{{"id", "glow"}, {"weight", 0.5}}});
  const auto b_loras = b.read_until_type("set_active_loras_reply", 20s);
  ASSERT_TRUE(b_loras);
  EXPECT_EQ((*b_loras)["loras"], stored);
  const auto a_loras = a.read_until_type("active_loras_changed", 20s);
  ASSERT_TRUE(a_loras);
  EXPECT_EQ(*a_loras, json({{"type", "active_loras_changed"}, {"loras", stored}}));
  ASSERT_TRUE(h.wait_event("settings:active-loras-changed"));
  EXPECT_EQ(h.payload("settings:active-loras-changed"), json({{"loras", stored}}));

  // Phone B clears the model: the server goes, and no warm state is announced for it.
  ASSERT_TRUE(b.send_json({{"type", "set_active_image_model"}, {"request_id", "m2"}, {"model_id", nullptr}}));
  const auto cleared = b.read_until_type("set_active_image_model_reply", 20s);
  ASSERT_TRUE(cleared);
  EXPECT_EQ((*cleared)["model_id"], nullptr);
  const auto a_after = read_while(a, [](const std::vector<json>& frames) {
    return !of_type(frames, "active_image_model_changed").empty();
  });
  EXPECT_EQ(of_type(a_after, "active_image_model_changed"),
            std::vector<json>{json({{"type", "active_image_model_changed"}, {"model_id", nullptr}})});
  ASSERT_TRUE(testing::eventually([&] { return !server.resident(); }));
  EXPECT_EQ(supervisor::warm_state(*h.state->image_context), supervisor::ImageWarmState::idle);
  const auto late = read_while(a, [](const std::vector<json>&) { return false; }, 300ms);
  EXPECT_TRUE(of_type(late, "image_model_warm_changed").empty());
  EXPECT_EQ(h.count("image_model_warm:progress"), 2u);
  EXPECT_EQ(h.payload("settings:active-image-model-changed", 1), json({{"model_id", nullptr}}));
  EXPECT_FALSE(config::load().active_image_model_id);
}

TEST(PhoneImageSettingsE2E, ComposeReachesTheStandInLlamaServerAndWaitsForAnImageJob) {
  testing::ScopedEnv tokens("QUORVA_STANDIN_TOKENS", "12");
  auto limits = testing::short_endpoints();
  limits.compose_swap_wait = 500ms;
  limits.compose_swap_poll = 25ms;
  BridgeHarness h(limits, {}, testing::engine_boot_on_free_port(15s));
  testing::private_llama_standin(h.home.app_data() / "llama");
  const auto models = h.home.app_data() / "models";
  fs::create_directories(models);
  std::ofstream(models / "alpha.gguf", std::ios::binary) << testing::standin_gguf();
  ASSERT_TRUE(h.start());
  TestPhone a;
  h.pair(a);
  h.confirm_pairing();

  auto compose = [&](const std::string& rid, json frame) {
    frame["type"] = "compose_image_prompt";
    frame["request_id"] = rid;
    EXPECT_TRUE(a.send_json(frame));
    for (;;) {
      auto f = a.read_json(30s);
      if (!f) return json();
      const auto id = f->find("request_id");
      if (id != f->end() && *id == rid) return *f;
    }
  };

  // No language model runs yet.
  EXPECT_EQ(compose("c0", {{"payload", "a fox at dusk"}}),
            json({{"type", "compose_image_prompt_error"}, {"request_id", "c0"}, {"reason", "engine_unavailable"}}));

  ASSERT_TRUE(a.send_json({{"type", "set_active_model"}, {"request_id", "s1"}, {"id", "alpha"}}));
  const auto loaded = a.read_until_type("set_active_model_reply", 30s);
  ASSERT_TRUE(loaded);
  ASSERT_EQ((*loaded)["id"], "alpha");

  const auto composed = compose("c1", {{"payload", "  a fox at dusk  "}, {"purpose", "persona_avatar"}});
  ASSERT_EQ(composed["type"], "compose_image_prompt_reply") << composed.dump();
  for (const char* key : {"authored_prompt", "family", "display_name"}) {
    ASSERT_TRUE(composed.contains(key) && composed[key].is_string()) << key << " in " << composed.dump();
    EXPECT_FALSE(composed[key].get<std::string>().empty()) << key;
  }

  // An image job holds the language model stopped past the (shortened) wait.
  h.state->image_jobs_in_flight->store(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(compose("c2", {{"payload", "a fox"}}),
            json({{"type", "compose_image_prompt_error"}, {"request_id", "c2"}, {"reason", "llm_suspended_swap"}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);

  // The job ends during the wait: the composition goes on.
  std::thread ending([&] {
    std::this_thread::sleep_for(100ms);
    h.state->image_jobs_in_flight->store(0);
  });
  EXPECT_EQ(compose("c3", {{"payload", "a fox"}})["type"], "compose_image_prompt_reply");
  ending.join();

  // Nothing to write about.
  EXPECT_EQ(compose("c4", {{"payload", "   "}})["reason"], "invalid_input");
}

}  // namespace
}  // namespace quorva::network
