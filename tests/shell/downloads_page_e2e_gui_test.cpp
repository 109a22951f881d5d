// The Downloads page in the real window under Xvfb: the test build of the program with the model hub at a
// loopback stand-in whose file addresses redirect to a download host serving ranges. A download paused in an
// earlier run ("downloads-state.json" and its part file in the home) shows as a paused row; Resume starts it
// again with a range request and its bar moves; Pause stops it; after a restart of the program the row is
// paused at its new count; Resume runs it to the end. Driven like a user with xdotool; screenshots are kept
// in <build>/tests/artifacts/.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "downloads/download_fixture.hpp"
#include "llm/server/spawn/proc_table.hpp"
#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/keyring_session.hpp"
#include "support/paths.hpp"
#include "support/release_host.hpp"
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
using testing::read_file;

// Where the page's controls are in the 1280x800 window: the rail's Downloads link, and the first row's
// first button (Resume on a paused row, Pause on a running one).
constexpr Point kDownloadsLink{80, 198};
constexpr Point kFirstRowButton{300, 260};

constexpr std::size_t kSize = 24 << 20;
constexpr std::size_t kSaved = 1 << 20;

class DownloadsPage : public ::testing::Test {
 protected:
  std::optional<std::size_t> call(const std::string& name, const std::string& outcome, std::size_t from,
                                  std::chrono::seconds limit = 30s) {
    return wait_for(err_, std::regex("DEBUG page call name=" + name + " outcome=" + outcome + "\\n"), from, *program_,
                    limit);
  }
  void start() {
    err_ = output_.path() / ("stderr-" + std::to_string(++runs_) + ".txt");
    program_ = std::make_unique<Program>(
        testing::standin_dir() / "quorva-desktop-test", output_.path() / "stdout.txt", err_, false,
        std::vector<std::string>{"--engine-port", std::to_string(port_), "--hub-origin", hub_.base_url()});
    ASSERT_TRUE(program_->started());
    ASSERT_TRUE(call("get_locale", "ok", 0)) << read_file(err_);
  }
  fs::path models() const { return home_.app_data() / "models"; }
  fs::path state_file() const { return home_.home() / ".config" / "Quorva" / "downloads-state.json"; }

  IsolatedHome home_;
  testing::TempDir output_;
  testing::FakeReleaseHost hub_;
  fs::path err_;
  int runs_ = 0;
  std::uint16_t port_ = 0;
  std::unique_ptr<Program> program_;
};

TEST_F(DownloadsPage, ARestoredDownloadResumesPausesSurvivesARestartAndCompletes) {
  testing::ScopedEnv level("SPDLOG_LEVEL", "debug");
  testing::ScopedEnv colour("NO_COLOR", "1");
  ASSERT_TRUE(testing::join_fresh_session_keyring());
  home_.write_settings({{"bridge_bind_address", nullptr}, {"bridge_auto_start", false}});
  // The engine finds the stand-in llama-server installed in this home and installs nothing.
  fs::create_directories(home_.app_data() / "llama");
  fs::create_symlink(testing::standin_dir() / "llama-server", home_.app_data() / "llama" / "llama-server");
  const auto port = llm::server::spawn::proc_table::pick_free_loopback_port();
  ASSERT_TRUE(port);
  port_ = *port;

  const std::string body = downloads::testing::pattern(kSize, 9);
  hub_.add_asset("/org/Model-GGUF/resolve/main/model.Q4_K_M.gguf",
                 {.body = body, .drip = 10ms, .drip_bytes = 64 * 1024});
  fs::create_directories(models());
  testing::write_file(models() / "model.Q4_K_M.gguf.part", body.substr(0, kSaved));
  fs::create_directories(state_file().parent_path());
  testing::write_file(state_file(), nlohmann::json{{"version", 1},
                                                   {"paused", {{{"id", "org-Model-GGUF-model.Q4_K_M.gguf"},
                                                                {"model_ref", "org/Model-GGUF:model.Q4_K_M.gguf"},
                                                                {"bytes_downloaded", kSaved},
                                                                {"kind", "gguf"}}}}}
                                        .dump());

  start();
  click(kDownloadsLink);
  auto at = call("list_install_queue", "ok", 0);
  ASSERT_TRUE(at) << read_file(err_);
  keep_screenshot("downloads_page_restored.png");

  click(kFirstRowButton);  // Resume
  at = call("resume_install", "ok", *at);
  ASSERT_TRUE(at) << read_file(err_);
  std::this_thread::sleep_for(1500ms);
  keep_screenshot("downloads_page_running.png");
  ASSERT_FALSE(hub_.storage_ranges().empty());
  EXPECT_EQ(hub_.storage_ranges().back(), "bytes=" + std::to_string(kSaved) + "-");

  click(kFirstRowButton);  // Pause
  at = call("pause_install", "ok", *at);
  ASSERT_TRUE(at) << read_file(err_);
  // The stopped run writes its synced count.
  std::uint64_t paused_at = 0;
  for (int i = 0; i < 200 && paused_at <= kSaved; ++i) {
    std::this_thread::sleep_for(50ms);
    if (!fs::exists(state_file())) continue;
    const auto saved = nlohmann::json::parse(read_file(state_file()), nullptr, false);
    if (saved.is_object() && saved["paused"].size() == 1) paused_at = saved["paused"][0]["bytes_downloaded"];
  }
  ASSERT_GT(paused_at, kSaved);
  ASSERT_LT(paused_at, kSize);
  keep_screenshot("downloads_page_paused.png");
  ASSERT_TRUE(program_->stop(SIGTERM, 10s)) << "the program did not end on SIGTERM";

  start();
  click(kDownloadsLink);
  at = call("list_install_queue", "ok", 0);
  ASSERT_TRUE(at) << read_file(err_);
  keep_screenshot("downloads_page_restored_after_restart.png");
  click(kFirstRowButton);  // Resume
  at = call("resume_install", "ok", *at);
  ASSERT_TRUE(at) << read_file(err_);
  for (int i = 0; i < 600 && !fs::exists(models() / "model.Q4_K_M.gguf"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(models() / "model.Q4_K_M.gguf")) << read_file(err_);
  EXPECT_EQ(hub_.storage_ranges().back(), "bytes=" + std::to_string(paused_at) + "-");
  EXPECT_TRUE(read_file(models() / "model.Q4_K_M.gguf") == body);
  // The finalisation runs its test of the file (bytes that are no model: the row reads "Installed" with the
  // failed test run's warning).
  for (int i = 0; i < 600 && read_file(err_).find("smoke test failed; keeping file regardless") == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(read_file(err_).find("smoke test failed; keeping file regardless"), std::string::npos) << read_file(err_);
  std::this_thread::sleep_for(1s);
  keep_screenshot("downloads_page_done.png");
  EXPECT_FALSE(fs::exists(state_file()));
  ASSERT_TRUE(program_->stop(SIGTERM, 10s)) << "the program did not end on SIGTERM";
}

}  // namespace
}  // namespace quorva::shell
