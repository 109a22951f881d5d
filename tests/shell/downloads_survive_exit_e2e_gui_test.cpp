// A queued download outlives the program: the test build of the program under Xvfb, its model hub at a
// loopback stand-in serving a paced file with ranges. A download paused in an earlier run is resumed from the
// Downloads page, then the program is ended mid-download: by SIGTERM (it quits like the tray's Quit and exits
// 0), by SIGKILL after a checkpoint, or the source cuts the body (the row pauses). The next start shows it
// paused with its count and total, and Resume asks for the rest from the count on disk; the finished file is
// the source's, byte for byte.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "downloads/download_fixture.hpp"
#include "shell/paused_download.hpp"
#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/release_host.hpp"

namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using paused_download::Saved;
using program_harness::Rail;
using program_harness::Window;
using window_driver::Point;
using window_driver::click;
using window_driver::keep_screenshot;

// The first row's first button (Resume on a paused row).
constexpr Point kFirstRowButton{300, 260};
// The same button when the row also says why it stopped, one line of text above the buttons. The page shows
// that line when the pause event arrives, which may come a moment after the log line the test waits for, so
// the point is where the button stands with and without it (its lower edge without, upper edge with).
constexpr Point kFirstRowButtonBelowAReason{300, 285};

constexpr std::size_t kSize = 32 << 20;
constexpr std::size_t kSaved = 1 << 20;
constexpr const char* kAsset = "/org/Model-GGUF/resolve/main/model.Q4_K_M.gguf";
constexpr const char* kId = "org-Model-GGUF-model.Q4_K_M.gguf";

class DownloadsSurviveExit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paused in an earlier run at kSaved.
    paused_download::leave(window_.home(), kId, "org/Model-GGUF:model.Q4_K_M.gguf", part(), body_.substr(0, kSaved));
  }

  std::optional<std::size_t> call(const std::string& name, std::size_t from) {
    return window_.call(name, "ok", from);
  }
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--hub-origin", hub_.base_url()};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(window_.start(std::move(args)));
    ASSERT_TRUE(call("get_locale", 0)) << window_.log();
  }
  // Resume on the Downloads page's first row (opening the page first unless it is shown); returns where the
  // log stood after the command answered.
  std::size_t resume_first_row(bool open_page = true, Point button = kFirstRowButton) {
    std::size_t from = window_.log().size();
    if (open_page) {
      const auto listed = window_.open(Rail::downloads, "list_install_queue", from);
      EXPECT_TRUE(listed) << window_.log();
      from = listed.value_or(from);
    }
    click(button);
    const auto at = call("resume_install", from);
    EXPECT_TRUE(at) << window_.log();
    return at.value_or(from);
  }
  // The state file's one entry once it satisfies `ok`.
  std::optional<Saved> saved_when(const std::function<bool(const Saved&)>& ok) {
    std::optional<Saved> found;
    testing::eventually(
        [&] {
          const auto s = paused_download::read_one(window_.home());
          if (s && ok(*s)) found = s;
          return found.has_value();
        },
        program_harness::kPatience, 50ms);
    return found;
  }
  bool finished() {
    return testing::eventually([&] { return fs::exists(target()); }, 120s, 100ms);
  }
  // Starts the program again: the row is restored paused at `saved`; Resume asks for the rest from there
  // and the finished file is the source's.
  void restart_and_finish(const Saved& saved) {
    start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(window_.logged("INFO restoring paused downloads", 0)) << window_.log();
    resume_first_row();
    keep_screenshot("downloads_survive_exit_resumed.png");
    ASSERT_TRUE(finished()) << window_.log();
    EXPECT_EQ(hub_.storage_ranges().back(), "bytes=" + std::to_string(saved.bytes) + "-");
    EXPECT_EQ(downloads::testing::sha256_hex(testing::read_file(target())), downloads::testing::sha256_hex(body_));
    const auto status = window_.stop(SIGTERM);
    ASSERT_TRUE(status) << "the program did not end on SIGTERM";
  }

  fs::path part() const { return window_.models_dir() / "model.Q4_K_M.gguf.part"; }
  fs::path target() const { return window_.models_dir() / "model.Q4_K_M.gguf"; }
  void serve(testing::FakeReleaseHost::Asset asset) { hub_.add_asset(kAsset, std::move(asset)); }
  testing::FakeReleaseHost::Asset paced() const { return {.body = body_, .drip = 10ms, .drip_bytes = 64 * 1024}; }

  testing::FakeReleaseHost hub_;
  Window window_;
  const std::string body_ = downloads::testing::pattern(kSize, 21);
};

