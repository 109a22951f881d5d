// A paired test phone browses the catalog and installs from it through the desktop: the core on a temporary
// home with the bridge on loopback, the catalog stand-in and a file host on loopback as its places.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "image/asset_path.hpp"
#include "network/bridge_harness.hpp"
#include "support/fake_civitai.hpp"
#include "support/fake_hub.hpp"

namespace quorva::network {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::BridgeHarness;
using testing::FakeCivitai;
using testing::TestPhone;

// The catalog and the file host, started before the core boots with them as its places.
struct Places {
  FakeCivitai catalog;
  // Its files are given no linked etag: the catalog's own hashes are what a download is held to.
  testing::FakeHub files;

  std::string files_origin() const { return files.origin(testing::FakeHub::Host::hub); }
  void put(const std::string& file, std::string body) {
    files.add_file("cat/files", file, {.body = std::move(body)});
    files.set_linked_etag("cat/files", file, std::nullopt);
  }
  state::BootOptions boot() const {
    state::BootOptions b;
    b.civitai = catalog.endpoints();
    b.image.catalog_download_origins = {files_origin()};
    return b;
  }
};

struct CivitaiPhone : Places {
  BridgeHarness h{testing::short_endpoints(), {}, boot()};
  TestPhone phone;

  void connect() {
    ASSERT_TRUE(h.start());
    h.pair(phone);
  }

  // The frames up to and including the first one answering `rid`; none when it never comes.
  std::vector<json> until_answer(const std::string& rid, std::chrono::milliseconds wait = 15s) {
    std::vector<json> seen;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = phone.read_json(500ms);
      if (!frame) continue;
      seen.push_back(*frame);
      if (frame->value("request_id", json()) == rid) return seen;
    }
    ADD_FAILURE() << "no answer to " << rid;
    return {};
  }
  json answer(const json& request) {
    EXPECT_TRUE(phone.send_json(request));
    auto frames = until_answer(request["request_id"]);
    return frames.empty() ? json() : frames.back();
  }

  // The frames of one install up to its done or failed frame.
  std::vector<json> install(const json& request) {
    EXPECT_TRUE(phone.send_json(request));
    std::vector<json> frames;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = phone.read_json(500ms);
      if (!frame || frame->value("request_id", json()) != request["request_id"]) continue;
      frames.push_back(*frame);
      const auto type = (*frame)["type"].get<std::string>();
      if (type.ends_with("_done") || type.ends_with("_failed")) return frames;
    }
    ADD_FAILURE() << "install did not end";
    return frames;
  }

  fs::path models_dir() { return image::asset_path::image_models_dir(h.state->settings->read_blocking()->download_paths); }
  fs::path loras_dir() { return image::asset_path::loras_dir(h.state->settings->read_blocking()->download_paths); }
};

// A file record as the catalog writes it: the size in KiB and the digest of `body` (made up without one).
json catalog_file(std::uint64_t id, const std::string& name, const std::string& type, const std::string& url,
                  const std::string& body = {}) {
  return {{"id", id},
          {"name", name},
          {"type", type},
          {"sizeKB", body.empty() ? 256.0 : static_cast<double>(body.size()) / 1024.0},
          {"hashes", {{"SHA256", body.empty() ? std::string(60, '0') + std::to_string(1000 + id)
                                              : crypto::hex::encode(*crypto::Sha256::of(body))}}},
          {"downloadUrl", url}};
}

json version_record(std::uint64_t id, json files) {
  return {{"id", id},   {"name", fmt::format("v{}", id)}, {"baseModel", "SDXL 1.0"}, {"trainedWords", json::array()},
          {"images", json::array()}, {"files", std::move(files)}};
}

