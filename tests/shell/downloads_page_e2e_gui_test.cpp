// The Downloads page in the real window under Xvfb: the test build of the program with the model hub at a
// loopback stand-in whose file addresses redirect to a download host serving ranges. A download paused in an
// earlier run ("downloads-state.json" and its part file in the home) shows as a paused row; Resume starts it
// again with a range request and its bar moves; Pause stops it; after a restart of the program the row is
// paused at its new count; Resume runs it to the end. Driven like a user with xdotool; screenshots are kept
// in <build>/tests/artifacts/. A paused download whose part file changed meanwhile fails its checksum at the
// end of its Resume and installs nothing. One whose whole file cannot be moved into place waits paused with
// the reason and installs at its next Resume. A phone's download resumed onto a full disk waits paused with its
// bytes and the full disk's sentence.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "downloads/download_fixture.hpp"
#include "shell/paused_download.hpp"
#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/full_disk.hpp"
#include "support/fake_hub.hpp"
#include "support/release_host.hpp"

namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_harness::Rail;
using program_harness::Window;
using window_driver::Point;
using window_driver::click;
using window_driver::keep_screenshot;

// The first row's first button (Resume on a paused row, Pause on a running one).
constexpr Point kFirstRowButton{300, 260};
// The same below the row's one-line sentence (why a failure paused it).
constexpr Point kFirstRowButtonBelowASentence{300, 296};

constexpr std::size_t kSize = 24 << 20;
constexpr std::size_t kSaved = 1 << 20;

TEST(DownloadsPage, ARestoredDownloadResumesPausesSurvivesARestartAndCompletes) {
  testing::FakeReleaseHost hub;
  Window window;
  const std::string body = downloads::testing::pattern(kSize, 9);
  // About 20 s for the whole body, so Pause lands in time on a loaded machine.
  hub.add_asset("/org/Model-GGUF/resolve/main/model.Q4_K_M.gguf",
                {.body = body, .drip = 50ms, .drip_bytes = 64 * 1024});
  const fs::path target = window.models_dir() / "model.Q4_K_M.gguf";
  paused_download::leave(window.home(), "org-Model-GGUF-model.Q4_K_M.gguf", "org/Model-GGUF:model.Q4_K_M.gguf",
                         window.models_dir() / "model.Q4_K_M.gguf.part", body.substr(0, kSaved));
  const auto start = [&] {
    ASSERT_TRUE(window.start({"--hub-origin", hub.base_url()}));
    ASSERT_TRUE(window.call("get_locale")) << window.log();
  };

  start();
  if (HasFatalFailure()) return;
  auto at = window.open(Rail::downloads, "list_install_queue", 0);
  ASSERT_TRUE(at) << window.log();
  keep_screenshot("downloads_page_restored.png");

  click(kFirstRowButton);  // Resume
  at = window.call("resume_install", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(testing::eventually([&] { return !hub.storage_ranges().empty(); }, program_harness::kPatience));
  keep_screenshot("downloads_page_running.png", 1s);  // the row's progress moves
  EXPECT_EQ(hub.storage_ranges().back(), "bytes=" + std::to_string(kSaved) + "-");

  click(kFirstRowButton, 1s);  // Pause; the row's progress moves, so the screen never stills
  at = window.call("pause_install", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  // The stopped run writes its synced count.
  std::uint64_t paused_at = 0;
  testing::eventually(
      [&] {
        if (const auto saved = paused_download::read_one(window.home())) paused_at = saved->bytes;
        return paused_at > kSaved;
      },
      program_harness::kPatience, 50ms);
  ASSERT_GT(paused_at, kSaved);
  ASSERT_LT(paused_at, kSize);
  keep_screenshot("downloads_page_paused.png");
  ASSERT_TRUE(window.stop()) << "the program did not end on SIGTERM";

  start();
  if (HasFatalFailure()) return;
  at = window.open(Rail::downloads, "list_install_queue", 0);
  ASSERT_TRUE(at) << window.log();
  keep_screenshot("downloads_page_restored_after_restart.png");
  click(kFirstRowButton);  // Resume
  at = window.call("resume_install", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(target); }, program_harness::kPatience, 100ms)) << window.log();
  EXPECT_EQ(hub.storage_ranges().back(), "bytes=" + std::to_string(paused_at) + "-");
  EXPECT_TRUE(testing::read_file(target) == body);
  // The finalisation runs its test of the file (bytes that are no model: the row reads "Installed" with the
  // failed test run's warning).
  EXPECT_TRUE(window.logged("smoke test failed; keeping file regardless", 0)) << window.log();
  keep_screenshot("downloads_page_done.png");
  EXPECT_FALSE(fs::exists(paused_download::state_file(window.home())));
}

