// The page's web process ended from outside (SIGKILL, as the kernel's out-of-memory killer does) in the real
// window under Xvfb: the window loads its page again at once, the page opens as at start and a click on the
// rail reaches its command; a pairing on screen is cancelled; a third end asks with a native message instead
// of reloading, and the tray's Quit quits then without waiting for the page's confirmation (which nothing
// could give). The message's Reload brings the page back and counts afresh; its Quit quits. With the page up,
// the tray's Quit and the title bar's Close ask in the page instead, and its Quit quits. Screenshots in
// <build>/tests/artifacts/.
//
// The program's limit is widened from a minute (--page-ends-window-ms): on a loaded machine two reloads of the
// page may take longer than that, and the test's third end must still count as within it. The minute itself
// is held by the unit test of the count (page_recovery_test.cpp).

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/paths.hpp"

namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_harness::Program;
using program_harness::Rail;
using program_harness::Window;
using program_harness::wait_for;
using testing::read_file;
using window_driver::Point;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::light_pixels_in;
using window_driver::visible_windows;

// Where the controls are in the 1280x800 window: Phones' Pair, Settings' "Confirm on quit" and its Save.
constexpr Point kPair{294, 467};
constexpr Point kConfirmOnQuit{273, 258};
constexpr Point kSaveGeneral{357, 393};
// The native message's buttons, where it stands over the window.
constexpr Point kMessageQuit{505, 446};
constexpr Point kMessageReload{774, 446};
// The title bar's Close, and the page's quit dialog: its buttons, and a box holding its text.
constexpr Point kTitleClose{1257, 18};
constexpr Point kDialogCancel{486, 438};
constexpr Point kDialogQuit{567, 438};
constexpr int kDialogText[4] = {440, 385, 770, 412};
// The Settings page's heading, which the dialog's backdrop dims.
constexpr int kPageHeading[4] = {239, 70, 350, 100};

// The processes under `root` named `name` (as the kernel keeps it, 15 characters at most): the web process
// runs inside its sandbox, a few levels below the program.
std::set<pid_t> descendants_named(pid_t root, const std::string& name) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> comm;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename().string();
    if (id.empty() || !std::all_of(id.begin(), id.end(), ::isdigit)) continue;
    // "<pid> (<comm>) <state> <ppid> ...": the name may hold spaces and parentheses; the last ')' ends it.
    const std::string stat = read_file(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const pid_t pid = std::stoi(id);
    if (close + 4 >= stat.size()) continue;
    parent[pid] = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
    // One that has ended and is not reaped yet is no longer there to end.
    const char state = stat[close + 2];
    if (state != 'Z' && state != 'X') comm[pid] = stat.substr(open + 1, close - open - 1);
  }
  std::set<pid_t> found;
  for (const auto& [pid, n] : comm) {
    if (n != name) continue;
    for (pid_t up = parent.count(pid) ? parent[pid] : 0; up > 1; up = parent.count(up) ? parent[up] : 0)
      if (up == root) {
        found.insert(pid);
        break;
      }
  }
  return found;
}

constexpr const char* kWebProcess = "WebKitWebProces";

class PageRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // A tray host on the test's session bus, before the program looks for one.
    watcher_ = std::make_unique<Program>(testing::standin_dir() / "fake_sni_watcher", watcher_out(),
                                         window_.output_dir() / "watcher.err", true);
    ASSERT_TRUE(watcher_->started());
    ASSERT_TRUE(wait_for(watcher_out(), std::regex("ready\n"), 0, *watcher_, 60s));
    ASSERT_TRUE(window_.start({"--page-ends-window-ms", "900000"}));
    const auto at = window_.call("get_locale");
    ASSERT_TRUE(at) << window_.log();
    ASSERT_TRUE(wait_for(watcher_out(), std::regex("menu [^\n]*\n"), 0, *watcher_)) << read_file(watcher_out());
  }

  fs::path watcher_out() const { return window_.output_dir() / "watcher.txt"; }

  // The program's web process now, once there is exactly one other than `before`.
  pid_t web_process(pid_t before = 0) {
    pid_t found = 0;
    testing::eventually(
        [&] {
          auto pids = descendants_named(window_.program().pid(), kWebProcess);
          pids.erase(before);
          found = pids.size() == 1 ? *pids.begin() : 0;
          return found != 0;
        },
        program_harness::kPatience, 50ms);
    return found;
  }

  // Kills the page's web process and waits for the program to say what follows ("reload" or "ask"); where
  // the log said so, so that only the calls of the page that comes next are waited for after it.
  std::size_t end_page(const std::string& next, pid_t& process) {
    const pid_t killed = web_process();
    EXPECT_NE(killed, 0) << "no web process under the program";
    const std::size_t from = window_.log().size();
    if (killed == 0) return from;
    EXPECT_EQ(::kill(killed, SIGKILL), 0);
    const auto said = window_.logged("ERROR web process ended reason=crashed next=" + next + "\n", from);
    EXPECT_TRUE(said) << window_.log();
    process = killed;
    return said.value_or(from);
  }

  // The page loaded again and made the calls of its start: the window flags, the locale, and what Home shows
  // (the engine, the models, the phone link, the downloads).
  std::size_t page_back(std::size_t from) {
    auto at = window_.logged("INFO the page is back after its process ended", from);
    EXPECT_TRUE(at) << window_.log();
    for (const char* call : {"set_general_settings", "get_locale", "engine_status", "list_models", "bridge_status",
                             "list_install_queue"})
      EXPECT_TRUE(window_.call(call, "ok", from)) << call << "\n" << window_.log();
    return at.value_or(from);
  }

  // Ends the page three times: the third asks. Answers where the log said so.
  std::size_t end_until_asked() {
    pid_t ended = 0;
    for (const char* next : {"reload", "reload"}) {
      const auto from = end_page(next, ended);
      page_back(from);
      if (::testing::Test::HasFailure()) return from;
    }
    const auto from = end_page("ask", ended);
    EXPECT_TRUE(testing::eventually([&] { return visible_windows(window_.program().pid()).size() == 2; }, 60s, 50ms))
        << "no message shown";
    return from;
  }

  // Turns "Confirm on quit" on from the Settings page; answers where the log said it was sent.
  std::optional<std::size_t> confirm_on_quit() {
    auto at = window_.open(Rail::settings, "get_vram_swap_mode", 0);
    if (!at) return at;
    click(kConfirmOnQuit);
    click(kSaveGeneral);
    return window_.logged(R"(DEBUG page call name=set_general_settings outcome=ok\n)", *at);
  }

  // Whether the page's quit dialog is up over Settings: its text is drawn and the page behind it is dimmed.
  static bool dialog_shown() {
    return light_pixels_in(kDialogText[0], kDialogText[1], kDialogText[2], kDialogText[3]) &&
           !light_pixels_in(kPageHeading[0], kPageHeading[1], kPageHeading[2], kPageHeading[3]);
  }

  Window window_{{.settings = nlohmann::json{{"bridge_bind_address", "127.0.0.1"}, {"bridge_auto_start", false}}}};
  std::unique_ptr<Program> watcher_;
};

TEST_F(PageRecovery, ThePageComesBackTwiceThenTheWindowAsksAndTheTrayQuitsWithoutThePage) {
  auto& program = window_.program();
  const auto main_windows = visible_windows(program.pid());
  ASSERT_EQ(main_windows.size(), 1u);

  // Confirm on quit, from the Settings page: the tray's Quit then waits for the page's answer.
  auto at = window_.open(Rail::settings, "get_vram_swap_mode", 0);
  ASSERT_TRUE(at) << window_.log();
  keep_screenshot("page_recovery_settings.png");
  click(kConfirmOnQuit);
  click(kSaveGeneral);
  at = window_.logged(R"(DEBUG page call name=set_general_settings outcome=ok\n)", *at);
  ASSERT_TRUE(at) << window_.log();

  // A pairing under way when the page goes.
  at = window_.open(Rail::phones, "list_revoked_peers", *at);
  ASSERT_TRUE(at) << window_.log();
  click(kPair);
  at = window_.call("generate_pairing_qr", "ok", *at);
  ASSERT_TRUE(at) << window_.log();
  keep_screenshot("page_recovery_pairing.png");

  pid_t first = 0;
  std::size_t from = end_page("reload", first);
  ASSERT_TRUE(window_.logged("INFO pairing cancelled: the page that showed it is gone", from)) << window_.log();
  at = page_back(from);
  keep_screenshot("page_recovery_back_once.png");
  // The window is the same one, its page answers the rail.
  EXPECT_EQ(visible_windows(program.pid()), main_windows);
  at = window_.open(Rail::downloads, "list_install_queue", window_.log().size());
  EXPECT_TRUE(at) << window_.log();

  pid_t second = 0;
  ASSERT_NE(web_process(first), 0);
  from = end_page("reload", second);
  EXPECT_NE(second, first);
  at = page_back(from);
  keep_screenshot("page_recovery_back_twice.png");
  at = window_.open(Rail::models, "list_models", window_.log().size());
  EXPECT_TRUE(at) << window_.log();
  // Nothing was under way this time: nothing to cancel.
  EXPECT_EQ(window_.log().find("pairing cancelled", from), std::string::npos);

  // The third end: the native message, and no new web process.
  pid_t third = 0;
  from = end_page("ask", third);
  ASSERT_TRUE(testing::eventually([&] { return visible_windows(program.pid()).size() == 2; }, 60s, 50ms))
      << "no message shown";
  keep_screenshot("page_recovery_asked.png");
  EXPECT_TRUE(descendants_named(program.pid(), kWebProcess).empty());
  EXPECT_EQ(window_.log().find("the page is back", from), std::string::npos);

  // The tray's Quit with confirm-on-quit on: no page to ask, so the program quits at once.
  from = window_.log().size();
  watcher_->write_line("click Quit");
  const auto status = program.wait_exit(60s);
  ASSERT_TRUE(status) << "the program did not quit:\n" << window_.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const std::string log = window_.log();
  EXPECT_NE(log.find("tray menu item activated id=tray:quit", from), std::string::npos) << log;
  EXPECT_EQ(log.find("confirm:quit", from), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(window_.home().logs() / "crash.log"));
}

