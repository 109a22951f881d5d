/*
 * Starts child processes and follows them to their end. spawn() has the spawner thread fork, exec
 * and report failure through a pipe, then wraps the resulting descriptors in a shared ChildState
 * and starts one drain coroutine for each piped output. Each drain feeds a StreamSink, which
 * collects the bytes or hands them to a callback through a gate. Exit is noticed through a pidfd,
 * and the status is reaped once and remembered under a mutex. Signals take the same mutex, so none
 * goes to a pid that has already been reaped.
 */
#include "runtime/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "diagnostics/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/first_of.hpp"
#include "runtime/set_once.hpp"
#include "runtime/waiter.hpp"

extern char** environ;

namespace asio = boost::asio;

namespace quorva::runtime::process {

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::runtime::process";

#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1U << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

// Resets the variable to -1, so a later cleanup over the same descriptors does not close a reused
// number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps our descriptors off 0, 1 and 2, so that the child's dup2 onto those numbers cannot clobber one of its
// own sources (this happens when our process was started with a standard stream closed).
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // Picks the lowest free number from 3 up, still closed on exec.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // Saved because close() may change errno, and the caller reports the reason fcntl failed.
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// ---- the spawner thread ----

// Every fork happens on this one thread: PR_SET_PDEATHSIG fires when the thread that forked the child ends,
// so forking from a short-lived thread would kill the child with that thread.
asio::any_io_executor spawner_executor() {
  // The first caller builds the context and its thread; initialization of a function's static is
  // thread-safe, so there is only one of each.
  static asio::io_context* ctx = [] {
    // Never destroyed: the thread must outlive every child, i.e. live as long as the process.
    auto* c = new asio::io_context(1);
    // Left allocated on purpose: it keeps run() from returning while there is nothing to spawn.
    auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(c->get_executor());
    (void)guard;
    std::thread([c] {
      ::pthread_setname_np(::pthread_self(), "quorva-spawner");
      c->run();
    }).detach();
    return c;
  }();
  return ctx->get_executor();
}

// Bare numbers with no owner. spawn() must hand each one to a stream descriptor, or it stays open.
struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
  int out_fd = -1;  // read ends of the output pipes, or -1
  int err_fd = -1;
};

// Everything the child needs, prepared before fork: after fork only async-signal-safe calls are allowed.
struct ChildPlan {
  // The pointers lead into strings and arrays local to spawn_now, which must stay unchanged until
  // fork has copied them.
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  bool own_group = false;
  // Our pid taken before fork, which the child compares with getppid() to see whether we are still
  // there.
  pid_t parent = 0;
  int stdin_fd = -1;
  int stdout_fd = -1;  // -1: keep ours
  int stderr_fd = -1;
  int report_fd = -1;  // write end of the exec-error pipe
};

// The parent reads this errno and reaps the child itself, so the exit code 127 does not reach the
// caller. _exit skips the exit handlers and stream buffers copied from the parent.
[[noreturn]] void child_fail(const ChildPlan& p, int err) {
  ssize_t ignored = ::write(p.report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// `src` must differ from `target`: dup2 onto the same number does nothing and would leave
// close-on-exec set. above_stdio guarantees this for the descriptors of spawn_now.
bool to_stdio(int src, int target) {
  if (src < 0) return true;
  // dup2 clears close-on-exec on the copy.
  return ::dup2(src, target) == target;
}

[[noreturn]] void child_exec(const ChildPlan& p) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // We may have died between fork and prctl: then nobody would send the signal.
  if (::getppid() != p.parent) ::_exit(127);
  // Done before exec, and the parent waits for exec to succeed, so the group already exists when
  // ChildState::signal first addresses it.
  if (p.own_group) ::setpgid(0, 0);

  // A blocked signal mask and ignored signals survive exec, so the program would otherwise start
  // with whatever the spawner thread had.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    // The system does not allow the action of these two to be changed.
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }

  if (!to_stdio(p.stdin_fd, 0) || !to_stdio(p.stdout_fd, 1) || !to_stdio(p.stderr_fd, 2))
    child_fail(p, errno);
  // Descriptors that other threads opened without O_CLOEXEC must not leak into the child either.
  ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);

  // close_range has only marked the descriptors, so report_fd is still open here and a failed
  // chdir or execve can be reported.
  if (p.cwd != nullptr && ::chdir(p.cwd) != 0) child_fail(p, errno);
  ::execve(p.path, p.argv, p.envp);
  // Reached only when execve fails, since on success it does not return.
  child_fail(p, errno);
}

