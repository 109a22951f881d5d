// A model install from the window's commands, in process, against a stand-in hub whose file addresses
// redirect to a download host that serves ranges: install, pause, a restart (a second state booted on the
// same home), the paused download restored at its count, resumed with a range request, done; a resume whose
// part file is shorter than its count starts again from byte 0; a retry after a failed download runs; the
// digest the page gives is held to.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <map>
#include <thread>

#include "command_fixture.hpp"
#include "downloads/download_fixture.hpp"
#include "downloads/persistence.hpp"
#include "image/asset_path.hpp"
#include "ipc/commands/models/restore.hpp"
#include "llm/server/sidecar.hpp"
#include "support/release_host.hpp"

namespace quorva::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace dp = ::quorva::downloads::persistence;
using ::quorva::downloads::testing::pattern;

// Served in 32 KiB pieces 15 ms apart (about 1.5 s), so a pause or a second install lands while it runs even
// on a busy machine.
constexpr std::size_t kSize = 3 << 20;

class InstallEndToEnd : public ::testing::Test {
 protected:
  TempHome home_;
  runtime::IoRuntime runtime_{2};
  FakeReleaseHost hub_;
  fs::path state_file_ = *dp::state_file_path();

  struct Run {
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
    std::unique_ptr<ipc::CommandTable> table;
  };

