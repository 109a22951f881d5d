// The Models page's settings drawer in the real window under Xvfb: the test build of the program with its
// engine on a free port and the stand-in llama-server in its home, one fixture model that the engine loads
// on its own. Driven like a user with xdotool: the drawer opened, the active model's context length changed
// and applied; the engine restarts it (starting, warming, ready), the sidecar holds the new length and the
// page says so. Then the Settings page's Generation and Director sections. Screenshots are kept in <build>/tests/artifacts/.
//
// The clicks aim at the page as laid out in the 1280x800 window.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "llm/server/sidecar.hpp"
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
using testing::read_file;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::Point;
using window_driver::xdotool;

constexpr Point kModelsLink{80, 118};
// The "Settings" link under the model's name, then the drawer's context length field and its Apply button.
constexpr Point kOpenSettings{303, 312};
constexpr Point kTokens{1000, 150};
constexpr Point kApply{1220, 150};
constexpr Point kCloseDrawer{1218, 36};
constexpr Point kSettingsLink{80, 728};
constexpr Point kPageTitle{295, 86};

std::string model_bytes() {
  testing::gguf::Writer w;
  w.kv("general.architecture", testing::gguf::str("llama"));
  w.kv("general.name", testing::gguf::str("Only model"));
  w.kv("llama.context_length", testing::gguf::u32(8192));
  w.kv("llama.block_count", testing::gguf::u32(32));
  w.kv("llama.attention.head_count", testing::gguf::u32(32));
  w.kv("llama.attention.head_count_kv", testing::gguf::u32(8));
  w.kv("llama.embedding_length", testing::gguf::u32(4096));
  w.kv("quorva.standin.load_ms", testing::gguf::u32(1500));
  return w.bytes();
}

class ModelSettingsDrawer : public ::testing::Test {
 protected:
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

TEST_F(ModelSettingsDrawer, ANewContextLengthRestartsTheActiveModelUntilReady) {
  testing::ScopedEnv level("SPDLOG_LEVEL", "debug");
  testing::ScopedEnv colour("NO_COLOR", "1");
  ASSERT_TRUE(testing::join_fresh_session_keyring());
  home_.write_settings({{"bridge_bind_address", nullptr}, {"bridge_auto_start", false}});
  fs::create_directories(home_.app_data() / "llama");
  fs::create_symlink(testing::standin_dir() / "llama-server", home_.app_data() / "llama" / "llama-server");
  const fs::path models = home_.app_data() / "models";
  fs::create_directories(models);
  const fs::path model = models / "only.gguf";
  testing::write_file(model, model_bytes());
  const auto port = llm::server::spawn::proc_table::pick_free_loopback_port();
  ASSERT_TRUE(port);

  program_ = std::make_unique<Program>(testing::standin_dir() / "quorva-desktop-test", output_.path() / "stdout.txt",
                                       err_, false, std::vector<std::string>{"--engine-port", std::to_string(*port)});
  ASSERT_TRUE(program_->started());
  auto at = call("get_locale", "ok", 0);
  ASSERT_TRUE(at) << read_file(err_);
  ASSERT_TRUE(wait_for(err_, std::regex("engine prepare stage count=0 stage=ready"), 0, *program_, 60s))
      << read_file(err_);

  click(kModelsLink);
  at = call("list_models", "ok", *at);
  ASSERT_TRUE(at) << "the Models page did not load; stderr:\n" << read_file(err_);
  std::this_thread::sleep_for(500ms);

  click(kOpenSettings);
  at = call("get_ctx_length", "ok", *at);
  ASSERT_TRUE(at) << "the drawer did not open; stderr:\n" << read_file(err_);
  ASSERT_TRUE(call("estimate_llm_vram", "ok", *at)) << read_file(err_);
  std::this_thread::sleep_for(500ms);
  keep_screenshot("model_settings_drawer_open.png");

  click(kTokens);
  xdotool("key --delay 50 ctrl+a");
  xdotool("type --delay 60 16384");
  click(kApply);
  std::this_thread::sleep_for(800ms);
  keep_screenshot("model_settings_drawer_restarting.png");
  at = call("set_ctx_length", "ok", *at, 60s);
  ASSERT_TRUE(at) << read_file(err_);
  ASSERT_TRUE(wait_for(err_, std::regex("set_ctx_length applied id_len=4 ctx=16384 is_active=true reload_required=true"),
                       0, *program_, 30s))
      << read_file(err_);
  const auto sidecar = llm::server::sidecar::read_sidecar(model);
  ASSERT_TRUE(sidecar && sidecar->runtime_overrides);
  EXPECT_EQ(sidecar->runtime_overrides->context_length, std::optional(16384u));
  std::this_thread::sleep_for(700ms);
  keep_screenshot("model_settings_drawer_ready.png");

  // Settings: the Generation and Director sections read the same records.
  click(kCloseDrawer);
  click(kSettingsLink);
  at = call("get_active_runtime", "ok", *at);
  ASSERT_TRUE(at) << read_file(err_);
  ASSERT_TRUE(call("director_status_snapshot", "ok", *at)) << read_file(err_);
  click(kPageTitle);
  xdotool("key --delay 100 End");
  std::this_thread::sleep_for(700ms);
  keep_screenshot("settings_generation_director.png");

  const auto status = program_->stop(SIGTERM, 30s);
  ASSERT_TRUE(status) << "the program did not end on SIGTERM";
}

}  // namespace
}  // namespace quorva::shell