// `err` is set only when the result is false. stat follows symbolic links, so a link to a program
// passes; a directory yields EACCES.
bool is_executable_file(const std::string& path, int& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    err = EACCES;
    return false;
  }
  return true;
}

// A name with a slash is used as given; any other is looked up in this process's PATH, not in one
// set through cmd.env. Doing this before fork lets a missing program be told apart from one that
// may not be run.
std::expected<std::string, SpawnError> resolve_program(const std::string& program) {
  if (program.empty()) return std::unexpected(SpawnError{SpawnError::Kind::not_found, ENOENT, program});
  int err = 0;
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program, err)) return program;
    if (err == ENOENT || err == ENOTDIR) {
      return std::unexpected(SpawnError{SpawnError::Kind::not_found, err, program});
    }
    return std::unexpected(SpawnError{SpawnError::Kind::not_executable, err, program});
  }
  const char* env_path = ::getenv("PATH");
  std::string_view dirs = env_path != nullptr ? env_path : "/usr/local/bin:/usr/bin:/bin";
  bool seen_unusable = false;
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry means the current directory: for "/a::/b" the candidates are in /a, then ".",
    // then /b.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate, err)) return candidate;
    // A file that cannot be run does not end the search, since a later directory may hold a usable
    // one; it only changes the final error.
    if (err != ENOENT && err != ENOTDIR) seen_unusable = true;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  if (seen_unusable) return std::unexpected(SpawnError{SpawnError::Kind::not_executable, EACCES, program});
  return std::unexpected(SpawnError{SpawnError::Kind::not_found, ENOENT, program});
}

// Starts from our own environment and applies cmd.env in order: a name with a value replaces the
// old entry, one without removes it. The "=" in the prefix matters: removing "A" drops "A=1" but
// keeps "AB=2".
std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : cmd.env) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

// The result points into `strings`, which must not be changed or destroyed while it is in use. The
// closing null is what execve needs to find the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool is_piped(const Output& o) {
  return o.mode == Output::Mode::collect || o.mode == Output::Mode::lines || o.mode == Output::Mode::chunks;
}