  llm::Endpoints endpoints() const {
    llm::Endpoints e;
    e.hub_web_base = hub_.base_url();
    e.allow_loopback_http = true;
    return e;
  }
  // A booted state on this home with its command table, as the program makes them.
  Run boot() {
    Run r;
    r.state = state::AppState::boot(std::make_shared<FakeSecretStore>());
    r.state->app_handle->set(r.app);
    ipc::CommandServices services;
    services.llm_endpoints = endpoints();
    r.table = std::make_unique<ipc::CommandTable>(runtime_, r.state, r.app, std::move(services));
    return r;
  }
  void restore(Run& r) {
    boost::asio::co_spawn(runtime_.executor(),
                          ipc::commands::models::restore::restore_paused_downloads_on_boot(r.app, r.state, endpoints()),
                          boost::asio::use_future)
        .get();
  }
  // A file of the repository "o/r", dripping so that it can be paused.
  void serve(const std::string& file, ::quorva::testing::FakeReleaseHost::Asset asset) {
    hub_.add_asset("/o/r/resolve/main/" + file, std::move(asset));
  }
  static std::vector<json> payloads(const Run& r, std::string_view name) {
    std::vector<json> out;
    for (const auto& e : r.app->events())
      if (e.name == name) out.push_back(json::parse(e.payload));
    return out;
  }
  static bool wait(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  fs::path models() { return config::load().download_paths.llm; }
  fs::path image_models() { return image::asset_path::image_models_dir(config::load().download_paths); }
  bool idle(const Run& r) {
    return !boost::asio::co_spawn(
                runtime_.executor(),
                [](auto q) -> boost::asio::awaitable<bool> { co_return (co_await q->lock())->running; }(
                    r.state->download_queue),
                boost::asio::use_future)
                .get();
  }
};

TEST_F(InstallEndToEnd, InstallPauseRestartRestoreResumeDone) {
  const std::string body = pattern(kSize, 3);
  serve("m.gguf", {.body = body, .drip = 15ms, .drip_bytes = 32 * 1024});
  std::uint64_t paused_at = 0;
  {
    Run first = boot();
    EXPECT_EQ(call_on(*first.table, "install_model", {{"repoOrUrl", " o/r:m.gguf "}}).json, "\"o-r-m.gguf\"");
    ASSERT_TRUE(wait([&] {
      for (const auto& p : payloads(first, "model_install:progress"))
        if (p["downloaded"].get<std::uint64_t>() >= 128 * 1024) return true;
      return false;
    }));
    EXPECT_EQ(payloads(first, "model_install:queued").at(0),
              json::parse(R"({"id":"o-r-m.gguf","model_ref":"o/r:m.gguf","name":"m.gguf"})"));
    EXPECT_TRUE(call_on(*first.table, "pause_install", json::object()).ok);
    ASSERT_TRUE(wait([&] { return !payloads(first, "model_install:paused").empty(); }));
    // The run's end writes the synced count over the one the pause saw.
    ASSERT_TRUE(wait([&] {
      const auto listed = json::parse(call_on(*first.table, "list_install_queue", json::object()).json);
      if (listed.size() != 1 || listed[0]["state"] != "paused") return false;
      paused_at = listed[0]["downloaded"];
      return paused_at > 0 && fs::file_size(models() / "m.gguf.part") == paused_at;
    }));
    ASSERT_TRUE(wait([&] {
      auto saved = boost::asio::co_spawn(runtime_.executor(), dp::load_from(state_file_), boost::asio::use_future).get();
      return saved.size() == 1 && saved[0].bytes_downloaded == paused_at;
    }));
    EXPECT_GT(payloads(first, "model_install:paused").back()["total"].get<std::uint64_t>(), 0u);
    // The stopped run lets go of its part file only when it has ended.
    ASSERT_TRUE(wait([&] { return idle(first); }));
  }

  Run second = boot();
  restore(second);
  // Restored with the total the pause knew.
  EXPECT_EQ(payloads(second, "model_install:paused"),
            (std::vector<json>{{{"id", "o-r-m.gguf"}, {"downloaded", paused_at}, {"total", body.size()}}}));
  // With the reference a Retry installs from, which the page has not heard of since the restart.
  EXPECT_EQ(json::parse(call_on(*second.table, "list_install_queue", json::object()).json),
            (json::array({{{"id", "o-r-m.gguf"},
                           {"state", "paused"},
                           {"downloaded", paused_at},
                           {"total", body.size()},
                           {"model_ref", "o/r:m.gguf"}}})));

  EXPECT_TRUE(call_on(*second.table, "resume_install", {{"installId", "o-r-m.gguf"}}).ok);
  ASSERT_TRUE(wait([&] { return !payloads(second, "model_install:done").empty(); }));
  // The finalisation's test run of these bytes (no model) then warns; the install itself is done.
  EXPECT_EQ(payloads(second, "model_install:done").back(), "o-r-m.gguf");
  EXPECT_EQ(hub_.storage_ranges().back(), "bytes=" + std::to_string(paused_at) + "-");
  EXPECT_TRUE(::quorva::downloads::testing::read_file(models() / "m.gguf") == body);
  EXPECT_TRUE(payloads(second, "model_install:resumed_from_start").empty());
  EXPECT_FALSE(fs::exists(state_file_));
}

TEST_F(InstallEndToEnd, ARestoredCountBeyondThePartFileStartsAgainFromByteZero) {
  const std::string body = pattern(kSize, 4);
  serve("s.gguf", {.body = body});
  fs::create_directories(models());
  ::quorva::downloads::testing::write_file(models() / "s.gguf.part", body.substr(0, 1000));
  fs::create_directories(state_file_.parent_path());
  ::quorva::downloads::testing::write_file(
      state_file_, json{{"version", 1},
                        {"paused", json::array({{{"id", "o-r-s.gguf"}, {"model_ref", "o/r:s.gguf"},
                                                 {"bytes_downloaded", 5000}, {"kind", "gguf"}}})}}
                       .dump());
  Run run = boot();
  restore(run);
  EXPECT_TRUE(call_on(*run.table, "resume_install", {{"installId", "o-r-s.gguf"}}).ok);
  ASSERT_TRUE(wait([&] { return !payloads(run, "model_install:done").empty(); }));
  EXPECT_EQ(payloads(run, "model_install:resumed_from_start"), (std::vector<json>{"o-r-s.gguf"}));
  EXPECT_TRUE(::quorva::downloads::testing::read_file(models() / "s.gguf") == body);
}

// A connection cut mid-body is transient: the row pauses at what reached the disk, says why, keeps its part
// file, and its Resume (the retry) continues from there once the server answers again.
TEST_F(InstallEndToEnd, ACutConnectionPausesAndResumeFinishesFromTheKeptBytes) {
  const std::string body = pattern(256 * 1024, 5);
  serve("f.gguf", {.body = body, .cut_after = 1000});
  Run run = boot();
  EXPECT_TRUE(call_on(*run.table, "install_model", {{"repoOrUrl", "o/r:f.gguf"}}).ok);
  ASSERT_TRUE(wait([&] {
    for (const auto& p : payloads(run, "model_install:paused"))
      if (p.contains("failure_class")) return true;
    return false;
  }));
  EXPECT_TRUE(payloads(run, "model_install:failed").empty());
  json paused;
  for (const auto& p : payloads(run, "model_install:paused"))
    if (p.contains("failure_class")) paused = p;
  EXPECT_EQ(paused["failure_class"], "connection_lost");
  const auto kept = paused["downloaded"].get<std::uint64_t>();
  EXPECT_LE(kept, 1000u);
  EXPECT_EQ(fs::file_size(models() / "f.gguf.part"), kept);

  serve("f.gguf", {.body = body});
  EXPECT_TRUE(call_on(*run.table, "resume_install", {{"installId", "o-r-f.gguf"}}).ok);
  ASSERT_TRUE(wait([&] { return !payloads(run, "model_install:done").empty(); }));
  EXPECT_TRUE(::quorva::downloads::testing::read_file(models() / "f.gguf") == body);
}

// A state file with entries that read and one that does not: the good one is restored and resumes, the
// damaged file is kept beside it under a dated name, and the page's notice names the lost downloads (by their
// model and file where the list kept them, else by id), the entry it did not accept and the part files they name with their sizes, which it removes when asked. A file no
// entry names is never offered, whatever its name or folder (the user's own ".gguf.part", a catalog part
// file), and a link at a named place is neither followed nor offered.
TEST_F(InstallEndToEnd, ADamagedStateFileRestoresWhatReadsKeepsTheFileAndSaysWhatWasLost) {
  namespace tf = ::quorva::downloads::testing;
  const std::string body = pattern(64 * 1024, 8);
  serve("g.gguf", {.body = body});
  fs::create_directories(models());
  tf::write_file(models() / "g.gguf.part", body.substr(0, 1000));
  tf::write_file(models() / "b.gguf.part", std::string(3000, 'b'));
  tf::write_file(models() / "v.gguf.part", std::string(700, 'v'));
  tf::write_file(models() / "my-notes.gguf.part", "twelve bytes");
  // The lost entry "o/r:l.gguf" names a place that holds a link to a file of the user's.
  const fs::path elsewhere = models().parent_path() / "elsewhere.bin";
  tf::write_file(elsewhere, std::string(5000, 'e'));
  fs::create_symlink(elsewhere, models() / "l.gguf.part");
  fs::create_directories(image_models());
  tf::write_file(image_models() / "civitai-10-Dream.download", std::string(820, 'c'));
  fs::create_directories(state_file_.parent_path());
  const std::string damaged =
      json{{"version", 1},
           {"paused", json::array({{{"id", "o-r-g.gguf"}, {"model_ref", "o/r:g.gguf"}, {"bytes_downloaded", 1000},
                                    {"kind", "gguf"}},
                                   {{"id", "o-r-b.gguf"}, {"model_ref", "o/r:b.gguf"}, {"bytes_downloaded", "3 kB"},
                                    {"kind", "gguf"}},
                                   {{"id", "o-r-l.gguf"}, {"model_ref", "o/r:l.gguf"}, {"bytes_downloaded", "-"},
                                    {"kind", "gguf"}},
                                   // Reads, but its id is not its reference's.
                                   {{"id", "victim"}, {"model_ref", "o/r:v.gguf"}, {"bytes_downloaded", 700},
                                    {"kind", "gguf"}},
                                   // Lost catalog entries keep what the user knew them by, where they kept it.
                                   {{"id", "civitai-12-Glow"}, {"model_ref", "civitai:lora:12:40"},
                                    {"bytes_downloaded", "?"}, {"kind", "civitai"},
                                    {"name", "Glow \u00b7 Glow.safetensors"}, {"file_name", "Glow.safetensors"}},
                                   {{"id", "civitai-13-Ink"}, {"model_ref", "civitai:model:13:50"},
                                    {"bytes_downloaded", "?"}, {"kind", "civitai"}, {"file_name", "Ink.safetensors"}},
                                   {{"id", "unnamed"}, {"bytes_downloaded", "?"}}})}}
          .dump();
  ::quorva::downloads::testing::write_file(state_file_, damaged);

  Run run = boot();
  restore(run);
  EXPECT_EQ(payloads(run, "model_install:paused"),
            (std::vector<json>{{{"id", "o-r-g.gguf"}, {"downloaded", 1000}, {"total", 0}}}));
  // The kept copy holds the damaged bytes; the state file holds the restored entry again.
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(state_file_.parent_path()))
    if (e.path().filename().native().starts_with("downloads-state.json.unreadable-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(::quorva::downloads::testing::read_file(kept[0]), damaged);
  auto saved = boost::asio::co_spawn(runtime_.executor(), dp::load_from(state_file_), boost::asio::use_future).get();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].id, "o-r-g.gguf");

