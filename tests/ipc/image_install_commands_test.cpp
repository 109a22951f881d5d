// Image installs from the hub and the catalog, deletes, and the catalog's read commands, against the
// loopback hub and catalog stand-ins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "command_fixture.hpp"
#include "image/asset_path.hpp"
#include "image/endpoints.hpp"
#include "ipc/commands/civitai.hpp"
#include "operations/catalog.hpp"
#include "ipc/commands/images/asset_events.hpp"
#include "ipc/commands/images/assets.hpp"
#include "support/fake_civitai.hpp"
#include "support/fake_hub.hpp"

namespace quorva {
namespace {

namespace fs = std::filesystem;
namespace types = downloads::types;
using nlohmann::json;
using testing::FakeCivitai;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

class ImageInstallTest : public testing::CommandFixture {
 protected:
  ImageInstallTest() {
    state_->image_context->endpoints.catalog_download_origins = {hub_.origin(testing::FakeHub::Host::hub)};
    civitai_ = catalog_.endpoints();
    rebuild();
  }
  ~ImageInstallTest() override {
    // No queued transfer outlives the hub.
    wait_until([&] { return ok("list_install_queue").empty(); });
  }

  void rebuild() {
    ipc::CommandServices services;
    services.llm_endpoints = hub_.endpoints();
    services.civitai_endpoints = civitai_;
    // The catalog's commands take their places from the state, as the phones' requests do.
    state_->civitai_endpoints = civitai_;
    state_->engine_options.installer.hardware = hub_.endpoints();
    services.kick_weight_installs = [this] { ++kicks_; };
    table_ = std::make_unique<ipc::CommandTable>(runtime_, state_, app_, std::move(services));
  }

  fs::path models() { return image::asset_path::image_models_dir(live().download_paths); }
  fs::path loras() { return image::asset_path::loras_dir(live().download_paths); }
  static fs::path put(const fs::path& path, std::uintmax_t size = 16) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, "");
    fs::resize_file(path, size);
    return path;
  }
  std::vector<json> payloads(std::string_view event) {
    std::vector<json> out;
    for (const auto& e : events_named(event)) out.push_back(json::parse(e.payload));
    return out;
  }
  bool wait_for(std::string_view event, std::size_t count = 1) {
    return wait_until([&] { return events_named(event).size() >= count; });
  }

  // A catalog model whose version 10 holds file 20 (a model file served by the hub's CDN), 21 (training
  // data) and 22 (a VAE).
  // The model file's digest and size as the catalog states them.
  void add_catalog_model(std::optional<std::string> model_name = std::nullopt) {
    const std::string body(4000, 'c');
    auto file = [&](std::uint64_t id, std::string name, std::string type) {
      return json{{"id", id},
                  {"name", name},
                  {"type", type},
                  {"sizeKB", body.size() / 1024.0},
                  {"hashes", {{"SHA256", crypto::hex::encode(*crypto::Sha256::of(body))}}},
                  {"downloadUrl", hub_.origin(testing::FakeHub::Host::hub) + "/cat/files/resolve/main/" + name}};
    };
    json version = {{"id", 10},
                    {"name", "v1"},
                    {"baseModel", "SDXL 1.0"},
                    {"trainedWords", json::array()},
                    {"images", json::array()},
                    {"files",
                     {file(20, "CatalogModel.safetensors", "Model"), file(21, "data.zip", "Training Data"),
                      file(22, "fix.vae.safetensors", "VAE")}}};
    catalog_.add_model({{"id", 9001},
                        {"name", model_name.value_or("Catalog Model")},
                        {"type", "Checkpoint"},
                        {"modelVersions", {version}}});
    hub_.put("/cat/files/resolve/main/CatalogModel.safetensors", {.body = body}, std::nullopt);
  }

  testing::FakeHub hub_;
  FakeCivitai catalog_;
  civitai::Endpoints civitai_;
  std::atomic<int> kicks_{0};
};

TEST_F(ImageInstallTest, HubInstallsReportAndOnlyModelsKickTheWeightInstalls) {
  hub_.put("/o/r/resolve/main/sd_xl_base.safetensors", {.body = std::string(5000, 'm')}, std::nullopt);
  hub_.put("/o/r/resolve/main/glow.safetensors", {.body = std::string(3000, 'l')}, std::nullopt);

  EXPECT_EQ(ok("install_lora", {{"assetRef", " o/r:glow.safetensors "}}), "o-r-glow.safetensors");
  ASSERT_TRUE(wait_for("image_lora_install:done"));
  EXPECT_EQ(payloads("image_lora_install:done")[0], json({{"id", "o-r-glow.safetensors"}}));
  EXPECT_EQ(kicks_.load(), 0);

  EXPECT_EQ(ok("install_image_model", {{"assetRef", "o/r:sd_xl_base.safetensors"}}), "o-r-sd_xl_base.safetensors");
  ASSERT_TRUE(wait_for("image_model_install:done"));
  EXPECT_EQ(kicks_.load(), 1);
  const auto progress = payloads("image_model_install:progress");
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_GT(p["total"], 0) << p;
  EXPECT_EQ(progress.back()["id"], "o-r-sd_xl_base.safetensors");
  EXPECT_TRUE(fs::exists(models() / "o-r-sd_xl_base.safetensors.safetensors"));
  EXPECT_TRUE(events_named("image_model_install:failed").empty());
}

