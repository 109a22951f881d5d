// The Settings page in the real window under Xvfb (the stand-in llama-server in its home), driven like a
// user with xdotool: the model hub turned off, a loopback bind address refused with its sentence, the
// language-model folder chosen in the real GTK folder picker, a model folder added, and a save onto a full
// disk. Each change is checked in settings.json; screenshots of the page are kept in <build>/tests/artifacts/.
//
// The clicks aim at the page as laid out in the 1280x800 window; the Storage controls are reached with Tab
// from the bind-address field, so the page scrolls them into view itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/full_disk.hpp"
#include "support/paths.hpp"

namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_harness::Rail;
using program_harness::Window;
using window_driver::Point;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::tabs;
using window_driver::visible_windows;
using window_driver::xdotool;

// Where the page's controls are in the 1280x800 window.
constexpr Point kHubCheckbox{950, 227};
constexpr Point kSaveOnline{1029, 296};
constexpr Point kBindAddress{739, 355};
constexpr Point kSavePhones{692, 567};
constexpr Point kPageTitle{295, 86};
// From the bind-address field: Require attested, Save phones, hub, catalog, Save online, swap mode, Save GPU,
// hardware, then Choose (language models), Choose (image), Choose (LoRAs), then the field that adds a model
// folder.
constexpr int kTabsToChooseLlm = 9;
constexpr int kTabsToAddField = 12;

TEST(SettingsPage, ChangesReachTheSettingsFileFromTheRealWindow) {
  // No stored address (a loopback one is refused by every save) and no bridge started.
  Window window;
  const fs::path chosen = window.home().home() / "chosen llm folder";
  const fs::path added = window.home().home() / "more-models";
  fs::create_directories(chosen);

  ASSERT_TRUE(window.start());
  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  const auto windows = visible_windows(window.program().pid());
  ASSERT_EQ(windows.size(), 1u);
  const std::string main_window = windows.front();

  at = window.open(Rail::settings, "get_vram_swap_mode", *at);
  ASSERT_TRUE(at) << "the Settings page did not load; stderr:\n" << window.log();

  // Online: the model hub off.
  click(kHubCheckbox);
  click(kSaveOnline);
  at = window.call("save_settings", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  EXPECT_EQ(window.stored_settings()["hf_api_enabled"], false);
  EXPECT_EQ(window.stored_settings()["civitai_api_enabled"], true);

  // Phones: a loopback bind address is refused, and the page says why.
  click(kBindAddress);
  window_driver::type("127.0.0.1", 40);
  click(kSavePhones);
  at = window.call("save_settings", "rejected", *at);
  ASSERT_TRUE(at) << window.log();
  EXPECT_EQ(window.stored_settings()["bridge_bind_address"], nullptr);
  keep_screenshot("settings_page_refused_address.png");

  // Storage: the language-model folder chosen in the real folder picker.
  click(kBindAddress);
  tabs(kTabsToChooseLlm);
  xdotool("key Return");
  std::string dialog;
  testing::eventually(
      [&] {
        for (const auto& w : visible_windows(window.program().pid()))
          if (w != main_window) dialog = w;
        return !dialog.empty();
      },
      program_harness::kPatience, 100ms);
  ASSERT_FALSE(dialog.empty()) << "no folder picker appeared; stderr:\n" << window.log();
  keep_screenshot("settings_page_folder_picker.png");
  xdotool("windowfocus --sync " + dialog);
  xdotool("key --window " + dialog + " ctrl+l");
  xdotool("type --delay 30 '" + chosen.string() + "/'");
  xdotool("key Return");
  at = window.call("set_download_path", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  EXPECT_EQ(window.stored_settings()["download_paths"]["llm"], chosen.string());
  EXPECT_EQ(visible_windows(window.program().pid()).size(), 1u);

  // Storage: a model folder added by its path.
  click(kPageTitle);  // focus on the page itself, so Home scrolls back to where the clicks aim
  xdotool("key Home");
  click(kBindAddress);
  tabs(kTabsToAddField);
  window_driver::type(added.string(), 30);
  tabs(2);  // past Browse… to Add
  xdotool("key Return");
  at = window.call("add_model_dir", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  const auto dirs = window.stored_settings()["model_dirs"];
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), chosen.string()), dirs.end()) << dirs.dump();
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), added.string()), dirs.end()) << dirs.dump();
  keep_screenshot("settings_page_storage.png");
}

// The data folder on a full disk: Save says the change holds until Quorva quits and that the disk is full, the
// log says so too, and the file keeps what it held. Once there is room, the same Save stores the change.
TEST(SettingsPage, ASaveOnAFullDiskSaysWhyAndTheChangeHoldsUntilQuit) {
  if (const auto why = testing::FullDisk::refused()) GTEST_SKIP() << "no full disk can be made here: " << *why;
  Window window;
  ASSERT_TRUE(window.start());
  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  at = window.open(Rail::settings, "get_vram_swap_mode", *at);
  ASSERT_TRUE(at) << "the Settings page did not load; stderr:\n" << window.log();
  const auto before = window.stored_settings();
  ASSERT_NE(before.value("hf_api_enabled", true), false);

  // What the folder held stays below the disk, out of the program's sight, until the disk goes.
  std::optional<testing::FullDisk> disk(std::in_place, window.app_data());
  ASSERT_TRUE(disk->mounted()) << disk->why_not();
  const fs::path room = disk->take_room(16 * 1024);

  click(kHubCheckbox);  // the model hub off
  click(kSaveOnline);
  const std::size_t saved_from = *at;
  at = window.call("save_settings", "rejected", saved_from);
  ASSERT_TRUE(at) << window.log();
  // The warning comes before the page hears the answer.
  EXPECT_TRUE(window.logged("settings not saved; the change holds until the program ends cause=disk_full", saved_from))
      << window.log();
  // The page reads the record back after the failure: the switch it shows is the change the core holds.
  at = window.call("get_settings", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  keep_screenshot("settings_page_disk_full.png");

  fs::remove(room);
  click(kSaveOnline);
  at = window.call("save_settings", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  EXPECT_EQ(window.stored_settings()["hf_api_enabled"], false) << "the change the core held is what it saves";
  keep_screenshot("settings_page_saved_after_room.png");

  disk.reset();
  EXPECT_EQ(window.stored_settings(), before) << "the file under the disk kept its record";
}

}  // namespace
}  // namespace quorva::shell
