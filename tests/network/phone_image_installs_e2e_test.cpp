// A paired test phone installs image models and LoRAs from the stand-in hub (302 to its CDN) through the
// bridge on loopback, and deletes them: progress, done and failure frames with the window's events, the Flux
// companion prompt after a bare Flux model, an install that outlives its phone, installs of a file the
// window's download queue already holds (paused, running, then stopped by the window), and deletes of the
// active model and of files in a configured folder.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <map>
#include <set>

#include "downloads/persistence.hpp"
#include "downloads/queue.hpp"
#include "ipc/commands/models/restore.hpp"
#include "image/asset_path.hpp"
#include "image/flux_companions.hpp"
#include "ipc/command_fixture.hpp"
#include "ipc/command_table.hpp"
#include "network/bridge_harness.hpp"
#include "support/fake_civitai.hpp"
#include "support/fake_hub.hpp"
#include "support/full_disk.hpp"
#include "support/log_capture.hpp"
#include "support/time_scale.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BridgeHarness;
using testing::TestPhone;
namespace fs = std::filesystem;

constexpr const char* kRepo = "owner/styles";

// Bytes whose every offset shows: a resume from the wrong place leaves a file that differs.
std::string pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + (i % 251) % 26);
  return bytes;
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
    return until_ends({rid}, wait)[rid];
  }
  // The frames of each of these requests until its done or failed frame, read side by side.
  std::map<std::string, std::vector<json>> until_ends(const std::set<std::string>& rids, std::chrono::milliseconds wait) {
    std::map<std::string, std::vector<json>> out;
    std::set<std::string> open = rids;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
      auto f = phone.read_json(1s);
      if (!f || !open.contains(f->value("request_id", ""))) continue;
      const auto rid = f->value("request_id", "");
      out[rid].push_back(*f);
      const auto type = f->value("type", "");
      if (type.ends_with("_done") || type.ends_with("_failed")) open.erase(rid);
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
  std::vector<json> window_of(std::string_view name, const std::string& id) {
    std::vector<json> out;
    for (auto& e : window(name))
      if (e.value("id", "") == id) out.push_back(std::move(e));
    return out;
  }
  config::DownloadPaths paths() { return h.state->settings->read_blocking()->download_paths; }

  // A command of the window's own, on the same core and reaching the stand-in hub as the shell's commands do.
  ipc::CallAnswer window_call(const std::string& name, const json& args) {
    if (!desk) {
      ipc::CommandServices services;
      services.llm_endpoints = hub.endpoints();
      desk = std::make_unique<ipc::CommandTable>(h.rt, h.state, h.app, std::move(services));
    }
    return testing::call_on(*desk, name, args);
  }

  // Pause on the window's Downloads page: the bytes the paused row keeps once its run has stopped.
  std::uint64_t pause_from_window(const std::string& id) {
    EXPECT_TRUE(window_call("pause_install", json::object()).ok);
    const auto kept = h.paused_row_bytes(id, testing::scaled(20s));
    EXPECT_TRUE(kept) << "the row never paused";
    return kept.value_or(0);
  }
  // The window's install of a hub file, answered with its install id.
  void window_installs(const std::string& command, const std::string& reference, const std::string& id) {
    const auto answer = window_call(command, {{"assetRef", reference}});
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, json(id).dump());
  }
  // Each progress frame of an install names it, stays within the file and says what the download does.
  static void expect_progress_of(const std::vector<json>& frames, const std::string& type, const std::string& id,
                                 std::uint64_t from, std::uint64_t total) {
    for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
      const auto& p = frames[i];
      EXPECT_EQ(p["type"], type) << p;
      EXPECT_EQ(p["id"], id);
      EXPECT_EQ(p["total"], total);
      EXPECT_GE(p["downloaded"].get<std::uint64_t>(), from) << p;
      EXPECT_LE(p["downloaded"].get<std::uint64_t>(), total) << p;
      EXPECT_TRUE(p["stage"] == "downloading" || p["stage"] == "verifying") << p;
    }
  }

  BridgeHarness h;
  TestPhone phone;
  std::unique_ptr<ipc::CommandTable> desk;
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
  const auto row_failed = window("image_lora_install:failed");
  ASSERT_EQ(row_failed.size(), 1u);
  EXPECT_EQ(row_failed[0]["id"], "owner-styles-gone.pt");
  EXPECT_EQ(row_failed[0]["failure_class"], "not_available") << row_failed[0];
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