// Runs on the spawner thread.
std::expected<Spawned, SpawnError> spawn_now(const Command& cmd) {
  const std::string given = cmd.program.string();
  auto path = resolve_program(given);
  if (!path) return std::unexpected(path.error());

  std::vector<std::string> argv_s;
  argv_s.reserve(cmd.args.size() + 1);
  // The program sees its name as the caller wrote it, not the path found through PATH.
  argv_s.push_back(given);
  for (const auto& a : cmd.args) argv_s.push_back(a);
  auto env_s = child_environment(cmd);
  auto argv = pointers(argv_s);
  auto envp = pointers(env_s);
  const std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  // -1 marks a descriptor not open, which lets cleanup run after any step.
  int devnull = -1;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int report[2] = {-1, -1};
  auto cleanup = [&] {
    close_fd(devnull);
    for (int* fds : {out_pipe, err_pipe, report}) {
      close_fd(fds[0]);
      close_fd(fds[1]);
    }
  };
  auto os_error = [&](int err) {
    cleanup();
    return std::unexpected(SpawnError{SpawnError::Kind::os_error, err, given});
  };
  auto make_pipe = [](int fds[2]) {
    // Close-on-exec is what makes the report pipe signal success: exec closes the child's write
    // end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    fds[0] = above_stdio(fds[0]);
    fds[1] = above_stdio(fds[1]);
    return fds[0] >= 0 && fds[1] >= 0;
  };

  // Open for reading and writing, since it serves as the child's stdin and also as the target of
  // discarded output.
  devnull = above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull < 0) return os_error(errno);
  if (!make_pipe(report)) return os_error(errno);
  if (is_piped(cmd.stdout_output) && !make_pipe(out_pipe)) return os_error(errno);
  if (is_piped(cmd.stderr_output) && !make_pipe(err_pipe)) return os_error(errno);

  auto target = [&](const Output& o, int pipe_write) {
    switch (o.mode) {
      case Output::Mode::inherit: return -1;
      case Output::Mode::discard: return devnull;
      default: return pipe_write;
    }
  };
  ChildPlan plan;
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cmd.cwd ? cwd.c_str() : nullptr;
  plan.own_group = cmd.own_process_group;
  plan.parent = ::getpid();
  plan.stdin_fd = devnull;
  plan.stdout_fd = target(cmd.stdout_output, out_pipe[1]);
  plan.stderr_fd = target(cmd.stderr_output, err_pipe[1]);
  plan.report_fd = report[1];

  const pid_t pid = ::fork();
  if (pid == 0) child_exec(plan);
  if (pid < 0) return os_error(errno);

  // Our copies of the write ends must go: while one is open, the read below and the output drains
  // would not see end of file.
  close_fd(devnull);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(report[1]);

  // The child has not been waited for yet, so the pid still names it even if it has already ended.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Saved because the reads and closes that follow may change errno.
  const int pidfd_err = errno;

  // End of file here means exec succeeded (the pipe closed on exec); an int means it failed with that errno.
  int child_errno = 0;
  std::size_t got = 0;
  while (got < sizeof child_errno) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close_fd(report[0]);

  // Two failures share this path. If the child reported an errno it is ending by itself; if only
  // the pidfd is missing the program is running and must be killed first. Both are reaped here so
  // that no zombie is left.
  if (got == sizeof child_errno || pidfd < 0) {
    if (got != sizeof child_errno) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    cleanup();
    if (got == sizeof child_errno) {
      return std::unexpected(SpawnError{SpawnError::Kind::exec_failed, child_errno, given});
    }
    return std::unexpected(SpawnError{SpawnError::Kind::os_error, pidfd_err, given});
  }

  Spawned s;
  s.pid = pid;
  s.pidfd = pidfd;
  // The read ends pass to the result; -1 marks them as no longer held here.
  s.out_fd = std::exchange(out_pipe[0], -1);
  s.err_fd = std::exchange(err_pipe[0], -1);
  return s;
}

// ---- output drains ----

// Lets the Child's destructor cut the callbacks off: after close() returns, no callback runs or will run.
struct CallbackGate {
  // Held while a callback runs, so close() waits for one in progress. A callback must therefore
  // not destroy its own Child, which would lock this mutex again on the same thread.
  std::mutex m;
  bool open = true;

  void call(const std::function<void(std::string_view)>& fn, std::string_view data) {
    std::lock_guard lk(m);
    if (open && fn) fn(data);
  }
  void close() {
    std::lock_guard lk(m);
    open = false;
  }
};

// Receives one output stream from its drain and treats it according to the Output's mode. Only the
// drain touches the line state, so that needs no lock; collected_ has one because a caller may
// read it while the child is still writing.
class StreamSink {
 public:
  StreamSink(Output out, std::shared_ptr<CallbackGate> gate) : out_(std::move(out)), gate_(std::move(gate)) {}

  void feed(std::string_view data) {
    switch (out_.mode) {
      case Output::Mode::collect: {
        std::lock_guard lk(m_);
        // With a limit of 10 and 8 bytes held, room is 2, so 2 of 5 new bytes are kept. The rest
        // is dropped, but the pipe is still read and the child does not block on a full one.
        const std::size_t room = out_.limit > collected_.size() ? out_.limit - collected_.size() : 0;
        collected_.append(data.substr(0, std::min(room, data.size())));
        break;
      }
      case Output::Mode::chunks: gate_->call(out_.callback, data); break;
      case Output::Mode::lines:
        for (char c : data) feed_line_char(c);
        break;
      default: break;
    }
  }

  void finish() {
    // Delivers a last line that had no line ending, or whose "\r" was the final byte.
    if (out_.mode == Output::Mode::lines && (!line_.empty())) emit_line();
    pending_cr_ = false;
    // Set after the last callback, so whoever waits for it has all the output that was read.
    done.set(true);
  }

  std::string collected() const {
    std::lock_guard lk(m_);
    return collected_;
  }

  SetOnce<bool> done;

