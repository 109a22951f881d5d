// The Settings page in the real window under Xvfb (the stand-in llama-server in its home), driven like a
// user with xdotool: the model hub turned off, a loopback bind address refused with its sentence, the
// language-model folder chosen in the real GTK folder picker, a model folder added. Each change is checked
// in settings.json; screenshots of the page are kept in <build>/tests/artifacts/.
//
// The clicks aim at the page as laid out in the 1280x800 window; the Storage controls are reached with Tab
// from the bind-address field, so the page scrolls them into view itself.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/keyring_session.hpp"
#include "support/paths.hpp"
#include "support/temp_home.hpp"

namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_harness::IsolatedHome;
using program_harness::Program;
using program_harness::wait_for;
using window_driver::Point;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::run;
using window_driver::tabs;
using window_driver::visible_windows;
using window_driver::xdotool;
using testing::read_file;

// Where the page's controls are in the 1280x800 window.
constexpr Point kSettingsLink{80, 728};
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

class SettingsPage : public ::testing::Test {
 protected:
  nlohmann::json stored() const { return nlohmann::json::parse(read_file(home_.app_data() / "settings.json")); }
  // The page call's outcome line after `from`; the end of the match.
  std::optional<std::size_t> call(const std::string& name, const std::string& outcome, std::size_t from) {
    return wait_for(err_, std::regex("DEBUG page call name=" + name + " outcome=" + outcome + "\\n"), from, *program_,
                    30s);
  }

  IsolatedHome home_;
  testing::TempDir output_;
  fs::path err_ = output_.path() / "stderr.txt";
  std::unique_ptr<Program> program_;
};

TEST_F(SettingsPage, ChangesReachTheSettingsFileFromTheRealWindow) {
  testing::ScopedEnv level("SPDLOG_LEVEL", "debug");
  testing::ScopedEnv colour("NO_COLOR", "1");
  ASSERT_TRUE(testing::join_fresh_session_keyring());
  // No stored address (a loopback one is refused by every save) and no bridge started.
  home_.write_settings({{"bridge_bind_address", nullptr}, {"bridge_auto_start", false}});
  // The engine finds the stand-in llama-server installed in this home and installs nothing.
  fs::create_directories(home_.app_data() / "llama");
  fs::create_symlink(testing::standin_dir() / "llama-server", home_.app_data() / "llama" / "llama-server");
  const fs::path chosen = home_.home() / "chosen llm folder";
  const fs::path added = home_.home() / "more-models";
  fs::create_directories(chosen);

  program_ = std::make_unique<Program>(testing::desktop_program(), output_.path() / "stdout.txt", err_);
  ASSERT_TRUE(program_->started());
  auto at = call("get_locale", "ok", 0);
  ASSERT_TRUE(at) << read_file(err_);
  const auto windows = visible_windows(program_->pid());
  ASSERT_EQ(windows.size(), 1u);
  const std::string main_window = windows.front();

  click(kSettingsLink);
  at = call("get_vram_swap_mode", "ok", *at);
  ASSERT_TRUE(at) << "the Settings page did not load; stderr:\n" << read_file(err_);
  std::this_thread::sleep_for(500ms);

  // Online: the model hub off.
  click(kHubCheckbox);
  click(kSaveOnline);
  at = call("save_settings", "ok", *at);
  ASSERT_TRUE(at) << read_file(err_);
  EXPECT_EQ(stored()["hf_api_enabled"], false);
  EXPECT_EQ(stored()["civitai_api_enabled"], true);

  // Phones: a loopback bind address is refused, and the page says why.
  click(kBindAddress);
  xdotool("type --delay 40 127.0.0.1");
  click(kSavePhones);
  at = call("save_settings", "rejected", *at);
  ASSERT_TRUE(at) << read_file(err_);
  EXPECT_EQ(stored()["bridge_bind_address"], nullptr);
  keep_screenshot("settings_page_refused_address.png");

  // Storage: the language-model folder chosen in the real folder picker.
  click(kBindAddress);
  tabs(kTabsToChooseLlm);
  xdotool("key Return");
  std::string dialog;
  for (int i = 0; i < 100 && dialog.empty(); ++i) {
    for (const auto& w : visible_windows(program_->pid()))
      if (w != main_window) dialog = w;
    if (dialog.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(dialog.empty()) << "no folder picker appeared; stderr:\n" << read_file(err_);
  keep_screenshot("settings_page_folder_picker.png");
  xdotool("windowfocus --sync " + dialog);
  xdotool("key --window " + dialog + " ctrl+l");
  xdotool("type --delay 30 '" + chosen.string() + "/'");
  xdotool("key Return");
  at = call("set_download_path", "ok", *at);
  ASSERT_TRUE(at) << read_file(err_);
  EXPECT_EQ(stored()["download_paths"]["llm"], chosen.string());
  EXPECT_EQ(visible_windows(program_->pid()).size(), 1u);

  // Storage: a model folder added by its path.
  click(kPageTitle);  // focus on the page itself, so Home scrolls back to where the clicks aim
  xdotool("key Home");
  std::this_thread::sleep_for(500ms);
  click(kBindAddress);
  tabs(kTabsToAddField);
  xdotool("type --delay 30 '" + added.string() + "'");
  tabs(2);  // past Browse… to Add
  xdotool("key Return");
  at = call("add_model_dir", "ok", *at);
  ASSERT_TRUE(at) << read_file(err_);
  const auto dirs = stored()["model_dirs"];
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), chosen.string()), dirs.end()) << dirs.dump();
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), added.string()), dirs.end()) << dirs.dump();
  keep_screenshot("settings_page_storage.png");

  const auto status = program_->stop(SIGTERM, 10s);
  ASSERT_TRUE(status) << "the program did not end on SIGTERM";
}

}  // namespace
}  // namespace quorva::shell
