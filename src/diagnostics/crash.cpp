#include "diagnostics/crash.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/paths.hpp"
#include "diagnostics/build_info.hpp"
#include "diagnostics/startup_marker.hpp"
#include "storage/fd.hpp"

namespace quorva::diagnostics {
namespace {

// Everything the handlers read is set up at installation: a signal handler may only open, write and close.
char g_crash_path[4096];
std::atomic<bool> g_installed{false};
std::terminate_handler g_previous_terminate = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};
struct sigaction g_previous_actions[std::size(kFatalSignals)];
std::atomic<long> g_signal_owner{0};  // thread handling a fatal signal, to catch a fault inside the handler

alignas(16) char g_alt_stack[64 * 1024];

// A line built without allocating.
struct LineBuf {
  char data[512];
  std::size_t size = 0;
  void add(std::string_view s) {
    const std::size_t n = std::min(s.size(), sizeof data - size);
    std::memcpy(data + size, s.data(), n);
    size += n;
  }
  void add_number(std::uint64_t v) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0 && size < sizeof data) data[size++] = digits[--n];
  }
  std::string_view view() const { return {data, size}; }
};

std::uint64_t now_seconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

bool write_all(int fd, std::string_view s) noexcept { return storage::fd::write_all(fd, s) == 0; }

// Async-signal-safe: open, fstat, write, close. Each line ends with a line feed; a failed write ends the record.
// A link at the crash file's name (symbolic, or a second name of another file) is refused and said on
// standard error, never written through.
void append_record(std::string_view location_line, std::string_view message_line) {
  const int fd = ::open(g_crash_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == ELOOP) write_all(STDERR_FILENO, "crash.log is a link; the crash record is not written\n");
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    write_all(STDERR_FILENO, "crash.log is not a file of its own; the crash record is not written\n");
    ::close(fd);
    return;
  }
  LineBuf header;
  header.add("----- panic @ unix=");
  header.add_number(now_seconds());
  header.add(" version=");
  header.add(kVersion);
  header.add(" target=");
  header.add(kTargetTriple);
  header.add("\n");
  const std::string_view lines[] = {header.view(), location_line, message_line, "-----\n"};
  for (auto line : lines) {
    if (!write_all(fd, line)) break;
  }
  ::close(fd);
}

void print_backtrace() {
  void* frames[64];
  const int n = ::backtrace(frames, static_cast<int>(std::size(frames)));
  write_all(STDERR_FILENO, "backtrace:\n");
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// The record of a crash outside a signal handler, where allocating is allowed.
void record(std::string_view location, std::string_view message) {
  if (!g_installed.load()) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(g_crash_path).parent_path(), ec);
  std::string message_line = "message:  ";
  message_line.reserve(message_line.size() + message.size() + 1);
  for (char c : message) message_line += c == '\n' ? ' ' : c;
  message_line += '\n';
  append_record(std::string("location: ").append(location).append("\n"), message_line);
}

// So that the abort that follows does not write a second record.
void reset_abort_signal() {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGABRT, &dfl, nullptr);
}

std::string describe_current_exception() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return std::string("uncaught exception: ") + e.what();
  } catch (const char* text) {
    return std::string("uncaught exception: ") + (text != nullptr ? text : "");
  } catch (const std::string& text) {
    return "uncaught exception: " + text;
  } catch (std::string_view text) {
    return "uncaught exception: " + std::string(text);
  } catch (...) {
    return "uncaught exception: <non-string panic payload>";
  }
}

[[noreturn]] void on_terminate() {
  static thread_local bool entered = false;
  if (entered) {
    reset_abort_signal();
    std::abort();
  }
  entered = true;
  print_backtrace();
  try {
    record("unknown", describe_current_exception());
  } catch (...) {
  }
  reset_abort_signal();
  // The previous handler (normally the verbose one) names the exception on standard error, then aborts.
  if (g_previous_terminate != nullptr && g_previous_terminate != &on_terminate) g_previous_terminate();
  std::abort();
}

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
  }
  return "unknown";
}

void on_fatal_signal(int sig, siginfo_t*, void*);

void restore_previous(int sig) {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] != sig) continue;
    const auto& prev = g_previous_actions[i];
    const bool is_handler = (prev.sa_flags & SA_SIGINFO) ? prev.sa_sigaction != &on_fatal_signal
                                                          : (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN);
    if (is_handler) action = prev;
  }
  ::sigaction(sig, &action, nullptr);
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  const long me = ::syscall(SYS_gettid);
  long expected = 0;
  if (!g_signal_owner.compare_exchange_strong(expected, me) && expected == me) {
    // A fault inside this handler: end at once.
    restore_previous(sig);
    ::raise(sig);
    return;
  }
  LineBuf message;
  message.add("message:  fatal signal ");
  message.add(signal_name(sig));
  message.add("\n");
  append_record("location: unknown\n", message.view());
  g_signal_owner.store(0);
  // Hand the signal on: to the handler installed before ours, or to the default action (the handler runs
  // with SA_NODEFER, so the re-raised signal is delivered at once).
  restore_previous(sig);
  ::raise(sig);
}

void install_alternate_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, nullptr);
}

}  // namespace

void install_panic_hook() {
  const auto logs = config::logs_dir();
  const std::string path = (logs / "crash.log").string();
  if (path.size() < sizeof g_crash_path) {
    std::memcpy(g_crash_path, path.c_str(), path.size() + 1);
  } else {
    g_crash_path[0] = '\0';
  }
  write_startup_marker(logs, "panic hook installed");
  if (g_installed.exchange(true)) return;

  g_previous_terminate = std::set_terminate(&on_terminate);
  install_alternate_stack();
  struct sigaction action{};
  action.sa_sigaction = &on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
  }
}

void fatal(std::string_view message, std::source_location where) {
  try {
    const std::string location = fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
    const std::string text = fmt::format("fatal error at {}: {}\n", location, message);
    write_all(STDERR_FILENO, text);
    print_backtrace();
    record(location, message);
  } catch (...) {
  }
  reset_abort_signal();
  std::abort();
}

}  // namespace quorva::diagnostics
