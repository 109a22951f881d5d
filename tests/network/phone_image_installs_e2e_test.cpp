// A paired test phone installs image models and LoRAs from the stand-in hub (302 to its CDN) through the
// bridge on loopback, and deletes them: progress, done and failure frames with the window's events, the Flux
// companion prompt after a bare Flux model, an install that outlives its phone, and deletes of the active
// model and of files in a configured folder.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "image/asset_path.hpp"
#include "image/flux_companions.hpp"
#include "network/bridge_harness.hpp"
#include "support/fake_civitai.hpp"
#include "support/fake_hub.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BridgeHarness;
using testing::TestPhone;
namespace fs = std::filesystem;

constexpr const char* kRepo = "owner/styles";

struct Places {
  testing::FakeHub hub;
  testing::FakeCivitai catalog;
};

state::BootOptions boot_with(const Places& p) {
  state::BootOptions boot;
  boot.engine = llm::engine::EngineOptions::with(llm::server::EngineEndpoints{}, p.hub.endpoints());
  boot.civitai = p.catalog.endpoints();
  return boot;
}

// The CDN sends the file in pieces with pauses, so the download takes about `pieces` × `pause`.
void drip(testing::FakeHub& hub, const std::string& repo, const std::string& file, std::string bytes, std::size_t pieces,
          std::chrono::milliseconds pause) {
  testing::FakeReleaseHost::Asset asset;
  asset.drip_bytes = bytes.size() / pieces + 1;
  asset.body = std::move(bytes);
  asset.drip = pause;
  hub.cdn().add_asset("/repos/" + repo + "/" + file, std::move(asset));
}

class PhoneImageInstalls : protected Places, public ::testing::Test {
 protected:
  PhoneImageInstalls() : h(testing::short_endpoints(), {}, boot_with(*this)) {
    EXPECT_TRUE(h.start());
    h.pair(phone);
    h.confirm_pairing();
  }

  // Every frame of the request until its done or failed frame (frames of other requests are skipped).
  std::vector<json> until_end(const std::string& rid, std::chrono::milliseconds wait = 30s) {
    std::vector<json> out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = phone.read_json(1s);
      if (!f || f->value("request_id", "") != rid) continue;
      out.push_back(*f);
      const auto type = f->value("type", "");
      if (type.ends_with("_done") || type.ends_with("_failed")) break;
    }
    return out;
  }
  // The next frame of `type` within the wait.
  std::optional<json> next_of_type(std::string_view type, std::chrono::milliseconds wait) {
    return phone.read_until_type(type, wait);
  }
  std::vector<json> window(std::string_view name) {
    std::vector<json> out;
    for (const auto& e : h.events(name)) out.push_back(json::parse(e.payload));
    return out;
  }
  config::DownloadPaths paths() { return h.state->settings->read_blocking()->download_paths; }

  BridgeHarness h;
  TestPhone phone;
};