  const auto notice = json::parse(call_on(*run.table, "get_downloads_notice", json::object()).json);
  const std::string lost_part = (models() / "b.gguf.part").native();
  const std::string refused_part = (models() / "v.gguf.part").native();
  EXPECT_EQ(notice, (json{{"path", state_file_.native()},
                          {"kept_as", kept[0].native()},
                          {"downloads", {"o-r-b.gguf", "o-r-l.gguf", "civitai-12-Glow", "civitai-13-Ink", "unnamed"}},
                          {"lost",
                           {{{"id", "o-r-b.gguf"}, {"name", "o/r \u00b7 b.gguf"}},
                            {{"id", "o-r-l.gguf"}, {"name", "o/r \u00b7 l.gguf"}},
                            {{"id", "civitai-12-Glow"}, {"name", "Glow \u00b7 Glow.safetensors"}},
                            {{"id", "civitai-13-Ink"}, {"name", "Ink.safetensors"}},
                            {{"id", "unnamed"}, {"name", "unnamed"}}}},
                          {"refused", {"victim"}},
                          {"part_files", {lost_part, refused_part}},
                          {"parts", {{{"path", lost_part}, {"bytes", 3000}}, {{"path", refused_part}, {"bytes", 700}}}},
                          {"not_a_file", false}}));
  EXPECT_TRUE(fs::exists(models() / "b.gguf.part"));  // the user's to remove
  // Removed when asked, one by one, and only what the notice names.
  for (const fs::path& other : {models() / "g.gguf.part", models() / "my-notes.gguf.part", models() / "l.gguf.part",
                                image_models() / "civitai-10-Dream.download"})
    EXPECT_EQ(json::parse(call_on(*run.table, "remove_download_part", {{"path", other.native()}}).json),
              json({{"kind", "invalid_input"}}))
        << other;
  EXPECT_TRUE(call_on(*run.table, "remove_download_part", {{"path", lost_part}}).ok);
  EXPECT_TRUE(call_on(*run.table, "remove_download_part", {{"path", refused_part}}).ok);
  EXPECT_FALSE(fs::exists(lost_part));
  EXPECT_FALSE(fs::exists(refused_part));
  EXPECT_EQ(tf::read_file(models() / "my-notes.gguf.part"), "twelve bytes");
  EXPECT_TRUE(fs::is_symlink(models() / "l.gguf.part"));
  EXPECT_EQ(fs::file_size(elsewhere), 5000u);
  EXPECT_TRUE(fs::exists(image_models() / "civitai-10-Dream.download"));

  EXPECT_TRUE(call_on(*run.table, "resume_install", {{"installId", "o-r-g.gguf"}}).ok);
  ASSERT_TRUE(wait([&] { return !payloads(run, "model_install:done").empty(); }));
  EXPECT_EQ(hub_.storage_ranges().back(), "bytes=1000-");
  EXPECT_TRUE(::quorva::downloads::testing::read_file(models() / "g.gguf") == body);

  // A file that read whole gives no notice.
  Run again = boot();
  restore(again);
  EXPECT_EQ(call_on(*again.table, "get_downloads_notice", json::object()).json, "null");
}

