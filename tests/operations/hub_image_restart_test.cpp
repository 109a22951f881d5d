// A hub image download survives an exit and a kill as the language models' and the catalog's do: an install of
// an image model or a LoRA from a hub repository, from the window or a phone, is kept in the state file from
// its start (an entry of kind "hub_image"), and the next start restores it paused with its bytes and its
// name. Resume on Downloads, the window's Install of the same file and the phone asking again all go on from
// those bytes with a Range, on the one row.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <functional>
#include <future>

#include "downloads/download_fixture.hpp"
#include "downloads/persistence.hpp"
#include "downloads/queue.hpp"
#include "image/asset_path.hpp"
#include "operations/image_assets/hub_install.hpp"
#include "operations/restart_fixture.hpp"
#include "support/fake_hub.hpp"
#include "support/time_scale.hpp"

namespace quorva::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace dp = ::quorva::downloads::persistence;
namespace ops = ::quorva::operations::image_assets;
using ::quorva::downloads::testing::pattern;
using ::quorva::downloads::testing::read_file;
using ::quorva::downloads::testing::write_file;

// 2 MiB in 32 KiB pieces 15 ms apart (about a second), so a checkpoint and an exit land while it runs.
constexpr std::size_t kSize = 2 << 20;
constexpr const char* kRepo = "owner/styles";
constexpr const char* kFile = "sketch/dream.safetensors";
constexpr const char* kReference = "owner/styles:sketch/dream.safetensors";
constexpr const char* kId = "owner-styles-sketch-dream.safetensors";

class HubImageRestart : public RestartFixture {
 protected:
  FakeHub hub_;
  const std::string body_ = pattern(kSize, 7);

  HubImageRestart() { serve_dripping(); }

  // Its redirect names the file's digest, as the hub's does for the files it keeps in large-file storage.
  void serve_dripping() {
    hub_.put(FakeHub::resolve_path(kRepo, kFile), {.body = body_, .drip = 15ms, .drip_bytes = 32 * 1024},
             "\"" + ::quorva::downloads::testing::sha256_hex(body_) + "\"");
  }

  Run boot() {
    state::BootOptions options;
    // The phones' installs reach the hub through the engine's places, the window's through its services.
    options.engine = llm::engine::EngineOptions::with(llm::server::EngineEndpoints{}, hub_.endpoints());
    ipc::CommandServices services;
    services.llm_endpoints = hub_.endpoints();
    return boot_with(std::move(options), std::move(services));
  }
  void restore(Run& r) { RestartFixture::restore(r, hub_.endpoints()); }
  fs::path target() const {
    return image::asset_path::image_models_dir(config::load().download_paths) / (std::string(kId) + ".safetensors");
  }
  fs::path part() const {
    return image::asset_path::image_models_dir(config::load().download_paths) / (std::string(kId) + ".download");
  }
  std::vector<std::string> ranges() { return hub_.cdn().storage_ranges(); }

  // The phone's install as its route runs it: a row of the queue it follows.
  std::future<std::expected<std::string, image::downloads_glue::DirectError>> phone_installs(Run& r) {
    phone_context_ = r.state->image_assets_context();
    auto accepted = on_core(ops::accept_hub_install(*phone_context_, {kReference, ops::AssetKind::image_model}));
    EXPECT_TRUE(accepted.has_value());
    return boost::asio::co_spawn(
        runtime_.executor(),
        ops::install_hub_row(*phone_context_, std::move(*accepted),
                             r.state->image_row_events(false, kId, std::nullopt, std::nullopt), {}),
        boost::asio::use_future);
  }

  // Starts the install in `r` from the window's Images page or, with `phone`, from a phone, checkpointing
  // often, and waits until the state file keeps it with some bytes: that entry, as it stood then.
  dp::PausedEntry start_and_checkpoint(Run& r, bool phone) {
    checkpoint_often(r);
    if (phone) {
      phone_run_ = phone_installs(r);
    } else {
      EXPECT_EQ(call_on(*r.table, "install_image_model", {{"assetRef", kReference}}).json, json(kId).dump());
    }
    return kept_with_bytes();
  }