TEST_F(DownloadsSurviveExit, SigtermQuitsAtTheSyncedCountAndTheNextStartResumesFromIt) {
  serve(paced());
  start();
  if (HasFatalFailure()) return;
  resume_first_row();
  ASSERT_TRUE(testing::eventually(
      [&] { return !window_.running() || (fs::exists(part()) && fs::file_size(part()) > kSaved + (2 << 20)); },
      120s, 20ms))
      << window_.log();
  const auto at_signal = window_.log().size();
  const auto status = window_.stop(SIGTERM);
  ASSERT_TRUE(status) << "the program did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << window_.log();
  EXPECT_NE(window_.log().find("INFO quitting on SIGTERM", at_signal), std::string::npos) << window_.log();
  // The quit paused it where the part file ends, with its total.
  const auto saved = saved_when([](const Saved& s) { return s.bytes > kSaved; });
  ASSERT_TRUE(saved) << testing::read_file(paused_download::state_file(window_.home()));
  EXPECT_LT(saved->bytes, kSize);
  EXPECT_EQ(saved->total, kSize);
  EXPECT_EQ(fs::file_size(part()), saved->bytes);
  restart_and_finish(*saved);
}

TEST_F(DownloadsSurviveExit, SigkillAfterACheckpointLosesOnlyWhatCameAfterIt) {
  serve(paced());
  start({"--download-checkpoint-ms", "300"});
  if (HasFatalFailure()) return;
  resume_first_row();
  // A checkpoint past the saved count is on disk; the kill comes without warning.
  ASSERT_TRUE(saved_when([](const Saved& s) { return s.bytes > kSaved + (1 << 20); })) << window_.log();
  ASSERT_TRUE(window_.stop(SIGKILL));
  const auto saved = saved_when([](const Saved&) { return true; });
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->total, kSize);
  // The part file holds at least what the checkpoint names.
  EXPECT_GE(fs::file_size(part()), saved->bytes);
  EXPECT_TRUE(testing::read_file(part()).substr(0, saved->bytes) == body_.substr(0, saved->bytes));
  restart_and_finish(*saved);
}

TEST_F(DownloadsSurviveExit, ACutBodyPausesTheRowAndResumeFinishesIt) {
  auto cut = paced();
  cut.cut_after = 3 << 20;
  serve(cut);
  start();
  if (HasFatalFailure()) return;
  resume_first_row();
  ASSERT_TRUE(window_.logged("WARN download queue: item paused after a failure .*class=connection_lost", 0))
      << window_.log();
  const auto saved = saved_when([](const Saved& s) { return s.bytes > kSaved; });
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->total, kSize);
  EXPECT_EQ(fs::file_size(part()), saved->bytes);
  keep_screenshot("downloads_survive_exit_failure_paused.png");

  serve(paced());
  // The row reads paused and says the connection was lost: its first button is Resume again.
  resume_first_row(false, kFirstRowButtonBelowAReason);
  ASSERT_TRUE(finished()) << window_.log();
  EXPECT_EQ(hub_.storage_ranges().back(), "bytes=" + std::to_string(saved->bytes) + "-");
  EXPECT_EQ(downloads::testing::sha256_hex(testing::read_file(target())), downloads::testing::sha256_hex(body_));
  ASSERT_TRUE(window_.stop(SIGTERM));
}

TEST_F(DownloadsSurviveExit, ARateLimitPausesTheRowKeepingItsBytesAndSaysWhenToTryAgain) {
  serve(paced());
  hub_.set_answer(kAsset, 429, R"({"error":"Too many requests"})", {{"Retry-After", "120"}});
  start();
  if (HasFatalFailure()) return;
  resume_first_row();
  ASSERT_TRUE(window_.logged("WARN download queue: item paused after a failure .*class=rate_limited", 0))
      << window_.log();
  // Nothing that had arrived is lost, and the row is still there to resume.
  const auto saved = saved_when([](const Saved& s) { return s.bytes == kSaved; });
  ASSERT_TRUE(saved);
  EXPECT_EQ(fs::file_size(part()), kSaved);
  // The row says the server limited the rate and when to try again (the page's sentence for the class).
  keep_screenshot("downloads_survive_exit_rate_limited.png");
  ASSERT_TRUE(window_.stop(SIGTERM));
}

}  // namespace
}  // namespace quorva::shell
