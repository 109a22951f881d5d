#pragma once
// The real program started by a test on a private home: its process (killed and reaped if the test ends
// first), the home with every XDG directory inside it, and waiting for a line in its log output.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/keyring_standin.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace quorva::shell::program_harness {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

// The program, started with its output in files; killed and reaped if the test ends first.
class Program {
 public:
  // With `with_input`, the program reads its standard input from write_line(); `args` follow the program name.
  Program(const fs::path& program, const fs::path& out, const fs::path& err, bool with_input = false,
          std::vector<std::string> args = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (with_input && ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
      input_ = pipe_fds[1];
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string path = program.string();
    std::vector<char*> argv{path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  }
  ~Program() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waits for the program to end on its own; the wait status, or nothing when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return status_;
  }
  bool running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  // Sends `signal` and waits for the exit; the wait status, or nothing when it did not end in time.
  std::optional<int> stop(int signal, std::chrono::milliseconds timeout) {
    if (running()) ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
};

// A free TCP port on the loopback address (bound and let go again).
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// A private home with every XDG directory inside it, also for the services the session bus starts on
// demand (the secret service's keyring daemon), so nothing is written outside temporary directories. Its
// settings keep the bridge, which starts with the program, on the loopback address and a free port.
class IsolatedHome {
 public:
  // `stand_in_keyring`: a Secret Service stand-in with an unlocked default keyring takes the session bus
  // first, so the program never meets the desktop's keyring daemon nor its prompts; a test that brings its
  // own Secret Service passes false.
  explicit IsolatedHome(bool stand_in_keyring = true)
      : runtime_dir_(make_private(home_.home() / "run")),
        runtime_(std::make_unique<testing::ScopedEnv>("XDG_RUNTIME_DIR", runtime_dir_.string())),
        cache_(std::make_unique<testing::ScopedEnv>("XDG_CACHE_HOME", (home_.home() / ".cache").string())),
        data_(std::make_unique<testing::ScopedEnv>("XDG_DATA_HOME", (home_.home() / ".local/share").string())),
        config_(std::make_unique<testing::ScopedEnv>("XDG_CONFIG_HOME", (home_.home() / ".config").string())),
        bridge_port_(free_loopback_port()) {
    write_settings({{"bridge_bind_address", "127.0.0.1"}});
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); stand_in_keyring && address != nullptr)
      keyring_ = std::make_unique<testing::KeyringStandin>(address, std::vector<std::string>{});
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    GVariantBuilder env;
    g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
      g_variant_builder_add(&env, "{ss}", name, std::getenv(name));
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                                  g_variant_new("(a{ss})", &env), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_object_unref(bus);
  }
  const fs::path& home() const { return home_.home(); }
  fs::path app_data() const { return home_.app_data(); }
  fs::path logs() const { return home_.app_data() / "logs"; }
  const fs::path& runtime_dir() const { return runtime_dir_; }
  std::uint16_t bridge_port() const { return bridge_port_; }

  // Writes settings.json: the bridge port of this home and the required fields, then `extra`.
  void write_settings(const nlohmann::json& extra) const {
    nlohmann::json settings{{"backend_port", bridge_port_}, {"autostart", false}, {"locale", "en"}};
    settings.update(extra);
    fs::create_directories(app_data());
    testing::write_file(app_data() / "settings.json", settings.dump());
  }

 private:
  static fs::path make_private(const fs::path& dir) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
  }
  testing::TempHome home_;
  fs::path runtime_dir_;
  std::unique_ptr<testing::ScopedEnv> runtime_, cache_, data_, config_;
  std::uint16_t bridge_port_ = 0;
  std::unique_ptr<testing::KeyringStandin> keyring_;
};

// Waits until `pattern` matches the text of `file` after position `from`; returns the end of the match.
inline std::optional<std::size_t> wait_for(const fs::path& file, const std::regex& pattern, std::size_t from,
                                           Program& program, std::chrono::seconds timeout = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_file(file);
    std::smatch match;
    if (from <= text.size()) {
      const std::string rest = text.substr(from);
      if (std::regex_search(rest, match, pattern)) return from + match.position(0) + match.length(0);
    }
    if (!program.running()) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

inline const std::regex kWindowShown(R"(INFO main window shown)");
inline const std::regex kShellOperation(R"(DEBUG page call name=plugin:window\|is_maximized outcome=ok\n)");

// Waits until the page's shell operation answered: the window is up and the set-up hook has run.
inline void wait_until_up(const fs::path& err, Program& program) {
  ASSERT_TRUE(wait_for(err, kWindowShown, 0, program)) << read_file(err);
  ASSERT_TRUE(wait_for(err, kShellOperation, 0, program, 60s)) << read_file(err);
}

}  // namespace quorva::shell::program_harness
