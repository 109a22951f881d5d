#pragma once
// The one child-process launcher. Every child of the application is started here.
//
//   process::Command cmd{.program = server_path, .args = {"--port", "11435"}};
//   cmd.stderr_output = process::Output::lines([](std::string_view line) { ... });
//   auto child = co_await process::spawn(std::move(cmd));      // std::expected<Child, SpawnError>
//   auto done = co_await child->wait_for(std::chrono::seconds(30));   // kills and reaps on time-out
//
// Guarantees:
// - argv only, never a shell. A program without '/' is looked up in PATH; the file must exist and be
//   executable, else spawn() answers SpawnError (not_found / not_executable) without starting anything. A
//   failed exec is reported as SpawnError::exec_failed with the child's errno (the child _exit(127)s).
// - The child gets no descriptor but 0, 1 and 2: everything we open is O_CLOEXEC, and the child marks every
//   other inherited descriptor close-on-exec too. Standard input is /dev/null.
// - PR_SET_PDEATHSIG(SIGKILL): the child dies with us, even when we crash. The kernel ties this signal to the
//   thread that forked, so every fork happens on one dedicated spawner thread that lives as long as the
//   process.
// - Signal mask and dispositions are reset to the defaults in the child (SIGPIPE ignored here is not ignored
//   there).
// - Child is a guard: destroying it while the process runs kills it (its group, with own_process_group) and
//   reaps it. A time-out kill is always followed by a wait.
// - Exit status comes from the pidfd (pidfd_open) and waitpid, as the native wait status, so a SIGKILL death
//   is told apart from `exit 9`.
//
// Output pipes are drained on the spawning coroutine's executor whether or not anyone waits, so a chatty
// child never blocks on a full pipe. Callbacks run on that executor, one at a time, and never after the Child
// is destroyed: the destructor waits for a callback in progress, so a callback must not destroy its Child,
// and nobody may destroy the Child while holding a lock that a callback takes.
//
// Implemented on raw fork/exec rather than Boost.Process v2, whose launcher forks on the calling thread.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorva::runtime::process {

// What happens to one output stream of the child.
struct Output {
  enum class Mode { discard, inherit, collect, lines, chunks };

  Mode mode = Mode::discard;
  std::size_t limit = 0;                           // collect: bytes kept; the rest is read and dropped
  std::function<void(std::string_view)> callback;  // lines / chunks

  static constexpr std::size_t kDefaultCollectLimit = 4 * 1024 * 1024;
  // Longest line handed to a lines callback; a longer run without a line end arrives in pieces this long.
  static constexpr std::size_t kMaxLine = 64 * 1024;

  // To /dev/null.
  static Output discard() { return {}; }
  // Shares our own descriptor.
  static Output inherit() { return {Mode::inherit, 0, {}}; }
  // Kept in memory; read it with Child::collected_stdout / collected_stderr after wait().
  static Output collect(std::size_t limit = kDefaultCollectLimit) { return {Mode::collect, limit, {}}; }
  // One call per line, without its end. "\n", "\r\n" and a lone "\r" (progress bars) all end a line; a last
  // line without an end is delivered at end of file.
  static Output lines(std::function<void(std::string_view)> on_line) {
    return {Mode::lines, 0, std::move(on_line)};
  }
  // Raw bytes as they arrive.
  static Output chunks(std::function<void(std::string_view)> on_chunk) {
    return {Mode::chunks, 0, std::move(on_chunk)};
  }
};

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is `program` as given
  // Changes to our environment for the child: a value sets the variable, std::nullopt removes it. Everything
  // else is inherited.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::filesystem::path> cwd;
  // Start the child as the leader of a new process group; signals and the guard's kill then reach the whole
  // group (its own children included).
  bool own_process_group = false;
  Output stdout_output = Output::discard();
  Output stderr_output = Output::discard();
};

// A native wait status (as from waitpid).
class ExitStatus {
 public:
  // No status: neither exited nor signaled.
  ExitStatus() = default;
  explicit ExitStatus(int native) : native_(native) {}
  int native() const { return native_; }
  bool exited() const;
  int code() const;  // exit code when exited(), else -1
  bool signaled() const;
  int signal() const;  // terminating signal when signaled(), else 0
  bool success() const { return exited() && code() == 0; }
  std::string describe() const;  // "exit code 3", "killed by signal 9"