// The window paused its download of a model part way; the phone's install of the same model goes on with that
// row: one more body request from the bytes kept, the phone hearing progress and its done, the file installed
// once, and the window hearing only its own row's done.
TEST_F(PhoneImageInstalls, AnInstallOfAModelTheWindowPausedGoesOnWithItsRow) {
  const std::string body = pattern(300'000);
  const std::string file_name = "held.safetensors";
  const std::string id = "owner-styles-held.safetensors";
  const std::string ref = std::string(kRepo) + ":" + file_name;
  const std::string cdn_path = "/repos/" + std::string(kRepo) + "/" + file_name;
  hub.add_repo(kRepo, {{file_name, body}});
  // The first answer stops sending a third of the way in, so the download is running when it is paused.
  hub.cdn().add_asset(cdn_path, {.body = body, .stall_after = 100'000});

  window_installs("install_image_model", ref, id);
  ASSERT_TRUE(testing::eventually([&] { return h.running_bytes() == 100'000u; }, 20s, 10ms));
  const std::uint64_t kept = pause_from_window(id);
  ASSERT_GT(kept, 0u);
  ASSERT_TRUE(h.wait_event("image_model_install:paused"));
  hub.cdn().add_asset(cdn_path, {.body = body});

  ASSERT_TRUE(phone.send_json({{"type", "install_image_model"}, {"request_id", "P"}, {"model_ref", ref}}));
  const auto frames = until_end("P", testing::scaled(30s));
  ASSERT_GE(frames.size(), 3u) << "accepted, progress, done";
  EXPECT_EQ(frames.front(), (json{{"type", "install_image_model_accepted"}, {"request_id", "P"}, {"id", id}}));
  EXPECT_EQ(frames.back(), (json{{"type", "install_image_model_done"}, {"request_id", "P"}, {"id", id}}));
  expect_progress_of(frames, "install_image_model_progress", id, kept, body.size());

  EXPECT_EQ(hub.cdn().storage_ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(kept) + "-"}));
  const fs::path dir = image::asset_path::image_models_dir(paths());
  EXPECT_TRUE(read_bytes(dir / (id + ".safetensors")) == body);
  EXPECT_FALSE(fs::exists(dir / (id + ".download")));
  // The row's own done precedes the phone's: by now the window has heard all it will.
  EXPECT_EQ(window("image_model_install:done"), (std::vector<json>{json{{"id", id}}}));
  EXPECT_EQ(h.count("image_model_install:failed"), 0u);
  EXPECT_FALSE(h.queue_row(id)) << "the row is over";
}

// A model the window's queue is fetching (its answer held back at the hub) and a LoRA waiting behind it: the
// phone's installs of both follow those rows to their ends; each file is fetched once.
TEST_F(PhoneImageInstalls, InstallsOfFilesTheWindowIsFetchingOrHasQueuedFollowThem) {
  testing::LogCapture logs;
  const std::string model = pattern(200'000);
  const std::string lora = pattern(150'000);
  const std::string model_id = "owner-styles-busy.safetensors";
  const std::string lora_id = "owner-styles-next.safetensors";
  hub.add_repo(kRepo, {{"busy.safetensors", model}, {"next.safetensors", lora}});
  hub.set_slow_delay(testing::scaled(120s));
  hub.trouble(testing::FakeHub::Host::hub, testing::FakeHub::resolve_path(kRepo, "busy.safetensors"),
              testing::FakeHub::Trouble::slow);

  window_installs("install_image_model", std::string(kRepo) + ":busy.safetensors", model_id);
  ASSERT_TRUE(testing::eventually([&] { return h.running_bytes().has_value(); }, 20s, 10ms));
  window_installs("install_lora", std::string(kRepo) + ":next.safetensors", lora_id);
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto r = h.queue_row(lora_id);
        return r && r->kind == downloads::queue::SlotStatus::Kind::Queued;
      },
      20s, 10ms));
  ASSERT_TRUE(phone.send_json({{"type", "install_image_model"}, {"request_id", "R"}, {"model_ref", std::string(kRepo) + ":busy.safetensors"}}));
  ASSERT_TRUE(phone.send_json({{"type", "install_lora"}, {"request_id", "W"}, {"lora_ref", std::string(kRepo) + ":next.safetensors"}}));
  ASSERT_TRUE(testing::eventually([&] { return logs.count("install follows the download the queue holds") == 2; }, 20s, 10ms));
  hub.set_slow_delay(0ms);

  auto frames = until_ends({"R", "W"}, testing::scaled(30s));
  ASSERT_GE(frames["R"].size(), 3u) << "accepted, progress, done";
  EXPECT_EQ(frames["R"].front(), (json{{"type", "install_image_model_accepted"}, {"request_id", "R"}, {"id", model_id}}));
  EXPECT_EQ(frames["R"].back(), (json{{"type", "install_image_model_done"}, {"request_id", "R"}, {"id", model_id}}));
  expect_progress_of(frames["R"], "install_image_model_progress", model_id, 0, model.size());
  ASSERT_GE(frames["W"].size(), 3u) << "accepted, progress, done";
  EXPECT_EQ(frames["W"].front(), (json{{"type", "install_lora_accepted"}, {"request_id", "W"}, {"id", lora_id}}));
  EXPECT_EQ(frames["W"].back(), (json{{"type", "install_lora_done"}, {"request_id", "W"}, {"id", lora_id}}));
  expect_progress_of(frames["W"], "install_lora_progress", lora_id, 0, lora.size());

  EXPECT_EQ(hub.cdn().storage_ranges(), (std::vector<std::string>{"", ""})) << "one body fetch each";
  EXPECT_TRUE(read_bytes(image::asset_path::image_models_dir(paths()) / (model_id + ".safetensors")) == model);
  EXPECT_TRUE(read_bytes(image::asset_path::loras_dir(paths()) / (lora_id + ".safetensors")) == lora);
  EXPECT_EQ(window("image_model_install:done"), (std::vector<json>{json{{"id", model_id}}}));
  EXPECT_EQ(window("image_lora_install:done"), (std::vector<json>{json{{"id", lora_id}}}));
  EXPECT_EQ(h.count("image_model_install:failed") + h.count("image_lora_install:failed"), 0u);
}

// The download a phone follows ends without its file: the window stops it, or its connection breaks and the
// row waits for a Resume. The phone hears its install stopped, or failed as the download did; the window's row
// says what happened to it, nothing the phone's door made up.
TEST_F(PhoneImageInstalls, AFollowedDownloadThatEndsWithoutItsFileEndsThePhonesInstall) {
  struct Case {
    const char* name;
    // Ends the row `id`, whose answer the hub holds back at `cdn_path`.
    std::function<void(const std::string& id, const std::string& cdn_path)> end;
    const char* phone;  // the phone's reason
    std::size_t failed, paused;  // the row's events after its end
    const char* failure_class;   // the paused event's; "" for none
  };
  std::optional<testing::FullDisk> full_disk;
  std::vector<Case> cases = {
      {"the window cancels",
       [this](const std::string& id, const std::string&) {
         EXPECT_TRUE(window_call("cancel_install_by_id", {{"installId", id}}).ok);
       },
       "cancelled", 1, 0, ""},
      {"the window pauses",
       [this](const std::string&, const std::string&) {
         EXPECT_TRUE(window_call("pause_install", json::object()).ok);
       },
       "cancelled", 0, 1, ""},
      {"the connection breaks",
       [this](const std::string&, const std::string& cdn_path) {
         hub.cdn().add_asset(cdn_path, {.body = pattern(50'000), .cut_after = 10'000});
         hub.set_slow_delay(0ms);
       },
       "network", 0, 1, "connection_lost"},
      {"the disk is full",
       [this, &full_disk](const std::string&, const std::string&) {
         // The models folder holds less than the file.
         full_disk.emplace(image::asset_path::image_models_dir(paths()));
         ASSERT_TRUE(full_disk->mounted()) << full_disk->why_not();
         hub.set_slow_delay(0ms);
       },
       "io", 0, 1, "disk_full"},
  };
  // Without a mount namespace of its own (no CAP_SYS_ADMIN) the process cannot make a full disk.
  if (const auto why = testing::FullDisk::refused()) {
    std::erase_if(cases, [](const Case& c) { return std::string_view(c.name) == "the disk is full"; });
    std::cout << "[   NOTE   ] the full disk is left out: " << *why << "\n";
  }
  testing::LogCapture logs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    logs.clear();
    hub.set_slow_delay(testing::scaled(120s));
    const std::string file_name = "stop-" + std::to_string(i) + ".safetensors";
    const std::string id = "owner-styles-" + file_name;
    const std::string ref = std::string(kRepo) + ":" + file_name;
    hub.add_file(kRepo, file_name, {.body = pattern(50'000)});
    hub.trouble(testing::FakeHub::Host::hub, testing::FakeHub::resolve_path(kRepo, file_name),
                testing::FakeHub::Trouble::slow);

    window_installs("install_image_model", ref, id);
    ASSERT_TRUE(testing::eventually([&] { return h.running_bytes().has_value(); }, 20s, 10ms));
    const std::string rid = "S" + std::to_string(i);
    ASSERT_TRUE(phone.send_json({{"type", "install_image_model"}, {"request_id", rid}, {"model_ref", ref}}));
    ASSERT_TRUE(testing::eventually([&] { return logs.has("install follows the download the queue holds"); }, 20s, 10ms));
    c.end(id, "/repos/" + std::string(kRepo) + "/" + file_name);

    const auto frames = until_end(rid, testing::scaled(30s));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front()["type"], "install_image_model_accepted");
    EXPECT_EQ(frames.back(), (json{{"type", "install_image_model_failed"}, {"request_id", rid}, {"reason", c.phone}}));
    ASSERT_TRUE(testing::eventually([&] { return h.queue_idle(); }, 20s, 10ms));
    const auto failed = window_of("image_model_install:failed", id);
    EXPECT_EQ(failed.size(), c.failed);
    if (!failed.empty()) {
      EXPECT_EQ(failed.front(), (json{{"id", id}, {"reason", "cancelled"}}));
    }
    const auto paused = window_of("image_model_install:paused", id);
    ASSERT_EQ(paused.size(), c.paused);
    if (!paused.empty()) {
      EXPECT_EQ(paused.front().value("failure_class", ""), c.failure_class) << paused.front();
    }
    EXPECT_TRUE(window_of("image_model_install:done", id).empty());
    EXPECT_FALSE(fs::exists(image::asset_path::image_models_dir(paths()) / (id + ".safetensors")));
    full_disk.reset();
  }
  hub.set_slow_delay(0ms);
}

// A phone's install is a row of the queue like the window's own: a lost connection pauses it with its bytes
// (its row reads paused, never failed), and Resume on Downloads or the phone asking again goes on from those
// bytes with a Range. One row from start to end.
TEST_F(PhoneImageInstalls, APhoneStartedDownloadThatLosesItsConnectionWaitsPausedForItsResume) {
  struct Case {
    const char* name;
    bool phone_again;  // the phone's own second request resumes it, else the window's Resume
  };
  const fs::path models = image::asset_path::image_models_dir(paths());
  for (const Case c : {Case{"Resume on Downloads", false}, Case{"the phone asks again", true}}) {
    SCOPED_TRACE(c.name);
    const std::string file_name = std::string(c.phone_again ? "again" : "resume") + ".safetensors";
    const std::string id = "owner-styles-" + file_name;
    const std::string ref = std::string(kRepo) + ":" + file_name;
    const std::string cdn_path = "/repos/" + std::string(kRepo) + "/" + file_name;
    const std::string body = pattern(300'000);
    hub.add_file(kRepo, file_name, {.body = body});
    hub.cdn().add_asset(cdn_path, {.body = body, .cut_after = 120'000});

    const std::string rid = c.phone_again ? "again-1" : "resume-1";
    ASSERT_TRUE(phone.send_json({{"type", "install_image_model"}, {"request_id", rid}, {"model_ref", ref}}));
    const auto frames = until_end(rid, testing::scaled(30s));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), (json{{"type", "install_image_model_failed"}, {"request_id", rid}, {"reason", "network"}}));
    const auto kept = h.paused_row_bytes(id, testing::scaled(20s));
    ASSERT_TRUE(kept) << "the row never paused";
    ASSERT_GT(*kept, 0u);
    EXPECT_EQ(fs::file_size(models / (id + ".download")), *kept);
    const auto paused = window_of("image_model_install:paused", id);
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].value("failure_class", ""), "connection_lost") << paused[0];
    EXPECT_EQ(paused[0]["downloaded"], *kept);
    EXPECT_TRUE(window_of("image_model_install:failed", id).empty());
    const auto rows = [&] {
      std::vector<json> out;
      for (auto& row : json::parse(window_call("list_install_queue", json::object()).json))
        if (row["id"] == id) out.push_back(row);
      return out;
    };
    const auto listed = rows();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["state"], "paused");
    EXPECT_EQ(listed[0]["downloaded"], *kept);

    hub.cdn().add_asset(cdn_path, {.body = body});
    if (c.phone_again) {
      ASSERT_TRUE(phone.send_json({{"type", "install_image_model"}, {"request_id", "again-2"}, {"model_ref", ref}}));
      const auto again = until_end("again-2", testing::scaled(30s));
      ASSERT_FALSE(again.empty());
      EXPECT_EQ(again.back(), (json{{"type", "install_image_model_done"}, {"request_id", "again-2"}, {"id", id}}));
      expect_progress_of(again, "install_image_model_progress", id, *kept, body.size());
    } else {
      ASSERT_TRUE(window_call("resume_install", {{"installId", id}}).ok);
    }
    ASSERT_TRUE(testing::eventually([&] { return !window_of("image_model_install:done", id).empty(); },
                                    testing::scaled(30s), 10ms));
    EXPECT_EQ(hub.cdn().storage_ranges().back(), "bytes=" + std::to_string(*kept) + "-");
    EXPECT_TRUE(read_bytes(models / (id + ".safetensors")) == body);
    EXPECT_FALSE(fs::exists(models / (id + ".download")));
    EXPECT_EQ(window_of("image_model_install:done", id).size(), 1u);
    EXPECT_TRUE(window_of("image_model_install:failed", id).empty());
    ASSERT_TRUE(testing::eventually([&] { return h.queue_idle() && rows().size() <= 1; }, 20s, 10ms));
    for (const auto& row : rows()) EXPECT_EQ(row["state"], "done") << "no stale row beside the installed one";
  }
}

// A kill part way leaves the row's entry and part file; the next start lists the row paused with its bytes
// (the entry as the program writes it), and the phone asking again follows it: one request with a Range from
// those bytes, progress from there, its done frame, and the window's one row done.
TEST_F(PhoneImageInstalls, AfterARestartThePhoneAskingAgainGoesOnWithTheRestoredRow) {
  const std::string file_name = "restored.safetensors";
  const std::string id = "owner-styles-" + file_name;
  const std::string ref = std::string(kRepo) + ":" + file_name;
  const std::string body = pattern(300'000);
  constexpr std::uint64_t kKept = 110'000;
  hub.add_file(kRepo, file_name, {.body = body});
  const fs::path models = image::asset_path::image_models_dir(paths());
  fs::create_directories(models);
  {
    std::ofstream part(models / (id + ".download"), std::ios::binary);
    part << body.substr(0, kKept);
  }
  namespace dp = downloads::persistence;
  dp::PausedEntry entry;
  entry.id = id;
  entry.model_ref = "hub:model:" + ref;
  entry.kind = "hub_image";
  entry.bytes_downloaded = kKept;
  entry.total_bytes = body.size();
  entry.target = (models / (id + ".safetensors")).string();
  entry.lora = false;
  entry.file_name = file_name;
  entry.name = file_name;
  const auto file = [&] {
    auto q = h.state->download_queue->lock_blocking();
    return q->state_file ? q->state_file() : std::nullopt;
  }();
  ASSERT_TRUE(file);
  h.run(dp::save_to(*file, dp::PersistedState{1, {entry}}));
  h.run(ipc::commands::models::restore::restore_paused_downloads_on_boot(h.app, h.state, hub.endpoints()));
  ASSERT_EQ(h.paused_row_bytes(id, testing::scaled(5s)), kKept);

  ASSERT_TRUE(phone.send_json({{"type", "install_image_model"}, {"request_id", "after-1"}, {"model_ref", ref}}));
  const auto frames = until_end("after-1", testing::scaled(30s));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), (json{{"type", "install_image_model_done"}, {"request_id", "after-1"}, {"id", id}}));
  expect_progress_of(frames, "install_image_model_progress", id, kKept, body.size());
  EXPECT_EQ(hub.cdn().storage_ranges(), (std::vector<std::string>{"bytes=" + std::to_string(kKept) + "-"}));
  EXPECT_TRUE(read_bytes(models / (id + ".safetensors")) == body);
  ASSERT_TRUE(testing::eventually([&] { return !window_of("image_model_install:done", id).empty(); },
                                  testing::scaled(10s), 10ms));
  ASSERT_TRUE(testing::eventually([&] { return h.queue_idle(); }, testing::scaled(10s), 10ms));
  for (const auto& row : json::parse(window_call("list_install_queue", json::object()).json))
    if (row["id"] == id) {
      EXPECT_EQ(row["state"], "done");
    }
}

// A file already in place is not fetched again: the phone's install answers done without a request.
TEST_F(PhoneImageInstalls, AnInstalledFileIsNotFetchedAgain) {
  hub.add_repo(kRepo, {{"kept.safetensors", std::string(100'000, 'k')}});
  const std::string id = "owner-styles-kept.safetensors";
  const std::string ref = std::string(kRepo) + ":kept.safetensors";
  ASSERT_TRUE(phone.send_json({{"type", "install_image_model"}, {"request_id", "K1"}, {"model_ref", ref}}));
  ASSERT_EQ(until_end("K1").back()["type"], "install_image_model_done");
  const auto asked = hub.cdn().storage_ranges().size();
  ASSERT_TRUE(phone.send_json({{"type", "install_image_model"}, {"request_id", "K2"}, {"model_ref", ref}}));
  EXPECT_EQ(until_end("K2"), (std::vector<json>{{{"type", "install_image_model_accepted"}, {"request_id", "K2"}, {"id", id}},
                                                 {{"type", "install_image_model_done"}, {"request_id", "K2"}, {"id", id}}}));
  EXPECT_EQ(hub.cdn().storage_ranges().size(), asked);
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
