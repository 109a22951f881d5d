// A queued download outlives the program: the test build of the program under Xvfb, its model hub at a
// loopback stand-in serving a paced file with ranges. A download paused in an earlier run is resumed from the
// Downloads page, then the program is ended mid-download: by SIGTERM (it quits like the tray's Quit and exits
// 0), by SIGKILL after a checkpoint, or the source cuts the body (the row pauses). The next start shows it
// paused with its count and total, and Resume asks for the rest from the count on disk; the finished file is
// the source's, byte for byte.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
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
using testing::read_file;
using window_driver::Point;
using window_driver::click;
using window_driver::keep_screenshot;

// The rail's Downloads link, and the first row's first button (Resume on a paused row).
constexpr Point kDownloadsLink{80, 198};
constexpr Point kFirstRowButton{300, 260};
// The same button when the row also says why it stopped, one line of text above the buttons. The page shows
// that line when the pause event arrives, which may come a moment after the log line the test waits for, so
// the point is where the button stands with and without it (its lower edge without, upper edge with).
constexpr Point kFirstRowButtonBelowAReason{300, 285};

constexpr std::size_t kSize = 32 << 20;
constexpr std::size_t kSaved = 1 << 20;
constexpr const char* kAsset = "/org/Model-GGUF/resolve/main/model.Q4_K_M.gguf";
constexpr const char* kId = "org-Model-GGUF-model.Q4_K_M.gguf";

struct Saved {
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
};

