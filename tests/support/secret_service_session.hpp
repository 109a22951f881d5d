#pragma once
// A real Secret Service for tests: a private D-Bus session bus (dbus-daemon) and gnome-keyring-daemon
// with its keyring files in a temporary home. Every daemon dies with the test process (parent-death
// signal), so a crashed test leaves none behind.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorva::testing {

// Environment changes for a child: a value, or none to unset the variable.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class PrivateSessionBus {
 public:
  enum class Activation {
    standard,  // the system's session configuration: every installed service is activatable
    none,      // nothing is activatable, except the .service files in `service_dir` when given
  };

  // The socket and configuration go into `dir`. Throws std::runtime_error when the bus does not start.
  explicit PrivateSessionBus(const std::filesystem::path& dir, Activation activation = Activation::standard,
                             std::optional<std::filesystem::path> service_dir = std::nullopt);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  int pid_ = -1;
  std::string address_;
};

class GnomeKeyring {
 public:
  struct Options {
    std::filesystem::path home;              // HOME; the keyrings live in home/.local/share/keyrings
    std::filesystem::path runtime_dir;       // XDG_RUNTIME_DIR (its control socket)
    std::optional<std::string> bus_address;  // none: the inherited DBUS_SESSION_BUS_ADDRESS
    std::optional<std::string> unlock_password;  // none: started without --unlock (the keyring stays locked)
  };

  // Starts `gnome-keyring-daemon --foreground --components=secrets [--unlock]` and waits until it owns
  // org.freedesktop.secrets. Throws std::runtime_error when it does not within 15 s.
  explicit GnomeKeyring(Options options);
  ~GnomeKeyring();
  GnomeKeyring(const GnomeKeyring&) = delete;
  GnomeKeyring& operator=(const GnomeKeyring&) = delete;

  // Ends the daemon (SIGTERM, then SIGKILL after 5 s) and reaps it.
  void stop();
  // Freezes and thaws it: a service that takes the calls and never answers.
  void pause();
  void resume();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// Any program left running for the length of a test (a stand-in service); ended when destroyed.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const EnvChanges& env);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

 private:
  int pid_ = -1;
};

// Waits up to `timeout` until someone owns org.freedesktop.secrets on the bus at `address`.
bool wait_for_secret_service(const std::string& address, std::chrono::milliseconds timeout);

// Starts argv (argv[0] a path) in a process group of its own with the environment changes, standard
// input from /dev/null and standard output and error into files, and waits up to `timeout`; on time-out
// the whole group is killed.
struct BoundedRun {
  int status = -1;  // exit code, -signal, or -1000 on time-out
  bool timed_out = false;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};
BoundedRun run_bounded(const std::vector<std::string>& argv, const EnvChanges& env, std::chrono::milliseconds timeout,
                       const std::filesystem::path& scratch_dir);

// The whole environment of this process with `changes` applied, as NAME=value texts.
std::vector<std::string> environment_with(const EnvChanges& changes);

}  // namespace quorva::testing
