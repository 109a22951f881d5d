#include "shell/quit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <thread>

#include "config/paths.hpp"
#include "runtime/io_runtime.hpp"
#include "runtime/process.hpp"
#include "state/app_state.hpp"
#include "support/fake_secret_store.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "support/recording_shell_control.hpp"
#include "support/temp_home.hpp"

namespace quorva::shell {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Signal 0 delivers nothing and only tests that the pid exists, so false means the child has ended
// and has also been waited for.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

class QuitTest : public ::testing::Test {
 protected:
  // The initializer for state_ runs at its place in the member order, after home_ and runtime_, so
  // the temporary home already exists when boot runs.
  QuitTest() : state_(state::AppState::boot(std::make_shared<testing::FakeSecretStore>())) {}

  // A real child standing in for llama-server, put into the slot as the engine would.
  int start_sleeping_child() {
    // The coroutine runs on the runtime's executor while the test thread blocks in get() until the
    // spawn has finished.
    auto child = asio::co_spawn(runtime_.executor(),
                                runtime::process::spawn({.program = "/bin/sleep", .args = {"600"}}),
                                asio::use_future)
                     .get();
    EXPECT_TRUE(child);
    // Read before the move below, which hands the child over to the slot.
    const int pid = child->pid();
    *state_->llama_server_child->lock_blocking() = std::move(*child);
    return pid;
  }

  // Must stay ahead of state_: members are built in this order and destroyed in reverse, so the
  // home and the runtime also outlive the state.
  testing::TempHome home_;
  runtime::IoRuntime runtime_{2};
  std::shared_ptr<state::AppState> state_;
  testing::RecordingAppHandle app_;
  testing::RecordingShellControl control_;
  testing::LogCapture logs_;
};

TEST_F(QuitTest, KillsAndReapsTheServerChildBeforeTheExitRequest) {
  const int pid = start_sleeping_child();
  ASSERT_TRUE(alive(pid));
  bool gone_at_exit = false;
  bool slot_empty_at_exit = false;
  // Runs inside the exit request, so the flags record what was true at that moment, not after the
  // sequence returned.
  control_.on_exit = [&](int) {
    gone_at_exit = !alive(pid);  // reaped, not merely killed: a zombie would still answer kill(pid, 0)
    // try_lock rather than a blocking lock: if the quit still held the slot here, the flag would
    // stay false and the test would fail instead of hanging.
    auto slot = state_->llama_server_child->try_lock();
    slot_empty_at_exit = slot && !(*slot)->has_value();
  };
  // Taken beforehand because the test checks a step of exactly one: an epoch of 4 must end as 5,
  // so a second teardown would fail as well.
  const auto epoch = state_->image_context->server.activation_epoch.load();
  run_quit_sequence({}, state_->llama_server_child, *state_->image_context, control_);
  EXPECT_EQ(control_.steps(), (std::vector<std::string>{"flush_log", "exit 0"}));
  // The state's own resident image server was torn down.
  EXPECT_EQ(state_->image_context->server.activation_epoch.load(), epoch + 1);
  EXPECT_TRUE(gone_at_exit);
  EXPECT_TRUE(slot_empty_at_exit);
  EXPECT_EQ(logs_.count("llama-server child killed during desktop shutdown"), 1u);
  EXPECT_FALSE(std::filesystem::exists(config::logs_dir() / "crash.log"));
}

TEST_F(QuitTest, WithoutAnyServerStillExitsWithZero) {
  run_quit_sequence({}, state_->llama_server_child, *state_->image_context, control_);
  EXPECT_EQ(control_.steps(), (std::vector<std::string>{"flush_log", "exit 0"}));
  EXPECT_FALSE(logs_.has("llama-server child killed during desktop shutdown"));
}

TEST_F(QuitTest, WaitsForATaskThatHoldsTheChildSlot) {
  // A task holds the slot (as one starting the server would) for a while; the quit waits for it.
  std::atomic<bool> released{false};
  std::promise<void> holding;
  // State comes in as parameters, not captures: a coroutine keeps its parameters in its frame,
  // while the lambda object is gone once this statement ends. The two references point at locals
  // of the test, which stays in scope because the quit waits for the slot.
  runtime_.spawn([](std::shared_ptr<state::AppState> s, std::atomic<bool>& done, std::promise<void>& held)
                     -> asio::awaitable<void> {
    auto guard = co_await s->llama_server_child->lock();
    held.set_value();
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    // Set while the guard is still held, so whoever locks the slot next sees true.
    done = true;
  }(state_, released, holding));
  // Without this wait the quit could take the slot before the task does, and released would still
  // be false at the exit.
  holding.get_future().wait();
  bool released_before_exit = false;
  control_.on_exit = [&](int) { released_before_exit = released.load(); };
  run_quit_sequence({}, state_->llama_server_child, *state_->image_context, control_);
  EXPECT_TRUE(released_before_exit);
}

TEST(CloseDecision, HidesOnlyTheMainWindowAndOnlyWithATrayToComeBackFrom) {
  // The label must match exactly: "Main" is treated like any other window and simply closes, even
  // with both flags set.
  struct Case {
    const char* label;
    bool minimize_to_tray;
    bool tray;
    CloseAction action;
  } cases[] = {
      {"main", true, true, CloseAction::hide},
      {"main", false, true, CloseAction::quit},
      {"main", true, false, CloseAction::quit},  // hidden without a tray would be unreachable
      {"main", false, false, CloseAction::quit},
      {"other", true, true, CloseAction::close},
      {"other", false, false, CloseAction::close},
      {"Main", true, true, CloseAction::close},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_close(c.label, c.minimize_to_tray, c.tray), c.action)
        << c.label << " " << c.minimize_to_tray << " " << c.tray;
  }
}

