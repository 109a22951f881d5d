// A paired test phone browses the catalog and installs from it through the desktop: the core on a temporary
// home with the bridge on loopback, the catalog stand-in and a file host on loopback as its places. An install
// that fails tells the phone why in its own words and the window's row in the window's.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "image/asset_path.hpp"
#include "image/downloads_glue.hpp"
#include "ipc/command_fixture.hpp"
#include "network/bridge_harness.hpp"
#include "support/fake_civitai.hpp"
#include "support/fake_hub.hpp"
#include "support/full_disk.hpp"
#include "support/release_host.hpp"
#include "support/time_scale.hpp"

namespace quorva::network {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::BridgeHarness;
using testing::FakeCivitai;
using testing::FakeReleaseHost;
using testing::TestPhone;

// The frames of the install `request_id` up to its done or failed frame.
std::vector<json> frames_until_end(TestPhone& phone, const std::string& request_id) {
  std::vector<json> frames;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto frame = phone.read_json(500ms);
    if (!frame || frame->value("request_id", json()) != request_id) continue;
    frames.push_back(*frame);
    const auto type = (*frame)["type"].get<std::string>();
    if (type.ends_with("_done") || type.ends_with("_failed")) return frames;
  }
  ADD_FAILURE() << "install did not end";
  return frames;
}

std::vector<json> install_frames(TestPhone& phone, const json& request) {
  EXPECT_TRUE(phone.send_json(request));
  return frames_until_end(phone, request["request_id"].get<std::string>());
}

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

  std::vector<json> install(const json& request) { return install_frames(phone, request); }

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

// The progress frames between an image model install's first and last frames: its id, its stage, counts from
// `from` up to the file's size.
void expect_model_progress(const std::vector<json>& frames, const std::string& id, std::uint64_t from,
                           std::uint64_t total) {
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    const auto& p = frames[i];
    EXPECT_EQ(p["type"], "install_image_model_progress");
    EXPECT_EQ(p["id"], id);
    EXPECT_TRUE(p["stage"] == "downloading" || p["stage"] == "verifying") << p;
    EXPECT_GE(p["downloaded"].get<std::uint64_t>(), from) << p;
    EXPECT_LE(p["downloaded"].get<std::uint64_t>(), total) << p;
    EXPECT_EQ(p["total"], total);
  }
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
  expect_model_progress(frames, "civitai-10-20", 0, body.size());
  ASSERT_TRUE(t.h.wait_event("image_model_install:done"));
  // The window's row is the queue's row of the file, named after the model and the file.
  const std::string row = "Dream Shaper \u00b7 Dream Shaper.SafeTensors";
  EXPECT_EQ(t.h.payload("image_model_install:done"),
            json({{"id", "civitai-10-20"}, {"queue_id", "civitai-10-Dream-Shaper"}, {"name", row}}));
  ASSERT_GE(t.h.count("image_model_install:progress"), 1u);
  for (const auto& e : t.h.events("image_model_install:progress")) {
    EXPECT_EQ(json::parse(e.payload)["id"], "civitai-10-20");
    EXPECT_EQ(json::parse(e.payload)["name"], row);
  }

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
  EXPECT_EQ(t.h.payload("image_lora_install:done"),
            json({{"id", "civitai-11-31"}, {"queue_id", "civitai-11-glow"}, {"name", "glow.safetensors"}}));
  const auto lora = t.loras_dir() / "civitai-11-glow.safetensors";
  ASSERT_TRUE(fs::exists(lora));
  sidecar = json::parse(testing::read_file(image::asset_path::civitai_sidecar_path(lora)));
  EXPECT_EQ(sidecar["civitai_model_id"], 0);
  EXPECT_EQ(sidecar["civitai_version_id"], 11);

  // A download address outside the catalog's hosts passes the checks, then fails: nothing is fetched and no
  // row is made.
  const auto foreign =
      t.install({{"type", "install_civitai_model"}, {"request_id", "f"}, {"version_id", 12}, {"file_id", 40}});
  EXPECT_EQ(foreign, (std::vector<json>{
                         {{"type", "install_image_model_accepted"}, {"request_id", "f"}, {"id", "civitai-12-40"}},
                         {{"type", "install_image_model_failed"}, {"request_id", "f"}, {"reason", "invalid_input"}}}));
  EXPECT_FALSE(fs::exists(t.models_dir() / "civitai-12-elsewhere.safetensors"));

  // A catalog that refuses while the request is checked: only the failed frame, no window event.
  t.catalog.trouble("/api/v1/model-versions/10", FakeCivitai::Trouble::rate_limited);
  EXPECT_EQ(t.install({{"type", "install_civitai_model"}, {"request_id", "r"}, {"version_id", 10}, {"file_id", 20}}),
            (std::vector<json>{{{"type", "install_image_model_failed"}, {"request_id", "r"}, {"reason", "rate_limited"}}}));
  EXPECT_EQ(t.h.count("image_model_install:failed"), 0u);
}

