// Start-up of the real program (build/src/quorva-desktop) on a temporary home, against an empty WebKitGTK
// window (bench/empty_window.cpp) started in the same run, turn about:
//   - exec -> window mapped, for both; target: the program within 0.5x of the anchor's time;
//   - exec -> the page's first call answered by the program; target: within 1.0x of the anchor's window time;
//     the anchor's own exec -> about:blank loaded (its web process started, an empty page in) is reported
//     beside it;
//   - private memory (USS: Private_Clean + Private_Dirty of smaps_rollup) summed over the process and its
//     web processes, idle on Home for 15 s; target: within 1.0x of the anchor's;
//   - the same after the page tour of the window tests (every page in turn, back to Home); target 1.05x.
// Both windows stay open through a round and their memory is read at the same moment, once the later one
// has sat idle: a library page counts as private only while one process maps it, so the anchor read alone
// (or beside some other WebKit process on the machine) swings by tens of MB. The dirty part alone (the
// memory each process wrote) does not depend on the neighbours and is printed beside it. The windows start
// one after the other, the first alternating between rounds, so that neither's start always meets the
// other's settling. Medians of the rounds. Prints a readable table and one "FIGURE ..." line per figure for
// scripts/bench.sh.
//
//   bench_startup [--short]     --short: one round, no page tour, no target verdicts
//
// Needs a display: without DISPLAY or WAYLAND_DISPLAY the benchmark runs itself again under
// `xvfb-run -a dbus-run-session`. The page tour needs xdotool and an X display.
// area: shell gui e2e

#include <fcntl.h>
#include <keyutils.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool short_mode(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--short") return true;
  return false;
}

// Runs the whole benchmark again inside a virtual display when there is none; returns only when it did not.
void reexec_under_display(char** argv) {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x && *x) || (wayland && *wayland) || std::getenv("QUORVA_BENCH_NESTED")) return;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string server_number = std::to_string(getpid() % 5000 + 100);
  std::vector<std::string> full = {"xvfb-run", "-a", "-n", server_number, "-s", "-screen 0 1280x1024x24 -nolisten tcp",
                                   "dbus-run-session", "--", self};
  for (char** a = argv + 1; *a; ++a) full.emplace_back(*a);
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  setenv("QUORVA_BENCH_NESTED", "1", 1);
  execvp("xvfb-run", args.data());
  std::perror("xvfb-run");
}

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }
fs::path program_path() { return build_dir() / "src" / "quorva-desktop"; }
fs::path anchor_path() { return build_dir() / "bench" / "empty_window"; }

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

struct Private {
  double clean_kib = 0;
  double dirty_kib = 0;
  double uss_mib() const { return (clean_kib + dirty_kib) / 1024.0; }
  double dirty_mib() const { return dirty_kib / 1024.0; }
  Private& operator+=(const Private& o) {
    clean_kib += o.clean_kib;
    dirty_kib += o.dirty_kib;
    return *this;
  }
};

Private private_of(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Private out;
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Private_Clean:")) out.clean_kib += std::stod(line.substr(line.find(':') + 1));
    if (line.starts_with("Private_Dirty:")) out.dirty_kib += std::stod(line.substr(line.find(':') + 1));
  }
  return out;
}

// The process and its descendants (the network and web processes, under bubblewrap or not).
Private tree_private(pid_t pid) {
  Private total = private_of(pid);
  for (pid_t child : children_of(pid)) total += tree_private(child);
  return total;
}

