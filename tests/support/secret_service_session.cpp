#include "support/secret_service_session.hpp"
#include "support/time_scale.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "storage/secret_service_store.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace quorva::testing {
namespace {

using namespace std::chrono_literals;

struct CArgs {
  std::vector<std::string> owned;
  std::vector<char*> ptrs;
  explicit CArgs(std::vector<std::string> items) : owned(std::move(items)) {
    for (auto& s : owned) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  char** get() { return ptrs.data(); }
};

struct Redirects {
  int in = -1;   // -1: /dev/null
  int out = -1;  // -1: /dev/null
  int err = -1;  // -1: /dev/null
  bool own_group = false;
  bool die_with_parent = true;
};

// fork + exec with everything prepared before the fork; the child only makes system calls.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Redirects& io) {
  CArgs args(argv);
  CArgs envp(env);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    if (io.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
    }
    if (io.own_group) ::setpgid(0, 0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(io.in >= 0 ? io.in : null_fd, 0);
    ::dup2(io.out >= 0 ? io.out : null_fd, 1);
    ::dup2(io.err >= 0 ? io.err : null_fd, 2);
    ::execve(args.get()[0], args.get(), envp.get());
    ::_exit(127);
  }
  return pid;
}

// Waits up to `timeout` for the child; returns its status, or none.
std::optional<int> wait_for(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = deadline_in(timeout);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void end_process(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  if (!wait_for(pid, 5s)) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& [n, v] : changes) changed = changed || n == name;
    if (!changed) out.emplace_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& dir, Activation activation,
                                     std::optional<std::filesystem::path> service_dir) {
  const auto socket = dir / "bus";
  std::vector<std::string> argv = {"/usr/bin/dbus-daemon", "--nofork", "--print-address=1"};
  if (activation == Activation::standard) {
    argv.push_back("--session");
    argv.push_back("--address=unix:path=" + socket.string());
  } else {
    std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:path=" + socket.string() + "</listen>\n"
        "  <auth>EXTERNAL</auth>\n";
    if (service_dir) config += "  <servicedir>" + service_dir->string() + "</servicedir>\n";
    config +=
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    write_file(dir / "bus.conf", config);
    argv.push_back("--config-file=" + (dir / "bus.conf").string());
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  Redirects io;
  io.out = out[1];
  pid_ = spawn(argv, environment_with({}), io);
  ::close(out[1]);
  // The daemon prints its address once it listens.
  std::string line;
  const auto deadline = deadline_in(10s);
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0) break;
    else std::this_thread::sleep_for(10ms);
  }
  ::close(out[0]);
  if (line.find('\n') == std::string::npos) {
    end_process(pid_);
    throw std::runtime_error("dbus-daemon did not start");
  }
  address_ = line.substr(0, line.find('\n'));
}

PrivateSessionBus::~PrivateSessionBus() { end_process(pid_); }

GnomeKeyring::GnomeKeyring(Options options) {
  std::filesystem::create_directories(options.runtime_dir);
  std::filesystem::permissions(options.runtime_dir, std::filesystem::perms::owner_all);
  EnvChanges env = {
      {"HOME", options.home.string()},
      {"XDG_DATA_HOME", (options.home / ".local/share").string()},
      {"XDG_CONFIG_HOME", (options.home / ".config").string()},
      {"XDG_RUNTIME_DIR", options.runtime_dir.string()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
  };
  std::optional<std::string> bus = options.bus_address;
  if (!bus) {
    if (const char* inherited = std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus = inherited;
  }
  if (!bus) throw std::runtime_error("no session bus for gnome-keyring-daemon");
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", *bus);

  std::vector<std::string> argv = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (options.unlock_password) argv.push_back("--unlock");
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  Redirects io;
  io.in = in[0];
  pid_ = spawn(argv, environment_with(env), io);
  ::close(in[0]);
  // The password on standard input, then end of file.
  if (options.unlock_password) {
    const std::string& password = *options.unlock_password;
    std::size_t done = 0;
    while (done < password.size()) {
      const ssize_t n = ::write(in[1], password.data() + done, password.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(in[1]);

  storage::SecretServiceEndpoint endpoint;
  endpoint.bus_address = *bus;
  endpoint.operation_timeout = 2s;
  const auto deadline = deadline_in(15s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (storage::probe_secret_service(endpoint).has_owner) return;
    if (wait_for(pid_, 0ms)) break;  // it ended
    std::this_thread::sleep_for(50ms);
  }
  end_process(pid_);
  pid_ = -1;
  throw std::runtime_error("gnome-keyring-daemon did not take org.freedesktop.secrets");
}

GnomeKeyring::~GnomeKeyring() { stop(); }

void GnomeKeyring::stop() {
  end_process(pid_);
  pid_ = -1;
}

void GnomeKeyring::pause() { ::kill(pid_, SIGSTOP); }
void GnomeKeyring::resume() { ::kill(pid_, SIGCONT); }

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const EnvChanges& env) {
  pid_ = spawn(argv, environment_with(env), Redirects{});
}

BackgroundProgram::~BackgroundProgram() { end_process(pid_); }

bool wait_for_secret_service(const std::string& address, std::chrono::milliseconds timeout) {
  storage::SecretServiceEndpoint endpoint;
  endpoint.bus_address = address;
  endpoint.operation_timeout = 2s;
  const auto deadline = deadline_in(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    if (storage::probe_secret_service(endpoint).has_owner) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

BoundedRun run_bounded(const std::vector<std::string>& argv, const EnvChanges& env, std::chrono::milliseconds timeout,
                       const std::filesystem::path& scratch_dir) {
  static int seq = 0;
  const auto stem = scratch_dir / ("run-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
  const auto out_path = stem.string() + ".out";
  const auto err_path = stem.string() + ".err";
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) throw std::runtime_error("cannot create output files");
  Redirects io;
  io.out = out;
  io.err = err;
  io.own_group = true;
  const auto started = std::chrono::steady_clock::now();
  const int pid = spawn(argv, environment_with(env), io);
  ::setpgid(pid, pid);  // also from here, so the group exists whoever runs first
  ::close(out);
  ::close(err);
  BoundedRun run;
  auto status = wait_for(pid, timeout);
  if (!status) {
    run.timed_out = true;
    ::killpg(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    run.status = -1000;
  } else {
    run.status = decode_status(*status);
    // Whatever the program left running in its group goes too.
    ::killpg(pid, SIGKILL);
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

}  // namespace quorva::testing