// A checkpoint of one version with one file, its bytes at the file host's "/cat/files/resolve/main/<path>".
struct Checkpoint {
  std::uint64_t model;
  const char* name;
  std::uint64_t version;
  std::uint64_t file;
  const char* file_name;
  const char* path;
};
void add_checkpoint(CivitaiPhone& t, const Checkpoint& c, const std::string& body) {
  t.put(c.path, body);
  const std::string url = t.files_origin() + "/cat/files/resolve/main/" + c.path;
  t.catalog.add_model({{"id", c.model},
                       {"name", c.name},
                       {"type", "Checkpoint"},
                       {"modelVersions", {version_record(c.version, {catalog_file(c.file, c.file_name, "Model", url, body)})}}});
}

// The window paused its install of a catalog file part way; the phone's install of the same file goes on with
// that row: one more body request from the bytes kept, the phone hearing progress and its done, the file and
// its sidecar in place once, and the window hearing only its own row's done.
TEST(BridgeCivitaiE2E, PhoneInstallOfAFileTheWindowPausedGoesOnWithItsRow) {
  CivitaiPhone t;
  std::string body(300'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i % 251) % 26);
  const std::string cdn_path = "/repos/cat/files/held";
  add_checkpoint(t, {9002, "Held Style", 14, 24, "Held.safetensors", "held"}, body);
  // The first answer stops sending a third of the way in, so the download is running when it is paused.
  t.files.cdn().add_asset(cdn_path, {.body = body, .stall_after = 100'000});
  t.connect();
  ipc::CommandTable window(t.h.rt, t.h.state, t.h.app);

  const auto answer = testing::call_on(window, "install_civitai_model", {{"versionId", 14}, {"fileId", 24}});
  ASSERT_TRUE(answer.ok) << answer.json;
  ASSERT_TRUE(testing::eventually([&] { return t.h.running_bytes() == 100'000u; }, 20s, 10ms));
  EXPECT_TRUE(testing::call_on(window, "pause_install", json::object()).ok);
  const auto kept = t.h.paused_row_bytes(image::downloads_glue::civitai_job_id(14, "Held.safetensors"),
                                         testing::scaled(20s));
  ASSERT_TRUE(kept) << "the row never paused";
  ASSERT_GT(*kept, 0u);
  t.files.cdn().add_asset(cdn_path, {.body = body});

  const auto frames =
      t.install({{"type", "install_civitai_model"}, {"request_id", "p"}, {"version_id", 14}, {"file_id", 24}});
  ASSERT_GE(frames.size(), 3u) << "accepted, progress, done";
  EXPECT_EQ(frames.front(), json({{"type", "install_image_model_accepted"}, {"request_id", "p"}, {"id", "civitai-14-24"}}));
  EXPECT_EQ(frames.back(), json({{"type", "install_image_model_done"}, {"request_id", "p"}, {"id", "civitai-14-24"}}));
  expect_model_progress(frames, "civitai-14-24", *kept, body.size());

  EXPECT_EQ(t.files.cdn().storage_ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(*kept) + "-"}));
  const auto model = t.models_dir() / "civitai-14-Held.safetensors";
  EXPECT_TRUE(testing::read_file(model) == body);
  EXPECT_EQ(json::parse(testing::read_file(image::asset_path::civitai_sidecar_path(model)))["civitai_version_id"], 14);
  // The row's own done precedes the phone's: by now the window has heard all it will.
  ASSERT_EQ(t.h.count("image_model_install:done"), 1u);
  EXPECT_EQ(t.h.payload("image_model_install:done")["id"], "civitai-14-24");
  EXPECT_EQ(t.h.count("image_model_install:failed"), 0u);
}

// The window's install of a catalog file is running (its answer held back) when the phone installs the same
// file: the phone follows it, and when its connection breaks the phone hears the download failed on the
// network, the window that its row waits for a Resume.
TEST(BridgeCivitaiE2E, PhoneFollowingADownloadWhoseConnectionBreaksHearsItFailed) {
  CivitaiPhone t;
  testing::LogCapture logs;
  const std::string body(60'000, 'c');
  add_checkpoint(t, {9003, "Cut Style", 15, 25, "Cut.safetensors", "cut"}, body);
  t.files.set_slow_delay(testing::scaled(120s));
  t.files.trouble(testing::FakeHub::Host::hub, "/cat/files/resolve/main/cut", testing::FakeHub::Trouble::slow);
  t.connect();
  ipc::CommandTable window(t.h.rt, t.h.state, t.h.app);

  ASSERT_TRUE(testing::call_on(window, "install_civitai_model", {{"versionId", 15}, {"fileId", 25}}).ok);
  ASSERT_TRUE(testing::eventually([&] { return t.h.running_bytes().has_value(); }, 20s, 10ms));
  EXPECT_TRUE(t.phone.send_json({{"type", "install_civitai_model"}, {"request_id", "c"}, {"version_id", 15}, {"file_id", 25}}));
  ASSERT_TRUE(testing::eventually([&] { return logs.has("install follows the download the queue holds"); }, 20s, 10ms));
  t.files.cdn().add_asset("/repos/cat/files/cut", {.body = body, .cut_after = 5'000});
  t.files.set_slow_delay(0ms);

  const auto frames = frames_until_end(t.phone, "c");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), json({{"type", "install_image_model_accepted"}, {"request_id", "c"}, {"id", "civitai-15-25"}}));
  EXPECT_EQ(frames.back(), json({{"type", "install_image_model_failed"}, {"request_id", "c"}, {"reason", "network"}}));
  ASSERT_TRUE(testing::eventually([&] { return t.h.queue_idle(); }, 20s, 10ms));
  ASSERT_EQ(t.h.count("image_model_install:paused"), 1u);
  EXPECT_EQ(t.h.payload("image_model_install:paused")["failure_class"], "connection_lost");
  EXPECT_EQ(t.h.count("image_model_install:failed"), 0u);
  EXPECT_FALSE(fs::exists(t.models_dir() / "civitai-15-Cut.safetensors"));
}

// Catalog files that cannot be had: the phone is told the cause in the reasons its install frames know, and
// the window's row of the phone's install carries the same class and cause as the window's own install of the
// same kind of file, so both read the same sentence. The row is named after the model and the file from its
// first event.
constexpr std::uint64_t kModel = 500301;
constexpr const char* kModelName = "Inkwash Style";

// The catalog's download address of a file.
std::string download_address(std::uint64_t version, std::uint64_t file) {
  return fmt::format("/api/download/models/{}/{}", version, file);
}

// The catalog, and a file host that answers as the catalog's download addresses do.
struct FailingPlaces {
  FakeCivitai catalog;
  FakeReleaseHost files;

  state::BootOptions boot() const {
    state::BootOptions b;
    b.civitai = catalog.endpoints();
    b.image.catalog_download_origins = {files.base_url()};
    return b;
  }
};

struct FailingFiles : FailingPlaces {
  BridgeHarness h{testing::short_endpoints(), {}, boot()};
  std::unique_ptr<ipc::CommandTable> window = std::make_unique<ipc::CommandTable>(h.rt, h.state, h.app);
  TestPhone phone;

  fs::path models() const {
    return image::asset_path::image_models_dir(h.state->settings->read_blocking()->download_paths);
  }

  std::vector<json> install(const json& request) { return install_frames(phone, request); }

  // The image model events of one install id, in order.
  std::vector<std::pair<std::string, json>> events_of(const std::string& id) const {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& e : h.app->events()) {
      if (!e.name.starts_with("image_model_install:")) continue;
      auto payload = json::parse(e.payload);
      if (payload.value("id", "") == id) out.emplace_back(e.name, std::move(payload));
    }
    return out;
  }
  // The install's stop as the window heard it: its failed event, or a paused one that names a class.
  std::optional<json> stop_of(const std::string& id) const {
    for (const auto& [name, payload] : events_of(id))
      if (name == "image_model_install:failed" || (name == "image_model_install:paused" && payload.contains("failure_class")))
        return payload;
    return std::nullopt;
  }
};

// What the window's row says of a stop: the sentence is chosen by these two alone.
json sentence_key(const json& stop) {
  return {{"failure_class", stop.value("failure_class", "")}, {"cause", stop.value("cause", "")}};
}

TEST(BridgeCivitaiFailuresE2E, EachCauseReachesThePhoneAndTheWindowInItsOwnWords) {
  FailingFiles t;
  const std::string body(20'000, 'i');
  const std::string sign_in_page =
      "<!DOCTYPE html><html><head><title>Sign in</title></head><body>Sign in to continue</body></html>";

  struct Case {
    const char* name;
    // How the file host answers the file at `path` whose record states `body`.
    std::function<void(FailingFiles&, const std::string& path, const fs::path& part)> serve;
    const char* phone;  // the phone's reason
    const char* failure_class;
    const char* cause;  // "" when the server said nothing more
  };
  std::optional<testing::FullDisk> full_disk;
  std::vector<Case> cases = {
      {"the sign-in page",
       [&](FailingFiles& f, const std::string& path, const fs::path&) {
         f.files.set_redirect(path, f.files.base_url() + "/login?returnUrl=%2Fmodels%2F500301", 307);
         f.files.set_answer("/login", 200, sign_in_page);
       },
       "unauthorized", "not_available", "sign_in_required"},
      {"a 401",
       [](FailingFiles& f, const std::string& path, const fs::path&) {
         f.files.set_answer(path, 401, R"({"error":"Unauthorized"})");
       },
       "unauthorized", "not_available", "sign_in_required"},
      {"a 403 for early access",
       [](FailingFiles& f, const std::string& path, const fs::path&) {
         f.files.set_answer(path, 403, R"({"error":"Early Access","deadline":"2027-01-01T00:00:00.000Z"})");
       },
       "unauthorized", "not_available", "early_access"},
      {"a 404",
       [](FailingFiles& f, const std::string& path, const fs::path&) {
         f.files.set_answer(path, 404, R"({"error":"Not Found"})");
       },
       "not_found", "not_available", "not_found"},
      {"a full disk",
       [&](FailingFiles& f, const std::string& path, const fs::path& part) {
         f.files.add_asset(path, {.body = body});
         // The models folder holds less than the file, for the phone's install and the window's alike.
         if (!full_disk) full_disk.emplace(part.parent_path());
         ASSERT_TRUE(full_disk->mounted()) << full_disk->why_not();
       },
       "io", "disk_full", ""},
      {"a wrong digest",
       [&](FailingFiles& f, const std::string& path, const fs::path&) {
         f.files.add_asset(path, {.body = std::string(body.size(), 'x')});
       },
       "network", "checksum", ""},
      {"an expired storage link",
       [&](FailingFiles& f, const std::string& path, const fs::path&) {
         f.files.set_redirect(path, f.files.base_url() + "/expired-link?X-Amz-Expires=1", 307);
         f.files.set_answer("/expired-link", 403, R"({"Code":"AccessDenied","Message":"Request has expired"})");
       },
       "network", "not_available", "link_expired"},
      {"a lost connection",
       [&](FailingFiles& f, const std::string& path, const fs::path&) {
         f.files.add_asset(path, {.body = body, .cut_after = 5'000});
       },
       "network", "connection_lost", ""},
  };

  // Without a mount namespace of its own (no CAP_SYS_ADMIN) the process cannot make a full disk.
  if (const auto why = testing::FullDisk::refused()) {
    std::erase_if(cases, [](const Case& c) { return std::string_view(c.name) == "a full disk"; });
    std::cout << "[   NOTE   ] the full disk is left out: " << *why << "\n";
  }

  // One version per case, each with one file for the phone and one for the window, typed as the catalog types
  // checkpoint files.
  json versions = json::array();
  auto file_name = [](std::size_t i, const char* door) { return fmt::format("inkwash_style_{}_{}.safetensors", i, door); };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::uint64_t version = 620100 + i;
    json files = json::array();
    for (const std::uint64_t file : {2 * i, 2 * i + 1})
      files.push_back({{"id", 630200 + file},
                       {"name", file_name(i, file % 2 == 0 ? "phone" : "window")},
                       {"type", "Model"},
                       {"sizeKB", static_cast<double>(body.size()) / 1024.0},
                       {"hashes", {{"SHA256", crypto::hex::encode(*crypto::Sha256::of(body))}}},
                       {"downloadUrl", t.files.base_url() + download_address(version, 630200 + file)}});
    versions.push_back({{"id", version},
                        {"name", "v1"},
                        {"baseModel", "SDXL 1.0"},
                        {"trainedWords", json::array()},
                        {"images", json::array()},
                        {"files", files}});
  }
  t.catalog.add_model({{"id", kModel}, {"name", kModelName}, {"type", "Checkpoint"}, {"modelVersions", versions}});
  ASSERT_TRUE(t.h.start());
  t.h.pair(t.phone);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::uint64_t version = 620100 + i;
    const std::uint64_t phone_file = 630200 + 2 * i;
    const std::uint64_t window_file = phone_file + 1;
    auto part_of = [&](const std::string& name) {
      return t.models() / (image::downloads_glue::civitai_job_id(version, name) + ".download");
    };
    c.serve(t, download_address(version, phone_file), part_of(file_name(i, "phone")));
    c.serve(t, download_address(version, window_file), part_of(file_name(i, "window")));

    // The phone's install.
    const std::string phone_id = fmt::format("civitai-{}-{}", version, phone_file);
    const auto rid = fmt::format("p{}", i);
    const auto frames = t.install({{"type", "install_civitai_model"}, {"request_id", rid}, {"version_id", version},
                                   {"file_id", phone_file}});
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front()["type"], "install_image_model_accepted");
    EXPECT_EQ(frames.back(), json({{"type", "install_image_model_failed"}, {"request_id", rid}, {"reason", c.phone}}));

    ASSERT_TRUE(testing::eventually([&] { return t.stop_of(phone_id).has_value(); }));
    const auto mirrored = *t.stop_of(phone_id);
    // A passing stop leaves the phone's row paused with its bytes, as it leaves the window's: never failed.
    const bool passing = std::string_view(c.failure_class) == "connection_lost" ||
                         std::string_view(c.failure_class) == "disk_full" || std::string_view(c.cause) == "link_expired";
    EXPECT_EQ(mirrored.contains("reason"), !passing) << mirrored.dump();
    EXPECT_EQ(sentence_key(mirrored), json({{"failure_class", c.failure_class}, {"cause", c.cause}}))
        << mirrored.dump();
    // Named after the model and the file from its first event on.
    const std::string row_name = std::string(kModelName) + " \u00b7 " + file_name(i, "phone");
    const auto seen = t.events_of(phone_id);
    ASSERT_FALSE(seen.empty());
    for (const auto& [name, payload] : seen)
      if (name != "image_model_install:paused") {
        EXPECT_EQ(payload.value("name", ""), row_name) << name;
      }

    // The window's own install of the twin file stops on the same class and cause.
    const std::string window_id = fmt::format("civitai-{}-{}", version, window_file);
    const auto answer = testing::call_on(*t.window, "install_civitai_model", {{"versionId", version}, {"fileId", window_file}});
    EXPECT_EQ(answer.json, json(window_id).dump());
    ASSERT_TRUE(testing::eventually([&] { return t.stop_of(window_id).has_value(); }, 30s, 10ms));
    EXPECT_EQ(sentence_key(*t.stop_of(window_id)), sentence_key(mirrored));
    full_disk.reset();
  }
  // Nothing was installed.
  for (const auto& e : t.h.app->events()) EXPECT_NE(e.name, "image_model_install:done");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(t.models(), ec))
    EXPECT_NE(entry.path().extension(), ".safetensors") << entry.path();
}

}  // namespace
}  // namespace quorva::network