 private:
  // Treats "\n", "\r\n" and a lone "\r" as line ends: "a\r\nb\rc\n" gives "a", "b" and "c". A "\r"
  // is held back until the next byte shows which kind it is, and that byte may arrive in a later
  // read, hence the field.
  void feed_line_char(char c) {
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        emit_line();
        return;
      }
      // A lone "\r" (a progress bar redrawing itself) ends the line, unless nothing came before it.
      if (!line_.empty()) emit_line();
    }
    if (c == '\r') {
      pending_cr_ = true;
    } else if (c == '\n') {
      emit_line();
    } else {
      line_.push_back(c);
      // Bounds the memory used for a child that writes no line ending: the text goes out in pieces
      // of kMaxLine bytes.
      if (line_.size() >= Output::kMaxLine) emit_line();
    }
  }

  void emit_line() {
    gate_->call(out_.callback, line_);
    line_.clear();
  }

  Output out_;
  std::shared_ptr<CallbackGate> gate_;
  mutable std::mutex m_;
  std::string collected_;
  std::string line_;
  bool pending_cr_ = false;
};

// `stop` holds the signal bound to this coroutine's cancellation slot; it must live as long as the coroutine.
asio::awaitable<void> drain(asio::posix::stream_descriptor pipe, std::shared_ptr<StreamSink> sink,
                            std::shared_ptr<std::array<asio::cancellation_signal, 2>> stop) {
  (void)stop;
  std::array<char, 16 * 1024> buf;
  try {
    for (;;) {
      // as_tuple delivers errors, end of file among them, as a value, so the normal end of the
      // stream raises no exception.
      auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // Before the error check, so bytes that arrive together with an error are not lost.
      if (n > 0) sink->feed(std::string_view(buf.data(), n));
      if (ec) break;
    }
  } catch (const std::exception&) {
    // Cancelled while between reads: the drain ends the same way.
  }
  // Must follow both ways out of the loop: wait_drained would otherwise wait for a sink that never
  // finishes.
  sink->finish();
}

}  // namespace

// ---- exit status and errors ----

bool ExitStatus::exited() const {
  return native_ != kNone && WIFEXITED(native_);
}
int ExitStatus::code() const {
  return exited() ? WEXITSTATUS(native_) : -1;
}
bool ExitStatus::signaled() const {
  return native_ != kNone && WIFSIGNALED(native_);
}
int ExitStatus::signal() const {
  return signaled() ? WTERMSIG(native_) : 0;
}

std::string ExitStatus::describe() const {
  if (exited()) return "exit code " + std::to_string(code());
  if (signaled()) {
    std::string text = "killed by signal " + std::to_string(signal());
    // Signal 9 reads "killed by signal 9 (SIGKILL)"; a number without a known name gives null and
    // stays bare.
    if (const char* abbrev = ::sigabbrev_np(signal())) text += std::string(" (SIG") + abbrev + ")";
    return text;
  }
  if (native_ == kNone) return "no status";
  return "wait status " + std::to_string(native_);
}

std::string_view SpawnError::code() const {
  switch (kind) {
    case Kind::not_found: return "not_found";
    case Kind::not_executable: return "not_executable";
    case Kind::exec_failed: return "exec_failed";
    case Kind::port_in_use: return "port_in_use";
    case Kind::os_error: break;
  }
  return "os_error";
}

std::string SpawnError::text() const {
  switch (kind) {
    case Kind::not_found: return "program not found: " + program;
    case Kind::not_executable: return "program is not executable: " + program;
    case Kind::exec_failed: return "could not run " + program + ": " + errno_text(os_errno);
    case Kind::port_in_use:
      return "port " + std::to_string(port) + " on " + host + " is in use by another program";
    case Kind::os_error: break;
  }
  return "could not create a process for " + program + ": " + errno_text(os_errno);
}

// ---- the child ----

namespace detail {

// What a Child and its running waits share: each wait holds its own reference, so the state
// outlives a Child that is moved or destroyed meanwhile. The drains hold only their sink and the
// stop signals.
struct ChildState {
  pid_t pid;
  bool own_group;
  asio::posix::stream_descriptor pidfd;
  // Both drains and the emitting of their stop signals run here, because a cancellation_signal
  // must not be used from two threads at once.
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<CallbackGate> gate = std::make_shared<CallbackGate>();
  std::shared_ptr<StreamSink> out;
  std::shared_ptr<StreamSink> err;
  std::shared_ptr<std::array<asio::cancellation_signal, 2>> drain_stop =
      std::make_shared<std::array<asio::cancellation_signal, 2>>();