// A child whose standard error (the program's log) or standard output (the anchor's lines) is read for
// markers, each timed from the spawn.
class Child {
 public:
  Child(const fs::path& path, const fs::path& home, bool read_stdout) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, read_stdout ? 2 : 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], read_stdout ? 1 : 2);

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      if (var.starts_with("HOME=") || var.starts_with("XDG_CONFIG_HOME=") || var.starts_with("XDG_DATA_HOME=") ||
          var.starts_with("XDG_CACHE_HOME=") || var.starts_with("XDG_STATE_HOME=") || var.starts_with("SPDLOG_LEVEL="))
        continue;
      env_text.push_back(var);
    }
    env_text.push_back("HOME=" + home.string());
    // The page's calls are logged at DEBUG by the shell's bridge; everything else stays at INFO.
    env_text.push_back("SPDLOG_LEVEL=info,quorva_desktop_lib::shell=debug");
    env_text.push_back("NO_COLOR=1");
    std::vector<char*> env;
    for (auto& v : env_text) env.push_back(v.data());
    env.push_back(nullptr);
    std::string program = path.string();
    char* argv[] = {program.data(), nullptr};

    started_ = Clock::now();
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Milliseconds from the spawn to the first output line that holds `marker`; nothing past the deadline.
  std::optional<double> wait_for(std::string_view marker, std::chrono::milliseconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto found = seen(marker)) return found;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || fd_ < 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
      char buffer[8192];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return seen(marker);
      const double at = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
      output_.append(buffer, static_cast<std::size_t>(n));
      // Complete lines get the time they were read at.
      for (std::size_t end; (end = output_.find('\n', scanned_)) != std::string::npos; scanned_ = end + 1)
        lines_.push_back({output_.substr(scanned_, end - scanned_), at});
    }
  }

  // Keeps reading (so the child never blocks on a full pipe) for a while.
  void drain_for(std::chrono::milliseconds span) {
    (void)wait_for("\x01never\x01", span);
  }

 private:
  std::optional<double> seen(std::string_view marker) const {
    for (const auto& [text, at] : lines_)
      if (text.find(marker) != std::string::npos) return at;
    return std::nullopt;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  Clock::time_point started_;
  std::string output_;
  std::size_t scanned_ = 0;
  std::vector<std::pair<std::string, double>> lines_;
};

struct TempHome {
  TempHome() {
    char name[] = "/tmp/quorva-bench-XXXXXX";
    if (mkdtemp(name)) path = name;
  }
  ~TempHome() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

// How long both windows sit idle before their memory is read. WebKit gives back a good part of a page's
// start (tens of MB in the web process) only after some seconds without work.
std::chrono::milliseconds g_settle = 15s;

// Keeps both pipes read for a while.
void drain_both(Child& a, Child& b, std::chrono::milliseconds span) {
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
    a.drain_for(50ms);
    b.drain_for(50ms);
  }
}

void click(int x, int y) {
  const std::string command =
      "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1 >/dev/null 2>&1";
  (void)std::system(command.c_str());
}

struct Round {
  double anchor_mapped_ms = 0;
  double anchor_loaded_ms = 0;  // about:blank loaded: the empty window's web process up and its first page in
  double shown_ms = 0;
  double first_call_ms = 0;
  double loaded_ms = 0;
  Private anchor_idle, program_idle;
  std::optional<Private> anchor_toured, program_toured;
};

bool start_anchor(Child& anchor, Round& round) {
  if (anchor.pid() < 0) return false;
  const auto mapped = anchor.wait_for("mapped");
  const auto loaded = anchor.wait_for("loaded");
  if (!mapped || !loaded) {
    std::fprintf(stderr, "the empty window did not map and load within 60 s\n");
    return false;
  }
  round.anchor_mapped_ms = *mapped;
  round.anchor_loaded_ms = *loaded;
  return true;
}

bool start_program(Child& program, Round& round) {
  if (program.pid() < 0) return false;
  const auto shown = program.wait_for("INFO main window shown");
  const auto first_call = program.wait_for("page call name=");
  const auto loaded = program.wait_for("INFO page loaded");
  if (!shown || !first_call || !loaded) {
    std::fprintf(stderr, "the program did not show its window, load its page and make a call within 60 s\n");
    return false;
  }
  round.shown_ms = *shown;
  round.first_call_ms = *first_call;
  round.loaded_ms = *loaded;
  return true;
}

