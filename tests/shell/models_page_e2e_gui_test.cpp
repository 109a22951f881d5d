// The Models page in the real window under Xvfb: the test build of the program with its engine on a free
// port and the stand-in llama-server in its home, two fixture models. Driven like a user with xdotool: the
// second model made active (the engine says Ready, the Active badge moves, settings.json names it), then the
// first removed after its confirmation dialog (its file is gone). Screenshots are kept in
// <build>/tests/artifacts/.
//
// The clicks aim at the page as laid out in the 1280x800 window; the dialog is answered from the keyboard.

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

#include <nlohmann/json.hpp>

#include "llm/server/spawn/proc_table.hpp"
#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/gguf_writer.hpp"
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
using window_driver::xdotool;
using testing::read_file;

// Where the page's controls are in the 1280x800 window (rows: "First model" above "Second model").
constexpr Point kModelsLink{80, 118};
constexpr Point kMakeSecondActive{910, 370};
// Once the second is active, the first row's buttons are Make active, Load now, Rename, then Remove below.
constexpr Point kRemoveFirst{898, 313};

std::string model_bytes(const std::string& name) {
  testing::gguf::Writer w;
  w.kv("general.architecture", testing::gguf::str("llama"));
  w.kv("general.name", testing::gguf::str(name));
  w.kv("llama.context_length", testing::gguf::u32(8192));
  w.kv("quorva.standin.load_ms", testing::gguf::u32(1500));
  return w.bytes();
}

class ModelsPage : public ::testing::Test {
 protected:
  nlohmann::json stored() const { return nlohmann::json::parse(read_file(home_.app_data() / "settings.json")); }
  std::optional<std::size_t> call(const std::string& name, const std::string& outcome, std::size_t from,
                                  std::chrono::seconds limit = 30s) {
    return wait_for(err_, std::regex("DEBUG page call name=" + name + " outcome=" + outcome + "\\n"), from, *program_,
                    limit);
  }

  IsolatedHome home_;
  testing::TempDir output_;
  fs::path err_ = output_.path() / "stderr.txt";
  std::unique_ptr<Program> program_;
};

TEST_F(ModelsPage, MakeTheSecondActiveThenRemoveTheFirst) {
  testing::ScopedEnv level("SPDLOG_LEVEL", "debug");
  testing::ScopedEnv colour("NO_COLOR", "1");
  ASSERT_TRUE(testing::join_fresh_session_keyring());
  home_.write_settings({{"bridge_bind_address", nullptr}, {"bridge_auto_start", false}});
  fs::create_directories(home_.app_data() / "llama");
  fs::create_symlink(testing::standin_dir() / "llama-server", home_.app_data() / "llama" / "llama-server");
  const fs::path models = home_.app_data() / "models";
  fs::create_directories(models);
  testing::write_file(models / "first.gguf", model_bytes("First model"));
  testing::write_file(models / "second.gguf", model_bytes("Second model"));
  const auto port = llm::server::spawn::proc_table::pick_free_loopback_port();
  ASSERT_TRUE(port);

  program_ = std::make_unique<Program>(testing::standin_dir() / "quorva-desktop-test", output_.path() / "stdout.txt",
                                       err_, false, std::vector<std::string>{"--engine-port", std::to_string(*port)});
  ASSERT_TRUE(program_->started());
  auto at = call("get_locale", "ok", 0);
  ASSERT_TRUE(at) << read_file(err_);
  // The engine has loaded the first listed model on its own: the switch starts from a served model.
  ASSERT_TRUE(wait_for(err_, std::regex("engine prepare stage count=0 stage=ready"), 0, *program_, 60s))
      << read_file(err_);

  click(kModelsLink);
  at = call("list_models", "ok", *at);
  ASSERT_TRUE(at) << "the Models page did not load; stderr:\n" << read_file(err_);
  std::this_thread::sleep_for(500ms);
  keep_screenshot("models_page_listed.png");

  click(kMakeSecondActive);
  std::this_thread::sleep_for(700ms);
  keep_screenshot("models_page_loading.png");
  at = call("set_active_model", "ok", *at, 60s);
  ASSERT_TRUE(at) << read_file(err_);
  EXPECT_EQ(stored()["active_llm_model_id"], "second");
  keep_screenshot("models_page_second_active.png");

  click(kRemoveFirst);
  std::this_thread::sleep_for(500ms);
  keep_screenshot("models_page_remove_dialog.png");
  xdotool("key --delay 100 Tab Return");  // the dialog opens on Cancel; Remove is next
  at = call("remove_model", "ok", *at);
  ASSERT_TRUE(at) << read_file(err_);
  EXPECT_FALSE(fs::exists(models / "first.gguf"));
  EXPECT_TRUE(fs::exists(models / "second.gguf"));
  keep_screenshot("models_page_first_removed.png");

  const auto status = program_->stop(SIGTERM, 10s);
  ASSERT_TRUE(status) << "the program did not end on SIGTERM";
}

}  // namespace
}  // namespace quorva::shell
