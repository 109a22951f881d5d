// Image installs from the hub and the catalog, deletes, and the catalog's read commands, against the
// loopback hub and catalog stand-ins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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
#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "crypto/crc32.hpp"
#include "image/sidecar.hpp"
#include "support/fake_civitai.hpp"
#include "support/fake_hub.hpp"
#include "support/log_capture.hpp"
#include "support/release_host.hpp"

namespace quorva {
namespace {

namespace fs = std::filesystem;
namespace types = downloads::types;
using nlohmann::json;
using testing::FakeCivitai;
using namespace std::chrono_literals;

// The condition is tested before the first sleep, so one that already holds costs nothing;
// otherwise it is polled up to 1000 times, 10 ms apart, about ten seconds in all. It is evaluated
// once more for the return value, even after it has just come true, so it must be repeatable and
// must stay true once it is.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// Tests send commands through the table built here and then watch two places for the outcome: the
// recorded window events and `list_install_queue`. Transfers run on after the command has
// answered, so an outcome has to be waited for, not read straight after the call.
class ImageInstallTest : public testing::CommandFixture {
 protected:
  // The hub's origin is listed as a catalog download origin because `add_catalog_model` points its
  // download addresses at the hub. `civitai_` has to be filled before `rebuild`, which copies it
  // into the services and the state.
  ImageInstallTest() {
    state_->image_context->endpoints.catalog_download_origins = {hub_.origin(testing::FakeHub::Host::hub)};
    civitai_ = catalog_.endpoints();
    rebuild();
  }
  // The body runs before `hub_` and `catalog_` are destroyed, which makes it the last point where
  // a running transfer still has a server to talk to. The result is ignored: a row that stays in
  // the queue, such as a paused one, costs the full ten seconds and teardown then goes on.
  ~ImageInstallTest() override {
    // No queued transfer outlives the hub.
    wait_until([&] { return ok("list_install_queue").empty(); });
  }

  // Makes a new command table over the same state, so settings and the queue carry over from the
  // old one. A test that changes `civitai_` must call this afterwards, because the table and the
  // state hold the endpoints they were given and don't look at the member again.
  void rebuild() {
    ipc::CommandServices services;
    services.llm_endpoints = hub_.endpoints();
    services.civitai_endpoints = civitai_;
    // The catalog's commands take their places from the state, as the phones' requests do.
    state_->civitai_endpoints = civitai_;
    state_->engine_options.installer.hardware = hub_.endpoints();
    // Stands in for the real hook and merely counts its calls, so a test can tell which kinds of
    // install trigger it.
    services.kick_weight_installs = [this] { ++kicks_; };
    table_ = std::make_unique<ipc::CommandTable>(runtime_, state_, app_, std::move(services));
  }

  fs::path models() { return image::asset_path::image_models_dir(live().download_paths); }
  fs::path loras() { return image::asset_path::loras_dir(live().download_paths); }
  // Creates missing parent folders, writes an empty file and then stretches it to `size`; the
  // added bytes read as zeros. The deletes look at names and places, so the content doesn't
  // matter. The path is returned so a caller can create and remember a file in one step.
  static fs::path put(const fs::path& path, std::uintmax_t size = 16) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, "");
    fs::resize_file(path, size);
    return path;
  }
  // Payloads come back in the order they were recorded. Text that isn't valid JSON makes the parse
  // throw, which fails the test.
  std::vector<json> payloads(std::string_view event) {
    std::vector<json> out;
    for (const auto& e : events_named(event)) out.push_back(json::parse(e.payload));
    return out;
  }
  // Counts the events recorded since the test began, not since the call. A test that already saw
  // one `done` must ask for 2 to wait for the next; with the default it would return at once on
  // the old one.
  bool wait_for(std::string_view event, std::size_t count = 1) {
    return wait_until([&] { return events_named(event).size() >= count; });
  }

  // A catalog model whose version 10 holds file 20 (a model file served by the hub's CDN), 21 (training
  // data) and 22 (a VAE).
  // The model file's digest and size as the catalog states them.
  void add_catalog_model(std::optional<std::string> model_name = std::nullopt) {
    // One body gives the size and digest of all three records. The divisor is 1024.0 because the
    // catalog states sizes in KB with a fraction: 4000 bytes become 3.90625, where whole-number
    // division would give 3 and describe a file of 3072 bytes.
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
    // Just file 20 gets bytes behind its address. Files 21 and 22 are there to be refused for
    // their type, so nothing has to be served for them.
    hub_.put("/cat/files/resolve/main/CatalogModel.safetensors", {.body = body}, std::nullopt);
  }

  testing::FakeHub hub_;
  FakeCivitai catalog_;
  // Kept as a member so a test can spoil one address, such as `rest_base`, and pass the rest on
  // unchanged through `rebuild`.
  civitai::Endpoints civitai_;
  // Atomic because the hook may be called from a transfer's thread while the test thread reads the
  // count.
  std::atomic<int> kicks_{0};
};

