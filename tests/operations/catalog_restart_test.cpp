// A catalog download survives an exit as a hub download does: an install of a catalog file, from the window
// or a phone (a queue entry either way), is kept in the state file while it runs (each
// checkpoint) and when the program quits (paused), as an entry of its own kind; the next start restores it paused with its row's name, its Resume asks the file host for the rest
// (a Range from the kept count) and the file ends with the catalog's digest and its sidecar. The catalog's
// switch holds a restored row at the start, at Resume and at Retry. A version already in place is not fetched
// again.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "downloads/download_fixture.hpp"
#include "downloads/persistence.hpp"
#include "downloads/queue.hpp"
#include "image/asset_path.hpp"
#include "operations/catalog.hpp"
#include "operations/restart_fixture.hpp"
#include "support/fake_civitai.hpp"
#include "support/fake_hub.hpp"
#include "support/time_scale.hpp"

namespace quorva::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace dp = ::quorva::downloads::persistence;
using ::quorva::downloads::testing::pattern;
using ::quorva::downloads::testing::read_file;
using ::quorva::downloads::testing::write_file;

// 2 MiB in 32 KiB pieces 15 ms apart (about a second), so a checkpoint and an exit land while it runs.
constexpr std::size_t kSize = 2 << 20;
constexpr std::uint64_t kVersion = 10;
constexpr std::uint64_t kFile = 20;
constexpr const char* kQueueId = "civitai-10-Dream";
constexpr const char* kFilePath = "/cat/files/resolve/main/Dream.safetensors";

class CatalogRestart : public RestartFixture {
 protected:
  FakeCivitai catalog_;
  FakeHub files_;
  const std::string body_ = pattern(kSize, 5);

  CatalogRestart() {
    const json file{{"id", kFile},
                    {"name", "Dream.safetensors"},
                    {"type", "Model"},
                    {"sizeKB", static_cast<double>(kSize) / 1024.0},
                    {"hashes", {{"SHA256", crypto::hex::encode(*crypto::Sha256::of(body_))}}},
                    {"downloadUrl", files_.origin(FakeHub::Host::hub) + kFilePath}};
    catalog_.add_model({{"id", 9001},
                        {"name", "Dream Model"},
                        {"type", "Checkpoint"},
                        {"modelVersions",
                         {{{"id", kVersion},
                           {"name", "v2.0"},
                           {"baseModel", "SDXL 1.0"},
                           {"trainedWords", json::array()},
                           {"images", json::array()},
                           {"files", {file}}}}}});
    serve_dripping();
  }

  void serve_dripping() { files_.put(kFilePath, {.body = body_, .drip = 15ms, .drip_bytes = 32 * 1024}, std::nullopt); }

  Run boot() {
    state::BootOptions options;
    options.civitai = catalog_.endpoints();
    options.image.catalog_download_origins = {files_.origin(FakeHub::Host::hub)};
    return boot_with(std::move(options));
  }
  fs::path models() const {
    return image::asset_path::image_models_dir(config::load().download_paths);
  }
  fs::path target() const { return models() / (std::string(kQueueId) + ".safetensors"); }
  fs::path part() const { return models() / (std::string(kQueueId) + ".download"); }
  void catalog_switch(Run& r, bool on) {
    auto settings = json::parse(call_on(*r.table, "get_settings", json::object()).json);
    settings["civitai_api_enabled"] = on;
    ASSERT_TRUE(call_on(*r.table, "save_settings", {{"settings", settings}}).ok);
  }
  // Starts the install in `r` through the window's command or, with `phone`, the phones' operation (a queue
  // row it follows), checkpointing often, and waits until a checkpoint has kept it in the state file with
  // some bytes: that entry, as it stood then.
  dp::PausedEntry start_and_checkpoint(Run& r, bool phone = false) {
    checkpoint_often(r);
    if (phone) {
      // The operation holds its context by reference for its whole run.
      phone_context_ = r.state->catalog_context();
      auto prepared = on_core(operations::catalog::prepare_install(
          *phone_context_, {kVersion, kFile, false, operations::catalog::Door::phone}));
      EXPECT_TRUE(prepared.has_value());
      if (prepared)
        phone_run_ = boost::asio::co_spawn(
            runtime_.executor(),
            operations::catalog::install_row(
                *phone_context_, std::move(*prepared),
                r.state->image_row_events(false, operations::catalog::install_id_of(kVersion, kFile), kQueueId,
                                          std::nullopt),
                {}),
            boost::asio::use_future);
    } else {
      EXPECT_EQ(call_on(*r.table, "install_civitai_model", {{"versionId", kVersion}, {"fileId", kFile}}).json,
                json(operations::catalog::install_id_of(kVersion, kFile)).dump());
    }
    return kept_with_bytes();
  }
  // A run that starts the install, is kept at a checkpoint and quits: the bytes its entry keeps.
  std::uint64_t run_until_quit() {
    Run first = boot();
    (void)start_and_checkpoint(first);
    return quit(first);
  }
  std::optional<operations::catalog::Context> phone_context_;
  std::future<std::expected<std::string, operations::catalog::Error>> phone_run_;
};