// A download a phone started, kept paused from an earlier run (its entry names the phone's door): its row reads
// paused with Resume as any row. Resumed onto a full disk, it waits paused again with what reached its part file
// and the full disk's sentence; once there is room, Resume goes on from its bytes and finishes it as the phone's
// install (no test run of the file).
TEST(DownloadsPage, APhoneStartedDownloadRestoredPausedResumesAndFinishesAsThePhonesInstall) {
  testing::FakeReleaseHost hub;
  Window window;
  const std::string body = downloads::testing::pattern(4 << 20, 5);
  hub.add_asset("/org/Phone-GGUF/resolve/main/phone.Q4_K_M.gguf", {.body = body});
  const fs::path target = window.models_dir() / "phone.Q4_K_M.gguf";
  const fs::path part = window.models_dir() / "phone.Q4_K_M.gguf.part";
  // The models folder on a disk with room for 1 MiB more than the part file until the test frees some. Without
  // a mount namespace of its own (no CAP_SYS_ADMIN) the process cannot make a full disk: that step is left out.
  std::optional<testing::FullDisk> disk;
  fs::path room_taken;
  if (const auto why = testing::FullDisk::refused()) {
    std::cout << "[   NOTE   ] the full disk is left out: " << *why << "\n";
  } else {
    disk.emplace(window.models_dir(), 8 << 20);
    ASSERT_TRUE(disk->mounted()) << disk->why_not();
    room_taken = disk->take_room(6 << 20);
  }
  paused_download::leave(window.home(), "org-Phone-GGUF-phone.Q4_K_M.gguf", "org/Phone-GGUF:phone.Q4_K_M.gguf",
                         part, body.substr(0, kSaved), body, "phone");
  ASSERT_TRUE(window.start({"--hub-origin", hub.base_url()}));
  ASSERT_TRUE(window.call("get_locale")) << window.log();
  auto at = window.open(Rail::downloads, "list_install_queue", 0);
  ASSERT_TRUE(at) << window.log();
  keep_screenshot("downloads_page_phone_row_paused.png");

  std::uint64_t kept = kSaved;
  if (disk) {
    click(kFirstRowButton);  // Resume
    at = window.call("resume_install", "ok", *at);
    ASSERT_TRUE(at) << window.log();
    at = window.logged("download queue: item paused after a failure class=disk_full", *at);
    ASSERT_TRUE(at) << window.log();
    ASSERT_TRUE(testing::eventually(
        [&] {
          const auto saved = paused_download::read_one(window.home());
          if (saved) kept = saved->bytes;
          return kept > kSaved;
        },
        program_harness::kPatience, 50ms));
    EXPECT_EQ(fs::file_size(part), kept) << "what reached the part file is kept";
    keep_screenshot("downloads_page_phone_row_disk_full.png");
    fs::remove(room_taken);
  }

  click(disk ? kFirstRowButtonBelowASentence : kFirstRowButton);  // Resume
  at = window.call("resume_install", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(target); }, program_harness::kPatience, 100ms)) << window.log();
  EXPECT_EQ(hub.storage_ranges().back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(testing::read_file(target) == body);
  EXPECT_TRUE(window.logged(R"(bridge install finalised \(smoke_test skipped\))", *at)) << window.log();
  keep_screenshot("downloads_page_phone_row_done.png");
  EXPECT_FALSE(fs::exists(paused_download::state_file(window.home())));
}

