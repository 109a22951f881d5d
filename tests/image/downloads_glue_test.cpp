/*
 * Checks how image installs from the hub and the catalog are turned into download jobs, run, and
 * restored after a restart. A reference or a spec goes into a builder, which fixes the job's id,
 * address and target. The job is then run directly or through a queue, or is described in a
 * persisted entry from which the same job is built again. Transfers go to fake servers and files
 * land in a temporary home. Catalog lookups continue after a download has returned, so a test
 * either turns the catalog off or waits for them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>
#include <tuple>

#include "image/asset_path.hpp"
#include "image/downloads_glue.hpp"
#include "image/endpoints.hpp"
#include "image/image_test_home.hpp"
#include "image/lora_meta.hpp"
#include "image/sidecar.hpp"
#include "network/bridge/handlers/image_assets/install_frames.hpp"
#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "runtime/io_runtime.hpp"
#include "support/fake_civitai.hpp"
#include "support/fake_hub.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace dg = quorva::image::downloads_glue;
namespace dq = quorva::downloads::queue;
namespace phone_install = quorva::network::bridge::handlers::image_assets;
using nlohmann::json;
using quorva::image::ImageBackendError;
using quorva::testing::FakeCivitai;
using quorva::testing::ImageHome;
using quorva::testing::FakeHub;
using Kind = ImageBackendError::Kind;
using namespace std::chrono_literals;

namespace {

// Starts the coroutine on the runtime and blocks the calling thread until it is done; an exception
// from the task is rethrown by get(). Call it from the test thread, since on a runtime thread it
// would block a thread the task may need.
template <class T>
T run(quorva::runtime::IoRuntime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Polls up to 1000 times with 10 ms between, so it gives up after about ten seconds plus the time
// the checks take. The final call decides the result, which catches a condition that came true
// during the last sleep. The condition is evaluated repeatedly and must bear that.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

std::string sha(const std::string& body) { return quorva::crypto::hex::encode(*quorva::crypto::Sha256::of(body)); }

class DownloadsGlueTest : public ::testing::Test {
 protected:
  // A catalog job is built only for an address on a listed origin. Listing the fake hub lets the
  // addresses made by spec() through.
  void SetUp() override { image_->endpoints.catalog_download_origins = {hub_origin()}; }

  std::string hub_origin() const { return hub_.origin(FakeHub::Host::hub); }
  // A file of `repo` on the hub, its 302 without a linked etag; `asset` says how the CDN serves it.
  void put(const std::string& repo, const std::string& file, quorva::testing::FakeReleaseHost::Asset asset) {
    hub_.add_file(repo, file, std::move(asset));
    hub_.set_linked_etag(repo, file, std::nullopt);
  }

  dg::Context context(bool catalog = true) const {
    dg::Context c;
    c.settings.download_paths = home_.paths();
    c.settings.civitai_api_enabled = catalog;
    c.hub = hub_.endpoints();
    c.downloads.allow_loopback_http = true;
    c.downloads.connect_timeout = std::chrono::seconds(5);
    c.civitai = catalog_.endpoints();
    // Shares the fixture's image context, so each context built here sees the origin list from
    // SetUp.
    c.image = image_;
    return c;
  }
  dq::QueueHandle queue() const {
    auto q = std::make_shared<quorva::runtime::AsyncMutex<dq::GlobalDownloadQueue>>();
    // Gives the queue no path for a state file, so a run in a test has nowhere to save its state.
    // The blocking lock is fine here because this runs on the test thread and not inside a
    // coroutine.
    q->lock_blocking()->state_file = [] { return std::optional<fs::path>(); };
    return q;
  }
  dg::CivitaiDownloadSpec spec(std::string file_name, bool is_lora = false) const {
    dg::CivitaiDownloadSpec s;
    s.file_name = std::move(file_name);
    // Follows the hub's address form for the repo "cat/files", so a test serves this file with
    // put("cat/files", name). A test that only builds jobs needs no file there.
    s.download_url = hub_origin() + "/cat/files/resolve/main/" + s.file_name;
    s.version_id = 123;
    s.model_id = 45;
    // Blank on purpose: the builder has to treat it as no name. Tests that look for a name in the
    // sidecar set their own.
    s.model_name = "  ";
    s.base_model = "SDXL 1.0";
    s.is_lora = is_lora;
    return s;
  }

  ImageHome home_;
  FakeHub hub_;
  FakeCivitai catalog_;
  // Declared after the home and the fake servers. Members are destroyed in reverse order, so the
  // runtime goes first and work still on it does not outlive the servers and folders it uses.
  quorva::runtime::IoRuntime rt_{2};
  quorva::image::ImageHandle image_ = quorva::image::make_context();
};

}  // namespace

TEST_F(DownloadsGlueTest, BuildingJobs) {
  // The id joins repo and path, with slashes and spaces turned into dashes, and keeps the file's
  // extension. The target appends the extension once more. The listing strips one extension to get
  // an id, so the installed file is listed under exactly the job's id. In the address the path
  // keeps its slash and the space becomes %20.
  auto hf = dg::build_hf_job(context(), "o/r:sub/Model File.safetensors", false);
  ASSERT_TRUE(hf);
  EXPECT_EQ((*hf)->id(), "o-r-sub-Model-File.safetensors");
  EXPECT_EQ((*hf)->url(), hub_origin() + "/o/r/resolve/main/sub/Model%20File.safetensors?download=true");
  EXPECT_EQ((*hf)->target_path(), home_.models() / "o-r-sub-Model-File.safetensors.safetensors");
  EXPECT_EQ((*hf)->part_extension(), "download");
  EXPECT_EQ(dg::build_hf_job(context(), "no-colon.safetensors", false).error().kind(), Kind::InvalidInput);

  // A catalog id is made of the version id and the file name without extension: 123 and "Model"
  // give "civitai-123-Model". The target's extension is lowercased, so "Model.SafeTensors" is
  // saved with ".safetensors".
  auto civ = dg::build_civitai_job(context(), spec("Model.SafeTensors"));
  ASSERT_TRUE(civ);
  EXPECT_EQ((*civ)->id(), "civitai-123-Model");
  EXPECT_EQ((*civ)->target_path(), home_.models() / "civitai-123-Model.safetensors");
  ASSERT_TRUE((*civ)->sidecar());
  EXPECT_EQ((*civ)->sidecar()->civitai_model_id, 45u);
  EXPECT_EQ((*civ)->sidecar()->base_model, "SDXL 1.0");
  EXPECT_FALSE((*civ)->sidecar()->model_name);  // blank

  // An empty LoRA folder setting means the default folder.
  auto c = context();
  c.settings.download_paths.lora = "";
  EXPECT_EQ((*dg::build_civitai_job(c, spec("glow.pt", true)))->target_path(), home_.loras() / "civitai-123-glow.pt");

  // The file name becomes part of a path on disk, so a name without an extension, one that climbs
  // out of the folder and an empty one are refused before a job exists.
  for (auto bad : {spec("noextension"), spec("../evil.safetensors"), spec("")}) {
    EXPECT_EQ(dg::build_civitai_job(context(), bad).error().kind(), Kind::InvalidInput) << bad.file_name;
  }
  // The file name is fine here; the address alone causes the refusal, because its origin is not in
  // the list from SetUp.
  auto foreign = spec("Model.safetensors");
  foreign.download_url = "https://example.org/Model.safetensors";
  EXPECT_EQ(dg::build_civitai_job(context(), foreign).error().kind(), Kind::InvalidInput);
}

TEST_F(DownloadsGlueTest, QueuedRunsJoinTheSameReferenceAndRefuseACollision) {
  // The delayed answer keeps the first run busy while the test tries to join it, collide with it
  // and bypass it.
  put("o/r", "a/b.safetensors", {.body = std::string(1000, 'x'), .delay = 1500ms});
  auto q = queue();
  std::atomic<int> first_events{0};
  std::atomic<int> second_events{0};
  // Catalog off: no lookup outlives the test.
  auto a = run(rt_, dg::enqueue_hf_asset(q, context(false), "o/r:a/b.safetensors", false,
                                         [&](quorva::downloads::types::JobEvent) { ++first_events; }));
  ASSERT_TRUE(a);
  auto again = run(rt_, dg::enqueue_hf_asset(q, context(false), "o/r:a/b.safetensors", false,
                                             [&](quorva::downloads::types::JobEvent) { ++second_events; }));
  ASSERT_TRUE(again);
  // The second request gets the id of the run already queued. Its own callback is not attached,
  // which is why second_events is still 0 at the end.
  EXPECT_EQ(*again, *a);
  // Same id and file, another address: refused, not silently joined.
  auto other = run(rt_, dg::enqueue_hf_asset(q, context(false), "o/r:a-b.safetensors", false, {}));
  // "a-b.safetensors" and "a/b.safetensors" both flatten to the id "o-r-a-b.safetensors".
  // Returning the running job's id here would tell the caller that a different file is being
  // installed.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), Kind::InvalidInput);
  EXPECT_EQ(run(rt_, dq::snapshot(q)).size(), 1u);

  // A direct run of the file the queue is writing fails at once.
  auto direct = run(rt_, dg::download_hf_asset(context(false), "o/r:a/b.safetensors", false, {}, q));
  // The direct call is given the queue as its last argument, which is how it can learn that the
  // target is taken. Two writers would otherwise share one part file.
  ASSERT_FALSE(direct);
  ASSERT_TRUE(std::holds_alternative<ImageBackendError>(direct.error()));
  EXPECT_EQ(std::get<ImageBackendError>(direct.error()).kind(), Kind::Io);

  // The queue's run ends before the test does.
  ASSERT_TRUE(wait_until([&] {
    // Reads the flag under the queue's lock. The wait matters because the first callback holds
    // first_events by reference, and a run that outlived the test would write to a counter that is
    // gone. The handle is passed as a parameter, so the coroutine holds its own copy.
    return !run(rt_, [](dq::QueueHandle q) -> asio::awaitable<bool> { co_return (co_await q->lock())->running; }(q));
  }));
  EXPECT_TRUE(fs::exists(home_.models() / "o-r-a-b.safetensors.safetensors"));
  EXPECT_GT(first_events.load(), 0);
  EXPECT_EQ(second_events.load(), 0);
}

TEST_F(DownloadsGlueTest, DirectRunsAndTheirProgressAdapters) {
  const std::string body(50'000, 'c');
  // The server announces no length, so the transfer has no total of its own to report.
  put("o/r", "clip_l.safetensors", {.body = body, .content_length = false});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> companion;
  std::mutex m;
  auto got = run(rt_, dg::download_hf_asset(context(false), "o/r:clip_l.safetensors", false,
                                            dg::companion_progress(
                                                [&](std::uint64_t d, std::uint64_t t) {
                                                  // Progress is reported from the runtime's threads,
                                                  // so the vector is guarded while it grows.
                                                  std::lock_guard l(m);
                                                  companion.emplace_back(d, t);
                                                },
                                                257'949'696)));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "o-r-clip_l.safetensors");
  ASSERT_FALSE(companion.empty());
  // With no length from the server, the adapter reports the size it was given as a fallback, and
  // does so from the first report to the last. A window can therefore show a percentage at any
  // point.
  for (const auto& [d, t] : companion) EXPECT_EQ(t, 257'949'696u);

  // The phone's adapter passes an unknown total on as 0, to the window and in the frame.
  auto window = std::make_shared<quorva::testing::RecordingAppHandle>();
  std::vector<std::string> frames;
  put("o/r", "lora.safetensors", {.body = body, .content_length = false});
  phone_install::BridgeProgress target{window, "image_lora_install:progress", "req-7", "o-r-lora.safetensors", true,
                            [&](std::string frame) {
                              std::lock_guard l(m);
                              frames.push_back(std::move(frame));
                              // The first frame makes the size 1 and returns true; from the second
                              // on the answer is false. A frame that could not be handed over must
                              // not fail the download, so the run below still has to succeed.
                              return frames.size() < 2;  // later ones find the queue full
                            }};
  ASSERT_TRUE(run(rt_, dg::download_hf_asset(context(false), "o/r:lora.safetensors", true,
                                             phone_install::bridge_progress(std::move(target)))));
  ASSERT_FALSE(frames.empty());
  const auto frame = json::parse(frames.front());
  EXPECT_EQ(frame["type"], "install_lora_progress");
  EXPECT_EQ(frame["request_id"], "req-7");
  EXPECT_EQ(frame["id"], "o-r-lora.safetensors");
  EXPECT_EQ(frame["total"], 0);
  const auto events = window->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().name, "image_lora_install:progress");
  EXPECT_EQ(json::parse(events.front().payload)["total"], 0);

  // The engine's own failure comes back as it is.
  auto missing = run(rt_, dg::download_hf_asset(context(false), "o/r:missing.safetensors", false, {}));
  ASSERT_FALSE(missing);
  // The error is one of two types: ImageBackendError for what the glue itself refuses,
  // DownloadError for a failed transfer. Callers have to check which one they hold before reading
  // its kind.
  ASSERT_TRUE(std::holds_alternative<quorva::downloads::types::DownloadError>(missing.error()));
  EXPECT_EQ(std::get<quorva::downloads::types::DownloadError>(missing.error()).kind(),
            quorva::downloads::types::DownloadError::Kind::NotFound);
}

TEST_F(DownloadsGlueTest, AHubLoraGetsTheCatalogLookupThenTheLoraLookup) {
  const std::string body = "lora weights";
  put("o/r", "glow.safetensors", {.body = body});
  catalog_.add_model({{"id", 77}, {"name", "Glow"}, {"tags", {"glow"}}, {"modelVersions", json::array()}});
  // Registered under the hash of the served bytes, because a hub file carries no catalog id and
  // can be found only by its content. The modelId 77 leads on to the model added above.
  catalog_.add_version({{"id", 5001}, {"modelId", 77}, {"name", "v1"}, {"model", {{"name", "Glow"}}}}, sha(body));
  // Has to exist before the download starts, or the log line the test waits for could be written
  // before anyone listens.
  quorva::testing::LogCapture logs;
  auto got = run(rt_, dg::download_hf_asset(context(), "o/r:glow.safetensors", true, {}));
  ASSERT_TRUE(got);
  const auto file = home_.loras() / "o-r-glow.safetensors.safetensors";
  // The lookups run on after the download: the last one's log line ends them.
  ASSERT_TRUE(wait_until([&] { return logs.has("lora metadata sidecar written"); }));
  EXPECT_TRUE(quorva::image::lora_meta::read_lora_sidecar_at(file));
  EXPECT_TRUE(quorva::image::sidecar::read_civitai_sidecar_at(file));
  std::vector<std::string> paths;
  for (const auto& r : catalog_.requests()) paths.push_back(r.path);
  const auto by_hash = "/api/v1/model-versions/by-hash/" + sha(body);
  // The exact order shows that the lookups run one after the other. The first by-hash request is
  // for the catalog sidecar; the LoRA lookup then asks by hash again, gets model 77 from the
  // answer and requests that model.
  EXPECT_THAT(paths, ::testing::ElementsAre(by_hash, by_hash, "/api/v1/models/77"));
}

TEST_F(DownloadsGlueTest, ACatalogSidecarThatCannotBeWrittenLeavesTheDownloadFinished) {
  const std::string body = "checkpoint";
  put("cat/files", "Model.SafeTensors", {.body = body});
  // A directory with the sidecar's name makes writing the record fail. The record is secondary to
  // the file, so the install still has to finish and return its id.
  fs::create_directories(home_.models() / "civitai-123-Model.quorva-meta.json");  // in the writer's way
  // The catalog is off, yet a record is attempted, because its content comes from the spec and
  // needs no lookup.
  auto got = run(rt_, dg::download_civitai_asset(context(false), spec("Model.SafeTensors"), {}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "civitai-123-Model");
  EXPECT_EQ(quorva::testing::read_file(home_.models() / "civitai-123-Model.safetensors"), body);

  // Written beside it when it can be.
  put("cat/files", "Other.ckpt", {.body = body});
  auto other = spec("Other.ckpt");
  other.model_name = "Other";
  ASSERT_TRUE(run(rt_, dg::download_civitai_asset(context(false), other, {})));
  const auto record = quorva::image::sidecar::read_civitai_sidecar_at(home_.models() / "civitai-123-Other.ckpt");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->model_name, "Other");
  EXPECT_EQ(record->civitai_version_id, 123u);
}

// A catalog file's sidecar is in place before the checked file takes its name (verify runs just before the
// rename), so a kill between the two leaves a record without a file, never a file without its record.
TEST_F(DownloadsGlueTest, ACatalogSidecarIsWrittenBeforeTheFileTakesItsName) {
  auto job = dg::build_civitai_job(context(), spec("Model.safetensors"));
  ASSERT_TRUE(job);
  const fs::path target = (*job)->target_path();
  // The part file is named after the job's id with the extension "download" in the target's
  // folder.
  const fs::path part = home_.models() / "civitai-123-Model.download";
  fs::create_directories(home_.models());
  quorva::testing::write_file(part, "bytes");
  // Calls the verify step alone, without the rename that follows it in a real run. The spec names
  // no checksum, so arbitrary bytes pass.
  ASSERT_TRUE(run(rt_, (*job)->verify(part)));
  EXPECT_FALSE(fs::exists(target));
  // The record is looked up by the target's path although the target does not exist yet, so it is
  // already in the place where the finished file will need it.
  const auto record = quorva::image::sidecar::read_civitai_sidecar_at(target);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->civitai_version_id, 123u);
  EXPECT_EQ(record->civitai_model_id, 45u);
}

// The state file's entry of a queued catalog install holds what its restore needs, and the restore builds the
// same job from it; an entry edited to name another file, another address or a foreign target builds none.
TEST_F(DownloadsGlueTest, ACatalogEntryBuildsItsJobBackAndNothingElse) {
  auto s = spec("Model.safetensors");
  // The file id completes the reference: "civitai:model:123:77" holds the kind, the version 123
  // and the file 77.
  s.file_id = 77;
  s.model_name = "Dream";
  s.sha256 = std::string(64, 'a');
  s.size_bytes = 4096;
  auto job = dg::build_civitai_job(context(), s);
  ASSERT_TRUE(job);
  const auto info = dg::catalog_persist_info(**job, s);
  EXPECT_EQ(info.kind, "civitai");
  EXPECT_EQ(info.model_ref, "civitai:model:123:77");
  ASSERT_TRUE(info.facts);
  EXPECT_EQ(info.facts->name, "Dream \u00b7 Model.safetensors");

  // As the queue writes it and a start reads it back.
  auto entry = *info.facts;
  // The facts carry what the builder needs again, such as the address and the file name. Id,
  // reference, kind, byte counts and checksum are filled in here to complete the entry.
  entry.id = std::string((*job)->id());
  entry.model_ref = info.model_ref;
  entry.kind = info.kind;
  entry.bytes_downloaded = 100;
  entry.total_bytes = 4096;
  entry.sha256 = s.sha256;
  const auto text = quorva::storage::json::to_pretty(quorva::downloads::persistence::PersistedState{1, {entry}});
  const auto back = quorva::downloads::persistence::salvage_text(text);
  ASSERT_EQ(back.entries.size(), 1u);
  // Compares whole entries, so a field that is written but not read back, or the reverse, fails
  // here instead of in a later restore.
  EXPECT_EQ(back.entries[0], entry);

  auto rebuilt = dg::job_from_entry(context(), back.entries[0]);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ((*rebuilt)->id(), (*job)->id());
  EXPECT_EQ((*rebuilt)->url(), (*job)->url());
  EXPECT_EQ((*rebuilt)->target_path(), (*job)->target_path());
  EXPECT_EQ((*rebuilt)->expected_sha256(), s.sha256);
  // The record has to survive as well: model id, model name and base model are not part of the
  // reference and can come back only from the entry's facts.
  EXPECT_EQ((*rebuilt)->sidecar(), (*job)->sidecar());

  // Held to its builder (a lost entry's part file is looked for there), a target or id the entry names does
  // not move the job; any other fact that fails still builds none.
  struct Case {
    const char* name;
    std::function<void(quorva::downloads::persistence::PausedEntry&)> edit;
    // Marks an edit that the builder mode overlooks. In the default mode each edit in the table
    // has to be refused, whatever this flag says.
    bool builder_ignores = false;
  };
  // The edits fall into two groups. Target and id can be worked out again from the version and the
  // file name, so the builder mode does without them. The reference, the address and the file name
  // are inputs to the job, so a wrong or missing one leaves nothing to build from in either mode.
  const Case cases[] = {
      {"a reference of another form", [](auto& e) { e.model_ref = "civitai:10:20"; }},
      {"a reference that names another version", [](auto& e) { e.model_ref = "civitai:model:124:77"; }},
      {"a LoRA reference for a model's entry", [](auto& e) { e.model_ref = "civitai:lora:123:77"; }},
      {"a target outside the folder",
       [&](auto& e) { e.target = (home_.models().parent_path() / "civitai-123-Model.safetensors").string(); }, true},
      {"no target", [](auto& e) { e.target.reset(); }, true},
      {"another id", [](auto& e) { e.id = "civitai-123-Other"; }, true},
      {"an address of another host", [](auto& e) { e.url = "https://example.org/Model.safetensors"; }},
      {"no file name", [](auto& e) { e.file_name.reset(); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one edit cannot hide behind an earlier one.
    auto edited = back.entries[0];
    c.edit(edited);
    EXPECT_FALSE(dg::job_from_entry(context(), edited)) << c.name;
    const auto built = dg::job_from_entry(context(), edited, dg::Held::to_builder);
    EXPECT_EQ(built.has_value(), c.builder_ignores) << c.name;
    if (built) {
      // The job must point at the original target. A builder that followed the edited entry would
      // write outside the model folder in the case that moves the target there.
      EXPECT_EQ((*built)->target_path(), (*job)->target_path()) << c.name;
    }
  }
  // 18446744073 does not fit in 32 bits, so the ids have to be parsed into a wider type.
  for (const char* ref : {"civitai:model:1:2", "civitai:lora:18446744073:5"})
    EXPECT_TRUE(dg::parse_catalog_ref(ref)) << ref;
  // Zero, negative and empty ids are refused, and so is a fourth part after the prefix. "civitaix"
  // shows that the prefix is compared whole, not just by how it begins.
  for (const char* ref : {"civitai:model:0:2", "civitai:model:1:", "civitai:model:1:2:3", "o/r:m.gguf", "civitai:model:-1:2",
                          "civitai", "civitai:", "civitaix:model:1:2", "hub:model:1:2"})
    EXPECT_FALSE(dg::parse_catalog_ref(ref)) << ref;
}

// A hub LoRA's entry, as the queue writes it and a start reads it back, builds the same job (the LoRA folder,
// the LoRA's id); one that names a model's reference, another target or another id builds none.
TEST_F(DownloadsGlueTest, AHubImageEntryBuildsItsJobBackAndNothingElse) {
  auto job = dg::build_hf_job(context(), "o/r:styles/Glow.safetensors", true);
  ASSERT_TRUE(job);
  const auto info = dg::hub_persist_info(**job, "o/r:styles/Glow.safetensors");
  EXPECT_EQ(info.kind, "hub_image");
  // The hub reference has a colon of its own, between repo and path. Reading it back must
  // therefore split off only the two leading parts and leave "o/r:styles/Glow.safetensors" intact.
  EXPECT_EQ(info.model_ref, "hub:lora:o/r:styles/Glow.safetensors");
  ASSERT_TRUE(info.facts);
  // The shown name is the last part of the path, without the folder "styles".
  EXPECT_EQ(info.facts->name, "Glow.safetensors");

  auto entry = *info.facts;
  entry.id = std::string((*job)->id());
  entry.model_ref = info.model_ref;
  entry.kind = info.kind;
  // No total is set, so the round trip also covers an entry whose size is not known yet.
  entry.bytes_downloaded = 100;
  const auto text = quorva::storage::json::to_pretty(quorva::downloads::persistence::PersistedState{1, {entry}});
  const auto back = quorva::downloads::persistence::salvage_text(text);
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0], entry);
  auto rebuilt = dg::hub_job_from_entry(context(), back.entries[0]);
  ASSERT_TRUE(rebuilt);
  // Whether the job is for a LoRA is stored in the reference, and it decides both the folder and
  // the accepted extensions. Losing it would send the file to the model folder.
  EXPECT_TRUE((*rebuilt)->is_lora());
  EXPECT_EQ((*rebuilt)->id(), (*job)->id());
  EXPECT_EQ((*rebuilt)->url(), (*job)->url());
  EXPECT_EQ((*rebuilt)->target_path(), (*job)->target_path());

  // Held to its builder, a target or id the entry names does not move the job.
  const std::tuple<const char*, std::function<void(quorva::downloads::persistence::PausedEntry&)>, bool> cases[] = {
      {"a model's reference for a LoRA's entry", [](auto& e) { e.model_ref = "hub:model:o/r:styles/Glow.safetensors"; },
       false},
      {"the bare reference", [](auto& e) { e.model_ref = "o/r:styles/Glow.safetensors"; }, false},
      {"an extension a LoRA is not", [](auto& e) { e.model_ref = "hub:lora:o/r:styles/Glow.ckpt"; }, false},
      {"white space around it", [](auto& e) { e.model_ref = "hub:lora: o/r:styles/Glow.safetensors"; }, false},
      {"another target", [&](auto& e) { e.target = (home_.models() / "Glow.safetensors").string(); }, true},
      {"no target", [](auto& e) { e.target.reset(); }, true},
      {"another id", [](auto& e) { e.id = "o-r-Other.safetensors"; }, true},
  };
  for (const auto& [name, edit, builder_ignores] : cases) {
    auto edited = back.entries[0];
    edit(edited);
    EXPECT_FALSE(dg::hub_job_from_entry(context(), edited)) << name;
    const auto built = dg::hub_job_from_entry(context(), edited, dg::Held::to_builder);
    EXPECT_EQ(built.has_value(), builder_ignores) << name;
    if (built) {
      // The job has to keep the LoRA folder even when the entry names a path in the model folder.
      EXPECT_EQ((*built)->target_path(), (*job)->target_path()) << name;
    }
  }
  // Prefix, kind and reference all have to be there, and a catalog prefix is not taken for a hub
  // one even when the rest is well formed.
  for (const char* ref : {"hub", "hub:", "hub:lora", "hubx:lora:o/r:a.pt", "civitai:lora:o/r:a.pt"})
    EXPECT_FALSE(dg::parse_hub_image_ref(ref)) << ref;
  EXPECT_TRUE(dg::parse_hub_image_ref("hub:lora:o/r:a.pt"));
}
