#pragma once
// The real program started by a window test on a private home. `Window` holds what every such test needs: the
// home with every XDG directory inside it (its settings, the stand-in llama-server, fixture models), the
// program on free ports with its log, the waits for page calls and log lines, the rail's links, and the stop
// at the end (SIGTERM, which must end it). The lower pieces (`Program`, `IsolatedHome`, `wait_for`) serve
// tests that start something else or several programs. Every deadline is scaled (support/time_scale.hpp) and
// generous: a wait ends on what it waits for, so its deadline only matters when that never comes, and it
// must hold on a machine running four times as many busy threads as it has cores.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/window_driver.hpp"
#include "support/keyring_standin.hpp"
#include "support/temp_home.hpp"
#include "support/test_phone.hpp"
#include "support/time_scale.hpp"

namespace quorva::shell::program_harness {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

// The deadline of a wait for the program: its first page call waits for WebKit's web process to start and
// load the page, which takes tens of seconds on a loaded machine.
inline constexpr std::chrono::milliseconds kPatience = 120s;

// The program, started with its output in files; killed and reaped if the test ends first.
class Program {
 public:
  // With `with_input`, the program reads its standard input from write_line(); `args` follow the program name.
  Program(const fs::path& program, const fs::path& out, const fs::path& err, bool with_input = false,
          std::vector<std::string> args = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void write_line(const std::string& line);
  // Waits for the program to end on its own; the wait status, or nothing when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  // Sends `signal` and waits for the exit; the wait status, or nothing when it did not end in time.
  std::optional<int> stop(int signal, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
};

// A loopback port of this test's own (testing::reserve_port: below the ephemeral range and locked, so no
// other test or connection is given it before the program listens there); 0 when none could be had.
std::uint16_t free_loopback_port();

// A private home with every XDG directory inside it, also for the services the session bus starts on
// demand (the secret service's keyring daemon), so nothing is written outside temporary directories. Its
// settings keep the bridge, which starts with the program, on the loopback address and a free port.
class IsolatedHome {
 public:
  // `stand_in_keyring`: a Secret Service stand-in with an unlocked default keyring takes the session bus
  // first, so the program never meets the desktop's keyring daemon nor its prompts; a test that brings its
  // own Secret Service passes false.
  explicit IsolatedHome(bool stand_in_keyring = true);
  const fs::path& home() const { return home_.home(); }
  fs::path app_data() const { return home_.app_data(); }
  fs::path logs() const { return home_.app_data() / "logs"; }
  const fs::path& runtime_dir() const { return runtime_dir_; }
  std::uint16_t bridge_port() const { return bridge_port_; }

  // Writes settings.json: the bridge port of this home and the required fields, then `extra`.
  void write_settings(const nlohmann::json& extra) const;

 private:
  testing::TempHome home_;
  fs::path runtime_dir_;
  std::unique_ptr<testing::ScopedEnv> runtime_, cache_, data_, config_;
  std::uint16_t bridge_port_ = 0;
  std::unique_ptr<testing::KeyringStandin> keyring_;
};

// Waits until `pattern` matches the text of `file` after position `from`; returns the end of the match.
// Gives up early when the program has ended.
std::optional<std::size_t> wait_for(const fs::path& file, const std::regex& pattern, std::size_t from,
                                    Program& program, std::chrono::milliseconds timeout = kPatience);

inline const std::regex kWindowShown(R"(INFO main window shown)");
inline const std::regex kShellOperation(R"(DEBUG page call name=plugin:window\|is_maximized outcome=ok\n)");

// Waits until the page's shell operation answered: the window is up and the set-up hook has run.
void wait_until_up(const fs::path& err, Program& program);

// A small llama GGUF the engine lists by `name`; `load_ms` makes the stand-in llama-server take that long to
// load it.
std::string fixture_gguf(const std::string& name, std::optional<std::uint32_t> load_ms = std::nullopt);

// The pairing code on screen as a phone's camera reads it (zbarimg): the answer to generate_pairing_qr comes
// before the page has drawn the code, so screenshots (kept as `shot`) are read until one holds it or 20 s
// (scaled) pass. `scanned`: what zbarimg read last.
std::optional<testing::QrInfo> scan_pairing_code(const std::string& shot, std::string* scanned = nullptr);

// The pages of the window's rail.
enum class Rail { models, discover, downloads, phones, images, settings, diagnostics };
// Where a page's link is in the 1280x800 window.
window_driver::Point rail_link(Rail page);

struct WindowOptions {
  // IsolatedHome's: false where the test brings its own Secret Service.
  bool stand_in_keyring = true;
  // The program's kernel key-store entries go to a session keyring of this test's own.
  bool fresh_session_keyring = true;
  // Written over the home's own settings; none keeps them (the bridge on loopback, started at launch).
  std::optional<nlohmann::json> settings = nlohmann::json{{"bridge_bind_address", nullptr}, {"bridge_auto_start", false}};
  // The stand-in llama-server installed in the home, so the engine installs nothing.
  bool llama_standin = true;
};

// One window test's program and home. Logging at debug level without colour, so page calls can be waited for.
class Window {
 public:
  explicit Window(WindowOptions options = {});
  // Stops a program still running with SIGTERM and expects it to end.
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  IsolatedHome& home() { return home_; }
  fs::path app_data() const { return home_.app_data(); }
  fs::path models_dir() const { return home_.app_data() / "models"; }
  const fs::path& output_dir() const { return output_.path(); }
  // The engine's port, the same for every start.
  std::uint16_t engine_port() const { return engine_port_; }

  // The stand-in llama-server in the home (WindowOptions::llama_standin does it at the start).
  void install_llama_standin() const;
  // Writes a model file into the models folder; its path.
  fs::path add_model(const std::string& file, const std::string& bytes) const;
  nlohmann::json stored_settings() const;

  // The test build of the program (--engine-port first, then `args`); each start logs to a file of its own.
  // False when it could not be started.
  bool start(std::vector<std::string> args = {});
  // Any program (the real one, or a wrapper around it) with `args`.
  bool start_program(const fs::path& program, std::vector<std::string> args = {});

  Program& program() { return *program_; }
  bool running() { return program_ && program_->running(); }
  // The current start's standard error (the log) and its text.
  const fs::path& err() const { return err_; }
  std::string log() const { return read_file(err_); }

  // A page call's outcome line ("ok", "rejected", or a pattern of them) after `from`; the end of the match.
  std::optional<std::size_t> call(const std::string& name, const std::string& outcome = "ok", std::size_t from = 0,
                                  std::chrono::milliseconds limit = kPatience);
  // A log line matching `pattern` after `from`; the end of the match.
  std::optional<std::size_t> logged(const std::string& pattern, std::size_t from = 0,
                                    std::chrono::milliseconds limit = kPatience);
  // Clicks the rail's link to `page` and waits for the page's first call `first_call` after `from`.
  std::optional<std::size_t> open(Rail page, const std::string& first_call, std::size_t from,
                                  const std::string& outcome = "ok", std::chrono::milliseconds limit = kPatience);
  // Sends `signal` and waits for the end; the wait status.
  std::optional<int> stop(int signal = SIGTERM, std::chrono::milliseconds limit = 60s);

 private:
  testing::ScopedEnv level_{"SPDLOG_LEVEL", "debug"};
  testing::ScopedEnv colour_{"NO_COLOR", "1"};
  IsolatedHome home_;
  testing::TempDir output_;
  std::uint16_t engine_port_ = 0;
  int runs_ = 0;
  fs::path err_;
  std::unique_ptr<Program> program_;
};

}  // namespace quorva::shell::program_harness