// Through an exit (the quit's pause, as SIGTERM gives) and through a kill after a checkpoint (the state file as
// that checkpoint left it, the part file as long as the run made it): restored paused with its name and the
// bytes its part file holds, resumed with a Range from there, installed with the catalog's digest and its
// sidecar.
TEST_F(CatalogRestart, RestoredAndResumedAfterAnExitAndAfterAKillPastACheckpoint) {
  struct Case {
    const char* name;
    bool killed;
    bool phone;
  };
  for (const Case c : {Case{"exit", false, false}, Case{"kill after a checkpoint", true, false},
                       Case{"a phone's install, exit", false, true}}) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(target(), ignored);
    fs::remove(image::asset_path::civitai_sidecar_path(target()), ignored);
    serve_dripping();
    std::uint64_t kept = 0;
    {
      Run first = boot();
      const auto checkpoint = start_and_checkpoint(first, c.phone);
      // The entry keeps the three keys every reader needs, a reference the restore parses, and its facts.
      EXPECT_EQ(checkpoint.id, kQueueId);
      EXPECT_EQ(checkpoint.model_ref, "civitai:model:10:20");
      EXPECT_EQ(checkpoint.kind, "civitai");
      EXPECT_EQ(checkpoint.version_id, kVersion);
      EXPECT_EQ(checkpoint.file_id, kFile);
      EXPECT_EQ(checkpoint.target, target().string());
      EXPECT_EQ(checkpoint.sha256, crypto::hex::encode(*crypto::Sha256::of(body_)));
      EXPECT_EQ(checkpoint.name, "Dream Model \u00b7 Dream.safetensors");
      const std::string checkpoint_text = read_file(state_file_);
      // The quit pauses the run and writes it at its synced count; the part file stays.
      on_core(::quorva::downloads::queue::pause_for_exit(first.state->download_queue));
      ASSERT_TRUE(wait([&] { return idle(first); }));
      // The phone's run ends stopped, not installed.
      if (c.phone) {
        EXPECT_FALSE(phone_run_.get().has_value());
      }
      ASSERT_TRUE(fs::exists(part()));
      const auto at_exit = saved();
      ASSERT_EQ(at_exit.size(), 1u);
      EXPECT_EQ(at_exit[0].bytes_downloaded, fs::file_size(part()));
      kept = at_exit[0].bytes_downloaded;
      if (c.killed) {
        // A kill leaves the file the last checkpoint wrote, behind a part file that went on growing: the row
        // shows what the part file holds, and its Resume asks from there (the catalog's digest checks it all).
        write_file(state_file_, checkpoint_text);
        ASSERT_GE(fs::file_size(part()), checkpoint.bytes_downloaded);
        kept = fs::file_size(part());
      }
    }
    serve_dripping();
    const auto asked_before = files_.cdn().storage_ranges().size();
    Run second = boot();
    restore(second);
    EXPECT_EQ(payloads(second, "image_model_install:paused"),
              (std::vector<json>{{{"id", kQueueId}, {"downloaded", kept}, {"total", kSize}}}));
    const auto list = listed(second);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["state"], "paused");
    EXPECT_EQ(list[0]["downloaded"], kept);
    EXPECT_EQ(list[0]["model_ref"], "civitai:model:10:20");
    EXPECT_EQ(list[0]["name"], "Dream Model \u00b7 Dream.safetensors");
    // Nothing of its own is named as left over.
    EXPECT_EQ(call_on(*second.table, "get_downloads_notice", json::object()).json, "null");
    EXPECT_EQ(files_.cdn().storage_ranges().size(), asked_before);

    EXPECT_TRUE(call_on(*second.table, "resume_install", {{"installId", kQueueId}}).ok);
    const json done{{"id", operations::catalog::install_id_of(kVersion, kFile)}, {"queue_id", kQueueId}};
    ASSERT_TRUE(wait([&] {
      const auto d = payloads(second, "image_model_install:done");
      return !d.empty() && d.back() == done;
    }));
    EXPECT_EQ(files_.cdn().storage_ranges().back(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_TRUE(read_file(target()) == body_);
    EXPECT_FALSE(fs::exists(part()));
    const auto sidecar = json::parse(read_file(image::asset_path::civitai_sidecar_path(target())));
    EXPECT_EQ(sidecar["civitai_version_id"], kVersion);
    EXPECT_EQ(sidecar["civitai_model_id"], 9001);
    EXPECT_EQ(sidecar["model_name"], "Dream Model");
    ASSERT_TRUE(wait([&] { return idle(second) && !fs::exists(state_file_); }));
  }
}