// A hub image model's download kept paused from an earlier run (its entry as the program writes it): its row
// reads paused under its file's name with Resume; Resume goes on from its bytes and installs the file.
TEST(DownloadsPage, ARestoredHubImageDownloadResumesFromItsBytes) {
  testing::FakeReleaseHost hub;
  Window window;
  const std::string body = downloads::testing::pattern(4 << 20, 6);
  hub.add_asset("/owner/styles/resolve/main/dream.safetensors", {.body = body});
  const fs::path models = window.app_data() / "image" / "models";
  const std::string id = "owner-styles-dream.safetensors";
  const fs::path target = models / (id + ".safetensors");
  fs::create_directories(models);
  testing::write_file(models / (id + ".download"), body.substr(0, kSaved));
  const nlohmann::json entry{{"id", id},
                             {"model_ref", "hub:model:owner/styles:dream.safetensors"},
                             {"bytes_downloaded", kSaved},
                             {"kind", "hub_image"},
                             {"total_bytes", body.size()},
                             {"target", target.string()},
                             {"lora", false},
                             {"file_name", "dream.safetensors"},
                             {"name", "dream.safetensors"}};
  fs::create_directories(paused_download::state_file(window.home()).parent_path());
  testing::write_file(paused_download::state_file(window.home()),
                      nlohmann::json{{"version", 1}, {"paused", {entry}}}.dump());

  ASSERT_TRUE(window.start({"--hub-origin", hub.base_url()}));
  ASSERT_TRUE(window.call("get_locale")) << window.log();
  auto at = window.open(Rail::downloads, "list_install_queue", 0);
  ASSERT_TRUE(at) << window.log();
  keep_screenshot("downloads_page_image_row_paused.png");

  click(kFirstRowButton);  // Resume
  at = window.call("resume_install", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(target); }, program_harness::kPatience, 100ms)) << window.log();
  EXPECT_EQ(hub.storage_ranges().back(), "bytes=" + std::to_string(kSaved) + "-");
  EXPECT_TRUE(testing::read_file(target) == body);
  ASSERT_TRUE(window.logged("download queue: item finished", *at)) << window.log();
  keep_screenshot("downloads_page_image_row_done.png");
  EXPECT_FALSE(fs::exists(paused_download::state_file(window.home())));
}

// Starts the program, opens Downloads and clicks Resume on its first row; where the log stands once the
// Resume was answered, none when a step did not come about.
std::optional<std::size_t> start_and_resume_first_row(Window& window, const std::string& hub_origin) {
  if (!window.start({"--hub-origin", hub_origin}) || !window.call("get_locale")) return std::nullopt;
  const auto at = window.open(Rail::downloads, "list_install_queue", 0);
  if (!at) return std::nullopt;
  click(kFirstRowButton);  // Resume
  return window.call("resume_install", "ok", *at);
}

// A kill in a download's last moments, before its first checkpoint, leaves the whole file as its part file and
// its entry at 0: the restored row reads the bytes its part file holds, never "Paused at 0 B", and its Resume
// asks only from the part file's end, which the host answers with nothing, and installs the file.
TEST(DownloadsPage, AWholePartFileRestoredAtZeroReadsWholeAndInstallsWithoutItsBody) {
  // The hub stand-in: its redirect names the file's digest, which checks the part file.
  testing::FakeHub hub;
  Window window;
  const std::string body = downloads::testing::pattern(kSaved * 3, 13);
  hub.add_repo("org/Model-GGUF", {{"model.Q5_K_M.gguf", body}});
  const fs::path target = window.models_dir() / "model.Q5_K_M.gguf";
  const fs::path part = window.models_dir() / "model.Q5_K_M.gguf.part";
  paused_download::leave(window.home(), "org-Model-GGUF-model.Q5_K_M.gguf", "org/Model-GGUF:model.Q5_K_M.gguf",
                         part, body);
  // The entry as the kill left it: written at the run's start, before any byte was synced.
  auto state = nlohmann::json::parse(testing::read_file(paused_download::state_file(window.home())));
  state["paused"][0]["bytes_downloaded"] = 0;
  testing::write_file(paused_download::state_file(window.home()), state.dump());

  ASSERT_TRUE(window.start({"--hub-origin", hub.origin(testing::FakeHub::Host::hub), "--hub-cdn",
                            hub.origin(testing::FakeHub::Host::cdn)}));
  ASSERT_TRUE(window.call("get_locale")) << window.log();
  auto at = window.open(Rail::downloads, "list_install_queue", 0);
  ASSERT_TRUE(at) << window.log();
  keep_screenshot("downloads_page_whole_part_restored.png");
  click(kFirstRowButton);  // Resume
  at = window.call("resume_install", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(target); }, program_harness::kPatience, 100ms)) << window.log();
  EXPECT_EQ(hub.cdn().storage_ranges(), std::vector<std::string>{"bytes=" + std::to_string(body.size()) + "-"});
  EXPECT_TRUE(testing::read_file(target) == body);
  EXPECT_FALSE(fs::exists(part));
  ASSERT_TRUE(window.logged("smoke test failed; keeping file regardless", *at)) << window.log();
  keep_screenshot("downloads_page_whole_part_installed.png");
}