// The result is true when the close was dealt with here, by hiding or quitting, and false when the
// window should just close.
TEST_F(QuitTest, ClosingTheMainWindowHidesItOrStopsTheServersAndExits) {
  state_->minimize_to_tray->store(true);
  EXPECT_TRUE(on_close_requested("main", *state_, app_, control_));
  EXPECT_EQ(app_.hides(), 1);
  EXPECT_EQ(control_.exits(), 0);

  // Without a tray the close quits, and quitting always stops the servers.
  const int pid = start_sleeping_child();
  control_.tray = false;
  EXPECT_TRUE(on_close_requested("main", *state_, app_, control_));
  EXPECT_EQ(control_.steps(), (std::vector<std::string>{"flush_log", "exit 0"}));
  EXPECT_FALSE(alive(pid));

  // Another window closes as usual.
  EXPECT_FALSE(on_close_requested("settings", *state_, app_, control_));
  EXPECT_EQ(control_.exits(), 1);
}

TEST_F(QuitTest, TrayMenuItems) {
  on_tray_menu("tray:show", *state_, app_, control_);
  EXPECT_EQ(app_.shows(), 1);
  EXPECT_TRUE(app_.events().empty());

  on_tray_menu("tray:pair_another_device", *state_, app_, control_);
  EXPECT_EQ(app_.shows(), 2);
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].name, "tray:pair_another_device");
  EXPECT_EQ(app_.events()[0].payload, "null");

  on_tray_menu("tray:something_new", *state_, app_, control_);
  on_tray_menu("Quit", *state_, app_, control_);  // ids, never texts
  EXPECT_EQ(app_.shows(), 2);
  EXPECT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(control_.exits(), 0);
}

TEST_F(QuitTest, TrayQuitAsksThePageFirstWhenConfirmOnQuitIsOn) {
  const int pid = start_sleeping_child();
  state_->confirm_on_quit->store(true);
  on_tray_menu("tray:quit", *state_, app_, control_);
  // The window comes forward so the question is seen; the servers keep running.
  EXPECT_EQ(app_.shows(), 1);
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].name, "confirm:quit");
  EXPECT_EQ(app_.events()[0].payload, "null");
  EXPECT_EQ(control_.exits(), 0);
  EXPECT_TRUE(alive(pid));

  // The same menu item with the setting off goes straight to the quit, and the child left running
  // by the first click is stopped now.
  state_->confirm_on_quit->store(false);
  on_tray_menu("tray:quit", *state_, app_, control_);
  EXPECT_EQ(control_.steps(), (std::vector<std::string>{"flush_log", "exit 0"}));
  EXPECT_FALSE(alive(pid));
}

TEST_F(QuitTest, TrayQuitWhileThePageIsDownQuitsWithoutAsking) {
  const int pid = start_sleeping_child();
  state_->confirm_on_quit->store(true);
  // The page's process ended and its page is not back: nothing would answer the question.
  control_.page = false;
  on_tray_menu("tray:quit", *state_, app_, control_);
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(control_.steps(), (std::vector<std::string>{"flush_log", "exit 0"}));
  EXPECT_FALSE(alive(pid));
}

TEST(TrayIcon, OnlyTheReleaseOfASingleLeftClickShowsTheWindow) {
  struct Case {
    TrayIconClick click;
    int shows;
  } cases[] = {
      {{MouseButton::left, ButtonState::up, false}, 1},
      {{MouseButton::left, ButtonState::down, false}, 0},
      {{MouseButton::left, ButtonState::up, true}, 0},
      {{MouseButton::right, ButtonState::up, false}, 0},
      {{MouseButton::middle, ButtonState::up, false}, 0},
  };
  for (const auto& c : cases) {
    // A new handle for each row, so that shows() counts that click alone.
    testing::RecordingAppHandle app;
    on_tray_icon_click(c.click, app);
    EXPECT_EQ(app.shows(), c.shows);
  }
  testing::RecordingAppHandle app;
  on_second_start(app);
  EXPECT_EQ(app.shows(), 1);
}

TEST(ExitNow, EndsTheProcessWithTheCodeAtOnce) {
  // This style runs the test binary afresh for each death test instead of continuing in a bare
  // fork, which matters because earlier tests in this process have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_now(0), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit_now(3), ::testing::ExitedWithCode(3), "");
  // Exit handlers do not run: a handler that would print is skipped.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("atexit ran", stderr); });
        exit_now(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace quorva::shell