  std::mutex m;  // guards status; held across the reaping waitpid
  std::optional<ExitStatus> status;

  ChildState(const asio::any_io_executor& ex, const Spawned& s, bool group)
      : pid(s.pid), own_group(group), pidfd(ex, s.pidfd), strand(asio::make_strand(ex)) {}

  // Gives none only when `block` is false and the child is still running. Later calls return the
  // stored status, since a second waitpid on the same pid would fail.
  std::optional<ExitStatus> reap(bool block) {
    std::lock_guard lk(m);
    if (status) return status;
    int native = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &native, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    if (r < 0) {
      // Someone else reaped it (SIGCHLD ignored, or a stray waitpid(-1)): the status is lost.
      log::warn(kTarget, "child reaped elsewhere", {{"pid", pid}, {"error", errno_text(errno)}});
      // This is how a wait status encodes exit code 255, so callers see a failed exit instead of
      // waiting forever.
      native = 255 << 8;
    }
    status.emplace(native);
    return status;
  }

  bool signal(int sig) {
    std::lock_guard lk(m);
    // Until reaped the pid (and so the group id) cannot be reused, so this reaches the right processes.
    if (status) return false;
    // A negative pid addresses the whole group; if that fails, the child alone is tried.
    if (own_group) return ::kill(-pid, sig) == 0 || ::kill(pid, sig) == 0;
    return ::syscall(SYS_pidfd_send_signal, pidfd.native_handle(), sig, nullptr, 0U) == 0;
  }

  asio::awaitable<ExitStatus> wait_exit() {
    if (auto s = reap(false)) co_return *s;
    // A pidfd turns readable when the process exits.
    co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    // The process has ended by now, so the blocking form returns at once and always holds a value.
    co_return *reap(true);
  }

  asio::awaitable<void> wait_drained() {
    if (out) co_await out->done.wait();
    if (err) co_await err->done.wait();
  }

  // Ends the drains even if a grandchild still holds the pipes open.
  void stop_drains() {
    // Posted to the strand the drains run on. The lambda shares ownership of the signals, so it
    // may run after the ChildState is gone.
    asio::post(strand, [stop = drain_stop] {
      for (auto& s : *stop) s.emit(asio::cancellation_type::terminal);
    });
  }
};

}  // namespace detail