// A paused download whose part file was altered meanwhile is not installed: Resume fetches the rest, the
// whole file is compared with the digest its install was given (kept in the state file), and the row fails
// with the checksum sentence; neither the file nor its part file stays, so the models list gains nothing.
TEST(DownloadsPage, APartFileAlteredWhilePausedFailsItsChecksumAndInstallsNothing) {
  testing::FakeReleaseHost hub;
  Window window;
  const std::string body = downloads::testing::pattern(kSaved * 3, 12);
  hub.add_asset("/org/Model-GGUF/resolve/main/model.Q8_0.gguf", {.body = body});
  const fs::path target = window.models_dir() / "model.Q8_0.gguf";
  const fs::path part = window.models_dir() / "model.Q8_0.gguf.part";
  std::string saved = body.substr(0, kSaved);
  for (std::size_t i = 4096; i < 4112; ++i) saved[i] = static_cast<char>(saved[i] ^ 0x5a);
  paused_download::leave(window.home(), "org-Model-GGUF-model.Q8_0.gguf", "org/Model-GGUF:model.Q8_0.gguf",
                         part, saved);
  // The digest the install was started with (the hub's file list), as the queue keeps it.
  auto state = nlohmann::json::parse(testing::read_file(paused_download::state_file(window.home())));
  state["paused"][0]["sha256"] = downloads::testing::sha256_hex(body);
  testing::write_file(paused_download::state_file(window.home()), state.dump());

  auto at = start_and_resume_first_row(window, hub.base_url());
  ASSERT_TRUE(at) << window.log();
  at = window.logged("downloaded file does not match its digest", *at);
  ASSERT_TRUE(at) << window.log();
  at = window.logged("download queue: item failed", *at);
  ASSERT_TRUE(at) << window.log();
  EXPECT_EQ(hub.storage_ranges().back(), "bytes=" + std::to_string(kSaved) + "-");
  keep_screenshot("downloads_page_checksum_failed.png");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(window.log().find("smoke test"), std::string::npos);
  at = window.open(Rail::models, "list_models", *at);
  ASSERT_TRUE(at) << window.log();
  keep_screenshot("models_page_after_checksum_failure.png");
  EXPECT_FALSE(fs::exists(paused_download::state_file(window.home())));
}

// A whole downloaded file that cannot be moved into the models folder (a folder of the user's stands at its
// name, in a folder a cloud service syncs): the row waits paused at the whole file with the sentence and
// hint of a failed write, nothing is fetched, and once the folder is moved away Resume installs the file.
TEST(DownloadsPage, AFileThatCannotBeMovedInPlaceWaitsPausedWithTheHintAndResumeInstallsIt) {
  testing::FakeReleaseHost hub;
  Window window;
  const fs::path models = window.home().home() / "OneDrive" / "models";
  window.home().write_settings({{"bridge_bind_address", nullptr},
                                {"bridge_auto_start", false},
                                {"download_paths",
                                 {{"llm", models.string()},
                                  {"image", (window.app_data() / "image" / "models").string()},
                                  {"lora", (window.app_data() / "image" / "loras").string()}}}});
  const std::string body = downloads::testing::pattern(kSaved, 31);
  hub.add_asset("/org/Model-GGUF/resolve/main/model.Q5_K_M.gguf", {.body = body});
  const fs::path target = models / "model.Q5_K_M.gguf";
  paused_download::leave(window.home(), "org-Model-GGUF-model.Q5_K_M.gguf", "org/Model-GGUF:model.Q5_K_M.gguf",
                         models / "model.Q5_K_M.gguf.part", body, body);
  fs::create_directories(target / "notes");

  auto at = start_and_resume_first_row(window, hub.base_url());
  ASSERT_TRUE(at) << window.log();
  at = window.logged("download queue: item paused after a failure", *at);
  ASSERT_TRUE(at) << window.log();
  keep_screenshot("downloads_page_paused_whole_file.png");
  EXPECT_TRUE(fs::is_directory(target / "notes"));
  EXPECT_TRUE(testing::read_file(models / "model.Q5_K_M.gguf.part") == body);
  ASSERT_TRUE(paused_download::read_one(window.home()));
  EXPECT_EQ(paused_download::read_one(window.home())->bytes, body.size());

  fs::remove_all(target);
  click(kFirstRowButtonBelowASentence);  // Resume
  at = window.call("resume_install", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_regular_file(target); }, program_harness::kPatience, 100ms))
      << window.log();
  EXPECT_TRUE(testing::read_file(target) == body);
  // The finalisation asks the hub about a projector; nothing asks for the file.
  EXPECT_TRUE(hub.storage_requests().empty());
  EXPECT_THAT(hub.download_requests(), ::testing::Not(::testing::Contains("/org/Model-GGUF/resolve/main/model.Q5_K_M.gguf")));
  EXPECT_TRUE(window.logged("smoke test failed; keeping file regardless", *at)) << window.log();
  keep_screenshot("downloads_page_whole_file_installed.png");
}

}  // namespace
}  // namespace quorva::shell