TEST_F(PageRecovery, TheMessagesReloadStartsTheCountAfreshAndItsQuitQuits) {
  auto& program = window_.program();
  end_until_asked();
  ASSERT_FALSE(HasFailure());

  // Reload: the page is back and answers the rail; two more ends are reloaded again before the next question.
  std::size_t from = window_.log().size();
  click(kMessageReload);
  ASSERT_TRUE(window_.logged("INFO reloading the page: chosen when it stopped", from)) << window_.log();
  page_back(from);
  EXPECT_EQ(visible_windows(program.pid()).size(), 1u);
  keep_screenshot("page_recovery_reloaded_as_asked.png");
  EXPECT_TRUE(window_.open(Rail::downloads, "list_install_queue", window_.log().size())) << window_.log();
  end_until_asked();
  ASSERT_FALSE(HasFailure());

  // Quit: the quit sequence, exit status 0.
  from = window_.log().size();
  click(kMessageQuit);
  const auto status = program.wait_exit(60s);
  ASSERT_TRUE(status) << "the program did not quit:\n" << window_.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(window_.log().find("INFO quitting: chosen when the page stopped", from), std::string::npos) << window_.log();
  EXPECT_FALSE(fs::exists(window_.home().logs() / "crash.log"));
}

TEST_F(PageRecovery, WithThePageUpTheTraysQuitAndTheTitleBarsCloseAskInThePageAndItsQuitQuits) {
  auto& program = window_.program();
  auto at = confirm_on_quit();
  ASSERT_TRUE(at) << window_.log();
  ASSERT_TRUE(testing::eventually([] { return !dialog_shown(); }, 60s, 50ms));

  // The title bar's Close with minimize-to-tray off asks; Cancel takes the question away and the program runs on.
  click(kTitleClose);
  ASSERT_TRUE(testing::eventually(dialog_shown, 60s, 50ms)) << "no quit dialog after the title bar's Close";
  keep_screenshot("quit_dialog_from_close.png");
  click(kDialogCancel);
  ASSERT_TRUE(testing::eventually([] { return !dialog_shown(); }, 60s, 50ms)) << "Cancel left the dialog";
  EXPECT_TRUE(program.running());

  // The tray's Quit: the page asks the same, and its Quit runs the quit sequence.
  const std::size_t from = window_.log().size();
  watcher_->write_line("click Quit");
  ASSERT_TRUE(window_.logged("tray menu item activated id=tray:quit", from)) << window_.log();
  ASSERT_TRUE(testing::eventually(dialog_shown, 60s, 50ms)) << "no quit dialog after the tray's Quit";
  keep_screenshot("quit_dialog_from_tray.png");
  EXPECT_TRUE(program.running());
  click(kDialogQuit);
  const auto status = program.wait_exit(60s);
  ASSERT_TRUE(status) << "the program did not quit:\n" << window_.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(fs::exists(window_.home().logs() / "crash.log"));
}

}  // namespace
}  // namespace quorva::shell