Child::Child(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Takes over the old child, which its destructor kills and reaps at the end of this block.
    Child gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

// A child still running is killed and reaped, which blocks the thread until it has ended. The gate
// closes first so that no callback runs past this point. A moved-from Child has no state and does
// nothing.
Child::~Child() {
  if (!state_) return;
  state_->gate->close();
  if (!state_->reap(false)) {
    state_->signal(SIGKILL);
    state_->reap(true);
  }
  state_->stop_drains();
}

int Child::pid() const {
  return state_->pid;
}

// Completes when the process has exited and its pipes have reached their end, so a grandchild that
// keeps a pipe open delays it.
asio::awaitable<ExitStatus> Child::wait() {
  auto st = state_;
  auto status = co_await st->wait_exit();
  co_await st->wait_drained();
  co_return status;
}

asio::awaitable<TimedExit> Child::wait_for(std::chrono::milliseconds timeout) {
  auto st = state_;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // The limit covers exit and draining together: a child that exits in time while a grandchild
  // holds its output open is still reported as timed out, with its real status.
  auto first = co_await runtime::first_of(wait(), timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return TimedExit{std::get<0>(first), false};
  st->signal(SIGKILL);
  auto status = co_await st->wait_exit();
  // Must come before wait_drained, or a grandchild holding a pipe could keep this waiting past the
  // timeout without end.
  st->stop_drains();
  co_await st->wait_drained();
  co_return TimedExit{status, true};
}

std::optional<ExitStatus> Child::try_wait() {
  return state_->reap(false);
}

// Closes the descriptor when the last ExitWatch sharing it is gone.
struct ExitWatch::Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Works on a duplicate of the pidfd, so the watch stays usable after the Child is destroyed.
ExitWatch Child::exit_watch() const {
  const int dup = ::fcntl(const_cast<detail::ChildState&>(*state_).pidfd.native_handle(), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return {};
  return ExitWatch(std::make_shared<const ExitWatch::Fd>(dup), state_->pid);
}

bool ExitWatch::exited() const {
  // A watch without a descriptor counts as exited, so wait() on it returns at once.
  if (!fd_) return true;
  pollfd p{fd_->fd, POLLIN, 0};
  int r;
  do {
    // A zero timeout only asks for the current state. The pidfd stays readable after exit, so the
    // answer does not change back.
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

asio::awaitable<void> ExitWatch::wait() const {
  if (exited()) co_return;
  // A descriptor object of our own, so that waits on several executors never share one.
  const int dup = ::fcntl(fd_->fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) co_return;
  asio::posix::stream_descriptor d(co_await asio::this_coro::executor, dup);
  co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

// False when the child has already been reaped or the signal could not be sent.
bool Child::signal(int sig) {
  return state_->signal(sig);
}

// If the child had already ended, the signal has no effect and its own exit status is returned.
asio::awaitable<ExitStatus> Child::kill_and_wait() {
  auto st = state_;
  st->signal(SIGKILL);
  auto status = co_await st->wait_exit();
  st->stop_drains();
  co_await st->wait_drained();
  co_return status;
}

// Waits for the exit but not for the drains, so output collected by then may be incomplete.
ExitStatus Child::kill_and_wait_blocking() {
  runtime::detail::forbid_on_io_worker("Child::kill_and_wait_blocking");
  state_->signal(SIGKILL);
  auto status = *state_->reap(true);
  state_->stop_drains();
  return status;
}

// Empty unless the stream was set to collect; final once wait() has completed.
std::string Child::collected_stdout() const {
  return state_->out ? state_->out->collected() : std::string();
}
std::string Child::collected_stderr() const {
  return state_->err ? state_->err->collected() : std::string();
}

// Forks on the spawner thread while the caller's executor stays free, then runs the drains and the
// pidfd wait on that executor.
asio::awaitable<std::expected<Child, SpawnError>> spawn(Command command) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<std::expected<Spawned, SpawnError>> result;
  // The job refers to locals of this coroutine, which must stay suspended until the job has run.
  std::move_only_function<void()> job = [&] { result.emplace(spawn_now(command)); };
  co_await runtime::detail::run_on(spawner_executor(), std::move(job));
  if (!*result) {
    log::debug(kTarget, "spawn failed", {{"program", command.program}, {"error", result->error().text()}});
    co_return std::unexpected(result->error());
  }
  const Spawned& s = **result;
  auto state = std::make_shared<detail::ChildState>(ex, s, command.own_process_group);
  auto start_drain = [&](int fd, Output& output, std::shared_ptr<StreamSink>& sink, std::size_t index) {
    // An output without a pipe leaves its sink null, which wait_drained and the collected_ getters
    // check for.
    if (fd < 0) return;
    sink = std::make_shared<StreamSink>(std::move(output), state->gate);
    asio::posix::stream_descriptor pipe(state->strand, fd);
    // Each drain gets its own signal, because a cancellation slot holds one handler at a time.
    asio::co_spawn(state->strand, drain(std::move(pipe), sink, state->drain_stop),
                   asio::bind_cancellation_slot((*state->drain_stop)[index].slot(), asio::detached));
  };
  start_drain(s.out_fd, command.stdout_output, state->out, 0);
  start_drain(s.err_fd, command.stderr_output, state->err, 1);
  log::debug(kTarget, "child started", {{"program", command.program}, {"pid", s.pid}});
  co_return Child(std::move(state));
}

asio::awaitable<std::expected<RunOutput, SpawnError>> run(Command command,
                                                          std::chrono::milliseconds timeout) {
  // A discarded stream is collected instead, since its text belongs in the result; other modes are
  // left alone.
  if (command.stdout_output.mode == Output::Mode::discard) command.stdout_output = Output::collect();
  if (command.stderr_output.mode == Output::Mode::discard) command.stderr_output = Output::collect();
  auto child = co_await spawn(std::move(command));
  if (!child) co_return std::unexpected(child.error());
  auto done = co_await child->wait_for(timeout);
  // wait_for returns after the drains have finished, so both texts are final here.
  co_return RunOutput{done.status, done.timed_out, child->collected_stdout(), child->collected_stderr()};
}

}  // namespace quorva::runtime::process