TEST_F(ImageInstallTest, TheSameReferenceTwiceJoinsOneJobAndACollidingIdFails) {
  hub_.put("/o/r/resolve/main/a/b.safetensors", {.body = std::string(2000, 'x'), .delay = 800ms}, std::nullopt);
  EXPECT_EQ(ok("install_image_model", {{"assetRef", "o/r:a/b.safetensors"}}), "o-r-a-b.safetensors");
  ASSERT_TRUE(wait_until([&] { return ok("list_install_queue").size() == 1; }));
  EXPECT_EQ(ok("install_image_model", {{"assetRef", "o/r:a/b.safetensors"}}), "o-r-a-b.safetensors");
  // Another reference with the same id: the queue refuses it, the window hears invalid_input.
  EXPECT_EQ(ok("install_image_model", {{"assetRef", "o/r:a-b.safetensors"}}), "o-r-a-b.safetensors");
  ASSERT_TRUE(wait_for("image_model_install:failed"));
  EXPECT_EQ(payloads("image_model_install:failed")[0], json({{"id", "o-r-a-b.safetensors"}, {"reason", "invalid_input"}}));
  EXPECT_EQ(ok("list_install_queue").size(), 1u);
  ASSERT_TRUE(wait_for("image_model_install:done"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events_named("image_model_install:done").size(), 1u);  // the joined caller sends nothing
  EXPECT_EQ(events_named("image_model_install:failed").size(), 1u);
}

TEST_F(ImageInstallTest, RefusedBeforeAnythingStarts) {
  EXPECT_EQ(kind("install_image_model", {{"assetRef", "no-colon.safetensors"}}), "invalid_input");
  EXPECT_EQ(kind("install_lora", {{"assetRef", "o/r:model.ckpt"}}), "invalid_input");  // not a LoRA extension
  state_->settings->write_blocking()->hf_api_enabled = false;
  EXPECT_EQ(kind("install_image_model", {{"assetRef", "o/r:x.safetensors"}}), "invalid_input");
  EXPECT_TRUE(ok("list_install_queue").empty());
  EXPECT_TRUE(hub_.requests_to(testing::FakeHub::Host::hub).empty());
}

TEST_F(ImageInstallTest, AFailedDownloadWithoutAHintIsPullFailed) {
  EXPECT_EQ(ok("install_image_model", {{"assetRef", "o/r:missing.safetensors"}}), "o-r-missing.safetensors");
  ASSERT_TRUE(wait_for("image_model_install:failed"));
  EXPECT_EQ(payloads("image_model_install:failed")[0],
            json({{"id", "o-r-missing.safetensors"}, {"reason", "pull_failed"}}));
  EXPECT_EQ(kicks_.load(), 0);
}

TEST(ImageAssetEvents, TheCallbackAsATableOfEventSequences) {
  using namespace types::event;
  struct Case {
    const char* name;
    std::vector<types::JobEvent> in;
    std::vector<std::pair<std::string, std::string>> want;
    int kicks;
  };
  const std::vector<Case> cases = {
      {"progress before the total is known is silent",
       {Progress{10, 0, "downloading", std::nullopt}, Progress{10, 100, "downloading", 5}},
       {{"image_model_install:progress",
         R"({"id":"x","downloaded":10,"total":100,"stage":"downloading","bytes_per_second":5})"}},
       0},
      {"a classified write failure gives io with its hint",
       {WriteFailureClassified{"Check the folder's permissions", types::WriteFailureClass::PermissionDenied},
        State{types::JobState::Failed}},
       {{"image_model_install:failed", R"({"id":"x","reason":"io","hint":"Check the folder's permissions"})"}},
       0},
      {"an empty hint clears the earlier one",
       {WriteFailureClassified{"h", types::WriteFailureClass::Unknown}, WriteFailureClassified{"", types::WriteFailureClass::Unknown},
        State{types::JobState::Failed}},
       {{"image_model_install:failed", R"({"id":"x","reason":"pull_failed"})"}},
       0},
      {"cancelled", {State{types::JobState::Cancelled}},
       {{"image_model_install:failed", R"({"id":"x","reason":"cancelled"})"}}, 0},
      {"paused and restarted are silent", {State{types::JobState::Paused}, ResumedFromStart{}}, {}, 0},
      {"completed: done, then the hook",
       {State{types::JobState::Completed}},
       {{"image_model_install:done", R"({"id":"x"})"}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_shared<testing::RecordingAppHandle>();
    int kicks = 0;
    namespace ae = ipc::commands::images::asset_events;
    auto cb = ae::make_callback({app, "x", ae::EventNames::for_kind(false), "t", "image write failure classified",
                                 [&] { ++kicks; }});
    for (const auto& e : c.in) cb(e);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : app->events()) got.emplace_back(e.name, e.payload);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(kicks, c.kicks);
  }
}

TEST_F(ImageInstallTest, DeletesCheckTheIdAndSweepOrphanedCompanions) {
  for (const std::string& bad : {std::string(513, 'a'), std::string("a\tb"), std::string()}) {
    EXPECT_EQ(kind("delete_image_model", {{"modelId", bad}}), "invalid_input");
    EXPECT_EQ(kind("delete_lora", {{"loraId", bad}}), "invalid_input");
  }
  EXPECT_EQ(kind("delete_image_model", {{"modelId", "missing"}}), "invalid_input");

  put(models() / "flux1-dev.safetensors");
  put(models() / "flux1-schnell.safetensors");
  put(models() / "sd_xl_base_1.0.safetensors");
  const std::vector<fs::path> companions = {models() / "ae.safetensors", models() / "clip_l.safetensors",
                                            models() / "t5xxl_fp8_e4m3fn.safetensors"};
  for (const auto& c : companions) put(c);
  const auto lora = put(loras() / "flux1-dev.safetensors");  // a LoRA never orphans them

  EXPECT_EQ(ok("delete_lora", {{"loraId", "flux1-dev"}}), json(nullptr));
  EXPECT_FALSE(fs::exists(lora));
  EXPECT_EQ(ok("delete_image_model", {{"modelId", "flux1-dev"}}), json(nullptr));
  for (const auto& c : companions) EXPECT_TRUE(fs::exists(c)) << c;  // flux1-schnell still needs them
  EXPECT_EQ(ok("delete_image_model", {{"modelId", "sd_xl_base_1.0"}}), json(nullptr));
  for (const auto& c : companions) EXPECT_TRUE(fs::exists(c)) << c;

  fs::remove(companions[1]);  // a missing one is passed over
  EXPECT_EQ(ok("delete_image_model", {{"modelId", "flux1-schnell"}}), json(nullptr));
  for (const auto& c : companions) EXPECT_FALSE(fs::exists(c)) << c;
  EXPECT_FALSE(fs::exists(models() / "flux1-schnell.safetensors"));
}

TEST(CivitaiFileKind, AsATable) {
  struct Case {
    const char* type;
    bool model;
    bool lora;
  };
  const Case cases[] = {
      {"Training Data", false, false}, {"Config", false, false},   {"Negative", false, false},
      {"VAE", true, false},            {"Pruned Model", true, true}, {"Model", true, true},
      {"LORA", false, true},           {"LoCon", false, true},     {"LyCORIS", false, true},
      {"Checkpoint", true, true},      {"Archive", false, false},  {"model config", false, false},
  };
  for (const auto& c : cases) {
    using operations::catalog::Door;
    EXPECT_EQ(operations::catalog::file_kind_matches(c.type, false, Door::window), c.model) << c.type;
    EXPECT_EQ(operations::catalog::file_kind_matches(c.type, true, Door::window), c.lora) << c.type;
  }
}

TEST_F(ImageInstallTest, CatalogErrorsMapAsATable) {
  const std::string path = "/api/v1/models/" + std::to_string(FakeCivitai::kCheckpointModel);
  const std::pair<FakeCivitai::Trouble, const char*> cases[] = {
      {FakeCivitai::Trouble::unauthorized, "unauthorized"}, {FakeCivitai::Trouble::forbidden, "unauthorized"},
      {FakeCivitai::Trouble::rate_limited, "rate_limited"}, {FakeCivitai::Trouble::server_error, "bad_response"},
      {FakeCivitai::Trouble::malformed_json, "bad_response"}};
  for (const auto& [trouble, want] : cases) {
    catalog_.clear_troubles();
    catalog_.trouble(path, trouble);
    EXPECT_EQ(kind("civitai_model", {{"modelId", FakeCivitai::kCheckpointModel}}), want);
  }
  catalog_.clear_troubles();
  EXPECT_EQ(ok("civitai_model", {{"modelId", FakeCivitai::kCheckpointModel}})["id"], FakeCivitai::kCheckpointModel);
  EXPECT_EQ(kind("civitai_model", {{"modelId", 77777}}), "not_found");

  civitai_.rest_base = "http://127.0.0.1:1/api/v1";
  rebuild();
  EXPECT_EQ(kind("civitai_model", {{"modelId", FakeCivitai::kCheckpointModel}}), "backend_unreachable");
}

TEST_F(ImageInstallTest, CatalogReads) {
  EXPECT_EQ(ok("civitai_version_by_hash", {{"sha256", std::string(64, 'e')}}), json(nullptr));
  EXPECT_EQ(kind("civitai_version_by_hash", {{"sha256", std::string(63, 'e')}}), "invalid_input");
  EXPECT_EQ(ok("civitai_version_by_hash", {{"sha256", FakeCivitai::kPrimarySha256}})["id"],
            FakeCivitai::kCheckpointVersion);

  // An empty query browses the listing: the kinds named (unknown ones dropped) and a blank sort left out.
  const auto hits = ok("civitai_search", {{"query", ""}, {"types", {"LoRA", "poster"}}, {"sort", "  "}});
  ASSERT_FALSE(hits.empty());
  for (const auto& h : hits) EXPECT_EQ(h["type"], "LORA") << h;
  const auto requests = catalog_.requests();
  ASSERT_FALSE(requests.empty());
  const auto& last = requests.back();
  EXPECT_EQ(last.path, "/api/v1/models");
  EXPECT_EQ(last.params.count("types"), 1u);
  EXPECT_EQ(last.params.count("sort"), 1u);  // the listing's own default, not "  "
  EXPECT_NE(last.params.find("sort")->second, "  ");

  state_->settings->write_blocking()->civitai_api_enabled = false;
  const auto before = catalog_.requests().size();
  EXPECT_EQ(kind("civitai_search", {{"query", "x"}, {"types", json::array()}}), "invalid_input");
  EXPECT_EQ(kind("civitai_model", {{"modelId", 1}}), "invalid_input");
  EXPECT_EQ(kind("civitai_version_by_hash", {{"sha256", std::string(64, 'e')}}), "invalid_input");
  EXPECT_EQ(kind("install_civitai_model", {{"versionId", 10}, {"fileId", 20}}), "invalid_input");
  EXPECT_EQ(catalog_.requests().size(), before);
}

TEST_F(ImageInstallTest, CatalogInstallAnswersItsOwnIdAndQueuesTheFile) {
  add_catalog_model();
  EXPECT_EQ(ok("install_civitai_model", {{"versionId", 10}, {"fileId", 20}}), "civitai-10-20");
  ASSERT_TRUE(wait_for("image_model_install:done"));
  EXPECT_EQ(payloads("image_model_install:done")[0], json({{"id", "civitai-10-20"}}));
  for (const auto& p : payloads("image_model_install:progress")) EXPECT_EQ(p["id"], "civitai-10-20");
  EXPECT_EQ(kicks_.load(), 0);  // a catalog install never kicks the weight installs
  // The job itself is named after the file's stem; its sidecar carries the catalog's record.
  const auto file = models() / "civitai-10-CatalogModel.safetensors";
  ASSERT_TRUE(wait_until([&] { return fs::exists(image::asset_path::civitai_sidecar_path(file)); }));
  const auto sidecar = json::parse(testing::read_file(image::asset_path::civitai_sidecar_path(file)));
  EXPECT_EQ(sidecar["civitai_model_id"], 9001);
  EXPECT_EQ(sidecar["base_model"], "SDXL 1.0");
  EXPECT_EQ(sidecar["model_name"], "Catalog Model");

  EXPECT_EQ(kind("install_civitai_model", {{"versionId", 10}, {"fileId", 21}}), "invalid_input");  // training data
  EXPECT_EQ(kind("install_civitai_lora", {{"versionId", 10}, {"fileId", 22}}), "invalid_input");   // a VAE
  EXPECT_EQ(kind("install_civitai_model", {{"versionId", 10}, {"fileId", 99}}), "invalid_input");  // not its file
  EXPECT_EQ(kind("install_civitai_model", {{"versionId", 77777}, {"fileId", 20}}), "not_found");
  const auto missing = call("install_civitai_model", {{"versionId", 10}});
  EXPECT_FALSE(missing.ok);
  EXPECT_THAT(missing.json, ::testing::HasSubstr("fileId"));
}

TEST_F(ImageInstallTest, NothingIsQueuedWhenTheRecommendedSettingsCannotBeFetched) {
  add_catalog_model();
  civitai_.rest_base = "http://127.0.0.1:1/api/v1";
  rebuild();
  EXPECT_EQ(kind("install_civitai_model", {{"versionId", 10}, {"fileId", 20}}), "backend_unreachable");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ok("list_install_queue").empty());
  EXPECT_TRUE(events_named("image_model_install:failed").empty());
  EXPECT_TRUE(hub_.file_requests().empty());
}

}  // namespace
}  // namespace quorva