TEST(BridgeCivitaiE2E, PhoneSearchesAndLooksUpByDigest) {
  CivitaiPhone t;
  // More LoRAs than one answer may carry.
  for (std::uint64_t i = 0; i < 25; ++i)
    t.catalog.add_model({{"id", 70000 + i},
                         {"name", "Glow " + std::to_string(i)},
                         {"type", "LORA"},
                         {"modelVersions", {version_record(80000 + i, json::array())}}});
  t.connect();

  // A request without an id is never answered: the next answer the phone sees is the following request's.
  ASSERT_TRUE(t.phone.send_json({{"type", "civitai_search"}, {"types", {"lora"}}}));
  ASSERT_TRUE(t.phone.send_json({{"type", "civitai_version_by_hash"}, {"sha256", FakeCivitai::kPrimarySha256}}));
  const auto search = t.answer({{"type", "civitai_search"}, {"request_id", "s1"}, {"types", {"LoRA", 7, "x"}}});
  ASSERT_EQ(search["type"], "civitai_search_reply");
  ASSERT_EQ(search["hits"].size(), 20u);
  for (const auto& hit : search["hits"]) {
    EXPECT_EQ(hit["type"], "LORA");
    EXPECT_TRUE(hit["name"].is_string());
    EXPECT_TRUE(hit["downloads"].is_number_unsigned());
  }
  // The unanswered requests never reached the catalog.
  std::size_t browses = 0;
  for (const auto& r : t.catalog.requests()) {
    EXPECT_EQ(r.path.find("by-hash"), std::string::npos);
    if (r.path == "/api/v1/models") ++browses;
  }
  EXPECT_EQ(browses, 1u);

  const auto known = t.answer({{"type", "civitai_version_by_hash"}, {"request_id", "h1"},
                               {"sha256", std::string(" ") + FakeCivitai::kPrimarySha256}});
  EXPECT_EQ(known["type"], "civitai_version_by_hash_reply");
  EXPECT_EQ(known["version"]["id"], FakeCivitai::kCheckpointVersion);
  EXPECT_EQ(known["version"]["model_id"], FakeCivitai::kCheckpointModel);
  EXPECT_TRUE(known["version"]["files"].is_array());

  const std::string unknown(64, 'e');
  EXPECT_EQ(t.answer({{"type", "civitai_version_by_hash"}, {"request_id", "h2"}, {"sha256", unknown}}),
            json({{"type", "civitai_version_by_hash_reply"}, {"request_id", "h2"}, {"version", nullptr}}));

  const std::pair<FakeCivitai::Trouble, const char*> troubles[] = {
      {FakeCivitai::Trouble::rate_limited, "rate_limited"},
      {FakeCivitai::Trouble::forbidden, "unauthorized"},
      {FakeCivitai::Trouble::unauthorized, "unauthorized"},
      {FakeCivitai::Trouble::server_error, "network"},
  };
  for (const auto& [trouble, reason] : troubles) {
    SCOPED_TRACE(reason);
    t.catalog.clear_troubles();
    t.catalog.trouble("/api/v1/model-versions/by-hash/" + unknown, trouble);
    t.catalog.trouble("/api/v1/models", trouble);
    EXPECT_EQ(t.answer({{"type", "civitai_version_by_hash"}, {"request_id", "h3"}, {"sha256", unknown}}),
              json({{"type", "civitai_version_by_hash_error"}, {"request_id", "h3"}, {"reason", reason}}));
    EXPECT_EQ(t.answer({{"type", "civitai_search"}, {"request_id", "s2"}}),
              json({{"type", "civitai_search_error"}, {"request_id", "s2"}, {"reason", reason}}));
  }
  // Nothing of these requests reaches the window.
  for (const auto& e : t.h.app->events()) EXPECT_EQ(e.name.find("install"), std::string::npos) << e.name;
}