// With the catalog off a restored catalog row fetches nothing: its restore says so, its Resume stays paused
// saying so, a Retry is refused; with the catalog on again it resumes from its bytes.
TEST_F(CatalogRestart, TheCatalogSwitchHoldsARestoredRowAtStartResumeAndRetry) {
  const std::uint64_t kept = run_until_quit();
  ASSERT_GT(kept, 0u);
  {
    Run settings = boot();
    catalog_switch(settings, false);
  }
  Run second = boot();
  const auto catalog_asked = catalog_.requests().size();
  const auto files_asked = files_.requests().size();
  restore(second);
  const auto paused = payloads(second, "image_model_install:paused");
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].value("switched_off", ""), "catalog");
  EXPECT_EQ(listed(second).at(0).value("switched_off", ""), "catalog");

  EXPECT_TRUE(call_on(*second.table, "resume_install", {{"installId", kQueueId}}).ok);
  const auto after_resume = payloads(second, "image_model_install:paused");
  ASSERT_EQ(after_resume.size(), 2u);
  EXPECT_EQ(after_resume.back(), json({{"id", kQueueId}, {"downloaded", kept}, {"total", kSize},
                                       {"switched_off", "catalog"}}));
  EXPECT_EQ(listed(second).at(0)["state"], "paused");
  // Retry installs from the catalog's numbers: refused while the catalog is off.
  EXPECT_FALSE(call_on(*second.table, "install_civitai_model", {{"versionId", kVersion}, {"fileId", kFile}}).ok);
  EXPECT_TRUE(idle(second));
  EXPECT_EQ(catalog_.requests().size(), catalog_asked);
  EXPECT_EQ(files_.requests().size(), files_asked);

  catalog_switch(second, true);
  EXPECT_FALSE(listed(second).at(0).contains("switched_off"));
  EXPECT_TRUE(call_on(*second.table, "resume_install", {{"installId", kQueueId}}).ok);
  ASSERT_TRUE(wait([&] { return !payloads(second, "image_model_install:done").empty(); }));
  EXPECT_EQ(files_.cdn().storage_ranges().back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(read_file(target()) == body_);
  ASSERT_TRUE(wait([&] { return idle(second); }));
}

// After a restart, installing the same version and file again from the Images page is that row's Resume: one
// request with a Range from the kept bytes, one row.
TEST_F(CatalogRestart, InstallingARestoredFileAgainResumesItsRow) {
  const std::uint64_t kept = run_until_quit();
  ASSERT_GT(kept, 0u);
  serve_dripping();
  Run second = boot();
  restore(second);
  const auto asked_before = files_.cdn().storage_ranges().size();
  EXPECT_TRUE(call_on(*second.table, "install_civitai_model", {{"versionId", kVersion}, {"fileId", kFile}}).ok);
  ASSERT_TRUE(wait([&] { return !payloads(second, "image_model_install:done").empty(); }));
  ASSERT_EQ(files_.cdn().storage_ranges().size(), asked_before + 1);
  EXPECT_EQ(files_.cdn().storage_ranges().back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(read_file(target()) == body_);
  ASSERT_TRUE(wait([&] { return idle(second) && saved().empty(); }));
  expect_no_row_but_done(second);
}

// A file in place with its sidecar and the stated size counts as installed: installing the version again
// fetches nothing and its row says it is installed.
TEST_F(CatalogRestart, AnInstalledVersionIsNotFetchedAgain) {
  files_.put(kFilePath, {.body = body_}, std::nullopt);
  Run run = boot();
  const std::string install_id = operations::catalog::install_id_of(kVersion, kFile);
  EXPECT_TRUE(call_on(*run.table, "install_civitai_model", {{"versionId", kVersion}, {"fileId", kFile}}).ok);
  ASSERT_TRUE(wait([&] { return payloads(run, "image_model_install:done").size() == 1; }));
  ASSERT_TRUE(wait([&] { return idle(run); }));
  const auto fetched = files_.cdn().storage_ranges().size();
  ASSERT_TRUE(fs::exists(image::asset_path::civitai_sidecar_path(target())));

  EXPECT_TRUE(call_on(*run.table, "install_civitai_model", {{"versionId", kVersion}, {"fileId", kFile}}).ok);
  ASSERT_TRUE(wait([&] { return payloads(run, "image_model_install:done").size() == 2; }));
  EXPECT_EQ(payloads(run, "image_model_install:done").back(), json({{"id", install_id}, {"queue_id", kQueueId}}));
  EXPECT_EQ(files_.cdn().storage_ranges().size(), fetched);
  EXPECT_TRUE(read_file(target()) == body_);

  // A file of another size is no install of this version: it is fetched again.
  write_file(target(), "short");
  EXPECT_TRUE(call_on(*run.table, "install_civitai_model", {{"versionId", kVersion}, {"fileId", kFile}}).ok);
  ASSERT_TRUE(wait([&] { return payloads(run, "image_model_install:done").size() == 3; }));
  EXPECT_EQ(files_.cdn().storage_ranges().size(), fetched + 1);
  EXPECT_TRUE(read_file(target()) == body_);
  ASSERT_TRUE(wait([&] { return idle(run); }));
}

}  // namespace
}  // namespace quorva::testing