 private:
  int native_ = kNone;
  static constexpr int kNone = -1;
};

// Why a child did not start. port_in_use is for launchers that check the child's port before starting it
// (the model server): nothing was started then.
struct SpawnError {
  enum class Kind { not_found, not_executable, exec_failed, os_error, port_in_use };
  Kind kind;
  int os_errno = 0;
  std::string program;
  std::string host;        // port_in_use
  std::uint16_t port = 0;  // port_in_use

  static SpawnError port_in_use(std::string host, std::uint16_t port) {
    return SpawnError{Kind::port_in_use, 0, {}, std::move(host), port};
  }

  // "not_found", "not_executable", "exec_failed", "os_error", "port_in_use"
  std::string_view code() const;
  // "program not found: <program>", ..., "port 11435 on 127.0.0.1 is in use by another program"
  std::string text() const;

  friend bool operator==(const SpawnError&, const SpawnError&) = default;
};

struct TimedExit {
  ExitStatus status;
  bool timed_out = false;  // the child was killed for running too long
};

namespace detail {
struct ChildState;
}

// Whether one child has exited, for tasks that do not hold its Child (which may sit under another task's
// lock). Reads the child's pidfd on its own duplicate: it never reaps, and stays valid after the Child is
// gone. Copies share the descriptor. An empty watch watches nothing and counts as exited.
class ExitWatch {
 public:
  ExitWatch() = default;

  int pid() const { return pid_; }
  bool valid() const { return fd_ != nullptr; }
  // Without waiting.
  bool exited() const;
  // Returns once the child has exited. Cancellable.
  boost::asio::awaitable<void> wait() const;

 private:
  friend class Child;
  struct Fd;
  ExitWatch(std::shared_ptr<const Fd> fd, int pid) : fd_(std::move(fd)), pid_(pid) {}
  std::shared_ptr<const Fd> fd_;
  int pid_ = -1;
};

// A running (or finished) child. Not for concurrent use by several tasks; put it behind an AsyncMutex.
class Child {
 public:
  // An empty handle (no process); only assignment and destruction are valid on it.
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // Kills (SIGKILL) and reaps the child if it has not been reaped yet. The reap after SIGKILL is normally
  // immediate; callers that may wait long should use kill_and_wait() first.
  ~Child();

  int pid() const;
  bool valid() const { return state_ != nullptr; }

  // Waits for the child to exit and reaps it, then for its output pipes to reach end of file (a grandchild
  // that keeps them open delays this; kill its group). Cancellable; the child keeps running.
  boost::asio::awaitable<ExitStatus> wait();
  // As wait(), but after `timeout` kills the child (its group with own_process_group) and waits for it.
  boost::asio::awaitable<TimedExit> wait_for(std::chrono::milliseconds timeout);
  // Reaps without waiting; std::nullopt while the child runs.
  std::optional<ExitStatus> try_wait();
  // A watch on this child's exit; an empty watch when the descriptor cannot be duplicated.
  ExitWatch exit_watch() const;
  // Sends `sig` to the child (its group with own_process_group); false when it is already reaped.
  bool signal(int sig);
  boost::asio::awaitable<ExitStatus> kill_and_wait();
  // For threads outside the io_context (the quit path); aborts on an io worker.
  ExitStatus kill_and_wait_blocking();

  // Output::collect text so far (complete after wait()).
  std::string collected_stdout() const;
  std::string collected_stderr() const;

 private:
  friend boost::asio::awaitable<std::expected<Child, SpawnError>> spawn(Command command);
  explicit Child(std::shared_ptr<detail::ChildState> state);
  std::shared_ptr<detail::ChildState> state_;
};

// Starts the child. Its pipes and exit watch live on the awaiting coroutine's executor.
boost::asio::awaitable<std::expected<Child, SpawnError>> spawn(Command command);

// A one-shot run: spawn, wait up to `timeout` (then kill and wait), collect both outputs.
struct RunOutput {
  ExitStatus status;
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
};
boost::asio::awaitable<std::expected<RunOutput, SpawnError>> run(Command command,
                                                                 std::chrono::milliseconds timeout);

}  // namespace quorva::runtime::process