TEST(BridgeCivitaiE2E, PhoneInstallsAModelAndALoraAndIsRefusedAForeignHost) {
  CivitaiPhone t;
  const std::string body(300'000, 'm');
  const std::string lora_body(5000, 'l');
  const std::string model_url = t.files_origin() + "/cat/files/resolve/main/model";
  t.put("model", body);
  t.put("lora", lora_body);
  t.catalog.add_model({{"id", 9001},
                       {"name", "Dream Shaper"},
                       {"type", "Checkpoint"},
                       {"modelVersions",
                        {version_record(
                            10, {catalog_file(20, "Dream Shaper.SafeTensors", "Model", model_url, body)})}}});
  // Versions served as given: the catalog names no model for them.
  t.catalog.add_version(
      version_record(11, {catalog_file(31, "glow.safetensors", "LoRA",
                                       t.files_origin() + "/cat/files/resolve/main/lora", lora_body)}),
      std::string(64, '1'));
  t.catalog.add_version(
      version_record(12, {catalog_file(40, "elsewhere.safetensors", "Model", "http://127.0.0.1:9/elsewhere.safetensors")}),
      std::string(64, '2'));
  t.connect();

  // The model: accepted, progress, done, all under one id that the window's events share.
  const auto frames = t.install({{"type", "install_civitai_model"}, {"request_id", "m"}, {"version_id", 10}, {"file_id", 20}});
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front(), json({{"type", "install_image_model_accepted"}, {"request_id", "m"}, {"id", "civitai-10-20"}}));
  EXPECT_EQ(frames.back(), json({{"type", "install_image_model_done"}, {"request_id", "m"}, {"id", "civitai-10-20"}}));
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    const auto& p = frames[i];
    EXPECT_EQ(p["type"], "install_image_model_progress");
    EXPECT_EQ(p["id"], "civitai-10-20");
    EXPECT_TRUE(p["stage"] == "downloading" || p["stage"] == "verifying") << p;
    EXPECT_LE(p["downloaded"].get<std::uint64_t>(), body.size());
    EXPECT_EQ(p["total"], body.size());
  }
  ASSERT_TRUE(t.h.wait_event("image_model_install:done"));
  EXPECT_EQ(t.h.payload("image_model_install:done"), json({{"id", "civitai-10-20"}}));
  ASSERT_GE(t.h.count("image_model_install:progress"), 1u);
  for (const auto& e : t.h.events("image_model_install:progress")) EXPECT_EQ(json::parse(e.payload)["id"], "civitai-10-20");

  // Named from the catalog's file name, made safe, the extension lower-cased; the sidecar names the model.
  const auto model = t.models_dir() / "civitai-10-Dream-Shaper.safetensors";
  ASSERT_TRUE(fs::exists(model));
  EXPECT_EQ(fs::file_size(model), body.size());
  auto sidecar = json::parse(testing::read_file(image::asset_path::civitai_sidecar_path(model)));
  EXPECT_EQ(sidecar["civitai_model_id"], 9001);
  EXPECT_EQ(sidecar["civitai_version_id"], 10);
  EXPECT_EQ(sidecar["base_model"], "SDXL 1.0");
  EXPECT_EQ(sidecar["model_name"], "Dream Shaper");

  // The LoRA of a version without a model: its sidecar says 0.
  const auto lora_frames =
      t.install({{"type", "install_civitai_lora"}, {"request_id", "l"}, {"version_id", 11}, {"file_id", 31}});
  ASSERT_FALSE(lora_frames.empty());
  EXPECT_EQ(lora_frames.front(), json({{"type", "install_lora_accepted"}, {"request_id", "l"}, {"id", "civitai-11-31"}}));
  EXPECT_EQ(lora_frames.back(), json({{"type", "install_lora_done"}, {"request_id", "l"}, {"id", "civitai-11-31"}}));
  ASSERT_TRUE(t.h.wait_event("image_lora_install:done"));
  EXPECT_EQ(t.h.payload("image_lora_install:done"), json({{"id", "civitai-11-31"}}));
  const auto lora = t.loras_dir() / "civitai-11-glow.safetensors";
  ASSERT_TRUE(fs::exists(lora));
  sidecar = json::parse(testing::read_file(image::asset_path::civitai_sidecar_path(lora)));
  EXPECT_EQ(sidecar["civitai_model_id"], 0);
  EXPECT_EQ(sidecar["civitai_version_id"], 11);

  // A download address outside the catalog's hosts passes the checks, then fails: nothing is fetched.
  const auto foreign =
      t.install({{"type", "install_civitai_model"}, {"request_id", "f"}, {"version_id", 12}, {"file_id", 40}});
  EXPECT_EQ(foreign, (std::vector<json>{
                         {{"type", "install_image_model_accepted"}, {"request_id", "f"}, {"id", "civitai-12-40"}},
                         {{"type", "install_image_model_failed"}, {"request_id", "f"}, {"reason", "invalid_input"}}}));
  ASSERT_TRUE(t.h.wait_event("image_model_install:failed"));
  EXPECT_EQ(t.h.payload("image_model_install:failed"), json({{"id", "civitai-12-40"}, {"reason", "invalid_input"}}));
  EXPECT_FALSE(fs::exists(t.models_dir() / "civitai-12-elsewhere.safetensors"));

  // A catalog that refuses while the request is checked: only the failed frame, no window event.
  t.catalog.trouble("/api/v1/model-versions/10", FakeCivitai::Trouble::rate_limited);
  EXPECT_EQ(t.install({{"type", "install_civitai_model"}, {"request_id", "r"}, {"version_id", 10}, {"file_id", 20}}),
            (std::vector<json>{{{"type", "install_image_model_failed"}, {"request_id", "r"}, {"reason", "rate_limited"}}}));
  EXPECT_EQ(t.h.count("image_model_install:failed"), 1u);
}

}  // namespace
}  // namespace quorva::network