// A lost entry of each kind (a hub model, a hub image file, a catalog file), lost by a damaged count or by a
// list cut inside it: the notice names it as the user knew it and names its part file, where its kind's own
// job builder puts it, with its size; Remove takes that file alone. A damaged target never moves what is
// named: the part file beside the place it says is not offered and stays.
TEST_F(InstallEndToEnd, EveryKindsLostPartFileIsNamedWithItsSizeAndOnlyItIsRemoved) {
  namespace tf = ::quorva::downloads::testing;
  namespace ap = ::quorva::image::asset_path;
  const auto paths = config::load().download_paths;
  dp::PausedEntry catalog;
  catalog.id = "civitai-500202-dreamforgeXL_v20_fp32";
  catalog.model_ref = "civitai:model:500202:400100";
  catalog.bytes_downloaded = 1'500'000;
  catalog.kind = "civitai";
  catalog.total_bytes = 6'938'040;
  catalog.version_id = 500202;
  catalog.file_id = 400100;
  catalog.file_name = "dreamforgeXL_v20_fp32.safetensors";
  catalog.url = "https://civitai.com/api/download/models/500202";
  catalog.target = (image_models() / (catalog.id + ".safetensors")).string();
  catalog.lora = false;
  catalog.name = "DreamForge XL \u00b7 dreamforgeXL_v20_fp32.safetensors";
  catalog.sidecar = R"({"civitai_version_id":500202,"civitai_model_id":9001})";
  const fs::path catalog_part = image_models() / (catalog.id + ".download");
  dp::PausedEntry pix;
  pix.id = ap::sanitize_asset_id("org/Pix:sd/pix.safetensors");
  pix.model_ref = "hub:model:org/Pix:sd/pix.safetensors";
  pix.bytes_downloaded = 900'000;
  pix.kind = "hub_image";
  pix.target = ap::target_path_for_ref(paths, "org/Pix:sd/pix.safetensors", false)->string();
  pix.lora = false;
  pix.file_name = "pix.safetensors";
  pix.name = "pix.safetensors";
  const fs::path pix_part = fs::path(*pix.target).replace_extension("download");
  dp::PausedEntry gguf{"o-r-cut.gguf", "o/r:cut.gguf", 700'000};
  gguf.total_bytes = 4'000'000;
  gguf.sha256 = std::string(64, 'a');
  const fs::path gguf_part = models() / "cut.gguf.part";

  // The entry's text with its count damaged (and any other key set as given).
  const auto damaged = [](const dp::PausedEntry& entry, const json& also) {
    auto j = json::parse(storage::json::to_compact(entry));
    j["bytes_downloaded"] = "lots";
    j.update(also);
    return json{{"version", 1}, {"paused", {j}}}.dump();
  };
  // The list cut just before the key.
  const auto cut_before = [](const dp::PausedEntry& entry, std::string_view key) {
    const std::string text = storage::json::to_pretty(dp::PersistedState{1, {entry}});
    return text.substr(0, text.find("\"" + std::string(key) + "\""));
  };
  // Where a damaged target would lead Remove if it were followed: a file of the user's.
  const fs::path victim = models().parent_path() / "victim.safetensors";
  const fs::path victim_part = models().parent_path() / "victim.download";

  struct Case {
    const char* name;
    std::string list;
    std::string id;
    std::string shown;
    fs::path part;
    std::uint64_t bytes;
  };
  const std::vector<Case> cases = {
      {"a catalog file whose count reads \"lots\"", damaged(catalog, json::object()), catalog.id, *catalog.name,
       catalog_part, 1'500'000},
      {"a catalog file cut just before its sidecar", cut_before(catalog, "sidecar"), catalog.id, *catalog.name,
       catalog_part, 1'500'000},
      {"a catalog file whose target names another file", damaged(catalog, {{"target", victim.string()}}),
       catalog.id, *catalog.name, catalog_part, 1'500'000},
      {"a catalog file whose target is no text", damaged(catalog, {{"target", 7}, {"name", nullptr}}), catalog.id,
       "dreamforgeXL_v20_fp32.safetensors", catalog_part, 1'500'000},
      {"a hub image file whose count reads \"lots\"", damaged(pix, json::object()), pix.id,
       "org/Pix \u00b7 pix.safetensors", pix_part, 900'000},
      {"a hub image file cut just before its name", cut_before(pix, "name"), pix.id, "org/Pix \u00b7 pix.safetensors",
       pix_part, 900'000},
      {"a hub image file whose target names another file", damaged(pix, {{"target", victim.string()}}), pix.id,
       "org/Pix \u00b7 pix.safetensors", pix_part, 900'000},
      {"a hub model cut just before its digest", cut_before(gguf, "sha256"), gguf.id, "o/r \u00b7 cut.gguf", gguf_part,
       700'000},
      {"a hub model whose count reads \"lots\"", damaged(gguf, json::object()), gguf.id, "o/r \u00b7 cut.gguf",
       gguf_part, 700'000},
  };
  fs::create_directories(state_file_.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tf::write_file(c.part, std::string(c.bytes, 'p'));
    tf::write_file(victim, "the user's own");
    tf::write_file(victim_part, "the user's own part");
    tf::write_file(state_file_, c.list);

    Run run = boot();
    restore(run);
    const auto notice = json::parse(call_on(*run.table, "get_downloads_notice", json::object()).json);
    EXPECT_EQ(notice["lost"], json::array({{{"id", c.id}, {"name", c.shown}}}));
    EXPECT_EQ(notice["parts"], json::array({{{"path", c.part.native()}, {"bytes", c.bytes}}}));
    EXPECT_EQ(json::parse(call_on(*run.table, "remove_download_part", {{"path", victim_part.native()}}).json),
              json({{"kind", "invalid_input"}}));
    EXPECT_TRUE(call_on(*run.table, "remove_download_part", {{"path", c.part.native()}}).ok);
    EXPECT_FALSE(fs::exists(c.part));
    EXPECT_EQ(tf::read_file(victim), "the user's own");
    EXPECT_EQ(tf::read_file(victim_part), "the user's own part");
  }
}

// With "Model hub" off, Resume fetches nothing: the entry stays paused and its event says which switch; a
// restart restores it saying the same; with the hub on again it resumes from its bytes. Both as an install
// without a digest leaves its entry and as one given the hub's digest does (the restore then checks the file
// against it): the switch holds for either.
TEST_F(InstallEndToEnd, WithTheHubOffResumeFetchesNothingAndTheRowSaysWhy) {
  struct Case {
    std::string file;
    std::string body;
    bool digest;
  };
  const std::vector<Case> cases = {{"h.gguf", pattern(256 * 1024, 9), false}, {"d.gguf", pattern(256 * 1024, 10), true}};
  const auto id = [](const Case& c) { return "o-r-" + c.file; };
  std::map<std::string, std::uint64_t> kept;
  const auto hub = [&](Run& r, bool on) {
    auto settings = json::parse(call_on(*r.table, "get_settings", json::object()).json);
    settings["hf_api_enabled"] = on;
    EXPECT_TRUE(call_on(*r.table, "save_settings", {{"settings", settings}}).ok);
  };
  const auto switched_off = [](const std::vector<json>& paused, const std::string& which) {
    return std::count_if(paused.begin(), paused.end(), [&](const json& p) {
      return p.value("id", "") == which && p.value("switched_off", "") == "hub";
    });
  };
  // Every row resumed with the hub off: nothing asked of it, and each row's paused event says why.
  const auto resume_held = [&](Run& r) {
    const auto asked = hub_.download_requests().size();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file);
      EXPECT_TRUE(call_on(*r.table, "resume_install", {{"installId", id(c)}}).ok);
      const auto paused = payloads(r, "model_install:paused");
      EXPECT_GE(switched_off(paused, id(c)), 1);
      EXPECT_EQ(paused.back()["downloaded"], kept[c.file]);
      EXPECT_FALSE(paused.back().contains("failure_class"));
    }
    for (const auto& entry : json::parse(call_on(*r.table, "list_install_queue", json::object()).json)) {
      EXPECT_EQ(entry["state"], "paused");
      EXPECT_EQ(entry.value("switched_off", ""), "hub") << entry;
    }
    EXPECT_TRUE(idle(r));
    EXPECT_EQ(hub_.download_requests().size(), asked);
  };
  {
    Run run = boot();
    for (const auto& c : cases) {
      serve(c.file, {.body = c.body, .cut_after = 2000});
      json args{{"repoOrUrl", "o/r:" + c.file}};
      if (c.digest) args["expectedSha256"] = ::quorva::downloads::testing::sha256_hex(c.body);
      EXPECT_TRUE(call_on(*run.table, "install_model", args).ok);
      ASSERT_TRUE(wait([&] {
        for (const auto& p : payloads(run, "model_install:paused"))
          if (p["id"] == id(c) && p.contains("failure_class")) return true;
        return false;
      }));
      ASSERT_TRUE(wait([&] { return idle(run); }));
      for (const auto& p : payloads(run, "model_install:paused"))
        if (p["id"] == id(c)) kept[c.file] = p["downloaded"];
    }
    hub(run, false);
    resume_held(run);
    // The next start reads what this run wrote, as the program writes it: wait until both paused entries are
    // on disk, as a quit would, the digest given with the second install among them.
    ASSERT_TRUE(wait([&] {
      auto saved = boost::asio::co_spawn(runtime_.executor(), dp::load_from(state_file_), boost::asio::use_future).get();
      if (saved.size() != cases.size()) return false;
      for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto wanted = c.digest ? std::optional(::quorva::downloads::testing::sha256_hex(c.body)) : std::nullopt;
        if (saved[i].id != id(c) || saved[i].bytes_downloaded != kept[c.file] || saved[i].sha256 != wanted)
          return false;
      }
      return true;
    }));
  }
  Run second = boot();
  restore(second);
  for (const auto& c : cases) EXPECT_EQ(switched_off(payloads(second, "model_install:paused"), id(c)), 1) << c.file;
  // The list says it too, for a page that listened only after the restore's event.
  resume_held(second);
  hub(second, true);
  for (const auto& entry : json::parse(call_on(*second.table, "list_install_queue", json::object()).json))
    EXPECT_FALSE(entry.contains("switched_off")) << entry;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    serve(c.file, {.body = c.body});
    const auto done = payloads(second, "model_install:done").size();
    EXPECT_TRUE(call_on(*second.table, "resume_install", {{"installId", id(c)}}).ok);
    ASSERT_TRUE(wait([&] { return payloads(second, "model_install:done").size() > done; }));
    EXPECT_EQ(hub_.storage_ranges().back(), "bytes=" + std::to_string(kept[c.file]) + "-");
    EXPECT_TRUE(::quorva::downloads::testing::read_file(models() / c.file) == c.body);
  }
  ASSERT_TRUE(wait([&] { return idle(second); }));
}

// Install of a model whose download waits or runs starts nothing and says so; of one whose download is
// paused (from Downloads, or restored after a restart with the digest its install was given) it goes on
// with that download from its bytes.
TEST_F(InstallEndToEnd, InstallOfAPausedDownloadResumesItAndOfARunningOneSaysSo) {
  const std::string body = pattern(kSize, 11);
  serve("m.gguf", {.body = body, .drip = 15ms, .drip_bytes = 32 * 1024});
  const json install{{"repoOrUrl", "o/r:m.gguf"}, {"expectedSha256", ::quorva::downloads::testing::sha256_hex(body)}};
  const auto progressed_past = [&](const Run& r, std::uint64_t bytes) {
    return wait([&] {
      for (const auto& p : payloads(r, "model_install:progress"))
        if (p["downloaded"].get<std::uint64_t>() > bytes) return true;
      return false;
    });
  };
  // Pauses the running download and answers the count its run ended at, once nothing runs.
  const auto pause = [&](Run& r) {
    EXPECT_TRUE(call_on(*r.table, "pause_install", json::object()).ok);
    std::uint64_t at = 0;
    EXPECT_TRUE(wait([&] {
      const auto listed = json::parse(call_on(*r.table, "list_install_queue", json::object()).json);
      if (listed.size() != 1 || listed[0]["state"] != "paused" || !idle(r)) return false;
      at = listed[0]["downloaded"];
      auto saved = boost::asio::co_spawn(runtime_.executor(), dp::load_from(state_file_), boost::asio::use_future).get();
      return saved.size() == 1 && saved[0].bytes_downloaded == at && saved[0].sha256;
    }));
    return at;
  };
  std::uint64_t paused_at = 0;
  {
    Run first = boot();
    EXPECT_EQ(call_on(*first.table, "install_model", install).json, "\"o-r-m.gguf\"");
    ASSERT_TRUE(progressed_past(first, 64 * 1024));
    const auto again = call_on(*first.table, "install_model", install);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(json::parse(again.json)["kind"], "install_in_progress");
    EXPECT_EQ(payloads(first, "model_install:queued").size(), 1u);

    paused_at = pause(first);
    const auto asked = hub_.storage_ranges().size();
    EXPECT_EQ(call_on(*first.table, "install_model", install).json, "\"o-r-m.gguf\"");
    EXPECT_EQ(payloads(first, "model_install:queued").size(), 2u);
    ASSERT_TRUE(progressed_past(first, paused_at));
    ASSERT_GT(hub_.storage_ranges().size(), asked);
    EXPECT_EQ(hub_.storage_ranges()[asked], "bytes=" + std::to_string(paused_at) + "-");
    paused_at = pause(first);
  }

  Run second = boot();
  restore(second);
  EXPECT_EQ(payloads(second, "model_install:paused").size(), 1u);
  EXPECT_EQ(call_on(*second.table, "install_model", install).json, "\"o-r-m.gguf\"");
  ASSERT_TRUE(wait([&] { return !payloads(second, "model_install:done").empty(); }));
  EXPECT_EQ(hub_.storage_ranges().back(), "bytes=" + std::to_string(paused_at) + "-");
  EXPECT_TRUE(::quorva::downloads::testing::read_file(models() / "m.gguf") == body);
  EXPECT_TRUE(payloads(second, "model_install:failed").empty());
  ASSERT_TRUE(wait([&] { return idle(second); }));
}

TEST_F(InstallEndToEnd, TwoRepositoriesFilesOfOneNameDoNotShareAPartFile) {
  serve("same.gguf", {.body = pattern(kSize, 6), .drip = 15ms, .drip_bytes = 32 * 1024});
  hub_.add_asset("/p/q/resolve/main/same.gguf", {.body = pattern(kSize, 7)});
  Run run = boot();
  EXPECT_TRUE(call_on(*run.table, "install_model", {{"repoOrUrl", "o/r:same.gguf"}}).ok);
  // The enqueue runs after the answer: wait until the first is in the queue.
  ASSERT_TRUE(wait([&] { return !payloads(run, "model_install:progress").empty(); }));
  EXPECT_TRUE(call_on(*run.table, "install_model", {{"repoOrUrl", "p/q:same.gguf"}}).ok);
  ASSERT_TRUE(wait([&] { return !payloads(run, "model_install:failed").empty(); }));
  EXPECT_EQ(payloads(run, "model_install:failed")[0],
            json::parse(R"({"id":"p-q-same.gguf","reason":"io","hint":"Another download is writing same.gguf."})"));
  EXPECT_TRUE(call_on(*run.table, "cancel_install_by_id", {{"installId", "o-r-same.gguf"}}).ok);
  // Nothing of this test may still run when the next one starts.
  ASSERT_TRUE(wait([&] { return idle(run); }));
}

TEST_F(InstallEndToEnd, ARefusedReferenceStartsNothingAndASecondInstallKeepsOneEntry) {
  serve("m.gguf", {.body = pattern(kSize, 8), .drip = 15ms, .drip_bytes = 32 * 1024});
  Run run = boot();
  for (const char* bad : {"o/r", "o/r:m.bin", "o/r:a:b.gguf", "o/r:m\tx.gguf"})
    EXPECT_EQ(json::parse(call_on(*run.table, "install_model", {{"repoOrUrl", bad}}).json)["kind"], "invalid_input")
        << bad;
  run.state->settings->write_blocking()->hf_api_enabled = false;
  EXPECT_EQ(json::parse(call_on(*run.table, "install_model", {{"repoOrUrl", "o/r:m.gguf"}}).json)["kind"],
            "invalid_input");
  EXPECT_TRUE(run.app->events().empty());
  EXPECT_TRUE(hub_.download_requests().empty());

  run.state->settings->write_blocking()->hf_api_enabled = true;
  const json again = {{"repoOrUrl", "o/r:m.gguf"}, {"expectedSha256", "nonsense"}};
  EXPECT_EQ(call_on(*run.table, "install_model", again).json, "\"o-r-m.gguf\"");
  // The enqueue runs after the answer: once the download runs, a second install says so and adds nothing.
  ASSERT_TRUE(wait([&] { return !payloads(run, "model_install:progress").empty(); }));
  EXPECT_EQ(json::parse(call_on(*run.table, "install_model", again).json)["kind"], "install_in_progress");
  EXPECT_EQ(payloads(run, "model_install:queued").size(), 1u);
  EXPECT_EQ(json::parse(call_on(*run.table, "list_install_queue", json::object()).json).size(), 1u);
  EXPECT_TRUE(payloads(run, "model_install:failed").empty());
  EXPECT_TRUE(call_on(*run.table, "cancel_install", json::object()).ok);
  ASSERT_TRUE(wait([&] { return !payloads(run, "model_install:failed").empty(); }));
  EXPECT_EQ(payloads(run, "model_install:failed")[0], json::parse(R"({"id":"o-r-m.gguf","reason":"cancelled"})"));
  ASSERT_TRUE(wait([&] { return idle(run); }));
}

// A stop between the file's rename and the end of its install (here as an older version left it: the model
// in place without its sidecar, its entry still listed with the size its run knew). At the next start the
// model counts as installed: its sidecar is written, the entry leaves the list file, the model list names the
// install, and installing it again fetches nothing. A file cut short at the target is not taken for it.
TEST_F(InstallEndToEnd, AKillAfterTheRenameLeavesTheModelInstalledAndItIsNotFetchedAgain) {
  const std::string body = pattern(200 * 1024, 21);
  serve("m.gguf", {.body = body});
  serve("cut.gguf", {.body = body});
  {
    Run first = boot();
    for (const auto* ref : {"o/r:m.gguf", "o/r:cut.gguf"}) {
      const auto before = payloads(first, "model_install:done").size();
      EXPECT_TRUE(call_on(*first.table, "install_model", {{"repoOrUrl", ref}}).ok);
      ASSERT_TRUE(wait([&] { return payloads(first, "model_install:done").size() > before; }));
    }
    ASSERT_TRUE(wait([&] { return idle(first); }));
  }
  fs::remove(models() / "m.json");
  fs::remove(models() / "cut.json");
  fs::resize_file(models() / "cut.gguf", body.size() - 1);
  const auto listed_entry = [&](const std::string& file) {
    return json{{"id", "o-r-" + file},
                {"model_ref", "o/r:" + file},
                {"bytes_downloaded", body.size()},
                {"total_bytes", body.size()},
                {"sha256", ::quorva::downloads::testing::sha256_hex(body)},
                {"kind", "gguf"}};
  };
  fs::create_directories(state_file_.parent_path());
  ::quorva::downloads::testing::write_file(
      state_file_, json{{"version", 1}, {"paused", json::array({listed_entry("m.gguf"), listed_entry("cut.gguf")})}}.dump());

  Run second = boot();
  restore(second);
  EXPECT_TRUE(payloads(second, "model_install:paused").empty());
  // Both entries are settled: one installed, the other without a part file to resume.
  EXPECT_FALSE(fs::exists(state_file_));
  const auto models_listed = json::parse(call_on(*second.table, "list_models", json::object()).json);
  std::vector<std::string> ids;
  for (const auto& m : models_listed) ids.push_back(m["id"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "o-r-m.gguf"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "o-r-cut.gguf"), ids.end());

  const auto asked = hub_.download_requests().size();
  EXPECT_TRUE(call_on(*second.table, "install_model", {{"repoOrUrl", "o/r:m.gguf"}}).ok);
  ASSERT_TRUE(wait([&] { return !payloads(second, "model_install:done").empty(); }));
  EXPECT_EQ(payloads(second, "model_install:done")[0], "o-r-m.gguf");
  EXPECT_EQ(hub_.download_requests().size(), asked);
  EXPECT_TRUE(::quorva::downloads::testing::read_file(models() / "m.gguf") == body);

  // The file cut short is fetched whole again.
  EXPECT_TRUE(call_on(*second.table, "install_model", {{"repoOrUrl", "o/r:cut.gguf"}}).ok);
  ASSERT_TRUE(wait([&] { return payloads(second, "model_install:done").size() == 2; }));
  EXPECT_GT(hub_.download_requests().size(), asked);
  EXPECT_TRUE(::quorva::downloads::testing::read_file(models() / "cut.gguf") == body);
  ASSERT_TRUE(wait([&] { return idle(second); }));
}

// The digest the page gives with the install (the hub's file list's) is what the file is held to: a file
// that does not match fails with the checksum class and leaves nothing; one that matches is installed.
TEST_F(InstallEndToEnd, TheDigestThePageGivesIsCheckedBeforeTheFileIsInstalled) {
  const std::string body = pattern(200 * 1024, 13);
  serve("good.gguf", {.body = body});
  serve("bad.gguf", {.body = body});
  std::string upper = ::quorva::downloads::testing::sha256_hex(body);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Run run = boot();
  const std::string wrong = ::quorva::downloads::testing::sha256_hex("x");
  EXPECT_TRUE(
      call_on(*run.table, "install_model", {{"repoOrUrl", "o/r:bad.gguf"}, {"expectedSha256", wrong}}).ok);
  ASSERT_TRUE(wait([&] { return !payloads(run, "model_install:failed").empty(); }));
  const auto failed = payloads(run, "model_install:failed")[0];
  EXPECT_EQ(failed["id"], "o-r-bad.gguf");
  EXPECT_EQ(failed["failure_class"], "checksum");
  EXPECT_FALSE(fs::exists(models() / "bad.gguf"));
  EXPECT_FALSE(fs::exists(models() / "bad.gguf.part"));

  EXPECT_TRUE(
      call_on(*run.table, "install_model", {{"repoOrUrl", "o/r:good.gguf"}, {"expectedSha256", upper}}).ok);
  ASSERT_TRUE(wait([&] { return !payloads(run, "model_install:done").empty(); }));
  EXPECT_EQ(payloads(run, "model_install:done")[0], "o-r-good.gguf");
  EXPECT_TRUE(::quorva::downloads::testing::read_file(models() / "good.gguf") == body);
  EXPECT_EQ(payloads(run, "model_install:failed").size(), 1u);
  ASSERT_TRUE(wait([&] { return idle(run); }));
}

// A kill once the body has ended, before the file's check: what the program wrote then (the list file with
// its entry at the whole file, digest and all, and the whole part file) comes back at the next start as a
// paused row whose Resume checks and installs the part file without asking the hub for a byte of it.
TEST_F(InstallEndToEnd, AWholePartFileLeftByAKillIsInstalledAtItsResumeWithoutARequest) {
  namespace tf = ::quorva::downloads::testing;
  const std::string body = pattern(512 * 1024, 17);
  const std::string digest = tf::sha256_hex(body);
  serve("w.gguf", {.body = body});
  std::optional<std::pair<std::string, std::string>> left;  // the list file and the part file at the check
  {
    Run first = boot();
    first.app->set_before_emit([&](std::string_view event, const std::string& payload) {
      if (event != "model_install:progress" || left) return;
      if (json::parse(payload).value("stage", "") != "verifying") return;
      left.emplace(tf::read_file(state_file_), tf::read_file(models() / "w.gguf.part"));
    });
    EXPECT_TRUE(call_on(*first.table, "install_model", {{"repoOrUrl", "o/r:w.gguf"}, {"expectedSha256", digest}}).ok);
    ASSERT_TRUE(wait([&] { return !payloads(first, "model_install:done").empty(); }));
    ASSERT_TRUE(wait([&] { return idle(first); }));
  }
  ASSERT_TRUE(left);
  const auto listed = dp::salvage_text(left->first).entries;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (dp::PausedEntry{"o-r-w.gguf", "o/r:w.gguf", body.size(), "gguf", body.size(), digest}));
  EXPECT_TRUE(left->second == body);

  // The disk as the kill left it.
  fs::remove(models() / "w.gguf");
  fs::remove(llm::server::sidecar::sidecar_path_for(models() / "w.gguf"));
  tf::write_file(models() / "w.gguf.part", left->second);
  tf::write_file(state_file_, left->first);
  const auto file_requests = [&] {
    const auto all = hub_.download_requests();
    return std::count(all.begin(), all.end(), "/o/r/resolve/main/w.gguf");
  };
  const auto asked = file_requests();
  Run second = boot();
  restore(second);
  EXPECT_EQ(payloads(second, "model_install:paused"),
            (std::vector<json>{{{"id", "o-r-w.gguf"}, {"downloaded", body.size()}, {"total", body.size()}}}));
  EXPECT_TRUE(call_on(*second.table, "resume_install", {{"installId", "o-r-w.gguf"}}).ok);
  ASSERT_TRUE(wait([&] { return !payloads(second, "model_install:done").empty(); }));
  ASSERT_TRUE(wait([&] { return idle(second); }));
  EXPECT_EQ(file_requests(), asked);
  EXPECT_TRUE(tf::read_file(models() / "w.gguf") == body);
  EXPECT_FALSE(fs::exists(models() / "w.gguf.part"));
  ASSERT_TRUE(llm::server::sidecar::read_sidecar(models() / "w.gguf"));
  EXPECT_TRUE(wait([&] { return !fs::exists(state_file_); }));
}

// A file whose move into the models folder fails (a folder of the user's stands at its name, in a folder a
// cloud service syncs) is whole and checked: its row pauses at the whole file and gives the hint a failed
// write would, nothing is fetched twice, and once the folder is out of the way Resume installs the part file
// without asking the hub for a byte of it.
TEST_F(InstallEndToEnd, AFileThatCannotBeMovedInPlacePausesWholeWithTheHintAndItsResumeInstallsIt) {
  namespace tf = ::quorva::downloads::testing;
  auto settings = config::load();
  settings.download_paths.llm = home_.home() / "OneDrive" / "models";
  ASSERT_TRUE(config::save(settings));
  const std::string body = pattern(256 * 1024, 25);
  serve("b.gguf", {.body = body});
  fs::create_directories(models() / "b.gguf" / "notes");
  const auto file_requests = [&] {
    const auto all = hub_.download_requests();
    return std::count(all.begin(), all.end(), "/o/r/resolve/main/b.gguf");
  };
  Run run = boot();
  // With the digest of the hub's file list, as the page gives it: the part file is held to it at the Resume.
  EXPECT_TRUE(call_on(*run.table, "install_model",
                      {{"repoOrUrl", "o/r:b.gguf"}, {"expectedSha256", tf::sha256_hex(body)}})
                  .ok);
  ASSERT_TRUE(wait([&] { return !payloads(run, "model_install:paused").empty(); }));
  ASSERT_TRUE(wait([&] { return idle(run); }));
  EXPECT_TRUE(payloads(run, "model_install:failed").empty());
  const std::string tip = "Tip: cloud-sync folders sometimes block large file writes; consider a local folder instead.";
  EXPECT_EQ(payloads(run, "model_install:paused"), (std::vector<json>{{{"id", "o-r-b.gguf"},
                                                                       {"downloaded", body.size()},
                                                                       {"total", body.size()},
                                                                       {"hint", tip},
                                                                       {"failure_class", "other"}}}));
  EXPECT_TRUE(tf::read_file(models() / "b.gguf.part") == body);
  EXPECT_EQ(json::parse(call_on(*run.table, "list_install_queue", json::object()).json),
            (json::array({{{"id", "o-r-b.gguf"},
                           {"state", "paused"},
                           {"downloaded", body.size()},
                           {"total", body.size()},
                           {"model_ref", "o/r:b.gguf"}}})));
  ASSERT_TRUE(wait([&] {
    auto saved = boost::asio::co_spawn(runtime_.executor(), dp::load_from(state_file_), boost::asio::use_future).get();
    return saved.size() == 1 && saved[0].bytes_downloaded == body.size();
  }));
  const auto asked = file_requests();
  EXPECT_EQ(asked, 1);

  fs::remove_all(models() / "b.gguf");
  EXPECT_TRUE(call_on(*run.table, "resume_install", {{"installId", "o-r-b.gguf"}}).ok);
  ASSERT_TRUE(wait([&] { return !payloads(run, "model_install:done").empty(); }));
  ASSERT_TRUE(wait([&] { return idle(run); }));
  EXPECT_EQ(file_requests(), asked);
  EXPECT_TRUE(tf::read_file(models() / "b.gguf") == body);
  EXPECT_FALSE(fs::exists(models() / "b.gguf.part"));
  EXPECT_TRUE(wait([&] { return !fs::exists(state_file_); }));
}

}  // namespace
}  // namespace quorva::testing