TEST_F(ImageInstallTest, HubInstallsReportAndOnlyModelsKickTheWeightInstalls) {
  hub_.put("/o/r/resolve/main/sd_xl_base.safetensors", {.body = std::string(5000, 'm')}, std::nullopt);
  hub_.put("/o/r/resolve/main/glow.safetensors", {.body = std::string(3000, 'l')}, std::nullopt);

  // The blanks around the reference are trimmed, and the id is the reference with "/" and ":"
  // turned into "-": "o/r:glow.safetensors" becomes "o-r-glow.safetensors". The id keeps the
  // file's extension.
  EXPECT_EQ(ok("install_lora", {{"assetRef", " o/r:glow.safetensors "}}), "o-r-glow.safetensors");
  ASSERT_TRUE(wait_for("image_lora_install:done"));
  EXPECT_EQ(payloads("image_lora_install:done")[0], json({{"id", "o-r-glow.safetensors"}}));
  EXPECT_EQ(kicks_.load(), 0);

  EXPECT_EQ(ok("install_image_model", {{"assetRef", "o/r:sd_xl_base.safetensors"}}), "o-r-sd_xl_base.safetensors");
  ASSERT_TRUE(wait_for("image_model_install:done"));
  // The LoRA before left the count at 0, so this 1 belongs to the model install alone.
  EXPECT_EQ(kicks_.load(), 1);
  const auto progress = payloads("image_model_install:progress");
  ASSERT_FALSE(progress.empty());
  // Progress is held back until the total is known, so a total of 0 must never reach the window,
  // where it would make a share of the whole impossible to work out.
  for (const auto& p : progress) EXPECT_GT(p["total"], 0) << p;
  EXPECT_EQ(progress.back()["id"], "o-r-sd_xl_base.safetensors");
  // The extension appears twice because the id already ends in ".safetensors" and the installer
  // adds its own to form the file name.
  EXPECT_TRUE(fs::exists(models() / "o-r-sd_xl_base.safetensors.safetensors"));
  EXPECT_TRUE(events_named("image_model_install:failed").empty());
}

TEST_F(ImageInstallTest, TheSameReferenceTwiceJoinsOneJobAndACollidingIdFails) {
  // The delay keeps the first transfer running while the second and third requests arrive. Without
  // it the job could finish first, and there would be nothing left to join or collide with.
  hub_.put("/o/r/resolve/main/a/b.safetensors", {.body = std::string(2000, 'x'), .delay = 800ms}, std::nullopt);
  EXPECT_EQ(ok("install_image_model", {{"assetRef", "o/r:a/b.safetensors"}}), "o-r-a-b.safetensors");
  // The first row must be seen in the queue before the same reference is sent again; that way the
  // second call meets an existing job.
  ASSERT_TRUE(wait_until([&] { return ok("list_install_queue").size() == 1; }));
  EXPECT_EQ(ok("install_image_model", {{"assetRef", "o/r:a/b.safetensors"}}), "o-r-a-b.safetensors");
  // Another reference with the same id: the queue refuses it, the window hears invalid_input.
  EXPECT_EQ(ok("install_image_model", {{"assetRef", "o/r:a-b.safetensors"}}), "o-r-a-b.safetensors");
  // "a/b.safetensors" and "a-b.safetensors" both give the id "o-r-a-b.safetensors" but name
  // different files, so joining them would hand the caller the wrong one. The command still
  // answers with the id; the refusal arrives as an event.
  ASSERT_TRUE(wait_for("image_model_install:failed"));
  EXPECT_EQ(payloads("image_model_install:failed")[0], json({{"id", "o-r-a-b.safetensors"}, {"reason", "invalid_input"}}));
  EXPECT_EQ(ok("list_install_queue").size(), 1u);
  ASSERT_TRUE(wait_for("image_model_install:done"));
  // An event that should not come can't be waited for, so a second `done` is given a short while
  // to show up before the counts are checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events_named("image_model_install:done").size(), 1u);  // the joined caller sends nothing
  EXPECT_EQ(events_named("image_model_install:failed").size(), 1u);
}

// These refusals are the command's own error answer, not a later event. The empty queue and the
// hub's empty request list at the end show that the checks come before any job or network traffic.
TEST_F(ImageInstallTest, RefusedBeforeAnythingStarts) {
  EXPECT_EQ(kind("install_image_model", {{"assetRef", "no-colon.safetensors"}}), "invalid_input");
  EXPECT_EQ(kind("install_lora", {{"assetRef", "o/r:model.ckpt"}}), "invalid_input");  // not a LoRA extension
  // Switched off after the two malformed cases, because the next reference is well formed: the
  // setting is the one thing it can be refused for.
  state_->settings->write_blocking()->hf_api_enabled = false;
  EXPECT_EQ(kind("install_image_model", {{"assetRef", "o/r:x.safetensors"}}), "invalid_input");
  EXPECT_TRUE(ok("list_install_queue").empty());
  EXPECT_TRUE(hub_.requests_to(testing::FakeHub::Host::hub).empty());
}

TEST_F(ImageInstallTest, AFailedDownloadWithoutAHintIsPullFailed) {
  // No file was put at this address. The command still answers with the id, since the 404 is met
  // later by the transfer and reported through the `failed` event.
  EXPECT_EQ(ok("install_image_model", {{"assetRef", "o/r:missing.safetensors"}}), "o-r-missing.safetensors");
  ASSERT_TRUE(wait_for("image_model_install:failed"));
  // The hub's 404 is named as not found, as the language-model rows' failures are.
  EXPECT_EQ(payloads("image_model_install:failed")[0],
            json({{"id", "o-r-missing.safetensors"},
                  {"reason", "pull_failed"},
                  {"failure_class", "not_available"},
                  {"cause", "not_found"}}));
  EXPECT_EQ(kicks_.load(), 0);
}

