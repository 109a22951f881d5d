#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "coro_util.hpp"
#include "runtime/io_runtime.hpp"
#include "runtime/process.hpp"
#include "support/paths.hpp"
#include "support/temp_home.hpp"

namespace asio = boost::asio;
namespace process = quorva::runtime::process;
using namespace std::chrono_literals;
using quorva::testing::run_coro;
using quorva::testing::sleep_for;

namespace {

const std::string kProbe = (quorva::testing::standin_dir() / "child_probe").string();

process::Command probe(std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = kProbe;
  cmd.args = std::move(args);
  return cmd;
}

process::RunOutput run_ok(process::Command cmd, std::chrono::milliseconds timeout = 20s) {
  auto out = run_coro(process::run(std::move(cmd), timeout));
  if (!out) {
    ADD_FAILURE() << "spawn failed: " << out.error().text();
    return process::RunOutput{process::ExitStatus(-1)};
  }
  return *out;
}

process::Child spawn_ok(asio::io_context& ctx, process::Command cmd) {
  auto fut = asio::co_spawn(ctx, process::spawn(std::move(cmd)), asio::use_future);
  ctx.run();
  ctx.restart();
  auto child = fut.get();
  if (!child) throw std::runtime_error(child.error().text());
  return std::move(*child);
}

// Waits (up to 10 s) for `pid`, which must be our child, and returns its wait status; -1 on time-out.
int reap_within(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -2;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

}  // namespace

TEST(Process, CapturesBothOutputsAndTheExitCode) {
  auto r = run_ok(probe({"out", "hello", "err", "oops", "out", "again", "exit", "3"}));
  EXPECT_EQ(r.stdout_text, "hello\nagain\n");
  EXPECT_EQ(r.stderr_text, "oops\n");
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.status.exited());
  EXPECT_EQ(r.status.code(), 3);
  EXPECT_EQ(r.status.describe(), "exit code 3");
}