  // Leaves the program as `how` does: the quit's pause, or a kill after the checkpoint `entry` (the state
  // file as that checkpoint left it, the part file as long as the run made it). The bytes the part file
  // keeps: the restored row shows them, and its Resume asks from there (a digest checks them all).
  std::uint64_t leave(Run& r, bool killed, const dp::PausedEntry& entry, const std::string& checkpoint_text) {
    const auto at_exit = quit(r);
    EXPECT_TRUE(fs::exists(part()));
    EXPECT_EQ(at_exit, fs::file_size(part()));
    if (!killed) return at_exit;
    write_file(state_file_, checkpoint_text);
    EXPECT_GE(fs::file_size(part()), entry.bytes_downloaded);
    return fs::file_size(part());
  }

  std::optional<ops::Context> phone_context_;
  std::future<std::expected<std::string, image::downloads_glue::DirectError>> phone_run_;
};

// From either door, through an exit and a kill: kept from its start with what a restore needs, restored paused
// with its name and reference, resumed from Downloads with a Range from the part file's end, installed whole.
TEST_F(HubImageRestart, RestoredPausedAfterAnExitOrAKillAndResumedWithARange) {
  struct Case {
    const char* name;
    bool phone;
    bool killed;
  };
  for (const Case c : {Case{"window, exit", false, false}, Case{"window, kill", false, true},
                       Case{"phone, exit", true, false}, Case{"phone, kill", true, true}}) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(target(), ignored);
    serve_dripping();
    std::uint64_t kept = 0;
    {
      Run first = boot();
      const auto checkpoint = start_and_checkpoint(first, c.phone);
      EXPECT_EQ(checkpoint.id, kId);
      EXPECT_EQ(checkpoint.kind, "hub_image");
      EXPECT_EQ(checkpoint.model_ref, std::string("hub:model:") + kReference);
      EXPECT_EQ(checkpoint.target, target().string());
      EXPECT_EQ(checkpoint.lora, false);
      EXPECT_EQ(checkpoint.name, "dream.safetensors");
      kept = leave(first, c.killed, checkpoint, read_file(state_file_));
      // The phone's install ends with the program, without its file.
      if (c.phone) {
        EXPECT_FALSE(phone_run_.get().has_value());
      }
    }
    ASSERT_GT(kept, 0u);
    serve_dripping();
    const auto asked_before = ranges().size();
    Run second = boot();
    restore(second);
    const auto paused = payloads(second, "image_model_install:paused");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0]["id"], kId);
    EXPECT_EQ(paused[0]["downloaded"], kept);
    const auto list = listed(second);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["state"], "paused");
    EXPECT_EQ(list[0]["downloaded"], kept);
    EXPECT_EQ(list[0]["model_ref"], std::string("hub:model:") + kReference);
    EXPECT_EQ(list[0]["name"], "dream.safetensors");
    // Its part file is the row's, not a leftover.
    EXPECT_EQ(call_on(*second.table, "get_downloads_notice", json::object()).json, "null");
    EXPECT_EQ(ranges().size(), asked_before);

    EXPECT_TRUE(call_on(*second.table, "resume_install", {{"installId", kId}}).ok);
    ASSERT_TRUE(wait([&] { return !payloads(second, "image_model_install:done").empty(); }));
    EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_TRUE(read_file(target()) == body_);
    EXPECT_FALSE(fs::exists(part()));
    ASSERT_TRUE(wait([&] { return idle(second) && saved().empty(); }));
    expect_no_row_but_done(second);
  }
}

