// Start-up of the real program (build/src/quorva-desktop) on a temporary home: the time from the start
// to the window being shown (the measured time), to the page having loaded, and the resident memory of
// the program (and of it with its web processes) once the page has loaded.
//
// Needs a display: without DISPLAY or WAYLAND_DISPLAY the benchmark runs itself again under
// `xvfb-run -a dbus-run-session`.
// area: shell gui e2e

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <keyutils.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include "google_figures.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the whole benchmark program again inside a virtual display when there is none.
const bool kReexeced = [] {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x && *x) || (wayland && *wayland) || std::getenv("QUORVA_BENCH_NESTED")) return false;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string start = std::to_string(getpid() % 5000 + 100);
  std::vector<std::string> full = {"xvfb-run", "-a", "-n", start, "-s", "-screen 0 1280x1024x24 -nolisten tcp",
                                   "dbus-run-session", "--", self};
  full.insert(full.end(), args.begin() + (args.empty() ? 0 : 1), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  setenv("QUORVA_BENCH_NESTED", "1", 1);
  execvp("xvfb-run", argv.data());
  std::perror("xvfb-run");
  return false;
}();

fs::path program_path() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "quorva-desktop";
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// The program and its descendants (the web and network processes, under bubblewrap or not).
long tree_rss_kib(pid_t pid) {
  long total = rss_kib(pid);
  for (pid_t child : children_of(pid)) total += tree_rss_kib(child);
  return total;
}

struct Run {
  double shown_ms = 0;
  double loaded_ms = 0;
  long rss = 0;
  long tree_rss = 0;
  bool ok = false;
};

Run start_once() {
  Run run;
  char home_template[] = "/tmp/quorva-bench-XXXXXX";
  if (!mkdtemp(home_template)) return run;
  const fs::path home = home_template;

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    if (var.starts_with("HOME=") || var.starts_with("XDG_") || var.starts_with("SPDLOG_LEVEL=")) continue;
    env_text.push_back(var);
  }
  env_text.push_back("HOME=" + home.string());
  env_text.push_back("SPDLOG_LEVEL=info");
  env_text.push_back("NO_COLOR=1");
  std::vector<char*> env;
  for (auto& v : env_text) env.push_back(v.data());
  env.push_back(nullptr);
  std::string path = program_path().string();
  char* argv[] = {path.data(), nullptr};

  const auto started = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return run;
  }

  std::string output;
  const auto deadline = started + std::chrono::seconds(60);
  while (Clock::now() < deadline && (run.shown_ms == 0 || run.loaded_ms == 0)) {
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
    const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (run.shown_ms == 0 && output.find("main window shown") != std::string::npos) run.shown_ms = elapsed;
    if (run.loaded_ms == 0 && output.find("page loaded") != std::string::npos) run.loaded_ms = elapsed;
  }
  if (run.shown_ms > 0 && run.loaded_ms > 0) {
    // Let the page settle (its first calls, first paint) before reading memory.
    usleep(1'000'000);
    run.rss = rss_kib(pid);
    run.tree_rss = tree_rss_kib(pid);
    run.ok = true;
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(pipe_fds[0]);
  std::error_code ec;
  fs::remove_all(home, ec);
  return run;
}

void BM_StartToWindowShown(benchmark::State& state) {
  (void)kReexeced;
  if (!fs::exists(program_path())) {
    state.SkipWithError("build src/quorva-desktop first");
    return;
  }
  // The program's key-store entries go to a session keyring of the benchmark's own.
  keyctl_join_session_keyring(nullptr);
  double loaded = 0;
  double rss = 0;
  double tree = 0;
  int runs = 0;
  for (auto _ : state) {
    const Run run = start_once();
    if (!run.ok) {
      state.SkipWithError("the program did not show its window and page within 60 s");
      return;
    }
    state.SetIterationTime(run.shown_ms / 1000.0);
    loaded += run.loaded_ms;
    rss += static_cast<double>(run.rss) / 1024.0;
    tree += static_cast<double>(run.tree_rss) / 1024.0;
    ++runs;
  }
  if (runs > 0) {
    state.counters["page_loaded_ms"] = loaded / runs;
    state.counters["rss_MiB"] = rss / runs;
    state.counters["rss_with_web_processes_MiB"] = tree / runs;
  }
}
BENCHMARK(BM_StartToWindowShown)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// The anchors are the empty WebKitGTK window's figures (bench/*_anchor.cpp) of the same bench.sh pass.
const bool declared =
    quorva::bench::declare({.run = "BM_StartToWindowShown", .name = "startup.window_shown", .unit = "ms",
                            .anchor_figure = "empty_window.shown_ms"}) &&
    quorva::bench::declare({.run = "BM_StartToWindowShown", .name = "startup.rss_with_web_processes",
                            .counter = "rss_with_web_processes_MiB", .unit = "MiB",
                            .anchor_figure = "empty_window.rss_with_web_processes_MiB"});

}  // namespace
