/*
 * Exercises restart twice: once with a callback in place of the real exec, and once with the
 * process really replaced. The first test fills the shared application state with a live child
 * process and lets the callback record what is already done when the exec step is reached. Since
 * that callback reports failure, restart comes back with a text that can be checked. The second
 * test runs in a death-test child, because a successful exec never returns to its caller.
 */
#include "shell/plugins/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>

#include "image/context.hpp"
#include "runtime/io_runtime.hpp"
#include "runtime/process.hpp"
#include "state/app_state.hpp"
#include "support/fake_secret_store.hpp"
#include "support/recording_shell_control.hpp"
#include "support/temp_home.hpp"

namespace quorva::shell::plugins::process {
namespace {

TEST(Restart, PausesTheDownloadsStopsTheServersFlushesTheLogThenExecsTheSameProgram) {
  testing::TempHome home;
  runtime::IoRuntime runtime(1);
  auto state = state::AppState::boot(std::make_shared<testing::FakeSecretStore>());
  auto child = boost::asio::co_spawn(runtime.executor(),
                                     runtime::process::spawn({.program = "/bin/sleep", .args = {"600"}}),
                                     boost::asio::use_future)
                   .get();
  ASSERT_TRUE(child);
  // The pid is copied out first, because the child object is moved into the shared slot on the
  // next line.
  const int pid = child->pid();
  *state->llama_server_child->lock_blocking() = std::move(*child);

  testing::RecordingShellControl control;
  std::string exec_path;
  std::vector<std::string> exec_args;
  bool child_gone = false;
  std::vector<std::string> steps_at_exec;
  bool queue_closed = false;
  const QuitDownloads downloads{.queue = state->download_queue, .runtime = &runtime};
  auto text = restart(downloads, state->llama_server_child, *state->image_context, control,
                      {"quorva-desktop", "--flag"}, [&](const char* path, char* const argv[]) {
                        // The quit's pause of the downloads ran first: the queue starts nothing more.
                        queue_closed = state->download_queue->lock_blocking()->closing;
                        exec_path = path;
                        for (int i = 0; argv[i] != nullptr; ++i) exec_args.emplace_back(argv[i]);
                        // Signal 0 only asks whether the pid exists. An exited child that nobody
                        // has waited for still counts as existing, so a failure here means it was
                        // also reaped.
                        child_gone = ::kill(pid, 0) != 0;
                        steps_at_exec = control.steps();
                        // Imitates a failed exec, so that restart returns and its error text can
                        // be compared below.
                        errno = ENOEXEC;
                        return -1;
                      });
  EXPECT_EQ(exec_path, "/proc/self/exe");
  EXPECT_EQ(exec_args, (std::vector<std::string>{"quorva-desktop", "--flag"}));
  EXPECT_TRUE(child_gone);
  EXPECT_TRUE(queue_closed);
  EXPECT_EQ(steps_at_exec, std::vector<std::string>{"flush_log"});
  EXPECT_EQ(control.exits(), 0);
  EXPECT_EQ(text, std::string("restart failed: ") + std::strerror(ENOEXEC));
}

TEST(Restart, ReplacesTheProcessImage) {
  // The threadsafe style runs the statement in a freshly started copy of the test program, not in
  // a bare fork that may inherit locks held by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The test program itself comes back, told to run no test, and ends with 0.
  auto self = own_command_line();
  ASSERT_FALSE(self.empty());
  // Exit code 0 can only come from the new image, which matches no test with its filter; a failed
  // exec falls through to code 7.
  EXPECT_EXIT(
      {
        testing::RecordingShellControl control;
        auto slot = std::make_shared<runtime::AsyncMutex<std::optional<runtime::process::Child>>>();
        image::ImageContext image;
        restart(QuitDownloads{}, slot, image, control, {self[0], "--gtest_filter=-*"});
        std::_Exit(7);  // only reached when the exec failed
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorva::shell::plugins::process