class DownloadsSurviveExit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::join_fresh_session_keyring());
    home_.write_settings({{"bridge_bind_address", nullptr}, {"bridge_auto_start", false}});
    fs::create_directories(home_.app_data() / "llama");
    fs::create_symlink(testing::standin_dir() / "llama-server", home_.app_data() / "llama" / "llama-server");
    const auto port = llm::server::spawn::proc_table::pick_free_loopback_port();
    ASSERT_TRUE(port);
    port_ = *port;
    // Paused in an earlier run at kSaved.
    fs::create_directories(models());
    testing::write_file(part(), body_.substr(0, kSaved));
    fs::create_directories(state_file().parent_path());
    testing::write_file(state_file(), nlohmann::json{{"version", 1},
                                                     {"paused", {{{"id", kId},
                                                                  {"model_ref", "org/Model-GGUF:model.Q4_K_M.gguf"},
                                                                  {"bytes_downloaded", kSaved},
                                                                  {"kind", "gguf"}}}}}
                                          .dump());
  }

  std::optional<std::size_t> call(const std::string& name, std::size_t from) {
    return wait_for(err_, std::regex("DEBUG page call name=" + name + " outcome=ok\\n"), from, *program_, 60s);
  }
  std::optional<std::size_t> logged(const std::string& pattern, std::size_t from) {
    return wait_for(err_, std::regex(pattern), from, *program_, 60s);
  }
  void start(std::vector<std::string> extra = {}) {
    err_ = output_.path() / ("stderr-" + std::to_string(++runs_) + ".txt");
    std::vector<std::string> args{"--engine-port", std::to_string(port_), "--hub-origin", hub_.base_url()};
    args.insert(args.end(), extra.begin(), extra.end());
    program_ = std::make_unique<Program>(testing::standin_dir() / "quorva-desktop-test", output_.path() / "stdout.txt",
                                         err_, false, std::move(args));
    ASSERT_TRUE(program_->started());
    ASSERT_TRUE(call("get_locale", 0)) << read_file(err_);
  }
  // Resume on the Downloads page's first row (opening the page first unless it is shown); returns where the
  // log stood after the command answered.
  std::size_t resume_first_row(bool open_page = true, Point button = kFirstRowButton) {
    std::size_t from = read_file(err_).size();
    if (open_page) {
      click(kDownloadsLink);
      const auto listed = call("list_install_queue", from);
      EXPECT_TRUE(listed) << read_file(err_);
      from = listed.value_or(from);
    }
    click(button);
    const auto at = call("resume_install", from);
    EXPECT_TRUE(at) << read_file(err_);
    return at.value_or(from);
  }
  // The state file's one entry once it satisfies `ok`.
  std::optional<Saved> saved_when(const std::function<bool(const Saved&)>& ok) {
    for (int i = 0; i < 1200; ++i) {
      if (fs::exists(state_file())) {
        const auto j = nlohmann::json::parse(read_file(state_file()), nullptr, false);
        if (j.is_object() && j["paused"].size() == 1) {
          const auto& e = j["paused"][0];
          Saved s{e["bytes_downloaded"].get<std::uint64_t>(), e.value("total_bytes", std::uint64_t{0})};
          if (ok(s)) return s;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // Starts the program again: the row is restored paused at `saved`; Resume asks for the rest from there
  // and the finished file is the source's.
  void restart_and_finish(const Saved& saved) {
    start();
    ASSERT_TRUE(logged("INFO restoring paused downloads", 0)) << read_file(err_);
    resume_first_row();
    keep_screenshot("downloads_survive_exit_resumed.png");
    for (int i = 0; i < 1200 && !fs::exists(target()); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(target())) << read_file(err_);
    EXPECT_EQ(hub_.storage_ranges().back(), "bytes=" + std::to_string(saved.bytes) + "-");
    EXPECT_EQ(downloads::testing::sha256_hex(read_file(target())), downloads::testing::sha256_hex(body_));
    const auto status = program_->stop(SIGTERM, 30s);
    ASSERT_TRUE(status) << "the program did not end on SIGTERM";
  }

  fs::path models() const { return home_.app_data() / "models"; }
  fs::path part() const { return models() / "model.Q4_K_M.gguf.part"; }
  fs::path target() const { return models() / "model.Q4_K_M.gguf"; }
  fs::path state_file() const { return home_.home() / ".config" / "Quorva" / "downloads-state.json"; }
  void serve(testing::FakeReleaseHost::Asset asset) { hub_.add_asset(kAsset, std::move(asset)); }
  testing::FakeReleaseHost::Asset paced() const { return {.body = body_, .drip = 10ms, .drip_bytes = 64 * 1024}; }

  testing::ScopedEnv level_{"SPDLOG_LEVEL", "debug"};
  testing::ScopedEnv colour_{"NO_COLOR", "1"};
  IsolatedHome home_;
  testing::TempDir output_;
  testing::FakeReleaseHost hub_;
  const std::string body_ = downloads::testing::pattern(kSize, 21);
  fs::path err_;
  int runs_ = 0;
  std::uint16_t port_ = 0;
  std::unique_ptr<Program> program_;
};

TEST_F(DownloadsSurviveExit, SigtermQuitsAtTheSyncedCountAndTheNextStartResumesFromIt) {
  serve(paced());
  start();
  resume_first_row();
  while (!(fs::exists(part()) && fs::file_size(part()) > kSaved + (2 << 20)) && program_->running())
    std::this_thread::sleep_for(20ms);
  const auto at_signal = read_file(err_).size();
  const auto status = program_->stop(SIGTERM, 30s);
  ASSERT_TRUE(status) << "the program did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(err_);
  EXPECT_NE(read_file(err_).find("INFO quitting on SIGTERM", at_signal), std::string::npos) << read_file(err_);
  // The quit paused it where the part file ends, with its total.
  const auto saved = saved_when([](const Saved& s) { return s.bytes > kSaved; });
  ASSERT_TRUE(saved) << read_file(state_file());
  EXPECT_LT(saved->bytes, kSize);
  EXPECT_EQ(saved->total, kSize);
  EXPECT_EQ(fs::file_size(part()), saved->bytes);
  restart_and_finish(*saved);
}

TEST_F(DownloadsSurviveExit, SigkillAfterACheckpointLosesOnlyWhatCameAfterIt) {
  serve(paced());
  start({"--download-checkpoint-ms", "300"});
  resume_first_row();
  // A checkpoint past the saved count is on disk; the kill comes without warning.
  ASSERT_TRUE(saved_when([](const Saved& s) { return s.bytes > kSaved + (1 << 20); })) << read_file(err_);
  ASSERT_TRUE(program_->stop(SIGKILL, 30s));
  const auto saved = saved_when([](const Saved&) { return true; });
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->total, kSize);
  // The part file holds at least what the checkpoint names.
  EXPECT_GE(fs::file_size(part()), saved->bytes);
  EXPECT_TRUE(read_file(part()).substr(0, saved->bytes) == body_.substr(0, saved->bytes));
  restart_and_finish(*saved);
}

TEST_F(DownloadsSurviveExit, ACutBodyPausesTheRowAndResumeFinishesIt) {
  auto cut = paced();
  cut.cut_after = 3 << 20;
  serve(cut);
  start();
  resume_first_row();
  ASSERT_TRUE(logged("WARN download queue: item paused after a failure .*class=connection_lost", 0)) << read_file(err_);
  const auto saved = saved_when([](const Saved& s) { return s.bytes > kSaved; });
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->total, kSize);
  EXPECT_EQ(fs::file_size(part()), saved->bytes);
  keep_screenshot("downloads_survive_exit_failure_paused.png");

  serve(paced());
  // The row reads paused and says the connection was lost: its first button is Resume again.
  resume_first_row(false, kFirstRowButtonBelowAReason);
  for (int i = 0; i < 1200 && !fs::exists(target()); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(target())) << read_file(err_);
  EXPECT_EQ(hub_.storage_ranges().back(), "bytes=" + std::to_string(saved->bytes) + "-");
  EXPECT_EQ(downloads::testing::sha256_hex(read_file(target())), downloads::testing::sha256_hex(body_));
  ASSERT_TRUE(program_->stop(SIGTERM, 30s));
}

}  // namespace
}  // namespace quorva::shell