// The CDN the hub's resolve redirected to refuses an expired link (403 "Request has expired"): the file is
// resolved again once without a word; refused again, the row pauses saying the link expired, and Resume
// resolves it again.
TEST_F(ImageInstallTest, AnExpiredHubLinkIsResolvedAgainAndThenPausesAsExpired) {
  const std::string body(60'000, 'h');
  testing::FakeReleaseHost::Asset once{.body = body};
  // The first request for the file's bytes is refused as expired and the next one is served, which
  // is exactly what the one silent retry needs.
  once.expired_links = 1;
  hub_.put("/o/r/resolve/main/tide.safetensors", once, std::nullopt);
  EXPECT_EQ(ok("install_lora", {{"assetRef", "o/r:tide.safetensors"}}), "o-r-tide.safetensors");
  ASSERT_TRUE(wait_for("image_lora_install:done"));
  EXPECT_TRUE(events_named("image_lora_install:paused").empty());
  // The refused request and its retry. A higher count would mean more than one automatic attempt,
  // a lower one that the link was not resolved again.
  EXPECT_EQ(hub_.file_requests().size(), 2u);

  testing::FakeReleaseHost::Asset twice{.body = body};
  // The first refusal uses up the silent retry and the second refuses that retry, so the row has
  // to pause. The third request, made by Resume, is then served.
  twice.expired_links = 2;
  hub_.put("/o/r/resolve/main/surf.safetensors", twice, std::nullopt);
  EXPECT_EQ(ok("install_lora", {{"assetRef", "o/r:surf.safetensors"}}), "o-r-surf.safetensors");
  // Waits for a pause that carries a cause, not for just any pause: a pause asked for by the user
  // is announced without one, and the checks below read that field.
  ASSERT_TRUE(wait_until([&] {
    const auto paused = payloads("image_lora_install:paused");
    return !paused.empty() && paused.back().contains("cause");
  }));
  const auto paused = payloads("image_lora_install:paused").back();
  EXPECT_EQ(paused["id"], "o-r-surf.safetensors");
  EXPECT_EQ(paused["cause"], "link_expired");
  EXPECT_TRUE(events_named("image_lora_install:failed").empty());
  EXPECT_EQ(ok("resume_install", {{"installId", "o-r-surf.safetensors"}}), nullptr);
  // Two, because the first file's `done` is already on record and would satisfy a wait for one.
  ASSERT_TRUE(wait_for("image_lora_install:done", 2));
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print 60,000 bytes into the test log,
  // as EXPECT_EQ would.
  EXPECT_TRUE(testing::read_file(loras() / "o-r-surf.safetensors.safetensors") == body);
}

// Drives the event callback directly, with no queue, hub or disk, so sequences that are hard to
// provoke with real transfers can be written down one after another. The callback remembers the
// last counts and the latest hint between events, which is why the cases are sequences and not
// single events.
TEST(ImageAssetEvents, TheCallbackAsATableOfEventSequences) {
  using namespace types::event;
  // `in` is fed in order and `want` lists the expected window events as name and payload. Payloads
  // are compared as text, so the order of the keys and the absence of empty fields are part of
  // what is checked.
  struct Case {
    const char* name;
    std::vector<types::JobEvent> in;
    std::vector<std::pair<std::string, std::string>> want;
    int kicks;
  };
  // Example of the remembered state: after progress of 40 out of 100, a pause whose failure says
  // 32 bytes were kept is announced as 32 of 100. The count comes from the failure and the total
  // from the earlier progress. A pause without a failure repeats the last count instead, 40 of
  // 100.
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
      {"the user's pause is announced at the last count; a restart is silent",
       {Progress{40, 100, "downloading", std::nullopt}, State{types::JobState::Paused}, ResumedFromStart{}},
       {{"image_model_install:progress", R"({"id":"x","downloaded":40,"total":100,"stage":"downloading"})"},
        {"image_model_install:paused", R"({"id":"x","downloaded":40,"total":100})"}},
       0},
      {"a failure's pause names its class, wait and cause at the kept bytes",
       {Progress{40, 100, "downloading", std::nullopt},
        State{types::JobState::Paused,
              types::Failure{types::FailureClass::NotAvailable, 7, 32, types::FailureCause::LinkExpired}}},
       {{"image_model_install:progress", R"({"id":"x","downloaded":40,"total":100,"stage":"downloading"})"},
        {"image_model_install:paused",
         R"({"id":"x","downloaded":32,"total":100,"failure_class":"not_available","retry_after_secs":7,"cause":"link_expired"})"}},
       0},
      {"a pause after a failed rename gives its hint once; the user's later pause does not",
       {Progress{100, 100, "verifying", std::nullopt},
        WriteFailureClassified{"Check the folder's permissions", types::WriteFailureClass::PermissionDenied},
        State{types::JobState::Paused, types::Failure{types::FailureClass::Other, std::nullopt, 100}},
        State{types::JobState::Paused}},
       {{"image_model_install:progress", R"({"id":"x","downloaded":100,"total":100,"stage":"verifying"})"},
        {"image_model_install:paused",
         R"({"id":"x","downloaded":100,"total":100,"hint":"Check the folder's permissions","failure_class":"other"})"},
        {"image_model_install:paused", R"({"id":"x","downloaded":100,"total":100})"}},
       0},
      {"a failure names its class and cause",
       {State{types::JobState::Failed, types::Failure{types::FailureClass::NotAvailable, std::nullopt, 0,
                                                      types::FailureCause::SignInRequired}}},
       {{"image_model_install:failed",
         R"({"id":"x","reason":"pull_failed","failure_class":"not_available","cause":"sign_in_required"})"}},
       0},
      {"completed: done, then the hook",
       {State{types::JobState::Completed}},
       {{"image_model_install:done", R"({"id":"x"})"}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder and a new callback for each case, so that a hint or count remembered from one
    // case can't leak into the next.
    auto app = std::make_shared<testing::RecordingAppHandle>();
    int kicks = 0;
    namespace ae = ipc::commands::images::asset_events;
    // `for_kind(false)` picks the image model's event names, as the expected lists show. The hook
    // takes `kicks` by reference, which works because the callback is created, used and dropped
    // within one turn of the loop.
    auto cb = ae::make_callback({app, "x", ae::EventNames::for_kind(false), "t", "image write failure classified",
                                 [&] { ++kicks; }});
    for (const auto& e : c.in) cb(e);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : app->events()) got.emplace_back(e.name, e.payload);
    // The whole list is compared, so an event too many fails a case just as a missing one does.
    // That is how the silent steps, such as a restart or progress without a total, are checked.
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(kicks, c.kicks);
  }
}

TEST_F(ImageInstallTest, DeletesCheckTheIdAndSweepOrphanedCompanions) {
  // An id that is too long, one with a control character and an empty one. Both delete commands
  // must refuse each of them before it is used to form a path.
  for (const std::string& bad : {std::string(513, 'a'), std::string("a\tb"), std::string()}) {
    EXPECT_EQ(kind("delete_image_model", {{"modelId", bad}}), "invalid_input");
    EXPECT_EQ(kind("delete_lora", {{"loraId", bad}}), "invalid_input");
  }
  // A well-formed id with no file behind it gets the same answer as a malformed one.
  EXPECT_EQ(kind("delete_image_model", {{"modelId", "missing"}}), "invalid_input");

  // Two models that share the companion files and one that doesn't use them. The order of the
  // deletes below matters: the companions may go when the last model needing them goes, and not
  // before.
  put(models() / "flux1-dev.safetensors");
  put(models() / "flux1-schnell.safetensors");
  put(models() / "sd_xl_base_1.0.safetensors");
  const std::vector<fs::path> companions = {models() / "ae.safetensors", models() / "clip_l.safetensors",
                                            models() / "t5xxl_fp8_e4m3fn.safetensors"};
  for (const auto& c : companions) put(c);
  // It has the same name as a model on purpose: deleting it must touch neither that model, which
  // is deleted by its own command further down, nor the companions.
  const auto lora = put(loras() / "flux1-dev.safetensors");  // a LoRA never orphans them

  EXPECT_EQ(ok("delete_lora", {{"loraId", "flux1-dev"}}), json(nullptr));
  EXPECT_FALSE(fs::exists(lora));
  EXPECT_EQ(ok("delete_image_model", {{"modelId", "flux1-dev"}}), json(nullptr));
  for (const auto& c : companions) EXPECT_TRUE(fs::exists(c)) << c;  // flux1-schnell still needs them
  // By now flux1-schnell is the one model left that needs the companions. Deleting a model of
  // another family must not start the sweep.
  EXPECT_EQ(ok("delete_image_model", {{"modelId", "sd_xl_base_1.0"}}), json(nullptr));
  for (const auto& c : companions) EXPECT_TRUE(fs::exists(c)) << c;

  // Taken from the middle of the list, so the test also shows that the sweep carries on to the
  // remaining companion after finding one gone.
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
  // The two flags are whether a file of this type may be installed as a model and as a LoRA.
  // "Model" passes both, since the catalog uses it for either kind, while "VAE" is for models
  // alone and "LORA" for LoRAs alone. "model config" fails both although it begins with "model",
  // so matching on the beginning of the type would not do.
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
  // The cause rides beside the kind, so the window can tell a server's failure from an answer it can't read.
  const struct {
    FakeCivitai::Trouble trouble;
    const char* kind;
    const char* cause;  // "" for none
  } cases[] = {
      {FakeCivitai::Trouble::unauthorized, "unauthorized", "refused"},
      {FakeCivitai::Trouble::forbidden, "unauthorized", "refused"},
      {FakeCivitai::Trouble::rate_limited, "rate_limited", "rate_limited"},
      {FakeCivitai::Trouble::server_error, "bad_response", "server_error"},
      {FakeCivitai::Trouble::malformed_json, "bad_response", ""}};
  for (const auto& c : cases) {
    // Cleared before each case so that a trouble set earlier can't answer in place of the one
    // under test.
    catalog_.clear_troubles();
    catalog_.trouble(path, c.trouble);
    const auto answer = call("civitai_model", {{"modelId", FakeCivitai::kCheckpointModel}});
    ASSERT_FALSE(answer.ok);
    const auto error = json::parse(answer.json);
    // A missing field reads as "", so the last row also checks that an unreadable answer carries
    // no cause. That is what sets it apart from a server error, which has the same kind,
    // "bad_response".
    EXPECT_EQ(error.value("kind", ""), c.kind);
    EXPECT_EQ(error.value("cause", ""), c.cause) << c.kind;
  }
  catalog_.clear_troubles();
  // The same request succeeds once the troubles are gone, so the errors above came from the
  // troubles and not from the request itself.
  EXPECT_EQ(ok("civitai_model", {{"modelId", FakeCivitai::kCheckpointModel}})["id"], FakeCivitai::kCheckpointModel);
  EXPECT_EQ(kind("civitai_model", {{"modelId", 77777}}), "not_found");

  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // outright. `rebuild` is needed for the new address to reach the table and the state.
  civitai_.rest_base = "http://127.0.0.1:1/api/v1";
  rebuild();
  EXPECT_EQ(kind("civitai_model", {{"modelId", FakeCivitai::kCheckpointModel}}), "backend_unreachable");
}

TEST_F(ImageInstallTest, CatalogReads) {
  // A well-formed hash the catalog doesn't know is an ordinary answer, null, while one that is a
  // character short is an error by the caller.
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
  // Taken after the switch is turned off. An unchanged count at the end shows that the refused
  // commands never reached the catalog.
  const auto before = catalog_.requests().size();
  EXPECT_EQ(kind("civitai_search", {{"query", "x"}, {"types", json::array()}}), "invalid_input");
  EXPECT_EQ(kind("civitai_model", {{"modelId", 1}}), "invalid_input");
  EXPECT_EQ(kind("civitai_version_by_hash", {{"sha256", std::string(64, 'e')}}), "invalid_input");
  // No version 10 was added in this test, so asking the catalog would have given "not_found";
  // "invalid_input" shows that the switch is looked at first.
  EXPECT_EQ(kind("install_civitai_model", {{"versionId", 10}, {"fileId", 20}}), "invalid_input");
  EXPECT_EQ(catalog_.requests().size(), before);
}

TEST_F(ImageInstallTest, CatalogInstallAnswersItsOwnIdAndQueuesTheFile) {
  add_catalog_model();
  EXPECT_EQ(ok("install_civitai_model", {{"versionId", 10}, {"fileId", 20}}), "civitai-10-20");
  ASSERT_TRUE(wait_for("image_model_install:done"));
  // Two names for one install: `id` is made of the version and file ids, 10 and 20, and is what
  // the command answered; `queue_id` is the job's own name, made of the version id and the file's
  // stem. The queue commands take the second.
  EXPECT_EQ(payloads("image_model_install:done")[0],
            json({{"id", "civitai-10-20"}, {"queue_id", "civitai-10-CatalogModel"}}));
  for (const auto& p : payloads("image_model_install:progress")) EXPECT_EQ(p["id"], "civitai-10-20");
  EXPECT_EQ(kicks_.load(), 0);  // a catalog install never kicks the weight installs
  // The job itself is named after the file's stem; its sidecar carries the catalog's record.
  const auto file = models() / "civitai-10-CatalogModel.safetensors";
  // Polled for separately, so the test doesn't rely on the record being on disk the moment `done`
  // is heard.
  ASSERT_TRUE(wait_until([&] { return fs::exists(image::asset_path::civitai_sidecar_path(file)); }));
  const auto sidecar = json::parse(testing::read_file(image::asset_path::civitai_sidecar_path(file)));
  EXPECT_EQ(sidecar["civitai_model_id"], 9001);
  EXPECT_EQ(sidecar["base_model"], "SDXL 1.0");
  EXPECT_EQ(sidecar["model_name"], "Catalog Model");

  // The refusals tell three things apart: a file of the wrong type or not in the version is the
  // caller's error, an unknown version is "not_found", and a missing argument is an error whose
  // text names it.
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
  // Just the catalog's own interface becomes unreachable. The hub is still up and would serve the
  // file, so the empty request list at the end means the download was never tried.
  civitai_.rest_base = "http://127.0.0.1:1/api/v1";
  rebuild();
  EXPECT_EQ(kind("install_civitai_model", {{"versionId", 10}, {"fileId", 20}}), "backend_unreachable");
  // Gives a job queued by mistake the time to appear before its absence is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ok("list_install_queue").empty());
  EXPECT_TRUE(events_named("image_model_install:failed").empty());
  EXPECT_TRUE(hub_.file_requests().empty());
}

// Catalog files downloaded as the catalog serves them: its download address answers with a redirect to a
// signed storage link (the file host's own redirect to its storage), to its sign-in page, or with its own
// 401/403.
class CatalogDownloads : public ImageInstallTest {
 protected:
  // Replaces the hub's origin set by the base constructor, so here the file host is the one
  // listed. It is written to the image context, which `rebuild` doesn't touch, so it survives a
  // later rebuild.
  CatalogDownloads() { state_->image_context->endpoints.catalog_download_origins = {files_.base_url()}; }

  // The catalog's download address of file `id` of version 10.
  static std::string address(std::uint64_t id) { return "/api/download/models/10/" + std::to_string(id); }
  static std::string sha(const std::string& body) {
    return crypto::hex::encode(*crypto::Sha256::of(body));
  }

  // `body` decides what the catalog's record claims. What the host really sends is set by each
  // test on its own, and the tests of damaged or shortened files rest on that difference.
  struct File {
    std::uint64_t id;
    std::string name;
    std::string body;  // what the file is (its size and digest in the record)
  };
  // A LoRA (`lora`) or checkpoint model whose version 10 holds these files, typed "Model" as the catalog
  // types LoRA and checkpoint files alike.
  // `hashes_of` gives a file's "hashes" (by default its SHA-256 alone).
  void add_version(const std::vector<File>& files, bool lora,
                   const std::function<json(const std::string& body)>& hashes_of = {}) {
    // The model and version ids are fixed, so a test passes the files it needs in one call. An
    // empty `hashes_of` tests as false, and the SHA-256 of the body is then published.
    json list = json::array();
    for (const auto& f : files)
      list.push_back({{"id", f.id},
                      {"name", f.name},
                      {"type", "Model"},
                      {"sizeKB", static_cast<double>(f.body.size()) / 1024.0},
                      {"hashes", hashes_of ? hashes_of(f.body) : json{{"SHA256", sha(f.body)}}},
                      {"downloadUrl", files_.base_url() + address(f.id)}});
    json version = {{"id", 10},          {"name", "v1"},           {"baseModel", "Flux.1 D"},
                    {"trainedWords", json::array()}, {"images", json::array()}, {"files", list}};
    catalog_.add_model({{"id", 500400},
                        {"name", "Lantern glow"},
                        {"type", lora ? "LORA" : "Checkpoint"},
                        {"modelVersions", {version}}});
  }
  // Gives null when there has been no such event, so a comparison with the expected object fails
  // plainly and `back` is never called on an empty vector.
  json last(std::string_view event) {
    const auto all = payloads(event);
    return all.empty() ? json() : all.back();
  }
  // A pause asked for by the user has no `failure_class`, so this waits for one caused by a
  // failure. It looks through the earlier pauses too, not just the latest.
  bool wait_for_pause(std::string_view event) {
    return wait_until([&] {
      for (const auto& p : payloads(event))
        if (p.contains("failure_class")) return true;
      return false;
    });
  }
  // Sends the complete settings through the save command, as the window would, so whatever a save
  // sets in motion happens here too; writing the field into the state would skip that.
  void catalog(bool on) {
    auto settings = settings_json();
    settings["civitai_api_enabled"] = on;
    ok("save_settings", {{"settings", settings}});
  }

  testing::FakeReleaseHost files_;
};

TEST_F(CatalogDownloads, ASignInPageOrEarlyAccessEndsWithItsCauseAndNothingOnDisk) {
  // The record promises over a million bytes for file 30, while the sign-in page that arrives is a
  // few dozen characters.
  add_version({{30, "lantern_glow_flux_v1.safetensors", std::string(1'049'190, 'L')},
               {31, "lantern_glow_flux_v2.safetensors", std::string(2048, 'M')}},
              true);
  // Not signed in: the catalog sends the download to its sign-in page, which answers 200 with a page.
  files_.set_redirect(address(30), files_.base_url() + "/login?returnUrl=%2Fmodels%2F500400", 307);
  files_.set_answer("/login", 200,
                    "<!DOCTYPE html><html><head><title>Sign in</title></head><body>Sign in to continue</body></html>");
  files_.set_answer(address(31), 403, R"({"error":"Early Access","deadline":"2027-01-01T00:00:00.000Z"})");

  EXPECT_EQ(ok("install_civitai_lora", {{"versionId", 10}, {"fileId", 30}}), "civitai-10-30");
  ASSERT_TRUE(wait_for("image_lora_install:failed"));
  // The page came with status 200, yet the install ends as "sign_in_required": success can't be
  // judged by the status alone, or the page would be handled as the model's bytes.
  EXPECT_EQ(last("image_lora_install:failed"),
            (json{{"id", "civitai-10-30"}, {"reason", "pull_failed"}, {"failure_class", "not_available"},
                  {"cause", "sign_in_required"}, {"queue_id", "civitai-10-lantern_glow_flux_v1"}}));
  EXPECT_EQ(ok("install_civitai_lora", {{"versionId", 10}, {"fileId", 31}}), "civitai-10-31");
  // Two, because the failure of file 30 is already recorded. `last` then reads the failure of file
  // 31.
  ASSERT_TRUE(wait_for("image_lora_install:failed", 2));
  EXPECT_EQ(last("image_lora_install:failed")["cause"], "early_access");
  EXPECT_TRUE(events_named("image_lora_install:done").empty());
  EXPECT_TRUE(events_named("image_lora_install:paused").empty());
  // Nothing was written: no file, no part file.
  EXPECT_TRUE(!fs::exists(loras()) || fs::is_empty(loras()));
  EXPECT_TRUE(ok("list_install_queue").empty());
}

TEST_F(CatalogDownloads, TwoFilesOfOneVersionAreTwoRowsAndOneFailingLeavesTheOtherInstalled) {
  const std::string body(40'000, 'd');
  // One stem is the beginning of the other, so a job name that was cut short or matched by its
  // beginning would mix up the two rows.
  add_version({{40, "dreamforgeXL_v20.safetensors", body}, {41, "dreamforgeXL_v20_fp32.safetensors", body + body}},
              false);
  files_.add_asset(address(40), {.body = body});
  // 41 is not there: the file host answers 404.
  EXPECT_EQ(ok("install_civitai_model", {{"versionId", 10}, {"fileId", 40}}), "civitai-10-40");
  ASSERT_TRUE(wait_for("image_model_install:done"));
  EXPECT_EQ(ok("install_civitai_model", {{"versionId", 10}, {"fileId", 41}}), "civitai-10-41");
  ASSERT_TRUE(wait_for("image_model_install:failed"));

  for (const auto& p : payloads("image_model_install:done"))
    EXPECT_EQ(p, (json{{"id", "civitai-10-40"}, {"queue_id", "civitai-10-dreamforgeXL_v20"}}));
  // The two names must stay paired in each progress event; file 41 fails before it has bytes to
  // report, but if it does report, it must be under its own row.
  for (const auto& p : payloads("image_model_install:progress")) {
    const bool first = p["id"] == "civitai-10-40";
    EXPECT_EQ(p["queue_id"], first ? "civitai-10-dreamforgeXL_v20" : "civitai-10-dreamforgeXL_v20_fp32");
  }
  const auto failed = payloads("image_model_install:failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (json{{"id", "civitai-10-41"}, {"reason", "pull_failed"}, {"failure_class", "not_available"},
                             {"cause", "not_found"}, {"queue_id", "civitai-10-dreamforgeXL_v20_fp32"}}));
  EXPECT_TRUE(testing::read_file(models() / "civitai-10-dreamforgeXL_v20.safetensors") == body);
  EXPECT_FALSE(fs::exists(models() / "civitai-10-dreamforgeXL_v20_fp32.safetensors"));
  // The part file takes the job's name with ".download" in place of the final extension. A 404
  // must not leave one behind.
  EXPECT_FALSE(fs::exists(models() / "civitai-10-dreamforgeXL_v20_fp32.download"));
}

TEST_F(CatalogDownloads, ACutBodyPausesWithItsBytesAndResumeAsksForTheRestOfTheFile) {
  std::string body(96 * 1024, '\0');
  // The values run 7, 138, 18 and so on, and repeat every 251 bytes. Because that length doesn't
  // divide the usual buffer sizes, a rest joined on at the wrong place gives other bytes and so
  // another digest; a body of equal bytes would hide it.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + 7) % 251);
  add_version({{50, "inkwash.safetensors", body}}, true);
  files_.add_asset(address(50), {.body = body, .cut_after = 30'000});
  EXPECT_EQ(ok("install_civitai_lora", {{"versionId", 10}, {"fileId", 50}}), "civitai-10-50");
  ASSERT_TRUE(wait_for_pause("image_lora_install:paused"));
  EXPECT_TRUE(events_named("image_lora_install:failed").empty());
  const auto paused = last("image_lora_install:paused");
  EXPECT_EQ(paused["id"], "civitai-10-50");
  EXPECT_EQ(paused["queue_id"], "civitai-10-inkwash");
  EXPECT_EQ(paused["failure_class"], "connection_lost");
  // How many of the 30,000 bytes arrive before the cut isn't fixed, so the count is read from the
  // event and used from here on in place of a constant.
  const auto kept = paused["downloaded"].get<std::uint64_t>();
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 30'000u);
  EXPECT_EQ(fs::file_size(loras() / "civitai-10-inkwash.download"), kept);
  // The event, the part file and the listed row must agree on the count. Resume is sent once the
  // row itself reads paused, not merely after the event.
  ASSERT_TRUE(wait_until([&] {
    const auto listed = ok("list_install_queue");
    return listed.size() == 1 && listed[0]["state"] == "paused" && listed[0]["downloaded"] == kept;
  }));

  files_.add_asset(address(50), {.body = body});
  // Resume takes the queue's name, "civitai-10-inkwash", not the id the install command answered,
  // "civitai-10-50".
  EXPECT_EQ(ok("resume_install", {{"installId", "civitai-10-inkwash"}}), nullptr);
  ASSERT_TRUE(wait_for("image_lora_install:done"));
  // Had 30,000 bytes been kept, this would be "bytes=30000-": everything from the first missing
  // byte to the end. The last request is the one made by Resume.
  EXPECT_EQ(files_.storage_ranges().back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(sha(testing::read_file(loras() / "civitai-10-inkwash.safetensors")), sha(body));
  EXPECT_FALSE(fs::exists(loras() / "civitai-10-inkwash.download"));
}

TEST_F(CatalogDownloads, AnExpiredStorageLinkPausesAndResumeAsksTheCatalogForANewOne) {
  const std::string body(20'000, 'e');
  add_version({{60, "emberline.safetensors", body}}, true);
  // This link is refused each time it is asked for, so the automatic second attempt fails as well
  // and the row pauses.
  files_.set_redirect(address(60), files_.base_url() + "/expired-link?X-Amz-Expires=1", 307);
  files_.set_answer("/expired-link", 403, R"({"Code":"AccessDenied","Message":"Request has expired"})");
  EXPECT_EQ(ok("install_civitai_lora", {{"versionId", 10}, {"fileId", 60}}), "civitai-10-60");
  ASSERT_TRUE(wait_for_pause("image_lora_install:paused"));
  EXPECT_EQ(last("image_lora_install:paused")["cause"], "link_expired");
  EXPECT_TRUE(events_named("image_lora_install:failed").empty());

  // The catalog hands out a fresh link on the next request to its address.
  files_.set_redirect(address(60), files_.base_url() + "/fresh-link", 307);
  files_.add_asset("/fresh-link", {.body = body});
  EXPECT_EQ(ok("resume_install", {{"installId", "civitai-10-emberline"}}), nullptr);
  ASSERT_TRUE(wait_for("image_lora_install:done"));
  const auto asked = files_.download_requests();
  // Asked once more at once when the first link was refused, then again by Resume.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), address(60)), 3);
  EXPECT_TRUE(testing::read_file(loras() / "civitai-10-emberline.safetensors") == body);
}

// A version that publishes no SHA-256 for its file (only CRC32 and AutoV1, as older uploads do): the file is
// held to its CRC-32, so a byte changed on the way is caught; with no digest at all it is installed on its
// size and says so.
TEST_F(CatalogDownloads, ACrc32OnlyFileIsInstalledOnlyWhenItsCrc32Matches) {
  std::string body(150'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 37 + 11) % 253);
  std::string inverted = body;
  // One byte has all its bits inverted and the length stays the same, so a check on the size would
  // pass and the CRC-32 alone can notice it.
  inverted[77'777] = static_cast<char>(~inverted[77'777]);
  // The digest is published in capitals, so the install must accept it in that form. The cast to
  // unsigned char is needed because `std::toupper` is undefined for negative values other than
  // EOF.
  const auto crc32_only = [](const std::string& b) {
    crypto::Crc32 crc;
    crc.update(b);
    std::string upper = crc.hex();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return json{{"AutoV1", "4748A7F6"}, {"CRC32", upper}};
  };
  add_version({{80, "quillmark.safetensors", body}, {81, "quillmark_b.safetensors", body}}, false, crc32_only);
  files_.add_asset(address(80), {.body = inverted});
  files_.add_asset(address(81), {.body = body});
  // Created before the installs, so that a warning about a missing digest check would be caught
  // from the start.
  testing::LogCapture logs;

  EXPECT_EQ(ok("install_civitai_model", {{"versionId", 10}, {"fileId", 80}}), "civitai-10-80");
  ASSERT_TRUE(wait_for("image_model_install:failed"));
  // A body that fails its check ends as a failure and not as a pause. Its part file goes too,
  // since continuing from wrong bytes could never give the right file.
  EXPECT_EQ(last("image_model_install:failed"),
            (json{{"id", "civitai-10-80"}, {"reason", "pull_failed"}, {"failure_class", "checksum"},
                  {"queue_id", "civitai-10-quillmark"}}));
  EXPECT_FALSE(fs::exists(models() / "civitai-10-quillmark.safetensors"));
  EXPECT_FALSE(fs::exists(models() / "civitai-10-quillmark.download"));

  EXPECT_EQ(ok("install_civitai_model", {{"versionId", 10}, {"fileId", 81}}), "civitai-10-81");
  ASSERT_TRUE(wait_for("image_model_install:done"));
  EXPECT_TRUE(testing::read_file(models() / "civitai-10-quillmark_b.safetensors") == body);
  const auto record = image::sidecar::read_civitai_sidecar_at(models() / "civitai-10-quillmark_b.safetensors");
  ASSERT_TRUE(record);
  // A matching CRC-32 counts as a check: the record isn't marked unverified and the warning isn't
  // logged.
  EXPECT_FALSE(record->unverified);
  EXPECT_FALSE(logs.has("catalog file installed without a digest check"));
}

TEST_F(CatalogDownloads, AFileWithoutAnyDigestIsInstalledOnItsSizeAndItsRecordSaysSo) {
  const std::string body(30'000, 'q');
  // AutoV2 is published but isn't used as a digest to check against, so both files are left with
  // their size alone: 30,000 bytes, stated as 29.296875 KB.
  add_version({{82, "bare.safetensors", body}, {83, "bare_short.safetensors", body}}, false,
              [](const std::string&) { return json{{"AutoV2", "A5F58EB1C3"}}; });
  files_.add_asset(address(82), {.body = body});
  // Cut short by 5,000 bytes but cleanly ended: only its size gives it away.
  files_.add_asset(address(83), {.body = body.substr(0, 25'000)});
  testing::LogCapture logs;
  EXPECT_EQ(ok("install_civitai_model", {{"versionId", 10}, {"fileId", 82}}), "civitai-10-82");
  ASSERT_TRUE(wait_for("image_model_install:done"));
  EXPECT_TRUE(testing::read_file(models() / "civitai-10-bare.safetensors") == body);
  const auto record = image::sidecar::read_civitai_sidecar_at(models() / "civitai-10-bare.safetensors");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->unverified);
  // The warning names the job, "civitai-10-bare", and not the id the command answered.
  EXPECT_EQ(logs.field_of("catalog file installed without a digest check", "id"), "civitai-10-bare");

  EXPECT_EQ(ok("install_civitai_model", {{"versionId", 10}, {"fileId", 83}}), "civitai-10-83");
  ASSERT_TRUE(wait_for("image_model_install:failed"));
  // A wrong size is reported under the same class as a wrong digest.
  EXPECT_EQ(last("image_model_install:failed")["failure_class"], "checksum");
  EXPECT_FALSE(fs::exists(models() / "civitai-10-bare_short.safetensors"));
}

// The catalog's storage answers an expired link 403 and a download that needs an account 401: the first is
// asked anew once, at once; the second is the sign-in sentence, as the catalog's own 401 is.
TEST_F(CatalogDownloads, AnExpiredLinkIsAskedAnewOnceAndAStorage401NeedsAnAccount) {
  const std::string body(20'000, 'r');
  add_version({{90, "ridge.safetensors", body}, {91, "ridge_locked.safetensors", body}}, true);
  // The first storage link is refused and the next one works, so the install finishes without the
  // user seeing a pause.
  files_.add_asset(address(90), {.body = body, .expired_links = 1});
  files_.set_redirect(address(91), files_.base_url() + "/locked-link?X-Amz-Expires=86400", 307);
  files_.set_answer("/locked-link", 401, R"({"error":"Unauthorized"})");

  EXPECT_EQ(ok("install_civitai_lora", {{"versionId", 10}, {"fileId", 90}}), "civitai-10-90");
  ASSERT_TRUE(wait_for("image_lora_install:done"));
  EXPECT_TRUE(events_named("image_lora_install:paused").empty());
  // The refused request and the one that delivered the file.
  EXPECT_EQ(files_.storage_requests().size(), 2u);
  EXPECT_TRUE(testing::read_file(loras() / "civitai-10-ridge.safetensors") == body);

  EXPECT_EQ(ok("install_civitai_lora", {{"versionId", 10}, {"fileId", 91}}), "civitai-10-91");
  ASSERT_TRUE(wait_for("image_lora_install:failed"));
  // A new link wouldn't help where an account is needed, so the row fails at once instead of
  // pausing with an offer to resume.
  EXPECT_EQ(last("image_lora_install:failed"),
            (json{{"id", "civitai-10-91"}, {"reason", "pull_failed"}, {"failure_class", "not_available"},
                  {"cause", "sign_in_required"}, {"queue_id", "civitai-10-ridge_locked"}}));
  EXPECT_TRUE(events_named("image_lora_install:paused").empty());
  EXPECT_FALSE(fs::exists(loras() / "civitai-10-ridge_locked.download"));
}

TEST_F(CatalogDownloads, WithTheCatalogOffResumeFetchesNothingAndTheRowSaysWhy) {
  const std::string body(50'000, 'f');
  add_version({{70, "fogbank.safetensors", body}}, true);
  files_.add_asset(address(70), {.body = body, .cut_after = 10'000});
  EXPECT_EQ(ok("install_civitai_lora", {{"versionId", 10}, {"fileId", 70}}), "civitai-10-70");
  ASSERT_TRUE(wait_for_pause("image_lora_install:paused"));
  // The row must read paused before the catalog is switched off, so that the later check of its
  // state shows what Resume did and not a transfer still winding down.
  ASSERT_TRUE(wait_until([&] {
    const auto listed = ok("list_install_queue");
    return listed.size() == 1 && listed[0]["state"] == "paused";
  }));
  catalog(false);
  // Counted after the pause, so the cut download is included and a single further request would
  // show.
  const auto asked = files_.download_requests().size();
  // Resume answers without an error; the refusal reaches the window as another pause event with
  // `switched_off`. It is read here without waiting, so it must have been sent by the time the
  // command returns.
  EXPECT_EQ(ok("resume_install", {{"installId", "civitai-10-fogbank"}}), nullptr);
  const auto refused = last("image_lora_install:paused");
  EXPECT_EQ(refused["id"], "civitai-10-fogbank");
  EXPECT_EQ(refused["switched_off"], "catalog");
  EXPECT_EQ(ok("list_install_queue")[0]["state"], "paused");
  EXPECT_EQ(files_.download_requests().size(), asked);

  // Cancelled, its part file goes with its row.
  EXPECT_EQ(ok("cancel_install_by_id", {{"installId", "civitai-10-fogbank"}}), nullptr);
  EXPECT_FALSE(fs::exists(loras() / "civitai-10-fogbank.download"));
}

}  // namespace
}  // namespace quorva