TEST(Process, ExitStatusTellsASignalDeathFromAnExitCode) {
  struct Case {
    std::vector<std::string> args;
    bool exited;
    int code_or_signal;
  };
  const std::vector<Case> cases = {
      {{"exit", "0"}, true, 0},
      {{"exit", "9"}, true, 9},
      {{"signal", "9"}, false, SIGKILL},
      {{"signal", "15"}, false, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = run_ok(probe(c.args));
    EXPECT_EQ(r.status.exited(), c.exited);
    EXPECT_EQ(r.status.signaled(), !c.exited);
    EXPECT_EQ(c.exited ? r.status.code() : r.status.signal(), c.code_or_signal);
  }
  EXPECT_EQ(run_ok(probe({"signal", "9"})).status.describe(), "killed by signal 9 (SIGKILL)");
}

TEST(Process, ArgumentsReachTheChildVerbatimWithoutAShell) {
  const std::vector<std::string> args = {"two words", "it's \"quoted\"", "$(touch /tmp/x)", "; exit 1", "*",
                                         ""};
  std::vector<std::string> with_op = {"args"};
  with_op.insert(with_op.end(), args.begin(), args.end());
  auto r = run_ok(probe(with_op));
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(r.stdout_text, expected);
  EXPECT_TRUE(r.status.success());
}

TEST(Process, EnvironmentChangesAndWorkingDirectory) {
  quorva::testing::ScopedEnv inherited("QUORVA_RT_INHERITED", "kept");
  quorva::testing::ScopedEnv removed("QUORVA_RT_REMOVED", "there");
  quorva::testing::ScopedEnv overridden("QUORVA_RT_OVERRIDDEN", "old");
  quorva::testing::TempDir dir;
  auto cmd = probe({"env", "QUORVA_RT_INHERITED", "env", "QUORVA_RT_REMOVED", "env", "QUORVA_RT_OVERRIDDEN",
                    "env", "QUORVA_RT_ADDED", "cwd"});
  cmd.env = {
      {"QUORVA_RT_ADDED", "new"}, {"QUORVA_RT_REMOVED", std::nullopt}, {"QUORVA_RT_OVERRIDDEN", "new"}};
  cmd.cwd = dir.path();
  auto r = run_ok(std::move(cmd));
  EXPECT_EQ(r.stdout_text,
            "QUORVA_RT_INHERITED=kept\nQUORVA_RT_REMOVED unset\nQUORVA_RT_OVERRIDDEN=new\n"
            "QUORVA_RT_ADDED=new\n" +
                std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, OnlyTheStandardDescriptorsReachTheChild) {
  // Opened the careless way, as a library on another thread might.
  int leaky = ::open("/dev/null", O_RDONLY);
  int leaky_pipe[2];
  ASSERT_EQ(::pipe(leaky_pipe), 0);
  auto r = run_ok(probe({"fds"}));
  EXPECT_EQ(r.stdout_text, "0 1 2\n");
  ::close(leaky);
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);
}

TEST(Process, StartFailuresAreErrorValues) {
  quorva::testing::TempDir dir;
  const auto plain = dir.path() / "plain.txt";
  quorva::testing::write_file(plain, "not a program");
  const auto garbage = dir.path() / "garbage";
  quorva::testing::write_file(garbage, std::string("\x01\x02\x03\x04 not an executable format"));
  ::chmod(garbage.c_str(), 0755);
  const auto bad_interpreter = dir.path() / "script";
  quorva::testing::write_file(bad_interpreter, "#!/nonexistent/interpreter\n");
  ::chmod(bad_interpreter.c_str(), 0755);
  // Bare names are looked up in a PATH of the test's own: the caller's may hold a folder this user may not
  // search, which turns "missing" into "not executable".
  const auto bin = dir.path() / "bin";
  quorva::testing::write_file(bin / "quorva-fails", "#!/bin/sh\nexit 1\n");
  ::chmod((bin / "quorva-fails").c_str(), 0755);
  quorva::testing::ScopedEnv path("PATH", (dir.path() / "empty").string() + ":" + bin.string());

  struct Case {
    std::string program;
    process::SpawnError::Kind kind;
    int os_errno;  // 0: not checked
  };
  const std::vector<Case> cases = {
      {(dir.path() / "missing").string(), process::SpawnError::Kind::not_found, ENOENT},
      {"quorva-no-such-program-anywhere", process::SpawnError::Kind::not_found, ENOENT},
      {dir.path().string(), process::SpawnError::Kind::not_executable, 0},
      {plain.string(), process::SpawnError::Kind::not_executable, 0},
      {garbage.string(), process::SpawnError::Kind::exec_failed, ENOEXEC},
      {bad_interpreter.string(), process::SpawnError::Kind::exec_failed, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    process::Command cmd;
    cmd.program = c.program;
    auto r = run_coro(process::spawn(std::move(cmd)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
    if (c.os_errno != 0) {
      EXPECT_EQ(r.error().os_errno, c.os_errno) << r.error().text();
    }
  }

  // A bare name is looked up in PATH.
  process::Command in_path;
  in_path.program = "quorva-fails";
  EXPECT_EQ(run_ok(std::move(in_path)).status.code(), 1);
}

TEST(Process, LinesEndAtNewlinesCarriageReturnsAndEndOfFile) {
  std::vector<std::string> out_lines, err_lines;
  std::string chunks;
  {
    auto cmd = probe({"raw", R"(a\nb\r\nc\rd\n\ne)", "err", "warn"});
    cmd.stdout_output = process::Output::lines([&](std::string_view l) { out_lines.emplace_back(l); });
    cmd.stderr_output = process::Output::lines([&](std::string_view l) { err_lines.emplace_back(l); });
    auto r = run_ok(std::move(cmd));
    EXPECT_TRUE(r.status.success());
  }
  EXPECT_EQ(out_lines, (std::vector<std::string>{"a", "b", "c", "d", "", "e"}));
  EXPECT_EQ(err_lines, (std::vector<std::string>{"warn"}));

  auto cmd = probe({"raw", R"(x\r\ny)"});
  cmd.stdout_output = process::Output::chunks([&](std::string_view c) { chunks.append(c); });
  run_ok(std::move(cmd));
  EXPECT_EQ(chunks, "x\r\ny");
}

TEST(Process, AFloodOfOutputIsDrainedAndCollectionIsCapped) {
  auto cmd = probe({"flood", std::to_string(3 * 1024 * 1024), "err", "done"});
  cmd.stdout_output = process::Output::collect(1000);
  auto r = run_ok(std::move(cmd), 20s);
  EXPECT_FALSE(r.timed_out);  // a stalled drain would leave the child blocked on a full pipe
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.stdout_text, std::string(1000, 'x'));
  EXPECT_EQ(r.stderr_text, "done\n");
}

TEST(Process, TimeOutKillsThenReaps) {
  const auto start = std::chrono::steady_clock::now();
  asio::io_context ctx;
  auto child = spawn_ok(ctx, probe({"out", "started", "sleep", "20000"}));
  auto fut = asio::co_spawn(ctx, child.wait_for(150ms), asio::use_future);
  ctx.run();
  auto done = fut.get();
  EXPECT_TRUE(done.timed_out);
  EXPECT_TRUE(done.status.signaled());
  EXPECT_EQ(done.status.signal(), SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Reaped already: no zombie left for anyone else to collect.
  const pid_t r = ::waitpid(child.pid(), nullptr, WNOHANG);
  const int err = errno;
  EXPECT_EQ(r, -1);
  EXPECT_EQ(err, ECHILD);
}

TEST(Process, CancelledWaitLeavesTheChildRunning) {
  run_coro([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto cmd = probe({"sleep", "20000"});  // g++ 12 mishandles a braced list inside a co_await expression
    auto child = co_await process::spawn(std::move(cmd));
    CO_ASSERT_TRUE(child.has_value());
    auto raced = co_await (child->wait() || sleep_for(50ms));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_FALSE(child->try_wait().has_value());
    auto status = co_await child->kill_and_wait();
    EXPECT_EQ(status.signal(), SIGKILL);
    EXPECT_FALSE(child->signal(SIGTERM));  // reaped: nothing to signal
  }());
}

TEST(Process, DestroyingTheChildKillsAndReapsIt) {
  asio::io_context ctx;
  pid_t pid = 0;
  {
    auto child = spawn_ok(ctx, probe({"sleep", "20000"}));
    pid = child.pid();
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  const int r = ::kill(pid, 0);
  const int err = errno;
  EXPECT_EQ(r, -1);
  EXPECT_EQ(err, ESRCH);  // not even a zombie
}

TEST(Process, OwnProcessGroupTakesGrandchildrenDown) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphaned grandchildren come to us, so we can reap them
  std::vector<std::string> lines;
  run_coro([&]() -> asio::awaitable<void> {
    auto cmd = probe({"pgid", "fork-sleep", "20000", "sleep", "20000"});
    cmd.own_process_group = true;
    cmd.stdout_output = process::Output::lines([&](std::string_view l) { lines.emplace_back(l); });
    auto child = co_await process::spawn(std::move(cmd));
    CO_ASSERT_TRUE(child.has_value());
    for (int i = 0; i < 500 && lines.size() < 2; ++i) co_await sleep_for(10ms);
    auto status = co_await child->kill_and_wait();
    EXPECT_EQ(status.signal(), SIGKILL);
  }());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "own");
  const pid_t grandchild = std::stoi(lines[1].substr(lines[1].find(' ') + 1));
  const int status = reap_within(grandchild);
  ASSERT_GE(status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_EQ(run_ok(probe({"pgid"})).stdout_text, "same\n");
}

TEST(Process, ChildDiesWhenTheProcessThatSpawnedItDies) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The probe starts /bin/sleep through the launcher, prints its pid and exits without any clean-up.
  auto r = run_ok(probe({"spawn-orphan"}));
  ASSERT_TRUE(r.status.success()) << r.stdout_text;
  ASSERT_TRUE(r.stdout_text.starts_with("pid ")) << r.stdout_text;
  const pid_t orphan = std::stoi(r.stdout_text.substr(4));
  const int status = reap_within(orphan);
  ASSERT_GE(status, 0) << "the orphan still runs";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(Process, ChildOutlivesTheShortLivedThreadThatStartedIt) {
  asio::io_context ctx;
  std::optional<process::Child> child;
  std::thread([&] { child.emplace(spawn_ok(ctx, probe({"sleep", "20000"}))); }).join();
  ASSERT_TRUE(child.has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(child->try_wait().has_value());  // the thread's end did not take the child along
  auto status = child->kill_and_wait_blocking();
  EXPECT_EQ(status.signal(), SIGKILL);
}

// A child that has ended and a limit that has run out: both ends of the wait are ready at once, and on a run
// time of several threads they end on two threads together. The race between them used to crash the process
// (SIGSEGV) within a few hundred waits.
TEST(Process, AWaitWhoseChildEndsAsItsLimitRunsOutOnSeveralThreads) {
  quorva::runtime::IoRuntime rt(4);
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    auto cmd = probe({"exit", "3"});
    tasks.push_back(asio::co_spawn(rt.executor(), [cmd = std::move(cmd)]() mutable -> asio::awaitable<void> {
      auto child = co_await process::spawn(std::move(cmd));
      CO_ASSERT_TRUE(child.has_value());
      (void)co_await child->wait();
      for (int i = 0; i < 6000; ++i) {
        const auto done = co_await child->wait_for(0ms);
        CO_ASSERT_TRUE(done.status.code() == 3);
      }
    }, asio::use_future));
  }
  for (auto& task : tasks) task.get();
}