std::optional<Round> run_round(bool anchor_first, bool tour) {
  TempHome anchor_home;
  TempHome program_home;
  Round round;
  std::optional<Child> anchor;
  std::optional<Child> program;
  if (anchor_first) {
    anchor.emplace(anchor_path(), anchor_home.path, true);
    if (!start_anchor(*anchor, round)) return std::nullopt;
    program.emplace(program_path(), program_home.path, false);
    if (!start_program(*program, round)) return std::nullopt;
  } else {
    program.emplace(program_path(), program_home.path, false);
    if (!start_program(*program, round)) return std::nullopt;
    anchor.emplace(anchor_path(), anchor_home.path, true);
    if (!start_anchor(*anchor, round)) return std::nullopt;
  }
  // Idle on Home: the page's first calls and its first paint are over.
  drain_both(*anchor, *program, g_settle);
  round.anchor_idle = tree_private(anchor->pid());
  round.program_idle = tree_private(program->pid());
  if (tour) {
    // A fresh session's Secret Service asks for a new keyring's password in a window of its own that holds
    // the keyboard and the pointer: dismissed first, as a user would.
    (void)std::system("xdotool key Escape >/dev/null 2>&1");
    drain_both(*anchor, *program, 1s);
    // The program's window over the anchor's (there is no window manager to do it on a click; GTK's hidden
    // leader window bears the same name, so every match is raised); the
    // navigation rail of the 1280x800 window, as the window tests click it; Home last.
    (void)std::system("xdotool search --name '^Quorva Desktop$' windowraise %@ >/dev/null 2>&1");
    constexpr int kRailX = 80;
    for (int y : {118, 154, 198, 227, 278, 728, 768, 66}) {
      click(kRailX, y);
      drain_both(*anchor, *program, 1500ms);
    }
    drain_both(*anchor, *program, g_settle);
    round.anchor_toured = tree_private(anchor->pid());
    round.program_toured = tree_private(program->pid());
  }
  return round;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void figure(const char* name, double value, const char* unit, std::optional<double> anchor, const char* target) {
  char anchor_text[64] = "-";
  if (anchor) std::snprintf(anchor_text, sizeof anchor_text, "%.6g", *anchor);
  std::printf("FIGURE name=%s value=%.6g unit=%s anchor=%s target=%s\n", name, value, unit, anchor_text, target);
}

void verdict(const char* what, double value, const char* unit, double anchor, double limit, bool judge) {
  const double ratio = anchor > 0 ? value / anchor : 0;
  std::printf("%-36s %9.1f %-3s anchor %9.1f %-3s = %5.2fx  target <= %.2fx%s\n", what, value, unit, anchor, unit,
              ratio, limit, judge ? (ratio <= limit ? "  met" : "  MISSED") : "");
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = short_mode(argc, argv);
  reexec_under_display(argv);
  if (!fs::exists(program_path()) || !fs::exists(anchor_path())) {
    std::fprintf(stderr, "build src/quorva-desktop and bench/empty_window first\n");
    return 1;
  }
  // The program's key-store entries go to a session keyring of the benchmark's own.
  keyctl_join_session_keyring(nullptr);
  const bool tour = !quick && std::system("command -v xdotool >/dev/null 2>&1") == 0 && std::getenv("DISPLAY");

  const int rounds = quick ? 1 : 5;
  if (quick) g_settle = 3s;
  std::vector<double> anchor_mapped, anchor_loaded, anchor_uss, anchor_dirty, shown, first_call, loaded, idle_uss,
      idle_dirty, anchor_toured_uss, toured_uss, toured_dirty, anchor_toured_dirty;
  for (int round = 0; round < rounds; ++round) {
    const bool anchor_first = round % 2 == 0;
    const auto r = run_round(anchor_first, tour);
    if (!r) return 1;
    anchor_mapped.push_back(r->anchor_mapped_ms);
    anchor_loaded.push_back(r->anchor_loaded_ms);
    anchor_uss.push_back(r->anchor_idle.uss_mib());
    anchor_dirty.push_back(r->anchor_idle.dirty_mib());
    shown.push_back(r->shown_ms);
    first_call.push_back(r->first_call_ms);
    loaded.push_back(r->loaded_ms);
    idle_uss.push_back(r->program_idle.uss_mib());
    idle_dirty.push_back(r->program_idle.dirty_mib());
    std::printf("round %d (%s first): anchor mapped %.0f ms, loaded %.0f ms; "
                "program shown %.0f ms, first call %.0f ms, loaded %.0f ms; "
                "idle USS (dirty) MiB: anchor %.1f (%.1f), program %.1f (%.1f)",
                round + 1, anchor_first ? "anchor" : "program", r->anchor_mapped_ms, r->anchor_loaded_ms, r->shown_ms,
                r->first_call_ms, r->loaded_ms, r->anchor_idle.uss_mib(), r->anchor_idle.dirty_mib(),
                r->program_idle.uss_mib(), r->program_idle.dirty_mib());
    if (r->program_toured) {
      anchor_toured_uss.push_back(r->anchor_toured->uss_mib());
      anchor_toured_dirty.push_back(r->anchor_toured->dirty_mib());
      toured_uss.push_back(r->program_toured->uss_mib());
      toured_dirty.push_back(r->program_toured->dirty_mib());
      std::printf("; after the tour: anchor %.1f (%.1f), program %.1f (%.1f)", r->anchor_toured->uss_mib(),
                  r->anchor_toured->dirty_mib(), r->program_toured->uss_mib(), r->program_toured->dirty_mib());
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  const double a_mapped = median(anchor_mapped);
  const double a_uss = median(anchor_uss);
  std::printf("\nmedians of %d round(s)%s\n", rounds, quick ? " (short: no verdicts)" : "");
  verdict("exec -> window", median(shown), "ms", a_mapped, 0.5, !quick);
  verdict("exec -> first page call", median(first_call), "ms", a_mapped, 1.0, !quick);
  std::printf("%-36s %9.1f ms\n", "exec -> page loaded", median(loaded));
  // Beside the first call: the same engine's own web process start and an empty page, which no page of the
  // program's can beat.
  std::printf("%-36s %9.1f ms\n", "anchor: exec -> about:blank loaded", median(anchor_loaded));
  verdict("private memory, idle on Home", median(idle_uss), "MiB", a_uss, 1.0, !quick);
  verdict("  of it dirty", median(idle_dirty), "MiB", median(anchor_dirty), 1.0, false);
  if (!toured_uss.empty()) {
    verdict("private memory, after every page", median(toured_uss), "MiB", median(anchor_toured_uss), 1.05, !quick);
    verdict("  of it dirty", median(toured_dirty), "MiB", median(anchor_toured_dirty), 1.05, false);
  }

  figure("startup.anchor_window", a_mapped, "ms", std::nullopt, "-");
  figure("startup.anchor_memory", a_uss, "MiB", std::nullopt, "-");
  figure("startup.window", median(shown), "ms", a_mapped, quick ? "-" : "<=0.5x");
  figure("startup.first_page_call", median(first_call), "ms", a_mapped, quick ? "-" : "<=1.0x");
  figure("startup.page_loaded", median(loaded), "ms", std::nullopt, "-");
  figure("startup.anchor_page_loaded", median(anchor_loaded), "ms", std::nullopt, "-");
  figure("startup.memory_idle", median(idle_uss), "MiB", a_uss, quick ? "-" : "<=1.0x");
  figure("startup.memory_idle_dirty", median(idle_dirty), "MiB", median(anchor_dirty), "-");
  if (!toured_uss.empty()) {
    figure("startup.memory_after_pages", median(toured_uss), "MiB", median(anchor_toured_uss), "<=1.05x");
    figure("startup.memory_after_pages_dirty", median(toured_dirty), "MiB", median(anchor_toured_dirty), "-");
  }
  return 0;
}