// After a restart the row goes on however the user asks for the file again: the window's Install on the
// Images page or the phone asking again resume it with a Range (one row, never a second download); a
// running row is left to run.
TEST_F(HubImageRestart, AskingForTheFileAgainAfterARestartResumesTheRestoredRow) {
  for (const bool phone : {false, true}) {
    SCOPED_TRACE(phone ? "the phone asks again" : "the window's Install");
    std::error_code ignored;
    fs::remove(target(), ignored);
    serve_dripping();
    std::uint64_t kept = 0;
    {
      Run first = boot();
      const auto checkpoint = start_and_checkpoint(first, false);
      kept = leave(first, false, checkpoint, read_file(state_file_));
    }
    ASSERT_GT(kept, 0u);
    Run second = boot();
    restore(second);
    ASSERT_EQ(listed(second).at(0)["state"], "paused");
    const auto asked_before = ranges().size();
    if (phone) {
      auto run = phone_installs(second);
      ASSERT_EQ(run.wait_for(scaled(30s)), std::future_status::ready);
      const auto installed = run.get();
      ASSERT_TRUE(installed.has_value());
      EXPECT_EQ(*installed, kId);
    } else {
      EXPECT_EQ(call_on(*second.table, "install_image_model", {{"assetRef", kReference}}).json, json(kId).dump());
      ASSERT_TRUE(wait([&] { return !payloads(second, "image_model_install:done").empty(); }));
    }
    ASSERT_EQ(ranges().size(), asked_before + 1);
    EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_TRUE(read_file(target()) == body_);
    ASSERT_TRUE(wait([&] { return idle(second) && saved().empty(); }));
    expect_no_row_but_done(second);
  }
}

// What a hostile or hand-edited list holds is not followed: an entry whose reference, id or target is not
// the one its install would make is skipped (its part file left alone), and a link at the part file's path
// is removed, never written through, the row starting again from 0.
TEST_F(HubImageRestart, AnEntryThatDoesNotNameItsOwnFileIsNotRestored) {
  Run first = boot();
  const fs::path models = target().parent_path();
  fs::create_directories(models);
  const auto entry_of = [&](std::string id, std::string ref, std::string target_path) {
    dp::PausedEntry e;
    e.id = std::move(id);
    e.model_ref = std::move(ref);
    e.kind = "hub_image";
    e.bytes_downloaded = 1024;
    e.total_bytes = kSize;
    e.target = std::move(target_path);
    e.lora = false;
    return e;
  };
  struct Case {
    const char* name;
    dp::PausedEntry entry;
  };
  const std::vector<Case> refused{
      {"another id", entry_of("other", std::string("hub:model:") + kReference, target().string())},
      {"another target", entry_of(kId, std::string("hub:model:") + kReference, (models / "elsewhere.safetensors").string())},
      {"a path that climbs", entry_of(kId, "hub:model:owner/styles:../dream.safetensors", target().string())},
      {"a LoRA's extension for a model", entry_of(kId, "hub:model:owner/styles:sketch/dream.pt", target().string())},
      {"no kind prefix", entry_of(kId, kReference, target().string())},
  };
  write_file(part(), std::string(1024, 'x'));
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    on_core(dp::save_to(state_file_, dp::PersistedState{1, {c.entry}}));
    Run run = boot();
    restore(run);
    EXPECT_TRUE(payloads(run, "image_model_install:paused").empty());
    EXPECT_TRUE(listed(run).empty());
    EXPECT_EQ(read_file(part()), std::string(1024, 'x'));
  }

  // A link at the part path: removed, what it names untouched, the row restored at 0.
  const fs::path elsewhere = home_.home() / "not-a-download";
  write_file(elsewhere, "the user's own");
  fs::remove(part());
  fs::create_symlink(elsewhere, part());
  on_core(dp::save_to(state_file_, dp::PersistedState{1, {entry_of(kId, std::string("hub:model:") + kReference,
                                                                    target().string())}}));
  Run run = boot();
  restore(run);
  const auto list = listed(run);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["downloaded"], 0);
  EXPECT_FALSE(fs::is_symlink(part()));
  EXPECT_EQ(read_file(elsewhere), "the user's own");
}

}  // namespace
}  // namespace quorva::testing