TEST_F(PhoneImageInstalls, ALoraWithProgressAndDoneThenAMissingFile) {
  hub.add_repo(kRepo, {{"ink.safetensors", std::string(600'000, 'w')}});
  drip(hub, kRepo, "ink.safetensors", std::string(600'000, 'w'), 12, 100ms);
  const std::string id = "owner-styles-ink.safetensors";

  ASSERT_TRUE(phone.send_json({{"type", "install_image_lora"}, {"request_id", "L1"}, {"lora_ref", std::string(kRepo) + ":ink.safetensors"}}));
  const auto frames = until_end("L1");
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front(), (json{{"type", "install_lora_accepted"}, {"request_id", "L1"}, {"id", id}}));
  EXPECT_EQ(frames.back(), (json{{"type", "install_lora_done"}, {"request_id", "L1"}, {"id", id}}));
  bool verifying = false;
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    const auto& p = frames[i];
    ASSERT_EQ(p["type"], "install_lora_progress");
    EXPECT_EQ(p["id"], id);
    EXPECT_EQ(p["total"], 600'000u);
    EXPECT_LE(p["downloaded"].get<std::uint64_t>(), 600'000u);
    if (p["stage"] == "verifying") verifying = true;
    else EXPECT_EQ(p["stage"], "downloading");
  }
  EXPECT_TRUE(verifying);
  EXPECT_GE(frames.size(), 4u) << "at least one downloading and the verifying report";

  const fs::path file = image::asset_path::loras_dir(paths()) / (id + ".safetensors");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 600'000u);
  ASSERT_TRUE(h.wait_event("image_lora_install:done"));
  EXPECT_EQ(window("image_lora_install:done"), (std::vector<json>{json{{"id", id}}}));
  const auto progress = window("image_lora_install:progress");
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_EQ(p["id"], id);
  EXPECT_FALSE(next_of_type("flux_companion_status_reply", 700ms)) << "never after a LoRA";

  // A file the repository does not hold: the hub's 404.
  ASSERT_TRUE(phone.send_json({{"type", "install_lora"}, {"request_id", "L2"}, {"asset_ref", std::string(kRepo) + ":gone.pt"}}));
  const auto failed = until_end("L2");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], (json{{"type", "install_lora_accepted"}, {"request_id", "L2"}, {"id", "owner-styles-gone.pt"}}));
  EXPECT_EQ(failed[1], (json{{"type", "install_lora_failed"}, {"request_id", "L2"}, {"reason", "network"}}));
  ASSERT_TRUE(h.wait_event("image_lora_install:failed"));
  EXPECT_EQ(window("image_lora_install:failed"),
            std::vector<json>{(json{{"id", "owner-styles-gone.pt"}, {"reason", "network"}})});
  EXPECT_FALSE(fs::exists(image::asset_path::loras_dir(paths()) / "owner-styles-gone.pt.pt"));
  EXPECT_FALSE(fs::exists(image::asset_path::loras_dir(paths()) / "owner-styles-gone.pt.download"));
}

TEST_F(PhoneImageInstalls, ABareFluxModelIsFollowedByTheCompanionPrompt) {
  hub.add_repo("city96/FLUX.1-dev-gguf", {{"flux1-dev-Q4_0.gguf", std::string(300'000, 'f')}});
  hub.add_repo("owner/sd", {{"dreamy-sd15.safetensors", std::string(200'000, 's')}});
  const std::string id = "city96-FLUX.1-dev-gguf-flux1-dev-Q4_0.gguf";

  ASSERT_TRUE(phone.send_json({{"type", "install_image_model"}, {"request_id", "M1"},
                               {"model_ref", "city96/FLUX.1-dev-gguf:flux1-dev-Q4_0.gguf"}}));
  const auto frames = until_end("M1");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front()["id"], id);
  EXPECT_EQ(frames.back(), (json{{"type", "install_image_model_done"}, {"request_id", "M1"}, {"id", id}}));
  const auto prompt = next_of_type("flux_companion_status_reply", 10s);
  ASSERT_TRUE(prompt);
  std::uint64_t missing = 0;
  for (auto slot : image::flux_companions::kAllCompanions) missing += image::flux_companions::expected_size(slot);
  EXPECT_EQ(*prompt, (json{{"type", "flux_companion_status_reply"},
                           {"reason_for_push", "post_install_prompt"},
                           {"model_install_id", id},
                           {"vae_installed", false},
                           {"clip_l_installed", false},
                           {"t5xxl_installed", false},
                           {"total_missing_bytes", missing},
                           {"has_flux_unet_only_model", true}}));
  EXPECT_FALSE(prompt->contains("request_id"));
  EXPECT_TRUE(h.wait_event("image_model_install:done"));

  // A model that carries its own encoders gets no prompt.
  ASSERT_TRUE(phone.send_json({{"type", "install_image_model"}, {"request_id", "M2"},
                               {"asset_ref", "owner/sd:dreamy-sd15.safetensors"}}));
  const auto plain = until_end("M2");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.back()["type"], "install_image_model_done");
  EXPECT_FALSE(next_of_type("flux_companion_status_reply", 700ms));
}

TEST_F(PhoneImageInstalls, AnInstallOutlivesItsPhone) {
  hub.add_repo(kRepo, {{"slow.safetensors", std::string(400'000, 'x')}});
  drip(hub, kRepo, "slow.safetensors", std::string(400'000, 'x'), 20, 100ms);
  const std::string id = "owner-styles-slow.safetensors";
  ASSERT_TRUE(phone.send_json({{"type", "install_image_model"}, {"request_id", "S1"},
                               {"asset_ref", std::string(kRepo) + ":slow.safetensors"}}));
  ASSERT_TRUE(next_of_type("install_image_model_accepted", 10s));
  ASSERT_TRUE(next_of_type("install_image_model_progress", 10s));
  phone.close();

  ASSERT_TRUE(h.wait_event("image_model_install:done", 1, 30s));
  EXPECT_EQ(window("image_model_install:done"), (std::vector<json>{json{{"id", id}}}));
  const fs::path file = image::asset_path::image_models_dir(paths()) / (id + ".safetensors");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 400'000u);
}

TEST_F(PhoneImageInstalls, InstallsAtOnceOfOneFileTakeTurnsAndOfTwoFilesBothReport) {
  const std::string same(300'000, 'a');
  hub.add_repo(kRepo, {{"same.safetensors", same}, {"other.pt", std::string(200'000, 'b')}});
  drip(hub, kRepo, "same.safetensors", same, 10, 60ms);
  drip(hub, kRepo, "other.pt", std::string(200'000, 'b'), 10, 60ms);
  const std::string ref = std::string(kRepo) + ":same.safetensors";
  ASSERT_TRUE(phone.send_json({{"type", "install_lora"}, {"request_id", "A"}, {"lora_ref", ref}}));
  ASSERT_TRUE(phone.send_json({{"type", "install_lora"}, {"request_id", "B"}, {"lora_ref", ref}}));
  ASSERT_TRUE(phone.send_json({{"type", "install_lora"}, {"request_id", "C"}, {"lora_ref", std::string(kRepo) + ":other.pt"}}));

  std::map<std::string, std::string> ends;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ends.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    auto f = phone.read_json(1s);
    if (!f) continue;
    const auto type = f->value("type", "");
    if (type == "install_lora_done" || type == "install_lora_failed") ends[f->value("request_id", "")] = type;
  }
  EXPECT_EQ(ends, (std::map<std::string, std::string>{
                      {"A", "install_lora_done"}, {"B", "install_lora_done"}, {"C", "install_lora_done"}}));
  const fs::path dir = image::asset_path::loras_dir(paths());
  std::ifstream in(dir / "owner-styles-same.safetensors.safetensors", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, same) << "one writer at a time: the file is whole";
  EXPECT_EQ(fs::file_size(dir / "owner-styles-other.pt.pt"), 200'000u);
  EXPECT_FALSE(fs::exists(dir / "owner-styles-same.safetensors.download"));
}

TEST_F(PhoneImageInstalls, DeletesOfTheActiveModelAndInAConfiguredFolder) {
  const fs::path models = image::asset_path::image_models_dir(paths());
  std::ofstream(models / "active.safetensors", std::ios::binary) << "weights";
  h.state->settings->write_blocking()->active_image_model_id = "active";
  *h.state->active_image_model_id->write_blocking() = "active";
  ASSERT_TRUE(phone.send_json({{"type", "delete_image_model"}, {"request_id", "D1"}, {"model_id", " active "}}));
  EXPECT_EQ(next_of_type("delete_image_model_ok", 10s),
            (json{{"type", "delete_image_model_ok"}, {"request_id", "D1"}, {"model_id", "active"}}));
  EXPECT_FALSE(fs::exists(models / "active.safetensors"));
  EXPECT_EQ(h.state->settings->read_blocking()->active_image_model_id, std::optional<std::string>("active"));

  // A LoRA the phone installed into the folder the settings name is found there.
  const fs::path mine = h.home.home() / "loras-here";
  h.state->settings->write_blocking()->download_paths.lora = mine;
  hub.add_repo(kRepo, {{"here.safetensors", "lora"}});
  ASSERT_TRUE(phone.send_json({{"type", "install_lora"}, {"request_id", "I1"}, {"lora_ref", std::string(kRepo) + ":here.safetensors"}}));
  ASSERT_EQ(until_end("I1").back()["type"], "install_lora_done");
  ASSERT_TRUE(fs::exists(mine / "owner-styles-here.safetensors.safetensors"));
  ASSERT_TRUE(phone.send_json({{"type", "delete_lora"}, {"request_id", "D2"}, {"id", "owner-styles-here.safetensors"}}));
  EXPECT_EQ(next_of_type("delete_lora_ok", 10s),
            (json{{"type", "delete_lora_ok"}, {"request_id", "D2"}, {"lora_id", "owner-styles-here.safetensors"}}));
  EXPECT_FALSE(fs::exists(mine / "owner-styles-here.safetensors.safetensors"));

  ASSERT_TRUE(phone.send_json({{"type", "delete_lora"}, {"request_id", "D3"}, {"lora_id", std::string(513, 'a')}}));
  EXPECT_EQ(next_of_type("delete_lora_error", 10s),
            (json{{"type", "delete_lora_error"}, {"request_id", "D3"}, {"lora_id", ""}, {"reason", "invalid_input"}}));
}

}  // namespace
}  // namespace quorva::network
